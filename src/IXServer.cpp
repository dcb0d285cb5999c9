// SPDX-License-Identifier: MIT
// IXServer.cpp - the entry points of varnak.h, and the construction of a
// new index block.
//
// Each entry point checks its arguments, then composes the subsystems:
// IndexDictionary under _L0_LOCK for the index calls, and under one index's
// lock the trie (IX_Byte), the payload lists (L2List) and the transaction
// tables (TXManager) for the rest.
//
// Lock rules:
//   - The record calls and getNext hold exactly one index lock, for the trie,
//     list and log work and the copy of the payload and key into the
//     caller's record: reader numbers are drawn, lengths measured and keys
//     encoded before it. Records are reused in place as soon as nothing
//     reaches them, so nothing is read from the arena after the unlock.
//   - get first tries without the lock (lockFreeGet): it reads the trie and
//     the key's first cell as they are, and keeps what it read only when
//     the index's writeSeq shows that no section that may write ran
//     meanwhile; else it retries, and at last takes the lock. get, and
//     getNext without a transaction, lock as readers (LockFor::kReadingOnly):
//     they write read stamps at most, which the lock-free get never reads.
//   - commit and abort hold one index lock at a time, index by index.
//   - The index calls hold _L0_LOCK for one registry operation. drop also
//     takes the index's lock inside it, to see whether a transaction is
//     registered and to mark the index dropped; no call waits for _L0_LOCK
//     while holding an index lock, so this order cannot deadlock.
//     openIndex, closeIndex and compactIndex take the index's lock after
//     _L0_LOCK is released.
//   - fork: the atfork handlers (below) take _L0_LOCK, the list of mapped
//     blocks, and then every mapped block's lock in the list's order (drop
//     nests an index's lock in _L0_LOCK the same way); no call holds two
//     index locks, so no order among them can deadlock.
//   - A block stays mapped while anyone holds one of its refs: the registry
//     while it is filed, each open handle, a compactIndex call. drop unfiles
//     the index and marks it dropped under its lock; every call on a handle
//     checks the mark under the lock (the lock-free get within its validated
//     read) and answers IX_NO_INDEX; the last closeIndex releases the block.
//   - A TxnHandle is held by one call at a time: its inUse flag is taken by
//     an atomic exchange as the call begins and cleared as it ends; a call
//     that finds it taken answers IX_FAILURE before it touches anything.
//
// Arena room: a call that changes an index first counts every record it
// will take (ArenaDemand), then checks that what the free lists cannot
// serve fits behind arenaTop before changing anything, so that a full arena
// answers IX_FAILURE and leaves the index as it was; a call that is refused
// allocates nothing. When it does not fit the arena as it is but would fit
// one grown to its largest size, the arena grows first (makeRoom), and the
// call plans again: growing moves the arena, so the addresses it planned
// with are stale. The abort replay needs no check: it links back the
// very cells into leaves its log pins, and allocates nothing.
//
// No call compacts by itself: space comes back in place, record by record
// (IndexStore.h), and compactIndex is the one call that copies an index.
#include <sched.h>
#include <stdlib.h>

#include "Compaction.h"
#include "Hooks.h"
#include "IX_Byte.h"
#include "IndexDictionary.h"
#include "L2List.h"
#include "TXManager.h"

namespace {

pthread_mutex_t _L0_LOCK = PTHREAD_MUTEX_INITIALIZER;

// The reason ixLastFailure reports: set by every call of varnak.h on its
// own thread (a plain int, so that setting it is one store).
thread_local int32_t tLastFailure = IXF_NONE;

// Answers `rc` with the reason `why` (IXF_NONE for a success).
inline int32_t answer(int32_t rc, int32_t why) {
  tLastFailure = why;
  return rc;
}
inline int32_t succeed(int32_t rc) { return answer(rc, IXF_NONE); }
// The reason a name that ixdNameLength refused was refused.
inline int32_t nameFailure(const char *name) {
  return name ? IXF_NAME_TOO_LONG : IXF_NULL_ARGUMENT;
}
// The reason a key or payload that the measures refused was refused.
inline int32_t payloadFailure(bool payloadFits) {
  return payloadFits ? IXF_KEY_TOO_LONG : IXF_PAYLOAD_TOO_LONG;
}

class RegistryLock {
 public:
  RegistryLock() { pthread_mutex_lock(&_L0_LOCK); }
  ~RegistryLock() { pthread_mutex_unlock(&_L0_LOCK); }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
};

// ---- fork ----------------------------------------------------------------------
// A child has only the thread that forked, and a copy of every lock as it
// was. So that the child can use the library at once, and finds every index
// whole, the prepare handler takes _L0_LOCK (no index can be filed or
// dropped meanwhile), the list of mapped blocks (none can be released) and
// then each block's lock, dropped blocks that handles still hold included;
// both sides let them go after the fork. In the child the forking thread,
// the one that locked them, is the only thread, and a default mutex may be
// unlocked by it. Unlocking through unlockIndex also puts each index's
// per-lock state back as the parent's unlock does: lockOwner empty and
// writeSeq even (a child left with it odd would send every get to the lock).
//
// Each index is locked as a writer (lockIndex makes writeSeq odd), though
// the fork writes nothing: a lock-free read changes its handle (cursor, path,
// scan state) and the host's record after it has validated its read,
// without the lock, behind its handle's `peeking` flag. With writeSeq odd
// (seq_cst, as a compaction does it) the prepare can wait until no get is
// past that point, so that every handle is whole in the child; a get that
// raises the flag afterwards sees the odd value and touches nothing. (There
// are no copy-outs: get and getNext copy under the lock, or inside their
// validated read.) The wait needs no
// lock, so it cannot block on the prepare. In the child a flag may still be up for a get of a thread
// that is gone; the child lowers them all, or its first compaction would
// wait for them for ever. Taking the mutex alone, without writeSeq, would
// keep the gets sound too, but could copy a handle mid-change.
//
// A call that another thread was in the middle of, between two locked
// sections, stays half done in the child (varnak.h says what that means).

// REQUIRES: _L0_LOCK.
void lockForFork(IndexBlock *b, void *) {
  lockIndex(b);
  waitForPeekingHandles(b);
}
void unlockInParent(IndexBlock *b, void *) { unlockIndex(b); }
void unlockInChild(IndexBlock *b, void *) {
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen)
    __atomic_store_n(&h->peeking, 0, __ATOMIC_RELAXED);
  unlockIndex(b);
}

