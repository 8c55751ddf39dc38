#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What each rule of the engine costs: a ladder of builds, each leaving out one
# more rule than the one above it, from the engine with all its rules down to
# a bare scan of tags and double-quoted values with compaction.
#
#   bench/rule_costs.sh [SOURCE_DIR] [REPS]     e.g. bench/rule_costs.sh . 5
#   bench/rule_costs.sh --check [SOURCE_DIR]    only whether every patch applies
#                                               (exit 0), for the test suite
#
# SOURCE_DIR (default: the repository holding this script) is copied, its
# tracked files as they stand, to a scratch directory; rung N is that copy
# with bench/rule_ladder/01-*.patch .. NN-*.patch of SOURCE_DIR applied in
# order, and every rung below the first also unchecked-bench.diff, which
# lets engine_bench time an output that differs from the engine's. A patch that
# does not apply exactly ends the script with an error: the ladder is run at
# the commit whose figures it reports, never on a near miss.
#
# After the ladder come the rows of bench/rule_ladder/extra-*.diff, each
# applied to the bare rung alone: the least part of a rule that an engine
# must keep put back into the bare scan, fused there, so that its cost can
# be added to the floor. Their output is no engine's; only its size is shown.
#
# Each rung is built in Release (brindlex and engine_bench only) and gives:
#   - instructions per input byte on the AVX2 path: callgrind, counting the
#     engine only, on the first 4 MiB of ../shared/corpus/pages concatenated
#     in engine_bench's order, smallest page first (valgrind has no AVX-512,
#     so its processor model picks the AVX2 path);
#   - engine_bench MB/s on real_pages at 4 MiB on the avx2 and the avx512
#     paths: one process per measure, the rungs and paths alternated in every
#     round, the median of REPS rounds;
#   - the output's size against the input's.
# Outputs: the first rung is the engine, and engine_bench checks it against
# the naive model before timing it. The rungs between differ from it by
# design. The last, bare rung must equal a simple reference on the 4 MiB
# (every byte outside tags, where a tag runs from a "<" in text to the first
# ">" outside double quotes): so the floor is a real scanner.
#
# Environment: JOBS (build parallelism, default 2), KEEP=1 keeps the scratch
# directory, SIZE (engine_bench size, default 4194304).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")/.." && pwd)
check_only=0
if [ "${1:-}" = --check ]; then
  check_only=1
  shift
fi
src=$(cd "${1:-$here}" && pwd)
reps=${2:-5}
jobs=${JOBS:-2}
size=${SIZE:-4194304}
readonly kSample=4194304
ladder=$src/bench/rule_ladder
corpus=$src/../shared/corpus/pages

die() {
  echo "rule_costs.sh: $*" >&2
  exit 1
}
[ -d "$ladder" ] || die "$ladder is missing"
if [ "$check_only" = 0 ]; then
  [ -d "$corpus" ] || die "$corpus is missing: the ladder is measured on real pages"
  needed=(valgrind python3 patch cmake)
else
  needed=(patch)
fi
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || die "$tool is needed"
done

