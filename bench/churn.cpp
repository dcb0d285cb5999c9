// SPDX-License-Identifier: MIT
// churn.cpp - varnak_churn: an index that lives long and keeps changing, as
// a server's does. It loads --keys int64 keys with one 16-character payload
// each, then runs --updates updates in one of three loops, each on an index
// of its own:
//   plain   deleteRecord of a random key's payload, then insertRecord of
//           another payload for it, without a transaction
//   txn     the same inside one transaction per update: begin, delete,
//           insert, commit
//   absent  "insert if absent": insertRecord of a random key's present
//           (key, payload), which answers IX_DUPLICATE
// Every --report-every updates it prints resident memory, the arena the
// index has used (arenaTop) and the longest call since the last line; at the
// end, per kind of call, the mean, a p99.9 and the longest call (every call
// is timed on its own with the time-stamp counter), and memory and arena
// use against what they were right after the load. The target is a host
// that runs for a year: memory that stops growing, and no long pause.
//
// When the arena is full every write answers IX_FAILURE: the loop counts
// each update a call of which failed, stops after kGiveUp such updates in a
// row and says after how many updates the arena was full. A failure that a
// later update gets past (space coming back) only counts. An update of the
// plain and txn loops removes its key's only payload, which takes the key
// out of the trie, so its insertion needs a new leaf, and leaves lie in the
// first half of the arena: those loops find the arena full at half its
// size.
//
// Flags:
//   --keys N          keys loaded (default 10^6; accepts 1e6, 10^6)
//   --updates N       updates of each loop (default 10^8)
//   --report-every N  updates between two memory lines (default 10^7)
//   --mode M          plain, txn, absent or all (default all, in that order)
//   --quick           10^5 keys, 2 * 10^6 updates, a line every 5 * 10^5
//                     (flags given as well count)
//   --seed S
// Exit status 0 when every call answered what it should (a full arena
// included), 1 when one did not, 2 for a bad argument.
//
// The arena use is read from the index block through the library's internal
// header, the only thing this program takes from it. It reads it between
// calls on its only thread, so no call holds the block's lock meanwhile.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "IndexStore.h"
#include "tools.h"
#include "varnak.h"

namespace {

using vb::now;

constexpr uint64_t kGiveUp = 1000;  // failed updates in a row that end a loop

struct ChurnOptions {
  uint64_t keys = 1000000;
  uint64_t updates = 100000000;
  uint64_t reportEvery = 10000000;
  std::vector<std::string> modes{"plain", "txn", "absent"};
  uint64_t seed = 20240601;
};

[[noreturn]] void usage(const char *msg) {
  fprintf(stderr, "varnak_churn: %s\n(see the opening comment of bench/churn.cpp for the flags)\n",
          msg);
  exit(2);
}

ChurnOptions parseOptions(int argc, char **argv) {
  ChurnOptions o;
  bool quick = false, keysSet = false, updatesSet = false, everySet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> const char * {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--quick") quick = true;
    else if (a == "--keys") o.keys = vb::parseCount(val()), keysSet = true;
    else if (a == "--updates") o.updates = vb::parseCount(val()), updatesSet = true;
    else if (a == "--report-every") o.reportEvery = vb::parseCount(val()), everySet = true;
    else if (a == "--seed") o.seed = vb::parseCount(val());
    else if (a == "--mode") {
      std::string m = val();
      if (m == "all") o.modes = {"plain", "txn", "absent"};
      else if (m == "plain" || m == "txn" || m == "absent") o.modes = {m};
      else usage(("unknown mode " + m).c_str());
    } else usage(("unknown argument " + a).c_str());
  }
  if (quick) {
    if (!keysSet) o.keys = 100000;
    if (!updatesSet) o.updates = 2000000;
    if (!everySet) o.reportEvery = 500000;
  }
  if (o.keys == 0 || o.keys > UINT32_MAX) usage("--keys must be 1 to 2^32 - 1");
  if (o.reportEvery == 0) usage("--report-every must be at least 1");
  return o;
}

// ---- timing every call -------------------------------------------------------------

// A time stamp that costs a few nanoseconds: the time-stamp counter where
// there is one (constant-rate on the machines this runs on), else the
// steady clock in nanoseconds. Loop::tickNs converts.
inline uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(now() * 1e9);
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

enum CallKind { kInsert, kDelete, kBegin, kCommit, kAbort, kKinds };
const char *const kCallName[kKinds] = {"insertRecord", "deleteRecord", "beginTransaction",
                                       "commitTransaction", "abortTransaction"};

// ---- one loop on one index ---------------------------------------------------------------

std::string mib(double bytes) {
  char b[32];
  snprintf(b, sizeof b, "%.1f MiB", bytes / (1 << 20));
  return b;
}

std::string showNs(double ns) {
  char b[32];
  if (ns >= 1e6) snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
  else if (ns >= 1e3) snprintf(b, sizeof b, "%.1f us", ns / 1e3);
  else snprintf(b, sizeof b, "%.0f ns", ns);
  return b;
}

class Loop {
  using Rng = vb::Rng;

