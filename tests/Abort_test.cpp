// SPDX-License-Identifier: MIT
// What an abort puts back, and transaction numbers past 2^32: the very cells
// a transaction removed come back at their former place, with their own
// creators and stamps, whatever the duplicate rule says; the undo of an
// insertion removes its cell for good; and a property test of random single
// transactions that abort on a snapshot.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

class AbortTest : public testing::Test {
 protected:
  int32_t put(int32_t key, const char *payload, TxnHandle *t = nullptr) {
    return ins(h_, t, int32Key(key), payload);
  }
  int32_t del(int32_t key, const char *payload, TxnHandle *t = nullptr) {
    return varnak_test::del(h_, t, int32Key(key), payload);
  }
  std::string look(int32_t key, TxnHandle *t = nullptr) { return got(h_, t, int32Key(key)); }
  std::vector<ListedCell> cells(int32_t key) { return listedCells(b_, int32Key(key)); }
  Strings payloads(int32_t key) { return listedPayloads(b_, int32Key(key)); }

  ScopedIndex ix_{KEY_INT32};
  IndexHandle *h_ = ix_.h;
  IndexBlock *b_ = ix_.b;
};

// The faults that made this rule: an abort that re-added a removed payload
// at the tail was refused by the duplicate rule when a payload beginning
// with it was listed, and lost it.
TEST_F(AbortTest, AbortOfPrefixRemovalsKeepsEveryPayloadInItsPlace) {
  // "ab", "abc" listed; a transaction removes "ab" and aborts.
  ASSERT_EQ(put(1, "ab"), IX_OK);
  ASSERT_EQ(put(1, "abc"), IX_OK);
  std::vector<ListedCell> before = cells(1);
  TxnHandle *t = begin();
  ASSERT_EQ(del(1, "ab", t), IX_OK);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(cells(1), before);

  // "abc" listed; a transaction inserts "abcd", removes "abc" and aborts.
  ASSERT_EQ(put(2, "abc"), IX_OK);
  before = cells(2);
  t = begin();
  ASSERT_EQ(put(2, "abcd", t), IX_OK);
  ASSERT_EQ(del(2, "abc", t), IX_OK);  // the first payload beginning with it
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(cells(2), before);
}

TEST_F(AbortTest, UndoneRemovalKeepsItsPlaceBetweenOlderAndNewerPayloads) {
  for (const char *p : {"p1", "p2", "p3", "p4"}) ASSERT_EQ(put(1, p), IX_OK);
  std::vector<ListedCell> before = cells(1);
  TxnHandle *t = begin();
  ASSERT_EQ(del(1, "p3", t), IX_OK);
  ASSERT_EQ(del(1, "p1", t), IX_OK);
  ASSERT_EQ(put(1, "p5"), IX_OK);  // another call lists a newer payload meanwhile
  ASSERT_EQ(abortTransaction(t), IX_OK);
  std::vector<ListedCell> after = cells(1);
  ASSERT_EQ(after.size(), 5u);
  after.pop_back();  // p5, the newest, stays last
  EXPECT_EQ(after, before);
  EXPECT_EQ(payloads(1), (Strings{"p1", "p2", "p3", "p4", "p5"}));
}

// An abort never loses what it removed: when another call listed an equal
// payload meanwhile, both stay listed, the older first.
TEST_F(AbortTest, DuplicateRuleDoesNotRefuseTheUndo) {
  ASSERT_EQ(put(1, "ab"), IX_OK);
  TxnHandle *t = begin();
  ASSERT_EQ(del(1, "ab", t), IX_OK);
  ASSERT_EQ(put(1, "ab"), IX_OK);    // nothing listed begins with it any more
  ASSERT_EQ(put(1, "a"), IX_DUPLICATE);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(payloads(1), (Strings{"ab", "ab"}));
  EXPECT_EQ(put(1, "ab"), IX_DUPLICATE);  // the rule still governs insertRecord
}

// T1 inserts P and stays open; a younger T2 removes P and aborts: P is T1's
// alone again, not everyone's.
TEST_F(AbortTest, UndoneRemovalOfAnOpenTransactionsPayloadStaysItsOwn) {
  TxnHandle *t1 = begin();
  ASSERT_EQ(put(1, "P", t1), IX_OK);
  TxnHandle *t2 = begin();
  ASSERT_EQ(del(1, "P", t2), IX_OK);
  ASSERT_EQ(abortTransaction(t2), IX_OK);
  EXPECT_EQ(look(1), kMiss);
  EXPECT_EQ(look(1, t1), "P");
  ASSERT_EQ(cells(1).size(), 1u);
  EXPECT_EQ(cells(1)[0].creator, t1->tid);
  ASSERT_EQ(commitTransaction(t1), IX_OK);
  EXPECT_EQ(look(1), "P");
}

