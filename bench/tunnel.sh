#!/usr/bin/env bash
# Tunnel benchmarks; prints figures, asserts nothing. Figures from a busy
# machine are for comparisons within one run only.
#  1. edge-dev as the edge (both ends ours), on loopback: throughput through
#     the tunnel against plain kernel TCP over loopback, 1 and 8 streams; the
#     agent's resident memory idle, with 8 and 200 busy streams, with 1,000
#     streams that carried 1 KiB each and went idle, and after they closed;
#     the agent's CPU per forged datagram under a flood of junk at its port;
#     then one stream each way five times (edge-dev -> agent, agent -> edge-dev:
#     each run, the median and spread, the sender's and receiver's CPU per byte)
#     and 8 streams agent -> edge-dev, with 8 streams against 1 each way;
#     then through a UDP relay that loses 3% and reorders 1% of the WireGuard
#     datagrams: 64 MiB each way, checked byte for byte, each direction's rate.
#  2. (root) kernel TCP through a veth pair at MTU 1280 between two network
#     namespaces: the fair reference for the edge-dev figures (same packet
#     size, real devices), with offloads (TSO, GSO, GRO) off and on.
#  3. (root) wireguard-go + the kernel's TCP/IP as the edge, in one namespace,
#     joined by a veth pair to a second namespace for the site: the agent
#     against the classic route (a second wireguard-go with the kernel's
#     TCP/IP on the site side and a plain TCP forwarder), with the site side
#     on 2, 4 and all CPUs (taskset): throughput, site-side CPU time per
#     byte, the agent's context switches per MiB, and a 1-byte
#     request/response round trip (p50, p99); then the same edge through a
#     UDP relay that loses 3% and reorders 1%: the agent sending against the
#     kernel sending to it.
# Usage: bench/tunnel.sh BUILD    (TUNNEL_BENCH_MB=size of one run, default 256)
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
load=$build/bench/tunnel_load
mb=${TUNNEL_BENCH_MB:-256}
bytes=$((mb * 1024 * 1024))
work=$(mktemp -d)
pids=()
netns=()

source "$(dirname "$0")/common.bash"

