// SPDX-License-Identifier: MIT
// Payload lists: the duplicate rule, the two removal modes, the read cursor
// and the stamps it leaves, the relink by seq, and the limbo through which
// removed cells come back, through the internal list operations.
//
// Single-threaded on indexes of their own, each test holding the index's
// lock around the internal calls. Transaction numbers here are made up; a
// creator counts as active when a TxnHandle of that number is registered
// with the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

struct CellView {
  std::string payload;
  TxNumber creator;
  TxNumber readStamp;
  bool operator==(const CellView &o) const {
    return payload == o.payload && creator == o.creator && readStamp == o.readStamp;
  }
};
std::ostream &operator<<(std::ostream &os, const CellView &c) {
  return os << "{" << c.payload << " c" << c.creator << " s" << c.readStamp << "}";
}

// One key's list in an index of its own, with a handle for the cursor.
class ListTest : public testing::Test {
 protected:
  void SetUp() override {
    leaf = createL1Item3(int32ToBA(1, b), 4, b);
    head = leaf->bytes;
  }
  // Ends the transactions still registered, so that the index can go.
  void TearDown() override {
    while (b->txHead) removeTX(b, TXtid(b->txHead));
  }

  static uint8_t len(const char *p) { return static_cast<uint8_t>(strlen(p)); }

  int32_t insert(uint32_t writer, const char *p) {
    return insertL2Item(h, writer, head, p, len(p));
  }
  // Lays out a list of creator-0 cells in the given order, bypassing the
  // duplicate rule, for orders that appends alone cannot produce.
  void plant(const Strings &list) {
    L1setHead(leaf, 0);
    L2Item *last = nullptr;
    for (const std::string &p : list) {
      const uint8_t n = static_cast<uint8_t>(p.size());
      L2Item *c = reinterpret_cast<L2Item *>(takeRecord(b, L2CellBytes(n)));
      memset(c->bytes, 0, L2CellBytes(n));
      L2setSeq(c, L1seqNext(leaf));
      L1setSeqNext(leaf, L1seqNext(leaf) + 1);
      L2setLength(c, n);
      memcpy(L2payloadBytes(c), p.data(), n);
      if (last)
        L2setNext(last, arenaOff(b, c));
      else
        L1setHead(leaf, arenaOff(b, c));
      last = c;
    }
  }
  // Unlinks the cell as a transaction's logged removal does: held, so that
  // it stays out of the limbo and may be linked back.
  void unlinkHeld(L2Item *c) {
    L2setFlags(c, static_cast<uint8_t>(L2flags(c) | kCellHeld));
    ASSERT_TRUE(L2UnlinkCell(b, head, c));
  }
  // The cells of the limbo, newest first.
  std::vector<L2Item *> limbo() {
    std::vector<L2Item *> out;
    for (ArenaOffset at = b->limboHead; at != 0 && out.size() < 10000;
         at = L2seq(arenaAt<L2Item>(b, at)))
      out.push_back(arenaAt<L2Item>(b, at));
    return out;
  }
  // The records on the free list of a record class, newest first.
  std::vector<ArenaOffset> freeList(uint32_t bytes) {
    std::vector<ArenaOffset> out;
    for (ArenaOffset at = b->freeRecords[recordClass(bytes)]; at != 0 && out.size() < 10000;
         at = ld32(b->arena + at))
      out.push_back(at);
    return out;
  }
  int32_t remove(uint32_t writer, const char *p) {
    return deleteL2Item(h, writer, head, p, len(p));
  }
  // Makes `tid` an active transaction of the index (TearDown ends it).
  void activate(uint32_t tid) {
    TxnHandle t = txnNumbered(tid);
    alignIX_TX(b, &t);
  }

  std::vector<CellView> cells() {
    std::vector<CellView> out;
    for (const ListedCell &c : cellsAt(b, head)) out.push_back({c.payload, c.creator, c.readStamp});
    return out;
  }
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const CellView &c : cells()) out.push_back(c.payload);
    return out;
  }
  L2Item *cellAt(size_t i) {
    L2Item *c = L2first(b, head);
    while (c && i--) c = arenaAt<L2Item>(b, L2next(c));
    return c;
  }
  ScopedIndex ix_{KEY_INT32};
  IndexHandle *h = ix_.h;
  IndexHandle *h2 = ix_.another();  // opened before the lock is taken
  IndexBlock *b = ix_.b;
  IndexLock held_{b};  // the list operations require it
  L1Item *leaf = nullptr;
  unsigned char *head = nullptr;
};

// ---- insertion ----------------------------------------------------------------------