// T1 inserts P, a younger T2 removes it: P ends readable exactly when T1
// commits and T2 aborts, in whichever order they end; gone when T1 aborts
// or T2 commits.
TEST_F(AbortTest, PayloadOfOneTransactionRemovedByAnotherEndsByBothOutcomes) {
  const struct {
    bool t1Commits, t2Commits, t1First;
    const char *want;
  } cases[] = {
      {true, false, true, "P"},  {true, false, false, "P"},
      {false, false, true, kMiss}, {false, false, false, kMiss},
      {true, true, true, kMiss},   {true, true, false, kMiss},
      {false, true, true, kMiss},  {false, true, false, kMiss},
  };
  int32_t key = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "t1 " << (c.t1Commits ? "commits" : "aborts")
                                    << ", t2 " << (c.t2Commits ? "commits" : "aborts")
                                    << (c.t1First ? ", t1 first" : ", t2 first"));
    ++key;
    TxnHandle *t1 = begin();
    ASSERT_EQ(put(key, "P", t1), IX_OK);
    TxnHandle *t2 = begin();
    ASSERT_EQ(del(key, "P", t2), IX_OK);
    auto end = [](TxnHandle *t, bool commit) {
      return commit ? commitTransaction(t) : abortTransaction(t);
    };
    if (c.t1First) {
      ASSERT_EQ(end(t1, c.t1Commits), IX_OK);
      ASSERT_EQ(end(t2, c.t2Commits), IX_OK);
    } else {
      ASSERT_EQ(end(t2, c.t2Commits), IX_OK);
      ASSERT_EQ(end(t1, c.t1Commits), IX_OK);
    }
    EXPECT_EQ(look(key), c.want);
    EXPECT_EQ(payloads(key).size(), c.want[0] == 'P' ? 1u : 0u);
  }
}

// A cursor resting on a payload that left its list while its transaction
// was open never hands it out, also once that transaction has committed;
// linked back by an abort, it is a listed payload again.
TEST_F(AbortTest, RestingCursorSkipsPayloadsRemovedUncommittedUntilAnAbortListsThem) {
  ASSERT_EQ(put(1, "a"), IX_OK);
  TxnHandle *t1 = begin();
  ASSERT_EQ(put(1, "b", t1), IX_OK);
  ASSERT_EQ(put(1, "c", t1), IX_OK);
  ASSERT_EQ(commitTransaction(t1), IX_OK);
  TxnHandle *t2 = begin();
  ASSERT_EQ(put(1, "d", t2), IX_OK);

  IndexHandle *scan = nullptr;
  ASSERT_EQ(openIndex(ix_.name(), &scan), IX_OK);
  Record r = record(int32Key(1), "");
  ASSERT_EQ(get(scan, nullptr, &r), IX_OK);  // "a"; the cursor rests on "b"
  TxnHandle *t3 = begin();
  ASSERT_EQ(del(1, "b", t3), IX_OK);  // committed: a resting cursor may still return it
  ASSERT_EQ(del(1, "c", t3), IX_OK);
  ASSERT_EQ(del(1, "d", t3), IX_OK);  // t2's, not committed: retired
  ASSERT_EQ(commitTransaction(t2), IX_OK);
  Strings seen;
  while (getNext(scan, nullptr, &r) == IX_OK) seen.push_back(r.payload);
  EXPECT_EQ(seen, (Strings{"b", "c"}));  // never "d", although t2 committed

  ASSERT_EQ(abortTransaction(t3), IX_OK);  // "b", "c", "d" listed again
  Record from = record(int32Key(1), "");
  ASSERT_EQ(get(scan, nullptr, &from), IX_OK);
  seen.clear();
  while (getNext(scan, nullptr, &from) == IX_OK) seen.push_back(from.payload);
  EXPECT_EQ(seen, (Strings{"b", "c", "d"}));
  closeIndex(scan);
}

// The undo of a whole-list removal that took the key out of the trie puts
// the key back with every cell in order, also when the trie was split in
// the key's place meanwhile.
TEST_F(AbortTest, WholeListUndoPutsTheKeyBackAfterItsPlaceWasSplit) {
  ASSERT_EQ(put(0x11223344, "x1"), IX_OK);
  ASSERT_EQ(put(0x11223344, "x2"), IX_OK);
  ASSERT_EQ(put(0x71000000, "far"), IX_OK);
  std::vector<ListedCell> before = cells(0x11223344);
  TxnHandle *t = begin();
  ASSERT_EQ(del(0x11223344, "", t), IX_OK);
  EXPECT_EQ(look(0x11223344), kMiss);
  ASSERT_EQ(put(0x11223345, "near"), IX_OK);  // takes the key's slot
  ASSERT_EQ(put(0x11223346, "nearer"), IX_OK);  // and splits it
  // The log pins the key's leaf, so the undo links the very cells back into
  // it and allocates nothing.
  const uint64_t top = b_->arenaTop;
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(b_->arenaTop, top);
  EXPECT_EQ(cells(0x11223344), before);
  EXPECT_EQ(look(0x11223345), "near");
  EXPECT_EQ(look(0x11223346), "nearer");
  EXPECT_TRUE(snapshotOf(b_).trieSound);
}

