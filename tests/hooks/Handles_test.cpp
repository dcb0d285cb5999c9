// SPDX-License-Identifier: MIT
// Handles against misuse between threads: a handle whose index is dropped
// (before, during or after the drop), and a transaction handle that two
// threads use at once. Each test pins checks of doc/design.md ("safety
// checks"): without one of them it fails, or the process crashes, every run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/HookLatch.h"
#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// An index of its own name with key 1 -> "kept", and two handles on it; the
// test drops it (ScopedIndex would close the handles first).
struct DroppedIndex {
  DroppedIndex() {
    EXPECT_EQ(create(KEY_INT32, name.c_str()), IX_OK);
    EXPECT_EQ(openIndex(name.c_str(), &h), IX_OK);
    EXPECT_EQ(openIndex(name.c_str(), &other), IX_OK);
    EXPECT_EQ(ins(h, nullptr, int32Key(1), "kept"), IX_OK);
  }
  std::string name = "dropped-" + std::to_string(serial++);
  IndexHandle *h = nullptr;
  IndexHandle *other = nullptr;
  static int serial;
};
int DroppedIndex::serial = 0;

// Every call on a handle of a dropped index answers IX_NO_INDEX, with or
// without a transaction, also once an index of the same name exists again;
// closeIndex releases the handles. The handles keep the block mapped.
TEST(DroppedIndexHandle, AnswersNoIndexToEveryCallAndCloses) {
  DroppedIndex d;
  TxnHandle *t = begin();
  ASSERT_EQ(drop(d.name.c_str()), IX_OK);
  ASSERT_EQ(create(KEY_INT32, d.name.c_str()), IX_OK);  // a new index, same name
  const Key k = int32Key(1);
  for (TxnHandle *txn : {static_cast<TxnHandle *>(nullptr), t}) {
    SCOPED_TRACE(txn ? "in a transaction" : "without one");
    for (IndexHandle *h : {d.h, d.other}) {
      Record r = record(k, "");
      EXPECT_EQ(get(h, txn, &r), IX_NO_INDEX);
      EXPECT_EQ(getNext(h, txn, &r), IX_NO_INDEX);
      EXPECT_EQ(insertRecord(h, txn, &k, "new"), IX_NO_INDEX);
      r = record(k, "kept");
      EXPECT_EQ(deleteRecord(h, txn, &r), IX_NO_INDEX);
    }
  }
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(closeIndex(d.h), IX_OK);
  EXPECT_EQ(closeIndex(d.other), IX_OK);
  // The new index knows nothing of the old one's records.
  IndexHandle *fresh = nullptr;
  ASSERT_EQ(openIndex(d.name.c_str(), &fresh), IX_OK);
  EXPECT_EQ(got(fresh, nullptr, k), kMiss);
  EXPECT_EQ(closeIndex(fresh), IX_OK);
  EXPECT_EQ(drop(d.name.c_str()), IX_OK);
}

