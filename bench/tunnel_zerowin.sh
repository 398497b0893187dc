#!/usr/bin/env bash
# (root) What zero-window streams of one edge pin in the agent, and whether
# another edge is served meanwhile; prints figures, asserts nothing. Two
# wireguard-go edges with the kernel's TCP/IP, each in a network namespace
# of its own, and the agent with its targets in a third: edge 1 opens N
# streams to a target that sends 8 MiB each and never reads them (a 4 KiB
# receive buffer: its window shuts at once); for N = 300, 600 and 900, the
# agent's resident memory above idle, edge 2's 8 MiB echo (alone, then with
# edge 1's streams stalled), and the time the agent takes to come back to
# idle once they close. Note: the targets' send queues live in the same
# kernel here, so past a few hundred streams the kernel's TCP memory comes
# under pressure (/proc/net/sockstat "mem" above tcp_mem), which slows every
# socket of the machine, edge 2's included; on a site the targets are other
# hosts. Usage: bench/tunnel_zerowin.sh BUILD
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
work=$(mktemp -d)
pids=()
tag=zw$$
ns=("${tag}a" "${tag}e1" "${tag}e2")

source "$(dirname "$0")/common.bash"

if [ "$(id -u)" != 0 ] || ! command -v wireguard-go > /dev/null; then
  echo "-- zero-window streams: skipped (needs root and wireguard-go)"
  exit 0
fi

cleanup() {
  stop_all
  for n in "${ns[@]}"; do ip netns pids "$n" 2>/dev/null | xargs -r kill -KILL 2>/dev/null; ip netns del "$n" 2>/dev/null; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

A() { ip netns exec "${ns[0]}" "$@"; }
E() { local i=$1; shift; ip netns exec "${ns[$i]}" "$@"; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$agent/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%+.1f", k / 1024 }'; }

# Site-side targets: an echo (7011) and an 8 MiB sender (7003).
cat > "$work/targets.py" <<'PY'
import socket, threading
def serve(port, h):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(1024)
    while True:
        c, _ = s.accept(); threading.Thread(target=h, args=(c,), daemon=True).start()
def echo(c):
    while d := c.recv(1 << 20): c.sendall(d)
    c.close()
blob = b"x" * (8 << 20)
def sender(c):
    try:
        c.sendall(blob); c.shutdown(socket.SHUT_WR)
        while c.recv(65536): pass
    except OSError: pass
    c.close()
threading.Thread(target=serve, args=(7011, echo), daemon=True).start()
serve(7003, sender)
PY
# Edge 1: N streams to the sender, never read, held until stdin closes.
cat > "$work/zerowin.py" <<'PY'
import socket, sys, resource
n = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 100, n + 100))
socks = []
for i in range(n):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("10.91.0.2", 9111)); s.sendall(b'{"proto":"tcp","host":"127.0.0.1","port":7003}\n'); socks.append(s)
print("opened", flush=True)
sys.stdin.read()
PY
# Edge 2: 8 MiB through the echo; prints the seconds it took.
cat > "$work/echo.py" <<'PY'
import socket, threading, time, os
data = os.urandom(8 << 20)
t0 = time.time(); s = socket.socket(); s.settimeout(60); s.connect(("10.91.0.2", 9111))
s.sendall(b'{"proto":"tcp","host":"127.0.0.1","port":7011}\n')
threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)), daemon=True).start()
got = bytearray()
try:
    while d := s.recv(1 << 20): got += d
except OSError: pass
print(f"{time.time() - t0:.2f} s" + ("" if bytes(got) == data else f" (CUT: {len(got)} bytes)"))
PY