 public:
  Loop(const ChurnOptions &o, const std::string &mode)
      : o_(o),
        mode_(mode),
        kind_(mode == "plain" ? kPlain : mode == "txn" ? kTxn : kAbsent),
        unit_(mode == "absent" ? "calls" : "updates"),
        one_(mode == "absent" ? "call" : "update") {}

  // Runs the loop; false when a call answered what it should not have.
  bool run() {
    const std::string name = "churn-" + mode_;
    keys_.resize(o_.keys);
    version_.assign(o_.keys, 0);
    for (uint64_t i = 0; i < o_.keys; ++i)
      keys_[i] = static_cast<int64_t>(vb::mix64(i + o_.seed * 0x632be59bd9b4e019ull));
    memset(&rec_, 0, sizeof rec_);
    rec_.key.type = KEY_INT64;
    rssBase_ = vb::rssBytes();
    if (create(KEY_INT64, name.c_str()) != IX_OK || openIndex(name.c_str(), &h_) != IX_OK) {
      fprintf(stderr, "varnak_churn: cannot create index %s\n", name.c_str());
      return false;
    }
    printf("churn %s: %llu keys, %llu %s, a line every %llu\n", mode_.c_str(),
           static_cast<unsigned long long>(o_.keys), static_cast<unsigned long long>(o_.updates),
           unit_, static_cast<unsigned long long>(o_.reportEvery));
    load();
    churn();
    summary();
    closeIndex(h_);
    drop(name.c_str());
    return unexpected_ == 0;
  }

 private:
  uint64_t arenaUse() const { return h_->index->arenaTop; }
  double indexRss() const { return static_cast<double>(vb::rssBytes() - rssBase_); }
  // Resident memory of the index against what it was right after the load.
  double rssRatio() const { return rssLoaded_ > 0 ? indexRss() / rssLoaded_ : 0; }

  void setRecord(uint64_t i) {
    rec_.key.value.int64Value = keys_[i];
    vb::makePayload((i << 32) | version_[i], rec_.payload);
  }
  // Times one call, and counts an answer other than `ok`: IX_FAILURE as a
  // full arena, anything else as unexpected.
  template <class Call>
  bool timed(CallKind kind, int32_t ok, Call &&call) {
    const uint64_t t0 = ticks();
    const int32_t rc = call();
    const uint64_t t = ticks() - t0;
    stats_[kind].add(t);
    intervalLongest_ = std::max(intervalLongest_, t);
    if (rc == ok) return true;
    if (rc != IX_FAILURE && unexpected_++ < 10)
      fprintf(stderr, "varnak_churn: %s %s answered %d\n", mode_.c_str(), kCallName[kind], rc);
    return false;
  }