// Every mapped block is locked, dropped ones that handles still hold
// included: a call on such a handle takes its lock too. The arena space's
// lock comes last (it is taken under index locks), so that no slab list is
// copied mid-change.
void prepareFork() {
  pthread_mutex_lock(&_L0_LOCK);
  lockLiveBlocks();
  forEachLiveBlock(lockForFork, nullptr);
  lockArenaSpace();
}
void resumeParent() {
  unlockArenaSpace();
  forEachLiveBlock(unlockInParent, nullptr);
  unlockLiveBlocks();
  pthread_mutex_unlock(&_L0_LOCK);
}
void resumeChild() {
  unlockArenaSpace();
  forEachLiveBlock(unlockInChild, nullptr);
  unlockLiveBlocks();
  pthread_mutex_unlock(&_L0_LOCK);
}

// Registered when the library is loaded, before any index can exist and
// before the host can start a thread that calls it. Registering lazily (in
// the first create, under a once) would race with a fork: a registration
// done but not yet marked done in the parent is run again by the child's
// once, and the child's next fork would then take _L0_LOCK twice. When the
// registration fails (no memory), create refuses: a child could hang.
const bool forkHandlersRegistered =
    pthread_atfork(prepareFork, resumeParent, resumeChild) == 0;

// The new block's state, laid out before anyone else can reach it.
IndexBlock *createIndexBlock(int32_t keyType, const char *name, size_t len) {
  IndexBlock *b = allocIndexBlock();
  if (!b) return nullptr;
  memcpy(b->name, name, len + 1);
  b->keyType = keyType;
  b->txHead = nullptr;
  // The first records of the 16-byte class (log records and links) are
  // laid out on its free list, so that a small index's first transactions
  // bump nothing.
  for (uint32_t k = 0; k < kFreeCellCount; ++k) {
    WriteOp *cell = arenaAt<WriteOp>(b, 1 + sizeof(WriteOp) * k);
    OPsetNext(cell, k + 1 < kFreeCellCount ? 1 + sizeof(WriteOp) * (k + 1) : 0);
  }
  const uint32_t cls = recordClass(sizeof(WriteOp));
  b->freeRecords[cls] = 1;
  b->freeRecordCount[cls] = kFreeCellCount;
  b->freeBytes = uint64_t{sizeof(WriteOp)} * kFreeCellCount;
  b->arenaTop = kFreeCellsEnd;
  b->statKeys = 0;
  b->statPayloads = 0;
  b->statListedBytes = 0;
  b->statTransactions = 0;
  b->oldestActive = kNoActive;
  b->newestActive = 0;
  // No compaction yet: a generation the trie's never is.
  b->packedLeaves = b->packedLeavesEnd = 0;
  b->packedGen = ~uint64_t{0};
  b->refs.store(1, std::memory_order_relaxed);  // the registry's
  pthread_mutex_init(&b->lock, nullptr);
  {
    // No one else sees the block yet; the lock makes the root's allocation
    // a writing section as every other one is.
    IndexLock lock(b);
    initByteTrie(b);
  }
  fileLiveBlock(b);  // fork locks it from now on
  return b;
}

// The block filed under `name`, with a reference the caller lets go of by
// unrefIndexBlock (a drop meanwhile leaves it mapped); null when none is.
IndexBlock *heldBlockNamed(const char *name) {
  RegistryLock l0;
  IndexBlock *b = internalSearchL0Item(name);
  if (b) refIndexBlock(b);
  return b;
}

// Whether what a call will take fits. Before anything is bumped, the cells
// that wait in the limbo and that no cursor reaches any more are given back,
// so that neither the bump area grows nor a full arena refuses while freed
// cells could serve. The sweep runs only when something could come of it:
// always when the call would be refused otherwise, else once enough cells
// are new in the limbo to pay for the sweep's walk of the open handles.
// kGrew: the arena moved to make room; the caller plans again (its
// addresses are stale) and then fits. kFull: not even the largest arena
// would hold it. kNoSpace: a grown arena would, but the arena space refused.
enum class Room { kFits, kGrew, kFull, kNoSpace };
Room makeRoom(IndexBlock *b, const ArenaDemand &demand) {
  if (demand.bumpBytes(b) > 0 && b->limboCount > b->limboKept) {
    // A sweep that would only save a bump may wait for no reader.
    const bool fits = demand.fits(b);
    if (!fits || b->limboCount - b->limboKept > b->openHandleCount / 4) L2SweepLimbo(b, fits);
  }
  const bool fitsNow = demand.fits(b);
  if (fitsNow && b->arenaWanted == 0) return Room::kFits;
  if (!fitsNow && !demand.fits(b, true)) return Room::kFull;
  const uint64_t bytes = demand.bumpBytes(b);
  const uint64_t wanted = b->arenaWanted;
  b->arenaWanted = 0;
  if (growArena(b, bytes + wanted) || (wanted && !fitsNow && growArena(b, bytes)))
    return Room::kGrew;
  return fitsNow ? Room::kFits : Room::kNoSpace;
}
// The answer of a call that makeRoom refused.
int32_t refusedForRoom(Room r) {
  return answer(IX_FAILURE, r == Room::kFull ? IXF_INDEX_FULL : IXF_OUT_OF_MEMORY);
}

