#!/usr/bin/env bash
# The whole test suite in one command: installs what the build needs (as root
# on Debian), configures, builds with warnings as errors and runs every test.
# Extra arguments go to ctest, e.g. `scripts/test.sh -LE 'slow|fault'` for
# the everyday suite without the slow and fault-injection labels.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make libgtest-dev libbenchmark-dev dpkg-dev file fakeroot pkg-config groff-base man-db mandoc)
scripts/install_packages.sh "${packages[@]}"

build=${BRINDLEX_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_WERROR=ON
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
