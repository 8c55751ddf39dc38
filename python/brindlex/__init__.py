# SPDX-License-Identifier: MIT
"""brindlex: HTML to plain text, byte for byte.

    >>> import brindlex
    >>> brindlex.strip_markup(b"<h1>Fish &amp; Chips</h1><p>Hot.</p>")
    b'\\r\\nFish & Chips\\r\\nHot.'

brindlex.dask converts a corpus of pages on a Dask cluster.
"""

from brindlex._strip import __version__, max_text_length, strip_markup

__all__ = ["strip_markup", "max_text_length", "__version__"]
