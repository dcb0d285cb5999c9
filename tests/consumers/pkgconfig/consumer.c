/* SPDX-License-Identifier: MIT */
/* A strict C99 host built against an installed libvarnak with
 *
 *   cc -std=c99 -pedantic consumer.c $(pkg-config --cflags --libs varnak) \
 *     -DVARNAK_PC_VERSION="\"$(pkg-config --modversion varnak)\""
 *
 * It checks the layout of Key and Record that bindings mirror (the Python
 * binding's ctypes structures carry the same numbers) and that the header,
 * the library and the pkg-config file are of one version, then drives the
 * eleven calls over a KEY_STRING and a KEY_INT64 index and checks every
 * result; exit status 0 means the installed header and library agree. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <varnak.h>

/* Compile-time checks in C99: a negative array size fails the build. */
#define LAYOUT(name, cond) typedef char layout_##name[(cond) ? 1 : -1]
LAYOUT(key_size, sizeof(Key) == 144);
LAYOUT(key_value, offsetof(Key, value) == 8);
LAYOUT(record_size, sizeof(Record) == 400);
LAYOUT(record_payload, offsetof(Record, payload) == 144);

static int failures = 0;

static void expect(int32_t rc, int32_t want, const char *what) {
  if (rc == want) return;
  printf("FAIL %s: got %d, expected %d\n", what, (int)rc, (int)want);
  ++failures;
}

static void expectText(const char *got, const char *want, const char *what) {
  if (strcmp(got, want) == 0) return;
  printf("FAIL %s: got \"%s\", expected \"%s\"\n", what, got, want);
  ++failures;
}

static void expectInt64(int64_t got, int64_t want, const char *what) {
  if (got == want) return;
  printf("FAIL %s: got %lld, expected %lld\n", what, (long long)got, (long long)want);
  ++failures;
}

static Record stringRecord(const char *key, const char *payload) {
  Record r;
  memset(&r, 0, sizeof r);
  strcpy(r.key.value.stringValue, key);
  strcpy(r.payload, payload);
  return r;
}

int main(void) {
  IndexHandle *names = NULL, *big = NULL;
  TxnHandle *txn = NULL;
  Record r;
  Key k;

  expectText(varnakVersion(), VARNAK_VERSION_STRING, "library version against the header's");
  expectText(VARNAK_PC_VERSION, VARNAK_VERSION_STRING, "pkg-config version against the header's");

  expect(create(KEY_STRING, "pc-names"), IX_OK, "create KEY_STRING");
  expect(create(KEY_INT64, "pc-big"), IX_OK, "create KEY_INT64");
  expect(create(KEY_STRING, "sixteen-chars-xx"), IX_FAILURE, "create with a 16-char name");
  expect(openIndex("pc-names", &names), IX_OK, "openIndex");
  expect(openIndex("pc-big", &big), IX_OK, "openIndex");
  expect(openIndex("pc-none", &names), IX_NO_INDEX, "openIndex of no index");
  if (!names || !big) return 1;

  /* One transaction writes both indexes, then commits. */
  expect(beginTransaction(&txn), IX_OK, "beginTransaction");
  r = stringRecord("ab", "first");
  expect(insertRecord(names, txn, &r.key, r.payload), IX_OK, "insert ab");
  r = stringRecord("a", "second");
  expect(insertRecord(names, txn, &r.key, r.payload), IX_OK, "insert a");
  memset(&k, 0, sizeof k);
  k.value.int64Value = INT64_MIN;
  expect(insertRecord(big, txn, &k, "min"), IX_OK, "insert INT64_MIN");
  k.value.int64Value = INT64_MAX;
  expect(insertRecord(big, txn, &k, "max"), IX_OK, "insert INT64_MAX");
  expect(commitTransaction(txn), IX_OK, "commitTransaction");

  /* Strings: a prefix first. Integers: the non-negative ones first. */
  memset(&r, 0, sizeof r);
  expect(getNext(names, NULL, &r), IX_OK, "getNext 1");
  expectText(r.key.value.stringValue, "a", "first string key");
  expect(getNext(names, NULL, &r), IX_OK, "getNext 2");
  expectText(r.key.value.stringValue, "ab", "second string key");
  expect(getNext(names, NULL, &r), IX_END, "getNext end");
  expect(getNext(big, NULL, &r), IX_OK, "getNext int64 1");
  expectInt64(r.key.value.int64Value, INT64_MAX, "largest key first");
  expect(getNext(big, NULL, &r), IX_OK, "getNext int64 2");
  expectInt64(r.key.value.int64Value, INT64_MIN, "smallest key after it");

  /* A transaction that aborts: its removal of "ab" is undone. */
  expect(beginTransaction(&txn), IX_OK, "beginTransaction");
  r = stringRecord("ab", "");
  expect(deleteRecord(names, txn, &r), IX_OK, "delete every payload of ab");
  expect(get(names, NULL, &r), IX_NOT_FOUND, "ab gone at once");
  expect(abortTransaction(txn), IX_OK, "abortTransaction");
  expect(get(names, NULL, &r), IX_OK, "ab back after the abort");
  expectText(r.payload, "first", "ab's payload");

  /* Limits answer their codes. */
  memset(&r, 0, sizeof r);
  memset(r.key.value.stringValue, 'x', 128); /* 128 characters, then NUL */
  expect(insertRecord(names, NULL, &r.key, "p"), IX_FAILURE, "a 128-char key");
  expect(get(names, NULL, NULL), IX_FAILURE, "get with no record");

  expect(closeIndex(names), IX_OK, "closeIndex");
  expect(closeIndex(big), IX_OK, "closeIndex");
  expect(drop("pc-names"), IX_OK, "drop");
  expect(drop("pc-big"), IX_OK, "drop");
  printf("pkg-config consumer (C99): %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
