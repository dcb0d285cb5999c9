// SPDX-License-Identifier: MIT
// TXManager.cpp - transaction numbers, visibility, transaction tables and
// write logs.
#include "TXManager.h"

#include <atomic>

#include "IX_Byte.h"

namespace {

// The one process-wide number sequence; the value it holds is the next
// number handed out.
std::atomic<TxNumber> _tidSequence{1};

TxEntry *findEntry(IndexBlock *b, TxNumber tid, TxEntry **prev) {
  TxEntry *before = nullptr;
  for (TxEntry *e = b->txHead; e; e = arenaAt<TxEntry>(b, TXnext(e))) {
    if (TXtid(e) == tid) {
      if (prev) *prev = before;
      return e;
    }
    before = e;
  }
  return nullptr;
}

// The entry, and the link in the handle (room for which txReserveLink
// made).
TxEntry *registerTx(IndexBlock *b, TxnHandle *txn, WriteOp *ops) {
  // Made already by the caller; the first few are in the handle.
  const bool linkRoom = txReserveLink(txn);
  VARNAK_DCHECK(linkRoom);
  (void)linkRoom;
  TxEntry *e = takeTxEntry(b);
  TXsetOpsOff(e, arenaOff(b, ops));
  TXsetNext(e, arenaOff(b, b->txHead));
  TXsetTid(e, txn->tid);
  b->txHead = e;
  ++b->statTransactions;
  if (txn->tid < b->oldestActive) b->oldestActive = txn->tid;
  if (txn->tid > b->newestActive) b->newestActive = txn->tid;
  txn->links[txn->linkCount++].index = b;
  return e;
}

// Whether a removal of cell c by transaction tid must be logged: not when
// the transaction inserted the cell itself.
inline bool isLoggedRemoval(const L2Item *c, TxNumber tid) {
  return L2creator(c) != tid;
}

// The cells of a plan whose removal must be logged, in list order.
template <typename Visit>
void forEachLoggedRemoval(IndexBlock *b, TxNumber tid,
                          const L2RemovalPlan &plan, Visit visit) {
  for (L2Item *c = plan.first; c; c = arenaAt<L2Item>(b, L2next(c))) {
    if (isLoggedRemoval(c, tid)) visit(c);
    if (!plan.wholeList) break;
  }
}

inline L1Item *leafOfOp(IndexBlock *b, const WriteOp *op) {
  return arenaAt<L1Item>(b, OPleafOff(op));
}

inline void pinLeaf(L1Item *leaf, uint32_t n) {
  L1setPins(leaf, L1pins(leaf) + n);
}

WriteOp *newOp(IndexBlock *b, uint32_t kind, const L1Item *leaf,
               const L2Item *cell) {
  WriteOp *op = takeWriteOp(b);
  OPsetNext(op, 0);
  OPsetKind(op, kind);
  OPsetLeafOff(op, arenaOff(b, leaf));
  OPsetCellOff(op, arenaOff(b, cell));
  return op;
}

}  // namespace

