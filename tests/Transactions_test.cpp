// SPDX-License-Identifier: MIT
// beginTransaction, commitTransaction and abortTransaction through the public
// calls, with the index's lists and tables inspected directly where that
// shows exactly what an undo put back.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// Ends `t` on another thread while this thread holds the index's lock.
// True when the call returned IX_OK without waiting for that lock.
bool endsWhileIndexIsLocked(IndexBlock *b, TxnHandle *t, bool commit) {
  pthread_mutex_lock(&b->lock);
  auto done = std::async(std::launch::async, [t, commit] {
    return commit ? commitTransaction(t) : abortTransaction(t);
  });
  bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  pthread_mutex_unlock(&b->lock);
  return done.get() == IX_OK && finished;
}

class Transactions : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = openNew(KEY_INT32);
    b_ = h_->index;
  }
  // A new index, dropped after the test.
  IndexHandle *openNew(int32_t keyType) {
    indexes_.emplace_back(new ScopedIndex(keyType));
    return indexes_.back()->h;
  }

  IndexHandle *h_ = nullptr;
  IndexBlock *b_ = nullptr;
  std::vector<std::unique_ptr<ScopedIndex>> indexes_;
};

TEST_F(Transactions, CommitAndAbortOfNoHandleAreRefused) {
  EXPECT_EQ(commitTransaction(nullptr), IX_NO_TXN);
  EXPECT_EQ(abortTransaction(nullptr), IX_NO_TXN);
}

TEST_F(Transactions, TransactionThatRegisteredNowhereEndsWithoutLockingAnIndex) {
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "a"), IX_OK);
  enum Work { kNothing, kGetHit, kGetMiss };
  for (bool commit : {true, false}) {
    for (Work work : {kNothing, kGetHit, kGetMiss}) {
      SCOPED_TRACE(std::string(commit ? "commit" : "abort") + ", work " +
                   std::to_string(work));
      TxnHandle *t = begin();
      if (work == kGetHit) {
        EXPECT_EQ(got(h_, t, int32Key(1)), "a");
      } else if (work == kGetMiss) {
        EXPECT_EQ(got(h_, t, int32Key(2)), kMiss);
      }
      EXPECT_EQ(t->linkCount, 0u);  // get registers nowhere
      EXPECT_EQ(b_->txHead, nullptr);
      EXPECT_TRUE(endsWhileIndexIsLocked(b_, t, commit));
    }
  }
  EXPECT_EQ(listedPayloads(b_, int32Key(1)), Strings{"a"});
}

TEST_F(Transactions, AbortedInsertionLeavesNeitherThePayloadNorANewKey) {
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "old"), IX_OK);
  TxnHandle *t = begin();
  ASSERT_EQ(ins(h_, t, int32Key(1), "new"), IX_OK);
  ASSERT_EQ(ins(h_, t, int32Key(2), "only"), IX_OK);
  EXPECT_EQ(scanAll(b_, t), (Strings{"1|old", "1|new", "2|only"}));
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(listedPayloads(b_, int32Key(1)), Strings{"old"});
  EXPECT_EQ(leafOf(b_, int32Key(2)), nullptr);
  EXPECT_EQ(got(h_, nullptr, int32Key(2)), kMiss);
  EXPECT_EQ(scanAll(b_, nullptr), Strings{"1|old"});
  EXPECT_TRUE(ixbVerifyTrie(b_));
}

