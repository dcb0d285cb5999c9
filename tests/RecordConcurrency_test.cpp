// SPDX-License-Identifier: MIT
// insertRecord, get and deleteRecord from many threads at once, each thread
// with its own IndexHandle (and its own TxnHandles), on one index and across
// several. Every thread owns a range of keys and checks their exact contents
// at the end; keys shared by all threads must end up listing exactly the
// payloads the work leaves behind. Meant to run under ThreadSanitizer too.
//
// Payload tags have a fixed width and end in '.', so that no tag begins with
// another: the duplicate rule and removal by prefix then only ever meet the
// tag they were given.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

constexpr int kThreads = 8;

// kind, thread and number in a fixed width: "s3-0042."
std::string tag(char kind, int thread, int n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%c%d-%04d.", kind, thread, n);
  return buf;
}

bool isSettled(IndexBlock *b) {
  pthread_mutex_lock(&b->lock);
  bool ok = b->txHead == nullptr && ixbVerifyTrie(b);
  pthread_mutex_unlock(&b->lock);
  return ok;
}

// ---- one index -----------------------------------------------------------------

constexpr int kOwnKeys = 120;
constexpr int kSharedKeys = 12;
// Above every owned key, so that a scan from here meets shared keys only.
constexpr int32_t kSharedBase = 1 << 30;
constexpr int kScanners = 2;

int32_t ownKey(int t, int i) { return t * 10000 + i; }

// What a worker leaves under its own keys, in list order.
std::vector<std::string> expectedOwn(int t, int i) {
  const std::string a = tag('a', t, i), b = tag('b', t, i);
  const bool committed = i % 3 != 0;
  switch (i % 4) {
    case 0:  // whole list removed within a transaction
      return {};
    case 1:  // "a" removed without one
      return committed ? std::vector<std::string>{b} : std::vector<std::string>{};
    case 2:  // "a" removed by a transaction that aborted: back at its place
      return committed ? std::vector<std::string>{a, b} : std::vector<std::string>{a};
    default:
      return committed ? std::vector<std::string>{a, b} : std::vector<std::string>{a};
  }
}

void workOwnKeys(IndexHandle *h, int t) {
  for (int i = 0; i < kOwnKeys; ++i) {
    const Key k = int32Key(ownKey(t, i));
    const std::string a = tag('a', t, i), b = tag('b', t, i);
    EXPECT_EQ(ins(h, nullptr, k, a), IX_OK) << a;
    EXPECT_EQ(got(h, nullptr, k), a);
    TxnHandle *tx = begin();
    EXPECT_EQ(ins(h, tx, k, b), IX_OK) << b;
    EXPECT_EQ(ins(h, tx, k, b), IX_DUPLICATE) << b;
    EXPECT_EQ(got(h, tx, k), a);
    if (i % 3 != 0)
      EXPECT_EQ(commitTransaction(tx), IX_OK);
    else
      EXPECT_EQ(abortTransaction(tx), IX_OK);

    switch (i % 4) {
      case 0:
        tx = begin();
        EXPECT_EQ(del(h, tx, k, ""), IX_OK) << a;
        EXPECT_EQ(got(h, tx, k), kMiss);
        EXPECT_EQ(commitTransaction(tx), IX_OK);
        break;
      case 1:
        EXPECT_EQ(del(h, nullptr, k, a), IX_OK) << a;
        break;
      case 2:
        tx = begin();
        EXPECT_EQ(del(h, tx, k, a), IX_OK) << a;
        EXPECT_EQ(abortTransaction(tx), IX_OK);
        break;
      default:
        break;
    }
    const std::vector<std::string> want = expectedOwn(t, i);
    EXPECT_EQ(got(h, nullptr, k), want.empty() ? kMiss : want.front()) << a;
  }
}

