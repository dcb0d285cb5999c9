// SPDX-License-Identifier: MIT
// Long payload lists against the reference model: past kLongList cells a
// list gets an ordered index for the duplicate rule and its last cell, which
// every link, unlink, relink and whole-list removal must keep exact. The
// calls of one thread run on the library and on the model side by side;
// every answer and, now and then, every listed payload in order must agree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "model/VarnakModel.h"
#include "support/TestSupport.h"

namespace {

using namespace varnak_test;
namespace vm = varnak_model;

// Payloads over a small alphabet, of lengths 1..10: many share prefixes, many
// are prefixes of others, so the duplicate rule and the removal by prefix
// meet every case of the index's trie (a split at the payload's end, the
// entry that ends inside another's path).
std::string randomPayload(std::mt19937_64 &rng, size_t most) {
  std::string p(1 + rng() % most, 'a');
  for (char &c : p) c = static_cast<char>('a' + rng() % 3);
  return p;
}

class LongList : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "long-" + std::to_string(serial_++);
    ASSERT_EQ(create(KEY_INT32, name_.c_str()), IX_OK);
    ASSERT_EQ(openIndex(name_.c_str(), &h_), IX_OK);
    // The model draws the numbers the library draws next.
    model_.setNextNumber(readerStamp(snapshotReader()));
    ASSERT_EQ(model_.create(KEY_INT32, name_.c_str()), IX_OK);
    ASSERT_EQ(model_.openIndex(name_.c_str(), &mh_), IX_OK);
  }
  void TearDown() override {
    closeIndex(h_);
    EXPECT_EQ(drop(name_.c_str()), IX_OK);
  }

  // One call on both sides; false (with a failure) when they differ.
  bool insert(TxnHandle *t, vm::Txn *mt, int32_t key, const std::string &p) {
    const Key k = int32Key(key);
    const int32_t lr = insertRecord(h_, t, &k, p.c_str());
    const int32_t mr = model_.insertRecord(mh_, mt, &k, p.c_str());
    EXPECT_EQ(lr, mr) << "insert " << key << " \"" << p << "\"";
    return lr == mr;
  }
  bool remove(TxnHandle *t, vm::Txn *mt, int32_t key, const std::string &p) {
    const Record r = record(int32Key(key), p);
    const int32_t lr = deleteRecord(h_, t, &r);
    const int32_t mr = model_.deleteRecord(mh_, mt, &r);
    EXPECT_EQ(lr, mr) << "remove " << key << " \"" << p << "\"";
    return lr == mr;
  }
  // Every key's listed payloads, in order, on both sides.
  void expectSameLists() {
    const vm::Index *mi = model_.findIndex(name_);
    ASSERT_NE(mi, nullptr);
    for (const vm::KeyView &kv : model_.listKeys(*mi)) {
      int32_t key = 0;
      for (unsigned char c : kv.key) key = static_cast<int32_t>(static_cast<uint32_t>(key) << 8 | c);
      Strings want;
      for (const vm::CellView &c : kv.cells) want.push_back(c.payload);
      ASSERT_EQ(listedPayloads(h_->index, int32Key(key)), want) << "key " << key;
    }
  }

  static inline int serial_ = 0;
  std::string name_;
  IndexHandle *h_ = nullptr;
  vm::Model model_;
  vm::Handle *mh_ = nullptr;
};

TEST_F(LongList, AgreesWithTheModelThroughInsertsRemovalsAndAborts) {
  std::mt19937_64 rng(testSeed());
  SCOPED_TRACE(seedNote());
  // Grow two keys' lists well past the threshold, then churn them.
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(insert(nullptr, nullptr, static_cast<int32_t>(rng() % 2), randomPayload(rng, 10)));
  expectSameLists();
  for (int32_t key : {0, 1}) {
    ASSERT_GT(listedCells(h_->index, int32Key(key)).size(), kLongList) << key;
    ASSERT_TRUE(L1isLongList(leafOf(h_->index, int32Key(key)))) << key;
  }
  for (int round = 0; round < 300; ++round) {
    TxnHandle *t = nullptr;
    vm::Txn *mt = nullptr;
    const bool inTxn = round % 3 != 0;
    if (inTxn) {
      ASSERT_EQ(beginTransaction(&t), IX_OK);
      ASSERT_EQ(model_.beginTransaction(&mt), IX_OK);
    }
    for (int i = 0; i < 20; ++i) {
      const int32_t key = static_cast<int32_t>(rng() % 2);
      switch (rng() % 4) {
        case 0:
        case 1:
          ASSERT_TRUE(insert(t, mt, key, randomPayload(rng, 10)));
          break;
        case 2:
          ASSERT_TRUE(remove(t, mt, key, randomPayload(rng, 4)));
          break;
        case 3:
          // Meanwhile, without the transaction.
          ASSERT_TRUE(insert(nullptr, nullptr, key, randomPayload(rng, 10)));
          break;
      }
    }
    if (inTxn && round % 17 == 1) {
      ASSERT_TRUE(remove(t, mt, static_cast<int32_t>(rng() % 2), ""));
    }
    if (inTxn) {
      if (rng() % 2) {
        ASSERT_EQ(abortTransaction(t), IX_OK);
        ASSERT_EQ(model_.abortTransaction(mt), IX_OK);
      } else {
        ASSERT_EQ(commitTransaction(t), IX_OK);
        ASSERT_EQ(model_.commitTransaction(mt), IX_OK);
      }
    }
    if (round % 25 == 0) expectSameLists();
  }
  expectSameLists();
}

// A whole-list removal of a long list, aborted, gives the very cells back
// in their order; the list keeps answering the duplicate rule for each of
// them afterwards.
TEST_F(LongList, WholeListRemovalAndAbortKeepTheOrderAndTheRule) {
  Strings payloads;
  for (int i = 0; i < 5000; ++i) {
    payloads.push_back("p" + std::to_string(i) + "x");
    ASSERT_TRUE(insert(nullptr, nullptr, 3, payloads.back()));
  }
  ASSERT_TRUE(L1isLongList(leafOf(h_->index, int32Key(3))));
  const std::vector<ListedCell> before = listedCells(h_->index, int32Key(3));
  TxnHandle *t = nullptr;
  vm::Txn *mt = nullptr;
  ASSERT_EQ(beginTransaction(&t), IX_OK);
  ASSERT_EQ(model_.beginTransaction(&mt), IX_OK);
  ASSERT_TRUE(remove(t, mt, 3, ""));
  ASSERT_TRUE(insert(nullptr, nullptr, 3, "p1"));  // allowed: nothing is listed
  ASSERT_EQ(abortTransaction(t), IX_OK);
  ASSERT_EQ(model_.abortTransaction(mt), IX_OK);
  expectSameLists();
  const std::vector<ListedCell> after = listedCells(h_->index, int32Key(3));
  ASSERT_EQ(after.size(), before.size() + 1);
  for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i].at, before[i].at) << i;
  for (size_t i = 0; i < payloads.size(); i += 97) ASSERT_TRUE(insert(nullptr, nullptr, 3, payloads[i]));
  ASSERT_TRUE(insert(nullptr, nullptr, 3, "p"));       // a prefix of many
  ASSERT_TRUE(insert(nullptr, nullptr, 3, "q-new"));   // new
  ASSERT_TRUE(remove(nullptr, nullptr, 3, "p4999"));  // the last, by prefix
  ASSERT_TRUE(insert(nullptr, nullptr, 3, "z-last"));
  expectSameLists();
}

}  // namespace
