// SPDX-License-Identifier: MIT
// adapter_bdb.cpp - Berkeley DB 5.3 (Debian libdb5.3-dev), all in memory.
//
// Configuration: one private environment per Store (DB_PRIVATE: regions on
// the heap, no files) with DB_INIT_MPOOL | DB_INIT_LOCK | DB_INIT_LOG |
// DB_INIT_TXN | DB_THREAD; the log kept in memory (DB_LOG_IN_MEMORY, a
// 64 MiB log buffer), DB_AUTO_COMMIT, automatic deadlock
// detection (DB_LOCK_DEFAULT), and a cache sized for all the data (an
// in-memory database cannot evict a page). The database is an in-memory
// B-tree (no file name) with DB_DUP: a key's payloads are unsorted
// duplicates, kept in insertion order. Integer keys are their 8 big-endian
// bytes, string keys their characters; the default comparison (bytes, a
// prefix first) gives the common order.
//
// Writes outside a transaction auto-commit (DB->put, or a transaction of its
// own around the cursor that removes one exact pair with DB_GET_BOTH); reads
// outside one are DB->get / a cursor without a transaction. Workload
// transactions use DB_READ_COMMITTED (read locks are released after each
// read, write locks kept to the end). A DB_LOCK_DEADLOCK makes the operation
// answer kRetry; the workload aborts and reruns the transaction and counts
// it as a deadlock retry.
#include <db.h>
#include <string.h>

#include "adapter.h"

namespace vb {
namespace {

void check(int rc, const char *what) {
  if (rc != 0) adapterFail("bdb", what, rc, db_strerror(rc));
}


class BdbStore : public Store {
 public:
  BdbStore(KeyKind kind, const StoreSizing &sz) : kind_(kind) {
    check(db_env_create(&env_, 0), "db_env_create");
    env_->set_errfile(env_, stderr);
    env_->set_errpfx(env_, "bdb");
    double perRecord = sz.meanKeyLen + 16 + 48;
    uint64_t cache = static_cast<uint64_t>(sz.records * perRecord * 2.5) + (uint64_t{64} << 20);
    check(env_->set_cachesize(env_, static_cast<u_int32_t>(cache >> 30),
                              static_cast<u_int32_t>(cache & ((1u << 30) - 1)), 1),
          "set_cachesize");
    check(env_->log_set_config(env_, DB_LOG_IN_MEMORY, 1), "log_set_config");
    check(env_->set_lg_bsize(env_, 64u << 20), "set_lg_bsize");
    check(env_->set_lk_detect(env_, DB_LOCK_DEFAULT), "set_lk_detect");
    check(env_->set_lk_max_locks(env_, 1u << 16), "set_lk_max_locks");
    check(env_->set_lk_max_objects(env_, 1u << 16), "set_lk_max_objects");
    check(env_->set_lk_max_lockers(env_, 1u << 12), "set_lk_max_lockers");
    check(env_->set_tx_max(env_, 256), "set_tx_max");
    // Not DB_TXN_NOSYNC: setting it turns the in-memory log back into log
    // files (in the working directory); an in-memory log never syncs anyway.
    check(env_->set_flags(env_, DB_AUTO_COMMIT, 1), "set_flags");
    check(env_->open(env_, nullptr,
                     DB_CREATE | DB_PRIVATE | DB_INIT_MPOOL | DB_INIT_LOCK |
                         DB_INIT_LOG | DB_INIT_TXN | DB_THREAD,
                     0),
          "env->open");
    check(db_create(&db_, env_, 0), "db_create");
    check(db_->set_flags(db_, DB_DUP), "set_flags(DB_DUP)");
    check(db_->open(db_, nullptr, nullptr, nullptr, DB_BTREE,
                    DB_CREATE | DB_THREAD | DB_AUTO_COMMIT, 0),
          "db->open");
  }
  ~BdbStore() override {
    db_->close(db_, 0);
    env_->close(env_, 0);
  }
  std::unique_ptr<Session> session() override;
  size_t setupBatch() const override { return 10000; }

  DB_ENV *env_ = nullptr;
  DB *db_ = nullptr;
  KeyKind kind_;
};

class BdbSession : public Session {
 public:
  explicit BdbSession(BdbStore *st) : st_(st) {}
  ~BdbSession() override {
    closeCursor();
    if (txn_) txn_->abort(txn_);
  }

  Rc insert(const KeyRef &k, const char *p, uint32_t plen) override {
    for (;;) {
      DBT key = keyIn(k), val = dbt(const_cast<char *>(p), plen);
      int rc = st_->db_->put(st_->db_, txn_, &key, &val, 0);
      if (rc == 0) return kOk;
      if (rc == DB_KEYEXIST) return kMiss;
      if (rc == DB_LOCK_DEADLOCK) {
        if (txn_) return kRetry;
        continue;  // an auto-commit write is retried in place
      }
      check(rc, "db->put");
    }
  }

