#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# only those still missing. As root it runs apt-get itself; otherwise it
# prints the exact command and fails.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config make
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libexpected-dev libfmt-dev
  libsodium-dev libssl-dev libcpp-httplib-dev
  # tests, fuzzing, benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  python3 curl procps
  # real peers: an independent WireGuard and the kernel's TCP/IP in namespaces
  wireguard-go wireguard-tools iproute2
)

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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
