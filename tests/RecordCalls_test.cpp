// SPDX-License-Identifier: MIT
// insertRecord, get and deleteRecord end to end through the C interface,
// with and without transactions. Where the result of a call is a layout in
// the arena (where a copy, a leaf, a cell or a log record went), the test
// reads the index block directly through the accessors of the src/ headers.
//
// Every index here is a ScopedIndex, dropped at the end of its test; a drop
// that fails means a transaction was left registered with the index.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// ---- inspection of the index block --------------------------------------------

// The transaction's write log in this index, newest first.
std::vector<WriteOp *> logOf(IndexBlock *b, TxnHandle *t) {
  std::vector<WriteOp *> out;
  for (WriteOp *op = abortTX(b, t->tid); op; op = arenaAt<WriteOp>(b, OPnext(op)))
    out.push_back(op);
  return out;
}

bool isRegistered(IndexBlock *b, TxnHandle *t) {
  bool inTable = false;
  for (TxEntry *e = b->txHead; e; e = arenaAt<TxEntry>(b, TXnext(e)))
    inTable = inTable || TXtid(e) == t->tid;
  bool linked = isIX_TXaligned(b, t) == 1;
  EXPECT_EQ(inTable, linked) << "entry and link must come and go together";
  return inTable && linked;
}

std::string bytesAt(IndexBlock *b, ArenaOffset off, size_t n) {
  return std::string(reinterpret_cast<const char *>(arenaPtr(b, off)), n);
}
std::string enc32(int32_t v) { return orderBytes(KEY_INT32, int32Key(v)); }
// The handle's current key, as the scan holds it.
std::string currentKey(const IndexHandle *h) {
  return std::string(reinterpret_cast<const char *>(h->keyBuf), h->keyLen);
}

// ---- duplicates and empty payloads ------------------------------------------------

TEST(RecordCalls, DuplicatePairIsRefusedAndAnAbortedRetryKeepsTheFirst) {
  ScopedIndex ix(KEY_INT32);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(9), "abc"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(9), "abc"), IX_DUPLICATE);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(9), "ab"), IX_DUPLICATE);  // "abc" begins with it
  const uint64_t top = ix.b->arenaTop;

  TxnHandle *t = begin();
  EXPECT_EQ(ins(ix.h, t, int32Key(9), "abc"), IX_DUPLICATE);
  // A refused insertion adds nothing, logs nothing, registers nothing and
  // allocates nothing.
  EXPECT_EQ(ix.b->arenaTop, top);
  EXPECT_FALSE(isRegistered(ix.b, t));
  EXPECT_EQ(t->linkCount, 0u);
  EXPECT_EQ(abortTransaction(t), IX_OK);

  EXPECT_EQ(got(ix.h, nullptr, int32Key(9)), "abc");
  std::vector<ListedCell> c = listedCells(ix.b, int32Key(9));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].creator, 0u);
}

TEST(RecordCalls, EmptyPayloadIsADuplicateUnderAListedKeyAndAddedUnderANewOne) {
  ScopedIndex ix(KEY_STRING);
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("k"), "abc"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("k"), ""), IX_DUPLICATE);
  TxnHandle *t = begin();
  EXPECT_EQ(ins(ix.h, t, stringKey("k"), ""), IX_DUPLICATE);
  EXPECT_FALSE(isRegistered(ix.b, t));
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(listedPayloads(ix.b, stringKey("k")), std::vector<std::string>{"abc"});

  EXPECT_EQ(ins(ix.h, nullptr, stringKey("new"), ""), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, stringKey("new")), "");
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("new"), ""), IX_DUPLICATE);
  // The empty payload begins with nothing but itself.
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("new"), "x"), IX_OK);
  EXPECT_EQ(listedPayloads(ix.b, stringKey("new")), (std::vector<std::string>{"", "x"}));
}

// ---- visibility through the calls ---------------------------------------------------

TEST(RecordCalls, UncommittedInsertIsSeenOnlyByItsTransactionUntilCommit) {
  ScopedIndex ix(KEY_INT64);
  TxnHandle *older = begin();
  TxnHandle *t = begin();
  EXPECT_EQ(ins(ix.h, t, int64Key(5), "p"), IX_OK);
  EXPECT_EQ(got(ix.h, t, int64Key(5)), "p");
  EXPECT_EQ(got(ix.h, nullptr, int64Key(5)), kMiss);
  EXPECT_EQ(ix.h->scanState, 1u);
  EXPECT_EQ(got(ix.h, older, int64Key(5)), kMiss);

  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int64Key(5)), "p");
  EXPECT_EQ(got(ix.h, older, int64Key(5)), kMiss);  // began before the inserter
  TxnHandle *later = begin();
  EXPECT_EQ(got(ix.h, later, int64Key(5)), "p");
  // get registers nothing, so both end without visiting the index.
  EXPECT_FALSE(isRegistered(ix.b, older));
  EXPECT_FALSE(isRegistered(ix.b, later));
  EXPECT_EQ(commitTransaction(later), IX_OK);
  EXPECT_EQ(abortTransaction(older), IX_OK);
}

TEST(RecordCalls, RemovalWithoutTransactionTakesAnOpenTransactionsPayload) {
  ScopedIndex ix(KEY_INT32);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(3), "keep"), IX_OK);
  TxnHandle *t = begin();
  EXPECT_EQ(ins(ix.h, t, int32Key(3), "mine"), IX_OK);
  EXPECT_EQ(del(ix.h, nullptr, int32Key(3), "mine"), IX_OK);
  EXPECT_EQ(listedPayloads(ix.b, int32Key(3)), std::vector<std::string>{"keep"});
  EXPECT_EQ(got(ix.h, t, int32Key(3)), "keep");
  // Its undo finds no listed cell naming the payload and leaves the rest.
  EXPECT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(listedPayloads(ix.b, int32Key(3)), std::vector<std::string>{"keep"});
  EXPECT_TRUE(ixbVerifyTrie(ix.b));
}

