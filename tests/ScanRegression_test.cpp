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
