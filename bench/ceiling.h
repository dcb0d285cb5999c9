// SPDX-License-Identifier: MIT
// ceiling.h - what the data-structure ceilings (Judy, absl::btree_multimap,
// std::map of payload vectors) share: one lock per index, held by each
// operation for its own length, and an undo log per session so that
// abort() can be applied.
//
// The lock is one of two kinds, so that a threaded mix can show both:
//   ExclusiveLock  a std::mutex: readers and writers alike take it alone
//   SharedLock     a reader-writer lock: get, seek, first and next take it
//                  shared, writes and abort() exclusive (SharedLock below
//                  says how it is made and why it is not pthread_rwlock).
// The read operations of an Index change nothing but the session's Cursor,
// so that any number of them may run under the shared lock at once.
//
// These systems have no transactions: begin() only starts an undo log,
// commit() drops it, abort() replays it newest first (removes what the
// session inserted, re-adds what it removed, at the tail of the key's list).
// There is no isolation: other sessions see every write at once. That is
// the least work any transactional layer over such a container would do, so
// they bound from above what an index with one lock per index can reach.
//
// A scan keeps an iterator between calls only while the container has not
// changed (`version` counts changes); after a change it finds its place
// again from the last pair it returned, as iterators of a B-tree do not
// survive an insertion or erasure.
//
// An Index type provides, REQUIRING the store's lock (exclusive for insert
// and remove, at least shared for the rest):
//   bool insert(const KeyRef &, const char *p, uint32_t plen);
//   bool get(const KeyRef &, Pair *out);              // payload only
//   bool remove(const KeyRef &, const char *p, uint32_t plen);
//   struct Cursor;                                    // default-constructible
//   bool seek(Cursor &, const KeyRef &, Pair *out);
//   bool first(Cursor &, Pair *out);
//   bool next(Cursor &, Pair *out);
//   uint64_t version;                                 // bumped by every change
#ifndef VARNAK_BENCH_CEILING_H
#define VARNAK_BENCH_CEILING_H

#include <sched.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "adapter.h"

