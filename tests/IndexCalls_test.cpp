// SPDX-License-Identifier: MIT
// create, drop, openIndex and closeIndex: the life of indexes and handles,
// the names they accept, and drop's refusal while a transaction is
// registered with the index.
//
// Names used here contain "calls-" (or are the empty name) and are dropped
// by the test that created them.
#include <gtest/gtest.h>

#include <atomic>
#include <stdio.h>
#include <string>
#include <thread>
#include <vector>

#include "IndexDictionary.h"
#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// The first payload of key v readable without a transaction, or kMiss.
std::string firstPayload(IndexHandle *h, int32_t v) { return got(h, nullptr, int32Key(v)); }

// Eight creates are refused here, four with the index's own key type and four with another, so the
// name alone decides the refusal. The pool position must not move, and the first index must still
// answer with its record.
TEST(IndexCalls, CreatingATakenNameKeepsTheFirstIndexAndItsRecords) {
  ScopedIndex ix(KEY_INT32, "calls-twice");
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(7), "seven"), IX_OK);
  // Taken after the first index and its record exist, so whatever they used of the pool is already
  // counted.
  uint32_t pos = ixdPoolPosition();
  const double mapped = mappedGiB();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(create(KEY_INT32, "calls-twice"), IX_INDEX_EXISTS);
    EXPECT_EQ(create(KEY_STRING, "calls-twice"), IX_INDEX_EXISTS);
  }
  EXPECT_EQ(ixdPoolPosition(), pos);
  // A negative reading skips the check. An index block is 4 GiB, so even one block left mapped by
  // the eight refused creates would exceed the 2 GiB limit.
  if (mapped >= 0) {
    EXPECT_LT(mappedGiB() - mapped, 2.0) << "the refused creates' blocks were not released";
  }

  IndexHandle *later = nullptr;
  ASSERT_EQ(openIndex("calls-twice", &later), IX_OK);
  EXPECT_EQ(later->index, ix.h->index);
  EXPECT_EQ(later->index->keyType, KEY_INT32);
  EXPECT_EQ(firstPayload(later, 7), "seven");
  EXPECT_EQ(closeIndex(later), IX_OK);
}

TEST(IndexCalls, DropThenCreateGivesANewEmptyIndex) {
  const double mapped = mappedGiB();
  ASSERT_EQ(create(KEY_INT32, "calls-recreate"), IX_OK);
  IndexHandle *h = nullptr;
  ASSERT_EQ(openIndex("calls-recreate", &h), IX_OK);
  for (int32_t v = 0; v < 50; ++v) {
    ASSERT_EQ(ins(h, nullptr, int32Key(v), "old"), IX_OK);
  }
  // The handle is closed before the drop, and h is not used after this.
  ASSERT_EQ(closeIndex(h), IX_OK);
  ASSERT_EQ(drop("calls-recreate"), IX_OK);
  if (mapped >= 0) {
    EXPECT_LT(mappedGiB() - mapped, 2.0) << "drop did not release the block";
  }
  // The two calls report an absent name differently: drop gives IX_FAILURE, openIndex gives
  // IX_NO_INDEX.
  EXPECT_EQ(drop("calls-recreate"), IX_FAILURE);
  IndexHandle *place = nullptr;
  EXPECT_EQ(openIndex("calls-recreate", &place), IX_NO_INDEX);

  // The name comes back with a different key type, so an index kept from before the drop would
  // show up as KEY_INT32.
  ScopedIndex again(KEY_INT64, "calls-recreate");
  EXPECT_EQ(again.h->index->keyType, KEY_INT64);
  // Checked before anything is inserted, so this is the exact arenaTop of a new index. The 50
  // records put in under the same name must have no influence on it.
  EXPECT_EQ(again.h->index->arenaTop, 3265u);
  Record r{};
  EXPECT_EQ(getNext(again.h, nullptr, &r), IX_END);
  // 3 is one of the keys 0 to 49 that the dropped index held, so finding it here would mean that
  // old records had survived.
  r.key.value.int64Value = 3;
  EXPECT_EQ(get(again.h, nullptr, &r), IX_NOT_FOUND);
}

