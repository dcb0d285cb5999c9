// SPDX-License-Identifier: MIT
// The shared test support does what the other tests rely on: the block
// snapshot and the handle comparison notice a change of any part of what
// they cover, and the builders never cut what they are given.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// Each change is made by calling its function and undone by calling it again.
struct Change {
  // Printed by SCOPED_TRACE when a check fails, so the log names the part that went unnoticed.
  const char *what;
  // Has to be its own inverse, as an XOR with a fixed value or a swap with a local is: the second
  // call must leave the block exactly as it was.
  std::function<void()> toggle;
};

TEST(BlockSnapshot, NoticesAChangeOfEveryPartOfTheBlock) {
  ScopedIndex ix(KEY_INT32);
  IndexBlock *b = ix.b;
  // Keys 1 and 2 share the root's slot 0, so that the trie has nodes below
  // the root; key 1 lists two payloads; t is registered with a log.
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "a"), IX_OK);
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "b"), IX_OK);
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(2), "c"), IX_OK);
  TxnHandle *t = begin();
  // Gives the block a registered transaction with a record in its log, which the "txHead" and "a
  // transaction's log" changes need.
  ASSERT_EQ(ins(ix.h, t, int32Key(3), "d"), IX_OK);
  const std::vector<ListedCell> one = listedCells(b, int32Key(1));
  ASSERT_EQ(one.size(), 2u);
  L1Item *leafOne = leafOf(b, int32Key(1)), *leafTwo = leafOf(b, int32Key(2));
  ASSERT_TRUE(leafOne && leafTwo);
  // A slot is four bytes: with kTrieLink set it leads to a child node, otherwise it holds a leaf's
  // offset. Keys 1 and 2 start with the same zero nibbles, so slot 0 must be a link here.
  const uint32_t rootSlot0 = ld32(b->root->bytes);
  ASSERT_NE(rootSlot0 & kTrieLink, 0u);
  const TrieNode child = ixbNodeAt(b->arena, ixbLinkRef(static_cast<int32_t>(rootSlot0)));
  unsigned char *slotOfTwo = nullptr;
  // The keys share their first seven nibbles, so there is one link to follow per level until they
  // part. A node with neither the leaf nor a link fails the assertion instead of looping on.
  for (TrieNode n = child; !slotOfTwo;) {  // down to the node holding key 2's leaf
    unsigned char *hit = nullptr;
    for (uint32_t s = 0; s < 16; ++s) {
      unsigned char *slot = ixbNodeSlot(n, s);
      if (!slot) continue;
      const uint32_t v = ld32(slot);
      if (v == arenaOff(b, leafTwo)) slotOfTwo = slot;
      if (v & kTrieLink) hit = slot;
    }
    if (!slotOfTwo) {
      ASSERT_NE(hit, nullptr);
      n = ixbNodeAt(b->arena, ixbLinkRef(static_cast<int32_t>(ld32(hit))));
    }
  }

  // Partners for the swaps below. Each local takes the block's value on the first toggle and hands
  // it back on the second, so they must outlive the loop over the changes.
  TxEntry *noEntry = nullptr;
  IxbTrieItem *otherRoot = reinterpret_cast<IxbTrieItem *>(child.bytes);
  L1Item *zeroKey = leafOne;
  uint32_t readStamp = 99, creator = 77;
  WriteOp *noOps = nullptr;
  // The XORs with offsets turn a value into 0 and back. If cell 0's next is cell 1's offset, the
  // first toggle ends the list there and the second links it again. Root slot 9, at byte 36,
  // starts empty because the keys begin with nibble 0: it becomes key 2's leaf, then 0 again.
  const Change changes[] = {
      {"txHead", [&] { std::swap(b->txHead, noEntry); }},
      {"keyType", [&] { b->keyType ^= 1; }},
      {"root", [&] { std::swap(b->root, otherRoot); }},
      {"zeroKeyItem", [&] { std::swap(b->zeroKeyItem, zeroKey); }},
      {"name", [&] { b->name[0] ^= 1; }},
      {"a record class's free list", [&] { b->freeRecords[3] ^= 16; }},
      {"a record class's count", [&] { b->freeRecordCount[recordClass(sizeof(WriteOp))] ^= 1; }},
      {"the free nodes", [&] { b->freeNodes ^= 64; }},
      {"the free small nodes", [&] { b->freeSmallNodeCount ^= 1; }},
      {"the free leaves", [&] { b->freeLeafCount ^= 1; }},
      {"the limbo", [&] { b->limboCount ^= 1; }},
      {"freeBytes", [&] { b->freeBytes ^= 1; }},
      {"arenaTop", [&] { b->arenaTop ^= 1; }},
      {"nodeGen", [&] { b->nodeGen ^= 1; }},
      {"a transaction's log",
       [&] {
         WriteOp *ops = TXops(b, b->txHead);
         TXsetOpsOff(b->txHead, arenaOff(b, noOps));
         noOps = ops;
       }},
      {"a cell's read stamp",
       [&] {
         // The old stamp is read before it is overwritten; otherwise the second toggle could not
         // restore it.
         uint32_t v = L2readStamp(one[1].at);
         L2setReadStamp(one[1].at, readStamp);
         readStamp = v;
       }},
      {"a cell's creator",
       [&] {
         uint32_t v = L2creator(one[1].at);
         L2setCreator(one[1].at, creator);
         creator = v;
       }},
      {"a cell unlinked",
       [&] { L2setNext(one[0].at, L2next(one[0].at) ^ arenaOff(b, one[1].at)); }},
      {"a payload's bytes", [&] { *arenaPtr(b, one[0].payloadOff) ^= 1; }},
      {"a key's bytes", [&] { arenaPtr(b, L1keyOff(leafOne))[3] ^= 1; }},
      {"a cell's flags", [&] { L2setFlags(one[1].at, L2flags(one[1].at) ^ kCellHeld); }},
      {"a leaf's pins", [&] { L1setPins(leafOne, L1pins(leafOne) ^ 1); }},
      {"a leaf's next seq", [&] { L1setSeqNext(leafOne, L1seqNext(leafOne) ^ 1); }},
      {"a leaf unhooked", [&] { st32(slotOfTwo, ld32(slotOfTwo) ^ arenaOff(b, leafTwo)); }},
      {"a leaf in the slot of another nibble",
       [&] { st32(b->root->bytes + 4 * 9, ld32(slotOfTwo) ^ ld32(b->root->bytes + 4 * 9)); }},
  };

  const BlockSnapshot before = snapshotOf(b);
  ASSERT_TRUE(before.trieSound);
  // Without a change two snapshots must be equal, or the EXPECT_FALSE checks below would prove
  // nothing.
  ASSERT_TRUE(sameBlock(before, snapshotOf(b)));
  for (const Change &c : changes) {
    SCOPED_TRACE(c.what);
    c.toggle();
    EXPECT_FALSE(sameBlock(before, snapshotOf(b)));
    c.toggle();
    // Shows that the change was fully undone, so the next one is tested alone against the same
    // snapshot.
    EXPECT_TRUE(sameBlock(before, snapshotOf(b)));
  }
  // Must follow the loop: the abort works from the log and cells that the toggles altered and
  // restored.
  EXPECT_EQ(abortTransaction(t), IX_OK);
}

