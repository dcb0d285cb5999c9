// SPDX-License-Identifier: MIT
// adapter_varnak.cpp - libvarnak through its public C interface only.
//
// A Store is one index (create/drop under a name unique in the process), a
// Session one IndexHandle plus the open TxnHandle, if any. The index's own
// mutex is the library's; the adapter adds no lock of its own.
//
// Mapping of the operations:
//   insert   insertRecord(handle, txn, key, payload)
//   get      get(handle, txn, record)
//   remove   deleteRecord(handle, txn, record) with the exact payload
//   seek     get(); on IX_NOT_FOUND the following getNext() returns the first
//            pair of the smallest greater key, as the handle is then Missed
//   first    a fresh handle (Start state), then getNext()
//   next     getNext()
// Inside a transaction, getNext() starts over at the smallest key when the
// transaction is not yet registered with the index; the mix workload always
// writes before it scans, so its seek-then-next reads the pairs behind the
// sought key, as on every other system.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "adapter.h"
#include "varnak.h"

namespace vb {
namespace {

std::atomic<unsigned> gIndexSerial{0};

class VarnakStore;

class VarnakSession : public Session {
 public:
  VarnakSession(const char *name, int32_t keyType) : keyType_(keyType) {
    snprintf(name_, sizeof name_, "%s", name);
    if (openIndex(name_, &h_) != IX_OK) adapterFail("libvarnak", "openIndex", 0, name_);
    memset(&rec_, 0, sizeof rec_);
  }
  ~VarnakSession() override {
    if (txn_) abortTransaction(txn_);
    closeIndex(h_);
  }

  Rc insert(const KeyRef &k, const char *p, uint32_t) override {
    setKey(&rec_.key, k);
    int32_t rc = insertRecord(h_, txn_, &rec_.key, p);
    if (rc == IX_OK) return kOk;
    if (rc == IX_DUPLICATE) return kMiss;
    adapterFail("libvarnak", "insertRecord", rc, "");
  }
  Rc get(const KeyRef &k, Pair *out) override {
    setKey(&rec_.key, k);
    if (::get(h_, txn_, &rec_) != IX_OK) return kMiss;
    copyPayload(out);
    return kOk;
  }
  Rc remove(const KeyRef &k, const char *p, uint32_t plen) override {
    setKey(&rec_.key, k);
    memcpy(rec_.payload, p, plen + 1);
    return deleteRecord(h_, txn_, &rec_) == IX_OK ? kOk : kMiss;
  }
  Rc seek(const KeyRef &k, Pair *out) override {
    setKey(&rec_.key, k);
    if (::get(h_, txn_, &rec_) == IX_OK) {
      // get() leaves the sought key in the record: it is the pair's key.
      copyKey(out);
      copyPayload(out);
      return kOk;
    }
    return next(out);
  }
  Rc first(Pair *out) override {
    // A fresh handle starts at the smallest key.
    closeIndex(h_);
    if (openIndex(name_, &h_) != IX_OK) adapterFail("libvarnak", "openIndex", 0, name_);
    return next(out);
  }
  Rc next(Pair *out) override {
    int32_t rc = getNext(h_, txn_, &rec_);
    if (rc == IX_END) return kMiss;
    if (rc != IX_OK) adapterFail("libvarnak", "getNext", rc, "");
    copyKey(out);
    copyPayload(out);
    return kOk;
  }
  Rc begin() override {
    if (beginTransaction(&txn_) != IX_OK) adapterFail("libvarnak", "beginTransaction", 0, "");
    return kOk;
  }
  Rc commit() override {
    commitTransaction(txn_);
    txn_ = nullptr;
    return kOk;
  }
  void abort() override {
    abortTransaction(txn_);
    txn_ = nullptr;
  }

 private:
  void setKey(Key *key, const KeyRef &k) {
    if (keyType_ == KEY_INT64)
      key->value.int64Value = static_cast<int64_t>(k.i);
    else
      memcpy(key->value.stringValue, k.s, k.len + 1);
  }
  void copyKey(Pair *out) {
    if (keyType_ == KEY_INT64) {
      out->i = static_cast<uint64_t>(rec_.key.value.int64Value);
    } else {
      size_t n = strlen(rec_.key.value.stringValue);
      memcpy(out->k, rec_.key.value.stringValue, n + 1);
      out->klen = static_cast<uint32_t>(n);
    }
  }
  void copyPayload(Pair *out) {
    size_t n = strlen(rec_.payload);
    memcpy(out->p, rec_.payload, n + 1);
    out->plen = static_cast<uint32_t>(n);
  }

  char name_[16];
  int32_t keyType_;
  IndexHandle *h_ = nullptr;
  TxnHandle *txn_ = nullptr;
  Record rec_;
};

class VarnakStore : public Store {
 public:
  explicit VarnakStore(KeyKind kind)
      : keyType_(kind == kInt64 ? KEY_INT64 : KEY_STRING) {
    snprintf(name_, sizeof name_, "vb%u", gIndexSerial.fetch_add(1));
    int32_t rc = create(keyType_, name_);
    if (rc != IX_OK) adapterFail("libvarnak", "create", rc, name_);
  }
  ~VarnakStore() override { drop(name_); }
  std::unique_ptr<Session> session() override {
    return std::unique_ptr<Session>(new VarnakSession(name_, keyType_));
  }
  void compact() override {
    int32_t rc = compactIndex(name_);
    if (rc != IX_OK) adapterFail("libvarnak", "compactIndex", rc, name_);
  }

 private:
  int32_t keyType_;
  char name_[16];
};

}  // namespace

std::string versionVarnak() { return "this tree"; }

std::unique_ptr<Store> openVarnak(KeyKind kind, const StoreSizing &) {
  return std::unique_ptr<Store>(new VarnakStore(kind));
}

}  // namespace vb
