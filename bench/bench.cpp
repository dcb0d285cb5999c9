// SPDX-License-Identifier: MIT
// bench.cpp - libvarnak against the libraries a user would pick instead.
//
// Every system runs the same workload code through the adapter interface of
// adapter.h, in the same run, one system after another. Each (key type,
// phase, system) runs in a child process forked from a parent that holds the
// key pools and has touched nothing else, so every system starts from a
// clean heap and its resident memory can be measured alone; results come
// back to the parent through a pipe.
//
// Systems (each adapter_*.cpp opens with its configuration):
//   libvarnak      this library, through its C API
//   lmdb           LMDB, key = (key, sequence), env on tmpfs
//   lmdb-dupsort   LMDB with MDB_DUPSORT
//   bdb            Berkeley DB 5.3, private in-memory env and database
//   wiredtiger     WiredTiger, in_memory=true
//   sqlite         SQLite ":memory:"
//   judy           JudyL / JudySL, mutex per index       (no transactions)
//   absl-btree     absl::btree_multimap, mutex per index (no transactions)
//   std-map        std::map of payload vectors, mutex    (no transactions)
// Each peer comes from its Debian package; one that was not found when the
// harness was configured is left out (bench/CMakeLists.txt says which).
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
//   scale_get_N, scale_scan_N  gets and full scans at each N of --scale
//                 (default 10^4, 10^5, 10^6, 10^7)
//   floor         one dependent random memory access: a pointer chase over
//                 a buffer far larger than the last-level cache (4 KiB
//                 pages, as the systems use; 2 MiB pages shown too); each
//                 get is also given as a multiple of it
// Every workload prints a checksum of what it read (payloads, keys, counts).
// On one thread the workloads are deterministic, so every system must print
// the same checksum; the results page lists any disagreement.
//
// Flags:
//   --quick            small sizes (N = 50,000; scaling at 10^3, 10^4 and N;
//                      short concurrent runs, not repeated): well within a
//                      minute on 2 cores
//   --n N              records of the main index (accepts 1e6, 10^6)
//   --scale LIST       sizes of the scaling runs
//   --threads LIST     thread counts of the concurrent mix
//   --mix-n N          records preloaded for the concurrent mix (N/10)
//   --mix-txns X       transactions per thread in the concurrent mix, at most
//   --mix-secs S       seconds of each concurrent mix run, at most
//   --mix-repeat R     runs of each concurrent mix; the best one counts
//   --mix1-txns X      transactions of the one-thread mix
//   --range-ops X      short-range queries
//   --keys LIST        int64,string
//   --systems LIST     a subset of the systems, by name
//   --phases LIST      main,mt,scale
//   --workloads LIST   only these workloads of the main phase (after the
//                      load), e.g. get_present,scan_full for a profiler
//   --floor-mib M      size of the pointer-chase buffer
//   --out DIR          where results.md and results.csv go
//   --no-fork          run every phase in this process (for profilers)
//   --peer-thp         give the peers' heaps transparent huge pages too
//                      (glibc.malloc.hugetlb=1); libvarnak's arena asks for
//                      them itself, the peers' malloc does not by default
//   --page-from LIST   run nothing: write results.md and results.csv from
//                      these CSVs of earlier runs (a row of a later file
//                      replaces the same row of an earlier one; the floor
//                      comes from the first file that has it). The other
//                      flags must describe the runs (--n, --threads, ...)
//   --seed S
// Set-up (key generation, preloads of the concurrent and scaling runs,
// query lists) is never timed. Preloads may group inserts into large
// transactions (Store::batchSetupLoads); the timed load never does.
#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter.h"

namespace vb {
namespace {

// ---- small tools ------------------------------------------------------------------

inline uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() { return mix64(s += 0x9e3779b97f4a7c15ull); }
  uint64_t below(uint64_t n) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }
};

inline uint64_t hashBytes(const char *p, size_t n) {
  uint64_t h = 0x243f6a8885a308d3ull ^ (n * 0x9e3779b97f4a7c15ull);
  while (n >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  memcpy(&w, p, n);
  h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 32);
}
// Order-dependent accumulation.
inline uint64_t fold(uint64_t ck, uint64_t v) { return mix64(ck + v); }

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long rssBytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// ---- keys and payloads -------------------------------------------------------------

constexpr uint64_t kAbsentBase = uint64_t{1} << 40;  // ids of absent keys
const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A pool of distinct keys with ids base, base+1, ... Integer key of id:
// mix64 of it (a bijection, so ids never collide). String key of id: 5 to
// 53 random characters, then 11 base-62 digits of mix64(id) (injective), 16
// to 64 characters in all.
struct KeyPool {
  KeyKind kind = kInt64;
  uint64_t base = 0;
  size_t count = 0;
  std::vector<uint64_t> ints;
  std::vector<char> chars;
  std::vector<uint64_t> off;
  std::vector<uint8_t> len;
  double meanLen = 8;

  KeyRef at(size_t i) const {
    if (kind == kInt64) return KeyRef{ints[i], nullptr, 0};
    return KeyRef{0, chars.data() + off[i], len[i]};
  }
};

