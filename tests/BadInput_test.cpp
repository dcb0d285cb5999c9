// SPDX-License-Identifier: MIT
// Bad arguments at every entry point: NULL handles, names, keys, records,
// payloads and places; names, keys and payloads over their limits or without
// a NUL in reach; key types outside the three.
//
// A refused call answers its documented code before it touches anything: no
// lock it does not need, no allocation, no registration, the handle's scan
// position as it was. The table below checks each case against a snapshot of
// everything a call could change: the whole index block (every header field,
// the listed cells of every key, the trie), the block filed under the
// index's name, the registry's node pool, the scan position of the handle
// passed in, the caller's records and places, and the transaction (still
// registered nowhere).
//
// Buffers "without a NUL" are heap blocks of exactly the length the limit
// lets the library read, so that AddressSanitizer reports any read past it.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "IndexDictionary.h"
#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// 15 characters: the longest valid name. kLongName has one more, so a
// library that cut names at 15 would take it for this index.
const char kMain[] = "bad-input-main1";
const char kLongName[] = "bad-input-main1X";
static_assert(sizeof kMain == 16 && sizeof kLongName == 17, "name lengths");

const std::string kKey127(127, 'k');
const std::string kPayload255(255, 'p');

// Everything the calls get. The over-long keys and payloads begin with a
// stored key or payload, so that one cut to the limit would find it.
struct Env {
  IndexHandle *h = nullptr;      // on kMain, positioned inside the list of "a"
  TxnHandle *txn = nullptr;      // open, registered nowhere
  IndexHandle *place = nullptr;  // a place openIndex must leave as it is
  char *name16 = nullptr;        // kLongName without its NUL: 16 bytes
  char *payload256 = nullptr;    // 256 payload characters, no NUL: 256 bytes
  std::string payload256z = std::string(255, 'a') + "b";  // 256 with a NUL
  Key key = stringKey("a");
  Key key128 = stringKey(kKey127 + "x");      // 128 characters
  Key key129 = rawStringKey(kKey127 + "xy");  // 129 bytes, no NUL
  Record rec = record(stringKey("a"), "alpha");
  Record rec128 = record(stringKey(kKey127 + "x"), "p");
  Record rec129 = record(rawStringKey(kKey127 + "xy"), "p");
  Record longPayload = rawRecord(stringKey(kKey127), kPayload255 + "q");  // no NUL
};

// What a refused call must leave as it was.
struct Snapshot {
  BlockSnapshot block;
  IndexBlock *filed;  // the block filed under kMain
  uint32_t registryPool;
  IndexHandle handle;  // the scan position of the handle passed in
  // the caller's memory
  IndexHandle *place;
  std::string records;
  uint32_t txnLinks;
};

std::string bytesOf(const void *p, size_t n) {
  return std::string(static_cast<const char *>(p), n);
}

IndexBlock *filedUnder(const char *name) {
  IndexHandle *h = nullptr;
  if (openIndex(name, &h) != IX_OK) return nullptr;
  IndexBlock *b = h->index;
  closeIndex(h);
  return b;
}

Snapshot snapshot(const Env &e) {
  Snapshot s{snapshotOf(e.h->index), filedUnder(kMain), ixdPoolPosition(), *e.h, e.place,
             std::string(), e.txn->linkCount};
  s.records = bytesOf(&e.key, sizeof e.key) + bytesOf(&e.key128, sizeof e.key128) +
              bytesOf(&e.key129, sizeof e.key129) + bytesOf(&e.rec, sizeof e.rec) +
              bytesOf(&e.rec128, sizeof e.rec128) + bytesOf(&e.rec129, sizeof e.rec129) +
              bytesOf(&e.longPayload, sizeof e.longPayload) +
              bytesOf(e.name16, 16) + bytesOf(e.payload256, 256) + e.payload256z;
  return s;
}

