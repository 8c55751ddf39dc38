# SPDX-License-Identifier: MIT
"""brindlex.dask: a tree of pages converted on a Dask cluster gives the
program's text of each page, failures are reported page by page, and a
worker killed in the middle of a task leaves complete output.

The tests marked slow start worker processes; the others use a cluster of
threads inside this process. Every server of either, the HTTP ones too,
listens on 127.0.0.1 only."""

import errno
import fcntl
import os
import select
import signal
import threading
import time
from pathlib import Path

import pytest
from distributed import Client, LocalCluster

import brindlex.dask
from conftest import GOLDEN_DIR, program_text
from listeners import not_loopback
from page_tree import write_tree

# Every wait below gives up after this long, so that no test hangs.
DEADLINE_S = 60
# Without an address of their own, the HTTP servers of the scheduler and
# the workers listen on every interface.
LOOPBACK = {"dashboard_address": "127.0.0.1:0", "worker_dashboard_address": "127.0.0.1:0"}


@pytest.fixture(name="tree", scope="module")
def fixture_tree(tmp_path_factory):
    """The tree of pages, and the program's text of each."""
    root = tmp_path_factory.mktemp("tree")
    pages = write_tree(GOLDEN_DIR, root)
    return root, {page: program_text(page) for page in pages}


@pytest.fixture(name="threads_client", scope="module")
def fixture_threads_client():
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, **LOOPBACK) as cluster, \
            Client(cluster) as client:
        yield client


@pytest.fixture(name="processes_client", scope="module")
def fixture_processes_client(tmp_path_factory):
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      local_directory=str(tmp_path_factory.mktemp("workers")),
                      **LOOPBACK) as cluster, \
            Client(cluster) as client:
        yield client


@pytest.mark.parametrize(
    "client_fixture",
    ["threads_client", pytest.param("processes_client", marks=pytest.mark.slow)])
def test_every_server_listens_on_loopback_only(request, client_fixture):
    request.getfixturevalue(client_fixture)
    assert not_loopback([os.getpid()]) == []


def files_below(directory):
    return {p.relative_to(directory) for p in Path(directory).rglob("*") if not p.is_dir()}


def assert_converted(root, expected, out):
    """`out` holds exactly one file per page, the page's text, and nothing else."""
    wanted = {Path(str(page.relative_to(root)) + ".txt"): text for page, text in expected.items()}
    assert files_below(out) == set(wanted)
    for name, text in wanted.items():
        assert (out / name).read_bytes() == text, name


@pytest.mark.parametrize(
    "client_fixture",
    ["threads_client", pytest.param("processes_client", marks=pytest.mark.slow)])
@pytest.mark.parametrize("batch_pages", [None, 1])
def test_tree_gives_the_programs_text_of_each_page(request, client_fixture, batch_pages, tree,
                                                   tmp_path):
    client = request.getfixturevalue(client_fixture)
    root, expected = tree
    out = tmp_path / "out"
    summary = brindlex.dask.convert(f"{root}/**/*.html", out, client, batch_pages=batch_pages)
    assert summary == brindlex.dask.Summary(
        pages=len(expected),
        bytes_in=sum(page.stat().st_size for page in expected),
        bytes_out=sum(len(text) for text in expected.values()),
        failures=[])
    assert_converted(root, expected, out)


def test_failures_are_reported_per_page_and_leave_no_text(threads_client, tmp_path):
    pages = tmp_path / "in"
    (pages / "sub").mkdir(parents=True)
    (pages / "dir.html").mkdir()
    for name in ["a.html", "blocked.html", "sub/b.html"]:
        (pages / name).write_bytes(b"<p>" + name.encode())
    out = tmp_path / "out"
    (out / "blocked.html.txt").mkdir(parents=True)  # the text cannot take this name
    (out / "blocked.html.txt" / "keep").write_bytes(b"")
    listed = [pages / name for name in ["a.html", "gone.html", "dir.html", "blocked.html", "sub/b.html"]]

    summary = brindlex.dask.convert(listed, out, threads_client, batch_pages=2)

    assert (summary.pages, summary.bytes_in, summary.bytes_out) == (2, 22, 20)
    assert summary.failures == [
        (str(pages / "gone.html"), "cannot read: No such file or directory"),
        (str(pages / "dir.html"), "cannot read: Is a directory"),
        (str(pages / "blocked.html"), f"cannot write {out}/blocked.html.txt: Is a directory"),
    ]
    assert files_below(out) == {Path("a.html.txt"), Path("sub/b.html.txt"),
                                Path("blocked.html.txt/keep")}
    assert (out / "sub/b.html.txt").read_bytes() == b"\r\nsub/b.html"


