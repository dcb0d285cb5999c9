// SPDX-License-Identifier: MIT
// The exact state of a new index block, and the free-list primitives.
#include <gtest/gtest.h>

#include "IndexStore.h"

namespace {

IndexBlock *openBlock(const char *name, int32_t keyType, IndexHandle **h) {
  EXPECT_EQ(create(keyType, name), IX_OK);
  EXPECT_EQ(openIndex(name, h), IX_OK);
  return (*h)->index;
}

TEST(IndexStore, NewBlockHasTwoHundredChainedCellsAndRootAt3201) {
  IndexHandle *h = nullptr;
  IndexBlock *b = openBlock("store-new", KEY_INT64, &h);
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
  EXPECT_EQ(closeIndex(h), IX_OK);
  EXPECT_EQ(drop("store-new"), IX_OK);
}

TEST(IndexStore, OffsetZeroIsNoneBothWays) {
  IndexHandle *h = nullptr;
  IndexBlock *b = openBlock("store-off", KEY_INT32, &h);
  EXPECT_EQ(arenaPtr(b, 0), nullptr);
  EXPECT_EQ(arenaOff(b, nullptr), 0u);
  EXPECT_EQ(arenaPtr(b, 3201), reinterpret_cast<unsigned char *>(b->root));
  closeIndex(h);
  drop("store-off");
}

TEST(IndexStore, WriteOpCellsComeFromTheChainInOrderThenFromTheBumpArea) {
  IndexHandle *h = nullptr;
  IndexBlock *b = openBlock("store-cells", KEY_INT32, &h);
  for (uint32_t k = 0; k < 200; ++k)
    EXPECT_EQ(arenaOff(b, takeWriteOpCell(b)), 1 + 16 * k);
  EXPECT_EQ(b->freeCells, 0u);
  uint64_t top = b->arenaTop;
  EXPECT_EQ(arenaOff(b, takeWriteOpCell(b)), top);
  EXPECT_EQ(b->arenaTop, top + 16);
  closeIndex(h);
  drop("store-cells");
}

TEST(IndexStore, GivingBackALogSplicesItAheadOfTheFreeChain) {
  IndexHandle *h = nullptr;
  IndexBlock *b = openBlock("store-splice", KEY_INT32, &h);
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
  closeIndex(h);
  drop("store-splice");
}

TEST(IndexStore, EntriesAndLinksAreRecycledLastInFirstOut) {
  IndexHandle *h = nullptr;
  IndexBlock *b = openBlock("store-lifo", KEY_INT32, &h);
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
  closeIndex(h);
  drop("store-lifo");
}

}  // namespace