uint64_t intKey(uint64_t id, uint64_t seed) { return mix64(id + seed * 0x632be59bd9b4e019ull); }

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

// 16 characters derived from the payload id; no payload is a prefix of
// another (libvarnak refuses a payload that a stored one begins with).
inline void makePayload(uint64_t id, char out[17]) {
  uint64_t v = mix64(id ^ 0x5bd1e9955bd1e995ull);
  for (int k = 0; k < 16; ++k) out[k] = static_cast<char>('a' + ((v >> (4 * k)) & 15));
  out[16] = 0;
}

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

// ---- results --------------------------------------------------------------------------

struct Row {
  std::string kind, system, workload;
  uint64_t n = 0;
  int threads = 1;
  uint64_t ops = 0;
  double secs = 0;
  uint64_t checksum = 0;
  uint64_t retries = 0;
  uint64_t misses = 0;
  double value = 0;  // bytes per record (mem), ns (floor), pairs (scan_short)
  double rate() const { return secs > 0 ? ops / secs : 0; }
  double nsPerOp() const { return ops ? secs * 1e9 / ops : 0; }
};

// Whether glibc's malloc backs the heap with transparent huge pages in this
// process (--peer-thp): the heap-based peers then get the large pages that
// libvarnak's arena asks for by itself.
bool peersHaveHugePages() {
  const char *t = getenv("GLIBC_TUNABLES");
  return t && strstr(t, "glibc.malloc.hugetlb=1");
}

int gResultFd = -1;            // the pipe to the parent, in a child
volatile pid_t gChild = 0;     // the running child, in the parent

// An interrupted run takes its running child and its files along.
void onSignal(int sig) {
  if (gChild > 0) {
    kill(gChild, SIGKILL);
    waitpid(gChild, nullptr, 0);
    removeScratchDirsOf(gChild);
  }
  removeScratchDirsOf(getpid());
  signal(sig, SIG_DFL);
  raise(sig);
}
std::vector<Row> *gLocalRows;  // --no-fork: rows go straight here

const char *kindName(KeyKind k) { return k == kInt64 ? "int64" : "string"; }

std::string fmtRate(double r) {
  char b[32];
  if (r <= 0) return "-";
  if (r >= 1e9) snprintf(b, sizeof b, "%.2fG", r / 1e9);
  else if (r >= 1e6) snprintf(b, sizeof b, "%.2fM", r / 1e6);
  else if (r >= 1e3) snprintf(b, sizeof b, "%.1fk", r / 1e3);
  else snprintf(b, sizeof b, "%.0f", r);
  return b;
}

void emit(const Row &r) {
  bool isValue = r.workload == "mem" || r.workload.rfind("scale_mem", 0) == 0 || r.system == "floor";
  if (isValue) {
    printf("%-6s %-13s %-19s n=%-9llu %12.1f %s\n", r.kind.c_str(), r.system.c_str(),
           r.workload.c_str(), static_cast<unsigned long long>(r.n), r.value,
           r.system == "floor" ? "ns per access" : "bytes per record");
  } else {
    printf("%-6s %-13s %-19s n=%-9llu T=%d %10llu ops %8.3f s %9s/s %7.1f ns/op  checksum %016llx",
           r.kind.c_str(), r.system.c_str(), r.workload.c_str(),
           static_cast<unsigned long long>(r.n), r.threads, static_cast<unsigned long long>(r.ops),
           r.secs, fmtRate(r.rate()).c_str(), r.nsPerOp(),
           static_cast<unsigned long long>(r.checksum));
    if (r.misses) printf("  misses %llu", static_cast<unsigned long long>(r.misses));
    if (r.retries) printf("  retries %llu", static_cast<unsigned long long>(r.retries));
    printf("\n");
  }
  fflush(stdout);
  if (gLocalRows) {
    gLocalRows->push_back(r);
    return;
  }
  char line[512];
  int n = snprintf(line, sizeof line, "%s\t%s\t%s\t%llu\t%d\t%llu\t%.9f\t%llu\t%llu\t%llu\t%.6f\n",
                   r.kind.c_str(), r.system.c_str(), r.workload.c_str(),
                   static_cast<unsigned long long>(r.n), r.threads,
                   static_cast<unsigned long long>(r.ops), r.secs,
                   static_cast<unsigned long long>(r.checksum),
                   static_cast<unsigned long long>(r.retries),
                   static_cast<unsigned long long>(r.misses), r.value);
  if (write(gResultFd, line, static_cast<size_t>(n)) != n) _exit(4);
}

bool parseRow(const char *line, Row *r) {
  char kind[32], sys[64], wl[64];
  unsigned long long n, ops, ck, re, mi;
  int t;
  double secs, value;
  if (sscanf(line, "%31[^\t]\t%63[^\t]\t%63[^\t]\t%llu\t%d\t%llu\t%lf\t%llu\t%llu\t%llu\t%lf", kind,
             sys, wl, &n, &t, &ops, &secs, &ck, &re, &mi, &value) != 11)
    return false;
  *r = Row{kind, sys, wl, n, t, ops, secs, ck, re, mi, value};
  return true;
}

// ---- options ----------------------------------------------------------------------------

