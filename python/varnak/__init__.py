# SPDX-License-Identifier: MIT
"""Python binding of libvarnak: named, typed, in-memory indexes with
transactions, over the library's C interface with ctypes (standard library
only).

    import varnak

    varnak.create("phonebook", varnak.KEY_STRING)
    with varnak.Index("phonebook") as book:
        book.insert("ada", "555-0100")             # readable by all at once
        with varnak.Transaction() as txn:          # commits at the end,
            book.insert("linus", "555-0123", txn)  # aborts on an exception
        book["ada"]                                # '555-0100'
        list(book.scan(start="b"))                 # [('linus', '555-0123')]
    varnak.drop("phonebook")

Finding the library: the file named by VARNAK_LIBRARY when it is set, else a
copy of libvarnak.so.1 in this package's directory, else the system's loader
(LD_LIBRARY_PATH, the ldconfig cache, the system directories). The import
fails with ImportError naming each place it tried, and when the library's
major version (varnakVersion()) differs from __version__.

Semantics are the C library's (see varnak.h) except where this binding says
otherwise: removals take effect at once, a scan is not a snapshot, string
keys order byte by byte with a prefix first, and an insertion is refused when
a stored payload of the key begins with the new one. Each scan() has its own
handle on the index, and integer keys scan in numeric order.

Types: a name, string key or payload may be str (encoded as UTF-8, with the
"surrogateescape" handler so that any bytes round-trip) or bytes; the limits
of 15, 127 and 255 count bytes. Results come back as bytes when the caller
passed bytes (the key of get, values and [], a bound of scan) or the Index was
opened with binary=True, and as str otherwise.

Threads: ctypes releases the GIL during each C call. An Index, a scan and a
Transaction are each used by one thread at a time; open one Index per thread.
drop() must not overlap any use of that index through the binding.
"""

from __future__ import annotations

import ctypes
import enum
import threading
import weakref
from typing import Dict, List, Optional, Tuple, TypeVar, Union

from . import _native
from ._errors import (DuplicatePayload, Error, IndexClosed, IndexExists, IndexFull,
                      LimitExceeded, NoSuchIndex, TransactionError, VarnakError)
from ._native import (IX_DUPLICATE, IX_END, IX_FAILURE, IX_INDEX_EXISTS, IX_NO_INDEX,
                      IX_NO_TXN, IX_NOT_FOUND, IX_OK, KEY_AT, MAX_NAME, MAX_PAYLOAD,
                      MAX_STRING_KEY, PAYLOAD_AT, IndexP, Key, KeyP, KeyString,
                      PayloadString, Record, TxnP, library_path, library_version)
from ._version import __version__

__all__ = [
    "__version__", "library_path", "library_version",
    "KeyType", "KEY_INT32", "KEY_INT64", "KEY_STRING",
    "IX_OK", "IX_NO_INDEX", "IX_INDEX_EXISTS", "IX_END", "IX_NOT_FOUND",
    "IX_NO_TXN", "IX_DUPLICATE", "IX_FAILURE",
    "MAX_NAME", "MAX_STRING_KEY", "MAX_PAYLOAD",
    "Error", "NoSuchIndex", "IndexExists", "DuplicatePayload", "LimitExceeded",
    "IndexFull", "TransactionError", "IndexClosed", "VarnakError",
    "Key", "Record", "result_text",
    "create", "drop", "Index", "Scan", "Transaction",
]

StrOrBytes = Union[str, bytes]
KeyArg = Union[int, str, bytes]
KeyOut = Union[int, str, bytes]
_H = TypeVar("_H", bound="_Handle")


class KeyType(enum.IntEnum):
    """The key type of an index, fixed when it is created."""
    INT32 = 0
    INT64 = 1
    STRING = 2


KEY_INT32 = KeyType.INT32
KEY_INT64 = KeyType.INT64
KEY_STRING = KeyType.STRING

_INT_RANGES = {
    KeyType.INT32: (-(1 << 31), (1 << 31) - 1),
    KeyType.INT64: (-(1 << 63), (1 << 63) - 1),
}

# The C calls on every lookup and scan step, bound once.
_c_get = _native.get
_c_getNext = _native.getNext
_c_insertRecord = _native.insertRecord
_c_deleteRecord = _native.deleteRecord
_c_openIndex = _native.openIndex
_c_closeIndex = _native.closeIndex


