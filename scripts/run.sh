#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs brindlex, building it first when needed (cmake decides what is stale).
# Builds the program alone, without the tests and benchmarks, so it needs only
# a C++20 compiler and CMake; its build directory is build-run (or
# $BRINDLEX_RUN_BUILD_DIR). What the build says goes to standard error, so
# standard output holds only brindlex's own.
# Usage: scripts/run.sh ARGUMENT...   e.g. scripts/run.sh examples/page.html
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${BRINDLEX_RUN_BUILD_DIR:-$root/build-run}
log=$build/run.log
if [ ! -f "$build/CMakeCache.txt" ]; then
  mkdir -p "$build"
  echo "run.sh: first run: configuring and building brindlex in $build (a minute or so)" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRINDLEX_TESTS=OFF \
    -DBRINDLEX_BENCHMARKS=OFF >"$log" 2>&1 ||
    { cat "$log" >&2; echo "run.sh: configuring failed" >&2; exit 1; }
fi
if ! cmake --build "$build" --target brindlex -j 2 >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: building brindlex failed" >&2
  exit 1
fi
exec "$build/brindlex" "$@"
