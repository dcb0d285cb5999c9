// SPDX-License-Identifier: MIT
// systems.cpp - the systems compiled into the harness, and the helpers the
// adapters share. A peer whose Debian package was not found when the
// harness was configured is simply absent from the list (bench/CMakeLists.txt
// defines VB_HAVE_<PEER> for each one it found).
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "adapter.h"

namespace vb {

std::vector<System> allSystems() {
  std::vector<System> s;
  s.push_back({"libvarnak", true,
               "C API; mutex per index inside the library; no-transaction calls "
               "and transactions as the library defines them",
               openVarnak, versionVarnak, nullptr, false});
#ifdef VB_HAVE_LMDB
  s.push_back({"lmdb", true,
               "env on a tmpfs mounted with huge=always (else /dev/shm: see Pages), "
               "MDB_NOSYNC|MDB_NOMETASYNC|MDB_WRITEMAP|MDB_NOTLS; "
               "key = (key, 8-byte sequence) keeps payloads in insertion order; "
               "one write txn per write outside a transaction; reads reuse a "
               "reset/renewed read txn",
               openLmdb, versionLmdb, nullptr, true});
  s.push_back({"lmdb-dupsort", true,
               "as lmdb, but MDB_DUPSORT (MDB_INTEGERKEY for integers): "
               "payloads are sorted duplicates, not in insertion order",
               openLmdbDupsort, versionLmdb, nullptr, true});
#endif
#ifdef VB_HAVE_BDB
  s.push_back({"bdb", true,
               "Berkeley DB 5.3, DB_PRIVATE env, in-memory log, in-memory "
               "B-tree with DB_DUP, cache sized for the data, auto-commit "
               "outside transactions, DB_READ_COMMITTED transactions, "
               "automatic deadlock detection (deadlocks retried and counted)",
               openBdb, versionBdb, nullptr, false});
#endif
#ifdef VB_HAVE_WIREDTIGER
  s.push_back({"wiredtiger", true,
               "in_memory=true, log off, raw key = (key, 8-byte sequence), "
               "one session and cursor per thread, snapshot isolation "
               "(rollbacks retried and counted)",
               openWiredTiger, versionWiredTiger, warmUpWiredTiger, false});
#endif
#ifdef VB_HAVE_SQLITE
  s.push_back({"sqlite", true,
               ":memory:, table with PRIMARY KEY(k, p) WITHOUT ROWID, "
               "prepared statements, synchronous=OFF, memstatus off; one "
               "connection per index, so transactions on a shared index run "
               "one at a time",
               openSqlite, versionSqlite, nullptr, false});
#endif
#ifdef VB_HAVE_JUDY
  s.push_back({"judy", false,
               "JudyL (integers) / JudySL (strings) to a compact payload list, "
               "mutex per index, undo log for abort, no isolation",
               openJudy, versionJudy, nullptr, false});
  s.push_back({"judy+rw", false,
               "as judy, behind a reader-writer lock (a reader slot per session, "
               "writers preferred, spin then yield; ceiling.h); threaded mixes only",
               openJudyRw, versionJudy, nullptr, false, true});
#endif
#ifdef VB_HAVE_ABSL
  s.push_back({"absl-btree", false,
               "absl::btree_multimap<key, std::string>, mutex per index, undo "
               "log for abort, no isolation",
               openAbsl, versionAbsl, nullptr, false});
  s.push_back({"absl-btree+rw", false,
               "as absl-btree, behind a reader-writer lock (a reader slot per "
               "session, writers preferred, spin then yield; ceiling.h); threaded mixes only",
               openAbslRw, versionAbsl, nullptr, false, true});
#endif
  s.push_back({"std-map", false,
               "std::map<key, std::vector<std::string>>, mutex per index, undo "
               "log for abort, no isolation",
               openStdMap, versionStdMap, nullptr, false});
  s.push_back({"std-map+rw", false,
               "as std-map, behind a reader-writer lock (a reader slot per "
               "session, writers preferred, spin then yield; ceiling.h); threaded mixes only",
               openStdMapRw, versionStdMap, nullptr, false, true});
  return s;
}

namespace {
std::atomic<unsigned> gScratchSerial{0};
std::string gHugeBase;  // the huge-page tmpfs, once useHugeScratch mounted it

const char *plainScratchBase() {
  struct stat st;
  return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}
const char *scratchBase() { return gHugeBase.empty() ? plainScratchBase() : gHugeBase.c_str(); }

// --no-fork runs the stores in the harness's own process: the tmpfs goes
// when it ends (in a child, the mount namespace goes with the child, and the
// parent removes the empty mount point with the child's directories).
void releaseHugeScratch() { removeScratchDir(gHugeBase); }
}  // namespace

int useHugeScratch(const char **step) {
  static bool tried = false;
  static int err = 0;
  static const char *failed = "";
  if (tried) {
    *step = failed;
    return err;
  }
  tried = true;
  char dir[256];
  snprintf(dir, sizeof dir, "%s/varnak-bench-%d-huge", plainScratchBase(),
           static_cast<int>(getpid()));
  // The mounts of the new namespace start as copies of the old ones, and a
  // mount under a shared copy would show in the old namespace too: make
  // them all private first, as unshare(1) does.
  if (unshare(CLONE_NEWNS) != 0) failed = "unshare(CLONE_NEWNS)";
  else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    failed = "mount(MS_REC|MS_PRIVATE)";
  else if (mkdir(dir, 0700) != 0) failed = "mkdir";
  else if (mount("varnak-bench", dir, "tmpfs", MS_NOSUID | MS_NODEV, "huge=always,mode=0700") != 0) {
    failed = "mount(tmpfs, huge=always)";
    int e = errno;
    rmdir(dir);
    errno = e;
  }
  if (*failed) {
    err = errno;
  } else {
    gHugeBase = dir;
    atexit(releaseHugeScratch);
  }
  *step = failed;
  return err;
}

std::string makeScratchDir(const char *tag) {
  char path[256];
  snprintf(path, sizeof path, "%s/varnak-bench-%d-%u-%s", scratchBase(), static_cast<int>(getpid()),
           gScratchSerial.fetch_add(1), tag);
  if (mkdir(path, 0700) != 0) adapterFail(tag, "mkdir", 0, path);
  return path;
}

void removeScratchDir(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  // The huge-page tmpfs is mounted on its directory in this process's
  // namespace; on any other directory this fails and changes nothing.
  umount2(dir.c_str(), MNT_DETACH);
  rmdir(dir.c_str());
}

void removeScratchDirsOf(int pid) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "varnak-bench-%d-", pid);
  std::vector<std::string> found;
  if (DIR *d = opendir(scratchBase())) {
    while (struct dirent *e = readdir(d))
      if (strncmp(e->d_name, prefix, strlen(prefix)) == 0)
        found.push_back(std::string(scratchBase()) + "/" + e->d_name);
    closedir(d);
  }
  for (const std::string &dir : found) removeScratchDir(dir);
}

void adapterFail(const char *system, const char *what, int code, const char *detail) {
  fprintf(stderr, "FATAL %s: %s failed (%d) %s\n", system, what, code, detail ? detail : "");
  fflush(stderr);
  _exit(3);
}

}  // namespace vb
