// Visibility and writability, the per-index table of active transactions,
// write logs and their recycling, through the transaction manager's
// internal operations.
//
// Single-threaded on indexes of their own, so no lock is taken around the
// internal calls. Tests at the internal level build their TxnHandles
// themselves with made-up numbers; the tests that go through the entry
// points draw numbers with beginTransaction and assume nothing about them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// An index of its own with a handle on it. Entries still in the table at the
// end are removed, as a commit would, so that the index can be dropped.
class Scratch : public ScopedIndex {
 public:
  Scratch() : ScopedIndex(KEY_INT32) {}
  ~Scratch() {
    while (b->txHead) removeTX(b, TXtid(b->txHead));
  }

  // A filled insert record taken as insertRecord takes it.
  WriteOp *newOp(uint32_t kind = OP_INSERT) {
    WriteOp *op = takeWriteOpCell(b);
    st32(op->bytes, 0);
    st32(op->bytes + 4, kind);
    st32(op->bytes + 8, ixbToOff(b, int32ToBA(1, b)));
    st32(op->bytes + 12, ixbToOff(b, charToBA("p", 2, b)));
    return op;
  }
  std::vector<uint32_t> table() {
    std::vector<uint32_t> tids;
    for (TxEntry *e = b->txHead; e && tids.size() < 100; e = ixbAt<TxEntry>(b, TXnext(e)))
      tids.push_back(TXtid(e));
    return tids;
  }
  TxEntry *entryOf(uint32_t tid) {
    for (TxEntry *e = b->txHead; e; e = ixbAt<TxEntry>(b, TXnext(e)))
      if (TXtid(e) == tid) return e;
    return nullptr;
  }
  // Offsets of a log, newest first.
  std::vector<ArenaOffset> log(WriteOp *newest) {
    std::vector<ArenaOffset> offs;
    for (WriteOp *op = newest; op && offs.size() < 1000; op = ixbAt<WriteOp>(b, OPnext(op)))
      offs.push_back(ixbToOff(b, op));
    return offs;
  }
  ArenaOffset off(const void *p) { return ixbToOff(b, p); }
};

// ---- visibility ---------------------------------------------------------------------

TEST(Visibility, ReadableFollowsTheCreatorsRegistration) {
  const struct {
    std::vector<uint32_t> active;  // registered in this order (last at txHead)
    uint32_t reader;
    uint32_t creator;
    int readable;
  } rows[] = {
      // creator 0: inserted without a transaction or by an undo
      {{}, 0, 0, 1},
      {{}, 1, 0, 1},
      {{}, 0xFFFFFFFF, 0, 1},
      {{7}, 3, 0, 1},
      // creator 7 still active: readable by 7 only
      {{7}, 7, 7, 1},
      {{7}, 6, 7, 0},
      {{7}, 8, 7, 0},
      {{7}, 0xFFFFFFFF, 7, 0},
      {{7, 9}, 7, 7, 1},  // found behind another entry
      {{7, 9}, 8, 7, 0},
      {{9, 7, 11}, 9, 7, 0},
      // creator 7 committed: readable by 7 and later numbers
      {{}, 7, 7, 1},
      {{}, 8, 7, 1},
      {{}, 0xFFFFFFFF, 7, 1},
      {{}, 6, 7, 0},
      {{}, 0, 7, 0},
      // an entry without writes of its own changes nothing for others
      {{9}, 8, 7, 1},
      {{9}, 6, 7, 0},
      {{9}, 9, 0, 1},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const auto &r = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": reader " << r.reader << " creator "
                                    << r.creator);
    Scratch s;
    std::vector<TxnHandle> txns;
    for (uint32_t tid : r.active) txns.push_back(TxnHandle{nullptr, tid});
    for (TxnHandle &t : txns) alignIX_TX(s.b, &t);
    const BlockSnapshot before = snapshotOf(s.b);
    EXPECT_EQ(isReadable(s.b, r.reader, r.creator), r.readable);
    EXPECT_TRUE(sameBlock(before, snapshotOf(s.b)));
  }
}

TEST(Visibility, CreatorRegisteredByItsFirstWriteIsActive) {
  Scratch s;
  TxnHandle t{nullptr, 7};
  EXPECT_EQ(isReadable(s.b, 8, 7), 1);
  logWriteOp(s.b, &t, s.newOp());
  EXPECT_EQ(isReadable(s.b, 8, 7), 0);
  EXPECT_EQ(isReadable(s.b, 7, 7), 1);
  removeTX(s.b, 7);
  EXPECT_EQ(isReadable(s.b, 8, 7), 1);
}

