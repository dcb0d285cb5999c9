// SPDX-License-Identifier: MIT
// adapter.h - the one interface every benchmarked system is driven through.
//
// The workload code (workloads.cpp) knows nothing of any system: it opens a
// Store per index, a Session per thread and calls the Session's operations
// below. Each adapter maps them onto its library as an ordinary user of that
// library would, configured for an honest in-memory comparison; the opening
// comment of each adapter_*.cpp says how. systems.cpp lists the systems
// (allSystems) and holds the helpers the adapters share.
//
// The data model is libvarnak's: an index maps a key (a 64-bit integer or a
// string of 1 to 127 characters) to a list of payload strings in insertion
// order. Integer keys are ordered as unsigned 64-bit values (that is the
// order libvarnak gives int64 keys: by their big-endian bytes), string keys
// byte by byte, a prefix first. Every adapter must give this order, so that
// an ordered scan reads the same pairs in the same sequence everywhere and
// the checksums of all systems agree.
//
// Operations outside a transaction (begin() not called) stand alone: a write
// is visible to everybody as soon as it returns (an auto-commit for the
// transactional peers). Between begin() and commit()/abort() the operations
// belong to the session's transaction. A system with no transactions of its
// own (the data-structure ceilings) has no isolation: each operation holds
// the index's lock for its own length, and abort() applies the session's
// undo log (remove what was inserted, re-add what was removed).
//
// kRetry means that the system refused the operation for a conflict with
// another transaction (a deadlock victim, a write-write conflict, a busy
// database): the caller must abort() and may run the transaction again. A
// commit() that answers kRetry has rolled the transaction back itself (the
// caller does not abort() it).
#ifndef VARNAK_BENCH_ADAPTER_H
#define VARNAK_BENCH_ADAPTER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace vb {

enum KeyKind { kInt64 = 0, kString = 1 };

// A key as the workloads hand it over. For kString, s points at len
// characters followed by a NUL (the key pools keep every string
// NUL-terminated) and i is unused; for kInt64 only i counts.
struct KeyRef {
  uint64_t i;
  const char *s;
  uint32_t len;
};

// A pair as a read hands it back. get() fills only the payload.
struct Pair {
  uint64_t i;          // kInt64 key
  uint32_t klen;       // kString key length
  char k[132];         // kString key, NUL-terminated
  uint32_t plen;       // payload length
  char p[260];         // payload, NUL-terminated
};

enum Rc { kOk = 0, kMiss = 1, kRetry = 2 };

class Session {
 public:
  virtual ~Session() = default;
  // Appends payload p (plen characters, NUL-terminated) to key k's list.
  virtual Rc insert(const KeyRef &k, const char *p, uint32_t plen) = 0;
  // The first payload of k into out->p; kMiss when k has none.
  virtual Rc get(const KeyRef &k, Pair *out) = 0;
  // Removes the pair (k, p); kMiss when it is not there.
  virtual Rc remove(const KeyRef &k, const char *p, uint32_t plen) = 0;
  // Positions a scan on the first pair whose key is >= k and returns it.
  virtual Rc seek(const KeyRef &k, Pair *out) = 0;
  // Positions a scan on the smallest pair and returns it.
  virtual Rc first(Pair *out) = 0;
  // The pair after the one the scan returned last; kMiss at the end.
  virtual Rc next(Pair *out) = 0;
  // Ends a scan begun by seek() or first(): releases what it pinned (a read
  // snapshot, a cursor, a statement). Always called before the next
  // operation of another kind.
  virtual void endScan() {}
  virtual Rc begin() = 0;
  virtual Rc commit() = 0;
  virtual void abort() = 0;
};

// Sizes a store may plan for (cache sizes, map sizes): the number of records
// it will hold at most and the mean key length.
struct StoreSizing {
  uint64_t records;
  double meanKeyLen;
};

class Store {
 public:
  virtual ~Store() = default;
  // A session for one thread. Any number may be open on one store.
  virtual std::unique_ptr<Session> session() = 0;
  // Inserts per transaction for loads that are only set-up (not timed); 0
  // inserts one at a time outside transactions. Timed loads never group.
  virtual size_t setupBatch() const { return 0; }
  // Rebuilds the store's space in key order when the system has such a call
  // (libvarnak's compactIndex); the others need none, their trees keep
  // their pages in order as they go. Not timed.
  virtual void compact() {}
};

struct System {
  const char *name;        // column name in the tables
  bool transactional;      // a peer with transactions of its own
  const char *config;      // one line for the results page
  std::unique_ptr<Store> (*open)(KeyKind kind, const StoreSizing &sizing);
  std::string (*version)();  // the library's own version string
  // One-time process set-up the parent does before it forks the children
  // (null when there is none).
  void (*warmUp)();
  // Whether the store's files should lie on huge pages: the child that runs
  // the system calls useHugeScratch() before anything else.
  bool hugeScratch;
  // Runs the threaded mixes (the "mt" phase) only: a variant of another
  // system that differs from it only where threads meet (a ceiling behind a
  // reader-writer lock), so that its one-thread figures would repeat the
  // other's.
  bool threadedOnly = false;
};

// The systems compiled into this harness, libvarnak first.
std::vector<System> allSystems();

// Per-adapter factories (defined in adapter_*.cpp when the peer was found).
std::unique_ptr<Store> openVarnak(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openLmdb(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openLmdbDupsort(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openBdb(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openWiredTiger(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openSqlite(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openJudy(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openAbsl(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openStdMap(KeyKind, const StoreSizing &);
// The ceilings behind a reader-writer lock (ceiling.h).
std::unique_ptr<Store> openJudyRw(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openAbslRw(KeyKind, const StoreSizing &);
std::unique_ptr<Store> openStdMapRw(KeyKind, const StoreSizing &);
std::string versionVarnak();
std::string versionLmdb();
std::string versionBdb();
std::string versionWiredTiger();
std::string versionSqlite();
std::string versionJudy();
std::string versionAbsl();
std::string versionStdMap();
void warmUpWiredTiger();

// ---- helpers shared by the adapters ------------------------------------------

// Big-endian bytes of an integer key: memcmp order == unsigned order.
inline void putBE64(unsigned char *out, uint64_t v) {
  for (int k = 7; k >= 0; --k) {
    out[k] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}
inline uint64_t getBE64(const unsigned char *in) {
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | in[k];
  return v;
}

// A fresh directory for a store's files on a memory file system (/dev/shm,
// else /tmp; the huge-page tmpfs once useHugeScratch() has mounted it);
// removed, with its contents, by removeScratchDir.
std::string makeScratchDir(const char *tag);
void removeScratchDir(const std::string &dir);
// Removes every scratch directory that process `pid` made and left behind.
void removeScratchDirsOf(int pid);

// Puts this process's later scratch directories on a tmpfs mounted with
// huge=always in a private mount namespace of its own, so that a store's
// files are backed by 2 MiB pages as libvarnak's arena is. A mount namespace
// belongs to the thread that makes it: call this before the process starts
// any thread. Answers 0 when the tmpfs is mounted, else the errno of the
// step that failed, named in *step (it needs CAP_SYS_ADMIN: root, in
// practice); the scratch directories then stay where they were. A second
// call answers what the first did.
int useHugeScratch(const char **step);

// Prints a fatal adapter error and ends the (child) process: a peer that
// cannot run its configuration is a broken benchmark, not a result.
[[noreturn]] void adapterFail(const char *system, const char *what, int code,
                              const char *detail);

}  // namespace vb

#endif  // VARNAK_BENCH_ADAPTER_H
