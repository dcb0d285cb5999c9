// SPDX-License-Identifier: MIT
// report.cpp - what a run leaves behind: results.md, the tables a reader
// compares the systems by (one section per key type: the single-thread
// workloads, the transactional mix by threads, the scaling runs, and whether
// the checksums agreed), and results.csv, every Row of the run with its
// checksum (plot_scaling.py draws scaling.png from it). --page-from renders
// both again from the CSVs of earlier runs.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace vb {

std::string fmtRate(double r) {
  char b[32];
  if (r <= 0) return "-";
  if (r >= 1e9) snprintf(b, sizeof b, "%.2fG", r / 1e9);
  else if (r >= 1e6) snprintf(b, sizeof b, "%.2fM", r / 1e6);
  else if (r >= 1e3) snprintf(b, sizeof b, "%.1fk", r / 1e3);
  else snprintf(b, sizeof b, "%.0f", r);
  return b;
}

namespace {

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

}  // namespace

std::string machineLine() {
  std::string cpu = readFirstLine("/proc/cpuinfo", "model name");
  std::string mem = readFirstLine("/proc/meminfo", "MemTotal");
  char b[512];
  snprintf(b, sizeof b, "%s, %ld CPUs online, %s RAM, %s", cpu.c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), mem.c_str(), "g++ " __VERSION__);
  return b;
}

