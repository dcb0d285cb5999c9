// SPDX-License-Identifier: MIT
// IXServer.cpp - the eleven entry points, and the construction of a new
// index block.
//
// Each entry point checks its arguments, then composes the subsystems:
// IndexDictionary under _L0_LOCK for the index calls, and under one index's
// lock the trie (IX_Byte), the payload lists (L2List) and the transaction
// tables (TXManager) for the rest.
//
// Lock rules:
//   - The record calls and getNext hold exactly one index lock, for the trie,
//     list and log work only: reader numbers are drawn, lengths measured and
//     keys encoded before it; payloads and keys are copied out after it
//     (their bytes never move).
//   - commit and abort hold one index lock at a time, index by index.
//   - The index calls hold _L0_LOCK for one registry operation. drop also
//     takes the index's lock inside it, for a moment, to see whether a
//     transaction is registered; no call waits for _L0_LOCK while holding an
//     index lock, so this order cannot deadlock.
//
// Arena room: a call that changes an index first works out every byte it
// will bump-allocate, then checks it (hasArenaRoom) before changing
// anything, so that a full arena answers IX_FAILURE and leaves the index as
// it was. The abort replay needs no check: the room it may use is kept in
// replayReserve from the moment each removal is logged.
#include <stdlib.h>
#include <sys/mman.h>

#include "IX_Byte.h"
#include "IndexDictionary.h"
#include "L2List.h"
#include "TXManager.h"

namespace {

pthread_mutex_t _L0_LOCK = PTHREAD_MUTEX_INITIALIZER;

class IndexLock {
 public:
  explicit IndexLock(IndexBlock *b) : b_(b) { pthread_mutex_lock(&b_->lock); }
  ~IndexLock() { pthread_mutex_unlock(&b_->lock); }
  IndexLock(const IndexLock &) = delete;
  IndexLock &operator=(const IndexLock &) = delete;

 private:
  IndexBlock *b_;
};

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
  for (uint32_t k = 0; k < kFreeCellCount; ++k)
    st32(b->arena + 1 + 16 * k, k + 1 < kFreeCellCount ? 1 + 16 * (k + 1) : 0);
  b->freeCells = 1;
  b->freeLinks = nullptr;
  b->freeTxEntries = nullptr;
  b->arenaTop = kFreeCellsEnd;
  b->replayReserve = 0;
  pthread_mutex_init(&b->lock, nullptr);
  initByteTrie(b);
  return b;
}

// Keys a scan's read-ahead runs in front of it: enough misses in flight to
// hide most of the memory latency of a scan over a large index.
constexpr uint32_t kScanLead = 8;

inline uint32_t readerNumber(TxnHandle *txn) {
  return txn ? txn->tid : getInternalTID();
}

// Copies a key encoding into the handle as its current key.
inline void setCurrentKey(IndexHandle *h, const unsigned char *enc,
                          uint8_t len) {
  memcpy(h->keyBuf, enc, len);
  h->keyLen = len;
}

}  // namespace

namespace {
// The mapping has some slack behind the block, so that a key comparison
// (at most 128 bytes from a key's first byte, IX_Byte.cpp) never reads past
// it, wherever in the arena the key lies.
constexpr size_t kBlockMapSize = sizeof(IndexBlock) + 256;
}  // namespace

IndexBlock *allocIndexBlock(void) {
  void *p = mmap(nullptr, kBlockMapSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  // Lookups jump around the arena, so large pages save most of their TLB
  // misses. The first and the last 2 MiB (the header with the first
  // records, and arenaTop) keep small pages so that a small index stays
  // small. Advice only: failure changes nothing.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + 2 * kHuge - 1) & ~(kHuge - 1);
  uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + kBlockMapSize - kHuge) & ~(kHuge - 1);
  if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
#endif
  return static_cast<IndexBlock *>(p);
}

void releaseIndexBlock(IndexBlock *b) { munmap(b, kBlockMapSize); }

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
  bool busy;
  {
    IndexLock lock(b);
    busy = b->txHead != nullptr;
  }
  if (busy) return IX_FAILURE;  // its commit or abort still needs the block
  return internalDeleteL0Item(name);
}

int32_t openIndex(const char *name, IndexHandle **handle) {
  if (!handle) return IX_FAILURE;
  if (ixdNameLength(name) < 0) return IX_NO_INDEX;
  IndexBlock *b;
  {
    RegistryLock l0;
    b = internalSearchL0Item(name);
  }
  if (!b) return IX_NO_INDEX;
  IndexHandle *h = static_cast<IndexHandle *>(malloc(sizeof(IndexHandle)));
  if (!h) return IX_FAILURE;
  h->index = b;
  h->cursor = nullptr;
  h->keyBuf[0] = 0;
  h->keyLen = 0;
  h->scanState = 0;
  h->hereValid = 0;
  h->ahead.lead = 0;
  *handle = h;
  return IX_OK;
}

