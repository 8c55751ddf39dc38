#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and tests in one command: installs what the build needs (as root on
# Debian), configures, builds with warnings as errors and runs the tests.
#   scripts/test.sh          the everyday suite (every test but the labels
#                            slow and fault): about half a minute after the build
#   scripts/test.sh --all    every test, the slow and fault-injection labels too
# Other arguments go to ctest, e.g. `scripts/test.sh -R golden`.
set -euo pipefail
cd "$(dirname "$0")/.."

everyday=(-LE 'slow|fault')
if [ "${1:-}" = --all ]; then
  everyday=()
  shift
fi

packages=(cmake g++ make libgtest-dev libbenchmark-dev dpkg-dev file fakeroot pkg-config groff-base man-db mandoc lintian patch
  python3-pybind11 python3-dev python3-pytest python3-dask python3-distributed)
scripts/install_packages.sh "${packages[@]}"

# The Python module and its tests, where Debian's Python has what they need
# (without python3-distributed, the tests of brindlex.dask are left out).
python=OFF
if /usr/bin/python3 -c 'import pybind11, pytest' 2>/dev/null; then
  python=ON
fi

build=${BRINDLEX_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_WERROR=ON -DBRINDLEX_PYTHON=$python
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${everyday[@]}" "$@"