TEST(Visibility, WritableWhenNeitherCreatorNorLastReaderIsLater) {
  const struct {
    uint32_t writer, creator, readStamp;
    bool creatorActive;
    int writable;
  } rows[] = {
      {9, 7, 8, false, 1},
      {9, 9, 9, false, 1},   // the writer's own cell
      {9, 0, 0, false, 1},
      {9, 7, 12, false, 0},  // handed out to reader 12
      {9, 11, 11, false, 0}, // inserted by transaction 11
      {9, 7, 7, true, 1},    // an older, still active creator does not protect it
      {9, 11, 11, true, 0},
      {9, 0, 9, false, 1},
      {9, 0, 10, false, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false, 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "writer " << r.writer << " creator " << r.creator
                                    << " stamp " << r.readStamp);
    Scratch s;
    TxnHandle creator{nullptr, r.creator};
    if (r.creatorActive) alignIX_TX(s.b, &creator);
    EXPECT_EQ(isWritable(s.b, r.writer, r.creator, r.readStamp), r.writable);
  }
}

TEST(Visibility, ReaderStampDecidesWritabilityOfACell) {
  Scratch s;
  L1Item *leaf = createL1Item3(int32ToBA(1, s.b), 4, s.b);
  ASSERT_EQ(insertL2Item(s.h, 0, leaf->bytes, reinterpret_cast<const char *>(charToBA("p", 2, s.b)), 1),
            IX_OK);
  L2Item *cell = L2first(s.b, leaf->bytes);
  const char *out = nullptr;
  s.h->cursor = cell;
  ASSERT_EQ(getNextL2Item(s.h, 12, nullptr, &out), IX_OK);
  EXPECT_EQ(isWritable(s.b, 9, L2creator(cell), L2readStamp(cell)), 0);
  EXPECT_EQ(deleteL2Item(s.h, 9, leaf->bytes, "p", 1), IX_NOT_FOUND);
  s.h->cursor = cell;
  ASSERT_EQ(getNextL2Item(s.h, 8, nullptr, &out), IX_OK);
  EXPECT_EQ(isWritable(s.b, 9, L2creator(cell), L2readStamp(cell)), 1);
  EXPECT_EQ(deleteL2Item(s.h, 9, leaf->bytes, "p", 1), IX_OK);
}

// ---- transaction table ------------------------------------------------------------------

TEST(TxTable, FirstWriteRegistersWithThatOpAndSecondAddsOnlyAnOp) {
  Scratch s;
  TxnHandle t{nullptr, 41};
  WriteOp *first = s.newOp();
  EXPECT_EQ(s.off(first), 1u);  // the first free cell
  uint64_t top = s.b->arenaTop;
  EXPECT_EQ(txRegistrationCost(s.b, &t), 32u);
  logWriteOp(s.b, &t, first);
  // Entry first, then link, both from the bump area.
  EXPECT_EQ(s.b->arenaTop, top + 32);
  TxEntry *e = s.b->txHead;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(s.off(e), top);
  EXPECT_EQ(TXtid(e), 41u);
  EXPECT_EQ(TXnext(e), 0u);
  EXPECT_EQ(TXops(e), first);
  EXPECT_EQ(OPnext(first), 0u);
  ASSERT_NE(t.links, nullptr);
  EXPECT_EQ(s.off(t.links), top + 16);
  EXPECT_EQ(LKindex(t.links), s.b);
  EXPECT_EQ(LKnext(t.links), nullptr);
  EXPECT_EQ(isIX_TXaligned(s.b, &t), 1);
  EXPECT_EQ(txRegistrationCost(s.b, &t), 0u);

  IxTxLink *link = t.links;
  WriteOp *second = s.newOp(OP_DELETE);
  top = s.b->arenaTop;
  logWriteOp(s.b, &t, second);
  EXPECT_EQ(s.b->arenaTop, top);
  EXPECT_EQ(s.b->txHead, e);
  EXPECT_EQ(t.links, link);
  EXPECT_EQ(TXops(e), second);
  EXPECT_EQ(OPnext(second), s.off(first));
  EXPECT_EQ(OPkind(second), static_cast<uint32_t>(OP_DELETE));
  EXPECT_EQ(abortTX(s.b, 41), second);
  EXPECT_EQ(s.table(), (std::vector<uint32_t>{41}));
}