TEST_F(Transactions, AbortedRemovalPutsTheVeryCellBackAtItsPlaceForItsFormerReaders) {
  TxnHandle *early = begin();  // numbered below everything that follows
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "xyz"), IX_OK);
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "abcdef"), IX_OK);
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "q"), IX_OK);
  const std::vector<ListedCell> before = listedCells(b_, int32Key(1));

  TxnHandle *t = begin();
  ASSERT_EQ(del(h_, t, int32Key(1), "abc"), IX_OK);  // by a prefix of the stored payload
  EXPECT_EQ(scanAll(b_, nullptr), (Strings{"1|xyz", "1|q"}));  // gone for all at once
  ASSERT_EQ(abortTransaction(t), IX_OK);

  // The same cell, with its payload, creator and stamp, between its former
  // neighbours (the scan above stamped "q").
  const std::vector<ListedCell> after = listedCells(b_, int32Key(1));
  ASSERT_EQ(after.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i].at, before[i].at) << i;
    EXPECT_EQ(after[i].payload, before[i].payload) << i;
    EXPECT_EQ(after[i].creator, before[i].creator) << i;
  }
  EXPECT_EQ(after[1].readStamp, before[1].readStamp);
  const Strings expected{"1|xyz", "1|abcdef", "1|q"};
  EXPECT_EQ(scanAll(b_, early), expected);
  EXPECT_EQ(scanAll(b_, nullptr), expected);
  TxnHandle *late = begin();
  EXPECT_EQ(scanAll(b_, late), expected);
  EXPECT_EQ(commitTransaction(late), IX_OK);
  EXPECT_EQ(commitTransaction(early), IX_OK);
}

TEST_F(Transactions, AbortedWholeListRemovalRestoresEveryCellInCreationOrder) {
  TxnHandle *early = begin();
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "p"), IX_OK);
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "q"), IX_OK);
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "r"), IX_OK);
  ASSERT_EQ(ins(h_, nullptr, int32Key(2), "other"), IX_OK);
  const std::vector<ListedCell> before = listedCells(b_, int32Key(1));

  TxnHandle *t = begin();
  ASSERT_EQ(del(h_, t, int32Key(1), ""), IX_OK);
  // The key's leaf stays, with an empty list, while the log names it.
  ASSERT_NE(leafOf(b_, int32Key(1)), nullptr);
  EXPECT_TRUE(listedCells(b_, int32Key(1)).empty());
  EXPECT_EQ(got(h_, nullptr, int32Key(1)), kMiss);
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "z"), IX_OK);  // meanwhile, without a transaction
  ASSERT_EQ(abortTransaction(t), IX_OK);

  // The removed cells come back before "z", which was created after them.
  std::vector<ListedCell> after = listedCells(b_, int32Key(1));
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(std::vector<ListedCell>(after.begin(), after.begin() + 3), before);
  EXPECT_EQ(after[3].payload, "z");
  const Strings expected{"1|p", "1|q", "1|r", "1|z", "2|other"};
  EXPECT_EQ(scanAll(b_, early), expected);
  EXPECT_EQ(scanAll(b_, nullptr), expected);
  EXPECT_EQ(commitTransaction(early), IX_OK);
}

TEST_F(Transactions, AbortUndoesWritesToOnePayloadNewestFirst) {
  struct Step {
    char op;  // 'i' insert, 'd' delete
    const char *payload;
  };
  struct Case {
    const char *what;
    Strings before;
    std::vector<Step> inTxn;
    Strings after;
  } cases[] = {
      {"insert then remove", {"a"}, {{'i', "n"}, {'d', "n"}}, {"a"}},
      {"insert then remove under a new key", {}, {{'i', "n"}, {'d', "n"}}, {}},
      {"insert then remove the whole list", {"a", "b"}, {{'i', "n"}, {'d', ""}}, {"a", "b"}},
      {"insert, remove it by a prefix, remove the whole list",
       {"a", "b"},
       {{'i', "nn"}, {'d', "n"}, {'d', ""}},
       {"a", "b"}},
      {"remove then insert", {"m", "a"}, {{'d', "m"}, {'i', "m"}}, {"m", "a"}},
      {"remove a prefix's payload, insert the prefix, remove it", {"ab", "x"},
       {{'d', "ab"}, {'i', "a"}, {'d', "a"}}, {"ab", "x"}},
  };
  int32_t key = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &p : c.before) ASSERT_EQ(ins(h_, nullptr, int32Key(key), p), IX_OK);
    TxnHandle *t = begin();
    for (const Step &s : c.inTxn)
      ASSERT_EQ((s.op == 'i' ? ins : del)(h_, t, int32Key(key), s.payload), IX_OK)
          << s.op << " " << s.payload;
    ASSERT_EQ(abortTransaction(t), IX_OK);
    EXPECT_EQ(listedPayloads(b_, int32Key(key)), c.after);
    for (const ListedCell &cell : listedCells(b_, int32Key(key)))
      EXPECT_EQ(cell.creator, 0u) << cell.payload;
    EXPECT_EQ(leafOf(b_, int32Key(key)) != nullptr, !c.after.empty());
    ++key;
  }
  EXPECT_TRUE(ixbVerifyTrie(b_));
}

