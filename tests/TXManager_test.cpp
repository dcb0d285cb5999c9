// SPDX-License-Identifier: MIT
// Visibility and writability, the per-index table of active transactions,
// write logs, the leaves they pin and the cells they hold, and what commit
// and abort give back, through the transaction manager's internal
// operations.
//
// Single-threaded on indexes of their own, each test holding the index's
// lock around the internal calls. Tests at the internal level build their TxnHandles
// themselves with made-up numbers; the tests that go through the entry
// points draw numbers with beginTransaction and assume nothing about them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// An index of its own with a handle on it. Entries still in the table at the
// end are removed, as a commit would, so that the index can be dropped.
class Scratch : public ScopedIndex {
 public:
  Scratch() : ScopedIndex(KEY_INT32) { growTo(kTestArenaBytes); }
  ~Scratch() {
    while (b->txHead) removeTX(b, TXtid(b->txHead));
  }

  // A filled write-log record, taken before anything else it needs: a key
  // of its own in the trie with one listed cell of creator 0, which the
  // record names and pins as a logged write does.
  WriteOp *newOp(uint32_t kind = OP_INSERT) {
    WriteOp *op = takeWriteOp(b);
    L1Item *leaf = hook(nextKey_++, {"p"});
    OPsetNext(op, 0);
    OPsetKind(op, kind);
    OPsetLeafOff(op, arenaOff(b, leaf));
    OPsetCellOff(op, L1head(leaf));
    L1setPins(leaf, L1pins(leaf) + 1);
    return op;
  }
  // The leaf of int32 key k, hooked into the trie, with cells of creator 0
  // holding the payloads.
  L1Item *hook(int32_t k, std::initializer_list<const char *> payloads) {
    L1Item *leaf = ixbInsertIntoTrie(b, int32ToBA(k, b), 4);
    for (const char *p : payloads)
      EXPECT_EQ(insertL2Item(h, 0, leaf->bytes, p, static_cast<uint8_t>(strlen(p))), IX_OK);
    return leaf;
  }
  L1Item *find(int32_t k) {
    unsigned char enc[4];
    Key key = int32Key(k);
    ixbEncodeKey(KEY_INT32, &key, 4, enc);
    return ixbSearchL1Item(b, enc, 4);
  }
  // The cells of the limbo.
  std::set<L2Item *> limbo() {
    std::set<L2Item *> out;
    for (ArenaOffset at = b->limboHead; at != 0 && out.size() < 1000;
         at = L2seq(arenaAt<L2Item>(b, at)))
      out.insert(arenaAt<L2Item>(b, at));
    return out;
  }
  // Bytes a registration of t would bump.
  uint64_t registrationBump(TxnHandle *t) {
    ArenaDemand d;
    txRegistrationDemand(b, t, &d);
    return d.bumpBytes(b);
  }
  // Ends tid here as commit (undo false) or abort does, dropping its link.
  void end(TxnHandle *t, bool undo) {
    if (undo)
      for (WriteOp *op = abortTX(b, t->tid); op; op = arenaAt<WriteOp>(b, OPnext(op)))
        txUndoWriteOp(b, op);
    removeTX(b, t->tid);
    for (uint32_t i = 0; i < t->linkCount; ++i) {
      if (t->links[i].index != b) continue;
      memmove(t->links + i, t->links + i + 1, sizeof(IxTxLink) * (t->linkCount - i - 1));
      --t->linkCount;
      break;
    }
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
  ArenaOffset freeHead(uint32_t bytes) { return b->freeRecords[recordClass(bytes)]; }

  IndexLock held{b};  // the operations under test require it

 private:
  int32_t nextKey_ = 1000;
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
    for (TxNumber tid : r.active) {
      txns.emplace_back();
      txns.back().tid = tid;
    }
    for (TxnHandle &t : txns) alignIX_TX(s.b, &t);
    const BlockSnapshot before = snapshotOf(s.b);
    EXPECT_EQ(isReadable(s.b, r.reader, r.creator), r.readable);
    EXPECT_TRUE(sameBlock(before, snapshotOf(s.b)));
  }
}

