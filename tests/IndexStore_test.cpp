// SPDX-License-Identifier: MIT
// The exact state of a new index block, the pools (record classes, trie
// nodes, leaves) and the count of what a call will bump (ArenaDemand).
#include <gtest/gtest.h>

#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

constexpr uint32_t kSixteen = 3;  // the class of 16-byte records

TEST(IndexStore, NewBlockHasTwoHundredFreeSixteenByteRecordsAndRootAt3201) {
  ScopedIndex ix(KEY_INT64, "store-new");
  IndexBlock *b = ix.b;
  ASSERT_EQ(recordClass(16), kSixteen);
  EXPECT_EQ(b->txHead, nullptr);
  EXPECT_EQ(b->zeroKeyItem, nullptr);
  EXPECT_EQ(b->keyType, KEY_INT64);
  EXPECT_STREQ(b->name, "store-new");
  EXPECT_EQ(b->arenaTop, 3265u);
  EXPECT_EQ(kFreeCellsEnd, 3201u);
  EXPECT_EQ(arenaOff(b, b->root), 3201u);
  for (int s = 0; s < 64; ++s) EXPECT_EQ(b->root->bytes[s], 0) << s;

  // Only the 16-byte class holds records; the trie pool and the limbo are
  // empty.
  for (uint32_t c = 0; c < kRecordClasses; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(b->freeRecords[c], c == kSixteen ? 1u : 0u);
    EXPECT_EQ(b->freeRecordCount[c], c == kSixteen ? 200u : 0u);
  }
  EXPECT_EQ(b->freeBytes, 3200u);
  EXPECT_EQ(b->freeNodes, 0u);
  EXPECT_EQ(b->freeNodeCount, 0u);
  EXPECT_EQ(b->freeLeaves, 0u);
  EXPECT_EQ(b->freeLeafCount, 0u);
  EXPECT_EQ(b->limboHead, 0u);
  EXPECT_EQ(b->limboCount, 0u);
  EXPECT_EQ(b->limboKept, 0u);

  uint32_t visited = 0, last = 0;
  for (ArenaOffset c = b->freeRecords[kSixteen]; c && visited <= 200; c = ld32(b->arena + c)) {
    EXPECT_EQ(c, 1 + 16 * visited);
    last = c;
    ++visited;
  }
  EXPECT_EQ(visited, 200u);
  EXPECT_EQ(last, 3185u);
}

TEST(IndexStore, OffsetZeroIsNoneBothWays) {
  ScopedIndex ix(KEY_INT32, "store-off");
  IndexBlock *b = ix.b;
  EXPECT_EQ(arenaPtr(b, 0), nullptr);
  EXPECT_EQ(arenaOff(b, nullptr), 0u);
  EXPECT_EQ(arenaPtr(b, 3201), reinterpret_cast<unsigned char *>(b->root));
}

// A node map's count decides which entry of a small node a nibble reads:
// every 16-bit map, against a bit-by-bit count.
TEST(IndexStore, MapCountIsTheNumberOfSetBitsOfEverySixteenBitMap) {
  for (uint32_t map = 0; map <= 0xFFFFu; ++map) {
    uint32_t bits = 0;
    for (uint32_t m = map; m != 0; m >>= 1) bits += m & 1u;
    ASSERT_EQ(popcount16(map), bits) << map;
  }
}

// Every length a payload copy takes, at every alignment of both ends:
// exactly the n bytes, and nothing on either side of them.
TEST(IndexStore, SmallCopiesMoveExactlyTheirBytes) {
  unsigned char from[128], to[128];
  for (uint32_t i = 0; i < sizeof from; ++i) from[i] = static_cast<unsigned char>(i * 7 + 1);
  for (uint32_t n = 0; n <= 40; ++n)
    for (uint32_t at = 0; at < 8; ++at) {
      memset(to, 0xEE, sizeof to);
      copySmallBytes(to + at, from + (at * 3) % 8, n);
      for (uint32_t i = 0; i < sizeof to; ++i) {
        const bool inside = i >= at && i < at + n;
        ASSERT_EQ(to[i], inside ? from[(at * 3) % 8 + i - at] : 0xEE) << "n " << n << " at " << at << " byte " << i;
      }
    }
}

TEST(IndexStore, RecordSizesRoundUpToFourByteClasses) {
  const struct {
    uint32_t bytes, cls, classBytes;
  } rows[] = {
      {1, 0, 4},   {4, 0, 4},   {5, 1, 8},   {8, 1, 8},    {13, 3, 16},
      {16, 3, 16}, {20, 4, 20}, {27, 6, 28}, {28, 6, 28},  {29, 7, 32},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(recordClass(r.bytes), r.cls);
    EXPECT_EQ(classBytes(recordClass(r.bytes)), r.classBytes);
  }
  // The largest cell has a class of its own, the last one.
  EXPECT_EQ(recordClass(L2CellBytes(VARNAK_MAX_PAYLOAD)), kRecordClasses - 1);
  EXPECT_EQ(sizeof(WriteOp), 16u);
  EXPECT_EQ(sizeof(TxEntry), 20u);
}

