// SPDX-License-Identifier: MIT
// adapter_sqlite.cpp - SQLite 3 (Debian libsqlite3-dev), ":memory:".
//
// Configuration: one ":memory:" connection per Store (opened with
// SQLITE_OPEN_NOMUTEX: the adapter serialises the use of a connection
// itself), memory statistics off (SQLITE_CONFIG_MEMSTATUS 0: they take a
// global mutex on every allocation), synchronous=OFF. One table whose only
// index is its primary key on (key, payload):
//     CREATE TABLE t(k <INTEGER|TEXT> NOT NULL, p TEXT NOT NULL,
//                    PRIMARY KEY(k, p)) WITHOUT ROWID
// (WITHOUT ROWID makes that index the table itself, so a read touches one
// B-tree, not an index and a table). Integer keys are stored as INTEGER
// with the sign bit flipped, which makes SQLite's signed order the common
// unsigned order; string keys are TEXT with the BINARY collation (bytes, a
// prefix first). A key's payloads come back in payload order, not insertion
// order; the workloads store one payload per key, so the pairs read are the
// same as everywhere else.
//
// Every statement is prepared once per session and reset after use:
//     insert  INSERT INTO t(k, p) VALUES(?1, ?2)
//     get     SELECT p FROM t WHERE k = ?1 LIMIT 1
//     remove  DELETE FROM t WHERE k = ?1 AND p = ?2
//     seek    SELECT k, p FROM t WHERE k >= ?1 ORDER BY k, p  (stepped)
//     first   SELECT k, p FROM t ORDER BY k, p                 (stepped)
//     BEGIN / COMMIT / ROLLBACK
// Outside a transaction each statement is SQLite's auto-commit. A ":memory:"
// database belongs to one connection, so threads sharing one index share
// the connection, and a mutex of the Store is held by a session for each
// operation outside a transaction and from BEGIN to COMMIT/ROLLBACK: the
// transactions on one shared index run one at a time, as SQLite's single
// writer would run them anyway.
#include <sqlite3.h>
#include <string.h>

#include <mutex>

#include "adapter.h"

namespace vb {
namespace {

void configureOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only possible before the library initialises; harmless otherwise.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

class SqliteStore : public Store {
 public:
  explicit SqliteStore(KeyKind kind) : kind_(kind) {
    configureOnce();
    int rc = sqlite3_open_v2(":memory:", &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) adapterFail("sqlite", "open", rc, sqlite3_errstr(rc));
    exec("PRAGMA synchronous=OFF");
    exec("PRAGMA journal_mode=MEMORY");
    exec("PRAGMA temp_store=MEMORY");
    exec(kind == kInt64 ? "CREATE TABLE t(k INTEGER NOT NULL, p TEXT NOT NULL, "
                          "PRIMARY KEY(k, p)) WITHOUT ROWID"
                        : "CREATE TABLE t(k TEXT NOT NULL, p TEXT NOT NULL, "
                          "PRIMARY KEY(k, p)) WITHOUT ROWID");
  }
  ~SqliteStore() override { sqlite3_close(db_); }
  std::unique_ptr<Session> session() override;
  size_t setupBatch() const override { return 100000; }

  void exec(const char *sql) {
    char *err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) adapterFail("sqlite", sql, rc, err ? err : "");
  }

  sqlite3 *db_ = nullptr;
  KeyKind kind_;
  std::mutex mu_;  // one user of the connection at a time
};

class SqliteSession : public Session {
 public:
  explicit SqliteSession(SqliteStore *st) : st_(st) {
    ins_ = prepare("INSERT INTO t(k, p) VALUES(?1, ?2)");
    get_ = prepare("SELECT p FROM t WHERE k = ?1 LIMIT 1");
    del_ = prepare("DELETE FROM t WHERE k = ?1 AND p = ?2");
    seek_ = prepare("SELECT k, p FROM t WHERE k >= ?1 ORDER BY k, p");
    first_ = prepare("SELECT k, p FROM t ORDER BY k, p");
    begin_ = prepare("BEGIN");
    commit_ = prepare("COMMIT");
    rollback_ = prepare("ROLLBACK");
  }
  ~SqliteSession() override {
    std::lock_guard<std::mutex> g(st_->mu_);
    for (sqlite3_stmt *s : {ins_, get_, del_, seek_, first_, begin_, commit_, rollback_})
      sqlite3_finalize(s);
  }

