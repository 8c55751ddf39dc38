# SPDX-License-Identifier: MIT
"""brindlex.dask: the text of every page of a corpus, converted on a Dask
cluster. Dask does the scheduling; brindlex does the pages.

    from distributed import Client
    import brindlex.dask
    summary = brindlex.dask.convert("corpus/**/*.html", "texts", Client("tcp://host:8786"))

or, from a shell:

    python3 -m brindlex.dask tcp://host:8786 'corpus/**/*.html' texts

Every worker must see the pages and the output directory under the same
paths as the caller (shared storage), and import brindlex.

What a run promises:
- Each page's text goes to OUTPUT_DIR/RELATIVE.txt, RELATIVE being the
  page's path below the deepest directory that holds every page.
- A text file appears whole or not at all: it is written under a hidden
  name beside its final one and then renamed over it.
- A page that cannot be read, converted or written is reported with its
  reason and stops nothing else; it leaves no file.
- When a worker dies, Dask runs its tasks again elsewhere. A task is a batch
  of pages; run again, it writes each page of its batch again, each by the
  same rename, so every page ends with exactly one text file, and the
  summary counts each page once. What a killed attempt left half written
  under a hidden name is removed at the end of the run.
"""

import argparse
import glob
import math
import os
import sys
import uuid
from typing import List, NamedTuple

from brindlex import strip_markup

__all__ = ["Failure", "Summary", "convert", "main"]

# The most pages in one task: enough that Dask's cost per task is small
# beside the pages', few enough that a retry redoes little.
_MAX_BATCH = 64
# Tasks per worker thread when the batch size is chosen: enough for the
# faster workers to take over the work of slower ones.
_TASKS_PER_THREAD = 8


class Failure(NamedTuple):
    """A page whose text was not written, and why."""

    path: str
    reason: str


class Summary(NamedTuple):
    """What a run did: the pages whose text was written, the bytes of those
    pages and of their texts, and the pages that failed, in input order."""

    pages: int
    bytes_in: int
    bytes_out: int
    failures: List[Failure]


def find_pages(inputs):
    """The absolute paths of the pages `inputs` names, each once, in order.

    A string (or path) is a glob pattern, `**` included: it takes the
    regular files it matches, in sorted order, never a hidden name (as in
    the shell). A list names its pages as they are."""
    if isinstance(inputs, (str, bytes, os.PathLike)):
        pattern = os.fsdecode(inputs)
        paths = [p for p in sorted(glob.glob(pattern, recursive=True)) if os.path.isfile(p)]
    else:
        paths = [os.fsdecode(p) for p in inputs]
    return list(dict.fromkeys(os.path.abspath(p) for p in paths))


def _reason(error):
    """The reason of an OSError as a message says it: the system's words."""
    return error.strerror or str(error)


def _temporary_name(target, run):
    """A hidden name beside `target`, unique to this attempt of this run."""
    directory, name = os.path.split(target)
    return os.path.join(directory, f".{name}.brindlex-{run}-{uuid.uuid4().hex[:8]}")


