# SPDX-License-Identifier: MIT
"""Mistakes the types must catch: tests/typecheck.py requires an error
from `mypy --strict` on each line that ends in an error comment, and on no
other. Never run."""

import varnak

book = varnak.Index("book", varnak.KEY_STRING)
ints = varnak.Index("ints", varnak.KEY_INT32)
binary = varnak.Index("book", varnak.KEY_STRING, binary=True)

a: str = book.get("ada")  # error (it may be None)
b: bytes = book["ada"]  # error (str keys give str)
c: str = book[b"ada"]  # error (bytes keys give bytes)
d = ints.get("1")  # error (an int index takes ints)
ints.insert(b"1", "p")  # error
e = ints.scan("a")  # error
f: str = next(iter(ints))  # error (its keys are ints)
g: str = binary["ada"]  # error (binary=True gives bytes)
h: int = len(book.values("ada"))
i: str = book.values("ada")  # error (a list)
j = book.scan(1)  # error
k: str = next(iter(book.items()))  # error (pairs)