TEST(TxTable, RegistrationWithoutAWriteHasAnEmptyLog) {
  Scratch s;
  TxnHandle t{nullptr, 5};
  EXPECT_EQ(isIX_TXaligned(s.b, &t), 0);
  alignIX_TX(s.b, &t);
  EXPECT_EQ(isIX_TXaligned(s.b, &t), 1);
  ASSERT_NE(s.b->txHead, nullptr);
  EXPECT_EQ(TXops(s.b->txHead), nullptr);
  EXPECT_EQ(TXtid(s.b->txHead), 5u);
  EXPECT_EQ(abortTX(s.b, 5), nullptr);

  WriteOp *op = s.newOp();
  uint64_t top = s.b->arenaTop;
  logWriteOp(s.b, &t, op);
  EXPECT_EQ(s.b->arenaTop, top);  // no second entry or link
  EXPECT_EQ(OPnext(op), 0u);
  EXPECT_EQ(abortTX(s.b, 5), op);
  EXPECT_EQ(s.table(), (std::vector<uint32_t>{5}));
}

TEST(TxTable, LaterRegistrationIsAtTheHead) {
  Scratch s;
  TxnHandle t1{nullptr, 1}, t2{nullptr, 2};
  alignIX_TX(s.b, &t1);
  TxEntry *e1 = s.b->txHead;
  logWriteOp(s.b, &t2, s.newOp());
  EXPECT_EQ(s.table(), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(TXnext(s.b->txHead), s.off(e1));
}

TEST(TxTable, RemovingAnEntryKeepsTheOthersInOrder) {
  const struct {
    uint32_t removed;
    std::vector<uint32_t> left;
  } cases[] = {
      {2, {3, 1}},  // from the middle
      {3, {2, 1}},  // the head
      {1, {3, 2}},  // the oldest
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.removed);
    Scratch s;
    TxnHandle t[3] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
    for (TxnHandle &x : t) alignIX_TX(s.b, &x);
    ASSERT_EQ(s.table(), (std::vector<uint32_t>{3, 2, 1}));
    TxEntry *gone = s.entryOf(c.removed);
    removeTX(s.b, c.removed);
    EXPECT_EQ(s.table(), c.left);
    EXPECT_EQ(s.b->freeTxEntries, gone);
    EXPECT_EQ(abortTX(s.b, c.removed), nullptr);
    // The entry given back is the one the next registration takes.
    TxnHandle next{nullptr, 4};
    uint64_t top = s.b->arenaTop;
    alignIX_TX(s.b, &next);
    EXPECT_EQ(s.b->txHead, gone);
    EXPECT_EQ(s.b->freeTxEntries, nullptr);
    EXPECT_EQ(s.b->arenaTop, top + 16);  // only the link is new
    EXPECT_EQ(TXtid(gone), 4u);
    EXPECT_EQ(TXops(gone), nullptr);
  }
}

TEST(TxTable, RemovalSplicesTheWholeLogAheadOfTheFreeCells) {
  Scratch s;
  TxnHandle t{nullptr, 8};
  WriteOp *r = s.newOp(), *q = s.newOp(), *p = s.newOp();
  logWriteOp(s.b, &t, r);
  logWriteOp(s.b, &t, q);
  logWriteOp(s.b, &t, p);
  ASSERT_EQ(s.log(abortTX(s.b, 8)), (std::vector<ArenaOffset>{s.off(p), s.off(q), s.off(r)}));
  ArenaOffset oldFree = s.b->freeCells;
  ASSERT_NE(oldFree, 0u);
  uint64_t top = s.b->arenaTop;
  removeTX(s.b, 8);
  EXPECT_EQ(s.b->freeCells, s.off(p));
  EXPECT_EQ(OPnext(p), s.off(q));
  EXPECT_EQ(OPnext(q), s.off(r));
  EXPECT_EQ(OPnext(r), oldFree);
  EXPECT_EQ(s.b->txHead, nullptr);
  EXPECT_EQ(s.b->arenaTop, top);
  EXPECT_EQ(takeWriteOpCell(s.b), p);  // last in, first out
}

