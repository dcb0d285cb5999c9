// SPDX-License-Identifier: MIT
// A full arena compacts by itself (built with a 16 MiB arena, so that it
// fills in a moment): the write that finds no room compacts the index and
// goes on, unless a transaction is registered with it.
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

class FullArena : public testing::Test {
 protected:
  int32_t put(int32_t key, const std::string &payload, TxnHandle *t = nullptr) {
    return ins(h_, t, int32Key(key), payload);
  }
  int32_t del(int32_t key, const std::string &payload, TxnHandle *t = nullptr) {
    return varnak_test::del(h_, t, int32Key(key), payload);
  }
  static std::string payloadOf(int32_t i) {
    char buf[32];
    snprintf(buf, sizeof buf, "%08d", i);
    return std::string(buf) + std::string(200, 'p');
  }

  static constexpr int32_t kLive = 26000;  // about 6.5 MiB listed
  ScopedIndex ix_{KEY_INT32};
  IndexHandle *h_ = ix_.h;
  IndexBlock *b_ = ix_.b;
};

// Listed records take 6.5 of the 8 MiB in which trie nodes and leaves can lie;
// churn (each update takes a key out of the trie and puts it back) reaches
// that bound while the removed records are still fewer than the listed
// ones, so it is the full arena, not their weight, that makes the index
// compact. Every write succeeds.
TEST_F(FullArena, AWriteThatFindsTheArenaFullCompactsAndGoesOn) {
  for (int32_t k = 0; k < kLive; ++k) ASSERT_EQ(put(k, payloadOf(k)), IX_OK);
  int compactionsWhenFull = 0;
  for (int32_t i = 0; i < 200000; ++i) {
    int32_t key = i % kLive;
    ASSERT_EQ(del(key, ""), IX_OK) << i;
    uint64_t top = b_->arenaTop, garbage = b_->garbageBytes;
    ASSERT_EQ(put(key, payloadOf(kLive + i)), IX_OK) << i;
    if (b_->arenaTop < top) {
      ++compactionsWhenFull;
      EXPECT_GT(top + 256, kTrieReach);  // the new leaf had no room left
      EXPECT_LT(2 * garbage, top);       // the removed records did not outweigh the rest
    }
  }
  EXPECT_GT(compactionsWhenFull, 0);
  // The last key's last update is its one and only payload.
  const int32_t lastUpdate = (200000 - kLive) / kLive * kLive + kLive - 1;
  EXPECT_EQ(got(h_, nullptr, int32Key(kLive - 1)), payloadOf(kLive + lastUpdate));
  EXPECT_TRUE(snapshotOf(b_).trieSound);
}

// While a transaction is registered nothing can compact: the write that
// finds no room answers IX_FAILURE and changes nothing; once the transaction
// has ended, the same write succeeds.
TEST_F(FullArena, ARegisteredTransactionKeepsTheFullArenaFull) {
  for (int32_t k = 0; k < kLive; ++k) ASSERT_EQ(put(k, payloadOf(k)), IX_OK);
  TxnHandle *t = begin();
  ASSERT_EQ(put(-1, "held", t), IX_OK);
  int32_t i = 0;
  int32_t rc = IX_OK;
  for (; rc == IX_OK; ++i) {
    int32_t key = i % kLive;
    ASSERT_EQ(del(key, ""), IX_OK);
    rc = put(key, payloadOf(kLive + i));
  }
  EXPECT_EQ(rc, IX_FAILURE);
  const int32_t key = (i - 1) % kLive;
  uint64_t top = b_->arenaTop;
  EXPECT_EQ(put(key, payloadOf(7)), IX_FAILURE);
  EXPECT_EQ(b_->arenaTop, top);
  EXPECT_EQ(compactIndex(ix_.name()), IX_FAILURE);
  ASSERT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(put(key, payloadOf(7)), IX_OK);
  EXPECT_LT(b_->arenaTop, top);
}

}  // namespace
