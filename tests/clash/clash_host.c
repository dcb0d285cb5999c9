/* SPDX-License-Identifier: MIT */
/*
 * clash_host.c - a host that defines a function of its own under one of the
 * library's internal names, then uses every public call and checks each
 * result. Compiled once per internal name (-DCLASH_SYMBOL="\"name\"", the
 * name as the linker sees it, mangled for C++ functions) by run_clash.sh.
 *
 * The host's function is what the process's global symbol scope resolves
 * the name to: had the library's own calls to that name gone through the
 * scope (as an ordinary shared object's do), they would reach it. The
 * library binds its internal calls to its own definitions, so the host's
 * function must never run from inside it, and every call must behave as in
 * any other host. The host's body answers 0 whatever it is asked (a null
 * pointer, false, IX_OK or transaction number 0), which would break almost
 * any caller; it also counts its calls so that a takeover that happens to
 * do no harm is caught too.
 *
 * Exit status 0 when every check passed.
 */
#define _GNU_SOURCE /* RTLD_DEFAULT */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "varnak.h"

#ifndef CLASH_SYMBOL
#error "compile with -DCLASH_SYMBOL=\"\\\"name\\\"\""
#endif

static int hostCalls = 0;

long hostDefinition(void) __asm__(CLASH_SYMBOL);
long hostDefinition(void) {
  ++hostCalls;
  return 0;
}

static int failures = 0;

static void expect(int32_t rc, int32_t want, const char *what) {
  if (rc == want) return;
  printf("FAIL %s: got %d (%s), expected %d\n", what, (int)rc, ixResultText(rc), (int)want);
  ++failures;
}

static void expectText(const char *got, const char *want, const char *what) {
  if (strcmp(got, want) == 0) return;
  printf("FAIL %s: got \"%s\", expected \"%s\"\n", what, got, want);
  ++failures;
}

/* Keys of the three types, written from one integer (or string). */
static Key intKey(int32_t keyType, int64_t v) {
  Key k;
  memset(&k, 0, sizeof k);
  if (keyType == KEY_INT32)
    k.value.int32Value = (int32_t)v;
  else
    k.value.int64Value = v;
  return k;
}

static Key stringKey(const char *s) {
  Key k;
  memset(&k, 0, sizeof k);
  strcpy(k.value.stringValue, s);
  return k;
}

static Record recordOf(Key k, const char *payload) {
  Record r;
  memset(&r, 0, sizeof r);
  r.key = k;
  strcpy(r.payload, payload);
  return r;
}

/* Key and payload of a scanned record as text, for one comparison. */
static void appendPair(char *out, size_t size, int32_t keyType, const Record *r) {
  size_t n = strlen(out);
  if (keyType == KEY_STRING)
    snprintf(out + n, size - n, "%s=%s ", r->key.value.stringValue, r->payload);
  else if (keyType == KEY_INT32)
    snprintf(out + n, size - n, "%ld=%s ", (long)r->key.value.int32Value, r->payload);
  else
    snprintf(out + n, size - n, "%lld=%s ", (long long)r->key.value.int64Value, r->payload);
}

/* A full scan on a fresh handle, optionally within a transaction. */
static void expectScan(const char *name, int32_t keyType, TxnHandle *txn, const char *want,
                       const char *what) {
  IndexHandle *h = NULL;
  Record r;
  char got[1024] = "";
  int32_t rc;
  expect(openIndex(name, &h), IX_OK, "openIndex for a scan");
  if (!h) return;
  memset(&r, 0, sizeof r);
  while ((rc = getNext(h, txn, &r)) == IX_OK) appendPair(got, sizeof got, keyType, &r);
  expect(rc, IX_END, "the scan ends with IX_END");
  expectText(got, want, what);
  expect(closeIndex(h), IX_OK, "closeIndex after a scan");
}

/* An integer index: keys that share leading nibbles (so that leaves split
 * into deeper nodes), negative keys after the positive ones, payload lists,
 * the duplicate rule, a transaction that commits and one that aborts. */
