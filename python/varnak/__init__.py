# SPDX-License-Identifier: MIT
"""A thin ctypes binding of libvarnak's C interface (standard library only).

The library is loaded when this module is imported: the file named by the
environment variable VARNAK_LIBRARY when it is set, otherwise whatever the
system's loader finds under the library's name (libvarnak.so.1, then
libvarnak.so; LD_LIBRARY_PATH, the loader cache and the system directories).

    import varnak

    varnak.create("phonebook", varnak.KEY_STRING)
    with varnak.Index("phonebook", varnak.KEY_STRING) as book:
        book.insert("ada", "555-0100")             # readable by all at once
        with varnak.Transaction() as txn:          # commits at the end,
            book.insert("linus", "555-0123", txn)  # aborts on an exception
        book.get("ada")                            # '555-0100'
        list(book.scan(start="ada"))  # [('ada', '555-0100'), ('linus', '555-0123')]
    varnak.drop("phonebook")

The calls keep the C semantics (see the README and varnak.h): removals take
effect at once, a scan is not a snapshot, integers order 0 .. max and then
min .. -1, strings byte by byte with a prefix first, and an insertion is
refused when a stored payload of the key begins with the new one.

Results map onto Python as follows. An outcome the host expects in normal use
is a return value: get gives None for IX_NOT_FOUND, insert and delete give
False for IX_DUPLICATE and IX_NOT_FOUND, a scan ends at IX_END. Anything else
(IX_NO_INDEX, IX_INDEX_EXISTS, IX_FAILURE, ...) raises VarnakError, whose
`code` is the C result code.

Strings (names, string keys, payloads) may be str, encoded as UTF-8, or
bytes; the limits of 15, 127 and 255 count bytes. A longer value is passed on
and the library answers with its own result code. Values read back are str,
decoded as UTF-8 with the "surrogateescape" handler, so arbitrary bytes
survive a round trip. A NUL inside a value raises ValueError: the C interface
could not see past it.

Threads: ctypes releases the GIL during each call, so the C rules apply as
they are. An Index (it holds a scan position) and a Transaction are used by
one thread at a time; open one Index per thread. drop() must not overlap any
call on that index.
"""

import ctypes
import ctypes.util
import os
import sys

__all__ = [
    "KEY_INT32", "KEY_INT64", "KEY_STRING",
    "IX_OK", "IX_NO_INDEX", "IX_INDEX_EXISTS", "IX_END", "IX_NOT_FOUND",
    "IX_NO_TXN", "IX_DUPLICATE", "IX_FAILURE",
    "MAX_NAME", "MAX_STRING_KEY", "MAX_PAYLOAD",
    "VarnakError", "Key", "Record", "library_path",
    "create", "drop", "Index", "Transaction",
]

# ---- constants of varnak.h ------------------------------------------------

KEY_INT32 = 0
KEY_INT64 = 1
KEY_STRING = 2

IX_OK = 0
IX_NO_INDEX = 1
IX_INDEX_EXISTS = 2
IX_END = 3
IX_NOT_FOUND = 4
IX_NO_TXN = 6
IX_DUPLICATE = 7
IX_FAILURE = 10

MAX_NAME = 15
MAX_STRING_KEY = 127
MAX_PAYLOAD = 255

_CODE_NAMES = {
    IX_OK: "IX_OK", IX_NO_INDEX: "IX_NO_INDEX", IX_INDEX_EXISTS: "IX_INDEX_EXISTS",
    IX_END: "IX_END", IX_NOT_FOUND: "IX_NOT_FOUND", IX_NO_TXN: "IX_NO_TXN",
    IX_DUPLICATE: "IX_DUPLICATE", IX_FAILURE: "IX_FAILURE",
}

_INT_RANGES = {
    KEY_INT32: (-(1 << 31), (1 << 31) - 1),
    KEY_INT64: (-(1 << 63), (1 << 63) - 1),
}