TEST(TxTable, RemovalOfAnEmptyLogLeavesTheFreeCells) {
  Scratch s;
  TxnHandle t{nullptr, 8};
  alignIX_TX(s.b, &t);
  ArenaOffset freeCells = s.b->freeCells;
  removeTX(s.b, 8);
  EXPECT_EQ(s.b->freeCells, freeCells);
  EXPECT_EQ(s.b->txHead, nullptr);
}

TEST(TxTable, UnregisteredNumberChangesNothing) {
  Scratch s;
  TxnHandle t1{nullptr, 1}, t2{nullptr, 2};
  logWriteOp(s.b, &t1, s.newOp());
  alignIX_TX(s.b, &t2);
  const BlockSnapshot before = snapshotOf(s.b);
  for (uint32_t tid : {0u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(tid);
    EXPECT_EQ(abortTX(s.b, tid), nullptr);
    removeTX(s.b, tid);
    EXPECT_TRUE(sameBlock(before, snapshotOf(s.b)));  // the table with it
  }
  EXPECT_NE(abortTX(s.b, 1), nullptr);
}

TEST(TxTable, AlignedOnlyWithTheIndexesItTouched) {
  Scratch a, c;
  TxnHandle t{nullptr, 21};
  alignIX_TX(a.b, &t);
  EXPECT_EQ(isIX_TXaligned(a.b, &t), 1);
  EXPECT_EQ(isIX_TXaligned(c.b, &t), 0);
  EXPECT_EQ(txRegistrationCost(c.b, &t), 32u);
  IxTxLink *first = t.links;
  logWriteOp(c.b, &t, c.newOp());
  EXPECT_EQ(isIX_TXaligned(a.b, &t), 1);
  EXPECT_EQ(isIX_TXaligned(c.b, &t), 1);
  // Newest first, each link in the arena of the index it names.
  ASSERT_NE(t.links, nullptr);
  EXPECT_EQ(LKindex(t.links), c.b);
  EXPECT_EQ(LKnext(t.links), first);
  EXPECT_EQ(LKindex(first), a.b);
  for (IxTxLink *l = t.links; l; l = LKnext(l)) {
    IndexBlock *ix = LKindex(l);
    const unsigned char *p = l->bytes;
    EXPECT_TRUE(p > ix->arena && p + 16 <= ix->arena + ix->arenaTop);
  }
}

TEST(TxTable, RegistrationCostCountsWhatTheFreeListsLack) {
  Scratch s;
  TxnHandle t1{nullptr, 1}, t2{nullptr, 2}, t3{nullptr, 3};
  alignIX_TX(s.b, &t1);
  removeTX(s.b, 1);  // entry back; the link stays with t1
  EXPECT_EQ(txRegistrationCost(s.b, &t2), 16u);
  giveBackIxTxLink(s.b, t1.links);
  EXPECT_EQ(txRegistrationCost(s.b, &t2), 0u);
  uint64_t top = s.b->arenaTop;
  alignIX_TX(s.b, &t2);
  EXPECT_EQ(s.b->arenaTop, top);
  EXPECT_EQ(txRegistrationCost(s.b, &t3), 32u);
}

// ---- logging removals -------------------------------------------------------------------

TEST(TxLog, RemovalsAreLoggedInListOrderWithTheirReplayReserve) {
  Scratch s;
  TxnHandle t{nullptr, 41};
  alignIX_TX(s.b, &t);
  WriteOp *older = s.newOp();
  logWriteOp(s.b, &t, older);

  const unsigned char key[4] = {0, 0, 0, 9};
  L1Item *leaf = ixbInsertIntoTrie(s.b, charToBA(reinterpret_cast<const char *>(key), 4, s.b), 4);
  const char *pa = reinterpret_cast<const char *>(charToBA("a", 2, s.b));
  const char *pb = reinterpret_cast<const char *>(charToBA("b", 2, s.b));
  const char *pc = reinterpret_cast<const char *>(charToBA("c", 2, s.b));
  ASSERT_EQ(insertL2Item(s.h, 0, leaf->bytes, pa, 1), IX_OK);
  ASSERT_EQ(insertL2Item(s.h, 41, leaf->bytes, pb, 1), IX_OK);  // its own: no undo record
  ASSERT_EQ(insertL2Item(s.h, 3, leaf->bytes, pc, 1), IX_OK);
  // Its own insertion is known by the log record that names its bytes.
  WriteOp *own = s.newOp();
  st32(own->bytes + 12, s.off(pb));
  logWriteOp(s.b, &t, own);

  L2RemovalPlan plan;
  ASSERT_TRUE(planL2Removal(s.b, 41, leaf->bytes, "", 0, &plan));
  EXPECT_EQ(plan.logCount, 2u);
  TxLogNeed need = txRemovalLogNeed(s.b, &t, plan, 4);
  EXPECT_EQ(need.bytes, 4u);  // both ops from freeCells, one key copy
  EXPECT_EQ(need.reserve, 2 * ixbReplayCost(KEY_INT32, 4));

  // Logged just before the removal, while the cells' creators still tell
  // which of them the transaction inserted itself.
  uint64_t top = s.b->arenaTop;
  ArenaOffset freeCells = s.b->freeCells;
  txLogRemovals(s.b, &t, key, 4, plan);
  EXPECT_EQ(s.b->arenaTop, top + need.bytes);
  ASSERT_EQ(ixbRemoveL1Item(s.h, 41, key, 4, "", 0), IX_OK);
  EXPECT_EQ(ixbSearchL1Item(s.b, key, 4), nullptr);
  EXPECT_EQ(s.b->replayReserve, need.reserve);
  WriteOp *newest = abortTX(s.b, 41);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(s.off(newest), freeCells);
  std::vector<ArenaOffset> log = s.log(newest);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], s.off(own));
  EXPECT_EQ(log[3], s.off(older));
  // The head's payload is the newest record: replayed newest first, the
  // payloads come back in their former order.
  WriteOp *ra = ixbAt<WriteOp>(s.b, log[0]), *rc = ixbAt<WriteOp>(s.b, log[1]);
  EXPECT_EQ(OPpayloadOff(ra), s.off(pa));
  EXPECT_EQ(OPpayloadOff(rc), s.off(pc));
  for (WriteOp *op : {ra, rc}) {
    EXPECT_EQ(OPkind(op), static_cast<uint32_t>(OP_DELETE));
    EXPECT_EQ(OPkeyOff(op), top);  // one copy of the key, in the arena
  }
  EXPECT_EQ(memcmp(ixbToPtr(s.b, OPkeyOff(ra)), key, 4), 0);

  removeTX(s.b, 41);
  EXPECT_EQ(s.b->replayReserve, 0u);
  EXPECT_EQ(s.b->freeCells, log[0]);
}