for n in "${ns[@]}"; do ip netns add "$n"; ip -n "$n" link set lo up; done
mkdir -m 700 "$work/data"
umask 077
wg genkey > "$work/data/wg.key"
agent_pub=$(wg pubkey < "$work/data/wg.key")
edges=""
for i in 1 2; do
  ip link add "${tag}a$i" netns "${ns[0]}" type veth peer name "${tag}e$i" netns "${ns[$i]}"
  ip -n "${ns[0]}" addr add "10.99.$i.2/24" dev "${tag}a$i"; ip -n "${ns[0]}" link set "${tag}a$i" up
  ip -n "${ns[$i]}" addr add "10.99.$i.1/24" dev "${tag}e$i"; ip -n "${ns[$i]}" link set "${tag}e$i" up
  wg genkey > "$work/e$i.key"
  WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 E "$i" wireguard-go -f "${tag}w$i" > "$work/wg$i.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "/var/run/wireguard/${tag}w$i.sock" ] && break; sleep 0.1; done
  E "$i" wg set "${tag}w$i" private-key "$work/e$i.key" listen-port $((51820 + i)) peer "$agent_pub" allowed-ips 10.91.0.2/32
  ip -n "${ns[$i]}" addr add "10.91.0.$((2 * i - 1))/24" dev "${tag}w$i"
  ip -n "${ns[$i]}" link set "${tag}w$i" mtu 1280 up
  edges+="${edges:+,}{\"id\":\"e$i\",\"publicKey\":\"$(wg pubkey < "$work/e$i.key")\",\"ip\":\"10.91.0.$((2 * i - 1))\",\"endpoint\":\"10.99.$i.1:$((51820 + i))\"}"
done
echo "{\"version\":1,\"tunnelIp\":\"10.91.0.2\",\"edges\":[$edges]}" > "$work/site.json"
A python3 "$work/targets.py" > "$work/targets.log" 2>&1 &
pids+=($!)
A "$bin/kestrel-dev" -listen 127.0.0.1:8088 -token t -config "$work/site.json" > "$work/kestrel.log" 2>&1 &
pids+=($!)
wait_for "$work/kestrel.log" 'listening on' 10 > /dev/null || exit 1
ip netns exec "${ns[0]}" prlimit --nofile=1024:1024 "$bin/tamarin" -kestrel http://127.0.0.1:8088 -token t -data "$work/data" 2> "$work/agent.log" &
agent=$!  # ip and prlimit exec the agent: the pid is its own
pids+=($agent)
for i in 1 2; do
  for _ in $(seq 300); do
    h=$(E "$i" wg show "${tag}w$i" latest-handshakes | awk '{ print $2 }')
    [ -n "$h" ] && [ "$h" != 0 ] && break
    sleep 0.1
  done
done

echo "-- zero-window streams of edge 1 (8 MiB waiting behind each), edge 2's 8 MiB echo meanwhile"
for n in 300 600 900; do
  sleep 3
  idle=$(rss_kib)
  alone=$(E 2 python3 "$work/echo.py")
  mkfifo "$work/hold"
  E 1 python3 "$work/zerowin.py" "$n" < "$work/hold" > "$work/zw.log" 2>&1 &
  zw=$!
  exec 3> "$work/hold"
  wait_for "$work/zw.log" opened 120 > /dev/null || exit 1
  sleep 8
  held=$(rss_kib)
  kernel=$(A awk '/^TCP:/ { print $NF }' /proc/net/sockstat)
  echoes=$(for _ in 1 2 3; do E 2 python3 "$work/echo.py"; done | paste -sd, | sed 's/,/, /g')
  exec 3>&-
  wait "$zw"
  rm -f "$work/hold"
  back="not within 60 s"
  for s in $(seq 60); do
    if [ $(($(rss_kib) - idle)) -lt 4096 ]; then back="within ${s} s"; break; fi
    sleep 1
  done
  back+=" ($(mib $(($(rss_kib) - idle))) MiB)"
  echo "$n streams: agent RSS $(mib $((held - idle))) MiB above idle (goal at 300: at most 24 MiB)," \
    "edge 2's echo $echoes (alone: $alone), back to idle $back;" \
    "kernel TCP memory $kernel pages (pressure above $(awk '{ print $2 }' /proc/sys/net/ipv4/tcp_mem))"
done
