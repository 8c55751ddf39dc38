#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, moves the prefix elsewhere (the
# package must not depend on where it was installed), then builds the README's
# library example against it twice, through find_package(brindlex) and through
# pkg-config, and runs both; runs the installed program too. Last, builds the
# example with the source tree added as a subdirectory, the way a project
# that vendors brindlex does. Each way also builds a program that prints the
# header's version macros, which must be the package's and --version's.
# Usage: install_consumer_test.sh BUILD_DIR SOURCE_DIR CXX VERSION LIBDIR
set -euo pipefail
build=$1 source=$2 cxx=$3 version=$4 libdir=$5
here=$source/tests/install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

for f in bin/brindlex share/man/man1/brindlex.1.gz share/doc/brindlex/copyright \
         share/doc/brindlex/changelog.gz include/brindlex/text.h \
         include/brindlex/strip.h "$libdir/libbrindlex.a" "$libdir/libbrindlex_text.a" \
         "$libdir/cmake/brindlex/brindlexConfig.cmake" \
         "$libdir/cmake/brindlex/brindlexConfigVersion.cmake" "$libdir/pkgconfig/brindlex.pc"; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -x "$prefix/bin/brindlex" ] || fail "bin/brindlex not executable"

# What the README says the example prints, with its line ends made CR LF.
expected=$("$here/readme_block.sh" "$source/README.md" "## Library" text) ||
  fail "README has no \`\`\`text block under \"## Library\""
printf '%s\n' "$expected" | sed 's/$/\r/' >"$work/expected"

check_output() {  # NAME PROGRAM
  "$2" >"$work/$1.out" || fail "$1 exited with status $?"
  cmp "$work/expected" "$work/$1.out" ||
    fail "$1 printed $(od -c "$work/$1.out"), not what the README shows"
}
# The version macros of the header the consumer was built with.
check_version() {  # NAME PROGRAM
  local got
  got=$("$2") || fail "$1 exited with status $?"
  [ "$got" = "$version" ] || fail "$1: the header's BRINDLEX_VERSION_* say $got, not $version"
}

# find_package(brindlex 0.1) and brindlex::strip.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEMBED_SOURCE="$source/examples/embed.cpp" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "consumer project does not configure"; }
cmake --build "$work/consumer" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "consumer project does not build"; }
check_output cmake_consumer "$work/consumer/embed"
check_version cmake_consumer "$work/consumer/consumer_version"

# pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion brindlex)" = "$version" ] ||
  fail "pkg-config reports version $(pkg-config --modversion brindlex), not $version"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -Wall -Wextra -Werror -o "$work/embed_pc" "$source/examples/embed.cpp" \
  $(pkg-config --cflags --libs brindlex) || fail "example does not build with pkg-config"
check_output pkg_config_consumer "$work/embed_pc"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -Wall -Wextra -Werror -o "$work/version_pc" "$here/consumer/consumer_version.cpp" \
  $(pkg-config --cflags --libs brindlex) || fail "consumer_version does not build with pkg-config"
check_version pkg_config_consumer "$work/version_pc"

# The source tree as a subdirectory: the same target and header, and only the
# engine and its texts are built for it.
cmake -S "$here/consumer" -B "$work/vendored" -DCMAKE_CXX_COMPILER="$cxx" \
  -DBRINDLEX_SOURCE_DIR="$source" -DEMBED_SOURCE="$source/examples/embed.cpp" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "consumer project does not configure with brindlex as a subdirectory"; }
cmake --build "$work/vendored" --target embed consumer_version >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "consumer project does not build with brindlex as a subdirectory"; }
check_output subdirectory_consumer "$work/vendored/embed"
check_version subdirectory_consumer "$work/vendored/consumer_version"

# The installed program.
printf '<p>Fish &amp; <b>Chips</b>' >"$work/page.htm"
"$prefix/bin/brindlex" "$work/page.htm" >"$work/page.out"
printf '\r\nFish & Chips\r\n' | cmp - "$work/page.out" || fail "installed brindlex printed the wrong text"
[ "$("$prefix/bin/brindlex" --version)" = "brindlex $version" ] ||
  fail "installed brindlex --version: $("$prefix/bin/brindlex" --version)"
echo "installed, relocated, consumed through CMake, pkg-config and as a subdirectory"
