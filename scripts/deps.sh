#!/usr/bin/env bash
# Installs the Debian packages a command needs, only those still missing:
#   deps.sh build   what building and the demo need (make build, make demo)
#   deps.sh         that and what the tests, fuzzing, benchmarks, the lint
#                   and packaging add (make deps, make test and the others)
# As root it runs apt-get itself; otherwise it prints the exact command and
# fails.
set -euo pipefail

build_packages=(
  cmake ninja-build g++ pkg-config make
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libexpected-dev libfmt-dev
  libsodium-dev libssl-dev libcpp-httplib-dev
  # the test binaries are built with the rest
  libgtest-dev libgmock-dev
  # self-update's archives, the SSH server, readiness
  libarchive-dev libssh-dev libsystemd-dev
  # the demo: its web server and ports, and a real SMTP client
  python3 swaks
)

test_packages=(
  # fuzzing, benchmarks, the naming lint
  libbenchmark-dev clang libclang-rt-14-dev clang-tidy
  curl procps
  # real peers: an independent WireGuard and the kernel's TCP/IP in namespaces
  wireguard-go wireguard-tools iproute2
  # the benchmarks: the veth reference with offloads off
  ethtool
  # discovery: real servers to identify
  openssh-server nginx-light openssl
  # Docker listing: a real engine and a tiny image's contents
  docker.io busybox-static
  # SSH server: OpenSSH's client and server as peers and reference,
  # paramiko for what OpenSSH's client will not send
  openssh-client python3-paramiko
  # packaging and metrics
  lintian python3-prometheus-client
)

case "${1:-all}" in
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: deps.sh [build]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Servers installed as test peers (sshd, nginx, dockerd) must not start as
# system services: deny every service start while installing.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
