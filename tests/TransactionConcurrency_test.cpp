// SPDX-License-Identifier: MIT
// Transactions from many threads over several indexes at once, with scans
// running beside them. Each writer owns a disjoint set of keys and keeps a
// model of them, so that the final contents of every index are known
// exactly: committed work present, aborted work undone (removed payloads
// back at their former place in their key's list).
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

constexpr int kWriters = 8;
constexpr int kScanners = 2;
constexpr int kIndexes = 3;  // one of each key type
constexpr int kKeysPerWriter = 10;
constexpr int kRounds = 300;
constexpr int kMinScans = 6;
const int32_t kKeyTypes[kIndexes] = {KEY_INT32, KEY_INT64, KEY_STRING};
const char *const kNames[kIndexes] = {"tcc-int32", "tcc-int64", "tcc-string"};

// Writer w's key k; some negative, some beyond 32 bits, so that the scans
// cross the sign and byte-order boundaries.
Key keyFor(int index, int writer, int k) {
  int64_t v = writer * 100 + k;
  if (k % 3 == 0) v = -v - 1;
  if (kKeyTypes[index] == KEY_INT32) return int32Key(static_cast<int32_t>(v));
  if (kKeyTypes[index] == KEY_INT64) return int64Key(v * 1000000007LL);
  return stringKey("w" + std::to_string(writer) + "-key" + std::to_string(k));
}

std::string keyTextOf(int index, const Key &key) { return keyText(kKeyTypes[index], key); }

// Payloads name their key and are all of one shape after the "/", so that
// none begins with another of the same key.
std::string payloadFor(int index, const Key &key, int round, int op) {
  char tail[32];  // room for any int, so the format cannot truncate
  snprintf(tail, sizeof tail, "r%03d-o%02d", round, op);
  return keyTextOf(index, key) + "/" + tail;
}

// Whether the refusal of the removal of `payload` (the whole list when
// empty) by a transaction numbered `tid` can be put down to the scans: only
// a scan's continuation stamps a cell with a number other than its creator's,
// and nothing else of this test ever makes one of a writer's own cells
// unwritable for it. The stamp may since have been overwritten by a scan
// numbered below `tid`, so what is checked is that a scan handed the cell
// out at all (a stamp never returns to the creator's number). `why` gets
// the stamps seen, for the failure message.
bool refusalIsJustified(IndexBlock *b, const Key &key, const std::string &payload,
                        uint32_t tid, std::string *why) {
  bool justified = false;
  *why = "writer " + std::to_string(tid) + ", cells (creator/stamp):";
  for (const ListedCell &c : listedCells(b, key)) {
    if (!payload.empty() && c.payload.compare(0, payload.size(), payload) != 0) continue;
    *why += " " + std::to_string(c.creator) + "/" + std::to_string(c.readStamp);
    justified = justified || c.readStamp != c.creator;
    if (!payload.empty()) break;
  }
  return justified;
}

using Lists = std::vector<std::string>[kIndexes][kKeysPerWriter];

struct WriterResult {
  Lists lists;  // what the writer's keys must hold at the end
  std::vector<std::string> errors;
  int commits = 0, aborts = 0;
};

