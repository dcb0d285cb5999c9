// SPDX-License-Identifier: MIT
// runner.cpp - how a run goes: the flags, main(), the repetitions, and the
// processes the phases run in.
//
// Every system runs the same workload code (workloads.cpp) through the
// adapter interface of adapter.h, in the same run. The run is a number of
// repetitions (--reps), after warm-up passes whose figures are dropped
// (--warmup). A repetition measures the floor (workloads.cpp) and then, per
// key type and phase, runs every system one after another, so that the
// systems are interleaved within each repetition (whatever the machine did
// for a while falls on all of them) rather than each one's repetitions run
// back to back; the order of the systems turns by one place from one
// repetition to the next. Each (repetition, key type, phase, system) runs in
// a child process forked from a parent that holds the key pools and has
// touched nothing else, so every system starts from a clean heap and its
// resident memory can be measured alone; results come back to the parent
// through a pipe, and the parent writes the page and the CSV (report.cpp),
// which give each figure as the median of the repetitions with its spread.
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
//   judy+rw, absl-btree+rw, std-map+rw  the same three behind a
//                  reader-writer lock (a reader slot per session, writers
//                  preferred; ceiling.h), in the threaded mixes only
// Each peer comes from its Debian package; one that was not found when the
// harness was configured is left out (bench/CMakeLists.txt says which).
//
// Flags:
//   --quick            small sizes (N = 50,000; scaling at 10^3, 10^4 and N;
//                      short concurrent runs; one repetition, no warm-up
//                      unless --reps or --warmup say otherwise): well within
//                      a minute on 2 cores
//   --n N              records of the main index (accepts 1e6, 10^6)
//   --scale LIST       sizes of the scaling runs
//   --threads LIST     thread counts of the concurrent mix
//   --mix-n N          records preloaded for the concurrent mix (N/10)
//   --mix-txns X       transactions per thread in the concurrent mix, at most
//   --mix-secs S       seconds of each concurrent mix run, at most
//   --reps R           repetitions of the whole run (3); the page gives the
//                      median of each figure and its spread
//   --warmup W         passes before the repetitions, run as one but not
//                      counted (1)
//   --mix1-txns X      transactions of the one-thread mix
//   --range-ops X      short-range queries
//   --keys LIST        int64,string
//   --systems LIST     a subset of the systems, by name
//   --phases LIST      main,mt,scale
//   --workloads LIST   only these workloads of the main phase (after the
//                      load), e.g. get_present,scan_full for a profiler
//   --floor-mib M      size of the pointer-chase buffer
//   --out DIR          where results.md, results.csv and readme-table.md go
//   --no-fork          run every phase in this process (for profilers)
//   --no-peer-thp      leave the peers' heaps on the process default of
//                      4 KiB pages. Without it the harness gives them
//                      transparent huge pages (glibc.malloc.hugetlb=1, set
//                      by starting itself again), as libvarnak's arena asks
//                      for them itself; and the LMDB children put their map
//                      files on a tmpfs mounted with huge=always, when they
//                      can (useHugeScratch in adapter.h). --peer-thp, the
//                      default, is accepted too
//   --page-from LIST   run nothing: write results.md, results.csv and
//                      readme-table.md from these CSVs of earlier runs (a
//                      row of a later file replaces the same row, of the
//                      same repetition, of an earlier one; the floors come
//                      from the first file that has them). The other flags
//                      must describe the runs (--n, --threads, ...)
//   --seed S
#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace vb {

