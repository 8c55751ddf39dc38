#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian package with cpack, checks its metadata and its file list,
# installs it with dpkg into a scratch root (never the real system), runs
# brindlex from there, removes it and checks that nothing is left behind.
# Usage: deb_package_test.sh BUILD_DIR VERSION LIBDIR CONFIG
#   CONFIG: the build type in lower case ("noconfig" when there is none)
set -euo pipefail
build=$1 version=$2 libdir=$3 config=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "cpack -G DEB failed"; }
arch=$(dpkg --print-architecture)
deb=$work/out/brindlex_${version}_$arch.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = brindlex ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer is not 'Name <address>': $(field Maintainer)"
description=$(field Description)
[ "$(head -n1 <<<"$description")" = "turn HTML into plain text, byte for byte" ] ||
  fail "Description summary: $(head -n1 <<<"$description")"
[ "$(wc -l <<<"$description")" -gt 1 ] || fail "Description has no long text"
# Dependencies as dpkg-shlibdeps computes them from the binary: none for a
# static program, else a versioned C and C++ library.
dpkg-deb -x "$deb" "$work/x"
depends=$(field Depends)
if readelf -d "$work/x/usr/bin/brindlex" | grep -q '(NEEDED)'; then
  for needed in libc6 libstdc++6; do
    grep -qE "^${needed//+/\\+} \(>= [^)]+\)$" <<<"${depends//, /$'\n'}" ||
      fail "Depends lacks a versioned $needed: $depends"
  done
else
  [ -z "$depends" ] || fail "a static program, yet Depends: $depends"
fi

# Exactly these files, nothing else (directories aside).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/files"
sort >"$work/expected" <<LIST
./usr/bin/brindlex
./usr/include/brindlex/strip.h
./usr/include/brindlex/text.h
./usr/$libdir/cmake/brindlex/brindlexConfig.cmake
./usr/$libdir/cmake/brindlex/brindlexConfigVersion.cmake
./usr/$libdir/cmake/brindlex/brindlexTargets-$config.cmake
./usr/$libdir/cmake/brindlex/brindlexTargets.cmake
./usr/$libdir/libbrindlex.a
./usr/$libdir/libbrindlex_text.a
./usr/$libdir/pkgconfig/brindlex.pc
./usr/share/doc/brindlex/changelog.gz
./usr/share/doc/brindlex/copyright
./usr/share/man/man1/brindlex.1.gz
LIST
# The override of a static-pie program's lintian warning, with such a program.
if ! readelf -d "$work/x/usr/bin/brindlex" | grep -q '(NEEDED)'; then
  echo ./usr/share/lintian/overrides/brindlex >>"$work/expected"
  sort -o "$work/expected" "$work/expected"
fi
diff -u "$work/expected" "$work/files" || fail "unexpected file list"

# The licence, and a changelog whose latest entry is this version.
grep -qx 'License: Expat' "$work/x/usr/share/doc/brindlex/copyright" ||
  fail "copyright names no Expat (MIT) licence"
latest=$(zcat "$work/x/usr/share/doc/brindlex/changelog.gz" | head -n1)
[[ "$latest" == "brindlex ($version) "* ]] || fail "changelog's latest entry is not $version: $latest"

# The packed library still holds the engine (stripping must not empty it).
nm -C "$work/x/usr/$libdir/libbrindlex.a" >"$work/symbols"
grep -q ' T brindlex::strip_markup(' "$work/symbols" ||
  fail "packed libbrindlex.a does not define strip_markup"

# Install into a scratch root with its own dpkg database. The scratch database
# knows no libc6, so dependencies are not checked there.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
dpkg_root() {
  if [ "$(id -u)" = 0 ]; then dpkg --root="$root" --log="$work/dpkg.log" "$@"
  else fakeroot dpkg --root="$root" --log="$work/dpkg.log" --force-not-root "$@"; fi
}
dpkg_root --force-depends -i "$deb" >"$work/log" 2>&1 || { cat "$work/log"; fail "dpkg -i failed"; }
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' brindlex)" = \
  "install ok installed $version" ] || fail "dpkg does not list brindlex $version as installed"

printf '<title>Menu</title><p>Fish &amp; <b>Chips</b></p>' >"$work/page.htm"
"$root/usr/bin/brindlex" "$work/page.htm" >"$work/page.out"
printf '\r\nMenu\r\n\r\nFish & Chips\r\n\r\n' | cmp - "$work/page.out" ||
  fail "brindlex from the package printed $(od -c "$work/page.out")"
man -l "$root/usr/share/man/man1/brindlex.1.gz" >"$work/man.txt" 2>/dev/null
grep -q 'EXIT STATUS' "$work/man.txt" ||
  fail "the packed manual page does not render"

dpkg_root -r brindlex >"$work/log" 2>&1 || { cat "$work/log"; fail "dpkg -r failed"; }
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
[ -z "$left" ] || fail "left behind after dpkg -r: $left"
left_dirs=$(cd "$root" && find usr -type d 2>/dev/null || true)
[ -z "$left_dirs" ] || fail "directories left behind after dpkg -r: $left_dirs"
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' brindlex 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] ||
  fail "after dpkg -r, dpkg still lists brindlex: $status"
echo "package $(basename "$deb"): metadata, files, install, run and removal all as expected"
