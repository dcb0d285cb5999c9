// SPDX-License-Identifier: MIT
// adapter_wiredtiger.cpp - WiredTiger 3.2 (Debian libwiredtiger-dev), in
// memory.
//
// Configuration: one connection per Store, opened on a fresh directory on
// /dev/shm with in_memory=true, log=(enabled=false), statistics off and a
// cache limit well above the data (in memory the cache is the database: a
// full cache answers WT_CACHE_FULL). One table, key_format=u and
// value_format=u (raw bytes). A key's payloads are kept in insertion order
// by making the table key the encoded key followed by an 8-byte big-endian
// sequence number (integers: 8 big-endian bytes; strings: the characters and
// their NUL, so that a prefix sorts first). get() and seek() are one
// search_near() (plus one next() when it lands before the sought key).
//
// One WT_SESSION and one table cursor per Session, opened once and reused,
// with snapshot isolation. Operations outside a transaction are WiredTiger's
// auto-commit operations; the cursor is reset after each so that it pins no
// snapshot. A WT_ROLLBACK (write-write conflict) makes the operation answer
// kRetry; the workload rolls back, reruns the transaction and counts a
// rollback.
#include <stdio.h>
#include <string.h>
#include <wiredtiger.h>

#include <atomic>

#include "adapter.h"

namespace vb {
namespace {

void check(int rc, const char *what) {
  if (rc != 0) adapterFail("wiredtiger", what, rc, wiredtiger_strerror(rc));
}

class WtStore : public Store {
 public:
  WtStore(KeyKind kind, const StoreSizing &sz) : kind_(kind), dir_(makeScratchDir("wt")) {
    double perRecord = sz.meanKeyLen + 8 + 16 + 200;
    unsigned long long mb =
        static_cast<unsigned long long>(sz.records * perRecord * 3.0 / 1048576.0) + 512;
    char config[256];
    snprintf(config, sizeof config,
             "create,in_memory=true,log=(enabled=false),statistics=(none),"
             "session_max=256,cache_size=%lluMB",
             mb);
    check(wiredtiger_open(dir_.c_str(), nullptr, config, &conn_), "wiredtiger_open");
    WT_SESSION *s;
    check(conn_->open_session(conn_, nullptr, nullptr, &s), "open_session");
    check(s->create(s, "table:t", "key_format=u,value_format=u"), "create");
    check(s->close(s, nullptr), "session close");
  }
  ~WtStore() override {
    conn_->close(conn_, nullptr);
    removeScratchDir(dir_);
  }
  std::unique_ptr<Session> session() override;
  size_t setupBatch() const override { return 10000; }

  WT_CONNECTION *conn_ = nullptr;
  KeyKind kind_;
  std::string dir_;
  std::atomic<uint64_t> seq_{1};
};

class WtSession : public Session {
 public:
  explicit WtSession(WtStore *st) : st_(st) {
    check(st_->conn_->open_session(st_->conn_, nullptr, "isolation=snapshot", &s_),
          "open_session");
    check(s_->open_cursor(s_, "table:t", nullptr, nullptr, &c_), "open_cursor");
  }
  ~WtSession() override {
    if (inTxn_) s_->rollback_transaction(s_, nullptr);
    s_->close(s_, nullptr);
  }

  Rc insert(const KeyRef &k, const char *p, uint32_t plen) override {
    WT_ITEM key = encode(k, st_->seq_.fetch_add(1, std::memory_order_relaxed));
    WT_ITEM val = item(p, plen);
    c_->set_key(c_, &key);
    c_->set_value(c_, &val);
    int rc = c_->insert(c_);
    done();
    return result(rc, "insert");
  }

  Rc get(const KeyRef &k, Pair *out) override {
    int rc = seekKey(k);
    Rc r = kMiss;
    if (rc == 0) {
      WT_ITEM key, val;
      check(c_->get_key(c_, &key), "get_key");
      if (key.size == prefix_ + 8 && memcmp(key.data, kbuf_, prefix_) == 0) {
        check(c_->get_value(c_, &val), "get_value");
        copyPayload(val, out);
        r = kOk;
      }
    } else if (rc != WT_NOTFOUND) {
      r = result(rc, "search_near");
    }
    done();
    return r;
  }

  Rc remove(const KeyRef &k, const char *p, uint32_t plen) override {
    int rc = seekKey(k);
    Rc r = kMiss;
    while (rc == 0) {
      WT_ITEM key, val;
      check(c_->get_key(c_, &key), "get_key");
      if (key.size != prefix_ + 8 || memcmp(key.data, kbuf_, prefix_) != 0) break;
      check(c_->get_value(c_, &val), "get_value");
      if (val.size == plen && memcmp(val.data, p, plen) == 0) {
        r = result(c_->remove(c_), "remove");
        break;
      }
      rc = c_->next(c_);
    }
    if (rc != 0 && rc != WT_NOTFOUND) r = result(rc, "next");
    done();
    return r;
  }