TEST(IndexCalls, TwoHandlesOnOneIndexKeepTheirOwnScanPositions) {
  ScopedIndex ix(KEY_INT32, "calls-handles");
  for (int32_t v = 1; v <= 3; ++v) {
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(v), "p"), IX_OK);
  }
  IndexHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(openIndex("calls-handles", &a), IX_OK);
  ASSERT_EQ(openIndex("calls-handles", &b), IX_OK);
  // Each openIndex call yields a handle of its own, while both handles point at the same index.
  // The scan position therefore has to belong to the handle.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->index, b->index);

  Record r{};
  ASSERT_EQ(getNext(a, nullptr, &r), IX_OK);
  EXPECT_EQ(r.key.value.int32Value, 1);
  ASSERT_EQ(getNext(a, nullptr, &r), IX_OK);
  EXPECT_EQ(r.key.value.int32Value, 2);
  ASSERT_EQ(getNext(b, nullptr, &r), IX_OK);
  EXPECT_EQ(r.key.value.int32Value, 1) << "a's scan moved b's";

  // Closing a must leave b's scan alone: b has returned key 1 so far, so its next record is key 2.
  // The insert that follows shows that b can still write as well.
  EXPECT_EQ(closeIndex(a), IX_OK);
  ASSERT_EQ(getNext(b, nullptr, &r), IX_OK);
  EXPECT_EQ(r.key.value.int32Value, 2);
  EXPECT_EQ(ins(b, nullptr, int32Key(4), "p"), IX_OK);
  EXPECT_EQ(firstPayload(b, 4), "p");
  EXPECT_EQ(closeIndex(b), IX_OK);
}

TEST(IndexCalls, OpenIndexOfAnUnfiledNameLeavesThePlaceAsItWas) {
  int anchor = 0;
  // The address of a local int, which is only compared and not dereferenced. It is neither null
  // nor a real handle, so a refused openIndex that stored anything, even null, would be noticed.
  IndexHandle *const sentinel = reinterpret_cast<IndexHandle *>(&anchor);
  ASSERT_EQ(create(KEY_INT32, "calls-dropped"), IX_OK);
  ASSERT_EQ(drop("calls-dropped"), IX_OK);
  for (const char *n : {"calls-never", "calls-dropped", "calls-neve", "Calls-never"}) {
    IndexHandle *place = sentinel;
    EXPECT_EQ(openIndex(n, &place), IX_NO_INDEX) << n;
    EXPECT_EQ(place, sentinel) << n;
  }
}

TEST(IndexCalls, CloseIndexOfNullIsNoIndex) { EXPECT_EQ(closeIndex(nullptr), IX_NO_INDEX); }

TEST(IndexCalls, EmptyAndFifteenCharacterNamesWork) {
  // The second name has exactly 15 characters, the longest length accepted. The last two have 14
  // and begin with a byte outside printable ASCII. Their literals are split because a hex escape
  // takes in every hex digit after it, so the c and a of "calls" would otherwise become part of
  // the escape.
  for (const char *n : {"", "calls-15-chars!", "\x01" "calls-15-char", "\xff" "calls-15-char"}) {
    SCOPED_TRACE(n);
    ASSERT_LE(strlen(n), 15u);
    ASSERT_EQ(create(KEY_STRING, n), IX_OK);
    EXPECT_EQ(create(KEY_STRING, n), IX_INDEX_EXISTS);
    IndexHandle *h = nullptr;
    ASSERT_EQ(openIndex(n, &h), IX_OK);
    EXPECT_STREQ(h->index->name, n);
    // The key is built from the name, so each pass stores a different key; for the empty name it
    // is just "key of ".
    const Key k = stringKey(std::string("key of ") + n);
    ASSERT_EQ(ins(h, nullptr, k, "payload"), IX_OK);
    EXPECT_EQ(got(h, nullptr, k), "payload");
    EXPECT_EQ(closeIndex(h), IX_OK);
    ASSERT_EQ(drop(n), IX_OK);
    // h still holds the closed handle's address here and serves only as a place to pass; it is not
    // read again.
    EXPECT_EQ(openIndex(n, &h), IX_NO_INDEX);
    EXPECT_EQ(drop(n), IX_FAILURE);
  }
}