TEST_F(ListTest, NewCellHoldsItsPayloadInlineAndIsAppendedWithTheNextSeq) {
  char p[] = "abcdef";
  const uint64_t top = b->arenaTop;
  const uint32_t free16 = b->freeRecordCount[recordClass(16)];
  ASSERT_EQ(insertL2Item(h, 7, head, p, 3), IX_OK);
  // One record of the 29-byte cell's class (32 bytes), bumped: that class
  // is empty in a new block, and the 16-byte records do not serve it.
  ASSERT_EQ(L2CellBytes(3), 30u);
  EXPECT_EQ(b->arenaTop, top + 32);
  EXPECT_EQ(b->freeRecordCount[recordClass(16)], free16);
  L2Item *first = arenaAt<L2Item>(b, static_cast<ArenaOffset>(top));
  EXPECT_EQ(L1head(leaf), top);
  EXPECT_EQ(L2next(first), 0u);
  EXPECT_EQ(L2seq(first), 0u);
  EXPECT_EQ(L1seqNext(leaf), 1u);
  EXPECT_EQ(L2creator(first), 7u);
  EXPECT_EQ(L2readStamp(first), 7u);
  EXPECT_EQ(L2flags(first), 0u);
  EXPECT_EQ(L2length(first), 3u);
  // The payload is copied into the cell, behind its 26-byte header, with a
  // NUL: the caller's bytes are not referred to.
  EXPECT_EQ(L2payload(first), reinterpret_cast<const char *>(first->bytes) + 26);
  EXPECT_EQ(memcmp(L2payload(first), "abc", 4), 0);
  p[0] = 'X';
  EXPECT_STREQ(L2payload(first), "abc");

  ASSERT_EQ(insert(0, "xyz"), IX_OK);
  ASSERT_EQ(insert(12, "uvw"), IX_OK);
  EXPECT_EQ(cells(), (std::vector<CellView>{{"abc", 7, 7}, {"xyz", 0, 0}, {"uvw", 12, 12}}));
  EXPECT_EQ(L2seq(cellAt(1)), 1u);
  EXPECT_EQ(L2seq(cellAt(2)), 2u);
  EXPECT_EQ(L1seqNext(leaf), 3u);
  EXPECT_EQ(countL2Items(b, head), 3u);

  // The empty payload and the longest one.
  L1setHead(leaf, 0);
  ASSERT_EQ(insert(0, ""), IX_OK);
  EXPECT_EQ(L2length(cellAt(0)), 0u);
  EXPECT_EQ(L2payload(cellAt(0))[0], '\0');
  const std::string longest(VARNAK_MAX_PAYLOAD, 'z');
  L1setHead(leaf, 0);
  ASSERT_EQ(insertL2Item(h, 0, head, longest.c_str(), VARNAK_MAX_PAYLOAD), IX_OK);
  EXPECT_EQ(std::string(L2payload(cellAt(0))), longest);
}

TEST_F(ListTest, PayloadIsRefusedWhenAStoredPayloadBeginsWithIt) {
  const struct {
    Strings stored;
    const char *payload;
    int32_t rc;
  } cases[] = {
      {{"abcdef"}, "abc", IX_DUPLICATE},
      {{"abc"}, "abcdef", IX_OK},
      {{"abc"}, "abc", IX_DUPLICATE},
      {{"abc"}, "", IX_DUPLICATE},  // the empty payload goes into an empty list only
      {{}, "", IX_OK},
      {{"xyz", "abcdef"}, "abc", IX_DUPLICATE},  // any cell, not only the first
      {{"ab"}, "b", IX_OK},
      {{"ab"}, "abc", IX_OK},
      {{"abc"}, "abd", IX_OK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "insert '" << c.payload << "'");
    st32(head, 0);
    for (const std::string &s : c.stored) ASSERT_EQ(insert(0, s.c_str()), IX_OK);
    const uint32_t cls = recordClass(L2CellBytes(len(c.payload)));
    ASSERT_EQ(b->freeRecordCount[cls], 0u);  // nothing has been freed here
    uint64_t top = b->arenaTop;
    EXPECT_EQ(insertL2Item(h, 3, head, c.payload, len(c.payload)), c.rc);
    Strings expected = c.stored;
    if (c.rc == IX_OK) {
      expected.push_back(c.payload);
      EXPECT_EQ(b->arenaTop, top + classBytes(cls));
    } else {
      EXPECT_EQ(b->arenaTop, top);
    }
    EXPECT_EQ(payloads(), expected);
  }
}