// Only beginTransaction draws numbers: a read without a transaction reads
// at the sequence's current value, with one acquire load instead of a
// fetch-and-add on the process-wide line.
inline TxNumber readerNumber(TxnHandle *txn) {
  return txn ? txn->tid : snapshotReader();
}

// Holds a TxnHandle's inUse flag for one call (none for a null txn). When
// another call holds it, ok() is false: the call answers IX_FAILURE and
// changes nothing.
class TxnUse {
 public:
  explicit TxnUse(TxnHandle *txn)
      : txn_(txn),
        ok_(!txn || __atomic_exchange_n(&txn->inUse, 1, __ATOMIC_ACQUIRE) == 0) {}
  ~TxnUse() {
    if (txn_ && ok_) __atomic_store_n(&txn_->inUse, 0, __ATOMIC_RELEASE);
  }
  bool ok() const { return ok_; }
  // The call frees the handle: nothing to clear.
  void handOver() { txn_ = nullptr; }
  TxnUse(const TxnUse &) = delete;
  TxnUse &operator=(const TxnUse &) = delete;

 private:
  TxnHandle *txn_;
  bool ok_;
};

// The three states of a handle's scan, from its scanState and keyLen: where
// the next getNext begins.
enum class ScanPhase {
  kStart,       // at the smallest key
  kPositioned,  // behind the current key's last returned payload
  kMissed,      // at the current key when present, else at the next greater
};
inline ScanPhase scanPhase(const IndexHandle *h) {
  if (h->scanState == kScanMissed) return ScanPhase::kMissed;
  return h->keyLen == 0 ? ScanPhase::kStart : ScanPhase::kPositioned;
}

// A lock-free read gives up after kPeekAttempts tries that a write
// overlapped; a try that finds a write running first waits up to
// kPeekPauses pauses for it to end. Both bound the time a call spends
// before it takes the lock.
constexpr int kPeekAttempts = 8;
constexpr int kPeekPauses = 256;

inline void pauseCpu() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Copies a key encoding into the handle as its current key.
inline void setCurrentKey(IndexHandle *h, const unsigned char *enc,
                          uint8_t len) {
  copyKeyBytes(h->keyBuf, enc, len);
  h->keyLen = len;
}

// A read of h's index without the lock (see "reads that race with a writer"
// in IndexStore.h), shared by get and getNext. `read(view)` reads into the
// caller's locals and answers kYes, kNo or kUnsure; `apply(answer)` then
// changes h and the caller's record, and runs only for a read that writeSeq
// validated. kUnsure from here: nothing changed, take the lock. The handle
// (its cursor and scan path) is read and changed only while `peeking` is
// set: a compaction (which moves handles' cursors and forgets their paths),
// a growth (which rebases the cursors) and the limbo's sweep (which reads
// them) either see the flag and wait, or ran before the read began and make
// it fail.
template <class Read, class Apply>
Peek peekValidated(IndexHandle *h, Read &&read, Apply &&apply) {
  IndexBlock *b = h->index;
  Peek result = Peek::kUnsure;
  for (int attempt = 0; attempt < kPeekAttempts; ++attempt) {
    // seq_cst, as is the odd writeSeq of a compaction's lock: either this
    // read sees the compaction's write running, or the compaction sees the
    // flag. The flag is down while the read waits for a write to end.
    __atomic_store_n(&h->peeking, 1, __ATOMIC_SEQ_CST);
    const uint64_t seq = b->writeSeq.load(std::memory_order_seq_cst);
    if (seq & 1) {  // safety: get-odd-seq-check
      __atomic_store_n(&h->peeking, 0, __ATOMIC_RELEASE);
      for (int i = 0; i < kPeekPauses &&
                      (b->writeSeq.load(std::memory_order_relaxed) & 1) != 0;
           ++i)
        pauseCpu();
      continue;
    }
    VARNAK_HOOK(kHookGetBeforeRead);
    // A dropped index: the locked path answers.
    if (b->dropped.load(std::memory_order_relaxed) != 0) break;  // safety: dropped-check-lock-free-get
    VARNAK_RACY_READS_BEGIN();
    const Peek found = read(peekArenaView(b));
    VARNAK_RACY_READS_END();
    VARNAK_HOOK(kHookGetBeforeFinalCheck);
    seqFenceAcquire();
    if (b->writeSeq.load(std::memory_order_relaxed) != seq) continue;  // safety: get-final-seq-check
    if (found == Peek::kUnsure) break;  // a sound read: the locked path decides
    VARNAK_HOOK(kHookGetAfterFinalCheck);
    apply(found);
    result = found;
    break;
  }
  __atomic_store_n(&h->peeking, 0, __ATOMIC_RELEASE);
  return result;
}

// The two lock-free reads below are each built as one function (flatten):
// the trie's and the list's reads they call, in other sources, are inlined
// into them, so that the values they pin stay in registers across the
// checks instead of passing through calls and memory. A compacted scan's
// pair took 327 instructions with the calls and 230 without; a get 497
// and 427 (int64 keys).

// get without the lock, for the key already in h's key buffer. kYes: found,
// record's payload and h's cursor, path and state are set as the locked get
// sets them; kNo: the key has no leaf, h is set as for IX_NOT_FOUND;
// kUnsure: nothing changed, take the lock.
__attribute__((flatten)) Peek lockFreeGet(IndexHandle *h, TxNumber reader, Record *record) {
  IndexBlock *b = h->index;
  char payload[VARNAK_MAX_PAYLOAD + 1];
  uint32_t payloadLen = 0;
  ArenaOffset next = 0;
  L1Item *leaf = nullptr;
  uint64_t gen = 0;
  return peekValidated(
      h,
      [&](const ArenaView &view) {
        gen = peekField(&b->trieGen);
        Peek found = ixbPeekL1Item(b, view, h->keyBuf, h->keyLen, &leaf);
        if (found == Peek::kYes) {
          VARNAK_HOOK(kHookGetBetweenLoads);
          found = peekFirstL2Item(b, view, reader, leaf, payload, &payloadLen, &next);
        }
        return found;
      },
      [&](Peek found) {
        ixbScanForget(&h->path);
        if (found == Peek::kYes) {
          ixbScanRestOn(&h->path, arenaOff(b, leaf), gen);
          h->cursor = arenaAt<L2Item>(b, next);
          copySmallBytes(record->payload, payload, payloadLen + 1);
          h->scanState = kScanSettled;
        } else {
          h->cursor = nullptr;
          h->scanState = kScanMissed;
        }
      });
}

