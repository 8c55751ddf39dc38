#!/usr/bin/env bash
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

packages=(cmake g++ make libgtest-dev libbenchmark-dev dpkg-dev file fakeroot pkg-config groff-base man-db mandoc lintian)
scripts/install_packages.sh "${packages[@]}"

build=${BRINDLEX_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_WERROR=ON
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${everyday[@]}" "$@"
