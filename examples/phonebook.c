/* SPDX-License-Identifier: MIT */
/* phonebook.c - a phone book with string keys.
 *
 * Names are keys, numbers are payloads: one name may have several numbers,
 * listed in the order they were filed. The program shows the duplicate rule
 * (a number is refused when a filed one begins with it), lookups, removal
 * by prefix, and a listing in key order. quickTour() is the usage example of
 * the README, kept here so that the build compiles it.
 *
 * Every call's result is checked; the program exits non-zero on a surprise,
 * so the test suite runs it as a test. */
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

static void expectText(const char *got, const char *want, const char *what) {
  if (strcmp(got, want) != 0) {
    printf("FAIL %s: got \"%s\", expected \"%s\"\n", what, got, want);
    ++failures;
  }
}

/* A record whose key is `name` and whose payload is `number`. */
static Record entry(const char *name, const char *number) {
  Record r;
  memset(&r, 0, sizeof r);
  strcpy(r.key.value.stringValue, name);
  strcpy(r.payload, number);
  return r;
}

/* [readme] */
static int quickTour(void) {
  IndexHandle *book;
  TxnHandle *txn;
  Key k = {0};
  Record r = {0};
  if (create(KEY_STRING, "phonebook") != IX_OK) return 1;
  if (openIndex("phonebook", &book) != IX_OK) return 1;
  strcpy(k.value.stringValue, "ada");
  insertRecord(book, NULL, &k, "555-0100");     /* readable by all at once */
  beginTransaction(&txn);
  strcpy(k.value.stringValue, "linus");
  insertRecord(book, txn, &k, "555-0123");      /* hidden until the commit */
  commitTransaction(txn);
  strcpy(r.key.value.stringValue, "ada");
  if (get(book, NULL, &r) == IX_OK)             /* r.payload: "555-0100" */
    while (getNext(book, NULL, &r) == IX_OK)    /* then linus 555-0123 */
      printf("%s %s\n", r.key.value.stringValue, r.payload);
  closeIndex(book);
  return drop("phonebook") == IX_OK ? 0 : 1;
}
/* [/readme] */

int main(void) {
  IndexHandle *book = NULL;
  Record r;

  if (quickTour() != 0) {
    printf("FAIL the quick tour\n");
    return 1;
  }

  expect(create(KEY_STRING, "phonebook"), IX_OK, "create phonebook");
  expect(create(KEY_STRING, "phonebook"), IX_INDEX_EXISTS, "create it again");
  expect(openIndex("phonebook", &book), IX_OK, "openIndex");
  if (!book) return 1;

  /* Several numbers per name, in filing order. */
  static const char *const filed[][2] = {
      {"grace", "555-0142"}, {"ada", "555-0100"},     {"ada", "555-0199"},
      {"alan", "555-0177"},  {"ada lovelace", "555-0111"}, {"", "no name"},
  };
  for (size_t i = 0; i < sizeof filed / sizeof filed[0]; ++i) {
    r = entry(filed[i][0], filed[i][1]);
    expect(insertRecord(book, NULL, &r.key, r.payload), IX_OK, "file a number");
  }

  /* The duplicate rule: refused when a filed number of the key begins with
   * the new one. "555-01" is a beginning of "555-0100"; "555-0100-2" is not
   * a beginning of anything filed, so it goes in. */
  r = entry("ada", "555-0100");
  expect(insertRecord(book, NULL, &r.key, r.payload), IX_DUPLICATE, "the same number again");
  r = entry("ada", "555-01");
  expect(insertRecord(book, NULL, &r.key, r.payload), IX_DUPLICATE, "a beginning of a filed number");
  r = entry("ada", "");
  expect(insertRecord(book, NULL, &r.key, r.payload), IX_DUPLICATE, "the empty number under a filed name");
  r = entry("ada", "555-0100-2");
  expect(insertRecord(book, NULL, &r.key, r.payload), IX_OK, "a longer number");

  /* get returns the first number of a name; a name not filed misses. */
  r = entry("ada", "");
  expect(get(book, NULL, &r), IX_OK, "get ada");
  expectText(r.payload, "555-0100", "ada's first number");
  r = entry("ad", "");
  expect(get(book, NULL, &r), IX_NOT_FOUND, "get ad (only a prefix of names)");

  /* Removal by prefix: the first number of the name that begins with it. */
  r = entry("ada", "555-019");
  expect(deleteRecord(book, NULL, &r), IX_OK, "delete ada's number beginning 555-019");
  r = entry("ada", "555-0199");
  expect(deleteRecord(book, NULL, &r), IX_NOT_FOUND, "it is gone");

  /* A listing in key order: strings byte by byte, a prefix first, so "" comes
   * first and "ada" before "ada lovelace"; a name's numbers in filing order. */
  static const char *const listing[][2] = {
      {"", "no name"},       {"ada", "555-0100"},  {"ada", "555-0100-2"},
      {"ada lovelace", "555-0111"}, {"alan", "555-0177"}, {"grace", "555-0142"},
  };
  const size_t want = sizeof listing / sizeof listing[0];
  IndexHandle *scan = NULL;
  expect(openIndex("phonebook", &scan), IX_OK, "openIndex for the listing");
  if (!scan) return 1;
  size_t seen = 0;
  int32_t rc;
  while ((rc = getNext(scan, NULL, &r)) == IX_OK) {
    printf("%-14s %s\n", r.key.value.stringValue, r.payload);
    if (seen < want) {
      expectText(r.key.value.stringValue, listing[seen][0], "listed name");
      expectText(r.payload, listing[seen][1], "listed number");
    }
    ++seen;
  }
  expect(rc, IX_END, "the listing ends with IX_END");
  expect((int32_t)seen, (int32_t)want, "entries listed");

  expect(closeIndex(scan), IX_OK, "closeIndex");
  expect(closeIndex(book), IX_OK, "closeIndex");
  expect(drop("phonebook"), IX_OK, "drop");
  expect(openIndex("phonebook", &book), IX_NO_INDEX, "openIndex after the drop");
  if (failures == 0) printf("phonebook: ok\n");
  return failures == 0 ? 0 : 1;
}
