#!/usr/bin/env bash
# WireGuard engine figures: the per-packet path against the raw AEAD of the
# same library, and handshakes per second. Usage: bench/wireguard.sh BUILD
set -euo pipefail
build=${1:-build}
bin="$build/bench/wireguard_bench"
[ -x "$bin" ] || { echo "missing $bin (build target wireguard_bench)"; exit 1; }
"$bin" "${WIREGUARD_BENCH_SECONDS:-2}"
if command -v openssl >/dev/null; then
  echo "openssl speed -evp chacha20-poly1305 (encrypt only, for reference):"
  openssl speed -seconds 1 -bytes 1280 -evp chacha20-poly1305 2>/dev/null | tail -1
fi