// On shared keys every thread leaves "s" (plain insert), "c" (committed) and
// "r" (a transactional removal that aborted, or was refused because a scan
// had stamped the payload with a newer number). "x" (aborted), "y" (removed
// by its own transaction) and "d" (removed without one) must be gone.
void workSharedKeys(IndexHandle *h, int t) {
  for (int n = 0; n < kSharedKeys; ++n) {
    const int j = (n + t) % kSharedKeys;  // threads start on different keys
    const Key k = int32Key(kSharedBase + j);
    EXPECT_EQ(ins(h, nullptr, k, tag('s', t, j)), IX_OK);
    EXPECT_EQ(ins(h, nullptr, k, tag('s', t, j)), IX_DUPLICATE);

    TxnHandle *tx = begin();
    EXPECT_EQ(ins(h, tx, k, tag('c', t, j)), IX_OK);
    EXPECT_NE(got(h, tx, k), kMiss);
    EXPECT_EQ(commitTransaction(tx), IX_OK);

    tx = begin();
    EXPECT_EQ(ins(h, tx, k, tag('x', t, j)), IX_OK);
    EXPECT_EQ(abortTransaction(tx), IX_OK);

    tx = begin();
    EXPECT_EQ(ins(h, tx, k, tag('y', t, j)), IX_OK);
    EXPECT_EQ(del(h, tx, k, tag('y', t, j)), IX_OK);  // its own, unseen by others
    EXPECT_EQ(commitTransaction(tx), IX_OK);

    EXPECT_EQ(ins(h, nullptr, k, tag('d', t, j)), IX_OK);
    EXPECT_EQ(del(h, nullptr, k, tag('d', t, j)), IX_OK);

    EXPECT_EQ(ins(h, nullptr, k, tag('r', t, j)), IX_OK);
    tx = begin();
    int32_t rc = del(h, tx, k, tag('r', t, j));
    EXPECT_TRUE(rc == IX_OK || rc == IX_NOT_FOUND) << rc;
    EXPECT_EQ(abortTransaction(tx), IX_OK);
  }
}

// Reads the shared keys over and over without a transaction: everything it
// is handed must be a payload of the key it came with.
void scanSharedKeys(IndexHandle *h) {
  for (int round = 0; round < 40; ++round) {
    Record r = record(int32Key(kSharedBase), "");
    int32_t rc = get(h, nullptr, &r);
    for (int steps = 0; rc != IX_END && steps < 2000; ++steps) {
      if (rc == IX_OK) {
        const int j = r.key.value.int32Value - kSharedBase;
        EXPECT_TRUE(j >= 0 && j < kSharedKeys) << r.key.value.int32Value;
        const std::string p = r.payload;
        EXPECT_EQ(p.size(), 8u) << p;
        // "x" and "y" can show up too: a scan whose cursor rests on a cell
        // that has since been unlinked still examines it, and once its
        // transaction has ended, its creator no longer hides it.
        EXPECT_NE(std::string("scrdxy").find(p[0]), std::string::npos) << p;
        EXPECT_EQ(p.substr(3, 4), tag('s', 0, j).substr(3, 4)) << p << " under " << j;
      } else {
        EXPECT_EQ(rc, IX_NOT_FOUND);
      }
      rc = getNext(h, nullptr, &r);
      EXPECT_NE(rc, IX_FAILURE);
      if (rc == IX_FAILURE) break;
    }
    EXPECT_EQ(rc, IX_END);
  }
}

TEST(RecordConcurrency, ThreadsOnOneIndexLeaveExactlyWhatTheirWorkImplies) {
  ScopedIndex ix(KEY_INT32);
  std::vector<IndexHandle *> handles{ix.h};
  while (handles.size() < kThreads + kScanners) handles.push_back(ix.another());

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([h = handles[t], t] {
      // Half start on their own keys, half on the shared ones.
      if (t % 2) workSharedKeys(h, t);
      workOwnKeys(h, t);
      if (t % 2 == 0) workSharedKeys(h, t);
    });
  for (int s = 0; s < kScanners; ++s)
    threads.emplace_back([h = handles[kThreads + s]] { scanSharedKeys(h); });
  for (std::thread &th : threads) th.join();

  IndexBlock *b = ix.b;
  EXPECT_TRUE(isSettled(b));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kOwnKeys; ++i)
      EXPECT_EQ(listedPayloads(b, int32Key(ownKey(t, i))), expectedOwn(t, i)) << t << " " << i;
  for (int j = 0; j < kSharedKeys; ++j) {
    std::vector<std::string> have = listedPayloads(b, int32Key(kSharedBase + j));
    std::vector<std::string> want;
    for (int t = 0; t < kThreads; ++t)
      for (char kind : {'s', 'c', 'r'}) want.push_back(tag(kind, t, j));
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want) << "shared key " << j;
  }
}