// NULL, and names of 16 or more characters: refused by all three calls
// without a node taken, without touching the caller's place, and without
// reaching an index filed under the name's first 15 characters.
TEST(IndexCalls, NullOrOverlongNameIsRefusedAndChangesNothing) {
  ScopedIndex prefix(KEY_INT32, "calls-prefix-15");
  ASSERT_EQ(strlen(prefix.name()), 15u);
  ASSERT_EQ(ins(prefix.h, nullptr, int32Key(1), "still here"), IX_OK);

  // The lengths come to 16, 24, 25 and 200 characters. The first three begin with the filed
  // 15-character name, so a lookup that cut them to 15 characters would reach the prefix index.
  const std::string over16 = std::string(prefix.name()) + "x";
  const std::string over23 = over16 + "-abcdefg";
  const std::string over24 = over23 + "h";
  const std::string over200(200, 'n');
  const char *bad[] = {nullptr, over16.c_str(), over23.c_str(), over24.c_str(), over200.c_str()};
  int anchor = 0;
  IndexHandle *const sentinel = reinterpret_cast<IndexHandle *>(&anchor);
  const uint32_t pos = ixdPoolPosition();
  const double mapped = mappedGiB();
  for (const char *n : bad) {
    // The NULL case needs a label of its own, since there is no string to print for it.
    SCOPED_TRACE(n ? n : "(null)");
    EXPECT_EQ(create(KEY_INT32, n), IX_FAILURE);
    IndexHandle *place = sentinel;
    EXPECT_EQ(openIndex(n, &place), IX_NO_INDEX);
    EXPECT_EQ(place, sentinel);
    EXPECT_EQ(drop(n), IX_FAILURE);
    EXPECT_EQ(ixdPoolPosition(), pos);
  }
  if (mapped >= 0) {
    EXPECT_LT(mappedGiB() - mapped, 2.0) << "a refused create kept a block";
  }
  // The drops above were given names that begin with this one, so the index must still be filed,
  // be the same block and hold its record.
  IndexHandle *h = nullptr;
  ASSERT_EQ(openIndex(prefix.name(), &h), IX_OK);
  EXPECT_EQ(h->index, prefix.h->index);
  EXPECT_EQ(firstPayload(h, 1), "still here");
  EXPECT_EQ(closeIndex(h), IX_OK);
}

TEST(IndexCalls, OpenIndexWithoutAPlaceFails) {
  ScopedIndex ix(KEY_INT32, "calls-noplace");
  // All three calls return IX_FAILURE, whether the name is filed, unfiled or NULL. A missing place
  // thus outranks a bad name, which alone would give IX_NO_INDEX.
  EXPECT_EQ(openIndex("calls-noplace", nullptr), IX_FAILURE);
  EXPECT_EQ(openIndex("calls-unfiled", nullptr), IX_FAILURE);
  EXPECT_EQ(openIndex(nullptr, nullptr), IX_FAILURE);
  EXPECT_EQ(firstPayload(ix.h, 1), kMiss);
}

