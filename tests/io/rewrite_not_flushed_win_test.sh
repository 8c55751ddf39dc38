#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# brindlex.exe flushes nothing to the disk during a rewrite, its journal
# included, as the POSIX program does (a flush costs milliseconds per file
# and protects only against a power loss, which neither program promises to
# survive). Wine's relay trace lists every call the program makes into the
# system: a rewrite must make file calls there, and no FlushFileBuffers.
# Arguments: the runner (wine), brindlex.exe.
set -euo pipefail
runner=$1
program=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-flush-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir "$scratch/work"
printf '<b>a</b>' >"$scratch/work/a.htm"
printf '<i>b</i> and more' >"$scratch/work/b.htm"
(cd "$scratch/work" &&
  WINEDEBUG=trace+relay "$runner" "$program" '*.htm' </dev/null >/dev/null 2>"$scratch/trace") ||
  fail "the rewrite failed: $(grep -v ':Call\|:Ret' "$scratch/trace" | tail -n 5)"
[ "$(cat "$scratch/work/a.htm")" = a ] || fail "a.htm was not rewritten"
[ "$(cat "$scratch/work/b.htm")" = "b and more" ] || fail "b.htm was not rewritten"
# The trace shows the calls at all: else the check below proves nothing.
grep -q 'KERNEL32\.CreateFileW' "$scratch/trace" || fail "no relay trace of the program's calls"
grep -q 'KERNEL32\.WriteFile' "$scratch/trace" || fail "no relay trace of the writes"
if grep -q 'KERNEL32\.FlushFileBuffers' "$scratch/trace"; then
  fail "a rewrite flushed: $(grep -c 'Call KERNEL32\.FlushFileBuffers' "$scratch/trace") calls"
fi
echo "ok: two files rewritten, their journals included, with no flush"
