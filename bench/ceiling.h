// SPDX-License-Identifier: MIT
// ceiling.h - what the data-structure ceilings (Judy, absl::btree_multimap,
// std::map of payload vectors) share: one mutex per index, held by each
// operation for its own length, and an undo log per session so that
// abort() can be applied.
//
// These systems have no transactions: begin() only starts an undo log,
// commit() drops it, abort() replays it newest first (removes what the
// session inserted, re-adds what it removed, at the tail of the key's list).
// There is no isolation: other sessions see every write at once. That is
// the least work any transactional layer over such a container would do, so
// they bound from above what an index with a mutex per index can reach.
//
// A scan keeps an iterator between calls only while the container has not
// changed (`version` counts changes); after a change it finds its place
// again from the last pair it returned, as iterators of a B-tree do not
// survive an insertion or erasure.
//
// An Index type provides, all REQUIRING the store's mutex:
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

#include <string.h>

#include <mutex>
#include <vector>

#include "adapter.h"

namespace vb {

template <class Index>
class CeilingStore : public Store {
 public:
  explicit CeilingStore(KeyKind kind) : kind(kind), index(kind) {}
  std::unique_ptr<Session> session() override;

  const KeyKind kind;
  std::mutex mu;  // guards index
  Index index;
};

template <class Index>
class CeilingSession : public Session {
 public:
  explicit CeilingSession(CeilingStore<Index> *st) : st_(st) { undo_.reserve(16); }

  Rc insert(const KeyRef &k, const char *p, uint32_t plen) override {
    bool ok;
    {
      std::lock_guard<std::mutex> g(st_->mu);
      ok = st_->index.insert(k, p, plen);
    }
    if (ok && inTxn_) log(true, k, p, plen);
    return ok ? kOk : kMiss;
  }
  Rc get(const KeyRef &k, Pair *out) override {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->index.get(k, out) ? kOk : kMiss;
  }
  Rc remove(const KeyRef &k, const char *p, uint32_t plen) override {
    bool ok;
    {
      std::lock_guard<std::mutex> g(st_->mu);
      ok = st_->index.remove(k, p, plen);
    }
    if (ok && inTxn_) log(false, k, p, plen);
    return ok ? kOk : kMiss;
  }
  Rc seek(const KeyRef &k, Pair *out) override {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->index.seek(cur_, k, out) ? kOk : kMiss;
  }
  Rc first(Pair *out) override {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->index.first(cur_, out) ? kOk : kMiss;
  }
  Rc next(Pair *out) override {
    std::lock_guard<std::mutex> g(st_->mu);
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
      std::lock_guard<std::mutex> g(st_->mu);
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
  CeilingStore<Index> *st_;
  typename Index::Cursor cur_;
  bool inTxn_ = false;
  std::vector<Undo> undo_;
};

template <class Index>
std::unique_ptr<Session> CeilingStore<Index>::session() {
  return std::unique_ptr<Session>(new CeilingSession<Index>(this));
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