// A get reads without the lock while writers change the index under it. One
// writer moves a key through the versions 1, 2, 3, ... (each inserted before
// the one before it goes, so that the key is never empty and its first
// payload is its oldest version); another inserts and removes keys around it,
// which splits and empties the trie nodes on its path, and compacts the
// index. Every get must find the key with a version no older than the last
// one it saw, and the getNext behind it must go on within the key, at a newer
// version, or past it, never back.
std::string version(int n) {
  char buf[16];
  snprintf(buf, sizeof buf, "v%08d", n);
  return buf;
}

TEST(RecordConcurrency, GetsWithoutTheLockSeeOneStateOfTheIndex) {
  constexpr int64_t kKey = 0x5a5a00;
  constexpr int kVersions = 4000;
  constexpr int kReaders = 3;
  ScopedIndex ix(KEY_INT64);
  ASSERT_EQ(ins(ix.h, nullptr, int64Key(kKey), version(0)), IX_OK);
  std::vector<int64_t> around;
  for (int64_t d = 1; d <= 8; ++d) around.insert(around.end(), {kKey - d, kKey + d});
  for (int bit = 8; bit < 40; bit += 4) around.push_back(kKey ^ (int64_t{1} << bit));

  std::atomic<bool> done{false};
  std::vector<IndexHandle *> handles;
  for (int t = 0; t < kReaders + 1; ++t) handles.push_back(ix.another());
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int n = 1; n <= kVersions; ++n) {
      EXPECT_EQ(ins(ix.h, nullptr, int64Key(kKey), version(n)), IX_OK);
      EXPECT_EQ(del(ix.h, nullptr, int64Key(kKey), version(n - 1)), IX_OK);
    }
    done = true;
  });
  threads.emplace_back([&, h = handles[kReaders]] {
    for (int round = 0; !done.load(); ++round) {
      for (int64_t k : around) {
        EXPECT_EQ(ins(h, nullptr, int64Key(k), "n"), IX_OK);
      }
      for (int64_t k : around) {
        EXPECT_EQ(del(h, nullptr, int64Key(k), "n"), IX_OK);
      }
      if (round % 8 == 0) {
        EXPECT_EQ(compactIndex(ix.name()), IX_OK);
      }
    }
  });
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&, h = handles[t]] {
      std::string last = version(0);
      while (!done.load()) {
        Record r = record(int64Key(kKey), "");
        ASSERT_EQ(get(h, nullptr, &r), IX_OK);
        const std::string seen = r.payload;
        ASSERT_EQ(seen.size(), 9u) << seen;
        ASSERT_GE(seen, last);
        last = seen;
        int32_t rc = getNext(h, nullptr, &r);
        if (rc == IX_END) continue;
        ASSERT_EQ(rc, IX_OK);
        ASSERT_GE(r.key.value.int64Value, kKey);
        if (r.key.value.int64Value == kKey) {
          ASSERT_GT(std::string(r.payload), seen);
        } else {
          ASSERT_STREQ(r.payload, "n");
        }
      }
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(listedPayloads(ix.b, int64Key(kKey)), Strings{version(kVersions)});
  EXPECT_TRUE(isSettled(ix.b));
}

// ---- several indexes -------------------------------------------------------------

constexpr int kIndexes = 4;
constexpr int kRounds = 90;
const int32_t kTypes[kIndexes] = {KEY_INT32, KEY_INT64, KEY_STRING, KEY_STRING};

Key keyIn(int m, int t, int i) {
  switch (kTypes[m]) {
    case KEY_INT32:
      return int32Key(-(t * 10000 + i) - 1);
    case KEY_INT64:
      return int64Key((static_cast<int64_t>(t) << 40) | i);
    default:
      return stringKey("t" + std::to_string(t) + "/" + std::to_string(i));
  }
}
const Key kSharedString = stringKey("shared");

