// SPDX-License-Identifier: MIT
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

  // A filled insert record taken as insertRecord takes it: a key and the
  // cell the insertion listed.
  WriteOp *newOp(uint32_t kind = OP_INSERT) {
    WriteOp *op = takeWriteOpCell(b);
    OPsetNext(op, 0);
    OPsetKind(op, kind);
    OPsetKeyOff(op, arenaOff(b, int32ToBA(1, b)));
    OPsetCellOff(op, arenaOff(b, createL2Item3(b)));
    return op;
  }
  std::vector<TxNumber> table() {
    std::vector<TxNumber> tids;
    for (TxEntry *e = b->txHead; e && tids.size() < 100; e = arenaAt<TxEntry>(b, TXnext(e)))
      tids.push_back(TXtid(e));
    return tids;
  }
  TxEntry *entryOf(TxNumber tid) {
    for (TxEntry *e = b->txHead; e; e = arenaAt<TxEntry>(b, TXnext(e)))
      if (TXtid(e) == tid) return e;
    return nullptr;
  }
  // Offsets of a log, newest first.
  std::vector<ArenaOffset> log(WriteOp *newest) {
    std::vector<ArenaOffset> offs;
    for (WriteOp *op = newest; op && offs.size() < 1000; op = arenaAt<WriteOp>(b, OPnext(op)))
      offs.push_back(arenaOff(b, op));
    return offs;
  }
  ArenaOffset off(const void *p) { return arenaOff(b, p); }

  IndexLock held{b};  // the operations under test require it
};

// Lets go of a held index lock for a scope, for calls of the entry points.
struct LockReleased {
  explicit LockReleased(IndexBlock *b) : b(b) { unlockIndex(b); }
  ~LockReleased() { lockIndex(b); }
  IndexBlock *b;
};

// ---- visibility ---------------------------------------------------------------------

TEST(Visibility, ReadableFollowsTheCreatorsRegistration) {
  const struct {
    std::vector<TxNumber> active;  // registered in this order (last at txHead)
    TxNumber reader;
    TxNumber creator;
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
      // a read without a transaction at sequence value C: what was
      // committed below C; it owns nothing, not even a creator numbered C
      {{}, 8 | kSnapshotReader, 7, 1},
      {{}, 7 | kSnapshotReader, 7, 0},
      {{}, 1 | kSnapshotReader, 0, 1},
      {{7}, 7 | kSnapshotReader, 7, 0},
      {{7}, 9 | kSnapshotReader, 7, 0},
      {{9}, 8 | kSnapshotReader, 7, 1},
      // retired cells and cells whose insertion was undone: no one
      {{}, 8, 7 | kRetiredBit, 0},
      {{7}, 7, 7 | kRetiredBit, 0},
      {{}, 8 | kSnapshotReader, 7 | kRetiredBit, 0},
      {{}, 8, kNeverReadable, 0},
      {{}, 8 | kSnapshotReader, kNeverReadable, 0},
      // numbers past 2^32 compare as numbers
      {{}, (TxNumber{1} << 32) + 1, 0xFFFFFFFF, 1},
      {{}, 0xFFFFFFFF, (TxNumber{1} << 32) + 1, 0},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const auto &r = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": reader " << r.reader << " creator "
                                    << r.creator);
    Scratch s;
    std::vector<TxnHandle> txns;
    for (TxNumber tid : r.active) txns.push_back(TxnHandle{nullptr, tid});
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
  EXPECT_EQ(txRegistrationCost(s.b, &t), sizeof(TxEntry) + sizeof(IxTxLink));
  logWriteOp(s.b, &t, first);
  // Entry first, then link, both from the bump area.
  EXPECT_EQ(s.b->arenaTop, top + sizeof(TxEntry) + sizeof(IxTxLink));
  TxEntry *e = s.b->txHead;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(s.off(e), top);
  EXPECT_EQ(TXtid(e), 41u);
  EXPECT_EQ(TXnext(e), 0u);
  EXPECT_EQ(TXops(e), first);
  EXPECT_EQ(OPnext(first), 0u);
  ASSERT_NE(t.links, nullptr);
  EXPECT_EQ(s.off(t.links), top + sizeof(TxEntry));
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
  EXPECT_EQ(s.table(), (std::vector<TxNumber>{41}));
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
  EXPECT_EQ(s.table(), (std::vector<TxNumber>{5}));
}

TEST(TxTable, LaterRegistrationIsAtTheHead) {
  Scratch s;
  TxnHandle t1{nullptr, 1}, t2{nullptr, 2};
  alignIX_TX(s.b, &t1);
  TxEntry *e1 = s.b->txHead;
  logWriteOp(s.b, &t2, s.newOp());
  EXPECT_EQ(s.table(), (std::vector<TxNumber>{2, 1}));
  EXPECT_EQ(TXnext(s.b->txHead), s.off(e1));
}

