// SPDX-License-Identifier: MIT
// lists.cpp - varnak_lists: one key with a long payload list. For each N of
// --n, on an index of its own, through the calls of varnak.h:
//   build    N insertRecord of distinct 16-character payloads under one
//            int64 key, without a transaction (total and longest call)
//   scan     get of the key, then getNext to the end: the N payloads must
//            come back in the order they were inserted
//   remove   in a transaction, one deleteRecord of the key with an empty
//            payload, which removes the whole list; a get without a
//            transaction must then miss (removals take effect at once)
//   abort    abortTransaction of it: the scan must give back the N payloads
//            in their order
// It prints each time, the time per payload, and between two sizes the
// growth exponent (log of the time ratio over log of the size ratio: 1 for
// a cost linear in N, 2 for a quadratic one), with what that growth makes
// of 10^6 payloads. The targets are at N = 10^6: the build in at most 2 s,
// the removal and its abort in at most 1 s together; a smaller N is held to
// its linear share of them (2 s * N / 10^6, 1 s * N / 10^6).
//
// Flags:
//   --n LIST   list lengths (default 1e3,1e4,3e4; accepts 1e6 and 10^6). The
//              library of today takes about 48 s to build 10^5 and 9 s to
//              abort their removal: --n 1e6 is for a library that meets the
//              targets
//   --quick    --n 1e3,1e4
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
  uint64_t n = 0;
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
  explicit ListRun(uint64_t n) { f_.n = n; }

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
    const uint64_t want = expectedChecksum(f_.n);
    build();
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
              static_cast<unsigned long long>(f_.n), what, rc);
  }

  void build() {
    char p[17];
    double longest = 0;
    const double t0 = now();
    for (uint64_t i = 0; i < f_.n; ++i) {
      vb::makePayload(i, p);
      const double c0 = now();
      const int32_t rc = insertRecord(h_, nullptr, &rec_.key, p);
      longest = std::max(longest, now() - c0);
      if (rc != IX_OK) fault("an insertion was not taken", rc);
    }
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

  Figures f_;
  IndexHandle *h_ = nullptr;
  Record rec_;
  uint64_t faults_ = 0;
};

std::string secs(double s) {
  char b[32];
  if (s >= 1) snprintf(b, sizeof b, "%.2f s", s);
  else if (s >= 1e-3) snprintf(b, sizeof b, "%.1f ms", s * 1e3);
  else snprintf(b, sizeof b, "%.1f us", s * 1e6);
  return b;
}

// The growth exponent from a to b, and what it makes of 10^6.
std::string growth(double ta, double tb, uint64_t na, uint64_t nb) {
  if (ta <= 0 || tb <= 0 || na == nb) return "-";
  const double e = log(tb / ta) / log(static_cast<double>(nb) / static_cast<double>(na));
  const double at = tb * pow(kTargetN / static_cast<double>(nb), e);
  char b[64];
  snprintf(b, sizeof b, "n^%.2f, 10^6 ~%s", e, secs(at).c_str());
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<uint64_t> ns{1000, 10000, 30000};
  bool nSet = false, quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--n") {
      if (i + 1 >= argc) usage("missing value for --n");
      ns.clear();
      for (const std::string &s : vb::splitList(argv[++i])) ns.push_back(vb::parseCount(s.c_str()));
      nSet = true;
    } else {
      usage("unknown argument " + a);
    }
  }
  if (quick && !nSet) ns = {1000, 10000};
  for (uint64_t n : ns)
    if (n == 0) usage("every list length must be at least 1");

  char started[64];
  const time_t t = time(nullptr);
  strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", localtime(&t));
  printf("varnak_lists:");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf(" (started %s, libvarnak %s)\n\n", started, varnakVersion());
  printf("  %9s %10s %10s %12s %10s %10s %10s %14s   %s\n", "payloads", "build", "per payload",
         "longest ins", "scan", "remove", "abort", "remove+abort", "list back whole");
  fflush(stdout);

  std::vector<Figures> all;
  bool sound = true;
  for (uint64_t n : ns) {
    ListRun r(n);
    const bool ok = r.run();
    sound = sound && ok;
    const Figures &f = r.figures();
    all.push_back(f);
    printf("  %9llu %10s %10s %12s %10s %10s %10s %14s   %s\n", static_cast<unsigned long long>(n),
           secs(f.build).c_str(), secs(f.build / static_cast<double>(n)).c_str(),
           secs(f.longestInsert).c_str(), secs(f.scan).c_str(), secs(f.remove).c_str(),
           secs(f.abort).c_str(), secs(f.remove + f.abort).c_str(), ok ? "yes" : "NO");
    fflush(stdout);
  }

  printf("\n  growth between two lengths (1 = linear):\n");
  for (size_t i = 1; i < all.size(); ++i) {
    const Figures &a = all[i - 1], &b = all[i];
    printf("    %llu -> %llu: build %s; remove+abort %s\n", static_cast<unsigned long long>(a.n),
           static_cast<unsigned long long>(b.n),
           growth(a.build, b.build, a.n, b.n).c_str(),
           growth(a.remove + a.abort, b.remove + b.abort, a.n, b.n).c_str());
  }

  printf("\n  targets (10^6 payloads: build <= 2 s, remove + abort <= 1 s; a shorter list its "
         "linear share):\n");
  for (const Figures &f : all) {
    const double share = static_cast<double>(f.n) / kTargetN;
    const char *how = f.n == kTargetCount ? "" : " (share)";
    printf("    %9llu  build %s <= %s%s: %s;  remove+abort %s <= %s%s: %s\n",
           static_cast<unsigned long long>(f.n), secs(f.build).c_str(),
           secs(kBuildTarget * share).c_str(), how,
           f.build <= kBuildTarget * share ? "met" : "MISSED", secs(f.remove + f.abort).c_str(),
           secs(kRemoveTarget * share).c_str(), how,
           f.remove + f.abort <= kRemoveTarget * share ? "met" : "MISSED");
  }
  bool at = false;
  for (const Figures &f : all) at = at || f.n == kTargetCount;
  if (!at) printf("    (10^6 itself not measured: --n 1e6)\n");
  return sound ? 0 : 1;
}