TEST(Visibility, CreatorRegisteredByItsFirstWriteIsActive) {
  Scratch s;
  TxnHandle t = txnNumbered(7);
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
    TxnHandle creator = txnNumbered(r.creator);
    if (r.creatorActive) alignIX_TX(s.b, &creator);
    EXPECT_EQ(isWritable(s.b, r.writer, r.creator, r.readStamp), r.writable);
  }
}

TEST(Visibility, ReaderStampDecidesWritabilityOfACell) {
  Scratch s;
  L1Item *leaf = s.hook(1, {"p"});
  L2Item *cell = L2first(s.b, leaf->bytes);
  const char *out = nullptr;
  s.h->cursor = cell;
  ASSERT_EQ(getNextL2Item(s.h, 12, nullptr, &out), IX_OK);
  EXPECT_EQ(isWritable(s.b, 9, L2creator(cell), L2readStamp(cell)), 0);
  const unsigned char enc[4] = {0, 0, 0, 1};
  EXPECT_EQ(ixbRemoveL1Item(s.h, 9, enc, 4, "p", 1), IX_NOT_FOUND);
  s.h->cursor = cell;
  ASSERT_EQ(getNextL2Item(s.h, 8, nullptr, &out), IX_OK);
  EXPECT_EQ(isWritable(s.b, 9, L2creator(cell), L2readStamp(cell)), 1);
  s.h->cursor = nullptr;
  EXPECT_EQ(ixbRemoveL1Item(s.h, 9, enc, 4, "p", 1), IX_OK);
  EXPECT_EQ(s.find(1), nullptr);
}

// ---- transaction table ------------------------------------------------------------------

// A new block's 16-byte records serve the write-log records; an entry (20
// bytes) has a class of its own, empty in a new block. The link is in the
// transaction's handle.
TEST(TxTable, FirstWriteRegistersWithThatOpAndSecondAddsOnlyAnOp) {
  Scratch s;
  TxnHandle t = txnNumbered(41);
  WriteOp *first = s.newOp();
  EXPECT_EQ(s.off(first), 1u);  // the first free record
  EXPECT_EQ(s.freeHead(16), 17u);
  uint64_t top = s.b->arenaTop;
  EXPECT_EQ(s.registrationBump(&t), sizeof(TxEntry));
  logWriteOp(s.b, &t, first);
  // The entry (bumped).
  EXPECT_EQ(s.b->arenaTop, top + sizeof(TxEntry));
  TxEntry *e = s.b->txHead;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(s.off(e), top);
  EXPECT_EQ(TXtid(e), 41u);
  EXPECT_EQ(TXnext(e), 0u);
  EXPECT_EQ(TXops(s.b, e), first);
  EXPECT_EQ(OPnext(first), 0u);
  ASSERT_EQ(t.linkCount, 1u);
  EXPECT_EQ(t.links[0].index, s.b);
  EXPECT_EQ(isIX_TXaligned(s.b, &t), 1);
  EXPECT_EQ(s.registrationBump(&t), 0u);
  ArenaDemand none;
  txRegistrationDemand(s.b, &t, &none);
  s.b->arenaTop = s.b->arenaCap;  // nothing to take: fits even in a full arena
  EXPECT_TRUE(none.fits(s.b));
  s.b->arenaTop = s.off(e) + sizeof(TxEntry);

  WriteOp *second = s.newOp(OP_DELETE);
  EXPECT_EQ(s.off(second), 17u);
  top = s.b->arenaTop;
  logWriteOp(s.b, &t, second);
  EXPECT_EQ(s.b->arenaTop, top);
  EXPECT_EQ(s.b->txHead, e);
  EXPECT_EQ(t.linkCount, 1u);
  EXPECT_EQ(TXops(s.b, e), second);
  EXPECT_EQ(OPnext(second), s.off(first));
  EXPECT_EQ(OPkind(second), static_cast<uint32_t>(OP_DELETE));
  EXPECT_EQ(abortTX(s.b, 41), second);
  EXPECT_EQ(s.table(), (std::vector<TxNumber>{41}));
}

