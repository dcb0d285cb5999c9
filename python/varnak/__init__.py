# SPDX-License-Identifier: MIT
"""Python binding of libvarnak: named, typed, in-memory indexes with
transactions, over the library's C interface with ctypes (standard library
only).

    import varnak

    varnak.create("phonebook", varnak.KEY_STRING)
    with varnak.Index("phonebook", varnak.KEY_STRING) as book:
        book.insert("ada", "555-0100")             # readable by all at once
        with varnak.Transaction() as txn:          # commits at the end,
            book.insert("linus", "555-0123", txn)  # aborts on an exception
        book["ada"]                                # '555-0100'
        list(book)                                 # ['ada', 'linus']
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
a stored payload of the key begins with the new one. Each scan has its own
handle on the index, reads the library's pairs in batches (getNextBatch),
and integer keys scan in numeric order.

Types: a name, string key or payload may be str (encoded as UTF-8, with the
"surrogateescape" handler so that any bytes round-trip) or bytes; the limits
of 15, 127 and 255 count bytes. Results come back as bytes when the caller
passed bytes (the key of get, values and [], a bound of scan) or the Index was
opened with binary=True, and as str otherwise. For a type checker, Index is
generic in the keys it takes and gives and the payloads it gives:
Index("n", KEY_STRING) is an Index[str, str], Index("n", KEY_INT64) an
Index[int, str], binary=True makes them Index[bytes, bytes] and
Index[int, bytes], and Index("n") without a key type an Index[Any, str].

Threads: ctypes releases the GIL during each C call. An Index, a scan and a
Transaction are each used by one thread at a time; open one Index per thread.
drop() must not overlap any use of that index through the binding.
"""

from __future__ import annotations

import ctypes
import enum
import itertools
import threading
import weakref
from typing import (TYPE_CHECKING, Any, Callable, Dict, Generic, Iterator, List,
                    NamedTuple, Optional, Tuple, Type, TypeVar, Union, cast, overload)

from typing import Final, Literal

from . import _native
from ._errors import (DuplicatePayload, Error, IndexClosed, IndexExists, IndexFull,
                      LimitExceeded, NoSuchIndex, TransactionError, VarnakError)
from ._native import (IX_DUPLICATE, IX_END, IX_FAILURE, IX_INDEX_EXISTS, IX_NO_INDEX,
                      IX_NO_TXN, IX_NOT_FOUND, IX_OK, KEY_AT, MAX_NAME, MAX_PAYLOAD,
                      MAX_STRING_KEY, PAYLOAD_AT, RECORD_SIZE, IndexP, Key, KeyP, KeyString,
                      PayloadString, Record, TxnP, library_path, library_version)
from ._version import __version__

if TYPE_CHECKING:
    from types import TracebackType

    from ._native import IndexPtr, TxnPtr

__all__ = [
    "__version__", "library_path", "library_version",
    "KeyType", "KEY_INT32", "KEY_INT64", "KEY_STRING",
    "IX_OK", "IX_NO_INDEX", "IX_INDEX_EXISTS", "IX_END", "IX_NOT_FOUND",
    "IX_NO_TXN", "IX_DUPLICATE", "IX_FAILURE",
    "MAX_NAME", "MAX_STRING_KEY", "MAX_PAYLOAD",
    "Error", "NoSuchIndex", "IndexExists", "DuplicatePayload", "LimitExceeded",
    "IndexFull", "TransactionError", "IndexClosed", "VarnakError",
    "Failure", "last_failure", "failure_text",
    "Key", "Record", "result_text",
    "create", "drop", "stats", "Stats", "Index", "Scan", "Transaction",
]

StrOrBytes = Union[str, bytes]
K = TypeVar("K")  # the keys an Index takes and gives: int, str or bytes
V = TypeVar("V")  # the payloads it gives: str or bytes
T = TypeVar("T")  # what a Scan yields
_H = TypeVar("_H", bound="_Handle")


class KeyType(enum.IntEnum):
    """The key type of an index, fixed when it is created."""
    INT32 = 0
    INT64 = 1
    STRING = 2


# Final, so that a type checker sees each as its literal member and can
# tell Index(name, KEY_STRING) from Index(name, KEY_INT32).
KEY_INT32: Final = KeyType.INT32
KEY_INT64: Final = KeyType.INT64
KEY_STRING: Final = KeyType.STRING

_INT_RANGES = {
    KeyType.INT32: (-(1 << 31), (1 << 31) - 1),
    KeyType.INT64: (-(1 << 63), (1 << 63) - 1),
}


class Failure(enum.IntEnum):
    """Why a call failed: the library's reasons (IXF_... of varnak.h), as
    Error.reason and last_failure() give them. The library may add reasons
    in a minor release; last_failure() gives those as plain ints."""
    NONE = _native.IXF_NONE
    NULL_ARGUMENT = _native.IXF_NULL_ARGUMENT
    NAME_TOO_LONG = _native.IXF_NAME_TOO_LONG
    KEY_TOO_LONG = _native.IXF_KEY_TOO_LONG
    PAYLOAD_TOO_LONG = _native.IXF_PAYLOAD_TOO_LONG
    NO_SUCH_INDEX = _native.IXF_NO_SUCH_INDEX
    NAME_TAKEN = _native.IXF_NAME_TAKEN
    NOT_FOUND = _native.IXF_NOT_FOUND
    DUPLICATE = _native.IXF_DUPLICATE
    READ_STAMP = _native.IXF_READ_STAMP
    INDEX_FULL = _native.IXF_INDEX_FULL
    OUT_OF_MEMORY = _native.IXF_OUT_OF_MEMORY
    REGISTRY_FULL = _native.IXF_REGISTRY_FULL
    TXN_REGISTERED = _native.IXF_TXN_REGISTERED
    BAD_KEY_TYPE = _native.IXF_BAD_KEY_TYPE
    BAD_ARGUMENT = _native.IXF_BAD_ARGUMENT
    HANDLE_IN_USE = _native.IXF_HANDLE_IN_USE
    NUMBERS_EXHAUSTED = _native.IXF_NUMBERS_EXHAUSTED
    INTERNAL = _native.IXF_INTERNAL