mapfile -t patches < <(find "$ladder" -maxdepth 1 -name '[0-9][0-9]-*.patch' | sort)
[ ${#patches[@]} -gt 0 ] || die "no rung patches in $ladder"
unchecked=$ladder/unchecked-bench.diff
[ -f "$unchecked" ] || die "$unchecked is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/rule_costs.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  echo "rule_costs.sh: scratch directory $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi

tracked=$work/tracked
git -C "$src" ls-files -z >"$tracked" || die "$src is not a git checkout"
# The commit the figures are of: the tree as it is copied now.
commit=$(git -C "$src" describe --always --dirty 2>/dev/null || echo '?')
tree=$work/tree/src
mkdir -p "$tree"
(cd "$src" && tar --null -T "$tracked" -cf -) | tar -x -C "$tree"

# apply TREE PATCH: applies PATCH exactly (no fuzz, no offset guesses that
# fail) or ends the script.
apply() {
  if ! patch -d "$1" -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch -s <"$2" \
    >"$work/patch.log" 2>&1; then
    cat "$work/patch.log" >&2
    die "$(basename "$2") no longer applies to $src: bring the ladder up to date"
  fi
}
# unapply TREE PATCH: takes PATCH off again.
unapply() {
  patch -d "$1" -p1 -R --batch --fuzz=0 --no-backup-if-mismatch -s <"$2" >/dev/null 2>&1 ||
    die "$(basename "$2") does not come off again"
}

# The rungs: 0 is the engine; rung k has the first k patches.
names=("all rules")
for p in "${patches[@]}"; do
  # A patch's first line says what its rung leaves out: "# without ...".
  names+=("$(head -n1 "$p" | sed 's/^# *//')")
done
count=${#names[@]}
bare=$((count - 1))
# Rows after the ladder: each extra-*.diff applied to the bare rung alone,
# putting back the least part of a rule that any engine must keep.
mapfile -t extras < <(find "$ladder" -maxdepth 1 -name 'extra-*.diff' | sort)
for p in "${extras[@]}"; do
  names+=("$(head -n1 "$p" | sed 's/^# *//')")
done
total=${#names[@]}

if [ "$check_only" = 1 ]; then
  apply "$tree" "$unchecked"
  for p in "${patches[@]}"; do apply "$tree" "$p"; done
  for p in "${extras[@]}"; do
    apply "$tree" "$p"
    unapply "$tree" "$p"
  done
  echo "rule_costs.sh: every patch of the ladder applies to $src"
  exit 0
fi

sample=$work/sample.html
# The pages in engine_bench's order (smallest first, then by name), so that
# the count is of the bytes engine_bench times first.
find "$corpus" -maxdepth 1 -name '*.html' -type f -printf '%s %p\n' | sort -k1,1n -k2,2 |
  cut -d' ' -f2- | while IFS= read -r page; do cat "$page"; done |
  head -c "$kSample" >"$sample" || true  # head ends the pipe early, by design
[ "$(stat -c %s "$sample")" -eq "$kSample" ] || die "the corpus holds less than $kSample bytes"

# One tree, built for rung 0 and then patched and built again for each rung
# in turn (only the engine's objects and the two programs are rebuilt); the
# programs of each rung are kept beside it. engine_bench finds the real pages
# beside its tree, where the source's are.
ln -s "$(cd "$src/.." && pwd)/shared" "$work/tree/shared"
cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release -DBRINDLEX_TESTS=OFF \
  -DBRINDLEX_BENCHMARKS=ON >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; die "configure failed"; }
# build_row K WHAT: builds the tree as it stands into $work/rungK, WHAT
# ("rung K", "row K") naming it in the messages.
build_row() {
  local k=$1 what=$2
  echo "$what (${names[k]}): building..." >&2
  mkdir -p "$work/rung$k"
  cmake --build "$tree/build" -j "$jobs" --target brindlex engine_bench \
    >"$work/rung$k/build.log" 2>&1 ||
    { tail -n 40 "$work/rung$k/build.log" >&2; die "$what: build failed"; }
  cp "$tree/build/brindlex" "$tree/build/bench/engine_bench" "$work/rung$k/"
}
for ((k = 0; k < count; k++)); do
  if [ "$k" -gt 0 ]; then
    [ "$k" -gt 1 ] || apply "$tree" "$unchecked"
    apply "$tree" "${patches[k - 1]}"
  fi
  build_row "$k" "rung $k"
done
for ((k = count; k < total; k++)); do
  extra=${extras[k - count]}
  apply "$tree" "$extra"
  build_row "$k" "row $k"
  unapply "$tree" "$extra"
done

# The outputs: the engine against the model, the bare rung against the
# simple reference.
for ((k = 0; k < total; k++)); do
  "$work/rung$k/brindlex" "$sample" >"$work/rung$k/out.txt" ||
    die "rung $k: brindlex failed on the sample"
done
# The program ends its text with a line of its own: what the engine's
# program writes after "ab" is that ending.
printf ab >"$work/ab.html"
"$work/rung0/brindlex" "$work/ab.html" >"$work/ab.txt" || die "rung 0: brindlex failed"
python3 - "$sample" "$work/reference.txt" "$work/ab.txt" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read()
ending = open(sys.argv[3], "rb").read()
assert ending.startswith(b"ab"), ending
# A tag: "<", then bytes that are not ">" or quoted values (a quote opened
# in a tag runs to the next quote), up to ">" or the end of the input.
tag = re.compile(rb'<(?:[^>"]|"[^"]*(?:"|\Z))*(?:>|\Z)')
open(sys.argv[2], "wb").write(tag.sub(b"", data) + ending[2:])
EOF
cmp -s "$work/reference.txt" "$work/rung$bare/out.txt" ||
  die "the bare rung differs from the reference (keep the bytes outside tags with quotes)"
echo "bare rung: equal to the reference ($(stat -c %s "$work/reference.txt") bytes kept)" >&2

# Instructions per byte, the AVX2 path.
declare -a ipb copy
for ((k = 0; k < total; k++)); do
  echo "rung $k: callgrind..." >&2
  valgrind --tool=callgrind --callgrind-out-file="$work/rung$k/cg.out" \
    --toggle-collect='brindlex::(anonymous namespace)::strip_on*' \
    "$work/rung$k/brindlex" "$sample" >/dev/null 2>"$work/rung$k/cg.log" ||
    die "rung $k: callgrind failed"
  collected=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/rung$k/cg.log")
  [ -n "$collected" ] || die "rung $k: no count in the callgrind log"
  ipb[k]=$(awk -v n="$collected" -v b="$kSample" 'BEGIN { printf "%.2f", n / b }')
  # The rungs from 1 on copy the kept text out through memcpy, which
  # valgrind counts a byte at a time where it is a string move: shown apart,
  # as it is no rule's (a fused engine gathers straight into its result).
  copied=0
  if [ "$k" -gt 0 ]; then
    copied=$(callgrind_annotate --inclusive=no "$work/rung$k/cg.out" 2>/dev/null |
      awk '/memcpy|memmove/ { gsub(/,/, "", $1); n += $1 } END { print n + 0 }')
  fi
  copy[k]=$(awk -v n="$copied" -v b="$kSample" 'BEGIN { printf "%.2f", n / b }')
done

# MB/s: one engine_bench process per rung and path, alternated, REPS rounds.
rate() {  # rate RUNG PATH: MB/s of input per CPU second
  "$work/rung$1/engine_bench" --benchmark_filter="^strip/$2/real_pages/$size\$" \
    --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
    awk -F, -v size="$size" '$1 ~ /real_pages/ {
      unit = $5; gsub(/"/, "", unit)
      factor = unit == "ns" ? 1e-3 : unit == "ms" ? 1e3 : unit == "s" ? 1e6 : 1
      printf "%.0f\n", size / ($4 * factor) }'
}
paths=$("$work/rung0/engine_bench" --benchmark_list_tests 2>/dev/null |
  cut -d/ -f2 | sort -u)
timed=()
for path in avx2 avx512; do grep -qx "$path" <<<"$paths" && timed+=("$path"); done
[ ${#timed[@]} -gt 0 ] || die "this processor has neither the avx2 nor the avx512 path"
for ((r = 1; r <= reps; r++)); do
  echo "timing: round $r of $reps..." >&2
  for ((k = 0; k < total; k++)); do
    for path in "${timed[@]}"; do
      got=$(rate "$k" "$path")
      [ -n "$got" ] || die "rung $k, $path: engine_bench gave no figure"
      echo "$k $path $got" >>"$work/rates"
    done
  done
done
median() {  # median RUNG PATH
  awk -v k="$1" -v p="$2" '$1 == k && $2 == p { print $3 }' "$work/rates" | sort -n |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "\`bench/rule_costs.sh ${1:-.} $reps\` at $commit, $(date -u +%Y-%m-%d), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "instructions: callgrind on the first 4 MiB of ../shared/corpus/pages (AVX2 path); MB/s: engine_bench real_pages/$size, MB of input per CPU second, median of $reps alternated rounds"
echo
header="| Rung | instr/B (AVX2) | of it, the copy out | less than the rung above, copy apart |"
rule="|---|---|---|---|"
for path in "${timed[@]}"; do
  header+=" $path MB/s | $path ns/B |"
  rule+="---|---|"
done
header+=" G instr/s (AVX2, copy apart) | out/in |"
rule+="---|---|"
echo "$header"
echo "$rule"
# saved ROW OTHER: what row OTHER counts, the copy apart, less than row ROW.
saved() {
  awk -v a="${ipb[$2]}" -v ca="${copy[$2]}" -v b="${ipb[$1]}" -v cb="${copy[$1]}" \
    'BEGIN { printf "%.2f", (a - ca) - (b - cb) }'
}
for ((k = 0; k < total; k++)); do
  if [ "$k" -eq 0 ]; then
    line="| $k. ${names[k]} | ${ipb[k]} | ${copy[k]} | - |"
  elif [ "$k" -lt "$count" ]; then
    line="| $k. ${names[k]} | ${ipb[k]} | ${copy[k]} | $(saved "$k" $((k - 1))) |"
  else
    line="| $bare+. ${names[k]} | ${ipb[k]} | ${copy[k]} | $(saved "$k" "$bare") (to rung $bare) |"
  fi
  for path in "${timed[@]}"; do
    m=$(median "$k" "$path")
    line+=" $m | $(awk -v m="$m" 'BEGIN { printf "%.3f", 1000 / m }') |"
  done
  avx2=$(median "$k" avx2 2>/dev/null || true)
  if [ -n "$avx2" ]; then
    line+=" $(awk -v i="${ipb[k]}" -v c="${copy[k]}" -v m="$avx2" \
      'BEGIN { printf "%.1f", (i - c) * m / 1000 }') |"
  else
    line+=" - |"
  fi
  out=$(stat -c %s "$work/rung$k/out.txt")
  line+=" $(awk -v o="$out" -v i="$kSample" 'BEGIN { printf "%.3f", o / i }') |"
  echo "$line"
done
