/* SPDX-License-Identifier: MIT */
/*
 * varnak.h - the public interface of libvarnak.
 *
 * libvarnak keeps named, typed, in-memory indexes for the program that links
 * it. Each index maps keys of one type (32-bit integer, 64-bit integer or a
 * string of up to 127 characters) to an ordered list of payload strings of up
 * to 255 characters. Nothing is persisted, configured, printed or logged.
 *
 * Conventions, stated once for every call below:
 *
 *   - Each of the eleven calls, compactIndex, getNextBatch and indexStats
 *     returns an int32_t result code (IX_...). No call aborts the process,
 *     throws, or reports anything in another way. ixLastFailure tells why
 *     the calling thread's last call did not succeed (IXF_...).
 *     The diagnostics calls return static strings: ixResultText for a
 *     result code, ixFailureText for a reason, varnakVersion for the
 *     library's version.
 *   - IndexHandle and TxnHandle are opaque. The library creates them
 *     (openIndex, beginTransaction) and takes them back (closeIndex,
 *     commitTransaction, abortTransaction); in between the host owns them.
 *   - The host owns every Key and Record. The library reads them for the
 *     length of one call and, where a call says so, writes results back into
 *     the host's Record. It never keeps a pointer to them.
 *   - A NULL argument where a handle, name, key, record or place is required
 *     gets a documented result code and changes nothing.
 *   - A call refused for a limit (name over 15 characters, string key over
 *     127 characters, payload over 255 characters) changes nothing either.
 *
 * What a host must know about records:
 *
 *   - Removals take effect for every reader at once, inside a transaction
 *     too; only insertions made in a transaction stay hidden until it
 *     commits (see beginTransaction).
 *   - A scan (getNext) is not a snapshot: each call sees the index as it is
 *     at that moment.
 *   - Key order: integers by their unsigned big-endian bytes (0 .. max, then
 *     min .. -1); strings byte by byte as unsigned values, a prefix first.
 *   - The duplicate rule: insertRecord refuses a payload when a stored
 *     payload of the key begins with it; deleteRecord removes the first
 *     payload that begins with the one given.
 *   - The space of removed records comes back in place: the next writes of
 *     the same index reuse it as soon as nothing can reach it any more,
 *     whatever transactions are open (an open transaction holds only the
 *     records it wrote or removed itself). No call but compactIndex copies
 *     an index.
 *
 * Thread safety:
 *
 *   - All calls may be made from any number of threads at once.
 *   - One IndexHandle is used by one thread at a time (it holds a scan
 *     position). Open one handle per thread; any number of handles may be open
 *     on one index.
 *   - One TxnHandle is used by one call at a time. A call that overlaps
 *     another call with the same handle (on another thread) is refused with
 *     IX_FAILURE and changes nothing, commitTransaction and abortTransaction
 *     included; the handle must not be used once commit or abort returned
 *     IX_OK.
 *   - drop(name) may overlap any call on that index. Every call on a handle
 *     of a dropped index answers IX_NO_INDEX, whether it comes before, during
 *     or after the drop; closeIndex always releases the handle, and the
 *     index's memory goes back when the drop is done and the last handle on
 *     it is closed. drop refuses (IX_FAILURE) while an open transaction is
 *     registered with the index.
 *   - fork() may be called while other threads call the library, and the
 *     child may make any call at once. fork waits for the other threads'
 *     calls to finish their step under an index's lock and holds them up
 *     until it returns. The child gets a copy of the registry and of every
 *     index as a reader in the parent could have seen it at that moment;
 *     from then on each process changes only its own copy (both may draw
 *     the same transaction numbers, which is harmless).
 *     The forking thread's handles and transactions work in the child as
 *     they did in the parent. Those of the other threads must not be used
 *     in the child, not even closed or ended: a call one of them was making
 *     may be half done in the copy. Their open transactions are the
 *     parent's (one being committed or aborted may have ended in some
 *     indexes and not in others): in the child they stay registered for
 *     good, their insertions hidden and their removals in effect, and the
 *     indexes they are registered with refuse drop and compactIndex there
 *     (each such transaction holds only its own records, as any open one
 *     does).
 *     A child made without the fork handlers (vfork, posix_spawn) must not
 *     call the library; nor may fork be called from a signal handler that
 *     interrupted a call of the library.
 *
 * The stable interface is what this header declares: the eleven calls,
 * compactIndex, getNextBatch, indexStats, the diagnostics calls
 * ixResultText, ixLastFailure, ixFailureText and varnakVersion, Key, Record,
 * IndexStats, the opaque handles and the constants. Their names, values
 * (other than the VARNAK_VERSION_ macros) and the layout of Key (144 bytes,
 * value at offset 8), Record (400 bytes, payload at offset 144) and
 * IndexStats (72 bytes) change only with the
 * major version of the library (the 1 of libvarnak.so.1). The wording of
 * ixResultText's sentences is not part of it: compare codes, not texts.
 *
 * The shared object also exports the library's internal operations (the
 * trie, list, registry and transaction routines, such as ixbInsertIntoTrie,
 * getFirstL2Item, internalSearchL0Item, getInternalTID) for its own tests.
 * They are not declared here, are not part of the interface, and may change
 * in any release: hosts must not use them. A host may define functions of
 * the same names for its own use: the shared object binds its calls to its
 * own definitions, so they never reach the host's. The static library cannot
 * do that: linking it into such a host fails with a duplicate definition.
 */