namespace {

const char kHugeTunable[] = "glibc.malloc.hugetlb=1";

// Whether glibc's malloc backs the heap with transparent huge pages in this
// process: the heap-based peers then get the large pages that libvarnak's
// arena asks for by itself.
bool peersHaveHugePages() {
  const char *t = getenv("GLIBC_TUNABLES");
  return t && strstr(t, kHugeTunable);
}

// glibc reads its tunables at start-up only: a process whose heap pages are
// not what the flags ask for starts itself again with the tunable added or
// taken out. Returns only when nothing had to change.
void settlePeerPages(const Options &o, char **argv) {
  if (o.peerThp == peersHaveHugePages()) return;
  std::string all = getenv("GLIBC_TUNABLES") ? getenv("GLIBC_TUNABLES") : "";
  std::string kept;
  for (const std::string &t : splitList(all.c_str(), ':'))
    if (t != kHugeTunable) kept += (kept.empty() ? "" : ":") + t;
  if (o.peerThp) kept += (kept.empty() ? "" : ":") + std::string(kHugeTunable);
  if (kept.empty()) unsetenv("GLIBC_TUNABLES");
  else setenv("GLIBC_TUNABLES", kept.c_str(), 1);
  execv("/proc/self/exe", argv);
  perror("execv /proc/self/exe");
  exit(1);
}

double gFloor4k = 0, gFloor2m = 0;  // ns per dependent access, of the repetition running
int gRep = 0;                       // the repetition running (0: a warm-up pass)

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

void printRow(const Row &r) {
  bool isValue = r.workload == "mem" || r.workload.rfind("scale_mem", 0) == 0 || r.system == "floor";
  if (isValue) {
    printf("%-6s %-13s %-19s n=%-9llu %12.1f %s\n", r.kind.c_str(), r.system.c_str(),
           r.workload.c_str(), static_cast<unsigned long long>(r.n), r.value,
           r.system == "floor" ? "ns per access" : "bytes per record");
    return;
  }
  printf("%-6s %-13s %-19s n=%-9llu T=%d %10llu ops %8.3f s %9s/s %7.1f ns/op  checksum %016llx",
         r.kind.c_str(), r.system.c_str(), r.workload.c_str(),
         static_cast<unsigned long long>(r.n), r.threads, static_cast<unsigned long long>(r.ops),
         r.secs, fmtRate(r.rate()).c_str(), r.nsPerOp(),
         static_cast<unsigned long long>(r.checksum));
  if (r.misses) printf("  misses %llu", static_cast<unsigned long long>(r.misses));
  if (r.retries) printf("  retries %llu", static_cast<unsigned long long>(r.retries));
  const bool get =
      r.workload == "get_present" || r.workload == "get_absent" || r.workload == "scale_get";
  if (get && gFloor4k > 0 && gFloor2m > 0)
    printf("  = %.2f / %.2f accesses (4 KiB / 2 MiB floor)", r.nsPerOp() / gFloor4k,
           r.nsPerOp() / gFloor2m);
  printf("\n");
}

}  // namespace

// A Row goes to the console and, in a child, down the pipe as one line of
// tab-separated fields (parseRow reads it back in the parent), marked with
// the repetition running. Rows of the environment (key type "-") are
// printed by whoever makes them.
void emit(const Row &row) {
  Row r = row;
  r.rep = gRep;
  if (r.kind != "-") printRow(r);
  fflush(stdout);
  if (gLocalRows) {
    gLocalRows->push_back(r);
    return;
  }
  char line[512];
  int n = snprintf(line, sizeof line,
                   "%s\t%s\t%s\t%llu\t%d\t%llu\t%.9f\t%llu\t%llu\t%llu\t%.6f\t%d\n",
                   r.kind.c_str(), r.system.c_str(), r.workload.c_str(),
                   static_cast<unsigned long long>(r.n), r.threads,
                   static_cast<unsigned long long>(r.ops), r.secs,
                   static_cast<unsigned long long>(r.checksum),
                   static_cast<unsigned long long>(r.retries),
                   static_cast<unsigned long long>(r.misses), r.value, r.rep);
  if (write(gResultFd, line, static_cast<size_t>(n)) != n) _exit(4);
}

namespace {

bool parseRow(const char *line, Row *r) {
  char kind[32], sys[64], wl[64];
  unsigned long long n, ops, ck, re, mi;
  int t, rep;
  double secs, value;
  if (sscanf(line, "%31[^\t]\t%63[^\t]\t%63[^\t]\t%llu\t%d\t%llu\t%lf\t%llu\t%llu\t%llu\t%lf\t%d",
             kind, sys, wl, &n, &t, &ops, &secs, &ck, &re, &mi, &value, &rep) != 12)
    return false;
  *r = Row{kind, sys, wl, n, t, ops, secs, ck, re, mi, value, rep};
  return true;
}

}  // namespace

[[noreturn]] void usage(const char *msg) {
  fprintf(stderr, "varnak_bench: %s\n(see the opening comment of bench/runner.cpp for the flags)\n",
          msg);
  exit(2);
}

int maxThreads(const Options &o) {
  int m = 1;
  for (int t : o.threads) m = std::max(m, t);
  return m;
}

