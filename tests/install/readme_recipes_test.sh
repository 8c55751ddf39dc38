#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's recipes, each block exactly as it stands there, with the
# program under test as `brindlex` on PATH, and checks what each one did.
# Usage: readme_recipes_test.sh README PROGRAM
set -euo pipefail
readme=$1 program=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir "$work/bin"
ln -s "$program" "$work/bin/brindlex"
export PATH=$work/bin:$PATH

# Each recipe's shell block, read before any cd.
declare -A recipe
for heading in '### Rewrite a tree' '### Print one file, whatever its name holds' \
               '### Text with LF line ends'; do
  recipe[$heading]=$("$here/readme_block.sh" "$readme" "$heading" sh) ||
    fail "README has no \`\`\`sh block under \"$heading\""
done
# The text a rewrite leaves: the printed text without the CR LF after it.
rewritten() {  # FILE
  brindlex "$1" | head -c -2
}

# A tree: pages at three depths, a file that is no page, a directory with no
# page, a hidden directory, and a directory whose name a pattern cannot take.
dir=$work/tree
mkdir -p "$dir/sub/deeper" "$dir/empty" "$dir/.hidden" "$dir/odd*dir"
page='<title>T</title><p>Fish &amp; <b>Chips</b></p>'
for f in a.html sub/b.html sub/deeper/c.html .hidden/d.html 'odd*dir/e.html'; do
  printf '%s %s' "$page" "$f" >"$dir/$f"
done
printf '<p>not a page</p>' >"$dir/sub/keep.txt"
mkdir "$work/expected"
for f in a.html sub/b.html sub/deeper/c.html .hidden/d.html; do
  rewritten "$dir/$f" >"$work/expected/${f//\//_}"
done
(cd "$work" && dir=$dir bash -c "${recipe['### Rewrite a tree']}") >"$work/tree.out" 2>"$work/tree.err"
for f in a.html sub/b.html sub/deeper/c.html .hidden/d.html; do
  cmp -s "$work/expected/${f//\//_}" "$dir/$f" || fail "tree recipe: $f is $(od -c "$dir/$f")"
done
[ "$(cat "$dir/sub/keep.txt")" = '<p>not a page</p>' ] || fail "tree recipe changed sub/keep.txt"
[ "$(cat "$dir/odd*dir/e.html")" = "$page odd*dir/e.html" ] || fail "tree recipe changed odd*dir/e.html"
[ ! -s "$work/tree.out" ] || fail "tree recipe printed $(cat "$work/tree.out")"
grep -qF "brindlex: no file matches $dir/empty/*.html" "$work/tree.err" ||
  fail "tree recipe did not report the empty directory: $(cat "$work/tree.err")"

# A name that holds a wildcard, a > and blanks, beside a file the same
# pattern would match: only the named file is read, and nothing is rewritten.
mkdir "$work/names"
name=' wh?t*>x.html'
printf '<p>%s</p>' named >"$work/names/$name"
printf '<p>%s</p>' other >"$work/names/whatever>x.html"
(cd "$work/names" && name=$name bash -c "${recipe['### Print one file, whatever its name holds']}") \
  >"$work/name.out" || fail "name recipe failed"
printf '\r\nnamed\r\n\r\n' | cmp -s - "$work/name.out" || fail "name recipe printed $(od -c "$work/name.out")"
[ "$(cat "$work/names/$name")" = '<p>named</p>' ] || fail "name recipe changed the named file"
[ "$(cat "$work/names/whatever>x.html")" = '<p>other</p>' ] || fail "name recipe changed another file"
[ "$(find "$work/names" -type f | wc -l)" = 2 ] || fail "name recipe made or left files"

# LF line ends: the printed text with every CR gone, and nothing else changed.
mkdir "$work/lf"
printf '<p>one\r\ntwo\rthree</p>' >"$work/lf/page.html"
(cd "$work/lf" && bash -c "${recipe['### Text with LF line ends']}") || fail "LF recipe failed"
printf '\none\ntwo\nthree\n\n' | cmp -s - "$work/lf/page.txt" ||
  fail "LF recipe wrote $(od -c "$work/lf/page.txt")"
echo "README recipes: tree, any name, LF line ends all as written"