// A compare-exchange, not a fetch-and-add: a draw refused at the end must
// not move the sequence past kTxSequenceEnd, not even for a moment, because
// reads without a transaction read at its value (snapshotReader).
TxNumber getInternalTID(void) {
  TxNumber tid = _tidSequence.load(std::memory_order_relaxed);
  do {
    if (tid >= kTxSequenceEnd) return kNoTransaction;
  } while (!_tidSequence.compare_exchange_weak(tid, tid + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
  VARNAK_DCHECK(tid != kNoTransaction && tid <= kLastTxNumber);
  return tid;
}

void setTIDSequence(TxNumber next) {
  VARNAK_DCHECK(next <= kTxSequenceEnd);
  _tidSequence.store(next, std::memory_order_seq_cst);
}

bool isTXActive(IndexBlock *b, TxNumber tid) {
  if (tid < b->oldestActive || tid > b->newestActive) return false;
  for (TxEntry *e = b->txHead; e; e = arenaAt<TxEntry>(b, TXnext(e)))
    if (TXtid(e) == tid) return true;
  return false;
}

TxNumber snapshotReader(void) {
  return _tidSequence.load(std::memory_order_acquire) | kSnapshotReader;
}

namespace {
// The visibility rule for a creator that is a transaction number (not 0,
// not retired), given whether that transaction is registered here.
inline bool isNumberReadable(TxNumber reader, TxNumber creator, bool active) {
  if (active) return reader == creator;  // never a snapshot's
  if (reader & kSnapshotReader) return creator < readerStamp(reader);
  return creator <= reader;
}

// Longest transaction table the lock-free get walks; a longer one sends it
// to the lock. Bounds the walk over a table read while it changes.
constexpr uint32_t kPeekTableSteps = 64;
}  // namespace

int isReadable(IndexBlock *b, TxNumber reader, TxNumber creator) {
  if (creator == kNoTransaction) return 1;
  if (creator & kRetiredBit) return 0;  // retired, or never readable
  return isNumberReadable(reader, creator, isTXActive(b, creator));
}

Peek peekIsReadable(IndexBlock *b, const ArenaView &v, TxNumber reader,
                    TxNumber creator) {
  if (creator == kNoTransaction) return Peek::kYes;
  if (creator & kRetiredBit) return Peek::kNo;
  bool active = false;
  if (creator >= peekField(&b->oldestActive) && creator <= peekField(&b->newestActive)) {
    TxEntry *e = peekPin(peekField(&b->txHead));
    for (uint32_t steps = 0; e && !active; ++steps) {
      if (steps == kPeekTableSteps) return Peek::kUnsure;
      if (!peekInside(v.offsetOf(e), sizeof(TxEntry), v.records)) return Peek::kUnsure;  // safety: peek-entry-bounds
      active = TXtid(e) == creator;
      const ArenaOffset next = peekPin(TXnext(e));
      e = next ? v.at<TxEntry>(next) : nullptr;
    }
  }
  return isNumberReadable(reader, creator, active) ? Peek::kYes : Peek::kNo;
}

int isWritable(IndexBlock *, TxNumber writer, TxNumber creator,
               TxNumber readStamp) {
  TxNumber last = creator > readStamp ? creator : readStamp;
  return last <= writer;
}

int isIX_TXaligned(IndexBlock *b, TxnHandle *txn) {
  for (uint32_t i = txn->linkCount; i-- > 0;)
    if (txn->links[i].index == b) return 1;
  return 0;
}

bool txReserveLink(TxnHandle *txn) {
  if (txn->linkCount < txn->linkCap) return true;
  if (txn->linkCap == 0) {
    txn->links = txn->inlineLinks;
    txn->linkCap = kInlineTxLinks;
    return true;
  }
  const uint32_t cap = 2 * txn->linkCap;
  IxTxLink *grown;
  if (txn->links == txn->inlineLinks) {
    grown = static_cast<IxTxLink *>(malloc(sizeof(IxTxLink) * cap));
    if (grown) memcpy(grown, txn->links, sizeof(IxTxLink) * txn->linkCount);
  } else {
    grown = static_cast<IxTxLink *>(realloc(txn->links, sizeof(IxTxLink) * cap));
  }
  if (!grown) return false;
  txn->links = grown;
  txn->linkCap = cap;
  return true;
}

void alignIX_TX(IndexBlock *b, TxnHandle *txn) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  VARNAK_DCHECK(!isIX_TXaligned(b, txn));
  registerTx(b, txn, nullptr);
}

void txRegistrationDemand(IndexBlock *b, TxnHandle *txn, ArenaDemand *d) {
  if (isIX_TXaligned(b, txn)) return;
  d->addRecord(sizeof(TxEntry));
}

void logWriteOp(IndexBlock *b, TxnHandle *txn, WriteOp *op) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  TxEntry *e = findEntry(b, txn->tid, nullptr);
  if (!e) {
    registerTx(b, txn, op);
    return;
  }
  OPsetNext(op, TXopsOff(e));
  TXsetOpsOff(e, arenaOff(b, op));
}

