#!/usr/bin/env bash
# The status endpoint's cost: throughput of one tunnel stream (edge-dev as
# the edge, on loopback) while /metrics is scraped every 100 ms, against the
# same without scrapes. Runs alternate, three of each; the medians are
# compared. Prints figures, asserts nothing.
# Usage: bench/status.sh BUILD    (STATUS_BENCH_MB=size of one run, default 256)
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
load=$build/bench/tunnel_load
mb=${STATUS_BENCH_MB:-256}
bytes=$((mb * 1024 * 1024))
work=$(mktemp -d)
pids=()

source "$(dirname "$0")/common.bash"

cleanup() {
  stop_all
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mbits() { sed -n 's/.*: \([0-9.]*\) Mbit\/s.*/\1/p'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "-- status endpoint: one tunnel stream of ${mb} MiB, scraped every 100 ms or not"
mkdir -p -m 700 "$work/data"
"$bin/edge-dev" genkey > "$work/data/wg.key"
agent_pub=$("$bin/edge-dev" pubkey < "$work/data/wg.key")
edge_key=$("$bin/edge-dev" genkey)
edge_pub=$(echo "$edge_key" | "$bin/edge-dev" pubkey)

"$load" sink 127.0.0.1:0 > "$work/sink.out" 2>&1 &
pids+=($!)
sink=$(wait_for "$work/sink.out" 'listening on port' | awk '{ print $4 }')
"$bin/edge-dev" -key "$edge_key" -addr 10.90.0.1 -peer "$agent_pub" -peer-ip 10.90.0.2 -listen 0 \
  -control 127.0.0.1:0 serve > "$work/edge.out" 2> "$work/edge.log" &
pids+=($!)
edge_port=$(wait_for "$work/edge.log" 'WireGuard UDP port' | sed -n 's/.*UDP port \([0-9]*\).*/\1/p')
control=$(wait_for "$work/edge.log" 'control at' | sed -n 's/.*control at \(.*\)$/\1/p')
printf '{"version":1,"tunnelIp":"10.90.0.2","edges":[{"id":"e1","publicKey":"%s","ip":"10.90.0.1","endpoint":"127.0.0.1:%s"}]}\n' \
  "$edge_pub" "$edge_port" > "$work/site.json"
start_agent "$work/site.json" "$work/data" -status-listen 127.0.0.1:0 || exit 1
status=$(wait_for "$work/agent.log" 'status: listening on' | awk '{ print $NF }') || exit 1
wait_for "$work/edge.log" 'handshake with the agent completed' > /dev/null || exit 1
sleep 1

run() { "$bin/edge-dev" -control "$control" bulk 127.0.0.1 "$sink" "$bytes" | mbits; }
scrapes=0
for _ in 1 2 3; do
  run >> "$work/plain"
  ( while :; do curl -s -o /dev/null "http://$status/metrics"; echo >> "$work/scrapes"; sleep 0.1; done ) &
  scraper=$!
  run >> "$work/scraped"
  kill "$scraper" 2>/dev/null
  wait "$scraper" 2>/dev/null
done
plain=$(median < "$work/plain")
scraped=$(median < "$work/scraped")
echo "without scrapes: $plain Mbit/s (runs: $(tr '\n' ' ' < "$work/plain"))"
echo "scraped every 100 ms: $scraped Mbit/s (runs: $(tr '\n' ' ' < "$work/scraped"); $(wc -l < "$work/scrapes") scrapes)"
awk -v a="$scraped" -v b="$plain" 'BEGIN { if (b > 0) printf "scraped / without: %.3f (goal: at least 0.98)\n", a / b }'
kill -INT "$agent" 2>/dev/null
