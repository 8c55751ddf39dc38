#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the module under a prefix and imports it from there. Makes
# python3-brindlex with cpack, checks its metadata, its file list and
# lintian's verdict, installs it with dpkg into a scratch root (never the
# real system), converts a page with the module from there, removes it and
# checks that nothing is left behind.
# Usage: python_install_test.sh BUILD_DIR VERSION PYTHON SITE_DIR
#   SITE_DIR: BRINDLEX_PYTHON_INSTALL_DIR, relative to the prefix
set -euo pipefail
build=$1 version=$2 python=$3 site_dir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The page and its text for every import below.
page='<title>Menu</title><p>Fish &amp; <b>Chips</b></p>'
expected="b'\\r\\nMenu\\r\\n\\r\\nFish & Chips\\r\\n'"
# Prints where brindlex was imported from, then the repr of the text of the page.
import_from() {
  PYTHONPATH=$1 PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import sys, brindlex
print(brindlex.__file__)
print(repr(brindlex.strip_markup(sys.argv[1].encode())))' "$page"
}

cmake --install "$build" --component python --prefix "$work/prefix" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "cmake --install --component python failed"; }
text=$(import_from "$work/prefix/$site_dir")
[ "$text" = "$work/prefix/$site_dir/brindlex/__init__.py
$expected" ] || fail "the module installed under a prefix gave: $text"

cpack --config "$build/CPackPython3Config.cmake" -B "$work/out" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb=$work/out/python3-brindlex_${version}_$arch.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = python3-brindlex ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = python ] || fail "Section: $(field Section)"
read -r major minor < <("$python" -c 'import sys; print(*sys.version_info[:2])')
depends=$(field Depends)
for wanted in "python3 (>= $major.$minor~)" "python3 (<< $major.$((minor + 1)))" "libc6 (>= "; do
  [[ ", $depends" == *", $wanted"* ]] || fail "Depends lacks '$wanted': $depends"
done

site=usr/lib/python3/dist-packages/brindlex
suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/files"
sort >"$work/expected" <<LIST
./$site/__init__.py
./$site/_strip$suffix
./$site/dask.py
./usr/share/doc/python3-brindlex/changelog.gz
./usr/share/doc/python3-brindlex/copyright
LIST
diff -u "$work/expected" "$work/files" || fail "unexpected file list"

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 ||
    { cat "$work/lintian"; fail "lintian finds errors or warnings"; }
fi

# Install into a scratch root with its own dpkg database, which knows no
# python3 (so dependencies are not checked there); the maintainer scripts
# run outside it and see DPKG_ROOT.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
dpkg_root() {
  local as=()
  [ "$(id -u)" = 0 ] || as=(fakeroot dpkg --force-not-root)
  [ ${#as[@]} -gt 0 ] || as=(dpkg)
  "${as[@]}" --root="$root" --log="$work/dpkg.log" --force-script-chrootless "$@"
}
dpkg_root --force-depends -i "$deb" >"$work/log" 2>&1 || { cat "$work/log"; fail "dpkg -i failed"; }

text=$(import_from "$root/usr/lib/python3/dist-packages")
[ "$text" = "$root/$site/__init__.py
$expected" ] || fail "the packed module gave: $text"

dpkg_root -r python3-brindlex >"$work/log" 2>&1 || { cat "$work/log"; fail "dpkg -r failed"; }
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print; find usr -print 2>/dev/null || true)
[ -z "$left" ] || fail "left behind after dpkg -r: $left"
echo "package $(basename "$deb"): metadata, files, lintian, install, import and removal as expected"