::testing::AssertionResult same(const Snapshot &a, const Snapshot &b) {
  ::testing::AssertionResult block = sameBlock(a.block, b.block);
  if (!block) return block;
  ::testing::AssertionResult handle = sameHandle(a.handle, b.handle);
  if (!handle) return handle;
  if (a.filed != b.filed) return ::testing::AssertionFailure() << "the index's name changed";
  if (a.registryPool != b.registryPool)
    return ::testing::AssertionFailure() << "the registry took nodes";
  if (a.place != b.place) return ::testing::AssertionFailure() << "the place was written";
  if (a.records != b.records) return ::testing::AssertionFailure() << "a record was written";
  if (a.txnLinks != b.txnLinks)
    return ::testing::AssertionFailure() << "the transaction registered";
  return ::testing::AssertionSuccess();
}

struct Case {
  const char *what;
  int32_t expected;
  int32_t (*call)(Env &);
};

const Case kCases[] = {
    // Index calls.
    {"create: NULL name", IX_FAILURE, [](Env &) { return create(KEY_STRING, nullptr); }},
    {"create: 16-character name", IX_FAILURE,
     [](Env &) { return create(KEY_STRING, kLongName); }},
    {"create: name without a NUL", IX_FAILURE,
     [](Env &e) { return create(KEY_STRING, e.name16); }},
    {"create: 40-character name", IX_FAILURE,
     [](Env &) { return create(KEY_INT32, "bad-input-main1-and-some-more-characters"); }},
    {"drop: NULL name", IX_FAILURE, [](Env &) { return drop(nullptr); }},
    {"drop: 16-character name", IX_FAILURE, [](Env &) { return drop(kLongName); }},
    {"drop: name without a NUL", IX_FAILURE, [](Env &e) { return drop(e.name16); }},
    {"openIndex: NULL name", IX_NO_INDEX, [](Env &e) { return openIndex(nullptr, &e.place); }},
    {"openIndex: 16-character name", IX_NO_INDEX,
     [](Env &e) { return openIndex(kLongName, &e.place); }},
    {"openIndex: name without a NUL", IX_NO_INDEX,
     [](Env &e) { return openIndex(e.name16, &e.place); }},
    {"openIndex: NULL place", IX_FAILURE, [](Env &) { return openIndex(kMain, nullptr); }},
    {"closeIndex: NULL handle", IX_NO_INDEX, [](Env &) { return closeIndex(nullptr); }},
    // Transaction calls.
    {"beginTransaction: NULL place", IX_FAILURE, [](Env &) { return beginTransaction(nullptr); }},
    {"commitTransaction: NULL", IX_NO_TXN, [](Env &) { return commitTransaction(nullptr); }},
    {"abortTransaction: NULL", IX_NO_TXN, [](Env &) { return abortTransaction(nullptr); }},
    // get.
    {"get: NULL handle", IX_NO_INDEX, [](Env &e) { return get(nullptr, nullptr, &e.rec); }},
    {"get: NULL handle, transaction", IX_NO_INDEX,
     [](Env &e) { return get(nullptr, e.txn, &e.rec); }},
    {"get: NULL record", IX_FAILURE, [](Env &e) { return get(e.h, nullptr, nullptr); }},
    {"get: NULL record, transaction", IX_FAILURE, [](Env &e) { return get(e.h, e.txn, nullptr); }},
    {"get: 128-character key", IX_NOT_FOUND, [](Env &e) { return get(e.h, nullptr, &e.rec128); }},
    {"get: key without a NUL, transaction", IX_NOT_FOUND,
     [](Env &e) { return get(e.h, e.txn, &e.rec129); }},
    // getNext.
    {"getNext: NULL handle", IX_NO_INDEX, [](Env &e) { return getNext(nullptr, nullptr, &e.rec); }},
    {"getNext: NULL handle, transaction", IX_NO_INDEX,
     [](Env &e) { return getNext(nullptr, e.txn, &e.rec); }},
    {"getNext: NULL record", IX_FAILURE, [](Env &e) { return getNext(e.h, nullptr, nullptr); }},
    {"getNext: NULL record, transaction", IX_FAILURE,
     [](Env &e) { return getNext(e.h, e.txn, nullptr); }},
    // insertRecord.
    {"insertRecord: NULL handle", IX_NO_INDEX,
     [](Env &e) { return insertRecord(nullptr, e.txn, &e.key, "new"); }},
    {"insertRecord: NULL key", IX_FAILURE,
     [](Env &e) { return insertRecord(e.h, nullptr, nullptr, "new"); }},
    {"insertRecord: NULL key, transaction", IX_FAILURE,
     [](Env &e) { return insertRecord(e.h, e.txn, nullptr, "new"); }},
    {"insertRecord: NULL payload", IX_FAILURE,
     [](Env &e) { return insertRecord(e.h, nullptr, &e.key, nullptr); }},
    {"insertRecord: NULL payload, transaction", IX_FAILURE,
     [](Env &e) { return insertRecord(e.h, e.txn, &e.key, nullptr); }},
    {"insertRecord: 256-character payload", IX_FAILURE,
     [](Env &e) { return insertRecord(e.h, nullptr, &e.key, e.payload256z.c_str()); }},
    {"insertRecord: payload without a NUL, transaction", IX_FAILURE,
     [](Env &e) { return insertRecord(e.h, e.txn, &e.key, e.payload256); }},
    {"insertRecord: 128-character key", IX_FAILURE,
     [](Env &e) { return insertRecord(e.h, nullptr, &e.key128, "new"); }},
    {"insertRecord: key without a NUL, transaction", IX_FAILURE,
     [](Env &e) { return insertRecord(e.h, e.txn, &e.key129, "new"); }},
    // deleteRecord.
    {"deleteRecord: NULL handle", IX_NO_INDEX,
     [](Env &e) { return deleteRecord(nullptr, e.txn, &e.rec); }},
    {"deleteRecord: NULL record", IX_FAILURE,
     [](Env &e) { return deleteRecord(e.h, nullptr, nullptr); }},
    {"deleteRecord: NULL record, transaction", IX_FAILURE,
     [](Env &e) { return deleteRecord(e.h, e.txn, nullptr); }},
    {"deleteRecord: payload without a NUL, beginning with a stored one", IX_NOT_FOUND,
     [](Env &e) { return deleteRecord(e.h, nullptr, &e.longPayload); }},
    {"deleteRecord: payload without a NUL, transaction", IX_NOT_FOUND,
     [](Env &e) { return deleteRecord(e.h, e.txn, &e.longPayload); }},
    {"deleteRecord: 128-character key", IX_NOT_FOUND,
     [](Env &e) { return deleteRecord(e.h, nullptr, &e.rec128); }},
    {"deleteRecord: key without a NUL, transaction", IX_NOT_FOUND,
     [](Env &e) { return deleteRecord(e.h, e.txn, &e.rec129); }},
};

