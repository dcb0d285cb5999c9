// SPDX-License-Identifier: MIT
// workloads.cpp - the keys the systems are given and the workloads they run,
// the same code for every system, through the adapter interface of
// adapter.h. Each workload emits its figures as Rows (harness.h); the
// runner decides which process runs which phase.
//
// Keys: KEY_INT64 keys are distinct random 64-bit values; KEY_STRING keys are
// distinct random strings of 16 to 64 characters. One 16-byte payload per
// key. Absent keys are drawn the same way and never collide with present
// ones.
//
// Scenarios, per key type (N = --n, default 1,000,000):
//   load          N inserts outside a transaction, into a new index
//   mem           resident-set growth over the load, per record
//   get_present   N gets of present keys, in random order
//   get_absent    N gets of absent keys
//   scan_full     one scan of all pairs in key order (pairs per second)
//   scan_short    seek to a random present key, then the next 10 pairs
//                 (queries per second)
//   get_compacted, scan_full_compacted, scan_short_compacted  the same
//                 gets and scans after the store compacted itself
//                 (libvarnak's compactIndex; a no-op for the others)
//   mix_1t        transactions on one thread on the loaded index: 4 gets,
//                 2 inserts of new keys, 1 delete, 1 scan of 5 pairs (seek
//                 and 4 nexts); 90% commit, 10% abort (transactions per
//                 second); a transaction refused for a conflict is aborted
//                 and run again, and counted as a retry
//   delete_half   deletes of half of the loaded keys, in random order
//   scan_after_delete  a scan of what is left (a correctness check)
//   mix_shared_T  the same mix on T threads (--threads, default 1,2,4,8),
//                 all on one shared index preloaded with --mix-n keys, for
//                 --mix-secs seconds or --mix-txns transactions per thread,
//                 whichever ends first
//   mix_perindex_T  the same with one such index per thread
//   readmostly_T  on one shared index preloaded with --mix-n keys, T threads
//                 doing single operations outside transactions: 90% gets of
//                 present keys, 5% inserts of new keys, 5% deletes of the
//                 keys the thread inserted (operations per second)
//   scale_get_N, scale_scan_N  gets and full scans at each N of --scale
//                 (default 10^4, 10^5, 10^6, 10^7)
//   floor         one dependent random memory access: a pointer chase over
//                 a buffer far larger than the last-level cache (4 KiB
//                 pages, as the systems use; 2 MiB pages shown too),
//                 measured at the start of every repetition; each get is
//                 also given as a multiple of the floor of its repetition
// Every workload prints a checksum of what it read (payloads, keys, counts).
// On one thread the workloads are deterministic, so every system must print
// the same checksum in every repetition; the results page lists any
// disagreement.
//
// Set-up (key generation, preloads of the concurrent and scaling runs,
// query lists) is never timed. Preloads may group inserts into large
// transactions (Store::setupBatch); the timed load never does.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "harness.h"

namespace vb {
namespace {

// ---- keys and queries --------------------------------------------------------------

const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

uint64_t intKey(uint64_t id, uint64_t seed) { return mix64(id + seed * 0x632be59bd9b4e019ull); }

}  // namespace

KeyPool makePool(KeyKind kind, uint64_t base, size_t count, uint64_t seed) {
  KeyPool p;
  p.kind = kind;
  p.base = base;
  p.count = count;
  if (kind == kInt64) {
    p.ints.resize(count);
    for (size_t i = 0; i < count; ++i) p.ints[i] = intKey(base + i, seed);
    return p;
  }
  p.off.resize(count);
  p.len.resize(count);
  p.chars.reserve(count * 41);
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    Rng r(mix64((base + i) ^ (seed << 1)));
    uint32_t n = 16 + static_cast<uint32_t>(r.below(49));
    p.off[i] = p.chars.size();
    p.len[i] = static_cast<uint8_t>(n);
    for (uint32_t k = 0; k < n - 11; ++k) p.chars.push_back(kAlnum[r.below(62)]);
    uint64_t v = intKey(base + i, seed);
    for (int k = 0; k < 11; ++k) {
      p.chars.push_back(kAlnum[v % 62]);
      v /= 62;
    }
    p.chars.push_back(0);
    total += n;
  }
  p.meanLen = count ? static_cast<double>(total) / count : 0;
  return p;
}


