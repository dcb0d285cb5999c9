// SPDX-License-Identifier: MIT
// stress.cpp - many threads on shared indexes through the public calls, with
// checks that nothing is lost, nothing is seen too early and scans keep the
// key order.
//
// Usage: varnak_stress [--seconds N] [--threads T] [--seed S]
//   --seconds N  total run time (default 5): three fifths in epochs of at
//                most 5 seconds, then a tenth for each of the five races
//                below
//   --threads T  worker threads (default 8, at most 64)
//   --seed S     seed of the workers' random choices (default: from the clock;
//                printed, so that a run can be repeated as far as threads
//                allow)
// Exit code 0 when no check failed; 1 after printing every violation (the
// first 50 in full); 2 for bad arguments.
//
// Each epoch creates three indexes (KEY_INT32, KEY_INT64, KEY_STRING; half of
// the work goes to the first), runs the workers against them until the
// epoch's time is up, verifies the final contents and drops them. Beside the
// workers one thread compacts the shared indexes every 200 microseconds (the
// compaction is refused while a transaction is registered); the workers'
// checks hold through it as they are.
//
// Workers mix, on shared keys (all threads) and private keys (one thread):
// inserts, gets, short scans, removals, and transactions over one to three
// indexes that commit or abort, plus now and then an index of their own that
// they create, use and drop. Payloads record who wrote them and under which
// key:
//
//   tag  thread  serial  seq      keyhash   padding
//   N|C|A  2 hex  8 hex  8 hex    8 hex     'x' * (seq % 23)
//
//   N  written without a transaction
//   C  written by transaction `serial` of `thread`, which is going to commit
//   A  written by a transaction that is going to abort
//
// Every payload is unique and none is a prefix of another (the heads differ
// within their fixed 27 characters), so a removal names exactly one payload.
//
// Why the checks are sound:
//
// 1. Ownership. A worker only removes payloads it wrote itself (whole-list
//    removals only on its private keys). Other workers append and unlink
//    their own cells around them, but the subsequence of one worker's
//    payloads in a key's list changes only through that worker's calls, so
//    the worker can model it exactly: appends at the tail, removals, and for
//    an abort the documented undo, newest first (insertion undone by
//    unlinking the payload, a logged removal by linking the same cell back
//    at its former place, which in a list kept in creation order is the
//    place its creation gives it among the worker's own payloads; removals
//    of the transaction's own payloads are not logged).
//
// 2. Never too early. A reader - with no transaction, or with one that is not
//    the writer - must not see an A payload at all, and must not see a C
//    payload of transaction (t, s) before t has begun to commit s. Before it
//    calls commitTransaction, worker t stores s into commitStarted[t]
//    (release). Commit makes the payloads readable index by index, each under
//    that index's lock, and a reader sees a payload only under the same lock,
//    so the store happens before any read that sees the payload; the reader
//    loads commitStarted[t] (acquire) after its call and finds s or more.
//    Because the commit is not atomic across indexes, this is the only claim
//    made while a commit runs; once commitTransaction has returned, the
//    writer itself reads back one of the keys the transaction wrote (without
//    a transaction) and must find exactly its model there, in every index it
//    picks.
//
//    No worker can make another's uncommitted payload readable by accident:
//    it never removes other workers' payloads, so no abort of its own links
//    back another's cell.
//
// 3. Presence. A worker's committed payloads are readable by every fresh
//    reader (and by its later transactions, whose numbers are larger), so a
//    get of a key that holds one must succeed, and reading a key's whole list
//    must show exactly the modelled subsequence. A removal without a
//    transaction of a payload the model holds must succeed; one within a
//    transaction may be refused (IX_NOT_FOUND) by the writer rule, since
//    scans stamp cells with their readers' numbers, and the model follows
//    the result code (the final check catches a wrong one).
//
// 4. Order. Within one scan, keys never go down: consecutive pairs share a
//    key or the key grows in the library's order (encoded bytes, unsigned).
//    A transaction's first getNext on an index starts over at the smallest
//    key, so the check restarts there.
//
// 5. Key. A payload's keyhash must be the hash of the key it is reported
//    under.
//
// At the end of each epoch one full scan of each index must hold exactly the
// union of the workers' models, in key order and in each worker's list order,
// with no A payload left.
//
// Then five races, each aimed at one ordering a reader without the lock
// relies on or at one call that a host may overlap with a drop, each
// printing what it checked:
//   - first insertions: a writer's transactions each insert a key that is
//     not in the index and abort, while readers get those keys without the
//     lock: no reader may see such a payload;
//   - deep splits: writers insert and remove 127-byte keys that share all
//     but their last byte with a key that is always present, splitting its
//     leaf down the trie, while readers get that key: it is always there;
//   - compactions: back-to-back compactions of an index while more readers
//     than cores get a key and go on with getNext: the get gives the key's
//     first payload and the getNext its second, and the scan goes on
//     through the next keys (their first pairs read without the lock),
//     whatever moved;
//   - closeIndex racing drop: rounds in which one thread closes a handle,
//     another drops the index and a third gets through a second handle and
//     closes it: nothing crashes, each call answers as documented;
//   - growth: an index grows through several arenas while readers get and
//     batch-scan the keys written first and transactions run beside them:
//     every read finds those keys with their payloads, in key order.
#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/Keys.h"
#include "varnak.h"

