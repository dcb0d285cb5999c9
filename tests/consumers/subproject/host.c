/* SPDX-License-Identifier: MIT */
/*
 * host.c - a C99 host of an embedded libvarnak (see CMakeLists.txt): one
 * index, a range scan inside a transaction and the index's statistics.
 * Exits non-zero on any surprise.
 */
#include <stdio.h>
#include <string.h>

#include "varnak.h"

static int failures = 0;

static void expect(int ok, const char *what) {
  if (ok) return;
  printf("FAIL %s\n", what);
  ++failures;
}

int main(void) {
  IndexHandle *h = NULL;
  TxnHandle *txn = NULL;
  IndexStats stats;
  Record r;
  int32_t i, rc, seen = 0;

  expect(strcmp(varnakVersion(), VARNAK_VERSION_STRING) == 0, "library and header versions");
  expect(create(KEY_INT32, "embedded") == IX_OK, "create");
  expect(openIndex("embedded", &h) == IX_OK, "openIndex");
  if (!h) return 1;
  memset(&r, 0, sizeof r);
  for (i = 0; i < 10; ++i) {
    r.key.value.int32Value = i;
    expect(insertRecord(h, NULL, &r.key, "x") == IX_OK, "insertRecord");
  }
  /* Keys 4 to 6, read by one transaction: get places the scan, getNext
   * goes on from there. */
  expect(beginTransaction(&txn) == IX_OK, "beginTransaction");
  r.key.value.int32Value = 4;
  for (rc = get(h, txn, &r); rc == IX_OK && r.key.value.int32Value <= 6;
       rc = getNext(h, txn, &r)) {
    expect(r.key.value.int32Value == 4 + seen, "the scan's keys, in order from 4");
    ++seen;
  }
  expect(seen == 3, "the scan from key 4 to key 6 within a transaction");
  expect(indexStats("embedded", &stats) == IX_OK, "indexStats");
  expect(stats.keys == 10 && stats.payloads == 10 && stats.transactions == 1 &&
             stats.handles == 1,
         "indexStats: 10 keys and payloads, the scan's transaction, one handle");
  expect(drop("embedded") == IX_FAILURE && ixLastFailure() == IXF_TXN_REGISTERED,
         "drop refused while the scan's transaction is registered");
  expect(commitTransaction(txn) == IX_OK, "commitTransaction");
  expect(closeIndex(h) == IX_OK, "closeIndex");
  expect(drop("embedded") == IX_OK, "drop");
  if (failures) return 1;
  printf("embedded libvarnak %s: all checks passed\n", varnakVersion());
  return 0;
}
