# SPDX-License-Identifier: MIT
"""A tree of pages for the cluster tests: the golden pages in nested
directories, and generated pages (seeded, so every run makes the same)
that mix what the engine handles: block and inline tags, entities,
comments, scripts, every kind of line end, NUL and high bytes. A few are
large, so that a page is more than one read or write.

    python3 page_tree.py GOLDEN_DIR TREE_DIR     writes the tree
"""

import random
import shutil
import sys
from pathlib import Path

PIECES = [
    b"<p>", b"</p>", b"<div class='a'>", b"<br>", b"<BR/>", b"<h2>", b"</h2>", b"<li>",
    b"<b>", b"</b>", b"<a href=\"x>y\">", b"</a>", b"&amp;", b"&lt;", b"&gt;", b"&nbsp;",
    b"&quot;", b"&copy;", b"&amp;lt;", b"&bogus;", b"<!-- c -->", b"<!--", b"-->",
    b"<script>if (a < b) x();</script>", b"<SCRIPT>", b"</script>", b"\r\n", b"\n",
    b"\r", b"   ", b"\t", b"\x00", b"\xc3\xa9", b"\xff", b"<", b">", b"\"", b"'",
]
WORDS = [b"fish ", b"chips ", b"plain ", b"text ", b"brindlex ", b"byte ", b"page ", b"corpus "]


def generated_page(rng, size):
    """About `size` bytes: markup pieces four times in ten, words otherwise."""
    choices = PIECES + WORDS
    weights = [0.4 / len(PIECES)] * len(PIECES) + [0.6 / len(WORDS)] * len(WORDS)
    return b"".join(rng.choices(choices, weights, k=size // 5 + 1))[:size]


def write_tree(golden_dir, tree):
    """Writes the tree under `tree` and returns the paths of its pages."""
    rng = random.Random(23)
    pages = []
    for n, golden in enumerate(sorted(Path(golden_dir).glob("*.html"))):
        target = Path(tree, "golden", f"set{n % 3}", golden.name)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(golden, target)
        pages.append(target)
    for n in range(60):
        size = 1_000_000 if n % 20 == 7 else rng.randrange(0, 20_000)
        target = Path(tree, "generated", f"d{n % 4}", f"e{n % 2}", f"page{n:02}.html")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(generated_page(rng, size))
        pages.append(target)
    return pages


if __name__ == "__main__":
    write_tree(sys.argv[1], sys.argv[2])
