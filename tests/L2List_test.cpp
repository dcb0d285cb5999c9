// SPDX-License-Identifier: MIT
// Payload lists: the duplicate rule, the two removal modes, the read cursor
// and the stamps it leaves, through the internal list operations.
//
// Single-threaded on indexes of their own: no lock is taken around the
// internal calls. Transaction numbers here are made up; a creator counts as
// active when a TxnHandle of that number is registered with the index.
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

  const char *copy(const char *p) {
    return reinterpret_cast<const char *>(
        charToBA(p, static_cast<uint8_t>(strlen(p) + 1), b));
  }
  static uint8_t len(const char *p) { return static_cast<uint8_t>(strlen(p)); }

  int32_t insert(uint32_t writer, const char *p) {
    return insertL2Item(h, writer, head, copy(p), len(p));
  }
  // Lays out a list of creator-0 cells in the given order, bypassing the
  // duplicate rule, for orders that appends alone cannot produce.
  void plant(const Strings &list) {
    L1setHead(leaf, 0);
    L2Item *last = nullptr;
    for (const std::string &p : list) {
      const char *bytes = copy(p.c_str());
      L2Item *c = createL2Item3(b);
      memset(c->bytes, 0, sizeof c->bytes);
      L2setPayloadOff(c, arenaOff(b, bytes));
      if (last)
        L2setNext(last, arenaOff(b, c));
      else
        L1setHead(leaf, arenaOff(b, c));
      last = c;
    }
  }
  int32_t remove(uint32_t writer, const char *p) {
    return deleteL2Item(h, writer, head, p, len(p));
  }
  // Makes `tid` an active transaction of the index (TearDown ends it).
  void activate(uint32_t tid) {
    TxnHandle t{nullptr, tid};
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
  std::string payloadOf(const L2Item *c) {
    return reinterpret_cast<const char *>(arenaPtr(b, L2payloadOff(c)));
  }

  ScopedIndex ix_{KEY_INT32};
  IndexHandle *h = ix_.h;
  IndexBlock *b = ix_.b;
  IndexLock held_{b};  // the list operations require it
  L1Item *leaf = nullptr;
  unsigned char *head = nullptr;
};

// ---- insertion ----------------------------------------------------------------------

TEST_F(ListTest, NewCellIsAppendedAtTheTailStampedWithItsWriter) {
  const char *p = copy("abc");
  ArenaOffset freeCells = b->freeCells;
  uint64_t top = b->arenaTop;
  ASSERT_EQ(insertL2Item(h, 7, head, p, 3), IX_OK);
  EXPECT_EQ(b->arenaTop, top + sizeof(L2Item));  // bump allocated, never from freeCells
  EXPECT_EQ(b->freeCells, freeCells);
  L2Item *first = arenaAt<L2Item>(b, static_cast<ArenaOffset>(top));
  EXPECT_EQ(L1head(leaf), top);
  EXPECT_EQ(L2next(first), 0u);
  EXPECT_EQ(L2creator(first), 7u);
  EXPECT_EQ(L2readStamp(first), 7u);
  EXPECT_EQ(L2payloadOff(first), arenaOff(b, p));

  ASSERT_EQ(insert(0, "xyz"), IX_OK);
  ASSERT_EQ(insert(12, "uvw"), IX_OK);
  EXPECT_EQ(cells(), (std::vector<CellView>{{"abc", 7, 7}, {"xyz", 0, 0}, {"uvw", 12, 12}}));
  EXPECT_EQ(countL2Items(b, head), 3u);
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
    const char *p = copy(c.payload);
    uint64_t top = b->arenaTop;
    EXPECT_EQ(insertL2Item(h, 3, head, p, len(c.payload)), c.rc);
    Strings expected = c.stored;
    if (c.rc == IX_OK) {
      expected.push_back(c.payload);
      EXPECT_EQ(b->arenaTop, top + sizeof(L2Item));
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

TEST_F(ListTest, UnlinkOfACellNamesThatCellAlone) {
  ASSERT_EQ(insert(0, "abc"), IX_OK);
  L2Item *first = cellAt(0);
  ASSERT_EQ(insert(0, "xyz"), IX_OK);
  L2Item twin;  // the same bytes elsewhere are another cell
  memcpy(twin.bytes, first->bytes, sizeof twin.bytes);
  EXPECT_FALSE(L2UnlinkCell(b, head, &twin));
  EXPECT_EQ(payloads(), (Strings{"abc", "xyz"}));
  uint64_t garbage = b->garbageBytes;
  EXPECT_TRUE(L2UnlinkCell(b, head, first));
  EXPECT_EQ(payloads(), (Strings{"xyz"}));
  EXPECT_EQ(b->garbageBytes, garbage + sizeof(L2Item) + 4);
  EXPECT_FALSE(L2UnlinkCell(b, head, first));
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
  };
  for (const auto &c : cases) {
    for (int i : c.out) ASSERT_TRUE(L2UnlinkCell(b, head, cells4[i]));
    for (int i : c.back) {
      L2setCreator(cells4[i], 5 | kRetiredBit);
      L2RelinkCell(b, head, cells4[i]);
      EXPECT_EQ(L2creator(cells4[i]), 5u);
      L2setCreator(cells4[i], 0);
    }
    EXPECT_EQ(payloads(), (Strings{"a", "b", "c", "d"}));
  }
  // An equal payload listed meanwhile does not keep a cell out.
  ASSERT_TRUE(L2UnlinkCell(b, head, cells4[1]));
  ASSERT_EQ(insert(0, "b"), IX_OK);
  L2RelinkCell(b, head, cells4[1]);
  EXPECT_EQ(payloads(), (Strings{"a", "b", "c", "d", "b"}));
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
      EXPECT_EQ(out, reinterpret_cast<const char *>(arenaPtr(b, L2payloadOff(cellAt(c.found)))));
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