cleanup() {
  stop_all
  for n in "${netns[@]}"; do ip netns pids "$n" 2>/dev/null | xargs -r kill -KILL 2>/dev/null; ip netns del "$n" 2>/dev/null; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mbits() { sed -n 's/.*: \([0-9.]*\) Mbit\/s.*/\1/p'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
# What the resident memory is made of: the process's own (anonymous) pages,
# the pages of the program's and libraries' files it has mapped (mostly
# shared with other processes), and its threads.
rss_parts() {
  awk '/^Rss:/ { r = $2 } /^Anonymous:/ { a = $2 } END { printf "%.1f MiB its own, %.1f MiB of mapped files", a / 1024, (r - a) / 1024 }' \
    "/proc/$1/smaps_rollup"
  echo ", $(awk '/^Threads/ { print $2 }' "/proc/$1/status") threads"
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Context switches of all of a process's threads: its wake-ups and waits.
ctx_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }
per_mib() { awk -v n="$1" -v b="$bytes" 'BEGIN { printf "%.0f", n * 1048576 / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
signed_mib() { awk -v k="$1" 'BEGIN { printf "%+.1f", k / 1024 }'; }
sample_rss() {  # pid file: keeps the largest VmRSS seen (KiB) in file until killed
  local max=0 r
  echo 0 > "$2"
  while r=$(rss_kib "$1" 2>/dev/null) && [ -n "$r" ]; do
    if [ "$r" -gt "$max" ]; then max=$r; echo "$max" > "$2"; fi
    sleep 0.02
  done
}

# ------------------------------------------------------------------ splice --
echo "-- what the tunnel's splice costs by itself"
"$build/bench/tunnel_splice" "$mb"

echo "-- edge-dev as the edge, loopback, ${mb} MiB per run"
start_edge_site || exit 1
sleep 2
idle=$(rss_kib "$agent")
echo "agent RSS, tunnel up and idle: $(mib "$idle") MiB (goal: under 12 MiB): $(rss_parts "$agent")"
[ -x /usr/bin/time ] && echo "the agent's program and libraries loaded alone (tamarin -version, peak RSS):" \
  "$(/usr/bin/time -f %M "$bin/tamarin" -version 2>&1 >/dev/null | awk '{ printf "%.1f", $1 / 1024 }') MiB"

# 1,000 streams that each carry 1 KiB and then sit idle, held while the
# client's standard input stays open; then the agent's RSS once they closed.
mkfifo "$work/hold.in"
"$bin/edge-dev" -control "$control" hold 127.0.0.1 "$sink" 1000 1024 < "$work/hold.in" > "$work/hold.out" 2>&1 &
hold=$!
pids+=($hold)
exec 3> "$work/hold.in"
if wait_for "$work/hold.out" 'held' 120 > /dev/null; then
  sleep 1
  held=$(rss_kib "$agent")
  echo "agent RSS with $(awk '{ print $2 }' "$work/hold.out") tunnelled streams that carried 1 KiB each and went" \
    "idle: $(mib "$held") MiB; $(( (held - idle) * 1024 / 1000 )) bytes per stream (goal: at most 12 KiB)"
fi
exec 3>&-  # the client's input ends: the streams are released
wait "$hold" 2>/dev/null
sleep 2
after=$(rss_kib "$agent")
echo "agent RSS after they closed: $(mib "$after") MiB, $(signed_mib $((after - idle))) MiB from idle (goal: within 2 MiB):" \
  "$(rss_parts "$agent")"

declare -A tun_mbits
n=8
kern=$("$load" send 127.0.0.1 "$sink" "$bytes" "$n" | mbits)
sample_rss "$agent" "$work/peak$n" &
sampler=$!
s0=$(ctx_switches "$agent")
tun=$("$bin/edge-dev" -control "$control" -streams "$n" bulk 127.0.0.1 "$sink" "$bytes" | mbits)
s1=$(ctx_switches "$agent")
kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
tun_mbits[$n]=$tun
echo "$n streams: tunnel $tun Mbit/s, kernel loopback $kern Mbit/s, ratio $(ratio "$tun" "$kern");" \
  "agent context switches per MiB: $(per_mib $((s1 - s0)))"
echo "agent RSS peak with 8 busy streams: $(mib "$(cat "$work/peak8")") MiB (goal: at most 32 MiB)"
sample_rss "$agent" "$work/peak200" &
sampler=$!
"$bin/edge-dev" -control "$control" -streams 200 bulk 127.0.0.1 "$sink" "$bytes" > /dev/null
kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
sleep 2
after=$(rss_kib "$agent")
sleep 8  # the agent's streams end after the client's, once their data is through
settled=$(rss_kib "$agent")
echo "agent RSS peak with 200 busy streams: $(mib "$(cat "$work/peak200")") MiB (goal: at most 64 MiB);" \
  "$(mib "$after") MiB 2 s after they ended, $(signed_mib $((after - idle))) MiB from idle; $(mib "$settled") MiB," \
  "$(signed_mib $((settled - idle))) MiB after 10 s (goal: within 2 MiB): $(rss_parts "$agent")"

# Forged messages at the agent's WireGuard port: what rejecting them costs,
# per datagram sent. Datagrams the kernel dropped because the agent's socket
# was full (counted for the whole machine) would make that look cheaper than
# it is, so they are printed beside it.
rcvbuf_errors() { awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' /proc/net/snmp; }
wg_port=$(ss -H -u -a -n -p | awk -v p="pid=$agent," '$0 ~ p { n = split($4, a, ":"); print a[n]; exit }')
if [ -n "$wg_port" ]; then
  c0=$(cpu_ticks "$agent")
  e0=$(rcvbuf_errors)
  sent=$("$load" junk 127.0.0.1 "$wg_port" 10 81000 | awk '{ print $3 }')
  c1=$(cpu_ticks "$agent")
  e1=$(rcvbuf_errors)
  echo "junk flood at the agent's port: $sent forged datagrams in 10 s," \
    "$(awk -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v n="$sent" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }') us" \
    "of agent CPU each (goal: at most 0.5 us); $((e1 - e0)) dropped at full UDP sockets meanwhile"
  "$bin/edge-dev" -control "$control" bulk 127.0.0.1 "$sink" 1048576 > /dev/null \
    && echo "the tunnel still carries data after the flood"
fi

# One stream each way, five runs of each, interleaved: each run's rate, the
# median and the spread, and the CPU per byte of the sending and the
# receiving end (edge-dev's stack sends the first way, the agent's the other).
"$load" source 127.0.0.1:0 "$bytes" > "$work/source.out" 2>&1 &
pids+=($!)
source_port=$(wait_for "$work/source.out" 'listening on port' | awk '{ print $4 }')
hz=$(getconf CLK_TCK)
ns_per_byte() { awk -v t="$1" -v hz="$hz" -v b="$bytes" 'BEGIN { printf "%.2f", t / hz * 1e9 / b }'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The largest distance of a run from the median, in percent of it.
spread() { local m=$1; shift; tr ' ' '\n' <<< "$*" | grep . | awk -v m="$m" '{ d = ($1 > m ? $1 - m : m - $1) / m * 100; if (d > s) s = d } END { printf "%.0f", s }'; }
declare -A runs cpu
for i in 1 2 3 4 5; do
  for way in up down; do
    a0=$(cpu_ticks "$agent") e0=$(cpu_ticks "$edge")
    if [ $way = up ]; then
      r=$("$bin/edge-dev" -control "$control" bulk 127.0.0.1 "$sink" "$bytes" | mbits)
    else
      r=$("$bin/edge-dev" -control "$control" pull 127.0.0.1 "$source_port" | mbits)
    fi
    a1=$(cpu_ticks "$agent") e1=$(cpu_ticks "$edge")
    runs[$way]+="$r "
    cpu[$way.agent]+="$(ns_per_byte $((a1 - a0))) " cpu[$way.edge]+="$(ns_per_byte $((e1 - e0))) "
  done
done
for way in up down; do
  m=$(median <<< "${runs[$way]}")
  tun_mbits[$way]=$m
  if [ $way = up ]; then name="edge-dev -> agent" snd=edge rcv=agent; else name="agent -> edge-dev" snd=agent rcv=edge; fi
  cs=$(median <<< "${cpu[$way.$snd]}") cr=$(median <<< "${cpu[$way.$rcv]}")
  echo "1 stream $name, 5 runs: ${runs[$way]% } Mbit/s; median $m, spread $(spread "$m" "${runs[$way]}")% (goal: each run" \
    "within 30% of the median); CPU per byte: sender ($snd) $cs ns, receiver ($rcv) $cr ns, ratio $(ratio "$cs" "$cr")"
done
kern=$("$load" send 127.0.0.1 "$sink" "$bytes" 1 | mbits)
echo "1 stream: kernel TCP over loopback $kern Mbit/s; tunnel/kernel $(ratio "${tun_mbits[up]}" "$kern") up," \
  "$(ratio "${tun_mbits[down]}" "$kern") down"
# 8 streams the other way: the agent's stack sends (each of them BYTES).
down8=$("$bin/edge-dev" -control "$control" -streams 8 pull 127.0.0.1 "$source_port" | mbits)
echo "8 streams agent -> edge-dev: $down8 Mbit/s"
echo "8 streams against 1 through the tunnel: $(ratio "${tun_mbits[8]}" "${tun_mbits[up]}") edge-dev -> agent," \
  "$(ratio "$down8" "${tun_mbits[down]}") agent -> edge-dev (goal: at least 2.5)"
kill -INT "$agent" 2>/dev/null
stop_all

# ------------------------------------------------------------- lossy path --
lossy_mb=${TUNNEL_LOSSY_MB:-64}
echo "-- edge-dev as the edge through a UDP relay with 3% loss and 1% reordering, ${lossy_mb} MiB each way"
"$bin/edge-dev" -key "$edge_key" -addr 10.90.0.1 -peer "$agent_pub" -peer-ip 10.90.0.2 -listen 0 \
  -control 127.0.0.1:0 serve > "$work/edge3.out" 2> "$work/edge3.log" &
pids+=($!)
edge_port=$(wait_for "$work/edge3.log" 'WireGuard UDP port' | sed -n 's/.*UDP port \([0-9]*\).*/\1/p')
control=$(wait_for "$work/edge3.log" 'control at' | sed -n 's/.*control at \(.*\)$/\1/p')
"$load" relay 0 "127.0.0.1:$edge_port" 0.03 0.01 > "$work/relay.out" 2>&1 &
pids+=($!)
relay=$(wait_for "$work/relay.out" 'listening on port' | awk '{ print $4 }')
site_config "$work/site3.json" 10.90.0.2 "$edge_pub" 10.90.0.1 "127.0.0.1:$relay"
"$bin/kestrel-dev" -listen 127.0.0.1:0 -token t -config "$work/site3.json" > "$work/kestrel3.log" 2>&1 &
pids+=($!)
url=$(wait_for "$work/kestrel3.log" 'listening on' | grep -o 'http://[0-9.:]*')
"$bin/tamarin" -kestrel "$url" -token t -data "$work/data" 2> "$work/agent3.log" &
pids+=($!)
if wait_for "$work/edge3.log" 'handshake with the agent completed' 60 > /dev/null; then
  head -c $((lossy_mb * 1024 * 1024)) /dev/urandom > "$work/payload"
  now() { date +%s.%N; }
  rate() { awk -v b=$((lossy_mb * 1024 * 1024)) -v t0="$1" -v t1="$2" 'BEGIN { printf "%.1f", b / (t1 - t0) / 1e6 }'; }
  # The edge sends (the agent receives and passes it on).
  "$load" save 127.0.0.1:0 "$work/up.got" > "$work/save.out" 2>&1 &
  port=$(wait_for "$work/save.out" 'listening on port' | awk '{ print $4 }')
  t0=$(now)
  "$bin/edge-dev" -control "$control" stream 127.0.0.1 "$port" < "$work/payload" > /dev/null
  wait $! 2>/dev/null
  t1=$(now)
  cmp -s "$work/payload" "$work/up.got" && up_ok=identical || up_ok=DIFFERENT
  # The agent sends (what a site serving a download does).
  "$load" serve 127.0.0.1:0 "$work/payload" > "$work/serve.out" 2>&1 &
  port=$(wait_for "$work/serve.out" 'listening on port' | awk '{ print $4 }')
  t2=$(now)
  "$bin/edge-dev" -control "$control" stream 127.0.0.1 "$port" < /dev/null > "$work/down.got"
  t3=$(now)
  wait $! 2>/dev/null
  cmp -s "$work/payload" "$work/down.got" && down_ok=identical || down_ok=DIFFERENT
  echo "edge -> agent: $(rate "$t0" "$t1") MB/s ($up_ok); agent -> edge: $(rate "$t2" "$t3") MB/s ($down_ok)" \
    "(goal: the agent's sending rate near the edge's)"
fi
stop_all

# ------------------------------------------------------------ wireguard-go --
echo "-- wireguard-go + kernel TCP/IP as the edge, ${mb} MiB per run"
if [ "$(id -u)" != 0 ] || ! command -v wireguard-go > /dev/null || ! command -v wg > /dev/null; then
  echo "skipped: needs root, wireguard-go and wg (network namespaces and TUN devices)"
  exit 0
fi
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
tag=$$
E=tmbe$tag S=tmbs$tag
ip netns add "$E" && netns+=("$E")
ip netns add "$S" && netns+=("$S")
ip -n "$E" link set lo up
ip -n "$S" link set lo up
ip link add "ve$tag" netns "$E" type veth peer name "vs$tag" netns "$S"
ip -n "$E" addr add 10.96.0.1/24 dev "ve$tag" && ip -n "$E" link set "ve$tag" up
ip -n "$S" addr add 10.96.0.2/24 dev "vs$tag" && ip -n "$S" link set "vs$tag" up
# A second pair at the tunnel's MTU: kernel TCP with the same packet size over real devices.
ip link add "vr$tag" netns "$E" type veth peer name "vt$tag" netns "$S"
ip -n "$E" addr add 10.97.0.1/24 dev "vr$tag" && ip -n "$E" link set "vr$tag" mtu 1280 up
ip -n "$S" addr add 10.97.0.2/24 dev "vt$tag" && ip -n "$S" link set "vt$tag" mtu 1280 up
inE() { ip netns exec "$E" "$@"; }
inS() { ip netns exec "$S" "$@"; }

wg_up() {  # ns ifname addr/prefix key_file port peer_pub peer_allowed [peer_endpoint]; $pin: a taskset prefix
  local ns=$1 ifn=$2
  ip netns exec "$ns" ${pin:-} wireguard-go -f "$ifn" > "$work/$ifn.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -S "/var/run/wireguard/$ifn.sock" ] && break; sleep 0.05; done
  last_pid=$(pgrep -f "wireguard-go -f $ifn\$" | head -1)
  ip netns exec "$ns" wg set "$ifn" private-key "$4" listen-port "$5" peer "$6" allowed-ips "$7" \
    ${8:+endpoint "$8"} persistent-keepalive 25
  ip -n "$ns" addr add "$3" dev "$ifn"
  ip -n "$ns" link set "$ifn" mtu 1280 up
}

inS "$load" sink 127.0.0.1:0 > "$work/sink2.out" 2>&1 &
pids+=($!)
sink=$(wait_for "$work/sink2.out" 'listening on port' | awk '{ print $4 }')
inS "$load" echo 127.0.0.1:0 > "$work/echo.out" 2>&1 &
pids+=($!)
echo_port=$(wait_for "$work/echo.out" 'listening on port' | awk '{ print $4 }')
inS "$load" sink 10.97.0.2:0 > "$work/sink3.out" 2>&1 &
pids+=($!)
vsink=$(wait_for "$work/sink3.out" 'listening on port' | awk '{ print $4 }')
offloads() {  # on|off: segmentation and receive offloads of both ends of the reference pair
  inE ethtool -K "vr$tag" tso "$1" gso "$1" gro "$1" > /dev/null 2>&1
  inS ethtool -K "vt$tag" tso "$1" gso "$1" gro "$1" > /dev/null 2>&1
}
command -v ethtool > /dev/null || echo "(no ethtool: the veth pair keeps its default offloads)"
for off in off on; do
  offloads "$off"
  for n in 1 8; do
    veth=$(inE "$load" send 10.97.0.2 "$vsink" "$bytes" "$n" | mbits)
    if [ "$n" = 1 ]; then
      echo "1 stream: kernel TCP over a veth pair at MTU 1280, offloads $off: $veth Mbit/s; the tunnel's medians above:" \
        "edge-dev -> agent $(ratio "${tun_mbits[up]:-0}" "$veth"), agent -> edge-dev $(ratio "${tun_mbits[down]:-0}" "$veth")" \
        "of it (goal: at least 0.5 with offloads off, 0.4 with them on)"
    else
      echo "$n streams: kernel TCP over the veth pair, offloads $off: $veth Mbit/s; edge-dev -> agent above" \
        "${tun_mbits[$n]:-n/a} Mbit/s, ratio $(ratio "${tun_mbits[$n]:-0}" "$veth")"
    fi
  done
done
offloads on

# The edge side: wireguard-go for the agent's route and for the classic one.
k_edge=$work/e1.key; "$bin/edge-dev" genkey > "$k_edge"
k1=$work/c1.key k2=$work/c2.key
"$bin/edge-dev" genkey > "$k1"; "$bin/edge-dev" genkey > "$k2"
wg_up "$E" "tme$tag" 10.93.0.1/24 "$k_edge" 51820 "$agent_pub" 10.93.0.2/32
edge_wgs=($last_pid)
wg_up "$E" "tmk$tag" 10.95.0.1/24 "$k1" 51821 "$("$bin/edge-dev" pubkey < "$k2")" 10.95.0.2/32 10.96.0.2:51822
edge_wgs+=($last_pid)
site_config "$work/site2.json" 10.93.0.2 "$("$bin/edge-dev" pubkey < "$k_edge")" 10.93.0.1 10.96.0.1:51820
inS "$bin/kestrel-dev" -listen 127.0.0.1:0 -token t -config "$work/site2.json" > "$work/kestrel2.log" 2>&1 &
pids+=($!)
url=$(wait_for "$work/kestrel2.log" 'listening on' | grep -o 'http://[0-9.:]*')

handshake_time() { inE wg show "tme$tag" latest-handshakes | awk '{ print $2 }'; }
ncpu=$(nproc)
round=0
for cpus in 2 4 all; do
  if [ "$cpus" = all ]; then
    site=0-$((ncpu - 1)) edge=0-$((ncpu - 1))
  elif [ "$ncpu" -gt "$cpus" ]; then
    site=0-$((cpus - 1)) edge=$cpus-$((ncpu - 1))
  else
    continue
  fi
  round=$((round + 1))
  pin="taskset -c $site"
  echo "-- site side on $cpus CPUs (taskset -c $site), edge side on CPUs $edge"
  for p in "${edge_wgs[@]}"; do taskset -a -p -c "$edge" "$p" > /dev/null; done
  site_pids=()
  # The agent's route: the agent in S, started under the CPU set so its pool fits it.
  hs0=$(handshake_time)
  inS $pin "$bin/tamarin" -kestrel "$url" -token t -data "$work/data" 2> "$work/agent2.$round.log" &
  pids+=($!) site_pids+=($!)
  sleep 0.5
  agent=$(pgrep -n -f "tamarin -kestrel $url")
  for _ in $(seq 600); do [ "$(handshake_time)" -gt "${hs0:-0}" ] 2>/dev/null && break; sleep 0.05; done
  # The classic route: a second wireguard-go and plain forwarders in S.
  wg_up "$S" "tmc$tag$round" 10.95.0.2/24 "$k2" 51822 "$("$bin/edge-dev" pubkey < "$k1")" 10.95.0.1/32
  wgs=$last_pid
  site_pids+=($wgs)
  inS $pin "$load" forward 10.95.0.2:9111 "127.0.0.1:$sink" > "$work/fwd.$round.out" 2>&1 &
  pids+=($!) site_pids+=($!)
  inS $pin "$load" forward 10.95.0.2:9112 "127.0.0.1:$echo_port" > "$work/fwde.$round.out" 2>&1 &
  pids+=($!) site_pids+=($!)
  wait_for "$work/fwd.$round.out" 'listening on port' > /dev/null
  wait_for "$work/fwde.$round.out" 'listening on port' > /dev/null
  fwd=$(pgrep -n -f "tunnel_load forward 10.95.0.2:9111")
  send() { inE taskset -c "$edge" "$load" send "$@"; }
  send 10.95.0.2 9111 1048576 1 > /dev/null  # warms the classic tunnel
  send 10.93.0.2 9111 1048576 1 127.0.0.1 "$sink" > /dev/null  # and the agent's

  hz=$(getconf CLK_TCK)
  for n in 1 8; do
    a0=$(cpu_ticks "$agent") s0=$(ctx_switches "$agent")
    ours=$(send 10.93.0.2 9111 "$bytes" "$n" 127.0.0.1 "$sink" | mbits)
    a1=$(cpu_ticks "$agent") s1=$(ctx_switches "$agent")
    c0=$(( $(cpu_ticks "$wgs") + $(cpu_ticks "$fwd") ))
    classic=$(send 10.95.0.2 9111 "$bytes" "$n" | mbits)
    c1=$(( $(cpu_ticks "$wgs") + $(cpu_ticks "$fwd") ))
    cpu_a=$(awk -v t=$((a1 - a0)) -v hz="$hz" -v b="$bytes" 'BEGIN { printf "%.2f", t / hz * 1e9 / b }')
    cpu_c=$(awk -v t=$((c1 - c0)) -v hz="$hz" -v b="$bytes" 'BEGIN { printf "%.2f", t / hz * 1e9 / b }')
    echo "$n stream(s): agent $ours Mbit/s, classic route $classic Mbit/s, ratio $(ratio "$ours" "$classic") (goal: at least 1.0)"
    echo "$n stream(s): site-side CPU per byte: agent $cpu_a ns, classic (wireguard-go + forwarder) $cpu_c ns," \
      "ratio $(ratio "$cpu_a" "$cpu_c") (goal: at most 0.33); agent context switches per MiB: $(per_mib $((s1 - s0)))"
  done
  rr_a=$(inE taskset -c "$edge" "$load" rr 10.93.0.2 9111 10000 127.0.0.1 "$echo_port")
  rr_c=$(inE taskset -c "$edge" "$load" rr 10.95.0.2 9112 10000)
  p50() { sed -n 's/.*p50 \([0-9.]*\) us.*/\1/p'; }
  echo "1-byte round trip: agent ${rr_a#round trip over 10000 exchanges: }; classic ${rr_c#round trip over 10000 exchanges: };" \
    "p50 ratio $(ratio "$(echo "$rr_a" | p50)" "$(echo "$rr_c" | p50)") (goal: at most 1.0)"

  for p in "${site_pids[@]}" "$agent" "$wgs" "$fwd" $(pgrep -f "tunnel_load forward 10.95.0.2:9112"); do
    kill -KILL "$p" 2>/dev/null
  done
  wait "${site_pids[@]}" 2>/dev/null
done

# The same edge through a UDP relay on the site's side that loses 3% and
# reorders 1% of the WireGuard datagrams: the kernel sending to the agent
# (this machine's default congestion control) against the agent sending to
# the kernel.
echo "-- wireguard-go + kernel TCP/IP as the edge through a UDP relay with 3% loss and 1% reordering, ${lossy_mb} MiB each way"
lossy_bytes=$((lossy_mb * 1024 * 1024))
inS "$load" relay 0 10.96.0.1:51820 0.03 0.01 > "$work/relay4.out" 2>&1 &
pids+=($!)
relay4=$(wait_for "$work/relay4.out" 'listening on port' | awk '{ print $4 }')
inS "$load" source 127.0.0.1:0 "$lossy_bytes" > "$work/source4.out" 2>&1 &
pids+=($!)
source4=$(wait_for "$work/source4.out" 'listening on port' | awk '{ print $4 }')
site_config "$work/site4.json" 10.93.0.2 "$("$bin/edge-dev" pubkey < "$k_edge")" 10.93.0.1 "127.0.0.1:$relay4"
inS "$bin/kestrel-dev" -listen 127.0.0.1:0 -token t -config "$work/site4.json" > "$work/kestrel4.log" 2>&1 &
pids+=($!)
url=$(wait_for "$work/kestrel4.log" 'listening on' | grep -o 'http://[0-9.:]*')
hs0=$(handshake_time)
inS "$bin/tamarin" -kestrel "$url" -token t -data "$work/data" 2> "$work/agent4.log" &
pids+=($!)
for _ in $(seq 600); do [ "$(handshake_time)" -gt "${hs0:-0}" ] 2>/dev/null && break; sleep 0.05; done
cc=$(cat /proc/sys/net/ipv4/tcp_congestion_control)
kup=$(inE "$load" send 10.93.0.2 9111 "$lossy_bytes" 1 127.0.0.1 "$sink" | mbits)
adown=$(inE "$load" pull 10.93.0.2 9111 127.0.0.1 "$source4" | mbits)
echo "kernel ($cc) -> agent: ${kup:-n/a} Mbit/s; agent -> kernel: ${adown:-n/a} Mbit/s; agent/kernel $(ratio "${adown:-0}" "${kup:-0}")" \
  "(goal: at least 0.5)"
stop_all
exit 0