TEST_F(ListTest, UncommittedPayloadOfAnotherTransactionStillBlocks) {
  activate(7);
  ASSERT_EQ(insert(7, "abc"), IX_OK);
  ASSERT_FALSE(isReadable(b, 9, 7));
  EXPECT_EQ(insert(9, "abc"), IX_DUPLICATE);
  EXPECT_EQ(insert(9, "a"), IX_DUPLICATE);
  EXPECT_EQ(insert(0, "abc"), IX_DUPLICATE);
  // So does a committed payload of a younger transaction, unreadable to 5.
  removeTX(b, 7);
  ASSERT_FALSE(isReadable(b, 5, 7));
  EXPECT_EQ(insert(5, "ab"), IX_DUPLICATE);
  EXPECT_EQ(payloads(), (Strings{"abc"}));
}

TEST_F(ListTest, NullPayloadChangesNothing) {
  uint64_t top = b->arenaTop;
  EXPECT_EQ(insertL2Item(h, 3, head, nullptr, 0), IX_OK);
  EXPECT_EQ(L1head(leaf), 0u);
  EXPECT_EQ(b->arenaTop, top);
  ASSERT_EQ(insert(0, "abc"), IX_OK);
  top = b->arenaTop;
  EXPECT_EQ(insertL2Item(h, 3, head, nullptr, 5), IX_OK);
  EXPECT_EQ(b->arenaTop, top);
  EXPECT_EQ(payloads(), (Strings{"abc"}));
}

// ---- removal --------------------------------------------------------------------------

TEST_F(ListTest, PayloadModeUnlinksTheFirstCellBeginningWithThePayload) {
  const struct {
    Strings stored;
    uint32_t writer;
    const char *payload;
    int32_t rc;
    Strings left;
  } cases[] = {
      {{"abcdef", "abc"}, 0, "abc", IX_OK, {"abc"}},
      {{"abcdef", "abc"}, 9, "abc", IX_OK, {"abc"}},
      {{"abc", "abcdef"}, 0, "abc", IX_OK, {"abcdef"}},
      {{"abc", "abcdef"}, 0, "abcd", IX_OK, {"abc"}},
      {{"a1", "b2", "c3"}, 0, "a", IX_OK, {"b2", "c3"}},
      {{"a1", "b2", "c3"}, 0, "b", IX_OK, {"a1", "c3"}},
      {{"a1", "b2", "c3"}, 9, "c3", IX_OK, {"a1", "b2"}},
      {{"a1", "b2", "c3"}, 0, "d", IX_NOT_FOUND, {"a1", "b2", "c3"}},
      {{"a1", "b2", "c3"}, 9, "a12", IX_NOT_FOUND, {"a1", "b2", "c3"}},
      {{"a1", "b2", "c3"}, 0, "", IX_OK, {"b2", "c3"}},  // writer 0: only the first
      {{"only"}, 0, "", IX_OK, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "writer " << c.writer << " removes '" << c.payload << "'");
    plant(c.stored);
    std::vector<L2Item *> before;
    for (size_t i = 0; i < c.stored.size(); ++i) before.push_back(cellAt(i));
    EXPECT_EQ(remove(c.writer, c.payload), c.rc);
    EXPECT_EQ(payloads(), c.left);
    // The unlinked cell keeps its successor, so that a cursor on it can go on.
    std::vector<L2Item *> listed;
    for (size_t i = 0; cellAt(i); ++i) listed.push_back(cellAt(i));
    for (size_t i = 0; i < before.size(); ++i) {
      if (std::find(listed.begin(), listed.end(), before[i]) != listed.end()) continue;
      EXPECT_EQ(L2next(before[i]), i + 1 < before.size() ? arenaOff(b, before[i + 1]) : 0u)
          << i;
    }
  }
}

