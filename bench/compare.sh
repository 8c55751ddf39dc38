#!/usr/bin/env bash
# Whole-program comparison: brindlex against the I/O floor (bench/io_floor),
# against `cat`, `sed -i` and, when they are installed, `links -dump` and
# `html2text`. Builds nothing: give it a build directory that holds brindlex
# and bench/io_floor and bench/model_strip (a normal build does).
#
#   bench/compare.sh BUILD_DIR [RUNS]       e.g. bench/compare.sh build
#
# Every comparison runs its commands alternately, RUNS times each (default
# 7) after one warm-up run each, and takes medians; the ratio of medians is
# what the goals are about, so the noise of a shared machine cancels as far
# as it can. Outputs are checked before anything is timed: brindlex must
# write what the naive model (bench/model_strip) gives, on every real page in
# full, on the first 64 KiB of every adversarial input, on the start-up page
# and on a sample of the rewritten small pages.
#
# Real pages: ../shared/corpus/pages (and ../shared/corpus/malformed for the
# small pages) next to the repository when present, otherwise the
# repository's own fixtures. The results end with a Markdown table.
set -euo pipefail
export LC_ALL=C

die() {
  echo "compare.sh: $*" >&2
  exit 1
}

[ $# -ge 1 ] || die "usage: bench/compare.sh BUILD_DIR [RUNS]"
build=$(cd "$1" && pwd) || die "no build directory $1"
runs=${2:-7}
root=$(cd "$(dirname "$0")/.." && pwd)
brindlex=$build/brindlex
floor=$build/bench/io_floor
model=$build/bench/model_strip
for program in "$brindlex" "$floor" "$model"; do
  [ -x "$program" ] || die "$program is missing: build first (cmake --build $1)"
done
[ -n "${EPOCHREALTIME:-}" ] || die "needs bash 5 (EPOCHREALTIME)"

corpus=$root/../shared/corpus
work=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/stderr.log

readonly kMiB=1048576
readonly kBigSize=$((100 * 1000 * 1000))  # "100 MB of real pages"
readonly kAdversarialLarge=$((20 * kMiB))
readonly kAdversarialSmall=$((5 * kMiB))
readonly kModelPrefix=$((64 * 1024))
readonly kSmallPages=5000
readonly kStartupSize=1024
readonly kStartupRuns=$((runs * 40))
readonly kPeerRuns=$(( runs < 3 ? runs : 3 ))
readonly kHeadroomKiB=$((16 * 1024))

rows=()  # the summary table, one Markdown row each

# ---------------------------------------------------------------- helpers

median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Arithmetic on decimals: calc EXPRESSION (awk syntax).
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
ms() { awk "BEGIN { printf \"%.1f ms\", $1 / 1000 }"; }
mbps() { awk "BEGIN { printf \"%.1f MB/s\", $1 / $2 }"; }  # bytes, microseconds

row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
verdict() { awk "BEGIN { print ($1) ? \"yes\" : \"**no**\" }"; }

# timed OUT CMD...: runs CMD with stdout to OUT; sets `elapsed` (microseconds).
timed() {
  local out=$1
  shift
  local t0=${EPOCHREALTIME/./}
  "$@" >"$out" 2>>"$log" || die "failed ($?): $* (see below)$(tail -5 "$log")"
  local t1=${EPOCHREALTIME/./}
  elapsed=$((t1 - t0))
}

# alternate RUNS NAME...: runs the commands in arrays cmd_NAME alternately,
# one warm-up each, then RUNS rounds; calls prepare_NAME first when defined
# (untimed). Sets med_NAME to the median in microseconds.
alternate() {
  local rounds=$1
  shift
  local name round
  declare -A samples=()
  for ((round = 0; round <= rounds; round++)); do
    for name in "$@"; do
      if declare -F "prepare_$name" >/dev/null; then "prepare_$name"; fi
      local -n cmd="cmd_$name"
      timed /dev/null "${cmd[@]}"
      unset -n cmd
      ((round == 0)) || samples[$name]+=" $elapsed"
    done
  done
  for name in "$@"; do
    # shellcheck disable=SC2086
    printf -v "med_$name" '%s' "$(median ${samples[$name]})"
  done
}

# expect_model FILE: brindlex FILE must write exactly what the model writes.
expect_model() {
  "$brindlex" "$1" >"$work/got.txt" 2>>"$log" || die "brindlex failed on $1"
  "$model" "$1" >"$work/want.txt" 2>>"$log" || die "model_strip failed on $1"
  cmp -s "$work/got.txt" "$work/want.txt" ||
    die "brindlex differs from the naive model on $1: $(cmp "$work/got.txt" "$work/want.txt" || true)"
}

# fill FILE SIZE HEAD UNIT: HEAD once, then UNIT over and over, SIZE bytes.
fill() {
  local file=$1 size=$2 head=$3 block=$4
  while ((${#block} < 65536)); do block+=$block; done
  {
    printf '%s' "$head"
    local i
    for ((i = 0; i <= size / ${#block}; i++)); do printf '%s' "$block"; done
  } >"$file"
  truncate -s "$size" "$file"
}

# ---------------------------------------------------------------- inputs

pages=()
if compgen -G "$corpus/pages/*.html" >/dev/null; then
  pages=("$corpus"/pages/*.html)
  source_note="$(cd "$corpus/pages" && pwd)"
else
  pages=("$root"/tests/strip/golden/*.html "$root"/examples/page.html)
  source_note="repository fixtures"
fi
small_source=()
if compgen -G "$corpus/malformed/*.html" >/dev/null; then
  small_source=("$corpus"/malformed/*.html)
else
  small_source=("$root"/tests/strip/golden/*.html "$root"/examples/page.html)
fi

echo "brindlex $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')," \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), runs $runs"
echo "real pages: $source_note (${#pages[@]} files); small pages: ${#small_source[@]} sources"

echo "checking brindlex against the naive model on every real page..."
for page in "${pages[@]}"; do expect_model "$page"; done

big=$work/pages-100MB.html
while [ "$(stat -c %s "$big" 2>/dev/null || echo 0)" -lt "$kBigSize" ]; do
  cat "${pages[@]}" >>"$big"
done
truncate -s "$kBigSize" "$big"
real20=$work/pages-20MiB.html
head -c "$kAdversarialLarge" "$big" >"$real20"

# ---------------------------------------------------------------- throughput

echo "throughput: 100 MB of real pages, brindlex against the I/O floor..."
cmd_brindlex=("$brindlex" "$big")
cmd_floor=("$floor" "$big")
alternate "$runs" brindlex floor
ratio=$(calc "$med_brindlex / $med_floor")
echo "  brindlex $(ms "$med_brindlex") ($(mbps $kBigSize "$med_brindlex")), floor $(ms "$med_floor") ($(mbps $kBigSize "$med_floor")): ${ratio}x"
row "100 MB real pages: brindlex / I/O floor" "$(ms "$med_brindlex") ($(mbps $kBigSize "$med_brindlex"))" \
  "$(ms "$med_floor")" "${ratio}x" "<= 3x (stretch 2x)" "$(verdict "$ratio <= 3")"

# ---------------------------------------------------------------- memory

if [ -x /usr/bin/time ]; then
  echo "memory: peak resident set of brindlex on 100 MB..."
  /usr/bin/time -f %M -o "$work/rss" "$brindlex" "$big" >"$work/out100.txt" 2>>"$log"
  rss_kib=$(tail -1 "$work/rss")
  out_bytes=$(stat -c %s "$work/out100.txt")
  limit_kib=$(((kBigSize + out_bytes) / 1024 + kHeadroomKiB))
  /usr/bin/time -f %M -o "$work/rss-floor" "$floor" "$big" >/dev/null 2>>"$log"
  echo "  peak ${rss_kib} KiB; input + output + 16 MiB = ${limit_kib} KiB (floor: $(tail -1 "$work/rss-floor") KiB)"
  row "100 MB real pages: peak RSS" "$((rss_kib / 1024)) MiB" \
    "in + out + 16 MiB = $((limit_kib / 1024)) MiB" "$(calc "$rss_kib / $limit_kib")" "<= 1" \
    "$(verdict "$rss_kib <= $limit_kib")"
else
  echo "memory: skipped (/usr/bin/time missing: apt-get install time)"
fi

# ---------------------------------------------------------------- peers

peers=()
command -v links >/dev/null && peers+=(links)
command -v html2text >/dev/null && peers+=(html2text)
if [ ${#peers[@]} -gt 0 ]; then
  echo "peers: every real page, one file at a time, $kPeerRuns runs (the peers are slow)..."
  # One "command" per program: all pages, one process per page.
  all_pages() {
    local page
    for page in "${pages[@]}"; do "$@" "$page" || return; done
  }
  cmd_self=(all_pages "$brindlex")
  cmd_links=(all_pages links -dump)
  cmd_html2text=(all_pages html2text)
  alternate "$kPeerRuns" self "${peers[@]}"
  page_bytes=$(cat "${pages[@]}" | wc -c)
  for peer in "${peers[@]}"; do
    med_var=med_$peer
    goal=12
    [ "$peer" = html2text ] && goal=40
    ratio=$(calc "${!med_var} / $med_self")
    echo "  brindlex $(ms "$med_self"), $peer $(ms "${!med_var}") ($(mbps "$page_bytes" "${!med_var}")): ${ratio}x faster"
    row "real pages: $peer / brindlex" "$(ms "$med_self")" \
      "$(ms "${!med_var}") ($(mbps "$page_bytes" "${!med_var}"))" "${ratio}x" ">= ${goal}x" \
      "$(verdict "$ratio >= $goal")"
  done
else
  echo "peers: skipped (apt-get install links html2text)"
fi

# ---------------------------------------------------------------- linear

echo "linear: adversarial 20 MiB against 5 MiB and against 20 MiB of real pages..."
declare -A heads=() units=()
add_input() { heads[$1]=$2; units[$1]=$3; }
add_input script_pairs '' '<script></script>'
add_input spaces '' ' '
add_input cr '' $'\r'
add_input lf '' $'\n'
add_input crlf '' $'\r\n'
add_input p_open '' '<p'
add_input amp '' '&amp;'
add_input a_tags '' '<a>'
add_input open_comment '<!--' 'x-- ->y--z> -'
add_input open_quote '<a title="' "x > y < z <!-- ' "
add_input script_junction '' '<scr<script>x</script>ipt>'
add_input lt '' '<'
add_input entity_near_miss '' '&ldquo&mdash&&nbsp'
add_input block_near_miss '' '</di</DI<b<B'
order=(script_pairs spaces cr lf crlf p_open amp a_tags open_comment open_quote
  script_junction lt entity_near_miss block_near_miss)
worst_growth=0
worst_vs_real=0
for name in "${order[@]}"; do
  fill "$work/$name-check.html" "$kModelPrefix" "${heads[$name]}" "${units[$name]}"
  expect_model "$work/$name-check.html"
  fill "$work/$name-5.html" "$kAdversarialSmall" "${heads[$name]}" "${units[$name]}"
  fill "$work/$name-20.html" "$kAdversarialLarge" "${heads[$name]}" "${units[$name]}"
  cmd_small=("$brindlex" "$work/$name-5.html")
  cmd_large=("$brindlex" "$work/$name-20.html")
  cmd_real=("$brindlex" "$real20")
  alternate "$runs" small large real
  growth=$(calc "$med_large / $med_small")
  vs_real=$(calc "$med_large / $med_real")
  printf '  %-18s 5 MiB %10s  20 MiB %10s (%s)  real 20 MiB %10s  x%s  vs real x%s\n' "$name" \
    "$(ms "$med_small")" "$(ms "$med_large")" "$(mbps $kAdversarialLarge "$med_large")" \
    "$(ms "$med_real")" "$growth" "$vs_real"
  row "adversarial $name: 20 MiB / 5 MiB; 20 MiB / 20 MiB real" "$(ms "$med_large")" \
    "$(ms "$med_small"); $(ms "$med_real")" "${growth}x; ${vs_real}x" "<= 5x; <= 10x" \
    "$(verdict "$growth <= 5 && $vs_real <= 10")"
  awk "BEGIN { exit !($growth > $worst_growth) }" && worst_growth=$growth
  awk "BEGIN { exit !($vs_real > $worst_vs_real) }" && worst_vs_real=$vs_real
  rm -f "$work/$name"-*.html
done
echo "  worst: x$worst_growth (20 MiB / 5 MiB), x$worst_vs_real (against real pages)"

# ---------------------------------------------------------------- many files

echo "many files: $kSmallPages small real pages rewritten in place, brindlex '*.html' against sed -i..."
template=$work/small-template
mkdir "$template"
for ((i = 0; i < kSmallPages; i++)); do
  source_page=${small_source[i % ${#small_source[@]}]}
  cp "$source_page" "$template/$(printf 'page%05d-' "$i")$(basename "$source_page")"
done
chmod u+w "$template"/*.html  # the corpus is read-only; brindlex leaves such files alone
small_bytes=$(cat "$template"/*.html | wc -c)
# Check: every 50th page, rewritten by brindlex, holds the model's text (the
# model writes CR LF after the text, a rewrite does not).
rm -rf "$work/small" && cp -a "$template" "$work/small"
(cd "$work/small" && "$brindlex" '*.html') >/dev/null 2>>"$log" || die "brindlex '*.html' failed"
checked=0
for ((i = 0; i < kSmallPages; i += 50)); do
  name=$(cd "$template" && ls | sed -n "$((i + 1))p")
  "$model" "$template/$name" | head -c -2 >"$work/want.txt"
  cmp -s "$work/small/$name" "$work/want.txt" || die "rewritten $name differs from the naive model"
  checked=$((checked + 1))
done
echo "  $checked rewritten pages checked against the model; $small_bytes bytes in all"
fresh_copy() { rm -rf "$work/small" && cp -a "$template" "$work/small"; }
prepare_rewrite() { fresh_copy; }
prepare_sed() { fresh_copy; }
cmd_rewrite=(bash -c 'cd "$1" && exec "$2" "*.html"' - "$work/small" "$brindlex")
cmd_sed=(bash -c 'cd "$1" && exec sed -i "s/<[^>]*>//g" *.html' - "$work/small")
alternate "$runs" rewrite sed
ratio=$(calc "$med_sed / $med_rewrite")
echo "  brindlex $(ms "$med_rewrite"), sed -i $(ms "$med_sed"): brindlex ${ratio}x faster"
row "$kSmallPages small pages in place: sed -i / brindlex" "$(ms "$med_rewrite")" \
  "$(ms "$med_sed")" "${ratio}x" "> 1x" "$(verdict "$ratio > 1")"

# ---------------------------------------------------------------- start-up

echo "start-up: a 1 KiB page, brindlex against cat, $kStartupRuns runs..."
page1k=$work/page-1KiB.html
head -c "$kStartupSize" "$big" >"$page1k"
expect_model "$page1k"
cmd_startup=("$brindlex" "$page1k")
cmd_cat=(cat "$page1k")
alternate "$kStartupRuns" startup cat
ratio=$(calc "$med_startup / $med_cat")
echo "  brindlex $(ms "$med_startup"), cat $(ms "$med_cat"): ${ratio}x"
row "1 KiB page: brindlex / cat" "$(ms "$med_startup")" "$(ms "$med_cat")" "${ratio}x" \
  "<= 1.5x" "$(verdict "$ratio <= 1.5")"

# ---------------------------------------------------------------- summary

echo
echo "| Measure | brindlex | Reference | Ratio | Goal | Met |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