void runWriter(int w, uint32_t seed, const std::atomic<bool> *go, WriterResult *out) {
  while (!go->load()) std::this_thread::yield();
  std::mt19937 rng(seed + 7919u * static_cast<unsigned>(w));
  IndexHandle *h[kIndexes];
  for (int i = 0; i < kIndexes; ++i)
    if (openIndex(kNames[i], &h[i]) != IX_OK) {
      out->errors.push_back("openIndex failed");
      return;
    }
  auto fail = [out](const std::string &what) { out->errors.push_back(what); };

  struct Undo {
    int index, k;
    bool insertion;
    std::vector<std::string> payloads;  // removals: in their former list order
  };
  for (int round = 0; round < kRounds; ++round) {
    TxnHandle *t = nullptr;
    if (beginTransaction(&t) != IX_OK) return fail("beginTransaction failed");
    std::vector<std::string> work[kIndexes][kKeysPerWriter];
    for (int i = 0; i < kIndexes; ++i)
      for (int k = 0; k < kKeysPerWriter; ++k) work[i][k] = out->lists[i][k];
    std::vector<Undo> log;
    std::set<std::string> mine;  // inserted by this transaction

    int ops = 1 + static_cast<int>(rng() % 4);
    for (int op = 0; op < ops; ++op) {
      int i = static_cast<int>(rng() % kIndexes);
      int k = static_cast<int>(rng() % kKeysPerWriter);
      unsigned choice = rng() % 10;
      Key key = keyFor(i, w, k);
      std::vector<std::string> &list = work[i][k];
      if (list.empty() || choice < 5) {
        std::string p = payloadFor(i, key, round, op);
        int32_t rc = insertRecord(h[i], t, &key, p.c_str());
        if (rc != IX_OK) return fail("insert " + p + ": rc " + std::to_string(rc));
        list.push_back(p);
        mine.insert(p);
        log.push_back({i, k, true, {p}});
        continue;
      }
      std::string p;  // empty: the whole list
      if (choice < 8) p = list[rng() % list.size()];
      int32_t rc = del(h[i], t, key, p);
      if (rc == IX_NOT_FOUND) {
        std::string why;
        if (!refusalIsJustified(h[i]->index, key, p, t->tid, &why))
          fail("removal of '" + p + "' under " + keyTextOf(i, key) +
               " refused though no scan was handed it: " + why);
        continue;
      }
      if (rc != IX_OK) return fail("remove: rc " + std::to_string(rc));
      std::vector<std::string> gone;
      if (p.empty()) {
        gone.swap(list);
      } else {
        list.erase(std::find(list.begin(), list.end(), p));
        gone.push_back(p);
      }
      // What the transaction inserted itself goes with its insertion's undo.
      gone.erase(std::remove_if(gone.begin(), gone.end(),
                                [&](const std::string &g) { return mine.count(g) != 0; }),
                 gone.end());
      log.push_back({i, k, false, gone});
    }

    if (rng() % 3 != 0) {
      if (commitTransaction(t) != IX_OK) return fail("commit failed");
      ++out->commits;
    } else {
      if (abortTransaction(t) != IX_OK) return fail("abort failed");
      ++out->aborts;
      for (auto u = log.rbegin(); u != log.rend(); ++u) {
        std::vector<std::string> &list = work[u->index][u->k];
        if (u->insertion) {
          auto at = std::find(list.begin(), list.end(), u->payloads[0]);
          if (at != list.end()) list.erase(at);
        } else {
          // Back at its place: a key's payloads are all this writer's, and
          // their texts sort in the order they were made (round, op).
          for (const std::string &p : u->payloads)
            if (std::find(list.begin(), list.end(), p) == list.end())
              list.insert(std::lower_bound(list.begin(), list.end(), p), p);
        }
      }
    }
    for (int i = 0; i < kIndexes; ++i)
      for (int k = 0; k < kKeysPerWriter; ++k) out->lists[i][k] = work[i][k];
  }
  for (IndexHandle *x : h) closeIndex(x);
}

struct ScannerResult {
  std::vector<std::string> errors;
  int scans = 0;
  long pairs = 0;
};