// getNext without the lock, for a reader without a transaction or with one
// registered with the index (an unregistered one registers under the lock),
// whose scan is Positioned with no cell left in its current key's list to
// look at, so that its next pair is the first of the next key's list: the
// leaf behind the current key's among a compacted index's packed leaves, or
// the next leaf of the scan's ring, when either is still good, with its first
// cell readable by `reader` (the transaction numbers and the index's table,
// as the lock-free get reads them). kYes: record and h are set as the locked
// getNext sets them; kUnsure (anything else, e.g. a ring to fill, a list
// whose first cell this reader cannot read, a long list): nothing changed,
// take the lock. A first cell carries no read stamp, for any reader, so this
// read writes none: a later removal is refused by exactly the stamps the
// locked getNext would have left.
__attribute__((flatten)) Peek lockFreeGetNext(IndexHandle *h, TxNumber reader, Record *record) {
  IndexBlock *b = h->index;
  char payload[VARNAK_MAX_PAYLOAD + 1];
  uint32_t payloadLen = 0;
  ScanStep step;
  ArenaOffset next = 0;
  return peekValidated(
      h,
      [&](const ArenaView &view) {
        if (h->cursor) return Peek::kUnsure;  // the current key's list goes on
        Peek found = ixbPeekScanStep(b, view, &h->path, &step);
        if (found == Peek::kYes)
          found = peekFirstL2Item(b, view, reader, step.leaf, payload, &payloadLen, &next);
        return found == Peek::kYes ? found : Peek::kUnsure;
      },
      [&](Peek) {
        ixbScanStep(&h->path, step);
        h->cursor = arenaAt<L2Item>(b, next);
        setCurrentKey(h, step.key, step.len);
        copySmallBytes(record->payload, payload, payloadLen + 1);
      });
}


}  // namespace

// ---- index calls ----------------------------------------------------------------

int32_t create(int32_t keyType, const char *name) {
  int len = ixdNameLength(name);
  if (len < 0) return answer(IX_FAILURE, nameFailure(name));
  if (!forkHandlersRegistered) return answer(IX_FAILURE, IXF_OUT_OF_MEMORY);
  IndexBlock *b = createIndexBlock(keyType, name, static_cast<size_t>(len));
  if (!b) return answer(IX_FAILURE, IXF_OUT_OF_MEMORY);
  int32_t rc;
  {
    RegistryLock l0;
    initIndexDictionary();
    rc = internalInsertL0Item(b, static_cast<uint32_t>(len));
  }
  if (rc != IX_OK) unrefIndexBlock(b);
  return answer(rc, rc == IX_OK            ? IXF_NONE
                    : rc == IX_INDEX_EXISTS ? IXF_NAME_TAKEN
                                            : IXF_REGISTRY_FULL);
}

int32_t drop(const char *name) {
  if (ixdNameLength(name) < 0) return answer(IX_FAILURE, nameFailure(name));
  RegistryLock l0;
  IndexBlock *b = internalSearchL0Item(name);
  if (!b) return answer(IX_FAILURE, IXF_NO_SUCH_INDEX);
  {
    IndexLock lock(b);
    if (b->txHead != nullptr)  // its commit or abort needs it
      return answer(IX_FAILURE, IXF_TXN_REGISTERED);
    b->dropped.store(1, std::memory_order_relaxed);
  }
  internalUnfileL0Item(name);
  VARNAK_HOOK(kHookDropAfterUnfile);
  // The registry's ref; open handles keep the block until they close.
  unrefIndexBlock(b);
  return succeed(IX_OK);
}

int32_t openIndex(const char *name, IndexHandle **handle) {
  if (!handle) return answer(IX_FAILURE, IXF_NULL_ARGUMENT);
  if (ixdNameLength(name) < 0) return answer(IX_NO_INDEX, nameFailure(name));
  IndexBlock *b;
  {
    RegistryLock l0;
    b = internalSearchL0Item(name);
    if (b) refIndexBlock(b);  // safety: handle-holds-block
  }
  if (!b) return answer(IX_NO_INDEX, IXF_NO_SUCH_INDEX);
  IndexHandle *h = static_cast<IndexHandle *>(malloc(sizeof(IndexHandle)));
  if (!h) {
    unrefIndexBlock(b);
    return answer(IX_FAILURE, IXF_OUT_OF_MEMORY);
  }
  h->index = b;
  h->cursor = nullptr;
  h->keyBuf[0] = 0;
  h->keyLen = 0;
  h->scanState = kScanSettled;
  ixbScanForget(&h->path);
  __atomic_store_n(&h->peeking, 0, __ATOMIC_RELAXED);
  h->positionTxn = kNoTransaction;
  bool dropped;
  {
    IndexLock lock(b);
    dropped = b->dropped.load(std::memory_order_relaxed) != 0;
    if (!dropped) {
      h->prevOpen = nullptr;
      h->nextOpen = b->openHandles;
      if (b->openHandles) b->openHandles->prevOpen = h;
      b->openHandles = h;
      ++b->openHandleCount;
    }
  }
  if (dropped) {  // dropped since the lookup
    free(h);
    unrefIndexBlock(b);
    return answer(IX_NO_INDEX, IXF_NO_SUCH_INDEX);
  }
  *handle = h;
  return succeed(IX_OK);
}