def _reason(value: int) -> int:
    try:
        return Failure(value)
    except ValueError:
        return value


def last_failure() -> int:
    """The library's reason (a Failure) for the outcome of the last C call
    the calling thread made: Failure.NONE when it succeeded. Read it right
    after the call it is about; delete() answering False, for instance, is
    Failure.NOT_FOUND or Failure.READ_STAMP."""
    return _reason(_native.ixLastFailure())


def failure_text(reason: int) -> str:
    """The library's sentence for a reason (ixFailureText)."""
    return _native.failure_text(reason)


# The C calls of every lookup, write and scan, bound once, without ctypes'
# checks (see _native._unchecked): each argument below is made of its C type.
_c_get = _native.fastGet
_c_getNextBatch = _native.fastGetNextBatch
_c_insertRecord = _native.fastInsertRecord
_c_deleteRecord = _native.fastDeleteRecord
_c_openIndex = _native.openIndex
_c_closeIndex = _native.closeIndex
_c_lastFailure = _native.ixLastFailure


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
    data = (value.encode("utf-8", "surrogateescape") if isinstance(value, str)
            else _to_bytes(value, what))
    if len(data) > limit:
        raise LimitExceeded(call, what, len(data), limit)
    # 0, not b"\0": bytes.__contains__ tries its argument as an int first,
    # and a failed try costs as much as the rest of this function.
    if 0 in data:
        raise ValueError("%s contains a NUL byte, which the C interface cannot pass" % what)
    return data