TEST_F(Transactions, AbortListsARemovedPayloadBesideOneListedMeanwhileThatBeginsWithIt) {
  // The undo of a removal is no insertion: the duplicate rule does not
  // apply, and nothing that was removed is lost.
  struct Case {
    const char *removed;
    const char *addedMeanwhile;
  } cases[] = {{"m", "m"}, {"abc", "abcdef"}};
  int32_t key = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.removed);
    ASSERT_EQ(ins(h_, nullptr, int32Key(key), "x"), IX_OK);
    ASSERT_EQ(ins(h_, nullptr, int32Key(key), c.removed), IX_OK);
    TxnHandle *t = begin();
    ASSERT_EQ(del(h_, t, int32Key(key), c.removed), IX_OK);
    ASSERT_EQ(ins(h_, nullptr, int32Key(key), c.addedMeanwhile), IX_OK);
    ASSERT_EQ(abortTransaction(t), IX_OK);
    EXPECT_EQ(listedPayloads(b_, int32Key(key)), (Strings{"x", c.removed, c.addedMeanwhile}));
    ++key;
  }
}

TEST_F(Transactions, UndoOfAnInsertionRemovesOnlyTheCellThatItAdded) {
  // After a call without a transaction took the inserted "ab" away, a
  // payload beginning with "ab" is listed again; the abort must leave it.
  const char *addedAfterwards[] = {"abc", "ab"};
  int32_t key = 1;
  for (const char *foreign : addedAfterwards) {
    SCOPED_TRACE(foreign);
    ASSERT_EQ(ins(h_, nullptr, int32Key(key), "x"), IX_OK);
    TxnHandle *t = begin();
    ASSERT_EQ(ins(h_, t, int32Key(key), "ab"), IX_OK);
    ASSERT_EQ(del(h_, nullptr, int32Key(key), "ab"), IX_OK);  // takes the transaction's cell
    ASSERT_EQ(ins(h_, nullptr, int32Key(key), foreign), IX_OK);
    ASSERT_EQ(abortTransaction(t), IX_OK);
    EXPECT_EQ(listedPayloads(b_, int32Key(key)), (Strings{"x", foreign}));
    ++key;
  }
}

TEST_F(Transactions, InsertionTakenByAnotherTransactionEndsWithItsInserter) {
  // The remover aborts first: the very cell comes back, still the
  // inserter's, and the inserter's undo then takes it.
  TxnHandle *inserter = begin();
  ASSERT_EQ(ins(h_, inserter, int32Key(1), "p"), IX_OK);
  TxnHandle *remover = begin();
  ASSERT_EQ(del(h_, remover, int32Key(1), "p"), IX_OK);
  ASSERT_EQ(abortTransaction(remover), IX_OK);
  ASSERT_EQ(listedCells(b_, int32Key(1)).size(), 1u);
  EXPECT_EQ(listedCells(b_, int32Key(1))[0].creator, inserter->tid);
  EXPECT_EQ(got(h_, nullptr, int32Key(1)), kMiss);  // not committed yet
  ASSERT_EQ(abortTransaction(inserter), IX_OK);
  EXPECT_EQ(leafOf(b_, int32Key(1)), nullptr);

  // The inserter aborts first: its cell is never readable again, and the
  // remover's abort does not link it back.
  inserter = begin();
  ASSERT_EQ(ins(h_, inserter, int32Key(2), "p"), IX_OK);
  remover = begin();
  ASSERT_EQ(del(h_, remover, int32Key(2), "p"), IX_OK);
  ASSERT_EQ(abortTransaction(inserter), IX_OK);
  EXPECT_TRUE(listedCells(b_, int32Key(2)).empty());  // the remover's log still pins the leaf
  ASSERT_EQ(abortTransaction(remover), IX_OK);
  EXPECT_EQ(leafOf(b_, int32Key(2)), nullptr);
  EXPECT_EQ(got(h_, nullptr, int32Key(2)), kMiss);
}

