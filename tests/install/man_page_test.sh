#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page renders without a single warning (groff -ww, mandoc lint,
# man -l), whatis can read its NAME line, it has the conventional sections in
# order, and its header carries the project's version.
# Usage: man_page_test.sh PAGE VERSION
set -euo pipefail
page=$1 version=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

warnings=$(groff -ww -mandoc -Tutf8 -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
warnings=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc lint: $warnings"
[ -z "$warnings" ] || fail "mandoc lint: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l failed: $warnings"
[ -z "$warnings" ] || fail "man -l warns: $warnings"

[ "$(lexgrog "$page")" = "$page: \"brindlex - turn HTML into plain text\"" ] ||
  fail "whatis line: $(lexgrog "$page" || true)"

sections=$(sed -n 's/^\.SH //p' "$page" | tr -d '"' | paste -sd, -)
[ "$sections" = "NAME,SYNOPSIS,DESCRIPTION,OPTIONS,EXIT STATUS,DIAGNOSTICS,FILES,NOTES,EXAMPLES,COPYRIGHT,SEE ALSO" ] ||
  fail "sections: $sections"
grep -qF "\"brindlex $version\"" <<<"$(grep -m1 '^\.TH ' "$page")" || fail "header lacks version $version"

# The exit statuses the program has, each described.
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
status_section=$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' <<<"$rendered")
for s in 0 1 2; do
  grep -qE "^ +$s +[A-Z]" <<<"$status_section" || fail "exit status $s not described"
done
echo "manual page clean"
