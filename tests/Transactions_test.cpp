// SPDX-License-Identifier: MIT
// beginTransaction, commitTransaction and abortTransaction through the public
// calls, with the index's lists and tables inspected directly where that
// shows exactly what an undo put back.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "IX_Byte.h"
#include "IndexStore.h"
#include "TXManager.h"

namespace {

using Strings = std::vector<std::string>;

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

TxnHandle *begin() {
  TxnHandle *t = nullptr;
  EXPECT_EQ(beginTransaction(&t), IX_OK);
  return t;
}

int32_t put(IndexHandle *h, int32_t key, const char *payload, TxnHandle *t = nullptr) {
  Key k = intKey(key);
  return insertRecord(h, t, &k, payload);
}

int32_t del(IndexHandle *h, int32_t key, const char *payload, TxnHandle *t = nullptr) {
  Record r = record(key, payload);
  return deleteRecord(h, t, &r);
}

// The first payload of the key that `t` may read, or "-" when get misses.
std::string look(IndexHandle *h, TxnHandle *t, int32_t key) {
  Record r = record(key, "");
  return get(h, t, &r) == IX_OK ? std::string(r.payload) : "-";
}

// Every pair `t` (or a one-call reader) may read, as "key:payload", from a
// fresh handle.
Strings scan(IndexBlock *b, TxnHandle *t) {
  IndexHandle *h = nullptr;
  EXPECT_EQ(openIndex(b->name, &h), IX_OK);
  Strings out;
  Record r;
  int32_t rc;
  while ((rc = getNext(h, t, &r)) == IX_OK)
    out.push_back(std::to_string(r.key.value.int32Value) + ":" + r.payload);
  EXPECT_EQ(rc, IX_END);
  closeIndex(h);
  return out;
}

struct Cell {
  std::string payload;
  uint32_t creator;
  uint32_t readStamp;
  ArenaOffset payloadOff;
};

L1Item *leafOf(IndexBlock *b, int32_t key) {
  Key k = intKey(key);
  unsigned char enc[4];
  ixbEncodeKey(KEY_INT32, &k, 4, enc);
  return ixbSearchL1Item(b, enc, 4);
}

// Every listed cell of the key, whoever may read it; empty when the key is
// not in the trie.
std::vector<Cell> cells(IndexBlock *b, int32_t key) {
  std::vector<Cell> out;
  pthread_mutex_lock(&b->lock);
  if (L1Item *leaf = leafOf(b, key)) {
    for (L2Item *c = L2first(b, leaf->bytes); c; c = arenaAt<L2Item>(b, L2next(c)))
      out.push_back({reinterpret_cast<const char *>(arenaPtr(b, L2payloadOff(c))),
                     L2creator(c), L2readStamp(c), L2payloadOff(c)});
  }
  pthread_mutex_unlock(&b->lock);
  return out;
}

Strings payloads(IndexBlock *b, int32_t key) {
  Strings out;
  for (const Cell &c : cells(b, key)) out.push_back(c.payload);
  return out;
}

bool hasKey(IndexBlock *b, int32_t key) {
  pthread_mutex_lock(&b->lock);
  bool present = leafOf(b, key) != nullptr;
  pthread_mutex_unlock(&b->lock);
  return present;
}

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
  void TearDown() override {
    for (size_t i = 0; i < handles_.size(); ++i) {
      EXPECT_EQ(handles_[i]->index->txHead, nullptr) << names_[i];
      closeIndex(handles_[i]);
      EXPECT_EQ(drop(names_[i].c_str()), IX_OK) << names_[i];
    }
  }
  // A new index, dropped after the test.
  IndexHandle *openNew(int32_t keyType) {
    static int serial = 0;
    std::string name = "trn-" + std::to_string(serial++);
    EXPECT_EQ(create(keyType, name.c_str()), IX_OK);
    IndexHandle *h = nullptr;
    EXPECT_EQ(openIndex(name.c_str(), &h), IX_OK);
    names_.push_back(name);
    handles_.push_back(h);
    return h;
  }