def _write_whole(target, text, run):
    """Puts `text` at `target`, which then holds either its old bytes or the
    whole text, never part of it."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    temporary = _temporary_name(target, run)
    try:
        with open(temporary, "xb") as out:
            out.write(text)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def convert_batch(jobs, run):
    """The task: converts each (page, target) of `jobs` in turn. Returns
    (pages written, bytes in, bytes out, [(page, reason)...])."""
    pages = bytes_in = bytes_out = 0
    failures = []
    for page, target in jobs:
        try:
            with open(page, "rb") as source:
                data = source.read()
        except OSError as error:
            failures.append((page, f"cannot read: {_reason(error)}"))
            continue
        try:
            text = strip_markup(data)
        except ValueError as error:
            failures.append((page, str(error)))
            continue
        except MemoryError:
            failures.append((page, "out of memory"))
            continue
        try:
            _write_whole(target, text, run)
        except OSError as error:
            failures.append((page, f"cannot write {target}: {_reason(error)}"))
            continue
        pages += 1
        bytes_in += len(data)
        bytes_out += len(text)
    return pages, bytes_in, bytes_out, failures


def _batch_size(count, client):
    threads = sum(client.nthreads().values()) or 1
    return max(1, min(_MAX_BATCH, math.ceil(count / (threads * _TASKS_PER_THREAD))))


def _remove_leftovers(directories, run):
    """Removes what attempts of this run that died left under their hidden
    names."""
    for directory in directories:
        for leftover in glob.glob(os.path.join(glob.escape(directory), f".*.brindlex-{run}-*")):
            try:
                os.unlink(leftover)
            except OSError:
                pass


def convert(inputs, output_dir, client=None, *, batch_pages=None, progress=False):
    """Converts every page of `inputs` (a glob pattern or a list of paths)
    into OUTPUT_DIR/RELATIVE.txt on the cluster of `client` (the current
    Dask client when None), and returns a Summary.

    batch_pages: pages per task (by default up to 64, so that every worker
    thread gets several tasks). progress: draw Dask's progress bar on
    standard output while the run goes on."""
    import distributed  # pylint: disable=import-outside-toplevel

    if client is None:
        client = distributed.get_client()
    pages = find_pages(inputs)
    if not pages:
        return Summary(0, 0, 0, [])
    root = os.path.commonpath([os.path.dirname(p) for p in pages])
    output_dir = os.path.abspath(output_dir)
    jobs = [(p, os.path.join(output_dir, os.path.relpath(p, root) + ".txt")) for p in pages]

    run = uuid.uuid4().hex[:12]
    size = batch_pages or _batch_size(len(jobs), client)
    batches = [jobs[i : i + size] for i in range(0, len(jobs), size)]
    futures = [
        client.submit(convert_batch, batch, run, key=f"brindlex-convert-{run}-{n}", pure=False)
        for n, batch in enumerate(batches)
    ]
    if progress:
        distributed.progress(futures, notebook=False)

    written = bytes_in = bytes_out = 0
    failed = {}
    for future, batch in zip(futures, batches):
        try:
            pages_done, batch_in, batch_out, batch_failures = future.result()
        except Exception as error:  # pylint: disable=broad-except
            # The task itself failed: Dask gave up on it (its workers kept
            # dying) or it raised what no page explains.
            batch_failures = [(page, f"task failed: {error!r}") for page, _ in batch]
            pages_done = batch_in = batch_out = 0
        written += pages_done
        bytes_in += batch_in
        bytes_out += batch_out
        failed.update(batch_failures)
    client.cancel(futures)
    _remove_leftovers({os.path.dirname(target) for _, target in jobs}, run)
    failures = [Failure(p, failed[p]) for p in pages if p in failed]
    return Summary(written, bytes_in, bytes_out, failures)


def main(argv=None):
    """python3 -m brindlex.dask SCHEDULER_ADDRESS INPUT_GLOB OUTPUT_DIR

    Exit status: 0 when every page's text was written, 1 when some page
    failed (each named on standard error), 2 when the pattern matches no
    page."""
    parser = argparse.ArgumentParser(
        prog="python3 -m brindlex.dask",
        description="Convert every page that INPUT_GLOB matches into OUTPUT_DIR/RELATIVE.txt "
        "on the Dask cluster at SCHEDULER_ADDRESS.",
    )
    parser.add_argument("scheduler", metavar="SCHEDULER_ADDRESS", help="e.g. tcp://127.0.0.1:8786")
    parser.add_argument("pattern", metavar="INPUT_GLOB", help="e.g. 'corpus/**/*.html' (quoted)")
    parser.add_argument("output_dir", metavar="OUTPUT_DIR")
    args = parser.parse_args(argv)

    pages = find_pages(args.pattern)
    if not pages:
        print(f"brindlex: no file matches {args.pattern}", file=sys.stderr)
        return 2
    import distributed  # pylint: disable=import-outside-toplevel

    with distributed.Client(args.scheduler, timeout="30s") as client:
        summary = convert(pages, args.output_dir, client, progress=sys.stdout.isatty())
    for failure in summary.failures:
        print(f"brindlex: {failure.path}: {failure.reason}", file=sys.stderr)
    print(
        f"{summary.pages} pages converted, {summary.bytes_in} bytes in, "
        f"{summary.bytes_out} bytes out, {len(summary.failures)} failed"
    )
    return 1 if summary.failures else 0


if __name__ == "__main__":
    # The tasks are sent by reference to brindlex.dask, which the workers
    # import, not as this __main__ module.
    from brindlex.dask import main as _main  # pylint: disable=import-self

    sys.exit(_main())
