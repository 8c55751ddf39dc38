#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Benchmarks of the Python module and of brindlex.dask. Never run by ctest.

    /usr/bin/python3 bench/python_bench.py BUILD_DIR [strip|dask|all] [ROUNDS]

strip: in-process throughput on 1 MiB pages. brindlex.strip_markup from
       bytes to bytes, against the C++ call in build/bench/strip_call_bench
       on the same pages: strip_markup on the bytes where they lie, its
       text used in place, and the same with the text copied into a
       std::string (as the module copies it into bytes); and four Python
       threads at once.
dask:  pages per second of brindlex.dask.convert with 1, 2 and 4 worker
       processes (one thread each, on 127.0.0.1), against the program on the
       same pages: one process printing the whole directory, and one process
       per page writing the page's text to a file.

The pages are slices of the pages of ../shared/corpus (next to the
repository) when present, else of the golden pages, each slice one the
engine has not seen. Every figure is the median of ROUNDS runs (5 by
default), the sides of a comparison alternated run by run. It prints
Markdown tables.
"""

import contextlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MIB = 1 << 20


def corpus_bytes():
    pages = sorted((REPO.parent / "shared" / "corpus" / "pages").glob("*.html"))
    source = "../shared/corpus/pages"
    if not pages:
        pages = sorted((REPO / "tests" / "strip" / "golden").glob("*.html"))
        source = "tests/strip/golden"
    return b"".join(p.read_bytes() for p in pages), source


def slices(data, size, count):
    """`count` pages of `size` bytes, consecutive slices of `data` (taken
    round again when it runs out)."""
    while len(data) < size * count:
        data += data
    return [data[i * size : (i + 1) * size] for i in range(count)]


def median_of(rounds, *measures):
    """Runs each measure once per round, alternated; the median of each."""
    results = [[] for _ in measures]
    for _ in range(rounds):
        for result, measure in zip(results, measures):
            result.append(measure())
    return [statistics.median(r) for r in results]


# The Python side of the strip benchmark, in a process of its own as the
# C++ side is: THREADS threads each convert every FILE ROUNDS times, after
# one untimed pass; prints the elapsed seconds.
PYTHON_SIDE = r"""
import sys, threading, time
import brindlex
threads, rounds = int(sys.argv[1]), int(sys.argv[2])
pages = [open(path, "rb").read() for path in sys.argv[3:]]
for page in pages:
    brindlex.strip_markup(page)
def share():
    for _ in range(rounds):
        for page in pages:
            brindlex.strip_markup(page)