int32_t closeIndex(IndexHandle *handle) {
  if (!handle) return answer(IX_NO_INDEX, IXF_NULL_ARGUMENT);
  IndexBlock *b = handle->index;  // kept mapped by the handle's ref
  VARNAK_HOOK(kHookCloseBeforeLock);
  {
    IndexLock lock(b);
    if (handle->prevOpen)
      handle->prevOpen->nextOpen = handle->nextOpen;
    else
      b->openHandles = handle->nextOpen;
    if (handle->nextOpen) handle->nextOpen->prevOpen = handle->prevOpen;
    --b->openHandleCount;
  }
  free(handle);
  unrefIndexBlock(b);
  return succeed(IX_OK);
}

int32_t compactIndex(const char *name) {
  if (ixdNameLength(name) < 0) return answer(IX_NO_INDEX, nameFailure(name));
  IndexBlock *b = heldBlockNamed(name);
  if (!b) return answer(IX_NO_INDEX, IXF_NO_SUCH_INDEX);
  int32_t rc;
  {
    IndexLock lock(b);
    if (b->dropped.load(std::memory_order_relaxed) != 0)
      rc = answer(IX_NO_INDEX, IXF_NO_SUCH_INDEX);
    else if (b->txHead != nullptr)
      rc = answer(IX_FAILURE, IXF_TXN_REGISTERED);
    else
      rc = compactIndexBlock(b) ? succeed(IX_OK) : answer(IX_FAILURE, IXF_OUT_OF_MEMORY);
  }
  unrefIndexBlock(b);
  return rc;
}

int32_t indexStats(const char *name, IndexStats *stats) {
  if (!stats) return answer(IX_FAILURE, IXF_NULL_ARGUMENT);
  if (ixdNameLength(name) < 0) return answer(IX_NO_INDEX, nameFailure(name));
  IndexBlock *b = heldBlockNamed(name);
  if (!b) return answer(IX_NO_INDEX, IXF_NO_SUCH_INDEX);
  IndexStats s;
  memset(&s, 0, sizeof s);
  s.keyType = b->keyType;
  {
    IndexLock lock(b, LockFor::kReadingOnly);
    s.keys = b->statKeys;
    s.payloads = b->statPayloads;
    s.bytesListed = b->statListedBytes;
    // The records on the free lists and the cells waiting in the limbo:
    // what new records take up again.
    s.bytesFree = b->freeBytes + b->limboBytes;
    s.bytesMapped = b->arenaTop;
    s.transactions = b->statTransactions;
    s.handles = b->openHandleCount;
    if (b->statTransactions > 0) {
      // The sequence's current value is the next number to be drawn.
      const TxNumber next = readerStamp(snapshotReader());
      s.oldestTransactionAge = next > b->oldestActive + 1 ? next - 1 - b->oldestActive : 0;
    }
  }
  unrefIndexBlock(b);
  *stats = s;
  return succeed(IX_OK);
}

// ---- record calls ------------------------------------------------------------------

int32_t insertRecord(IndexHandle *handle, TxnHandle *txn, const Key *key,
                     const char *payload) {
  if (!handle) return answer(IX_NO_INDEX, IXF_NULL_ARGUMENT);
  if (!key || !payload) return answer(IX_FAILURE, IXF_NULL_ARGUMENT);
  IndexBlock *b = handle->index;
  uint8_t payloadLen, keyLen;
  const bool payloadFits = L2MeasurePayload(payload, &payloadLen);
  if (!payloadFits || !ixbMeasureKey(b->keyType, key, &keyLen))
    return answer(IX_FAILURE, payloadFailure(payloadFits));
  TxnUse use(txn);
  if (!use.ok()) return answer(IX_FAILURE, IXF_HANDLE_IN_USE);  // safety: txn-in-use-insert
  unsigned char enc[kMaxKeyBytes];
  if (keyLen > 0) ixbEncodeKey(b->keyType, key, keyLen, enc);
  const TxNumber creator = txn ? txn->tid : kNoTransaction;

  IndexLock lock(b, LockFor::kWritingLater);
  if (b->dropped.load(std::memory_order_relaxed) != 0) return answer(IX_NO_INDEX, IXF_NO_SUCH_INDEX);  // safety: dropped-check-insert
  if (keyLen == 0)  // no trie for this key type
    return answer(IX_FAILURE, IXF_BAD_KEY_TYPE);
  if (txn && !isIX_TXaligned(b, txn) && !txReserveLink(txn))
    return answer(IX_FAILURE, IXF_OUT_OF_MEMORY);
  TrieInsertPlan plan;
  for (;;) {  // again after the arena grew
    plan = ixbPlanInsert(b, enc, keyLen);
    if (!plan.ok) return answer(IX_FAILURE, IXF_INTERNAL);
    if (plan.existing && findL2Duplicate(b, plan.existing->bytes, payload, payloadLen))
      return answer(IX_DUPLICATE, IXF_DUPLICATE);
    ArenaDemand demand;
    if (plan.existing)
      L2InsertDemand(b, plan.existing->bytes, payloadLen, payload, &demand);
    else
      demand.addRecord(L2CellBytes(payloadLen));
    if (!plan.existing) demand.addRecord(keyLen);
    ixbInsertDemand(plan, &demand);
    if (txn) txInsertionLogDemand(b, txn, &demand);
    VARNAK_HOOK(kHookInsertBeforeWrites);
    startWrites(b);  // safety: writes-start-insert
    const Room room = makeRoom(b, demand);
    if (room == Room::kFits) break;
    if (room != Room::kGrew) return refusedForRoom(room);
  }
  unsigned char *keyCopy = plan.existing ? nullptr : ixbCopyKey(b, key, keyLen);
  L1Item *leaf = ixbApplyInsert(b, keyCopy, keyLen, plan);
  L2Item *cell = nullptr;
  int32_t rc = insertL2Item(handle, creator, leaf->bytes, payload, payloadLen, &cell);
  VARNAK_DCHECK(rc == IX_OK);  // the duplicate rule was applied above
  if (txn) {
    VARNAK_HOOK(kHookInsertBeforeRegister);
    txLogInsertion(b, txn, leaf, cell);
  }
  L2MaybeIndexList(b, leaf->bytes);  // after every counted take
  VARNAK_DCHECK(ixbVerifyKeyPath(b, enc, keyLen));
  return succeed(rc);
}

