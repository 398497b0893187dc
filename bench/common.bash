# Shell helpers of the benchmark scripts (sourced; bench/run.sh runs only *.sh).
# The scripts keep the processes they start in the array pids.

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