namespace {

// Keys to look up, copied in lookup order so that reading them is a
// sequential stream, the same for every system.
struct Queries {
  KeyKind kind = kInt64;
  std::vector<uint64_t> ints;
  std::vector<char> chars;
  std::vector<uint32_t> off;
  std::vector<uint8_t> len;
  std::vector<uint64_t> ids;  // payload ids
  size_t size() const { return ids.size(); }
  KeyRef at(size_t j) const {
    if (kind == kInt64) return KeyRef{ints[j], nullptr, 0};
    return KeyRef{0, chars.data() + off[j], len[j]};
  }
};

Queries queriesFor(const KeyPool &pool, const std::vector<uint32_t> &idx) {
  Queries q;
  q.kind = pool.kind;
  q.ids.resize(idx.size());
  if (pool.kind == kInt64) q.ints.resize(idx.size());
  else {
    q.off.resize(idx.size());
    q.len.resize(idx.size());
  }
  for (size_t j = 0; j < idx.size(); ++j) {
    size_t i = idx[j];
    q.ids[j] = pool.base + i;
    if (pool.kind == kInt64) {
      q.ints[j] = pool.ints[i];
    } else {
      q.off[j] = static_cast<uint32_t>(q.chars.size());
      q.len[j] = pool.len[i];
      const char *s = pool.chars.data() + pool.off[i];
      q.chars.insert(q.chars.end(), s, s + pool.len[i] + 1);
    }
  }
  return q;
}

// `count` indices below n: a random permutation prefix when count <= n,
// else drawn with replacement.
std::vector<uint32_t> randomIndices(size_t n, size_t count, uint64_t seed) {
  Rng r(seed);
  std::vector<uint32_t> idx;
  if (count <= n) {
    std::vector<uint32_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = static_cast<uint32_t>(i);
    for (size_t i = 0; i < count; ++i) std::swap(all[i], all[i + r.below(n - i)]);
    all.resize(count);
    return all;
  }
  idx.resize(count);
  for (auto &v : idx) v = static_cast<uint32_t>(r.below(n));
  return idx;
}
// ---- the workloads ------------------------------------------------------------------------

// Untimed set-up load of the first n keys of the pool.
void setupLoad(Store &st, Session &s, const KeyPool &pool, size_t n) {
  const size_t batch = st.setupBatch();
  char pay[17];
  for (size_t i = 0; i < n; ++i) {
    if (batch && i % batch == 0) s.begin();
    makePayload(pool.base + i, pay);
    s.insert(pool.at(i), pay, 16);
    if (batch && (i % batch == batch - 1 || i + 1 == n)) {
      if (s.commit() != kOk) {
        fprintf(stderr, "set-up load: a batch failed to commit\n");
        _exit(5);
      }
    }
  }
}

struct MixStats {
  uint64_t txns = 0, commits = 0, aborts = 0, retries = 0, giveups = 0, checksum = 0;
  uint64_t wraps = 0;
  void add(const MixStats &o) {
    txns += o.txns;
    commits += o.commits;
    aborts += o.aborts;
    retries += o.retries;
    giveups += o.giveups;
    checksum += o.checksum;
    wraps += o.wraps;
  }
};

// Runs setup(t) on `threads` threads, then, once all are ready, body(t) on
// all of them at once; *deadline is set to the start plus `secs` before they
// are released. Returns the time from the start to the last thread's end.
template <typename Setup, typename Body>
double timeTogether(int threads, double secs, double *deadline, Setup setup, Body body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> ends(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      setup(t);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(t);
      ends[t] = now();
    });
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double t0 = now();
  *deadline = t0 + secs;
  go.store(true, std::memory_order_release);
  for (auto &th : pool) th.join();
  double end = t0;
  for (double e : ends) end = std::max(end, e);
  return end - t0;
}

void reportWraps(const MixStats &all) {
  if (all.wraps)
    fprintf(stderr, "note: the insert pool was reused %llu times\n",
            static_cast<unsigned long long>(all.wraps));
}