def result_text(code: int) -> str:
    """The library's sentence for a result code (ixResultText)."""
    return _native.result_text(code)


# ---- conversions ----------------------------------------------------------------------


def _to_bytes(value: object, what: str) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError("%s must be str or bytes, not %s" % (what, type(value).__name__))


def _limited(value: object, what: str, limit: int, call: str) -> bytes:
    """value as the bytes the library gets, refused when over `limit` or
    holding a NUL (the C interface could not see past it)."""
    data = (value.encode("utf-8", "surrogateescape") if type(value) is str
            else _to_bytes(value, what))
    if len(data) > limit:
        raise LimitExceeded(call, what, len(data), limit)
    if b"\0" in data:
        raise ValueError("%s contains a NUL byte, which the C interface cannot pass" % what)
    return data


def _as_int(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("an integer %s must be int, not %s" % (what, type(value).__name__))
    return int(value)


def _decode(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def _key_type(key_type: object) -> KeyType:
    try:
        return KeyType(key_type)
    except ValueError:
        raise ValueError("key_type must be KEY_INT32, KEY_INT64 or KEY_STRING, not %r"
                         % (key_type,)) from None


_BY_CODE = {IX_NO_INDEX: NoSuchIndex, IX_INDEX_EXISTS: IndexExists,
            IX_DUPLICATE: DuplicatePayload, IX_NO_TXN: TransactionError}


def _error(call: str, rc: int, detail: str = "", full: bool = False) -> Error:
    """The exception for result code rc of `call`. full: an IX_FAILURE of a
    call whose arguments the binding checked can only mean no room."""
    cls = IndexFull if (full and rc == IX_FAILURE) else _BY_CODE.get(rc, Error)
    return cls(call, rc, detail)


# ---- what the binding knows of indexes ------------------------------------------------
# Every handle the binding opened, by index name, so that drop() can retire
# them: a handle on a dropped index must never reach the library again. Key
# types of the indexes created here let Index(name) do without one.

_lock = threading.RLock()
_handles: Dict[bytes, "weakref.WeakSet[_Handle]"] = {}
_key_types: Dict[bytes, KeyType] = {}


def _track(obj: "_Handle") -> None:
    with _lock:
        _handles.setdefault(obj._name, weakref.WeakSet()).add(obj)


def create(name: StrOrBytes, key_type: int) -> None:
    """Creates an empty index. Raises IndexExists when the name is taken,
    LimitExceeded for a name over 15 bytes, ValueError for an unknown key
    type, IndexFull when the registry is full or memory for the index could
    not be reserved."""
    kt = _key_type(key_type)
    name_b = _limited(name, "name", MAX_NAME, "create")
    rc = _native.create(kt, name_b)
    if rc != IX_OK:
        raise _error("create", rc, "index %r" % (name,), full=True)
    with _lock:
        _key_types[name_b] = kt


def drop(name: StrOrBytes) -> None:
    """Drops an index with all of its records. Every Index and scan this
    module opened on it is closed and raises NoSuchIndex from then on. (A
    drop made by C code in the same process cannot be seen: using an Index
    on an index dropped that way is undefined, as in C.)

    Raises NoSuchIndex when there is no such index, TransactionError while
    an open transaction is registered with it (it wrote to it, or scanned
    it), LimitExceeded for a name over 15 bytes."""
    name_b = _limited(name, "name", MAX_NAME, "drop")
    rc = _native.drop(name_b)
    if rc == IX_OK:
        with _lock:
            retired = list(_handles.pop(name_b, ()))
            _key_types.pop(name_b, None)
        for obj in retired:
            obj._retire()
        return
    # IX_FAILURE has two causes left once the name is known to fit.
    probe = IndexP()
    opened = _c_openIndex(name_b, ctypes.byref(probe))
    if opened == IX_NO_INDEX:
        raise NoSuchIndex("drop", rc, "no index named %r" % (name,))
    if opened == IX_OK:
        _c_closeIndex(probe)
        raise TransactionError("drop", rc, "an open transaction is registered with index %r; "
                               "commit or abort it first" % (name,))
    raise _error("drop", rc, "index %r" % (name,))


# ---- transactions -----------------------------------------------------------------------


class Transaction:
    """A transaction, begun when the object is made.

    As a context manager it commits when the block ends normally and aborts
    when the block raises. commit() and abort() end it explicitly; after
    either, using it raises TransactionError. An open transaction that is
    garbage-collected is aborted, so that it does not stay registered.
    """

    __slots__ = ("_txn", "_registered", "__weakref__")

    def __init__(self) -> None:
        handle = TxnP()
        rc = _native.beginTransaction(ctypes.byref(handle))
        if rc != IX_OK:
            raise _error("begin", rc)
        self._txn: Optional[TxnP] = handle
        # Names of the indexes the binding knows this transaction registered
        # with (see _register).
        self._registered: set = set()

    @property
    def open(self) -> bool:
        return self._txn is not None

    def _take(self, call: str) -> TxnP:
        handle = self._txn
        if handle is None:
            raise TransactionError(call, IX_NO_TXN, "the transaction has ended")
        self._txn = None
        return handle

    def commit(self) -> None:
        rc = _native.commitTransaction(self._take("commit"))
        if rc != IX_OK:
            raise _error("commit", rc)

    def abort(self) -> None:
        rc = _native.abortTransaction(self._take("abort"))
        if rc != IX_OK:
            raise _error("abort", rc)

    def __enter__(self) -> "Transaction":
        return self

    def __exit__(self, exc_type, exc, tb) -> bool:
        if self._txn is not None:
            if exc_type is None:
                self.commit()
            else:
                self.abort()
        return False

    def __del__(self, _abort=_native.abortTransaction) -> None:
        # The default argument keeps the function at interpreter shutdown.
        handle = getattr(self, "_txn", None)
        if handle is not None:
            self._txn = None
            _abort(handle)

    def __repr__(self) -> str:
        return "<varnak.Transaction %s>" % ("open" if self._txn is not None else "ended")


def _txn_handle(txn: object, call: str) -> TxnP:
    if isinstance(txn, Transaction):
        handle = txn._txn
        if handle is not None:
            return handle
        raise TransactionError(call, IX_NO_TXN, "the transaction has ended")
    raise TypeError("txn must be a Transaction or None, not %s" % type(txn).__name__)


# ---- handles ------------------------------------------------------------------------------


class _Handle:
    """An IndexHandle of the library with its own Record buffer, and the key
    conversions of the index's key type. Index and Scan are made of it.

    The buffer and the ctypes views into it are made once, so that a call
    allocates nothing it can avoid. A closed or retired handle is None: the
    library answers IX_NO_INDEX for it, which _failure turns into the
    binding's own error, so that the calls need no check of their own."""

    __slots__ = ("name", "key_type", "binary", "_name", "_h", "_retired", "_int", "_lo",
                 "_hi", "_rec", "_recp", "_keyp", "_kint", "_kstr", "_pay", "__weakref__")

    def _attach(self, name: StrOrBytes, name_b: bytes, key_type: KeyType, binary: bool,
                call: str) -> None:
        self._h = None
        handle = IndexP()
        rc = _c_openIndex(name_b, ctypes.byref(handle))
        if rc != IX_OK:
            raise _error(call, rc, "no index named %r" % (name,) if rc == IX_NO_INDEX else "")
        self.name = name
        self.key_type = key_type
        self.binary = bool(binary)
        self._name = name_b
        self._retired = False
        self._int = key_type != KeyType.STRING
        self._lo, self._hi = _INT_RANGES.get(key_type, (0, 0))
        rec = Record()
        self._rec = rec
        self._recp = ctypes.pointer(rec)
        self._keyp = ctypes.cast(self._recp, KeyP)  # the Key is the Record's first member
        int_type = ctypes.c_int32 if key_type == KeyType.INT32 else ctypes.c_int64
        self._kint = int_type.from_buffer(rec, KEY_AT)
        self._kstr = KeyString.from_buffer(rec, KEY_AT)
        self._pay = PayloadString.from_buffer(rec, PAYLOAD_AT)
        self._h = handle
        _track(self)

    def close(self) -> None:
        """Releases the handle; closing twice is harmless."""
        self._release()

    @property
    def closed(self) -> bool:
        return self._h is None

    def __enter__(self: _H) -> _H:
        return self

    def __exit__(self, exc_type, exc, tb) -> bool:
        self.close()
        return False

    def _release(self) -> None:
        handle = self._h
        if handle is not None:
            self._h = None
            _c_closeIndex(handle)

    def _retire(self) -> None:
        """The index was dropped: the handle may only be closed."""
        if self._h is not None:
            self._retired = True
            self._release()

    def __del__(self) -> None:
        # An Index or scan forgotten while open (an abandoned for loop, say)
        # gives its handle back here. At interpreter shutdown the module's
        # globals may be gone already; the process is ending then anyway.
        try:
            if getattr(self, "_h", None) is not None:
                self._release()
        except Exception:
            pass

    def _unusable(self, call: str) -> Error:
        if self._retired:
            return NoSuchIndex(call, IX_NO_INDEX, "index %r was dropped" % (self.name,))
        return IndexClosed(call, IX_NO_INDEX, "the %s on index %r is closed"
                           % (type(self).__name__, self.name))

    def _failure(self, call: str, rc: int, full: bool = False) -> Error:
        if self._h is None:
            return self._unusable(call)
        return _error(call, rc, full=full)

    def _put_key(self, key: KeyArg, call: str) -> bool:
        """Writes key into the buffer; True when results go back as bytes."""
        if self._int:
            if type(key) is not int:
                key = _as_int(key, "key")
            if self._lo <= key <= self._hi:
                self._kint.value = key
                return self.binary
            raise OverflowError("key %d is out of range for %s" % (key, self.key_type.name))
        self._kstr.value = _limited(key, "key", MAX_STRING_KEY, call)
        return self.binary or not isinstance(key, str)

    def _raw_key(self) -> Union[int, bytes]:
        return self._kint.value if self._int else self._kstr.value


def _register(obj: _Handle, txn: Transaction, t: TxnP, call: str) -> None:
    """Registers txn with obj's index before a get positions obj's handle.

    The library's getNext, in a transaction not yet registered with the
    index, registers it and starts over at the smallest key, even right after
    a get; one getNext first, on a handle about to be positioned anyway,
    keeps a positioned scan where it was put. Transactions the binding has
    seen register (an insertion that added, a deletion, this) skip it."""
    if obj._name in txn._registered:
        return
    rc = _c_getNext(obj._h, t, obj._recp)
    if rc != IX_OK and rc != IX_END:
        raise obj._failure(call, rc, full=True)
    txn._registered.add(obj._name)


class Index(_Handle):
    """A handle on an index: Index(name) or Index(name, key_type).

    key_type may be left out for an index created through this module in
    this process; otherwise it must be the one the index was created with
    (the C interface does not report it). binary=True returns payloads (and
    string keys) as bytes even for str or integer arguments.

    get(), insert(), delete(), values(), index[key] and `key in index` work
    on single keys; scan() iterates in key order on a handle of its own.
    close() (or the end of a with block) releases the handle; the index
    itself stays until drop(). Using a closed Index raises IndexClosed, one
    whose index was dropped through varnak.drop raises NoSuchIndex.
    """

    __slots__ = ()

    def __init__(self, name: StrOrBytes, key_type: Optional[int] = None, *,
                 binary: bool = False) -> None:
        name_b = _limited(name, "name", MAX_NAME, "open")
        given = None if key_type is None else _key_type(key_type)
        with _lock:
            known = _key_types.get(name_b)
        if given is not None and known is not None and given != known:
            raise ValueError("index %r has key type %s, not %s" % (name, known.name, given.name))
        kt = given if given is not None else known
        if kt is None:
            # Open first, so that a missing index says so.
            probe = IndexP()
            rc = _c_openIndex(name_b, ctypes.byref(probe))
            if rc != IX_OK:
                raise _error("open", rc, "no index named %r" % (name,) if rc == IX_NO_INDEX else "")
            _c_closeIndex(probe)
            raise TypeError("Index(%r): give the key type; the index was not created through "
                            "varnak.create in this process" % (name,))
        self._attach(name, name_b, kt, binary, "open")

    def __repr__(self) -> str:
        state = "dropped" if self._retired else "closed" if self._h is None else "open"
        return "<varnak.Index %r %s %s>" % (self.name, self.key_type.name, state)

    # -- records --

    def get(self, key: KeyArg, txn: Optional[Transaction] = None) -> Optional[StrOrBytes]:
        """The first payload of key the caller may read, or None."""
        as_bytes = self._put_key(key, "get")
        rc = _c_get(self._h, None if txn is None else _txn_handle(txn, "get"), self._recp)
        if rc == IX_OK:
            raw = self._pay.value
            return raw if as_bytes else raw.decode("utf-8", "surrogateescape")
        if rc == IX_NOT_FOUND:
            return None
        raise self._failure("get", rc)

    def __getitem__(self, key: KeyArg) -> StrOrBytes:
        """The first payload of key; KeyError when the key has none readable."""
        found = self.get(key)
        if found is None:
            raise KeyError(key)
        return found

    def __contains__(self, key: KeyArg) -> bool:
        return self.get(key) is not None

    def values(self, key: KeyArg, txn: Optional[Transaction] = None) -> List[StrOrBytes]:
        """Every payload of key the caller may read, in insertion order ([]
        when none). Within a transaction this registers it with the index."""
        t = None
        if txn is not None:
            t = _txn_handle(txn, "values")
            _register(self, txn, t, "values")
        as_bytes = self._put_key(key, "values")
        h, recp, pay = self._h, self._recp, self._pay
        rc = _c_get(h, t, recp)
        if rc != IX_OK:
            if rc == IX_NOT_FOUND:
                return []
            raise self._failure("values", rc)
        want = self._raw_key()
        found = [pay.value]
        while True:
            rc = _c_getNext(h, t, recp)
            if rc != IX_OK:
                if rc == IX_END:
                    break
                raise self._failure("values", rc, full=t is not None)
            if self._raw_key() != want:
                break
            found.append(pay.value)
        return found if as_bytes else [_decode(p) for p in found]

    def insert(self, key: KeyArg, payload: StrOrBytes, txn: Optional[Transaction] = None, *,
               duplicate_ok: bool = True) -> bool:
        """Appends payload to key's list: True when added. When a stored
        payload of the key begins with it (visible to the caller or not),
        nothing is added and the result is False, or DuplicatePayload is
        raised with duplicate_ok=False. Raises LimitExceeded for a key over
        127 or a payload over 255 bytes, IndexFull when the index is full."""
        self._put_key(key, "insert")
        data = _limited(payload, "payload", MAX_PAYLOAD, "insert")
        t = None if txn is None else _txn_handle(txn, "insert")
        rc = _c_insertRecord(self._h, t, self._keyp, data)
        if rc == IX_OK:
            if t is not None:
                txn._registered.add(self._name)
            return True
        if rc == IX_DUPLICATE and duplicate_ok:
            return False
        raise self._failure("insert", rc, full=True)

    def delete(self, key: KeyArg, payload: StrOrBytes = "",
               txn: Optional[Transaction] = None) -> bool:
        """Removes the first payload of key that begins with payload (the
        empty payload: the first one); within a transaction the empty payload
        removes all of the key's payloads, or none. The removal is seen by
        every reader at once. True when something was removed, else False."""
        self._put_key(key, "delete")
        self._pay.value = _limited(payload, "payload", MAX_PAYLOAD, "delete")
        t = None if txn is None else _txn_handle(txn, "delete")
        rc = _c_deleteRecord(self._h, t, self._recp)
        if t is not None and (rc == IX_OK or rc == IX_NOT_FOUND):
            txn._registered.add(self._name)
        if rc == IX_OK:
            return True
        if rc == IX_NOT_FOUND:
            return False
        raise self._failure("delete", rc, full=True)

    # -- scans --

    def scan(self, start: Optional[KeyArg] = None, stop: Optional[KeyArg] = None, *,
             prefix: Optional[StrOrBytes] = None,
             txn: Optional[Transaction] = None) -> "Scan":
        """An iterator over (key, payload) pairs in key order, and within a
        key in insertion order, from start (inclusive; the smallest key when
        None) to stop (exclusive; the end when None). prefix, for string
        keys, keeps the keys that begin with it.

        Each scan has its own handle on the index: lookups and other scans
        never move it. It is not a snapshot: each step sees the index as it
        is then. Integer keys come in numeric order (the library orders
        0 .. max before min .. -1; a range across zero is read as two).
        String keys come byte by byte, a prefix first. Within a transaction
        the scan registers it with the index.

        The scan releases its handle when it ends, on close() or at the end
        of a with block, and when it is garbage-collected unfinished."""
        return Scan(self, start, stop, prefix, txn)


def _int_segments(start, stop, lo: int, hi: int) -> List[Tuple[int, Optional[int], None]]:
    """The library's ranges that cover [start, stop) in numeric order: the
    negative part first (it follows the positive keys in the library's
    order), then the rest."""
    s = lo if start is None else max(_as_int(start, "start"), lo)
    e = None if stop is None else _as_int(stop, "stop")
    if e is not None and e > hi:
        e = None
    if s > hi or (e is not None and e <= s):
        return []
    segments: List[Tuple[int, Optional[int], None]] = []
    if s < 0:
        segments.append((s, 0 if e is None or e > 0 else e, None))
    if e is None or e > 0:
        segments.append((max(s, 0), e, None))
    return segments


def _string_segments(start, stop, prefix, call: str):
    given = [v for v in (start, stop, prefix) if v is not None]
    kinds = {isinstance(v, str) for v in given}
    if len(kinds) > 1:
        raise TypeError("scan bounds must be all str or all bytes")
    s = b"" if start is None else _limited(start, "start", MAX_STRING_KEY, call)
    e = None if stop is None else _to_bytes(stop, "stop")
    p = None if prefix is None else _limited(prefix, "prefix", MAX_STRING_KEY, call)
    if p is not None and p > s:
        s = p
    as_bytes = kinds == {False}
    if e is not None and e <= s:
        return [], as_bytes
    return [(s, e, p)], as_bytes


class Scan(_Handle):
    """The iterator Index.scan() returns; a context manager that closes it."""

    __slots__ = ("_txn", "_segments", "_segment", "_bytes")

    def __init__(self, index: Index, start, stop, prefix, txn: Optional[Transaction]) -> None:
        if index._h is None:
            raise index._unusable("scan")
        t = None if txn is None else _txn_handle(txn, "scan")
        if index._int:
            if prefix is not None:
                raise TypeError("prefix= is for string keys")
            segments = _int_segments(start, stop, index._lo, index._hi)
            as_bytes = index.binary
        else:
            segments, as_bytes = _string_segments(start, stop, prefix, "scan")
        self._attach(index.name, index._name, index.key_type, index.binary, "scan")
        self._txn = txn
        self._segments = segments[::-1]  # taken from the end
        self._segment = None
        self._bytes = as_bytes or index.binary
        if t is not None and segments:
            _register(self, txn, t, "scan")

    def __iter__(self) -> "Scan":
        return self

    def __next__(self) -> Tuple[KeyOut, StrOrBytes]:
        h = self._h
        if h is None:
            if self._retired:
                raise self._unusable("scan")
            raise StopIteration
        txn = self._txn
        t = None if txn is None else _txn_handle(txn, "scan")
        recp = self._recp
        while True:
            segment = self._segment
            if segment is None:
                if not self._segments:
                    self._release()
                    raise StopIteration
                segment = self._segment = self._segments.pop()
                if self._int:
                    self._kint.value = segment[0]
                else:
                    self._kstr.value = segment[0]
                rc = _c_get(h, t, recp)  # positions the handle on the start key
                if rc == IX_NOT_FOUND:
                    rc = _c_getNext(h, t, recp)  # the start key or the next greater
            else:
                rc = _c_getNext(h, t, recp)
            if rc == IX_OK:
                key = self._kint.value if self._int else self._kstr.value
                begin, end, prefix = segment
                if (key >= begin and (end is None or key < end)
                        and (prefix is None or key.startswith(prefix))):
                    payload = self._pay.value
                    if self._bytes:
                        return key, payload
                    if self._int:
                        return key, payload.decode("utf-8", "surrogateescape")
                    return (key.decode("utf-8", "surrogateescape"),
                            payload.decode("utf-8", "surrogateescape"))
                self._segment = None  # past its end
            elif rc == IX_END:
                self._segment = None
            else:
                raise self._failure("scan", rc, full=t is not None)

    def close(self) -> None:
        """Releases the scan's handle; the iteration ends."""
        self._segments = []
        self._release()

    def __repr__(self) -> str:
        return "<varnak.Scan of %r %s>" % (self.name, "closed" if self._h is None else "open")
