// SPDX-License-Identifier: MIT
// transactions.cpp - one transaction over two indexes, committed, and one
// that aborts, from C++.
//
// A small account store keeps two indexes that must agree: "accounts" maps
// an account number (KEY_INT32) to the holder's e-mail address, and "emails"
// maps an address (KEY_STRING) back to the account number. Opening an
// account writes both in one transaction. The second opening finds its
// address taken and aborts, which takes its first write back as well.
//
// The Transaction class shows one way a C++ host wraps a TxnHandle: it
// aborts in its destructor unless committed, so an early return or an
// exception can never leave a transaction registered (a registered
// transaction keeps drop() from releasing the index).
//
// Every result is checked; the program exits non-zero on a surprise.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "varnak.h"

namespace {

int failures = 0;

void expect(int32_t rc, int32_t want, const char *what) {
  if (rc != want) {
    std::printf("FAIL %s: got %d, expected %d\n", what, static_cast<int>(rc),
                static_cast<int>(want));
    ++failures;
  }
}

class Transaction {
 public:
  Transaction() { expect(beginTransaction(&txn_), IX_OK, "beginTransaction"); }
  ~Transaction() {
    if (txn_) abortTransaction(txn_);
  }
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  TxnHandle *handle() const { return txn_; }
  // Each ends the transaction and gives the handle back to the library; a
  // second call passes null and gets IX_NO_TXN.
  int32_t commit() { return commitTransaction(std::exchange(txn_, nullptr)); }
  int32_t abort() { return abortTransaction(std::exchange(txn_, nullptr)); }

 private:
  TxnHandle *txn_ = nullptr;
};

Key accountKey(int32_t number) {
  Key k;
  std::memset(&k, 0, sizeof k);
  k.value.int32Value = number;
  return k;
}

Key emailKey(const std::string &address) {
  Key k;
  std::memset(&k, 0, sizeof k);
  std::strncpy(k.value.stringValue, address.c_str(), VARNAK_MAX_STRING_KEY);
  return k;
}

// The payload of `key` readable by the caller (within txn, or outside any
// transaction when txn is null), or "" when there is none.
std::string lookUp(IndexHandle *ix, TxnHandle *txn, const Key &key) {
  Record r;
  std::memset(&r, 0, sizeof r);
  r.key = key;
  return get(ix, txn, &r) == IX_OK ? std::string(r.payload) : std::string();
}

struct Store {
  IndexHandle *accounts = nullptr;
  IndexHandle *emails = nullptr;
};

// Opens account `number` for `address`: both indexes in one transaction.
// Refuses (and aborts) when the address belongs to another account.
bool openAccount(Store &s, int32_t number, const std::string &address) {
  Transaction txn;
  Key acct = accountKey(number);
  Key mail = emailKey(address);
  expect(insertRecord(s.accounts, txn.handle(), &acct, address.c_str()), IX_OK,
         "file the account");

  // The write is visible inside the transaction only.
  if (lookUp(s.accounts, txn.handle(), acct) != address) {
    std::printf("FAIL the transaction does not see its own write\n");
    ++failures;
  }
  if (!lookUp(s.accounts, nullptr, acct).empty()) {
    std::printf("FAIL an uncommitted write is visible outside\n");
    ++failures;
  }

  if (!lookUp(s.emails, txn.handle(), mail).empty()) {
    expect(txn.abort(), IX_OK, "abortTransaction");
    return false;
  }
  const std::string owner = std::to_string(number);
  expect(insertRecord(s.emails, txn.handle(), &mail, owner.c_str()), IX_OK,
         "file the address");
  expect(txn.commit(), IX_OK, "commitTransaction");
  return true;
}

}  // namespace

int main() {
  expect(create(KEY_INT32, "accounts"), IX_OK, "create accounts");
  expect(create(KEY_STRING, "emails"), IX_OK, "create emails");
  Store s;
  expect(openIndex("accounts", &s.accounts), IX_OK, "openIndex accounts");
  expect(openIndex("emails", &s.emails), IX_OK, "openIndex emails");
  if (!s.accounts || !s.emails) return 1;

  // The first opening commits: both indexes hold it, for every reader.
  if (!openAccount(s, 1001, "ada@example.org")) {
    std::printf("FAIL the first account was refused\n");
    ++failures;
  }
  if (lookUp(s.accounts, nullptr, accountKey(1001)) != "ada@example.org" ||
      lookUp(s.emails, nullptr, emailKey("ada@example.org")) != "1001") {
    std::printf("FAIL the committed account is not in both indexes\n");
    ++failures;
  }

  // The second claims the same address: it aborts, and its write to
  // "accounts" is undone with it.
  if (openAccount(s, 1002, "ada@example.org")) {
    std::printf("FAIL a taken address was accepted\n");
    ++failures;
  }
  if (!lookUp(s.accounts, nullptr, accountKey(1002)).empty()) {
    std::printf("FAIL the aborted account is still filed\n");
    ++failures;
  }

  // A removal within a transaction takes effect for every reader at once;
  // the abort lists the payload again.
  {
    Transaction txn;
    Record r;
    std::memset(&r, 0, sizeof r);
    r.key = accountKey(1001);
    expect(deleteRecord(s.accounts, txn.handle(), &r), IX_OK,
           "delete the account in a transaction");
    if (!lookUp(s.accounts, nullptr, accountKey(1001)).empty()) {
      std::printf("FAIL a removal was not seen at once\n");
      ++failures;
    }
  }  // the destructor aborts
  if (lookUp(s.accounts, nullptr, accountKey(1001)) != "ada@example.org") {
    std::printf("FAIL the abort did not restore the account\n");
    ++failures;
  }

  expect(closeIndex(s.accounts), IX_OK, "closeIndex accounts");
  expect(closeIndex(s.emails), IX_OK, "closeIndex emails");
  expect(drop("accounts"), IX_OK, "drop accounts");
  expect(drop("emails"), IX_OK, "drop emails");
  if (failures == 0) std::printf("transactions: ok\n");
  return failures == 0 ? 0 : 1;
}
