# SPDX-License-Identifier: MIT
"""Plain str code, as a host writes it with the binding: `mypy --strict`
must pass on it with no annotation or cast for the binding's sake
(tests/typecheck.py checks that), and it runs (tests/test_typing.py)."""

from typing import Dict, List, Optional, Tuple

import varnak


def load(book: "varnak.Index[str, str]", entries: Dict[str, str]) -> int:
    added = 0
    for name, number in entries.items():
        if book.insert(name, number):
            added += 1
    return added


def lookup(book: "varnak.Index[str, str]", name: str) -> str:
    number = book.get(name)
    return number if number is not None else "-"


def phonebook() -> List[str]:
    lines: List[str] = []
    varnak.create("typed-book", varnak.KEY_STRING)
    with varnak.Index("typed-book", varnak.KEY_STRING) as book:
        load(book, {"ada": "555-0100", "linus": "555-0123"})
        first: str = book["ada"]
        lines.append(first + " " + lookup(book, "grace"))
        names: List[str] = list(book)
        lines.append(",".join(name.upper() for name in names))
        pairs: List[Tuple[str, str]] = list(book.scan(start="b"))
        lines.extend(key + "=" + payload for key, payload in pairs)
        with varnak.Transaction() as txn:
            book.insert("grace", "555-0142", txn)
            mine: List[str] = book.values("grace", txn)
            lines.append(mine[0])
        everything: List[str] = list(book.values())
        lines.append("%d keys, %d payloads" % (len(book), len(everything)))
        raw: Optional[bytes] = book.get(b"ada")  # bytes in, bytes out
        lines.append(repr(raw))
    opened = varnak.Index("typed-book")  # the key type is the library's
    payload: Optional[str] = opened.get("linus")
    lines.append(str(payload))
    opened.close()
    varnak.drop("typed-book")
    return lines


def events() -> List[str]:
    varnak.create("typed-events", varnak.KEY_INT64)
    with varnak.Index("typed-events", varnak.KEY_INT64) as log:
        for t in (30, -5, 10):
            log.insert(t, "event %d" % t)
        latest: int = max(log.keys())
        lines = ["%d: %s" % (t, what) for t, what in log.items()]
        lines.append(str(latest + 1))
    varnak.drop("typed-events")
    return lines


def main() -> List[str]:
    return phonebook() + events()


if __name__ == "__main__":
    print("\n".join(main()))
