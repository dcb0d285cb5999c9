// SPDX-License-Identifier: MIT
// tools.h - the small tools every benchmark program here uses: a fast
// deterministic random generator, the hashes the checksums are made of, the
// payloads, a clock, resident memory, the machine's load, and the parsing of
// counts and lists on a command line. Header-only, so that the harness (varnak_bench) and the churn
// program (varnak_churn) share them without a library of their own.
#ifndef VARNAK_BENCH_TOOLS_H
#define VARNAK_BENCH_TOOLS_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vb {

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

// 16 characters derived from the payload id; no payload is a prefix of
// another (libvarnak refuses a payload that a stored one begins with).
inline void makePayload(uint64_t id, char out[17]) {
  uint64_t v = mix64(id ^ 0x5bd1e9955bd1e995ull);
  for (int k = 0; k < 16; ++k) out[k] = static_cast<char>('a' + ((v >> (4 * k)) & 15));
  out[16] = 0;
}

// 2.35 s, 12.3 ms or 45.6 us.
inline std::string secs(double s) {
  char b[32];
  if (s >= 1) snprintf(b, sizeof b, "%.2f s", s);
  else if (s >= 1e-3) snprintf(b, sizeof b, "%.1f ms", s * 1e3);
  else snprintf(b, sizeof b, "%.1f us", s * 1e6);
  return b;
}

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process's mapped (VmSize) and resident (RSS) bytes, from
// /proc/self/statm; 0 and 0 where it cannot be read.
struct Memory {
  long size = 0, resident = 0;
};
inline Memory memoryBytes() {
  Memory m;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &m.size, &m.resident) != 2) m = Memory{};
    fclose(f);
  }
  const long page = sysconf(_SC_PAGESIZE);
  m.size *= page;
  m.resident *= page;
  return m;
}

inline long rssBytes() { return memoryBytes().resident; }

// "load 3.41 on 15 CPUs": the one-minute load average of the machine (from
// /proc/loadavg) and its online CPUs, for the head of a benchmark's output:
// on a shared machine the figures are worth only as much as its quiet.
inline std::string machineLoad() {
  double load = -1;
  FILE *f = fopen("/proc/loadavg", "r");
  if (f) {
    if (fscanf(f, "%lf", &load) != 1) load = -1;
    fclose(f);
  }
  char b[64];
  if (load < 0)
    snprintf(b, sizeof b, "load unknown on %ld CPUs", sysconf(_SC_NPROCESSORS_ONLN));
  else
    snprintf(b, sizeof b, "load %.2f on %ld CPUs", load, sysconf(_SC_NPROCESSORS_ONLN));
  return b;
}

// A count as written on a command line: 1000000, 1e6 or 10^6.
inline uint64_t parseCount(const char *s) {
  const char *caret = strchr(s, '^');
  if (caret) return static_cast<uint64_t>(llround(pow(atof(s), atof(caret + 1))));
  return static_cast<uint64_t>(llround(atof(s)));
}

// "a,b,,c" -> {"a", "b", "c"}.
inline std::vector<std::string> splitList(const char *s, char sep = ',') {
  std::vector<std::string> v;
  std::string cur;
  for (const char *p = s;; ++p) {
    if (*p == sep || *p == 0) {
      if (!cur.empty()) v.push_back(cur);
      cur.clear();
      if (*p == 0) break;
    } else {
      cur += *p;
    }
  }
  return v;
}

}  // namespace vb

#endif  // VARNAK_BENCH_TOOLS_H