int32_t closeIndex(IndexHandle *handle) {
  if (!handle) return IX_NO_INDEX;
  free(handle);
  return IX_OK;
}

// ---- record calls ------------------------------------------------------------------

int32_t insertRecord(IndexHandle *handle, TxnHandle *txn, const Key *key,
                     const char *payload) {
  if (!handle) return IX_NO_INDEX;
  if (!key || !payload) return IX_FAILURE;
  size_t plen = strnlen(payload, VARNAK_MAX_PAYLOAD + 1);
  if (plen > VARNAK_MAX_PAYLOAD) return IX_FAILURE;
  IndexBlock *b = handle->index;
  const int32_t keyType = b->keyType;
  int klen = ixbKeyLength(keyType, key);
  if (klen < 0) return IX_FAILURE;
  unsigned char enc[128];
  if (klen > 0) ixbEncodeKey(keyType, key, static_cast<uint8_t>(klen), enc);
  const uint8_t len = static_cast<uint8_t>(plen);
  const uint8_t keyLen = static_cast<uint8_t>(klen);
  const uint32_t creator = txn ? txn->tid : 0;

  IndexLock lock(b);
  if (klen == 0) {
    // No trie for this key type. The payload copy is still made, as for any
    // insertion, when there is room for it.
    if (hasArenaRoom(b, plen + 1)) memcpy(arenaBump(b, plen + 1), payload, plen + 1);
    return IX_FAILURE;
  }
  TrieInsertPlan plan = ixbPlanInsert(b, enc, keyLen);
  if (!plan.ok) return IX_FAILURE;
  const uint64_t copies = plen + 1 + keyLen;
  const uint64_t trieBytes = ixbInsertCost(plan);
  uint64_t need = copies + trieBytes + 16;
  if (txn) need += cellTakeCost(b) + txRegistrationCost(b, txn);
  bool trieFits = trieBytes == 0 || b->arenaTop + copies + trieBytes <= kTrieReach;
  if (!trieFits || !hasArenaRoom(b, need)) {
    // Out of room for an addition. A duplicate would add nothing: answer it
    // as such when its copies still fit, as a duplicate always leaves them.
    bool duplicate = false;
    if (plan.existing) {
      L2Item *c = L2first(b, plan.existing->bytes);
      for (; c && !duplicate; c = ixbAt<L2Item>(b, L2next(c)))
        duplicate = strncmp(reinterpret_cast<const char *>(ixbToPtr(b, L2payloadOff(c))),
                            payload, len) == 0;
    }
    if (!duplicate || !hasArenaRoom(b, copies)) return IX_FAILURE;
  }

  char *copy = reinterpret_cast<char *>(arenaBump(b, plen + 1));
  memcpy(copy, payload, plen + 1);
  unsigned char *keyCopy;
  if (keyType == KEY_INT32)
    keyCopy = int32ToBA(key->value.int32Value, b);
  else if (keyType == KEY_INT64)
    keyCopy = int64ToBA(key->value.int64Value, b);
  else
    keyCopy = charToBA(key->value.stringValue, keyLen, b);
  L1Item *leaf = ixbApplyInsert(b, keyCopy, keyLen, plan);
  int32_t rc = insertL2Item(handle, creator, leaf->bytes, copy, len);
  if (txn && rc == IX_OK) {
    WriteOp *op = takeWriteOpCell(b);
    st32(op->bytes, 0);
    st32(op->bytes + 4, OP_INSERT);
    st32(op->bytes + 8, ixbToOff(b, keyCopy));
    st32(op->bytes + 12, ixbToOff(b, copy));
    logWriteOp(b, txn, op);
  }
  return rc;
}

