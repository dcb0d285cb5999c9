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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace vb {

// Rates get a unit suffix picked by size, so 1234567 becomes "1.23M", 45600 becomes "45.6k" and
// 999 stays "999". Zero or a negative rate prints as "-", the same mark writeTable uses for a
// missing figure.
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

// Returns what follows the first colon of the first line that starts with `prefix`, trimmed of
// blanks: "MemTotal:   100 kB" gives "100 kB". A file that cannot be opened and a prefix that no
// line starts with both give "", so callers cannot tell the two apart.
std::string readFirstLine(const char *path, const char *prefix) {
  FILE *f = fopen(path, "r");
  if (!f) return "";
  char line[512];
  std::string out;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, prefix, strlen(prefix)) == 0) {
      const char *colon = strchr(line, ':');
      // Cutting at the first colon keeps later colons as part of the value; a line without one is
      // taken whole, prefix included.
      out = colon ? colon + 1 : line;
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      while (!out.empty() && (out[0] == ' ' || out[0] == '\t')) out.erase(0, 1);
      // /proc/cpuinfo repeats its lines for each CPU, so the search ends at the first match.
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
  // The compiler version is joined to "g++ " as a string literal at compile time, so it names the
  // compiler that built this source, while the other three parts are read when the call runs.
  snprintf(b, sizeof b, "%s, %ld CPUs online, %s RAM, %s", cpu.c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), mem.c_str(), "g++ " __VERSION__);
  return b;
}

namespace {

// The Rows of a run by (key type, system, workload, n, threads): one per
// repetition.
class Page {
 public:
  // The index stores pointers to the caller's Rows, not copies. The vector must outlive the Page
  // and must not grow or be reordered while the Page is in use, or the pointers dangle.
  explicit Page(const std::vector<Row> &rows) {
    for (const Row &r : rows) index_[key(r.kind, r.system, r.workload, r.n, r.threads)].push_back(&r);
  }
  // Gives the repetitions of one measurement in the order the Rows had in the run. The thread
  // count is part of the key and defaults to 1, so a Row recorded with another count is found only
  // when that count is passed.
  const std::vector<const Row *> &find(const std::string &kind, const std::string &sys,
                                       const std::string &wl, uint64_t n, int threads = 1) const {
    // One shared empty vector lets a lookup that finds nothing still return a reference, so
    // callers can loop over the result without a check.
    static const std::vector<const Row *> none;
    auto it = index_.find(key(kind, sys, wl, n, threads));
    return it == index_.end() ? none : it->second;
  }
  // For facts recorded once per run, such as the "pages" and "run" Rows, where no median is
  // wanted. Null means the run has no such Row, which callers have to handle.
  const Row *first(const std::string &kind, const std::string &sys, const std::string &wl,
                   uint64_t n) const {
    const auto &v = find(kind, sys, wl, n);
    return v.empty() ? nullptr : v.front();
  }

