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

// Entry first, then link, as a registration always takes them.
TxEntry *registerTx(IndexBlock *b, TxnHandle *txn, WriteOp *ops) {
  TxEntry *e = takeTxEntry(b);
  TXsetOps(e, ops);
  TXsetNext(e, arenaOff(b, b->txHead));
  TXsetTid(e, txn->tid);
  b->txHead = e;
  ++b->statTransactions;
  if (txn->tid < b->oldestActive) b->oldestActive = txn->tid;
  if (txn->tid > b->newestActive) b->newestActive = txn->tid;
  IxTxLink *l = takeIxTxLink(b);
  LKsetNext(l, txn->links);
  LKsetIndex(l, b);
  txn->links = l;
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

// Whether an OP_DELETE record starts a run of removals of the same key
// bytes, reading the log from the oldest record (invariant 3): the record
// older than it is not a removal of the same key.
inline bool startsRemovalRun(IndexBlock *b, const WriteOp *op) {
  const WriteOp *older = arenaAt<WriteOp>(b, OPnext(op));
  return !older || OPkind(older) != OP_DELETE ||
         OPkeyOff(older) != OPkeyOff(op);
}

uint64_t removalReserve(IndexBlock *b, ArenaOffset keyOff) {
  const unsigned char *key = arenaPtr(b, keyOff);
  return ixbReplayCost(b->keyType, ixbStoredKeyLength(b->keyType, key));
}

}  // namespace

