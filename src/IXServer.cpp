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
//     list and log work only: reader numbers are drawn, lengths measured and
//     keys encoded before it; payloads and keys are copied out after it. Their
//     bytes do not move while a copy is counted in copyOuts, which the call
//     raises before it unlocks: a compaction waits for the count to drop.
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
//   - A block stays mapped while anyone holds one of its refs: the registry
//     while it is filed, each open handle, a compactIndex call. drop unfiles
//     the index and marks it dropped under its lock; every call on a handle
//     checks the mark under the lock (the lock-free get within its validated
//     read) and answers IX_NO_INDEX; the last closeIndex releases the block.
//   - A TxnHandle is held by one call at a time: its inUse flag is taken by
//     an atomic exchange as the call begins and cleared as it ends; a call
//     that finds it taken answers IX_FAILURE before it touches anything.
//
// Arena room: a call that changes an index first works out every byte it
// will bump-allocate, then checks it (hasArenaRoom) before changing
// anything, so that a full arena answers IX_FAILURE and leaves the index as
// it was; a call that is refused allocates nothing. When the arena is full
// and no transaction is registered with the index, the call compacts the
// index and tries once more. The abort replay needs no check: the room it
// may use is kept in replayReserve from the moment each removal is logged.
//
// Compaction also runs by itself at the end of a write or of a
// transaction's share in an index, when no transaction is registered there
// and removed records outweigh what is still listed.
#include <stdlib.h>

#include "Hooks.h"
#include "IX_Byte.h"
#include "IndexDictionary.h"
#include "L2List.h"
#include "TXManager.h"