#ifndef VARNAK_H
#define VARNAK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key types, fixed per index at create(). */
enum {
  KEY_INT32 = 0,  /* Key.value.int32Value */
  KEY_INT64 = 1,  /* Key.value.int64Value */
  KEY_STRING = 2  /* Key.value.stringValue, NUL-terminated, <= 127 chars */
};

/* Result codes. The values 5, 8 and 9 are never returned. */
enum {
  IX_OK = 0,           /* the call did what it was asked */
  IX_NO_INDEX = 1,     /* no such index, or no index handle given */
  IX_INDEX_EXISTS = 2, /* create: the name is taken */
  IX_END = 3,          /* getNext: no further readable record */
  IX_NOT_FOUND = 4,    /* get: nothing readable; deleteRecord: nothing removed */
  IX_NO_TXN = 6,       /* commit/abort: no transaction handle given */
  IX_DUPLICATE = 7,    /* insertRecord: a stored payload begins with it */
  IX_FAILURE = 10      /* bad argument, limit exceeded or out of memory */
};

/*
 * Version of this header: the major, minor and patch numbers, and the three
 * as the string "MAJOR.MINOR.PATCH". The major number is the one of the
 * shared object's name (libvarnak.so.1). varnakVersion() gives the version
 * of the library actually running; a host that wants to be sure the two
 * agree compares them at start-up:
 *
 *   if (strcmp(varnakVersion(), VARNAK_VERSION_STRING) != 0) ...
 *
 * (a library of the same major number serves the interface of this header
 * just as well).
 */
#define VARNAK_VERSION_MAJOR 1
#define VARNAK_VERSION_MINOR 1
#define VARNAK_VERSION_PATCH 0
#define VARNAK_VERSION_STRING "1.1.0"

/* Limits. */
#define VARNAK_MAX_NAME 15        /* characters of an index name */
#define VARNAK_MAX_STRING_KEY 127 /* characters of a KEY_STRING key */
#define VARNAK_MAX_PAYLOAD 255    /* characters of a payload */

/*
 * A key. `type` is the host's own field: the library never reads or writes
 * it. Which member of `value` counts is decided by the key type of the index
 * the call works on.
 */
typedef struct Key {
  int32_t type;
  union {
    int32_t int32Value;
    int64_t int64Value;
    char stringValue[129];
  } value;
} Key;

/* A (key, payload) pair as get, getNext and deleteRecord exchange it. */
typedef struct Record {
  Key key;
  char payload[256]; /* NUL-terminated, at most 255 characters */
} Record;

typedef struct IndexHandle IndexHandle; /* opaque to the host */
typedef struct TxnHandle TxnHandle;     /* opaque to the host */

/* ---- Indexes ---------------------------------------------------------- */

/*
 * create: builds a new, empty index of the given key type and files it under
 * `name` (0 to 15 bytes other than NUL, compared byte for byte; the empty
 * name is valid). It hands out no handle; use openIndex.
 *   IX_OK            filed.
 *   IX_INDEX_EXISTS  the name is taken; the existing index is untouched.
 *   IX_FAILURE       name NULL or longer than 15 characters, memory for the
 *                    index could not be reserved (also when the library's
 *                    share of the process's mappings or address space is
 *                    used up: see the limits in README.md), or the registry
 *                    is full;
 *                    always, if the library found no memory for its fork
 *                    handlers when it was loaded.
 * A key type other than the three is accepted, but such an index can hold no
 * records (insertRecord answers IX_FAILURE on it).
 */
