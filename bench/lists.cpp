// SPDX-License-Identifier: MIT
// lists.cpp - varnak_lists: one key with a long payload list. For each N of
// --n, on an index of its own, through the calls of varnak.h:
//   build    N insertRecord of distinct 16-character payloads under one
//            int64 key, without a transaction (total and longest call); a
//            build that runs past --budget stops there, and the steps below
//            work on the payloads it stored
//   scan     get of the key, then getNext to the end: the payloads must come
//            back in the order they were inserted
//   remove   in a transaction, one deleteRecord of the key with an empty
//            payload, which removes the whole list; a get without a
//            transaction must then miss (removals take effect at once)
//   abort    abortTransaction of it: the scan must give back the payloads in
//            their order
// It prints each time, the time per payload, and between two sizes the
// growth exponent (log of the time ratio over log of the size ratio: 1 for
// a cost linear in N, 2 for a quadratic one), with what that growth makes
// of 10^6 payloads. The targets are at N = 10^6: the build in at most 2 s,
// the removal and its abort in at most 1 s together; a smaller N is held to
// its linear share of them (2 s * N / 10^6, 1 s * N / 10^6). A build stopped
// by the budget misses its target (the budget is at least the target); the
// removal and abort of its shorter list are held to that list's share.
//
// Flags:
//   --n LIST      list lengths (default 1e4,3e4,1e6; accepts 1e6 and 10^6)
//   --budget S    seconds a build may run before it stops (default 60; at
//                 least 2, or 0 for no limit). The library of today builds
//                 about 10^5 payloads in 60 s and takes 9 s to abort their
//                 removal, and both grow as N^2: without the budget, 10^6
//                 would take well over an hour
//   --quick       --n 1e3,1e4
// Exit status 0 when every call answered what it should and the list came
// back whole and in order, 1 when not, 2 for a bad argument. Missed targets
// do not change it.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools.h"
#include "varnak.h"

namespace {

using vb::now;
using vb::secs;

constexpr double kBuildTarget = 2.0;   // seconds for 10^6 payloads
constexpr double kRemoveTarget = 1.0;  // seconds for the removal and its abort, 10^6 payloads
constexpr double kTargetN = 1e6;
constexpr uint64_t kTargetCount = 1000000;

[[noreturn]] void usage(const std::string &msg) {
  fprintf(stderr, "varnak_lists: %s\n(see the opening comment of bench/lists.cpp for the flags)\n",
          msg.c_str());
  exit(2);
}

struct Figures {
  uint64_t asked = 0;  // N of --n
  uint64_t n = 0;      // payloads the build stored: N, or fewer when the budget stopped it
  double build = 0, longestInsert = 0, scan = 0, remove = 0, abort = 0;
};

// The fold of the payloads 0 .. n-1 in order: what a scan of the list gives.
uint64_t expectedChecksum(uint64_t n) {
  uint64_t ck = 0;
  char p[17];
  for (uint64_t i = 0; i < n; ++i) {
    vb::makePayload(i, p);
    ck = vb::fold(ck, vb::hashBytes(p, 16));
  }
  return ck;
}

class ListRun {
 public:
  ListRun(uint64_t n, double budget) : budget_(budget) { f_.asked = n; }

  // False when a call answered what it should not have.
  bool run() {
    const char *name = "lists";
    if (create(KEY_INT64, name) != IX_OK || openIndex(name, &h_) != IX_OK) {
      fprintf(stderr, "varnak_lists: cannot create the index\n");
      return false;
    }
    memset(&rec_, 0, sizeof rec_);
    rec_.key.type = KEY_INT64;
    rec_.key.value.int64Value = kKey;
    build();
    const uint64_t want = expectedChecksum(f_.n);
    double t0 = now();
    expectList(want, "after the build");
    f_.scan = now() - t0;
    removeAndAbort();
    expectList(want, "after the abort");
    closeIndex(h_);
    drop(name);
    return faults_ == 0;
  }
  const Figures &figures() const { return f_; }