namespace {

pthread_mutex_t _L0_LOCK = PTHREAD_MUTEX_INITIALIZER;

class RegistryLock {
 public:
  RegistryLock() { pthread_mutex_lock(&_L0_LOCK); }
  ~RegistryLock() { pthread_mutex_unlock(&_L0_LOCK); }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
};

// The new block's state, laid out before anyone else can reach it.
IndexBlock *createIndexBlock(int32_t keyType, const char *name, size_t len) {
  IndexBlock *b = allocIndexBlock();
  if (!b) return nullptr;
  memcpy(b->name, name, len + 1);
  b->keyType = keyType;
  b->txHead = nullptr;
  for (uint32_t k = 0; k < kFreeCellCount; ++k) {
    WriteOp *cell = arenaAt<WriteOp>(b, 1 + sizeof(WriteOp) * k);
    OPsetNext(cell, k + 1 < kFreeCellCount ? 1 + sizeof(WriteOp) * (k + 1) : 0);
  }
  b->freeCells = 1;
  b->freeLinks = nullptr;
  b->freeTxEntries = nullptr;
  b->arenaTop = kFreeCellsEnd;
  b->replayReserve = 0;
  b->oldestActive = kNoActive;
  b->newestActive = 0;
  b->refs.store(1, std::memory_order_relaxed);  // the registry's
  pthread_mutex_init(&b->lock, nullptr);
  initByteTrie(b);
  return b;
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

// Removed records worth a compaction: more than 2/5 of what is still in
// use, so that an index never takes more than 1.4 times the space of what it
// lists (plus the 1 MiB below which a small index does not bother). Each
// compaction costs about as much as copying what is in use, so its cost per
// removed byte stays bounded.
constexpr uint64_t kCompactMinGarbage = uint64_t{1} << 20;

inline void compactIfWasteful(IndexBlock *b) {
  const uint64_t garbage = b->garbageBytes;
  const uint64_t inUse = b->arenaTop > garbage ? b->arenaTop - garbage : 0;
  if (b->txHead == nullptr && garbage >= kCompactMinGarbage && 5 * garbage > 2 * inUse)
    compactIndexBlock(b);
}

// A get or getNext that found a payload copies it (and the key) out after it
// releases the lock; the count keeps a compaction from overwriting them.
inline void beginCopyOut(IndexBlock *b) {
  b->copyOuts.fetch_add(1, std::memory_order_relaxed);
}
inline void endCopyOut(IndexBlock *b) {
  b->copyOuts.fetch_sub(1, std::memory_order_release);
}

// The lock-free get gives up after kPeekAttempts tries that a write
// overlapped; a try that finds a write running first waits up to
// kPeekPauses pauses for it to end. Both bound the time a get spends before
// it takes the lock.
constexpr int kPeekAttempts = 8;
constexpr int kPeekPauses = 256;

inline void pauseCpu() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// get without the lock, for the key already in h's key buffer. kYes: found,
// record's payload and h's cursor, path and state are set as the locked get
// sets them; kNo: the key has no leaf, h is set as for IX_NOT_FOUND;
// kUnsure: nothing changed, take the lock. The handle is changed only while
// `peeking` is set and only after the read was validated, so that a
// compaction (which moves handles' cursors) either sees the flag and waits,
// or runs before the reads began and makes them fail.
Peek lockFreeGet(IndexHandle *h, TxNumber reader, Record *record) {
  IndexBlock *b = h->index;
  Peek result = Peek::kUnsure;
  for (int attempt = 0; attempt < kPeekAttempts; ++attempt) {
    // seq_cst, as is the odd writeSeq of a compaction's lock: either this
    // get sees the compaction's write running, or the compaction sees the
    // flag. The flag is down while the get waits for a write to end.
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
    char payload[VARNAK_MAX_PAYLOAD + 1];
    ArenaOffset next = 0;
    L1Item *leaf = nullptr;
    VARNAK_RACY_READS_BEGIN();
    Peek found = ixbPeekL1Item(b, h->keyBuf, h->keyLen, &leaf);
    if (found == Peek::kYes) {
      VARNAK_HOOK(kHookGetBetweenLoads);
      found = peekFirstL2Item(b, reader, leaf, payload, &next);
    }
    VARNAK_RACY_READS_END();
    VARNAK_HOOK(kHookGetBeforeFinalCheck);
    seqFenceAcquire();
    if (b->writeSeq.load(std::memory_order_relaxed) != seq) continue;  // safety: get-final-seq-check
    if (found == Peek::kUnsure) break;  // a sound read: the locked path decides
    VARNAK_HOOK(kHookGetAfterFinalCheck);
    ixbScanForget(&h->path);
    if (found == Peek::kYes) {
      h->cursor = arenaAt<L2Item>(b, next);
      strcpy(record->payload, payload);
      h->scanState = kScanSettled;
    } else {
      h->cursor = nullptr;
      h->scanState = kScanMissed;
    }
    result = found;
    break;
  }
  __atomic_store_n(&h->peeking, 0, __ATOMIC_RELEASE);
  return result;
}

// Copies a key encoding into the handle as its current key.
inline void setCurrentKey(IndexHandle *h, const unsigned char *enc,
                          uint8_t len) {
  memcpy(h->keyBuf, enc, len);
  h->keyLen = len;
}

}  // namespace

// ---- index calls ----------------------------------------------------------------

int32_t create(int32_t keyType, const char *name) {
  int len = ixdNameLength(name);
  if (len < 0) return IX_FAILURE;
  IndexBlock *b = createIndexBlock(keyType, name, static_cast<size_t>(len));
  if (!b) return IX_FAILURE;
  int32_t rc;
  {
    RegistryLock l0;
    initIndexDictionary();
    rc = internalInsertL0Item(b, static_cast<uint32_t>(len));
  }
  if (rc != IX_OK) releaseIndexBlock(b);
  return rc;
}

int32_t drop(const char *name) {
  if (ixdNameLength(name) < 0) return IX_FAILURE;
  RegistryLock l0;
  IndexBlock *b = internalSearchL0Item(name);
  if (!b) return IX_FAILURE;
  {
    IndexLock lock(b);
    if (b->txHead != nullptr) return IX_FAILURE;  // its commit or abort needs it
    b->dropped.store(1, std::memory_order_relaxed);
  }
  internalUnfileL0Item(name);
  VARNAK_HOOK(kHookDropAfterUnfile);
  // The registry's ref; open handles keep the block until they close.
  unrefIndexBlock(b);
  return IX_OK;
}

int32_t openIndex(const char *name, IndexHandle **handle) {
  if (!handle) return IX_FAILURE;
  if (ixdNameLength(name) < 0) return IX_NO_INDEX;
  IndexBlock *b;
  {
    RegistryLock l0;
    b = internalSearchL0Item(name);
    if (b) refIndexBlock(b);  // safety: handle-holds-block
  }
  if (!b) return IX_NO_INDEX;
  IndexHandle *h = static_cast<IndexHandle *>(malloc(sizeof(IndexHandle)));
  if (!h) {
    unrefIndexBlock(b);
    return IX_FAILURE;
  }
  h->index = b;
  h->cursor = nullptr;
  h->keyBuf[0] = 0;
  h->keyLen = 0;
  h->scanState = kScanSettled;
  ixbScanForget(&h->path);
  __atomic_store_n(&h->peeking, 0, __ATOMIC_RELAXED);
  bool dropped;
  {
    IndexLock lock(b);
    dropped = b->dropped.load(std::memory_order_relaxed) != 0;
    if (!dropped) {
      h->prevOpen = nullptr;
      h->nextOpen = b->openHandles;
      if (b->openHandles) b->openHandles->prevOpen = h;
      b->openHandles = h;
    }
  }
  if (dropped) {  // dropped since the lookup
    free(h);
    unrefIndexBlock(b);
    return IX_NO_INDEX;
  }
  *handle = h;
  return IX_OK;
}

int32_t closeIndex(IndexHandle *handle) {
  if (!handle) return IX_NO_INDEX;
  IndexBlock *b = handle->index;  // kept mapped by the handle's ref
  VARNAK_HOOK(kHookCloseBeforeLock);
  {
    IndexLock lock(b);
    if (handle->prevOpen)
      handle->prevOpen->nextOpen = handle->nextOpen;
    else
      b->openHandles = handle->nextOpen;
    if (handle->nextOpen) handle->nextOpen->prevOpen = handle->prevOpen;
  }
  free(handle);
  unrefIndexBlock(b);
  return IX_OK;
}

int32_t compactIndex(const char *name) {
  if (ixdNameLength(name) < 0) return IX_NO_INDEX;
  IndexBlock *b;
  {
    RegistryLock l0;
    b = internalSearchL0Item(name);
    if (b) refIndexBlock(b);  // a drop meanwhile leaves it mapped
  }
  if (!b) return IX_NO_INDEX;
  int32_t rc;
  {
    IndexLock lock(b);
    if (b->dropped.load(std::memory_order_relaxed) != 0)
      rc = IX_NO_INDEX;
    else
      rc = compactIndexBlock(b) ? IX_OK : IX_FAILURE;
  }
  unrefIndexBlock(b);
  return rc;
}

// ---- record calls ------------------------------------------------------------------

int32_t insertRecord(IndexHandle *handle, TxnHandle *txn, const Key *key,
                     const char *payload) {
  if (!handle) return IX_NO_INDEX;
  if (!key || !payload) return IX_FAILURE;
  IndexBlock *b = handle->index;
  uint8_t payloadLen, keyLen;
  if (!L2MeasurePayload(payload, &payloadLen) ||
      !ixbMeasureKey(b->keyType, key, &keyLen))
    return IX_FAILURE;
  TxnUse use(txn);
  if (!use.ok()) return IX_FAILURE;  // safety: txn-in-use-insert (reason: handle in use)
  unsigned char enc[kMaxKeyBytes];
  if (keyLen > 0) ixbEncodeKey(b->keyType, key, keyLen, enc);
  const TxNumber creator = txn ? txn->tid : kNoTransaction;

  IndexLock lock(b);
  if (b->dropped.load(std::memory_order_relaxed) != 0) return IX_NO_INDEX;  // safety: dropped-check-insert
  if (keyLen == 0) return IX_FAILURE;  // no trie for this key type
  for (bool compacted = false;; compacted = true) {
    TrieInsertPlan plan = ixbPlanInsert(b, enc, keyLen);
    if (!plan.ok) return IX_FAILURE;
    if (plan.existing &&
        findL2Duplicate(b, plan.existing->bytes, payload, payloadLen) != nullptr)
      return IX_DUPLICATE;
    // The copies come first (a new key's bytes only), then the trie's nodes
    // and leaf, the cell and the log record.
    const uint64_t copies = L2PayloadCopyCost(payloadLen) +
                            (plan.existing ? 0 : ixbKeyCopyCost(keyLen));
    const uint64_t cost = copies + ixbInsertCost(plan) + L2InsertCost() +
                          (txn ? txInsertionLogCost(b, txn) : 0);
    if (!ixbHasTrieReach(b, copies, plan) || !hasArenaRoom(b, cost)) {
      if (compacted || !canCompactionMakeRoom(b, cost, ixbInsertCost(plan) != 0) ||
          !compactIndexBlock(b))
        return IX_FAILURE;
      continue;  // the plan's places moved with the compaction
    }
    char *payloadCopy = L2CopyPayload(b, payload, payloadLen);
    unsigned char *keyCopy = plan.existing ? nullptr : ixbCopyKey(b, key, keyLen);
    L1Item *leaf = ixbApplyInsert(b, keyCopy, keyLen, plan);
    L2Item *cell = nullptr;
    int32_t rc =
        insertL2Item(handle, creator, leaf->bytes, payloadCopy, payloadLen, &cell);
    VARNAK_DCHECK(rc == IX_OK);  // the duplicate rule was applied above
    if (txn) {
      VARNAK_HOOK(kHookInsertBeforeRegister);
      txLogInsertion(b, txn, leaf, cell);
    }
    VARNAK_DCHECK(ixbVerifyKeyPath(b, enc, keyLen));
    return rc;
  }
}

int32_t get(IndexHandle *handle, TxnHandle *txn, Record *record) {
  if (!handle) return IX_NO_INDEX;
  if (!record) return IX_FAILURE;
  IndexBlock *b = handle->index;
  uint8_t keyLen;
  if (!ixbMeasureKey(b->keyType, &record->key, &keyLen))
    return IX_NOT_FOUND;  // no such key can be stored
  TxnUse use(txn);
  if (!use.ok()) return IX_FAILURE;  // safety: txn-in-use-get (reason: handle in use)
  const TxNumber reader = readerNumber(txn);
  if (keyLen > 0) {
    handle->keyLen = keyLen;
    ixbEncodeKey(b->keyType, &record->key, keyLen, handle->keyBuf);
  }
  switch (lockFreeGet(handle, reader, record)) {
    case Peek::kYes:
      return IX_OK;
    case Peek::kNo:
      return IX_NOT_FOUND;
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
    if (b->dropped.load(std::memory_order_relaxed) != 0) return IX_NO_INDEX;  // safety: dropped-check-get
    ixbScanForget(&handle->path);  // the scan goes on from elsewhere
    L1Item *leaf = ixbSearchL1Item(b, handle->keyBuf, handle->keyLen);
    if (leaf) rc = getFirstL2Item(handle, reader, leaf->bytes, &found);
    if (rc == IX_OK)
      beginCopyOut(b);
    else
      handle->cursor = nullptr;
  }
  if (rc == IX_OK) {
    VARNAK_HOOK(kHookGetCopyOut);
    strcpy(record->payload, found);
    endCopyOut(b);
    handle->scanState = kScanSettled;
    return IX_OK;
  }
  handle->scanState = kScanMissed;
  return IX_NOT_FOUND;
}

int32_t deleteRecord(IndexHandle *handle, TxnHandle *txn, const Record *record) {
  if (!handle) return IX_NO_INDEX;
  if (!record) return IX_FAILURE;
  IndexBlock *b = handle->index;
  uint8_t payloadLen, keyLen;
  // Nothing stored begins with an over-long payload or has an over-long key.
  if (!L2MeasurePayload(record->payload, &payloadLen) ||
      !ixbMeasureKey(b->keyType, &record->key, &keyLen))
    return IX_NOT_FOUND;
  TxnUse use(txn);
  if (!use.ok()) return IX_FAILURE;  // safety: txn-in-use-delete (reason: handle in use)
  unsigned char enc[kMaxKeyBytes];
  if (keyLen > 0) ixbEncodeKey(b->keyType, &record->key, keyLen, enc);

  IndexLock lock(b);
  if (b->dropped.load(std::memory_order_relaxed) != 0) return IX_NO_INDEX;  // safety: dropped-check-delete
  if (!txn) {
    int32_t rc = ixbRemoveL1Item(handle, 0, enc, keyLen, record->payload, payloadLen);
    VARNAK_DCHECK(ixbVerifyKeyPath(b, enc, keyLen));
    if (rc == IX_OK) compactIfWasteful(b);
    return rc;
  }

  // A transaction registers whether or not anything goes; the removal's
  // undo records must fit as well, or nothing happens at all.
  L1Item *leaf;
  L2RemovalPlan plan{};
  bool removes;
  for (bool compacted = false;; compacted = true) {
    leaf = ixbSearchL1Item(b, enc, keyLen);
    removes = leaf && planL2Removal(b, txn->tid, leaf->bytes, record->payload,
                                    payloadLen, &plan);
    TxLogCost log = removes ? txRemovalLogCost(b, txn, leaf, plan) : TxLogCost{0, 0};
    const uint64_t cost = txRegistrationCost(b, txn) + log.bytes;
    if (hasArenaRoom(b, cost, log.reserve)) break;
    if (compacted || !canCompactionMakeRoom(b, cost + log.reserve, log.reserve != 0) ||
        !compactIndexBlock(b))
      return IX_FAILURE;
  }
  if (!isIX_TXaligned(b, txn)) alignIX_TX(b, txn);
  if (!removes) return IX_NOT_FOUND;
  txLogRemovals(b, txn, leaf, plan);
  int32_t rc = ixbRemoveL1Item(handle, txn->tid, enc, keyLen, record->payload, payloadLen);
  VARNAK_DCHECK(rc == IX_OK);  // the plan said it would remove
  VARNAK_DCHECK(ixbVerifyKeyPath(b, enc, keyLen));
  return rc;
}

// ---- scan ----------------------------------------------------------------------------

int32_t getNext(IndexHandle *handle, TxnHandle *txn, Record *record) {
  if (!handle) return IX_NO_INDEX;
  if (!record) return IX_FAILURE;
  IndexBlock *b = handle->index;
  const int32_t keyType = b->keyType;
  ScanPath *path = &handle->path;
  TxnUse use(txn);
  if (!use.ok()) return IX_FAILURE;  // safety: txn-in-use-get-next (reason: handle in use)
  // 1. The reader's number.
  const TxNumber reader = readerNumber(txn);
  const char *found = nullptr;
  L1Item *candidate = nullptr;  // null: the pair is of the current key
  {
    // 2. Lock. A transaction's first scan here registers it (and may
    // compact); its links are its own thread's, so they can be read first.
    const bool registers = txn && !isIX_TXaligned(b, txn);
    IndexLock lock(b, registers ? LockFor::kWriting : LockFor::kReadingOnly);
    if (b->dropped.load(std::memory_order_relaxed) != 0) return IX_NO_INDEX;  // safety: dropped-check-get-next
    // 3. A transaction's first scan of this index registers it and starts
    // over.
    if (registers) {
      const uint64_t cost = txRegistrationCost(b, txn);
      if (!hasArenaRoom(b, cost) &&
          (!canCompactionMakeRoom(b, cost, false) || !compactIndexBlock(b) ||
           !hasArenaRoom(b, txRegistrationCost(b, txn))))
        return IX_FAILURE;
      handle->keyLen = 0;
      ixbScanForget(path);
      alignIX_TX(b, txn);
    }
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
          rc = IX_FAILURE;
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
        return rc;
      }
    }
    beginCopyOut(b);
  }
  VARNAK_HOOK(kHookScanCopyOut);
  // 7, 8. The key: the candidate's becomes the current key; the current
  // key's stays.
  if (candidate) {
    const unsigned char *ck = ixbLeafKey(b, candidate);
    setCurrentKey(handle, ck, ixbStoredKeyLength(keyType, ck));
  }
  ixbDecodeKey(keyType, handle->keyBuf, handle->keyLen, &record->key);
  // 9. The payload, copied out without the lock: no compaction moves it
  // until the copy is done.
  strcpy(record->payload, found);
  endCopyOut(b);
  handle->scanState = kScanSettled;
  return IX_OK;
}

