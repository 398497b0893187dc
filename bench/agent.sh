#!/usr/bin/env bash
# The idle agent: time from exec to its first configuration poll, and its
# resident memory while it long-polls a control server (kestrel-dev).
# Usage: bench/agent.sh BUILD [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
bin=$build/bin
work=$(mktemp -d)
kpid=""
apid=""
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
  [ -n "$kpid" ] && kill "$kpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo '{"version":1,"siteId":"bench","tunnelIp":"","edges":[]}' > "$work/config.json"
"$bin/kestrel-dev" -listen 127.0.0.1:0 -token bench -config "$work/config.json" > "$work/kestrel.log" 2>&1 &
kpid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/kestrel.log" && break; sleep 0.05; done
url=$(grep -o 'http://[0-9.:]*' "$work/kestrel.log" | head -1)

# One run to create the key, so the timed runs start as a restart does.
"$bin/tamarin" -kestrel "$url" -token bench -data "$work/data" 2>/dev/null &
apid=$!
for _ in $(seq 200); do grep -q 'poll: v=1' "$work/kestrel.log" && break; sleep 0.05; done
kill -INT "$apid"; wait "$apid" 2>/dev/null || true; apid=""

starts=()
rss=()
anon=()
pss=()
for i in $(seq "$runs"); do
  before=$(grep -c 'poll: v=0' "$work/kestrel.log" || true)
  ( echo "$EPOCHREALTIME" > "$work/t0"; exec "$bin/tamarin" -kestrel "$url" -token bench -data "$work/data" 2>/dev/null ) &
  apid=$!
  for _ in $(seq 400); do
    [ "$(grep -c 'poll: v=0' "$work/kestrel.log" || true)" -gt "$before" ] && break
    sleep 0.01
  done
  t0=$(cat "$work/t0")
  t1=$(grep 'poll: v=0' "$work/kestrel.log" | tail -1 | sed 's/.*t=//')
  starts+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
  # Idle: configuration applied, the long poll held open, the first reports sent.
  sleep 3
  rss+=("$(awk '/^VmRSS/ { print $2 }' "/proc/$apid/status")")
  anon+=("$(awk '/^RssAnon/ { print $2 }' "/proc/$apid/status")")
  pss+=("$(awk '/^Pss:/ { print $2 }' "/proc/$apid/smaps_rollup")")
  kill -INT "$apid"; wait "$apid" 2>/dev/null || true; apid=""
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "exec to first poll (ms), $runs runs: ${starts[*]}"
echo "  median $(median "${starts[@]}") ms (goal: under 20 ms)"
echo "idle resident memory (KiB), $runs runs: ${rss[*]}"
m=$(median "${rss[@]}")
echo "  median $m KiB = $(awk -v k="$m" 'BEGIN { printf "%.2f", k / 1024 }') MiB (goal: under 8 MiB)"
echo "  of which private (RssAnon) median $(median "${anon[@]}") KiB; proportional share (Pss) median $(median "${pss[@]}") KiB"
echo "  (the rest is pages of shared libraries: libcurl's dependencies alone are about 7 MiB resident)"