int32_t create(int32_t keyType, const char *name);

/*
 * drop: removes the index filed under `name` with all of its records at
 * once. Calls on its handles answer IX_NO_INDEX from then on (also those
 * that overlap the drop); its memory goes back once the last handle on it is
 * closed (at once when none is open).
 *   IX_OK       removed.
 *   IX_FAILURE  no index of that name, name NULL or too long, or an open
 *               transaction is registered with the index (commit or abort it
 *               first).
 */
int32_t drop(const char *name);

/*
 * openIndex: stores a new handle on the index filed under `name` in *handle.
 * Each handle has its own scan position.
 *   IX_OK        *handle holds the new handle; release it with closeIndex.
 *   IX_NO_INDEX  no index of that name (or name NULL or too long); *handle is
 *                left as it was.
 *   IX_FAILURE   handle is NULL, or the handle could not be allocated.
 */
int32_t openIndex(const char *name, IndexHandle **handle);

/*
 * closeIndex: releases a handle, also one whose index was dropped (before or
 * during this call). The index's records are not touched.
 *   IX_OK        released.
 *   IX_NO_INDEX  handle is NULL.
 */
int32_t closeIndex(IndexHandle *handle);

/* ---- Transactions ----------------------------------------------------- */

/*
 * beginTransaction: stores a new transaction in *txn. Its number is drawn
 * from one process-wide increasing sequence; only beginTransaction draws
 * from it.
 *   IX_OK       *txn holds the transaction.
 *   IX_FAILURE  txn is NULL, the handle could not be allocated, or the
 *               process has used up its transaction numbers
 *               (IXF_NUMBERS_EXHAUSTED); nothing changed, *txn is left as it
 *               was.
 *
 * What a transaction sees: payloads stored without a transaction, its own,
 * and those of transactions that committed and began before it did. A get
 * or getNext without a transaction reads as a transaction begun at that
 * moment would (without drawing a number), so it sees every payload whose
 * transaction has committed by then. Payloads a transaction
 * adds stay hidden from everyone else until it commits. Removals take effect
 * for every reader at once; abort puts removed payloads back at their former
 * place, readable by those who could read them before.
 *
 * What a transaction may remove: a payload when neither its writer nor its
 * last scan reader began after the transaction. The scan reader of a payload
 * is the last get or getNext that was handed it from further down its key's
 * list (not as the list's first payload); a call without a transaction
 * counts as begun at that moment. Otherwise the removal answers
 * IX_NOT_FOUND at once. There is no waiting and no deadlock.
 *
 * A transaction registers with each index it writes or scans (see
 * insertRecord, deleteRecord, getNext); while it is registered, drop of that
 * index is refused. Numbers are 64-bit and never wrap: no two transactions
 * ever share one. A process has 2^63 - 3 of them (9,223,372,036,854,775,805,
 * which at a billion transactions a second last 292 years); once they are
 * all drawn, every beginTransaction answers IX_FAILURE and changes nothing,
 * and the other calls go on as before (reads without a transaction see all
 * that was committed).
 *
 * A NULL txn is never an error: every call then runs on its own, its writes
 * readable by all at once. A wrapper that sets its handle to NULL once it
 * committed or aborted must therefore not pass that NULL on as if it still
 * were the transaction: the calls would write outside any transaction,
 * without a word. A committed or aborted handle is gone and must not be
 * passed at all.
 */
int32_t beginTransaction(TxnHandle **txn);

/*
 * commitTransaction: ends the transaction and releases its handle; its
 * additions become readable to one-call readers and to transactions begun
 * after it, index by index (not atomically across indexes: between two
 * indexes another thread may see it ended in one and open in the other).
 *   IX_OK      committed; the handle is gone.
 *   IX_NO_TXN  txn is NULL.
 *   IX_FAILURE another call is using txn: nothing changed, the transaction
 *              stays open.
 */
int32_t commitTransaction(TxnHandle *txn);

