#!/usr/bin/env bash
# Discovery's pacing: attempts per second achieved by a real sweep at each
# configured rate, on loopback. Usage: bench/discover.sh BUILD
set -uo pipefail
build=${1:-build}
bin="$build/bench/discover_rate"
[ -x "$bin" ] || { echo "no $bin (build the discover_rate target)"; exit 1; }
"$bin" "${DISCOVER_BENCH_SECONDS:-2}"
