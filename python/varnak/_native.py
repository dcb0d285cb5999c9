# SPDX-License-Identifier: MIT
"""Loading libvarnak, the ctypes mirror of varnak.h, and the bound C calls.

Nothing here is public: the package's __init__ builds the Python interface on
these names.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import warnings
from typing import TYPE_CHECKING, Any, Callable, List, Mapping, Optional, Tuple

from ._version import __version__

# ---- constants of varnak.h --------------------------------------------------

IX_OK = 0
IX_NO_INDEX = 1
IX_INDEX_EXISTS = 2
IX_END = 3
IX_NOT_FOUND = 4
IX_NO_TXN = 6
IX_DUPLICATE = 7
IX_FAILURE = 10

CODE_NAMES = {
    IX_OK: "IX_OK", IX_NO_INDEX: "IX_NO_INDEX", IX_INDEX_EXISTS: "IX_INDEX_EXISTS",
    IX_END: "IX_END", IX_NOT_FOUND: "IX_NOT_FOUND", IX_NO_TXN: "IX_NO_TXN",
    IX_DUPLICATE: "IX_DUPLICATE", IX_FAILURE: "IX_FAILURE",
}

MAX_NAME = 15
MAX_STRING_KEY = 127
MAX_PAYLOAD = 255

# The reasons of ixLastFailure (IXF_...).
IXF_NONE = 0
IXF_NULL_ARGUMENT = 1
IXF_NAME_TOO_LONG = 2
IXF_KEY_TOO_LONG = 3
IXF_PAYLOAD_TOO_LONG = 4
IXF_NO_SUCH_INDEX = 5
IXF_NAME_TAKEN = 6
IXF_NOT_FOUND = 7
IXF_DUPLICATE = 8
IXF_READ_STAMP = 9
IXF_INDEX_FULL = 10
IXF_OUT_OF_MEMORY = 11
IXF_REGISTRY_FULL = 12
IXF_TXN_REGISTERED = 13
IXF_BAD_KEY_TYPE = 14
IXF_BAD_ARGUMENT = 15
IXF_HANDLE_IN_USE = 16
IXF_NUMBERS_EXHAUSTED = 17
IXF_INTERNAL = 18

# ---- the C records, mirrored exactly ----------------------------------------
# Key: int32 type, 4 bytes of padding, then the 8-aligned union of 136 bytes
# (int32, int64, char[129]) at offset 8: 144 bytes. Record: Key, then
# char[256] at offset 144: 400 bytes. The C99 consumer program checks the
# same numbers against the installed header.


class KeyValue(ctypes.Union):
    _fields_ = [
        ("int32Value", ctypes.c_int32),
        ("int64Value", ctypes.c_int64),
        ("stringValue", ctypes.c_char * 129),
    ]


class Key(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("value", KeyValue)]


class Record(ctypes.Structure):
    _fields_ = [("key", Key), ("payload", ctypes.c_char * 256)]


class IndexStats(ctypes.Structure):
    _fields_ = [
        ("keyType", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("keys", ctypes.c_uint64),
        ("payloads", ctypes.c_uint64),
        ("bytesListed", ctypes.c_uint64),
        ("bytesFree", ctypes.c_uint64),
        ("bytesMapped", ctypes.c_uint64),
        ("transactions", ctypes.c_uint64),
        ("oldestTransactionAge", ctypes.c_uint64),
        ("handles", ctypes.c_uint64),
    ]


class _IndexHandle(ctypes.Structure):  # opaque
    pass


class _TxnHandle(ctypes.Structure):  # opaque
    pass


IndexP = ctypes.POINTER(_IndexHandle)
TxnP = ctypes.POINTER(_TxnHandle)
RecordP = ctypes.POINTER(Record)
KeyP = ctypes.POINTER(Key)

KEY_AT = Key.value.offset  # where every member of the key's union starts
PAYLOAD_AT = Record.payload.offset
RECORD_SIZE = ctypes.sizeof(Record)
KeyString = ctypes.c_char * 129
PayloadString = ctypes.c_char * 256

if TYPE_CHECKING:
    # The pointer types as annotations see them (ctypes makes them at run time).
    IndexPtr = ctypes._Pointer[_IndexHandle]
    TxnPtr = ctypes._Pointer[_TxnHandle]

# ---- finding the library ---------------------------------------------------------

if sys.platform == "darwin":
    LIBRARY_NAMES = ("libvarnakOSX.so", "libvarnak.1.dylib", "libvarnak.dylib")
else:
    LIBRARY_NAMES = ("libvarnak.so.1", "libvarnak.so")

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def find_library(environ: Mapping[str, str] = os.environ, package_dir: str = PACKAGE_DIR
                 ) -> Tuple[ctypes.CDLL, str]:
    """Loads libvarnak from the first of three places that has it.

    1. The file named by VARNAK_LIBRARY, when that is set (and then only it:
       a path given on purpose is never silently replaced by another copy).
    2. A copy next to this package (varnak/libvarnak.so.1), as a wheel built
       with the library copied into the package carries it.
    3. The system's loader under the library's names (LD_LIBRARY_PATH, the
       ldconfig cache, the system directories), then ctypes.util.find_library.

    Raises ImportError naming every place tried and what each answered."""
    path = environ.get("VARNAK_LIBRARY")
    if path:
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            raise ImportError("libvarnak: VARNAK_LIBRARY=%s cannot be loaded: %s" % (path, e)) from e
    tried: List[str] = ["VARNAK_LIBRARY: not set"]
    for name in LIBRARY_NAMES:
        candidate = os.path.join(package_dir, name)
        if not os.path.exists(candidate):
            tried.append("%s: no such file" % candidate)
            continue
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as e:
            tried.append("%s: %s" % (candidate, e))
    for name in LIBRARY_NAMES:
        try:
            return ctypes.CDLL(name), name
        except OSError as e:
            tried.append("the system's loader, %s: %s" % (name, e))
    found = ctypes.util.find_library("varnak")  # slower: may run ldconfig or cc
    if found:
        try:
            return ctypes.CDLL(found), found
        except OSError as e:
            tried.append("ctypes.util.find_library, %s: %s" % (found, e))
    else:
        tried.append("ctypes.util.find_library: nothing found")
    raise ImportError("libvarnak could not be loaded; set VARNAK_LIBRARY to its path, or "
                      "copy libvarnak.so.1 into %s. Tried:\n  %s"
                      % (package_dir, "\n  ".join(tried)))


def parse_version(text: str) -> Tuple[int, int, int]:
    parts = text.split(".")
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        raise ValueError("not a MAJOR.MINOR.PATCH version: %r" % text)
    return int(parts[0]), int(parts[1]), int(parts[2])


def compare_versions(library: str, binding: str) -> Optional[Tuple[bool, str]]:
    """None when a binding of version `binding` may use a library of version
    `library`; otherwise (fatal, message). A different major version (or a
    version that does not parse) is fatal: the calls, codes or record layout
    differ. A library older in its minor version lacks calls the binding may
    use: a warning. A newer minor or any patch level is fine."""
    try:
        lib = parse_version(library)
        ours = parse_version(binding)
    except ValueError as e:
        return True, "libvarnak reports a version this binding cannot read: %s" % e
    if lib[0] != ours[0]:
        return True, ("libvarnak %s is of another major version than this binding (%s): "
                      "install a matching pair" % (library, binding))
    if lib[1] < ours[1]:
        return False, ("libvarnak %s is older than this binding (%s); calls added since "
                       "may be missing" % (library, binding))
    return None


# A bound C call answering a result code; ctypes checks and converts its
# arguments.
CCall = Callable[..., int]


def _bind(lib: ctypes.CDLL, where: str) -> Callable[..., Any]:
    def fn(name: str, argtypes: List[type], restype: Optional[type] = ctypes.c_int32) -> Any:
        try:
            f = lib[name]  # a function object of its own, with argtypes of its own
        except AttributeError as e:
            raise ImportError("%s is not libvarnak %s or newer: it has no %s()"
                              % (where, __version__, name)) from e
        f.argtypes = argtypes
        f.restype = restype
        return f
    return fn


lib, library_path = find_library()
_fn = _bind(lib, library_path)

varnakVersion: Callable[[], bytes] = _fn("varnakVersion", [], ctypes.c_char_p)
ixResultText: Callable[[int], bytes] = _fn("ixResultText", [ctypes.c_int32], ctypes.c_char_p)
library_version: str = varnakVersion().decode("ascii", "replace")

_problem = compare_versions(library_version, __version__)
if _problem is not None:
    if _problem[0]:
        raise ImportError("%s (%s)" % (_problem[1], library_path))
    warnings.warn("%s (%s)" % (_problem[1], library_path), RuntimeWarning, stacklevel=2)

create: CCall = _fn("create", [ctypes.c_int32, ctypes.c_char_p])
drop: CCall = _fn("drop", [ctypes.c_char_p])
openIndex: CCall = _fn("openIndex", [ctypes.c_char_p, ctypes.POINTER(IndexP)])
closeIndex: CCall = _fn("closeIndex", [IndexP])
beginTransaction: CCall = _fn("beginTransaction", [ctypes.POINTER(TxnP)])
commitTransaction: CCall = _fn("commitTransaction", [TxnP])
abortTransaction: CCall = _fn("abortTransaction", [TxnP])
get: CCall = _fn("get", [IndexP, TxnP, RecordP])
getNext: CCall = _fn("getNext", [IndexP, TxnP, RecordP])
insertRecord: CCall = _fn("insertRecord", [IndexP, TxnP, KeyP, ctypes.c_char_p])
deleteRecord: CCall = _fn("deleteRecord", [IndexP, TxnP, RecordP])
# records: the address of the first Record to fill (a batch buffer's, or
# one inside it), given as a plain address so that no pointer object is
# made for each batch.
getNextBatch: CCall = _fn("getNextBatch", [IndexP, TxnP, ctypes.c_void_p, ctypes.c_int32,
                                    ctypes.POINTER(ctypes.c_int32)])
indexStats: CCall = _fn("indexStats", [ctypes.c_char_p, ctypes.POINTER(IndexStats)])
ixLastFailure: Callable[[], int] = _fn("ixLastFailure", [])
ixFailureText: Callable[[int], bytes] = _fn("ixFailureText", [ctypes.c_int32], ctypes.c_char_p)




def _unchecked(name: str) -> CCall:
    """name bound a second time without argtypes, for the calls a lookup or
    a scan makes: ctypes then checks and converts nothing, which halves the
    cost of a call. Every argument must already be what C takes: a handle
    (IndexP, TxnP) or None, a Record pointer or a c_void_p, a byref(), an
    int for an int32_t, bytes for a string. Only the package's own code,
    which passes exactly those, uses these."""
    f = lib[name]
    f.restype = ctypes.c_int32
    return f


fastGet = _unchecked("get")
fastGetNextBatch = _unchecked("getNextBatch")
fastInsertRecord = _unchecked("insertRecord")
fastDeleteRecord = _unchecked("deleteRecord")


def result_text(code: int) -> str:
    return ixResultText(code).decode("utf-8", "replace")


def failure_text(reason: int) -> str:
    return ixFailureText(reason).decode("utf-8", "replace")