int32_t get(IndexHandle *handle, TxnHandle *txn, Record *record) {
  if (!handle) return IX_NO_INDEX;
  if (!record) return IX_FAILURE;
  IndexBlock *b = handle->index;
  int klen = ixbKeyLength(b->keyType, &record->key);
  if (klen < 0) return IX_NOT_FOUND;  // no such key can be stored
  const uint32_t reader = readerNumber(txn);
  if (klen > 0) {
    ixbEncodeKey(b->keyType, &record->key, static_cast<uint8_t>(klen),
                 handle->keyBuf);
    handle->keyLen = static_cast<uint8_t>(klen);
  }
  handle->hereValid = 0;  // the scan goes on from elsewhere
  handle->ahead.lead = 0;
  const char *found = nullptr;
  int32_t rc = IX_END;
  {
    IndexLock lock(b);
    L1Item *leaf = ixbSearchL1Item(b, handle->keyBuf, handle->keyLen);
    if (leaf) rc = getFirstL2Item(handle, reader, leaf->bytes, &found);
  }
  if (rc == IX_OK) {
    strcpy(record->payload, found);
    handle->scanState = 0;
    return IX_OK;
  }
  handle->scanState = 1;
  handle->cursor = nullptr;
  return IX_NOT_FOUND;
}

int32_t deleteRecord(IndexHandle *handle, TxnHandle *txn, const Record *record) {
  if (!handle) return IX_NO_INDEX;
  if (!record) return IX_FAILURE;
  size_t plen = strnlen(record->payload, VARNAK_MAX_PAYLOAD + 1);
  if (plen > VARNAK_MAX_PAYLOAD) return IX_NOT_FOUND;  // nothing stored begins with it
  IndexBlock *b = handle->index;
  int klen = ixbKeyLength(b->keyType, &record->key);
  if (klen < 0) return IX_NOT_FOUND;
  unsigned char enc[128];
  if (klen > 0) ixbEncodeKey(b->keyType, &record->key, static_cast<uint8_t>(klen), enc);
  const uint8_t keyLen = static_cast<uint8_t>(klen);
  const uint8_t len = static_cast<uint8_t>(plen);

  IndexLock lock(b);
  if (!txn) return ixbRemoveL1Item(handle, 0, enc, keyLen, record->payload, len);

  // A transaction registers whether or not anything goes; the removal's
  // undo records must fit as well, or nothing happens at all.
  L1Item *leaf = ixbSearchL1Item(b, enc, keyLen);
  L2RemovalPlan plan{};
  bool removes = leaf && planL2Removal(b, txn->tid, leaf->bytes, record->payload,
                                       len, &plan);
  TxLogNeed log = removes ? txRemovalLogNeed(b, txn, plan, keyLen) : TxLogNeed{0, 0};
  if (!hasArenaRoom(b, txRegistrationCost(b, txn) + log.bytes, log.reserve))
    return IX_FAILURE;
  if (!isIX_TXaligned(b, txn)) alignIX_TX(b, txn);
  if (!removes) return IX_NOT_FOUND;
  txLogRemovals(b, txn, enc, keyLen, plan);
  return ixbRemoveL1Item(handle, txn->tid, enc, keyLen, record->payload, len);
}

// ---- scan ----------------------------------------------------------------------------

int32_t getNext(IndexHandle *handle, TxnHandle *txn, Record *record) {
  if (!handle) return IX_NO_INDEX;
  if (!record) return IX_FAILURE;
  IndexBlock *b = handle->index;
  const int32_t keyType = b->keyType;
  const uint32_t reader = readerNumber(txn);
  const char *found = nullptr;
  L1Item *candidate = nullptr;  // null: the pair is of the current key
  // Whether handle->here is on the candidate's slot (successor searches
  // leave it there); exact searches and the zero-length key do not.
  bool tracked = false;
  {
    IndexLock lock(b);
    if (txn && !isIX_TXaligned(b, txn)) {
      if (!hasArenaRoom(b, txRegistrationCost(b, txn))) return IX_FAILURE;
      handle->keyLen = 0;  // a transaction's first scan here starts over
      handle->hereValid = 0;
      alignIX_TX(b, txn);
    }
    TrieCursor *here = &handle->here;
    if (handle->scanState == 1) {
      candidate = ixbSearchL1Item(b, handle->keyBuf, handle->keyLen);
      if (!candidate) {
        candidate = ixbSearchNextFrom(b, here, false, handle->keyBuf, handle->keyLen);
        tracked = true;
      }
    } else if (handle->keyLen == 0) {
      candidate = b->zeroKeyItem;  // the smallest key, when there is one
      if (!candidate) {
        candidate = ixbSearchNextFrom(b, here, false, handle->keyBuf, 0);
        tracked = true;
      }
    } else if (getNextL2Item(handle, reader, nullptr, &found) != IX_OK) {
      candidate = ixbSearchNextFrom(b, here, handle->hereValid != 0,
                                    handle->keyBuf, handle->keyLen);
      tracked = true;
    }
    if (!found) {
      int32_t rc = IX_END;
      while (candidate) {
        if (getFirstL2Item(handle, reader, candidate->bytes, &found) == IX_OK) {
          rc = IX_OK;
          break;
        }
        const unsigned char *ck = ixbLeafKey(b, candidate);
        L1Item *next = ixbSearchNextFrom(b, here, tracked, ck,
                                         ixbStoredKeyLength(keyType, ck));
        tracked = true;
        if (next == candidate) {
          rc = IX_FAILURE;
          break;
        }
        candidate = next;
      }
      if (rc != IX_OK) {
        // The probes may have left the cursor in a later key's list; a
        // Positioned scan forgets its place in the current key instead, so
        // that no later key's payload is ever reported under it.
        if (handle->scanState == 0) handle->cursor = nullptr;
        handle->hereValid = 0;
        return rc;
      }
      handle->hereValid = tracked;
      if (!tracked)
        handle->ahead.lead = 0;
      else if (!ixbAheadStep(b, &handle->ahead))
        ixbAheadStart(b, &handle->ahead, *here, kScanLead);
    }
  }
  if (candidate) {
    const unsigned char *ck = ixbLeafKey(b, candidate);
    setCurrentKey(handle, ck, ixbStoredKeyLength(keyType, ck));
  }
  ixbDecodeKey(keyType, handle->keyBuf, handle->keyLen, &record->key);
  strcpy(record->payload, found);
  handle->scanState = 0;
  return IX_OK;
}