TEST(RecordCalls, WholeListRemovalTakesEveryPayloadOrNone) {
  ScopedIndex ix(KEY_STRING);
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("k"), "a"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("k"), "b"), IX_OK);
  TxnHandle *t1 = begin();
  TxnHandle *t2 = begin();
  EXPECT_EQ(ins(ix.h, t2, stringKey("k"), "c"), IX_OK);  // creator newer than t1

  EXPECT_EQ(del(ix.h, t1, stringKey("k"), ""), IX_NOT_FOUND);
  EXPECT_EQ(listedPayloads(ix.b, stringKey("k")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(isRegistered(ix.b, t1));  // a removal attempt registers
  EXPECT_TRUE(logOf(ix.b, t1).empty());
  EXPECT_EQ(commitTransaction(t2), IX_OK);
  EXPECT_EQ(del(ix.h, t1, stringKey("k"), ""), IX_NOT_FOUND);  // still newer than t1
  EXPECT_EQ(abortTransaction(t1), IX_OK);
  EXPECT_EQ(listedPayloads(ix.b, stringKey("k")), (std::vector<std::string>{"a", "b", "c"}));

  TxnHandle *t3 = begin();
  EXPECT_EQ(del(ix.h, t3, stringKey("k"), ""), IX_OK);
  EXPECT_TRUE(listedCells(ix.b, stringKey("k")).empty());  // the leaf stays, pinned
  EXPECT_EQ(got(ix.h, t3, stringKey("k")), kMiss);
  EXPECT_EQ(got(ix.h, nullptr, stringKey("k")), kMiss);
  EXPECT_EQ(commitTransaction(t3), IX_OK);
  EXPECT_EQ(leafOf(ix.b, stringKey("k")), nullptr);
  EXPECT_EQ(got(ix.h, nullptr, stringKey("k")), kMiss);

  // Without a transaction the empty payload matches the first one only.
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("m"), "a"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("m"), "b"), IX_OK);
  EXPECT_EQ(del(ix.h, nullptr, stringKey("m"), ""), IX_OK);
  EXPECT_EQ(listedPayloads(ix.b, stringKey("m")), std::vector<std::string>{"b"});
  EXPECT_TRUE(ixbVerifyTrie(ix.b));
}

TEST(RecordCalls, RemovingTheLastPayloadMakesGetMissAndUnhooksTheKey) {
  ScopedIndex ix(KEY_INT32);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(4), "p1"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(4), "p2"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(5), "other"), IX_OK);
  EXPECT_EQ(del(ix.h, nullptr, int32Key(4), "p1"), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(4)), "p2");
  EXPECT_EQ(del(ix.h, nullptr, int32Key(4), "p1"), IX_NOT_FOUND);
  TxnHandle *t = begin();
  EXPECT_EQ(del(ix.h, t, int32Key(4), "p2"), IX_OK);
  EXPECT_EQ(got(ix.h, t, int32Key(4)), kMiss);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(4)), kMiss);
  // Its leaf stays, with an empty list, until the removal's record goes.
  L1Item *leaf = leafOf(ix.b, int32Key(4));
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(L1head(leaf), 0u);
  EXPECT_EQ(L1pins(leaf), 1u);
  EXPECT_EQ(del(ix.h, t, int32Key(4), ""), IX_NOT_FOUND);
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(leafOf(ix.b, int32Key(4)), nullptr);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(5)), "other");
  EXPECT_TRUE(ixbVerifyTrie(ix.b));
  // The key comes back with a new leaf.
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(4), "p3"), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(4)), "p3");
}

// ---- keys ---------------------------------------------------------------------------------

TEST(RecordCalls, IntegerKeysAtTheEdgesAreFoundAfterInsertion) {
  struct Case {
    int32_t keyType;
    int64_t value;
  };
  const Case cases[] = {
      {KEY_INT32, 0},         {KEY_INT32, -1},       {KEY_INT32, INT32_MIN},
      {KEY_INT32, INT32_MAX}, {KEY_INT32, 1},        {KEY_INT64, 0},
      {KEY_INT64, -1},        {KEY_INT64, INT64_MIN}, {KEY_INT64, INT64_MAX},
      {KEY_INT64, 1},         {KEY_INT64, int64_t{1} << 32}, {KEY_INT64, INT32_MIN},
  };
  ScopedIndex ix32(KEY_INT32), ix64(KEY_INT64);
  auto keyOf = [](const Case &c) {
    return c.keyType == KEY_INT32 ? int32Key(static_cast<int32_t>(c.value)) : int64Key(c.value);
  };
  auto handleOf = [&](const Case &c) { return c.keyType == KEY_INT32 ? ix32.h : ix64.h; };
  for (const Case &c : cases)
    EXPECT_EQ(ins(handleOf(c), nullptr, keyOf(c), "v" + std::to_string(c.value)), IX_OK)
        << c.keyType << " " << c.value;
  for (const Case &c : cases)
    EXPECT_EQ(got(handleOf(c), nullptr, keyOf(c)), "v" + std::to_string(c.value))
        << c.keyType << " " << c.value;
  TxnHandle *t = begin();
  for (const Case &c : cases)
    EXPECT_EQ(del(handleOf(c), t, keyOf(c), "v"), IX_OK) << c.keyType << " " << c.value;
  for (const Case &c : cases)
    EXPECT_EQ(got(handleOf(c), nullptr, keyOf(c)), kMiss) << c.keyType << " " << c.value;
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_TRUE(ixbVerifyTrie(ix32.b));
  EXPECT_TRUE(ixbVerifyTrie(ix64.b));
}

