# Shell helpers of the benchmark scripts (sourced; bench/run.sh runs only *.sh).
# The scripts keep the processes they start in the array pids, their files
# in $work and the binaries in $bin.

stop_all() {  # kills what was started and reaps it quietly
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [ ${#pids[@]} -gt 0 ] && wait "${pids[@]}" 2>/dev/null
  pids=()
}

wait_for() {  # file pattern [seconds]: prints the last matching line
  local file=$1 pattern=$2 limit=${3:-30}
  for _ in $(seq $((limit * 20))); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then grep -- "$pattern" "$file" | tail -1; return 0; fi
    sleep 0.05
  done
  echo "bench: gave up waiting for \"$pattern\" in $file" >&2
  tail -20 "$file" >&2
  return 1
}

start_agent() {  # site.json data_dir [agent flags...]: kestrel-dev serving the file, then the agent; sets agent
  "$bin/kestrel-dev" -listen 127.0.0.1:0 -token t -config "$1" > "$work/kestrel.log" 2>&1 &
  pids+=($!)
  local url
  url=$(wait_for "$work/kestrel.log" 'listening on' | grep -o 'http://[0-9.:]*') || return 1
  "$bin/tamarin" -kestrel "$url" -token t -data "$2" "${@:3}" 2> "$work/agent.log" &
  agent=$!
  pids+=($agent)
}