TEST_F(Transactions, TransactionOverTwoIndexesCommitsAndAbortsInBoth) {
  IndexHandle *g = openNew(KEY_INT32);
  IndexBlock *c = g->index;
  ASSERT_EQ(ins(h_, nullptr, int32Key(2), "keep"), IX_OK);
  ASSERT_EQ(ins(g, nullptr, int32Key(2), "gone"), IX_OK);

  TxnHandle *t = begin();
  ASSERT_EQ(ins(h_, t, int32Key(1), "a1"), IX_OK);
  ASSERT_EQ(ins(g, t, int32Key(1), "b1"), IX_OK);
  ASSERT_EQ(del(g, t, int32Key(2), "gone"), IX_OK);
  EXPECT_EQ(scanAll(b_, nullptr), Strings{"2|keep"});
  EXPECT_EQ(scanAll(c, nullptr), Strings{});
  ASSERT_EQ(commitTransaction(t), IX_OK);
  const Strings committedA{"1|a1", "2|keep"}, committedB{"1|b1"};
  EXPECT_EQ(scanAll(b_, nullptr), committedA);
  EXPECT_EQ(scanAll(c, nullptr), committedB);

  t = begin();
  ASSERT_EQ(ins(g, t, int32Key(3), "b3"), IX_OK);
  ASSERT_EQ(del(h_, t, int32Key(2), "keep"), IX_OK);
  ASSERT_EQ(ins(h_, t, int32Key(3), "a3"), IX_OK);
  ASSERT_EQ(del(g, t, int32Key(1), "b1"), IX_OK);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(scanAll(b_, nullptr), committedA);
  EXPECT_EQ(scanAll(c, nullptr), committedB);
  EXPECT_EQ(b_->txHead, nullptr);
  EXPECT_EQ(c->txHead, nullptr);
}

TEST_F(Transactions, AdditionsAreReadOnlyByTheirOwnerUntilCommitThenByLaterTransactions) {
  TxnHandle *earlier = begin();
  TxnHandle *t = begin();
  ASSERT_EQ(ins(h_, t, int32Key(1), "x"), IX_OK);
  TxnHandle *between = begin();  // begun after t, before its commit

  EXPECT_EQ(got(h_, t, int32Key(1)), "x");
  EXPECT_EQ(got(h_, earlier, int32Key(1)), kMiss);
  EXPECT_EQ(got(h_, between, int32Key(1)), kMiss);
  EXPECT_EQ(got(h_, nullptr, int32Key(1)), kMiss);

  ASSERT_EQ(commitTransaction(t), IX_OK);
  TxnHandle *later = begin();
  EXPECT_EQ(got(h_, earlier, int32Key(1)), kMiss);
  EXPECT_EQ(got(h_, between, int32Key(1)), "x");
  EXPECT_EQ(got(h_, later, int32Key(1)), "x");
  EXPECT_EQ(got(h_, nullptr, int32Key(1)), "x");
  for (TxnHandle *u : {earlier, between, later}) EXPECT_EQ(commitTransaction(u), IX_OK);
}