namespace {

Options parseOptions(int argc, char **argv) {
  Options o;
  bool nSet = false, scaleSet = false, mixTxnsSet = false, mixSecsSet = false, floorSet = false;
  bool repsSet = false, warmupSet = false;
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
    else if (a == "--reps") o.reps = atoi(val()), repsSet = true;
    else if (a == "--warmup") o.warmups = atoi(val()), warmupSet = true;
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
    else if (a == "--no-peer-thp") o.peerThp = false;
    else if (a == "--seed") o.seed = parseCount(val());
    else usage(("unknown argument " + a).c_str());
  }
  if (o.quick) {
    if (!nSet) o.n = 50000;
    if (!scaleSet) o.scale = {1000, 10000, 50000};
    if (!mixTxnsSet) o.mixTxns = 5000;
    if (!mixSecsSet) o.mixSecs = 0.05;
    if (!repsSet) o.reps = 1;
    if (!warmupSet) o.warmups = 0;
    if (!floorSet) o.floorMiB = 128;
    if (o.mix1Txns == 0) o.mix1Txns = 3000;
    if (o.rangeOps == 0) o.rangeOps = 10000;
    o.scaleGets = 50000;
    o.scalePairs = 100000;
  }
  if (o.n < 100) usage("--n must be at least 100");
  if (o.reps < 1) usage("--reps must be at least 1");
  if (o.warmups < 0) usage("--warmup must not be negative");
  if (o.mixN == 0) o.mixN = std::max<uint64_t>(o.n / 10, 100);
  if (o.mix1Txns == 0) o.mix1Txns = std::min<uint64_t>(50000, o.n / 8);
  if (o.rangeOps == 0) o.rangeOps = std::min<uint64_t>(o.n, 100000);
  return o;
}

std::string repName() { return gRep ? "rep " + std::to_string(gRep) : "warm-up"; }

// The child of a system whose files should lie on huge pages mounts a tmpfs
// for them, and says whether it could as a Row: value 1 when it did, else
// minus the errno of the step that failed.
void putFilesOnHugePages(const System &sys) {
  const char *step = "";
  const int err = useHugeScratch(&step);
  if (err == 0)
    printf("%s: files on a tmpfs mounted with huge=always in a private mount namespace\n",
           sys.name);
  else
    printf("%s: no huge-page tmpfs (%s: %s); files on /dev/shm with 4 KiB pages\n", sys.name,
           step, strerror(err));
  Row r;
  r.kind = "-";
  r.system = sys.name;
  r.workload = "huge_tmpfs";
  r.value = err == 0 ? 1 : -err;
  emit(r);
}

// Every child of a system reports its environment Row (key type "-"): one
// of them is kept, a failing one when there is one.
void addRow(std::vector<Row> &rows, const Row &r) {
  if (r.kind == "-")
    for (Row &old : rows)
      if (old.kind == "-" && old.system == r.system && old.workload == r.workload) {
        if (r.value < old.value) old = r;
        return;
      }
  rows.push_back(r);
}

// Runs one phase of one system for one key type in a child process (or in
// this one, with --no-fork) and collects its Rows; a child that fails is
// listed in `failures`, with the Rows it sent before it failed kept.
void runPhase(const Options &o, const System &sys, KeyKind kind, const Pools &pools,
              const std::string &phase, uint64_t scaleN, std::vector<Row> &rows,
              std::vector<Failure> &failures) {
  const double t0 = now();
  struct Elapsed {
    const char *kind, *sys;
    const std::string &phase;
    uint64_t n;
    double t0;
    ~Elapsed() {
      printf("-- %s %s %s%s%s %s: %.1f s\n", kind, sys, phase.c_str(), n ? " n=" : "",
             n ? std::to_string(n).c_str() : "", repName().c_str(), now() - t0);
    }
  } elapsed{kindName(kind), sys.name, phase, scaleN, t0};
  auto body = [&] {
    if (sys.hugeScratch) putFilesOnHugePages(sys);
    runWorkloads(o, sys, kind, pools, phase, scaleN);
  };
  if (!o.fork) {
    std::vector<Row> mine;
    gLocalRows = &mine;
    body();
    for (const Row &r : mine) addRow(rows, r);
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
    if (parseRow(line, &r)) addRow(rows, r);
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
    failures.push_back({kindName(kind), sys.name, phase + " " + repName(), status});
  }
}

}  // namespace
}  // namespace vb