struct Options {
  bool quick = false;
  uint64_t n = 1000000;
  std::vector<uint64_t> scale{10000, 100000, 1000000, 10000000};
  std::vector<int> threads{1, 2, 4, 8};
  uint64_t mixN = 0;
  uint64_t mixTxns = 50000;
  double mixSecs = 0.25;
  int mixRepeat = 3;
  std::vector<std::string> pageFrom;  // render the page from these CSVs only
  uint64_t mix1Txns = 0;
  uint64_t rangeOps = 0;
  uint64_t scaleGets = 1000000;
  uint64_t scalePairs = 1000000;
  std::vector<KeyKind> kinds{kInt64, kString};
  std::set<std::string> systems;
  std::set<std::string> phases{"main", "mt", "scale"};
  std::set<std::string> workloads;  // of the main phase; empty: all
  bool wants(const char *w) const { return workloads.empty() || workloads.count(w); }
  uint64_t floorMiB = 1024;
  std::string out = "bench/results";
  bool fork = true;
  bool peerThp = false;
  uint64_t seed = 20240601;
  std::string commandLine;
};

uint64_t parseCount(const char *s) {
  const char *caret = strchr(s, '^');
  if (caret) return static_cast<uint64_t>(llround(pow(atof(s), atof(caret + 1))));
  return static_cast<uint64_t>(llround(atof(s)));
}

std::vector<std::string> splitList(const char *s) {
  std::vector<std::string> v;
  std::string cur;
  for (const char *p = s;; ++p) {
    if (*p == ',' || *p == 0) {
      if (!cur.empty()) v.push_back(cur);
      cur.clear();
      if (*p == 0) break;
    } else {
      cur += *p;
    }
  }
  return v;
}

[[noreturn]] void usage(const char *msg) {
  fprintf(stderr, "varnak_bench: %s\n(see the opening comment of bench/bench.cpp for the flags)\n",
          msg);
  exit(2);
}

