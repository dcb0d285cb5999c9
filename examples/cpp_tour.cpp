// SPDX-License-Identifier: MIT
// cpp_tour.cpp - the README's C++ example: the C++ interface (varnak.hpp),
// and the C structs of varnak.h initialised the C++ way. The test suite runs
// it; scripts/test.sh checks that the README holds the part between the
// readme marks below as it is here.
#include <cstdio>
#include <cstring>

#include "varnak.hpp"

namespace {

// [readme]
int cppTour() {
  varnak::create("phonebook", varnak::KeyType::String);
  {
    varnak::StringIndex book("phonebook");                // closed by its destructor
    if (!book.insert("ada", "555-0100")) return 1;        // false: refused as a duplicate
    {
      varnak::Transaction txn;                            // aborted by its destructor
      if (!book.insert("linus", "555-0123", txn)) return 1;  // unless committed
      txn.commit();
    }
    for (const auto &[key, payload] : book.scan("b"))     // linus 555-0123
      std::printf("%.*s %.*s\n", int(key.size()), key.data(), int(payload.size()),
                  payload.data());
    std::printf("%s\n", book.get("ada").value_or("-").c_str());  // 555-0100
  }
  try {
    varnak::drop("nosuchbook");
  } catch (const varnak::Error &e) {                      // e.code(): IX_FAILURE
    std::printf("%s\n", ixFailureText(e.reason()));       // why: no such index
  }

  // The C structs: `{}` zeroes them (`= {0}` warns in C++ under -Wextra).
  IndexHandle *h = nullptr;
  Key k{};
  Record r{};
  if (openIndex("phonebook", &h) != IX_OK) return 1;
  std::strcpy(k.value.stringValue, "grace");
  insertRecord(h, nullptr, &k, "555-0142");
  r.key = k;
  int found = get(h, nullptr, &r) == IX_OK;               // r.payload: "555-0142"
  closeIndex(h);
  varnak::drop("phonebook");
  return found ? 0 : 1;
}
// [/readme]

}  // namespace

int main() {
  try {
    return cppTour();
  } catch (const varnak::Error &e) {
    std::printf("FAIL %s\n", e.what());
    return 1;
  }
}