 private:
  static constexpr int64_t kKey = 42;

  void fault(const char *what, int32_t rc) {
    if (faults_++ < 10)
      fprintf(stderr, "varnak_lists: n = %llu: %s (answer %d)\n",
              static_cast<unsigned long long>(f_.asked), what, rc);
  }

  void build() {
    char p[17];
    double longest = 0;
    const double t0 = now();
    uint64_t i = 0;
    while (i < f_.asked) {
      vb::makePayload(i, p);
      const double c0 = now();
      const int32_t rc = insertRecord(h_, nullptr, &rec_.key, p);
      const double c1 = now();
      longest = std::max(longest, c1 - c0);
      if (rc != IX_OK) fault("an insertion was not taken", rc);
      ++i;
      if (budget_ > 0 && c1 - t0 > budget_) break;
    }
    f_.n = i;
    f_.build = now() - t0;
    f_.longestInsert = longest;
  }

  // The key's payloads, from its get to the end, must be 0 .. n-1 in order.
  void expectList(uint64_t want, const char *when) {
    Record r = rec_;
    uint64_t count = 0, ck = 0;
    int32_t rc = get(h_, nullptr, &r);
    while (rc == IX_OK && r.key.value.int64Value == kKey) {
      ++count;
      ck = vb::fold(ck, vb::hashBytes(r.payload, strlen(r.payload)));
      rc = getNext(h_, nullptr, &r);
    }
    if (rc != IX_OK && rc != IX_END) fault("the scan of the list stopped", rc);
    if (count != f_.n || ck != want) {
      char b[160];
      snprintf(b, sizeof b, "%s the list holds %llu payloads%s", when,
               static_cast<unsigned long long>(count),
               count == f_.n ? ", not in the order they were inserted" : "");
      fault(b, rc);
    }
  }

  void removeAndAbort() {
    TxnHandle *txn = nullptr;
    if (beginTransaction(&txn) != IX_OK) {
      fault("beginTransaction failed", IX_FAILURE);
      return;
    }
    Record all = rec_;
    all.payload[0] = 0;  // in a transaction: every payload of the key
    double t0 = now();
    int32_t rc = deleteRecord(h_, txn, &all);
    f_.remove = now() - t0;
    if (rc != IX_OK) fault("the removal of the whole list failed", rc);
    Record r = rec_;
    rc = get(h_, nullptr, &r);
    if (rc != IX_NOT_FOUND) fault("a get found the key after the removal of its list", rc);
    t0 = now();
    rc = abortTransaction(txn);
    f_.abort = now() - t0;
    if (rc != IX_OK) fault("the abort failed", rc);
  }