TEST_F(ListTest, WholeListModeRemovesEveryCellOrNone) {
  // Writer 9 may remove cells created and last read by 9 or earlier.
  ASSERT_EQ(insert(0, "a"), IX_OK);
  ASSERT_EQ(insert(7, "b"), IX_OK);
  ASSERT_EQ(insert(9, "c"), IX_OK);
  ASSERT_EQ(insert(12, "d"), IX_OK);  // not writable for 9
  EXPECT_EQ(remove(9, ""), IX_NOT_FOUND);
  EXPECT_EQ(payloads(), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(remove(12, ""), IX_OK);
  EXPECT_EQ(L1head(leaf), 0u);

  st32(head, 0);
  ASSERT_EQ(insert(0, "a"), IX_OK);
  ASSERT_EQ(insert(0, "b"), IX_OK);
  L2setReadStamp(cellAt(0), 12);  // handed out to reader 12
  EXPECT_EQ(remove(9, ""), IX_NOT_FOUND);
  EXPECT_EQ(payloads(), (Strings{"a", "b"}));
  L2setReadStamp(cellAt(0), 8);
  EXPECT_EQ(remove(9, ""), IX_OK);
  EXPECT_EQ(L1head(leaf), 0u);
}

TEST_F(ListTest, UnwritableFirstMatchRefusesEvenWhenALaterMatchIsWritable) {
  ASSERT_EQ(insert(11, "abc"), IX_OK);
  ASSERT_EQ(insert(0, "abd"), IX_OK);
  EXPECT_EQ(remove(9, "ab"), IX_NOT_FOUND);
  EXPECT_EQ(payloads(), (Strings{"abc", "abd"}));
  EXPECT_EQ(remove(9, "abd"), IX_OK);  // the writable one, named exactly
  EXPECT_EQ(payloads(), (Strings{"abc"}));
  EXPECT_EQ(remove(0, "ab"), IX_OK);  // writer 0 is not checked
  EXPECT_EQ(L1head(leaf), 0u);
}

TEST_F(ListTest, RemovalPlanAgreesWithTheRemoval) {
  const struct {
    std::vector<std::pair<uint32_t, const char *>> stored;  // creator, payload
    uint32_t writer;
    const char *payload;
    bool removes;
    bool wholeList;
  } cases[] = {
      {{{0, "a"}, {9, "b"}, {3, "c"}}, 9, "", true, true},
      {{{9, "a"}, {9, "b"}}, 9, "", true, true},
      {{{0, "a"}, {12, "b"}}, 9, "", false, false},
      {{{0, "ab"}, {0, "ac"}}, 9, "a", true, false},
      {{{9, "ab"}}, 9, "a", true, false},
      {{{11, "ab"}, {0, "ac"}}, 9, "a", false, false},
      {{{11, "ab"}}, 0, "a", true, false},
      {{{0, "ab"}}, 9, "x", false, false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(i);
    L1setHead(leaf, 0);
    for (const auto &cell : c.stored) ASSERT_EQ(insert(cell.first, cell.second), IX_OK);
    L2RemovalPlan plan;
    EXPECT_EQ(planL2Removal(b, c.writer, head, c.payload, len(c.payload), &plan), c.removes);
    L2Item *first = plan.first;
    if (c.removes) {
      EXPECT_EQ(plan.wholeList, c.wholeList);
    }
    size_t before = cells().size();
    EXPECT_EQ(remove(c.writer, c.payload), c.removes ? IX_OK : IX_NOT_FOUND);
    if (c.removes && !c.wholeList) {
      EXPECT_EQ(cells().size(), before - 1);
      for (size_t k = 0; k < cells().size(); ++k) EXPECT_NE(cellAt(k), first);
    }
  }
}

// The undo of an insertion unlinks its very cell, once: the cell is flagged
// unlisted and, held by no log and of no registered creator, goes to the
// limbo (not yet to the free list).
TEST_F(ListTest, UnlinkOfACellUnlistsItOnceAndSendsItToTheLimbo) {
  ASSERT_EQ(insert(0, "abc"), IX_OK);
  ASSERT_EQ(insert(0, "xyz"), IX_OK);
  ASSERT_EQ(insert(0, "uvw"), IX_OK);
  L2Item *middle = cellAt(1), *last = cellAt(2);
  const uint32_t freeCount = b->freeRecordCount[recordClass(L2CellBytes(3))];
  EXPECT_TRUE(L2UnlinkCell(b, head, middle));
  EXPECT_EQ(payloads(), (Strings{"abc", "uvw"}));
  EXPECT_EQ(L2flags(middle), kCellUnlisted | kCellLimbo);
  EXPECT_EQ(L2next(middle), arenaOff(b, last));  // kept for a cursor
  EXPECT_EQ(limbo(), (std::vector<L2Item *>{middle}));
  EXPECT_EQ(b->limboCount, 1u);
  EXPECT_EQ(b->freeRecordCount[recordClass(L2CellBytes(3))], freeCount);
  EXPECT_FALSE(L2UnlinkCell(b, head, middle));  // unlisted: nothing to do
  EXPECT_EQ(b->limboCount, 1u);
  EXPECT_TRUE(L2UnlinkCell(b, head, last));
  EXPECT_EQ(payloads(), (Strings{"abc"}));
  EXPECT_EQ(limbo(), (std::vector<L2Item *>{last, middle}));
}

// A cell whose creator is registered, or that a removal log holds, stays
// out of the limbo until that ends; L2ReleaseCell then sends it there.
TEST_F(ListTest, RegisteredCreatorOrHoldingLogKeepsAnUnlinkedCellOutOfTheLimbo) {
  activate(7);
  ASSERT_EQ(insert(7, "mine"), IX_OK);
  ASSERT_EQ(insert(0, "held"), IX_OK);
  ASSERT_EQ(insert(0, "listed"), IX_OK);
  L2Item *mine = cellAt(0), *held = cellAt(1), *listed = cellAt(2);
  ASSERT_EQ(remove(0, "mine"), IX_OK);
  EXPECT_EQ(L2creator(mine), 7u | kRetiredBit);  // unlinked while 7 is registered
  unlinkHeld(held);
  EXPECT_EQ(L2flags(mine), kCellUnlisted);
  EXPECT_EQ(L2flags(held), kCellUnlisted | kCellHeld);
  EXPECT_EQ(b->limboCount, 0u);

  L2ReleaseCell(b, listed);  // listed: stays
  L2ReleaseCell(b, held);    // still held
  L2ReleaseCell(b, mine);    // 7 still registered
  EXPECT_EQ(b->limboCount, 0u);

  removeTX(b, 7);
  L2ReleaseCell(b, mine);
  L2setFlags(held, static_cast<uint8_t>(L2flags(held) & ~kCellHeld));
  L2ReleaseCell(b, held);
  L2ReleaseCell(b, held);  // once only
  EXPECT_EQ(limbo(), (std::vector<L2Item *>{held, mine}));
  EXPECT_EQ(L2flags(listed), 0u);
  EXPECT_EQ(payloads(), (Strings{"listed"}));
}

// A cell linked back goes before the first listed cell created after it,
// whatever the duplicate rule would say, and is no longer retired.
TEST_F(ListTest, RelinkedCellTakesItsPlaceByCreation) {
  for (const char *p : {"a", "b", "c", "d"}) ASSERT_EQ(insert(0, p), IX_OK);
  L2Item *cells4[4];
  for (size_t i = 0; i < 4; ++i) cells4[i] = cellAt(i);
  const struct {
    std::vector<int> out;  // unlinked, in this order
    std::vector<int> back; // linked back, in this order
  } cases[] = {
      {{1}, {1}}, {{0}, {0}}, {{3}, {3}}, {{0, 1, 2, 3}, {2, 0, 3, 1}}, {{2, 1}, {1, 2}},
      {{0, 1, 2, 3}, {3, 2, 1, 0}},  // as an abort undoes a whole-list removal
  };
  for (const auto &c : cases) {
    for (int i : c.out) unlinkHeld(cells4[i]);
    for (int i : c.back) {
      L2setCreator(cells4[i], 5 | kRetiredBit);
      L2RelinkCell(b, head, cells4[i]);
      EXPECT_EQ(L2creator(cells4[i]), 5u);
      EXPECT_EQ(L2flags(cells4[i]), kCellHeld);  // listed again; the log still holds it
      L2setCreator(cells4[i], 0);
    }
    EXPECT_EQ(payloads(), (Strings{"a", "b", "c", "d"}));
  }
  // An equal payload listed meanwhile does not keep a cell out.
  unlinkHeld(cells4[1]);
  ASSERT_EQ(insert(0, "b"), IX_OK);
  L2RelinkCell(b, head, cells4[1]);
  EXPECT_EQ(payloads(), (Strings{"a", "b", "c", "d", "b"}));
  EXPECT_EQ(b->limboCount, 0u);
}

// The place of a cell linked back follows seq, not where cells lie: a cell
// appended into a reused record lies before older cells in the arena.
TEST_F(ListTest, RelinkFollowsSeqWhereReusedRecordsLieOutOfOrder) {
  for (const char *p : {"a", "b", "c", "e"}) ASSERT_EQ(insert(0, p), IX_OK);
  L2Item *a = cellAt(0), *b1 = cellAt(1), *c2 = cellAt(2), *e3 = cellAt(3);
  ASSERT_EQ(remove(0, "b"), IX_OK);  // to the limbo, then back to the pool
  L2SweepLimbo(b);
  ASSERT_EQ(b->limboCount, 0u);
  ASSERT_EQ(insert(0, "d"), IX_OK);
  L2Item *d = cellAt(3);
  ASSERT_EQ(d, b1);  // the freed record, which lies below c and e
  ASSERT_LT(d, c2);
  EXPECT_EQ(L2seq(d), 4u);
  EXPECT_EQ(payloads(), (Strings{"a", "c", "e", "d"}));

  unlinkHeld(c2);
  unlinkHeld(a);
  unlinkHeld(d);
  ASSERT_EQ(payloads(), (Strings{"e"}));
  L2RelinkCell(b, head, d);  // seq 4: behind e (seq 3), though it lies below e
  EXPECT_EQ(payloads(), (Strings{"e", "d"}));
  L2RelinkCell(b, head, c2);  // seq 2: before e
  EXPECT_EQ(payloads(), (Strings{"c", "e", "d"}));
  L2RelinkCell(b, head, a);  // seq 0: the new head
  EXPECT_EQ(payloads(), (Strings{"a", "c", "e", "d"}));
  EXPECT_EQ(L1head(leaf), arenaOff(b, a));
  EXPECT_EQ(L2next(c2), arenaOff(b, e3));
  EXPECT_EQ(L2next(d), 0u);
}

// ---- the limbo --------------------------------------------------------------------------

// A sweep gives back the cells of the limbo that no cursor reaches, and
// keeps those a cursor rests on or reaches through the `next` of unlisted
// cells, so that the cursor's next reads return what they would have.
TEST_F(ListTest, SweepKeepsCellsACursorCanReachAndFreesTheOthers) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(insert(0, ("p" + std::to_string(i)).c_str()), IX_OK);
  std::vector<L2Item *> c;
  for (size_t i = 0; i < 10; ++i) c.push_back(cellAt(i));
  h->cursor = c[2];   // a scan about to examine p2
  h2->cursor = c[5];  // another, on a listed cell
  for (const char *p : {"p2", "p3", "p6", "p7", "p9"}) ASSERT_EQ(remove(0, p), IX_OK);
  ASSERT_EQ(b->limboCount, 5u);
  const uint32_t bytes = L2CellBytes(2);
  const std::vector<ArenaOffset> free0 = freeList(bytes);

  L2SweepLimbo(b);
  // h reaches p2 -> p3 (unlisted) -> p4 (listed: the walk stops); h2 rests
  // on a listed cell. p6, p7, p9 go back.
  std::vector<L2Item *> kept = limbo();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<L2Item *>{c[2], c[3]}));
  EXPECT_EQ(b->limboCount, 2u);
  EXPECT_EQ(b->limboKept, 2u);
  std::vector<ArenaOffset> given = freeList(bytes);
  ASSERT_EQ(given.size(), free0.size() + 3);
  given.resize(3);
  std::sort(given.begin(), given.end());
  EXPECT_EQ(given, (std::vector<ArenaOffset>{arenaOff(b, c[6]), arenaOff(b, c[7]),
                                             arenaOff(b, c[9])}));
  for (L2Item *x : {c[2], c[3]}) EXPECT_EQ(L2flags(x), kCellUnlisted | kCellLimbo);
  for (size_t i : {0u, 1u, 4u, 5u, 8u}) EXPECT_EQ(L2flags(c[i]), 0u) << i;

  // The freed records serve the next cells of their class; the kept ones
  // are not reused while the cursor reaches them.
  ASSERT_EQ(insert(0, "q1"), IX_OK);
  ASSERT_EQ(insert(0, "q2"), IX_OK);
  ASSERT_EQ(insert(0, "q3"), IX_OK);
  std::vector<ArenaOffset> reused;
  for (size_t i = 5; i < 8; ++i) reused.push_back(arenaOff(b, cellAt(i)));
  std::sort(reused.begin(), reused.end());
  EXPECT_EQ(reused, (std::vector<ArenaOffset>{arenaOff(b, c[6]), arenaOff(b, c[7]),
                                              arenaOff(b, c[9])}));
  EXPECT_EQ(payloads(), (Strings{"p0", "p1", "p4", "p5", "p8", "q1", "q2", "q3"}));

  // What each cursor returns is what it would have returned with nothing
  // freed: h the removed p2 and p3 it had reached, then the list from p4.
  const char *out = nullptr;
  Strings seen;
  while (getNextL2Item(h, 10, nullptr, &out) == IX_OK) seen.push_back(out);
  EXPECT_EQ(seen, (Strings{"p2", "p3", "p4", "p5", "p8", "q1", "q2", "q3"}));
  seen.clear();
  while (getNextL2Item(h2, 10, nullptr, &out) == IX_OK) seen.push_back(out);
  EXPECT_EQ(seen, (Strings{"p5", "p8", "q1", "q2", "q3"}));

  // Once no cursor reaches them, the next sweep gives them back too.
  L2SweepLimbo(b);
  EXPECT_EQ(b->limboCount, 0u);
  EXPECT_EQ(b->limboKept, 0u);
  EXPECT_EQ(freeList(bytes).size(), free0.size() + 2);
}