TEST(TxTable, RegistrationWithoutAWriteHasAnEmptyLog) {
  Scratch s;
  TxnHandle t = txnNumbered(5);
  EXPECT_EQ(isIX_TXaligned(s.b, &t), 0);
  alignIX_TX(s.b, &t);
  EXPECT_EQ(isIX_TXaligned(s.b, &t), 1);
  ASSERT_NE(s.b->txHead, nullptr);
  EXPECT_EQ(TXops(s.b, s.b->txHead), nullptr);
  EXPECT_EQ(TXtid(s.b->txHead), 5u);
  EXPECT_EQ(abortTX(s.b, 5), nullptr);

  WriteOp *op = s.newOp();
  const uint32_t free16 = s.b->freeRecordCount[recordClass(16)];
  uint64_t top = s.b->arenaTop;
  logWriteOp(s.b, &t, op);
  EXPECT_EQ(s.b->arenaTop, top);  // no second entry or link
  EXPECT_EQ(s.b->freeRecordCount[recordClass(16)], free16);
  EXPECT_EQ(OPnext(op), 0u);
  EXPECT_EQ(abortTX(s.b, 5), op);
  EXPECT_EQ(s.table(), (std::vector<TxNumber>{5}));
}

TEST(TxTable, LaterRegistrationIsAtTheHead) {
  Scratch s;
  TxnHandle t1 = txnNumbered(1), t2 = txnNumbered(2);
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
    TxnHandle t[3];
    for (int i = 0; i < 3; ++i) t[i].tid = static_cast<TxNumber>(i + 1);
    for (TxnHandle &x : t) alignIX_TX(s.b, &x);
    ASSERT_EQ(s.table(), (std::vector<TxNumber>{3, 2, 1}));
    TxEntry *gone = s.entryOf(c.removed);
    removeTX(s.b, c.removed);
    EXPECT_EQ(s.table(), c.left);
    EXPECT_EQ(s.freeHead(sizeof(TxEntry)), s.off(gone));
    EXPECT_EQ(abortTX(s.b, c.removed), nullptr);
    // The entry given back is the one the next registration takes: nothing
    // is bumped.
    TxnHandle next = txnNumbered(4);
    EXPECT_EQ(s.registrationBump(&next), 0u);
    uint64_t top = s.b->arenaTop;
    alignIX_TX(s.b, &next);
    EXPECT_EQ(s.b->txHead, gone);
    EXPECT_EQ(s.freeHead(sizeof(TxEntry)), 0u);
    EXPECT_EQ(s.b->arenaTop, top);
    EXPECT_EQ(TXtid(gone), 4u);
    EXPECT_EQ(TXops(s.b, gone), nullptr);
  }
}

// The log goes back newest first, each record on top of its class's list:
// the next takes return the oldest record first.
TEST(TxTable, RemovalGivesTheLogBackNewestFirst) {
  Scratch s;
  TxnHandle t = txnNumbered(8);
  WriteOp *r = s.newOp(), *q = s.newOp(), *p = s.newOp();
  logWriteOp(s.b, &t, r);
  logWriteOp(s.b, &t, q);
  logWriteOp(s.b, &t, p);
  ASSERT_EQ(s.log(abortTX(s.b, 8)), (std::vector<ArenaOffset>{s.off(p), s.off(q), s.off(r)}));
  ArenaOffset oldFree = s.freeHead(16);
  ASSERT_NE(oldFree, 0u);
  const uint32_t count = s.b->freeRecordCount[recordClass(16)];
  const uint64_t freeBytes = s.b->freeBytes;
  uint64_t top = s.b->arenaTop;
  removeTX(s.b, 8);
  EXPECT_EQ(s.freeHead(16), s.off(r));
  EXPECT_EQ(ld32(r->bytes), s.off(q));
  EXPECT_EQ(ld32(q->bytes), s.off(p));
  EXPECT_EQ(ld32(p->bytes), oldFree);
  EXPECT_EQ(s.b->freeRecordCount[recordClass(16)], count + 3);
  EXPECT_EQ(s.b->freeBytes, freeBytes + 3 * 16 + 20);  // and the entry
  EXPECT_EQ(s.b->txHead, nullptr);
  EXPECT_EQ(s.b->arenaTop, top);
  EXPECT_EQ(takeWriteOp(s.b), r);  // last in, first out
}

