#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows program: cross-builds brindlex.exe and its tests with mingw-w64
# and runs them under Wine. Installs what is missing (as root on Debian),
# makes a fresh Wine prefix for the run and removes it afterwards.
# Extra arguments go to ctest, e.g. `scripts/test_windows.sh -R console`.
# BRINDLEX_WIN_BUILD_DIR names the build directory (default build-win).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ g++-mingw-w64-x86-64-posix wine wine64 googletest bsdutils)
scripts/install_packages.sh "${packages[@]}"

build=${BRINDLEX_WIN_BUILD_DIR:-build-win}
jobs=${BRINDLEX_JOBS:-$(nproc)}

# Wine, quiet and headless, in a prefix of its own that nothing outlives.
unset DISPLAY
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-wine-XXXXXX")
export WINEPREFIX
# The server keeps its lock in a directory named after the prefix's device
# and inode, under a wine-* directory of the temporary directory.
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  for dir in "${TMPDIR:-/tmp}"/wine-*/"$server_dir"; do
    [ -d "$dir" ] || continue
    rm -rf "$dir"
    rmdir "$(dirname "$dir")" 2>/dev/null || true
  done
}
trap cleanup EXIT

# The first Wine process of a server starts Wine's background services, and
# they inherit its streams: whoever reads those (cmake, ctest) would wait for
# them. So the prefix, a persistent server and the services are started here,
# with their streams on /dev/null, before any cmake or ctest run.
echo "== Wine prefix $WINEPREFIX"
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p
wine wineboot </dev/null >/dev/null 2>&1

# The POSIX program from the same sources, which brindlex.exe's output is
# compared with: built natively in a directory of its own inside the
# cross-build, so it is never stale and never disturbs build/.
native="$build/native"
echo "== native program: $native"
cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_WERROR=ON \
  -DBRINDLEX_TESTS=OFF -DBRINDLEX_BENCHMARKS=OFF </dev/null >/dev/null
cmake --build "$native" -j "$jobs" --target brindlex </dev/null

echo "== cross-build: $build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_WERROR=ON \
  -DBRINDLEX_POSIX_PROGRAM="$(cd "$native" && pwd)/brindlex" </dev/null >/dev/null
cmake --build "$build" -j "$jobs" </dev/null

# The tests that draw on a console need one: under a pseudo-terminal (script)
# every Wine process has a real console; -e passes ctest's status through.
echo "== tests under Wine"
log="$build/windows-tests.log"
ctest_command="ctest --test-dir $(printf %q "$build") --output-on-failure -LE slow"
for arg in "$@"; do ctest_command+=" $(printf %q "$arg")"; done
status=0
script -qec "$ctest_command >$(printf %q "$log") 2>&1" /dev/null </dev/null >/dev/null || status=$?
cat "$log"

# The zip a user downloads: brindlex.exe, README.txt and LICENSE.txt at its
# top, the program running from it.
echo "== package"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip="$(cd "$build" && pwd)/brindlex-$version-win64.zip"
rm -f "$zip"
(cd "$build" && cpack -G ZIP >/dev/null)
listing=$(cmake -E tar tf "$zip" | LC_ALL=C sort | tr '\n' ' ')
if [ "$listing" != "LICENSE.txt README.txt brindlex.exe " ]; then
  echo "FAIL: $zip holds: $listing" >&2
  status=1
fi
unpacked=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-zip-XXXXXX")
(cd "$unpacked" && cmake -E tar xf "$zip" && printf '<b>zip</b>' >page.htm &&
  [ "$(wine brindlex.exe page.htm </dev/null 2>/dev/null)" = $'zip\r' ]) ||
  { echo "FAIL: brindlex.exe from $zip does not run" >&2; status=1; }
rm -rf "$unpacked"
[ $status = 0 ] && echo "package ok: $zip"
exit $status
