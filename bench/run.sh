#!/usr/bin/env bash
# Runs every benchmark script (bench/*.sh but this one) against BUILD and
# prints their figures. Usage: bench/run.sh [BUILD] [NAME...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true
status=0
for script in "$here"/*.sh; do
  name=$(basename "$script" .sh)
  [ "$name" = run ] && continue
  if [ $# -gt 0 ] && [[ ! " $* " =~ " $name " ]]; then continue; fi
  echo "== $name"
  bash "$script" "$build" || { echo "bench $name failed"; status=1; }
done
exit $status