  void load() {
    const double t0 = now();
    for (uint64_t i = 0; i < o_.keys; ++i) {
      setRecord(i);
      if (insertRecord(h_, nullptr, &rec_.key, rec_.payload) != IX_OK) {
        fprintf(stderr, "varnak_churn: the load failed at key %llu\n",
                static_cast<unsigned long long>(i));
        exit(1);
      }
    }
    loadSecs_ = now() - t0;
    rssLoaded_ = indexRss();
    arenaLoaded_ = arenaUse();
    printf("  loaded  %llu keys in %.2f s; resident %s (the index %s), arena %s\n",
           static_cast<unsigned long long>(o_.keys), loadSecs_, mib(vb::rssBytes()).c_str(),
           mib(rssLoaded_).c_str(), mib(static_cast<double>(arenaLoaded_)).c_str());
    fflush(stdout);
  }

  // One update of the loop; false when one of its calls failed.
  bool update(Rng &rng) {
    const uint64_t i = rng.below(o_.keys);
    setRecord(i);
    if (kind_ == kAbsent)
      return timed(kInsert, IX_DUPLICATE,
                   [&] { return insertRecord(h_, nullptr, &rec_.key, rec_.payload); });
    TxnHandle *txn = nullptr;
    if (kind_ == kTxn && !timed(kBegin, IX_OK, [&] { return beginTransaction(&txn); }))
      return false;
    bool ok = !hasPayload(i) || timed(kDelete, IX_OK, [&] { return deleteRecord(h_, txn, &rec_); });
    if (ok) {
      const uint32_t was = version_[i];
      version_[i] = (was & ~kNone) + 1;
      setRecord(i);
      ok = timed(kInsert, IX_OK, [&] { return insertRecord(h_, txn, &rec_.key, rec_.payload); });
      // Without a transaction the key is left with no payload; an abort
      // puts the removed one back.
      if (!ok) version_[i] = txn ? was : was | kNone;
    }
    if (txn) {
      if (ok) ok = timed(kCommit, IX_OK, [&] { return commitTransaction(txn); });
      else timed(kAbort, IX_OK, [&] { return abortTransaction(txn); });
    }
    return ok;
  }
  bool hasPayload(uint64_t i) const { return (version_[i] & kNone) == 0; }

  void churn() {
    Rng rng(o_.seed + 1);
    uint64_t failedInARow = 0;
    const double t0 = now();
    const uint64_t c0 = ticks();
    double lineT = t0;
    for (done_ = 0; done_ < o_.updates;) {
      const bool ok = update(rng);
      if (!ok && failures_++ == 0) firstFailure_ = done_;
      failedInARow = ok ? 0 : failedInARow + 1;
      ++done_;
      if (failedInARow == kGiveUp) break;
      if (done_ % o_.reportEvery == 0 || done_ == o_.updates) {
        const double t = now();
        tickNs_ = (t - t0) * 1e9 / static_cast<double>(ticks() - c0);
        line(t - lineT);
        lineT = t;
      }
    }
    secs_ = now() - t0;
    tickNs_ = secs_ * 1e9 / static_cast<double>(ticks() - c0);
    if (done_ < o_.updates) line(now() - lineT);
  }

  void line(double secs) {
    const double arena = static_cast<double>(arenaUse());
    const double grown = arena - static_cast<double>(arenaLoaded_);
    printf("  %9llu %-7s  %6.1f s  %8s/s  resident %s (the index %.2f x loaded)  arena %s "
           "(%+.1f B per %s)  longest call %s\n",
           static_cast<unsigned long long>(done_), unit_, secs,
           fmtRate(static_cast<double>(sinceLine()) / secs).c_str(),
           mib(vb::rssBytes()).c_str(), rssRatio(), mib(arena).c_str(),
           done_ ? grown / static_cast<double>(done_) : 0.0, one_,
           showNs(static_cast<double>(intervalLongest_) * tickNs_).c_str());
    intervalLongest_ = 0;
    fflush(stdout);
  }
  uint64_t sinceLine() {
    const uint64_t n = done_ - lineDone_;
    lineDone_ = done_;
    return n;
  }