// An index of a key type outside the three holds no records, but lives,
// opens and drops like any other.
TEST(IndexCalls, IndexOfAnUnknownKeyTypeHoldsNoRecords) {
  for (int32_t type : {3, -1, 1000}) {
    SCOPED_TRACE(type);
    // The same name is used in each pass, so the index must be dropped at the end of one pass
    // before the next can create it.
    ScopedIndex ix(type, "calls-keytype");
    IndexHandle *h = ix.h;
    EXPECT_EQ(h->index->keyType, type);
    EXPECT_EQ(ins(h, nullptr, int32Key(1), "p"), IX_FAILURE);
    // The refusal must be the same inside a transaction. The transaction is used only for an
    // insert and a get, and txHead staying null shows that the refused insert did not register it.
    TxnHandle *txn = begin();
    EXPECT_EQ(ins(h, txn, int32Key(1), "p"), IX_FAILURE);
    EXPECT_EQ(h->index->txHead, nullptr) << "a refused insert registers nothing";
    Record r = record(int32Key(1), "p");
    EXPECT_EQ(get(h, nullptr, &r), IX_NOT_FOUND);
    EXPECT_EQ(get(h, txn, &r), IX_NOT_FOUND);
    EXPECT_EQ(deleteRecord(h, nullptr, &r), IX_NOT_FOUND);
    Record scan{};
    EXPECT_EQ(getNext(h, nullptr, &scan), IX_END);
    EXPECT_EQ(commitTransaction(txn), IX_OK);
  }
}

// ---- drop while a transaction is registered with the index -----------------

// The index holds key 1 -> "base" and key 2 -> "other" before each action.
struct TxnAction {
  // Label for the failure trace, which tells apart the actions run by one loop.
  const char *what;
  // Whether run leaves the transaction registered with the index. The two drop tests split the
  // table on this flag: true means drop must be refused, false means it must succeed.
  bool registers;
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
  // arrives as arguments.
  int32_t (*run)(IndexHandle *h, TxnHandle *txn);
  // The code run must return. It is asserted before the drop, so an action that took another path
  // than its label says stops the test.
  int32_t expected;
};

// The return code does not tell whether an action registers. A deleteRecord that finds nothing
// still does, and so does getNext, while a successful get and a refused insert do not. A row added
// here is run by one of the two drop tests, once with commit and once with abort.
const TxnAction kTxnActions[] = {
    {"insert that adds a payload", true,
     [](IndexHandle *h, TxnHandle *t) { return ins(h, t, int32Key(3), "new"); },
     IX_OK},
    {"insert of a new payload under a listed key", true,
     [](IndexHandle *h, TxnHandle *t) { return ins(h, t, int32Key(1), "second"); },
     IX_OK},
    {"deleteRecord that removes", true,
     [](IndexHandle *h, TxnHandle *t) { Record r = record(int32Key(1), "base"); return deleteRecord(h, t, &r); },
     IX_OK},
    {"deleteRecord of an absent key", true,
     [](IndexHandle *h, TxnHandle *t) { Record r = record(int32Key(99), "x"); return deleteRecord(h, t, &r); },
     IX_NOT_FOUND},
    {"deleteRecord of an absent payload", true,
     [](IndexHandle *h, TxnHandle *t) { Record r = record(int32Key(1), "zzz"); return deleteRecord(h, t, &r); },
     IX_NOT_FOUND},
    {"getNext", true,
     [](IndexHandle *h, TxnHandle *t) { Record r{}; return getNext(h, t, &r); }, IX_OK},
    {"get", false,
     [](IndexHandle *h, TxnHandle *t) { Record r = record(int32Key(1), ""); return get(h, t, &r); }, IX_OK},
    {"get of an absent key", false,
     [](IndexHandle *h, TxnHandle *t) { Record r = record(int32Key(99), ""); return get(h, t, &r); },
     IX_NOT_FOUND},
    {"insert refused as a duplicate", false,
     [](IndexHandle *h, TxnHandle *t) { return ins(h, t, int32Key(1), "base"); },
     IX_DUPLICATE},
    {"insert refused as a prefix of a listed payload", false,
     [](IndexHandle *h, TxnHandle *t) { return ins(h, t, int32Key(2), "oth"); },
     IX_DUPLICATE},
    {"insert of an over-long payload", false,
     [](IndexHandle *h, TxnHandle *t) {
       // Key 3 is not in the base records, so the refusal comes from the 256-character payload and
       // not from a duplicate.
       return ins(h, t, int32Key(3), std::string(256, 'p'));
     },
     IX_FAILURE},
    {"insert of a NULL payload", false,
     [](IndexHandle *h, TxnHandle *t) { Key k = int32Key(3); return insertRecord(h, t, &k, nullptr); },
     IX_FAILURE},
    {"deleteRecord of a NULL record", false,
     [](IndexHandle *h, TxnHandle *t) { return deleteRecord(h, t, nullptr); }, IX_FAILURE},
    {"getNext into a NULL record", false,
     [](IndexHandle *h, TxnHandle *t) { return getNext(h, t, nullptr); }, IX_FAILURE},
};