// A chain of unlinked cells from a cursor is kept whole, however the
// removals interleaved, and a whole-list removal keeps its chain too.
TEST_F(ListTest, SweepKeepsAChainOfUnlistedCellsFromACursor) {
  for (const char *p : {"a", "b", "c", "d", "e"}) ASSERT_EQ(insert(0, p), IX_OK);
  std::vector<L2Item *> c;
  for (size_t i = 0; i < 5; ++i) c.push_back(cellAt(i));
  h->cursor = c[1];
  ASSERT_EQ(remove(0, "c"), IX_OK);  // b -> d now
  ASSERT_EQ(remove(0, "b"), IX_OK);  // b keeps d
  ASSERT_EQ(remove(0, "d"), IX_OK);  // a -> e; b still -> d -> e
  L2SweepLimbo(b);
  std::vector<L2Item *> kept = limbo();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<L2Item *>{c[1], c[3]}));  // c was passed over: freed
  ASSERT_EQ(remove(7, ""), IX_OK);  // the rest, whole-list
  L2SweepLimbo(b);
  kept = limbo();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<L2Item *>{c[1], c[3], c[4]}));
  const char *out = nullptr;
  Strings seen;
  while (getNextL2Item(h, 10, nullptr, &out) == IX_OK) seen.push_back(out);
  EXPECT_EQ(seen, (Strings{"b", "d", "e"}));
  EXPECT_EQ(h->cursor, nullptr);
  L2SweepLimbo(b);
  EXPECT_EQ(b->limboCount, 0u);
}