TEST(RecordCalls, StringKeysOf127CharactersWorkInAllThreeCalls) {
  ScopedIndex ix(KEY_STRING);
  // Two longest keys that differ only in their last character: the second
  // insertion splits down to the deepest nibbles a key of 127 can reach.
  const std::string a = std::string(126, 'x') + "a", b = std::string(126, 'x') + "b";
  EXPECT_EQ(ins(ix.h, nullptr, stringKey(a), "pa"), IX_OK);
  TxnHandle *t = begin();
  EXPECT_EQ(ins(ix.h, t, stringKey(b), "pb"), IX_OK);
  EXPECT_EQ(got(ix.h, t, stringKey(b)), "pb");
  EXPECT_EQ(got(ix.h, nullptr, stringKey(b)), kMiss);
  EXPECT_EQ(ix.h->keyLen, 128);
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, stringKey(a)), "pa");
  EXPECT_EQ(got(ix.h, nullptr, stringKey(b)), "pb");

  t = begin();
  EXPECT_EQ(del(ix.h, t, stringKey(a), "pa"), IX_OK);
  std::vector<WriteOp *> log = logOf(ix.b, t);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(arenaAt<L1Item>(ix.b, OPleafOff(log[0])), leafOf(ix.b, stringKey(a)));
  EXPECT_EQ(bytesAt(ix.b, L1keyOff(arenaAt<L1Item>(ix.b, OPleafOff(log[0]))), 128), a + '\0');
  EXPECT_EQ(got(ix.h, nullptr, stringKey(a)), kMiss);
  EXPECT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, stringKey(a)), "pa");
  EXPECT_EQ(del(ix.h, nullptr, stringKey(a), ""), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, stringKey(a)), kMiss);
  EXPECT_EQ(got(ix.h, nullptr, stringKey(b)), "pb");
  EXPECT_TRUE(ixbVerifyTrie(ix.b));
}

TEST(RecordCalls, KeyTypeThreeStoresNothingAndNeverLeavesTheIndexLocked) {
  ScopedIndex ix(3);
  const uint64_t top = ix.b->arenaTop;
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(1), "p"), IX_FAILURE);
  ASSERT_EQ(pthread_mutex_trylock(&ix.b->lock), 0) << "left locked";
  pthread_mutex_unlock(&ix.b->lock);
  EXPECT_EQ(ix.b->arenaTop, top);  // not even a payload copy
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(1), "p"), IX_FAILURE);

  TxnHandle *t = begin();
  EXPECT_EQ(ins(ix.h, t, int32Key(1), "p"), IX_FAILURE);
  EXPECT_FALSE(isRegistered(ix.b, t));
  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), kMiss);
  EXPECT_EQ(got(ix.h, t, int32Key(1)), kMiss);
  EXPECT_EQ(del(ix.h, nullptr, int32Key(1), "p"), IX_NOT_FOUND);
  EXPECT_EQ(del(ix.h, t, int32Key(1), ""), IX_NOT_FOUND);
  EXPECT_TRUE(isRegistered(ix.b, t));  // a removal attempt registers
  EXPECT_EQ(pthread_mutex_trylock(&ix.b->lock), 0) << "left locked";
  pthread_mutex_unlock(&ix.b->lock);
  EXPECT_EQ(abortTransaction(t), IX_OK);
  for (int s = 0; s < 16; ++s) EXPECT_EQ(ld32(ix.b->root->bytes + 4 * s), 0u) << s;
  EXPECT_EQ(ix.b->zeroKeyItem, nullptr);
}

TEST(RecordCalls, KeyTypeFieldIsNeitherReadNorWritten) {
  const int32_t types[] = {INT32_MIN, -1, KEY_INT32, KEY_INT64, KEY_STRING, 3, INT32_MAX};
  ScopedIndex is(KEY_STRING), ii(KEY_INT32);
  int n = 0;
  for (int32_t type : types) {
    for (ScopedIndex *ix : {&is, &ii}) {
      ++n;
      Key k = ix == &is ? stringKey("key" + std::to_string(n)) : int32Key(n * 1000);
      k.type = type;
      TxnHandle *t = n % 2 ? begin() : nullptr;
      EXPECT_EQ(insertRecord(ix->h, t, &k, "p"), IX_OK) << type;
      EXPECT_EQ(k.type, type);
      Record r = record(k, "");
      EXPECT_EQ(get(ix->h, t, &r), IX_OK) << type;
      EXPECT_STREQ(r.payload, "p");
      EXPECT_EQ(r.key.type, type);
      if (t) {
        EXPECT_EQ(commitTransaction(t), IX_OK);
      }
      // getNext writes the key it reached back, and only its value.
      IndexHandle *scan = nullptr;
      ASSERT_EQ(openIndex(ix->name(), &scan), IX_OK);
      Record s = record(k, "");
      EXPECT_EQ(getNext(scan, nullptr, &s), IX_OK);
      EXPECT_EQ(s.key.type, type);
      EXPECT_EQ(closeIndex(scan), IX_OK);
      r = record(k, "p");
      EXPECT_EQ(deleteRecord(ix->h, nullptr, &r), IX_OK) << type;
      EXPECT_EQ(r.key.type, type);
    }
  }
}

