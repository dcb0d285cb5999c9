// SPDX-License-Identifier: MIT
// churn.cpp - varnak_churn: an index that lives long and keeps changing, as
// a server's does, with a reader beside it. Everything goes through the
// calls of varnak.h; memory is the process's, from /proc/self/statm.
//
// For each size (--size) it builds the keys, and for each loop (--loop) it
// creates an index of its own, loads every key with one 16-character
// payload, starts the reader thread and runs the updates:
//   plain      deleteRecord of a random key's payload, then insertRecord of
//              a new payload for it, without a transaction
//   txn        the same inside one transaction per update: begin, delete,
//              insert, commit (an abort when a call was refused)
//   overlap    the same inside two writer transactions that overlap: each
//              lives --txn-length updates, the second starts half a length
//              after the first, so that one is always open and registered;
//              the updates alternate between them (a key a transaction
//              changed stays with it until it commits, and a payload goes to
//              the newer one when the older may not remove it). The
//              reader's scans run in read-only transactions that register
//              through getNext
//   forgotten  the plain loop beside a transaction that is begun and
//              registered before the updates (by one getNext, or one
//              insertion of a spare key: --forgotten-by) and ended only
//              after the last of them
//   absent     (not in the default list) "insert if absent": insertRecord of
//              a random key's present (key, payload), answering IX_DUPLICATE
// The reader thread, on a handle of its own, does seven gets of random keys,
// then a short scan (a get of a random key and 10 getNext), over and over
// until the updates end; it sums a checksum of what it read.
//
// The keys: int64 keys are distinct random 64-bit values; string keys are
// distinct random strings of 20 to 60 characters (random letters and digits,
// then 11 base-62 digits of a bijective hash of the key's number). Payloads
// are 16 characters made from (key number, version).
//
// Output: after the load, resident memory (RSS), VmSize, the index's
// resident memory (RSS growth since just before create) and bytes per
// record; every --report-every updates a line with the rate, RSS, VmSize,
// the index's memory and its ratio to the loaded figure, the longest writer
// and reader call since the last line, the machine's longest stall of a
// spinning thread (StallMeter) since then, and the refusals so far; at the end, per
// kind of call of the writer and of the reader, the count, mean, p99.9 and
// longest call (every call is timed on its own with the time-stamp counter,
// calibrated against the steady clock over the loop; the lengths go into a
// histogram of four buckets per power of two, so a p99.9 is the upper edge
// of its bucket, at most 19% above the true value), then the targets below,
// each marked met or MISSED, and a table of every loop and size with a !
// beside each figure that misses its target.
//
// The targets, for every loop and size:
//   - the index's resident memory stays within 1.3 x of the loaded size
//     (the peak of samples taken every 2^20 updates and at every line);
//   - no call over 5 ms, of the writer or of the reader;
//   - p99.9 under 20 us, over all calls of the writer, and of the reader;
//   - the update rate at least today's, for the same loop and size, with a
//     reader beside or (--no-reader) without one: without a reader, 1.03M/s
//     for plain and 904.6k/s for txn at 10^6 int64 keys (the earlier churn
//     program's full run); otherwise the rate in the --baseline file. A loop
//     with no such figure prints its rate alone, unless --rate-target gives
//     one;
//   - every insertRecord answers IX_OK: no refusal (IX_FAILURE, the index
//     full) of any writer call;
//   - bytes per record after the load at most today's: 82 (int64) and 126
//     (string), figures of the harness at 10^6 keys, measured as here (RSS
//     growth over the load; its string keys are 16 to 64 characters, these
//     20 to 60: the same mean).
//
// A refused call does not stop the loop (unless --give-up): the update
// counts as refused and the loop keeps its model of what each key holds. A
// key whose payload was removed without a transaction and whose new payload
// was refused is left with none (as a host that deletes before it inserts
// would be); an update in a transaction that was refused aborts that
// transaction, which puts back what it removed. A removal that the
// transaction rules refuse (IX_NOT_FOUND: a scan reader began after the
// transaction) skips the update and is counted. After the updates, with the
// reader stopped and every transaction ended, the index is checked against
// the model: every key's get must answer its model payload, or IX_NOT_FOUND
// for a key left with none.
//
// Flags:
//   --size LIST       sizes, each TYPE:KEYS with TYPE int64 or string
//                     (default int64:1e6,int64:1e7,string:1e6; counts accept
//                     1e6 and 10^6)
//   --keys N          the key count of every size of the list
//   --updates N       updates of each loop (default 10^8, 10^7 at 10^7 keys
//                     and more); 0 loads each size once (the bytes per
//                     record) and runs no loop
//   --report-every N  updates between two memory lines (default 10^7)
//   --loop LIST       plain,txn,overlap,forgotten,absent or all (default all:
//                     the first four); --mode is the same flag
//   --txn-length N    updates each overlapping transaction lives (default 64)
//   --forgotten-by H  getnext (default) or insert
//   --no-reader       no reader thread
//   --no-stall-meter  no stall meter thread (below)
//   --no-verify       skip the check of the index against the model
//   --give-up N       end a loop after N refused updates in a row (default:
//                     never)
//   --baseline FILE   an earlier output of this program: each loop is held
//                     to the rate of its size, loop and reader setting in
//                     the table at its end (scripts/bench.sh gives
//                     bench/results/churn-baseline.txt, the runs of today's
//                     library)
//   --rate-target R   the update rate every loop is held to (replaces today's
//                     figures and the baseline)
//   --quick           sizes int64:1e5,string:1e5, 10^6 updates, a line every
//                     2.5 * 10^5 (flags given as well count)
//   --seed S
// Exit status 0 when every call answered what it should (refusals included)
// and the index matched the model, 1 when not, 2 for a bad argument. Missed
// targets do not change it: this is a benchmark.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "tools.h"
#include "varnak.h"