// Numbers are 64-bit: a sequence that passes 2^32 keeps committed data
// readable, and transactions opened on both sides keep their writes apart.
TEST_F(AbortTest, NumbersPastTwoToTheThirtyTwoNeitherHideNorMix) {
  const TxNumber nearWrap = (TxNumber{1} << 32) - 3;
  setTIDSequence(nearWrap);
  ASSERT_EQ(put(1, "committed-before"), IX_OK);
  TxnHandle *early = begin();  // 2^32 - 3
  ASSERT_EQ(put(1, "early", early), IX_OK);
  TxnHandle *readerA = begin();
  EXPECT_EQ(look(1, readerA), "committed-before");
  ASSERT_EQ(commitTransaction(readerA), IX_OK);
  for (int i = 0; i < 4; ++i) {  // draw past 2^32
    EXPECT_EQ(look(1), "committed-before");
    ASSERT_EQ(commitTransaction(begin()), IX_OK);
  }
  TxnHandle *late = begin();
  EXPECT_GT(late->tid, TxNumber{1} << 32);
  EXPECT_NE(late->tid, early->tid);
  ASSERT_EQ(put(1, "late", late), IX_OK);
  EXPECT_EQ(look(1, late), "committed-before");
  Record r = record(int32Key(1), "late");
  // Each sees its own payload and not the other's.
  ASSERT_EQ(get(h_, early, &r), IX_OK);
  Strings earlySees, lateSees;
  do earlySees.push_back(r.payload);
  while (getNext(h_, early, &r) == IX_OK && r.key.value.int32Value == 1);
  ASSERT_EQ(get(h_, late, &r), IX_OK);
  do lateSees.push_back(r.payload);
  while (getNext(h_, late, &r) == IX_OK && r.key.value.int32Value == 1);
  EXPECT_EQ(earlySees, (Strings{"committed-before", "early"}));
  EXPECT_EQ(lateSees, (Strings{"committed-before", "late"}));
  ASSERT_EQ(abortTransaction(early), IX_OK);
  ASSERT_EQ(commitTransaction(late), IX_OK);
  EXPECT_EQ(payloads(1), (Strings{"committed-before", "late"}));
  TxnHandle *after = begin();
  EXPECT_EQ(look(1, after), "committed-before");
  ASSERT_EQ(commitTransaction(after), IX_OK);
}

// Random single transactions of inserts and removals (by prefix, whole
// lists, of their own insertions, over several keys) on a snapshot, each
// aborted: every key then holds exactly the cells it held, in order, with
// their stamps.
TEST_F(AbortTest, RandomTransactionsAbortToTheSnapshot) {
  SCOPED_TRACE(seedNote());
  std::mt19937_64 rng(testSeed());
  const char *kPayloads[] = {"", "a", "ab", "abc", "abd", "b", "ba", "bab", "c"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Now and then a fresh start: the keys emptied by a committed whole-list
    // removal (the newest transaction may remove anything).
    if (round % 20 == 0) {
      TxnHandle *clear = begin();
      for (int32_t k = 0; k < 4; ++k) del(k, "", clear);
      ASSERT_EQ(commitTransaction(clear), IX_OK);
    }
    // The snapshot: committed payloads, some stamped by a scan.
    for (int32_t k = 0; k < 4; ++k)
      for (int n = 0; n < 2; ++n) put(k, kPayloads[1 + pick(8)]);
    IndexHandle *scan = nullptr;
    ASSERT_EQ(openIndex(ix_.name(), &scan), IX_OK);
    Record r = record(int32Key(0), "");
    for (size_t n = pick(8); n > 0 && getNext(scan, nullptr, &r) == IX_OK; --n) {
    }
    closeIndex(scan);
    std::vector<std::vector<ListedCell>> snapshot;
    for (int32_t k = 0; k < 4; ++k) snapshot.push_back(cells(k));

    TxnHandle *t = begin();
    for (int op = 0; op < 12; ++op) {
      int32_t key = static_cast<int32_t>(pick(4));
      const char *p = kPayloads[pick(9)];
      if (pick(2) == 0)
        put(key, p, t);
      else
        del(key, p, t);  // by prefix; "" removes the whole list
    }
    const uint64_t top = b_->arenaTop;
    ASSERT_EQ(abortTransaction(t), IX_OK);
    EXPECT_EQ(b_->arenaTop, top) << "the abort allocated";
    for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(cells(k), snapshot[k]) << "key " << k;
    EXPECT_EQ(b_->txHead, nullptr);
  }
}

}  // namespace
