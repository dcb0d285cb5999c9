// SPDX-License-Identifier: MIT
// Regressions of the scan: a handle's cursor may rest on a payload cell
// that is unlinked before the next getNext, and that call still examines the
// cell. It must never hand out a payload that no commit made real.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// One KEY_INT32 index with a handle that writes and one that scans.
class WriterAndScan : public ::testing::Test {
 protected:
  ScopedIndex ix_{KEY_INT32};
  IndexHandle *writer_ = ix_.h;
  IndexHandle *scan_ = ix_.another();
};

class ScanCursorOnUncommittedCell : public WriterAndScan {
 protected:
  // Key 1 holds "a" and, behind it, "b" of the transaction returned, still
  // open.
  TxnHandle *aThenUncommittedB() {
    EXPECT_EQ(ins(writer_, nullptr, int32Key(1), "a"), IX_OK);
    TxnHandle *t = begin();
    EXPECT_EQ(ins(writer_, t, int32Key(1), "b"), IX_OK);
    return t;
  }
  // Positions the scan handle on key 1's "a", its cursor on the next cell.
  void positionOnFirst() {
    ASSERT_EQ(got(scan_, nullptr, int32Key(1)), "a");
    ASSERT_NE(scan_->cursor, nullptr);
  }
};

TEST_F(ScanCursorOnUncommittedCell, AbortedInsertionIsNotReturned) {
  TxnHandle *t = aThenUncommittedB();
  ASSERT_EQ(ins(writer_, nullptr, int32Key(2), "z"), IX_OK);
  positionOnFirst();  // the cursor rests on t's "b"
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(scanRest(scan_), Strings{"2|z"});
}

TEST_F(ScanCursorOnUncommittedCell, InsertionItsOwnTransactionRemovedIsNotReturnedAfterCommit) {
  TxnHandle *t = aThenUncommittedB();
  positionOnFirst();
  ASSERT_EQ(del(writer_, t, int32Key(1), "b"), IX_OK);
  ASSERT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(scanRest(scan_), Strings{});
}

TEST_F(ScanCursorOnUncommittedCell, InsertionAnotherCallRemovedIsNotReturnedAfterItsAbort) {
  TxnHandle *t = aThenUncommittedB();
  positionOnFirst();
  ASSERT_EQ(del(writer_, nullptr, int32Key(1), "b"), IX_OK);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(scanRest(scan_), Strings{});
}

TEST_F(ScanCursorOnUncommittedCell, CopyListedAgainByAnAbortedRemovalGoesWithTheAbortedInsertion) {
  TxnHandle *t = aThenUncommittedB();
  TxnHandle *u = begin();
  ASSERT_EQ(del(writer_, u, int32Key(1), "b"), IX_OK);
  ASSERT_EQ(abortTransaction(u), IX_OK);  // lists t's "b" again, creator 0
  positionOnFirst();                      // the cursor rests on that copy
  ASSERT_EQ(abortTransaction(t), IX_OK);  // its undo takes the copy away
  EXPECT_EQ(scanRest(scan_), Strings{});
}

TEST_F(ScanCursorOnUncommittedCell, CommittedPayloadRemovedUnderTheCursorIsStillExamined) {
  // Scans are not snapshots: a payload that was committed when the cursor
  // reached it may still be returned after its removal.
  ASSERT_EQ(ins(writer_, nullptr, int32Key(1), "a"), IX_OK);
  ASSERT_EQ(ins(writer_, nullptr, int32Key(1), "b"), IX_OK);
  positionOnFirst();
  ASSERT_EQ(del(writer_, nullptr, int32Key(1), "b"), IX_OK);
  EXPECT_EQ(scanRest(scan_), Strings{"1|b"});
}

// A scan keeps the trie path of its current key between calls and resumes
// the successor search there. The slots on that path may change in between:
// each case must give what a search from the root gives.
class ScanResumesOnAChangedPath : public WriterAndScan {
 protected:
  void put(int32_t k) { ASSERT_EQ(ins(writer_, nullptr, int32Key(k), "p"), IX_OK); }
  void remove(int32_t k) { ASSERT_EQ(del(writer_, nullptr, int32Key(k), ""), IX_OK); }
  int32_t next() {
    Record r = record(int32Key(0), "");
    EXPECT_EQ(getNext(scan_, nullptr, &r), IX_OK);
    return r.key.value.int32Value;
  }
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
  EXPECT_EQ(nextPair(scan_), "END");
}

}  // namespace