Options parseOptions(int argc, char **argv) {
  Options o;
  bool nSet = false, scaleSet = false, mixTxnsSet = false, mixSecsSet = false, floorSet = false;
  bool mixRepeatSet = false;
  for (int i = 0; i < argc; ++i) o.commandLine += (i ? " " : "") + std::string(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> const char * {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--quick") o.quick = true;
    else if (a == "--n") o.n = parseCount(val()), nSet = true;
    else if (a == "--scale") {
      o.scale.clear();
      for (auto &s : splitList(val())) o.scale.push_back(parseCount(s.c_str()));
      scaleSet = true;
    } else if (a == "--threads") {
      o.threads.clear();
      for (auto &s : splitList(val())) o.threads.push_back(atoi(s.c_str()));
    } else if (a == "--mix-n") o.mixN = parseCount(val());
    else if (a == "--mix-txns") o.mixTxns = parseCount(val()), mixTxnsSet = true;
    else if (a == "--mix-secs") o.mixSecs = atof(val()), mixSecsSet = true;
    else if (a == "--mix-repeat") o.mixRepeat = atoi(val()), mixRepeatSet = true;
    else if (a == "--page-from") o.pageFrom = splitList(val());
    else if (a == "--mix1-txns") o.mix1Txns = parseCount(val());
    else if (a == "--range-ops") o.rangeOps = parseCount(val());
    else if (a == "--keys") {
      o.kinds.clear();
      for (auto &s : splitList(val())) {
        if (s == "int64") o.kinds.push_back(kInt64);
        else if (s == "string") o.kinds.push_back(kString);
        else usage(("unknown key type " + s).c_str());
      }
    } else if (a == "--systems") {
      for (auto &s : splitList(val())) o.systems.insert(s);
    } else if (a == "--phases") {
      o.phases.clear();
      for (auto &s : splitList(val())) o.phases.insert(s);
    } else if (a == "--workloads") {
      for (auto &s : splitList(val())) o.workloads.insert(s);
    } else if (a == "--floor-mib") o.floorMiB = parseCount(val()), floorSet = true;
    else if (a == "--out") o.out = val();
    else if (a == "--no-fork") o.fork = false;
    else if (a == "--peer-thp") o.peerThp = true;
    else if (a == "--seed") o.seed = parseCount(val());
    else usage(("unknown argument " + a).c_str());
  }
  if (o.quick) {
    if (!nSet) o.n = 50000;
    if (!scaleSet) o.scale = {1000, 10000, 50000};
    if (!mixTxnsSet) o.mixTxns = 5000;
    if (!mixSecsSet) o.mixSecs = 0.05;
    if (!mixRepeatSet) o.mixRepeat = 1;
    if (!floorSet) o.floorMiB = 128;
    if (o.mix1Txns == 0) o.mix1Txns = 3000;
    if (o.rangeOps == 0) o.rangeOps = 10000;
    o.scaleGets = 50000;
    o.scalePairs = 100000;
  }
  if (o.n < 100) usage("--n must be at least 100");
  if (o.mixN == 0) o.mixN = std::max<uint64_t>(o.n / 10, 100);
  if (o.mix1Txns == 0) o.mix1Txns = std::min<uint64_t>(50000, o.n / 8);
  if (o.rangeOps == 0) o.rangeOps = std::min<uint64_t>(o.n, 100000);
  return o;
}

int maxThreads(const Options &o) {
  int m = 1;
  for (int t : o.threads) m = std::max(m, t);
  return m;
}

// ---- the workloads ------------------------------------------------------------------------

struct Pools {
  KeyPool present;  // keys of every index, first n of them
  KeyPool absent;   // never loaded: absent gets, and the mix's new keys
};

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
};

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
  if (o.wants("scan_short")) {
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
    Row r = c.row("scan_short", n);
    r.secs = now() - t0;
    r.ops = qr.size();
    r.checksum = fold(ck, pairs);
    r.value = static_cast<double>(pairs);
    emit(r);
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
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  double deadline = 0;  // written before `go`
  std::vector<double> ends(threads);
  std::vector<MixStats> stats(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      if (!shared) {
        stores[t] = c.sys.open(c.kind, sz);
        sessions[t] = stores[t]->session();
        setupLoad(*stores[t], *sessions[t], present, np);
      }
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      stats[t] = mixLoop(*sessions[t], present, np, fresh, t * part, (t + 1) * part,
                         o.seed + 100 + t, o.mixTxns, deadline);
      ends[t] = now();
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double t0 = now();
  deadline = t0 + o.mixSecs;
  go.store(true, std::memory_order_release);
  for (auto &th : pool) th.join();
  double end = t0;
  MixStats all;
  for (int t = 0; t < threads; ++t) {
    end = std::max(end, ends[t]);
    all.txns += stats[t].txns;
    all.retries += stats[t].retries;
    all.giveups += stats[t].giveups;
    all.wraps += stats[t].wraps;
    all.checksum += stats[t].checksum;
  }
  sessions.clear();
  stores.clear();
  Row r = c.row(shared ? "mix_shared" : "mix_perindex", np, threads);
  r.secs = end - t0;
  r.ops = all.txns;
  r.checksum = all.checksum;
  r.retries = all.retries;
  r.misses = all.giveups;
  if (all.wraps) fprintf(stderr, "note: the insert pool was reused %llu times\n",
                         static_cast<unsigned long long>(all.wraps));
  return r;
}

// The best of --mix-repeat runs: a short concurrent run is easily disturbed
// by whatever else the machine does.
Row bestMixRun(const Context &c, int threads, bool shared) {
  Row best;
  for (int k = 0; k < std::max(1, c.o.mixRepeat); ++k) {
    Row r = runMixThreads(c, threads, shared);
    if (k == 0 || r.rate() > best.rate()) best = r;
  }
  return best;
}

void phaseMt(const Context &c) {
  for (int t : c.o.threads) {
    emit(bestMixRun(c, t, true));
    emit(bestMixRun(c, t, false));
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

// ---- running the phases ---------------------------------------------------------------------

struct Failure {
  std::string kind, system, phase;
  int status;
};

void runPhase(const Options &o, const System &sys, KeyKind kind, const Pools &pools,
              const std::string &phase, uint64_t scaleN, std::vector<Row> &rows,
              std::vector<Failure> &failures) {
  Context c{o, sys, kind, pools};
  const double t0 = now();
  struct Elapsed {
    const char *kind, *sys;
    const std::string &phase;
    uint64_t n;
    double t0;
    ~Elapsed() {
      printf("-- %s %s %s%s%s: %.1f s\n", kind, sys, phase.c_str(), n ? " n=" : "",
             n ? std::to_string(n).c_str() : "", now() - t0);
    }
  } elapsed{kindName(kind), sys.name, phase, scaleN, t0};
  auto body = [&] {
    if (phase == "main") phaseMain(c);
    else if (phase == "mt") phaseMt(c);
    else phaseScale(c, scaleN);
  };
  if (!o.fork) {
    gLocalRows = &rows;
    body();
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    perror("pipe");
    exit(1);
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  gChild = pid;
  if (pid < 0) {
    perror("fork");
    exit(1);
  }
  if (pid == 0) {
    close(fds[0]);
    gResultFd = fds[1];
    body();
    fflush(stdout);
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  FILE *in = fdopen(fds[0], "r");
  char line[1024];
  while (fgets(line, sizeof line, in)) {
    Row r;
    if (parseRow(line, &r)) rows.push_back(r);
  }
  fclose(in);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  gChild = 0;
  removeScratchDirsOf(pid);  // what a failed child could not clean up
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s %s %s: the child failed (status %d)\n", kindName(kind), sys.name,
            phase.c_str(), status);
    failures.push_back({kindName(kind), sys.name, phase, status});
  }
}

// ---- the results page ---------------------------------------------------------------------------

std::string readFirstLine(const char *path, const char *prefix) {
  FILE *f = fopen(path, "r");
  if (!f) return "";
  char line[512];
  std::string out;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, prefix, strlen(prefix)) == 0) {
      const char *colon = strchr(line, ':');
      out = colon ? colon + 1 : line;
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      while (!out.empty() && (out[0] == ' ' || out[0] == '\t')) out.erase(0, 1);
      break;
    }
  }
  fclose(f);
  return out;
}

