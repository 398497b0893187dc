#!/usr/bin/env bash
# UDP flows of one edge against the others: edge 1 opens many flows (one
# header datagram each), then edge 2's next UDP flow and TCP stream are
# timed, with the status endpoint checked; the agent's resident memory and
# descriptors idle, with the flows, and once the sweeper has ended them.
# Run twice: with the agent's descriptor limit at 1,024 (systemd's default
# soft limit: its flows bounded by that), and at this shell's hard limit
# (bounded by the per-edge 1,024 once that is above 2,048). Each run waits
# for the sweeper (about 75 s).
# Usage: bench/tunnel_flows.sh BUILD    (TUNNEL_FLOWS=flows of edge 1, default 5000)
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
flows=${TUNNEL_FLOWS:-5000}
work=$(mktemp -d)
pids=()

source "$(dirname "$0")/common.bash"

trap 'stop_all; rm -rf "$work"' EXIT INT TERM

mkdir -p -m 700 "$work/data"
"$bin/edge-dev" genkey > "$work/data/wg.key"
agent_pub=$("$bin/edge-dev" pubkey < "$work/data/wg.key")
k1=$("$bin/edge-dev" genkey) k2=$("$bin/edge-dev" genkey)
p1=$(echo "$k1" | "$bin/edge-dev" pubkey) p2=$(echo "$k2" | "$bin/edge-dev" pubkey)

for limit in 1024 "$(ulimit -Hn)"; do
  echo "-- edge 1 opens $flows UDP flows; the agent's descriptor limit at $limit"
  rm -f "$work/agent.id"
  "$build/bench/tunnel_flows" "$k1" "$k2" "$agent_pub" 10.90.0.2 "$work/agent.id" "$flows" \
    > "$work/flows.out" 2> "$work/flows.err" &
  runner=$!
  pids+=($runner)
  ports=$(wait_for "$work/flows.out" '^ports') || exit 1
  read -r _ e1 e2 <<< "$ports"
  printf '{"version":1,"tunnelIp":"10.90.0.2","edges":[%s,%s]}\n' \
    "{\"id\":\"e1\",\"publicKey\":\"$p1\",\"ip\":\"10.90.0.1\",\"endpoint\":\"127.0.0.1:$e1\"}" \
    "{\"id\":\"e2\",\"publicKey\":\"$p2\",\"ip\":\"10.90.0.3\",\"endpoint\":\"127.0.0.1:$e2\"}" > "$work/site.json"
  "$bin/kestrel-dev" -listen 127.0.0.1:0 -token t -config "$work/site.json" > "$work/kestrel.log" 2>&1 &
  pids+=($!)
  url=$(wait_for "$work/kestrel.log" 'listening on' | grep -o 'http://[0-9.:]*') || exit 1
  (ulimit -n "$limit" && exec "$bin/tamarin" -kestrel "$url" -token t -data "$work/data" \
    -status-listen 127.0.0.1:0) 2> "$work/agent.log" &
  agent=$!
  pids+=($agent)
  status=$(wait_for "$work/agent.log" 'status: listening on' | awk '{ print $NF }') || exit 1
  echo "$agent $status" > "$work/agent.id"
  wait "$runner"
  grep -v '^ports' "$work/flows.out"
  cat "$work/flows.err" >&2
  stop_all
done