// One transaction of the mix; rerun after a conflict with the same choices.
// Keys read, removed and sought are among the first np present keys; new
// keys come from the pool range [pos, end).
void mixTxn(Session &s, Rng &rng, const KeyPool &present, size_t np, const KeyPool &fresh,
            size_t &pos, size_t begin, size_t end, MixStats &st) {
  const Rng saved = rng;
  const size_t savedPos = pos;
  Pair pair;
  char pay[17];
  for (int attempt = 0; attempt < 1000; ++attempt) {
    rng = saved;
    pos = savedPos;
    uint64_t ck = 0;
    Rc rc = s.begin();
    for (int g = 0; g < 4 && rc != kRetry; ++g) {
      rc = s.get(present.at(rng.below(np)), &pair);
      if (rc == kOk) ck = fold(ck, hashBytes(pair.p, pair.plen));
    }
    for (int w = 0; w < 2 && rc != kRetry; ++w) {
      if (pos == end) {
        pos = begin;  // the pool ran out: reuse it (counted)
        ++st.wraps;
      }
      size_t i = pos++;
      makePayload(fresh.base + i, pay);
      rc = s.insert(fresh.at(i), pay, 16);
      ck = fold(ck, rc == kOk ? 1 : 2);
    }
    if (rc != kRetry) {
      size_t i = rng.below(np);
      makePayload(present.base + i, pay);
      rc = s.remove(present.at(i), pay, 16);
      if (rc != kRetry) ck = fold(ck, rc == kOk ? 3 : 4);
    }
    if (rc != kRetry) {
      rc = s.seek(present.at(rng.below(np)), &pair);
      for (int k = 0; k < 5 && rc == kOk; ++k) {
        ck = fold(ck, (pair.plen ? hashBytes(pair.p, pair.plen) : 0) ^
                          (present.kind == kInt64 ? pair.i : hashBytes(pair.k, pair.klen)));
        if (k < 4) rc = s.next(&pair);
      }
      if (rc == kMiss) rc = kOk;  // the scan ran off the end
      s.endScan();
    }
    if (rc == kRetry) {
      s.abort();
      ++st.retries;
      continue;
    }
    const bool commit = rng.below(10) != 0;
    if (commit) {
      if (s.commit() == kRetry) {
        ++st.retries;
        continue;
      }
      ++st.commits;
    } else {
      s.abort();
      ++st.aborts;
    }
    ++st.txns;
    st.checksum = fold(st.checksum, ck ^ (commit ? 5 : 6));
    return;
  }
  ++st.giveups;
}

// `txns` transactions, or fewer when `until` (a now() value, 0: none) comes
// first.
MixStats mixLoop(Session &s, const KeyPool &present, size_t np, const KeyPool &fresh,
                 size_t begin, size_t end, uint64_t seed, uint64_t txns, double until = 0) {
  MixStats st;
  Rng rng(seed);
  size_t pos = begin;
  for (uint64_t t = 0; t < txns; ++t) {
    if (until > 0 && t % 32 == 0 && now() >= until) break;
    mixTxn(s, rng, present, np, fresh, pos, begin, end, st);
  }
  return st;
}

struct Context {
  const Options &o;
  const System &sys;
  KeyKind kind;
  const Pools &pools;
  Row row(const char *workload, uint64_t n, int threads = 1) const {
    Row r;
    r.kind = kindName(kind);
    r.system = sys.name;
    r.workload = workload;
    r.n = n;
    r.threads = threads;
    return r;
  }
};

uint64_t checksumPair(KeyKind kind, const Pair &p) {
  uint64_t k = kind == kInt64 ? p.i : hashBytes(p.k, p.klen);
  return k * 31 + hashBytes(p.p, p.plen);
}

Row timeGets(const Context &c, Session &s, const Queries &q, const char *name, uint64_t n) {
  Pair pair;
  uint64_t ck = 0, miss = 0;
  double t0 = now();
  for (size_t j = 0; j < q.size(); ++j) {
    if (s.get(q.at(j), &pair) == kOk)
      ck = fold(ck, hashBytes(pair.p, pair.plen));
    else
      ++miss;
  }
  Row r = c.row(name, n);
  r.secs = now() - t0;
  r.ops = q.size();
  r.checksum = fold(ck, miss);
  r.misses = miss;
  return r;
}

