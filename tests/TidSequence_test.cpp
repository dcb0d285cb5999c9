// SPDX-License-Identifier: MIT
// The process-wide transaction-number sequence. A program of its own, so that
// the absolute numbers can be asserted: nothing else in this process draws
// from the sequence.
//
// Only beginTransaction draws numbers; reads without a transaction read at
// the number the sequence hands out next. The first test must see the
// sequence as the library starts it; the tests that move it with the test
// hook put it back to that state when done, so that the file holds in any
// test order.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

TEST(TidSequence, OnlyTransactionsDrawNumbersAndReadsStampTheNextOne) {
  ScopedIndex ix(KEY_INT32);
  IndexHandle *h = ix.h;
  ASSERT_EQ(ins(h, nullptr, int32Key(1), "a"), IX_OK);  // draws no number
  ASSERT_EQ(ins(h, nullptr, int32Key(1), "b"), IX_OK);

  TxnHandle *t1 = begin();
  EXPECT_EQ(t1->tid, 1u);
  ASSERT_EQ(commitTransaction(t1), IX_OK);

  // Reads without a transaction draw nothing: they read at 2, the number
  // the sequence hands out next. The first cell is not stamped; the cell
  // the scan continues to gets 2.
  EXPECT_EQ(got(h, nullptr, int32Key(1)), "a");
  EXPECT_EQ(nextPair(h), "1|b");
  const std::vector<ListedCell> cells = listedCells(ix.b, int32Key(1));
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].readStamp, 0u);
  EXPECT_EQ(cells[1].readStamp, 2u);

  TxnHandle *t2 = begin();
  EXPECT_EQ(t2->tid, 2u);
  ASSERT_EQ(abortTransaction(t2), IX_OK);
  EXPECT_EQ(getInternalTID(), 3u);
  EXPECT_EQ(getInternalTID(), 4u);
}

// A read at sequence value C owns nothing: a transaction that draws C while
// the read runs is not the reader, and its payloads stay hidden from the
// read until it commits.
TEST(TidSequence, AReadNeverOwnsTheNumberItReadsAt) {
  ScopedIndex ix(KEY_INT32);
  setTIDSequence(1000);
  TxnHandle *t = begin();  // 1000; the sequence now stands at 1001
  ASSERT_EQ(ins(ix.h, t, int32Key(1), "uncommitted"), IX_OK);
  setTIDSequence(1000);  // as if the read had loaded 1000 before t drew it
  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), kMiss);
  setTIDSequence(1001);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), kMiss);
  ASSERT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), "uncommitted");
  setTIDSequence(1);
}

// Numbers are 64-bit: 0 is never handed out, and the sequence goes on past
// 2^32 without a wrap.
TEST(TidSequence, NumbersGoOnPastTwoToTheThirtyTwo) {
  const TxNumber below = (TxNumber{1} << 32) - 2;
  setTIDSequence(below);
  EXPECT_EQ(getInternalTID(), below);
  EXPECT_EQ(getInternalTID(), below + 1);
  EXPECT_EQ(getInternalTID(), below + 2);
  TxnHandle *a = begin(), *b = begin();
  EXPECT_EQ(a->tid, below + 3);
  EXPECT_EQ(b->tid, below + 4);
  commitTransaction(a);
  commitTransaction(b);
  setTIDSequence(1);
}

TEST(TidSequence, ConcurrentDrawsAreDistinctAndIncreasingPastTwoToTheThirtyTwo) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  const TxNumber start = (TxNumber{1} << 32) - kThreads * kEach / 2;
  setTIDSequence(start);
  std::vector<std::vector<TxNumber>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&drawn, i] {
      drawn[i].reserve(kEach);
      for (int k = 0; k < kEach; ++k) drawn[i].push_back(getInternalTID());
    });
  for (std::thread &t : threads) t.join();

  std::vector<TxNumber> all;
  for (const auto &d : drawn) {
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
    all.insert(all.end(), d.begin(), d.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Exactly the numbers from start on, across 2^32.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.front(), start);
  EXPECT_EQ(all.back(), start + kThreads * kEach - 1);

  setTIDSequence(1);
}

// The sequence ends below its top bit: the last number is 2^63 - 2, handed
// out once however many threads draw at the end; after it beginTransaction
// refuses with IXF_NUMBERS_EXHAUSTED, and reads without a transaction still
// read what the last transactions committed.
TEST(TidSequence, TheLastNumbersGoOnceAndThenBeginTransactionRefuses) {
  ScopedIndex ix(KEY_INT32);
  constexpr TxNumber kLast = (TxNumber{1} << 63) - 2;
  constexpr int kThreads = 8;
  constexpr int kLeft = 100;  // numbers left when the threads start
  setTIDSequence(kLast - kLeft + 1);
  std::vector<std::vector<TxNumber>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&drawn, i] {
      for (int k = 0; k < kLeft; ++k) drawn[i].push_back(getInternalTID());
    });
  for (std::thread &t : threads) t.join();
  std::vector<TxNumber> all;
  for (const auto &d : drawn)
    for (TxNumber n : d)
      if (n != kNoTransaction) all.push_back(n);
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kLeft)) << "every number once, then none";
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), kLast - kLeft + 1);
  EXPECT_EQ(all.back(), kLast);

  // The last transaction, its commit read by a later read without one.
  setTIDSequence(kLast);
  TxnHandle *last = begin();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->tid, kLast);
  ASSERT_EQ(ins(ix.h, last, int32Key(1), "last"), IX_OK);
  TxnHandle *none = reinterpret_cast<TxnHandle *>(&ix);  // a place the call must leave alone
  TxnHandle *place = none;
  EXPECT_EQ(beginTransaction(&place), IX_FAILURE);
  EXPECT_EQ(ixLastFailure(), IXF_NUMBERS_EXHAUSTED);
  EXPECT_EQ(place, none);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), kMiss) << "not committed yet";
  ASSERT_EQ(commitTransaction(last), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), "last");
  EXPECT_EQ(nextPair(ix.h), "END");
  EXPECT_EQ(beginTransaction(&place), IX_FAILURE) << "and stays refused";

  setTIDSequence(1);
}

}  // namespace