  void summary() {
    if (failures_ && done_ < o_.updates)
      printf("  arena full after %llu %s: then %llu in a row answered IX_FAILURE "
             "(arena %s of %s); the loop stopped\n",
             static_cast<unsigned long long>(firstFailure_), unit_,
             static_cast<unsigned long long>(kGiveUp), mib(static_cast<double>(arenaUse())).c_str(),
             mib(static_cast<double>(kArenaSize)).c_str());
    else if (failures_)
      printf("  %llu %s answered IX_FAILURE, the first after %llu\n",
             static_cast<unsigned long long>(failures_), unit_,
             static_cast<unsigned long long>(firstFailure_));
    uint64_t longest = 0;
    int longestKind = kInsert;
    for (int k = 0; k < kKinds; ++k) {
      const CallStats &s = stats_[k];
      if (!s.calls) continue;
      printf("  %-17s %10llu calls  mean %s  p99.9 %s  longest %s\n", kCallName[k],
             static_cast<unsigned long long>(s.calls),
             showNs(static_cast<double>(s.sum) / s.calls * tickNs_).c_str(),
             showNs(s.quantile(0.999) * tickNs_).c_str(),
             showNs(static_cast<double>(s.longest) * tickNs_).c_str());
      if (s.longest > longest) longest = s.longest, longestKind = k;
    }
    printf("  %s: %llu %s in %.1f s (%s/s); longest call %s (%s); memory %.2f x right after "
           "the load (the index's resident set), arena %.2f x\n\n",
           mode_.c_str(), static_cast<unsigned long long>(done_), unit_, secs_,
           fmtRate(static_cast<double>(done_) / secs_).c_str(),
           showNs(static_cast<double>(longest) * tickNs_).c_str(), kCallName[longestKind],
           rssRatio(),
           static_cast<double>(arenaUse()) / static_cast<double>(arenaLoaded_));
    fflush(stdout);
  }

  static std::string fmtRate(double r) {
    char b[32];
    if (r >= 1e6) snprintf(b, sizeof b, "%.2fM", r / 1e6);
    else snprintf(b, sizeof b, "%.1fk", r / 1e3);
    return b;
  }

  static constexpr uint32_t kNone = 1u << 31;  // in version_: the key has no payload

  const ChurnOptions &o_;
  const std::string mode_;
  const enum { kPlain, kTxn, kAbsent } kind_;
  const char *const unit_, *const one_;  // what turns of the loop are, and one
  std::vector<int64_t> keys_;      // the key of each id
  std::vector<uint32_t> version_;  // its payload's version; kNone set: no payload
  IndexHandle *h_ = nullptr;
  Record rec_;
  long rssBase_ = 0;
  double rssLoaded_ = 0, loadSecs_ = 0, secs_ = 0, tickNs_ = 1;
  uint64_t arenaLoaded_ = 0;
  uint64_t done_ = 0, lineDone_ = 0, failures_ = 0, firstFailure_ = 0, unexpected_ = 0;
  uint64_t intervalLongest_ = 0;
  CallStats stats_[kKinds];
};

}  // namespace

int main(int argc, char **argv) {
  const ChurnOptions o = parseOptions(argc, argv);
  char started[64];
  const time_t t = time(nullptr);
  strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", localtime(&t));
  printf("varnak_churn:");
  for (int i = 0; i < argc; ++i) printf(" %s", argv[i]);
  printf(" (started %s, libvarnak %s)\n\n", started, varnakVersion());
  bool ok = true;
  for (const std::string &mode : o.modes) {
    Loop loop(o, mode);
    ok = loop.run() && ok;
  }
  return ok ? 0 : 1;
}