/*
 * abortTransaction: undoes the transaction's insertions and removals, newest
 * first, in every index it touched, and releases its handle. It always
 * completes (the room its undo needs was set aside when each removal was
 * made). A payload it removed comes back at its former place in its key's
 * list (list order is the order in which payloads were stored), readable
 * again by exactly those who could read it before: a payload of a
 * transaction that is still open stays that transaction's alone. The
 * duplicate rule does not apply to the undo, so when another call stored a
 * payload beginning with a removed one meanwhile, both stay listed. A payload
 * it inserted goes, wherever it is listed, and never comes back, also when
 * another transaction that removed it aborts later. So, when no other call
 * changed a key meanwhile, the key holds exactly what it held before the
 * transaction, in the same order.
 *   IX_OK      aborted; the handle is gone.
 *   IX_NO_TXN  txn is NULL.
 *   IX_FAILURE another call is using txn: nothing changed, the transaction
 *              stays open.
 */
int32_t abortTransaction(TxnHandle *txn);

/* ---- Records ---------------------------------------------------------- */

/*
 * get: copies the first payload of record->key that the caller may read into
 * record->payload, and positions the handle's scan on it (getNext goes on
 * behind it). txn may be NULL: the call then reads as a transaction begun
 * and ended at that moment would. get never registers a transaction with
 * the index.
 *   IX_OK         found; record->payload holds it.
 *   IX_NOT_FOUND  the key is absent, or none of its payloads is readable by
 *                 the caller; record->payload is untouched. A following
 *                 getNext starts at the key or the next greater one.
 *                 Also for a string key over 127 characters, which leaves
 *                 the handle's scan position as it was.
 *   IX_NO_INDEX   handle is NULL, or its index was dropped.
 *   IX_FAILURE    record is NULL, or another call is using txn; nothing
 *                 changed.
 */
int32_t get(IndexHandle *handle, TxnHandle *txn, Record *record);

/*
 * getNext: returns the next readable (key, payload) pair in key order, and
 * within a key in insertion order, into *record (key and payload). It goes
 * on from the last get or getNext on this handle; on a fresh handle it starts
 * at the smallest key. txn may be NULL. With a transaction that is not yet
 * registered with the index (no insertRecord that added a payload, no
 * deleteRecord and no getNext of it on this index so far), getNext registers
 * it and goes on from a position that the same transaction's get set on
 * this handle, so that a range scan (get at the first key, then getNext)
 * works in a transaction as it does without one; a position set by another
 * transaction, or by a call without one, is dropped, and the scan starts
 * over at the smallest key. A scan is not a snapshot: it sees changes made
 * between calls, by any handle.
 * After IX_END (or IX_FAILURE) the handle keeps its current key: the next
 * getNext continues with the keys greater than it (payloads of that key that
 * became readable meanwhile are not returned); after a get that missed, it
 * searches that key again.
 *   IX_OK        *record holds the pair.
 *   IX_END       no further pair; *record untouched.
 *   IX_NO_INDEX  handle is NULL, or its index was dropped.
 *   IX_FAILURE   record is NULL, the search could not advance (a guard that
 *                a sound index never trips), or the transaction could not
 *                be registered (index full), or another call is using
 *                txn; *record untouched.
 * Key order: integers by their unsigned big-endian bytes (0 .. max, then
 * min .. -1); strings byte by byte as unsigned values, a prefix first.
 */
int32_t getNext(IndexHandle *handle, TxnHandle *txn, Record *record);

/*
 * insertRecord: appends `payload` (NUL-terminated, at most 255 characters) to
 * the list of `key`. txn may be NULL (the payload is then readable by all at
 * once). Within a transaction the payload is readable by the transaction
 * alone until it commits, and an insertion that adds a payload registers the
 * transaction with the index.
 *   IX_OK         added.
 *   IX_DUPLICATE  a stored payload of the key begins with `payload` (the
 *                 empty payload therefore only goes into a new key), whether
 *                 or not the caller can see it.
 *   IX_NO_INDEX   handle is NULL, or its index was dropped.
 *   IX_FAILURE    key or payload NULL, string key over 127 characters,
 *                 payload over 255 characters, the index is full (or its
 *                 arena could not grow: IXF_OUT_OF_MEMORY), or
 *                 another call is using txn: nothing changed. Also when the index's key type is none of the
 *                 three: nothing is stored (the payload's copy still takes
 *                 its room in the index).
 */
int32_t insertRecord(IndexHandle *handle, TxnHandle *txn, const Key *key,
                     const char *payload);

