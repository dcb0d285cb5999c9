// SPDX-License-Identifier: MIT
// A C++ host built against an installed libvarnak through its CMake
// package. It checks that the header, the library and the package are of
// one version, drives each of the eleven calls once or more and checks every
// result; exit status 0 means the installed header and library agree.
#include <varnak.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int failures = 0;

void expect(int32_t rc, int32_t want, const char *what) {
  if (rc == want) return;
  std::printf("FAIL %s: got %d, expected %d\n", what, static_cast<int>(rc),
              static_cast<int>(want));
  ++failures;
}

Record intRecord(int32_t key, const char *payload) {
  Record r;
  std::memset(&r, 0, sizeof r);
  r.key.value.int32Value = key;
  std::strcpy(r.payload, payload);
  return r;
}

}  // namespace

int main() {
  // Header, library and CMake package of one release.
  if (std::strcmp(varnakVersion(), VARNAK_VERSION_STRING) != 0 ||
      std::strcmp(VARNAK_PACKAGE_VERSION, VARNAK_VERSION_STRING) != 0) {
    std::printf("FAIL versions: library %s, header %s, CMake package %s\n", varnakVersion(),
                VARNAK_VERSION_STRING, VARNAK_PACKAGE_VERSION);
    ++failures;
  }
  if (std::strcmp(ixResultText(IX_DUPLICATE), ixResultText(IX_FAILURE)) == 0) {
    std::printf("FAIL ixResultText gives two codes one sentence\n");
    ++failures;
  }

  const char *name = "cm-consumer";
  expect(create(KEY_INT32, name), IX_OK, "create");
  expect(create(KEY_INT32, name), IX_INDEX_EXISTS, "create again");
  IndexHandle *ix = nullptr;
  expect(openIndex(name, &ix), IX_OK, "openIndex");
  if (!ix) return 1;

  // Keys out of order, one negative: a scan gives 0.., then the negatives.
  const int32_t keys[] = {7, -3, 0, 42, 1};
  for (int32_t k : keys) {
    Record r = intRecord(k, "v");
    expect(insertRecord(ix, nullptr, &r.key, r.payload), IX_OK, "insertRecord");
  }
  Record dup = intRecord(7, "v");
  expect(insertRecord(ix, nullptr, &dup.key, dup.payload), IX_DUPLICATE,
         "insertRecord duplicate");

  // A transaction that commits and one that aborts.
  TxnHandle *txn = nullptr;
  expect(beginTransaction(&txn), IX_OK, "beginTransaction");
  Record added = intRecord(99, "committed");
  expect(insertRecord(ix, txn, &added.key, added.payload), IX_OK, "insert in txn");
  Record probe = intRecord(99, "");
  expect(get(ix, nullptr, &probe), IX_NOT_FOUND, "hidden before the commit");
  expect(commitTransaction(txn), IX_OK, "commitTransaction");
  expect(get(ix, nullptr, &probe), IX_OK, "readable after the commit");

  expect(beginTransaction(&txn), IX_OK, "beginTransaction");
  Record gone = intRecord(42, "v");
  expect(deleteRecord(ix, txn, &gone), IX_OK, "deleteRecord in txn");
  expect(get(ix, nullptr, &gone), IX_NOT_FOUND, "removed at once");
  expect(abortTransaction(txn), IX_OK, "abortTransaction");
  expect(get(ix, nullptr, &gone), IX_OK, "back after the abort");

  IndexHandle *scan = nullptr;
  expect(openIndex(name, &scan), IX_OK, "openIndex for a scan");
  if (!scan) return 1;
  std::vector<int32_t> order;
  Record r;
  int32_t rc;
  while ((rc = getNext(scan, nullptr, &r)) == IX_OK) order.push_back(r.key.value.int32Value);
  expect(rc, IX_END, "scan ends");
  const std::vector<int32_t> want = {0, 1, 7, 42, 99, -3};
  if (order != want) {
    std::printf("FAIL scan order:");
    for (int32_t k : order) std::printf(" %d", static_cast<int>(k));
    std::printf("\n");
    ++failures;
  }

  expect(closeIndex(scan), IX_OK, "closeIndex");
  expect(closeIndex(ix), IX_OK, "closeIndex");
  expect(closeIndex(nullptr), IX_NO_INDEX, "closeIndex(NULL)");
  expect(commitTransaction(nullptr), IX_NO_TXN, "commitTransaction(NULL)");
  expect(drop(name), IX_OK, "drop");
  expect(drop(name), IX_FAILURE, "drop again");
  std::printf("cmake consumer (C++17): %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