  const double budget_;
  Figures f_;
  IndexHandle *h_ = nullptr;
  Record rec_;
  uint64_t faults_ = 0;
};

// The growth exponent from a to b, and what it makes of 10^6.
std::string growth(double ta, double tb, uint64_t na, uint64_t nb) {
  // Two lengths closer than 1.5 x (two builds stopped by the budget) give
  // an exponent that is mostly noise.
  if (ta <= 0 || tb <= 0 || 2 * std::max(na, nb) < 3 * std::min(na, nb)) return "-";
  const double e = log(tb / ta) / log(static_cast<double>(nb) / static_cast<double>(na));
  const double at = tb * pow(kTargetN / static_cast<double>(nb), e);
  char b[64];
  snprintf(b, sizeof b, "n^%.2f, 10^6 ~%s", e, secs(at).c_str());
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<uint64_t> ns{10000, 30000, 1000000};
  bool nSet = false, quick = false;
  double budget = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--n" || a == "--budget") {
      if (i + 1 >= argc) usage("missing value for " + a);
      const char *v = argv[++i];
      if (a == "--budget") {
        budget = atof(v);
        continue;
      }
      ns.clear();
      for (const std::string &s : vb::splitList(v)) ns.push_back(vb::parseCount(s.c_str()));
      nSet = true;
    } else {
      usage("unknown argument " + a);
    }
  }
  if (quick && !nSet) ns = {1000, 10000};
  if (ns.empty()) usage("--n needs at least one length");
  for (uint64_t n : ns)
    if (n == 0) usage("every list length must be at least 1");
  // A build stopped by the budget must have missed its target.
  if (budget != 0 && !(budget >= kBuildTarget)) usage("--budget is at least 2 (seconds), or 0");

  char started[64];
  const time_t t = time(nullptr);
  strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", localtime(&t));
  printf("varnak_lists:");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf(" (started %s, libvarnak %s, %s)\n", started, varnakVersion(), vb::machineLoad().c_str());
  if (budget > 0) printf("a build stops after %.0f s (--budget)\n", budget);
  printf("\n  %9s %9s %10s %11s %12s %10s %10s %10s %14s   %s\n", "payloads", "built", "build",
         "per payload", "longest ins", "scan", "remove", "abort", "remove+abort",
         "list back whole");
  fflush(stdout);

  std::vector<Figures> all;
  bool sound = true;
  for (uint64_t n : ns) {
    ListRun r(n, budget);
    const bool ok = r.run();
    sound = sound && ok;
    const Figures &f = r.figures();
    all.push_back(f);
    printf("  %9llu %9llu %10s %11s %12s %10s %10s %10s %14s   %s\n",
           static_cast<unsigned long long>(f.asked), static_cast<unsigned long long>(f.n),
           secs(f.build).c_str(), secs(f.build / static_cast<double>(f.n)).c_str(),
           secs(f.longestInsert).c_str(), secs(f.scan).c_str(), secs(f.remove).c_str(),
           secs(f.abort).c_str(), secs(f.remove + f.abort).c_str(), ok ? "yes" : "NO");
    fflush(stdout);
  }

  printf("\n  growth between two lengths built (1 = linear):\n");
  for (size_t i = 1; i < all.size(); ++i) {
    const Figures &a = all[i - 1], &b = all[i];
    printf("    %llu -> %llu: build %s; remove+abort %s\n", static_cast<unsigned long long>(a.n),
           static_cast<unsigned long long>(b.n), growth(a.build, b.build, a.n, b.n).c_str(),
           growth(a.remove + a.abort, b.remove + b.abort, a.n, b.n).c_str());
  }

  printf("\n  targets (10^6 payloads: build <= 2 s, remove + abort <= 1 s; a shorter list its "
         "linear share):\n");
  bool at = false;
  for (const Figures &f : all) {
    const bool cut = f.n < f.asked;
    at = at || (f.asked == kTargetCount && !cut);
    // The build is held to the share of the N asked for; a cut build ran
    // past the budget, hence past that share.
    const double buildShare = static_cast<double>(f.asked) / kTargetN;
    const double removeShare = static_cast<double>(f.n) / kTargetN;
    char build[128];
    if (cut)
      snprintf(build, sizeof build, "%s (stopped at %llu by the budget)", secs(f.build).c_str(),
               static_cast<unsigned long long>(f.n));
    else
      snprintf(build, sizeof build, "%s", secs(f.build).c_str());
    printf("    %9llu  build %s <= %s%s: %s;  remove+abort of %llu %s <= %s%s: %s\n",
           static_cast<unsigned long long>(f.asked), build, secs(kBuildTarget * buildShare).c_str(),
           f.asked == kTargetCount ? "" : " (share)",
           !cut && f.build <= kBuildTarget * buildShare ? "met" : "MISSED",
           static_cast<unsigned long long>(f.n), secs(f.remove + f.abort).c_str(),
           secs(kRemoveTarget * removeShare).c_str(), f.n == kTargetCount ? "" : " (share)",
           f.remove + f.abort <= kRemoveTarget * removeShare ? "met" : "MISSED");
  }
  if (!at) printf("    (no list of 10^6 payloads was built whole: --n 1e6 --budget 0)\n");
  return sound ? 0 : 1;
}
