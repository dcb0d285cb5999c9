// SPDX-License-Identifier: MIT
// adapter_lmdb.cpp - LMDB (Debian liblmdb-dev), two layouts.
//
// Configuration, the same for both: one environment per Store, in a fresh
// directory on a tmpfs, so no disk is ever touched: one mounted with
// huge=always in the child's own mount namespace, so that the map has 2 MiB
// pages as libvarnak's arena has (System::hugeScratch), or /dev/shm where
// the harness cannot mount one (not root); the results page says which.
// The environment is opened with MDB_NOSYNC | MDB_NOMETASYNC |
// MDB_WRITEMAP | MDB_NOTLS and a map sized for the records the store will
// hold. Writes outside a transaction are one
// write transaction each (begin, put/del, commit: LMDB has no other way to
// write). Reads outside a transaction reuse one read transaction per
// session, mdb_txn_reset() after each operation and mdb_txn_renew() before
// the next (the documented way to make short reads cheap); a scan keeps its
// read transaction from seek()/first() to endScan(). A workload transaction
// is one write transaction (LMDB serialises writers, so there is never a
// conflict to retry).
//
// "lmdb"          payloads in insertion order: the LMDB key is the encoded
//                 key followed by an 8-byte big-endian sequence number
//                 (integers: 8 big-endian bytes; strings: the characters
//                 and their NUL, so that a prefix sorts first), the value is
//                 the payload. get() and seek() are one MDB_SET_RANGE.
// "lmdb-dupsort"  MDB_DUPSORT: the key is the key (MDB_INTEGERKEY for
//                 integers, native unsigned order), the payloads are its
//                 sorted duplicates. LMDB orders them by value, not by
//                 insertion; the workloads store one payload per key, so the
//                 pairs read are the same.
#include <lmdb.h>
#include <string.h>

#include <atomic>

#include "adapter.h"