  Rc insert(const KeyRef &k, const char *p, uint32_t plen) override {
    Hold h(this);
    bindKey(ins_, k);
    sqlite3_bind_text(ins_, 2, p, static_cast<int>(plen), SQLITE_STATIC);
    int rc = sqlite3_step(ins_);
    sqlite3_reset(ins_);
    if (rc == SQLITE_DONE) return kOk;
    if (rc == SQLITE_CONSTRAINT) return kMiss;
    return fail(rc, "insert");
  }
  Rc get(const KeyRef &k, Pair *out) override {
    Hold h(this);
    bindKey(get_, k);
    int rc = sqlite3_step(get_);
    Rc r = kMiss;
    if (rc == SQLITE_ROW) {
      copyPayload(get_, 0, out);
      r = kOk;
    } else if (rc != SQLITE_DONE) {
      r = fail(rc, "get");
    }
    sqlite3_reset(get_);
    return r;
  }
  Rc remove(const KeyRef &k, const char *p, uint32_t plen) override {
    Hold h(this);
    bindKey(del_, k);
    sqlite3_bind_text(del_, 2, p, static_cast<int>(plen), SQLITE_STATIC);
    int rc = sqlite3_step(del_);
    sqlite3_reset(del_);
    if (rc != SQLITE_DONE) return fail(rc, "remove");
    return sqlite3_changes(st_->db_) > 0 ? kOk : kMiss;
  }
  Rc seek(const KeyRef &k, Pair *out) override {
    startScan(seek_);
    bindKey(seek_, k);
    return step(out);
  }
  Rc first(Pair *out) override {
    startScan(first_);
    return step(out);
  }
  Rc next(Pair *out) override { return scan_ ? step(out) : kMiss; }
  void endScan() override {
    if (!scan_) return;
    sqlite3_reset(scan_);
    scan_ = nullptr;
    if (!inTxn_) st_->mu_.unlock();
  }

  Rc begin() override {
    st_->mu_.lock();
    inTxn_ = true;
    return run(begin_, "BEGIN");
  }
  Rc commit() override {
    endScan();
    Rc r = run(commit_, "COMMIT");
    inTxn_ = false;
    st_->mu_.unlock();
    return r;
  }
  void abort() override {
    endScan();
    run(rollback_, "ROLLBACK");
    inTxn_ = false;
    st_->mu_.unlock();
  }

 private:
  // Holds the connection for one operation outside a transaction.
  class Hold {
   public:
    explicit Hold(SqliteSession *s) : s_(s) {
      if (!s_->inTxn_) s_->st_->mu_.lock();
    }
    ~Hold() {
      if (!s_->inTxn_) s_->st_->mu_.unlock();
    }

   private:
    SqliteSession *s_;
  };

  sqlite3_stmt *prepare(const char *sql) {
    std::lock_guard<std::mutex> g(st_->mu_);
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(st_->db_, sql, -1, &s, nullptr);
    if (rc != SQLITE_OK) adapterFail("sqlite", sql, rc, sqlite3_errmsg(st_->db_));
    return s;
  }
  void bindKey(sqlite3_stmt *s, const KeyRef &k) {
    if (st_->kind_ == kInt64)
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(k.i ^ (uint64_t{1} << 63)));
    else
      sqlite3_bind_text(s, 1, k.s, static_cast<int>(k.len), SQLITE_STATIC);
  }
  // A scan outside a transaction holds the connection until endScan().
  void startScan(sqlite3_stmt *s) {
    endScan();
    if (!inTxn_) st_->mu_.lock();
    scan_ = s;
  }
  Rc step(Pair *out) {
    int rc = sqlite3_step(scan_);
    if (rc == SQLITE_DONE) return kMiss;
    if (rc != SQLITE_ROW) return fail(rc, "scan");
    if (st_->kind_ == kInt64) {
      out->i = static_cast<uint64_t>(sqlite3_column_int64(scan_, 0)) ^ (uint64_t{1} << 63);
    } else {
      const unsigned char *t = sqlite3_column_text(scan_, 0);
      int n = sqlite3_column_bytes(scan_, 0);
      memcpy(out->k, t, static_cast<size_t>(n));
      out->k[n] = 0;
      out->klen = static_cast<uint32_t>(n);
    }
    copyPayload(scan_, 1, out);
    return kOk;
  }
  static void copyPayload(sqlite3_stmt *s, int col, Pair *out) {
    const unsigned char *t = sqlite3_column_text(s, col);
    int n = sqlite3_column_bytes(s, col);
    memcpy(out->p, t, static_cast<size_t>(n));
    out->p[n] = 0;
    out->plen = static_cast<uint32_t>(n);
  }
  Rc run(sqlite3_stmt *s, const char *what) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) return kOk;
    return fail(rc, what);
  }
  Rc fail(int rc, const char *what) {
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return kRetry;
    adapterFail("sqlite", what, rc, sqlite3_errmsg(st_->db_));
  }

  SqliteStore *st_;
  sqlite3_stmt *ins_, *get_, *del_, *seek_, *first_, *begin_, *commit_, *rollback_;
  sqlite3_stmt *scan_ = nullptr;
  bool inTxn_ = false;
};

std::unique_ptr<Session> SqliteStore::session() {
  return std::unique_ptr<Session>(new SqliteSession(this));
}

}  // namespace

std::string versionSqlite() { return std::string("SQLite ") + sqlite3_libversion(); }

std::unique_ptr<Store> openSqlite(KeyKind kind, const StoreSizing &) {
  return std::unique_ptr<Store>(new SqliteStore(kind));
}

}  // namespace vb