int main(int argc, char **argv) {
  using namespace vb;
  Options o = parseOptions(argc, argv);
  settlePeerPages(o, argv);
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
  {
    Row r;  // when the run started, for a page rendered from its CSV later
    r.kind = "-";
    r.system = "run";
    r.workload = "started";
    r.value = static_cast<double>(tnow);
    rows.push_back(r);
  }
  {
    Row r;
    r.kind = "-";
    r.system = "pages";
    r.workload = "peer_thp";
    r.value = peersHaveHugePages() ? 1 : 0;
    rows.push_back(r);
    printf("pages  the peers' heaps: %s\n",
           r.value > 0 ? "transparent huge pages (glibc.malloc.hugetlb=1)"
                       : "4 KiB pages (--no-peer-thp)");
  }

  uint64_t maxScale = o.n;
  if (o.phases.count("scale"))
    for (uint64_t s : o.scale) maxScale = std::max(maxScale, s);
  // The key pools are made once per key type and kept for every repetition.
  std::vector<Pools> pools(o.kinds.size());
  for (size_t k = 0; k < o.kinds.size(); ++k) {
    const KeyKind kind = o.kinds[k];
    double tg = now();
    pools[k].present = makePool(kind, 0, maxScale, o.seed);
    uint64_t needFresh = std::max<uint64_t>(o.n, 2 * o.mixTxns * maxThreads(o) + 1000);
    pools[k].absent = makePool(kind, kAbsentBase, needFresh, o.seed);
    printf("%s keys: %llu present, %llu absent, mean length %.1f (%.1f s to make)\n",
           kindName(kind), static_cast<unsigned long long>(pools[k].present.count),
           static_cast<unsigned long long>(pools[k].absent.count), pools[k].present.meanLen,
           now() - tg);
  }

  const uint64_t chaseSteps = o.quick ? 1000000 : 5000000;
  const int passes = o.warmups + o.reps;
  for (int pass = 0; pass < passes; ++pass) {
    gRep = pass < o.warmups ? 0 : pass - o.warmups + 1;
    printf("== %s (pass %d of %d)\n", gRep ? ("repetition " + std::to_string(gRep)).c_str()
                                            : "warm-up, not counted", pass + 1, passes);
    // A warm-up pass keeps only the Rows of the environment.
    std::vector<Row> warm;
    std::vector<Row> &into = gRep ? rows : warm;
    gFloor4k = pointerChase(o.floorMiB << 20, chaseSteps, false);
    gFloor2m = pointerChase(o.floorMiB << 20, chaseSteps, true);
    for (auto pair : {std::make_pair("pointer_chase_4k", gFloor4k),
                      std::make_pair("pointer_chase_2m", gFloor2m)}) {
      Row r;
      r.kind = "-";
      r.system = "floor";
      r.workload = pair.first;
      r.n = o.floorMiB << 20;
      r.value = pair.second;
      r.ops = chaseSteps;
      r.secs = pair.second * chaseSteps / 1e9;
      r.rep = gRep;
      if (gRep) rows.push_back(r);
      printf("floor  %-18s %.1f ns per dependent access (%llu MiB)\n", pair.first, pair.second,
             static_cast<unsigned long long>(o.floorMiB));
    }
    // The systems in the order of this pass: turned by one place a pass.
    std::vector<const System *> order;
    for (size_t i = 0; i < systems.size(); ++i)
      order.push_back(&systems[(i + static_cast<size_t>(pass)) % systems.size()]);
    auto runAll = [&](KeyKind kind, const Pools &p, const std::string &phase, uint64_t sn) {
      for (const System *s : order)
        if (phase == "mt" || !s->threadedOnly) runPhase(o, *s, kind, p, phase, sn, into, failures);
    };
    for (size_t k = 0; k < o.kinds.size(); ++k) {
      const KeyKind kind = o.kinds[k];
      if (o.phases.count("main")) runAll(kind, pools[k], "main", 0);
      if (o.phases.count("mt")) runAll(kind, pools[k], "mt", 0);
      if (o.phases.count("scale"))
        for (uint64_t sn : o.scale) {
          if (sn == o.n && o.phases.count("main") && o.workloads.empty()) continue;
          runAll(kind, pools[k], "scale", sn);
        }
    }
    for (const Row &r : warm)
      if (r.kind == "-") addRow(rows, r);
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
  writePage(o, rows, systems, failures, started, now() - t0);
  printf("total %.1f s\n", now() - t0);
  return failures.empty() ? 0 : 1;
}
