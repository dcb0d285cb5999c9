// SPDX-License-Identifier: MIT
// fork(): the child works on a copy of every index, handle and transaction
// as they stood at the fork, and neither process sees the other's changes
// afterwards. (The other half of the header's rule, a lock held by another
// thread at the fork, is a hang and not tested.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

TEST(Fork, ChildAndParentEachGoOnWithTheirOwnCopy) {
  ScopedIndex ix(KEY_INT32, "fork-copy");
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "before"), IX_OK);
  TxnHandle *t = begin();
  ASSERT_EQ(ins(ix.h, t, int32Key(2), "open at the fork"), IX_OK);
  Record r = record(int32Key(1), "");
  ASSERT_EQ(get(ix.h, nullptr, &r), IX_OK);  // the scan stands on key 1

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Exit codes name the first check that failed; no GoogleTest here.
    Record c;
    if (getNext(ix.h, nullptr, &c) != IX_END) _exit(10);  // key 2 is not committed
    if (got(ix.h, t, int32Key(2)) != "open at the fork") _exit(11);
    if (commitTransaction(t) != IX_OK) _exit(12);
    if (got(ix.h, nullptr, int32Key(2)) != "open at the fork") _exit(13);
    if (ins(ix.h, nullptr, int32Key(3), "child") != IX_OK) _exit(14);
    IndexStats s;
    if (indexStats("fork-copy", &s) != IX_OK || s.keys != 3 || s.transactions != 0) _exit(15);
    if (create(KEY_STRING, "fork-child") != IX_OK) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed";

  // The parent's copy: the child's commit, insertion and index are not in it.
  IndexStats s;
  ASSERT_EQ(indexStats("fork-copy", &s), IX_OK);
  EXPECT_EQ(s.keys, 2u);
  EXPECT_EQ(s.transactions, 1u);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(2)), kMiss);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(3)), kMiss);
  IndexHandle *none = nullptr;
  EXPECT_EQ(openIndex("fork-child", &none), IX_NO_INDEX);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(scanAll(ix.b), Strings{"1|before"});
}

}  // namespace
