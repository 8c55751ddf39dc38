#!/usr/bin/env bash
# The library example in README is the file the install test compiles and
# runs, character for character.
# Usage: readme_example_test.sh README EXAMPLE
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
