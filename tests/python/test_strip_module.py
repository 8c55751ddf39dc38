# SPDX-License-Identifier: MIT
"""brindlex.strip_markup: the program's text, from any bytes-like input; its
errors; several threads at once."""

import array
import subprocess
import sys
import threading

import pytest

import brindlex
from conftest import GOLDEN_PAGES, program_text

RUST_PAGE = next(p for p in GOLDEN_PAGES if p.stem == "rust-book-start")


@pytest.mark.parametrize("page", GOLDEN_PAGES, ids=lambda p: p.stem)
def test_golden_page_gives_the_programs_bytes(page):
    text = brindlex.strip_markup(page.read_bytes())
    assert type(text) is bytes
    assert text == page.with_suffix(".txt").read_bytes()
    assert text == program_text(page)


@pytest.mark.parametrize(
    "wrap",
    [
        bytes,
        bytearray,
        memoryview,
        lambda b: memoryview(bytearray(b)),
        lambda b: array.array("B", b),
        lambda b: memoryview(b"<p>" + b + b"</p>")[3:-4],  # a slice of a larger buffer
    ],
    ids=["bytes", "bytearray", "memoryview", "memoryview-of-bytearray", "array", "slice"],
)
def test_every_bytes_like_input_gives_the_same_text(wrap):
    data = RUST_PAGE.read_bytes()
    assert brindlex.strip_markup(wrap(data)) == RUST_PAGE.with_suffix(".txt").read_bytes()


def test_empty_document_gives_empty_text():
    assert brindlex.strip_markup(b"") == b""


@pytest.mark.parametrize(
    "data",
    ["<p>text</p>", None, 42, [60, 112, 62], object(), memoryview(b"<p>a</p>")[::2]],
    ids=["str", "None", "int", "list", "object", "strided-memoryview"],
)
def test_what_is_not_bytes_like_raises_type_error(data):
    with pytest.raises(TypeError):
        brindlex.strip_markup(data)


def test_text_over_the_limit_raises_value_error_and_at_the_limit_does_not():
    document = b"<p>Fish &amp; Chips</p>"
    text = b"\r\nFish & Chips\r\n"
    assert brindlex.strip_markup(document) == text
    assert brindlex.strip_markup(document, max_length=len(text)) == text
    with pytest.raises(ValueError):
        brindlex.strip_markup(document, max_length=len(text) - 1)


@pytest.mark.parametrize("max_length", [-1, brindlex.max_text_length + 1])
def test_limit_outside_its_range_raises_value_error(max_length):
    with pytest.raises(ValueError):
        brindlex.strip_markup(b"<p>a", max_length=max_length)


# In a process of its own whose address space is capped a little above what
# it uses, so that the copy of an 8 MiB document, or its text, cannot be had;
# with the cap lifted the same call succeeds.
MEMORY_SCRIPT = r"""
import resource, sys
import brindlex
page = b"<p>" + b"x" * (8 << 20)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (used + int(sys.argv[1]) * 2**20, hard))
try:
    brindlex.strip_markup(page)
    print("no MemoryError")
except MemoryError:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("ok" if brindlex.strip_markup(page) == b"\r\n" + page[3:] else "wrong text")
"""


@pytest.mark.parametrize("headroom_mib", [2, 12], ids=["no-copy", "no-text"])
def test_want_of_memory_raises_memory_error(headroom_mib):
    run = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT, str(headroom_mib)],
        capture_output=True, text=True, timeout=60, check=False,
    )
    assert (run.stdout, run.returncode) == ("ok\n", 0), run.stderr


def test_four_threads_on_one_large_page_each_get_its_text(large_page):
    page, expected = large_page
    start = threading.Barrier(4)
    texts = [None] * 4

    def convert(slot):
        start.wait()
        texts[slot] = brindlex.strip_markup(page)

    threads = [threading.Thread(target=convert, args=(slot,)) for slot in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert all(text == expected for text in texts)