TEST(IndexStore, SixteenByteTakesUseTheInitialRecordsInOrderThenTheBumpArea) {
  ScopedIndex ix(KEY_INT32, "store-cells");
  IndexBlock *b = ix.b;
  IndexLock held(b);
  // Write-log records and 13..16-byte key copies share the class.
  for (uint32_t k = 0; k < 200; ++k) {
    unsigned char *p = k % 2 == 0 ? reinterpret_cast<unsigned char *>(takeWriteOp(b))
                                  : takeRecord(b, 13);
    EXPECT_EQ(arenaOff(b, p), 1 + 16 * k);
    EXPECT_EQ(b->freeRecordCount[kSixteen], 199 - k);
  }
  EXPECT_EQ(b->freeRecords[kSixteen], 0u);
  EXPECT_EQ(b->freeBytes, 0u);
  uint64_t top = b->arenaTop;
  EXPECT_EQ(arenaOff(b, takeWriteOp(b)), top);
  EXPECT_EQ(b->arenaTop, top + 16);
  // A 13-byte record bumps its class's 16 bytes.
  EXPECT_EQ(arenaOff(b, takeRecord(b, 13)), top + 16);
  EXPECT_EQ(b->arenaTop, top + 32);
}

// A record given back is the one the next take of its class returns, and
// only of its class; counts and freeBytes follow.
TEST(IndexStore, GivenBackRecordIsTheNextTakeOfItsClassOnly) {
  ScopedIndex ix(KEY_INT32, "store-lifo");
  IndexBlock *b = ix.b;
  IndexLock held(b);
  for (uint32_t bytes : {4u, 8u, 20u, 27u, 157u, kLargestRecord}) {
    SCOPED_TRACE(bytes);
    const uint32_t cls = recordClass(bytes);
    unsigned char *p = takeRecord(b, bytes), *q = takeRecord(b, bytes);
    ASSERT_NE(p, q);
    const uint64_t free0 = b->freeBytes;
    const uint32_t count0 = b->freeRecordCount[cls];
    giveBackRecord(b, p, bytes);
    giveBackRecord(b, q, bytes);
    EXPECT_EQ(b->freeRecords[cls], arenaOff(b, q));
    EXPECT_EQ(b->freeRecordCount[cls], count0 + 2);
    EXPECT_EQ(b->freeBytes, free0 + 2 * classBytes(cls));
    // A take of another class is not served from this list.
    unsigned char *o = takeRecord(b, bytes > 16 ? 16 : 20);
    EXPECT_NE(o, p);
    EXPECT_NE(o, q);
    EXPECT_EQ(b->freeRecordCount[cls], count0 + 2);
    // Last in, first out, also for a size that only rounds to the class.
    const uint64_t top = b->arenaTop;
    const uint64_t free1 = b->freeBytes;
    EXPECT_EQ(takeRecord(b, classBytes(cls)), q);
    EXPECT_EQ(takeRecord(b, bytes), p);
    EXPECT_EQ(b->arenaTop, top);
    EXPECT_EQ(b->freeRecordCount[cls], count0);
    EXPECT_EQ(b->freeBytes, free1 - 2 * classBytes(cls));
  }
  // The typed takes go through the same lists.
  TxEntry *e1 = takeTxEntry(b), *e2 = takeTxEntry(b);
  WriteOp *w1 = takeWriteOp(b);
  unsigned char *k1 = takeRecord(b, 14);
  giveBackTxEntry(b, e1);
  giveBackTxEntry(b, e2);
  giveBackRecord(b, k1, 14);
  giveBackWriteOp(b, w1);
  const uint64_t top = b->arenaTop;
  EXPECT_EQ(takeTxEntry(b), e2);
  EXPECT_EQ(takeTxEntry(b), e1);
  EXPECT_EQ(takeRecord(b, 15), w1->bytes);  // one class
  EXPECT_EQ(reinterpret_cast<unsigned char *>(takeWriteOp(b)), k1);
  EXPECT_EQ(b->arenaTop, top);
}