namespace vb {

class ExclusiveLock {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  void lockShared(unsigned) { mu_.lock(); }
  void unlockShared(unsigned) { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// The reader-writer lock of the "+rw" ceilings, made to be the best such a
// container could have on a read-mostly load rather than the handiest:
//  - Readers do not share a line. Each session has a reader slot (a counter
//    on a cache line of its own; sessions past kSlots share slots, which a
//    counter allows): a reader adds one to its slot, then looks at the
//    writer bit, and backs out and waits while it is set. A writer sets the
//    bit and then waits for every slot to drain. Both sides store, then
//    load the other's word, in sequentially consistent order, so that a
//    reader and a writer cannot each miss the other.
//  - Writers are preferred: once a writer holds the bit no reader enters,
//    so the writes of a read-mostly mix are not starved by readers that
//    always overlap.
//  - Waiting spins (with a pause) for a while, then yields the CPU between
//    looks, so that a waiter neither sleeps at the first conflict nor keeps
//    a core from the holder.
// pthread_rwlock, of either preference, fell on this project's machine to a
// tenth or less of a plain mutex once two threads shared it (each conflict
// put a thread to sleep), which would have made the comparison meaningless.
class SharedLock {
 public:
  static constexpr unsigned kSlots = 64;

  void lock() {
    for (int n = 0;; ++n) {
      uint32_t v = writer_.load(std::memory_order_relaxed);
      if (v == 0 && writer_.compare_exchange_weak(v, 1, std::memory_order_seq_cst)) break;
      backoff(n);
    }
    for (Slot &s : slots_)
      for (int n = 0; s.readers.load(std::memory_order_seq_cst) != 0; ++n) backoff(n);
  }
  void unlock() { writer_.store(0, std::memory_order_release); }
  void lockShared(unsigned slot) {
    std::atomic<uint32_t> &r = slots_[slot % kSlots].readers;
    for (int n = 0;; ++n) {
      r.fetch_add(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) == 0) return;
      r.fetch_sub(1, std::memory_order_relaxed);
      for (; writer_.load(std::memory_order_relaxed) != 0; ++n) backoff(n);
    }
  }
  void unlockShared(unsigned slot) {
    slots_[slot % kSlots].readers.fetch_sub(1, std::memory_order_release);
  }

 private:
  static void backoff(int n) {
    if (n >= 256) {
      sched_yield();
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };
  alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer holds or waits for the lock
  Slot slots_[kSlots];
};

template <class Lock>
struct ReadGuard {
  ReadGuard(Lock &l, unsigned slot) : l(l), slot(slot) { l.lockShared(slot); }
  ~ReadGuard() { l.unlockShared(slot); }
  Lock &l;
  unsigned slot;
};
template <class Lock>
struct WriteGuard {
  explicit WriteGuard(Lock &l) : l(l) { l.lock(); }
  ~WriteGuard() { l.unlock(); }
  Lock &l;
};

template <class Index, class Lock = ExclusiveLock>
class CeilingStore : public Store {
 public:
  explicit CeilingStore(KeyKind kind) : kind(kind), index(kind) {}
  std::unique_ptr<Session> session() override;

  const KeyKind kind;
  Lock mu;  // guards index
  std::atomic<unsigned> sessions{0};  // sessions opened: the next one's reader slot
  Index index;
};

template <class Index, class Lock>
class CeilingSession : public Session {
 public:
  explicit CeilingSession(CeilingStore<Index, Lock> *st) : st_(st), slot_(st->sessions++) {
    undo_.reserve(16);
  }

  Rc insert(const KeyRef &k, const char *p, uint32_t plen) override {
    bool ok;
    {
      WriteGuard<Lock> g(st_->mu);
      ok = st_->index.insert(k, p, plen);
    }
    if (ok && inTxn_) log(true, k, p, plen);
    return ok ? kOk : kMiss;
  }
  Rc get(const KeyRef &k, Pair *out) override {
    ReadGuard<Lock> g(st_->mu, slot_);
    return st_->index.get(k, out) ? kOk : kMiss;
  }
  Rc remove(const KeyRef &k, const char *p, uint32_t plen) override {
    bool ok;
    {
      WriteGuard<Lock> g(st_->mu);
      ok = st_->index.remove(k, p, plen);
    }
    if (ok && inTxn_) log(false, k, p, plen);
    return ok ? kOk : kMiss;
  }
  Rc seek(const KeyRef &k, Pair *out) override {
    ReadGuard<Lock> g(st_->mu, slot_);
    return st_->index.seek(cur_, k, out) ? kOk : kMiss;
  }
  Rc first(Pair *out) override {
    ReadGuard<Lock> g(st_->mu, slot_);
    return st_->index.first(cur_, out) ? kOk : kMiss;
  }
  Rc next(Pair *out) override {
    ReadGuard<Lock> g(st_->mu, slot_);
    return st_->index.next(cur_, out) ? kOk : kMiss;
  }
  Rc begin() override {
    inTxn_ = true;
    undo_.clear();
    return kOk;
  }
  Rc commit() override {
    inTxn_ = false;
    undo_.clear();
    return kOk;
  }
  void abort() override {
    inTxn_ = false;
    for (size_t n = undo_.size(); n-- > 0;) {
      const Undo &u = undo_[n];
      KeyRef k{u.i, u.s, u.len};
      WriteGuard<Lock> g(st_->mu);
      if (u.inserted)
        st_->index.remove(k, u.p, u.plen);
      else
        st_->index.insert(k, u.p, u.plen);
    }
    undo_.clear();
  }

 private:
  struct Undo {
    bool inserted;
    uint64_t i;
    uint32_t len, plen;
    char s[132];
    char p[260];
  };
  void log(bool inserted, const KeyRef &k, const char *p, uint32_t plen) {
    undo_.emplace_back();
    Undo &u = undo_.back();
    u.inserted = inserted;
    u.i = k.i;
    u.len = k.len;
    if (st_->kind == kString) memcpy(u.s, k.s, k.len + 1);
    u.plen = plen;
    memcpy(u.p, p, plen + 1);
  }
  CeilingStore<Index, Lock> *st_;
  const unsigned slot_;  // its reader slot of a SharedLock
  typename Index::Cursor cur_;
  bool inTxn_ = false;
  std::vector<Undo> undo_;
};

template <class Index, class Lock>
std::unique_ptr<Session> CeilingStore<Index, Lock>::session() {
  return std::unique_ptr<Session>(new CeilingSession<Index, Lock>(this));
}

// A store of Index behind either lock.
template <class Index>
std::unique_ptr<Store> openCeiling(KeyKind kind, bool shared) {
  if (shared) return std::unique_ptr<Store>(new CeilingStore<Index, SharedLock>(kind));
  return std::unique_ptr<Store>(new CeilingStore<Index, ExclusiveLock>(kind));
}

// Writes a string key into a Pair.
inline void putStringKey(Pair *out, const char *s, size_t n) {
  memcpy(out->k, s, n);
  out->k[n] = 0;
  out->klen = static_cast<uint32_t>(n);
}
inline void putPayload(Pair *out, const char *p, size_t n) {
  memcpy(out->p, p, n);
  out->p[n] = 0;
  out->plen = static_cast<uint32_t>(n);
}

}  // namespace vb

#endif  // VARNAK_BENCH_CEILING_H
