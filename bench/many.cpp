// SPDX-License-Identifier: MIT
// many.cpp - varnak_many: what many small indexes cost the process that
// holds them. A host that keeps one index per table, per tenant or per
// session may hold 10^5 of them, each with a few records; what each costs
// it in address space, resident memory, page tables and mappings, and
// whether the process can still start a thread or map memory beside them,
// decides whether it can. Everything goes through the calls of varnak.h;
// the figures are the process's, from /proc/self/status (VmSize, VmRSS,
// VmPTE) and the lines of /proc/self/maps.
//
// The stages, each followed by the figures:
//   before   the process before its first create
//   created  N create() of indexes named t0000000, t0000001, ...; the
//            creates stop at the first one refused, which is reported with
//            its result code and ixLastFailure(). The growth since before,
//            divided by the indexes created, is the cost of one index
//   used     every index created opened, K insertRecord (keys 0 .. K-1, a
//            payload of a few characters naming the index and the key), a
//            get of each key that must answer its payload, a scan (a get of
//            key 0, then getNext to IX_END) that must answer the K pairs in
//            key order, then closeIndex
//   host     with all of them alive: pthread_create of a thread that runs
//            and is joined, and an anonymous mmap of 64 MiB (written, then
//            unmapped), each yes or no
//   dropped  drop() of every index created; the figures against before
//            are what the indexes left behind, then again after
//            malloc_trim(0), which tells the free memory the C library's
//            heap keeps from memory still held
// The host check runs once before the first figures too, so that the stack
// the C library keeps for the next thread is in every stage alike.
//
// The targets, each printed met or MISSED at the end:
//   - at least 10^5 indexes created (with --indexes 1e5 or more);
//   - the address space of 1,000 indexes under 2 GiB;
//   - pthread_create and the 64 MiB mmap work with all of them alive;
//   - nothing left after the drops: at most kLeftMappings mappings and
//     kLeftVirtual bytes of address space more than before. The allowance
//     is for the C library, not for the indexes: its heap may keep a
//     mapping and some free memory that it does not give back.
//
// Flags:
//   --indexes N   indexes to create (default 1e5; accepts 1e5 and 10^5)
//   --keys K      records of each index (default 3)
//   --type T      int64 (default) or string: the key type of every index
//                 (string keys are k followed by ten digits, so that their
//                 byte order is their number's)
// Exit status 0 when every call answered what it should (a create refused
// ends the creates, and a call refused for memory skips the rest of its
// index; both are counted, not faults), 1 when a result was wrong (a
// payload, a scan, a handle or a drop refused), 2 for a bad argument.
// Missed targets do not change it: this is a benchmark.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "tools.h"
#include "varnak.h"