// A release sweeps once the limbo holds more than 16 cells plus one per
// open handle plus twice what the last sweep kept.
TEST_F(ListTest, ReleaseSweepsPastTheLimbosBound) {
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back("r" + std::to_string(100 + i));
  for (const std::string &p : names) ASSERT_EQ(insert(0, p.c_str()), IX_OK);
  const uint32_t bytes = L2CellBytes(4);
  const size_t free0 = freeList(bytes).size();
  const uint32_t bound = 16 + b->openHandleCount;
  ASSERT_EQ(b->openHandleCount, 2u);
  size_t next = 0;
  for (; next < bound; ++next) {
    ASSERT_EQ(remove(0, names[next].c_str()), IX_OK);
    ASSERT_EQ(b->limboCount, next + 1);
  }
  EXPECT_EQ(freeList(bytes).size(), free0);
  ASSERT_EQ(remove(0, names[next++].c_str()), IX_OK);  // one past the bound
  EXPECT_EQ(b->limboCount, 0u);
  EXPECT_EQ(freeList(bytes).size(), free0 + bound + 1);

  // Two cells kept by a cursor raise the bound by four.
  h->cursor = cellAt(0);
  ASSERT_EQ(remove(0, names[next++].c_str()), IX_OK);
  ASSERT_EQ(remove(0, names[next++].c_str()), IX_OK);  // h: both, in a chain
  L2SweepLimbo(b);
  ASSERT_EQ(b->limboKept, 2u);
  // Removals from the list's end, which no cursor reaches.
  const uint32_t bound2 = bound + 2 * 2;
  size_t last = names.size();
  while (b->limboCount < bound2) {
    ASSERT_EQ(remove(0, names[--last].c_str()), IX_OK);
    ASSERT_NE(b->limboCount, 0u);
  }
  ASSERT_GT(last, next);
  ASSERT_EQ(remove(0, names[--last].c_str()), IX_OK);
  EXPECT_EQ(b->limboCount, 2u);  // swept; the cursor's two stay
  EXPECT_EQ(b->limboKept, 2u);
  h->cursor = nullptr;
}