// Fills without a transaction, so the filling itself registers nothing. A failed ASSERT here
// leaves only this helper; the calling test goes on.
void fillBase(IndexHandle *h) {
  ASSERT_EQ(ins(h, nullptr, int32Key(1), "base"), IX_OK);
  ASSERT_EQ(ins(h, nullptr, int32Key(2), "other"), IX_OK);
}

TEST(IndexCalls, DropIsRefusedWhileATransactionIsRegisteredAndChangesNothing) {
  for (const TxnAction &a : kTxnActions) {
    if (!a.registers) continue;
    // Commit and abort must both end the registration, so each action is run once with either
    // ending on a fresh index.
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(a.what) + (commit ? ", then commit" : ", then abort"));
      ScopedIndex ix(KEY_INT32, "calls-busy");
      fillBase(ix.h);
      TxnHandle *txn = begin();
      ASSERT_EQ(a.run(ix.h, txn), a.expected);

      // The position and the snapshot are taken after the action has run, so any difference found
      // below comes from the refused drops and create, not from the action.
      const uint32_t pos = ixdPoolPosition();
      const BlockSnapshot before = snapshotOf(ix.b);
      EXPECT_EQ(drop("calls-busy"), IX_FAILURE);
      // The second refusal shows that the first one did not clear the registration or unfile the
      // name.
      EXPECT_EQ(drop("calls-busy"), IX_FAILURE);
      EXPECT_EQ(create(KEY_INT32, "calls-busy"), IX_INDEX_EXISTS);
      EXPECT_EQ(ixdPoolPosition(), pos);
      EXPECT_TRUE(sameBlock(before, snapshotOf(ix.b)));
      IndexHandle *again = nullptr;
      ASSERT_EQ(openIndex("calls-busy", &again), IX_OK);
      EXPECT_EQ(again->index, ix.b);
      // Key 2 is checked because no registering action changes it. Key 1 would not do, since one
      // of them deletes its payload.
      EXPECT_EQ(firstPayload(again, 2), "other");
      EXPECT_EQ(closeIndex(again), IX_OK);

      EXPECT_EQ(commit ? commitTransaction(txn) : abortTransaction(txn), IX_OK);
      EXPECT_EQ(firstPayload(ix.h, 2), "other");
      // With the transaction ended, nothing is registered any more and the same drop that failed
      // twice must now succeed.
      ASSERT_EQ(ix.dropNow(), IX_OK);
      IndexHandle *h = nullptr;
      EXPECT_EQ(openIndex("calls-busy", &h), IX_NO_INDEX);
    }
  }
}

// These leave the transaction unregistered, so the index can go while it is
// open; its commit or abort then has nothing of the index to visit.
TEST(IndexCalls, DropSucceedsWhileAnOpenTransactionIsNotRegistered) {
  for (const TxnAction &a : kTxnActions) {
    if (a.registers) continue;
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(a.what) + (commit ? ", then commit" : ", then abort"));
      ASSERT_EQ(create(KEY_INT32, "calls-idle"), IX_OK);
      IndexHandle *h = nullptr;
      ASSERT_EQ(openIndex("calls-idle", &h), IX_OK);
      fillBase(h);
      TxnHandle *txn = begin();
      ASSERT_EQ(a.run(h, txn), a.expected);
      // h is still open when its index is dropped, so an open handle does not hold an index; only
      // a registered transaction does. Closing h afterwards must still return IX_OK.
      EXPECT_EQ(drop("calls-idle"), IX_OK);
      EXPECT_EQ(closeIndex(h), IX_OK);
      EXPECT_EQ(commit ? commitTransaction(txn) : abortTransaction(txn), IX_OK);
      EXPECT_EQ(openIndex("calls-idle", &h), IX_NO_INDEX);
    }
  }
}

