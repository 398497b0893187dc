#!/usr/bin/env bash
# The agent's SSH server against OpenSSH's own sshd on this machine, both on
# loopback, both reached with OpenSSH's client and the same Ed25519 key:
#   - first output: from starting `ssh ... echo hi` (which connects at once)
#     to the first byte of the command's output, median of RUNS;
#   - cat: 64 MiB through one session (`ssh ... cat < file > /dev/null`),
#     best of 3, in MiB/s.
# OpenSSH's sshd runs with a configuration, host key and port of its own and
# needs root (it is skipped otherwise). Its sessions run as a throwaway user
# with an empty home: sshd sets SSH_CLIENT, and with it bash reads the
# user's ~/.bashrc even for a command, which our sessions do not make it do;
# the user is removed again at the end. Usage: bench/ssh.sh [BUILD]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-20}
tmp=$(mktemp -d)
pids=()
bench_user=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "$bench_user" ] && userdel "$bench_user" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ssh-keygen -q -t ed25519 -N '' -f "$tmp/client"
mkdir -p "$tmp/data"
cp "$tmp/client.pub" "$tmp/data/authorized_keys"
head -c $((64 << 20)) /dev/urandom > "$tmp/payload"

ssh_to() {  # user, port, then the ssh arguments
  local user=$1 port=$2; shift 2
  ssh -F /dev/null -p "$port" -i "$tmp/client" -o IdentitiesOnly=yes -o IdentityAgent=none \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes \
    "$user@127.0.0.1" "$@"
}

wait_port() {
  for _ in $(seq 200); do
    ssh-keyscan -T 2 -p "$1" 127.0.0.1 >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# Median of RUNS first-output times in milliseconds.
first_output() {
  local user=$1 port=$2
  python3 - "$port" "$runs" "$tmp/client" "$user" <<'EOF'
import statistics, subprocess, sys, time
port, runs, key, user = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
cmd = ["ssh", "-F", "/dev/null", "-p", port, "-i", key, "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
       "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
       "-o", "BatchMode=yes", f"{user}@127.0.0.1", "echo hi"]
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    first = p.stdout.read(1)
    times.append((time.perf_counter() - t0) * 1000)
    p.stdout.read()
    if p.wait() != 0 or first != b"h":
        sys.exit("ssh failed")
print(f"{statistics.median(times):.1f}")
EOF
}

# Best of three 64 MiB cats, in MiB/s.
cat_rate() {
  local user=$1 port=$2 best=0
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s%N)
    ssh_to "$user" "$port" cat < "$tmp/payload" > "$tmp/back"
    t1=$(date +%s%N)
    cmp -s "$tmp/payload" "$tmp/back" || { echo "cat returned other bytes" >&2; return 1; }
    best=$(python3 -c "print(max($best, 64 / (($t1 - $t0) / 1e9)))")
  done
  printf '%.0f' "$best"
}

agent_port=$(free_port)
TAMARIN_KESTREL=http://127.0.0.1:1 TAMARIN_TOKEN=bench "$build/bin/tamarin" -data "$tmp/data" -ssh \
  -ssh-listen "127.0.0.1:$agent_port" 2>"$tmp/agent.log" &
pids+=($!)
wait_port "$agent_port"

have_openssh=0
if [ "$(id -u)" = 0 ] && [ -x /usr/sbin/sshd ] && useradd --system --no-create-home --home-dir "$tmp/home" \
    --shell /bin/bash "tamarin-bench-$$" 2>/dev/null; then
  bench_user="tamarin-bench-$$"
  usermod -p '*' "$bench_user"  # no password, but not a locked account, which sshd would refuse
  mkdir -p "$tmp/home" /run/sshd
  chmod 755 "$tmp" "$tmp/data"
  chmod 644 "$tmp/data/authorized_keys"
  ref_port=$(free_port)
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/sshd_host_key"
  cat > "$tmp/sshd_config" <<EOF
Port $ref_port
ListenAddress 127.0.0.1
HostKey $tmp/sshd_host_key
AuthorizedKeysFile $tmp/data/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PidFile $tmp/sshd.pid
LogLevel ERROR
EOF
  /usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
  pids+=($!)
  wait_port "$ref_port" && have_openssh=1
else
  echo "OpenSSH's sshd needs root and a user of its own here: its figures are skipped"
fi

# The keys-file memory: 16 clients, 3 unlisted keys each, so 48 full reads.
keys_mb=${SSH_KEYS_MB:-100}
mkdir -p "$tmp/big"
python3 - "$tmp/big/authorized_keys" "$keys_mb" <<'PY'
import base64, os, struct, sys
path, mb = sys.argv[1], int(sys.argv[2])
def line():
    blob = struct.pack(">I", 11) + b"ssh-ed25519" + struct.pack(">I", 32) + os.urandom(32)
    return b"ssh-ed25519 " + base64.b64encode(blob) + b" bench\n"
with open(path, "wb") as f:
    chunk = b"".join(line() for _ in range(10000))
    for _ in range(mb * (1 << 20) // len(chunk) + 1):
        f.write(chunk)
PY
chmod 600 "$tmp/big/authorized_keys"
for i in 1 2 3; do ssh-keygen -q -t ed25519 -N '' -f "$tmp/stranger$i"; done
big_port=$(free_port)
TAMARIN_KESTREL=http://127.0.0.1:1 TAMARIN_TOKEN=bench "$build/bin/tamarin" -data "$tmp/big" -ssh \
  -ssh-listen "127.0.0.1:$big_port" 2>"$tmp/big.log" &
big_pid=$!
pids+=($big_pid)
wait_port "$big_port"
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
echo 5 > "/proc/$big_pid/clear_refs"  # the peak starts again from here
start_kib=$(kib "$big_pid" VmRSS)
clients=()
for _ in $(seq 16); do
  ssh -F /dev/null -p "$big_port" -i "$tmp/stranger1" -i "$tmp/stranger2" -i "$tmp/stranger3" -o IdentitiesOnly=yes \
    -o IdentityAgent=none -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=QUIET \
    -o BatchMode=yes x@127.0.0.1 true 2>/dev/null &
  clients+=($!)
done
for c in "${clients[@]}"; do wait "$c" || true; done
peak_kib=$(kib "$big_pid" VmHWM)
refused=$(grep -c "too many authentication failures" "$tmp/big.log" || true)
python3 -c "print(f'ssh keys-file memory ($keys_mb MB file, 16 clients, $refused refused after 3 keys):'
               f' peak +{($peak_kib - $start_kib) / 1024:.1f} MiB over {$start_kib / 1024:.1f} MiB at the start'
               f' (goal: at most +8 MiB)')"

a_first=$(first_output x "$agent_port")
a_cat=$(cat_rate x "$agent_port")
echo "ssh first output (tamarin): ${a_first} ms (median of $runs)"
echo "ssh 64 MiB cat (tamarin): ${a_cat} MiB/s (best of 3)"
if [ "$have_openssh" = 1 ]; then
  o_first=$(first_output "$bench_user" "$ref_port")
  o_cat=$(cat_rate "$bench_user" "$ref_port")
  echo "ssh first output (OpenSSH sshd): ${o_first} ms (median of $runs)"
  echo "ssh 64 MiB cat (OpenSSH sshd): ${o_cat} MiB/s (best of 3)"
  python3 -c "print(f'ssh tamarin/OpenSSH: first output {$a_first / $o_first:.2f}x the time, cat {$o_cat / $a_cat:.2f}x the time')"
fi