/*
 * deleteRecord: without a transaction, removes the first payload of
 * record->key that begins with record->payload (an empty payload: the key's
 * first payload), with no permission check. Within a transaction, that
 * first matching payload is removed only if the transaction may remove it
 * (see beginTransaction), and an empty payload removes every payload of the
 * key, or none if any of them may not be removed. When the key's last
 * payload goes, the key goes with it. Within a transaction the call
 * registers the transaction with the index even when it removes nothing
 * (unless it is refused for a limit, a NULL record or a full index), and
 * abortTransaction puts what it removed back where it was.
 *   IX_OK         removed, for every reader at once.
 *   IX_NOT_FOUND  nothing removed: key or payload absent, not removable by
 *                 the transaction, key over 127 or payload over 255
 *                 characters.
 *   IX_NO_INDEX   handle is NULL, or its index was dropped.
 *   IX_FAILURE    record is NULL, the index is full (the removal could
 *                 not be logged for undo), or another call is using txn;
 *                 nothing changed.
 */
int32_t deleteRecord(IndexHandle *handle, TxnHandle *txn, const Record *record);

/* ---- Space -------------------------------------------------------------- */

/*
 * compactIndex: rebuilds the index filed under `name` with only what is
 * still needed, laid out in key order (scans of it read front to back, and
 * faster, until a key is next added or removed), and gives the space of removed
 * records back to the system (its memory, and its address space when what
 * is left fits a quarter of it). The index never does this by itself (its
 * space is reused in place); the call is for a host that wants its pages
 * back or a key-ordered layout for scans at a moment of its choosing (after
 * a bulk removal, before a long scan). It holds the index's lock for a time
 * that grows with the index (about 0.2 s per 100 MiB), and waits only for
 * the other calls on this index that hold its lock or are finishing a get
 * or getNext that read without the lock. Nothing a host can
 * see changes, except that a scan resting on a payload removed before the
 * compaction goes on at the next listed payload.
 *   IX_OK        compacted.
 *   IX_NO_INDEX  no index of that name (or name NULL or too long).
 *   IX_FAILURE   a transaction is registered with the index (compaction
 *                waits for a moment when none is), or memory for the
 *                rebuild could not be had; nothing changed.
 * When the index is dropped meanwhile it answers IX_NO_INDEX.
 */
int32_t compactIndex(const char *name);

/* ---- Batched scan ------------------------------------------------------- */

/*
 * getNextBatch: fills records[0 .. *filled) with the pairs that as many
 * successive getNext(handle, txn, &records[i]) calls would return, the same
 * pairs, read stamps and handle state, up to `capacity` of them. It stops
 * at the first getNext that does not answer IX_OK; that call's effect on the
 * handle (after IX_END: see getNext) has then been made, as it would have
 * been by the getNext calls the batch stands for. One call costs about as
 * much as that many getNext calls made inside the library: it is for a host
 * whose own calls are dear (a foreign-function binding).
 *   IX_OK        at least one pair; *filled holds how many (1..capacity).
 *   IX_END       no further pair; *filled is 0.
 *   IX_NO_INDEX  handle is NULL.
 *   IX_FAILURE   records or filled NULL, or capacity below 1 (nothing
 *                changed, *filled untouched); or the first getNext answered
 *                IX_FAILURE (*filled is 0).
 */
int32_t getNextBatch(IndexHandle *handle, TxnHandle *txn, Record *records,
                     int32_t capacity, int32_t *filled);

/* ---- Statistics ------------------------------------------------------- */

/*
 * What indexStats reports about one index: counts kept by the writes as
 * they go, read in one lock hold, so that they agree with each other.
 */
typedef struct IndexStats {
  int32_t keyType;        /* as given to create */
  int32_t reserved;       /* 0 */
  uint64_t keys;          /* keys with at least one listed payload */
  uint64_t payloads;      /* listed payloads, readable by someone or not */
  uint64_t bytesListed;   /* characters and NULs of the listed payloads and
                             of their keys as stored (4 or 8 bytes for an
                             integer key, characters and NUL for a string) */
  uint64_t bytesFree;     /* arena bytes of removed records kept for reuse:
                             what new records of the index take up again
                             (and what compactIndex gives back) */
  uint64_t bytesMapped;   /* arena bytes handed out so far (its top); the
                             pages below it are the ones the index uses */
  uint64_t transactions;  /* open transactions registered with it now */
  uint64_t oldestTransactionAge; /* transaction numbers drawn since the
                             oldest of them began; 0 when none is */
  uint64_t handles;       /* handles open on it */
} IndexStats;