int32_t get(IndexHandle *handle, TxnHandle *txn, Record *record) {
  if (!handle) return answer(IX_NO_INDEX, IXF_NULL_ARGUMENT);
  if (!record) return answer(IX_FAILURE, IXF_NULL_ARGUMENT);
  IndexBlock *b = handle->index;
  uint8_t keyLen;
  if (!ixbMeasureKey(b->keyType, &record->key, &keyLen))
    return answer(IX_NOT_FOUND, IXF_KEY_TOO_LONG);  // no such key can be stored
  TxnUse use(txn);
  if (!use.ok()) return answer(IX_FAILURE, IXF_HANDLE_IN_USE);  // safety: txn-in-use-get
  const TxNumber reader = readerNumber(txn);
  if (keyLen > 0) {
    handle->keyLen = keyLen;
    ixbEncodeKey(b->keyType, &record->key, keyLen, handle->keyBuf);
  }
  handle->positionTxn = txn ? txn->tid : kNoTransaction;
  switch (lockFreeGet(handle, reader, record)) {
    case Peek::kYes:
      return succeed(IX_OK);
    case Peek::kNo:
      return answer(IX_NOT_FOUND, IXF_NOT_FOUND);
    case Peek::kUnsure:
      break;
  }
  const char *found = nullptr;
  int32_t rc = IX_END;
  VARNAK_HOOK(kHookGetBeforeLock);
  {
    // The cursor and the trie path change under the lock, or in
    // lockFreeGet: a compaction moves them too.
    IndexLock lock(b, LockFor::kReadingOnly);
    if (b->dropped.load(std::memory_order_relaxed) != 0) return answer(IX_NO_INDEX, IXF_NO_SUCH_INDEX);  // safety: dropped-check-get
    ixbScanForget(&handle->path);  // the scan goes on from elsewhere
    L1Item *leaf = ixbSearchL1Item(b, handle->keyBuf, handle->keyLen);
    if (leaf) rc = getFirstL2Item(handle, reader, leaf->bytes, &found);
    if (rc == IX_OK) {
      ixbScanRestOn(&handle->path, arenaOff(b, leaf), b->trieGen);
      memcpy(record->payload, found, strlen(found) + 1);
    } else {
      handle->cursor = nullptr;
    }
  }
  if (rc == IX_OK) {
    handle->scanState = kScanSettled;
    return succeed(IX_OK);
  }
  handle->scanState = kScanMissed;
  return answer(IX_NOT_FOUND, IXF_NOT_FOUND);
}

int32_t deleteRecord(IndexHandle *handle, TxnHandle *txn, const Record *record) {
  if (!handle) return answer(IX_NO_INDEX, IXF_NULL_ARGUMENT);
  if (!record) return answer(IX_FAILURE, IXF_NULL_ARGUMENT);
  IndexBlock *b = handle->index;
  uint8_t payloadLen, keyLen;
  // Nothing stored begins with an over-long payload or has an over-long key.
  const bool payloadFits = L2MeasurePayload(record->payload, &payloadLen);
  if (!payloadFits || !ixbMeasureKey(b->keyType, &record->key, &keyLen))
    return answer(IX_NOT_FOUND, payloadFailure(payloadFits));
  TxnUse use(txn);
  if (!use.ok()) return answer(IX_FAILURE, IXF_HANDLE_IN_USE);  // safety: txn-in-use-delete
  unsigned char enc[kMaxKeyBytes];
  if (keyLen > 0) ixbEncodeKey(b->keyType, &record->key, keyLen, enc);

  IndexLock lock(b, LockFor::kWritingLater);
  if (b->dropped.load(std::memory_order_relaxed) != 0) return answer(IX_NO_INDEX, IXF_NO_SUCH_INDEX);  // safety: dropped-check-delete
  if (!txn) {
    int32_t rc = ixbRemoveL1Item(handle, 0, enc, keyLen, record->payload, payloadLen);
    VARNAK_DCHECK(ixbVerifyKeyPath(b, enc, keyLen));
    return answer(rc, rc == IX_OK ? IXF_NONE : IXF_NOT_FOUND);
  }

  // A transaction registers whether or not anything goes; the removal's
  // undo records must fit as well, or nothing happens at all.
  if (!isIX_TXaligned(b, txn) && !txReserveLink(txn))
    return answer(IX_FAILURE, IXF_OUT_OF_MEMORY);
  L1Item *leaf;
  L2RemovalPlan plan;
  bool removes;
  for (;;) {  // again after the arena grew
    leaf = ixbSearchL1Item(b, enc, keyLen);
    plan = L2RemovalPlan{};
    removes = leaf && planL2Removal(b, txn->tid, leaf->bytes, record->payload,
                                    payloadLen, &plan);
    ArenaDemand demand;
    txRegistrationDemand(b, txn, &demand);
    if (removes) txRemovalLogDemand(b, txn, plan, &demand);
    startWrites(b);
    const Room room = makeRoom(b, demand);
    if (room == Room::kFits) break;
    if (room != Room::kGrew) return refusedForRoom(room);
  }
  if (!isIX_TXaligned(b, txn)) alignIX_TX(b, txn);
  if (!removes) {
    // A payload that matches but was not removable was refused by a stamp.
    const bool matches =
        leaf && findL2Duplicate(b, leaf->bytes, record->payload, payloadLen);
    return answer(IX_NOT_FOUND, matches ? IXF_READ_STAMP : IXF_NOT_FOUND);
  }
  txLogRemovals(b, txn, leaf, plan);
  int32_t rc = ixbRemoveL1Item(handle, txn->tid, enc, keyLen, record->payload, payloadLen);
  VARNAK_DCHECK(rc == IX_OK);  // the plan said it would remove
  VARNAK_DCHECK(ixbVerifyKeyPath(b, enc, keyLen));
  return succeed(rc);
}

