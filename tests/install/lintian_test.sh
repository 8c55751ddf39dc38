#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian package with cpack and runs lintian on it: fails on any
# error or warning, and on an override that no longer matches anything (so
# that an override never hides a tag it was not written for). Skips (status
# 77) where lintian is not installed.
# Usage: lintian_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || { echo "lintian is not installed: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "cpack -G DEB failed"; }
deb=$work/out/brindlex_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

# Information tags too, for the overrides' own tags; the note about running
# as root is lintian's, not the package's.
status=0
lintian --info --display-info "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian" |
  grep -v '^N:' >"$work/tags" || true
grep -E '^[EW]: |unused-override|mismatched-override' "$work/tags" &&
  fail "lintian reports the above for $(basename "$deb")"
[ "$status" = 0 ] || { cat "$work/lintian"; fail "lintian exited with status $status"; }
echo "lintian: no error or warning for $(basename "$deb")"
cat "$work/tags"
