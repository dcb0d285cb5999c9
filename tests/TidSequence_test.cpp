// SPDX-License-Identifier: MIT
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

#include "IX_Byte.h"
#include "TXManager.h"

namespace {

TEST(TidSequence, FirstNumbersAreOneTwoThreeWhoeverDrawsThem) {
  ASSERT_EQ(create(KEY_INT32, "tid-first"), IX_OK);
  IndexHandle *h = nullptr;
  ASSERT_EQ(openIndex("tid-first", &h), IX_OK);
  Key key;
  key.value.int32Value = 1;
  ASSERT_EQ(insertRecord(h, nullptr, &key, "a"), IX_OK);  // draws no number
  ASSERT_EQ(insertRecord(h, nullptr, &key, "b"), IX_OK);

  TxnHandle *t1 = nullptr;
  ASSERT_EQ(beginTransaction(&t1), IX_OK);
  EXPECT_EQ(t1->tid, 1u);
  ASSERT_EQ(commitTransaction(t1), IX_OK);

  Record r;
  r.key.value.int32Value = 1;
  ASSERT_EQ(get(h, nullptr, &r), IX_OK);  // reader 2; the first cell is not stamped
  EXPECT_STREQ(r.payload, "a");
  ASSERT_EQ(getNext(h, nullptr, &r), IX_OK);  // reader 3 stamps the cell it continues to
  EXPECT_STREQ(r.payload, "b");
  L1Item *leaf = ixbSearchL1Item(h->index, h->keyBuf, h->keyLen);
  ASSERT_NE(leaf, nullptr);
  L2Item *second = arenaAt<L2Item>(h->index, L2next(L2first(h->index, leaf->bytes)));
  EXPECT_EQ(L2readStamp(second), 3u);

  TxnHandle *t4 = nullptr;
  ASSERT_EQ(beginTransaction(&t4), IX_OK);
  EXPECT_EQ(t4->tid, 4u);
  ASSERT_EQ(abortTransaction(t4), IX_OK);
  EXPECT_EQ(getInternalTID(), 5u);
  EXPECT_EQ(getInternalTID(), 6u);

  closeIndex(h);
  EXPECT_EQ(drop("tid-first"), IX_OK);
}

// 0 means "no transaction" and 0xFFFFFFFF marks cells no one may read; the
// sequence hands out neither and wraps from 0xFFFFFFFE to 1.
TEST(TidSequence, WrapSkipsZeroAndTheDeadCreator) {
  setTIDSequence(0xFFFFFFFE);
  EXPECT_EQ(getInternalTID(), 0xFFFFFFFEu);
  EXPECT_EQ(getInternalTID(), 1u);
  EXPECT_EQ(getInternalTID(), 2u);

  setTIDSequence(0xFFFFFFFE);
  TxnHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(beginTransaction(&a), IX_OK);
  ASSERT_EQ(beginTransaction(&b), IX_OK);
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