// ---- transaction calls ------------------------------------------------------------------

int32_t beginTransaction(TxnHandle **txn) {
  if (!txn) return IX_FAILURE;
  TxnHandle *t = static_cast<TxnHandle *>(malloc(sizeof(TxnHandle)));
  if (!t) return IX_FAILURE;
  t->links = nullptr;
  t->tid = getInternalTID();
  *txn = t;
  return IX_OK;
}

namespace {
// Undoes one logged write. Never fails: a re-added payload's room was
// reserved when its removal was logged.
void replayWriteOp(IndexHandle *scratch, const WriteOp *op) {
  IndexBlock *b = scratch->index;
  unsigned char *key = ixbToPtr(b, OPkeyOff(op));
  uint8_t keyLen = ixbStoredKeyLength(b->keyType, key);
  const char *payload = reinterpret_cast<const char *>(ixbToPtr(b, OPpayloadOff(op)));
  if (OPkind(op) == OP_DELETE) {
    L1Item *leaf = ixbInsertIntoTrie(b, key, keyLen);
    insertL2Item(scratch, 0, leaf->bytes, payload,
                 static_cast<uint8_t>(strlen(payload)));
  } else {
    ixbRemoveL2ItemByPayload(b, key, keyLen, OPpayloadOff(op));
  }
}

// Ends a transaction index by index, the index registered last first, one
// lock at a time: with `undo`, its log there is replayed newest first before
// its entry goes. Every link goes back to its index's freeLinks.
void endTransaction(TxnHandle *txn, bool undo) {
  // The scratch handle only carries the index to the list calls; on the
  // stack, so that an abort cannot fail for want of memory.
  IndexHandle scratch;
  scratch.cursor = nullptr;
  scratch.keyLen = 0;
  scratch.scanState = 0;
  scratch.hereValid = 0;
  scratch.ahead.lead = 0;
  for (IxTxLink *link = txn->links; link;) {
    IndexBlock *b = LKindex(link);
    IndexLock lock(b);
    if (undo) {
      scratch.index = b;
      for (WriteOp *op = abortTX(b, txn->tid); op; op = ixbAt<WriteOp>(b, OPnext(op)))
        replayWriteOp(&scratch, op);
    }
    removeTX(b, txn->tid);
    IxTxLink *next = LKnext(link);
    giveBackIxTxLink(b, link);
    link = next;
  }
  free(txn);
}
}  // namespace

int32_t commitTransaction(TxnHandle *txn) {
  if (!txn) return IX_NO_TXN;
  endTransaction(txn, false);
  return IX_OK;
}

int32_t abortTransaction(TxnHandle *txn) {
  if (!txn) return IX_NO_TXN;
  endTransaction(txn, true);
  return IX_OK;
}

// ---- diagnostics --------------------------------------------------------------------------

const char *ixResultText(int32_t code) {
  switch (code) {
    case IX_OK:
      return "The call did what it was asked.";
    case IX_NO_INDEX:
      return "No index of that name exists, or no index handle was given.";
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
             "registry is full, memory ran out, or the index is still in use.";
    default:
      return "Unknown result code.";
  }
}

const char *varnakVersion(void) { return VARNAK_VERSION_STRING; }
