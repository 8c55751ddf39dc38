#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's two examples as they stand:
# - the library example is the file the install test compiles and runs,
#   character for character, and <brindlex/strip.h> carries it in its
#   opening comment (each line indented by "//   ");
# - the text shown for the shipped page (the first ```text block of the
#   first section) is what the program prints for it, with CR LF line ends.
# Usage: readme_example_test.sh README EXAMPLE HEADER PROGRAM PAGE
set -euo pipefail
here=$(dirname "$0")
shown=$("$here/readme_block.sh" "$1" "## Library" cpp) || {
  echo "README has no \`\`\`cpp block under \"## Library\"" >&2
  exit 1
}
if ! diff -u "$2" <(printf '%s\n' "$shown"); then
  echo "the README's library example differs from $2" >&2
  exit 1
fi
in_header=$(sed -n -e '/^#/q' -e 's|^//   ||p' -e 's|^//$||p' "$3")
if ! grep -qF -- "$(cat "$2")" <<<"$in_header"; then
  echo "the opening comment of $3 does not hold $2 as it stands" >&2
  exit 1
fi

# A file, not a $(...), so that the block's closing empty lines count.
first_section=$(sed -n '0,/^## /s/^\(## .*\)/\1/p' "$1")
shown_page=$(mktemp)
trap 'rm -f "$shown_page"' EXIT
"$here/readme_block.sh" "$1" "$first_section" text | sed 's/$/\r/' >"$shown_page" || {
  echo "README has no \`\`\`text block under \"$first_section\"" >&2
  exit 1
}
if ! "$4" "$5" | cmp "$shown_page" -; then
  echo "the README shows other text than $4 prints for $5:" >&2
  "$4" "$5" | od -c >&2
  exit 1
fi