 private:
  // The separator keeps neighbouring fields apart: without it n = 1 with 12 threads and n = 11
  // with 2 threads would give the same key.
  static std::string key(const std::string &kind, const std::string &sys, const std::string &wl,
                         uint64_t n, int t) {
    return kind + "|" + sys + "|" + wl + "|" + std::to_string(n) + "|" + std::to_string(t);
  }
  std::map<std::string, std::vector<const Row *>> index_;
};

// A figure over the repetitions: the median, the smallest and the largest
// value, and how many there were (0: no figure).
struct Stat {
  double med = 0, lo = 0, hi = 0;
  int n = 0;
  // This is the test writeTable and floorText use to choose between a figure and a placeholder.
  bool ok() const { return n > 0 && med > 0; }
};

// Values <= 0 (no figure) are left out.
Stat statOf(std::vector<double> v) {
  // Written as !(x > 0) rather than x <= 0 so that a NaN is dropped too; one left in would break
  // the ordering std::sort relies on. Readers make use of this by pushing 0 for a repetition that
  // has no figure.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !(x > 0); }), v.end());
  Stat s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // An even count averages the two middle values: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5, while 1, 2,
  // 9 gives 2.
  s.med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.lo = v.front();
  s.hi = v.back();
  s.n = static_cast<int>(n);
  return s;
}

std::string fmtNum(double v, const char *f) {
  char b[32];
  snprintf(b, sizeof b, f, v);
  return b;
}

// The spread of a figure: its smallest and largest repetition as ratios to
// the median, " (0.97-1.04)"; nothing for a single repetition.
std::string spreadOf(const Stat &s) {
  // The median is the divisor, so it must be above 0. With repetitions of 97, 100 and 104 the
  // result is " (0.97-1.04)"; the leading space lets callers append it straight to the figure.
  if (s.n < 2 || s.med <= 0) return "";
  char b[48];
  snprintf(b, sizeof b, " (%.2f-%.2f)", s.lo / s.med, s.hi / s.med);
  return b;
}

// A column of a table: how to read a figure for a system, and whether a
// bigger number is better.
struct Column {
  std::string title;
  bool higherBetter;
  // Called anew for each cell and each ratio, and it gathers its values from the Rows every time.
  // What the reader refers to, the Page or the PageInput, must stay alive as long as the Column is
  // used.
  std::function<Stat(const std::string &sys)> get;
  std::function<std::string(double)> show;
};

// The best system other than libvarnak on a column, by median (among the
// transactional peers only, when asked); "" when none has a figure.
std::string bestPeer(const std::vector<System> &systems, const Column &c, bool transactionalOnly,
                     double *best) {
  *best = 0;
  std::string who;
  for (auto &s : systems) {
    // libvarnak is left out because its own figure is the one divided by the result.
    if (std::string(s.name) == "libvarnak" || (transactionalOnly && !s.transactional)) continue;
    const double v = c.get(s.name).med;
    // A system without a figure has a median of 0, which would otherwise win each column where
    // lower is better.
    if (v <= 0) continue;
    // A *best of 0 means that no peer has been accepted yet, so the first one with a figure is
    // taken whatever its value. Later ones must be strictly better, so on a tie the system listed
    // first keeps the place. For memory figures of 40, 25 and 25 the first 25 wins.
    if (*best <= 0 || (c.higherBetter ? v > *best : v < *best)) {
      *best = v;
      who = s.name;
    }
  }
  return who;
}

// Writes a Markdown table with one row per system, then two ratio rows. Cells are computed as they
// are printed, so the systems and columns can be any selection, and a system that has no Rows for
// a column shows "-".
void writeTable(FILE *f, const std::vector<System> &systems, const std::vector<Column> &cols) {
  fprintf(f, "| system |");
  for (auto &c : cols) fprintf(f, " %s |", c.title.c_str());
  fprintf(f, "\n|---|");
  for (size_t i = 0; i < cols.size(); ++i) fprintf(f, "---:|");
  fprintf(f, "\n");
  for (auto &s : systems) {
    fprintf(f, "| %s |", s.name);
    for (auto &c : cols) {
      const Stat v = c.get(s.name);
      fprintf(f, " %s |", v.ok() ? (c.show(v.med) + spreadOf(v)).c_str() : "-");
    }
    fprintf(f, "\n");
  }
  // The first pass compares with the best of all peers, the second with the best among the
  // transactional ones; the flag also puts the extra word into the row's label.
  for (int transactionalOnly = 0; transactionalOnly < 2; ++transactionalOnly) {
    fprintf(f, "| **libvarnak / best %speer** |", transactionalOnly ? "transactional " : "");
    for (auto &c : cols) {
      const double mine = c.get("libvarnak").med;
      double best;
      const std::string who = bestPeer(systems, c, transactionalOnly, &best);
      // The ratio is libvarnak's median over the peer's in both directions: rates of 6M against 4M
      // give 1.50, a win, and 20 bytes against 40 give 0.50, also a win because that column wants
      // less. Without both figures there is nothing to divide.
      if (mine > 0 && best > 0)
        fprintf(f, " %.2f (%s) |", mine / best, who.c_str());
      else
        fprintf(f, " - |");
    }
    fprintf(f, "\n");
  }
}

// Exact powers of ten are shortened, other numbers are printed in full: 1000000 is divided down to
// 1 in six steps and gives "10^6", while 2500000 stops at 25 and stays "2500000". 1 itself takes
// no step and prints as "1".
std::string pow10Name(uint64_t n) {
  int e = 0;
  uint64_t m = n;
  // The test m >= 10 also ends the loop at once for 0, which is divisible by 10 forever.
  while (m >= 10 && m % 10 == 0) {
    m /= 10;
    ++e;
  }
  if (m == 1 && e > 0) return "10^" + std::to_string(e);
  return std::to_string(n);
}

// What every part of the page reads: the flags of the run, its Rows (and
// an index of them), its systems and the floors of its repetitions.
struct PageInput {
  // These four members are references, so the options, Rows, Page and systems must outlive the
  // PageInput and the Column readers made from it.
  const Options &o;
  const std::vector<Row> &rows;
  const Page &page;
  const std::vector<System> &systems;
  std::map<int, double> floor4k, floor2m;  // by repetition
  Stat floor4kAll, floor2mAll;
  int reps = 0;  // repetitions the Rows come from
  // ns per dependent access in repetition `rep`, else the median of all.
  double floorOf(int rep, bool huge) const {
    const auto &m = huge ? floor2m : floor4k;
    auto it = m.find(rep);
    // A repetition without a floor of its own falls back to the median over all repetitions. With
    // no floor Rows at all that median is 0, which perFloor treats as no figure.
    return it != m.end() ? it->second : (huge ? floor2mAll : floor4kAll).med;
  }
  // The systems that ran one-thread phases (all but the threaded-only ones).
  std::vector<System> oneThread() const {
    std::vector<System> v;
    for (const System &s : systems)
      if (!s.threadedOnly) v.push_back(s);
    return v;
  }
};

PageInput makeInput(const Options &o, const std::vector<Row> &rows, const Page &page,
                    const std::vector<System> &systems) {
  // Aggregate initialisation goes by position: the four references, the two maps, the two Stats,
  // then reps. A member added to PageInput has to be matched here in the same order.
  PageInput in{o, rows, page, systems, {}, {}, {}, {}, 0};
  std::vector<double> f4, f2;
  std::set<int> reps;
  for (const Row &r : rows) {
    // Rows with key type "-" describe the run rather than a system's work on a key type, so they
    // do not count as evidence of a repetition. The set keeps the distinct numbers, so reps is
    // right even when the numbering has gaps.
    if (r.kind != "-") reps.insert(r.rep);
    if (r.system != "floor") continue;
    // Each floor is kept twice: by repetition, to divide that repetition's gets, and in a list,
    // for the median that floorOf falls back on and the heading prints.
    if (r.workload == "pointer_chase_4k") {
      in.floor4k[r.rep] = r.value;
      f4.push_back(r.value);
    } else if (r.workload == "pointer_chase_2m") {
      in.floor2m[r.rep] = r.value;
      f2.push_back(r.value);
    }
  }
  in.floor4kAll = statOf(f4);
  in.floor2mAll = statOf(f2);
  in.reps = static_cast<int>(reps.size());
  return in;
}

using Reader = std::function<Stat(const std::string &sys)>;

// Column readers: a figure of a system's Rows of key type k over the
// repetitions; no figure when there is no such Row.
Reader figureOf(const Page &page, const std::string &k, const char *wl, uint64_t n, int t,
                double (*of)(const Row &)) {
  // The Page is captured by reference, the key type by copy, and `wl` as a bare pointer, so the
  // workload name must be a string that lives as long as the reader; the callers pass literals.
  // `of` is a plain function pointer, which a lambda converts to only when it captures nothing.
  return [&page, k, wl, n, t, of](const std::string &sys) {
    std::vector<double> v;
    for (const Row *r : page.find(k, sys, wl, n, t)) v.push_back(of(*r));
    return statOf(v);
  };
}
// One of three thin wrappers over figureOf that differ in the field they take from a Row. This one
// takes the thread count as well, because the mixes are recorded once per count.
Reader rateOf(const Page &page, const std::string &k, const char *wl, uint64_t n, int t = 1) {
  return figureOf(page, k, wl, n, t, [](const Row &r) { return r.rate(); });
}
Reader nsOf(const Page &page, const std::string &k, const char *wl, uint64_t n) {
  return figureOf(page, k, wl, n, 1, [](const Row &r) { return r.nsPerOp(); });
}
Reader valueOf(const Page &page, const std::string &k, const char *wl, uint64_t n) {
  return figureOf(page, k, wl, n, 1, [](const Row &r) { return r.value; });
}
// Nanoseconds per operation as a multiple of one dependent access, each
// repetition's get over the floor of the same repetition.
Reader perFloor(const PageInput &in, const std::string &k, const char *wl, uint64_t n, bool huge) {
  // Dividing within a repetition before taking the median cancels drift of the machine between
  // repetitions: gets of 300 and 360 ns on floors of 100 and 120 ns are both 3.00. The capture of
  // `in` is by reference, so the PageInput must outlive the reader.
  return [&in, k, wl, n, huge](const std::string &sys) {
    std::vector<double> v;
    for (const Row *r : in.page.find(k, sys, wl, n)) {
      const double fl = in.floorOf(r->rep, huge);
      // Without a floor the quotient has no meaning; the 0 pushed here is dropped again by statOf,
      // so the cell shows "-" instead of an infinite value.
      v.push_back(fl > 0 ? r->nsPerOp() / fl : 0);
    }
    return statOf(v);
  };
}
// The rate at T = tb over the rate at T = ta, repetition by repetition.
Reader threadRatio(const Page &page, const std::string &k, const char *wl, uint64_t n, int ta,
                   int tb) {
  // Pairs the Rows of the two thread counts by repetition number, not by position, so a repetition
  // that lacks one of the two is left out rather than matched with another. Rates of 2M at 1
  // thread and 7M at 8 give 3.50. If `ta` was not among the counts run, there are no pairs and no
  // figure.
  return [&page, k, wl, n, ta, tb](const std::string &sys) {
    std::vector<double> v;
    for (const Row *b : page.find(k, sys, wl, n, tb))
      for (const Row *a : page.find(k, sys, wl, n, ta))
        if (a->rep == b->rep && a->rate() > 0) v.push_back(b->rate() / a->rate());
    return statOf(v);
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
  const Row *thp = in.page.first("-", "pages", "peer_thp", 0);
  if (!thp) line += "had pages the CSV does not record";
  else if (thp->value > 0) line += "had them too (glibc.malloc.hugetlb=1; --no-peer-thp turns it off)";
  else line += "had 4 KiB pages, the process default (--no-peer-thp)";
  // A huge_tmpfs Row holds 1 when the tmpfs was mounted, else minus the
  // errno of the step that failed.
  std::string onHuge, failed;
  // A set, so that several systems failing for the same errno name the reason once.
  std::set<std::string> why;
  for (const System &s : in.systems) {
    // A system without this Row is mentioned in neither list.
    const Row *r = in.page.first("-", s.name, "huge_tmpfs", 0);
    if (!r) continue;
    std::string &names = r->value > 0 ? onHuge : failed;
    names += std::string(names.empty() ? "" : ", ") + s.name;
    // The stored value is minus the errno, so it is negated back before strerror.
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

std::string floorText(const Stat &s) {
  return s.ok() ? "**" + fmtNum(s.med, "%.1f") + " ns**" + spreadOf(s) : "unknown";
}

void writeHeading(FILE *f, const PageInput &in, const std::string &started, double seconds) {
  const Options &o = in.o;
  fprintf(f, "# libvarnak benchmark results\n\n");
  // A positive duration marks a page written at the end of a real run. renderOnly passes 0, and
  // then `started` holds the text "rendered from ..." instead of a time, which is why the line is
  // labelled and worded differently.
  if (seconds > 0)
    fprintf(f, "- Run: `%s` (started %s, took %.0f s)\n", o.commandLine.c_str(), started.c_str(),
            seconds);
  else
    fprintf(f, "- Page: `%s` (%s)\n", o.commandLine.c_str(), started.c_str());
  fprintf(f, "- Machine: %s\n", machineLine().c_str());
  fprintf(f, "- N = %llu records per index, one 16-byte payload per key; concurrent mix: "
             "%llu preloaded records, %.2f s or %llu transactions per thread, whichever "
             "ends first\n",
          static_cast<unsigned long long>(o.n), static_cast<unsigned long long>(o.mixN),
          o.mixSecs, static_cast<unsigned long long>(o.mixTxns));
  fprintf(f, "- Repetitions: %d, after %d warm-up pass%s not counted; each repetition runs "
             "every system in turn on each key type and phase (the order turning by one "
             "system a repetition), each in a fresh process. A cell gives the **median** of "
             "the repetitions and, in brackets, the lowest and highest of them as ratios to "
             "the median; the ratio rows divide medians\n",
          in.reps, o.warmups, o.warmups == 1 ? "" : "es");
  fprintf(f, "- Floors: one dependent random memory access (a pointer chase over %llu MiB, "
             "measured at the start of every repetition) = %s with 4 KiB pages, %s with 2 MiB "
             "pages; the \"get / floor\" columns give each repetition's get as a number of "
             "such accesses on that repetition's floor\n",
          static_cast<unsigned long long>(o.floorMiB), floorText(in.floor4kAll).c_str(),
          floorText(in.floor2mAll).c_str());
  fprintf(f, "- Pages: %s\n", pagesLine(in).c_str());
  fprintf(f, "- Figures are operations per second unless a column says otherwise; the "
             "ratio rows divide libvarnak's figure by the best peer's (for memory and "
             "nanoseconds lower is better, so a ratio below 1 is a win there).\n\n");
}

void writeSingleThread(FILE *f, const PageInput &in, const std::string &k) {
  const Page &page = in.page;
  const uint64_t n = in.o.n;
  fprintf(f, "### Single thread, N = %s\n\n", pow10Name(n).c_str());
  // The workload names here must match those the Rows carry exactly: a name that matches no Row is
  // not an error, its column just fills with "-". The get appears as a rate, as nanoseconds and
  // against both floors, all from the same Rows.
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
      {"get / floor 4 KiB", false, perFloor(in, k, "get_present", n, false), showRatio},
      {"get / floor 2 MiB", false, perFloor(in, k, "get_present", n, true), showRatio},
  };
  // Systems that run only the threaded phases would be rows of dashes here, so they are filtered
  // out for both tables.
  const std::vector<System> systems = in.oneThread();
  writeTable(f, systems, cols);
  fprintf(f, "\nThe same reads after the store laid itself out in key order (libvarnak's "
             "compactIndex; the others have no such step and read as before):\n\n");
  std::vector<Column> compacted = {
      {"get present", true, rateOf(page, k, "get_compacted", n), showRate},
      {"full scan (pairs/s)", true, rateOf(page, k, "scan_full_compacted", n), showRate},
      {"short range: seek + 10", true, rateOf(page, k, "scan_short_compacted", n), showRate},
      {"get / floor 2 MiB", false, perFloor(in, k, "get_compacted", n, true), showRatio},
  };
  writeTable(f, systems, compacted);
  fprintf(f, "\n");
}

// Transactions rerun after a conflict, and those given up, over all mix
// runs of key type k: "bdb 12, wiredtiger 3 (1 given up)", or "none".
std::string mixRetries(const PageInput &in, const std::string &k) {
  std::string retries;
  for (auto &s : in.systems) {
    uint64_t total = 0, giveups = 0;
    // Adds up across repetitions and thread counts, so the totals grow with the size of the run.
    // On the mix workloads the `misses` field is read as the number of transactions given up.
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
  fprintf(f, "The ceilings without transactions run behind a mutex (judy, absl-btree, std-map) "
             "and, beside them, behind a reader-writer lock (the same names with +rw).\n\n");
  std::vector<Column> cols;
  // Column order is every thread count of the shared mix, then every count of the per-index mix.
  // The character at position 4 tells the two apart: "mix_shared" has 's' there and "mix_perindex"
  // has 'p', so a new mode must keep to that or change the test.
  for (const char *mode : {"mix_shared", "mix_perindex"})
    for (int t : o.threads)
      cols.push_back({std::string(mode[4] == 's' ? "shared " : "per-index ") + "T=" +
                          std::to_string(t),
                      true, rateOf(page, k, mode, o.mixN, t), showRate});
  const int tmax = maxThreads(o);
  // These columns need Rows at T=1 as well as at the largest count; when 1 is not among the thread
  // counts they show "-".
  for (const char *mode : {"mix_shared", "mix_perindex"})
    cols.push_back({std::string(mode[4] == 's' ? "shared" : "per-index") + " T=" +
                        std::to_string(tmax) + " / 1 thread",
                    true, threadRatio(page, k, mode, o.mixN, 1, tmax), showRatio});
  writeTable(f, in.systems, cols);
  fprintf(f, "\nTransactions rerun after a conflict (deadlock, rollback), over all mix runs of "
             "every repetition: %s.\n\n",
          mixRetries(in, k).c_str());

  fprintf(f, "### Read-mostly mix by threads (operations/s) on one shared index: 90%% gets, 5%% "
             "inserts, 5%% deletes, no transactions\n\n");
  std::vector<Column> rm;
  for (int t : o.threads)
    rm.push_back({"T=" + std::to_string(t), true, rateOf(page, k, "readmostly", o.mixN, t),
                  showRate});
  rm.push_back({"T=" + std::to_string(tmax) + " / 1 thread", true,
                threadRatio(page, k, "readmostly", o.mixN, 1, tmax), showRatio});
  writeTable(f, in.systems, rm);
  fprintf(f, "\n");
}

void writeScaling(FILE *f, const PageInput &in, const std::string &k) {
  const Page &page = in.page;
  fprintf(f, "### Scaling: ns per get, per scanned pair, and get / floor (4 KiB and 2 MiB "
             "pages)\n\n");
  std::vector<Column> cols;
  // One decimal below 10 ns, where rounding to a whole number would hide real differences, and
  // none above: 3.42 prints as "3.4" and 123.4 as "123".
  auto show1 = [](double v) { return fmtNum(v, v < 10 ? "%.1f" : "%.0f"); };
  for (uint64_t sn : in.o.scale)
    cols.push_back({"get " + pow10Name(sn), false, nsOf(page, k, "scale_get", sn), show1});
  for (uint64_t sn : in.o.scale)
    cols.push_back({"scan " + pow10Name(sn), false, nsOf(page, k, "scale_scan", sn), show1});
  // All sizes on the 4 KiB floor come first, then all on the 2 MiB one.
  for (bool huge : {false, true})
    for (uint64_t sn : in.o.scale)
      cols.push_back({"get/floor " + std::string(huge ? "2m " : "4k ") + pow10Name(sn), false,
                      perFloor(in, k, "scale_get", sn, huge), showRatio});
  writeTable(f, in.oneThread(), cols);
  fprintf(f, "\n");
}

// The checksums of the deterministic workloads must agree across systems
// and across repetitions.
void writeChecksums(FILE *f, const PageInput &in, const std::string &k) {
  // Maps a workload and its size to each checksum seen, and each checksum to the systems that gave
  // it. Agreement means exactly one checksum per entry. A system that differs from itself between
  // repetitions shows up under both of its checksums.
  std::map<std::string, std::map<uint64_t, std::set<std::string>>> sums;
  for (const Row &r : in.rows) {
    if (r.kind != k) continue;
    const std::string &w = r.workload;
    // Only workloads named here are compared. The mixes on several threads are absent because
    // their result depends on how the threads interleave. The size is part of the key, as
    // different sizes read different data.
    bool det = w == "get_present" || w == "get_absent" || w == "scan_full" || w == "scan_short" ||
               w == "mix_1t" || w == "delete_half" || w == "scan_after_delete" ||
               w == "scale_get" || w == "scale_scan" || w == "load";
    if (det) sums[w + " n=" + std::to_string(r.n)][r.checksum].insert(r.system);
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
  // The count printed is of workload and size pairs, so scale_get at three sizes adds three.
  // Disagreements follow as a nested list with the checksum in hex and the systems behind it.
  fprintf(f, "Checksums of the deterministic workloads (%zu): %s\n\n", sums.size(),
          bad.empty() ? "every system read the same in every repetition."
                      : ("**DISAGREE**" + bad).c_str());
}

void writeFailures(FILE *f, const std::vector<Failure> &failures) {
  // With no failures the section is left out altogether, heading included.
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

// ---- the README's table ------------------------------------------------------------

// `text` wrapped at 100 columns.
std::string wrap(const std::string &text) {
  std::string out, line;
  for (const std::string &w : splitList(text.c_str(), ' ')) {
    // The 1 stands for the space before the word: a line of 95 characters takes a word of 4 (100
    // in all) but not one of 5. A word longer than the limit is never split; it gets a line to
    // itself and exceeds 100.
    if (!line.empty() && line.size() + 1 + w.size() > 100) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  return out + line + "\n";
}

// "AMD EPYC, 15 CPUs online, 24 GiB RAM, g++ 12.2.0", and whether the CPU
// says it runs under a hypervisor.
std::string machineShort(bool *virtualMachine) {
  std::string cpu = readFirstLine("/proc/cpuinfo", "model name");
  std::string flags = readFirstLine("/proc/cpuinfo", "flags");
  *virtualMachine = (" " + flags + " ").find(" hypervisor ") != std::string::npos;
  // atof stops at the blank before "kB", leaving the number. Dividing kB by 2^20 gives GiB, so
  // 25165824 kB prints as 24.
  const double kb = atof(readFirstLine("/proc/meminfo", "MemTotal").c_str());
  char b[512];
  snprintf(b, sizeof b, "%s, %ld CPUs online, %.0f GiB RAM, %s", cpu.c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), kb / (1 << 20), "g++ " __VERSION__);
  return b;
}

// readme-table.md: the paragraph and the table of the README's benchmark
// section, from the medians of the run (scripts/bench.sh --readme puts it
// into README.md).
void writeReadmeTable(const PageInput &in, const std::string &started) {
  const Options &o = in.o;
  const std::string path = o.out + "/readme-table.md";
  FILE *f = fopen(path.c_str(), "w");
  if (!f) {
    perror(path.c_str());
    return;
  }
  const Page &page = in.page;
  const int tmax = maxThreads(o);
  const std::string T = std::to_string(tmax);
  // A table row before its key type is known: `reader` builds the Column reader once the type is
  // given, so one list serves every key type of the run.
  struct Line {
    std::string title;
    bool higherBetter;
    std::function<Reader(const std::string &k)> reader;
    std::function<std::string(double)> show;
  };
  const uint64_t n = o.n, mixN = o.mixN;
  const std::vector<Line> lines = {
      {"get of a present key", true, [&](const std::string &k) { return rateOf(page, k, "get_present", n); }, showRate},
      {"load", true, [&](const std::string &k) { return rateOf(page, k, "load", n); }, showRate},
      {"full scan (pairs/s)", true, [&](const std::string &k) { return rateOf(page, k, "scan_full", n); }, showRate},
      {"seek + 10 pairs", true, [&](const std::string &k) { return rateOf(page, k, "scan_short", n); }, showRate},
      {"transactional mix (txn/s)", true, [&](const std::string &k) { return rateOf(page, k, "mix_1t", n); }, showRate},
      {"the mix on " + T + " threads, an index each", true,
       [&](const std::string &k) { return rateOf(page, k, "mix_perindex", mixN, tmax); }, showRate},
      {"the mix on " + T + " threads, one shared index", true,
       [&](const std::string &k) { return rateOf(page, k, "mix_shared", mixN, tmax); }, showRate},
      {"90% gets, 10% writes on " + T + " threads, one shared index", true,
       [&](const std::string &k) { return rateOf(page, k, "readmostly", mixN, tmax); }, showRate},
      {"memory (bytes/record)", false, [&](const std::string &k) { return valueOf(page, k, "mem", n); }, showWhole},
  };
  // The cells, and the peer named most often (the others are named in
  // their cells).
  std::vector<std::vector<std::pair<std::string, std::string>>> cells(lines.size());
  std::map<std::string, int> bestCount;
  std::vector<std::vector<std::string>> bestName(lines.size());
  // A first pass fills cells, names and counts before anything is printed, because the peer to
  // leave unnamed in the cells is known only after all of them have been compared.
  for (size_t l = 0; l < lines.size(); ++l)
    for (KeyKind kind : o.kinds) {
      // Wrapping the line in a Column lets bestPeer choose here by the same rules as the ratio
      // rows of results.md.
      Column c{lines[l].title, lines[l].higherBetter, lines[l].reader(kindName(kind)), lines[l].show};
      const double mine = c.get("libvarnak").med;
      double best;
      const std::string who = bestPeer(in.systems, c, true, &best);
      // Pushed even when it is "", so that bestName[l] and cells[l] keep the same index per key
      // type; the printing loop below reads them in step.
      bestName[l].push_back(who);
      if (!who.empty()) ++bestCount[who];
      cells[l].push_back({mine > 0 ? c.show(mine) : "-", best > 0 ? c.show(best) : "-"});
    }
  std::string usual;
  int most = 0;
  // The map runs in name order and only a strictly higher count replaces the choice, so a tie goes
  // to the name that sorts first and the output does not change from one rendering to the next.
  for (auto &b : bestCount)
    if (b.second > most) most = b.second, usual = b.first;

  const Row *thp = page.first("-", "pages", "peer_thp", 0);
  bool vm = false;
  const std::string machine = machineShort(&vm);
  std::string when = started.substr(0, 16);
  // The run's own start time, held as seconds since the epoch, takes precedence over `started`. A
  // page rendered from CSVs depends on it, since `started` then holds "rendered from ..." and its
  // first 16 characters are no date.
  if (const Row *r = page.first("-", "run", "started", 0)) {
    char b[32];
    const time_t t = static_cast<time_t>(r->value);
    strftime(b, sizeof b, "%Y-%m-%d %H:%M", localtime(&t));
    when = b;
  }
  std::string intro = "Latest full run, " + when + ", on " +
                      (vm ? "a virtual machine" : "a machine") + " (" + machine + "), peers on " +
                      (thp && thp->value > 0 ? "huge pages" : "4 KiB pages") + "; N = " +
                      pow10Name(n) + " records with one 16-byte payload each; each figure the " +
                      "median of " + std::to_string(in.reps) + " repetition" +
                      (in.reps == 1 ? "" : "s") + " (systems " +
                      "interleaved within each, after " + std::to_string(o.warmups) +
                      " warm-up pass" + (o.warmups == 1 ? "" : "es") + "), operations per " +
                      "second unless stated.";
  if (!usual.empty()) intro += " The best transactional peer was `" + usual + "` except where named.";
  fputs(wrap(intro).c_str(), f);
  fprintf(f, "\n| workload |");
  for (KeyKind kind : o.kinds)
    fprintf(f, " %s: libvarnak | best transactional peer |",
            kind == kInt64 ? "KEY_INT64" : "KEY_STRING");
  fprintf(f, "\n|---|");
  for (size_t k = 0; k < o.kinds.size(); ++k) fprintf(f, "---:|---:|");
  fprintf(f, "\n");
  for (size_t l = 0; l < lines.size(); ++l) {
    fprintf(f, "| %s |", lines[l].title.c_str());
    for (size_t k = 0; k < cells[l].size(); ++k) {
      // The name is added only where the best peer differs from the usual one, which the
      // introduction has already named.
      const std::string &who = bestName[l][k];
      fprintf(f, " %s | %s%s |", cells[l][k].first.c_str(), cells[l][k].second.c_str(),
              who.empty() || who == usual ? "" : (" (" + who + ")").c_str());
    }
    fprintf(f, "\n");
  }
  // The ceilings on the read-mostly mix, behind either lock.
  std::string ceil;
  for (KeyKind kind : o.kinds) {
    const std::string k = kindName(kind);
    std::string part;
    // The ceilings are the systems without transactions, taken in two groups by whether the name
    // contains "+rw". The best of each is reported, so the sentence can hold up to two figures per
    // key type, such as "5.10M (`x`, a mutex)".
    for (bool rw : {false, true}) {
      double best = 0;
      std::string who;
      for (const System &s : in.systems) {
        if (s.transactional || std::string(s.name) == "libvarnak") continue;
        const bool isRw = std::string(s.name).find("+rw") != std::string::npos;
        if (isRw != rw) continue;
        // The reader is built and called in one expression. A system without Rows at this thread
        // count yields 0 and so cannot pass the comparison with `best`.
        const double v = rateOf(page, k, "readmostly", mixN, tmax)(s.name).med;
        if (v > best) best = v, who = s.name;
      }
      if (best > 0)
        part += std::string(part.empty() ? "" : ", ") + fmtRate(best) + " (`" + who + "`" +
                (rw ? ", a reader-writer lock" : ", a mutex") + ")";
    }
    if (!part.empty()) ceil += std::string(ceil.empty() ? "" : "; ") + k + " keys " + part;
  }
  if (!ceil.empty())
    fputs(("\n" + wrap("The best ceiling without transactions on the read-mostly mix at T = " + T +
                       ": " + ceil + ".")).c_str(),
          f);
  fclose(f);
  printf("wrote %s\n", path.c_str());
}

}  // namespace

void writePage(const Options &o, const std::vector<Row> &rows, const std::vector<System> &systems,
               const std::vector<Failure> &failures, const std::string &started, double seconds) {
  std::string path = o.out + "/results.md";
  FILE *f = fopen(path.c_str(), "w");
  // Leaving here skips the README table too, since it is written at the end of this function.
  if (!f) {
    perror(path.c_str());
    return;
  }
  // Page, then PageInput, then the readers: each refers to the one before, so both locals have to
  // stay in place until the last table is written, the README's included.
  const Page page(rows);
  const PageInput in = makeInput(o, rows, page, systems);
  writeHeading(f, in, started, seconds);
  for (KeyKind kind : o.kinds) {
    const std::string k = kindName(kind);
    fprintf(f, "## %s keys\n\n", kind == kInt64 ? "KEY_INT64" : "KEY_STRING (16-64 characters)");
    // A phase that was not run gets no section, rather than a table of dashes. The checksum line
    // below is written for each key type whatever the phases were.
    if (o.phases.count("main")) writeSingleThread(f, in, k);
    if (o.phases.count("mt")) writeMixByThreads(f, in, k);
    if (o.phases.count("scale")) writeScaling(f, in, k);
    writeChecksums(f, in, k);
  }
  writeFailures(f, failures);
  writeSystems(f, systems);
  fclose(f);
  printf("wrote %s\n", path.c_str());
  writeReadmeTable(in, started);
}

void writeCsv(const Options &o, const std::vector<Row> &rows) {
  std::string path = o.out + "/results.csv";
  FILE *f = fopen(path.c_str(), "w");
  if (!f) {
    perror(path.c_str());
    return;
  }
  // The order of these 14 columns is a contract with the sscanf in renderOnly, which reads by
  // position. A new column belongs at the end, and the format below and the reader must change
  // with it.
  fprintf(f, "key_type,system,workload,n,threads,ops,seconds,ops_per_sec,ns_per_op,checksum,retries,misses,value,rep\n");
  // ops_per_sec and ns_per_op are derived from the other fields and are there for readers of the
  // CSV; renderOnly parses them and throws them away. The checksum is in hex, and must be read
  // back as such.
  for (const Row &r : rows)
    fprintf(f, "%s,%s,%s,%llu,%d,%llu,%.6f,%.1f,%.2f,%016llx,%llu,%llu,%.3f,%d\n", r.kind.c_str(),
            r.system.c_str(), r.workload.c_str(), static_cast<unsigned long long>(r.n), r.threads,
            static_cast<unsigned long long>(r.ops), r.secs, r.rate(), r.nsPerOp(),
            static_cast<unsigned long long>(r.checksum), static_cast<unsigned long long>(r.retries),
            static_cast<unsigned long long>(r.misses), r.value, r.rep);
  fclose(f);
  printf("wrote %s\n", path.c_str());
}

// --page-from: the page and a merged CSV from earlier runs' CSVs. A CSV
// without the rep column (an older run) counts as repetition 1.
int renderOnly(const Options &o, const std::vector<System> &all) {
  std::vector<Row> rows;
  // Where the Row of a given key sits in `rows`, so that a later file can replace it in place.
  std::map<std::string, size_t> at;
  std::set<int> floorReps;  // repetitions whose floors are in
  std::string from;
  for (const std::string &path : o.pageFrom) {
    FILE *in = fopen(path.c_str(), "r");
    if (!in) usage(("cannot read " + path).c_str());
    from += (from.empty() ? "" : ", ") + path;
    char line[1024];
    // Floors seen in the current file are gathered apart and join floorReps only once the file is
    // finished. Adding them at once would make the 4 KiB floor of a repetition shut out the 2 MiB
    // floor that comes with it.
    std::set<int> floorsHere;
    while (fgets(line, sizeof line, in)) {
      char kind[32], sys[64], wl[64];
      unsigned long long n, ops, ck, re, mi;
      int t, rep = 1;
      double secs, rate, ns, value;
      // Each text width is one less than its array, leaving room for the terminating zero. A %[^,]
      // must match at least one character, so a line with an empty name field stops converting
      // there and is skipped below.
      const int got =
          sscanf(line, "%31[^,],%63[^,],%63[^,],%llu,%d,%llu,%lf,%lf,%lf,%llx,%llu,%llu,%lf,%d",
                 kind, sys, wl, &n, &t, &ops, &secs, &rate, &ns, &ck, &re, &mi, &value, &rep);
      // 14 conversions are a full line and 13 one without the rep column. The header fails at its
      // first number, after three.
      if (got < 13) continue;  // the header
      Row r{kind, sys, wl, n, t, ops, secs, ck, re, mi, value, got == 14 ? rep : 1};
      if (r.system == "floor") {
        // Floors follow the opposite rule to other Rows: the first file that has floors for a
        // repetition keeps them, and those of later files are ignored, so the two page sizes of a
        // repetition come from the same file.
        if (floorReps.count(r.rep)) continue;
        floorsHere.insert(r.rep);
      }
      std::string key = r.kind + "|" + r.system + "|" + r.workload + "|" + std::to_string(r.n) +
                        "|" + std::to_string(r.threads) + "|" + std::to_string(r.rep);
      auto it = at.find(key);
      if (it == at.end()) {
        at[key] = rows.size();
        rows.push_back(r);
      } else {
        // For all other Rows the last file given wins, so a rerun of one system can be laid over
        // an earlier full run by naming its CSV later. Writing into the old position keeps the
        // order of the merged CSV.
        rows[it->second] = r;
      }
    }
    floorReps.insert(floorsHere.begin(), floorsHere.end());
    fclose(in);
  }
  std::vector<System> systems;
  // Walks the known systems rather than the Rows, so the tables keep their usual order and the
  // descriptive Rows such as "floor" and "pages" add no line. The break stops a system from being
  // added once per Row.
  for (const System &s : all)
    for (const Row &r : rows)
      if (r.system == s.name) {
        systems.push_back(s);
        break;
      }
  // Creates each level of the output path, as fopen would not: "a/b" makes "a", then "a/b".
  // Starting at 1 skips the empty name before a leading slash. Results are not checked because
  // existing directories make mkdir fail as a matter of course; a real failure shows when the
  // files are opened.
  for (size_t at = 1; at <= o.out.size(); ++at)
    if (at == o.out.size() || o.out[at] == '/') mkdir(o.out.substr(0, at).c_str(), 0755);
  writeCsv(o, rows);
  std::string started = "rendered from " + from;
  // The failure list is empty because the CSV has no record of failed runs, and the 0 seconds
  // tells writeHeading that this is a rendering and not a run.
  writePage(o, rows, systems, {}, started, 0);
  return 0;
}

}  // namespace vb
