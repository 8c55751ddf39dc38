#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# brindlex.exe and the POSIX program give the same bytes: each golden page
# and each page of the shared corpus (when it is there) printed by both,
# standard output and exit status compared; then one wildcard rewrite of a
# copy of the golden pages by each, the two trees compared.
# Arguments: the runner (wine), brindlex.exe, the POSIX brindlex, the golden
# directory, the shared corpus directory. Exits 77 (skipped) without the
# POSIX program.
set -euo pipefail
runner=$1
program=$2
posix_program=$3
golden=$4
corpus=$5
readonly skipped=77

if [ ! -x "$posix_program" ]; then
  echo "SKIP: no POSIX program at '$posix_program' (scripts/test_windows.sh builds one)"
  exit $skipped
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-same-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Prints one page with both programs; the POSIX program runs first, so a
# page it cannot read is not blamed on brindlex.exe.
compare_page() {
  local page=$1 posix_status=0 win_status=0
  "$posix_program" "$page" </dev/null >"$scratch/posix.out" 2>/dev/null || posix_status=$?
  "$runner" "$program" "$page" </dev/null >"$scratch/win.out" 2>"$scratch/win.err" || win_status=$?
  # Now and then, one start in some hundreds, the program under Wine ends
  # with status 1 having written nothing at all, not even a message, which
  # brindlex.exe never does for a page it can read; such a start is run once
  # more, and said so, so that only a page that fails twice counts.
  if [ $win_status = 1 ] && [ ! -s "$scratch/win.out" ] && [ ! -s "$scratch/win.err" ]; then
    echo "NOTE: $page: brindlex.exe ended with status 1 and no output at all; run once more"
    win_status=0
    "$runner" "$program" "$page" </dev/null >"$scratch/win.out" 2>"$scratch/win.err" || win_status=$?
  fi
  [ $posix_status = 0 ] || fail "$page: the POSIX program exits with $posix_status"
  [ $win_status = $posix_status ] ||
    fail "$page: exit status $win_status, the POSIX program's $posix_status; it said: $(head -c 2000 "$scratch/win.err")"
  cmp -s "$scratch/posix.out" "$scratch/win.out" ||
    fail "$page: output differs: $(cmp "$scratch/posix.out" "$scratch/win.out" 2>&1 || true)"
}

pages=0
for page in "$golden"/*.html; do
  compare_page "$page"
  pages=$((pages + 1))
done
[ $pages -gt 0 ] || fail "no golden pages in $golden"
if [ -d "$corpus" ]; then
  for page in "$corpus"/pages/* "$corpus"/malformed/*; do
    [ -f "$page" ] || continue
    compare_page "$page"
    pages=$((pages + 1))
  done
else
  echo "no shared corpus at $corpus: golden pages only"
fi

# One wildcard rewrite of the same pages by each program.
for side in original posix win; do
  mkdir "$scratch/$side"
  cp "$golden"/*.html "$scratch/$side/"
done
(cd "$scratch/posix" && "$posix_program" '*.html' </dev/null >/dev/null 2>&1) ||
  fail "the POSIX program's rewrite exits with $?"
(cd "$scratch/win" && "$runner" "$program" '*.html' </dev/null >/dev/null 2>&1) ||
  fail "brindlex.exe's rewrite exits with $?"
! diff -rq "$scratch/original" "$scratch/posix" >/dev/null ||
  fail "the POSIX program's rewrite changed nothing"
diff -r "$scratch/posix" "$scratch/win" >/dev/null || fail "the rewritten trees differ:
$(diff -rq "$scratch/posix" "$scratch/win" || true)"

[ $failures = 0 ] || exit 1
echo "ok: $pages pages printed alike, and the rewritten golden pages alike"