TEST(TxTable, RemovalOfAnEmptyLogLeavesTheSixteenByteRecords) {
  Scratch s;
  TxnHandle t = txnNumbered(8);
  alignIX_TX(s.b, &t);
  ArenaOffset free16 = s.freeHead(16);
  removeTX(s.b, 8);
  EXPECT_EQ(s.freeHead(16), free16);  // the link is the caller's to give back
  EXPECT_NE(s.freeHead(sizeof(TxEntry)), 0u);
  EXPECT_EQ(s.b->txHead, nullptr);
}

TEST(TxTable, UnregisteredNumberChangesNothing) {
  Scratch s;
  TxnHandle t1 = txnNumbered(1), t2 = txnNumbered(2);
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
  TxnHandle t = txnNumbered(21);
  alignIX_TX(a.b, &t);
  EXPECT_EQ(isIX_TXaligned(a.b, &t), 1);
  EXPECT_EQ(isIX_TXaligned(c.b, &t), 0);
  EXPECT_EQ(c.registrationBump(&t), sizeof(TxEntry));
  logWriteOp(c.b, &t, c.newOp());
  EXPECT_EQ(isIX_TXaligned(a.b, &t), 1);
  EXPECT_EQ(isIX_TXaligned(c.b, &t), 1);
  // Oldest first, in the handle.
  ASSERT_EQ(t.linkCount, 2u);
  EXPECT_EQ(t.links[0].index, a.b);
  EXPECT_EQ(t.links[1].index, c.b);
}

// Past the links the handle holds itself, they go to the heap, and a
// transaction over many indexes ends on every one of them.
TEST(TxTable, ATransactionOverManyIndexesEndsOnEach) {
  std::vector<std::unique_ptr<ScopedIndex>> ixs;
  TxnHandle *t = begin();
  for (int i = 0; i < 3 * static_cast<int>(kInlineTxLinks); ++i) {
    ixs.emplace_back(new ScopedIndex(KEY_INT32, ("many-" + std::to_string(i)).c_str()));
    ASSERT_EQ(ins(ixs.back()->h, t, int32Key(i), "p"), IX_OK);
  }
  EXPECT_EQ(t->linkCount, 3 * kInlineTxLinks);
  EXPECT_NE(t->links, t->inlineLinks);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  for (auto &ix : ixs) {
    EXPECT_EQ(ix->b->txHead, nullptr);
    EXPECT_EQ(ix->b->statPayloads, 0u);
  }
}

TEST(TxTable, RegistrationDemandCountsWhatTheFreeListsLack) {
  Scratch s;
  while (s.freeHead(16) != 0) takeRecord(s.b, 16);  // no free 16-byte records
  TxnHandle t1, t2, t3;
  t1.tid = 1;
  t2.tid = 2;
  t3.tid = 3;
  EXPECT_EQ(s.registrationBump(&t1), sizeof(TxEntry));
  alignIX_TX(s.b, &t1);
  removeTX(s.b, 1);  // the entry back
  EXPECT_EQ(s.registrationBump(&t2), 0u);
  uint64_t top = s.b->arenaTop;
  alignIX_TX(s.b, &t2);
  EXPECT_EQ(s.b->arenaTop, top);
  EXPECT_EQ(s.registrationBump(&t3), sizeof(TxEntry));
  // An insertion's log adds its record to the registration.
  ArenaDemand d;
  txInsertionLogDemand(s.b, &t3, &d);
  EXPECT_EQ(d.bumpBytes(s.b), sizeof(TxEntry) + 16u);
  ArenaDemand d2;
  txInsertionLogDemand(s.b, &t2, &d2);  // registered: the record alone
  EXPECT_EQ(d2.bumpBytes(s.b), 16u);
}

// ---- logging, pins and holds ---------------------------------------------------------------

