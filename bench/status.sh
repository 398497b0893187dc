#!/usr/bin/env bash
# The status endpoint's cost: throughput of one tunnel stream (edge-dev as
# the edge, on loopback) while /metrics is scraped every 100 ms, against the
# same without scrapes. Runs alternate (STATUS_BENCH_PAIRS pairs, default
# 5); the medians are compared. Prints figures, asserts nothing.
# Usage: bench/status.sh BUILD    (STATUS_BENCH_MB=size of one run, default 256)
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
load=$build/bench/tunnel_load
mb=${STATUS_BENCH_MB:-256}
pairs=${STATUS_BENCH_PAIRS:-5}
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
start_edge_site -status-listen 127.0.0.1:0 || exit 1
status=$(wait_for "$work/agent.log" 'status: listening on' | awk '{ print $NF }') || exit 1
sleep 1

run() { "$bin/edge-dev" -control "$control" bulk 127.0.0.1 "$sink" "$bytes" | mbits; }
for _ in $(seq "$pairs"); do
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
# What one scrape costs the agent, in CPU time: steadier than throughput on a
# shared machine, and against the 100 ms period it is the share of one core.
ticks() { awk '{ print $14 + $15 }' "/proc/$agent/stat"; }
# The agent's own idle ticks over as long a time are taken off.
n=500
t0=$(ticks) s0=$(date +%s%N)
for _ in $(seq "$n"); do curl -s -o /dev/null "http://$status/metrics"; done
t1=$(ticks) s1=$(date +%s%N)
sleep "$(awk -v d="$((s1 - s0))" 'BEGIN { printf "%.3f", d / 1e9 }')"
t2=$(ticks)
awk -v t="$(( (t1 - t0) - (t2 - t1) ))" -v n="$n" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { us = t * 1e6 / hz / n; printf "agent CPU per scrape: %.0f us (%d scrapes, idle time taken off); every 100 ms: %.2f%% of a core\n", us, n, us / 1e3 }'
kill -INT "$agent" 2>/dev/null