// ---- the handle after get -------------------------------------------------------------------

TEST(RecordCalls, GetLeavesTheHandlePositionedOrMissed) {
  ScopedIndex ix(KEY_INT32);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(1), "a"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(1), "b"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(2), "c"), IX_OK);
  std::vector<ListedCell> one = listedCells(ix.b, int32Key(1));
  ASSERT_EQ(one.size(), 2u);

  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), "a");
  EXPECT_EQ(ix.h->scanState, 0u);
  EXPECT_EQ(ix.h->cursor, one[1].at);  // behind the returned cell
  EXPECT_EQ(currentKey(ix.h), enc32(1));

  EXPECT_EQ(got(ix.h, nullptr, int32Key(2)), "c");
  EXPECT_EQ(ix.h->scanState, 0u);
  EXPECT_EQ(ix.h->cursor, nullptr);

  Record r = record(int32Key(3), "untouched");
  EXPECT_EQ(get(ix.h, nullptr, &r), IX_NOT_FOUND);
  EXPECT_STREQ(r.payload, "untouched");
  EXPECT_EQ(ix.h->scanState, 1u);
  EXPECT_EQ(ix.h->cursor, nullptr);
  EXPECT_EQ(ix.h->keyLen, 4);
  EXPECT_EQ(currentKey(ix.h), enc32(3));

  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), "a");
  EXPECT_EQ(ix.h->scanState, 0u);
  EXPECT_EQ(ix.h->cursor, one[1].at);
}

// ---- where the calls put things in the arena -------------------------------------------------

// In a new block every record class but the 16-byte one is empty, so the
// records a call takes are bumped in the order it takes them: the key copy,
// the split nodes shallowest first, the leaf, the cell (its payload inline);
// write-log records come from the 16-byte records at 1..3200.
TEST(RecordArena, InsertWithoutTransactionPlacesKeyLeafThenCell) {
  ScopedIndex ix(KEY_INT32);
  IndexBlock *b = ix.b;
  ASSERT_EQ(b->arenaTop, 3265u);

  // A first key: key bytes, leaf in the root, cell of 26 + 5 + 1 bytes.
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(1), "hello"), IX_OK);
  EXPECT_EQ(bytesAt(b, 3265, 4), enc32(1));
  L1Item *leaf1 = arenaAt<L1Item>(b, 3269);
  EXPECT_EQ(ld32(b->root->bytes + 4 * 0), 3269u);
  EXPECT_EQ(L1keyOff(leaf1), 3265u);
  EXPECT_EQ(L1head(leaf1), 3285u);
  EXPECT_EQ(L1seqNext(leaf1), 1u);
  EXPECT_EQ(L1pins(leaf1), 0u);
  L2Item *cell1 = arenaAt<L2Item>(b, 3285);
  EXPECT_EQ(L2next(cell1), 0u);
  EXPECT_EQ(L2seq(cell1), 0u);
  EXPECT_EQ(L2readStamp(cell1), 0u);
  EXPECT_EQ(L2creator(cell1), 0u);
  EXPECT_EQ(L2length(cell1), 5u);
  EXPECT_EQ(bytesAt(b, 3285 + 26, 6), std::string("hello", 6));
  EXPECT_EQ(b->arenaTop, 3285u + 32);  // 3317

  // A colliding key: the seven split nodes shallowest first, small ones
  // (a map, then the entries), then the leaf and its 28-byte cell.
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(2), "x"), IX_OK);
  EXPECT_EQ(bytesAt(b, 3317, 4), enc32(2));
  EXPECT_EQ(ld32(b->root->bytes), 3321u | kSmallNode | kTrieLink);
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(ld32(b->arena + 3321 + 20 * i), 1u << 0) << i;  // nibble 0's entry
    EXPECT_EQ(ld32(b->arena + 3321 + 20 * i + 4), (3321 + 20 * (i + 1)) | kSmallNode | kTrieLink)
        << i;
  }
  const uint32_t deepest = 3321 + 20 * 6;
  EXPECT_EQ(ld32(b->arena + deepest), (1u << 1) | (1u << 2));
  EXPECT_EQ(ld32(b->arena + deepest + 4), 3269u);  // the old leaf moved down
  EXPECT_EQ(ld32(b->arena + deepest + 8), 3461u);
  L1Item *leaf2 = arenaAt<L1Item>(b, 3461);
  EXPECT_EQ(L1keyOff(leaf2), 3317u);
  EXPECT_EQ(L1head(leaf2), 3477u);
  EXPECT_EQ(bytesAt(b, 3477 + 26, 2), std::string("x", 2));
  EXPECT_EQ(b->arenaTop, 3505u);

  // A present key: only the cell; the leaf keeps its key bytes, and the
  // cell gets the list's next seq.
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(1), "again"), IX_OK);
  EXPECT_EQ(L2next(cell1), 3505u);
  EXPECT_EQ(bytesAt(b, 3505 + 26, 6), std::string("again", 6));
  EXPECT_EQ(L2seq(arenaAt<L2Item>(b, 3505)), 1u);
  EXPECT_EQ(L1seqNext(leaf1), 2u);
  EXPECT_EQ(L1keyOff(leaf1), 3265u);
  EXPECT_EQ(b->arenaTop, 3537u);

  // Nothing of this touched the 16-byte records or the transaction table.
  EXPECT_EQ(b->freeRecords[recordClass(16)], 1u);
  EXPECT_EQ(b->freeRecordCount[recordClass(16)], 200u);
  EXPECT_EQ(b->txHead, nullptr);
}