TEST(TxTable, RemovingAnEntryKeepsTheOthersInOrder) {
  const struct {
    uint32_t removed;
    std::vector<TxNumber> left;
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
    ASSERT_EQ(s.table(), (std::vector<TxNumber>{3, 2, 1}));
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
    EXPECT_EQ(s.b->arenaTop, top + sizeof(IxTxLink));  // only the link is new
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
  EXPECT_EQ(txRegistrationCost(c.b, &t), sizeof(TxEntry) + sizeof(IxTxLink));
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
  EXPECT_EQ(txRegistrationCost(s.b, &t3), sizeof(TxEntry) + sizeof(IxTxLink));
}

// ---- logging removals -------------------------------------------------------------------

TEST(TxLog, RemovalsLogTheirCellsWithOneReserveForEachRunOfAKey) {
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
  L2Item *ca, *cb, *cc;
  ASSERT_EQ(insertL2Item(s.h, 0, leaf->bytes, pa, 1, &ca), IX_OK);
  ASSERT_EQ(insertL2Item(s.h, 41, leaf->bytes, pb, 1, &cb), IX_OK);  // its own
  ASSERT_EQ(insertL2Item(s.h, 3, leaf->bytes, pc, 1, &cc), IX_OK);

  L2RemovalPlan plan;
  ASSERT_TRUE(planL2Removal(s.b, 41, leaf->bytes, "", 0, &plan));
  TxLogCost cost = txRemovalLogCost(s.b, &t, leaf, plan);
  EXPECT_EQ(cost.bytes, 0u);  // both records from freeCells, nothing copied
  EXPECT_EQ(cost.reserve, ixbReplayCost(KEY_INT32, 4));  // one for the run

  uint64_t top = s.b->arenaTop;
  ArenaOffset freeCells = s.b->freeCells;
  txLogRemovals(s.b, &t, leaf, plan);
  EXPECT_EQ(s.b->arenaTop, top);
  ASSERT_EQ(ixbRemoveL1Item(s.h, 41, key, 4, "", 0), IX_OK);
  EXPECT_EQ(ixbSearchL1Item(s.b, key, 4), nullptr);
  EXPECT_EQ(s.b->replayReserve, cost.reserve);
  WriteOp *newest = abortTX(s.b, 41);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(s.off(newest), freeCells);
  // The cells the transaction did not insert, the list's first newest; its
  // own insertion has no record (the undo of the insertion covers it).
  std::vector<ArenaOffset> log = s.log(newest);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], s.off(older));
  WriteOp *ra = arenaAt<WriteOp>(s.b, log[0]), *rc = arenaAt<WriteOp>(s.b, log[1]);
  EXPECT_EQ(OPcellOff(ra), s.off(ca));
  EXPECT_EQ(OPcellOff(rc), s.off(cc));
  for (WriteOp *op : {ra, rc}) {
    EXPECT_EQ(OPkind(op), static_cast<uint32_t>(OP_DELETE));
    EXPECT_EQ(OPkeyOff(op), L1keyOff(leaf));  // the leaf's key bytes, no copy
  }
  (void)cb;

  // The reserve goes back with the log.
  removeTX(s.b, 41);
  EXPECT_EQ(s.b->replayReserve, 0u);
  EXPECT_EQ(s.b->freeCells, log[0]);
}

// Consecutive removals of one key form one run: only its first record
// reserves room; a removal of another key between them starts a new run.
TEST(TxLog, EachRunOfRemovalsOfAKeyReservesOnce) {
  Scratch s;
  TxnHandle t{nullptr, 50};
  alignIX_TX(s.b, &t);
  auto keyed = [&](unsigned char k, std::initializer_list<const char *> payloads) {
    const unsigned char enc[4] = {0, 0, 0, k};
    L1Item *leaf = ixbInsertIntoTrie(s.b, charToBA(reinterpret_cast<const char *>(enc), 4, s.b), 4);
    for (const char *p : payloads)
      insertL2Item(s.h, 0, leaf->bytes,
                   reinterpret_cast<const char *>(charToBA(p, static_cast<uint8_t>(strlen(p) + 1), s.b)),
                   static_cast<uint8_t>(strlen(p)));
    return leaf;
  };
  L1Item *k1 = keyed(1, {"a", "b", "c"});
  L1Item *k2 = keyed(2, {"x"});
  const uint64_t unit = ixbReplayCost(KEY_INT32, 4);
  auto remove = [&](L1Item *leaf, const unsigned char k, const char *payload) {
    const uint8_t len = static_cast<uint8_t>(strlen(payload));
    L2RemovalPlan plan;
    EXPECT_TRUE(planL2Removal(s.b, 50, leaf->bytes, payload, len, &plan));
    TxLogCost cost = txRemovalLogCost(s.b, &t, leaf, plan);
    txLogRemovals(s.b, &t, leaf, plan);
    const unsigned char enc[4] = {0, 0, 0, k};
    EXPECT_EQ(ixbRemoveL1Item(s.h, 50, enc, 4, payload, len), IX_OK);
    return cost.reserve;
  };
  EXPECT_EQ(remove(k1, 1, "a"), unit);
  EXPECT_EQ(remove(k1, 1, "b"), 0u);  // the same run
  EXPECT_EQ(remove(k2, 2, "x"), unit);
  EXPECT_EQ(remove(k1, 1, "c"), unit);  // a new run of key 1
  EXPECT_EQ(s.b->replayReserve, 3 * unit);
  removeTX(s.b, 50);
  EXPECT_EQ(s.b->replayReserve, 0u);
}

// ---- write-log cells through the entry points ---------------------------------------

TEST(TxLog, WriteOpsUseTheInitialCellsInOrderThenTheBumpAreaThenGivenBackLogs) {
  Scratch s;
  LockReleased calls(s.b);  // the entry points take the lock themselves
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