namespace vb {
namespace {

void check(int rc, const char *what) {
  if (rc != MDB_SUCCESS) adapterFail("lmdb", what, rc, mdb_strerror(rc));
}

class LmdbStore : public Store {
 public:
  LmdbStore(KeyKind kind, const StoreSizing &sz, bool dupsort)
      : kind_(kind), dupsort_(dupsort), dir_(makeScratchDir("lmdb")) {
    check(mdb_env_create(&env_), "mdb_env_create");
    double perRecord = sz.meanKeyLen + 8 + 17 + 16;  // key, seq, payload, node
    size_t map = static_cast<size_t>(sz.records * perRecord * 3.0) + (size_t{256} << 20);
    map = (map + 4095) & ~size_t{4095};
    check(mdb_env_set_mapsize(env_, map), "mdb_env_set_mapsize");
    check(mdb_env_set_maxreaders(env_, 256), "mdb_env_set_maxreaders");
    check(mdb_env_open(env_, dir_.c_str(),
                       MDB_NOSYNC | MDB_NOMETASYNC | MDB_WRITEMAP | MDB_NOTLS, 0644),
          "mdb_env_open");
    MDB_txn *txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    unsigned flags = MDB_CREATE;
    if (dupsort_) flags |= MDB_DUPSORT | (kind == kInt64 ? MDB_INTEGERKEY : 0);
    check(mdb_dbi_open(txn, nullptr, flags, &dbi_), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~LmdbStore() override {
    mdb_env_close(env_);
    removeScratchDir(dir_);
  }
  std::unique_ptr<Session> session() override;
  size_t setupBatch() const override { return 100000; }

  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
  KeyKind kind_;
  bool dupsort_;
  std::string dir_;
  // Sequence numbers of the (key, seq) layout; only written inside write
  // transactions, which LMDB runs one at a time.
  std::atomic<uint64_t> seq_{1};
};

class LmdbSession : public Session {
 public:
  explicit LmdbSession(LmdbStore *st) : st_(st) {
    check(mdb_txn_begin(st_->env_, nullptr, MDB_RDONLY, &rtxn_), "mdb_txn_begin(ro)");
    check(mdb_cursor_open(rtxn_, st_->dbi_, &rcur_), "mdb_cursor_open");
    mdb_txn_reset(rtxn_);
  }
  ~LmdbSession() override {
    if (wtxn_) mdb_txn_abort(wtxn_);
    if (reading_) mdb_txn_reset(rtxn_);
    mdb_cursor_close(rcur_);
    mdb_txn_abort(rtxn_);
  }

  Rc insert(const KeyRef &k, const char *p, uint32_t plen) override {
    bool own = beginWrite();
    MDB_val key, val{plen, const_cast<char *>(p)};
    unsigned flags = 0;
    if (st_->dupsort_) {
      encodePlain(k, &key);
      flags = MDB_NODUPDATA;
    } else {
      encodeSeq(k, st_->seq_.fetch_add(1, std::memory_order_relaxed), &key);
    }
    int rc = mdb_put(wtxn_, st_->dbi_, &key, &val, flags);
    if (rc != MDB_SUCCESS && rc != MDB_KEYEXIST) check(rc, "mdb_put");
    if (own) endWrite();
    return rc == MDB_SUCCESS ? kOk : kMiss;
  }

  Rc get(const KeyRef &k, Pair *out) override {
    MDB_cursor *c = readCursor();
    MDB_val key, val;
    Rc r = kMiss;
    if (st_->dupsort_) {
      encodePlain(k, &key);
      if (mdb_cursor_get(c, &key, &val, MDB_SET_KEY) == MDB_SUCCESS) r = kOk;
    } else {
      encodeSeq(k, 0, &key);
      size_t prefix = key.mv_size - 8;
      if (mdb_cursor_get(c, &key, &val, MDB_SET_RANGE) == MDB_SUCCESS &&
          key.mv_size == prefix + 8 && memcmp(key.mv_data, kbuf_, prefix) == 0)
        r = kOk;
    }
    if (r == kOk) copyPayload(val, out);
    doneReading();
    return r;
  }

  Rc remove(const KeyRef &k, const char *p, uint32_t plen) override {
    bool own = beginWrite();
    Rc r = kMiss;
    MDB_val key, val{plen, const_cast<char *>(p)};
    if (st_->dupsort_) {
      encodePlain(k, &key);
      int rc = mdb_del(wtxn_, st_->dbi_, &key, &val);
      if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) check(rc, "mdb_del");
      if (rc == MDB_SUCCESS) r = kOk;
    } else {
      encodeSeq(k, 0, &key);
      size_t prefix = key.mv_size - 8;
      MDB_cursor *c;
      check(mdb_cursor_open(wtxn_, st_->dbi_, &c), "mdb_cursor_open");
      int rc = mdb_cursor_get(c, &key, &val, MDB_SET_RANGE);
      while (rc == MDB_SUCCESS && key.mv_size == prefix + 8 &&
             memcmp(key.mv_data, kbuf_, prefix) == 0) {
        if (val.mv_size == plen && memcmp(val.mv_data, p, plen) == 0) {
          check(mdb_cursor_del(c, 0), "mdb_cursor_del");
          r = kOk;
          break;
        }
        rc = mdb_cursor_get(c, &key, &val, MDB_NEXT);
      }
      mdb_cursor_close(c);
    }
    if (own) endWrite();
    return r;
  }

  Rc seek(const KeyRef &k, Pair *out) override {
    MDB_cursor *c = scanCursor();
    MDB_val key, val;
    if (st_->dupsort_)
      encodePlain(k, &key);
    else
      encodeSeq(k, 0, &key);
    if (mdb_cursor_get(c, &key, &val, MDB_SET_RANGE) != MDB_SUCCESS) return kMiss;
    copyPair(key, val, out);
    return kOk;
  }
  Rc first(Pair *out) override { return step(scanCursor(), MDB_FIRST, out); }
  Rc next(Pair *out) override { return step(scanCur_, MDB_NEXT, out); }
  void endScan() override {
    if (wcur_) {
      mdb_cursor_close(wcur_);
      wcur_ = nullptr;
    }
    scanCur_ = nullptr;
    doneReading();
  }

  Rc begin() override {
    check(mdb_txn_begin(st_->env_, nullptr, 0, &wtxn_), "mdb_txn_begin");
    inTxn_ = true;
    return kOk;
  }
  Rc commit() override {
    closeTxnCursor();
    check(mdb_txn_commit(wtxn_), "mdb_txn_commit");
    wtxn_ = nullptr;
    inTxn_ = false;
    return kOk;
  }
  void abort() override {
    closeTxnCursor();
    mdb_txn_abort(wtxn_);
    wtxn_ = nullptr;
    inTxn_ = false;
  }

 private:
  // Outside a workload transaction every write is its own transaction.
  bool beginWrite() {
    if (inTxn_) return false;
    check(mdb_txn_begin(st_->env_, nullptr, 0, &wtxn_), "mdb_txn_begin");
    return true;
  }
  void endWrite() {
    check(mdb_txn_commit(wtxn_), "mdb_txn_commit");
    wtxn_ = nullptr;
  }
  // A cursor for a point read: the transaction's, or the renewed read one.
  MDB_cursor *readCursor() {
    if (inTxn_) {
      if (!wcur_) check(mdb_cursor_open(wtxn_, st_->dbi_, &wcur_), "mdb_cursor_open");
      return wcur_;
    }
    if (!reading_) {
      check(mdb_txn_renew(rtxn_), "mdb_txn_renew");
      check(mdb_cursor_renew(rtxn_, rcur_), "mdb_cursor_renew");
      reading_ = true;
    }
    return rcur_;
  }
  MDB_cursor *scanCursor() {
    scanCur_ = readCursor();
    return scanCur_;
  }
  void doneReading() {
    if (reading_ && scanCur_ == nullptr) {
      mdb_txn_reset(rtxn_);
      reading_ = false;
    }
  }
  void closeTxnCursor() {
    if (wcur_) mdb_cursor_close(wcur_);
    wcur_ = nullptr;
    scanCur_ = nullptr;
  }
  Rc step(MDB_cursor *c, MDB_cursor_op op, Pair *out) {
    MDB_val key, val;
    if (!c || mdb_cursor_get(c, &key, &val, op) != MDB_SUCCESS) return kMiss;
    copyPair(key, val, out);
    return kOk;
  }

  void encodePlain(const KeyRef &k, MDB_val *key) {
    if (st_->kind_ == kInt64) {
      memcpy(kbuf_, &k.i, 8);  // MDB_INTEGERKEY: native unsigned
      *key = MDB_val{8, kbuf_};
    } else {
      memcpy(kbuf_, k.s, k.len);
      *key = MDB_val{k.len, kbuf_};
    }
  }
  void encodeSeq(const KeyRef &k, uint64_t seq, MDB_val *key) {
    size_t n;
    if (st_->kind_ == kInt64) {
      putBE64(kbuf_, k.i);
      n = 8;
    } else {
      memcpy(kbuf_, k.s, k.len + 1);
      n = k.len + 1;
    }
    putBE64(kbuf_ + n, seq);
    *key = MDB_val{n + 8, kbuf_};
  }
  void copyPair(const MDB_val &key, const MDB_val &val, Pair *out) {
    const unsigned char *kb = static_cast<const unsigned char *>(key.mv_data);
    if (st_->kind_ == kInt64) {
      if (st_->dupsort_)
        memcpy(&out->i, kb, 8);
      else
        out->i = getBE64(kb);
    } else {
      size_t n = st_->dupsort_ ? key.mv_size : key.mv_size - 9;
      memcpy(out->k, kb, n);
      out->k[n] = 0;
      out->klen = static_cast<uint32_t>(n);
    }
    copyPayload(val, out);
  }
  static void copyPayload(const MDB_val &val, Pair *out) {
    memcpy(out->p, val.mv_data, val.mv_size);
    out->p[val.mv_size] = 0;
    out->plen = static_cast<uint32_t>(val.mv_size);
  }

  LmdbStore *st_;
  MDB_txn *rtxn_ = nullptr;
  MDB_cursor *rcur_ = nullptr;
  bool reading_ = false;
  MDB_txn *wtxn_ = nullptr;
  MDB_cursor *wcur_ = nullptr;
  MDB_cursor *scanCur_ = nullptr;  // the cursor of an open scan
  bool inTxn_ = false;
  unsigned char kbuf_[160];
};

std::unique_ptr<Session> LmdbStore::session() {
  return std::unique_ptr<Session>(new LmdbSession(this));
}

}  // namespace

std::string versionLmdb() { return mdb_version(nullptr, nullptr, nullptr); }

std::unique_ptr<Store> openLmdb(KeyKind kind, const StoreSizing &sz) {
  return std::unique_ptr<Store>(new LmdbStore(kind, sz, false));
}
std::unique_ptr<Store> openLmdbDupsort(KeyKind kind, const StoreSizing &sz) {
  return std::unique_ptr<Store>(new LmdbStore(kind, sz, true));
}

}  // namespace vb
