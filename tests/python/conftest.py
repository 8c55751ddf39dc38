# SPDX-License-Identifier: MIT
"""What the Python tests share: the program, the golden pages, and the
program's print of a page, against which the module is checked."""

import os
import subprocess
from pathlib import Path

import pytest

PROGRAM = os.environ["BRINDLEX_PROGRAM"]
GOLDEN_DIR = Path(os.environ["BRINDLEX_GOLDEN_DIR"])
GOLDEN_PAGES = sorted(GOLDEN_DIR.glob("*.html"))


def program_text(path):
    """`brindlex PATH`'s standard output less the CR LF it prints after the
    text: the text itself."""
    run = subprocess.run([PROGRAM, str(path)], capture_output=True, timeout=60, check=False)
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith(b"\r\n")
    return run.stdout[:-2]


@pytest.fixture(name="large_page", scope="session")
def fixture_large_page(tmp_path_factory):
    """An 8 MiB page made of the golden pages, and the program's text of it."""
    golden = b"".join(page.read_bytes() for page in GOLDEN_PAGES)
    page = (golden * (8 * 2**20 // len(golden) + 1))[: 8 * 2**20]
    path = tmp_path_factory.mktemp("large") / "large.html"
    path.write_bytes(page)
    return page, program_text(path)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: starts worker processes (ctest label slow; pytest -m slow)")