/*
 * indexStats: fills *stats for the index filed under `name`, in time that
 * does not grow with the index (the counts are kept by the writes). It waits
 * only for a call holding the index's lock. A long-running host can watch
 * how full an index is, and whether a transaction was left open (the age
 * grows with every beginTransaction anywhere in the process).
 *   IX_OK        *stats filled.
 *   IX_NO_INDEX  no index of that name (or name NULL or too long).
 *   IX_FAILURE   stats is NULL.
 * Like every call on an index, it must not overlap drop of that index.
 */
int32_t indexStats(const char *name, IndexStats *stats);

/* ---- Diagnostics ------------------------------------------------------ */

/*
 * Why a call failed: the reason ixLastFailure gives for the last call made
 * on the calling thread. The result codes stay what each call documents;
 * the reason only tells them apart. New reasons may be added in a minor
 * release: treat an unknown one like IXF_INTERNAL.
 */
enum {
  IXF_NONE = 0,              /* the call answered IX_OK, IX_END or found */
  IXF_NULL_ARGUMENT = 1,     /* a required handle, name, key, record,
                                payload or place was NULL */
  IXF_NAME_TOO_LONG = 2,     /* index name over 15 characters */
  IXF_KEY_TOO_LONG = 3,      /* string key over 127 characters */
  IXF_PAYLOAD_TOO_LONG = 4,  /* payload over 255 characters */
  IXF_NO_SUCH_INDEX = 5,     /* no index is filed under the name, or the
                                handle's index was dropped */
  IXF_NAME_TAKEN = 6,        /* create: an index has that name already */
  IXF_NOT_FOUND = 7,         /* the key or payload is absent, or none of it
                                is readable by the caller */
  IXF_DUPLICATE = 8,         /* a stored payload begins with the one given */
  IXF_READ_STAMP = 9,        /* removal refused: a reader or writer that
                                began after the transaction has read or
                                written the payload (see beginTransaction) */
  IXF_INDEX_FULL = 10,       /* the index's arena has no room (see the
                                limits in README.md) */
  IXF_OUT_OF_MEMORY = 11,    /* memory or address space could not be had */
  IXF_REGISTRY_FULL = 12,    /* create: the registry of names is full */
  IXF_TXN_REGISTERED = 13,   /* drop, compactIndex: an open transaction is
                                registered with the index */
  IXF_BAD_KEY_TYPE = 14,     /* insertRecord: the index was created with a
                                key type other than the three */
  IXF_BAD_ARGUMENT = 15,     /* an argument outside its range (a batch
                                capacity below 1) */
  IXF_HANDLE_IN_USE = 16,    /* another call is using the same TxnHandle
                                (see Thread safety above) */
  IXF_NUMBERS_EXHAUSTED = 17, /* beginTransaction: no transaction number is
                                left to draw */
  IXF_INTERNAL = 18          /* a guard that a sound index never trips */
};

/*
 * ixLastFailure: the reason (IXF_...) for the outcome of the last call of
 * this header made on the calling thread: IXF_NONE when it answered IX_OK,
 * IX_END or found what it looked for, else why it did not. Every call sets
 * it (ixLastFailure, ixFailureText, ixResultText and varnakVersion excepted),
 * so read it right after the call it is about. IXF_NONE on a thread that
 * has made no call yet. Each thread has its own; reading it costs a load.
 */
int32_t ixLastFailure(void);

/*
 * ixFailureText: a fixed English sentence describing the reason `failure`
 * (IXF_...), and one shared by every other value saying that it is unknown.
 * Never NULL; static, like ixResultText's, and like them not part of the
 * interface's wording: decide on the reason, not on the text.
 */
const char *ixFailureText(int32_t failure);


/*
 * ixResultText: a fixed English sentence describing `code`, for logs and
 * error messages: one sentence of its own for each IX_ code above, and one
 * shared by every other value (5, 8, 9, negative numbers, ...) saying that
 * the code is unknown. Never NULL. The string is static: never freed, never
 * changed, the same pointer on every call, safe from any thread. It may be
 * reworded in any release: decide on the code, not on the text.
 */
const char *ixResultText(int32_t code);

/*
 * varnakVersion: the version of the library that is running, as
 * "MAJOR.MINOR.PATCH": VARNAK_VERSION_STRING of the header it was built
 * with. A static string, the same pointer on every call; never NULL.
 */
const char *varnakVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* VARNAK_H */