TEST(RecordArena, InsertOfAStringKeyCopiesItsCharactersAndNul) {
  ScopedIndex ix(KEY_STRING);
  IndexBlock *b = ix.b;
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("ab"), "p"), IX_OK);
  EXPECT_EQ(bytesAt(b, 3265, 3), std::string("ab", 3));  // in a 4-byte record
  EXPECT_EQ(ld32(b->root->bytes + 4 * 6), 3269u);  // 'a' = 0x61, first nibble 6
  EXPECT_EQ(L1keyOff(arenaAt<L1Item>(b, 3269)), 3265u);
  EXPECT_EQ(L1head(arenaAt<L1Item>(b, 3269)), 3285u);
  EXPECT_EQ(bytesAt(b, 3285 + 26, 2), std::string("p", 2));
  EXPECT_EQ(b->arenaTop, 3313u);
}

TEST(RecordArena, InsertWithinTransactionLogsInSixteenByteRecordsAndPinsTheLeaf) {
  ScopedIndex ix(KEY_INT32);
  IndexBlock *b = ix.b;
  TxnHandle *t = begin();
  EXPECT_EQ(ins(ix.h, t, int32Key(7), "p"), IX_OK);
  // key 3265, leaf 3269, cell 3285, then the op (1) and the entry (bumped,
  // 20 bytes); the link is in the transaction's handle.
  L1Item *leaf = arenaAt<L1Item>(b, 3269);
  L2Item *cell = arenaAt<L2Item>(b, 3285);
  EXPECT_EQ(L1head(leaf), 3285u);
  EXPECT_EQ(L1pins(leaf), 1u);
  EXPECT_EQ(L2creator(cell), t->tid);
  EXPECT_EQ(L2readStamp(cell), t->tid);
  WriteOp *op1 = arenaAt<WriteOp>(b, 1);
  EXPECT_EQ(OPnext(op1), 0u);
  EXPECT_EQ(OPkind(op1), static_cast<uint32_t>(OP_INSERT));
  EXPECT_EQ(OPleafOff(op1), 3269u);  // the key's leaf
  EXPECT_EQ(OPcellOff(op1), 3285u);  // the cell it listed
  EXPECT_EQ(arenaOff(b, b->txHead), 3313u);
  EXPECT_EQ(TXops(b, b->txHead), op1);
  EXPECT_EQ(TXnext(b->txHead), 0u);
  EXPECT_EQ(TXtid(b->txHead), t->tid);
  ASSERT_EQ(t->linkCount, 1u);
  EXPECT_EQ(t->links[0].index, b);
  EXPECT_EQ(b->arenaTop, 3333u);
  EXPECT_EQ(b->freeRecords[recordClass(16)], 17u);

  // A second write there adds only its cell and an op.
  EXPECT_EQ(ins(ix.h, t, int32Key(7), "q"), IX_OK);
  WriteOp *op2 = arenaAt<WriteOp>(b, 17);
  EXPECT_EQ(OPnext(op2), 1u);
  EXPECT_EQ(OPkind(op2), static_cast<uint32_t>(OP_INSERT));
  EXPECT_EQ(OPcellOff(op2), 3333u);
  EXPECT_EQ(OPleafOff(op2), 3269u);
  EXPECT_EQ(L1pins(leaf), 2u);
  EXPECT_EQ(bytesAt(b, 3333 + 26, 2), std::string("q", 2));
  EXPECT_EQ(TXops(b, b->txHead), op2);
  EXPECT_EQ(t->linkCount, 1u);
  EXPECT_EQ(b->arenaTop, 3361u);
  EXPECT_EQ(b->freeRecords[recordClass(16)], 33u);
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(listedPayloads(b, int32Key(7)), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(L1pins(leaf), 0u);
  // The log went back newest first: 1, 17, 33, 49, ...
  std::vector<ArenaOffset> free16;
  for (ArenaOffset at = b->freeRecords[recordClass(16)]; at && free16.size() < 4;
       at = ld32(b->arena + at))
    free16.push_back(at);
  EXPECT_EQ(free16, (std::vector<ArenaOffset>{1, 17, 33, 49}));
  EXPECT_EQ(b->freeRecords[recordClass(sizeof(TxEntry))], 3313u);
}

// The log names what was removed: the very cell that went (its payload
// longer here than the prefix the caller gave) and its leaf, which stays
// hooked with an empty list while the record pins it; nothing is copied.
TEST(RecordArena, RemovalWithinTransactionLogsTheRemovedCellAndPinsItsLeaf) {
  ScopedIndex ix(KEY_INT32);
  IndexBlock *b = ix.b;
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(7), "abcdef"), IX_OK);
  // key 3265, leaf 3269, cell 3285 (26 + 7 bytes in a 36-byte record).
  ASSERT_EQ(b->arenaTop, 3321u);
  TxnHandle *t = begin();
  EXPECT_EQ(del(ix.h, t, int32Key(7), "abc"), IX_OK);
  // Registration (entry 3321, and the link in the handle) and then the op
  // (1).
  EXPECT_EQ(arenaOff(b, b->txHead), 3321u);
  ASSERT_EQ(t->linkCount, 1u);
  EXPECT_EQ(t->links[0].index, b);
  std::vector<WriteOp *> log = logOf(b, t);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(arenaOff(b, log[0]), 1u);
  EXPECT_EQ(OPnext(log[0]), 0u);
  EXPECT_EQ(OPkind(log[0]), static_cast<uint32_t>(OP_DELETE));
  EXPECT_EQ(OPleafOff(log[0]), 3269u);
  EXPECT_EQ(OPcellOff(log[0]), 3285u);
  EXPECT_EQ(b->arenaTop, 3341u);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(7)), kMiss);
  // The emptied leaf stays while the record pins it.
  EXPECT_EQ(leafOf(b, int32Key(7)), arenaAt<L1Item>(b, 3269));
  EXPECT_EQ(L1head(arenaAt<L1Item>(b, 3269)), 0u);
  EXPECT_EQ(L1pins(arenaAt<L1Item>(b, 3269)), 1u);
  EXPECT_EQ(L2flags(arenaAt<L2Item>(b, 3285)), kCellUnlisted | kCellHeld);
  EXPECT_TRUE(ixbVerifyTrie(b));

  EXPECT_EQ(abortTransaction(t), IX_OK);
  std::vector<ListedCell> back = listedCells(b, int32Key(7));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].payload, "abcdef");
  EXPECT_EQ(arenaOff(b, back[0].at), 3285u);  // the same cell
  EXPECT_EQ(back[0].payloadOff, 3285u + 26);
  EXPECT_EQ(back[0].creator, 0u);
  EXPECT_EQ(L2flags(back[0].at), 0u);
  EXPECT_EQ(L1pins(arenaAt<L1Item>(b, 3269)), 0u);
}