namespace {

using vb::now;
using vb::secs;

// ---- targets -----------------------------------------------------------------------------

constexpr uint64_t kIndexesTarget = 100000;
constexpr double kVirtualPer1000Target = 2.0 * (1u << 30);  // bytes
constexpr long kLeftMappings = 16;
constexpr double kLeftVirtual = 16.0 * (1u << 20);  // bytes
constexpr size_t kHostMap = size_t{64} << 20;

// ---- options ---------------------------------------------------------------------------

struct ManyOptions {
  uint64_t indexes = 100000;
  uint64_t keys = 3;
  bool strings = false;
};

[[noreturn]] void usage(const std::string &msg) {
  fprintf(stderr, "varnak_many: %s\n(see the opening comment of bench/many.cpp for the flags)\n",
          msg.c_str());
  exit(2);
}

ManyOptions parseOptions(int argc, char **argv) {
  ManyOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> const char * {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--indexes") o.indexes = vb::parseCount(val());
    else if (a == "--keys") o.keys = vb::parseCount(val());
    else if (a == "--type") {
      const std::string t = val();
      if (t != "int64" && t != "string") usage("--type is int64 or string");
      o.strings = t == "string";
    } else usage("unknown argument " + a);
  }
  // t and 14 digits fill the 15 characters of a name; k and 10 digits are
  // a string key.
  if (o.indexes == 0 || o.indexes > 100000000000000ull) usage("--indexes is 1 to 10^14");
  if (o.keys == 0 || o.keys > 10000000000ull) usage("--keys is 1 to 10^10");
  return o;
}

// ---- the process's figures ------------------------------------------------------------------

struct Figures {
  bool read = false;  // /proc/self/status gave all three
  long vmSizeKb = 0, vmRssKb = 0, vmPteKb = 0;
  long mappings = -1;  // lines of /proc/self/maps; -1 when it cannot be read
};

long countLines(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char buf[1 << 16];
  long lines = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    for (size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  fclose(f);
  return lines;
}

Figures readFigures() {
  Figures g;
  FILE *f = fopen("/proc/self/status", "r");
  if (f) {
    char line[256];
    int seen = 0;
    while (fgets(line, sizeof line, f)) {
      seen += sscanf(line, "VmSize: %ld kB", &g.vmSizeKb) == 1;
      seen += sscanf(line, "VmRSS: %ld kB", &g.vmRssKb) == 1;
      seen += sscanf(line, "VmPTE: %ld kB", &g.vmPteKb) == 1;
    }
    fclose(f);
    g.read = seen == 3;
  }
  g.mappings = countLines("/proc/self/maps");
  return g;
}

// ---- the host beside the indexes ------------------------------------------------------------

struct Host {
  bool thread = false, map = false;
  int threadError = 0, mapError = 0;  // errno values; 0 when it worked
};

void *markRan(void *arg) {
  static_cast<std::atomic<bool> *>(arg)->store(true);
  return nullptr;
}

Host checkHost() {
  Host h;
  std::atomic<bool> ran{false};
  pthread_t t;
  h.threadError = pthread_create(&t, nullptr, markRan, &ran);
  if (h.threadError == 0) {
    pthread_join(t, nullptr);
    h.thread = ran.load();
  }
  void *p = mmap(nullptr, kHostMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    h.mapError = errno;
  } else {
    static_cast<volatile char *>(p)[0] = 1;
    static_cast<volatile char *>(p)[kHostMap - 1] = 1;
    h.map = munmap(p, kHostMap) == 0;
    if (!h.map) h.mapError = errno;
  }
  return h;
}

std::string yesNo(bool ok, int error) {
  if (ok) return "yes";
  return error ? std::string("no (") + strerror(error) + ")" : std::string("no");
}

void printHost(const char *when, const Host &h) {
  printf("host %s: pthread_create %s; mmap of 64 MiB %s\n", when,
         yesNo(h.thread, h.threadError).c_str(), yesNo(h.map, h.mapError).c_str());
}

// ---- printing ------------------------------------------------------------------------------

// 1.17 TiB, 1.23 GiB, 45.6 MiB, 7.8 KiB or 9 B; with a sign when `sign`.
std::string bytes(double b, bool sign = false) {
  const char *plus = sign && b >= 0 ? "+" : "";
  const double a = b < 0 ? -b : b;
  char s[48];
  if (a >= 1024.0 * (1u << 30)) snprintf(s, sizeof s, "%s%.2f TiB", plus, b / (1024.0 * (1u << 30)));
  else if (a >= double(1u << 30)) snprintf(s, sizeof s, "%s%.2f GiB", plus, b / (1u << 30));
  else if (a >= double(1u << 20)) snprintf(s, sizeof s, "%s%.1f MiB", plus, b / (1u << 20));
  else if (a >= 1024) snprintf(s, sizeof s, "%s%.1f KiB", plus, b / 1024);
  else snprintf(s, sizeof s, "%s%.0f B", plus, b);
  return s;
}

void printFigures(const char *stage, const Figures &g) {
  if (!g.read) {
    printf("  %-8s  (/proc/self/status could not be read)   %9ld\n", stage, g.mappings);
    return;
  }
  printf("  %-8s %13s %12s %12s %9ld\n", stage, bytes(g.vmSizeKb * 1024.0).c_str(),
         bytes(g.vmRssKb * 1024.0).c_str(), bytes(g.vmPteKb * 1024.0).c_str(), g.mappings);
}

// What `now` holds more than `before`, over `n` indexes.
struct Growth {
  double virt = 0, rss = 0, pte = 0, mappings = 0;
};
Growth growth(const Figures &before, const Figures &now, uint64_t n) {
  const double d = n ? static_cast<double>(n) : 1;
  return {(now.vmSizeKb - before.vmSizeKb) * 1024.0 / d, (now.vmRssKb - before.vmRssKb) * 1024.0 / d,
          (now.vmPteKb - before.vmPteKb) * 1024.0 / d,
          static_cast<double>(now.mappings - before.mappings) / d};
}

void printPerIndex(const Figures &before, const Figures &now, uint64_t n) {
  if (n == 0) return;
  const Growth g = growth(before, now, n);
  printf("    per index (growth since before / %llu): virtual %s, resident %s, page tables %s, "
         "mappings %.3f; virtual per 1,000 indexes %.2f GiB\n",
         static_cast<unsigned long long>(n), bytes(g.virt).c_str(), bytes(g.rss).c_str(),
         bytes(g.pte).c_str(), g.mappings, g.virt * 1000 / (1u << 30));
}

// ---- the indexes -----------------------------------------------------------------------------

// Room for any number's name; parseOptions keeps those used to 15
// characters.
constexpr size_t kNameRoom = 24;

void indexName(uint64_t i, char name[kNameRoom]) {
  snprintf(name, kNameRoom, "t%07llu", static_cast<unsigned long long>(i));
}

Key makeKey(bool strings, uint64_t k) {
  Key key;
  memset(&key, 0, sizeof key);
  key.type = strings ? KEY_STRING : KEY_INT64;
  if (strings)
    snprintf(key.value.stringValue, sizeof key.value.stringValue, "k%010llu",
             static_cast<unsigned long long>(k));
  else
    key.value.int64Value = static_cast<int64_t>(k);
  return key;
}

bool sameKey(bool strings, const Key &a, const Key &b) {
  return strings ? strcmp(a.value.stringValue, b.value.stringValue) == 0
                 : a.value.int64Value == b.value.int64Value;
}

// "p<index>.<key>": short, and telling which index and key it belongs to.
void makePayload(uint64_t index, uint64_t k, char out[VARNAK_MAX_PAYLOAD + 1]) {
  snprintf(out, VARNAK_MAX_PAYLOAD + 1, "p%llu.%llu", static_cast<unsigned long long>(index),
           static_cast<unsigned long long>(k));
}

// The answers of the use stage: faults (a wrong answer) and refusals for
// memory, each with the first one told in full.
struct Verdicts {
  uint64_t wrong = 0, refused = 0;
  std::string firstRefusal;

  void fault(const char *name, const std::string &what) {
    if (++wrong <= 10) printf("  WRONG: %s: %s\n", name, what.c_str());
  }
};

std::string answer(const char *call, int32_t rc, int32_t why) {
  char b[512];
  snprintf(b, sizeof b, "%s answered %d (%s), reason %d (%s)", call, rc, ixResultText(rc), why,
           ixFailureText(why));
  return b;
}

// A refusal the library may give when memory or its arena runs out: counted,
// not a fault.
bool refusedForMemory(int32_t rc, int32_t why) {
  return rc == IX_FAILURE && (why == IXF_OUT_OF_MEMORY || why == IXF_INDEX_FULL);
}

// Opens index `i`, stores its K records, reads them back and scans them,
// closes the handle. False on a refusal for memory (the rest of the index
// is skipped) or a fault.
bool useIndex(uint64_t i, const ManyOptions &o, Verdicts &v) {
  char name[kNameRoom], payload[VARNAK_MAX_PAYLOAD + 1];
  indexName(i, name);
  auto refusal = [&](const char *call, int32_t rc, int32_t why) {
    const bool memory = refusedForMemory(rc, why);
    if (memory) {
      if (v.refused++ == 0) v.firstRefusal = std::string(name) + ": " + answer(call, rc, why);
    } else {
      v.fault(name, answer(call, rc, why));
    }
  };

  IndexHandle *h = nullptr;
  int32_t rc = openIndex(name, &h);
  if (rc != IX_OK) {
    refusal("openIndex", rc, ixLastFailure());
    return false;
  }
  bool ok = true;
  for (uint64_t k = 0; ok && k < o.keys; ++k) {
    const Key key = makeKey(o.strings, k);
    makePayload(i, k, payload);
    rc = insertRecord(h, nullptr, &key, payload);
    if (rc != IX_OK) refusal("insertRecord", rc, ixLastFailure()), ok = false;
  }
  Record r;
  for (uint64_t k = 0; ok && k < o.keys; ++k) {
    memset(&r, 0, sizeof r);
    r.key = makeKey(o.strings, k);
    makePayload(i, k, payload);
    rc = get(h, nullptr, &r);
    if (rc != IX_OK) {
      v.fault(name, answer("get", rc, ixLastFailure()));
      ok = false;
    } else if (strcmp(r.payload, payload) != 0) {
      v.fault(name, "get of key " + std::to_string(k) + " answered \"" + r.payload +
                        "\", not \"" + payload + "\"");
      ok = false;
    }
  }
  if (ok) {
    // The scan: a get of key 0 (the smallest), then getNext to IX_END.
    memset(&r, 0, sizeof r);
    r.key = makeKey(o.strings, 0);
    rc = get(h, nullptr, &r);
    uint64_t seen = 0;
    while (ok && rc == IX_OK) {
      makePayload(i, seen, payload);
      const Key want = makeKey(o.strings, seen);
      if (seen >= o.keys || !sameKey(o.strings, r.key, want) || strcmp(r.payload, payload) != 0) {
        v.fault(name, "scan: pair " + std::to_string(seen) + " is not key " +
                          std::to_string(seen) + " with \"" + payload + "\" (payload \"" +
                          r.payload + "\")");
        ok = false;
      }
      ++seen;
      rc = getNext(h, nullptr, &r);
    }
    if (ok && rc != IX_END) {
      v.fault(name, answer("getNext", rc, ixLastFailure()));
      ok = false;
    } else if (ok && seen != o.keys) {
      v.fault(name, "the scan saw " + std::to_string(seen) + " records, not " +
                        std::to_string(o.keys));
      ok = false;
    }
  }
  rc = closeIndex(h);
  if (rc != IX_OK) {
    v.fault(name, answer("closeIndex", rc, ixLastFailure()));
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  const ManyOptions o = parseOptions(argc, argv);
  const int32_t keyType = o.strings ? KEY_STRING : KEY_INT64;

  char started[64];
  const time_t t = time(nullptr);
  strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", localtime(&t));
  printf("varnak_many:");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf(" (started %s, libvarnak %s, %s)\n", started, varnakVersion(), vb::machineLoad().c_str());
  printf("%llu indexes of %s keys, %llu records each\n\n",
         static_cast<unsigned long long>(o.indexes), o.strings ? "string" : "int64",
         static_cast<unsigned long long>(o.keys));
  printHost("before", checkHost());
  printf("\n  %-8s %13s %12s %12s %9s\n", "stage", "VmSize", "VmRSS", "VmPTE", "mappings");
  fflush(stdout);
  const Figures before = readFigures();
  printFigures("before", before);
  fflush(stdout);

  // ---- created
  uint64_t created = 0;
  int32_t stopRc = IX_OK, stopWhy = IXF_NONE;
  double longest = 0;
  char name[kNameRoom];
  double t0 = now();
  for (uint64_t i = 0; i < o.indexes; ++i) {
    indexName(i, name);
    const double c0 = now();
    const int32_t rc = create(keyType, name);
    const int32_t why = ixLastFailure();
    longest = std::max(longest, now() - c0);
    if (rc != IX_OK) {
      stopRc = rc;
      stopWhy = why;
      break;
    }
    ++created;
  }
  const double createTime = now() - t0;
  const Figures afterCreate = readFigures();
  printFigures("created", afterCreate);
  printf("    %llu of %llu created in %s (%s each, longest %s)\n",
         static_cast<unsigned long long>(created), static_cast<unsigned long long>(o.indexes),
         secs(createTime).c_str(), secs(createTime / std::max<uint64_t>(created, 1)).c_str(),
         secs(longest).c_str());
  if (created < o.indexes) {
    indexName(created, name);
    printf("    the creates stopped at %s: %s\n", name, answer("create", stopRc, stopWhy).c_str());
  }
  printPerIndex(before, afterCreate, created);
  fflush(stdout);

  // ---- used
  Verdicts v;
  uint64_t usedWhole = 0;
  t0 = now();
  for (uint64_t i = 0; i < created; ++i) usedWhole += useIndex(i, o, v);
  const double useTime = now() - t0;
  const Figures afterUse = readFigures();
  printFigures("used", afterUse);
  printf("    %llu of %llu used whole in %s (%s each): %llu refused for memory, %llu wrong\n",
         static_cast<unsigned long long>(usedWhole), static_cast<unsigned long long>(created),
         secs(useTime).c_str(), secs(useTime / std::max<uint64_t>(created, 1)).c_str(),
         static_cast<unsigned long long>(v.refused), static_cast<unsigned long long>(v.wrong));
  if (v.refused) printf("    the first refusal: %s\n", v.firstRefusal.c_str());
  printPerIndex(before, afterUse, created);
  fflush(stdout);

  // ---- host, with every index alive
  const Host host = checkHost();
  printf("  ");
  printHost("with them all", host);
  fflush(stdout);

  // ---- dropped
  uint64_t dropsRefused = 0;
  t0 = now();
  for (uint64_t i = 0; i < created; ++i) {
    indexName(i, name);
    const int32_t rc = drop(name);
    if (rc != IX_OK) {
      const int32_t why = ixLastFailure();
      ++dropsRefused;
      v.fault(name, answer("drop", rc, why));
    }
  }
  const double dropTime = now() - t0;
  const Figures afterDrop = readFigures();
  printFigures("dropped", afterDrop);
  printf("    %llu dropped in %s (%s each)\n",
         static_cast<unsigned long long>(created - dropsRefused), secs(dropTime).c_str(),
         secs(dropTime / std::max<uint64_t>(created, 1)).c_str());
  const Growth left = growth(before, afterDrop, 1);
  printf("    left after the drops (against before): virtual %s, resident %s, page tables %s, "
         "mappings %+ld\n",
         bytes(left.virt, true).c_str(), bytes(left.rss, true).c_str(),
         bytes(left.pte, true).c_str(), static_cast<long>(left.mappings));
  // Told apart: free memory the C library's heap keeps (which malloc_trim
  // gives back) from memory still held. The target is on the figures above,
  // as a host that never trims sees them.
  malloc_trim(0);
  const Growth trimmed = growth(before, readFigures(), 1);
  printf("    and after malloc_trim(0): virtual %s, resident %s, mappings %+ld\n",
         bytes(trimmed.virt, true).c_str(), bytes(trimmed.rss, true).c_str(),
         static_cast<long>(trimmed.mappings));

  // ---- targets
  const Growth per = growth(before, afterCreate, created);
  const double per1000 = per.virt * 1000;
  const bool figuresRead = before.read && afterCreate.read && afterDrop.read &&
                           before.mappings >= 0 && afterDrop.mappings >= 0;
  char fig[128];
  printf("\n  targets:\n");
  auto row = [](const char *target, const char *figure, bool met) {
    printf("    %-58s %-30s %s\n", target, figure, met ? "met" : "MISSED");
  };
  snprintf(fig, sizeof fig, "%llu%s", static_cast<unsigned long long>(created),
           o.indexes < kIndexesTarget ? " (fewer asked)" : "");
  row("indexes created >= 100000", fig, created >= kIndexesTarget);
  snprintf(fig, sizeof fig, "%.2f GiB", per1000 / (1u << 30));
  row("virtual per 1,000 indexes < 2 GiB", created && figuresRead ? fig : "-",
      created && figuresRead && per1000 < kVirtualPer1000Target);
  row("pthread_create works after", host.thread ? "yes" : "no", host.thread);
  row("an mmap of 64 MiB works after", host.map ? "yes" : "no", host.map);
  snprintf(fig, sizeof fig, "%+ld mappings, %s", static_cast<long>(left.mappings),
           bytes(left.virt, true).c_str());
  char target[96];
  snprintf(target, sizeof target, "nothing left after drops (<= %+ld mappings, <= %s)",
           kLeftMappings, bytes(kLeftVirtual, true).c_str());
  row(target, figuresRead ? fig : "-",
      figuresRead && left.mappings <= kLeftMappings && left.virt <= kLeftVirtual);
  if (o.indexes < kIndexesTarget) printf("    (--indexes 1e5 or more to hold the first one)\n");
  return v.wrong ? 1 : 0;
}
