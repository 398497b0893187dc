#!/usr/bin/env bash
# Docker listing figures: shaping an engine answer, the 64 MiB bound's cost,
# and a whole List call over a Unix socket. Usage: bench/docker.sh BUILD
set -euo pipefail
build=${1:-build}
bin="$build/bench/docker_bench"
[ -x "$bin" ] || { echo "missing $bin (build target docker_bench)"; exit 1; }
"$bin"