TEST_F(Transactions, NumbersIncreaseAndOneCallReadsDrawNone) {
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "a"), IX_OK);
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "b"), IX_OK);
  TxnHandle *first = begin();
  Record r = record(int32Key(1), "");
  ASSERT_EQ(get(h_, nullptr, &r), IX_OK);      // draws no number
  ASSERT_EQ(getNext(h_, nullptr, &r), IX_OK);  // stamps "b" with the next one
  ASSERT_STREQ(r.payload, "b");
  TxnHandle *second = begin();
  const TxNumber scanNumber = listedCells(b_, int32Key(1))[1].readStamp;
  EXPECT_EQ(scanNumber, first->tid + 1);
  EXPECT_EQ(second->tid, first->tid + 1);  // the read did not draw it
  TxnHandle *third = begin();
  EXPECT_EQ(third->tid - second->tid, 1u);
  for (TxnHandle *u : {first, second, third}) EXPECT_EQ(abortTransaction(u), IX_OK);
}

TEST_F(Transactions, DropIsRefusedWhileAScanRegisteredATransactionAndChangesNothing) {
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "a"), IX_OK);
  TxnHandle *t = begin();
  EXPECT_EQ(got(h_, t, int32Key(1)), "a");
  EXPECT_EQ(b_->txHead, nullptr);  // get does not register
  Record r;
  ASSERT_EQ(getNext(h_, t, &r), IX_END);  // goes on behind "a", and registers
  ASSERT_NE(b_->txHead, nullptr);

  const char *name = indexes_[0]->name();
  const BlockSnapshot before = snapshotOf(b_);
  EXPECT_EQ(drop(name), IX_FAILURE);
  EXPECT_TRUE(sameBlock(before, snapshotOf(b_)));
  IndexHandle *again = nullptr;
  ASSERT_EQ(openIndex(name, &again), IX_OK);
  EXPECT_EQ(again->index, b_);
  EXPECT_EQ(got(again, nullptr, int32Key(1)), "a");
  closeIndex(again);

  ASSERT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(indexes_[0]->dropNow(), IX_OK);
  EXPECT_EQ(openIndex(name, &again), IX_NO_INDEX);
}

TEST_F(Transactions, EndedTransactionsGiveTheirRegistrationsBackSoTheArenaStopsGrowing) {
  IndexHandle *g = openNew(KEY_INT32);
  IndexBlock *c = g->index;
  ASSERT_EQ(ins(h_, nullptr, int32Key(1), "a"), IX_OK);
  ASSERT_EQ(ins(g, nullptr, int32Key(1), "b"), IX_OK);
  uint64_t topB = 0, topC = 0;
  for (int i = 0; i < 1000; ++i) {
    TxnHandle *t = begin();
    Record r;
    ASSERT_EQ(getNext(h_, t, &r), IX_OK);           // registers by a scan
    ASSERT_EQ(del(g, t, int32Key(1), "zz"), IX_NOT_FOUND);    // by a removal that removes nothing
    ASSERT_EQ(t->linkCount, 2u);
    ASSERT_EQ(i % 4 == 3 ? commitTransaction(t) : abortTransaction(t), IX_OK);
    ASSERT_EQ(b_->txHead, nullptr);
    ASSERT_EQ(c->txHead, nullptr);
    // The entries went back to the 20-byte class.
    ASSERT_GT(b_->freeRecordCount[recordClass(sizeof(TxEntry))], 0u);
    ASSERT_GT(c->freeRecordCount[recordClass(sizeof(TxEntry))], 0u);
    if (i == 0) {
      topB = b_->arenaTop;
      topC = c->arenaTop;
    } else {
      ASSERT_EQ(b_->arenaTop, topB) << "transaction " << i;
      ASSERT_EQ(c->arenaTop, topC) << "transaction " << i;
    }
  }
  EXPECT_EQ(listedPayloads(b_, int32Key(1)), Strings{"a"});
  EXPECT_EQ(listedPayloads(c, int32Key(1)), Strings{"b"});
}

}  // namespace