  IndexHandle *h_ = nullptr;
  IndexBlock *b_ = nullptr;
  std::vector<std::string> names_;
  std::vector<IndexHandle *> handles_;
};

TEST_F(Transactions, CommitAndAbortOfNoHandleAreRefused) {
  EXPECT_EQ(commitTransaction(nullptr), IX_NO_TXN);
  EXPECT_EQ(abortTransaction(nullptr), IX_NO_TXN);
}

TEST_F(Transactions, TransactionThatRegisteredNowhereEndsWithoutLockingAnIndex) {
  ASSERT_EQ(put(h_, 1, "a"), IX_OK);
  enum Work { kNothing, kGetHit, kGetMiss };
  for (bool commit : {true, false}) {
    for (Work work : {kNothing, kGetHit, kGetMiss}) {
      SCOPED_TRACE(std::string(commit ? "commit" : "abort") + ", work " +
                   std::to_string(work));
      TxnHandle *t = begin();
      if (work == kGetHit) {
        EXPECT_EQ(look(h_, t, 1), "a");
      } else if (work == kGetMiss) {
        EXPECT_EQ(look(h_, t, 2), "-");
      }
      EXPECT_EQ(t->links, nullptr);  // get registers nowhere
      EXPECT_EQ(b_->txHead, nullptr);
      EXPECT_TRUE(endsWhileIndexIsLocked(b_, t, commit));
    }
  }
  EXPECT_EQ(payloads(b_, 1), Strings{"a"});
}

TEST_F(Transactions, AbortedInsertionLeavesNeitherThePayloadNorANewKey) {
  ASSERT_EQ(put(h_, 1, "old"), IX_OK);
  TxnHandle *t = begin();
  ASSERT_EQ(put(h_, 1, "new", t), IX_OK);
  ASSERT_EQ(put(h_, 2, "only", t), IX_OK);
  EXPECT_EQ(scan(b_, t), (Strings{"1:old", "1:new", "2:only"}));
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(payloads(b_, 1), Strings{"old"});
  EXPECT_FALSE(hasKey(b_, 2));
  EXPECT_EQ(look(h_, nullptr, 2), "-");
  EXPECT_EQ(scan(b_, nullptr), Strings{"1:old"});
  EXPECT_TRUE(ixbVerifyTrie(b_));
}

TEST_F(Transactions, AbortedRemovalListsTheRemovedPayloadAgainAtTheTailForEveryReader) {
  TxnHandle *early = begin();  // numbered below everything that follows
  ASSERT_EQ(put(h_, 1, "xyz"), IX_OK);
  ASSERT_EQ(put(h_, 1, "abcdef"), IX_OK);
  ASSERT_EQ(put(h_, 1, "q"), IX_OK);
  const ArenaOffset stored = cells(b_, 1)[1].payloadOff;

  TxnHandle *t = begin();
  ASSERT_EQ(del(h_, 1, "abc", t), IX_OK);  // by a prefix of the stored payload
  EXPECT_EQ(scan(b_, nullptr), (Strings{"1:xyz", "1:q"}));  // gone for all at once
  ASSERT_EQ(abortTransaction(t), IX_OK);

  std::vector<Cell> after = cells(b_, 1);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].payload, "abcdef");  // what went, not the prefix it went by
  EXPECT_EQ(after[2].payloadOff, stored);  // the very bytes that were removed
  EXPECT_EQ(after[2].creator, 0u);
  EXPECT_EQ(after[2].readStamp, 0u);
  const Strings expected{"1:xyz", "1:q", "1:abcdef"};
  EXPECT_EQ(scan(b_, early), expected);
  EXPECT_EQ(scan(b_, nullptr), expected);
  TxnHandle *late = begin();
  EXPECT_EQ(scan(b_, late), expected);
  EXPECT_EQ(commitTransaction(late), IX_OK);
  EXPECT_EQ(commitTransaction(early), IX_OK);
}