TEST(IndexCalls, DropWaitsForEveryRegisteredTransactionOfThatIndexOnly) {
  IndexHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(create(KEY_INT32, "calls-busy-a"), IX_OK);
  ASSERT_EQ(create(KEY_INT32, "calls-busy-b"), IX_OK);
  ASSERT_EQ(openIndex("calls-busy-a", &a), IX_OK);
  ASSERT_EQ(openIndex("calls-busy-b", &b), IX_OK);
  // t1 registers with both indexes and t2 only with a. Ending t1 must therefore free b, while a
  // stays held until t2 ends too.
  TxnHandle *t1 = begin(), *t2 = begin();
  Key k1 = int32Key(1), k2 = int32Key(2);
  ASSERT_EQ(insertRecord(a, t1, &k1, "t1"), IX_OK);
  ASSERT_EQ(insertRecord(a, t2, &k2, "t2"), IX_OK);
  ASSERT_EQ(insertRecord(b, t1, &k1, "t1"), IX_OK);

  EXPECT_EQ(drop("calls-busy-a"), IX_FAILURE);
  EXPECT_EQ(drop("calls-busy-b"), IX_FAILURE);
  ASSERT_EQ(commitTransaction(t1), IX_OK);
  EXPECT_EQ(drop("calls-busy-a"), IX_FAILURE) << "t2 is still registered";
  EXPECT_EQ(firstPayload(a, 1), "t1");
  // t2's insert is not committed, so a read without a transaction must miss it even though t1's
  // record is already visible.
  EXPECT_EQ(firstPayload(a, 2), kMiss);

  // b has no registered transaction left, whatever a has; an open
  // transaction that never touched b does not hold it either.
  EXPECT_EQ(firstPayload(b, 1), "t1");
  EXPECT_EQ(closeIndex(b), IX_OK);
  TxnHandle *t3 = begin();
  EXPECT_EQ(drop("calls-busy-b"), IX_OK);
  EXPECT_EQ(commitTransaction(t3), IX_OK);

  // The abort ends a's last registration and discards key 2, while key 1, committed by t1, stays.
  // Only then can a be dropped.
  ASSERT_EQ(abortTransaction(t2), IX_OK);
  EXPECT_EQ(firstPayload(a, 2), kMiss);
  EXPECT_EQ(firstPayload(a, 1), "t1");
  EXPECT_EQ(closeIndex(a), IX_OK);
  EXPECT_EQ(drop("calls-busy-a"), IX_OK);
}

// ---- threads ---------------------------------------------------------------