static void integerIndex(int32_t keyType, const char *name) {
  const int64_t keys[] = {0x1234, 0x1235, 0x12, -1, 7, 0x1234 + 0x100};
  IndexHandle *h = NULL;
  TxnHandle *txn = NULL;
  Record r;
  Key k;
  size_t i;

  expect(create(keyType, name), IX_OK, "create an integer index");
  expect(create(keyType, name), IX_INDEX_EXISTS, "create it again");
  expect(openIndex(name, &h), IX_OK, "openIndex");
  if (!h) return;
  for (i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
    k = intKey(keyType, keys[i]);
    expect(insertRecord(h, NULL, &k, "a"), IX_OK, "insertRecord");
  }
  k = intKey(keyType, 7);
  expect(insertRecord(h, NULL, &k, "b"), IX_OK, "a second payload");
  expect(insertRecord(h, NULL, &k, "b"), IX_DUPLICATE, "a duplicate payload");

  r = recordOf(intKey(keyType, 0x1235), "");
  expect(get(h, NULL, &r), IX_OK, "get");
  expectText(r.payload, "a", "get's payload");
  expect(getNext(h, NULL, &r), IX_OK, "getNext behind get");
  expectText(r.payload, "a", "the next key's payload");
  if ((keyType == KEY_INT32 ? r.key.value.int32Value : r.key.value.int64Value) != 0x1334) {
    printf("FAIL getNext behind get: not the next greater key\n");
    ++failures;
  }
  r = recordOf(intKey(keyType, 99), "");
  expect(get(h, NULL, &r), IX_NOT_FOUND, "get of an absent key");

  /* Commit: hidden until then, drop refused while registered. */
  expect(beginTransaction(&txn), IX_OK, "beginTransaction");
  k = intKey(keyType, 0x1236);
  expect(insertRecord(h, txn, &k, "t"), IX_OK, "insertRecord in a transaction");
  r = recordOf(k, "");
  expect(get(h, NULL, &r), IX_NOT_FOUND, "hidden from others before the commit");
  expect(get(h, txn, &r), IX_OK, "seen by its transaction");
  r = recordOf(intKey(keyType, 0x12), "a");
  expect(deleteRecord(h, txn, &r), IX_OK, "deleteRecord in a transaction");
  expect(drop(name), IX_FAILURE, "drop while a transaction is registered");
  expect(commitTransaction(txn), IX_OK, "commitTransaction");

  /* Abort: its insertion goes, its removals come back. */
  expect(beginTransaction(&txn), IX_OK, "beginTransaction");
  k = intKey(keyType, 0x1237);
  expect(insertRecord(h, txn, &k, "x"), IX_OK, "insertRecord to be undone");
  r = recordOf(intKey(keyType, 7), "");
  expect(deleteRecord(h, txn, &r), IX_OK, "remove every payload of a key");
  r = recordOf(intKey(keyType, -1), "a");
  expect(deleteRecord(h, txn, &r), IX_OK, "remove a payload");
  expect(get(h, NULL, &r), IX_NOT_FOUND, "a removal shows at once");
  expectScan(name, keyType, txn, "4660=a 4661=a 4662=t 4663=x 4916=a ",
             "a scan within the transaction");
  expect(abortTransaction(txn), IX_OK, "abortTransaction");

  expectScan(name, keyType, NULL, "7=a 7=b 4660=a 4661=a 4662=t 4916=a -1=a ",
             "the scan after commit and abort");
  r = recordOf(intKey(keyType, 0x1234), "");
  expect(deleteRecord(h, NULL, &r), IX_OK, "deleteRecord without a transaction");
  expect(get(h, NULL, &r), IX_NOT_FOUND, "gone");
  expect(closeIndex(h), IX_OK, "closeIndex");
  expect(drop(name), IX_OK, "drop");
  expect(openIndex(name, &h), IX_NO_INDEX, "openIndex after the drop");
}

/* A string index: the empty key, prefixes, removal by a payload's prefix. */
static void stringIndex(void) {
  const char *keys[] = {"ab", "", "a", "abc", "b"};
  IndexHandle *h = NULL;
  TxnHandle *txn = NULL;
  Record r;
  Key k;
  size_t i;

  expect(create(KEY_STRING, "clash-str"), IX_OK, "create a string index");
  expect(openIndex("clash-str", &h), IX_OK, "openIndex");
  if (!h) return;
  for (i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
    k = stringKey(keys[i]);
    expect(insertRecord(h, NULL, &k, "p1"), IX_OK, "insertRecord");
  }
  k = stringKey("ab");
  expect(insertRecord(h, NULL, &k, "p2"), IX_OK, "a second payload");
  expect(insertRecord(h, NULL, &k, "p"), IX_DUPLICATE, "a prefix of a stored payload");
  expectScan("clash-str", KEY_STRING, NULL, "=p1 a=p1 ab=p1 ab=p2 abc=p1 b=p1 ",
             "string order: a prefix first");

  expect(beginTransaction(&txn), IX_OK, "beginTransaction");
  r = recordOf(stringKey("ab"), "p");
  expect(deleteRecord(h, txn, &r), IX_OK, "remove the first payload beginning with p");
  k = stringKey("aa");
  expect(insertRecord(h, txn, &k, "new"), IX_OK, "insertRecord in a transaction");
  expect(abortTransaction(txn), IX_OK, "abortTransaction");
  expectScan("clash-str", KEY_STRING, NULL, "=p1 a=p1 ab=p1 ab=p2 abc=p1 b=p1 ",
             "an aborted removal comes back at its place");

  r = recordOf(stringKey(""), "");
  expect(get(h, NULL, &r), IX_OK, "get of the empty key");
  expectText(r.payload, "p1", "the empty key's payload");
  expect(closeIndex(h), IX_OK, "closeIndex");
  expect(drop("clash-str"), IX_OK, "drop");
}

int main(void) {
  void *global = dlsym(RTLD_DEFAULT, CLASH_SYMBOL);

  expectText(varnakVersion(), VARNAK_VERSION_STRING, "varnakVersion");
  integerIndex(KEY_INT32, "clash-i32");
  integerIndex(KEY_INT64, "clash-i64");
  stringIndex();
  expect(closeIndex(NULL), IX_NO_INDEX, "closeIndex(NULL)");
  expect(commitTransaction(NULL), IX_NO_TXN, "commitTransaction(NULL)");
  expect(abortTransaction(NULL), IX_NO_TXN, "abortTransaction(NULL)");

  if (hostCalls != 0) {
    printf("FAIL the library called the host's %s %d times\n", CLASH_SYMBOL, hostCalls);
    ++failures;
  }
  /* Without this the test would prove nothing: the host's function must be
     the one the global scope resolves the name to. */
  if (global != (void *)&hostDefinition) {
    printf("FAIL the global scope resolves %s to %p, not to the host's function %p\n",
           CLASH_SYMBOL, global, (void *)&hostDefinition);
    ++failures;
  }
  printf("host defining %s: %s\n", CLASH_SYMBOL, failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
