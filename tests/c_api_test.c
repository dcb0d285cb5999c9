/* SPDX-License-Identifier: MIT */
/*
 * c_api_test.c - the public header used from plain C99: every entry point
 * called as a C host calls it, with the results checked. Prints each
 * mismatch and exits non-zero if there was any.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "varnak.h"

/* Mismatches are only counted, so the tests after one still run; main turns a non-zero count into
   exit status 1. The variable's address also serves testIndexCalls as a pointer that no library
   call could hand out. */
static int failures = 0;
/* Counts checks as they execute, not as they are written: one inside a loop counts once per pass,
   and a test that returns early lowers the total. */
static int checks = 0;

/* The do/while wrapper makes the macro one statement, so it can be the unbraced body of a for
   loop. The condition is evaluated once, and a failed check does not leave the function;
   conditions that index or dereference therefore carry their own guards. */
#define CHECK(cond)                                                     \
  do {                                                                  \
    ++checks;                                                           \
    if (!(cond)) {                                                      \
      ++failures;                                                       \
      printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
    }                                                                   \
  } while (0)

/* The result is kept in rc_ so that the call, which usually changes an index, runs once even when
   the mismatch is printed. The expected value is evaluated again for the message, so pass a
   constant there. */
#define CHECK_RC(call, want)                                            \
  do {                                                                  \
    int32_t rc_ = (call);                                               \
    ++checks;                                                           \
    if (rc_ != (want)) {                                                \
      ++failures;                                                       \
      printf("%s:%d: %s returned %d, expected %d\n", __FILE__, __LINE__, \
             #call, (int)rc_, (int)(want));                             \
    }                                                                   \
  } while (0)

/* Zeroes the whole key first, so the bytes behind the string's terminator are defined. The copy
   has no length check: s and its terminator must fit in stringValue. */
static Key stringKey(const char *s) {
  Key k;
  memset(&k, 0, sizeof k);
  k.type = 12345; /* the host's own field; the library leaves it alone */
  strcpy(k.value.stringValue, s);
  return k;
}

static Record stringRecord(const char *key, const char *payload) {
  Record r;
  memset(&r, 0, sizeof r);
  r.key = stringKey(key);
  strcpy(r.payload, payload);
  return r;
}

/* The type field gets a value that matches neither the one in stringKey nor a sensible key type,
   so these calls also show that the index, not the key, decides how the key is read. */
static Record intRecord(int32_t key, const char *payload) {
  Record r;
  memset(&r, 0, sizeof r);
  r.key.type = -7;
  r.key.value.int32Value = key;
  strcpy(r.payload, payload);
  return r;
}

/* Index calls: names, handles and their result codes. */
static void testIndexCalls(void) {
  IndexHandle *h = NULL, *other = NULL;
  /* A non-null address that is only compared, never dereferenced. With place starting there, a
     failed openIndex that stored either NULL or a handle would be noticed. */
  IndexHandle *const sentinel = (IndexHandle *)&failures;
  IndexHandle *place = sentinel;

  CHECK_RC(create(KEY_STRING, "capi-index"), IX_OK);
  /* The second create asks for another key type under the same name and must still be refused:
     names are unique across types. */
  CHECK_RC(create(KEY_INT32, "capi-index"), IX_INDEX_EXISTS);
  CHECK_RC(create(KEY_STRING, NULL), IX_FAILURE);
  /* This name has 16 characters. testScanStatsAndReasons passes it to drop and expects the reason
     IXF_NAME_TOO_LONG. */
  CHECK_RC(create(KEY_STRING, "capi-sixteen-chr"), IX_FAILURE);
  CHECK_RC(openIndex("capi-missing", &place), IX_NO_INDEX);
  CHECK(place == sentinel);
  CHECK_RC(openIndex("capi-index", NULL), IX_FAILURE);
  CHECK_RC(openIndex("capi-index", &h), IX_OK);
  CHECK(h != NULL);
  /* Opening an index twice must give two distinct handles, and closing one must leave the other
     valid, which the later close of h relies on. */
  CHECK_RC(openIndex("capi-index", &other), IX_OK);
  CHECK(other != NULL && other != h);
  CHECK_RC(closeIndex(other), IX_OK);
  CHECK_RC(closeIndex(NULL), IX_NO_INDEX);
  CHECK_RC(closeIndex(h), IX_OK);
  /* Dropping an unknown name yields the general IX_FAILURE, while opening one yields IX_NO_INDEX;
     a host cannot treat the two calls alike. */
  CHECK_RC(drop("capi-missing"), IX_FAILURE);
  CHECK_RC(drop("capi-index"), IX_OK);
  CHECK_RC(openIndex("capi-index", &h), IX_NO_INDEX);

  CHECK_RC(create(KEY_INT64, ""), IX_OK);
  CHECK_RC(openIndex("", &h), IX_OK);
  CHECK_RC(closeIndex(h), IX_OK);
  CHECK_RC(drop(""), IX_OK);
}

/* Records without transactions: insert, get, duplicates, delete, scan. */
static void testRecords(void) {
  IndexHandle *h = NULL;
  Key k;
  Record r;
  /* Room for a payload one character over the limit, plus its terminator. */
  char longPayload[VARNAK_MAX_PAYLOAD + 2];

  CHECK_RC(create(KEY_STRING, "capi-records"), IX_OK);
  CHECK_RC(openIndex("capi-records", &h), IX_OK);
  if (!h) return;

  k = stringKey("ada");
  CHECK_RC(insertRecord(h, NULL, &k, "555-0100"), IX_OK);
  CHECK_RC(insertRecord(h, NULL, &k, "555-0199"), IX_OK);
  CHECK_RC(insertRecord(h, NULL, &k, "555-0100"), IX_DUPLICATE);
  /* Not an exact repeat: "555" is a prefix of the stored "555-0100", and that alone makes it a
     duplicate. */
  CHECK_RC(insertRecord(h, NULL, &k, "555"), IX_DUPLICATE);
  CHECK(k.type == 12345);
  k = stringKey("grace");
  CHECK_RC(insertRecord(h, NULL, &k, "555-0142"), IX_OK);
  k = stringKey("ab");
  CHECK_RC(insertRecord(h, NULL, &k, "prefix key"), IX_OK);
  CHECK_RC(insertRecord(NULL, NULL, &k, "x"), IX_NO_INDEX);
  CHECK_RC(insertRecord(h, NULL, NULL, "x"), IX_FAILURE);
  CHECK_RC(insertRecord(h, NULL, &k, NULL), IX_FAILURE);
  /* Fills VARNAK_MAX_PAYLOAD + 1 characters, which must be refused. Moving the terminator down by
     one then gives exactly the maximum, which must be accepted and becomes the second payload of
     "ab". */
  memset(longPayload, 'p', sizeof longPayload - 1);
  longPayload[sizeof longPayload - 1] = '\0';
  CHECK_RC(insertRecord(h, NULL, &k, longPayload), IX_FAILURE);
  longPayload[VARNAK_MAX_PAYLOAD] = '\0';
  CHECK_RC(insertRecord(h, NULL, &k, longPayload), IX_OK);

  r = stringRecord("ada", "");
  CHECK_RC(get(h, NULL, &r), IX_OK);
  CHECK(strcmp(r.payload, "555-0100") == 0);
  CHECK(r.key.type == 12345);
  /* getNext goes on behind get: the second payload of ada, then the keys
     after it. */
  CHECK_RC(getNext(h, NULL, &r), IX_OK);
  CHECK(strcmp(r.key.value.stringValue, "ada") == 0 && strcmp(r.payload, "555-0199") == 0);
  CHECK_RC(getNext(h, NULL, &r), IX_OK);
  CHECK(strcmp(r.key.value.stringValue, "grace") == 0 && strcmp(r.payload, "555-0142") == 0);
  /* At the end of the scan the record must keep what the last successful call put there, as the
     next check confirms. */
  CHECK_RC(getNext(h, NULL, &r), IX_END);
  CHECK(strcmp(r.payload, "555-0142") == 0);

  r = stringRecord("nobody", "untouched");
  CHECK_RC(get(h, NULL, &r), IX_NOT_FOUND);
  CHECK(strcmp(r.payload, "untouched") == 0);
  CHECK_RC(get(NULL, NULL, &r), IX_NO_INDEX);
  CHECK_RC(get(h, NULL, NULL), IX_FAILURE);

  /* A fresh handle scans from the smallest key; a prefix comes first. */
  {
    /* h has already been moved by get and getNext, so the full scan needs a handle of its own. */
    IndexHandle *scan = NULL;
    /* A key appears once per payload: two for "ab", two for "ada" and one for "grace" make the
       five records. */
    const char *keys[] = {"ab", "ab", "ada", "ada", "grace"};
    int n = 0;
    CHECK_RC(openIndex("capi-records", &scan), IX_OK);
    if (scan) {
      memset(&r, 0, sizeof r);
      while (getNext(scan, NULL, &r) == IX_OK) {
        /* n < 5 comes first so that a scan returning too many records fails the check instead of
           reading past keys. */
        CHECK(n < 5 && strcmp(r.key.value.stringValue, keys[n]) == 0);
        ++n;
      }
      CHECK(n == 5);
      CHECK_RC(closeIndex(scan), IX_OK);
    }
  }

  r = stringRecord("ada", "555-0199");
  CHECK_RC(deleteRecord(h, NULL, &r), IX_OK);
  CHECK_RC(deleteRecord(h, NULL, &r), IX_NOT_FOUND);
  r = stringRecord("ada", "");
  CHECK_RC(get(h, NULL, &r), IX_OK);
  CHECK(strcmp(r.payload, "555-0100") == 0);
  /* Only "555-0100" is left under "ada" by now, so removing it by its prefix empties the key and
     the get below must find nothing. */
  r = stringRecord("ada", "555");
  CHECK_RC(deleteRecord(h, NULL, &r), IX_OK); /* the first that begins with it */
  r = stringRecord("ada", "");
  CHECK_RC(get(h, NULL, &r), IX_NOT_FOUND);
  CHECK_RC(deleteRecord(NULL, NULL, &r), IX_NO_INDEX);
  CHECK_RC(deleteRecord(h, NULL, NULL), IX_FAILURE);

  CHECK_RC(closeIndex(h), IX_OK);
  CHECK_RC(drop("capi-records"), IX_OK);
}

/* Integer keys scan by their unsigned big-endian bytes. */
static void testIntegerOrder(void) {
  IndexHandle *h = NULL;
  /* Inserted out of order, so that a scan in insertion order could not pass. */
  const int32_t keys[] = {-1, 5, INT32_MIN, 0, INT32_MAX, -100};
  /* As unsigned 32-bit values these are 0, 5, 0x7FFFFFFF, 0x80000000, 0xFFFFFF9C and 0xFFFFFFFF,
     so the negative keys follow the positive ones, with INT32_MIN first among them. */
  const int32_t order[] = {0, 5, INT32_MAX, INT32_MIN, -100, -1};
  Record r;
  int i, n = 0;

  CHECK_RC(create(KEY_INT32, "capi-ints"), IX_OK);
  CHECK_RC(openIndex("capi-ints", &h), IX_OK);
  if (!h) return;
  for (i = 0; i < 6; ++i) {
    r = intRecord(keys[i], "v");
    CHECK_RC(insertRecord(h, NULL, &r.key, "v"), IX_OK);
  }
  memset(&r, 0, sizeof r);
  while (getNext(h, NULL, &r) == IX_OK) {
    CHECK(n < 6 && r.key.value.int32Value == order[n]);
    ++n;
  }
  /* The loop ends on any code but IX_OK, so this count is what catches a scan that stops early. */
  CHECK(n == 6);
  CHECK_RC(closeIndex(h), IX_OK);
  CHECK_RC(drop("capi-ints"), IX_OK);
}

/* Transactions: hidden until commit, undone by abort, NULL handles. */
static void testTransactions(void) {
  IndexHandle *h = NULL;
  TxnHandle *txn = NULL;
  Record r;

  CHECK_RC(create(KEY_INT32, "capi-txn"), IX_OK);
  CHECK_RC(openIndex("capi-txn", &h), IX_OK);
  if (!h) return;
  r = intRecord(1, "committed");
  CHECK_RC(insertRecord(h, NULL, &r.key, r.payload), IX_OK);

  CHECK_RC(beginTransaction(NULL), IX_FAILURE);
  CHECK_RC(commitTransaction(NULL), IX_NO_TXN);
  CHECK_RC(abortTransaction(NULL), IX_NO_TXN);

  /* Commit: the insertion is seen by the transaction alone until then. */
  CHECK_RC(beginTransaction(&txn), IX_OK);
  r = intRecord(2, "in txn");
  CHECK_RC(insertRecord(h, txn, &r.key, r.payload), IX_OK);
  r = intRecord(2, "");
  CHECK_RC(get(h, NULL, &r), IX_NOT_FOUND);
  /* Reuses the record from the failed get, which relies on a miss leaving the key as it was. */
  CHECK_RC(get(h, txn, &r), IX_OK);
  CHECK(strcmp(r.payload, "in txn") == 0);
  CHECK_RC(drop("capi-txn"), IX_FAILURE); /* registered transaction */
  CHECK_RC(commitTransaction(txn), IX_OK);
  r = intRecord(2, "");
  CHECK_RC(get(h, NULL, &r), IX_OK);
  CHECK(strcmp(r.payload, "in txn") == 0);

  /* Abort: an insertion goes, a removal comes back. */
  CHECK_RC(beginTransaction(&txn), IX_OK);
  r = intRecord(3, "aborted");
  CHECK_RC(insertRecord(h, txn, &r.key, r.payload), IX_OK);
  r = intRecord(1, "committed");
  CHECK_RC(deleteRecord(h, txn, &r), IX_OK);
  r = intRecord(1, "");
  CHECK_RC(get(h, NULL, &r), IX_NOT_FOUND); /* removals show at once */
  CHECK_RC(abortTransaction(txn), IX_OK);
  r = intRecord(1, "");
  CHECK_RC(get(h, NULL, &r), IX_OK);
  CHECK(strcmp(r.payload, "committed") == 0);
  r = intRecord(3, "");
  CHECK_RC(get(h, NULL, &r), IX_NOT_FOUND);

  /* A transaction scan, then commit, then the index can go. */
  CHECK_RC(beginTransaction(&txn), IX_OK);
  memset(&r, 0, sizeof r);
  /* The preceding get calls ran outside this transaction; its first getNext is expected to start
     at the smallest key, 1. */
  CHECK_RC(getNext(h, txn, &r), IX_OK);
  CHECK(r.key.value.int32Value == 1);
  /* The transaction has only read, yet it must block the drop just as the inserting one did. */
  CHECK_RC(drop("capi-txn"), IX_FAILURE);
  CHECK_RC(commitTransaction(txn), IX_OK);

  CHECK_RC(closeIndex(h), IX_OK);
  CHECK_RC(drop("capi-txn"), IX_OK);
}

/* ixResultText: one sentence per code, one shared by every unknown code;
 * varnakVersion: the header's version. */
static void testDiagnostics(void) {
  const int32_t known[] = {IX_OK,        IX_NO_INDEX, IX_INDEX_EXISTS, IX_END,
                           IX_NOT_FOUND, IX_NO_TXN,   IX_DUPLICATE,    IX_FAILURE};
  /* None of these may equal a code in known. The extremes of int32_t are included to catch a
     lookup that checks only one bound. */
  const int32_t unknown[] = {5, 8, 9, 11, -1, 1000, INT32_MIN, INT32_MAX};
  const size_t nKnown = sizeof known / sizeof known[0];
  const char *unknownText = ixResultText(unknown[0]);
  char fromParts[32];
  size_t i, j;

  CHECK(unknownText != NULL && strlen(unknownText) > 0);
  /* Compares pointers, not characters: unknown codes must share one and the same string. */
  for (i = 0; i < sizeof unknown / sizeof unknown[0]; ++i)
    CHECK(ixResultText(unknown[i]) == unknownText);
  for (i = 0; i < nKnown; ++i) {
    const char *text = ixResultText(known[i]);
    /* A NULL text gives n = 0, so the next check fails at n > 1 before any character is read. */
    size_t n = text ? strlen(text) : 0;
    CHECK(n > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[n - 1] == '.');
    CHECK(text != NULL && strcmp(text, unknownText) != 0);
    /* Comparing with earlier codes only covers each pair once: 28 comparisons for eight codes. */
    for (j = 0; j < i; ++j) CHECK(text != NULL && strcmp(text, ixResultText(known[j])) != 0);
    CHECK(ixResultText(known[i]) == text); /* static: the same string each time */
  }

  CHECK(strcmp(varnakVersion(), VARNAK_VERSION_STRING) == 0);
  CHECK(varnakVersion() == varnakVersion());
  /* Rebuilds the version from its three numbers, so that the header's numeric and string forms
     cannot drift apart. */
  snprintf(fromParts, sizeof fromParts, "%d.%d.%d", VARNAK_VERSION_MAJOR, VARNAK_VERSION_MINOR,
           VARNAK_VERSION_PATCH);
  CHECK(strcmp(fromParts, VARNAK_VERSION_STRING) == 0);
}

/* The calls beside the eleven, from C: a range scan inside a transaction,
 * a batch, the statistics (and their layout) and the reasons of failures. */
static void testScanStatsAndReasons(void) {
  IndexHandle *h = NULL;
  TxnHandle *txn = NULL;
  IndexStats stats;
  Record r, batch[4];
  /* filled starts at -1, a count no call should report, so an output left unwritten shows up. */
  int32_t i, filled = -1;
  const char *unknownText = ixFailureText(-1);

  /* Pins the layout a compiled host depends on: handles starts at 64 and the struct ends at 72.
     Moving or adding a field breaks this check. */
  CHECK(sizeof(IndexStats) == 72 && offsetof(IndexStats, keys) == 8 &&
        offsetof(IndexStats, handles) == 64);
  CHECK_RC(create(KEY_INT32, "capi-more"), IX_OK);
  CHECK_RC(openIndex("capi-more", &h), IX_OK);
  if (!h) return;
  for (i = 1; i <= 6; ++i) {
    r = intRecord(i, "p");
    CHECK_RC(insertRecord(h, NULL, &r.key, r.payload), IX_OK);
  }

  /* get at key 3 inside a fresh transaction, then getNext: key 4. */
  CHECK_RC(beginTransaction(&txn), IX_OK);
  r = intRecord(3, "");
  CHECK_RC(get(h, txn, &r), IX_OK);
  CHECK_RC(getNext(h, txn, &r), IX_OK);
  CHECK(r.key.value.int32Value == 4);
  /* The batch continues from the getNext above: only keys 5 and 6 remain, so it fills two of four
     slots and still returns IX_OK. The next call finds nothing and returns IX_END with a count of
     0, which is not recorded as a failure. */
  CHECK_RC(getNextBatch(h, txn, batch, 4, &filled), IX_OK);
  CHECK(filled == 2 && batch[0].key.value.int32Value == 5 &&
        batch[1].key.value.int32Value == 6);
  CHECK_RC(getNextBatch(h, txn, batch, 4, &filled), IX_END);
  CHECK(filled == 0 && ixLastFailure() == IXF_NONE);
  CHECK_RC(getNextBatch(h, txn, batch, 0, &filled), IX_FAILURE);
  CHECK(ixLastFailure() == IXF_BAD_ARGUMENT);

  CHECK_RC(indexStats("capi-more", &stats), IX_OK);
  /* bytesListed is 36: six records, each with a 4-byte key and 2 bytes for the payload "p". The
     one transaction is txn, still open and counted although it has only read; the one handle is h. */
  CHECK(stats.keyType == KEY_INT32 && stats.keys == 6 && stats.payloads == 6 &&
        stats.bytesListed == 6 * (4 + 2) && stats.transactions == 1 && stats.handles == 1 &&
        stats.bytesMapped > 0);
  CHECK_RC(indexStats("capi-missing", &stats), IX_NO_INDEX);
  CHECK(ixLastFailure() == IXF_NO_SUCH_INDEX);
  CHECK_RC(indexStats("capi-more", NULL), IX_FAILURE);
  CHECK(ixLastFailure() == IXF_NULL_ARGUMENT);

  /* The codes stay as they were; the reason tells them apart. */
  CHECK_RC(drop("capi-more"), IX_FAILURE);
  CHECK(ixLastFailure() == IXF_TXN_REGISTERED);
  CHECK_RC(commitTransaction(txn), IX_OK);
  /* A successful call resets the reason to IXF_NONE, so a host must read it before making its next
     index call. */
  CHECK(ixLastFailure() == IXF_NONE);
  r = intRecord(1, "p");
  CHECK_RC(insertRecord(h, NULL, &r.key, r.payload), IX_DUPLICATE);
  CHECK(ixLastFailure() == IXF_DUPLICATE);
  CHECK_RC(drop("capi-sixteen-chr"), IX_FAILURE);
  CHECK(ixLastFailure() == IXF_NAME_TOO_LONG);
  CHECK_RC(drop(NULL), IX_FAILURE);
  CHECK(ixLastFailure() == IXF_NULL_ARGUMENT);
  CHECK(strcmp(ixFailureText(IXF_NONE), unknownText) != 0);
  CHECK(strcmp(ixFailureText(IXF_INTERNAL), unknownText) != 0);
  /* Expects IXF_INTERNAL to be the highest reason; one added behind it needs this line changed. */
  CHECK(ixFailureText(IXF_INTERNAL + 1) == unknownText);
  CHECK(ixLastFailure() == IXF_NULL_ARGUMENT); /* the texts leave it alone */

  CHECK_RC(closeIndex(h), IX_OK);
  CHECK_RC(drop("capi-more"), IX_OK);
}

/* Each test that needs an index creates its own under a name the others do not create, so an index
   left behind by an early return does not disturb the tests after it. */
int main(void) {
  testDiagnostics();
  testIndexCalls();
  testRecords();
  testIntegerOrder();
  testTransactions();
  testScanStatsAndReasons();
  if (failures) {
    printf("c_api_test: %d of %d checks failed\n", failures, checks);
    return 1;
  }
  printf("c_api_test: all %d checks passed\n", checks);
  return 0;
}