class VarnakError(Exception):
    """A call answered a result code the binding does not turn into a value."""

    def __init__(self, call, code):
        self.call = call
        self.code = code
        super().__init__("%s: %s (%d)" % (call, _CODE_NAMES.get(code, "unknown"), code))


# ---- the C records, mirrored exactly ---------------------------------------
# Key: int32 type, 4 bytes of padding, then the 8-aligned union of 136 bytes
# (int32, int64, char[129]) at offset 8: 144 bytes. Record: Key, then
# char[256] at offset 144: 400 bytes. The C99 consumer program checks the
# same numbers against the installed header.

class _KeyValue(ctypes.Union):
    _fields_ = [
        ("int32Value", ctypes.c_int32),
        ("int64Value", ctypes.c_int64),
        ("stringValue", ctypes.c_char * 129),
    ]


class Key(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("value", _KeyValue)]


class Record(ctypes.Structure):
    _fields_ = [("key", Key), ("payload", ctypes.c_char * 256)]


class _IndexHandle(ctypes.Structure):  # opaque
    pass


class _TxnHandle(ctypes.Structure):  # opaque
    pass


_IndexP = ctypes.POINTER(_IndexHandle)
_TxnP = ctypes.POINTER(_TxnHandle)

# ---- loading -----------------------------------------------------------------


def _load():
    path = os.environ.get("VARNAK_LIBRARY")
    if path:
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            raise ImportError("VARNAK_LIBRARY=%s cannot be loaded: %s" % (path, e)) from e
    if sys.platform == "darwin":
        names = ["libvarnakOSX.so", "libvarnak.1.dylib", "libvarnak.dylib"]
    else:
        names = ["libvarnak.so.1", "libvarnak.so"]
    errors = []
    for name in names:
        try:
            return ctypes.CDLL(name), name
        except OSError as e:
            errors.append(str(e))
    found = ctypes.util.find_library("varnak")  # slower: may run ldconfig or cc
    if found:
        try:
            return ctypes.CDLL(found), found
        except OSError as e:
            errors.append(str(e))
    raise ImportError("libvarnak not found by the system's loader (set VARNAK_LIBRARY "
                      "to its path): " + "; ".join(errors))


_lib, library_path = _load()


def _bind(name, *argtypes):
    f = getattr(_lib, name)
    f.argtypes = list(argtypes)
    f.restype = ctypes.c_int32
    return f


_create = _bind("create", ctypes.c_int32, ctypes.c_char_p)
_drop = _bind("drop", ctypes.c_char_p)
_openIndex = _bind("openIndex", ctypes.c_char_p, ctypes.POINTER(_IndexP))
_closeIndex = _bind("closeIndex", _IndexP)
_beginTransaction = _bind("beginTransaction", ctypes.POINTER(_TxnP))
_commitTransaction = _bind("commitTransaction", _TxnP)
_abortTransaction = _bind("abortTransaction", _TxnP)
_get = _bind("get", _IndexP, _TxnP, ctypes.POINTER(Record))
_getNext = _bind("getNext", _IndexP, _TxnP, ctypes.POINTER(Record))
_insertRecord = _bind("insertRecord", _IndexP, _TxnP, ctypes.POINTER(Key), ctypes.c_char_p)
_deleteRecord = _bind("deleteRecord", _IndexP, _TxnP, ctypes.POINTER(Record))

# ---- conversions ------------------------------------------------------------------


def _encode(value, what):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    elif not isinstance(value, (bytes, bytearray)):
        raise TypeError("%s must be str or bytes, not %s" % (what, type(value).__name__))
    value = bytes(value)
    if b"\0" in value:
        raise ValueError("%s contains a NUL character" % what)
    return value


def _decode(raw):
    return raw.decode("utf-8", "surrogateescape")


