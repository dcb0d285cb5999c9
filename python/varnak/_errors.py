# SPDX-License-Identifier: MIT
"""The binding's exceptions. Every message ends with the library's own
sentence for the result code (ixResultText) and the code's name."""

from __future__ import annotations

from ._native import CODE_NAMES, IX_FAILURE, result_text


class Error(Exception):
    """A call of libvarnak failed. `call` names the operation, `code` is the
    C result code (IX_...) the library answered, or would have answered for
    an argument the binding refused before calling it."""

    def __init__(self, call: str, code: int, detail: str = "") -> None:
        self.call = call
        self.code = code
        self.detail = detail
        text = "%s (%s)" % (result_text(code), CODE_NAMES.get(code, str(code)))
        super().__init__("%s: %s%s" % (call, detail + ". " if detail else "", text))


class NoSuchIndex(Error):
    """No index of that name exists, or the index was dropped."""


class IndexExists(Error):
    """create(): an index of that name exists already."""


class DuplicatePayload(Error):
    """insert(..., duplicate_ok=False): a stored payload of the key begins
    with the new payload (the library's duplicate rule)."""


class LimitExceeded(Error, ValueError):
    """A name, key or payload is longer than the library takes (15, 127 and
    255 bytes); the message states the limit. Checked before any call."""

    def __init__(self, call: str, what: str, length: int, limit: int) -> None:
        self.limit = limit
        super().__init__(call, IX_FAILURE,
                         "the %s is %d bytes long, over the limit of %d bytes"
                         % (what, length, limit))


class IndexFull(Error):
    """The index (or the registry of indexes) has no room left, or memory for
    a new one could not be reserved."""


class TransactionError(Error):
    """A transaction that has ended was used, or an open transaction keeps an
    index from being dropped."""


class IndexClosed(Error, ValueError):
    """An Index or a scan was used after close()."""


# The name of the binding's single exception before the hierarchy existed.
VarnakError = Error