TEST(HandleComparison, NoticesAChangeOfEveryPartOfTheScanPosition) {
  ScopedIndex ix(KEY_INT32);
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "a"), IX_OK);
  // Moves the scan onto the pair, so the handle compared below holds a position rather than its
  // initial state.
  ASSERT_EQ(nextPair(ix.h), "1|a");
  const IndexHandle before = *ix.h;
  // The array changes hit high indexes on purpose: an int32 key takes 4 bytes of keyBuf, so a
  // comparison that stopped at keyLen would miss byte 128.
  const std::vector<std::pair<const char *, std::function<void(IndexHandle &)>>> changes = {
      {"index", [](IndexHandle &h) { h.index = nullptr; }},
      {"cursor", [](IndexHandle &h) { h.cursor = reinterpret_cast<L2Item *>(&h); }},
      {"keyBuf past the key", [](IndexHandle &h) { h.keyBuf[128] ^= 1; }},
      {"keyLen", [](IndexHandle &h) { h.keyLen ^= 1; }},
      {"scanState", [](IndexHandle &h) { h.scanState ^= 1; }},
      {"path: here", [](IndexHandle &h) { h.path.here.pos[kMaxTrieLevels - 1] ^= 1; }},
      {"path: hereValid", [](IndexHandle &h) { h.path.hereValid ^= 1; }},
      {"path: ring", [](IndexHandle &h) { h.path.ring[kScanRing - 1] ^= 1; }},
  };
  EXPECT_TRUE(sameHandle(before, *ix.h));
  for (const auto &c : changes) {
    // Each change gets a fresh copy, so nothing has to be undone and the live handle stays usable.
    IndexHandle changed = before;
    c.second(changed);
    EXPECT_FALSE(sameHandle(before, changed)) << c.first;
  }
}