  Rc get(const KeyRef &k, Pair *out) override {
    DBT key = keyIn(k), val = valOut(out);
    int rc = st_->db_->get(st_->db_, txn_, &key, &val, 0);
    if (rc == 0) return gotPayload(val, out);
    if (rc == DB_NOTFOUND) return kMiss;
    if (rc == DB_LOCK_DEADLOCK) return kRetry;
    check(rc, "db->get");
    return kMiss;
  }

  Rc remove(const KeyRef &k, const char *p, uint32_t plen) override {
    for (;;) {
      DB_TXN *t = txn_;
      if (!t) check(st_->env_->txn_begin(st_->env_, nullptr, &t, 0), "txn_begin");
      DBC *c;
      check(st_->db_->cursor(st_->db_, t, &c, 0), "db->cursor");
      char pbuf[260];
      memcpy(pbuf, p, plen);
      DBT key = keyIn(k), val = dbt(pbuf, plen);
      val.ulen = sizeof pbuf;
      val.flags = DB_DBT_USERMEM;
      int rc = c->get(c, &key, &val, DB_GET_BOTH);
      if (rc == 0) rc = c->del(c, 0);
      c->close(c);
      if (rc == DB_LOCK_DEADLOCK) {
        if (txn_) return kRetry;
        t->abort(t);
        continue;
      }
      if (rc != 0 && rc != DB_NOTFOUND) check(rc, "remove");
      if (!txn_) check(t->commit(t, 0), "txn->commit");
      return rc == 0 ? kOk : kMiss;
    }
  }

  Rc seek(const KeyRef &k, Pair *out) override {
    openCursor();
    DBT key = keyIn(k);
    key.ulen = sizeof kbuf_;
    key.flags = DB_DBT_USERMEM;
    DBT val = valOut(out);
    return cursorResult(cur_->get(cur_, &key, &val, DB_SET_RANGE), key, val, out);
  }
  Rc first(Pair *out) override {
    openCursor();
    return step(DB_FIRST, out);
  }
  Rc next(Pair *out) override { return cur_ ? step(DB_NEXT, out) : kMiss; }
  void endScan() override { closeCursor(); }

  Rc begin() override {
    check(st_->env_->txn_begin(st_->env_, nullptr, &txn_, DB_READ_COMMITTED), "txn_begin");
    return kOk;
  }
  Rc commit() override {
    closeCursor();
    int rc = txn_->commit(txn_, 0);
    txn_ = nullptr;
    if (rc == DB_LOCK_DEADLOCK) return kRetry;
    check(rc, "txn->commit");
    return kOk;
  }
  void abort() override {
    closeCursor();
    check(txn_->abort(txn_), "txn->abort");
    txn_ = nullptr;
  }

 private:
  static DBT dbt(void *data, uint32_t size) {
    DBT d;
    memset(&d, 0, sizeof d);
    d.data = data;
    d.size = size;
    return d;
  }
  DBT keyIn(const KeyRef &k) {
    if (st_->kind_ == kInt64) {
      putBE64(kbuf_, k.i);
      return dbt(kbuf_, 8);
    }
    memcpy(kbuf_, k.s, k.len);
    return dbt(kbuf_, k.len);
  }
  static DBT valOut(Pair *out) {
    DBT d = dbt(out->p, 0);
    d.ulen = sizeof out->p - 1;
    d.flags = DB_DBT_USERMEM;
    return d;
  }
  static Rc gotPayload(const DBT &val, Pair *out) {
    out->plen = val.size;
    out->p[val.size] = 0;
    return kOk;
  }
  void openCursor() {
    closeCursor();
    check(st_->db_->cursor(st_->db_, txn_, &cur_, 0), "db->cursor");
  }
  void closeCursor() {
    if (cur_) cur_->close(cur_);
    cur_ = nullptr;
  }
  Rc step(u_int32_t op, Pair *out) {
    DBT key = dbt(kbuf_, 0);
    key.ulen = sizeof kbuf_;
    key.flags = DB_DBT_USERMEM;
    DBT val = valOut(out);
    return cursorResult(cur_->get(cur_, &key, &val, op), key, val, out);
  }
  Rc cursorResult(int rc, const DBT &key, const DBT &val, Pair *out) {
    if (rc == DB_NOTFOUND) return kMiss;
    if (rc == DB_LOCK_DEADLOCK) return kRetry;
    check(rc, "cursor->get");
    if (st_->kind_ == kInt64) {
      out->i = getBE64(kbuf_);
    } else {
      memcpy(out->k, kbuf_, key.size);
      out->k[key.size] = 0;
      out->klen = key.size;
    }
    return gotPayload(val, out);
  }

  BdbStore *st_;
  DB_TXN *txn_ = nullptr;
  DBC *cur_ = nullptr;
  unsigned char kbuf_[160];
};

std::unique_ptr<Session> BdbStore::session() {
  return std::unique_ptr<Session>(new BdbSession(this));
}

}  // namespace

std::string versionBdb() { return db_version(nullptr, nullptr, nullptr); }

std::unique_ptr<Store> openBdb(KeyKind kind, const StoreSizing &sz) {
  return std::unique_ptr<Store>(new BdbStore(kind, sz));
}

}  // namespace vb
