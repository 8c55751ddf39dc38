#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A run on every processor against the same program on one: the same
# binary, once under `taskset -c CPU` (one processor of this process's
# affinity) and once as it is, side by side. Builds nothing: give it a
# build directory that holds brindlex.
#
#   bench/parallel.sh BUILD_DIR [RUNS]       e.g. bench/parallel.sh build-release 5
#
# Three batches, each timed RUNS times per side after one warm-up each, the
# sides alternating round by round, medians of the elapsed time and of the
# CPU time (user and system, GNU time's):
#   - printing 20,000 small pages (brindlex 'DIR\' > /dev/null);
#   - printing 200 pages of 1 to 8 MiB (the same);
#   - rewriting 20,000 small pages in place (brindlex '*.html' in a fresh
#     copy each time), and sed -i over the same copy, as a third side.
# Each print batch has a third side, the machine's own ceiling: the same
# pages dealt out to one directory per processor and printed by as many
# one-processor processes at once.
# Small pages: ../shared/corpus/malformed next to the repository, else the
# repository's pages; large ones: slices of ../shared/corpus/pages (else
# of the repository's pages repeated). Before anything is timed, both
# sides must print the same bytes and leave the same files. Peak memory
# (GNU time's maximum resident set) of one run per side of the large
# batch comes last. The results end with a Markdown table, with the
# command, the commit, the processors and the load.
set -euo pipefail
export LC_ALL=C

die() {
  echo "parallel.sh: $*" >&2
  exit 1
}