namespace {

using namespace varnak_test;

constexpr int kMaxThreads = 64;
constexpr int kIndexes = 3;
constexpr uint32_t kSharedKeys = 48;   // ids 0 .. kSharedKeys-1, in every index
constexpr uint32_t kPrivateKeys = 8;   // per thread, after the shared ones
constexpr size_t kModelSoftCap = 600;  // payloads per worker before removals win
constexpr double kEpochSeconds = 5.0;

const char *const kIndexName[kIndexes] = {"stress-i32", "stress-i64", "stress-str"};
const int32_t kIndexType[kIndexes] = {KEY_INT32, KEY_INT64, KEY_STRING};

// ---- violations -------------------------------------------------------------------

std::atomic<uint64_t> gViolations{0};
std::mutex gPrintLock;

void violation(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void violation(const char *fmt, ...) {
  uint64_t n = gViolations.fetch_add(1) + 1;
  if (n > 50) return;
  std::lock_guard<std::mutex> lock(gPrintLock);
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "VIOLATION %" PRIu64 ": ", n);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

// Serial of the newest transaction of each thread whose commit has begun.
std::atomic<uint32_t> gCommitStarted[kMaxThreads];

// ---- keys -----------------------------------------------------------------------------

uint32_t hashOf(const std::string &s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Key `id` of an index type: a few edge values, the rest spread out. String
// keys include the empty string, a 127-character key and its 126-character
// prefix, long shared prefixes and plain digits.
Key makeKey(int32_t type, uint32_t id) {
  Key k;
  if (type == KEY_INT32) {
    static const int32_t kEdge[] = {0, -1, INT32_MIN, INT32_MAX, 1};
    k = int32Key(id < 5 ? kEdge[id] : static_cast<int32_t>(id * 2654435761u));
  } else if (type == KEY_INT64) {
    static const int64_t kEdge[] = {0, -1, INT64_MIN, INT64_MAX, 1};
    k = int64Key(id < 5 ? kEdge[id] : static_cast<int64_t>(id * 0x9E3779B97F4A7C15ull));
  } else {
    std::string s;
    if (id == 0)
      s = "";
    else if (id == 1)
      s = std::string(127, 'z');
    else if (id == 2)
      s = std::string(126, 'z');
    else if (id % 4 == 0)
      s = "k" + std::to_string(id);
    else if (id % 4 == 1)
      s = "common/long/prefix/shared/by/many/keys/" + std::to_string(id);
    else if (id % 4 == 2)
      s = std::to_string(id);
    else
      s = "k" + std::to_string(id) + "/sub";
    k = stringKey(s);
  }
  k.type = -1;  // never read by the library
  return k;
}

struct KeyInfo {
  Key key;
  std::string enc;
  uint32_t hash;
};
// keys[index][id], built before the workers start and read-only afterwards.
std::vector<KeyInfo> gKeys[kIndexes];

void buildKeys(int threads) {
  uint32_t n = kSharedKeys + kPrivateKeys * static_cast<uint32_t>(threads);
  for (int ix = 0; ix < kIndexes; ++ix) {
    gKeys[ix].clear();
    std::set<std::string> seen;
    for (uint32_t id = 0; id < n; ++id) {
      KeyInfo ki;
      ki.key = makeKey(kIndexType[ix], id);
      ki.enc = orderBytes(kIndexType[ix], ki.key);
      ki.hash = hashOf(ki.enc);
      if (!seen.insert(ki.enc).second) {
        fprintf(stderr, "internal: key %u of index %d repeats\n", id, ix);
        exit(2);
      }
      gKeys[ix].push_back(ki);
    }
  }
}

// ---- payloads -------------------------------------------------------------------------

constexpr size_t kHead = 27;

std::string makePayload(char tag, int thread, uint32_t serial, uint32_t seq,
                        uint32_t keyHash) {
  char buf[64];
  snprintf(buf, sizeof buf, "%c%02x%08x%08x%08x", tag, thread, serial, seq, keyHash);
  return std::string(buf) + std::string(seq % 23, 'x');
}

struct Parsed {
  char tag;
  int thread;
  uint32_t serial, seq, keyHash;
};

bool parsePayload(const char *p, Parsed *out) {
  size_t n = strlen(p);
  if (n < kHead || (p[0] != 'N' && p[0] != 'C' && p[0] != 'A')) return false;
  char field[9];
  auto hex = [&](size_t at, size_t len, uint32_t *v) {
    memcpy(field, p + at, len);
    field[len] = 0;
    char *end;
    unsigned long x = strtoul(field, &end, 16);
    *v = static_cast<uint32_t>(x);
    return *end == 0;
  };
  uint32_t t;
  if (!hex(1, 2, &t) || !hex(3, 8, &out->serial) || !hex(11, 8, &out->seq) ||
      !hex(19, 8, &out->keyHash))
    return false;
  for (size_t i = kHead; i < n; ++i)
    if (p[i] != 'x') return false;
  out->tag = p[0];
  out->thread = static_cast<int>(t);
  return out->thread < kMaxThreads;
}

// ---- a worker -------------------------------------------------------------------------

struct Undo {
  int ix;
  uint32_t id;
  std::string payload;
  bool insertion;  // false: a logged removal
};

struct Stats {
  uint64_t ops = 0, commits = 0, aborts = 0, scans = 0, refusedRemovals = 0;
};

class Worker {
 public:
  Worker(int id, uint64_t seed, std::chrono::steady_clock::time_point end)
      : id_(id), rng_(seed), end_(end) {}

  void run() {
    for (int ix = 0; ix < kIndexes; ++ix)
      if (openIndex(kIndexName[ix], &h_[ix]) != IX_OK) {
        violation("thread %d: openIndex(%s) failed", id_, kIndexName[ix]);
        return;
      }
    while (std::chrono::steady_clock::now() < end_) {
      unsigned dice = pick(100);
      if (dice < 10)
        transaction();
      else if (dice < 11)
        privateIndex();
      else
        plainOp();
    }
    for (int ix = 0; ix < kIndexes; ++ix) closeIndex(h_[ix]);
  }

  // This worker's payloads per index: key id -> payloads in list order.
  std::map<uint32_t, std::vector<std::string>> model[kIndexes];
  Stats stats;

 private:
  // Lists are in creation order, and an abort links a removed cell back at
  // the place its creation gives it: among this worker's payloads, the
  // order of their sequence numbers.
  static uint32_t createdAt(const std::string &p) {
    Parsed parsed{};
    parsePayload(p.c_str(), &parsed);
    return parsed.seq;
  }
  static void relink(std::vector<std::string> *list, const std::string &p) {
    auto pos = list->begin();
    while (pos != list->end() && createdAt(*pos) < createdAt(p)) ++pos;
    list->insert(pos, p);
  }

  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  int pickIndex() {
    unsigned d = pick(4);
    return d < 2 ? 0 : static_cast<int>(d) - 1;
  }
  uint32_t pickKey(bool allowPrivate = true) {
    if (allowPrivate && pick(5) == 0) return privateKey(pick(kPrivateKeys));
    return pick(kSharedKeys);
  }
  uint32_t privateKey(unsigned j) const {
    return kSharedKeys + kPrivateKeys * static_cast<uint32_t>(id_) + j;
  }
  bool isPrivate(uint32_t id) const {
    return id >= privateKey(0) && id < privateKey(0) + kPrivateKeys;
  }
  size_t modelSize() const {
    size_t n = 0;
    for (int ix = 0; ix < kIndexes; ++ix)
      for (auto &kv : model[ix]) n += kv.second.size();
    return n;
  }
  // A random (index, key) of the model with a payload, or false.
  bool pickHeld(int *ix, uint32_t *id) {
    for (int tries = 0; tries < 8; ++tries) {
      int i = pickIndex();
      if (model[i].empty()) continue;
      auto it = model[i].begin();
      std::advance(it, pick(static_cast<unsigned>(model[i].size())));
      if (it->second.empty()) continue;
      *ix = i;
      *id = it->first;
      return true;
    }
    return false;
  }
  std::string newPayload(char tag, uint32_t serial, int ix, uint32_t id) {
    return makePayload(tag, id_, serial, ++seq_, gKeys[ix][id].hash);
  }

  // Checks one (key, payload) pair a read returned.
  void checkSeen(int ix, const std::string &enc, const char *payload, bool inTxn,
                 const char *where) {
    Parsed p;
    if (!parsePayload(payload, &p)) {
      violation("thread %d %s on %s: malformed payload \"%s\"", id_, where, kIndexName[ix],
                payload);
      return;
    }
    if (p.keyHash != hashOf(enc)) {
      violation("thread %d %s on %s: payload %s reported under another key", id_, where,
                kIndexName[ix], payload);
      return;
    }
    if (p.tag == 'N') return;
    if (inTxn && p.thread == id_ && p.serial == txnSerial_) {
      if (p.tag != txnTag_) violation("thread %d: own payload %s has a wrong tag", id_, payload);
      return;
    }
    if (p.tag == 'A') {
      violation("thread %d %s on %s (%s): payload %s of a transaction that aborts is visible",
                id_, where, kIndexName[ix], inTxn ? "in a transaction" : "no transaction",
                payload);
      return;
    }
    uint32_t started = gCommitStarted[p.thread].load(std::memory_order_acquire);
    if (started < p.serial)
      violation("thread %d %s on %s (%s): payload %s visible before its commit began", id_,
                where, kIndexName[ix], inTxn ? "in a transaction" : "no transaction",
                payload);
  }

  // ---- plain calls ----

  void plainOp() {
    ++stats.ops;
    unsigned d = pick(100);
    bool crowded = modelSize() > kModelSoftCap;
    unsigned insertShare = crowded ? 15 : 35, removeShare = crowded ? 35 : 12;
    if (d < insertShare) {
      int ix = pickIndex();
      uint32_t id = pickKey();
      std::string p = newPayload('N', 0, ix, id);
      int32_t rc = insertRecord(h_[ix], nullptr, &gKeys[ix][id].key, p.c_str());
      if (rc != IX_OK)
        violation("thread %d: insertRecord of %s on %s gave %d", id_, p.c_str(), kIndexName[ix],
                  rc);
      else
        model[ix][id].push_back(p);
    } else if (d < insertShare + removeShare) {
      int ix;
      uint32_t id;
      if (!pickHeld(&ix, &id)) return;
      std::vector<std::string> &list = model[ix][id];
      size_t at = pick(static_cast<unsigned>(list.size()));
      Record r = record(gKeys[ix][id].key, list[at]);
      int32_t rc = deleteRecord(h_[ix], nullptr, &r);
      if (rc != IX_OK)
        violation("thread %d: deleteRecord of its payload %s on %s gave %d", id_,
                  list[at].c_str(), kIndexName[ix], rc);
      else
        list.erase(list.begin() + static_cast<long>(at));
    } else if (d < 75) {
      int ix = pickIndex();
      uint32_t id = pickKey();
      getAndCheck(ix, id, nullptr);
    } else if (d < 92) {
      scan(pickIndex(), nullptr, 1 + pick(60));
    } else {
      int ix;
      uint32_t id;
      if (pickHeld(&ix, &id)) verifyKey(ix, id, nullptr);
    }
  }

  void getAndCheck(int ix, uint32_t id, TxnHandle *txn) {
    Record r = record(gKeys[ix][id].key, "");
    int32_t rc = get(h_[ix], txn, &r);
    bool held = model[ix].count(id) && !model[ix][id].empty();
    if (rc == IX_OK) {
      checkSeen(ix, gKeys[ix][id].enc, r.payload, txn != nullptr, "get");
    } else if (rc != IX_NOT_FOUND) {
      violation("thread %d: get on %s gave %d", id_, kIndexName[ix], rc);
    } else if (held) {
      violation("thread %d: get on %s found nothing under a key holding its payload %s", id_,
                kIndexName[ix], model[ix][id].front().c_str());
    }
  }

  // A get at a random key, then up to `steps` getNext: keys never go down.
  void scan(int ix, TxnHandle *txn, unsigned steps) {
    ++stats.scans;
    uint32_t id = pickKey();
    Record r = record(gKeys[ix][id].key, "");
    int32_t rc = get(h_[ix], txn, &r);
    if (rc == IX_OK)
      checkSeen(ix, gKeys[ix][id].enc, r.payload, txn != nullptr, "scan get");
    std::string prev = gKeys[ix][id].enc;
    for (unsigned s = 0; s < steps; ++s) {
      if (txn && !registered_[ix]) prev.clear();  // its first getNext starts over
      rc = getNext(h_[ix], txn, &r);
      if (txn) registered_[ix] = true;
      if (rc == IX_END) return;
      if (rc != IX_OK) {
        violation("thread %d: getNext on %s gave %d", id_, kIndexName[ix], rc);
        return;
      }
      std::string enc = orderBytes(kIndexType[ix], r.key);
      if (enc < prev)
        violation("thread %d: scan on %s went back in key order", id_, kIndexName[ix]);
      checkSeen(ix, enc, r.payload, txn != nullptr, "getNext");
      prev = enc;
    }
  }

  // Reads the whole list of a key and compares this worker's payloads in it
  // with the model.
  void verifyKey(int ix, uint32_t id, TxnHandle *txn) {
    const KeyInfo &ki = gKeys[ix][id];
    std::vector<std::string> mine;
    Record r = record(ki.key, "");
    int32_t rc = get(h_[ix], txn, &r);
    while (rc == IX_OK) {
      Parsed p;
      if (parsePayload(r.payload, &p) && p.thread == id_) mine.push_back(r.payload);
      checkSeen(ix, ki.enc, r.payload, txn != nullptr, "verify");
      rc = getNext(h_[ix], txn, &r);
      if (rc == IX_OK && orderBytes(kIndexType[ix], r.key) != ki.enc) break;
    }
    if (rc != IX_OK && rc != IX_END && rc != IX_NOT_FOUND)
      violation("thread %d: reading a key of %s gave %d", id_, kIndexName[ix], rc);
    const std::vector<std::string> &want = model[ix][id];
    if (mine != want)
      violation("thread %d: key of %s holds %zu of its payloads (first %s), model %zu (first %s)",
                id_, kIndexName[ix], mine.size(), mine.empty() ? "-" : mine[0].c_str(),
                want.size(), want.empty() ? "-" : want[0].c_str());
  }

  // ---- transactions ----

  void transaction() {
    TxnHandle *txn = nullptr;
    if (beginTransaction(&txn) != IX_OK) {
      violation("thread %d: beginTransaction failed", id_);
      return;
    }
    txnSerial_ = ++serial_;
    txnTag_ = pick(10) < 7 ? 'C' : 'A';
    for (bool &r : registered_) r = false;
    std::vector<Undo> undo;
    std::set<std::string> own;  // payloads this transaction inserted
    std::vector<std::pair<int, uint32_t>> written;
    unsigned n = 1 + pick(8);
    int ixs[2] = {pickIndex(), pickIndex()};  // one to three indexes in all
    for (unsigned k = 0; k < n; ++k) {
      ++stats.ops;
      int ix = pick(3) == 0 ? pickIndex() : ixs[k % 2];
      unsigned d = pick(100);
      if (d < 40) {
        uint32_t id = pickKey();
        std::string p = newPayload(txnTag_, txnSerial_, ix, id);
        int32_t rc = insertRecord(h_[ix], txn, &gKeys[ix][id].key, p.c_str());
        if (rc != IX_OK) {
          violation("thread %d: insertRecord in a transaction on %s gave %d", id_,
                    kIndexName[ix], rc);
          continue;
        }
        registered_[ix] = true;
        model[ix][id].push_back(p);
        own.insert(p);
        undo.push_back({ix, id, p, true});
        written.emplace_back(ix, id);
      } else if (d < 65) {
        // One of its payloads: committed ones may be refused by the writer
        // rule; its own ones never.
        uint32_t id = pickKey();
        auto it = model[ix].find(id);
        if (it == model[ix].end() || it->second.empty()) continue;
        std::vector<std::string> &list = it->second;
        size_t at = pick(static_cast<unsigned>(list.size()));
        std::string p = list[at];
        Record r = record(gKeys[ix][id].key, p);
        int32_t rc = deleteRecord(h_[ix], txn, &r);
        registered_[ix] = true;
        bool isOwn = own.count(p) != 0;
        if (rc == IX_OK) {
          list.erase(list.begin() + static_cast<long>(at));
          if (!isOwn) undo.push_back({ix, id, p, false});
          written.emplace_back(ix, id);
        } else if (rc == IX_NOT_FOUND && !isOwn) {
          ++stats.refusedRemovals;
        } else {
          violation("thread %d: deleteRecord in a transaction of %s payload %s on %s gave %d",
                    id_, isOwn ? "its own" : "a committed", p.c_str(), kIndexName[ix], rc);
        }
      } else if (d < 72) {
        // The whole list of a private key.
        uint32_t id = privateKey(pick(kPrivateKeys));
        Record r = record(gKeys[ix][id].key, "");
        int32_t rc = deleteRecord(h_[ix], txn, &r);
        registered_[ix] = true;
        std::vector<std::string> &list = model[ix][id];
        if (rc == IX_OK) {
          if (list.empty())
            violation("thread %d: whole-list removal of an empty key on %s succeeded", id_,
                      kIndexName[ix]);
          // Logged last to first, as the library logs them (the undo puts
          // each back at its own place whatever the order).
          for (size_t i = list.size(); i-- > 0;)
            if (!own.count(list[i])) undo.push_back({ix, id, list[i], false});
          list.clear();
          written.emplace_back(ix, id);
        } else if (rc != IX_NOT_FOUND) {
          violation("thread %d: whole-list removal on %s gave %d", id_, kIndexName[ix], rc);
        } else if (list.empty() || !isPrivate(id)) {
          // nothing to remove: as it should be
        } else {
          ++stats.refusedRemovals;
        }
      } else if (d < 82) {
        getAndCheck(ix, pickKey(), txn);
      } else if (d < 94) {
        scan(ix, txn, 1 + pick(30));
      } else if (registered_[ix]) {
        int hix;
        uint32_t id;
        if (pickHeld(&hix, &id) && hix == ix) verifyKey(ix, id, txn);
      }
    }

    if (txnTag_ == 'C') {
      gCommitStarted[id_].store(txnSerial_, std::memory_order_release);
      if (commitTransaction(txn) != IX_OK) violation("thread %d: commit failed", id_);
      ++stats.commits;
    } else {
      if (abortTransaction(txn) != IX_OK) violation("thread %d: abort failed", id_);
      ++stats.aborts;
      for (size_t i = undo.size(); i-- > 0;) {
        std::vector<std::string> &list = model[undo[i].ix][undo[i].id];
        auto it = std::find(list.begin(), list.end(), undo[i].payload);
        if (undo[i].insertion) {
          if (it != list.end()) list.erase(it);
        } else if (it == list.end()) {
          relink(&list, undo[i].payload);
        }
      }
    }
    txnSerial_ = 0;
    // Read back, without a transaction, a key the transaction changed.
    if (!written.empty()) {
      auto w = written[pick(static_cast<unsigned>(written.size()))];
      verifyKey(w.first, w.second, nullptr);
    }
  }

  // ---- an index of its own ----

  void privateIndex() {
    ++stats.ops;
    char name[16];
    snprintf(name, sizeof name, "stress-own%02d", id_);
    int32_t rc = create(KEY_STRING, name);
    if (rc != IX_OK) {
      violation("thread %d: create(%s) gave %d", id_, name, rc);
      return;
    }
    IndexHandle *h = nullptr;
    if (openIndex(name, &h) != IX_OK) {
      violation("thread %d: openIndex(%s) failed", id_, name);
      return;
    }
    unsigned n = 1 + pick(20);
    for (unsigned i = 0; i < n; ++i) {
      Key k = makeKey(KEY_STRING, 3 + i);
      if (insertRecord(h, nullptr, &k, "v") != IX_OK)
        violation("thread %d: insert into its own index failed", id_);
    }
    TxnHandle *txn = nullptr;
    beginTransaction(&txn);
    Key extra = makeKey(KEY_STRING, 1000);
    if (insertRecord(h, txn, &extra, "t") != IX_OK)
      violation("thread %d: transactional insert into its own index failed", id_);
    if (drop(name) != IX_FAILURE)
      violation("thread %d: drop of an index with a registered transaction did not refuse",
                id_);
    abortTransaction(txn);
    Record r;
    unsigned seen = 0;
    while (getNext(h, nullptr, &r) == IX_OK) ++seen;
    if (seen != n) violation("thread %d: its own index holds %u pairs, want %u", id_, seen, n);
    closeIndex(h);
    if (drop(name) != IX_OK) violation("thread %d: drop(%s) failed", id_, name);
  }

  int id_;
  std::mt19937_64 rng_;
  std::chrono::steady_clock::time_point end_;
  IndexHandle *h_[kIndexes] = {};
  uint32_t serial_ = 0, seq_ = 0;
  uint32_t txnSerial_ = 0;  // 0 while no transaction is open
  char txnTag_ = 0;
  bool registered_[kIndexes] = {};
};

// ---- the final check --------------------------------------------------------------------

// One full scan of each index must hold exactly the union of the models.
void verifyEpoch(const std::vector<Worker *> &workers, int threads) {
  for (int ix = 0; ix < kIndexes; ++ix) {
    std::map<std::string, uint32_t> idOf;
    for (uint32_t id = 0; id < gKeys[ix].size(); ++id) idOf[gKeys[ix][id].enc] = id;
    // (thread, key id) -> payloads in scan order
    std::map<std::pair<int, uint32_t>, std::vector<std::string>> seen;
    IndexHandle *h = nullptr;
    if (openIndex(kIndexName[ix], &h) != IX_OK) {
      violation("final: openIndex(%s) failed", kIndexName[ix]);
      continue;
    }
    Record r;
    std::string prev;
    size_t pairs = 0;
    int32_t rc;
    while ((rc = getNext(h, nullptr, &r)) == IX_OK) {
      ++pairs;
      std::string enc = orderBytes(kIndexType[ix], r.key);
      if (enc < prev) violation("final: scan of %s went back in key order", kIndexName[ix]);
      prev = enc;
      Parsed p;
      auto id = idOf.find(enc);
      if (!parsePayload(r.payload, &p) || id == idOf.end() || p.thread >= threads ||
          p.keyHash != hashOf(enc)) {
        violation("final: %s holds a stray pair (payload %s)", kIndexName[ix], r.payload);
        continue;
      }
      if (p.tag == 'A')
        violation("final: %s still holds %s of an aborted transaction", kIndexName[ix],
                  r.payload);
      seen[{p.thread, id->second}].push_back(r.payload);
    }
    if (rc != IX_END) violation("final: scan of %s ended with %d", kIndexName[ix], rc);
    closeIndex(h);
    size_t modelled = 0;
    for (int t = 0; t < threads; ++t)
      for (auto &kv : workers[t]->model[ix]) {
        modelled += kv.second.size();
        auto it = seen.find({t, kv.first});
        static const std::vector<std::string> kNone;
        const std::vector<std::string> &got = it == seen.end() ? kNone : it->second;
        if (got != kv.second)
          violation("final: %s key %u holds %zu payloads of thread %d, its model %zu",
                    kIndexName[ix], kv.first, got.size(), t, kv.second.size());
      }
    if (modelled != pairs)
      violation("final: %s holds %zu pairs, the models %zu", kIndexName[ix], pairs, modelled);
  }
}

bool parseArgs(int argc, char **argv, double *seconds, int *threads, uint64_t *seed,
               bool *seeded) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    char *end;
    const char *v = argv[++i];
    if (a == "--seconds") {
      *seconds = strtod(v, &end);
      if (*end || *seconds < 0) return false;
    } else if (a == "--threads") {
      long t = strtol(v, &end, 10);
      if (*end || t < 1 || t > kMaxThreads) return false;
      *threads = static_cast<int>(t);
    } else if (a == "--seed") {
      *seed = strtoull(v, &end, 10);
      if (*end) return false;
      *seeded = true;
    } else {
      return false;
    }
  }
  return true;
}

// ---- races -----------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Runs `readers` copies of read() and one write() until `end`, each with its
// own number; returns the reads done.
template <typename Read, typename Write>
uint64_t race(int readers, Clock::time_point end, Read read, Write write) {
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> pool;
  for (int r = 0; r < readers; ++r)
    pool.emplace_back([&, r] {
      uint64_t n = 0;
      while (Clock::now() < end) n += read(r);
      reads += n;
    });
  write();
  for (std::thread &t : pool) t.join();
  return reads.load();
}

void raceFirstInsertions(double seconds, int threads) {
  const char *name = "race-first";
  create(KEY_INT32, name);
  IndexHandle *w = nullptr;
  openIndex(name, &w);
  constexpr int kKeys = 16;
  const Clock::time_point end = after(seconds);
  std::atomic<uint64_t> inserted{0};
  const uint64_t reads = race(threads, end, [&](int) {
    IndexHandle *h = nullptr;
    openIndex(name, &h);
    uint64_t n = 0;
    for (int i = 0; i < 256; ++i, ++n) {
      Record r = record(int32Key(i % kKeys), "");
      int32_t rc = get(h, nullptr, &r);
      if (rc == IX_OK)
        violation("first insertions: key %d read as %s before its commit", i % kKeys, r.payload);
      else if (rc != IX_NOT_FOUND)
        violation("first insertions: get gave %d", rc);
    }
    closeIndex(h);
    return n;
  }, [&] {
    for (uint64_t i = 0; Clock::now() < end; ++i) {
      TxnHandle *t = nullptr;
      beginTransaction(&t);
      Key k = int32Key(static_cast<int32_t>(i % kKeys));
      if (insertRecord(w, t, &k, "uncommitted") != IX_OK) violation("first insertions: insert failed");
      abortTransaction(t);
      ++inserted;
    }
  });
  closeIndex(w);
  if (drop(name) != IX_OK) violation("first insertions: drop failed");
  printf("race, first insertions: %" PRIu64 " aborted first insertions beside %" PRIu64
         " gets, none saw one\n", inserted.load(), reads);
}

void raceDeepSplits(double seconds, int threads) {
  const char *name = "race-splits";
  create(KEY_STRING, name);
  IndexHandle *w = nullptr;
  openIndex(name, &w);
  const std::string present(VARNAK_MAX_STRING_KEY, 'p');
  const Key pk = stringKey(present);
  insertRecord(w, nullptr, &pk, "always");
  const Clock::time_point end = after(seconds);
  uint64_t splits = 0;
  const uint64_t reads = race(threads, end, [&](int) {
    IndexHandle *h = nullptr;
    openIndex(name, &h);
    uint64_t n = 0;
    for (int i = 0; i < 256; ++i, ++n) {
      Record r = record(pk, "");
      int32_t rc = get(h, nullptr, &r);
      if (rc != IX_OK || strcmp(r.payload, "always") != 0)
        violation("deep splits: the present key read as %d '%s'", rc, rc == IX_OK ? r.payload : "");
    }
    closeIndex(h);
    return n;
  }, [&] {
    while (Clock::now() < end) {
      // Keys that differ from the present one in the last byte only: each
      // pushes its leaf down to the bottom of the trie, and each removal
      // lifts it no more.
      for (char c : {'a', 'q', 'z', '0'}) {
        std::string s = present;
        s.back() = c;
        Key k = stringKey(s);
        if (insertRecord(w, nullptr, &k, "beside") != IX_OK) violation("deep splits: insert failed");
        ++splits;
      }
      for (char c : {'a', 'q', 'z', '0'}) {
        std::string s = present;
        s.back() = c;
        Record r = record(stringKey(s), "");
        if (deleteRecord(w, nullptr, &r) != IX_OK) violation("deep splits: removal failed");
      }
      // A new index now and then: its first splits are the deepest.
      if (splits % 4096 == 0) compactIndex(name);
    }
  });
  closeIndex(w);
  if (drop(name) != IX_OK) violation("deep splits: drop failed");
  printf("race, deep splits: %" PRIu64 " insertions of 127-byte keys splitting down the trie"
         " beside %" PRIu64 " gets of the key they split from, all found\n", splits, reads);
}

void raceCompactions(double seconds, int threads) {
  const char *name = "race-compact";
  create(KEY_INT32, name);
  IndexHandle *w = nullptr;
  openIndex(name, &w);
  constexpr int kKeys = 64;
  for (int k = 0; k < kKeys; ++k) {
    Key key = int32Key(k);
    insertRecord(w, nullptr, &key, ("a" + std::to_string(k)).c_str());
    insertRecord(w, nullptr, &key, ("b" + std::to_string(k)).c_str());
  }
  const Clock::time_point end = after(seconds);
  std::atomic<uint64_t> compactions{0};
  // A churner gives each compaction records to drop and move.
  std::thread churner([&] {
    IndexHandle *c = nullptr;
    openIndex(name, &c);
    for (int32_t i = 0; Clock::now() < end; ++i) {
      Key k = int32Key(1000 + i % 512);
      insertRecord(c, nullptr, &k, "churn");
      Record r = record(k, "churn");
      deleteRecord(c, nullptr, &r);
    }
    closeIndex(c);
  });
  const int readers = 2 * static_cast<int>(std::thread::hardware_concurrency()) > threads
                          ? 2 * static_cast<int>(std::thread::hardware_concurrency())
                          : threads;
  const uint64_t reads = race(readers, end, [&](int r) {
    IndexHandle *h = nullptr;
    openIndex(name, &h);
    uint64_t n = 0;
    for (int i = 0; i < 64; ++i, ++n) {
      const int k = (i + r) % kKeys;
      Record rec = record(int32Key(k), "");
      int32_t rc = get(h, nullptr, &rec);
      if (rc != IX_OK || rec.payload != "a" + std::to_string(k))
        violation("compactions: get of %d gave %d '%s'", k, rc, rc == IX_OK ? rec.payload : "");
      rc = getNext(h, nullptr, &rec);
      if (rc != IX_OK || rec.key.value.int32Value != k || rec.payload != "b" + std::to_string(k))
        violation("compactions: getNext after the get of %d gave %d (%d, '%s')", k, rc,
                  rec.key.value.int32Value, rc == IX_OK ? rec.payload : "");
      // On through the next keys: each key's first pair comes from the
      // scan's ring, without the lock, the second from its cursor.
      for (int p = 2; p < 8; ++p) {
        const int next = k + p / 2;
        if (next >= kKeys) break;  // the churner's keys follow
        rc = getNext(h, nullptr, &rec);
        const std::string want = (p % 2 == 0 ? "a" : "b") + std::to_string(next);
        if (rc != IX_OK || rec.key.value.int32Value != next || rec.payload != want)
          violation("compactions: the scan from %d gave %d (%d, '%s'), not (%d, '%s')", k, rc,
                    rec.key.value.int32Value, rc == IX_OK ? rec.payload : "", next, want.c_str());
      }
    }
    closeIndex(h);
    return n;
  }, [&] {
    while (Clock::now() < end)
      if (compactIndex(name) == IX_OK) ++compactions;
  });
  churner.join();
  closeIndex(w);
  if (drop(name) != IX_OK) violation("compactions: drop failed");
  printf("race, compactions: %" PRIu64 " back-to-back compactions beside %d readers,"
         " %" PRIu64 " gets each with a scan of up to 7 pairs, all right\n", compactions.load(), readers, reads);
}

// One index grows through several arenas (each growth moves its records)
// while readers get and scan the keys written before, copy batches out, and
// a transaction thread inserts and scans and commits or aborts beside them.
// The writer starts the index over (drop, create) whenever it has grown past
// 64 MiB, so that a long run keeps growing small arenas too.
void raceGrowth(double seconds, int threads) {
  const char *name = "race-grow";
  constexpr int kStable = 256;
  const std::string pad(200, 'g');
  const auto stablePayload = [](int k) { return "s" + std::to_string(k); };
  // The readers hold handles across the writer's drop and create: they
  // reopen after IX_NO_INDEX. `generation` is odd from before the drop to
  // the end of the new index's fill; a reader trusts a failed check only if
  // it read the same even value before it opened the index and after.
  std::atomic<uint32_t> generation{0};
  const auto fill = [&] {
    create(KEY_INT32, name);
    IndexHandle *h = nullptr;
    openIndex(name, &h);
    for (int k = 0; k < kStable; ++k) {
      Key key = int32Key(k);
      insertRecord(h, nullptr, &key, stablePayload(k).c_str());
    }
    closeIndex(h);
  };
  fill();
  const Clock::time_point end = after(seconds);
  std::atomic<uint64_t> growths{0}, restarts{0}, txns{0};
  std::thread txn([&] {
    IndexHandle *h = nullptr;
    for (int32_t n = 0; Clock::now() < end; ++n) {
      if (!h && openIndex(name, &h) != IX_OK) continue;
      TxnHandle *t = nullptr;
      beginTransaction(&t);
      Key key = int32Key(-1 - n % 1000);
      const int32_t rc = insertRecord(h, t, &key, "txn");
      Record r = record(int32Key(0), "");
      getNext(h, t, &r);
      if (n % 2) commitTransaction(t); else abortTransaction(t);
      if (rc == IX_NO_INDEX) {
        closeIndex(h);
        h = nullptr;
      } else if (rc != IX_OK && rc != IX_DUPLICATE) {
        violation("growth: a transaction's insertion gave %d", rc);
      }
      ++txns;
    }
    if (h) closeIndex(h);
  });
  const uint64_t reads = race(threads, end, [&](int r) {
    const uint32_t g = generation.load(std::memory_order_acquire);
    if (g & 1) return uint64_t{0};
    const auto same = [&] { return generation.load(std::memory_order_acquire) == g; };
    IndexHandle *h = nullptr;
    if (openIndex(name, &h) != IX_OK) return uint64_t{0};
    uint64_t n = 0;
    Record batch[16];
    for (int i = 0; i < 64; ++i, ++n) {
      const int k = (i * 31 + r) % kStable;
      Record rec = record(int32Key(k), "");
      int32_t rc = get(h, nullptr, &rec);
      if (rc == IX_NO_INDEX) break;
      if ((rc != IX_OK || rec.payload != stablePayload(k)) && same())
        violation("growth: get of %d gave %d '%s'", k, rc, rc == IX_OK ? rec.payload : "");
      int32_t filled = 0;
      rc = getNextBatch(h, nullptr, batch, 16, &filled);
      if (rc == IX_NO_INDEX) break;
      int32_t last = k;
      for (int32_t j = 0; j < filled; ++j) {
        const int32_t got = batch[j].key.value.int32Value;
        if (got < 0) break;  // the transactions' keys sort after the others
        if (got <= last && same())
          violation("growth: a batch after %d went back from %d to %d", k, last, got);
        if (got < kStable && batch[j].payload != stablePayload(got) && same())
          violation("growth: the batch gave %d '%s'", got, batch[j].payload);
        last = got;
      }
    }
    closeIndex(h);
    return n;
  }, [&] {
    IndexHandle *w = nullptr;
    openIndex(name, &w);
    IndexStats st;
    uint64_t lastTop = 0;
    for (int32_t k = 1000000; Clock::now() < end; ++k) {
      Key key = int32Key(k);
      if (insertRecord(w, nullptr, &key, (std::to_string(k) + pad).c_str()) != IX_OK)
        violation("growth: insertion of %d failed (%d)", k, ixLastFailure());
      if (k % 4096 != 0 || indexStats(name, &st) != IX_OK) continue;
      // A top that crossed a power of two from 256 KiB up is a growth.
      for (uint64_t c = uint64_t{256} << 10; c <= st.bytesMapped; c *= 2)
        if (lastTop < c) ++growths;
      lastTop = st.bytesMapped;
      if (st.bytesMapped < (uint64_t{64} << 20)) continue;
      closeIndex(w);
      generation.fetch_add(1, std::memory_order_acq_rel);
      // Refused while the transaction thread has one registered.
      while (drop(name) == IX_FAILURE) std::this_thread::yield();
      fill();
      generation.fetch_add(1, std::memory_order_release);
      openIndex(name, &w);
      lastTop = 0;
      ++restarts;
    }
    closeIndex(w);
  });
  txn.join();
  if (drop(name) != IX_OK) violation("growth: drop failed");  // no transaction is left
  printf("race, growth: %" PRIu64 " growths (%" PRIu64 " indexes) beside %d readers,"
         " %" PRIu64 " get+batch rounds, %" PRIu64 " transactions, all right\n",
         growths.load(), restarts.load() + 1, threads, reads, txns.load());
}

// Three threads meet at the start of each round (a spinning barrier, so that
// their calls overlap as closely as they can).
class RoundBarrier {
 public:
  explicit RoundBarrier(int n) : n_(n) {}
  void arrive() {
    const uint64_t round = round_.load();
    if (count_.fetch_add(1) + 1 == n_) {
      count_.store(0);
      round_.fetch_add(1);
    } else {
      while (round_.load() == round) {
      }
    }
  }

