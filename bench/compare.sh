#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-program comparison: brindlex against the I/O floor (bench/io_floor,
# one read and one write into a buffer of huge pages), against `cat`,
# `sed -i` and, when they are installed (scripts/install_packages.sh links
# html2text), `links -dump` and `html2text`. Builds nothing: give it a build directory that holds brindlex
# and bench/io_floor, bench/model_strip and bench/path_strip (a normal build
# does). Each vector path of the engine is timed on its own through
# bench/path_strip, which is `brindlex FILE` on that path.
#
#   bench/compare.sh BUILD_DIR [RUNS]       e.g. bench/compare.sh build
#
# Every comparison runs its commands alternately, RUNS times each (default
# 7) after one warm-up run each, and takes medians of the elapsed time and
# of the CPU time (perf stat's task clock); ratios are of
# medians, side by side, so the noise of a shared machine cancels as far as
# it can, and the CPU ratio is the one load skews least. Instructions per
# byte come from valgrind --tool=callgrind when valgrind is installed. Outputs are checked before anything is timed: brindlex must
# write what the naive model (bench/model_strip) gives, on every real page in
# full, on the first 64 KiB of every adversarial input, on the start-up page
# and on a sample of the rewritten small pages.
#
# Real pages: a broad mix of the repository's pages (tests/strip/golden,
# examples), ../shared/corpus next to the repository when present, and the
# HTML documentation installed under /usr/share/doc; concatenated to 100 MB
# for the throughput, one process per page for the peers, whose loop is
# also timed around the I/O floor (what one process per page costs any
# program), and for html2text also one process for all the pages it
# converts, against brindlex on a directory of them; 19 copies of the 100 MB
# (1.9 GB) for the memory check, which also runs brindlex under ulimit -v
# of input + output + 16 MiB. Small pages for
# the rewrite: ../shared/corpus/malformed, else the repository's pages. The
# results end with a Markdown table, with the command and the commit.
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
path_strip=$build/bench/path_strip
for program in "$brindlex" "$floor" "$model" "$path_strip"; do
  [ -x "$program" ] || die "$program is missing: build first (cmake --build $1)"
done
[ -n "${EPOCHREALTIME:-}" ] || die "needs bash 5 (EPOCHREALTIME)"
[ -x /usr/bin/time ] || die "needs GNU time (apt-get install time)"
perf stat -e task-clock,duration_time true 2>/dev/null ||
  die "needs perf with the task clock and duration_time (apt-get install linux-perf)"

corpus=$(realpath -m "$root/../shared/corpus")
work=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/stderr.log

readonly kMiB=1048576
readonly kBigSize=$((100 * 1000 * 1000))  # "100 MB of real pages"
readonly kHugeSize=$((19 * kBigSize))      # the memory check near the 2 GiB limit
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

row() { rows+=("| $1 | $2 | $3 | $4 |"); }

# timed OUT CMD...: runs CMD with stdout to OUT; sets `elapsed` and `cpu`
# (the CPU time of CMD and its children: perf's task clock, to the
# microsecond), both in microseconds. Under perf the elapsed time is perf's
# own duration of CMD: the clock around perf would add perf's start-up,
# some 50 ms here, to both sides of every ratio and bring it towards 1.
# With measure_cpu=0 CMD runs bare and cpu is 0, for runs so short that the
# extra process would weigh.
measure_cpu=1
timed() {
  local out=$1
  shift
  if ((measure_cpu)); then
    perf stat -x, -e task-clock,duration_time -o "$work/cpu" "$@" >"$out" 2>>"$log" ||
      die "failed ($?): $* (see below)$(tail -5 "$log")"
    cpu=$(awk -F, '$3 == "task-clock" { printf "%d", $1 * 1000 }' "$work/cpu")
    elapsed=$(awk -F, '$3 == "duration_time" { printf "%d", $1 / 1000 }' "$work/cpu")
    if [ -z "$cpu" ] || [ -z "$elapsed" ]; then die "perf gave no task clock or duration for: $*"; fi
    return 0
  fi
  local t0=${EPOCHREALTIME/./}
  "$@" >"$out" 2>>"$log" || die "failed ($?): $* (see below)$(tail -5 "$log")"
  local t1=${EPOCHREALTIME/./}
  elapsed=$((t1 - t0))
  cpu=0
  return 0
}

