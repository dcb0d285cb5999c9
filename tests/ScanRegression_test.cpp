// SPDX-License-Identifier: MIT
// Regressions of the scan: a handle's cursor may rest on a payload cell
// that is unlinked before the next getNext, and that call still examines the
// cell. It must never hand out a payload that no commit made real.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexStore.h"

namespace {

class ScanCursorOnUncommittedCell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(create(KEY_INT32, kName), IX_OK);
    ASSERT_EQ(openIndex(kName, &writer_), IX_OK);
    ASSERT_EQ(openIndex(kName, &scan_), IX_OK);
  }
  void TearDown() override {
    closeIndex(scan_);
    closeIndex(writer_);
    EXPECT_EQ(drop(kName), IX_OK);
  }
  Key key(int32_t k) const {
    Key out{};
    out.value.int32Value = k;
    return out;
  }
  Record record(int32_t k, const char *payload) const {
    Record r{};
    r.key.value.int32Value = k;
    strcpy(r.payload, payload);
    return r;
  }
  // Positions the scan handle on key 1's "a", its cursor on the next cell.
  void positionOnFirst() {
    Record r = record(1, "");
    ASSERT_EQ(get(scan_, nullptr, &r), IX_OK);
    ASSERT_STREQ(r.payload, "a");
    ASSERT_NE(scan_->cursor, nullptr);
  }
  // The rest of the scan, as (key, payload) strings.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    Record r{};
    while (getNext(scan_, nullptr, &r) == IX_OK)
      out.push_back(std::to_string(r.key.value.int32Value) + ":" + r.payload);
    return out;
  }

  static constexpr const char *kName = "scanreg";
  IndexHandle *writer_ = nullptr;
  IndexHandle *scan_ = nullptr;
};

TEST_F(ScanCursorOnUncommittedCell, AbortedInsertionIsNotReturned) {
  Key k1 = key(1), k2 = key(2);
  ASSERT_EQ(insertRecord(writer_, nullptr, &k1, "a"), IX_OK);
  ASSERT_EQ(insertRecord(writer_, nullptr, &k2, "z"), IX_OK);
  TxnHandle *t = nullptr;
  ASSERT_EQ(beginTransaction(&t), IX_OK);
  ASSERT_EQ(insertRecord(writer_, t, &k1, "b"), IX_OK);
  positionOnFirst();  // the cursor rests on t's "b"
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(rest(), (std::vector<std::string>{"2:z"}));
}

TEST_F(ScanCursorOnUncommittedCell, InsertionItsOwnTransactionRemovedIsNotReturnedAfterCommit) {
  Key k1 = key(1);
  ASSERT_EQ(insertRecord(writer_, nullptr, &k1, "a"), IX_OK);
  TxnHandle *t = nullptr;
  ASSERT_EQ(beginTransaction(&t), IX_OK);
  ASSERT_EQ(insertRecord(writer_, t, &k1, "b"), IX_OK);
  positionOnFirst();
  Record b = record(1, "b");
  ASSERT_EQ(deleteRecord(writer_, t, &b), IX_OK);
  ASSERT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(rest(), std::vector<std::string>{});
}

TEST_F(ScanCursorOnUncommittedCell, InsertionAnotherCallRemovedIsNotReturnedAfterItsAbort) {
  Key k1 = key(1);
  ASSERT_EQ(insertRecord(writer_, nullptr, &k1, "a"), IX_OK);
  TxnHandle *t = nullptr;
  ASSERT_EQ(beginTransaction(&t), IX_OK);
  ASSERT_EQ(insertRecord(writer_, t, &k1, "b"), IX_OK);
  positionOnFirst();
  Record b = record(1, "b");
  ASSERT_EQ(deleteRecord(writer_, nullptr, &b), IX_OK);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(rest(), std::vector<std::string>{});
}