// ---- scan ----------------------------------------------------------------------------

int32_t getNext(IndexHandle *handle, TxnHandle *txn, Record *record) {
  if (!handle) return answer(IX_NO_INDEX, IXF_NULL_ARGUMENT);
  if (!record) return answer(IX_FAILURE, IXF_NULL_ARGUMENT);
  IndexBlock *b = handle->index;
  const int32_t keyType = b->keyType;
  ScanPath *path = &handle->path;
  TxnUse use(txn);
  if (!use.ok()) return answer(IX_FAILURE, IXF_HANDLE_IN_USE);  // safety: txn-in-use-get-next
  // 1. The reader's number.
  const TxNumber reader = readerNumber(txn);
  if ((!txn || isIX_TXaligned(b, txn)) && scanPhase(handle) == ScanPhase::kPositioned &&
      lockFreeGetNext(handle, reader, record) == Peek::kYes) {
    handle->positionTxn = txn ? txn->tid : kNoTransaction;
    ixbDecodeKey(keyType, handle->keyBuf, handle->keyLen, &record->key);
    handle->scanState = kScanSettled;
    return succeed(IX_OK);
  }
  const char *found = nullptr;
  L1Item *candidate = nullptr;  // null: the pair is of the current key
  {
    // 2. Lock. A transaction's first scan here registers it; its links are
    // its own thread's, so they can be read first.
    const bool registers = txn && !isIX_TXaligned(b, txn);
    IndexLock lock(b, registers ? LockFor::kWriting : LockFor::kReadingOnly);
    if (b->dropped.load(std::memory_order_relaxed) != 0) return answer(IX_NO_INDEX, IXF_NO_SUCH_INDEX);  // safety: dropped-check-get-next
    // 3. A transaction's first scan of this index registers it, and goes on
    // from where its own get placed the handle, or else starts over.
    if (registers) {
      if (!txReserveLink(txn)) return answer(IX_FAILURE, IXF_OUT_OF_MEMORY);
      ArenaDemand demand;
      txRegistrationDemand(b, txn, &demand);
      // Nothing here holds an address into the arena yet: a growth needs no
      // second plan.
      Room room = makeRoom(b, demand);
      if (room == Room::kGrew) room = makeRoom(b, demand);
      if (room != Room::kFits) return refusedForRoom(room);
      if (handle->positionTxn != txn->tid) handle->keyLen = 0;
      ixbScanForget(path);
      alignIX_TX(b, txn);
    }
    handle->positionTxn = txn ? txn->tid : kNoTransaction;
    // 4. The way in, by the handle's state.
    switch (scanPhase(handle)) {
      case ScanPhase::kMissed:
        candidate = ixbScanSeek(b, path, handle->keyBuf, handle->keyLen);
        if (!candidate)
          candidate = ixbScanNext(b, path, handle->keyBuf, handle->keyLen);
        break;
      case ScanPhase::kStart:
        candidate = ixbScanFirst(b, path);
        break;
      case ScanPhase::kPositioned:
        if (getNextL2Item(handle, reader, nullptr, &found) != IX_OK)
          candidate = ixbScanNext(b, path, handle->keyBuf, handle->keyLen);
        break;
    }
    if (!found) {
      // 5, 6. Probe the candidates until one has a readable payload.
      int32_t rc = IX_END;
      while (candidate) {
        if (getFirstL2Item(handle, reader, candidate->bytes, &found) == IX_OK) {
          rc = IX_OK;
          break;
        }
        const unsigned char *ck = ixbLeafKey(b, candidate);
        L1Item *next = ixbScanNext(b, path, ck, ixbStoredKeyLength(keyType, ck));
        if (next == candidate) {
          VARNAK_DCHECK(false);  // a successor search that does not advance
          rc = answer(IX_FAILURE, IXF_INTERNAL);
          break;
        }
        candidate = next;
      }
      if (rc != IX_OK) {
        // The probes may have left the cursor in a later key's list; a
        // Positioned scan forgets its place in the current key instead, so
        // that no later key's payload is ever reported under it.
        if (handle->scanState == kScanSettled) handle->cursor = nullptr;
        ixbScanForget(path);
        return rc == IX_END ? succeed(rc) : rc;
      }
    }
    // 7, 8. The key: the candidate's becomes the current key; the current
    // key's stays.
    if (candidate) {
      const unsigned char *ck = ixbLeafKey(b, candidate);
      setCurrentKey(handle, ck, ixbStoredKeyLength(keyType, ck));
    }
    // 9. The payload, copied while the lock keeps its cell from reuse.
    VARNAK_HOOK(kHookScanFound);
    memcpy(record->payload, found, strlen(found) + 1);
  }
  ixbDecodeKey(keyType, handle->keyBuf, handle->keyLen, &record->key);
  handle->scanState = kScanSettled;
  return succeed(IX_OK);
}

