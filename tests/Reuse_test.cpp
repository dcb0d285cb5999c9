// SPDX-License-Identifier: MIT
// Space that comes back in place: records a removal or a transaction's end
// leaves unreachable are taken again by the next writes of their index, and
// nothing that can still be reached is: a cursor resting on a removed cell,
// a transaction's log, a lock-free get beside the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

std::string payloadOf(int round, int i) {
  return "p" + std::to_string(round) + "-" + std::to_string(i) + "-abcdefghijkl";
}

// Round after round of the same keys inserted and removed outside a
// transaction: after the first round every record comes from the pools, so
// the bump area does not grow.
TEST(Reuse, ChurnOfTheSameKeysTakesNoNewSpace) {
  for (int32_t keyType : {int32_t{KEY_INT32}, int32_t{KEY_INT64}, int32_t{KEY_STRING}}) {
    SCOPED_TRACE(keyType);
    ScopedIndex ix(keyType);
    uint64_t topAfterFirst = 0;
    for (int round = 0; round < 50; ++round) {
      for (int i = 0; i < 200; ++i)
        ASSERT_EQ(ins(ix.h, nullptr, keyFromText(keyType, std::to_string(i * 7919)),
                      payloadOf(round % 3, i)),
                  IX_OK);
      for (int i = 0; i < 200; ++i)
        ASSERT_EQ(del(ix.h, nullptr, keyFromText(keyType, std::to_string(i * 7919)), ""),
                  IX_OK);
      if (round == 0) topAfterFirst = ix.b->arenaTop;
    }
    EXPECT_EQ(ix.b->arenaTop, topAfterFirst);
    EXPECT_EQ(scanAll(ix.b), Strings{});
  }
}

// Pairs of 127-character keys that share their first 100 characters split
// the trie 200 levels deep; removing them must give every node back, so that
// round after round takes no new space and the empty trie is the root alone.
TEST(Reuse, DeepSplitsGiveTheirNodesBack) {
  ScopedIndex ix(KEY_STRING);
  const std::string common(100, 'k');
  uint64_t topAfterFirst = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string a = common + std::string(27, 'a');
    const std::string b = common + std::string(27, static_cast<char>('b' + round % 20));
    ASSERT_EQ(ins(ix.h, nullptr, stringKey(a), "x"), IX_OK);
    ASSERT_EQ(ins(ix.h, nullptr, stringKey(b), "y"), IX_OK);
    ASSERT_EQ(del(ix.h, nullptr, stringKey(a), "x"), IX_OK);
    ASSERT_EQ(got(ix.h, nullptr, stringKey(b)), "y");
    ASSERT_EQ(del(ix.h, nullptr, stringKey(b), "y"), IX_OK);
    if (round == 0) topAfterFirst = ix.b->arenaTop;
  }
  EXPECT_EQ(ix.b->arenaTop, topAfterFirst);
  const BlockSnapshot s = snapshotOf(ix.b);
  EXPECT_EQ(s.nodes.size(), 1u);  // the root, empty
  EXPECT_TRUE(s.keys.empty());
}

// A scan whose cursor rests on a cell that is then removed goes on as if
// nothing had been freed: the removed payload is still the next one it
// returns (the cell is held back in the limbo), however much churn reuses
// the space of other removed records meanwhile.
TEST(Reuse, ACursorRestingOnARemovedCellKeepsIt) {
  ScopedIndex ix(KEY_INT64);
  IndexHandle *scan = ix.another();
  ASSERT_EQ(ins(ix.h, nullptr, int64Key(5), "first"), IX_OK);
  ASSERT_EQ(ins(ix.h, nullptr, int64Key(5), "second"), IX_OK);
  ASSERT_EQ(ins(ix.h, nullptr, int64Key(5), "third"), IX_OK);
  ASSERT_EQ(nextPair(scan), "5|first");  // the cursor rests on "second"
  ASSERT_EQ(del(ix.h, nullptr, int64Key(5), "second"), IX_OK);
  ASSERT_EQ(del(ix.h, nullptr, int64Key(5), "third"), IX_OK);
  // Churn enough to sweep the limbo many times over, in records of the
  // removed cells' size classes, with payloads of their lengths that differ.
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(ins(ix.h, nullptr, int64Key(100 + i), round % 2 ? "SECOND" : "THIRD"), IX_OK);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(del(ix.h, nullptr, int64Key(100 + i), ""), IX_OK);
  }
  EXPECT_EQ(nextPair(scan), "5|second");
  EXPECT_EQ(nextPair(scan), "5|third");
  EXPECT_EQ(nextPair(scan), "END");
  // Once the cursor has left them, the sweep gives them back.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(ins(ix.h, nullptr, int64Key(100 + i), "z"), IX_OK);
    ASSERT_EQ(del(ix.h, nullptr, int64Key(100 + i), "z"), IX_OK);
  }
  EXPECT_LE(ix.b->limboCount, 16u + ix.b->openHandleCount + 2 * ix.b->limboKept);
  EXPECT_EQ(ix.b->limboKept, 0u);
}