// ---- reading --------------------------------------------------------------------------

TEST_F(ListTest, FirstReadableCellIsFoundAndOnlyContinuedCellsAreStamped) {
  // None of the creators is active: a cell is readable by 10 when its
  // creator is at most 10.
  const struct {
    std::vector<uint32_t> creators;
    int found;   // index of the cell returned; -1: IX_END
    int cursor;  // index of the cell the cursor rests on; -1: none
    std::vector<uint32_t> stamps;
  } cases[] = {
      {{0, 20, 30}, 0, 1, {0, 20, 30}},  // the first cell is not stamped
      {{10}, 0, -1, {10}},
      {{20, 0, 30}, 1, 2, {20, 10, 30}},
      {{20, 30, 5, 40}, 2, 3, {20, 30, 10, 40}},
      {{20, 30, 5}, 2, -1, {20, 30, 10}},
      {{20, 30}, -1, 1, {20, 30}},  // the continuation leaves the cursor where it began
      {{20}, -1, -1, {20}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(i);
    st32(head, 0);
    for (size_t k = 0; k < c.creators.size(); ++k)
      ASSERT_EQ(insert(c.creators[k], ("p" + std::to_string(k)).c_str()), IX_OK);
    const char *out = nullptr;
    int32_t rc = getFirstL2Item(h, 10, head, &out);
    if (c.found < 0) {
      EXPECT_EQ(rc, IX_END);
      EXPECT_EQ(out, nullptr);
    } else {
      EXPECT_EQ(rc, IX_OK);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out), "p" + std::to_string(c.found));
      EXPECT_EQ(out, L2payload(cellAt(c.found)));  // the cell's own bytes
    }
    EXPECT_EQ(h->cursor, c.cursor < 0 ? nullptr : cellAt(c.cursor));
    std::vector<uint32_t> stamps;
    for (const CellView &v : cells()) stamps.push_back(v.readStamp);
    EXPECT_EQ(stamps, c.stamps);
  }
}