void txInsertionLogDemand(IndexBlock *b, TxnHandle *txn, ArenaDemand *d) {
  d->addRecord(sizeof(WriteOp));
  txRegistrationDemand(b, txn, d);
}

void txLogInsertion(IndexBlock *b, TxnHandle *txn, L1Item *leaf,
                    const L2Item *cell) {
  WriteOp *op = newOp(b, OP_INSERT, leaf, cell);
  pinLeaf(leaf, 1);
  logWriteOp(b, txn, op);
}

WriteOp *abortTX(IndexBlock *b, TxNumber tid) {
  TxEntry *e = findEntry(b, tid, nullptr);
  return e ? TXops(b, e) : nullptr;
}

void removeTX(IndexBlock *b, TxNumber tid) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  TxEntry *prev = nullptr;
  TxEntry *e = findEntry(b, tid, &prev);
  if (!e) return;
  if (prev)
    TXsetNext(prev, TXnext(e));
  else
    b->txHead = arenaAt<TxEntry>(b, TXnext(e));
  WriteOp *ops = TXops(b, e);
  giveBackTxEntry(b, e);
  --b->statTransactions;
  if (tid == b->oldestActive || tid == b->newestActive) {
    b->oldestActive = kNoActive;
    b->newestActive = 0;
    for (TxEntry *r = b->txHead; r; r = arenaAt<TxEntry>(b, TXnext(r))) {
      if (TXtid(r) < b->oldestActive) b->oldestActive = TXtid(r);
      if (TXtid(r) > b->newestActive) b->newestActive = TXtid(r);
    }
  }
  // The transaction is no longer registered: what its log names may come
  // back (invariant 3 holds again once each record is gone).
  for (WriteOp *op = ops; op;) {
    WriteOp *older = arenaAt<WriteOp>(b, OPnext(op));
    L2Item *cell = arenaAt<L2Item>(b, OPcellOff(op));
    if (OPkind(op) == OP_DELETE)
      L2setFlags(cell, static_cast<uint8_t>(L2flags(cell) & ~kCellHeld));
    L2ReleaseCell(b, cell);
    L1Item *leaf = leafOfOp(b, op);
    VARNAK_DCHECK(L1pins(leaf) > 0);
    L1setPins(leaf, L1pins(leaf) - 1);
    if (L1pins(leaf) == 0) ixbReleaseLeaf(b, leaf);
    giveBackWriteOp(b, op);
    op = older;
  }
}

void txRemovalLogDemand(IndexBlock *b, TxnHandle *txn,
                        const L2RemovalPlan &plan, ArenaDemand *d) {
  uint32_t count = 0;
  forEachLoggedRemoval(b, txn->tid, plan, [&count](L2Item *) { ++count; });
  if (count) d->addRecord(sizeof(WriteOp), count);
}

void txLogRemovals(IndexBlock *b, TxnHandle *txn, L1Item *leaf,
                   const L2RemovalPlan &plan) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  TxEntry *e = findEntry(b, txn->tid, nullptr);
  VARNAK_DCHECK(e != nullptr);
  // Each record goes on top of the log, so the list's last cell is newest.
  forEachLoggedRemoval(b, txn->tid, plan, [&](L2Item *c) {
    WriteOp *op = newOp(b, OP_DELETE, leaf, c);
    pinLeaf(leaf, 1);
    L2setFlags(c, static_cast<uint8_t>(L2flags(c) | kCellHeld));
    OPsetNext(op, TXopsOff(e));
    TXsetOpsOff(e, arenaOff(b, op));
  });
}

void txUndoWriteOp(IndexBlock *b, const WriteOp *op) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  L1Item *leaf = leafOfOp(b, op);
  L2Item *cell = arenaAt<L2Item>(b, OPcellOff(op));
  if (OPkind(op) == OP_DELETE) {
    // The leaf is pinned, so it is in the trie still.
    if (L2creator(cell) != kNeverReadable) L2RelinkCell(b, leaf->bytes, cell);
  } else {
    L2UnlinkCell(b, leaf->bytes, cell);
    L2setCreator(cell, kNeverReadable);
  }
}