TEST_F(Transactions, AbortedWholeListRemovalRestoresEveryPayloadInFormerOrderAtTheTail) {
  TxnHandle *early = begin();
  ASSERT_EQ(put(h_, 1, "p"), IX_OK);
  ASSERT_EQ(put(h_, 1, "q"), IX_OK);
  ASSERT_EQ(put(h_, 1, "r"), IX_OK);
  ASSERT_EQ(put(h_, 2, "other"), IX_OK);

  TxnHandle *t = begin();
  ASSERT_EQ(del(h_, 1, "", t), IX_OK);
  EXPECT_FALSE(hasKey(b_, 1));
  ASSERT_EQ(put(h_, 1, "z"), IX_OK);  // meanwhile, without a transaction
  ASSERT_EQ(abortTransaction(t), IX_OK);

  std::vector<Cell> after = cells(b_, 1);
  ASSERT_EQ(after.size(), 4u);
  const char *order[] = {"z", "p", "q", "r"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(after[i].payload, order[i]);
    EXPECT_EQ(after[i].creator, 0u) << order[i];
  }
  const Strings expected{"1:z", "1:p", "1:q", "1:r", "2:other"};
  EXPECT_EQ(scan(b_, early), expected);
  EXPECT_EQ(scan(b_, nullptr), expected);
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
      {"remove then insert", {"m", "a"}, {{'d', "m"}, {'i', "m"}}, {"a", "m"}},
  };
  int32_t key = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &p : c.before) ASSERT_EQ(put(h_, key, p.c_str()), IX_OK);
    TxnHandle *t = begin();
    for (const Step &s : c.inTxn)
      ASSERT_EQ(s.op == 'i' ? put(h_, key, s.payload, t) : del(h_, key, s.payload, t), IX_OK)
          << s.op << " " << s.payload;
    ASSERT_EQ(abortTransaction(t), IX_OK);
    EXPECT_EQ(payloads(b_, key), c.after);
    for (const Cell &cell : cells(b_, key)) EXPECT_EQ(cell.creator, 0u) << cell.payload;
    EXPECT_EQ(hasKey(b_, key), !c.after.empty());
    ++key;
  }
  EXPECT_TRUE(ixbVerifyTrie(b_));
}

TEST_F(Transactions, AbortListsNoPayloadThatABeginningOfItIsListedAgainMeanwhile) {
  // The undo of a removal appends only what an insertion would: nothing
  // when a listed payload begins with it.
  struct Case {
    const char *removed;
    const char *addedMeanwhile;
  } cases[] = {{"m", "m"}, {"abc", "abcdef"}};
  int32_t key = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.removed);
    ASSERT_EQ(put(h_, key, "x"), IX_OK);
    ASSERT_EQ(put(h_, key, c.removed), IX_OK);
    TxnHandle *t = begin();
    ASSERT_EQ(del(h_, key, c.removed, t), IX_OK);
    ASSERT_EQ(put(h_, key, c.addedMeanwhile), IX_OK);
    ASSERT_EQ(abortTransaction(t), IX_OK);
    EXPECT_EQ(payloads(b_, key), (Strings{"x", c.addedMeanwhile}));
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
    ASSERT_EQ(put(h_, key, "x"), IX_OK);
    TxnHandle *t = begin();
    ASSERT_EQ(put(h_, key, "ab", t), IX_OK);
    ASSERT_EQ(del(h_, key, "ab"), IX_OK);  // takes the transaction's cell
    ASSERT_EQ(put(h_, key, foreign), IX_OK);
    ASSERT_EQ(abortTransaction(t), IX_OK);
    EXPECT_EQ(payloads(b_, key), (Strings{"x", foreign}));
    ++key;
  }
}

