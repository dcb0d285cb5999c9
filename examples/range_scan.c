/* SPDX-License-Identifier: MIT */
/* range_scan.c - a range scan with get, then getNext, alone or inside a
 * transaction.
 *
 * An event log keyed by a 64-bit timestamp (KEY_INT64), several events per
 * timestamp. eventsBetween(txn, from, to) lists the events with
 * from <= key < to: get(from) positions the handle's scan at `from` (and
 * returns its first event when there is one); each getNext then returns the
 * next pair in key order. A scan does not stop by itself: the host stops
 * when a key reaches `to` or getNext answers IX_END. The same calls work
 * with a transaction (txn not NULL): the scan then also sees what that
 * transaction filed and has not committed yet, and its first getNext on the
 * index, which registers the transaction there, goes on from the key its
 * get placed the scan at.
 *
 * Integer keys order by their unsigned big-endian bytes: 0 .. the largest
 * value, then the smallest (most negative) .. -1. A range of non-negative
 * keys, as here, is therefore a plain ascending range; the negative
 * timestamp filed below sorts after every positive one.
 *
 * Every result is checked; the program exits non-zero on a surprise. */
#include <stdio.h>
#include <string.h>

#include "varnak.h"

static int failures = 0;

static void expect(int32_t rc, int32_t want, const char *what) {
  if (rc != want) {
    printf("FAIL %s: got %d, expected %d\n", what, (int)rc, (int)want);
    ++failures;
  }
}

static void fileEvent(IndexHandle *log, TxnHandle *txn, int64_t when, const char *what) {
  Key k;
  memset(&k, 0, sizeof k);
  k.value.int64Value = when;
  expect(insertRecord(log, txn, &k, what), IX_OK, "file an event");
}

/* Prints the events with from <= timestamp < to that `txn` (or, NULL, a
 * reader without one) may read, and returns how many. */
static int eventsBetween(IndexHandle *log, TxnHandle *txn, int64_t from, int64_t to) {
  Record r;
  int count = 0;
  int32_t rc;
  memset(&r, 0, sizeof r);
  /* [readme-scan] */
  r.key.value.int64Value = from;
  rc = get(log, txn, &r);                             /* places the scan at `from` */
  if (rc == IX_NOT_FOUND) rc = getNext(log, txn, &r); /* no event at `from` itself */
  for (; rc == IX_OK && r.key.value.int64Value >= 0 && r.key.value.int64Value < to;
       rc = getNext(log, txn, &r)) {                  /* negative keys sort last */
    printf("  %lld %s\n", (long long)r.key.value.int64Value, r.payload);
    ++count;
  }
  /* [/readme-scan] */
  if (rc != IX_OK) expect(rc, IX_END, "the scan ends with IX_END or a key past the range");
  return count;
}

int main(void) {
  IndexHandle *log = NULL;
  expect(create(KEY_INT64, "events"), IX_OK, "create events");
  expect(openIndex("events", &log), IX_OK, "openIndex events");
  if (!log) return 1;

  fileEvent(log, NULL, 1700000000, "boot");
  fileEvent(log, NULL, 1700000005, "login ada");
  fileEvent(log, NULL, 1700000005, "login grace");
  fileEvent(log, NULL, 1700000009, "disk check");
  fileEvent(log, NULL, 1700000020, "logout ada");
  fileEvent(log, NULL, -1, "clock not set");

  static const struct {
    int64_t from, to;
    int want;
  } ranges[] = {
      {1700000005, 1700000010, 3}, /* starts on a filed key: get finds it */
      {1700000001, 1700000009, 2}, /* starts between keys: get misses */
      {1700000010, 1700000020, 0}, /* nothing in it */
      {1700000000, 1800000000, 5}, /* runs into the negative key: stops */
      {1700000021, 1800000000, 0}, /* past the last positive key */
  };
  /* Each range read without a transaction, then by a fresh one. */
  for (int inTxn = 0; inTxn < 2; ++inTxn) {
    for (size_t i = 0; i < sizeof ranges / sizeof ranges[0]; ++i) {
      TxnHandle *txn = NULL;
      if (inTxn) expect(beginTransaction(&txn), IX_OK, "beginTransaction");
      printf("[%lld, %lld)%s:\n", (long long)ranges[i].from, (long long)ranges[i].to,
             inTxn ? " in a transaction" : "");
      int got = eventsBetween(log, txn, ranges[i].from, ranges[i].to);
      if (got != ranges[i].want) {
        printf("FAIL range %zu%s: %d events, expected %d\n", i, inTxn ? " in a transaction" : "",
               got, ranges[i].want);
        ++failures;
      }
      if (txn) expect(commitTransaction(txn), IX_OK, "commitTransaction");
    }
  }

  /* A transaction's own event is in its scan, and in no other until it
   * commits; this one aborts. */
  {
    TxnHandle *txn = NULL;
    expect(beginTransaction(&txn), IX_OK, "beginTransaction");
    fileEvent(log, txn, 1700000007, "audit");
    printf("[1700000005, 1700000010) in the transaction that filed an audit:\n");
    if (eventsBetween(log, txn, 1700000005, 1700000010) != 4) {
      printf("FAIL the filing transaction does not see 4 events\n");
      ++failures;
    }
    printf("[1700000005, 1700000010) meanwhile, without a transaction:\n");
    if (eventsBetween(log, NULL, 1700000005, 1700000010) != 3) {
      printf("FAIL a reader outside sees the uncommitted event\n");
      ++failures;
    }
    expect(abortTransaction(txn), IX_OK, "abortTransaction");
  }

  /* The negative key is the last one of a full scan. */
  IndexHandle *all = NULL;
  Record r;
  int64_t last = 0;
  expect(openIndex("events", &all), IX_OK, "openIndex for a full scan");
  if (!all) return 1;
  while (getNext(all, NULL, &r) == IX_OK) last = r.key.value.int64Value;
  if (last != -1) {
    printf("FAIL the full scan ended at %lld, expected -1\n", (long long)last);
    ++failures;
  }

  expect(closeIndex(all), IX_OK, "closeIndex");
  expect(closeIndex(log), IX_OK, "closeIndex");
  expect(drop("events"), IX_OK, "drop events");
  if (failures == 0) printf("range_scan: ok\n");
  return failures == 0 ? 0 : 1;
}
