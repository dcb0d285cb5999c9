// SPDX-License-Identifier: MIT
// TXManager.cpp - transaction numbers, visibility, transaction tables and
// write logs.
#include "TXManager.h"

#include <atomic>

#include "IX_Byte.h"

namespace {

// The one process-wide number sequence; the value it holds is the next
// number handed out.
std::atomic<uint32_t> _tidSequence{1};

TxEntry *findEntry(IndexBlock *b, uint32_t tid, TxEntry **prev) {
  TxEntry *before = nullptr;
  for (TxEntry *e = b->txHead; e; e = ixbAt<TxEntry>(b, TXnext(e))) {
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
  stPtr(e->bytes, ops);
  st32(e->bytes + 8, ixbToOff(b, b->txHead));
  st32(e->bytes + 12, txn->tid);
  b->txHead = e;
  IxTxLink *l = takeIxTxLink(b);
  stPtr(l->bytes, txn->links);
  stPtr(l->bytes + 8, b);
  txn->links = l;
  return e;
}

// Whether payloadOff names the bytes of an insertion the transaction of
// entry e logged in this index.
bool isOwnInsertion(IndexBlock *b, const TxEntry *e, ArenaOffset payloadOff) {
  if (!e) return false;
  for (WriteOp *op = TXops(e); op; op = ixbAt<WriteOp>(b, OPnext(op)))
    if (OPkind(op) == OP_INSERT && OPpayloadOff(op) == payloadOff) return true;
  return false;
}

// The cells of a plan whose removal must be logged, in list order.
template <typename Visit>
void forEachLoggedRemoval(IndexBlock *b, const TxEntry *e,
                          const L2RemovalPlan &plan, Visit visit) {
  for (L2Item *c = plan.first; c; c = ixbAt<L2Item>(b, L2next(c))) {
    if (!isOwnInsertion(b, e, L2payloadOff(c))) visit(c);
    if (!plan.wholeList) break;
  }
}

uint64_t removalReserve(IndexBlock *b, const WriteOp *op) {
  const unsigned char *key = ixbToPtr(b, OPkeyOff(op));
  return ixbReplayCost(b->keyType, ixbStoredKeyLength(b->keyType, key));
}

}  // namespace

uint32_t getInternalTID(void) {
  uint32_t tid;
  // 0 stands for "no transaction" and kDeadCreator marks cells no one may
  // read; the sequence passes both by and wraps from 0xFFFFFFFE to 1.
  do {
    tid = _tidSequence.fetch_add(1, std::memory_order_seq_cst);
  } while (tid == 0 || tid == kDeadCreator);
  return tid;
}

void setTIDSequence(uint32_t next) {
  _tidSequence.store(next, std::memory_order_seq_cst);
}

bool isTXActive(IndexBlock *b, uint32_t tid) {
  for (TxEntry *e = b->txHead; e; e = ixbAt<TxEntry>(b, TXnext(e)))
    if (TXtid(e) == tid) return true;
  return false;
}

int isReadable(IndexBlock *b, uint32_t reader, uint32_t creator) {
  if (creator != 0 && isTXActive(b, creator)) return reader == creator;
  return creator <= reader;
}

int isWritable(IndexBlock *, uint32_t writer, uint32_t creator,
               uint32_t readStamp) {
  uint32_t last = creator > readStamp ? creator : readStamp;
  return last <= writer;
}

int isIX_TXaligned(IndexBlock *b, TxnHandle *txn) {
  for (IxTxLink *l = txn->links; l; l = LKnext(l))
    if (LKindex(l) == b) return 1;
  return 0;
}

void alignIX_TX(IndexBlock *b, TxnHandle *txn) { registerTx(b, txn, nullptr); }

uint32_t txRegistrationCost(IndexBlock *b, TxnHandle *txn) {
  if (isIX_TXaligned(b, txn)) return 0;
  return txEntryTakeCost(b) + linkTakeCost(b);
}

void logWriteOp(IndexBlock *b, TxnHandle *txn, WriteOp *op) {
  TxEntry *e = findEntry(b, txn->tid, nullptr);
  if (!e) {
    registerTx(b, txn, op);
    return;
  }
  st32(op->bytes, ixbToOff(b, TXops(e)));
  stPtr(e->bytes, op);
}

WriteOp *abortTX(IndexBlock *b, uint32_t tid) {
  TxEntry *e = findEntry(b, tid, nullptr);
  return e ? TXops(e) : nullptr;
}

void removeTX(IndexBlock *b, uint32_t tid) {
  TxEntry *prev = nullptr;
  TxEntry *e = findEntry(b, tid, &prev);
  if (!e) return;
  if (prev)
    st32(prev->bytes + 8, TXnext(e));
  else
    b->txHead = ixbAt<TxEntry>(b, TXnext(e));
  WriteOp *ops = TXops(e);
  giveBackTxEntry(b, e);
  for (WriteOp *op = ops; op; op = ixbAt<WriteOp>(b, OPnext(op)))
    if (OPkind(op) == OP_DELETE) b->replayReserve -= removalReserve(b, op);
  giveBackWriteOps(b, ops);
}

TxLogNeed txRemovalLogNeed(IndexBlock *b, TxnHandle *txn,
                           const L2RemovalPlan &plan, uint8_t keyLen) {
  TxLogNeed need{0, 0};
  if (plan.logCount == 0) return need;
  uint32_t count = 0;
  forEachLoggedRemoval(b, findEntry(b, txn->tid, nullptr), plan,
                       [&count](L2Item *) { ++count; });
  if (count == 0) return need;
  // Cells beyond what freeCells holds come from the bump area.
  uint32_t fromFree = 0;
  for (ArenaOffset c = b->freeCells; c && fromFree < count;
       c = OPnext(ixbAt<WriteOp>(b, c)))
    ++fromFree;
  need.bytes = 16ull * (count - fromFree) + keyLen;
  need.reserve = count * ixbReplayCost(b->keyType, keyLen);
  return need;
}

void txLogRemovals(IndexBlock *b, TxnHandle *txn, const unsigned char *key,
                   uint8_t keyLen, const L2RemovalPlan &plan) {
  if (plan.logCount == 0) return;
  TxEntry *e = findEntry(b, txn->tid, nullptr);
  // The ops are chained in list order, the head's payload newest: the
  // replay, newest first, then appends the payloads in their former order.
  WriteOp *newest = nullptr;
  WriteOp *last = nullptr;
  ArenaOffset keyOff = 0;
  const uint64_t unit = ixbReplayCost(b->keyType, keyLen);
  forEachLoggedRemoval(b, e, plan, [&](L2Item *c) {
    WriteOp *op = takeWriteOpCell(b);
    if (keyOff == 0) {  // cell first, then the key copy
      unsigned char *copy = arenaBump(b, keyLen);
      memcpy(copy, key, keyLen);
      keyOff = ixbToOff(b, copy);
    }
    st32(op->bytes, 0);
    st32(op->bytes + 4, OP_DELETE);
    st32(op->bytes + 8, keyOff);
    st32(op->bytes + 12, L2payloadOff(c));
    if (last)
      st32(last->bytes, ixbToOff(b, op));
    else
      newest = op;
    last = op;
    b->replayReserve += unit;
  });
  if (!newest) return;  // every cell was one of the transaction's insertions
  st32(last->bytes, ixbToOff(b, TXops(e)));
  stPtr(e->bytes, newest);
}