// ---- write-log cells through the entry points ---------------------------------------

TEST(TxLog, WriteOpsUseTheInitialCellsInOrderThenTheBumpAreaThenGivenBackLogs) {
  Scratch s;
  TxnHandle *t1 = begin(), *t2 = begin();
  // Two transactions take turns: the cells are the index's, in one order.
  for (uint32_t k = 0; k < kFreeCellCount; ++k) {
    TxnHandle *t = (k & 1) ? t2 : t1;
    ASSERT_EQ(ins(s.h, t, int32Key(static_cast<int32_t>(k)), "p"), IX_OK);
    ASSERT_EQ(s.off(TXops(s.entryOf(t->tid))), 1 + 16 * k) << k;
  }
  EXPECT_EQ(s.b->freeCells, 0u);
  ASSERT_EQ(ins(s.h, t1, int32Key(1000), "p"), IX_OK);
  WriteOp *bumped = TXops(s.entryOf(t1->tid));
  EXPECT_EQ(s.off(bumped), s.b->arenaTop - 16);  // the call's last allocation
  EXPECT_GE(s.off(bumped), kFreeCellsEnd);

  // t1's log goes back at commit; its newest op is the next cell taken.
  ASSERT_EQ(commitTransaction(t1), IX_OK);
  EXPECT_EQ(s.b->freeCells, s.off(bumped));
  ASSERT_EQ(ins(s.h, t2, int32Key(1001), "p"), IX_OK);
  EXPECT_EQ(TXops(s.entryOf(t2->tid)), bumped);
  EXPECT_EQ(s.b->freeCells, 1 + 16 * 198u);  // t1's next newest op
  ASSERT_EQ(commitTransaction(t2), IX_OK);
  EXPECT_EQ(s.b->txHead, nullptr);
}

}  // namespace