TxNumber getInternalTID(void) {
  // The sequence never reaches the top bit (kRetiredBit, kSnapshotReader):
  // the last number drawn is 2^63 - 2, so that a read without a transaction
  // still reads at the sequence's value 2^63 - 1 afterwards.
  constexpr TxNumber kSequenceEnd = kSnapshotReader - 1;
  TxNumber tid = _tidSequence.load(std::memory_order_relaxed);
  do {
    if (tid >= kSequenceEnd) return kNoTransaction;
  } while (!_tidSequence.compare_exchange_weak(tid, tid + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
  VARNAK_DCHECK(tid != kNoTransaction && (tid & kRetiredBit) == 0);
  return tid;
}

void setTIDSequence(TxNumber next) {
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

Peek peekIsReadable(IndexBlock *b, TxNumber reader, TxNumber creator) {
  if (creator == kNoTransaction) return Peek::kYes;
  if (creator & kRetiredBit) return Peek::kNo;
  bool active = false;
  if (creator >= peekField(&b->oldestActive) && creator <= peekField(&b->newestActive)) {
    const uintptr_t arena = reinterpret_cast<uintptr_t>(b->arena);
    TxEntry *e = peekPin(peekField(&b->txHead));
    for (uint32_t steps = 0; e && !active; ++steps) {
      if (steps == kPeekTableSteps ||
          !peekInside(reinterpret_cast<uintptr_t>(e) - arena, sizeof(TxEntry), kArenaSize))
        return Peek::kUnsure;
      active = TXtid(e) == creator;
      e = arenaAt<TxEntry>(b, peekPin(TXnext(e)));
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
  for (IxTxLink *l = txn->links; l; l = LKnext(l))
    if (LKindex(l) == b) return 1;
  return 0;
}

void alignIX_TX(IndexBlock *b, TxnHandle *txn) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  VARNAK_DCHECK(!isIX_TXaligned(b, txn));
  registerTx(b, txn, nullptr);
}

uint32_t txRegistrationCost(IndexBlock *b, TxnHandle *txn) {
  if (isIX_TXaligned(b, txn)) return 0;
  return txEntryTakeCost(b) + linkTakeCost(b);
}

void logWriteOp(IndexBlock *b, TxnHandle *txn, WriteOp *op) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  TxEntry *e = findEntry(b, txn->tid, nullptr);
  if (!e) {
    registerTx(b, txn, op);
    return;
  }
  OPsetNext(op, arenaOff(b, TXops(e)));
  TXsetOps(e, op);
}

uint64_t txInsertionLogCost(IndexBlock *b, TxnHandle *txn) {
  return cellTakeCost(b) + txRegistrationCost(b, txn);
}

void txLogInsertion(IndexBlock *b, TxnHandle *txn, const L1Item *leaf,
                    const L2Item *cell) {
  WriteOp *op = takeWriteOpCell(b);
  OPsetNext(op, 0);
  OPsetKind(op, OP_INSERT);
  OPsetKeyOff(op, L1keyOff(leaf));
  OPsetCellOff(op, arenaOff(b, cell));
  logWriteOp(b, txn, op);
}

WriteOp *abortTX(IndexBlock *b, TxNumber tid) {
  TxEntry *e = findEntry(b, tid, nullptr);
  return e ? TXops(e) : nullptr;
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
  WriteOp *ops = TXops(e);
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
  for (WriteOp *op = ops; op; op = arenaAt<WriteOp>(b, OPnext(op)))
    if (OPkind(op) == OP_DELETE && startsRemovalRun(b, op))
      b->replayReserve -= removalReserve(b, OPkeyOff(op));
  giveBackWriteOps(b, ops);
}

TxLogCost txRemovalLogCost(IndexBlock *b, TxnHandle *txn, const L1Item *leaf,
                           const L2RemovalPlan &plan) {
  TxLogCost cost{0, 0};
  uint32_t count = 0;
  forEachLoggedRemoval(b, txn->tid, plan, [&count](L2Item *) { ++count; });
  if (count == 0) return cost;
  // Cells beyond what freeCells holds come from the bump area.
  uint32_t fromFree = 0;
  for (ArenaOffset c = b->freeCells; c && fromFree < count;
       c = OPnext(arenaAt<WriteOp>(b, c)))
    ++fromFree;
  cost.bytes = uint64_t{sizeof(WriteOp)} * (count - fromFree);
  // One reserve for the run these records start, unless they continue the
  // run the log's newest record belongs to (invariant 3).
  TxEntry *e = findEntry(b, txn->tid, nullptr);
  const WriteOp *newest = e ? TXops(e) : nullptr;
  bool continuesRun = newest && OPkind(newest) == OP_DELETE &&
                      OPkeyOff(newest) == L1keyOff(leaf);
  if (!continuesRun) cost.reserve = removalReserve(b, L1keyOff(leaf));
  return cost;
}

void txLogRemovals(IndexBlock *b, TxnHandle *txn, const L1Item *leaf,
                   const L2RemovalPlan &plan) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  TxEntry *e = findEntry(b, txn->tid, nullptr);
  VARNAK_DCHECK(e != nullptr);
  const TxLogCost cost = txRemovalLogCost(b, txn, leaf, plan);
  // The records are chained in list order, the first cell's newest.
  WriteOp *newest = nullptr;
  WriteOp *last = nullptr;
  forEachLoggedRemoval(b, txn->tid, plan, [&](L2Item *c) {
    WriteOp *op = takeWriteOpCell(b);
    OPsetNext(op, 0);
    OPsetKind(op, OP_DELETE);
    OPsetKeyOff(op, L1keyOff(leaf));
    OPsetCellOff(op, arenaOff(b, c));
    if (last)
      OPsetNext(last, arenaOff(b, op));
    else
      newest = op;
    last = op;
  });
  if (!newest) return;  // every cell was one of the transaction's insertions
  OPsetNext(last, arenaOff(b, TXops(e)));
  TXsetOps(e, newest);
  b->replayReserve += cost.reserve;
}

void txUndoWriteOp(IndexBlock *b, const WriteOp *op) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  unsigned char *key = arenaPtr(b, OPkeyOff(op));
  const uint8_t keyLen = ixbStoredKeyLength(b->keyType, key);
  L2Item *cell = arenaAt<L2Item>(b, OPcellOff(op));
  if (OPkind(op) == OP_DELETE) {
    ixbRelinkL2Cell(b, key, keyLen, cell);
  } else {
    ixbUnlinkL2Cell(b, key, keyLen, cell);
    L2setCreator(cell, kNeverReadable);
  }
  VARNAK_DCHECK(ixbVerifyKeyPath(b, key, keyLen));
}