// A transaction's removals of one key: a record per cell it did not insert,
// each naming the leaf (pinned) and flagging its cell held; the emptied
// leaf stays hooked until the transaction ends.
class RemovalLog : public testing::Test {
 protected:
  void SetUp() override {
    alignIX_TX(s.b, &t);
    older = s.newOp();
    logWriteOp(s.b, &t, older);
    olderCell = arenaAt<L2Item>(s.b, OPcellOff(older));
    leaf = s.hook(9, {"a"});
    ca = L2first(s.b, leaf->bytes);
    ASSERT_EQ(insertL2Item(s.h, 41, leaf->bytes, "b", 1, &cb), IX_OK);  // its own
    txLogInsertion(s.b, &t, leaf, cb);
    ASSERT_EQ(insertL2Item(s.h, 3, leaf->bytes, "c", 1, &cc), IX_OK);
    ASSERT_EQ(L1pins(leaf), 1u);

    L2RemovalPlan plan;
    ASSERT_TRUE(planL2Removal(s.b, 41, leaf->bytes, "", 0, &plan));
    ArenaDemand d;
    txRemovalLogDemand(s.b, &t, plan, &d);
    ArenaDemand two;
    two.addRecord(sizeof(WriteOp), 2);
    EXPECT_EQ(d.bumpBytes(s.b), two.bumpBytes(s.b));
    EXPECT_EQ(d.bumpBytes(s.b), 0u);  // both from the 16-byte records
    freeHead0 = s.freeHead(16);
    top = s.b->arenaTop;
    txLogRemovals(s.b, &t, leaf, plan);
    ASSERT_EQ(ixbRemoveL1Item(s.h, 41, enc9, 4, "", 0), IX_OK);
  }

  Scratch s;
  TxnHandle t = txnNumbered(41);
  const unsigned char enc9[4] = {0, 0, 0, 9};
  WriteOp *older = nullptr;
  L2Item *olderCell = nullptr;
  L1Item *leaf = nullptr;
  L2Item *ca = nullptr, *cb = nullptr, *cc = nullptr;
  ArenaOffset freeHead0 = 0;
  uint64_t top = 0;
};

TEST_F(RemovalLog, LogsTheCellsItDidNotInsertAndPinsTheirLeaf) {
  EXPECT_EQ(s.b->arenaTop, top);
  WriteOp *newest = abortTX(s.b, 41);
  std::vector<ArenaOffset> log = s.log(newest);
  // The list's last cell newest; its own insertion's record below them
  // (the undo of the insertion covers its removal).
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], freeHead0);  // taken first, for the list's first cell
  EXPECT_EQ(log[3], s.off(older));
  WriteOp *rc = arenaAt<WriteOp>(s.b, log[0]), *ra = arenaAt<WriteOp>(s.b, log[1]);
  WriteOp *rb = arenaAt<WriteOp>(s.b, log[2]);
  EXPECT_EQ(OPcellOff(rc), s.off(cc));
  EXPECT_EQ(OPcellOff(ra), s.off(ca));
  EXPECT_EQ(OPcellOff(rb), s.off(cb));
  EXPECT_EQ(OPkind(rb), static_cast<uint32_t>(OP_INSERT));
  for (WriteOp *op : {ra, rb, rc}) EXPECT_EQ(OPleafOff(op), s.off(leaf));
  for (WriteOp *op : {ra, rc}) EXPECT_EQ(OPkind(op), static_cast<uint32_t>(OP_DELETE));

  // The list is empty; the pinned leaf stays where it was, with its key.
  EXPECT_EQ(L1pins(leaf), 3u);
  EXPECT_EQ(L1head(leaf), 0u);
  EXPECT_EQ(s.find(9), leaf);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
  EXPECT_EQ(L2flags(ca), kCellUnlisted | kCellHeld);
  EXPECT_EQ(L2flags(cc), kCellUnlisted | kCellHeld);
  EXPECT_EQ(L2flags(cb), kCellUnlisted);  // its creator's record names it
  EXPECT_EQ(L2creator(cb), 41u | kRetiredBit);
  EXPECT_EQ(s.b->limboCount, 0u);
}

