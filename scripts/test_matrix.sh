#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The builds users make, each from the same tree: Release and Debug, with g++
# and with clang, warnings as errors, each running the everyday suite
# (ctest -LE 'slow|fault'; the slow and fault labels run in the build of
# scripts/test.sh --all); then the program alone as the README installs it,
# with the default options, so warnings are not errors there. Benchmarks are left out.
# Build directories: build-matrix/NAME. Prints the time of each build.
# Usage: scripts/test_matrix.sh [NAME...]
#   NAME: gcc-release gcc-debug clang-release clang-debug default (all when none)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=2  # the CI machine has two cores
packages=(cmake g++ clang make libgtest-dev dpkg-dev file pkg-config groff-base man-db mandoc)
scripts/install_packages.sh "${packages[@]}"

declare -A compilers=([gcc]=g++ [clang]=clang++)
declare -A build_types=([release]=Release [debug]=Debug)
all=(gcc-release gcc-debug clang-release clang-debug default)

# Runs in a condition (where set -e does not apply), so every step says
# itself where to stop.
run_one() {  # NAME
  local name=$1 dir=build-matrix/$1
  if [ "$name" = default ]; then
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBRINDLEX_TESTS=OFF \
      -DBRINDLEX_BENCHMARKS=OFF >/dev/null || return
    cmake --build "$dir" -j "$jobs" >/dev/null || return
    return
  fi
  local compiler=${compilers[${name%-*}]:-} build_type=${build_types[${name#*-}]:-}
  if [ -z "$compiler" ] || [ -z "$build_type" ]; then
    echo "unknown build $name; the builds are: ${all[*]}" >&2
    return 2
  fi
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$build_type" \
    -DBRINDLEX_WERROR=ON -DBRINDLEX_BENCHMARKS=OFF >/dev/null || return
  cmake --build "$dir" -j "$jobs" >/dev/null || return
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE 'slow|fault' >"$dir/ctest.log" ||
    { cat "$dir/ctest.log"; return 1; }
  tail -n 1 "$dir/ctest.log"
}

names=("$@")
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")
failed=()
for name in "${names[@]}"; do
  echo "== $name"
  start=$SECONDS
  run_one "$name" || failed+=("$name")
  echo "-- $name: $((SECONDS - start)) s"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "all builds passed in $SECONDS s"
