// The process-wide transaction-number sequence. A program of its own, so that
// the absolute numbers can be asserted: nothing else in this process draws
// from the sequence.
//
// The first test must see the sequence as the library starts it; the tests
// that move it with the test hook put it back to that state when done, so
// that the file holds in any test order.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

TEST(TidSequence, FirstNumbersAreOneTwoThreeWhoeverDrawsThem) {
  ScopedIndex ix(KEY_INT32);
  IndexHandle *h = ix.h;
  ASSERT_EQ(ins(h, nullptr, int32Key(1), "a"), IX_OK);  // draws no number
  ASSERT_EQ(ins(h, nullptr, int32Key(1), "b"), IX_OK);

  TxnHandle *t1 = begin();
  EXPECT_EQ(t1->tid, 1u);
  ASSERT_EQ(commitTransaction(t1), IX_OK);

  EXPECT_EQ(got(h, nullptr, int32Key(1)), "a");  // reader 2; the first cell is not stamped
  EXPECT_EQ(nextPair(h), "1|b");  // reader 3 stamps the cell it continues to
  const std::vector<ListedCell> cells = listedCells(ix.b, int32Key(1));
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].readStamp, 0u);
  EXPECT_EQ(cells[1].readStamp, 3u);

  TxnHandle *t4 = begin();
  EXPECT_EQ(t4->tid, 4u);
  ASSERT_EQ(abortTransaction(t4), IX_OK);
  EXPECT_EQ(getInternalTID(), 5u);
  EXPECT_EQ(getInternalTID(), 6u);
}

// 0 means "no transaction" and 0xFFFFFFFF marks cells no one may read; the
// sequence hands out neither and wraps from 0xFFFFFFFE to 1.
TEST(TidSequence, WrapSkipsZeroAndTheDeadCreator) {
  setTIDSequence(0xFFFFFFFE);
  EXPECT_EQ(getInternalTID(), 0xFFFFFFFEu);
  EXPECT_EQ(getInternalTID(), 1u);
  EXPECT_EQ(getInternalTID(), 2u);

  setTIDSequence(0xFFFFFFFE);
  TxnHandle *a = begin(), *b = begin();
  EXPECT_EQ(a->tid, 0xFFFFFFFEu);
  EXPECT_EQ(b->tid, 1u);
  commitTransaction(a);
  commitTransaction(b);

  setTIDSequence(0);
  EXPECT_EQ(getInternalTID(), 1u);
  setTIDSequence(0xFFFFFFFF);
  EXPECT_EQ(getInternalTID(), 1u);

  setTIDSequence(1);
}

TEST(TidSequence, ConcurrentDrawsAreDistinctAndNeverZeroAcrossTheWrap) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  const uint32_t start = 0xFFFFFFFEu - kThreads * kEach / 2;
  setTIDSequence(start);
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&drawn, i] {
      drawn[i].reserve(kEach);
      for (int k = 0; k < kEach; ++k) drawn[i].push_back(getInternalTID());
    });
  for (std::thread &t : threads) t.join();

  std::vector<uint32_t> all;
  for (const auto &d : drawn) {
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end(), [start](uint32_t x, uint32_t y) {
      return x - start < y - start;  // increasing along the sequence, across the wrap
    }));
    all.insert(all.end(), d.begin(), d.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), 0xFFFFFFFFu), 0);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Exactly the numbers from start to the top, then 1 upwards.
  const uint32_t belowWrap = 0xFFFFFFFEu - start + 1;
  const uint32_t aboveWrap = kThreads * kEach - belowWrap;
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all[aboveWrap - 1], aboveWrap);
  EXPECT_EQ(all[aboveWrap], start);
  EXPECT_EQ(all.back(), 0xFFFFFFFEu);

  setTIDSequence(1);
}

}  // namespace
