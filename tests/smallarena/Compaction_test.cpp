// SPDX-License-Identifier: MIT
// A full arena compacts by itself (built with a 16 MiB arena, so that it
// fills in a moment): the write that finds no room compacts the index and
// goes on, unless a transaction is registered with it.
#include <gtest/gtest.h>

#include <string>

#include "IX_Byte.h"
#include "IndexStore.h"

namespace {

Key intKey(int32_t v) {
  Key k;
  memset(&k, 0, sizeof k);
  k.value.int32Value = v;
  return k;
}

Record record(int32_t key, const char *payload) {
  Record r;
  memset(&r, 0, sizeof r);
  r.key = intKey(key);
  strcpy(r.payload, payload);
  return r;
}

class FullArena : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(create(KEY_INT32, kName), IX_OK);
    ASSERT_EQ(openIndex(kName, &h_), IX_OK);
    b_ = h_->index;
  }
  void TearDown() override {
    closeIndex(h_);
    EXPECT_EQ(drop(kName), IX_OK);
  }
  int32_t put(int32_t key, const std::string &payload, TxnHandle *t = nullptr) {
    Key k = intKey(key);
    return insertRecord(h_, t, &k, payload.c_str());
  }
  int32_t del(int32_t key, const std::string &payload, TxnHandle *t = nullptr) {
    Record r = record(key, payload.c_str());
    return deleteRecord(h_, t, &r);
  }
  static std::string payloadOf(int32_t i) {
    char buf[32];
    snprintf(buf, sizeof buf, "%08d", i);
    return std::string(buf) + std::string(200, 'p');
  }

  static constexpr const char *kName = "full-arena";
  static constexpr int32_t kLive = 20000;  // about 5 MiB listed
  IndexHandle *h_ = nullptr;
  IndexBlock *b_ = nullptr;
};

// Listed records take 5 of the 8 MiB in which trie nodes and leaves can lie;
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
  Record r = record(kLive - 1, "");
  ASSERT_EQ(get(h_, nullptr, &r), IX_OK);
  EXPECT_EQ(std::string(r.payload), payloadOf(kLive + 200000 - 1));
  IndexLock lock(b_);
  EXPECT_TRUE(ixbVerifyTrie(b_));
}

// While a transaction is registered nothing can compact: the write that
// finds no room answers IX_FAILURE and changes nothing; once the transaction
// has ended, the same write succeeds.
TEST_F(FullArena, ARegisteredTransactionKeepsTheFullArenaFull) {
  for (int32_t k = 0; k < kLive; ++k) ASSERT_EQ(put(k, payloadOf(k)), IX_OK);
  TxnHandle *t = nullptr;
  ASSERT_EQ(beginTransaction(&t), IX_OK);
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
  EXPECT_EQ(compactIndex(kName), IX_FAILURE);
  ASSERT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(put(key, payloadOf(7)), IX_OK);
  EXPECT_LT(b_->arenaTop, top);
}

}  // namespace