// Many threads on the index calls at once: every name is filed by exactly one
// create and removed by exactly one drop, while other threads open, use and
// close handles on indexes that stay filed throughout.
TEST(IndexCalls, ConcurrentIndexCallsFileAndRemoveEachNameOnce) {
  // Each round makes 8 x 40 = 320 create calls, of which exactly 40 may succeed; the same holds
  // for the drops.
  constexpr int kThreads = 8, kNames = 40, kRounds = 5;
  ScopedIndex stable(KEY_INT32, "calls-stable");
  ASSERT_EQ(ins(stable.h, nullptr, int32Key(42), "answer"), IX_OK);

  std::atomic<int> created[kNames], dropped[kNames], unexpected{0};
  for (int round = 0; round < kRounds; ++round) {
    // Resets the counters for each round, before any thread starts. unexpected is not reset, so it
    // adds up over the rounds.
    for (int i = 0; i < kNames; ++i) created[i] = dropped[i] = 0;
    // The longest name, "calls-race-39", has 13 characters and so stays within the limit of 15.
    auto name = [](int i) { return "calls-race-" + std::to_string(i); };
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads run. Everything else is
      // captured by reference and must outlive the threads, which the join below ensures.
      threads.emplace_back([&, t] {
        for (int j = 0; j < kNames; ++j) {
          // Each thread visits all 40 names once but starts at a different one: thread 1 at 5,
          // thread 7 at 35. For thread 3, j = 30 gives (30 + 15) % 40 = 5.
          int i = (j + t * 5) % kNames;
          int32_t rc = create(KEY_INT32, name(i).c_str());
          if (rc == IX_OK)
            ++created[i];
          else if (rc != IX_INDEX_EXISTS)
            ++unexpected;
          IndexHandle *h = nullptr;
          if (openIndex("calls-stable", &h) != IX_OK) {
            // Errors in a thread are counted, not asserted. A return from here would skip the
            // ++arrived below and leave the other threads spinning forever.
            ++unexpected;
            continue;
          }
          Record r = record(int32Key(42), "");
          if (get(h, nullptr, &r) != IX_OK || strcmp(r.payload, "answer") != 0) ++unexpected;
          closeIndex(h);
        }
        // Every create of the round is done before the first drop.
        ++arrived;
        while (arrived.load() < kThreads) std::this_thread::yield();
        for (int j = 0; j < kNames; ++j) {
          // A step of 7 in place of 5 gives the drops another order than the creates, so a thread
          // often removes names that a different thread filed.
          int i = (j + t * 7) % kNames;
          int32_t rc = drop(name(i).c_str());
          if (rc == IX_OK)
            ++dropped[i];
          else if (rc != IX_FAILURE)
            ++unexpected;
        }
      });
    }
    // The counters are read only after every thread has ended. By then all 40 names must be gone
    // again, or the next round's creates would find them taken.
    for (std::thread &th : threads) th.join();
    for (int i = 0; i < kNames; ++i) {
      EXPECT_EQ(created[i].load(), 1) << name(i) << " round " << round;
      EXPECT_EQ(dropped[i].load(), 1) << name(i) << " round " << round;
    }
    EXPECT_EQ(unexpected.load(), 0);
  }
}

// ---- memory of an empty index -------------------------------------------------

// Not under ThreadSanitizer, whose shadow of every touched page inflates the
// figure several times over.
#if defined(__SANITIZE_THREAD__)
#define CALLS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The __has_feature test sits in an #if of its own because a preprocessor that lacks it could not
// parse the call within the same condition as the defined() check.
#define CALLS_UNDER_TSAN 1
#endif
#endif
#if defined(__linux__) && !defined(CALLS_UNDER_TSAN)
// An empty index writes only its header, its first arena bytes and arenaTop;
// the rest of its 4 GiB stays unbacked. The bound is generous: it only
// catches an index whose whole block, or a large part of it, is written.
TEST(IndexCalls, EmptyIndexKeepsLittleMemoryResident) {
  constexpr int kIndexes = 64;
  long before = residentKiB();
  // Without a positive first reading the difference below would mean nothing, so the test stops
  // here.
  ASSERT_GT(before, 0);
  std::vector<std::string> names;
  for (int i = 0; i < kIndexes; ++i) {
    names.push_back("calls-rss-" + std::to_string(i));
    ASSERT_EQ(create(KEY_INT32, names.back().c_str()), IX_OK);
  }
  // Read while all 64 indexes still exist; after the drops their pages would no longer count.
  long after = residentKiB();
  for (const std::string &n : names) EXPECT_EQ(drop(n.c_str()), IX_OK);
  // The division drops the remainder, so the check passes as long as the total growth is below 64
  // x 64 = 4096 KiB. Averaging over many indexes keeps small unrelated growth of the process from
  // deciding the result.
  EXPECT_LT((after - before) / kIndexes, 64) << "KiB resident per empty index";
}
#endif

}  // namespace
