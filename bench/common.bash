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

site_config() {  # file tunnel_ip edge_pub edge_ip endpoint
  printf '{"version":1,"tunnelIp":"%s","edges":[{"id":"e1","publicKey":"%s","ip":"%s","endpoint":"%s"}]}\n' \
    "$2" "$3" "$4" "$5" > "$1"
}

# [agent flags...]: a sink ($load sink), edge-dev as the edge on loopback and
# the agent, returning once they have shaken hands; sets sink, control,
# agent_pub, edge_key, edge_pub, edge (its pid), agent.
start_edge_site() {
  mkdir -p -m 700 "$work/data"
  "$bin/edge-dev" genkey > "$work/data/wg.key"
  agent_pub=$("$bin/edge-dev" pubkey < "$work/data/wg.key")
  edge_key=$("$bin/edge-dev" genkey)
  edge_pub=$(echo "$edge_key" | "$bin/edge-dev" pubkey)
  "$load" sink 127.0.0.1:0 > "$work/sink.out" 2>&1 &
  pids+=($!)
  sink=$(wait_for "$work/sink.out" 'listening on port' | awk '{ print $4 }') || return 1
  "$bin/edge-dev" -key "$edge_key" -addr 10.90.0.1 -peer "$agent_pub" -peer-ip 10.90.0.2 -listen 0 \
    -control 127.0.0.1:0 serve > "$work/edge.out" 2> "$work/edge.log" &
  edge=$!
  pids+=($edge)
  local edge_port
  edge_port=$(wait_for "$work/edge.log" 'WireGuard UDP port' | sed -n 's/.*UDP port \([0-9]*\).*/\1/p') || return 1
  control=$(wait_for "$work/edge.log" 'control at' | sed -n 's/.*control at \(.*\)$/\1/p') || return 1
  site_config "$work/site.json" 10.90.0.2 "$edge_pub" 10.90.0.1 "127.0.0.1:$edge_port"
  start_agent "$work/site.json" "$work/data" "$@" || return 1
  wait_for "$work/edge.log" 'handshake with the agent completed' > /dev/null
}