TEST_F(Transactions, InsertionTakenByAnotherTransactionUndoesByWhichAbortsFirst) {
  // The remover aborts first: it lists the payload bytes again, and the
  // inserter's undo then takes that copy, as it names the same bytes.
  TxnHandle *inserter = begin();
  ASSERT_EQ(put(h_, 1, "p", inserter), IX_OK);
  TxnHandle *remover = begin();
  ASSERT_EQ(del(h_, 1, "p", remover), IX_OK);
  ASSERT_EQ(abortTransaction(remover), IX_OK);
  ASSERT_EQ(cells(b_, 1).size(), 1u);
  EXPECT_EQ(cells(b_, 1)[0].creator, 0u);
  ASSERT_EQ(abortTransaction(inserter), IX_OK);
  EXPECT_FALSE(hasKey(b_, 1));

  // The inserter aborts first: nothing of its is listed any more; the
  // remover's abort then lists the payload for everyone.
  inserter = begin();
  ASSERT_EQ(put(h_, 2, "p", inserter), IX_OK);
  remover = begin();
  ASSERT_EQ(del(h_, 2, "p", remover), IX_OK);
  ASSERT_EQ(abortTransaction(inserter), IX_OK);
  EXPECT_FALSE(hasKey(b_, 2));
  ASSERT_EQ(abortTransaction(remover), IX_OK);
  std::vector<Cell> after = cells(b_, 2);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].payload, "p");
  EXPECT_EQ(after[0].creator, 0u);
  EXPECT_EQ(look(h_, nullptr, 2), "p");
}

TEST_F(Transactions, TransactionOverTwoIndexesCommitsAndAbortsInBoth) {
  IndexHandle *g = openNew(KEY_INT32);
  IndexBlock *c = g->index;
  ASSERT_EQ(put(h_, 2, "keep"), IX_OK);
  ASSERT_EQ(put(g, 2, "gone"), IX_OK);

  TxnHandle *t = begin();
  ASSERT_EQ(put(h_, 1, "a1", t), IX_OK);
  ASSERT_EQ(put(g, 1, "b1", t), IX_OK);
  ASSERT_EQ(del(g, 2, "gone", t), IX_OK);
  EXPECT_EQ(scan(b_, nullptr), Strings{"2:keep"});
  EXPECT_EQ(scan(c, nullptr), Strings{});
  ASSERT_EQ(commitTransaction(t), IX_OK);
  const Strings committedA{"1:a1", "2:keep"}, committedB{"1:b1"};
  EXPECT_EQ(scan(b_, nullptr), committedA);
  EXPECT_EQ(scan(c, nullptr), committedB);

  t = begin();
  ASSERT_EQ(put(g, 3, "b3", t), IX_OK);
  ASSERT_EQ(del(h_, 2, "keep", t), IX_OK);
  ASSERT_EQ(put(h_, 3, "a3", t), IX_OK);
  ASSERT_EQ(del(g, 1, "b1", t), IX_OK);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(scan(b_, nullptr), committedA);
  EXPECT_EQ(scan(c, nullptr), committedB);
  EXPECT_EQ(b_->txHead, nullptr);
  EXPECT_EQ(c->txHead, nullptr);
}

TEST_F(Transactions, AdditionsAreReadOnlyByTheirOwnerUntilCommitThenByLaterTransactions) {
  TxnHandle *earlier = begin();
  TxnHandle *t = begin();
  ASSERT_EQ(put(h_, 1, "x", t), IX_OK);
  TxnHandle *between = begin();  // begun after t, before its commit

  EXPECT_EQ(look(h_, t, 1), "x");
  EXPECT_EQ(look(h_, earlier, 1), "-");
  EXPECT_EQ(look(h_, between, 1), "-");
  EXPECT_EQ(look(h_, nullptr, 1), "-");

  ASSERT_EQ(commitTransaction(t), IX_OK);
  TxnHandle *later = begin();
  EXPECT_EQ(look(h_, earlier, 1), "-");
  EXPECT_EQ(look(h_, between, 1), "x");
  EXPECT_EQ(look(h_, later, 1), "x");
  EXPECT_EQ(look(h_, nullptr, 1), "x");
  for (TxnHandle *u : {earlier, between, later}) EXPECT_EQ(commitTransaction(u), IX_OK);
}