TEST(RecordArena, WholeListRemovalLogsOneDeletePerPayloadInReplayOrder) {
  ScopedIndex ix(KEY_STRING);
  IndexBlock *b = ix.b;
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("k"), "a"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("k"), "bb"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("k"), "ccc"), IX_OK);
  TxnHandle *t = begin();
  EXPECT_EQ(ins(ix.h, t, stringKey("k"), "own"), IX_OK);
  EXPECT_EQ(ins(ix.h, t, stringKey("z"), "zz"), IX_OK);
  std::vector<ListedCell> before = listedCells(b, stringKey("k"));
  ASSERT_EQ(before.size(), 4u);
  std::vector<WriteOp *> inserts = logOf(b, t);
  ASSERT_EQ(inserts.size(), 2u);
  const ArenaOffset storedKey = L1keyOff(leafOf(b, stringKey("k")));

  L1Item *kLeaf = leafOf(b, stringKey("k"));
  EXPECT_EQ(del(ix.h, t, stringKey("k"), ""), IX_OK);
  // The emptied leaf stays, pinned by the records that name it.
  EXPECT_EQ(leafOf(b, stringKey("k")), kLeaf);
  EXPECT_TRUE(listedCells(b, stringKey("k")).empty());
  EXPECT_EQ(L1pins(kLeaf), 4u);
  EXPECT_EQ(L1keyOff(kLeaf), storedKey);
  // Newest first: the cells of ccc, bb, a (so that the abort links each
  // back at the list's head), then the older inserts. The transaction's own
  // payload gets no delete record: the undo of its insertion covers it.
  std::vector<WriteOp *> log = logOf(b, t);
  ASSERT_EQ(log.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(OPkind(log[i]), static_cast<uint32_t>(OP_DELETE)) << i;
    EXPECT_EQ(arenaAt<L2Item>(b, OPcellOff(log[i])), before[2 - i].at) << i;
    EXPECT_EQ(OPleafOff(log[i]), arenaOff(b, kLeaf)) << "the leaf, no copy of the key";
    EXPECT_EQ(L2flags(before[2 - i].at), kCellUnlisted | kCellHeld) << i;
  }
  EXPECT_EQ(log[3], inserts[0]);
  EXPECT_EQ(log[4], inserts[1]);

  EXPECT_EQ(abortTransaction(t), IX_OK);
  std::vector<ListedCell> after = listedCells(b, stringKey("k"));
  ASSERT_EQ(after.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i].at, before[i].at) << i;  // the very cells
    EXPECT_EQ(after[i].payload, before[i].payload) << i;
    EXPECT_EQ(after[i].payloadOff, before[i].payloadOff) << i;
    EXPECT_EQ(after[i].creator, 0u) << i;
  }
  EXPECT_EQ(leafOf(b, stringKey("z")), nullptr);
  EXPECT_TRUE(ixbVerifyTrie(b));
}

TEST(RecordArena, RemovingOwnInsertionLogsNothingMore) {
  ScopedIndex ix(KEY_INT64);
  IndexBlock *b = ix.b;
  EXPECT_EQ(ins(ix.h, nullptr, int64Key(5), "x"), IX_OK);
  TxnHandle *t = begin();
  EXPECT_EQ(ins(ix.h, t, int64Key(5), "p"), IX_OK);
  EXPECT_EQ(ins(ix.h, t, int64Key(6), "q"), IX_OK);
  const uint64_t top = b->arenaTop;
  const ArenaOffset free16 = b->freeRecords[recordClass(16)];
  EXPECT_EQ(del(ix.h, t, int64Key(5), "p"), IX_OK);
  EXPECT_EQ(del(ix.h, t, int64Key(6), ""), IX_OK);  // whole list, all its own
  EXPECT_EQ(b->arenaTop, top);
  EXPECT_EQ(b->freeRecords[recordClass(16)], free16);
  std::vector<WriteOp *> log = logOf(b, t);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(OPkind(log[0]), static_cast<uint32_t>(OP_INSERT));
  EXPECT_EQ(OPkind(log[1]), static_cast<uint32_t>(OP_INSERT));
  EXPECT_EQ(listedPayloads(b, int64Key(5)), std::vector<std::string>{"x"});
  // Key 6's leaf stays, empty, pinned by the insertion's record.
  ASSERT_NE(leafOf(b, int64Key(6)), nullptr);
  EXPECT_TRUE(listedCells(b, int64Key(6)).empty());
  EXPECT_EQ(L1pins(leafOf(b, int64Key(6))), 1u);
  EXPECT_EQ(b->limboCount, 0u);  // both cells are named by their creator's log

  // Insert, remove, abort: the index is as it was.
  EXPECT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(listedPayloads(b, int64Key(5)), std::vector<std::string>{"x"});
  EXPECT_EQ(leafOf(b, int64Key(6)), nullptr);
  EXPECT_EQ(got(ix.h, nullptr, int64Key(5)), "x");
}