// ---- transaction calls ------------------------------------------------------------------

int32_t beginTransaction(TxnHandle **txn) {
  if (!txn) return IX_FAILURE;
  TxnHandle *t = static_cast<TxnHandle *>(malloc(sizeof(TxnHandle)));
  if (!t) return IX_FAILURE;
  t->links = nullptr;
  t->tid = getInternalTID();
  __atomic_store_n(&t->inUse, 0, __ATOMIC_RELAXED);
  *txn = t;
  return IX_OK;
}

namespace {
// Ends a transaction index by index, the index registered last first, one
// lock at a time: with `undo`, its log there is undone newest first before
// its entry goes. Every link goes back to its index's freeLinks.
void endTransaction(TxnHandle *txn, bool undo) {
  for (IxTxLink *link = txn->links; link;) {
    IndexBlock *b = LKindex(link);
    IndexLock lock(b);
    if (undo)
      for (WriteOp *op = abortTX(b, txn->tid); op; op = arenaAt<WriteOp>(b, OPnext(op)))
        txUndoWriteOp(b, op);
    removeTX(b, txn->tid);
    IxTxLink *next = LKnext(link);
    giveBackIxTxLink(b, link);
    compactIfWasteful(b);
    link = next;
  }
  free(txn);
}
}  // namespace

int32_t commitTransaction(TxnHandle *txn) {
  if (!txn) return IX_NO_TXN;
  TxnUse use(txn);
  if (!use.ok()) return IX_FAILURE;  // safety: txn-in-use-commit (reason: handle in use)
  use.handOver();
  endTransaction(txn, false);
  return IX_OK;
}

int32_t abortTransaction(TxnHandle *txn) {
  if (!txn) return IX_NO_TXN;
  TxnUse use(txn);
  if (!use.ok()) return IX_FAILURE;  // safety: txn-in-use-abort (reason: handle in use)
  use.handOver();
  endTransaction(txn, true);
  return IX_OK;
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