workers = [threading.Thread(target=share) for _ in range(threads)]
start = time.perf_counter()
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
print(time.perf_counter() - start)
"""

# The C library's malloc hands large blocks back to the system when they are
# freed, and takes fresh ones, which fault page by page, according to the
# history of the sizes it has seen; these settings make it keep them, so
# that a run measures the calls and not the faults.
KEEP_MEMORY = {"MALLOC_MMAP_THRESHOLD_": str(32 * MIB), "MALLOC_TRIM_THRESHOLD_": str(64 * MIB)}


def bench_strip(build, rounds, work):
    import brindlex  # pylint: disable=import-outside-toplevel

    data, source = corpus_bytes()
    count = max(1, min(32, len(data) // MIB))
    pages = slices(data, MIB, count)
    files = []
    for n, page in enumerate(pages):
        path = work / f"page{n:02}.html"
        path.write_bytes(page)
        files.append(str(path))
        printed = subprocess.run([str(build / "brindlex"), str(path)], capture_output=True,
                                 check=True).stdout
        assert brindlex.strip_markup(page) + b"\r\n" == printed, path  # the program's text
    repeat = max(1, 256 // count)  # about 256 MiB a run
    total = sum(len(p) for p in pages) * repeat

    def side(command, env, factor=1):
        def run():
            out = subprocess.run(command, check=True, capture_output=True, text=True,
                                 env={**os.environ, **env}).stdout
            return factor * total / float(out.split()[0]) / 1e6
        return run

    cxx = [str(build / "bench" / "strip_call_bench")]
    python = [sys.executable, "-c", PYTHON_SIDE]
    print(f"{count} pages of 1 MiB, slices of {source}; {repeat} passes over them a run; "
          f"MB/s of input, median of {rounds} alternated runs\n")
    print("| Caller | malloc as it comes | malloc keeping its memory |")
    print("|---|---|---|")
    rows = [("C++ strip_markup(std::string_view), text used in place", cxx + [str(repeat)], 1),
            ("C++ the same, text copied into a std::string", cxx + ["--copy-out", str(repeat)], 1),
            ("Python brindlex.strip_markup, bytes to bytes", python + ["1", str(repeat)], 1),
            ("Python, four threads at once (MB/s of all four)", python + ["4", str(repeat)], 4)]
    measures = [side(command + files, env, factor) for _, command, factor in rows
                for env in ({}, KEEP_MEMORY)]
    figures = median_of(rounds, *measures)
    by_row = [figures[i : i + 2] for i in range(0, len(figures), 2)]
    for (name, _, _), (plain, kept) in zip(rows, by_row):
        print(f"| {name} | {plain:.0f} | {kept:.0f} |")
    python_one = by_row[2]
    for n, name in [(0, "text used in place"), (1, "text copied")]:
        print(f"| Python / C++, {name} | {python_one[0] / by_row[n][0]:.2f} | "
              f"{python_one[1] / by_row[n][1]:.2f} |")
    print(f"| Python, four threads / one | {by_row[3][0] / python_one[0]:.2f} | "
          f"{by_row[3][1] / python_one[1]:.2f} |")


def bench_dask(build, rounds, work):
    from distributed import Client, LocalCluster  # pylint: disable=import-outside-toplevel
    import brindlex.dask  # pylint: disable=import-outside-toplevel

    data, source = corpus_bytes()
    count, size = 2000, 16 * 1024
    tree = work / "pages"
    tree.mkdir()
    offset = 0
    for n in range(count):
        # Slices that start anywhere, so that pages differ in what they cut.
        start = (offset * 7919) % max(1, len(data) - size)
        (tree / f"page{n:04}.html").write_bytes(data[start : start + size])
        offset += 1
    program = str(build / "brindlex")

    def timed(run):
        start = time.perf_counter()
        run()
        return count / (time.perf_counter() - start)

    def cli_print():
        with open(os.devnull, "wb") as sink:
            subprocess.run([program, f"{tree}\\"], stdout=sink, check=True)

    def cli_per_page():
        out = work / "cli-out"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        subprocess.run(["bash", "-c", 'for f in "$1"/*.html; do "$2" "$f" > "$3/${f##*/}.txt"; done',
                        "-", str(tree), program, str(out)], check=True)

    # The three clusters at once (seven worker processes), so that every
    # round times each of them and the program side by side.
    with contextlib.ExitStack() as stack:
        measures = []
        for workers in (1, 2, 4):
            cluster = stack.enter_context(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                local_directory=str(work / "dask")))
            client = stack.enter_context(Client(cluster))

            def convert(client=client, out=work / f"dask-out-{workers}"):
                shutil.rmtree(out, ignore_errors=True)
                summary = brindlex.dask.convert(f"{tree}/*.html", out, client)
                assert summary.pages == count and not summary.failures, summary.failures[:3]

            convert()  # the workers import brindlex before the clock runs
            measures.append(lambda convert=convert: timed(convert))
        figures = median_of(rounds, *measures, lambda: timed(cli_print),
                            lambda: timed(cli_per_page))
    results = dict(zip((1, 2, 4), figures))
    cli, loop = figures[3], figures[4]
    print(f"{count} pages of {size // 1024} KiB, slices of {source}, in one directory; "
          f"pages per second, median of {rounds} alternated runs\n")
    print("| Run | pages/s | / program, one process | / program, one process a page |")
    print("|---|---|---|---|")
    for workers in (1, 2, 4):
        print(f"| brindlex.dask.convert, {workers} worker process{'es' if workers > 1 else ''} "
              f"| {results[workers]:.0f} | {results[workers] / cli:.2f} | {results[workers] / loop:.2f} |")
    print(f"| `brindlex 'DIR\\'` > /dev/null (prints every page) | {cli:.0f} | 1.00 | {cli / loop:.2f} |")
    print(f"| `for f in DIR/*.html; do brindlex \"$f\" > OUT/${{f##*/}}.txt; done` | {loop:.0f} | "
          f"{loop / cli:.2f} | 1.00 |")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = Path(sys.argv[1]).resolve()
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    sys.path.insert(0, str(build / "python"))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(build / "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True, check=False).stdout.strip()
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"`bench/python_bench.py {sys.argv[1]} {which} {rounds}` at {commit}, "
          f"{time.strftime('%Y-%m-%d', time.gmtime())}, {len(os.sched_getaffinity(0))} processors, load {load}\n")
    with tempfile.TemporaryDirectory(prefix="brindlex-bench-") as scratch:
        if which in ("strip", "all"):
            bench_strip(build, rounds, Path(scratch))
            print()
        if which in ("dask", "all"):
            bench_dask(build, rounds, Path(scratch))
    return 0


if __name__ == "__main__":
    sys.exit(main())
