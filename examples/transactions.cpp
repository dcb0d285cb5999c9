// SPDX-License-Identifier: MIT
// transactions.cpp - one transaction over two indexes, committed, and one
// that aborts, through the C++ interface (varnak.hpp).
//
// A small account store keeps two indexes that must agree: "accounts" maps
// an account number (KEY_INT32) to the holder's e-mail address, and "emails"
// maps an address (KEY_STRING) back to the account number. Opening an
// account writes both in one transaction. The second opening finds its
// address taken and returns early: the transaction's destructor aborts it,
// which takes its first write back as well. An exception would do the same,
// so no path can leave a transaction registered (a registered transaction
// keeps drop() from releasing the index).
//
// Every result is checked; the program exits non-zero on a surprise.
#include <cstdio>
#include <string>

#include "varnak.hpp"

namespace {

int failures = 0;

void expect(bool ok, const char *what) {
  if (!ok) {
    std::printf("FAIL %s\n", what);
    ++failures;
  }
}

struct Store {
  varnak::Int32Index accounts{"accounts"};
  varnak::StringIndex emails{"emails"};
};

// Opens account `number` for `address`: both indexes in one transaction.
// Refuses when the address belongs to another account.
bool openAccount(Store &s, std::int32_t number, const std::string &address) {
  varnak::Transaction txn;
  expect(s.accounts.insert(number, address, txn), "file the account");

  // The write is visible inside the transaction only.
  expect(s.accounts.get(number, txn) == address, "the transaction sees its own write");
  expect(!s.accounts.contains(number), "an uncommitted write is hidden outside");

  if (s.emails.contains(address, txn)) return false;  // the destructor aborts
  expect(s.emails.insert(address, std::to_string(number), txn), "file the address");
  txn.commit();
  return true;
}

}  // namespace

int main() try {
  varnak::create("accounts", varnak::KeyType::Int32);
  varnak::create("emails", varnak::KeyType::String);
  {
    Store s;

    // The first opening commits: both indexes hold it, for every reader.
    expect(openAccount(s, 1001, "ada@example.org"), "the first account is accepted");
    expect(s.accounts.get(1001) == "ada@example.org" && s.emails.get("ada@example.org") == "1001",
           "the committed account is in both indexes");

    // The second claims the same address: it aborts, and its write to
    // "accounts" is undone with it.
    expect(!openAccount(s, 1002, "ada@example.org"), "a taken address is refused");
    expect(!s.accounts.contains(1002), "the aborted account is not filed");

    // A removal within a transaction takes effect for every reader at once;
    // the abort lists the payload again.
    {
      varnak::Transaction txn;
      expect(s.accounts.remove(1001, "", txn), "delete the account in a transaction");
      expect(!s.accounts.contains(1001), "a removal is seen at once");
    }  // the destructor aborts
    expect(s.accounts.get(1001) == "ada@example.org", "the abort restores the account");
  }  // the handles are closed here
  varnak::drop("accounts");
  varnak::drop("emails");
  if (failures == 0) std::printf("transactions: ok\n");
  return failures == 0 ? 0 : 1;
} catch (const varnak::Error &e) {
  std::printf("FAIL %s\n", e.what());
  return 1;
}