// Full scans until `pairs` pairs are read (0: one full scan): repeated when
// the index holds fewer, stopped early (the first `pairs` in key order) when
// it holds more.
Row timeFullScans(const Context &c, Session &s, uint64_t minPairs, const char *name, uint64_t n) {
  Pair pair;
  uint64_t ck = 0, pairs = 0;
  const uint64_t cap = minPairs ? minPairs : ~uint64_t{0};
  double t0 = now();
  do {
    uint64_t one = 0;
    uint64_t ck1 = 0;
    for (Rc rc = s.first(&pair); rc == kOk && pairs + one < cap; rc = s.next(&pair)) {
      ck1 = fold(ck1, checksumPair(c.kind, pair));
      ++one;
    }
    s.endScan();
    pairs += one;
    ck = fold(ck1, one);  // every repetition reads the same
    if (one == 0) break;
  } while (pairs < minPairs);
  Row r = c.row(name, n);
  r.secs = now() - t0;
  r.ops = pairs;
  r.checksum = ck;
  return r;
}

void phaseMain(const Context &c) {
  const Options &o = c.o;
  const KeyPool &present = c.pools.present;
  const KeyPool &absent = c.pools.absent;
  const size_t n = o.n;
  StoreSizing sz{n + 2 * o.mix1Txns + 1000, present.meanLen};
  const long rss0 = rssBytes();
  std::unique_ptr<Store> store = c.sys.open(c.kind, sz);
  std::unique_ptr<Session> s = store->session();
  char pay[17];
  Pair pair;

  {  // load
    uint64_t ok = 0;
    double t0 = now();
    for (size_t i = 0; i < n; ++i) {
      makePayload(present.base + i, pay);
      ok += s->insert(present.at(i), pay, 16) == kOk;
    }
    Row r = c.row("load", n);
    r.secs = now() - t0;
    r.ops = n;
    r.checksum = ok;
    r.misses = n - ok;
    const long rss1 = rssBytes();
    emit(r);
    Row m = c.row("mem", n);
    m.value = static_cast<double>(rss1 - rss0) / n;
    emit(m);
  }
  Row get, scan;
  if (o.wants("get_present")) {
    Queries q = queriesFor(present, randomIndices(n, n, o.seed + 1));
    get = timeGets(c, *s, q, "get_present", n);
    emit(get);
  }
  if (o.wants("get_absent")) {
    std::vector<uint32_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
    Queries qa = queriesFor(absent, idx);
    emit(timeGets(c, *s, qa, "get_absent", n));
  }
  if (o.wants("scan_full")) {
    scan = timeFullScans(c, *s, 0, "scan_full", n);
    emit(scan);
  }
  auto shortScans = [&](const char *name) {
    Queries qr = queriesFor(present, randomIndices(n, o.rangeOps, o.seed + 2));
    uint64_t ck = 0, pairs = 0;
    double t0 = now();
    for (size_t j = 0; j < qr.size(); ++j) {
      Rc rc = s->seek(qr.at(j), &pair);
      for (int k = 0; k <= 10 && rc == kOk; ++k) {
        ck = fold(ck, checksumPair(c.kind, pair));
        ++pairs;
        if (k < 10) rc = s->next(&pair);
      }
      s->endScan();
    }
    Row r = c.row(name, n);
    r.secs = now() - t0;
    r.ops = qr.size();
    r.checksum = fold(ck, pairs);
    r.value = static_cast<double>(pairs);
    return r;
  };
  if (o.wants("scan_short")) emit(shortScans("scan_short"));
  // The same reads once the store has laid itself out in key order (for
  // libvarnak after compactIndex; the others need no such step).
  if (o.wants("compacted")) {
    store->compact();
    Queries q = queriesFor(present, randomIndices(n, n, o.seed + 1));
    emit(timeGets(c, *s, q, "get_compacted", n));
    emit(timeFullScans(c, *s, 0, "scan_full_compacted", n));
    emit(shortScans("scan_short_compacted"));
  }
  for (uint64_t sn : o.scale) {
    // This load is the scaling point at n.
    if (sn != n || !o.phases.count("scale") || !o.workloads.empty()) continue;
    Row g = get;
    g.workload = "scale_get";
    emit(g);
    Row sc = scan;
    sc.workload = "scale_scan";
    emit(sc);
  }
  if (o.wants("mix_1t")) {
    double t0 = now();
    MixStats st = mixLoop(*s, present, n, absent, 0, absent.count, o.seed + 3, o.mix1Txns);
    Row r = c.row("mix_1t", n);
    r.secs = now() - t0;
    r.ops = st.txns;
    r.checksum = st.checksum;
    r.retries = st.retries;
    r.misses = st.giveups;
    emit(r);
  }
  if (o.wants("delete_half")) {
    std::vector<uint32_t> idx = randomIndices(n / 2, n / 2, o.seed + 4);
    for (auto &v : idx) v *= 2;
    Queries qd = queriesFor(present, idx);
    uint64_t ck = 0, ok = 0;
    double t0 = now();
    for (size_t j = 0; j < qd.size(); ++j) {
      makePayload(qd.ids[j], pay);
      if (s->remove(qd.at(j), pay, 16) == kOk) {
        ++ok;
        ck = fold(ck, qd.ids[j]);
      }
    }
    Row r = c.row("delete_half", n);
    r.secs = now() - t0;
    r.ops = qd.size();
    r.checksum = fold(ck, ok);
    r.misses = qd.size() - ok;
    emit(r);
  }
  if (o.wants("delete_half")) emit(timeFullScans(c, *s, 0, "scan_after_delete", n));
  s.reset();
  store.reset();
}