// ---- refused calls: limits and NULL arguments ----------------------------------------------------

TEST(RecordRefusals, StringKeyOverTheLimitIsRefusedWithoutReadingPastTheKey) {
  ScopedIndex ix(KEY_STRING);
  const std::string k127(127, 'k');
  EXPECT_EQ(ins(ix.h, nullptr, stringKey(k127), "first"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, stringKey(k127), "second"), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, stringKey(k127)), "first");  // leaves a cursor
  const IndexHandle handle = *ix.h;
  const BlockSnapshot block = snapshotOf(ix.b);
  TxnHandle *t = begin();

  // A key with no NUL at all, ending its allocation: any read past its
  // bytes is an overflow under AddressSanitizer.
  Key *raw = static_cast<Key *>(malloc(sizeof(Key)));
  memset(raw, 'k', sizeof(Key));
  // 128 characters: the NUL only in the last byte; shares its first 127
  // characters with the stored key.
  const Key k128 = stringKey(std::string(128, 'k'));
  for (const Key *k : {static_cast<const Key *>(raw), &k128}) {
    for (TxnHandle *txn : {static_cast<TxnHandle *>(nullptr), t}) {
      EXPECT_EQ(insertRecord(ix.h, txn, k, "p"), IX_FAILURE);
      EXPECT_EQ(insertRecord(ix.h, txn, k, ""), IX_FAILURE);
    }
  }
  Record *r = static_cast<Record *>(malloc(sizeof(Record)));
  for (const Key *k : {static_cast<const Key *>(raw), &k128}) {
    for (TxnHandle *txn : {static_cast<TxnHandle *>(nullptr), t}) {
      for (const char *payload : {"", "first", "sec"}) {
        memcpy(&r->key, k, sizeof(Key));
        strcpy(r->payload, payload);
        EXPECT_EQ(get(ix.h, txn, r), IX_NOT_FOUND);
        EXPECT_STREQ(r->payload, payload);
        EXPECT_EQ(deleteRecord(ix.h, txn, r), IX_NOT_FOUND);
      }
    }
  }
  free(r);
  free(raw);

  EXPECT_TRUE(sameBlock(block, snapshotOf(ix.b))) << "a refused call allocated";
  EXPECT_TRUE(sameHandle(handle, *ix.h)) << "a refused get moved the scan";
  EXPECT_FALSE(isRegistered(ix.b, t));
  EXPECT_EQ(t->linkCount, 0u);
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(listedPayloads(ix.b, stringKey(k127)), (std::vector<std::string>{"first", "second"}));
}

TEST(RecordRefusals, PayloadOverTheLimitIsRefused) {
  ScopedIndex ix(KEY_INT32);
  const std::string p255(255, 'p'), p256(256, 'p');
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(1), p255), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), p255);
  const BlockSnapshot block = snapshotOf(ix.b);
  TxnHandle *t = begin();
  for (TxnHandle *txn : {static_cast<TxnHandle *>(nullptr), t}) {
    EXPECT_EQ(ins(ix.h, txn, int32Key(1), p256), IX_FAILURE);  // not IX_DUPLICATE
    EXPECT_EQ(ins(ix.h, txn, int32Key(2), p256), IX_FAILURE);
    EXPECT_EQ(ins(ix.h, txn, int32Key(2), std::string(1000, 'q')), IX_FAILURE);
  }
  // A record whose payload fills its 256 bytes without a NUL, ending its
  // allocation. Taken as a length in 8 bits it would be the empty payload,
  // which matches the stored one (and, within a transaction, every one).
  Record *r = static_cast<Record *>(malloc(sizeof(Record)));
  r->key = int32Key(1);
  memset(r->payload, 'p', sizeof r->payload);
  EXPECT_EQ(deleteRecord(ix.h, nullptr, r), IX_NOT_FOUND);
  EXPECT_EQ(deleteRecord(ix.h, t, r), IX_NOT_FOUND);
  free(r);

  EXPECT_TRUE(sameBlock(block, snapshotOf(ix.b)));
  EXPECT_FALSE(isRegistered(ix.b, t));
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(listedPayloads(ix.b, int32Key(1)), std::vector<std::string>{p255});
  EXPECT_EQ(leafOf(ix.b, int32Key(2)), nullptr);

  t = begin();
  EXPECT_EQ(del(ix.h, t, int32Key(1), p255), IX_OK);
  std::vector<WriteOp *> log = logOf(ix.b, t);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(std::string(L2payload(arenaAt<L2Item>(ix.b, OPcellOff(log[0]))), 256),
            p255 + '\0');
  EXPECT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), p255);
}