std::string machineLine() {
  std::string cpu = readFirstLine("/proc/cpuinfo", "model name");
  std::string mem = readFirstLine("/proc/meminfo", "MemTotal");
  char b[512];
  snprintf(b, sizeof b, "%s, %ld CPUs online, %s RAM, %s", cpu.c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), mem.c_str(), "g++ " __VERSION__);
  return b;
}

class Page {
 public:
  explicit Page(const std::vector<Row> &rows) {
    for (const Row &r : rows) index_[key(r.kind, r.system, r.workload, r.n, r.threads)] = &r;
  }
  const Row *find(const std::string &kind, const std::string &sys, const std::string &wl,
                  uint64_t n, int threads = 1) const {
    auto it = index_.find(key(kind, sys, wl, n, threads));
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  static std::string key(const std::string &kind, const std::string &sys, const std::string &wl,
                         uint64_t n, int t) {
    return kind + "|" + sys + "|" + wl + "|" + std::to_string(n) + "|" + std::to_string(t);
  }
  std::map<std::string, const Row *> index_;
};

// A column of a table: how to read a number for a system, and whether a
// bigger number is better.
struct Column {
  std::string title;
  bool higherBetter;
  std::function<double(const std::string &sys)> get;  // <= 0: no value
  std::function<std::string(double)> show;
};

std::string fmtNum(double v, const char *f) {
  char b[32];
  snprintf(b, sizeof b, f, v);
  return b;
}

void writeTable(FILE *f, const std::vector<System> &systems, const std::vector<Column> &cols) {
  fprintf(f, "| system |");
  for (auto &c : cols) fprintf(f, " %s |", c.title.c_str());
  fprintf(f, "\n|---|");
  for (size_t i = 0; i < cols.size(); ++i) fprintf(f, "---:|");
  fprintf(f, "\n");
  for (auto &s : systems) {
    fprintf(f, "| %s |", s.name);
    for (auto &c : cols) {
      double v = c.get(s.name);
      fprintf(f, " %s |", v > 0 ? c.show(v).c_str() : "-");
    }
    fprintf(f, "\n");
  }
  for (int transactionalOnly = 0; transactionalOnly < 2; ++transactionalOnly) {
    fprintf(f, "| **libvarnak / best %speer** |", transactionalOnly ? "transactional " : "");
    for (auto &c : cols) {
      double mine = c.get("libvarnak");
      double best = 0;
      std::string who;
      for (auto &s : systems) {
        if (std::string(s.name) == "libvarnak" || (transactionalOnly && !s.transactional)) continue;
        double v = c.get(s.name);
        if (v <= 0) continue;
        if (best <= 0 || (c.higherBetter ? v > best : v < best)) {
          best = v;
          who = s.name;
        }
      }
      if (mine > 0 && best > 0)
        fprintf(f, " %.2f (%s) |", mine / best, who.c_str());
      else
        fprintf(f, " - |");
    }
    fprintf(f, "\n");
  }
}

std::string pow10Name(uint64_t n) {
  int e = 0;
  uint64_t m = n;
  while (m >= 10 && m % 10 == 0) {
    m /= 10;
    ++e;
  }
  if (m == 1 && e > 0) return "10^" + std::to_string(e);
  return std::to_string(n);
}

void writePage(const Options &o, const std::vector<Row> &rows, const std::vector<System> &systems,
               const std::vector<Failure> &failures, double floor4k, double floor2m,
               const std::string &started, double seconds) {
  std::string path = o.out + "/results.md";
  FILE *f = fopen(path.c_str(), "w");
  if (!f) {
    perror(path.c_str());
    return;
  }
  Page page(rows);
  fprintf(f, "# libvarnak benchmark results\n\n");
  if (seconds > 0)
    fprintf(f, "- Run: `%s` (started %s, took %.0f s)\n", o.commandLine.c_str(), started.c_str(),
            seconds);
  else
    fprintf(f, "- Page: `%s` (%s)\n", o.commandLine.c_str(), started.c_str());
  fprintf(f, "- Machine: %s\n", machineLine().c_str());
  fprintf(f, "- N = %llu records per index, one 16-byte payload per key; concurrent mix: "
             "%llu preloaded records, %.2f s or %llu transactions per thread, whichever "
             "ends first, best of %d runs\n",
          static_cast<unsigned long long>(o.n), static_cast<unsigned long long>(o.mixN),
          o.mixSecs, static_cast<unsigned long long>(o.mixTxns), std::max(1, o.mixRepeat));
  fprintf(f, "- Floor: one dependent random memory access = **%.1f ns** (pointer chase over "
             "%llu MiB, 4 KiB pages; %.1f ns with 2 MiB pages)\n",
          floor4k, static_cast<unsigned long long>(o.floorMiB), floor2m);
  fprintf(f, "- Pages: libvarnak's arena asks for transparent huge pages itself; the peers' heaps "
             "(glibc malloc) %s; LMDB's map is a tmpfs file (4 KiB pages)\n",
          peersHaveHugePages() ? "had them too (--peer-thp)"
                               : "had 4 KiB pages, the process default (--peer-thp gives them "
                                 "huge pages too)");
  fprintf(f, "- Figures are operations per second unless a column says otherwise; the "
             "ratio rows divide libvarnak's figure by the best peer's (for memory and "
             "nanoseconds lower is better, so a ratio below 1 is a win there).\n\n");
  for (KeyKind kind : o.kinds) {
    const std::string k = kindName(kind);
    const uint64_t n = o.n;
    auto rate = [&](const char *wl, uint64_t nn, int t = 1) {
      return [&page, k, wl, nn, t](const std::string &sys) {
        const Row *r = page.find(k, sys, wl, nn, t);
        return r ? r->rate() : 0.0;
      };
    };
    auto show = [](double v) { return fmtRate(v); };
    fprintf(f, "## %s keys\n\n", kind == kInt64 ? "KEY_INT64" : "KEY_STRING (16-64 characters)");
    if (o.phases.count("main")) {
      fprintf(f, "### Single thread, N = %s\n\n", pow10Name(n).c_str());
      std::vector<Column> cols = {
          {"load", true, rate("load", n), show},
          {"get present", true, rate("get_present", n), show},
          {"get absent", true, rate("get_absent", n), show},
          {"full scan (pairs/s)", true, rate("scan_full", n), show},
          {"short range: seek + 10", true, rate("scan_short", n), show},
          {"delete half", true, rate("delete_half", n), show},
          {"txn mix (txn/s)", true, rate("mix_1t", n), show},
          {"memory (B/record)", false,
           [&page, k, n](const std::string &sys) {
             const Row *r = page.find(k, sys, "mem", n);
             return r ? r->value : 0.0;
           },
           [](double v) { return fmtNum(v, "%.0f"); }},
          {"get (ns)", false,
           [&page, k, n](const std::string &sys) {
             const Row *r = page.find(k, sys, "get_present", n);
             return r ? r->nsPerOp() : 0.0;
           },
           [](double v) { return fmtNum(v, "%.0f"); }},
          {"get / floor", false,
           [&page, k, n, floor4k](const std::string &sys) {
             const Row *r = page.find(k, sys, "get_present", n);
             return r && floor4k > 0 ? r->nsPerOp() / floor4k : 0.0;
           },
           [](double v) { return fmtNum(v, "%.2f"); }},
      };
      writeTable(f, systems, cols);
      fprintf(f, "\n");
    }
    if (o.phases.count("mt")) {
      fprintf(f, "### Transactional mix by threads (txn/s), %s preloaded records per index\n\n",
              pow10Name(o.mixN).c_str());
      std::vector<Column> cols;
      for (const char *mode : {"mix_shared", "mix_perindex"})
        for (int t : o.threads)
          cols.push_back({std::string(mode[4] == 's' ? "shared " : "per-index ") + "T=" +
                              std::to_string(t),
                          true, rate(mode, o.mixN, t), show});
      int tmax = maxThreads(o);
      for (const char *mode : {"mix_shared", "mix_perindex"}) {
        cols.push_back(
            {std::string(mode[4] == 's' ? "shared" : "per-index") + " T=" + std::to_string(tmax) +
                 " / 1 thread",
             true,
             [&page, k, mode, tmax, &o](const std::string &sys) {
               const Row *a = page.find(k, sys, mode, o.mixN, 1);
               const Row *b = page.find(k, sys, mode, o.mixN, tmax);
               return a && b && a->rate() > 0 ? b->rate() / a->rate() : 0.0;
             },
             [](double v) { return fmtNum(v, "%.2f"); }});
      }
      writeTable(f, systems, cols);
      std::string retries;
      for (auto &s : systems) {
        uint64_t total = 0, giveups = 0;
        for (const Row &r : rows)
          if (r.kind == k && r.system == s.name &&
              (r.workload == "mix_1t" || r.workload == "mix_shared" || r.workload == "mix_perindex")) {
            total += r.retries;
            giveups += r.misses;
          }
        if (total || giveups)
          retries += std::string(retries.empty() ? "" : ", ") + s.name + " " +
                     std::to_string(total) + (giveups ? " (" + std::to_string(giveups) + " given up)" : "");
      }
      fprintf(f, "\nTransactions rerun after a conflict (deadlock, rollback), over all mix runs: %s.\n\n",
              retries.empty() ? "none" : retries.c_str());
    }
    if (o.phases.count("scale")) {
      fprintf(f, "### Scaling: ns per get, per scanned pair, and get / floor\n\n");
      std::vector<Column> cols;
      auto ns = [&page, k](const char *wl, uint64_t nn) {
        return [&page, k, wl, nn](const std::string &sys) {
          const Row *r = page.find(k, sys, wl, nn);
          return r ? r->nsPerOp() : 0.0;
        };
      };
      auto show1 = [](double v) { return fmtNum(v, v < 10 ? "%.1f" : "%.0f"); };
      for (uint64_t sn : o.scale) cols.push_back({"get " + pow10Name(sn), false, ns("scale_get", sn), show1});
      for (uint64_t sn : o.scale) cols.push_back({"scan " + pow10Name(sn), false, ns("scale_scan", sn), show1});
      for (uint64_t sn : o.scale)
        cols.push_back({"get/floor " + pow10Name(sn), false,
                        [&page, k, sn, floor4k](const std::string &sys) {
                          const Row *r = page.find(k, sys, "scale_get", sn);
                          return r && floor4k > 0 ? r->nsPerOp() / floor4k : 0.0;
                        },
                        [](double v) { return fmtNum(v, "%.2f"); }});
      writeTable(f, systems, cols);
      fprintf(f, "\n");
    }
    // Checksums of the deterministic workloads must agree.
    std::map<std::string, std::map<uint64_t, std::vector<std::string>>> sums;
    for (const Row &r : rows) {
      if (r.kind != k) continue;
      const std::string &w = r.workload;
      bool det = w == "get_present" || w == "get_absent" || w == "scan_full" || w == "scan_short" ||
                 w == "mix_1t" || w == "delete_half" || w == "scan_after_delete" ||
                 w == "scale_get" || w == "scale_scan" || w == "load";
      if (det) sums[w + " n=" + std::to_string(r.n)][r.checksum].push_back(r.system);
    }
    std::string bad;
    for (auto &w : sums) {
      if (w.second.size() <= 1) continue;
      bad += "\n  - " + w.first + ":";
      for (auto &c : w.second) {
        char b[40];
        snprintf(b, sizeof b, " %016llx by", static_cast<unsigned long long>(c.first));
        bad += b;
        for (auto &s : c.second) bad += " " + s;
        bad += ";";
      }
    }
    fprintf(f, "Checksums of the deterministic workloads (%zu): %s\n\n", sums.size(),
            bad.empty() ? "every system read the same." : ("**DISAGREE**" + bad).c_str());
  }
  if (!failures.empty()) {
    fprintf(f, "## Failed runs\n\n");
    for (auto &x : failures)
      fprintf(f, "- %s %s %s: exit status %d\n", x.kind.c_str(), x.system.c_str(), x.phase.c_str(),
              x.status);
    fprintf(f, "\n");
  }
  fprintf(f, "## Systems\n\n| system | version | configuration |\n|---|---|---|\n");
  for (auto &s : systems) fprintf(f, "| %s | %s | %s |\n", s.name, s.version().c_str(), s.config);
  fclose(f);
  printf("wrote %s\n", path.c_str());
}

void writeCsv(const Options &o, const std::vector<Row> &rows) {
  std::string path = o.out + "/results.csv";
  FILE *f = fopen(path.c_str(), "w");
  if (!f) {
    perror(path.c_str());
    return;
  }
  fprintf(f, "key_type,system,workload,n,threads,ops,seconds,ops_per_sec,ns_per_op,checksum,retries,misses,value\n");
  for (const Row &r : rows)
    fprintf(f, "%s,%s,%s,%llu,%d,%llu,%.6f,%.1f,%.2f,%016llx,%llu,%llu,%.3f\n", r.kind.c_str(),
            r.system.c_str(), r.workload.c_str(), static_cast<unsigned long long>(r.n), r.threads,
            static_cast<unsigned long long>(r.ops), r.secs, r.rate(), r.nsPerOp(),
            static_cast<unsigned long long>(r.checksum), static_cast<unsigned long long>(r.retries),
            static_cast<unsigned long long>(r.misses), r.value);
  fclose(f);
  printf("wrote %s\n", path.c_str());
}

// --page-from: the page and a merged CSV from earlier runs' CSVs.
int renderOnly(const Options &o, const std::vector<System> &all) {
  std::vector<Row> rows;
  std::map<std::string, size_t> at;
  double floor4k = 0, floor2m = 0;
  std::string from;
  for (const std::string &path : o.pageFrom) {
    FILE *in = fopen(path.c_str(), "r");
    if (!in) usage(("cannot read " + path).c_str());
    from += (from.empty() ? "" : ", ") + path;
    char line[1024];
    while (fgets(line, sizeof line, in)) {
      char kind[32], sys[64], wl[64];
      unsigned long long n, ops, ck, re, mi;
      int t;
      double secs, rate, ns, value;
      if (sscanf(line, "%31[^,],%63[^,],%63[^,],%llu,%d,%llu,%lf,%lf,%lf,%llx,%llu,%llu,%lf", kind,
                 sys, wl, &n, &t, &ops, &secs, &rate, &ns, &ck, &re, &mi, &value) != 13)
        continue;  // the header
      Row r{kind, sys, wl, n, t, ops, secs, ck, re, mi, value};
      if (r.system == "floor") {
        if (r.workload == "pointer_chase_4k" && floor4k == 0) floor4k = value;
        else if (r.workload == "pointer_chase_2m" && floor2m == 0) floor2m = value;
        else continue;
      }
      std::string key = r.kind + "|" + r.system + "|" + r.workload + "|" + std::to_string(r.n) +
                        "|" + std::to_string(r.threads);
      auto it = at.find(key);
      if (it == at.end()) {
        at[key] = rows.size();
        rows.push_back(r);
      } else if (r.system != "floor") {
        rows[it->second] = r;
      }
    }
    fclose(in);
  }
  std::vector<System> systems;
  for (const System &s : all)
    for (const Row &r : rows)
      if (r.system == s.name) {
        systems.push_back(s);
        break;
      }
  for (size_t at = 1; at <= o.out.size(); ++at)
    if (at == o.out.size() || o.out[at] == '/') mkdir(o.out.substr(0, at).c_str(), 0755);
  writeCsv(o, rows);
  writePage(o, rows, systems, {}, floor4k, floor2m, "rendered from " + from, 0);
  return 0;
}

}  // namespace
}  // namespace vb

