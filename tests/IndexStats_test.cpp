// SPDX-License-Identifier: MIT
// indexStats: the counts the writes keep agree with a walk of the block after
// every kind of write, undo and compaction; the transaction figures follow
// registrations and the sequence; refused calls leave *stats alone.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

IndexStats statsOf(const char *name) {
  IndexStats s;
  memset(&s, 0xA5, sizeof s);
  EXPECT_EQ(indexStats(name, &s), IX_OK);
  EXPECT_EQ(ixLastFailure(), IXF_NONE);
  return s;
}

// The bytes of the records on the free lists and in the limbo, walked.
uint64_t freeBytesWalked(IndexBlock *b) {
  IndexLock lock(b, LockFor::kReadingOnly);
  uint64_t n = 0;
  for (uint32_t c = 0; c < kRecordClasses; ++c)
    for (ArenaOffset r = b->freeRecords[c]; r != 0; r = ld32(b->arena + r)) n += classBytes(c);
  for (ArenaOffset r = b->freeNodes; r != 0; r = ld32(b->arena + r)) n += sizeof(IxbTrieItem);
  for (ArenaOffset r = b->freeSmallNodes; r != 0; r = ld32(b->arena + r)) n += kSmallNodeBytes;
  for (ArenaOffset r = b->freeLeaves; r != 0; r = ld32(b->arena + r)) n += sizeof(L1Item);
  for (ArenaOffset r = b->limboHead; r != 0;) {
    const L2Item *c = arenaAt<L2Item>(b, r);
    n += classBytes(recordClass(L2CellBytes(L2length(c))));
    r = L2seq(c);  // the limbo's chain
  }
  return n;
}

// What indexStats must say, counted from a snapshot of the block.
::testing::AssertionResult agreesWithWalk(const ScopedIndex &ix, uint64_t handles) {
  const BlockSnapshot s = snapshotOf(ix.b);
  // A leaf a transaction's log keeps with an empty list is no key.
  uint64_t listed = 0, keys = 0;
  for (const auto &k : s.keys)
    if (k.cellCount > 0) {
      ++keys;
      listed += k.keyLength;
    }
  for (const auto &c : s.cells) listed += c.payloadLength + 1;
  const uint64_t freeBytes = freeBytesWalked(ix.b);
  const IndexStats st = statsOf(ix.name());
  std::string bad;
  auto check = [&](const char *what, uint64_t got, uint64_t want) {
    if (got != want)
      bad += std::string(" ") + what + " " + std::to_string(got) + " (walk " +
             std::to_string(want) + ")";
  };
  check("keyType", static_cast<uint64_t>(st.keyType), static_cast<uint64_t>(s.keyType));
  check("keys", st.keys, keys);
  check("payloads", st.payloads, s.cells.size());
  check("bytesListed", st.bytesListed, listed);
  check("bytesFree", st.bytesFree, freeBytes);
  check("bytesMapped", st.bytesMapped, s.arenaTop);
  check("transactions", st.transactions, s.table.size());
  check("handles", st.handles, handles);
  check("reserved", static_cast<uint64_t>(st.reserved), 0);
  if (bad.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "indexStats disagrees:" << bad;
}

class IndexStatsByType : public ::testing::TestWithParam<int32_t> {};

// A random mix of every write: insertions with and without transactions,
// removals of one payload and (within a transaction) of whole keys, commits,
// aborts that put removed payloads and keys back, and compactions. After
// each step the counts agree with a walk of the block.
TEST_P(IndexStatsByType, CountsAgreeWithAWalkAfterEveryKindOfWrite) {
  SCOPED_TRACE(seedNote());
  std::mt19937 rng(testSeed());
  ScopedIndex ix(GetParam());
  IndexHandle *extra = ix.another();
  const char *payloads[] = {"a", "ab", "b", "long payload of some length", ""};
  std::vector<TxnHandle *> open;
  ASSERT_TRUE(agreesWithWalk(ix, 2));
  for (int step = 0; step < 1500; ++step) {
    const Key k = keyFromText(GetParam(), std::to_string(rng() % 40));
    const std::string p = payloads[rng() % 5];
    TxnHandle *t = !open.empty() && rng() % 2 ? open[rng() % open.size()] : nullptr;
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        ins(rng() % 2 ? ix.h : extra, t, k, p);
        break;
      case 3:
      case 4:
        del(ix.h, t, k, p);
        break;
      case 5:
        if (open.size() < 3) open.push_back(begin());
        break;
      case 6:
        if (!open.empty()) {
          const size_t i = rng() % open.size();
          ASSERT_EQ(rng() % 2 ? commitTransaction(open[i]) : abortTransaction(open[i]), IX_OK);
          open.erase(open.begin() + static_cast<long>(i));
        }
        break;
      case 7:
        compactIndex(ix.name());  // refused while a transaction is registered
        break;
    }
    ASSERT_TRUE(agreesWithWalk(ix, 2)) << "after step " << step;
  }
  for (TxnHandle *t : open) ASSERT_EQ(abortTransaction(t), IX_OK);
  ASSERT_TRUE(agreesWithWalk(ix, 2));
  ASSERT_EQ(compactIndex(ix.name()), IX_OK);
  ASSERT_TRUE(agreesWithWalk(ix, 2));
  EXPECT_EQ(statsOf(ix.name()).bytesFree, 0u);  // a compaction gives it all back
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, IndexStatsByType,
                         ::testing::Values(KEY_INT32, KEY_INT64, KEY_STRING), keyTypeName);