TEST_F(ListTest, ActiveCreatorIsReadableByItselfOnly) {
  activate(7);
  ASSERT_EQ(insert(7, "mine"), IX_OK);
  ASSERT_EQ(insert(0, "all"), IX_OK);
  const char *out = nullptr;
  ASSERT_EQ(getFirstL2Item(h, 7, head, &out), IX_OK);
  EXPECT_STREQ(out, "mine");
  ASSERT_EQ(getFirstL2Item(h, 8, head, &out), IX_OK);
  EXPECT_STREQ(out, "all");
  EXPECT_EQ(L2readStamp(cellAt(0)), 7u);
  EXPECT_EQ(L2readStamp(cellAt(1)), 8u);
}

TEST_F(ListTest, ContinuationOverwritesTheStampAlsoWithASmallerReader) {
  ASSERT_EQ(insert(0, "a"), IX_OK);
  const char *out = nullptr;
  h->cursor = cellAt(0);
  ASSERT_EQ(getNextL2Item(h, 9, nullptr, &out), IX_OK);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(L2readStamp(cellAt(0)), 9u);
  EXPECT_EQ(h->cursor, nullptr);
  h->cursor = cellAt(0);
  ASSERT_EQ(getNextL2Item(h, 5, nullptr, &out), IX_OK);
  EXPECT_EQ(L2readStamp(cellAt(0)), 5u);  // lowered, not kept at the maximum
  EXPECT_EQ(L2creator(cellAt(0)), 0u);
}

TEST_F(ListTest, ContinuationAtTheEndKeepsTheCursorAndLaterSeesNewlyReadableCells) {
  activate(7);
  ASSERT_EQ(insert(0, "a"), IX_OK);
  ASSERT_EQ(insert(7, "b"), IX_OK);  // unreadable for 10 while 7 is active
  ASSERT_EQ(insert(7, "c"), IX_OK);
  const char *out = nullptr;
  ASSERT_EQ(getFirstL2Item(h, 10, head, &out), IX_OK);
  EXPECT_STREQ(out, "a");
  ASSERT_EQ(h->cursor, cellAt(1));
  out = nullptr;
  EXPECT_EQ(getNextL2Item(h, 10, nullptr, &out), IX_END);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(h->cursor, cellAt(1));  // where it began, not at the list's end
  EXPECT_EQ(L2readStamp(cellAt(1)), 7u);

  removeTX(b, 7);  // 7 commits: its cells become readable for 10
  ASSERT_EQ(getNextL2Item(h, 10, nullptr, &out), IX_OK);
  EXPECT_STREQ(out, "b");
  ASSERT_EQ(getNextL2Item(h, 10, nullptr, &out), IX_OK);
  EXPECT_STREQ(out, "c");
  EXPECT_EQ(h->cursor, nullptr);
  EXPECT_EQ(getNextL2Item(h, 10, nullptr, &out), IX_END);
  EXPECT_EQ(h->cursor, nullptr);
  EXPECT_EQ(L2readStamp(cellAt(1)), 10u);
  EXPECT_EQ(L2readStamp(cellAt(2)), 10u);
}

TEST_F(ListTest, CursorOnAnUnlinkedCellFollowsItsFormerSuccessors) {
  ASSERT_EQ(insert(0, "a"), IX_OK);
  ASSERT_EQ(insert(0, "b"), IX_OK);
  ASSERT_EQ(insert(0, "c"), IX_OK);
  const char *out = nullptr;
  ASSERT_EQ(getFirstL2Item(h, 10, head, &out), IX_OK);
  EXPECT_STREQ(out, "a");
  ASSERT_EQ(h->cursor, cellAt(1));
  ASSERT_EQ(remove(0, "b"), IX_OK);  // the cell under the cursor goes
  ASSERT_EQ(insert(0, "d"), IX_OK);  // and a new one is appended behind c
  EXPECT_EQ(payloads(), (Strings{"a", "c", "d"}));
  Strings seen;
  while (getNextL2Item(h, 10, nullptr, &out) == IX_OK) seen.push_back(out);
  EXPECT_EQ(seen, (Strings{"b", "c", "d"}));
}

}  // namespace