# alternate RUNS NAME...: runs the commands in arrays cmd_NAME alternately,
# one warm-up each, then RUNS rounds; calls prepare_NAME first when defined
# (untimed). Sets med_NAME to the median in microseconds.
alternate() {
  local rounds=$1
  shift
  local name round
  declare -A samples=() cpu_samples=()
  for ((round = 0; round <= rounds; round++)); do
    for name in "$@"; do
      if declare -F "prepare_$name" >/dev/null; then "prepare_$name"; fi
      local -n cmd="cmd_$name"
      timed /dev/null "${cmd[@]}"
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

# repeat_to FILE SIZE UNIT: UNIT over and over, at least SIZE bytes (the
# caller cuts).
repeat_to() {
  local file=$1 size=$2 block=$3
  if [ -z "$block" ]; then : >"$file"; return; fi
  while ((${#block} < 65536)); do block+=$block; done
  local i
  for ((i = 0; i <= size / ${#block}; i++)); do printf '%s' "$block"; done >"$file"
}

# nest FILE SIZE LEFT MIDDLE RIGHT: n LEFTs, MIDDLE, n RIGHTs, then x's,
# SIZE bytes: nested markers that each cut completes from the inside out.
nest() {
  local file=$1 size=$2 left=$3 middle=$4 right=$5
  local n=$(((size - ${#middle}) / (${#left} + ${#right})))
  repeat_to "$work/left" $((n * ${#left})) "$left"
  truncate -s $((n * ${#left})) "$work/left"
  repeat_to "$work/right" $((n * ${#right})) "$right"
  truncate -s $((n * ${#right})) "$work/right"
  repeat_to "$work/tail" "$size" x
  { cat "$work/left"; printf '%s' "$middle"; cat "$work/right" "$work/tail"; } >"$file"
  truncate -s "$size" "$file"
  rm -f "$work/left" "$work/right" "$work/tail"
}

# unescape_field FIELD: a byte field of the adversarial list with its
# escapes resolved (\s \r \n \t \\).
unescape_field() {
  local field=$1 out='' c i
  for ((i = 0; i < ${#field}; i++)); do
    c=${field:i:1}
    if [[ $c == '\' && $((i + 1)) -lt ${#field} ]]; then
      i=$((i + 1))
      case ${field:i:1} in
        s) c=' ' ;;
        r) c=$'\r' ;;
        n) c=$'\n' ;;
        t) c=$'\t' ;;
        *) c=${field:i:1} ;;
      esac
    fi
    out+=$c
  done
  printf '%s' "$out"
}

# cpu_ms MICROSECONDS: CPU time for the table.
cpu_ms() { awk "BEGIN { printf \"%.1f ms CPU\", $1 / 1000 }"; }

# ---------------------------------------------------------------- inputs

# The mix: every readable HTML page of the repository, the shared corpus and
# the installed documentation, sorted by path so the mix is the same on every
# run of one machine.
pages=()
while IFS= read -r -d '' page; do
  [ -s "$page" ] && [ -r "$page" ] && pages+=("$page")
done < <(find "$root/tests/strip/golden" "$root/examples" "$corpus/pages" "$corpus/malformed" \
  /usr/share/doc -type f \( -name '*.html' -o -name '*.htm' \) -print0 2>/dev/null | sort -z)
[ ${#pages[@]} -gt 0 ] || die "no HTML pages found"
count_in() { printf '%s\n' "${pages[@]}" | grep -c "^$1" || true; }
source_note="${#pages[@]} pages: $(count_in "$root/") from the repository, $(count_in "$corpus/") from ../shared/corpus, $(count_in /usr/share/doc/) from /usr/share/doc"
small_source=()
if compgen -G "$corpus/malformed/*.html" >/dev/null; then
  small_source=("$corpus"/malformed/*.html)
else
  small_source=("$root"/tests/strip/golden/*.html "$root"/examples/page.html)
fi

commit=$(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')
echo "brindlex $commit, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), runs $runs"
echo "real pages: $source_note; small pages: ${#small_source[@]} sources"

echo "checking brindlex against the naive model on every page of the mix..."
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
cpu_ratio=$(calc "$cpu_brindlex / $cpu_floor")
echo "  brindlex $(ms "$med_brindlex") ($(cpu_ms "$cpu_brindlex")), floor $(ms "$med_floor") ($(cpu_ms "$cpu_floor")): ${ratio}x elapsed, ${cpu_ratio}x CPU"
row "100 MB real pages: brindlex / I/O floor, elapsed" \
  "$(ms "$med_brindlex") ($(mbps $kBigSize "$med_brindlex"))" "$(ms "$med_floor")" "${ratio}x"
row "100 MB real pages: brindlex / I/O floor, CPU" \
  "$(cpu_ms "$cpu_brindlex") ($(mbps $kBigSize "$cpu_brindlex"))" "$(cpu_ms "$cpu_floor")" "${cpu_ratio}x"

# Every vector path of the engine the same way: bench/path_strip PATH is
# `brindlex FILE` on that path, and must write the same bytes.
printf '<p>x</p>' >"$work/probe.html"
for path in scalar sse2 avx2 avx512; do
  "$path_strip" "$path" "$work/probe.html" >/dev/null 2>&1 || continue
  "$path_strip" "$path" "$big" >"$work/path.txt" 2>>"$log" || die "path_strip $path failed"
  "$brindlex" "$big" | cmp -s - "$work/path.txt" || die "path_strip $path differs from brindlex"
  rm -f "$work/path.txt"
  echo "throughput: 100 MB of real pages on the $path path against the I/O floor..."
  cmd_on_path=("$path_strip" "$path" "$big")
  alternate "$runs" on_path floor
  ratio=$(calc "$med_on_path / $med_floor")
  cpu_ratio=$(calc "$cpu_on_path / $cpu_floor")
  echo "  $path $(ms "$med_on_path") ($(cpu_ms "$cpu_on_path")), floor $(ms "$med_floor") ($(cpu_ms "$cpu_floor")): ${ratio}x elapsed, ${cpu_ratio}x CPU"
  row "100 MB real pages on the $path path: / I/O floor, elapsed; CPU" \
    "$(ms "$med_on_path"); $(cpu_ms "$cpu_on_path")" "$(ms "$med_floor"); $(cpu_ms "$cpu_floor")" \
    "${ratio}x; ${cpu_ratio}x"
done

echo "throughput: a 1 MiB page, brindlex against the I/O floor..."
page1m=$work/page-1MiB.html
head -c "$kMiB" "$big" >"$page1m"
cmd_mib=("$brindlex" "$page1m")
cmd_floor_mib=("$floor" "$page1m")
alternate "$((runs * 5))" mib floor_mib
ratio=$(calc "$med_mib / $med_floor_mib")
cpu_ratio=$(calc "$cpu_mib / $cpu_floor_mib")
echo "  brindlex $(ms "$med_mib") ($(cpu_ms "$cpu_mib")), floor $(ms "$med_floor_mib") ($(cpu_ms "$cpu_floor_mib")): ${ratio}x elapsed, ${cpu_ratio}x CPU"
row "1 MiB page: brindlex / I/O floor, elapsed; CPU" "$(ms "$med_mib"); $(cpu_ms "$cpu_mib")" \
  "$(ms "$med_floor_mib"); $(cpu_ms "$cpu_floor_mib")" "${ratio}x; ${cpu_ratio}x"

# ---------------------------------------------------------------- memory

echo "memory: peak resident set and page faults of brindlex on 100 MB..."
/usr/bin/time -f '%M %R' -o "$work/rss" "$brindlex" "$big" >"$work/out100.txt" 2>>"$log"
read -r rss_kib faults < <(tail -1 "$work/rss")
out_bytes=$(stat -c %s "$work/out100.txt")
limit_kib=$(((kBigSize + out_bytes) / 1024 + kHeadroomKiB))
/usr/bin/time -f '%M %R' -o "$work/rss-floor" "$floor" "$big" >/dev/null 2>>"$log"
read -r floor_rss_kib floor_faults < <(tail -1 "$work/rss-floor")
echo "  peak ${rss_kib} KiB; input + output + 16 MiB = ${limit_kib} KiB (floor: $floor_rss_kib KiB)"
echo "  page faults: brindlex $faults, floor $floor_faults"
row "100 MB real pages: peak RSS / (input + output + 16 MiB)" "$((rss_kib / 1024)) MiB" \
  "$((limit_kib / 1024)) MiB" "$(calc "$rss_kib / $limit_kib")"
row "100 MB real pages: page faults, brindlex / I/O floor" "$faults" "$floor_faults" \
  "$(calc "$faults / $floor_faults")x"

echo "memory: 1.9 GB of real pages, peak resident set, and a run under ulimit -v of input + output + 16 MiB..."
huge=$work/pages-1900MB.html
for ((i = 0; i < kHugeSize / kBigSize; i++)); do cat "$big"; done >"$huge"
/usr/bin/time -f %M -o "$work/rss-huge" "$brindlex" "$huge" >"$work/out-huge.txt" 2>>"$log" ||
  die "brindlex failed on 1.9 GB"
huge_rss_kib=$(tail -1 "$work/rss-huge")
huge_limit_kib=$(((kHugeSize + $(stat -c %s "$work/out-huge.txt")) / 1024 + kHeadroomKiB))
rm -f "$work/out-huge.txt"
if (ulimit -v "$huge_limit_kib" && "$brindlex" "$huge" >/dev/null 2>>"$log"); then fits=yes; else fits=no; fi
rm -f "$huge"
echo "  peak ${huge_rss_kib} KiB; input + output + 16 MiB = ${huge_limit_kib} KiB; runs under ulimit -v of that: $fits"
row "1.9 GB real pages: peak RSS / (input + output + 16 MiB); runs under ulimit -v of that" \
  "$((huge_rss_kib / 1024)) MiB" "$((huge_limit_kib / 1024)) MiB" "$(calc "$huge_rss_kib / $huge_limit_kib"); $fits"

# ---------------------------------------------------------------- instructions

if command -v valgrind >/dev/null; then
  echo "instructions: callgrind on 20 MiB of real pages (the engine, then the whole program)..."
  # The toggle names the engine on its vector path (strip_on<V>, or
  # strip_on_avx2 / strip_on_avx512, into which it is inlined whole), which
  # strip_markup reaches by a jump that callgrind does not see as a call.
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
    --toggle-collect='brindlex::(anonymous namespace)::strip_on*' "$brindlex" "$real20" >/dev/null 2>"$work/cg.log"
  engine_ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/cg.log")
  valgrind --tool=callgrind --callgrind-out-file="$work/cg-all.out" \
    "$brindlex" "$real20" >/dev/null 2>"$work/cg-all.log"
  program_ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/cg-all.log")
  engine_ipb=$(calc "$engine_ir / $kAdversarialLarge")
  program_ipb=$(calc "$program_ir / $kAdversarialLarge")
  echo "  engine $engine_ipb, whole program $program_ipb instructions per input byte"
  row "20 MiB real pages: instructions per byte (callgrind)" "engine $engine_ipb" \
    "whole program $program_ipb" "-"
else
  echo "instructions: skipped (apt-get install valgrind)"
fi

# ---------------------------------------------------------------- peers

peers=()
command -v links >/dev/null && peers+=(links)
command -v html2text >/dev/null && peers+=(html2text)
if [ ${#peers[@]} -gt 0 ]; then
  echo "peers: every page of the mix, one process per page, $kPeerRuns runs (the peers are slow)..."
  printf '%s\0' "${pages[@]}" >"$work/pages.list"
  # One command per program: every page, one process each. A peer's exit
  # status is its own affair (html2text fails on encodings it lacks).
  each_page=(bash -c 'while IFS= read -r -d "" page; do "$@" "$page" || true; done <"$0"'
    "$work/pages.list")
  cmd_self=("${each_page[@]}" "$brindlex")
  cmd_links=("${each_page[@]}" links -dump)
  cmd_html2text=("${each_page[@]}" html2text)
  # The same loop around the I/O floor: what starting one process per page
  # costs any program, and so the most a peer ratio can reach here.
  cmd_each_floor=("${each_page[@]}" "$floor")
  alternate "$kPeerRuns" self each_floor "${peers[@]}"
  page_bytes=$(cat "${pages[@]}" | wc -c)
  ratio=$(calc "$med_self / $med_each_floor")
  cpu_ratio=$(calc "$cpu_self / $cpu_each_floor")
  echo "  brindlex $(ms "$med_self") ($(cpu_ms "$cpu_self")), I/O floor $(ms "$med_each_floor") ($(cpu_ms "$cpu_each_floor")): ${ratio}x elapsed, ${cpu_ratio}x CPU"
  row "${#pages[@]} pages of the mix, one process per page: brindlex / I/O floor, elapsed; CPU" \
    "$(ms "$med_self"); $(cpu_ms "$cpu_self")" \
    "$(ms "$med_each_floor"); $(cpu_ms "$cpu_each_floor")" "${ratio}x; ${cpu_ratio}x"
  # peer_row SELF PEER NAME LABEL: the line and the row of PEER's medians
  # (med_PEER, cpu_PEER) over brindlex's (med_SELF, cpu_SELF).
  peer_row() {
    local -n self_med=med_$1 self_cpu=cpu_$1 peer_med=med_$2 peer_cpu=cpu_$2
    local ratio cpu_ratio
    ratio=$(calc "$peer_med / $self_med")
    cpu_ratio=$(calc "$peer_cpu / $self_cpu")
    echo "  brindlex $(ms "$self_med") ($(cpu_ms "$self_cpu")), $3 $(ms "$peer_med") ($(cpu_ms "$peer_cpu")): ${ratio}x elapsed, ${cpu_ratio}x CPU"
    row "$4: $3 / brindlex, elapsed; CPU" "$(ms "$self_med"); $(cpu_ms "$self_cpu")" \
      "$(ms "$peer_med"); $(cpu_ms "$peer_cpu")" "${ratio}x; ${cpu_ratio}x"
  }
  for peer in "${peers[@]}"; do
    peer_row self "$peer" "$peer" "${#pages[@]} pages of the mix, $(calc "$page_bytes / 1000000") MB"
  done
  if command -v html2text >/dev/null; then
    # html2text also converts many pages in one process, as brindlex does
    # with a directory ('DIR\' prints every file of DIR): this row times the
    # conversion without the start of a process per page, which bounds the
    # rows above. html2text stops at the first page it cannot recode, so
    # both programs get the pages it converts alone (exit status 0), copied
    # in mix order into one directory.
    echo "peers: the pages html2text converts, one process for all, $kPeerRuns runs..."
    batch=$work/batch
    mkdir "$batch"
    n=0
    for page in "${pages[@]}"; do
      if html2text "$page" >/dev/null 2>&1; then
        n=$((n + 1))
        cp "$page" "$batch/$(printf '%04d' "$n").html"
      fi
    done
    [ "$n" -gt 0 ] || die "html2text converts none of the pages on its own"
    batch_pages=("$batch"/*.html)
    batch_bytes=$(cat "${batch_pages[@]}" | wc -c)
    # The directory's text is every page's text as printed alone, in the
    # directory's own order: the same bytes in all.
    want=$(for page in "${batch_pages[@]}"; do "$brindlex" "$page"; done | wc -c)
    got=$("$brindlex" "$batch\\" 2>>"$log" | wc -c)
    [ "$got" = "$want" ] || die "brindlex '$batch\\' wrote $got bytes, its pages alone $want"
    html2text "${batch_pages[@]}" >/dev/null 2>>"$log" ||
      die "html2text failed on pages it converts one by one"
    cmd_batch_self=("$brindlex" "$batch\\")
    cmd_batch_html2text=(html2text "${batch_pages[@]}")
    alternate "$kPeerRuns" batch_self batch_html2text
    peer_row batch_self batch_html2text html2text \
      "${#batch_pages[@]} pages of the mix that html2text converts, $(calc "$batch_bytes / 1000000") MB, one process for all"
  fi
else
  echo "peers: skipped (scripts/install_packages.sh links html2text)"
fi

# ---------------------------------------------------------------- linear

echo "linear: adversarial 20 MiB against 5 MiB and against 20 MiB of real pages (CPU time)..."
# The adversarial inputs: bench/adversarial_inputs.tsv, the list engine_bench
# reads too (its format is described at its top).
declare -A shapes=() fields=()
order=()
while IFS= read -r line; do
  [[ -z $line || $line == '#'* ]] && continue
  readarray -d $'\t' -t part < <(printf '%s' "$line")
  [ ${#part[@]} -ge 3 ] || die "bench/adversarial_inputs.tsv: a line of unknown shape: $line"
  case ${part[1]}:${#part[@]} in
    repeat:3 | open:4 | nest:5) ;;
    *) die "bench/adversarial_inputs.tsv: a line of unknown shape: $line" ;;
  esac
  order+=("${part[0]}")
  shapes[${part[0]}]=${part[1]}
  fields[${part[0]}]=$(printf '%s\t' "${part[@]:2}")
done <"$root/bench/adversarial_inputs.tsv"
# make_input NAME FILE SIZE: the input NAME of the list, SIZE bytes.
make_input() {
  local -a f
  readarray -d $'\t' -t f < <(printf '%s' "${fields[$1]}")
  local i
  for i in "${!f[@]}"; do f[i]=$(unescape_field "${f[i]}"; printf x); f[i]=${f[i]%x}; done
  case ${shapes[$1]} in
    repeat) fill "$2" "$3" '' "${f[0]}" ;;
    open) fill "$2" "$3" "${f[0]}" "${f[1]}" ;;
    nest) nest "$2" "$3" "${f[0]}" "${f[1]}" "${f[2]}" ;;
  esac
}
worst_growth=0
worst_vs_real=0
worst_name=
for name in "${order[@]}"; do
  make_input "$name" "$work/$name-check.html" "$kModelPrefix"
  expect_model "$work/$name-check.html"
  make_input "$name" "$work/$name-5.html" "$kAdversarialSmall"
  make_input "$name" "$work/$name-20.html" "$kAdversarialLarge"
  cmd_small=("$brindlex" "$work/$name-5.html")
  cmd_large=("$brindlex" "$work/$name-20.html")
  cmd_real=("$brindlex" "$real20")
  alternate "$runs" small large real
  growth=$(calc "$cpu_large / $cpu_small")
  vs_real=$(calc "$cpu_large / $cpu_real")
  printf '  %-18s 5 MiB %16s  20 MiB %16s  real 20 MiB %16s  x%s  vs real x%s\n' "$name" \
    "$(cpu_ms "$cpu_small")" "$(cpu_ms "$cpu_large")" "$(cpu_ms "$cpu_real")" "$growth" "$vs_real"
  row "adversarial $name, 20 MiB: / 5 MiB; / 20 MiB real pages" "$(cpu_ms "$cpu_large")" \
    "$(cpu_ms "$cpu_small"); $(cpu_ms "$cpu_real")" "${growth}x; ${vs_real}x"
  awk "BEGIN { exit !($growth > $worst_growth) }" && worst_growth=$growth
  awk "BEGIN { exit !($vs_real > $worst_vs_real) }" && worst_vs_real=$vs_real && worst_name=$name
  rm -f "$work/$name"-*.html
done
echo "  worst: x$worst_growth (20 MiB / 5 MiB), x$worst_vs_real against real pages ($worst_name)"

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
ratio=$(calc "$med_rewrite / $med_sed")
echo "  brindlex $(ms "$med_rewrite"), sed -i $(ms "$med_sed"): ${ratio}x"
row "$kSmallPages small pages in place: brindlex / sed -i, elapsed" "$(ms "$med_rewrite")" \
  "$(ms "$med_sed")" "${ratio}x"

# ---------------------------------------------------------------- start-up

echo "start-up: a 1 KiB page, brindlex against cat, $kStartupRuns runs..."
page1k=$work/page-1KiB.html
head -c "$kStartupSize" "$big" >"$page1k"
expect_model "$page1k"
cmd_startup=("$brindlex" "$page1k")
cmd_cat=(cat "$page1k")
measure_cpu=0
alternate "$kStartupRuns" startup cat
measure_cpu=1
ratio=$(calc "$med_startup / $med_cat")
echo "  brindlex $(ms "$med_startup"), cat $(ms "$med_cat"): ${ratio}x"
row "1 KiB page: brindlex / cat, elapsed" "$(ms "$med_startup")" "$(ms "$med_cat")" "${ratio}x"

# ---------------------------------------------------------------- summary

echo
echo "\`bench/compare.sh $(basename "$build") $runs\` at $commit, $(date -u +%Y-%m-%d), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $source_note"
echo
echo "| Measure | brindlex | Reference | Ratio |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