TEST(IndexStats, AFreshIndexAndTheBytesOfWhatItLists) {
  ScopedIndex ix(KEY_STRING);
  IndexStats s = statsOf(ix.name());
  EXPECT_EQ(s.keyType, KEY_STRING);
  EXPECT_EQ(s.keys, 0u);
  EXPECT_EQ(s.payloads, 0u);
  EXPECT_EQ(s.bytesListed, 0u);
  EXPECT_EQ(s.bytesFree, 200u * 16u);  // a new block's free cells
  EXPECT_EQ(s.bytesMapped, ix.b->arenaTop);
  EXPECT_EQ(s.handles, 1u);
  EXPECT_EQ(s.transactions, 0u);
  EXPECT_EQ(s.oldestTransactionAge, 0u);

  ASSERT_EQ(ins(ix.h, nullptr, stringKey("ab"), "xyz"), IX_OK);  // 3 + 4
  ASSERT_EQ(ins(ix.h, nullptr, stringKey("ab"), "w"), IX_OK);     // 2
  s = statsOf(ix.name());
  EXPECT_EQ(s.keys, 1u);
  EXPECT_EQ(s.payloads, 2u);
  EXPECT_EQ(s.bytesListed, 3u + 4u + 2u);
  ASSERT_EQ(del(ix.h, nullptr, stringKey("ab"), "xyz"), IX_OK);
  s = statsOf(ix.name());
  EXPECT_EQ(s.payloads, 1u);
  EXPECT_EQ(s.bytesListed, 3u + 2u);
  // The cell, payload inside, waits in the limbo: 26 + 3 + 1 in a record of 32.
  EXPECT_EQ(s.bytesFree, 200u * 16u + 32u);
}

TEST(IndexStats, TransactionsAndTheAgeOfTheOldestFollowRegistrations) {
  ScopedIndex ix(KEY_INT32);
  ScopedIndex other(KEY_INT32);
  TxnHandle *t1 = begin();
  EXPECT_EQ(statsOf(ix.name()).transactions, 0u);  // begun, not registered
  ASSERT_EQ(ins(ix.h, t1, int32Key(1), "a"), IX_OK);
  IndexStats s = statsOf(ix.name());
  EXPECT_EQ(s.transactions, 1u);
  EXPECT_EQ(s.oldestTransactionAge, 0u);  // nothing drawn since t1
  TxnHandle *t2 = begin();
  TxnHandle *t3 = begin();
  EXPECT_EQ(statsOf(ix.name()).oldestTransactionAge, 2u);
  ASSERT_EQ(ins(other.h, t2, int32Key(1), "b"), IX_OK);  // registers elsewhere
  Record r = record(int32Key(1), "");
  ASSERT_EQ(getNext(ix.h, t3, &r), IX_END);  // t1's "a" is hidden; t3 registers
  s = statsOf(ix.name());
  EXPECT_EQ(s.transactions, 2u);
  EXPECT_EQ(s.oldestTransactionAge, 2u);
  EXPECT_EQ(statsOf(other.name()).transactions, 1u);
  EXPECT_EQ(statsOf(other.name()).oldestTransactionAge, 1u);  // t3 drawn since t2
  ASSERT_EQ(commitTransaction(t1), IX_OK);
  s = statsOf(ix.name());
  EXPECT_EQ(s.transactions, 1u);
  EXPECT_EQ(s.oldestTransactionAge, 0u);  // t3 is the newest number
  TxnHandle *t4 = begin();
  EXPECT_EQ(statsOf(ix.name()).oldestTransactionAge, 1u);
  for (TxnHandle *t : {t2, t3, t4}) ASSERT_EQ(abortTransaction(t), IX_OK);
  s = statsOf(ix.name());
  EXPECT_EQ(s.transactions, 0u);
  EXPECT_EQ(s.oldestTransactionAge, 0u);
}

TEST(IndexStats, HandlesAreCountedAsTheyOpenAndClose) {
  ScopedIndex ix(KEY_INT64);
  IndexHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(openIndex(ix.name(), &a), IX_OK);
  ASSERT_EQ(openIndex(ix.name(), &b), IX_OK);
  EXPECT_EQ(statsOf(ix.name()).handles, 3u);
  ASSERT_EQ(closeIndex(a), IX_OK);
  EXPECT_EQ(statsOf(ix.name()).handles, 2u);
  ASSERT_EQ(closeIndex(b), IX_OK);
  EXPECT_EQ(statsOf(ix.name()).handles, 1u);
}

TEST(IndexStats, RefusedCallsLeaveTheStatsAloneAndSayWhy) {
  ScopedIndex ix(KEY_INT32);
  IndexStats s;
  memset(&s, 0x5C, sizeof s);
  const IndexStats untouched = s;
  const struct {
    const char *name;
    int32_t rc;
    int32_t why;
  } cases[] = {
      {nullptr, IX_NO_INDEX, IXF_NULL_ARGUMENT},
      {"sixteen_chars_xx", IX_NO_INDEX, IXF_NAME_TOO_LONG},
      {"no such index", IX_NO_INDEX, IXF_NO_SUCH_INDEX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "NULL");
    EXPECT_EQ(indexStats(c.name, &s), c.rc);
    EXPECT_EQ(ixLastFailure(), c.why);
    EXPECT_EQ(memcmp(&s, &untouched, sizeof s), 0);
  }
  EXPECT_EQ(indexStats(ix.name(), nullptr), IX_FAILURE);
  EXPECT_EQ(ixLastFailure(), IXF_NULL_ARGUMENT);
  static_assert(sizeof(IndexStats) == 72, "the stable layout");
}

}  // namespace