// A transaction left open holds its own records and nothing more: churn
// beside it reuses everything else, and its own insertion is still its own
// when it commits at last.
TEST(Reuse, AForgottenTransactionHoldsOnlyItsOwnRecords) {
  ScopedIndex ix(KEY_INT64);
  TxnHandle *forgotten = begin();
  ASSERT_EQ(ins(ix.h, forgotten, int64Key(-1), "mine"), IX_OK);
  Record r = record(int64Key(0), "");
  ASSERT_EQ(getNext(ix.h, forgotten, &r), IX_OK);
  uint64_t topAfterFirst = 0;
  for (int round = 0; round < 100; ++round) {
    TxnHandle *t = round % 2 ? begin() : nullptr;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(ins(ix.h, t, int64Key(i), payloadOf(0, i)), IX_OK);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(del(ix.h, t, int64Key(i), ""), IX_OK);
    if (t) {
      ASSERT_EQ(commitTransaction(t), IX_OK);
    }
    if (round == 1) topAfterFirst = ix.b->arenaTop;
  }
  EXPECT_EQ(ix.b->arenaTop, topAfterFirst);
  EXPECT_EQ(got(ix.h, nullptr, int64Key(-1)), kMiss);
  ASSERT_EQ(commitTransaction(forgotten), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int64Key(-1)), "mine");
}

// The undo of a whole-list removal links every cell back in its place, the
// list's order and each cell's identity kept, also with payloads inserted
// meanwhile by another writer behind them.
TEST(Reuse, AbortOfAWholeListRemovalRestoresTheList) {
  ScopedIndex ix(KEY_INT32);
  Strings want;
  for (int i = 0; i < 2000; ++i) {
    const std::string p = "v" + std::to_string(i);
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(7), p), IX_OK);
    want.push_back(p);
  }
  const std::vector<ListedCell> before = listedCells(ix.b, int32Key(7));
  TxnHandle *t = begin();
  ASSERT_EQ(del(ix.h, t, int32Key(7), ""), IX_OK);
  EXPECT_TRUE(listedCells(ix.b, int32Key(7)).empty());
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(7), "later"), IX_OK);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  want.push_back("later");
  EXPECT_EQ(listedPayloads(ix.b, int32Key(7)), want);
  const std::vector<ListedCell> after = listedCells(ix.b, int32Key(7));
  ASSERT_EQ(after.size(), before.size() + 1);
  for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i].at, before[i].at) << i;
}

// Lock-free gets of a key that is always present, beside a writer that
// churns other keys of the same record sizes: a get that overlaps a reuse
// must retry, never return another key's payload or a torn one.
TEST(Reuse, LockFreeGetsBesideReuseReadOnlyTheirKey) {
  ScopedIndex ix(KEY_INT64);
  const std::string stable = "stable-payload-16";
  ASSERT_EQ(ins(ix.h, nullptr, int64Key(0), stable), IX_OK);
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0}, gets{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      IndexHandle *h = nullptr;
      if (openIndex(ix.name(), &h) != IX_OK) return;
      while (!stop.load(std::memory_order_relaxed)) {
        Record r = record(int64Key(0), "");
        if (get(h, nullptr, &r) != IX_OK || stable != r.payload) ++wrong;
        ++gets;
      }
      closeIndex(h);
    });
  for (int round = 0; round < 3000; ++round) {
    for (int i = 1; i <= 16; ++i)
      ASSERT_EQ(ins(ix.h, nullptr, int64Key(i), "other-payload-" + std::to_string(round % 10)),
                IX_OK);
    for (int i = 1; i <= 16; ++i) ASSERT_EQ(del(ix.h, nullptr, int64Key(i), ""), IX_OK);
  }
  stop = true;
  for (std::thread &r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << gets.load() << " gets";
  EXPECT_GT(gets.load(), 0);
}

}  // namespace
