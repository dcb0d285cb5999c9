// SPDX-License-Identifier: MIT
// Transactions from many threads over several indexes at once, with scans
// running beside them. Each writer owns a disjoint set of keys and keeps a
// model of them, so that the final contents of every index are known
// exactly: committed work present, aborted work undone (removed payloads
// back at the tail of their key's list).
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IX_Byte.h"
#include "IndexStore.h"
#include "TXManager.h"

namespace {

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
  Key key;
  memset(&key, 0, sizeof key);
  int64_t v = writer * 100 + k;
  if (k % 3 == 0) v = -v - 1;
  if (kKeyTypes[index] == KEY_INT32)
    key.value.int32Value = static_cast<int32_t>(v);
  else if (kKeyTypes[index] == KEY_INT64)
    key.value.int64Value = v * 1000000007LL;
  else
    snprintf(key.value.stringValue, sizeof key.value.stringValue, "w%d-key%d", writer, k);
  return key;
}

std::string keyText(int index, const Key &key) {
  if (kKeyTypes[index] == KEY_INT32) return std::to_string(key.value.int32Value);
  if (kKeyTypes[index] == KEY_INT64) return std::to_string(key.value.int64Value);
  return key.value.stringValue;
}

// Bytes that order as the index orders its keys: unsigned big-endian for the
// integers, the characters for strings.
std::string orderBytes(int index, const Key &key) {
  std::string out;
  if (kKeyTypes[index] == KEY_STRING) return key.value.stringValue;
  uint64_t v = kKeyTypes[index] == KEY_INT32
                   ? static_cast<uint32_t>(key.value.int32Value)
                   : static_cast<uint64_t>(key.value.int64Value);
  int bytes = kKeyTypes[index] == KEY_INT32 ? 4 : 8;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// Payloads name their key and are all of one shape after the "/", so that
// none begins with another of the same key.
std::string payloadFor(int index, const Key &key, int round, int op) {
  char tail[32];  // room for any int, so the format cannot truncate
  snprintf(tail, sizeof tail, "r%03d-o%02d", round, op);
  return keyText(index, key) + "/" + tail;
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
  int len = ixbKeyLength(b->keyType, &key);
  unsigned char enc[128];
  ixbEncodeKey(b->keyType, &key, static_cast<uint8_t>(len), enc);
  bool justified = false;
  *why = "writer " + std::to_string(tid) + ", cells (creator/stamp):";
  pthread_mutex_lock(&b->lock);
  if (L1Item *leaf = ixbSearchL1Item(b, enc, static_cast<uint8_t>(len))) {
    for (L2Item *c = L2first(b, leaf->bytes); c; c = arenaAt<L2Item>(b, L2next(c))) {
      const char *p = reinterpret_cast<const char *>(arenaPtr(b, L2payloadOff(c)));
      if (!payload.empty() && strncmp(p, payload.c_str(), payload.size()) != 0) continue;
      *why += " " + std::to_string(L2creator(c)) + "/" + std::to_string(L2readStamp(c));
      justified = justified || L2readStamp(c) != L2creator(c);
      if (!payload.empty()) break;
    }
  }
  pthread_mutex_unlock(&b->lock);
  return justified;
}

using Lists = std::vector<std::string>[kIndexes][kKeysPerWriter];

struct WriterResult {
  Lists lists;  // what the writer's keys must hold at the end
  std::vector<std::string> errors;
  int commits = 0, aborts = 0;
};

void runWriter(int w, const std::atomic<bool> *go, WriterResult *out) {
  while (!go->load()) std::this_thread::yield();
  std::mt19937 rng(7919u * static_cast<unsigned>(w) + 1);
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
      Record r;
      memset(&r, 0, sizeof r);
      r.key = key;
      std::string p;  // empty: the whole list
      if (choice < 8) p = list[rng() % list.size()];
      strcpy(r.payload, p.c_str());
      int32_t rc = deleteRecord(h[i], t, &r);
      if (rc == IX_NOT_FOUND) {
        std::string why;
        if (!refusalIsJustified(h[i]->index, key, p, t->tid, &why))
          fail("removal of '" + p + "' under " + keyText(i, key) +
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
          for (const std::string &p : u->payloads)
            if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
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
      std::string order = orderBytes(i, r.key);
      std::string text = keyText(i, r.key);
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
  for (int i = 0; i < kIndexes; ++i) ASSERT_EQ(create(kKeyTypes[i], kNames[i]), IX_OK);

  std::vector<WriterResult> writers(kWriters);
  std::vector<ScannerResult> scanners(kScanners);
  std::atomic<int> writersLeft{kWriters};
  std::atomic<bool> go{false};  // everyone starts together
  std::vector<std::thread> threads;
  for (int s = 0; s < kScanners; ++s)
    threads.emplace_back(runScanner, s, &go, &writersLeft, &scanners[s]);
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([w, &go, &writers, &writersLeft] {
      runWriter(w, &go, &writers[w]);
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
        for (const std::string &p : list) byOrder[orderBytes(i, key)].push_back(keyText(i, key) + "|" + p);
      }
    std::vector<std::string> expected;
    for (auto &kv : byOrder) expected.insert(expected.end(), kv.second.begin(), kv.second.end());

    IndexHandle *h = nullptr;
    ASSERT_EQ(openIndex(kNames[i], &h), IX_OK);
    std::vector<std::string> got;
    Record r;
    while (getNext(h, nullptr, &r) == IX_OK) got.push_back(keyText(i, r.key) + "|" + r.payload);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(h->index->txHead, nullptr);
    EXPECT_TRUE(ixbVerifyTrie(h->index));
    closeIndex(h);
    EXPECT_EQ(drop(kNames[i]), IX_OK);
  }
}

}  // namespace
