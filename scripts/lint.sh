#!/usr/bin/env bash
# The naming rule of .clang-tidy over every source file of the folders it
# holds in (its HeaderFilterRegex, which also picks their headers), in
# parallel. Usage: lint.sh BUILD_DIR JOBS
set -euo pipefail
build=${1:-build}
jobs=${2:-2}
cd "$(dirname "$0")/.."
[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json" >&2; exit 1; }

# The folders are read from .clang-tidy, so the list lives in one place.
filter=$(sed -n "s/^HeaderFilterRegex: '\(.*\)'$/\1/p" .clang-tidy)
# The fuzz targets are built only in the fuzz build: clang-tidy borrows a
# neighbour's compile command for them from this one.
files=$( (sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json"; ls "$PWD"/fuzz/*.cpp) |
  grep -E "$filter" | sort -u)
[ -n "$files" ] || { echo "lint: no files matched $filter" >&2; exit 1; }

# Asio sees C++20 coroutines in clang 14 only when told (as the build does
# for clang). The count of warnings clang-tidy hid (those outside the
# folders), which it prints for every file, is left out.
rc=0
out=$(echo "$files" | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet \
  --extra-arg=-DASIO_HAS_CO_AWAIT --extra-arg=-DASIO_HAS_STD_COROUTINE 2>&1) || rc=$?
grep -v 'warnings\{0,1\} generated\.$' <<<"$out" || true
[ "$rc" -eq 0 ] || { echo "lint: names outside the rule (HACKING.md, \"Names\")" >&2; exit 1; }
echo "lint: $(echo "$files" | wc -l) files follow the naming rule"