TEST(BadInput, EveryEntryPointAnswersBadArgumentsAndChangesNothing) {
  ScopedIndex ix(KEY_STRING, kMain);
  Env e;
  e.h = ix.h;
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", "empty-key"}, {"a", "alpha"}, {"a", "apple"}, {kKey127, kPayload255}, {"m", "mid"}};
  Strings stored;
  for (auto &p : pairs) {
    ASSERT_EQ(ins(e.h, nullptr, stringKey(p.first), p.second), IX_OK);
    stored.push_back(p.first + "|" + p.second);
  }
  ASSERT_EQ(scanAll(ix.b), stored);
  e.name16 = static_cast<char *>(malloc(16));
  memcpy(e.name16, kLongName, 16);
  e.payload256 = static_cast<char *>(malloc(256));
  memset(e.payload256, 'z', 256);
  ASSERT_EQ(beginTransaction(&e.txn), IX_OK);
  IndexHandle sentinel;
  e.place = &sentinel;
  // Positioned inside the list of "a": the next getNext gives "apple".
  Record pos = record(stringKey("a"), "");
  ASSERT_EQ(get(e.h, nullptr, &pos), IX_OK);
  ASSERT_STREQ(pos.payload, "alpha");

  const Snapshot before = snapshot(e);
  ASSERT_EQ(before.filed, ix.b);
  for (const Case &c : kCases) {
    EXPECT_EQ(c.call(e), c.expected) << c.what;
    EXPECT_TRUE(same(before, snapshot(e))) << c.what;
  }

  // The handle still continues where it was, and the transaction is usable.
  Record r;
  ASSERT_EQ(getNext(e.h, nullptr, &r), IX_OK);
  EXPECT_STREQ(r.key.value.stringValue, "a");
  EXPECT_STREQ(r.payload, "apple");
  EXPECT_EQ(commitTransaction(e.txn), IX_OK);
  EXPECT_EQ(scanAll(ix.b), stored);
  free(e.name16);
  free(e.payload256);
}