namespace {

using vb::now;

// ---- targets -----------------------------------------------------------------------------

constexpr double kMemoryTarget = 1.3;     // the index's RSS against the loaded RSS
constexpr double kLongestTargetNs = 5e6;  // no call over 5 ms
constexpr double kP999TargetNs = 20e3;    // p99.9 under 20 us
constexpr double kBytesPerRecordInt64 = 82, kBytesPerRecordString = 126;

// Today's update rates without a reader, plain and txn at 10^6 int64 keys:
// the last full run of the earlier churn program (10^8 updates, on a quiet
// machine, 2026-12-22). Every other loop, size and reader setting takes its
// figure from --baseline.
struct RateRef {
  const char *loop;
  bool strings;
  uint64_t keys;
  bool reader;
  double rate;
};
constexpr RateRef kRateRefs[] = {
    {"plain", false, 1000000, false, 1.03e6},
    {"txn", false, 1000000, false, 904.6e3},
};

// ---- options ---------------------------------------------------------------------------

struct Size {
  bool strings = false;
  uint64_t keys = 0;
};

std::string sizeName(const Size &s) {
  char b[48];
  snprintf(b, sizeof b, "%s:%llu", s.strings ? "string" : "int64",
           static_cast<unsigned long long>(s.keys));
  return b;
}

// One row of the table an earlier run printed at its end.
struct BaselineRow {
  std::string size, loop;
  bool reader;
  double rate;
};
std::vector<BaselineRow> gBaseline;
std::string gBaselinePath;

// "385.6k", "1.03M" or "385.6k!" (a missed target) as a rate; 0 for "-".
double parseRate(const std::string &t) {
  char *end = nullptr;
  const double v = strtod(t.c_str(), &end);
  if (end == t.c_str()) return 0;
  return *end == 'M' ? v * 1e6 : *end == 'k' ? v * 1e3 : v;
}

[[noreturn]] void usage(const std::string &msg);

// Reads the rows of every table in an output of this program: the lines
// below "every loop and size", whose first words are the size, the loop,
// the reader (yes or no) and the rate. A file that cannot be read or holds
// no row is a bad argument.
void readBaseline(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) usage(std::string("cannot read ") + path);
  char line[512];
  bool inTable = false;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "every loop and size", 19) == 0) {
      inTable = true;
      continue;
    }
    char size[64], loop[32], reader[8], rate[32];
    if (!inTable || sscanf(line, "%63s %31s %7s %31s", size, loop, reader, rate) != 4 ||
        (strncmp(size, "int64:", 6) != 0 && strncmp(size, "string:", 7) != 0)) {
      inTable = inTable && strncmp(line, "  size ", 7) == 0;  // the header stays in the table
      continue;
    }
    const double r = parseRate(rate);
    if (r > 0) gBaseline.push_back({size, loop, strcmp(reader, "yes") == 0, r});
  }
  fclose(f);
  gBaselinePath = path;
  if (gBaseline.empty()) usage(std::string("no table of rates in ") + path);
}

// Today's rate of a loop at a size, with or without a reader, and where it
// comes from; 0 when none was recorded. The fixed figures come first; of
// several rows of the baseline, the last.
struct TodaysRate {
  double rate = 0;
  std::string from;
};
TodaysRate todaysRate(const std::string &loop, const Size &s, bool reader) {
  TodaysRate t;
  for (const RateRef &r : kRateRefs)
    if (loop == r.loop && s.strings == r.strings && s.keys == r.keys && reader == r.reader)
      return {r.rate, "today's"};
  const std::string name = sizeName(s);
  for (const BaselineRow &b : gBaseline)
    if (b.size == name && b.loop == loop && b.reader == reader) t = {b.rate, "baseline"};
  return t;
}

struct ChurnOptions {
  std::vector<Size> sizes{{false, 1000000}, {false, 10000000}, {true, 1000000}};
  std::vector<std::string> loops{"plain", "txn", "overlap", "forgotten"};
  bool updatesSet = false;
  uint64_t updates = 0;
  uint64_t reportEvery = 10000000;
  uint64_t txnLength = 64;
  bool forgottenByInsert = false;
  bool reader = true, verify = true, stallMeter = true;
  uint64_t giveUp = 0;  // 0: never
  double rateTarget = 0;
  uint64_t seed = 20240601;

  uint64_t updatesFor(const Size &s) const {
    if (updatesSet) return updates;
    return s.keys >= 10000000 ? 10000000 : 100000000;
  }
};

[[noreturn]] void usage(const std::string &msg) {
  fprintf(stderr, "varnak_churn: %s\n(see the opening comment of bench/churn.cpp for the flags)\n",
          msg.c_str());
  exit(2);
}

std::vector<Size> parseSizes(const char *s) {
  std::vector<Size> v;
  for (const std::string &item : vb::splitList(s)) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) usage("a size is TYPE:KEYS, not " + item);
    const std::string type = item.substr(0, colon);
    if (type != "int64" && type != "string") usage("unknown key type " + type);
    v.push_back(Size{type == "string", vb::parseCount(item.c_str() + colon + 1)});
  }
  if (v.empty()) usage("--size needs at least one size");
  return v;
}

ChurnOptions parseOptions(int argc, char **argv) {
  ChurnOptions o;
  bool quick = false, sizesSet = false, everySet = false;
  uint64_t keys = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> const char * {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--quick") quick = true;
    else if (a == "--size") o.sizes = parseSizes(val()), sizesSet = true;
    else if (a == "--keys") keys = vb::parseCount(val());
    else if (a == "--updates") o.updates = vb::parseCount(val()), o.updatesSet = true;
    else if (a == "--report-every") o.reportEvery = vb::parseCount(val()), everySet = true;
    else if (a == "--txn-length") o.txnLength = vb::parseCount(val());
    else if (a == "--give-up") o.giveUp = vb::parseCount(val());
    else if (a == "--rate-target") o.rateTarget = atof(val());
    else if (a == "--baseline") readBaseline(val());
    else if (a == "--seed") o.seed = vb::parseCount(val());
    else if (a == "--no-reader") o.reader = false;
    else if (a == "--no-stall-meter") o.stallMeter = false;
    else if (a == "--no-verify") o.verify = false;
    else if (a == "--forgotten-by") {
      const std::string h = val();
      if (h != "getnext" && h != "insert") usage("--forgotten-by is getnext or insert");
      o.forgottenByInsert = h == "insert";
    } else if (a == "--loop" || a == "--mode") {
      const std::string list = val();
      if (list == "all") continue;
      o.loops = vb::splitList(list.c_str());
      for (const std::string &m : o.loops)
        if (m != "plain" && m != "txn" && m != "overlap" && m != "forgotten" && m != "absent")
          usage("unknown loop " + m);
      if (o.loops.empty()) usage("--loop needs at least one loop");
    } else usage("unknown argument " + a);
  }
  if (quick) {
    if (!sizesSet) o.sizes = {{false, 100000}, {true, 100000}};
    if (!o.updatesSet) o.updates = 1000000, o.updatesSet = true;
    if (!everySet) o.reportEvery = 250000;
  }
  if (keys) {
    std::vector<Size> v;
    for (Size s : o.sizes) {
      s.keys = keys;
      bool seen = false;
      for (const Size &t : v) seen = seen || t.strings == s.strings;
      if (!seen) v.push_back(s);
    }
    o.sizes = v;
  }
  for (const Size &s : o.sizes)
    if (s.keys == 0 || s.keys >= UINT32_MAX) usage("a size must have 1 to 2^32 - 2 keys");
  if (o.reportEvery == 0) usage("--report-every must be at least 1");
  if (o.txnLength < 2) usage("--txn-length must be at least 2");
  return o;
}