def _as_int(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("an integer %s must be int, not %s" % (what, type(value).__name__))
    return int(value)


def _texts(raw: List[bytes]) -> List[str]:
    """Each of raw decoded; strict UTF-8 first, at C speed, as nearly all
    text is."""
    try:
        return list(map(bytes.decode, raw))
    except UnicodeDecodeError:
        return [r.decode("utf-8", "surrogateescape") for r in raw]


def _key_type(key_type: object) -> KeyType:
    try:
        if isinstance(key_type, int) and not isinstance(key_type, bool):
            return KeyType(key_type)
    except ValueError:
        pass
    raise ValueError("key_type must be KEY_INT32, KEY_INT64 or KEY_STRING, not %r"
                     % (key_type,))


# The binding's class for a failure of the library: by its reason, else by
# its result code.
_BY_REASON: Dict[int, Type[Error]] = {
    Failure.NO_SUCH_INDEX: NoSuchIndex, Failure.NAME_TAKEN: IndexExists,
    Failure.DUPLICATE: DuplicatePayload, Failure.INDEX_FULL: IndexFull,
    Failure.OUT_OF_MEMORY: IndexFull, Failure.REGISTRY_FULL: IndexFull,
    Failure.TXN_REGISTERED: TransactionError,
}
_BY_CODE: Dict[int, Type[Error]] = {
    IX_NO_INDEX: NoSuchIndex, IX_INDEX_EXISTS: IndexExists, IX_DUPLICATE: DuplicatePayload,
    IX_NO_TXN: TransactionError,
}


def _error(call: str, rc: int, detail: str = "") -> Error:
    """The exception for result code rc of `call`.
    REQUIRES: no other C call since the one that answered rc, on this
    thread (the reason is read here)."""
    reason = _reason(_c_lastFailure())
    cls = _BY_REASON.get(reason)
    if cls is None:
        cls = _BY_CODE.get(rc, Error)
    return cls(call, rc, detail, reason)


# ---- what the binding knows of indexes ------------------------------------------------
# Every handle the binding opened, by index name, so that drop() can retire
# them: a handle on a dropped index must never reach the library again.

_lock = threading.Lock()
_handles: Dict[bytes, "weakref.WeakSet[_Handle]"] = {}


def _track(obj: _Handle) -> None:
    with _lock:
        tracked = _handles.get(obj._name)
        if tracked is None:
            tracked = _handles[obj._name] = weakref.WeakSet()
        tracked.add(obj)


def create(name: StrOrBytes, key_type: int) -> None:
    """Creates an empty index. Raises IndexExists when the name is taken,
    LimitExceeded for a name over 15 bytes, ValueError for an unknown key
    type, IndexFull when the registry is full or memory for the index could
    not be reserved."""
    kt = _key_type(key_type)
    name_b = _limited(name, "name", MAX_NAME, "create")
    rc = _native.create(kt, name_b)
    if rc != IX_OK:
        raise _error("create", rc, "index %r" % (name,))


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
        for obj in retired:
            obj._retire()
        return
    error = _error("drop", rc)
    if isinstance(error, NoSuchIndex):
        error = NoSuchIndex("drop", rc, "no index named %r" % (name,), error.reason)
    elif isinstance(error, TransactionError):
        error = TransactionError("drop", rc, "an open transaction is registered with index %r; "
                                 "commit or abort it first" % (name,), error.reason)
    raise error


class Stats(NamedTuple):
    """How full an index is (indexStats): counts the library's writes keep,
    read at one moment."""
    key_type: KeyType
    keys: int                    # keys with at least one listed payload
    payloads: int                # listed payloads, readable by someone or not
    bytes_listed: int            # bytes of the listed payloads and their keys
    bytes_free: int              # arena bytes a compaction would give back
    bytes_mapped: int            # arena bytes handed out so far
    transactions: int            # open transactions registered with it now
    oldest_transaction_age: int  # numbers drawn since the oldest of them began
    handles: int                 # handles open on it (each Index and scan has one)


def _stats(name: StrOrBytes, name_b: bytes, call: str) -> Stats:
    s = _native.IndexStats()
    rc = _native.indexStats(name_b, ctypes.byref(s))
    if rc != IX_OK:
        raise _error(call, rc, "no index named %r" % (name,) if rc == IX_NO_INDEX else "")
    try:
        key_type = KeyType(s.keyType)
    except ValueError:
        raise ValueError("index %r has key type %d, which the binding cannot convert"
                         % (name, s.keyType)) from None
    return Stats(key_type, s.keys, s.payloads, s.bytesListed, s.bytesFree, s.bytesMapped,
                 s.transactions, s.oldestTransactionAge, s.handles)


def stats(name: StrOrBytes) -> Stats:
    """How full the index is and who holds it (indexStats), in time that
    does not grow with the index. Raises NoSuchIndex."""
    return _stats(name, _limited(name, "name", MAX_NAME, "stats"), "stats")


# ---- transactions -----------------------------------------------------------------------


class Transaction:
    """A transaction, begun when the object is made.

    As a context manager it commits when the block ends normally and aborts
    when the block raises. commit() and abort() end it explicitly; after
    either, using it raises TransactionError (it is never passed on as "no
    transaction"). An open transaction that is garbage-collected is aborted,
    so that it does not stay registered.
    """

    __slots__ = ("_txn", "_scans", "__weakref__")

    def __init__(self) -> None:
        self._scans: Optional[weakref.WeakSet[_Cursor]] = None
        handle = TxnP()
        rc = _native.beginTransaction(ctypes.byref(handle))
        if rc != IX_OK:
            raise _error("begin", rc)
        self._txn: Optional[TxnPtr] = handle

    def _watch(self, cursor: _Cursor) -> None:
        """cursor scans in this transaction: its batch must not outlive it."""
        if self._scans is None:
            self._scans = weakref.WeakSet()
        self._scans.add(cursor)
        cursor.txn = self

    @property
    def open(self) -> bool:
        return self._txn is not None

    def _take(self, call: str) -> TxnPtr:
        handle = self._txn
        if handle is None:
            raise TransactionError(call, IX_NO_TXN, "the transaction has ended")
        self._txn = None
        # What its scans read and have not handed out yet may be gone with
        # an abort (its own insertions): they stop, and raise when next used.
        for cursor in self._scans or ():
            cursor.batch.clear()
        return handle

    def commit(self) -> None:
        rc = _native.commitTransaction(self._take("commit"))
        if rc != IX_OK:
            raise _error("commit", rc)

    def abort(self) -> None:
        rc = _native.abortTransaction(self._take("abort"))
        if rc != IX_OK:
            raise _error("abort", rc)

    def __enter__(self) -> Transaction:
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if self._txn is not None:
            if exc_type is None:
                self.commit()
            else:
                self.abort()

    def __del__(self, _abort: _native.CCall = _native.abortTransaction) -> None:
        # The default argument keeps the function at interpreter shutdown.
        handle = getattr(self, "_txn", None)
        if handle is not None:
            self._txn = None
            _abort(handle)

    def __repr__(self) -> str:
        return "<varnak.Transaction %s>" % ("open" if self._txn is not None else "ended")


def _txn_handle(txn: object, call: str) -> TxnPtr:
    if isinstance(txn, Transaction):
        handle = txn._txn
        if handle is not None:
            return handle
        raise TransactionError(call, IX_NO_TXN, "the transaction has ended")
    raise TypeError("txn must be a Transaction or None, not %s" % type(txn).__name__)


# ---- batches ------------------------------------------------------------------------------
# A scan reads the library's pairs through getNextBatch into a buffer of
# Records, then takes the keys and payloads out of it through views made
# once per buffer, with calls that loop at C speed (memoryview.tolist, a
# slice of an array of c_char_p, map and zip), so that a pair costs no
# foreign call and no Python code of its own.

_BATCH = 256        # records in a batch buffer
_FIRST_BATCH = 10   # the first batch after a seek: a range read a few pairs at a
                    # time (a page, a seek and ten) reads no more than it needs
_GROWTH = 4         # each further batch of the range reads this many times more
_decode = bytes.decode  # strict UTF-8
_new = object.__new__
_iter = iter


class _Buffer:
    """A batch buffer, with views for writing a seek key into its first
    Record. Buffers are kept for reuse (a new one costs more than a short
    scan); a buffer belongs to one scan, or one values() call, at a time."""

    __slots__ = ("records", "slots", "int32", "int64", "string", "filled", "filled_ref",
                 "keys32", "keys64", "texts")

    def __init__(self) -> None:
        # One Record more than a batch fills, left zero: a string read from
        # the last one through `texts` ends inside the buffer.
        self.records = (Record * (_BATCH + 1))()
        address = ctypes.addressof(self.records)
        # Its first two Records, as the C calls take them: a batch fills the
        # buffer from the first, or from the second after a get. (A byref
        # passes without a conversion of its own.)
        self.slots = (ctypes.byref(self.records), ctypes.byref(self.records, RECORD_SIZE))
        self.int32 = ctypes.c_int32.from_buffer(self.records, KEY_AT)
        self.int64 = ctypes.c_int64.from_buffer(self.records, KEY_AT)
        self.string = KeyString.from_buffer(self.records, KEY_AT)
        self.filled = ctypes.c_int32()
        self.filled_ref = ctypes.byref(self.filled)
        # The integer keys of the Records in place (native byte order, as
        # the library writes them).
        view = memoryview(self.records).cast("B")
        self.keys32 = view.cast("i")[KEY_AT // 4:_BATCH * RECORD_SIZE // 4:RECORD_SIZE // 4]
        self.keys64 = view.cast("q")[KEY_AT // 8:_BATCH * RECORD_SIZE // 8:RECORD_SIZE // 8]
        # Record i's string key at 2i and its payload at 2i + 1, as pointers
        # to them: a slice of the array is a list of their bytes up to the
        # NUL, made in one call. The key's entry is only read on a string
        # index (an integer key need not hold a NUL). None of them is NULL:
        # their slices hold bytes only.
        self.texts: ctypes.Array[Any] = (ctypes.c_char_p * (2 * _BATCH))(*[
            address + i * RECORD_SIZE + at for i in range(_BATCH) for at in (KEY_AT, PAYLOAD_AT)])


_spare: List[_Buffer] = []  # list.pop and list.append are atomic under the GIL


def _take_buffer() -> _Buffer:
    try:
        return _spare.pop()
    except IndexError:
        return _Buffer()


def _give_back(buffer: _Buffer) -> None:
    if len(_spare) < 8:
        _spare.append(buffer)


def _keys(buffer: _Buffer, n: int, key_type: int) -> List[Any]:
    """The keys of the first n Records of buffer: ints, or the bytes of
    string keys."""
    if key_type == _INT64:
        return buffer.keys64[:n].tolist()
    if key_type == _STRING:
        return buffer.texts[0:2 * n:2]
    return buffer.keys32[:n].tolist()


def _prefix_end(prefix: bytes) -> Optional[bytes]:
    """The smallest key above every key that begins with prefix, or None
    when there is none (prefix empty or all 0xff bytes)."""
    stripped = prefix.rstrip(b"\xff")
    if not stripped:
        return None
    return stripped[:-1] + bytes((stripped[-1] + 1,))


# What a scan yields.
_ITEMS, _KEYS, _VALUES = 0, 1, 2
_INT64, _STRING = int(KeyType.INT64), int(KeyType.STRING)
_PARKED = 2  # handles of ended scans an Index keeps for its next ones


# ---- handles ------------------------------------------------------------------------------


class _Handle:
    """An IndexHandle of the library and the key conversions of the index's
    key type. Index and the scans' cursors are made of it.

    A closed or retired handle is None: the library answers IX_NO_INDEX for
    it, which _failure turns into the binding's own error, so that the calls
    need no check of their own."""

    __slots__ = ("name", "key_type", "binary", "_name", "_h", "_retired", "_int", "_kt",
                 "_lo", "_hi", "__weakref__")

    def _attach(self, name: StrOrBytes, name_b: bytes, key_type: KeyType, binary: bool,
                call: str) -> None:
        self._h: Optional[IndexPtr] = None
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
        self._kt = int(key_type)  # a plain int compares faster than the enum
        self._lo, self._hi = _INT_RANGES.get(key_type, (0, 0))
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

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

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
            return NoSuchIndex(call, IX_NO_INDEX, "index %r was dropped" % (self.name,),
                               Failure.NO_SUCH_INDEX)
        return IndexClosed(call, IX_NO_INDEX, "the %s on index %r is closed"
                           % ("Index" if isinstance(self, Index) else "scan", self.name))

    def _failure(self, call: str, rc: int) -> Error:
        if self._h is None:
            return self._unusable(call)
        return _error(call, rc)

    def _wrong_key(self, key: object) -> TypeError:
        want = "int" if self._int else "str or bytes"
        return TypeError("index %r has %s keys: a key must be %s, not %s"
                         % (self.name, self.key_type.name, want, type(key).__name__))

    def _int_key(self, key: object) -> int:
        if type(key) is not int:
            if isinstance(key, bool) or not isinstance(key, int):
                raise self._wrong_key(key)
            key = int(key)
        if self._lo <= key <= self._hi:
            return key
        raise OverflowError("key %d is out of range for %s" % (key, self.key_type.name))

    def _string_key(self, key: object, call: str) -> bytes:
        if not isinstance(key, (str, bytes, bytearray, memoryview)):
            raise self._wrong_key(key)
        return _limited(key, "key", MAX_STRING_KEY, call)


class _Cursor(_Handle):
    """The handle of one scan at a time, with the batch buffer it reads
    through (taken at its first read, given back when it closes). `batch` is the list of pairs the
    scan is handing out: closing or retiring the cursor, or ending the
    scan's transaction, empties it, so that the scan stops at once, even
    inside a batch. `fresh`: the handle has never moved, so it stands before
    the smallest key. A scan that ends parks its cursor with its Index, for
    the Index's next scan: opening a handle costs as much as a short scan."""

    __slots__ = ("buffer", "batch", "fresh", "txn")
    buffer: Optional[_Buffer]
    batch: List[Any]
    fresh: bool
    txn: Optional[Transaction]  # the transaction of its scan, which watches it

    def _idle(self) -> None:
        """Between scans: no batch, no transaction."""
        txn = self.txn
        if txn is not None:
            self.txn = None
            if txn._scans is not None:
                txn._scans.discard(self)
        self.batch = []

    def _release(self) -> None:
        self.batch.clear()
        self._idle()
        buffer = self.buffer
        if buffer is not None:
            self.buffer = None
            _give_back(buffer)
        _Handle._release(self)


def _cut(keys: List[Any], begin: Any, end: Any) -> int:
    """How many of keys, read on from begin in the library's order, lie in
    [begin, end): the keys in range come first."""
    n = len(keys)
    last = keys[-1]
    if last >= begin and (end is None or last < end):
        return n
    lo, hi = 0, n - 1  # keys[hi] is out of range
    while lo < hi:
        mid = (lo + hi) // 2
        k = keys[mid]
        if k >= begin and (end is None or k < end):
            lo = mid + 1
        else:
            hi = mid
    return lo


class _Batches:
    """The batches behind a Scan: lists of what (_ITEMS, _KEYS or _VALUES)
    of the pairs of each segment [begin, end) of the library's order, in
    turn, which the Scan (a chain) hands out one by one at C speed, so that
    a pair costs no Python call. However the scan ends (done, closed,
    abandoned, raising), the cursor is parked with its index again or
    closed, once: `cur` is None from then on.

    Each segment starts with a get that places the handle at its first key
    (and gives that key's first pair), then reads batches with getNextBatch:
    a short one first, as a short range reads little, then longer ones.
    Between two calls the scan's pairs wait in cur.batch, the list the chain
    is reading: whoever empties it (closing or retiring the cursor, ending
    its transaction) stops the chain there, and the next call here tells
    why.

    Made by _open only. `segments` is the scan's own list, taken from the
    front; `count` is what the next batch of the current segment reads,
    0 when the segment is done (or none was begun); only a segment's first
    batch may place the handle at `begin` with a get."""

    __slots__ = ("index", "cur", "segments", "txn", "what", "as_bytes", "begin", "end",
                 "count", "last")
    index: Index[Any, Any]
    cur: Optional[_Cursor]
    segments: List[Tuple[Any, Any]]
    txn: Optional[Transaction]
    what: int
    as_bytes: bool
    begin: Any
    end: Any
    count: int
    last: Any  # _KEYS: the last key handed out, not to repeat it

    def finish(self) -> None:
        """Parks the cursor with the index again, or closes it."""
        cur = self.cur
        if cur is not None:
            self.cur = None
            index = self.index
            if cur._h is not None and index._h is not None and len(index._parked) < _PARKED:
                if cur.txn is None:
                    cur.batch = []  # all that cur._idle() does without a transaction
                else:
                    cur._idle()
                index._parked.append(cur)
            else:
                cur._release()

    def __del__(self) -> None:
        # A scan abandoned unfinished (islice, a break) ends here. At
        # interpreter shutdown the module's globals may be gone already.
        if self.cur is not None:
            try:
                self.finish()
            except Exception:
                pass

    def __next__(self) -> List[Any]:
        """The next batch that holds something; StopIteration after the
        last."""
        cur = self.cur
        if cur is None:
            raise StopIteration
        try:
            h = cur._h
            if h is None:  # closed or retired while its batch was handed out
                if cur._retired:
                    raise cur._unusable("scan")
                raise StopIteration
            txn = self.txn
            # Raises TransactionError when it ended, also while the batch
            # was handed out (which emptied it).
            t = None if txn is None else _txn_handle(txn, "scan")
            buffer = cur.buffer
            if buffer is None:
                buffer = cur.buffer = _take_buffer()
            key_type = cur._kt
            while True:
                count = self.count
                if count == 0:  # the next segment
                    segments = self.segments
                    if not segments:
                        raise StopIteration
                    begin, end = segments.pop(0)
                    self.begin = begin
                    self.end = end
                    count = _FIRST_BATCH
                    # A fresh handle stands before the smallest key: no get
                    # to place it.
                    seek = not (cur.fresh and begin == (0 if cur._int else b""))
                    cur.fresh = False
                else:
                    begin = self.begin
                    end = self.end
                    seek = False
                start = 0
                if seek:
                    if key_type == _STRING:
                        buffer.string.value = begin
                    elif key_type == _INT64:
                        buffer.int64.value = begin
                    else:
                        buffer.int32.value = begin
                    rc = _c_get(h, t, buffer.slots[0])
                    if rc == IX_OK:
                        start = 1
                    elif rc != IX_NOT_FOUND:
                        raise cur._failure("scan", rc)
                rc = _c_getNextBatch(h, t, buffer.slots[start], count - start,
                                     buffer.filled_ref)
                if rc == IX_OK:
                    n = start + buffer.filled.value
                elif rc == IX_END:
                    n = start
                    if n == 0:
                        self.count = 0
                        continue
                else:
                    raise cur._failure("scan", rc)
                # Is the batch's last key still in range? Then all of it is.
                # A string handle placed at begin reads on in byte order, so
                # with no end every key it reads is in range.
                texts = buffer.texts
                last_key: Any
                if key_type == _STRING:
                    if end is None:
                        kept = n
                    else:
                        last_key = texts[2 * n - 2]
                        kept = n if begin <= last_key < end else _cut(texts[0:2 * n:2], begin, end)
                else:
                    last_key = buffer.keys64[n - 1] if key_type == _INT64 else buffer.keys32[n - 1]
                    if last_key >= begin and (end is None or last_key < end):
                        kept = n
                    else:
                        kept = _cut(_keys(buffer, n, key_type), begin, end)
                if rc == IX_END or kept < n:
                    self.count = 0
                elif count < _BATCH:
                    count *= _GROWTH
                    self.count = count if count < _BATCH else _BATCH
                else:
                    self.count = count
                # Lists made by calls that loop in C: no Python code runs per pair.
                out: List[Any]
                what = self.what
                if what == _ITEMS:
                    if key_type == _STRING:
                        both = texts[:2 * kept]  # key, payload, key, payload, ...
                        pairs: Iterator[Any]
                        if not self.as_bytes:
                            try:
                                pairs = map(_decode, both)
                                out = list(zip(pairs, pairs))
                            except UnicodeDecodeError:  # not UTF-8: the slow way, once
                                both = _texts(both)
                                out = list(zip(both[0::2], both[1::2]))
                        else:
                            pairs = _iter(both)
                            out = list(zip(pairs, pairs))
                    else:
                        keys = (buffer.keys64 if key_type == _INT64 else buffer.keys32)[:kept]
                        pays = texts[1:2 * kept:2]
                        out = list(zip(keys.tolist(), pays if self.as_bytes else _texts(pays)))
                elif what == _KEYS:
                    # Sorted: equal keys are neighbours.
                    distinct = list(dict.fromkeys(_keys(buffer, kept, key_type)))
                    if distinct and distinct[0] == self.last:
                        del distinct[0]
                    if distinct:
                        self.last = distinct[-1]
                    out = distinct if cur._int or self.as_bytes else _texts(distinct)
                else:
                    out = texts[1:2 * kept:2]
                    if not self.as_bytes:
                        out = _texts(out)
                if out:
                    cur.batch = out
                    return out
        except BaseException:
            self.finish()
            raise


def _open(index: Index[Any, Any], segments: List[Tuple[Any, Any]],
          txn: Optional[Transaction], what: int, as_bytes: bool) -> Scan[Any]:
    """A Scan of what (_ITEMS, _KEYS or _VALUES) in the segments, which
    become the scan's own, with a handle of its own: one the index parked,
    or a new one. It reads nothing until it is first asked for a pair."""
    if txn is not None:
        _txn_handle(txn, "scan")
    parked = index._parked  # index._cursor(), inlined for the common case
    cur = parked.pop() if parked and index._h is not None else index._cursor()
    if cur._h is None:  # retired while parked
        cur = index._cursor()
    if txn is not None:
        txn._watch(cur)
    batches: _Batches = _new(_Batches)
    batches.index = index
    batches.cur = cur
    batches.segments = segments
    batches.txn = txn
    batches.what = what
    batches.as_bytes = as_bytes or index.binary
    batches.count = 0
    batches.last = None
    # The chain asks for a batch only when the last one is used up. (The
    # batches are reached through their bound __next__, so that nothing
    # refers back to the Scan: an abandoned scan goes at once, and with it
    # the batches, which then give the cursor back.)
    scan: Scan[Any] = _chained(_iter(batches.__next__, None))
    scan._batches = batches
    scan._cursor = cur
    return scan


def _int_segments(start: object, stop: object, lo: int, hi: int) -> List[Tuple[Any, Any]]:
    """The library's ranges that cover [start, stop) in numeric order: the
    negative part first (it follows the positive keys in the library's
    order), then the rest."""
    s = lo if start is None else max(_as_int(start, "start"), lo)
    e = None if stop is None else _as_int(stop, "stop")
    if e is not None and e > hi:
        e = None
    if s > hi or (e is not None and e <= s):
        return []
    segments: List[Tuple[Any, Any]] = []
    if s < 0:
        segments.append((s, 0 if e is None or e > 0 else e))
    if e is None or e > 0:
        segments.append((max(s, 0), e))
    return segments


def _string_segments(start: object, stop: object, prefix: object,
                     call: str) -> Tuple[List[Tuple[Any, Any]], bool]:
    given = [v for v in (start, stop, prefix) if v is not None]
    kinds = {isinstance(v, str) for v in given}
    if len(kinds) > 1:
        raise TypeError("scan bounds must be all str or all bytes")
    s = b"" if start is None else _limited(start, "start", MAX_STRING_KEY, call)
    e = None if stop is None else _to_bytes(stop, "stop")
    as_bytes = kinds == {False}
    if prefix is not None:
        p = _limited(prefix, "prefix", MAX_STRING_KEY, call)
        if p > s:
            s = p
        after = _prefix_end(p)
        if after is not None and (e is None or after < e):
            e = after
    if e is not None and e <= s:
        return [], as_bytes
    return [(s, e)], as_bytes


if TYPE_CHECKING:
    _Chain = itertools.chain
else:
    class _Chain(itertools.chain, Generic[T]):
        """itertools.chain, generic at run time on every Python 3."""
        __slots__ = ()


class Scan(_Chain[T]):
    """An iterator in key order (and within a key in insertion order) on a
    handle of its own: Index.scan() and items() yield (key, payload) pairs,
    keys() and iter(index) keys, values() payloads. One pass; close() or the
    end of a with block ends it early, and it gives its handle back when it
    ends, or when it is garbage-collected unfinished.

    It is not a snapshot: each batch it reads sees the index as it is then.
    Within a transaction it reads as the transaction, and registers it with
    the index.

    A Scan is the chain of its batches: iterating it runs at C speed within
    a batch. Index's methods make it (through _open)."""

    __slots__ = ("_cursor", "_batches")
    _cursor: _Cursor
    _batches: _Batches

    def __new__(cls, index: Index[Any, Any], segments: List[Tuple[Any, Any]],
                txn: Optional[Transaction], what: int, as_bytes: bool) -> Scan[T]:
        return _open(index, segments, txn, what, as_bytes)

    def close(self) -> None:
        """Ends the scan and gives its handle back."""
        batches = self._batches
        cur = batches.cur
        if cur is not None:
            cur.batch.clear()  # what the chain still holds of it
            batches.finish()

    @property
    def closed(self) -> bool:
        """True once the scan has ended or was closed."""
        return self._batches.cur is None

    def __enter__(self) -> Scan[T]:
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<varnak.Scan of %r %s>" % (self._cursor.name, "closed" if self.closed else "open")


# A chain's from_iterable makes an instance of the class it is called on,
# without its __new__: the fast way to a Scan, for _open.
_chained = cast("Callable[[Iterator[List[Any]]], Scan[Any]]", Scan.from_iterable)


class Index(_Handle, Generic[K, V]):
    """A handle on an index: Index(name) or Index(name, key_type).

    The key type is the index's (the library reports it); when given, it is
    checked, and it tells a type checker what the keys are. binary=True
    returns payloads (and string keys) as bytes even for str or integer
    arguments.

    get(), insert(), delete(), values(key), index[key] and `key in index`
    work on single keys. Like a mapping's, iter(index) and keys() give the
    keys in order, items() the (key, payload) pairs and values() the
    payloads (a key with several payloads gives each of them, in insertion
    order), and len(index) is the number of keys; scan() iterates over a
    range. Each iteration has a handle of its own.

    close() (or the end of a with block) releases the handle; the index
    itself stays until drop(). Using a closed Index raises IndexClosed, one
    whose index was dropped through varnak.drop raises NoSuchIndex.
    """

    __slots__ = ("_rec", "_recp", "_keyp", "_kint", "_kstr", "_pay", "_parked")

    @overload
    def __init__(self: Index[str, str], name: StrOrBytes, key_type: Literal[KeyType.STRING], *,
                 binary: Literal[False] = ...) -> None: ...
    @overload
    def __init__(self: Index[bytes, bytes], name: StrOrBytes, key_type: Literal[KeyType.STRING],
                 *, binary: Literal[True]) -> None: ...
    @overload
    def __init__(self: Index[int, str], name: StrOrBytes,
                 key_type: Literal[KeyType.INT32, KeyType.INT64], *,
                 binary: Literal[False] = ...) -> None: ...
    @overload
    def __init__(self: Index[int, bytes], name: StrOrBytes,
                 key_type: Literal[KeyType.INT32, KeyType.INT64], *,
                 binary: Literal[True]) -> None: ...
    @overload
    def __init__(self: Index[Any, str], name: StrOrBytes, key_type: Optional[int] = ..., *,
                 binary: Literal[False] = ...) -> None: ...
    @overload
    def __init__(self: Index[Any, bytes], name: StrOrBytes, key_type: Optional[int] = ..., *,
                 binary: Literal[True]) -> None: ...
    @overload
    def __init__(self: Index[Any, Any], name: StrOrBytes, key_type: Optional[int] = ..., *,
                 binary: bool) -> None: ...

    def __init__(self, name: StrOrBytes, key_type: Optional[int] = None, *,
                 binary: bool = False) -> None:
        name_b = _limited(name, "name", MAX_NAME, "open")
        given = None if key_type is None else _key_type(key_type)
        actual = _stats(name, name_b, "open").key_type
        if given is not None and given != actual:
            raise ValueError("index %r has key type %s, not %s"
                             % (name, actual.name, given.name))
        self._parked: List[_Cursor] = []
        self._attach(name, name_b, actual, binary, "open")
        rec = Record()
        self._rec = rec
        self._recp = ctypes.pointer(rec)
        self._keyp = ctypes.cast(self._recp, KeyP)  # the Key is the Record's first member
        int_type = ctypes.c_int32 if actual == KeyType.INT32 else ctypes.c_int64
        self._kint = int_type.from_buffer(rec, KEY_AT)
        self._kstr = KeyString.from_buffer(rec, KEY_AT)
        self._pay = PayloadString.from_buffer(rec, PAYLOAD_AT)

    def __repr__(self) -> str:
        state = "dropped" if self._retired else "closed" if self._h is None else "open"
        return "<varnak.Index %r %s %s>" % (self.name, self.key_type.name, state)

    # -- the handles of scans --
    # Up to _PARKED handles of ended scans wait for this Index's next scans;
    # they close with the Index (and are retired with it by drop).

    def _cursor(self) -> _Cursor:
        if self._h is None:
            raise self._unusable("scan")
        parked = self._parked
        while parked:
            cur = parked.pop()
            if cur._h is not None:
                return cur
        cur = _Cursor()
        cur.buffer = None
        cur.batch = []
        cur.fresh = True
        cur.txn = None
        cur._attach(self.name, self._name, self.key_type, self.binary, "scan")
        return cur

    def _park(self, cur: _Cursor) -> None:
        if cur._h is not None and self._h is not None and len(self._parked) < _PARKED:
            cur._idle()
            self._parked.append(cur)
        else:
            cur._release()

    def _release(self) -> None:
        parked = getattr(self, "_parked", ())
        while parked:
            parked.pop()._release()
        _Handle._release(self)

    def _put_key(self, key: object, call: str) -> bool:
        """Writes key into the record; True when results go back as bytes."""
        if self._int:
            self._kint.value = self._int_key(key)
            return self.binary
        self._kstr.value = self._string_key(key, call)
        return self.binary or not isinstance(key, str)

    # -- records --
    # The overloads whose key is bytes apply to string indexes only; they
    # overlap the generic ones for K = bytes, where both answer the same.

    @overload
    def get(self: Index[str, Any], key: bytes,  # type: ignore[misc]
            txn: Optional[Transaction] = None) -> Optional[bytes]: ...
    @overload
    def get(self, key: K, txn: Optional[Transaction] = None) -> Optional[V]: ...

    def get(self, key: object, txn: Optional[Transaction] = None) -> Any:
        """The first payload of key the caller may read, or None."""
        return self._lookup(key, txn)

    def _lookup(self, key: object, txn: Optional[Transaction]) -> Optional[StrOrBytes]:
        as_bytes = self._put_key(key, "get")
        rc = _c_get(self._h, None if txn is None else _txn_handle(txn, "get"), self._recp)
        if rc == IX_OK:
            raw: bytes = self._pay.value
            return raw if as_bytes else raw.decode("utf-8", "surrogateescape")
        if rc == IX_NOT_FOUND:
            return None
        raise self._failure("get", rc)

    @overload
    def __getitem__(self: Index[str, Any], key: bytes) -> bytes: ...  # type: ignore[misc]
    @overload
    def __getitem__(self, key: K) -> V: ...

    def __getitem__(self, key: object) -> Any:
        """The first payload of key; KeyError when the key has none readable."""
        found = self._lookup(key, None)
        if found is None:
            raise KeyError(key)
        return found

    def __contains__(self, key: object) -> bool:
        return self._lookup(key, None) is not None

    def __len__(self) -> int:
        """The number of keys with a listed payload (indexStats): payloads
        of open transactions count, so a reader may see fewer."""
        if self._h is None:
            raise self._unusable("len")
        return _stats(self.name, self._name, "len").keys

    def stats(self) -> Stats:
        """varnak.stats() of this index."""
        if self._h is None:
            raise self._unusable("stats")
        return _stats(self.name, self._name, "stats")

    @overload
    def values(self, *, txn: Optional[Transaction] = None) -> Scan[V]: ...
    @overload
    def values(self: Index[str, Any], key: bytes,  # type: ignore[misc]
               txn: Optional[Transaction] = None) -> List[bytes]: ...
    @overload
    def values(self, key: K, txn: Optional[Transaction] = None) -> List[V]: ...

    def values(self, key: object = None,
               txn: Optional[Transaction] = None) -> Union[Scan[Any], List[Any]]:
        """values(key): every payload of key the caller may read, in
        insertion order ([] when none); it reads as get and getNext do, so
        within a transaction it registers it with the index when the key
        has a payload. values(): every payload of the index, in key order,
        as a scan."""
        if key is None:
            return self._iterate(_VALUES, txn)
        t = None if txn is None else _txn_handle(txn, "values")
        as_bytes = self._put_key(key, "values")
        h = self._h
        rc = _c_get(h, t, self._recp)
        if rc != IX_OK:
            if rc == IX_NOT_FOUND:
                return []
            raise self._failure("values", rc)
        found: List[bytes] = [self._pay.value]
        want: Any = self._kint.value if self._int else self._kstr.value
        # The rest of the key's list, in batches; the key ends where another
        # key begins.
        buffer = _take_buffer()
        try:
            count = _FIRST_BATCH
            while True:
                rc = _c_getNextBatch(h, t, buffer.slots[0], count, buffer.filled_ref)
                if rc == IX_END:
                    break
                if rc != IX_OK:
                    raise self._failure("values", rc)
                n = buffer.filled.value
                keys = _keys(buffer, n, self.key_type)
                # The smallest key above want: want + 1, or want and a NUL.
                same = _cut(keys, want, want + 1 if self._int else want + b"\0")
                found.extend(buffer.texts[1:2 * same:2])
                if same < n:
                    break
                count = min(count * _GROWTH, _BATCH)
        finally:
            _give_back(buffer)
        return found if as_bytes else _texts(found)

    @overload
    def insert(self: Index[str, Any], key: bytes, payload: StrOrBytes,
               txn: Optional[Transaction] = None, *, duplicate_ok: bool = True) -> bool: ...
    @overload
    def insert(self, key: K, payload: StrOrBytes, txn: Optional[Transaction] = None, *,
               duplicate_ok: bool = True) -> bool: ...

    def insert(self, key: object, payload: StrOrBytes, txn: Optional[Transaction] = None, *,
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
            return True
        if rc == IX_DUPLICATE and duplicate_ok:
            return False
        raise self._failure("insert", rc)

    @overload
    def delete(self: Index[str, Any], key: bytes, payload: StrOrBytes = "",
               txn: Optional[Transaction] = None) -> bool: ...
    @overload
    def delete(self, key: K, payload: StrOrBytes = "",
               txn: Optional[Transaction] = None) -> bool: ...

    def delete(self, key: object, payload: StrOrBytes = "",
               txn: Optional[Transaction] = None) -> bool:
        """Removes the first payload of key that begins with payload (the
        empty payload: the first one); within a transaction the empty payload
        removes all of the key's payloads, or none. The removal is seen by
        every reader at once. True when something was removed; False when
        nothing was, and then last_failure() tells Failure.NOT_FOUND (none
        matches) from Failure.READ_STAMP (a transaction may not remove what
        a younger reader or writer has touched)."""
        self._put_key(key, "delete")
        self._pay.value = _limited(payload, "payload", MAX_PAYLOAD, "delete")
        t = None if txn is None else _txn_handle(txn, "delete")
        rc = _c_deleteRecord(self._h, t, self._recp)
        if rc == IX_OK:
            return True
        if rc == IX_NOT_FOUND:
            return False
        raise self._failure("delete", rc)

    # -- iteration --

    def _iterate(self, what: int, txn: Optional[Transaction]) -> Scan[Any]:
        if self._int:
            segments = _int_segments(None, None, self._lo, self._hi)
        else:
            segments = [(b"", None)]
        return _open(self, segments, txn, what, self.binary)

    def __iter__(self) -> Iterator[K]:
        """The keys, in order: iter(index.keys())."""
        return iter(self.keys())

    def keys(self, *, txn: Optional[Transaction] = None) -> Scan[K]:
        """Each key that has a payload the caller may read, once, in key
        order (integers in numeric order)."""
        return self._iterate(_KEYS, txn)

    def items(self, *, txn: Optional[Transaction] = None) -> Scan[Tuple[K, V]]:
        """Every (key, payload) pair the caller may read, in key order and
        within a key in insertion order: scan() of the whole index."""
        return self._iterate(_ITEMS, txn)

    @overload
    def scan(self: Index[str, Any], start: bytes,  # type: ignore[misc]
             stop: Optional[bytes] = None, *, prefix: Optional[bytes] = None,
             txn: Optional[Transaction] = None) -> Scan[Tuple[bytes, bytes]]: ...
    @overload
    def scan(self: Index[str, Any], start: Optional[bytes],  # type: ignore[misc]
             stop: bytes, *, prefix: Optional[bytes] = None,
             txn: Optional[Transaction] = None) -> Scan[Tuple[bytes, bytes]]: ...
    @overload
    def scan(self: Index[str, Any], start: Optional[bytes] = None,  # type: ignore[misc]
             stop: Optional[bytes] = None, *, prefix: bytes,
             txn: Optional[Transaction] = None) -> Scan[Tuple[bytes, bytes]]: ...
    @overload
    def scan(self, start: Optional[K] = None, stop: Optional[K] = None, *,
             prefix: Optional[K] = None,
             txn: Optional[Transaction] = None) -> Scan[Tuple[K, V]]: ...

    def scan(self, start: object = None, stop: object = None, *, prefix: object = None,
             txn: Optional[Transaction] = None) -> Scan[Tuple[Any, Any]]:
        """An iterator over (key, payload) pairs in key order, and within a
        key in insertion order, from start (inclusive; the smallest key when
        None) to stop (exclusive; the end when None). prefix, for string
        keys, keeps the keys that begin with it.

        Each scan has its own handle on the index: lookups and other scans
        never move it. It is not a snapshot: each batch it reads sees the
        index as it is then. Integer keys come in numeric order (the library
        orders 0 .. max before min .. -1; a range across zero is read as
        two). String keys come byte by byte, a prefix first. Within a
        transaction the scan registers it with the index.

        The scan releases its handle when it ends, on close() or at the end
        of a with block, and when it is garbage-collected unfinished."""
        segments: List[Tuple[Any, Any]]
        if self._int:
            if stop is None and prefix is None and type(start) is int and 0 <= start <= self._hi:
                segments = [(start, None)]  # the common case, in one segment
            else:
                if prefix is not None:
                    raise TypeError("prefix= is for string keys")
                for bound in (start, stop):
                    if bound is not None and (isinstance(bound, bool)
                                              or not isinstance(bound, int)):
                        raise TypeError("index %r has %s keys: a bound must be int, not %s"
                                        % (self.name, self.key_type.name,
                                           type(bound).__name__))
                segments = _int_segments(start, stop, self._lo, self._hi)
            as_bytes = False
        elif stop is None and prefix is None and type(start) is str:  # the common case
            begin = start.encode("utf-8", "surrogateescape")
            if len(begin) > MAX_STRING_KEY or 0 in begin:  # _limited raises
                begin = _limited(start, "start", MAX_STRING_KEY, "scan")
            segments, as_bytes = [(begin, None)], False
        else:
            for bound in (start, stop, prefix):
                if bound is not None and not isinstance(bound, (str, bytes, bytearray, memoryview)):
                    raise TypeError("index %r has %s keys: a bound must be str or bytes, not %s"
                                    % (self.name, self.key_type.name, type(bound).__name__))
            segments, as_bytes = _string_segments(start, stop, prefix, "scan")
        return _open(self, segments, txn, _ITEMS, as_bytes)