  Rc seek(const KeyRef &k, Pair *out) override { return pairResult(seekKey(k), out); }
  Rc first(Pair *out) override {
    check(c_->reset(c_), "reset");
    return pairResult(c_->next(c_), out);
  }
  Rc next(Pair *out) override { return pairResult(c_->next(c_), out); }
  void endScan() override { done(); }

  Rc begin() override {
    check(s_->begin_transaction(s_, nullptr), "begin_transaction");
    inTxn_ = true;
    return kOk;
  }
  Rc commit() override {
    int rc = s_->commit_transaction(s_, nullptr);
    inTxn_ = false;
    if (rc == WT_ROLLBACK) return kRetry;  // rolled back already
    check(rc, "commit_transaction");
    return kOk;
  }
  void abort() override {
    check(s_->rollback_transaction(s_, nullptr), "rollback_transaction");
    inTxn_ = false;
  }

 private:
  static WT_ITEM item(const void *data, size_t size) {
    WT_ITEM it;
    memset(&it, 0, sizeof it);
    it.data = data;
    it.size = size;
    return it;
  }
  WT_ITEM encode(const KeyRef &k, uint64_t seq) {
    if (st_->kind_ == kInt64) {
      putBE64(kbuf_, k.i);
      prefix_ = 8;
    } else {
      memcpy(kbuf_, k.s, k.len + 1);
      prefix_ = k.len + 1;
    }
    putBE64(kbuf_ + prefix_, seq);
    return item(kbuf_, prefix_ + 8);
  }
  // Positions the cursor on the first table key >= (k, 0).
  int seekKey(const KeyRef &k) {
    WT_ITEM key = encode(k, 0);
    c_->set_key(c_, &key);
    int exact = 0;
    int rc = c_->search_near(c_, &exact);
    if (rc == 0 && exact < 0) rc = c_->next(c_);
    return rc;
  }
  // Outside a transaction the cursor lets go of its position and snapshot.
  void done() {
    if (!inTxn_) c_->reset(c_);
  }
  Rc result(int rc, const char *what) {
    if (rc == 0) return kOk;
    if (rc == WT_NOTFOUND || rc == WT_DUPLICATE_KEY) return kMiss;
    if (rc == WT_ROLLBACK && inTxn_) return kRetry;
    check(rc, what);
    return kMiss;
  }
  Rc pairResult(int rc, Pair *out) {
    if (rc != 0) return result(rc, "cursor");
    WT_ITEM key, val;
    check(c_->get_key(c_, &key), "get_key");
    check(c_->get_value(c_, &val), "get_value");
    const unsigned char *kb = static_cast<const unsigned char *>(key.data);
    if (st_->kind_ == kInt64) {
      out->i = getBE64(kb);
    } else {
      size_t n = key.size - 9;
      memcpy(out->k, kb, n);
      out->k[n] = 0;
      out->klen = static_cast<uint32_t>(n);
    }
    copyPayload(val, out);
    return kOk;
  }
  static void copyPayload(const WT_ITEM &val, Pair *out) {
    memcpy(out->p, val.data, val.size);
    out->p[val.size] = 0;
    out->plen = static_cast<uint32_t>(val.size);
  }

  WtStore *st_;
  WT_SESSION *s_ = nullptr;
  WT_CURSOR *c_ = nullptr;
  bool inTxn_ = false;
  size_t prefix_ = 0;
  unsigned char kbuf_[160];
};

std::unique_ptr<Session> WtStore::session() {
  return std::unique_ptr<Session>(new WtSession(this));
}

}  // namespace

std::string versionWiredTiger() { return wiredtiger_version(nullptr, nullptr, nullptr); }

// WiredTiger's first wiredtiger_open in a process spins for about a second
// (a one-time calibration); done once in the parent, it is not paid again by
// every child process.
void warmUpWiredTiger() {
  std::string dir = makeScratchDir("wt-warmup");
  WT_CONNECTION *conn;
  check(wiredtiger_open(dir.c_str(), nullptr, "create,in_memory=true,log=(enabled=false)", &conn),
        "wiredtiger_open");
  conn->close(conn, nullptr);
  removeScratchDir(dir);
}

std::unique_ptr<Store> openWiredTiger(KeyKind kind, const StoreSizing &sz) {
  return std::unique_ptr<Store>(new WtStore(kind, sz));
}

}  // namespace vb