// ---- timing every call -------------------------------------------------------------------

// A time stamp that costs a few nanoseconds: the time-stamp counter where
// there is one (constant-rate on the machines this runs on), else the
// monotonic clock in nanoseconds. A loop converts with the rate it measures.
inline uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

// Lengths of one kind of call: count, sum, longest, and a histogram with
// four buckets per power of two (bucket edges 2^(e + q/4)), from which a
// quantile is read as the upper edge of its bucket: at most 19% above the
// true value.
struct CallStats {
  uint64_t calls = 0, sum = 0, longest = 0;
  uint64_t bucket[256] = {};

  static unsigned bucketOf(uint64_t t) {
    if (t < 4) return static_cast<unsigned>(t);
    const unsigned e = 63 - static_cast<unsigned>(__builtin_clzll(t));
    return 4 * e + static_cast<unsigned>((t >> (e - 2)) & 3);
  }
  void add(uint64_t t) {
    ++calls;
    sum += t;
    longest = std::max(longest, t);
    ++bucket[bucketOf(t)];
  }
  void merge(const CallStats &o) {
    calls += o.calls;
    sum += o.sum;
    longest = std::max(longest, o.longest);
    for (unsigned b = 0; b < 256; ++b) bucket[b] += o.bucket[b];
  }
  double quantile(double q) const {
    const uint64_t want = static_cast<uint64_t>(q * static_cast<double>(calls));
    uint64_t seen = 0;
    for (unsigned b = 0; b < 256; ++b) {
      seen += bucket[b];
      if (seen > want) {
        if (b < 4) return b + 1;
        const unsigned e = b / 4, qq = b % 4;
        const double edge = static_cast<double>(uint64_t{1} << e) * (1 + (qq + 1) / 4.0);
        return std::min(edge, static_cast<double>(longest));
      }
    }
    return static_cast<double>(longest);
  }
};

enum CallKind { kInsert, kDelete, kBegin, kCommit, kAbort, kGet, kGetNext, kKinds };
const char *const kCallName[kKinds] = {"insertRecord",      "deleteRecord",     "beginTransaction",
                                       "commitTransaction", "abortTransaction", "get",
                                       "getNext"};

// The calls of one thread: their lengths and their refusals (IX_FAILURE).
struct Calls {
  CallStats stats[kKinds];
  uint64_t refused[kKinds] = {};

  CallStats all() const {
    CallStats s;
    for (const CallStats &k : stats) s.merge(k);
    return s;
  }
  uint64_t refusals() const {
    uint64_t n = 0;
    for (uint64_t r : refused) n += r;
    return n;
  }
};

// ---- printing ------------------------------------------------------------------------------

std::string mib(double bytes) {
  char b[32];
  if (bytes >= 10.0 * (1 << 30)) snprintf(b, sizeof b, "%.1f GiB", bytes / (1 << 30));
  else snprintf(b, sizeof b, "%.1f MiB", bytes / (1 << 20));
  return b;
}

std::string showNs(double ns) {
  char b[32];
  if (ns >= 1e6) snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
  else if (ns >= 1e3) snprintf(b, sizeof b, "%.1f us", ns / 1e3);
  else snprintf(b, sizeof b, "%.0f ns", ns);
  return b;
}

std::string fmtRate(double r) {
  char b[32];
  if (r >= 1e6) snprintf(b, sizeof b, "%.2fM", r / 1e6);
  else snprintf(b, sizeof b, "%.1fk", r / 1e3);
  return b;
}

// ---- keys ------------------------------------------------------------------------------------

// The keys of one size, numbered 0 .. keys; number `keys` is a spare one
// that no loop loads (the forgotten transaction may insert it).
class KeySet {
 public:
  KeySet(const Size &s, uint64_t seed) : strings_(s.strings), keys_(s.keys) {
    const uint64_t n = s.keys + 1;
    const uint64_t salt = vb::mix64(seed * 0x632be59bd9b4e019ull);
    if (!strings_) {
      ints_.resize(n);
      for (uint64_t i = 0; i < n; ++i) ints_[i] = static_cast<int64_t>(vb::mix64(i ^ salt));
      return;
    }
    static const char kDigits[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    off_.resize(n + 1);
    chars_.reserve(n * 41);
    for (uint64_t i = 0; i < n; ++i) {
      off_[i] = chars_.size();
      vb::Rng rng(i ^ salt);
      const unsigned len = 20 + static_cast<unsigned>(rng.below(41));
      for (unsigned k = 0; k + 11 < len; ++k) chars_.push_back(kDigits[rng.below(62)]);
      // 11 base-62 digits of a bijection of i: distinct keys (62^11 > 2^64).
      uint64_t v = vb::mix64(i ^ ~salt);
      for (int k = 0; k < 11; ++k, v /= 62) chars_.push_back(kDigits[v % 62]);
    }
    off_[n] = chars_.size();
  }

  bool strings() const { return strings_; }
  uint64_t count() const { return keys_; }
  uint64_t spare() const { return keys_; }
  int32_t type() const { return strings_ ? KEY_STRING : KEY_INT64; }

  void set(uint64_t i, Key &k) const {
    k.type = type();
    if (!strings_) {
      k.value.int64Value = ints_[i];
      return;
    }
    const size_t len = off_[i + 1] - off_[i];
    memcpy(k.value.stringValue, chars_.data() + off_[i], len);
    k.value.stringValue[len] = 0;
  }

 private:
  bool strings_;
  uint64_t keys_;
  std::vector<int64_t> ints_;
  std::vector<char> chars_;
  std::vector<uint64_t> off_;
};

uint64_t keyHash(const KeySet &keys, const Key &k) {
  return keys.strings() ? vb::hashBytes(k.value.stringValue, strlen(k.value.stringValue))
                        : vb::mix64(static_cast<uint64_t>(k.value.int64Value));
}

// ---- the stall meter -----------------------------------------------------------------------

// A thread that does nothing but read the time-stamp counter, beside each
// loop: the longest gap between two of its reads is the longest the machine
// stopped a running thread (an interrupt, the hypervisor, another process)
// in the meantime, which any call of the loop may have met as well. A call
// longer than the 5 ms target beside a stall as long is the machine's, not
// the library's.
class StallMeter {
 public:
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  // The longest gap since the last time this was asked (in ticks).
  uint64_t takeLongest() { return interval_.exchange(0, std::memory_order_relaxed); }
  uint64_t longest() const { return longest_.load(std::memory_order_relaxed); }