TEST(KeyBuilders, WriteWhatTheyAreGivenAndNeverCut) {
  const Key k128 = stringKey(std::string(128, 'k'));
  // Read as a C string, so this also checks the terminator after the 128 characters.
  EXPECT_EQ(std::string(k128.value.stringValue), std::string(128, 'k'));
  const Key k129 = rawStringKey(std::string(129, 'k'));
  // All 129 bytes are key characters with no terminator among them, hence the explicit length.
  EXPECT_EQ(std::string(k129.value.stringValue, 129), std::string(129, 'k'));
  const Key shortKey = rawStringKey("ab");
  // The explicit length keeps the zero bytes, showing that the space after a short key is cleared.
  EXPECT_EQ(std::string(shortKey.value.stringValue, 4), std::string("ab\0\0", 4));
  EXPECT_EQ(shortKey.type, 0);

  const Record r255 = record(int32Key(-7), std::string(255, 'p'));
  EXPECT_EQ(r255.key.value.int32Value, -7);
  EXPECT_EQ(std::string(r255.payload), std::string(255, 'p'));
  const Record r256 = rawRecord(int32Key(7), std::string(256, 'p'));
  EXPECT_EQ(std::string(r256.payload, 256), std::string(256, 'p'));

  // One character past each builder's limit. The 129 that rawStringKey took above is already too
  // long for stringKey, which needs room for the terminator.
  EXPECT_DEATH(stringKey(std::string(129, 'k')), "does not fit");
  EXPECT_DEATH(rawStringKey(std::string(130, 'k')), "does not fit");
  EXPECT_DEATH(record(int32Key(1), std::string(256, 'p')), "does not fit");
  EXPECT_DEATH(rawRecord(int32Key(1), std::string(257, 'p')), "does not fit");
}

// orderBytes, the tests' own model of the key order, agrees with the bytes
// the library stores.
TEST(KeyBuilders, OrderBytesAreTheEncodingTheLibraryStores) {
  const std::vector<std::pair<int32_t, Key>> keys = {
      {KEY_INT32, int32Key(0)},         {KEY_INT32, int32Key(-1)},
      {KEY_INT32, int32Key(INT32_MIN)}, {KEY_INT32, int32Key(0x12345678)},
      {KEY_INT64, int64Key(INT64_MIN)}, {KEY_INT64, int64Key(0x0102030405060708)},
      {KEY_STRING, stringKey("")},      {KEY_STRING, stringKey("\xff" "a")},
      {KEY_STRING, stringKey(std::string(127, 'z'))},
  };
  for (const auto &k : keys) {
    // A key type belongs to the index, so each key gets an index of its own type, where it is the
    // sole entry.
    ScopedIndex ix(k.first);
    ASSERT_EQ(ins(ix.h, nullptr, k.second, "p"), IX_OK);
    L1Item *leaf = leafOf(ix.b, k.second);
    ASSERT_NE(leaf, nullptr);
    const unsigned char *stored = ixbLeafKey(ix.b, leaf);
    // Both sides are compared by length, not as C strings, since encodings may contain zero bytes:
    // int32 key 1 is stored as 00 00 00 01.
    EXPECT_EQ(orderBytes(k.first, k.second),
              std::string(reinterpret_cast<const char *>(stored),
                          ixbStoredKeyLength(k.first, stored)))
        << keyText(k.first, k.second);
  }
}

}  // namespace