void runScanner(int s, const std::atomic<bool> *go, const std::atomic<int> *writersLeft,
                ScannerResult *out) {
  while (!go->load()) std::this_thread::yield();
  for (int n = 0; writersLeft->load() > 0 || n < kMinScans; ++n) {
    int i = (n + s) % kIndexes;
    IndexHandle *h = nullptr;
    if (openIndex(kNames[i], &h) != IX_OK) {
      out->errors.push_back("openIndex failed");
      return;
    }
    // Every other scan runs within a transaction, which the scan registers.
    TxnHandle *t = nullptr;
    if (n % 2 == 1 && beginTransaction(&t) != IX_OK) {
      out->errors.push_back("beginTransaction failed");
      return;
    }
    std::string prev;
    bool first = true;
    Record r;
    int32_t rc;
    while ((rc = getNext(h, t, &r)) == IX_OK) {
      ++out->pairs;
      std::string order = orderBytes(kKeyTypes[i], r.key);
      std::string text = keyTextOf(i, r.key);
      if (!first && order < prev)
        out->errors.push_back(std::string(kNames[i]) + ": key " + text + " came after a greater key");
      if (strncmp(r.payload, (text + "/").c_str(), text.size() + 1) != 0)
        out->errors.push_back(std::string(kNames[i]) + ": payload " + r.payload +
                              " reported under key " + text);
      prev = order;
      first = false;
    }
    if (rc != IX_END) out->errors.push_back("scan ended with rc " + std::to_string(rc));
    if (t && ((n / 2) % 2 ? commitTransaction(t) : abortTransaction(t)) != IX_OK)
      out->errors.push_back("ending a scan's transaction failed");
    closeIndex(h);
    ++out->scans;
  }
}

TEST(TransactionConcurrency, ConcurrentTransactionsLeaveExactlyTheirCommittedWork) {
  SCOPED_TRACE(seedNote());
  const uint32_t seed = testSeed();
  std::vector<std::unique_ptr<ScopedIndex>> indexes;
  for (int i = 0; i < kIndexes; ++i) indexes.emplace_back(new ScopedIndex(kKeyTypes[i], kNames[i]));

  std::vector<WriterResult> writers(kWriters);
  std::vector<ScannerResult> scanners(kScanners);
  std::atomic<int> writersLeft{kWriters};
  std::atomic<bool> go{false};  // everyone starts together
  std::vector<std::thread> threads;
  for (int s = 0; s < kScanners; ++s)
    threads.emplace_back(runScanner, s, &go, &writersLeft, &scanners[s]);
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([w, seed, &go, &writers, &writersLeft] {
      runWriter(w, seed, &go, &writers[w]);
      writersLeft.fetch_sub(1);
    });
  go.store(true);
  for (std::thread &th : threads) th.join();

  int commits = 0, aborts = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (const std::string &e : writers[w].errors) ADD_FAILURE() << "writer " << w << ": " << e;
    commits += writers[w].commits;
    aborts += writers[w].aborts;
  }
  for (int s = 0; s < kScanners; ++s) {
    for (const std::string &e : scanners[s].errors) ADD_FAILURE() << "scanner " << s << ": " << e;
    EXPECT_GE(scanners[s].scans, kMinScans);
  }
  EXPECT_GT(commits, 0);
  EXPECT_GT(aborts, 0);

  for (int i = 0; i < kIndexes; ++i) {
    SCOPED_TRACE(kNames[i]);
    // Expected pairs in key order.
    std::map<std::string, std::vector<std::string>> byOrder;
    for (int w = 0; w < kWriters; ++w)
      for (int k = 0; k < kKeysPerWriter; ++k) {
        const std::vector<std::string> &list = writers[w].lists[i][k];
        Key key = keyFor(i, w, k);
        for (const std::string &p : list)
          byOrder[orderBytes(kKeyTypes[i], key)].push_back(keyTextOf(i, key) + "|" + p);
      }
    std::vector<std::string> expected;
    for (auto &kv : byOrder) expected.insert(expected.end(), kv.second.begin(), kv.second.end());

    EXPECT_EQ(scanAll(indexes[i]->b), expected);
    EXPECT_EQ(indexes[i]->b->txHead, nullptr);
    EXPECT_TRUE(ixbVerifyTrie(indexes[i]->b));
    EXPECT_EQ(indexes[i]->dropNow(), IX_OK);
  }
}

}  // namespace