int32_t getNextBatch(IndexHandle *handle, TxnHandle *txn, Record *records,
                     int32_t capacity, int32_t *filled) {
  if (!handle) return answer(IX_NO_INDEX, IXF_NULL_ARGUMENT);
  if (!records || !filled) return answer(IX_FAILURE, IXF_NULL_ARGUMENT);
  if (capacity < 1) return answer(IX_FAILURE, IXF_BAD_ARGUMENT);
  // Exactly the getNext calls the batch stands for: the saving is the
  // host's calls, not the library's work.
  int32_t n = 0;
  int32_t rc = IX_OK;
  while (n < capacity && (rc = getNext(handle, txn, &records[n])) == IX_OK) ++n;
  *filled = n;
  if (n > 0) return succeed(IX_OK);
  return rc;  // getNext has set the reason
}

// ---- transaction calls ------------------------------------------------------------------

int32_t beginTransaction(TxnHandle **txn) {
  if (!txn) return answer(IX_FAILURE, IXF_NULL_ARGUMENT);
  TxnHandle *t = static_cast<TxnHandle *>(malloc(sizeof(TxnHandle)));
  if (!t) return answer(IX_FAILURE, IXF_OUT_OF_MEMORY);
  t->links = nullptr;
  t->linkCount = 0;
  t->linkCap = 0;
  t->tid = getInternalTID();
  if (t->tid == kNoTransaction) {
    free(t);
    return answer(IX_FAILURE, IXF_NUMBERS_EXHAUSTED);
  }
  __atomic_store_n(&t->inUse, 0, __ATOMIC_RELAXED);
  *txn = t;
  return succeed(IX_OK);
}

namespace {
// Ends a transaction index by index, the index registered last first, one
// lock at a time: with `undo`, its log there is undone newest first before
// its entry goes.
void endTransaction(TxnHandle *txn, bool undo) {
  for (uint32_t i = txn->linkCount; i-- > 0;) {
    IndexBlock *b = txn->links[i].index;
    IndexLock lock(b);
    if (undo)
      for (WriteOp *op = abortTX(b, txn->tid); op; op = arenaAt<WriteOp>(b, OPnext(op)))
        txUndoWriteOp(b, op);
    removeTX(b, txn->tid);
  }
  if (txn->links != txn->inlineLinks) free(txn->links);  // free(null) too
  free(txn);
}
}  // namespace

int32_t commitTransaction(TxnHandle *txn) {
  if (!txn) return answer(IX_NO_TXN, IXF_NULL_ARGUMENT);
  TxnUse use(txn);
  if (!use.ok()) return answer(IX_FAILURE, IXF_HANDLE_IN_USE);  // safety: txn-in-use-commit
  use.handOver();
  endTransaction(txn, false);
  return succeed(IX_OK);
}

int32_t abortTransaction(TxnHandle *txn) {
  if (!txn) return answer(IX_NO_TXN, IXF_NULL_ARGUMENT);
  TxnUse use(txn);
  if (!use.ok()) return answer(IX_FAILURE, IXF_HANDLE_IN_USE);  // safety: txn-in-use-abort
  use.handOver();
  endTransaction(txn, true);
  return succeed(IX_OK);
}

// ---- diagnostics --------------------------------------------------------------------------

const char *ixResultText(int32_t code) {
  switch (code) {
    case IX_OK:
      return "The call did what it was asked.";
    case IX_NO_INDEX:
      return "No index of that name exists, no index handle was given, or the handle's index "
             "was dropped.";
    case IX_INDEX_EXISTS:
      return "An index of that name exists already.";
    case IX_END:
      return "The scan has no further record.";
    case IX_NOT_FOUND:
      return "No such record: the key or payload is absent, not readable or not removable by "
             "the caller.";
    case IX_NO_TXN:
      return "No transaction handle was given.";
    case IX_DUPLICATE:
      return "A stored payload of the key begins with the given payload.";
    case IX_FAILURE:
      return "The call failed: an argument was missing or over its limit, the index or the "
             "registry is full, memory ran out, the index is still in use, or another call is using "
             "the transaction handle.";
    default:
      return "Unknown result code.";
  }
}

const char *varnakVersion(void) { return VARNAK_VERSION_STRING; }

int32_t ixLastFailure(void) { return tLastFailure; }

const char *ixFailureText(int32_t failure) {
  switch (failure) {
    case IXF_NONE:
      return "The call succeeded.";
    case IXF_NULL_ARGUMENT:
      return "A required argument was NULL.";
    case IXF_NAME_TOO_LONG:
      return "The index name is longer than 15 characters.";
    case IXF_KEY_TOO_LONG:
      return "The string key is longer than 127 characters.";
    case IXF_PAYLOAD_TOO_LONG:
      return "The payload is longer than 255 characters.";
    case IXF_NO_SUCH_INDEX:
      return "No index is filed under that name, or the handle's index was dropped.";
    case IXF_NAME_TAKEN:
      return "An index of that name exists already.";
    case IXF_NOT_FOUND:
      return "The key or payload is absent, or not readable by the caller.";
    case IXF_DUPLICATE:
      return "A stored payload of the key begins with the given payload.";
    case IXF_READ_STAMP:
      return "The removal was refused: a transaction or read that began later has written or "
             "read the payload.";
    case IXF_INDEX_FULL:
      return "The index has no room left.";
    case IXF_OUT_OF_MEMORY:
      return "Memory or address space could not be had.";
    case IXF_REGISTRY_FULL:
      return "The registry of index names is full.";
    case IXF_TXN_REGISTERED:
      return "An open transaction is registered with the index.";
    case IXF_BAD_KEY_TYPE:
      return "The index was created with a key type it cannot store.";
    case IXF_BAD_ARGUMENT:
      return "An argument is out of its range.";
    case IXF_HANDLE_IN_USE:
      return "The handle is in use by another call.";
    case IXF_NUMBERS_EXHAUSTED:
      return "No transaction number is left to draw.";
    case IXF_INTERNAL:
      return "A guard of the library tripped: the index is not sound.";
    default:
      return "Unknown failure reason.";
  }
}