Row runMixThreads(const Context &c, int threads, bool shared) {
  const Options &o = c.o;
  const KeyPool &present = c.pools.present;
  const KeyPool &fresh = c.pools.absent;
  const size_t np = o.mixN;
  const size_t part = fresh.count / static_cast<size_t>(maxThreads(o));
  StoreSizing sz{np + 2 * o.mixTxns * (shared ? threads : 1) + 1000, present.meanLen};
  std::vector<std::unique_ptr<Store>> stores(shared ? 1 : threads);
  std::vector<std::unique_ptr<Session>> sessions(threads);
  if (shared) {
    stores[0] = c.sys.open(c.kind, sz);
    {
      std::unique_ptr<Session> s0 = stores[0]->session();
      setupLoad(*stores[0], *s0, present, np);
    }
    for (auto &s : sessions) s = stores[0]->session();
  }
  double deadline = 0;  // written before the threads start
  std::vector<MixStats> stats(threads);
  const double secs = timeTogether(
      threads, o.mixSecs, &deadline,
      [&](int t) {
        if (shared) return;
        stores[t] = c.sys.open(c.kind, sz);
        sessions[t] = stores[t]->session();
        setupLoad(*stores[t], *sessions[t], present, np);
      },
      [&](int t) {
        stats[t] = mixLoop(*sessions[t], present, np, fresh, t * part, (t + 1) * part,
                           o.seed + 100 + t, o.mixTxns, deadline);
      });
  MixStats all;
  for (const MixStats &st : stats) all.add(st);
  sessions.clear();
  stores.clear();
  Row r = c.row(shared ? "mix_shared" : "mix_perindex", np, threads);
  r.secs = secs;
  r.ops = all.txns;
  r.checksum = all.checksum;
  r.retries = all.retries;
  r.misses = all.giveups;
  reportWraps(all);
  return r;
}

// One thread's share of the read-mostly mix: `ops` operations or until
// `until`. Deletes take back the thread's own insertions, oldest first, so
// that the index keeps its size.
MixStats readMostlyLoop(Session &s, const KeyPool &present, size_t np, const KeyPool &fresh,
                        size_t begin, size_t end, uint64_t seed, uint64_t ops, double until) {
  MixStats st;
  Rng rng(seed);
  Pair pair;
  char pay[17];
  size_t inserted = begin, removed = begin;
  for (uint64_t n = 0; n < ops; ++n) {
    if (n % 256 == 0 && now() >= until) break;
    const uint32_t d = static_cast<uint32_t>(rng.below(100));
    if (d < 90 || (d >= 95 && removed == inserted)) {
      if (s.get(present.at(rng.below(np)), &pair) == kOk)
        st.checksum = fold(st.checksum, hashBytes(pair.p, pair.plen));
    } else if (d < 95) {
      if (inserted == end) {
        ++st.wraps;
        continue;
      }
      makePayload(fresh.base + inserted, pay);
      st.checksum = fold(st.checksum, s.insert(fresh.at(inserted), pay, 16) == kOk ? 1 : 2);
      ++inserted;
    } else {
      makePayload(fresh.base + removed, pay);
      st.checksum = fold(st.checksum, s.remove(fresh.at(removed), pay, 16) == kOk ? 3 : 4);
      ++removed;
    }
    ++st.txns;
  }
  return st;
}