def test_what_dead_attempts_left_half_written_is_removed(threads_client, tmp_path, monkeypatch):
    """Each write first leaves what a killed attempt of the same run would
    have: part of the text under a hidden name of that run, beside the
    target. The run removes every such file at its end, and nothing of
    another run (which may still be writing)."""
    pages, out = tmp_path / "in", tmp_path / "out"
    (pages / "sub").mkdir(parents=True)
    (pages / "a.html").write_bytes(b"<p>a")
    (pages / "sub/b.html").write_bytes(b"<p>b")
    out.mkdir()
    other_run = out / ".a.html.txt.brindlex-0123456789ab-89abcdef"
    other_run.write_bytes(b"another run's")
    write_whole = brindlex.dask._write_whole  # pylint: disable=protected-access
    left = []

    def dead_attempt_then_write(target, text, run):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        half = brindlex.dask._temporary_name(target, run)  # pylint: disable=protected-access
        Path(half).write_bytes(text[: len(text) // 2])
        left.append(half)
        write_whole(target, text, run)

    # The workers are threads of this process: they call the patched writer.
    monkeypatch.setattr(brindlex.dask, "_write_whole", dead_attempt_then_write)
    summary = brindlex.dask.convert(f"{pages}/**/*.html", out, threads_client, batch_pages=1)

    assert (summary.pages, summary.failures) == (2, [])
    assert len(left) == 2
    assert files_below(out) == {Path("a.html.txt"), Path("sub/b.html.txt"),
                                other_run.relative_to(out)}
    assert (out / "sub/b.html.txt").read_bytes() == b"\r\nb"


@pytest.mark.parametrize(
    "case, status, stdout, stderr",
    [
        ("good", 0, "2 pages converted, 8 bytes in, 6 bytes out, 0 failed\n", ""),
        ("blocked", 1, "1 pages converted, 4 bytes in, 3 bytes out, 1 failed\n",
         "brindlex: {pages}/b.html: cannot write {out}/b.html.txt: Is a directory\n"),
        ("no-match", 2, "", "brindlex: no file matches {pages}/*.html\n"),
    ])
def test_command_line_status_and_messages(threads_client, tmp_path, capsys, case, status,
                                          stdout, stderr):
    pages, out = tmp_path / "in", tmp_path / "out"
    pages.mkdir()
    if case != "no-match":
        (pages / "a.html").write_bytes(b"<p>a")
        (pages / "b.html").write_bytes(b"<p>b")
    if case == "blocked":
        (out / "b.html.txt").mkdir(parents=True)
    address = threads_client.cluster.scheduler_address
    assert brindlex.dask.main([address, f"{pages}/*.html", str(out)]) == status
    captured = capsys.readouterr()
    assert (captured.out, captured.err) == (stdout, stderr.format(pages=pages, out=out))


def opening_a_fifo(pids):
    """The pids among `pids` one of whose threads waits in the open of a
    FIFO for a writer: a worker that has started to read the FIFO page
    (nothing else in a worker opens a FIFO)."""
    waiting = []
    for pid in pids:
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/wchan", encoding="ascii") as wchan:
                    if wchan.read() == "wait_for_partner":
                        waiting.append(pid)
                        break
        except OSError:
            continue
    return waiting


def wait_for(what, check):
    deadline = time.monotonic() + DEADLINE_S
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"gave up waiting for {what}")


@pytest.mark.slow
def test_worker_killed_mid_task_leaves_complete_output(processes_client, tree, tmp_path):
    """One page of the tree is a FIFO: the worker whose task reads it blocks
    there, after writing the pages before it in its batch, and is killed.
    Dask runs that task again on a worker that lives; only then is the page
    fed, and the output and the summary are checked whole: every page once."""
    root, expected = tree
    fifo = root / "generated" / "pipe.html"
    os.mkfifo(fifo)
    page = b"<h1>Fed &amp; piped</h1><p>after the kill"
    try:
        listed = list(expected)
        listed.insert(len(listed) // 2, fifo)
        result = {}
        out = tmp_path / "out"
        run = threading.Thread(target=lambda: result.update(summary=brindlex.dask.convert(
            listed, out, processes_client, batch_pages=4)))
        run.start()

        workers = set(processes_client.run(os.getpid).values())
        reader = wait_for("a worker reading the FIFO", lambda: opening_a_fifo(workers))[0]
        # Killed at once: it most often still holds results of batches it
        # finished that convert() has yet to take. Those are lost with it,
        # and Dask runs their tasks again too.
        # The FIFO is fed only once the killed worker has exited. Until then
        # it still counts as the FIFO's reader (woken by the signal, it has
        # yet to run to leave the open), so a writer's open succeeds and its
        # page is lost with the process, and the retried task then waits for
        # a writer for good. Once it has exited, the FIFO's one reader is the
        # retried task.
        exit_of_reader = os.pidfd_open(reader)
        try:
            os.kill(reader, signal.SIGKILL)
            wait_for("the killed worker to exit",
                     lambda: select.select([exit_of_reader], [], [], 0)[0])
        finally:
            os.close(exit_of_reader)

        def open_for_writing():  # succeeds once the retried task reads the FIFO
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
                return None
        fd = wait_for("the retried task to open the FIFO", open_for_writing)
        fcntl.fcntl(fd, fcntl.F_SETFL, 0)
        os.write(fd, page)
        os.close(fd)
        run.join(DEADLINE_S)
        assert not run.is_alive()
    finally:
        fifo.unlink()

    plain = tmp_path / "pipe.html"
    plain.write_bytes(page)
    expected = {**expected, fifo: program_text(plain)}
    summary = result["summary"]
    assert (summary.pages, summary.failures) == (len(expected), [])
    assert summary.bytes_out == sum(len(text) for text in expected.values())
    assert_converted(root, expected, out)
    assert reader not in set(processes_client.run(os.getpid).values())
