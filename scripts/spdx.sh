#!/usr/bin/env bash
# The licence line of every source file: `SPDX-License-Identifier: MIT` in a
# comment among its first lines.
#   scripts/spdx.sh --check   lists the tracked source files that lack it;
#                             exits 1 if there is any
#   scripts/spdx.sh --fix     adds it to each of them as the first line, in the
#                             file's comment syntax (after a #! line)
# Source files: C++ (.cpp, .h), shell (.sh, and files with a #! line), CMake
# (CMakeLists.txt, .cmake, .cmake.in), pkg-config (.pc.in), Python (.py) and
# the manual page (.1). Data (test pages, golden texts, fuzz seeds) and
# documentation are not sources, nor are the examples in examples/, which
# are there to be copied into other programs (and the README shows
# examples/embed.cpp as it stands). Run from anywhere in the repository.
set -euo pipefail
cd "$(git rev-parse --show-toplevel)"
readonly tag='SPDX-License-Identifier: MIT'
readonly head_lines=5  # where the line must be: among the first five

# The comment that opens a line of the file, or nothing for a non-source file.
comment_of() {
  case $1 in
    fuzz/corpus/* | tests/strip/golden/* | examples/*) return 0 ;;
    *.cpp | *.h) echo '//' ;;
    *.sh | *.cmake | *.cmake.in | *.pc.in | */CMakeLists.txt | CMakeLists.txt | *.py) echo '#' ;;
    *.1) echo '.\"' ;;
    *) if [ "$(head -c 2 "$1")" = '#!' ]; then echo '#'; fi ;;
  esac
}

mode=${1:-}
if [ "$mode" != --check ] && [ "$mode" != --fix ]; then
  echo "usage: scripts/spdx.sh --check | --fix" >&2
  exit 2
fi
missing=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  comment=$(comment_of "$file")
  [ -n "$comment" ] || continue
  head -n "$head_lines" "$file" | grep -qF "$tag" && continue
  if [ "$mode" = --check ]; then
    echo "$file"
    missing=1
    continue
  fi
  line="$comment $tag"
  if [ "$(head -c 2 "$file")" = '#!' ]; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$file.spdx"
  else
    { echo "$line"; cat "$file"; } >"$file.spdx"
  fi
  chmod --reference="$file" "$file.spdx"
  mv "$file.spdx" "$file"
  echo "added: $file"
done < <(git ls-files -z)
exit $missing
