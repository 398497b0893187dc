#!/usr/bin/env bash
# Mail relay benchmarks; prints figures, asserts nothing. The agent with one
# relay whose edge is edge-dev, over the tunnel on loopback:
#  1. messages of 1 KiB per second through the relay, 1 and 16 clients, each
#     on its own connection sending message after message;
#  2. the agent's resident memory while one session holds a 50 MiB message:
#     its peak during that message beyond the idle agent, against the size;
#  3. twenty 50 MiB messages at once: the agent's peak against the 256 MiB
#     bound on what messages hold together, and how many were taken.
# Usage: bench/mail.sh BUILD    (MAIL_BENCH_SECONDS=length of a rate run, default 5)
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
load=$build/bench/mail_load
seconds=${MAIL_BENCH_SECONDS:-5}
work=$(mktemp -d)
pids=()

source "$(dirname "$0")/common.bash"

cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

mkdir -p -m 700 "$work/data"
"$bin/edge-dev" genkey > "$work/data/wg.key"
agent_pub=$("$bin/edge-dev" pubkey < "$work/data/wg.key")
edge_key=$("$bin/edge-dev" genkey)
edge_pub=$(echo "$edge_key" | "$bin/edge-dev" pubkey)
"$bin/edge-dev" -key "$edge_key" -addr 10.90.0.1 -peer "$agent_pub" -peer-ip 10.90.0.2 -listen 0 serve \
  > /dev/null 2> "$work/edge.log" &
pids+=($!)
edge_port=$(wait_for "$work/edge.log" 'WireGuard UDP port' | sed -n 's/.*UDP port \([0-9]*\).*/\1/p')
relay_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"version":1,"tunnelIp":"10.90.0.2","edges":[{"id":"e1","publicKey":"%s","ip":"10.90.0.1","endpoint":"127.0.0.1:%s"}],"mailEgress":[{"id":"bench","edgeId":"e1","listen":"127.0.0.1:%s"}]}\n' \
  "$edge_pub" "$edge_port" "$relay_port" > "$work/site.json"
start_agent "$work/site.json" "$work/data" || exit 1
wait_for "$work/agent.log" 'mail egress relay listening' > /dev/null || exit 1
wait_for "$work/edge.log" 'handshake with the agent completed' > /dev/null || exit 1

"$load" rate 127.0.0.1 "$relay_port" 1 1 1024 > /dev/null || exit 1  # warm-up
for n in 1 16; do
  before=$(cpu_ticks "$agent")
  out=$("$load" rate 127.0.0.1 "$relay_port" "$n" "$seconds" 1024)
  ticks=$(( $(cpu_ticks "$agent") - before ))
  sent=$(echo "$out" | awk '{ print $3 }')
  echo "1 KiB messages, $out (goal with 16: at least 500);" \
    "agent CPU $(awk -v t="$ticks" -v n="$sent" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (n > 0 ? t * 1000 / hz / n : 0) }') ms per message"
done

sleep 1
idle=$(status_kib "$agent" VmRSS)
echo 5 > "/proc/$agent/clear_refs" 2>/dev/null || echo "(peak not reset: the figure below includes the rate runs)"
"$load" one 127.0.0.1 "$relay_port" 52428800 || exit 1
peak=$(status_kib "$agent" VmHWM)
echo "agent RSS idle $(mib "$idle") MiB, peak with one 50 MiB message $(mib "$peak") MiB:" \
  "$(awk -v p="$peak" -v i="$idle" 'BEGIN { printf "%.2f", (p - i) / 51200 }') x the message size beyond idle (goal: at most 1.1)"
echo 5 > "/proc/$agent/clear_refs" 2>/dev/null
out=$("$load" many 127.0.0.1 "$relay_port" 20 52428800) || exit 1
peak=$(status_kib "$agent" VmHWM)
echo "$out; agent peak $(mib "$peak") MiB (bound on messages held: 256 MiB)"
kill -INT "$agent" 2>/dev/null