TEST(IndexStore, TrieNodesAndLeavesHaveTheirOwnPools) {
  ScopedIndex ix(KEY_INT32, "store-trie");
  IndexBlock *b = ix.b;
  IndexLock held(b);
  uint64_t top = b->arenaTop;
  IxbTrieItem *n1 = takeTrieNode(b), *n2 = takeTrieNode(b);
  EXPECT_EQ(arenaOff(b, n1), top);
  EXPECT_EQ(arenaOff(b, n2), top + 64);
  L1Item *f1 = takeLeafRecord(b);
  EXPECT_EQ(arenaOff(b, f1), top + 128);
  EXPECT_EQ(b->arenaTop, top + 144);

  memset(n2->bytes, 0xAB, sizeof n2->bytes);
  const uint64_t gen = b->nodeGen;
  const uint64_t free0 = b->freeBytes;
  giveBackTrieNode(b, n1);
  giveBackTrieNode(b, n2);
  giveBackLeafRecord(b, f1);
  EXPECT_EQ(b->nodeGen, gen + 2);  // a scan path may name a node that went
  EXPECT_EQ(b->freeNodeCount, 2u);
  EXPECT_EQ(b->freeLeafCount, 1u);
  EXPECT_EQ(b->freeBytes, free0 + 2 * 64 + 16);
  // No record class serves them, nor do they serve one.
  for (uint32_t c = 0; c < kRecordClasses; ++c) {
    EXPECT_NE(b->freeRecords[c], arenaOff(b, n2));
    EXPECT_NE(b->freeRecords[c], arenaOff(b, f1));
  }

  top = b->arenaTop;
  EXPECT_EQ(takeLeafRecord(b), f1);
  EXPECT_EQ(takeTrieNode(b), n2);  // last in, first out
  for (int s = 0; s < 64; ++s) EXPECT_EQ(n2->bytes[s], 0) << s;  // and zero-filled
  EXPECT_EQ(takeTrieNode(b), n1);
  EXPECT_EQ(b->freeNodes, 0u);
  EXPECT_EQ(b->freeLeaves, 0u);
  EXPECT_EQ(b->freeBytes, free0);
  EXPECT_EQ(b->arenaTop, top);
  EXPECT_EQ(arenaOff(b, takeTrieNode(b)), top);  // the pool empty: bumped
}

// The demand counts only the takes the free lists cannot serve.
TEST(IndexStore, DemandBumpsOnlyWhatTheFreeListsLack) {
  ScopedIndex ix(KEY_INT32, "store-demand");
  IndexBlock *b = ix.b;
  IndexLock held(b);
  {
    ArenaDemand d;
    d.addRecord(sizeof(WriteOp), 200);
    EXPECT_EQ(d.bumpBytes(b), 0u);
    d.addRecord(13);  // the same class: the 201st take
    EXPECT_EQ(d.bumpBytes(b), 16u);
    d.addRecord(sizeof(TxEntry));  // an empty class
    d.addRecord(L2CellBytes(3), 2);
    EXPECT_EQ(d.bumpBytes(b), 16u + 20 + 2 * 32);
    EXPECT_EQ(d.trieBumpBytes(b), 0u);
    EXPECT_TRUE(d.fits(b));
  }
  IxbTrieItem *n = takeTrieNode(b);
  L1Item *leaf = takeLeafRecord(b);
  giveBackTrieNode(b, n);
  giveBackLeafRecord(b, leaf);
  {
    ArenaDemand d;
    d.addNodes(3);
    d.addLeaf();
    EXPECT_EQ(d.trieBumpBytes(b), 2u * 64);  // one node and the leaf from the pool
    d.addLeaf();
    EXPECT_EQ(d.trieBumpBytes(b), 2u * 64 + 16);
    EXPECT_EQ(d.bumpBytes(b), 2u * 64 + 16);
  }
}

TEST(IndexStore, DemandFitsWithinTheArenaAndTrieRecordsWithinTheSlotsReach) {
  ScopedIndex ix(KEY_INT32, "store-fits");
  IndexBlock *b = ix.b;
  IndexLock held(b);
  // Bumped trie records must lie within a slot's reach wherever in the
  // call's bumped run they land.
  const uint64_t top = b->arenaTop;
  ArenaDemand records, trie;
  records.addRecord(kLargestRecord, 4);
  trie.addNodes(2);
  trie.addRecord(kLargestRecord, 4);
  const uint64_t recordRun = 4u * classBytes(recordClass(kLargestRecord));
  // In the arena as it is...
  b->arenaTop = b->arenaCap - recordRun;
  EXPECT_TRUE(records.fits(b));
  b->arenaTop += 1;
  EXPECT_FALSE(records.fits(b));
  EXPECT_TRUE(records.fits(b, true));
  // ... and in one grown to its largest size.
  b->arenaTop = kTrieReach - recordRun - 128;  // just room for both below the reach
  EXPECT_TRUE(records.fits(b, true));
  EXPECT_TRUE(trie.fits(b, true));
  b->arenaTop += 1;
  EXPECT_TRUE(records.fits(b, true));
  EXPECT_FALSE(trie.fits(b, true));
  b->arenaTop = kArenaSize - recordRun;
  EXPECT_TRUE(records.fits(b, true));
  b->arenaTop += 1;
  EXPECT_FALSE(records.fits(b, true));
  b->arenaTop = top;
}

}  // namespace
