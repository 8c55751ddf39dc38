#!/usr/bin/env bash
# Runs brindlex, building it first when needed (cmake decides what is stale).
# Usage: scripts/run.sh ARGUMENT...   e.g. scripts/run.sh examples/page.html
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${BRINDLEX_BUILD_DIR:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target brindlex -j 2 >/dev/null
exec "$build/brindlex" "$@"