def _fill(struct, offset, size, data):
    """Copies data into the char[size] at `offset` inside a ctypes structure,
    NUL-terminated when there is room.

    A value that fills the whole array is left without its NUL, exactly as
    an over-long C string reaches the library, which then refuses it with
    its documented code; the library never reads past the array. (ctypes
    reads such fields back as bytes, so they are written by address.)"""
    n = min(len(data), size)
    base = ctypes.addressof(struct) + offset
    ctypes.memmove(base, data, n)
    if n < size:
        ctypes.memset(base + n, 0, 1)


_STRING_KEY_AT = Key.value.offset + _KeyValue.stringValue.offset
_STRING_KEY_SIZE = _KeyValue.stringValue.size
_PAYLOAD_AT = Record.payload.offset
_PAYLOAD_SIZE = Record.payload.size


def _check(call, rc, *accepted):
    if rc not in accepted:
        raise VarnakError(call, rc)
    return rc


# ---- indexes ----------------------------------------------------------------------------


def create(name, key_type):
    """Creates an empty index. Raises VarnakError: IX_INDEX_EXISTS when the
    name is taken, IX_FAILURE for a name over 15 bytes or no memory."""
    _check("create", _create(int(key_type), _encode(name, "name")), IX_OK)


def drop(name):
    """Drops an index and all of its records at once. Raises VarnakError
    (IX_FAILURE) when there is no such index or a transaction is still
    registered with it. Indexes opened on it may afterwards only be closed."""
    _check("drop", _drop(_encode(name, "name")), IX_OK)


class Transaction:
    """A transaction, begun when the object is made.

    As a context manager it commits when the block ends normally and aborts
    when the block raises. commit() and abort() end it explicitly; after
    either, the object refuses further use. An open transaction that is
    garbage-collected is aborted, so that it does not stay registered.
    """

    def __init__(self):
        handle = _TxnP()
        _check("beginTransaction", _beginTransaction(ctypes.byref(handle)), IX_OK)
        self._handle = handle

    @property
    def open(self):
        return self._handle is not None

    def _take(self):
        if self._handle is None:
            raise VarnakError("transaction already ended", IX_NO_TXN)
        handle, self._handle = self._handle, None
        return handle

    def commit(self):
        _check("commitTransaction", _commitTransaction(self._take()), IX_OK)

    def abort(self):
        _check("abortTransaction", _abortTransaction(self._take()), IX_OK)

    def _as_arg(self):
        if self._handle is None:
            raise VarnakError("transaction already ended", IX_NO_TXN)
        return self._handle

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if self._handle is not None:
            if exc_type is None:
                self.commit()
            else:
                self.abort()
        return False

    def __del__(self, _abort=_abortTransaction):
        # The default argument keeps the function at interpreter shutdown.
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            _abort(handle)


def _txn_arg(txn):
    if txn is None:
        return None
    if not isinstance(txn, Transaction):
        raise TypeError("txn must be a Transaction or None")
    return txn._as_arg()