TEST(RecordRefusals, NullArgumentsGetTheirCodesAndChangeNothing) {
  ScopedIndex ix(KEY_INT32);
  const Key k = int32Key(1);
  EXPECT_EQ(ins(ix.h, nullptr, k, "a"), IX_OK);
  EXPECT_EQ(ins(ix.h, nullptr, k, "b"), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, k), "a");
  Record r = record(k, "a");
  TxnHandle *t = begin();
  const IndexHandle handle = *ix.h;
  const BlockSnapshot block = snapshotOf(ix.b);

  for (TxnHandle *txn : {static_cast<TxnHandle *>(nullptr), t}) {
    EXPECT_EQ(insertRecord(nullptr, txn, &k, "c"), IX_NO_INDEX);
    EXPECT_EQ(get(nullptr, txn, &r), IX_NO_INDEX);
    EXPECT_EQ(deleteRecord(nullptr, txn, &r), IX_NO_INDEX);
    EXPECT_EQ(insertRecord(nullptr, txn, nullptr, nullptr), IX_NO_INDEX);
    EXPECT_EQ(get(nullptr, txn, nullptr), IX_NO_INDEX);
    EXPECT_EQ(deleteRecord(nullptr, txn, nullptr), IX_NO_INDEX);
    EXPECT_EQ(insertRecord(ix.h, txn, nullptr, "c"), IX_FAILURE);
    EXPECT_EQ(insertRecord(ix.h, txn, &k, nullptr), IX_FAILURE);
    EXPECT_EQ(insertRecord(ix.h, txn, nullptr, nullptr), IX_FAILURE);
    EXPECT_EQ(get(ix.h, txn, nullptr), IX_FAILURE);
    EXPECT_EQ(deleteRecord(ix.h, txn, nullptr), IX_FAILURE);
  }
  EXPECT_EQ(beginTransaction(nullptr), IX_FAILURE);

  EXPECT_TRUE(sameBlock(block, snapshotOf(ix.b)));
  EXPECT_TRUE(sameHandle(handle, *ix.h));
  EXPECT_FALSE(isRegistered(ix.b, t));
  EXPECT_EQ(listedPayloads(ix.b, k), (std::vector<std::string>{"a", "b"}));
  // Nor was a number drawn: the next transaction follows t directly (no
  // other thread draws numbers in this program).
  TxnHandle *next = begin();
  EXPECT_EQ(next->tid, t->tid + 1);
  EXPECT_EQ(commitTransaction(next), IX_OK);
  EXPECT_EQ(commitTransaction(t), IX_OK);
}

// A refused call returns before it takes the index lock: with the lock held
// here, every refusal still answers. (The wait only bounds a failure; a
// passing run never waits.)
TEST(RecordRefusals, RefusedCallsTakeNoIndexLock) {
  ScopedIndex ix(KEY_STRING);
  EXPECT_EQ(ins(ix.h, nullptr, stringKey("k"), "p"), IX_OK);
  TxnHandle *t = begin();
  const Key k = stringKey("k");
  const Key k128 = stringKey(std::string(128, 'k'));
  const std::string p256(256, 'p');
  Record longKey = record(k128, "p");
  Record longPayload = record(k, "");
  memset(longPayload.payload, 'p', sizeof longPayload.payload);

  const std::vector<std::function<int32_t()>> refusals = {
      [&] { return insertRecord(ix.h, nullptr, &k, nullptr); },
      [&] { return insertRecord(ix.h, t, &k, nullptr); },
      [&] { return insertRecord(ix.h, t, nullptr, "p"); },
      [&] { return insertRecord(ix.h, nullptr, &k128, "p"); },
      [&] { return insertRecord(ix.h, t, &k128, "p"); },
      [&] { return insertRecord(ix.h, nullptr, &k, p256.c_str()); },
      [&] { return insertRecord(ix.h, t, &k, p256.c_str()); },
      [&] { return get(ix.h, nullptr, nullptr); },
      [&] { return get(ix.h, t, &longKey); },
      [&] { return get(ix.h, nullptr, &longKey); },
      [&] { return deleteRecord(ix.h, t, nullptr); },
      [&] { return deleteRecord(ix.h, t, &longKey); },
      [&] { return deleteRecord(ix.h, nullptr, &longKey); },
      [&] { return deleteRecord(ix.h, t, &longPayload); },
      [&] { return deleteRecord(ix.h, nullptr, &longPayload); },
  };
  const std::vector<int32_t> expected = {
      IX_FAILURE,   IX_FAILURE,   IX_FAILURE,   IX_FAILURE,   IX_FAILURE,
      IX_FAILURE,   IX_FAILURE,   IX_FAILURE,   IX_NOT_FOUND, IX_NOT_FOUND,
      IX_FAILURE,   IX_NOT_FOUND, IX_NOT_FOUND, IX_NOT_FOUND, IX_NOT_FOUND,
  };
  ASSERT_EQ(refusals.size(), expected.size());

  const BlockSnapshot block = snapshotOf(ix.b);
  pthread_mutex_lock(&ix.b->lock);
  std::future<std::vector<int32_t>> answers =
      std::async(std::launch::async, [&refusals] {
        std::vector<int32_t> rcs;
        for (const auto &call : refusals) rcs.push_back(call());
        return rcs;
      });
  const bool answered =
      answers.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  pthread_mutex_unlock(&ix.b->lock);
  EXPECT_TRUE(answered) << "a refused call waited for the index lock";
  EXPECT_EQ(answers.get(), expected);

  EXPECT_TRUE(sameBlock(block, snapshotOf(ix.b)));
  EXPECT_FALSE(isRegistered(ix.b, t));
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(listedPayloads(ix.b, k), std::vector<std::string>{"p"});
}

}  // namespace
