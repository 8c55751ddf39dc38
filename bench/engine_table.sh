#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The engine's figures as bench/README.md shows them: engine_bench on the best
# vector path this machine has, every input at 16 KiB and 4 MiB, then every
# path at 4 MiB on a few inputs. MB/s of input per second of CPU time, each
# the median of REPS repetitions. engine_bench checks its output against the
# naive model before it times anything.
#
#   bench/engine_table.sh BUILD_DIR [REPS]       e.g. bench/engine_table.sh build
set -euo pipefail
export LC_ALL=C

[ $# -ge 1 ] || { echo "usage: bench/engine_table.sh BUILD_DIR [REPS]" >&2; exit 1; }
build=$1
reps=${2:-5}
bench=$build/bench/engine_bench
[ -x "$bench" ] || { echo "engine_table.sh: $bench is missing: build first" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
readonly kSmall=16384 kLarge=4194304
readonly path_inputs=(real_pages amp entity_near_miss a_tags br_tags lt text_quotes empty_comments)

# medians FILTER: "path input size MB/s" for every benchmark FILTER matches.
medians() {
  "$bench" --benchmark_filter="$1" --benchmark_min_time=0.1 \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /_median"$/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      split(name, part, "/")  # strip / path / input / size
      factor = $5 == "ns" ? 1e-3 : $5 == "ms" ? 1e3 : $5 == "s" ? 1e6 : 1
      printf "%s %s %s %.0f\n", part[2], part[3], part[4], part[4] / ($4 * factor)
    }'
}

paths=$("$bench" --benchmark_list_tests 2>/dev/null | cut -d/ -f2 | sort -u)
best=scalar
for path in sse2 avx2 avx512; do grep -qx "$path" <<<"$paths" && best=$path; done

table=$(mktemp "${TMPDIR:-/tmp}/engine_table.XXXXXX")
trap 'rm -f "$table"' EXIT
medians "^strip/$best/.*/($kSmall|$kLarge)\$" >"$table"

commit=$(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')
echo "\`bench/engine_table.sh $build $reps\` at $commit, $(date -u +%Y-%m-%d), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); MB/s of input per CPU second, path $best"
echo
echo "| Input | 16 KiB | 4 MiB | 4 MiB / real pages |"
echo "|---|---|---|---|"
awk -v small=$kSmall -v large=$kLarge '
  { rate[$2, $3] = $4; if (!seen[$2]++) order[++n] = $2 }
  END {
    for (i = 1; i <= n; i++) {
      name = order[i]
      printf "| %s | %s | %s | %.2f |\n", name, rate[name, small], rate[name, large],
        rate[name, large] / rate["real_pages", large]
    }
  }' "$table"

echo
echo "Every path at 4 MiB:"
echo
filter=$(IFS='|'; echo "${path_inputs[*]}")
header="| Path |"
rule="|---|"
for input in "${path_inputs[@]}"; do
  header+=" $input |"
  rule+="---|"
done
echo "$header"
echo "$rule"
medians "^strip/[a-z0-9]+/($filter)/$kLarge\$" |
  awk -v inputs="${path_inputs[*]}" '
    { rate[$1, $2] = $4; if (!seen[$1]++) order[++n] = $1 }
    END {
      count = split(inputs, input, " ")
      for (i = 1; i <= n; i++) {
        line = "| " order[i] " |"
        for (j = 1; j <= count; j++) line = line " " rate[order[i], input[j]] " |"
        print line
      }
    }'