class Index:
    """A handle on an index: Index(name, key_type) opens it.

    key_type must be the one the index was created with (the C interface does
    not report it); it decides how keys are written and read back. The handle
    holds a scan position: get() sets it, scan() and next() move it on.
    close() (or the end of a with block) releases the handle; the index
    itself stays until drop().
    """

    def __init__(self, name, key_type):
        if key_type not in (KEY_INT32, KEY_INT64, KEY_STRING):
            raise ValueError("key_type must be KEY_INT32, KEY_INT64 or KEY_STRING")
        handle = _IndexP()
        _check("openIndex", _openIndex(_encode(name, "name"), ctypes.byref(handle)), IX_OK)
        self._handle = handle
        self.name = name
        self.key_type = key_type

    # -- handle life --

    def close(self):
        if self._handle is not None:
            handle, self._handle = self._handle, None
            _check("closeIndex", _closeIndex(handle), IX_OK)

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False

    def __del__(self, _close=_closeIndex):
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            _close(handle)

    def _h(self):
        if self._handle is None:
            raise ValueError("the index handle is closed")
        return self._handle

    # -- keys --

    def _set_key(self, key, value):
        if self.key_type == KEY_STRING:
            _fill(key, _STRING_KEY_AT, _STRING_KEY_SIZE, _encode(value, "key"))
            return
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("an integer key must be int, not %s" % type(value).__name__)
        lo, hi = _INT_RANGES[self.key_type]
        if not lo <= value <= hi:
            raise OverflowError("key %d is out of range for this key type" % value)
        if self.key_type == KEY_INT32:
            key.value.int32Value = value
        else:
            key.value.int64Value = value

    def _get_key(self, key):
        if self.key_type == KEY_STRING:
            return _decode(key.value.stringValue)
        if self.key_type == KEY_INT32:
            return key.value.int32Value
        return key.value.int64Value

    def _record(self, key, payload=b""):
        r = Record()
        self._set_key(r.key, key)
        _fill(r, _PAYLOAD_AT, _PAYLOAD_SIZE, _encode(payload, "payload"))
        return r

    # -- records --

    def insert(self, key, payload, txn=None):
        """Appends payload to key's list. True when added; False (IX_DUPLICATE)
        when a stored payload of the key begins with it, visible or not.
        Raises VarnakError (IX_FAILURE) for a key over 127 or a payload over
        255 bytes, or a full index."""
        k = Key()
        self._set_key(k, key)
        rc = _check("insertRecord",
                    _insertRecord(self._h(), _txn_arg(txn), ctypes.byref(k),
                                  _encode(payload, "payload")),
                    IX_OK, IX_DUPLICATE)
        return rc == IX_OK

    def get(self, key, txn=None):
        """The first payload of key the caller may read, or None. Positions
        the scan: next() goes on behind the payload found, or after a miss
        at the key or the next greater one."""
        found = self._get(key, txn)
        return found[1] if found else None

    def _get(self, key, txn):
        r = self._record(key)
        rc = _check("get", _get(self._h(), _txn_arg(txn), ctypes.byref(r)),
                    IX_OK, IX_NOT_FOUND)
        return (self._get_key(r.key), _decode(r.payload)) if rc == IX_OK else None

    def delete(self, key, payload="", txn=None):
        """Removes the first payload of key that begins with payload; within
        a transaction the empty payload removes all of the key's payloads
        (or none). The removal is seen by every reader at once. True when
        something was removed, False (IX_NOT_FOUND) otherwise."""
        r = self._record(key, payload)
        rc = _check("deleteRecord", _deleteRecord(self._h(), _txn_arg(txn), ctypes.byref(r)),
                    IX_OK, IX_NOT_FOUND)
        return rc == IX_OK

    # -- scans --

    def next(self, txn=None):
        """The next readable (key, payload) pair from the handle's position,
        or None at IX_END."""
        r = Record()
        rc = _check("getNext", _getNext(self._h(), _txn_arg(txn), ctypes.byref(r)),
                    IX_OK, IX_END)
        if rc == IX_END:
            return None
        return self._get_key(r.key), _decode(r.payload)

    def scan(self, txn=None, start=None):
        """An iterator over (key, payload) pairs in key order, calling getNext
        once per pair, from the handle's current position (the smallest key
        on a fresh handle). With start, it first does get(start): the pair
        found there, if any, comes first, then the pairs after it.

        The scan is not a snapshot: each step sees the index as it is then.
        Within a transaction the C rule holds as it is: a getNext of a
        transaction not yet registered with the index (no insertion that
        added, no removal and no getNext of it there yet) starts over at the
        smallest key, even right after get(start). Register it first when
        that matters, for instance with one next(txn) call."""
        if start is not None:
            found = self._get(start, txn)
            if found is not None:
                yield found
        while True:
            pair = self.next(txn)
            if pair is None:
                return
            yield pair