namespace {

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

// What every part of the page reads: the flags of the run, its Rows (and
// an index of them) and its systems and floors.
struct PageInput {
  const Options &o;
  const std::vector<Row> &rows;
  const Page &page;
  const std::vector<System> &systems;
  double floor4k, floor2m;
};

using Reader = std::function<double(const std::string &sys)>;

// Column readers: a figure of a system's Row of key type k, 0 when there
// is no such Row.
Reader rateOf(const Page &page, const std::string &k, const char *wl, uint64_t n, int t = 1) {
  return [&page, k, wl, n, t](const std::string &sys) {
    const Row *r = page.find(k, sys, wl, n, t);
    return r ? r->rate() : 0.0;
  };
}
Reader nsOf(const Page &page, const std::string &k, const char *wl, uint64_t n) {
  return [&page, k, wl, n](const std::string &sys) {
    const Row *r = page.find(k, sys, wl, n);
    return r ? r->nsPerOp() : 0.0;
  };
}
Reader valueOf(const Page &page, const std::string &k, const char *wl, uint64_t n) {
  return [&page, k, wl, n](const std::string &sys) {
    const Row *r = page.find(k, sys, wl, n);
    return r ? r->value : 0.0;
  };
}
// Nanoseconds per operation as a multiple of one dependent access.
Reader perFloor(const Page &page, const std::string &k, const char *wl, uint64_t n,
                double floor) {
  return [&page, k, wl, n, floor](const std::string &sys) {
    const Row *r = page.find(k, sys, wl, n);
    return r && floor > 0 ? r->nsPerOp() / floor : 0.0;
  };
}

std::string showRate(double v) { return fmtRate(v); }
std::string showWhole(double v) { return fmtNum(v, "%.0f"); }
std::string showRatio(double v) { return fmtNum(v, "%.2f"); }

// Which pages the systems had: libvarnak's arena, the peers' heaps, and the
// files of the systems that keep their data in files.
std::string pagesLine(const PageInput &in) {
  std::string line = "libvarnak's arena asks for transparent huge pages itself; the peers' heaps "
                     "(glibc malloc) ";
  const Row *thp = in.page.find("-", "pages", "peer_thp", 0);
  if (!thp) line += "had pages the CSV does not record";
  else if (thp->value > 0) line += "had them too (glibc.malloc.hugetlb=1; --no-peer-thp turns it off)";
  else line += "had 4 KiB pages, the process default (--no-peer-thp)";
  // A huge_tmpfs Row holds 1 when the tmpfs was mounted, else minus the
  // errno of the step that failed.
  std::string onHuge, failed;
  std::set<std::string> why;
  for (const System &s : in.systems) {
    const Row *r = in.page.find("-", s.name, "huge_tmpfs", 0);
    if (!r) continue;
    std::string &names = r->value > 0 ? onHuge : failed;
    names += std::string(names.empty() ? "" : ", ") + s.name;
    if (r->value < 0) why.insert(strerror(static_cast<int>(-r->value)));
  }
  if (!onHuge.empty())
    line += "; the files of " + onHuge +
            " lay on a tmpfs mounted with huge=always in a private mount namespace (2 MiB pages)";
  if (!failed.empty()) {
    line += "; the files of " + failed +
            " lay on /dev/shm with 4 KiB pages: no huge-page tmpfs could be mounted (";
    for (const std::string &w : why) line += w + "; ";
    line += "it needs root)";
  }
  return line;
}

void writeHeading(FILE *f, const PageInput &in, const std::string &started, double seconds) {
  const Options &o = in.o;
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
  fprintf(f, "- Floors: one dependent random memory access (a pointer chase over %llu MiB) = "
             "**%.1f ns** with 4 KiB pages, **%.1f ns** with 2 MiB pages; the \"get / floor\" "
             "columns give a get as a number of such accesses on each\n",
          static_cast<unsigned long long>(o.floorMiB), in.floor4k, in.floor2m);
  fprintf(f, "- Pages: %s\n", pagesLine(in).c_str());
  fprintf(f, "- Figures are operations per second unless a column says otherwise; the "
             "ratio rows divide libvarnak's figure by the best peer's (for memory and "
             "nanoseconds lower is better, so a ratio below 1 is a win there).\n\n");
}

void writeSingleThread(FILE *f, const PageInput &in, const std::string &k) {
  const Page &page = in.page;
  const uint64_t n = in.o.n;
  fprintf(f, "### Single thread, N = %s\n\n", pow10Name(n).c_str());
  std::vector<Column> cols = {
      {"load", true, rateOf(page, k, "load", n), showRate},
      {"get present", true, rateOf(page, k, "get_present", n), showRate},
      {"get absent", true, rateOf(page, k, "get_absent", n), showRate},
      {"full scan (pairs/s)", true, rateOf(page, k, "scan_full", n), showRate},
      {"short range: seek + 10", true, rateOf(page, k, "scan_short", n), showRate},
      {"delete half", true, rateOf(page, k, "delete_half", n), showRate},
      {"txn mix (txn/s)", true, rateOf(page, k, "mix_1t", n), showRate},
      {"memory (B/record)", false, valueOf(page, k, "mem", n), showWhole},
      {"get (ns)", false, nsOf(page, k, "get_present", n), showWhole},
      {"get / floor 4 KiB", false, perFloor(page, k, "get_present", n, in.floor4k), showRatio},
      {"get / floor 2 MiB", false, perFloor(page, k, "get_present", n, in.floor2m), showRatio},
  };
  writeTable(f, in.systems, cols);
  fprintf(f, "\nThe same reads after the store laid itself out in key order (libvarnak's "
             "compactIndex; the others have no such step and read as before):\n\n");
  std::vector<Column> compacted = {
      {"get present", true, rateOf(page, k, "get_compacted", n), showRate},
      {"full scan (pairs/s)", true, rateOf(page, k, "scan_full_compacted", n), showRate},
      {"short range: seek + 10", true, rateOf(page, k, "scan_short_compacted", n), showRate},
      {"get / floor 2 MiB", false, perFloor(page, k, "get_compacted", n, in.floor2m), showRatio},
  };
  writeTable(f, in.systems, compacted);
  fprintf(f, "\n");
}

// Transactions rerun after a conflict, and those given up, over all mix
// runs of key type k: "bdb 12, wiredtiger 3 (1 given up)", or "none".
std::string mixRetries(const PageInput &in, const std::string &k) {
  std::string retries;
  for (auto &s : in.systems) {
    uint64_t total = 0, giveups = 0;
    for (const Row &r : in.rows)
      if (r.kind == k && r.system == s.name &&
          (r.workload == "mix_1t" || r.workload == "mix_shared" || r.workload == "mix_perindex")) {
        total += r.retries;
        giveups += r.misses;
      }
    if (total || giveups)
      retries += std::string(retries.empty() ? "" : ", ") + s.name + " " + std::to_string(total) +
                 (giveups ? " (" + std::to_string(giveups) + " given up)" : "");
  }
  return retries.empty() ? "none" : retries;
}

void writeMixByThreads(FILE *f, const PageInput &in, const std::string &k) {
  const Options &o = in.o;
  const Page &page = in.page;
  fprintf(f, "### Transactional mix by threads (txn/s), %s preloaded records per index\n\n",
          pow10Name(o.mixN).c_str());
  std::vector<Column> cols;
  for (const char *mode : {"mix_shared", "mix_perindex"})
    for (int t : o.threads)
      cols.push_back({std::string(mode[4] == 's' ? "shared " : "per-index ") + "T=" +
                          std::to_string(t),
                      true, rateOf(page, k, mode, o.mixN, t), showRate});
  const int tmax = maxThreads(o);
  const uint64_t mixN = o.mixN;
  for (const char *mode : {"mix_shared", "mix_perindex"}) {
    cols.push_back(
        {std::string(mode[4] == 's' ? "shared" : "per-index") + " T=" + std::to_string(tmax) +
             " / 1 thread",
         true,
         [&page, k, mode, tmax, mixN](const std::string &sys) {
           const Row *a = page.find(k, sys, mode, mixN, 1);
           const Row *b = page.find(k, sys, mode, mixN, tmax);
           return a && b && a->rate() > 0 ? b->rate() / a->rate() : 0.0;
         },
         showRatio});
  }
  writeTable(f, in.systems, cols);
  fprintf(f, "\nTransactions rerun after a conflict (deadlock, rollback), over all mix runs: %s.\n\n",
          mixRetries(in, k).c_str());

  fprintf(f, "### Read-mostly mix by threads (operations/s) on one shared index: 90%% gets, 5%% "
             "inserts, 5%% deletes, no transactions\n\n");
  std::vector<Column> rm;
  for (int t : o.threads)
    rm.push_back({"T=" + std::to_string(t), true, rateOf(page, k, "readmostly", o.mixN, t),
                  showRate});
  rm.push_back({"T=" + std::to_string(tmax) + " / 1 thread", true,
                [&page, k, tmax, mixN](const std::string &sys) {
                  const Row *a = page.find(k, sys, "readmostly", mixN, 1);
                  const Row *b = page.find(k, sys, "readmostly", mixN, tmax);
                  return a && b && a->rate() > 0 ? b->rate() / a->rate() : 0.0;
                },
                showRatio});
  writeTable(f, in.systems, rm);
  fprintf(f, "\n");
}

void writeScaling(FILE *f, const PageInput &in, const std::string &k) {
  const Page &page = in.page;
  fprintf(f, "### Scaling: ns per get, per scanned pair, and get / floor (4 KiB and 2 MiB "
             "pages)\n\n");
  std::vector<Column> cols;
  auto show1 = [](double v) { return fmtNum(v, v < 10 ? "%.1f" : "%.0f"); };
  for (uint64_t sn : in.o.scale)
    cols.push_back({"get " + pow10Name(sn), false, nsOf(page, k, "scale_get", sn), show1});
  for (uint64_t sn : in.o.scale)
    cols.push_back({"scan " + pow10Name(sn), false, nsOf(page, k, "scale_scan", sn), show1});
  for (const auto &fl : {std::make_pair("4k", in.floor4k), std::make_pair("2m", in.floor2m)})
    for (uint64_t sn : in.o.scale)
      cols.push_back({"get/floor " + std::string(fl.first) + " " + pow10Name(sn), false,
                      perFloor(page, k, "scale_get", sn, fl.second), showRatio});
  writeTable(f, in.systems, cols);
  fprintf(f, "\n");
}

// The checksums of the deterministic workloads must agree across systems.
void writeChecksums(FILE *f, const PageInput &in, const std::string &k) {
  std::map<std::string, std::map<uint64_t, std::vector<std::string>>> sums;
  for (const Row &r : in.rows) {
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

void writeFailures(FILE *f, const std::vector<Failure> &failures) {
  if (failures.empty()) return;
  fprintf(f, "## Failed runs\n\n");
  for (auto &x : failures)
    fprintf(f, "- %s %s %s: exit status %d\n", x.kind.c_str(), x.system.c_str(), x.phase.c_str(),
            x.status);
  fprintf(f, "\n");
}

void writeSystems(FILE *f, const std::vector<System> &systems) {
  fprintf(f, "## Systems\n\n| system | version | configuration |\n|---|---|---|\n");
  for (auto &s : systems) fprintf(f, "| %s | %s | %s |\n", s.name, s.version().c_str(), s.config);
}

}  // namespace

void writePage(const Options &o, const std::vector<Row> &rows, const std::vector<System> &systems,
               const std::vector<Failure> &failures, double floor4k, double floor2m,
               const std::string &started, double seconds) {
  std::string path = o.out + "/results.md";
  FILE *f = fopen(path.c_str(), "w");
  if (!f) {
    perror(path.c_str());
    return;
  }
  const Page page(rows);
  const PageInput in{o, rows, page, systems, floor4k, floor2m};
  writeHeading(f, in, started, seconds);
  for (KeyKind kind : o.kinds) {
    const std::string k = kindName(kind);
    fprintf(f, "## %s keys\n\n", kind == kInt64 ? "KEY_INT64" : "KEY_STRING (16-64 characters)");
    if (o.phases.count("main")) writeSingleThread(f, in, k);
    if (o.phases.count("mt")) writeMixByThreads(f, in, k);
    if (o.phases.count("scale")) writeScaling(f, in, k);
    writeChecksums(f, in, k);
  }
  writeFailures(f, failures);
  writeSystems(f, systems);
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

}  // namespace vb
