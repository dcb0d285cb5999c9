// SPDX-License-Identifier: MIT
// harness.h - what the three parts of the benchmark harness (varnak_bench)
// share:
//   workloads.cpp  the keys, the workloads and the physical floor; it drives
//                  the systems through adapter.h and hands each figure to
//                  emit() as a Row
//   runner.cpp     the flags, main(), the repetitions, and one child process
//                  per (repetition, key type, phase, system) whose Rows come
//                  back through a pipe
//   report.cpp     results.md, results.csv and readme-table.md from the Rows
//                  of a run (medians over the repetitions, with their
//                  spread), or from the CSVs of earlier runs (--page-from)
#ifndef VARNAK_BENCH_HARNESS_H
#define VARNAK_BENCH_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "adapter.h"
#include "tools.h"

namespace vb {

// ---- keys ------------------------------------------------------------------------

constexpr uint64_t kAbsentBase = uint64_t{1} << 40;  // ids of absent keys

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

KeyPool makePool(KeyKind kind, uint64_t base, size_t count, uint64_t seed);

struct Pools {
  KeyPool present;  // keys of every index, first n of them
  KeyPool absent;   // never loaded: absent gets, and the mix's new keys
};

inline const char *kindName(KeyKind k) { return k == kInt64 ? "int64" : "string"; }

// ---- results ---------------------------------------------------------------------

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
  int rep = 0;       // the repetition of the run it comes from, 1.. (0: a warm-up pass)
  double rate() const { return secs > 0 ? ops / secs : 0; }
  double nsPerOp() const { return ops ? secs * 1e9 / ops : 0; }
};

struct Failure {
  std::string kind, system, phase;
  int status;
};

// ---- options ---------------------------------------------------------------------

// The flags, as runner.cpp's opening comment lists them.
struct Options {
  bool quick = false;
  uint64_t n = 1000000;
  std::vector<uint64_t> scale{10000, 100000, 1000000, 10000000};
  std::vector<int> threads{1, 2, 4, 8};
  uint64_t mixN = 0;
  uint64_t mixTxns = 50000;
  double mixSecs = 0.25;
  int reps = 3;     // repetitions of the whole run, systems interleaved in each
  int warmups = 1;  // passes before them, not counted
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
  bool peerThp = true;
  uint64_t seed = 20240601;
  std::string commandLine;
};

int maxThreads(const Options &o);

// ---- workloads.cpp ---------------------------------------------------------------

// Runs one phase ("main", "mt" or "scale"; scaleN is the size of a scale
// phase) of one system for one key type, emitting every figure.
void runWorkloads(const Options &o, const System &sys, KeyKind kind, const Pools &pools,
                  const std::string &phase, uint64_t scaleN);

// Nanoseconds per step of a dependent random pointer chase over `bytes`.
double pointerChase(size_t bytes, uint64_t steps, bool hugePages);

// ---- runner.cpp ------------------------------------------------------------------

// Prints a Row and hands it to the run (through the pipe, in a child).
void emit(const Row &r);

[[noreturn]] void usage(const char *msg);

// ---- report.cpp ------------------------------------------------------------------

std::string fmtRate(double r);  // 1.23M, 45.6k, ...
std::string machineLine();      // CPU, CPUs online, RAM, compiler

void writeCsv(const Options &o, const std::vector<Row> &rows);
// results.md and readme-table.md (the README's benchmark table). `started`
// is the start time of the run (or where a rendered page came from) and
// `seconds` its length (0 for a rendered page). The floors are among the
// rows (system "floor", one pair per repetition).
void writePage(const Options &o, const std::vector<Row> &rows, const std::vector<System> &systems,
               const std::vector<Failure> &failures, const std::string &started, double seconds);
// --page-from: the page and a merged CSV from earlier runs' CSVs.
int renderOnly(const Options &o, const std::vector<System> &all);

}  // namespace vb

#endif  // VARNAK_BENCH_HARNESS_H
