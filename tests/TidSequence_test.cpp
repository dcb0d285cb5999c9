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
#include <atomic>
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

// ---- the end of the sequence ----------------------------------------------------
// Each test moves the sequence to its end and puts it back to 1 however it
// ends, so that the tests above still hold in any order.
class TidSequenceEnd : public ::testing::Test {
 protected:
  void TearDown() override { setTIDSequence(1); }

  // A beginTransaction that must be refused and leave everything as it was:
  // the place it was given, and the sequence (so the value reads without a
  // transaction read at).
  static void expectRefused() {
    const TxNumber reader = snapshotReader();
    int unused = 0;
    TxnHandle *const sentinel = reinterpret_cast<TxnHandle *>(&unused);
    TxnHandle *place = sentinel;
    EXPECT_EQ(beginTransaction(&place), IX_FAILURE);
    EXPECT_EQ(place, sentinel);
    EXPECT_EQ(snapshotReader(), reader);
  }
};

// The last number is a transaction like any other, whether it commits or
// aborts: it reads committed data, its own insertion and nothing of an older
// open transaction; others see its insertion once it commits, its removal at
// once. The draw after it is refused, and a read without a transaction then
// reads at the sequence's end, which sees everything committed.
TEST_F(TidSequenceEnd, TheLastNumberWorksFullyAndTheNextIsRefused) {
  static_assert(kLastTxNumber == (TxNumber{1} << 63) - 3, "2^63 - 3 numbers");
  for (bool commits : {true, false}) {
    SCOPED_TRACE(commits ? "commit" : "abort");
    ScopedIndex ix(KEY_INT64);
    ASSERT_EQ(ins(ix.h, nullptr, int64Key(1), "base"), IX_OK);
    setTIDSequence(kLastTxNumber - 1);
    TxnHandle *older = begin();
    ASSERT_EQ(ins(ix.h, older, int64Key(3), "older's"), IX_OK);
    TxnHandle *last = begin();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->tid, kLastTxNumber);
    EXPECT_EQ(snapshotReader(), kTxSequenceEnd | kSnapshotReader);
    expectRefused();
    expectRefused();  // the sequence stays at its end
    EXPECT_EQ(getInternalTID(), kNoTransaction);

    EXPECT_EQ(got(ix.h, last, int64Key(1)), "base");
    ASSERT_EQ(ins(ix.h, last, int64Key(2), "mine"), IX_OK);
    EXPECT_EQ(ins(ix.h, last, int64Key(2), "mi"), IX_DUPLICATE);
    EXPECT_EQ(got(ix.h, last, int64Key(2)), "mine");
    EXPECT_EQ(got(ix.h, nullptr, int64Key(2)), kMiss);
    EXPECT_EQ(got(ix.h, older, int64Key(2)), kMiss);
    EXPECT_EQ(scanAll(ix.b, last), (Strings{"1|base", "2|mine"}));
    ASSERT_EQ(del(ix.h, last, int64Key(1), "base"), IX_OK);
    EXPECT_EQ(scanAll(ix.b, nullptr), Strings{});  // removals show at once
    ASSERT_EQ(abortTransaction(older), IX_OK);

    if (commits) {
      ASSERT_EQ(commitTransaction(last), IX_OK);
      EXPECT_EQ(got(ix.h, nullptr, int64Key(2)), "mine");
      EXPECT_EQ(scanAll(ix.b, nullptr), Strings{"2|mine"});
      // Still removable without a transaction, and insertable again.
      ASSERT_EQ(del(ix.h, nullptr, int64Key(2), "mine"), IX_OK);
      ASSERT_EQ(ins(ix.h, nullptr, int64Key(2), "again"), IX_OK);
      EXPECT_EQ(scanAll(ix.b, nullptr), Strings{"2|again"});
    } else {
      ASSERT_EQ(abortTransaction(last), IX_OK);
      EXPECT_EQ(scanAll(ix.b, nullptr), Strings{"1|base"});
      EXPECT_EQ(listedPayloads(ix.b, int64Key(2)), Strings{});
    }
    expectRefused();
  }
}

// The last number is still a number once its cell is retired (removed while
// it is open): number | kRetiredBit must not be one of the marks at the top
// of the creator's range (kNeverReadable, and compaction's forwarding mark
// below it), or a compaction would take the retired cell a cursor rests on
// for a forwarded one and move the cursor to an offset made of its read
// stamp. The cursor must instead go on past it, to the next key.
TEST_F(TidSequenceEnd, ACellTheLastNumberRetiredIsNoMarkToACompaction) {
  ScopedIndex ix(KEY_INT64);
  ASSERT_EQ(ins(ix.h, nullptr, int64Key(2), "z"), IX_OK);
  setTIDSequence(kLastTxNumber);
  TxnHandle *last = begin();
  ASSERT_EQ(last->tid, kLastTxNumber);
  ASSERT_EQ(ins(ix.h, last, int64Key(1), "a"), IX_OK);
  ASSERT_EQ(ins(ix.h, last, int64Key(1), "b"), IX_OK);
  ASSERT_EQ(got(ix.h, last, int64Key(1)), "a");  // the cursor rests on "b"
  ASSERT_EQ(del(ix.another(), last, int64Key(1), "b"), IX_OK);
  ASSERT_EQ(commitTransaction(last), IX_OK);
  ASSERT_EQ(compactIndex(ix.name()), IX_OK);
  EXPECT_EQ(nextPair(ix.h), "2|z");
  EXPECT_EQ(nextPair(ix.h), "END");
  EXPECT_EQ(scanAll(ix.b), (Strings{"1|a", "2|z"}));
}

// Many threads at the end: each remaining number goes to exactly one of
// them, every other call is refused, and the sequence never moves past its
// end, not even for a moment (a reader watches it: a read at a value past
// the end would read at a stamp of 0, or wrap, and see nothing committed).
TEST_F(TidSequenceEnd, ConcurrentDrawsAtTheEndHandOutEachRemainingNumberOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  constexpr int kLeft = 1000;
  const TxNumber first = kTxSequenceEnd - kLeft;
  setTIDSequence(first);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> badReads{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const TxNumber r = snapshotReader();
      if ((r & kSnapshotReader) == 0 || readerStamp(r) < first ||
          readerStamp(r) > kTxSequenceEnd)
        badReads.fetch_add(1);
    }
  });
  std::vector<std::vector<TxNumber>> drawn(kThreads);
  std::vector<int> refused(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        TxnHandle *t = nullptr;
        if (beginTransaction(&t) != IX_OK) {
          ++refused[i];
          continue;
        }
        drawn[i].push_back(t->tid);
        commitTransaction(t);
      }
    });
  for (std::thread &t : threads) t.join();
  done = true;
  watcher.join();

  std::vector<TxNumber> all;
  int refusals = 0;
  for (int i = 0; i < kThreads; ++i) {
    all.insert(all.end(), drawn[i].begin(), drawn[i].end());
    refusals += refused[i];
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kLeft));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), first);
  EXPECT_EQ(all.back(), kLastTxNumber);
  EXPECT_EQ(refusals, kThreads * kEach - kLeft);
  EXPECT_EQ(badReads.load(), 0u);
  EXPECT_EQ(snapshotReader(), kTxSequenceEnd | kSnapshotReader);
}

}  // namespace