TEST_F(ScanCursorOnUncommittedCell, CopyListedAgainByAnAbortedRemovalGoesWithTheAbortedInsertion) {
  Key k1 = key(1);
  ASSERT_EQ(insertRecord(writer_, nullptr, &k1, "a"), IX_OK);
  TxnHandle *t = nullptr, *u = nullptr;
  ASSERT_EQ(beginTransaction(&t), IX_OK);
  ASSERT_EQ(insertRecord(writer_, t, &k1, "b"), IX_OK);
  ASSERT_EQ(beginTransaction(&u), IX_OK);
  Record b = record(1, "b");
  ASSERT_EQ(deleteRecord(writer_, u, &b), IX_OK);
  ASSERT_EQ(abortTransaction(u), IX_OK);  // lists t's "b" again, creator 0
  positionOnFirst();                      // the cursor rests on that copy
  ASSERT_EQ(abortTransaction(t), IX_OK);  // its undo takes the copy away
  EXPECT_EQ(rest(), std::vector<std::string>{});
}

TEST_F(ScanCursorOnUncommittedCell, CommittedPayloadRemovedUnderTheCursorIsStillExamined) {
  // Scans are not snapshots: a payload that was committed when the cursor
  // reached it may still be returned after its removal.
  Key k1 = key(1);
  ASSERT_EQ(insertRecord(writer_, nullptr, &k1, "a"), IX_OK);
  ASSERT_EQ(insertRecord(writer_, nullptr, &k1, "b"), IX_OK);
  positionOnFirst();
  Record b = record(1, "b");
  ASSERT_EQ(deleteRecord(writer_, nullptr, &b), IX_OK);
  EXPECT_EQ(rest(), (std::vector<std::string>{"1:b"}));
}

}  // namespace

namespace {

// A scan keeps the trie path of its current key between calls and resumes
// the successor search there. The slots on that path may change in between:
// each case must give what a search from the root gives.
class ScanResumesOnAChangedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(create(KEY_INT32, kName), IX_OK);
    ASSERT_EQ(openIndex(kName, &writer_), IX_OK);
    ASSERT_EQ(openIndex(kName, &scan_), IX_OK);
  }
  void TearDown() override {
    closeIndex(scan_);
    closeIndex(writer_);
    EXPECT_EQ(drop(kName), IX_OK);
  }
  void put(int32_t k) {
    Key key{};
    key.value.int32Value = k;
    ASSERT_EQ(insertRecord(writer_, nullptr, &key, "p"), IX_OK);
  }
  void remove(int32_t k) {
    Record r{};
    r.key.value.int32Value = k;
    ASSERT_EQ(deleteRecord(writer_, nullptr, &r), IX_OK);
  }
  int32_t next() {
    Record r{};
    EXPECT_EQ(getNext(scan_, nullptr, &r), IX_OK);
    return r.key.value.int32Value;
  }

  static constexpr const char *kName = "scanresume";
  IndexHandle *writer_ = nullptr;
  IndexHandle *scan_ = nullptr;
};

TEST_F(ScanResumesOnAChangedPath, CurrentKeysSlotSplitIntoALink) {
  put(0x10);
  put(0x20000000);
  ASSERT_EQ(next(), 0x10);  // its leaf sits in the root's slot 0
  put(0x11);                // pushes it down seven levels, next to 0x11
  EXPECT_EQ(next(), 0x11);
  EXPECT_EQ(next(), 0x20000000);
}

TEST_F(ScanResumesOnAChangedPath, CurrentKeyRemovedAndASmallerKeyInItsSlot) {
  put(0x01000005);
  put(0x02000000);
  ASSERT_EQ(next(), 0x01000005);
  remove(0x01000005);
  put(0x01000001);  // smaller, lands in the slot the current key held
  EXPECT_EQ(next(), 0x02000000);
}

TEST_F(ScanResumesOnAChangedPath, KeysInsertedAheadInTheSameNodeAndBelowIt) {
  put(0x100);
  put(0x200);
  put(0x40000000);
  ASSERT_EQ(next(), 0x100);
  put(0x101);  // splits the current key's slot
  put(0x180);  // between, further up the same path
  EXPECT_EQ(next(), 0x101);
  EXPECT_EQ(next(), 0x180);
  EXPECT_EQ(next(), 0x200);
  EXPECT_EQ(next(), 0x40000000);
  Record r{};
  EXPECT_EQ(getNext(scan_, nullptr, &r), IX_END);
}

}  // namespace