[ $# -ge 1 ] || die "usage: bench/parallel.sh BUILD_DIR [RUNS]"
build=$(cd "$1" && pwd) || die "no build directory $1"
runs=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
brindlex=$build/brindlex
[ -x "$brindlex" ] || die "$brindlex is missing: build first (cmake --build $1)"
[ -n "${EPOCHREALTIME:-}" ] || die "needs bash 5 (EPOCHREALTIME)"
[ -x /usr/bin/time ] || die "needs GNU time (apt-get install time)"
command -v taskset >/dev/null || die "needs taskset (util-linux)"

readonly kSmallPages=20000
readonly kLargePages=200
readonly kMiB=1048576

corpus=$(realpath -m "$root/../shared/corpus")
work=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-parallel.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/stderr.log
# The first processor this process may run on, and how many it may use.
one_cpu=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')
cpus=$(nproc)
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
rows=()

median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
ms() { awk "BEGIN { printf \"%.1f ms\", $1 / 1000 }"; }
cpu_ms() { awk "BEGIN { printf \"%.0f ms CPU\", $1 / 1000 }"; }

# timed CMD...: runs CMD, its output to /dev/null; sets `elapsed` and
# `cpu` (user and system time of CMD and its children, GNU time's), in us.
timed() {
  local t0=${EPOCHREALTIME/./}
  /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >/dev/null 2>>"$log" ||
    die "failed ($?): $* (see below)$(tail -5 "$log")"
  local t1=${EPOCHREALTIME/./}
  elapsed=$((t1 - t0))
  cpu=$(awk '{ printf "%d", ($1 + $2) * 1000000 }' "$work/cpu")
}

# alternate NAME...: runs the commands in arrays cmd_NAME alternately, one
# warm-up each, then RUNS rounds; calls prepare_NAME first when defined
# (untimed). Sets med_NAME to the median in microseconds.
alternate() {
  local name round
  declare -A samples=() cpu_samples=()
  for ((round = 0; round <= runs; round++)); do
    for name in "$@"; do
      if declare -F "prepare_$name" >/dev/null; then "prepare_$name"; fi
      local -n cmd="cmd_$name"
      timed "${cmd[@]}"
      unset -n cmd
      ((round == 0)) || samples[$name]+=" $elapsed"
      ((round == 0)) || cpu_samples[$name]+=" $cpu"
    done
  done
  for name in "$@"; do
    # shellcheck disable=SC2086
    printf -v "med_$name" '%s' "$(median ${samples[$name]})"
    # shellcheck disable=SC2086
    printf -v "cpu_$name" '%s' "$(median ${cpu_samples[$name]})"
  done
}

# ---------------------------------------------------------------- the pages

small_source=()
if [ -d "$corpus/malformed" ]; then
  small_source=("$corpus"/malformed/*.html)
else
  small_source=("$root"/tests/strip/golden/*.html "$root"/examples/page.html)
fi
# The copies are made by one perl process (perl-base is always there): a
# process per file would take minutes on a busy machine.
small=$work/small
mkdir "$small"
perl -e '
  my ($dir, $count, @sources) = @ARGV;
  my @bytes = map { local $/; open my $in, "<:raw", $_ or die "$_: $!"; scalar <$in> } @sources;
  for my $i (0 .. $count - 1) {
    my ($name) = $sources[$i % @sources] =~ m{([^/]+)$};
    open my $out, ">:raw", sprintf("%s/page%05d-%s", $dir, $i, $name) or die "$!";
    print $out $bytes[$i % @sources];
  }' "$small" "$kSmallPages" "${small_source[@]}"
chmod u+w "$small"/*.html
small_bytes=$(cat "$small"/*.html | wc -c)

# 16 MiB of real pages, repeated as needed; page i takes a slice of 1 to 8
# MiB of it from an offset of its own.
large_source=("$corpus"/pages/*)
[ -f "${large_source[0]}" ] || large_source=("$root"/tests/strip/golden/*.html)
large=$work/large
mkdir "$large"
perl -e '
  my ($dir, $count, $mib, @sources) = @ARGV;
  my $all = "";
  while (length($all) < 16 * $mib) {
    for (@sources) { local $/; open my $in, "<:raw", $_ or die "$_: $!"; $all .= <$in> }
  }
  for my $i (0 .. $count - 1) {
    my $size = $mib + ($i * 2654435761) % (7 * $mib);
    my $from = ($i * 40961) % (8 * $mib);
    open my $out, ">:raw", sprintf("%s/large%03d.html", $dir, $i) or die "$!";
    print $out substr($all, $from, $size);
  }' "$large" "$kLargePages" "$kMiB" "${large_source[@]}"
large_bytes=$(cat "$large"/* | wc -c)
echo "pages: $kSmallPages small ($small_bytes bytes), $kLargePages of 1-8 MiB ($large_bytes bytes); one processor: CPU $one_cpu of $cpus"

# ---------------------------------------------------------------- checks

for dir in "$small" "$large"; do
  taskset -c "$one_cpu" "$brindlex" "$dir\\" >"$work/one.out" 2>>"$log" || die "one processor failed on $dir"
  "$brindlex" "$dir\\" >"$work/all.out" 2>>"$log" || die "every processor failed on $dir"
  cmp -s "$work/one.out" "$work/all.out" || die "$dir: the two sides print different bytes"
done
rm -f "$work/one.out" "$work/all.out"
for side in one all; do
  rm -rf "$work/rewritten-$side" && cp -a "$small" "$work/rewritten-$side"
done
(cd "$work/rewritten-one" && taskset -c "$one_cpu" "$brindlex" '*.html') 2>>"$log" || die "one-processor rewrite failed"
(cd "$work/rewritten-all" && "$brindlex" '*.html') 2>>"$log" || die "rewrite failed"
diff -r "$work/rewritten-one" "$work/rewritten-all" >/dev/null || die "the two sides leave different files"
echo "checked: the same bytes printed and the same files left by both sides"

# ---------------------------------------------------------------- timings

# The machine's own ceiling for a batch: the same pages dealt out into one
# directory per processor (copies, so that no page gains a second name),
# printed by as many one-processor processes at once. What a run on every
# processor cannot beat however it shares the work: the processors the
# other load leaves, and the memory and system calls they share.
split_pages() {  # DIR: makes DIR.0, DIR.1, ... one per processor, by one perl process
  perl -e '
    my ($dir, $parts) = @ARGV;
    my @pages = sort glob("$dir/*");
    mkdir "$dir.$_" or die "$dir.$_: $!" for 0 .. $parts - 1;
    for my $i (0 .. $#pages) {
      my ($name) = $pages[$i] =~ m{([^/]+)$};
      open my $in, "<:raw", $pages[$i] or die "$pages[$i]: $!";
      my $bytes = do { local $/; <$in> };
      open my $out, ">:raw", $dir . "." . ($i % $parts) . "/$name" or die "$!";
      print $out $bytes;
    }' "$1" "${#cpu_list[@]}"
}
# The processors of this process's affinity, one by one ("0-2,5" gives 0 1 2 5).
cpu_list=()
for range in $(taskset -cp $$ | sed 's/.*: //; s/,/ /g'); do
  for ((c = ${range%-*}; c <= ${range#*-}; c++)); do cpu_list+=("$c"); done
done
split_run='
  brindlex=$1 dir=$2
  shift 2
  k=0
  for cpu in "$@"; do taskset -c "$cpu" "$brindlex" "$dir.$k\\" >/dev/null & k=$((k + 1)); done
  wait'

side_by_side() {  # LABEL DIR
  local label=$1 dir=$2
  split_pages "$dir"
  cmd_one=(taskset -c "$one_cpu" "$brindlex" "$dir\\")
  cmd_all=("$brindlex" "$dir\\")
  cmd_split=(bash -c "$split_run" - "$brindlex" "$dir" "${cpu_list[@]}")
  alternate one all split
  local ratio split_ratio
  ratio=$(calc "$med_one / $med_all")
  split_ratio=$(calc "$med_one / $med_split")
  echo "  $label: one processor $(ms "$med_one"), every processor $(ms "$med_all"): ${ratio}x;" \
    "${#cpu_list[@]} processes of one processor $(ms "$med_split"): ${split_ratio}x"
  rows+=("| $label | $(ms "$med_one"); $(cpu_ms "$cpu_one") | $(ms "$med_all"); $(cpu_ms "$cpu_all") | ${ratio}x; $(calc "$cpu_all / $cpu_one")x CPU |")
  rows+=("| the same dealt out to ${#cpu_list[@]} one-processor processes at once | $(ms "$med_one") | $(ms "$med_split"); $(cpu_ms "$cpu_split") | ${split_ratio}x; $(calc "$cpu_split / $cpu_one")x CPU |")
}

echo "printing..."
side_by_side "print $kSmallPages small pages" "$small"
side_by_side "print $kLargePages pages of 1-8 MiB" "$large"

echo "rewriting..."
copy=$work/copy
fresh_copy() { rm -rf "$copy" && cp -a "$small" "$copy"; }
prepare_one() { fresh_copy; }
prepare_all() { fresh_copy; }
prepare_sed() { fresh_copy; }
cmd_one=(bash -c 'cd "$1" && exec taskset -c "$3" "$2" "*.html"' - "$copy" "$brindlex" "$one_cpu")
cmd_all=(bash -c 'cd "$1" && exec "$2" "*.html"' - "$copy" "$brindlex")
cmd_sed=(bash -c 'cd "$1" && exec sed -i "s/<[^>]*>//g" *.html' - "$copy")
alternate one all sed
ratio=$(calc "$med_one / $med_all")
vs_sed=$(calc "$med_all / $med_sed")
echo "  rewrite: one processor $(ms "$med_one"), every processor $(ms "$med_all"): ${ratio}x; sed -i $(ms "$med_sed"), every processor / sed -i ${vs_sed}"
rows+=("| rewrite $kSmallPages small pages in place | $(ms "$med_one"); $(cpu_ms "$cpu_one") | $(ms "$med_all"); $(cpu_ms "$cpu_all") | ${ratio}x; $(calc "$cpu_all / $cpu_one")x CPU |")
rows+=("| the same, every processor / sed -i | $(ms "$med_all") | $(ms "$med_sed") (sed -i) | ${vs_sed} |")

echo "peak memory, $kLargePages pages of 1-8 MiB..."
rss() { /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>>"$log" && cat "$work/rss"; }
rss_one=$(rss taskset -c "$one_cpu" "$brindlex" "$large\\")
rss_all=$(rss "$brindlex" "$large\\")
rows+=("| print $kLargePages pages of 1-8 MiB: peak RSS | $((rss_one / 1024)) MiB | $((rss_all / 1024)) MiB | $(calc "$rss_all / $rss_one")x |")

echo
echo "\`bench/parallel.sh $(basename "$build") $runs\` at $commit, $(date -u +%Y-%m-%d), $cpus processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| Batch | one processor: elapsed; CPU | every processor: elapsed; CPU | one / every: elapsed; CPU every / one |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