int main(int argc, char **argv) {
  using namespace vb;
  Options o = parseOptions(argc, argv);
  if (o.peerThp && !peersHaveHugePages()) {
    // glibc reads its tunables at start-up only: start again with them.
    const char *t = getenv("GLIBC_TUNABLES");
    std::string v = std::string(t && *t ? std::string(t) + ":" : "") + "glibc.malloc.hugetlb=1";
    setenv("GLIBC_TUNABLES", v.c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("execv /proc/self/exe");
    return 1;
  }
  std::vector<System> systems;
  for (const System &s : allSystems())
    if (o.systems.empty() || o.systems.count(s.name)) systems.push_back(s);
  if (systems.empty()) usage("no such system");
  for (const std::string &p : o.phases)
    if (p != "main" && p != "mt" && p != "scale") usage(("unknown phase " + p).c_str());

  if (!o.pageFrom.empty()) return renderOnly(o, systems);

  char started[64];
  time_t tnow = time(nullptr);
  strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", localtime(&tnow));
  const double t0 = now();
  printf("varnak_bench: %s\nmachine: %s\nsystems:", o.commandLine.c_str(), machineLine().c_str());
  for (auto &s : systems) printf(" %s", s.name);
  printf("\n");

  // Children run in a scratch directory, so that no peer can leave files in
  // the caller's tree; anything left there is reported and removed.
  if (o.out.empty() || o.out[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) o.out = std::string(cwd) + "/" + o.out;
  }
  const std::string scratch = makeScratchDir("cwd");
  if (chdir(scratch.c_str()) != 0) usage("cannot enter the scratch directory");
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGHUP, onSignal);

  // One-time process set-up of a library (see System::warmUp) is done here
  // once, before any child is forked; what it freed goes back to the system,
  // so that the children's heaps start clean.
  for (auto &s : systems)
    if (s.warmUp) s.warmUp();
  malloc_trim(0);

  std::vector<Row> rows;
  std::vector<Failure> failures;
  const uint64_t chaseSteps = o.quick ? 1000000 : 5000000;
  const double floor4k = pointerChase(o.floorMiB << 20, chaseSteps, false);
  const double floor2m = pointerChase(o.floorMiB << 20, chaseSteps, true);
  for (auto pair : {std::make_pair("pointer_chase_4k", floor4k),
                    std::make_pair("pointer_chase_2m", floor2m)}) {
    Row r;
    r.kind = "-";
    r.system = "floor";
    r.workload = pair.first;
    r.n = o.floorMiB << 20;
    r.value = pair.second;
    r.ops = chaseSteps;
    r.secs = pair.second * chaseSteps / 1e9;
    rows.push_back(r);
    printf("floor  %-18s %.1f ns per dependent access (%llu MiB)\n", pair.first, pair.second,
           static_cast<unsigned long long>(o.floorMiB));
  }

  uint64_t maxScale = o.n;
  if (o.phases.count("scale"))
    for (uint64_t s : o.scale) maxScale = std::max(maxScale, s);
  for (KeyKind kind : o.kinds) {
    Pools pools;
    double tg = now();
    pools.present = makePool(kind, 0, maxScale, o.seed);
    uint64_t needFresh = std::max<uint64_t>(o.n, 2 * o.mixTxns * maxThreads(o) + 1000);
    pools.absent = makePool(kind, kAbsentBase, needFresh, o.seed);
    printf("%s keys: %llu present, %llu absent, mean length %.1f (%.1f s to make)\n",
           kindName(kind), static_cast<unsigned long long>(pools.present.count),
           static_cast<unsigned long long>(pools.absent.count), pools.present.meanLen,
           now() - tg);
    if (o.phases.count("main"))
      for (auto &s : systems) runPhase(o, s, kind, pools, "main", 0, rows, failures);
    if (o.phases.count("mt"))
      for (auto &s : systems) runPhase(o, s, kind, pools, "mt", 0, rows, failures);
    if (o.phases.count("scale"))
      for (uint64_t sn : o.scale) {
        if (sn == o.n && o.phases.count("main") && o.workloads.empty()) continue;
        for (auto &s : systems) runPhase(o, s, kind, pools, "scale", sn, rows, failures);
      }
  }
  if (DIR *d = opendir(scratch.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        fprintf(stderr, "warning: a system left %s in its working directory\n", e->d_name);
    closedir(d);
  }
  if (chdir("/") != 0) perror("chdir");
  removeScratchDir(scratch);
  for (size_t at = 1; at <= o.out.size(); ++at)
    if (at == o.out.size() || o.out[at] == '/') mkdir(o.out.substr(0, at).c_str(), 0755);
  writeCsv(o, rows);
  writePage(o, rows, systems, failures, floor4k, floor2m, started, now() - t0);
  printf("total %.1f s\n", now() - t0);
  return failures.empty() ? 0 : 1;
}