TEST_F(Transactions, NumbersIncreaseAndInterleaveWithTheNumbersOfOneCallReads) {
  ASSERT_EQ(put(h_, 1, "a"), IX_OK);
  ASSERT_EQ(put(h_, 1, "b"), IX_OK);
  TxnHandle *first = begin();
  Record r = record(1, "");
  ASSERT_EQ(get(h_, nullptr, &r), IX_OK);      // draws one number
  ASSERT_EQ(getNext(h_, nullptr, &r), IX_OK);  // draws one, stamps "b" with it
  ASSERT_STREQ(r.payload, "b");
  TxnHandle *second = begin();
  const uint32_t scanNumber = cells(b_, 1)[1].readStamp;
  EXPECT_LT(first->tid, scanNumber);
  EXPECT_LT(scanNumber, second->tid);
  EXPECT_EQ(scanNumber - first->tid, 2u);
  EXPECT_EQ(second->tid - first->tid, 3u);
  TxnHandle *third = begin();
  EXPECT_EQ(third->tid - second->tid, 1u);
  for (TxnHandle *u : {first, second, third}) EXPECT_EQ(abortTransaction(u), IX_OK);
}

TEST_F(Transactions, DropIsRefusedWhileAScanRegisteredATransactionAndChangesNothing) {
  ASSERT_EQ(put(h_, 1, "a"), IX_OK);
  TxnHandle *t = begin();
  EXPECT_EQ(look(h_, t, 1), "a");
  EXPECT_EQ(b_->txHead, nullptr);  // get does not register
  Record r;
  ASSERT_EQ(getNext(h_, t, &r), IX_OK);
  ASSERT_NE(b_->txHead, nullptr);

  EXPECT_EQ(drop(names_[0].c_str()), IX_FAILURE);
  IndexHandle *again = nullptr;
  ASSERT_EQ(openIndex(names_[0].c_str(), &again), IX_OK);
  EXPECT_EQ(again->index, b_);
  EXPECT_EQ(look(again, nullptr, 1), "a");
  closeIndex(again);

  ASSERT_EQ(commitTransaction(t), IX_OK);
  closeIndex(h_);
  handles_.clear();  // dropped here, not after the test
  EXPECT_EQ(drop(names_[0].c_str()), IX_OK);
  EXPECT_EQ(openIndex(names_[0].c_str(), &again), IX_NO_INDEX);
}

TEST_F(Transactions, EndedTransactionsGiveTheirRegistrationsBackSoTheArenaStopsGrowing) {
  IndexHandle *g = openNew(KEY_INT32);
  IndexBlock *c = g->index;
  ASSERT_EQ(put(h_, 1, "a"), IX_OK);
  ASSERT_EQ(put(g, 1, "b"), IX_OK);
  uint64_t topB = 0, topC = 0;
  for (int i = 0; i < 1000; ++i) {
    TxnHandle *t = begin();
    Record r;
    ASSERT_EQ(getNext(h_, t, &r), IX_OK);           // registers by a scan
    ASSERT_EQ(del(g, 1, "zz", t), IX_NOT_FOUND);    // by a removal that removes nothing
    ASSERT_NE(t->links, nullptr);
    ASSERT_EQ(i % 4 == 3 ? commitTransaction(t) : abortTransaction(t), IX_OK);
    ASSERT_EQ(b_->txHead, nullptr);
    ASSERT_EQ(c->txHead, nullptr);
    ASSERT_NE(b_->freeLinks, nullptr);
    ASSERT_NE(c->freeLinks, nullptr);
    if (i == 0) {
      topB = b_->arenaTop;
      topC = c->arenaTop;
    } else {
      ASSERT_EQ(b_->arenaTop, topB) << "transaction " << i;
      ASSERT_EQ(c->arenaTop, topC) << "transaction " << i;
    }
  }
  EXPECT_EQ(payloads(b_, 1), Strings{"a"});
  EXPECT_EQ(payloads(c, 1), Strings{"b"});
}

}  // namespace
