# SPDX-License-Identifier: MIT
"""The binding's exceptions. Every message carries the library's own
sentence for the result code (ixResultText) and the code's name, then the
library's reason for it (ixLastFailure, ixFailureText) when there is one."""

from __future__ import annotations

from ._native import (CODE_NAMES, IX_FAILURE, IXF_KEY_TOO_LONG, IXF_NAME_TOO_LONG, IXF_NONE,
                      IXF_PAYLOAD_TOO_LONG, failure_text, result_text)


class Error(Exception):
    """A call of libvarnak failed. `call` names the operation, `code` is the
    C result code (IX_...) the library answered, or would have answered for
    an argument the binding refused before calling it, and `reason` why
    (a varnak.Failure, the library's ixLastFailure; Failure.NONE when the
    binding refused the call on grounds of its own)."""

    def __init__(self, call: str, code: int, detail: str = "", reason: int = IXF_NONE) -> None:
        self.call = call
        self.code = code
        self.detail = detail
        self.reason = reason
        text = "%s (%s)" % (result_text(code), CODE_NAMES.get(code, str(code)))
        if reason != IXF_NONE:
            text += " " + failure_text(reason)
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
                         % (what, length, limit), _LIMIT_REASONS.get(what, IXF_NONE))


_LIMIT_REASONS = {"name": IXF_NAME_TOO_LONG, "key": IXF_KEY_TOO_LONG, "start": IXF_KEY_TOO_LONG,
                  "prefix": IXF_KEY_TOO_LONG, "payload": IXF_PAYLOAD_TOO_LONG}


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
