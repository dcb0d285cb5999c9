/* SPDX-License-Identifier: MIT */
/* example_host.c - a small host of libvarnak: indexes, records,
 * transactions that commit and abort, and a full scan. It prints each call
 * with its result code and exits non-zero when one is not the expected one,
 * so the test suite runs it as a test too. */
#include <stdio.h>
#include <string.h>

#include "varnak.h"

static int unexpected = 0;

static void check(int32_t rc, int32_t want, const char *what) {
  printf("%-44s -> %d%s\n", what, (int)rc, rc == want ? "" : "  (unexpected)");
  if (rc != want) ++unexpected;
}

static Record keyed(const char *key, const char *payload) {
  Record r;
  memset(&r, 0, sizeof r);
  strcpy(r.key.value.stringValue, key);
  strcpy(r.payload, payload);
  return r;
}

int main(void) {
  IndexHandle *ix = NULL;
  TxnHandle *txn = NULL;
  Record r;

  check(create(KEY_STRING, "phonebook"), IX_OK, "create(KEY_STRING, \"phonebook\")");
  check(create(KEY_STRING, "phonebook"), IX_INDEX_EXISTS, "create again");
  check(openIndex("phonebook", &ix), IX_OK, "openIndex(\"phonebook\")");

  /* Inserts without a transaction are readable at once. */
  r = keyed("ada", "555-0100");
  check(insertRecord(ix, NULL, &r.key, r.payload), IX_OK, "insert ada 555-0100");
  r = keyed("ada", "555-0199");
  check(insertRecord(ix, NULL, &r.key, r.payload), IX_OK, "insert ada 555-0199");
  r = keyed("ada", "555");
  check(insertRecord(ix, NULL, &r.key, r.payload), IX_DUPLICATE, "insert ada 555 (a stored one begins with it)");
  r = keyed("grace", "555-0142");
  check(insertRecord(ix, NULL, &r.key, r.payload), IX_OK, "insert grace 555-0142");

  r = keyed("ada", "");
  check(get(ix, NULL, &r), IX_OK, "get ada");
  printf("    ada: %s\n", r.payload);
  check(getNext(ix, NULL, &r), IX_OK, "getNext after it");
  printf("    %s: %s\n", r.key.value.stringValue, r.payload);

  /* A transaction that commits. */
  check(beginTransaction(&txn), IX_OK, "beginTransaction");
  r = keyed("linus", "555-0123");
  check(insertRecord(ix, txn, &r.key, r.payload), IX_OK, "insert linus in the transaction");
  r = keyed("linus", "");
  check(get(ix, NULL, &r), IX_NOT_FOUND, "get linus outside it (not yet committed)");
  check(commitTransaction(txn), IX_OK, "commitTransaction");
  check(get(ix, NULL, &r), IX_OK, "get linus after the commit");

  /* A transaction that aborts: its removal is undone. */
  check(beginTransaction(&txn), IX_OK, "beginTransaction");
  r = keyed("grace", "555-0142");
  check(deleteRecord(ix, txn, &r), IX_OK, "delete grace in the transaction");
  check(get(ix, NULL, &r), IX_NOT_FOUND, "get grace (removals take effect at once)");
  check(abortTransaction(txn), IX_OK, "abortTransaction");
  check(get(ix, NULL, &r), IX_OK, "get grace after the abort");

  /* A removal without a transaction. */
  r = keyed("ada", "555-0199");
  check(deleteRecord(ix, NULL, &r), IX_OK, "delete ada 555-0199");

  /* A full scan in key order from a fresh handle. */
  IndexHandle *scan = NULL;
  check(openIndex("phonebook", &scan), IX_OK, "openIndex for a scan");
  printf("full scan:\n");
  while (getNext(scan, NULL, &r) == IX_OK)
    printf("    %s: %s\n", r.key.value.stringValue, r.payload);

  check(closeIndex(scan), IX_OK, "closeIndex");
  check(closeIndex(ix), IX_OK, "closeIndex");
  check(drop("phonebook"), IX_OK, "drop(\"phonebook\")");
  check(openIndex("phonebook", &ix), IX_NO_INDEX, "openIndex after drop");
  return unexpected == 0 ? 0 : 1;
}
