// SPDX-License-Identifier: MIT
// The exact state of a new index block, and the free-list primitives.
#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

TEST(IndexStore, NewBlockHasTwoHundredChainedCellsAndRootAt3201) {
  ScopedIndex ix(KEY_INT64, "store-new");
  IndexBlock *b = ix.b;
  EXPECT_EQ(b->freeCells, 1u);
  EXPECT_EQ(b->freeLinks, nullptr);
  EXPECT_EQ(b->freeTxEntries, nullptr);
  EXPECT_EQ(b->txHead, nullptr);
  EXPECT_EQ(b->zeroKeyItem, nullptr);
  EXPECT_EQ(b->keyType, KEY_INT64);
  EXPECT_STREQ(b->name, "store-new");
  EXPECT_EQ(b->arenaTop, 3265u);
  EXPECT_EQ(arenaOff(b, b->root), 3201u);
  for (int s = 0; s < 64; ++s) EXPECT_EQ(b->root->bytes[s], 0) << s;

  uint32_t visited = 0, last = 0;
  for (ArenaOffset c = b->freeCells; c; c = ld32(b->arena + c)) {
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

TEST(IndexStore, WriteOpCellsComeFromTheChainInOrderThenFromTheBumpArea) {
  ScopedIndex ix(KEY_INT32, "store-cells");
  IndexBlock *b = ix.b;
  for (uint32_t k = 0; k < 200; ++k)
    EXPECT_EQ(arenaOff(b, takeWriteOpCell(b)), 1 + 16 * k);
  EXPECT_EQ(b->freeCells, 0u);
  uint64_t top = b->arenaTop;
  EXPECT_EQ(arenaOff(b, takeWriteOpCell(b)), top);
  EXPECT_EQ(b->arenaTop, top + 16);
}

TEST(IndexStore, GivingBackALogSplicesItAheadOfTheFreeChain) {
  ScopedIndex ix(KEY_INT32, "store-splice");
  IndexBlock *b = ix.b;
  // A log of three ops P (newest) -> Q -> R, as the write log chains them.
  WriteOp *r = takeWriteOpCell(b), *q = takeWriteOpCell(b), *p = takeWriteOpCell(b);
  st32(r->bytes, 0);
  st32(q->bytes, arenaOff(b, r));
  st32(p->bytes, arenaOff(b, q));
  ArenaOffset before = b->freeCells;
  giveBackWriteOps(b, p);
  EXPECT_EQ(b->freeCells, arenaOff(b, p));
  EXPECT_EQ(OPnext(p), arenaOff(b, q));
  EXPECT_EQ(OPnext(q), arenaOff(b, r));
  EXPECT_EQ(OPnext(r), before);
  EXPECT_EQ(takeWriteOpCell(b), p);  // last in, first out
}

TEST(IndexStore, EntriesAndLinksAreRecycledLastInFirstOut) {
  ScopedIndex ix(KEY_INT32, "store-lifo");
  IndexBlock *b = ix.b;
  TxEntry *e1 = takeTxEntry(b), *e2 = takeTxEntry(b);
  IxTxLink *l1 = takeIxTxLink(b), *l2 = takeIxTxLink(b);
  giveBackTxEntry(b, e1);
  giveBackTxEntry(b, e2);
  giveBackIxTxLink(b, l1);
  giveBackIxTxLink(b, l2);
  uint64_t top = b->arenaTop;
  EXPECT_EQ(takeTxEntry(b), e2);
  EXPECT_EQ(takeTxEntry(b), e1);
  EXPECT_EQ(b->freeTxEntries, nullptr);
  EXPECT_EQ(takeIxTxLink(b), l2);
  EXPECT_EQ(takeIxTxLink(b), l1);
  EXPECT_EQ(b->freeLinks, nullptr);
  EXPECT_EQ(b->arenaTop, top);
}

}  // namespace
