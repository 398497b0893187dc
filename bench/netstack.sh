#!/usr/bin/env bash
# Figures of the user-space TCP/IP stack: every netstack_* program in
# BUILD/bench, each printing its own figures next to the kernel's from the
# same run. The TUN figures need root. Usage: bench/netstack.sh BUILD
set -uo pipefail
build=${1:-build}
secs=${NETSTACK_BENCH_SECONDS:-2}
shopt -s nullglob
status=0
ran=0
for bin in "$build"/bench/netstack_*; do
  [ -x "$bin" ] || continue
  echo "-- $(basename "$bin")"
  "$bin" "$secs" || { echo "$(basename "$bin") failed"; status=1; }
  ran=$((ran + 1))
done
[ $ran -gt 0 ] || { echo "no netstack benchmarks in $build/bench (build the netstack_* targets)"; exit 1; }
exit $status
