#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A Dask cluster as a user starts it from the shell: `dask scheduler` and two
# `dask worker` processes, every one on 127.0.0.1 only, its HTTP server too
# (which, without an address, listens on every interface); then `python3 -m brindlex.dask` converts the tree of the
# cluster tests, and each text must be the program's print of its page less
# the CR LF after it. Every process started here is ended on exit, and
# every wait is bounded.
# Usage: dask_shell_test.sh PYTHON PROGRAM GOLDEN_DIR
#   (PYTHONPATH must let PYTHON import brindlex: the workers inherit it)
set -euo pipefail
python=$1 program=$2 golden=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for log in "$work"/*.log; do echo "== $log"; tail -20 "$log"; done >&2; exit 1; }

"$python" "$here/page_tree.py" "$golden" "$work/tree"

"$python" -m dask scheduler --host 127.0.0.1 --port 0 --no-dashboard --dashboard-address 127.0.0.1:0 \
  --scheduler-file "$work/scheduler.json" >"$work/scheduler.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [ -s "$work/scheduler.json" ] && break; sleep 0.1; done
[ -s "$work/scheduler.json" ] || fail "the scheduler wrote no address in 60 s"
address=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["address"])' \
  "$work/scheduler.json")
[[ "$address" == tcp://127.0.0.1:* ]] || fail "the scheduler listens on $address"

for n in 1 2; do
  "$python" -m dask worker --scheduler-file "$work/scheduler.json" --host 127.0.0.1 \
    --nthreads 1 --no-dashboard --dashboard-address 127.0.0.1:0 --local-directory "$work/worker$n" >"$work/worker$n.log" 2>&1 &
  pids+=($!)
done
"$python" -c 'import sys; from distributed import Client
with Client(sys.argv[1], timeout="60s") as client:
    client.wait_for_workers(2, timeout=60)' "$address" || fail "two workers did not join in 60 s"
others=$("$python" "$here/listeners.py" "${pids[@]}")
[ -z "$others" ] || fail "the cluster listens on other addresses than 127.0.0.1: $others"

timeout 300 "$python" -m brindlex.dask "$address" "$work/tree/**/*.html" "$work/out" \
  >"$work/summary.out" 2>"$work/convert.log" || fail "python3 -m brindlex.dask failed"
pages=$(cd "$work/tree" && find . -name '*.html' -type f | sort)
count=$(wc -l <<<"$pages")
grep -qx "$count pages converted, [0-9]* bytes in, [0-9]* bytes out, 0 failed" "$work/summary.out" ||
  fail "summary: $(cat "$work/summary.out")"
while IFS= read -r page; do
  "$program" "$work/tree/$page" | head -c -2 | cmp -s - "$work/out/$page.txt" ||
    fail "$page.txt is not the program's text of $page"
done <<<"$pages"
[ "$(cd "$work/out" && find . -type f | sort)" = "$(sed 's/$/.txt/' <<<"$pages")" ] ||
  fail "the output holds other files than one text per page"
echo "dask scheduler and two workers on 127.0.0.1: $count pages, each the program's text"