 private:
  void run() {
    uint64_t last = ticks();
    for (uint32_t i = 0;; ++i) {
      const uint64_t t = ticks();
      const uint64_t gap = t - last;
      last = t;
      if (gap > interval_.load(std::memory_order_relaxed)) interval_.store(gap, std::memory_order_relaxed);
      if (gap > longest_.load(std::memory_order_relaxed)) longest_.store(gap, std::memory_order_relaxed);
      if ((i & 1023) == 0 && stop_.load(std::memory_order_relaxed)) break;
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> interval_{0}, longest_{0};
  std::thread thread_;
};

// ---- the reader thread ---------------------------------------------------------------------

class Reader {
 public:
  Reader(const std::string &index, const KeySet &keys, bool txns, uint64_t seed)
      : index_(index), keys_(keys), txns_(txns), seed_(seed) {}

  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  // The longest call since the last time this was asked (in ticks).
  uint64_t takeLongest() { return longest_.exchange(0, std::memory_order_relaxed); }

  // Read these after stop().
  Calls calls;
  uint64_t rounds = 0, found = 0, missed = 0, pairs = 0, ends = 0, checksum = 0,
           unexpected = 0;

 private:
  template <class Call>
  int32_t timed(CallKind kind, Call &&call) {
    const uint64_t t0 = ticks();
    const int32_t rc = call();
    const uint64_t t = ticks() - t0;
    calls.stats[kind].add(t);
    if (rc == IX_FAILURE) ++calls.refused[kind];
    uint64_t seen = longest_.load(std::memory_order_relaxed);
    while (t > seen && !longest_.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
    return rc;
  }
  void odd(const char *call, int32_t rc) {
    if (unexpected++ < 10) fprintf(stderr, "varnak_churn: the reader's %s answered %d\n", call, rc);
  }

  void run() {
    IndexHandle *h = nullptr;
    if (openIndex(index_.c_str(), &h) != IX_OK) {
      fprintf(stderr, "varnak_churn: the reader cannot open %s\n", index_.c_str());
      ++unexpected;
      return;
    }
    Record rec;
    memset(&rec, 0, sizeof rec);
    vb::Rng rng(seed_);
    while (!stop_.load(std::memory_order_relaxed)) {
      ++rounds;
      for (int g = 0; g < 7; ++g) {
        keys_.set(rng.below(keys_.count()), rec.key);
        const int32_t rc = timed(kGet, [&] { return get(h, nullptr, &rec); });
        if (rc == IX_OK) ++found, checksum += vb::hashBytes(rec.payload, strlen(rec.payload));
        else if (rc == IX_NOT_FOUND) ++missed;
        else odd("get", rc);
      }
      // A short scan. In a transaction, a first getNext registers it (and
      // may start over at the smallest key); the get then places the scan.
      TxnHandle *txn = nullptr;
      if (txns_) {
        if (timed(kBegin, [&] { return beginTransaction(&txn); }) != IX_OK) {
          odd("beginTransaction", IX_FAILURE);
          continue;
        }
        const int32_t rc = timed(kGetNext, [&] { return getNext(h, txn, &rec); });
        if (rc != IX_OK && rc != IX_END && rc != IX_FAILURE) odd("getNext", rc);
      }
      keys_.set(rng.below(keys_.count()), rec.key);
      const int32_t rc = timed(kGet, [&] { return get(h, txn, &rec); });
      if (rc == IX_OK) ++found, checksum += vb::hashBytes(rec.payload, strlen(rec.payload));
      else if (rc == IX_NOT_FOUND) ++missed;
      else odd("get", rc);
      for (int k = 0; k < 10; ++k) {
        const int32_t r = timed(kGetNext, [&] { return getNext(h, txn, &rec); });
        if (r == IX_OK) {
          ++pairs;
          checksum += keyHash(keys_, rec.key) ^ vb::hashBytes(rec.payload, strlen(rec.payload));
          continue;
        }
        if (r == IX_END) ++ends;
        else if (r != IX_FAILURE) odd("getNext", r);
        break;
      }
      if (txn && timed(kCommit, [&] { return commitTransaction(txn); }) != IX_OK)
        odd("commitTransaction", IX_FAILURE);
    }
    closeIndex(h);
  }

  const std::string index_;
  const KeySet &keys_;
  const bool txns_;
  const uint64_t seed_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> longest_{0};
  std::thread thread_;
};

// ---- one loop on one index -------------------------------------------------------------------

// The figures a target holds; a Verdict marks those missed.
enum Figure {
  kFigRate,
  kFigMemory,
  kFigPerRecord,
  kFigWLongest,
  kFigWP999,
  kFigRLongest,
  kFigRP999,
  kFigRefused
};

// What the table at the end shows of one loop.
struct Verdict {
  std::string size, loop;
  double rate = 0, memory = 0, bytesPerRecord = 0;
  double writerLongest = 0, readerLongest = 0, writerP999 = 0, readerP999 = 0;  // ns
  double stall = -1;  // ns, the stall meter's longest gap; < 0 without one
  uint64_t refused = 0;
  int met = 0, targets = 0;
  unsigned missed = 0;  // bit 1 << Figure for each missed target
  bool reader = false;
  bool sound = true;

  const char *mark(Figure f) const { return missed & (1u << f) ? "!" : " "; }
};

enum Outcome { kDone, kRefused, kSkipped };

class Loop {
 public:
  Loop(const ChurnOptions &o, const Size &size, const KeySet &keys, const std::string &loop)
      : o_(o),
        size_(size),
        keys_(keys),
        loop_(loop),
        updates_(o.updatesFor(size)),
        unit_(loop == "absent" ? "calls" : "updates") {}

  Verdict run() {
    const std::string name = "churn";
    version_.assign(keys_.count(), 0);
    if (loop_ == "overlap") writer_.assign(keys_.count(), 0);
    memset(&rec_, 0, sizeof rec_);
    const vb::Memory base = vb::memoryBytes();
    rssBase_ = base.resident;
    if (create(keys_.type(), name.c_str()) != IX_OK || openIndex(name.c_str(), &h_) != IX_OK) {
      fprintf(stderr, "varnak_churn: cannot create index %s\n", name.c_str());
      exit(1);
    }
    if (updates_)
      printf("churn %s, %s keys: %llu %s, a line every %llu%s (%s)\n", loop_.c_str(),
             sizeName(size_).c_str(), static_cast<unsigned long long>(updates_), unit_,
             static_cast<unsigned long long>(o_.reportEvery),
             o_.reader ? ", a reader beside" : ", no reader", vb::machineLoad().c_str());
    else
      printf("load only, %s keys\n", sizeName(size_).c_str());
    load();
    if (updates_) {
      Reader reader(name, keys_, loop_ == "overlap", o_.seed + 7);
      reader_ = o_.reader ? &reader : nullptr;
      StallMeter meter;
      meter_ = o_.stallMeter ? &meter : nullptr;
      if (meter_) meter_->start();
      if (reader_) reader_->start();
      if (loop_ == "forgotten") forget();
      churn();
      if (reader_) reader_->stop();
      if (meter_) meter_->stop();
      endTransactions();
      if (o_.verify) verify();
      summary();
      reader_ = nullptr;
      meter_ = nullptr;
    } else {
      summary();
    }
    closeIndex(h_);
    drop(name.c_str());
    verdict_.sound = unexpected_ == 0 && mismatches_ == 0;
    return verdict_;
  }

 private:
  static constexpr uint32_t kNone = 1u << 31;  // in version_: the key has no payload

  struct Undo {
    uint32_t key, version, writer;
  };
  // One of the two overlapping writer transactions.
  struct Slot {
    TxnHandle *txn = nullptr;
    uint32_t serial = 0;    // order of beginning among the loop's transactions, from 1
    uint64_t deadline = 0;  // commits when done_ reaches it
    std::vector<Undo> undo;
  };

  static bool has(uint32_t v) { return (v & kNone) == 0; }
  static uint32_t after(uint32_t v) { return (v & ~kNone) + 1; }

  double indexRss() const { return static_cast<double>(vb::rssBytes() - rssBase_); }

  void setRecord(uint64_t i, uint32_t version) {
    keys_.set(i, rec_.key);
    vb::makePayload((i << 32) | (version & ~kNone), rec_.payload);
  }

  // Times one call of the writer and counts a refusal (IX_FAILURE).
  template <class Call>
  int32_t timed(CallKind kind, Call &&call) {
    const uint64_t t0 = ticks();
    const int32_t rc = call();
    const uint64_t t = ticks() - t0;
    calls_.stats[kind].add(t);
    intervalLongest_ = std::max(intervalLongest_, t);
    if (rc == IX_FAILURE) ++calls_.refused[kind];
    return rc;
  }
  // An answer the model says cannot come (a refusal is not one).
  void odd(CallKind kind, int32_t rc) {
    if (rc == IX_FAILURE) return;
    if (unexpected_++ < 10)
      fprintf(stderr, "varnak_churn: %s %s answered %d\n", loop_.c_str(), kCallName[kind], rc);
  }
  int32_t del(TxnHandle *txn) {
    return timed(kDelete, [&] { return deleteRecord(h_, txn, &rec_); });
  }
  int32_t ins(TxnHandle *txn) {
    return timed(kInsert, [&] { return insertRecord(h_, txn, &rec_.key, rec_.payload); });
  }

  void load() {
    const double t0 = now();
    for (uint64_t i = 0; i < keys_.count(); ++i) {
      setRecord(i, 0);
      if (insertRecord(h_, nullptr, &rec_.key, rec_.payload) != IX_OK) {
        fprintf(stderr, "varnak_churn: the load failed at key %llu\n",
                static_cast<unsigned long long>(i));
        exit(1);
      }
    }
    const double secs = now() - t0;
    const vb::Memory m = vb::memoryBytes();
    rssLoaded_ = static_cast<double>(m.resident - rssBase_);
    peak_ = 1;
    verdict_.bytesPerRecord = rssLoaded_ / static_cast<double>(keys_.count());
    printf("  loaded %llu keys in %.2f s (%s/s); RSS %s, VmSize %s; the index %s, %.1f B per "
           "record\n",
           static_cast<unsigned long long>(keys_.count()), secs,
           fmtRate(static_cast<double>(keys_.count()) / secs).c_str(),
           mib(static_cast<double>(m.resident)).c_str(), mib(static_cast<double>(m.size)).c_str(),
           mib(rssLoaded_).c_str(), verdict_.bytesPerRecord);
    fflush(stdout);
  }

  // ---- the updates of each loop ----

  Outcome update(uint64_t i) {
    if (loop_ == "txn") return updateTxn(i);
    if (loop_ == "overlap") return updateOverlap(i);
    if (loop_ == "absent") return insertAbsent(i);
    return updateBare(i);
  }

  // Without a transaction: the removal takes the payload at once, so a
  // refused insertion leaves the key with none.
  Outcome updateBare(uint64_t i) {
    uint32_t &v = version_[i];
    if (has(v)) {
      setRecord(i, v);
      const int32_t rc = del(nullptr);
      if (rc != IX_OK) return odd(kDelete, rc), kRefused;
      v |= kNone;
    }
    setRecord(i, after(v));
    const int32_t rc = ins(nullptr);
    if (rc != IX_OK) return odd(kInsert, rc), kRefused;
    v = after(v);
    return kDone;
  }

  Outcome updateTxn(uint64_t i) {
    TxnHandle *txn = nullptr;
    int32_t rc = timed(kBegin, [&] { return beginTransaction(&txn); });
    if (rc != IX_OK) return odd(kBegin, rc), kRefused;
    uint32_t &v = version_[i];
    Outcome out = kDone;
    if (has(v)) {
      setRecord(i, v);
      rc = del(txn);
      if (rc == IX_NOT_FOUND) out = kSkipped;
      else if (rc != IX_OK) odd(kDelete, rc), out = kRefused;
    }
    if (out == kDone) {
      setRecord(i, after(v));
      rc = ins(txn);
      if (rc != IX_OK) odd(kInsert, rc), out = kRefused;
    }
    if (out == kDone) {
      rc = timed(kCommit, [&] { return commitTransaction(txn); });
      if (rc != IX_OK) odd(kCommit, rc);
      v = after(v);
    } else {
      // The abort puts back what the removal took: the model stays.
      rc = timed(kAbort, [&] { return abortTransaction(txn); });
      if (rc != IX_OK) odd(kAbort, rc);
    }
    return out;
  }

  Outcome insertAbsent(uint64_t i) {
    setRecord(i, version_[i]);
    const int32_t rc = ins(nullptr);
    if (rc != IX_DUPLICATE) return odd(kInsert, rc), kRefused;
    return kDone;
  }

  // ---- the overlapping transactions ----

  bool open(Slot &s) {
    const int32_t rc = timed(kBegin, [&] { return beginTransaction(&s.txn); });
    if (rc != IX_OK) {
      odd(kBegin, rc);
      s.txn = nullptr;
      return false;
    }
    s.serial = ++serial_;
    s.undo.clear();
    return true;
  }
  void close(Slot &s, bool commit) {
    if (!s.txn) return;
    if (commit) {
      const int32_t rc = timed(kCommit, [&] { return commitTransaction(s.txn); });
      if (rc != IX_OK) odd(kCommit, rc);
    } else {
      const int32_t rc = timed(kAbort, [&] { return abortTransaction(s.txn); });
      if (rc != IX_OK) odd(kAbort, rc);
      undone_ += s.undo.size();
      for (auto u = s.undo.rbegin(); u != s.undo.rend(); ++u)
        version_[u->key] = u->version, writer_[u->key] = u->writer;
    }
    s.txn = nullptr;
    s.undo.clear();
  }
  // Commits a transaction whose time is up and begins its successor; the
  // second starts half a length after the first, so one is always open. A
  // transaction ended early (by an abort) is followed at once by one that
  // keeps its deadline.
  void rotate() {
    for (int k = 0; k < 2; ++k) {
      Slot &s = slots_[k];
      if (s.deadline == 0 && done_ >= (k ? o_.txnLength / 2 : 0)) s.deadline = done_ + o_.txnLength;
      if (s.deadline == 0) continue;
      if (done_ >= s.deadline) close(s, true), s.deadline += o_.txnLength;
      if (!s.txn) open(s);
    }
  }
  // The transaction that updates key i: the one that changed it last if it
  // is still open; the newer one when the payload's writer began after the
  // older (which may not remove it); else the two in turn.
  Slot *pick(uint64_t i) {
    Slot *a = &slots_[0], *b = &slots_[1];
    if (!a->txn) return b->txn ? b : nullptr;
    if (!b->txn) return a;
    if (a->serial > b->serial) std::swap(a, b);  // a the older
    const uint32_t w = writer_[i];
    if (w == a->serial) return a;
    if (w == b->serial || w > a->serial) return b;
    return done_ & 1 ? a : b;
  }
  Outcome updateOverlap(uint64_t i) {
    rotate();
    Slot *s = pick(i);
    if (!s) return kRefused;
    uint32_t &v = version_[i];
    const Undo u{static_cast<uint32_t>(i), v, writer_[i]};
    if (has(v)) {
      setRecord(i, v);
      const int32_t rc = del(s->txn);
      if (rc == IX_NOT_FOUND) return kSkipped;
      if (rc != IX_OK) return odd(kDelete, rc), kRefused;
      v |= kNone;
    }
    s->undo.push_back(u);
    setRecord(i, after(v));
    const int32_t rc = ins(s->txn);
    if (rc != IX_OK) {
      // The abort puts back every removal of the transaction; the model
      // follows its undo list.
      odd(kInsert, rc);
      close(*s, false);
      open(*s);
      return kRefused;
    }
    v = after(v);
    writer_[i] = s->serial;
    return kDone;
  }

  // ---- the forgotten transaction ----

  void forget() {
    if (beginTransaction(&forgotten_) != IX_OK) {
      odd(kBegin, -1);
      forgotten_ = nullptr;
      return;
    }
    int32_t rc;
    if (o_.forgottenByInsert) {
      setRecord(keys_.spare(), 0);
      rc = insertRecord(h_, forgotten_, &rec_.key, rec_.payload);
    } else {
      rc = getNext(h_, forgotten_, &rec_);
    }
    if (rc != IX_OK) odd(o_.forgottenByInsert ? kInsert : kGetNext, rc);
    printf("  a transaction is begun and registered by %s; it ends after the updates\n",
           o_.forgottenByInsert ? "an insertion of a spare key" : "a getNext");
  }

  void endTransactions() {
    close(slots_[0], true);
    close(slots_[1], true);
    if (forgotten_) {
      // Its insertion, if any, is of a spare key outside the model: abort it.
      if (abortTransaction(forgotten_) != IX_OK) odd(kAbort, -1);
      forgotten_ = nullptr;
    }
  }

  // ---- the run ----

  void churn() {
    vb::Rng rng(o_.seed + 1);
    uint64_t refusedInARow = 0;
    const double t0 = now();
    const uint64_t c0 = ticks();
    double lineT = t0;
    for (done_ = 0; done_ < updates_;) {
      const Outcome out = update(rng.below(keys_.count()));
      if (out == kRefused && refused_++ == 0) firstRefused_ = done_;
      if (out == kSkipped) ++skipped_;
      refusedInARow = out == kRefused ? refusedInARow + 1 : 0;
      ++done_;
      if ((done_ & ((1u << 20) - 1)) == 0) peak_ = std::max(peak_, indexRss() / rssLoaded_);
      if (done_ % o_.reportEvery == 0 || done_ == updates_) {
        const double t = now();
        tickNs_ = (t - t0) * 1e9 / static_cast<double>(ticks() - c0);
        line(t - lineT);
        lineT = t;
      }
      if (o_.giveUp && refusedInARow == o_.giveUp) break;
    }
    secs_ = now() - t0;
    tickNs_ = secs_ * 1e9 / static_cast<double>(ticks() - c0);
    if (done_ < updates_) {
      line(now() - lineT);
      printf("  stopped after %llu refused %s in a row (--give-up)\n",
             static_cast<unsigned long long>(o_.giveUp), unit_);
    }
  }

  void line(double secs) {
    const vb::Memory m = vb::memoryBytes();
    const double ratio = static_cast<double>(m.resident - rssBase_) / rssLoaded_;
    peak_ = std::max(peak_, ratio);
    const uint64_t n = done_ - lineDone_;
    lineDone_ = done_;
    const uint64_t readerLongest = reader_ ? reader_->takeLongest() : 0;
    const uint64_t stall = meter_ ? meter_->takeLongest() : 0;
    printf(
        "  %10llu %s %6.1f s %8s/s  RSS %s  VmSize %s  index %s (%.2f x loaded)  longest: "
        "writer %s, reader %s, machine stall %s  refused %llu\n",
        static_cast<unsigned long long>(done_), unit_, secs,
        fmtRate(static_cast<double>(n) / secs).c_str(),
        mib(static_cast<double>(m.resident)).c_str(), mib(static_cast<double>(m.size)).c_str(),
        mib(static_cast<double>(m.resident - rssBase_)).c_str(), ratio,
        showNs(static_cast<double>(intervalLongest_) * tickNs_).c_str(),
        reader_ ? showNs(static_cast<double>(readerLongest) * tickNs_).c_str() : "-",
        meter_ ? showNs(static_cast<double>(stall) * tickNs_).c_str() : "-",
        static_cast<unsigned long long>(refused_));
    intervalLongest_ = 0;
    fflush(stdout);
  }

  // Every key's first payload against the model, with nothing else running.
  void verify() {
    uint64_t without = 0;
    Record r;
    memset(&r, 0, sizeof r);
    for (uint64_t i = 0; i < keys_.count(); ++i) {
      const uint32_t v = version_[i];
      setRecord(i, v);
      r.key = rec_.key;
      const int32_t rc = get(h_, nullptr, &r);
      bool ok;
      if (has(v)) {
        ok = rc == IX_OK && strcmp(r.payload, rec_.payload) == 0;
      } else {
        ++without;
        ok = rc == IX_NOT_FOUND;
      }
      if (!ok && mismatches_++ < 10)
        fprintf(stderr, "varnak_churn: %s: key %llu answered %d%s%s, the model %s\n",
                loop_.c_str(), static_cast<unsigned long long>(i), rc, rc == IX_OK ? " " : "",
                rc == IX_OK ? r.payload : "", has(v) ? rec_.payload : "has no payload");
    }
    printf("  the index against the model: %llu of %llu keys differ; %llu keys are left without "
           "a payload\n",
           static_cast<unsigned long long>(mismatches_),
           static_cast<unsigned long long>(keys_.count()), static_cast<unsigned long long>(without));
  }

  void kindLines(const char *who, const Calls &c) const {
    for (int k = 0; k < kKinds; ++k) {
      const CallStats &s = c.stats[k];
      if (!s.calls) continue;
      printf("  %-6s %-17s %10llu calls  mean %s  p99.9 %s  longest %s", who, kCallName[k],
             static_cast<unsigned long long>(s.calls),
             showNs(static_cast<double>(s.sum) / static_cast<double>(s.calls) * tickNs_).c_str(),
             showNs(s.quantile(0.999) * tickNs_).c_str(),
             showNs(static_cast<double>(s.longest) * tickNs_).c_str());
      if (c.refused[k]) printf("  refused %llu", static_cast<unsigned long long>(c.refused[k]));
      printf("\n");
    }
  }

  // One target: its line, and the count of those met.
  void target(Figure f, const char *what, const std::string &figure, bool met) {
    ++verdict_.targets;
    verdict_.met += met;
    if (!met) verdict_.missed |= 1u << f;
    printf("    %-52s %-26s %s\n", what, figure.c_str(), met ? "met" : "MISSED");
  }

  void summary() {
    Verdict &v = verdict_;
    v.size = sizeName(size_);
    v.loop = loop_;
    if (updates_) {
      kindLines("writer", calls_);
      if (reader_) kindLines("reader", reader_->calls);
      printf("  %s: %llu %s in %.1f s (%s/s)", loop_.c_str(),
             static_cast<unsigned long long>(done_), unit_, secs_,
             fmtRate(static_cast<double>(done_) / secs_).c_str());
      if (refused_)
        printf("; %llu refused, the first after %llu", static_cast<unsigned long long>(refused_),
               static_cast<unsigned long long>(firstRefused_));
      if (skipped_)
        printf("; %llu skipped (a removal the transaction may not make)",
               static_cast<unsigned long long>(skipped_));
      if (undone_)
        printf("; %llu undone by aborts", static_cast<unsigned long long>(undone_));
      printf("\n");
      if (reader_)
        printf("  reader: %llu rounds, %llu gets found, %llu missed, %llu pairs scanned, %llu "
               "scans ended; checksum %016llx\n",
               static_cast<unsigned long long>(reader_->rounds),
               static_cast<unsigned long long>(reader_->found),
               static_cast<unsigned long long>(reader_->missed),
               static_cast<unsigned long long>(reader_->pairs),
               static_cast<unsigned long long>(reader_->ends),
               static_cast<unsigned long long>(reader_->checksum));
      unexpected_ += reader_ ? reader_->unexpected : 0;
    }

    printf("  targets (%s, %s):\n", v.size.c_str(), loop_.c_str());
    char b[96];
    const double perRecordRef = size_.strings ? kBytesPerRecordString : kBytesPerRecordInt64;
    snprintf(b, sizeof b, "%.1f B (today %.0f B)", v.bytesPerRecord, perRecordRef);
    target(kFigPerRecord,
           size_.keys == 1000000 ? "bytes per record after the load at most today's"
                                 : "bytes per record after the load (today's: 10^6 keys)",
           b, v.bytesPerRecord <= perRecordRef);
    if (!updates_) return;
    v.memory = peak_;
    snprintf(b, sizeof b, "peak %.2f x", peak_);
    target(kFigMemory, "the index's memory within 1.3 x of the loaded size", b,
           peak_ <= kMemoryTarget);
    if (meter_) {
      v.stall = static_cast<double>(meter_->longest()) * tickNs_;
      printf("    (the machine stopped a spinning thread for up to %s meanwhile)\n",
             showNs(v.stall).c_str());
    }
    const CallStats w = calls_.all();
    v.writerLongest = static_cast<double>(w.longest) * tickNs_;
    v.writerP999 = w.quantile(0.999) * tickNs_;
    target(kFigWLongest, "no writer call over 5 ms", "longest " + showNs(v.writerLongest),
           v.writerLongest <= kLongestTargetNs);
    target(kFigWP999, "writer p99.9 under 20 us", showNs(v.writerP999),
           v.writerP999 < kP999TargetNs);
    if (reader_) {
      v.reader = true;
      const CallStats r = reader_->calls.all();
      v.readerLongest = static_cast<double>(r.longest) * tickNs_;
      v.readerP999 = r.quantile(0.999) * tickNs_;
      target(kFigRLongest, "no reader call over 5 ms", "longest " + showNs(v.readerLongest),
             v.readerLongest <= kLongestTargetNs);
      target(kFigRP999, "reader p99.9 under 20 us", showNs(v.readerP999),
             v.readerP999 < kP999TargetNs);
    }
    v.rate = static_cast<double>(done_) / secs_;
    // Held to today's rate of the same loop and size, with a reader beside
    // when this run has one.
    const TodaysRate today = todaysRate(loop_, size_, reader_ != nullptr);
    const double ref = o_.rateTarget > 0 ? o_.rateTarget : today.rate;
    if (ref > 0) {
      snprintf(b, sizeof b, "update rate at least %s/s (%s)", fmtRate(ref).c_str(),
               o_.rateTarget > 0
                   ? "--rate-target"
                   : (today.from + (reader_ ? ", a reader beside" : ", no reader")).c_str());
      target(kFigRate, b, fmtRate(v.rate) + "/s", v.rate >= ref);
    } else {
      printf("    %-52s %-26s %s\n", "update rate", (fmtRate(v.rate) + "/s").c_str(),
             "(no figure of today's: --baseline FILE, --rate-target R)");
    }
    const TodaysRate bare = todaysRate(loop_, size_, false);
    if (reader_ && o_.rateTarget == 0 && bare.from == "today's")
      printf("    %-52s %s/s (--no-reader compares with it)\n", "today's rate without a reader",
             fmtRate(bare.rate).c_str());
    v.refused = calls_.refusals();
    snprintf(b, sizeof b, "%llu refused", static_cast<unsigned long long>(v.refused));
    target(kFigRefused, "every write answered IX_OK (no IX_FAILURE)", b, v.refused == 0);
    printf("\n");
    fflush(stdout);
  }

  const ChurnOptions &o_;
  const Size size_;
  const KeySet &keys_;
  const std::string loop_;
  const uint64_t updates_;
  const char *const unit_;
  std::vector<uint32_t> version_;  // each key's payload version; kNone set: no payload
  std::vector<uint32_t> writer_;   // overlap: serial of the payload's transaction, 0 none
  Slot slots_[2];
  uint32_t serial_ = 0;
  TxnHandle *forgotten_ = nullptr;
  Reader *reader_ = nullptr;
  IndexHandle *h_ = nullptr;
  Record rec_;
  long rssBase_ = 0;
  double rssLoaded_ = 1, peak_ = 0, secs_ = 0, tickNs_ = 1;
  StallMeter *meter_ = nullptr;
  uint64_t done_ = 0, lineDone_ = 0, refused_ = 0, firstRefused_ = 0, skipped_ = 0, undone_ = 0;
  uint64_t unexpected_ = 0, mismatches_ = 0, intervalLongest_ = 0;
  Calls calls_;
  Verdict verdict_;
};

void table(const std::vector<Verdict> &vs) {
  printf(
      "every loop and size (targets: rate >= today's, memory <= 1.3 x, bytes per record <= "
      "today's, longest <= 5 ms, p99.9 < 20 us, no refusal; ! marks a missed one)\n");
  printf("  %-15s %-10s %6s %10s %8s %9s %11s %11s %11s %11s %10s %7s %9s\n", "size", "loop",
         "reader", "rate/s", "memory", "B/record", "w longest", "w p99.9", "r longest", "r p99.9",
         "refused", "targets", "stall");
  for (const Verdict &v : vs) {
    const bool ran = v.rate > 0;
    char m[16], t[16], bpr[16], refused[24];
    snprintf(m, sizeof m, "%.2fx%s", v.memory, v.mark(kFigMemory));
    snprintf(t, sizeof t, "%d/%d", v.met, v.targets);
    snprintf(bpr, sizeof bpr, "%.1f%s", v.bytesPerRecord, v.mark(kFigPerRecord));
    snprintf(refused, sizeof refused, "%llu%s", static_cast<unsigned long long>(v.refused),
             v.mark(kFigRefused));
    auto ns = [&](double x, Figure f, bool shown) {
      return ran && shown ? showNs(x) + v.mark(f) : std::string("- ");
    };
    printf("  %-15s %-10s %6s %10s %8s %9s %11s %11s %11s %11s %10s %7s %9s%s\n", v.size.c_str(),
           v.loop.c_str(), v.reader ? "yes" : "no",
           ran ? (fmtRate(v.rate) + v.mark(kFigRate)).c_str() : "- ", ran ? m : "- ", bpr,
           ns(v.writerLongest, kFigWLongest, true).c_str(),
           ns(v.writerP999, kFigWP999, true).c_str(),
           ns(v.readerLongest, kFigRLongest, v.reader).c_str(),
           ns(v.readerP999, kFigRP999, v.reader).c_str(), ran ? refused : "- ", t,
           ran && v.stall >= 0 ? showNs(v.stall).c_str() : "-", v.sound ? "" : "  UNSOUND");
  }
}

}  // namespace

int main(int argc, char **argv) {
  const ChurnOptions o = parseOptions(argc, argv);
  char started[64];
  const time_t t = time(nullptr);
  strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", localtime(&t));
  printf("varnak_churn:");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf(" (started %s, libvarnak %s, %s)\n", started, varnakVersion(), vb::machineLoad().c_str());
  if (!gBaselinePath.empty())
    printf("rates held to today's: %zu rows of %s\n", gBaseline.size(), gBaselinePath.c_str());
  printf("\n");
  std::vector<Verdict> verdicts;
  bool sound = true;
  for (const Size &s : o.sizes) {
    const KeySet keys(s, o.seed);
    // Without updates every loop would only load: one load per size.
    const std::vector<std::string> loops = o.updatesFor(s) ? o.loops
                                                           : std::vector<std::string>{"load"};
    for (const std::string &loop : loops) {
      Loop l(o, s, keys, loop);
      verdicts.push_back(l.run());
      sound = sound && verdicts.back().sound;
    }
  }
  table(verdicts);
  return sound ? 0 : 1;
}