// closeIndex and a get stopped at their most exposed points while the index
// is dropped, and a drop stopped after it unfiled the index while the
// handles are used and closed: every call answers as on a dropped index and
// none touches released memory (an unmapped block would crash the test).
TEST(DroppedIndexHandle, CallsOverlappingTheDropFinishSafely) {
  {  // closeIndex has read its handle's block, then the drop runs
    DroppedIndex d;
    HookStop closerAt(kHookCloseBeforeLock, kCloser);
    Worker closer(kCloser, [&] { return closeIndex(d.h); });
    ASSERT_TRUE(closerAt.waitStopped());
    EXPECT_EQ(drop(d.name.c_str()), IX_OK);
    closerAt.release();
    EXPECT_EQ(closer.result(), IX_OK);
    EXPECT_EQ(got(d.other, nullptr, int32Key(1)), "(rc " + std::to_string(IX_NO_INDEX) + ")");
    EXPECT_EQ(closeIndex(d.other), IX_OK);
  }
  {  // a get has begun its read without the lock, then the drop runs
    DroppedIndex d;
    HookStop readerAt(kHookGetBeforeRead, kReader);
    Record r = record(int32Key(1), "");
    Worker reader(kReader, [&] { return get(d.h, nullptr, &r); });
    ASSERT_TRUE(readerAt.waitStopped());
    EXPECT_EQ(drop(d.name.c_str()), IX_OK);
    readerAt.release();
    EXPECT_EQ(reader.result(), IX_NO_INDEX);
    EXPECT_EQ(closeIndex(d.h), IX_OK);
    EXPECT_EQ(closeIndex(d.other), IX_OK);
  }
  {  // the drop has unfiled the index; its handles are used and closed
    DroppedIndex d;
    HookStop dropperAt(kHookDropAfterUnfile, kDropper);
    Worker dropper(kDropper, [&] { return drop(d.name.c_str()); });
    ASSERT_TRUE(dropperAt.waitStopped());
    EXPECT_EQ(got(d.h, nullptr, int32Key(1)), "(rc " + std::to_string(IX_NO_INDEX) + ")");
    EXPECT_EQ(closeIndex(d.h), IX_OK);
    dropperAt.release();
    EXPECT_EQ(dropper.result(), IX_OK);
    EXPECT_EQ(closeIndex(d.other), IX_OK);
  }
}

// While one call uses a transaction handle (a getNext stopped under its
// lock, its pair found), every other call with the same handle
// answers IX_FAILURE and changes nothing: no index sees the transaction,
// and the handle goes on as before.
TEST(SharedTransaction, SecondOverlappingCallIsRefusedAndChangesNothing) {
  ScopedIndex a(KEY_INT32), b(KEY_INT32);
  ASSERT_EQ(ins(a.h, nullptr, int32Key(1), "in a"), IX_OK);
  ASSERT_EQ(ins(b.h, nullptr, int32Key(2), "in b"), IX_OK);
  TxnHandle *t = begin();

  HookStop firstAt(kHookScanFound, kReader);
  Record first = record(int32Key(0), "");
  Worker firstCall(kReader, [&] { return getNext(a.h, t, &first); });
  ASSERT_TRUE(firstAt.waitStopped());

  const BlockSnapshot before = snapshotOf(b.b);
  const IndexHandle handleBefore = *b.h;
  const Key k2 = int32Key(2), k3 = int32Key(3);
  const std::vector<std::pair<const char *, std::function<int32_t()>>> second = {
      {"insertRecord", [&] { return insertRecord(b.h, t, &k3, "refused"); }},
      {"get", [&] { Record r = record(k2, ""); return get(b.h, t, &r); }},
      {"deleteRecord", [&] { Record r = record(k2, "in b"); return deleteRecord(b.h, t, &r); }},
      {"getNext", [&] { Record r = record(k2, ""); return getNext(b.h, t, &r); }},
      {"commitTransaction", [&] { return commitTransaction(t); }},
      {"abortTransaction", [&] { return abortTransaction(t); }},
  };
  for (const auto &call : second) EXPECT_EQ(call.second(), IX_FAILURE) << call.first;
  EXPECT_TRUE(sameBlock(before, snapshotOf(b.b)));
  EXPECT_TRUE(sameHandle(handleBefore, *b.h));
  EXPECT_EQ(isIX_TXaligned(b.b, t), 0);  // the handle's own links

  firstAt.release();
  EXPECT_EQ(firstCall.result(), IX_OK);
  EXPECT_EQ(keyText(KEY_INT32, first.key), "1");
  EXPECT_STREQ(first.payload, "in a");
  // The handle works on once the first call is done.
  EXPECT_EQ(got(b.h, t, k2), "in b");
  EXPECT_EQ(ins(b.h, t, k3, "after"), IX_OK);
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(got(b.h, nullptr, k3), "after");
}

}  // namespace