// Round i of thread t, in every index: one transaction inserts the round's
// payload under the round's key in each index and its tag under the shared
// key of index 2; every third round aborts. Every fifth round afterwards, a
// transaction removes the previous round's payloads from all indexes (the
// whole list in even indexes, by payload in odd ones) and aborts every other
// time. Returns, per index, the rounds whose key stays listed.
std::vector<std::set<int>> workAcrossIndexes(IndexHandle *const *h, int t) {
  std::vector<std::set<int>> kept(kIndexes);
  for (int i = 0; i < kRounds; ++i) {
    TxnHandle *tx = begin();
    for (int m = 0; m < kIndexes; ++m)
      EXPECT_EQ(ins(h[m], tx, keyIn(m, t, i), tag('p', t, i)), IX_OK) << m;
    EXPECT_EQ(ins(h[2], tx, kSharedString, tag('v', t, i)), IX_OK);
    for (int m = 0; m < kIndexes; ++m) {
      EXPECT_EQ(got(h[m], tx, keyIn(m, t, i)), tag('p', t, i)) << m;
      EXPECT_EQ(got(h[m], nullptr, keyIn(m, t, i)), kMiss) << m;
    }
    const bool commit = i % 3 != 0;
    if (commit)
      EXPECT_EQ(commitTransaction(tx), IX_OK);
    else
      EXPECT_EQ(abortTransaction(tx), IX_OK);
    for (int m = 0; m < kIndexes; ++m) {
      EXPECT_EQ(got(h[m], nullptr, keyIn(m, t, i)), commit ? tag('p', t, i) : kMiss);
      if (commit) kept[m].insert(i);
    }

    if (i % 5 == 4 && kept[0].count(i - 1)) {
      tx = begin();
      for (int m = 0; m < kIndexes; ++m)
        EXPECT_EQ(del(h[m], tx, keyIn(m, t, i - 1), m % 2 ? tag('p', t, i - 1) : ""),
                  IX_OK)
            << m;
      const bool keep = (i / 5) % 2 == 0;
      if (keep) {
        EXPECT_EQ(abortTransaction(tx), IX_OK);
      } else {
        EXPECT_EQ(commitTransaction(tx), IX_OK);
        for (int m = 0; m < kIndexes; ++m) kept[m].erase(i - 1);
      }
      for (int m = 0; m < kIndexes; ++m)
        EXPECT_EQ(got(h[m], nullptr, keyIn(m, t, i - 1)),
                  keep ? tag('p', t, i - 1) : kMiss);
    }
  }
  return kept;
}

TEST(RecordConcurrency, TransactionsSpanningIndexesCommitAndAbortIndexByIndex) {
  std::vector<std::unique_ptr<ScopedIndex>> indexes;
  for (int m = 0; m < kIndexes; ++m) indexes.emplace_back(new ScopedIndex(kTypes[m]));
  std::vector<std::vector<IndexHandle *>> handles(kThreads);
  for (auto &mine : handles)
    for (int m = 0; m < kIndexes; ++m) mine.push_back(indexes[m]->another());

  std::vector<std::vector<std::set<int>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(
        [&, t] { kept[t] = workAcrossIndexes(handles[t].data(), t); });
  for (std::thread &th : threads) th.join();

  std::vector<IndexBlock *> blocks;
  for (int m = 0; m < kIndexes; ++m) blocks.push_back(indexes[m]->b);
  for (IndexBlock *b : blocks) EXPECT_TRUE(isSettled(b));
  std::vector<std::string> shared;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      for (int m = 0; m < kIndexes; ++m) {
        std::vector<std::string> want;
        if (kept[t][m].count(i)) want.push_back(tag('p', t, i));
        EXPECT_EQ(listedPayloads(blocks[m], keyIn(m, t, i)), want) << m << " " << t << " " << i;
      }
      if (i % 3 != 0) shared.push_back(tag('v', t, i));
    }
  }
  std::vector<std::string> have = listedPayloads(blocks[2], kSharedString);
  std::sort(have.begin(), have.end());
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(have, shared);
  EXPECT_TRUE(listedPayloads(blocks[3], kSharedString).empty());
}

}  // namespace