TEST_F(RemovalLog, CommitReleasesTheCellsAndThenTheLeaf) {
  const uint64_t trieGen = s.b->trieGen;
  const ArenaOffset leafOff = s.off(leaf), keyOff = L1keyOff(leaf);
  std::vector<ArenaOffset> log = s.log(abortTX(s.b, 41));
  ASSERT_EQ(log.size(), 4u);
  s.end(&t, false);
  EXPECT_EQ(s.b->txHead, nullptr);
  // No log holds the cells and their creators are not registered: all three
  // go to the limbo (no cursor reaches them, the next sweep frees them).
  EXPECT_EQ(s.limbo(), (std::set<L2Item *>{ca, cb, cc}));
  for (L2Item *c : {ca, cb, cc})
    EXPECT_EQ(L2flags(c), kCellUnlisted | kCellLimbo) << s.off(c);
  // Nothing pins the empty leaf: it is unhooked, and it and its key copy
  // are back in their pools.
  EXPECT_EQ(s.find(9), nullptr);
  EXPECT_GT(s.b->trieGen, trieGen);
  EXPECT_EQ(s.b->freeLeaves, leafOff);
  EXPECT_EQ(s.freeHead(4), keyOff);
  // The older record's leaf keeps its list, so it stays.
  EXPECT_NE(s.find(1000), nullptr);
  EXPECT_EQ(L1pins(s.find(1000)), 0u);
  // The log's records went back newest first: the next takes return them
  // in the opposite order.
  std::vector<ArenaOffset> free16;
  for (ArenaOffset at = s.freeHead(16); at && free16.size() < 4; at = ld32(s.b->arena + at))
    free16.push_back(at);
  EXPECT_EQ(free16, (std::vector<ArenaOffset>{log[3], log[2], log[1], log[0]}));
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

TEST_F(RemovalLog, AbortLinksTheRemovedCellsBackAndUndoesTheInsertion) {
  s.end(&t, true);
  EXPECT_EQ(s.b->txHead, nullptr);
  // The removed cells are back at their places, unflagged; the insertion
  // is undone for good and its cell went to the limbo.
  EXPECT_EQ(cellsAt(s.b, leaf->bytes).size(), 2u);
  EXPECT_EQ(L1head(leaf), s.off(ca));
  EXPECT_EQ(L2next(ca), s.off(cc));
  EXPECT_EQ(L2flags(ca), 0u);
  EXPECT_EQ(L2flags(cc), 0u);
  EXPECT_EQ(L2creator(ca), 0u);
  EXPECT_EQ(L2creator(cc), 3u);
  EXPECT_EQ(L2creator(cb), kNeverReadable);
  EXPECT_EQ(L2flags(cb), kCellUnlisted | kCellLimbo);
  // The older record (an insertion under key 1000) is undone too: that key
  // is gone with its leaf.
  EXPECT_EQ(s.limbo(), (std::set<L2Item *>{cb, olderCell}));
  EXPECT_EQ(s.find(1000), nullptr);
  // The same leaf, unpinned, keeps the key.
  EXPECT_EQ(s.find(9), leaf);
  EXPECT_EQ(L1pins(leaf), 0u);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

// A cell of a registered transaction removed by a later one: held by the
// remover's log and named by the creator's; it comes back only once both
// have let go, in whichever order they end.
TEST(TxLog, CellNamedByTwoLogsComesBackWhenBothEnd) {
  for (int order = 0; order < 4; ++order) {
    SCOPED_TRACE(order);
    const bool creatorFirst = order & 1, removerAborts = order & 2;
    Scratch s;
    TxnHandle creator = txnNumbered(5), remover = txnNumbered(6);
    L1Item *leaf = s.hook(1, {"base"});
    L2Item *cell = nullptr;
    ASSERT_EQ(insertL2Item(s.h, 5, leaf->bytes, "x", 1, &cell), IX_OK);
    txLogInsertion(s.b, &creator, leaf, cell);
    L2RemovalPlan plan;
    ASSERT_TRUE(planL2Removal(s.b, 6, leaf->bytes, "x", 1, &plan));
    ASSERT_EQ(plan.first, cell);
    alignIX_TX(s.b, &remover);
    txLogRemovals(s.b, &remover, leaf, plan);
    ASSERT_EQ(deleteL2Item(s.h, 6, leaf->bytes, "x", 1), IX_OK);
    EXPECT_EQ(L1pins(leaf), 2u);
    EXPECT_EQ(L2flags(cell), kCellUnlisted | kCellHeld);

    // The creator commits first (its cell was removed by 6 meanwhile), or
    // the remover ends first (commit: the cell stays out; abort: back in).
    if (creatorFirst) {
      s.end(&creator, false);
      EXPECT_EQ(s.b->limboCount, 0u);  // still held
      s.end(&remover, removerAborts);
      if (removerAborts) {
        EXPECT_EQ(L2flags(cell), 0u);
        EXPECT_EQ(listedPayloads(s.b, int32Key(1)), (Strings{"base", "x"}));
        EXPECT_EQ(s.b->limboCount, 0u);
      } else {
        EXPECT_EQ(s.limbo(), (std::set<L2Item *>{cell}));
      }
    } else {
      s.end(&remover, removerAborts);
      if (removerAborts) {
        EXPECT_EQ(L2flags(cell), 0u);  // listed again, its creator's still
        EXPECT_EQ(L2creator(cell), 5u);
      } else {
        EXPECT_EQ(L2flags(cell), kCellUnlisted);  // 5's record still names it
      }
      EXPECT_EQ(s.b->limboCount, 0u);
      s.end(&creator, true);  // 5 aborts: its insertion is undone either way
      EXPECT_EQ(L2creator(cell), kNeverReadable);
      EXPECT_EQ(s.limbo(), (std::set<L2Item *>{cell}));
      EXPECT_EQ(listedPayloads(s.b, int32Key(1)), (Strings{"base"}));
    }
    EXPECT_EQ(L1pins(leaf), 0u);
    EXPECT_EQ(s.find(1), leaf);  // "base" keeps it
  }
}

// Pins count the records that name a leaf, across keys and runs; each
// emptied leaf stays hooked until the transaction ends, then goes, and the
// trie collapses back.
TEST(TxLog, PinsCountTheRecordsNamingEachLeaf) {
  for (bool undo : {false, true}) {
    SCOPED_TRACE(undo ? "abort" : "commit");
    Scratch s;
    TxnHandle t = txnNumbered(50);
    alignIX_TX(s.b, &t);
    // Keys 1 and 17 (0x11) share their first six nibbles: a split of six
    // nodes.
    L1Item *k1 = s.hook(1, {"a", "b", "c"});
    L1Item *k2 = s.hook(17, {"x"});
    const uint32_t nodes = s.b->freeSmallNodeCount;
    auto remove = [&](L1Item *leaf, int32_t k, const char *payload) {
      const uint8_t len = static_cast<uint8_t>(strlen(payload));
      L2RemovalPlan plan;
      ASSERT_TRUE(planL2Removal(s.b, 50, leaf->bytes, payload, len, &plan));
      txLogRemovals(s.b, &t, leaf, plan);
      unsigned char enc[4];
      Key key = int32Key(k);
      ixbEncodeKey(KEY_INT32, &key, 4, enc);
      ASSERT_EQ(ixbRemoveL1Item(s.h, 50, enc, 4, payload, len), IX_OK);
    };
    remove(k1, 1, "a");
    remove(k1, 1, "b");
    remove(k2, 17, "x");
    remove(k1, 1, "c");
    EXPECT_EQ(L1pins(k1), 3u);
    EXPECT_EQ(L1pins(k2), 1u);
    EXPECT_EQ(s.find(1), k1);
    EXPECT_EQ(s.find(17), k2);
    EXPECT_EQ(s.b->freeSmallNodeCount, nodes);  // nothing collapsed yet
    EXPECT_TRUE(ixbVerifyTrie(s.b));
    s.end(&t, undo);
    if (undo) {
      EXPECT_EQ(listedPayloads(s.b, int32Key(1)), (Strings{"a", "b", "c"}));
      EXPECT_EQ(listedPayloads(s.b, int32Key(17)), (Strings{"x"}));
      EXPECT_EQ(s.b->freeSmallNodeCount, nodes);
    } else {
      EXPECT_EQ(s.find(1), nullptr);
      EXPECT_EQ(s.find(17), nullptr);
      EXPECT_EQ(s.b->freeSmallNodeCount, nodes + 6);  // the split's nodes went back
      for (uint32_t slot = 0; slot < kTrieSlots; ++slot)
        EXPECT_EQ(ixbSlotValue(ixbSlotAt(s.b->root, slot)), 0) << slot;
    }
    EXPECT_TRUE(ixbVerifyTrie(s.b));
  }
}

// ---- write-log records through the entry points ---------------------------------------

TEST(TxLog, WriteOpsUseTheInitialRecordsInOrderThenTheBumpAreaThenGivenBackLogs) {
  Scratch s;
  LockReleased calls(s.b);  // the entry points take the lock themselves
  TxnHandle *t1 = begin(), *t2 = begin();
  // Two transactions take turns: the records are the index's, in one order.
  // Each first write takes its record, then its entry (bumped).
  const uint32_t ops = kFreeCellCount;
  for (uint32_t k = 0; k < ops; ++k) {
    TxnHandle *t = (k & 1) ? t2 : t1;
    ASSERT_EQ(ins(s.h, t, int32Key(static_cast<int32_t>(k)), "p"), IX_OK);
    ASSERT_EQ(s.off(TXops(s.b, s.entryOf(t->tid))), 1 + 16 * k) << k;
  }
  EXPECT_EQ(s.freeHead(16), 0u);
  ASSERT_EQ(ins(s.h, t1, int32Key(1000), "p"), IX_OK);
  WriteOp *bumped = TXops(s.b, s.entryOf(t1->tid));
  EXPECT_EQ(s.off(bumped), s.b->arenaTop - 16);  // the call's last allocation
  EXPECT_GE(s.off(bumped), kFreeCellsEnd);

  // t1's log goes back at commit, newest first: its oldest record is the
  // next one taken, then its second oldest.
  ASSERT_EQ(commitTransaction(t1), IX_OK);
  EXPECT_EQ(s.freeHead(16), 1u);
  EXPECT_EQ(s.b->freeRecordCount[recordClass(16)], ops / 2 + 1);
  ASSERT_EQ(ins(s.h, t2, int32Key(1001), "p"), IX_OK);
  EXPECT_EQ(s.off(TXops(s.b, s.entryOf(t2->tid))), 1u);
  EXPECT_EQ(s.freeHead(16), 33u);
  ASSERT_EQ(commitTransaction(t2), IX_OK);
  EXPECT_EQ(s.b->txHead, nullptr);
  // Committed insertions keep their cells and leaves.
  EXPECT_EQ(s.b->limboCount, 0u);
  EXPECT_EQ(s.b->freeLeafCount, 0u);
}

// An aborted insertion under a new key gives back everything it took but
// its entry's and log's records, which go to the free lists: the trie is
// the empty root again.
TEST(TxLog, AbortOfAnInsertionUnderANewKeyUnhooksItsLeafAndCollapses) {
  Scratch s;
  LockReleased calls(s.b);
  ASSERT_EQ(ins(s.h, nullptr, int32Key(0x12345678), "base"), IX_OK);
  const BlockSnapshot before = snapshotOf(s.b);
  TxnHandle *t = begin();
  ASSERT_EQ(ins(s.h, t, int32Key(0x12345679), "new"), IX_OK);  // splits to the last nibble
  ASSERT_EQ(abortTransaction(t), IX_OK);
  const BlockSnapshot after = snapshotOf(s.b);
  EXPECT_EQ(after.nodes, before.nodes);
  EXPECT_EQ(after.keys, before.keys);
  EXPECT_EQ(after.cells, before.cells);
  // Bumped: seven small nodes, a leaf, the key copy, the cell and the
  // entry; the write-log record was a 16-byte record of the new block.
  EXPECT_EQ(after.arenaTop, before.arenaTop + 7 * kSmallNodeBytes + 16 + 4 + 32 + 20);
  EXPECT_EQ(s.b->freeSmallNodeCount, 7u);
  EXPECT_EQ(s.b->freeLeafCount, 1u);
  EXPECT_EQ(s.b->limboCount, 1u);
}

}  // namespace