Row runReadMostly(const Context &c, int threads) {
  const Options &o = c.o;
  const KeyPool &present = c.pools.present;
  const KeyPool &fresh = c.pools.absent;
  const size_t np = o.mixN;
  const size_t part = fresh.count / static_cast<size_t>(maxThreads(o));
  StoreSizing sz{np + part + 1000, present.meanLen};
  std::unique_ptr<Store> store = c.sys.open(c.kind, sz);
  {
    std::unique_ptr<Session> s0 = store->session();
    setupLoad(*store, *s0, present, np);
  }
  std::vector<std::unique_ptr<Session>> sessions(threads);
  for (auto &s : sessions) s = store->session();
  double deadline = 0;  // written before the threads start
  std::vector<MixStats> stats(threads);
  const double secs = timeTogether(
      threads, o.mixSecs, &deadline, [](int) {},
      [&](int t) {
        stats[t] = readMostlyLoop(*sessions[t], present, np, fresh, t * part, (t + 1) * part,
                                  o.seed + 200 + t, 20 * o.mixTxns, deadline);
      });
  MixStats all;
  for (const MixStats &st : stats) all.add(st);
  sessions.clear();
  store.reset();
  Row r = c.row("readmostly", np, threads);
  r.secs = secs;
  r.ops = all.txns;
  r.checksum = all.checksum;
  reportWraps(all);
  return r;
}

// Each mix runs once per repetition of the run: the runner repeats the
// whole phase, interleaved with the other systems, and the page gives the
// median of the repetitions.
void phaseMt(const Context &c) {
  for (int t : c.o.threads) {
    emit(runMixThreads(c, t, true));
    emit(runMixThreads(c, t, false));
    emit(runReadMostly(c, t));
  }
}

void phaseScale(const Context &c, uint64_t n) {
  const KeyPool &present = c.pools.present;
  StoreSizing sz{n + 1000, present.meanLen};
  const long rss0 = rssBytes();
  std::unique_ptr<Store> store = c.sys.open(c.kind, sz);
  std::unique_ptr<Session> s = store->session();
  setupLoad(*store, *s, present, n);
  Row m = c.row("scale_mem", n);
  m.value = static_cast<double>(rssBytes() - rss0) / n;
  emit(m);
  Queries q = queriesFor(present, randomIndices(n, c.o.scaleGets, c.o.seed + 5));
  emit(timeGets(c, *s, q, "scale_get", n));
  q = Queries();
  emit(timeFullScans(c, *s, c.o.scalePairs, "scale_scan", n));
  s.reset();
  store.reset();
}

}  // namespace

void runWorkloads(const Options &o, const System &sys, KeyKind kind, const Pools &pools,
                  const std::string &phase, uint64_t scaleN) {
  Context c{o, sys, kind, pools};
  if (phase == "main") phaseMain(c);
  else if (phase == "mt") phaseMt(c);
  else phaseScale(c, scaleN);
}

// ---- the physical floor ---------------------------------------------------------------------

// Nanoseconds per step of a pointer chase through a random cycle over
// `bytes` of memory, one 64-byte line per element.
double pointerChase(size_t bytes, uint64_t steps, bool hugePages) {
  void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 0;
  madvise(mem, bytes, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  const size_t lines = bytes / 64;
  char *base = static_cast<char *>(mem);
  std::vector<uint32_t> order(lines);
  for (size_t i = 0; i < lines; ++i) order[i] = static_cast<uint32_t>(i);
  Rng r(12345);
  for (size_t i = lines - 1; i > 0; --i) std::swap(order[i], order[r.below(i + 1)]);
  for (size_t i = 0; i < lines; ++i) {
    char *from = base + static_cast<size_t>(order[i]) * 64;
    char *to = base + static_cast<size_t>(order[(i + 1) % lines]) * 64;
    memcpy(from, &to, sizeof to);
  }
  order = std::vector<uint32_t>();
  char *p = base;
  for (uint64_t i = 0; i < lines / 8; ++i) p = *reinterpret_cast<char **>(p);  // warm the TLB walk caches
  double t0 = now();
  for (uint64_t i = 0; i < steps; ++i) p = *reinterpret_cast<char **>(p);
  double dt = now() - t0;
  volatile char sink = *p;
  (void)sink;
  munmap(mem, bytes);
  return dt * 1e9 / steps;
}

}  // namespace vb