 private:
  const int n_;
  std::atomic<int> count_{0};
  std::atomic<uint64_t> round_{0};
};

void raceCloseAndDrop(double seconds) {
  const char *name = "race-drop";
  const Clock::time_point end = after(seconds);
  uint64_t rounds = 0, getsAnswered = 0;
  const Key k = int32Key(1);
  IndexHandle *a = nullptr, *b = nullptr;
  std::atomic<bool> stop{false};
  int32_t closed = -1, dropped = -1, got = -1, closedB = -1;
  RoundBarrier start(4), done(4);
  auto loop = [&](const std::function<void()> &call) {
    return std::thread([&, call] {
      for (;;) {
        start.arrive();
        if (stop.load()) return;
        call();
        done.arrive();
      }
    });
  };
  std::thread closer = loop([&] { closed = closeIndex(a); });
  std::thread dropper = loop([&] { dropped = drop(name); });
  std::thread reader = loop([&] {
    Record r = record(k, "");
    got = get(b, nullptr, &r);
    if (got == IX_OK && strcmp(r.payload, "v") != 0) violation("close and drop: get read '%s'", r.payload);
    closedB = closeIndex(b);
  });
  for (;;) {
    const bool last = Clock::now() >= end;
    if (!last) {
      create(KEY_INT32, name);
      openIndex(name, &a);
      openIndex(name, &b);
      insertRecord(a, nullptr, &k, "v");
    } else {
      stop.store(true);
    }
    start.arrive();
    if (last) break;
    done.arrive();
    if (closed != IX_OK || dropped != IX_OK || closedB != IX_OK || (got != IX_OK && got != IX_NO_INDEX))
      violation("close and drop: closeIndex %d, drop %d, get %d, closeIndex %d", closed, dropped, got,
                closedB);
    getsAnswered += got == IX_NO_INDEX;
    ++rounds;
  }
  closer.join();
  dropper.join();
  reader.join();
  printf("race, closeIndex and drop: %" PRIu64 " rounds (%" PRIu64
         " gets answered IX_NO_INDEX), every call as documented\n", rounds, getsAnswered);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 5;
  int threads = 8;
  uint64_t seed = 0;
  bool seeded = false;
  if (!parseArgs(argc, argv, &seconds, &threads, &seed, &seeded)) {
    fprintf(stderr, "usage: %s [--seconds N] [--threads T (1..%d)] [--seed S]\n", argv[0],
            kMaxThreads);
    return 2;
  }
  if (!seeded)
    seed = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
  printf("varnak_stress: %.1f s, %d threads, seed %" PRIu64 "\n", seconds, threads, seed);
  fflush(stdout);

  buildKeys(threads);
  Stats total;
  uint64_t compactions = 0, compactionsRefused = 0;
  int epochs = 0;
  double left = seconds * 0.6;
  do {
    double span = std::min(left, kEpochSeconds);
    left -= span;
    for (int ix = 0; ix < kIndexes; ++ix)
      if (create(kIndexType[ix], kIndexName[ix]) != IX_OK) {
        fprintf(stderr, "cannot create %s\n", kIndexName[ix]);
        return 1;
      }
    auto end = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(span));
    std::vector<Worker *> workers;
    for (int t = 0; t < threads; ++t) {
      gCommitStarted[t].store(0);
      workers.push_back(new Worker(t, seed ^ (0x9E3779B97F4A7C15ull * (t + 1)) ^
                                                       (static_cast<uint64_t>(epochs) << 48),
                                   end));
    }
    std::vector<std::thread> pool;
    for (Worker *w : workers) pool.emplace_back([w] { w->run(); });
    // One more thread compacts the shared indexes now and then, under the
    // workers' feet: a compaction must change nothing they can check.
    std::thread compactor([&end, &compactions, &compactionsRefused] {
      for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
        int32_t rc = compactIndex(kIndexName[i % kIndexes]);
        if (rc == IX_OK)
          ++compactions;
        else if (rc == IX_FAILURE)
          ++compactionsRefused;  // a transaction was registered
        else
          violation("compactIndex(%s) gave %d", kIndexName[i % kIndexes], rc);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    for (std::thread &th : pool) th.join();
    compactor.join();
    verifyEpoch(workers, threads);
    for (Worker *w : workers) {
      total.ops += w->stats.ops;
      total.commits += w->stats.commits;
      total.aborts += w->stats.aborts;
      total.scans += w->stats.scans;
      total.refusedRemovals += w->stats.refusedRemovals;
      delete w;
    }
    for (int ix = 0; ix < kIndexes; ++ix)
      if (drop(kIndexName[ix]) != IX_OK) violation("drop(%s) failed", kIndexName[ix]);
    ++epochs;
  } while (left > 0);

  raceFirstInsertions(seconds * 0.1, threads);
  raceDeepSplits(seconds * 0.1, threads);
  raceCompactions(seconds * 0.1, threads);
  raceCloseAndDrop(seconds * 0.1);
  raceGrowth(seconds * 0.1, threads);

  uint64_t v = gViolations.load();
  printf("%d epoch(s): %" PRIu64 " operations, %" PRIu64 " commits, %" PRIu64
         " aborts, %" PRIu64 " scans, %" PRIu64 " removals refused by the writer rule\n",
         epochs, total.ops, total.commits, total.aborts, total.scans, total.refusedRemovals);
  printf("%" PRIu64 " compactions, %" PRIu64 " refused while a transaction was registered\n",
         compactions, compactionsRefused);
  if (v) {
    printf("FAILED: %" PRIu64 " violation(s)\n", v);
    return 1;
  }
  printf("no violations\n");
  return 0;
}