// A key type outside the three is accepted by create, but such an index holds
// no record: insertions are refused (registering no transaction), reads and
// removals find nothing.
TEST(BadInput, IndexOfAnUnknownKeyTypeHoldsNothing) {
  for (int32_t keyType : {3, -1, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(keyType);
    ScopedIndex ix(keyType);
    IndexHandle *h = ix.h;
    Record r = record(stringKey("a"), "p");
    r.key.value.int64Value = 7;
    TxnHandle *t = nullptr;
    ASSERT_EQ(beginTransaction(&t), IX_OK);
    EXPECT_EQ(insertRecord(h, nullptr, &r.key, "p"), IX_FAILURE);
    EXPECT_EQ(insertRecord(h, t, &r.key, "p"), IX_FAILURE);
    EXPECT_EQ(t->linkCount, 0u) << "a refused insertion registered the transaction";
    EXPECT_EQ(h->index->txHead, nullptr);
    EXPECT_EQ(get(h, nullptr, &r), IX_NOT_FOUND);
    EXPECT_EQ(deleteRecord(h, nullptr, &r), IX_NOT_FOUND);
    EXPECT_EQ(getNext(h, nullptr, &r), IX_END);
    EXPECT_STREQ(r.payload, "p") << "the record was written";
    EXPECT_EQ(commitTransaction(t), IX_OK);
  }
}

// The key's `type` field belongs to the host: whatever it holds, the calls
// work by the index's key type, and they never write it.
TEST(BadInput, KeyTypeFieldIsNeitherReadNorWritten) {
  ScopedIndex ix(KEY_INT32);
  IndexHandle *h = ix.h;
  Key k = int32Key(-5);
  k.type = KEY_STRING;
  ASSERT_EQ(insertRecord(h, nullptr, &k, "minus five"), IX_OK);
  k.type = -1234;
  k.value.int32Value = 9;
  ASSERT_EQ(insertRecord(h, nullptr, &k, "nine"), IX_OK);

  Record r = record(int32Key(-5), "");
  r.key.type = 0x7eadbeef;
  EXPECT_EQ(get(h, nullptr, &r), IX_OK);
  EXPECT_STREQ(r.payload, "minus five");
  EXPECT_EQ(r.key.type, 0x7eadbeef);
  IndexHandle *s = ix.another();
  ASSERT_EQ(getNext(s, nullptr, &r), IX_OK);  // 9 before -5 in key order
  EXPECT_EQ(r.key.value.int32Value, 9);
  EXPECT_EQ(r.key.type, 0x7eadbeef);
  r.key.type = INT32_MIN;
  EXPECT_EQ(deleteRecord(h, nullptr, &r), IX_OK);
  EXPECT_EQ(r.key.type, INT32_MIN);
  EXPECT_EQ(get(h, nullptr, &r), IX_NOT_FOUND);
}

}  // namespace
