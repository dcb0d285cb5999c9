// SPDX-License-Identifier: MIT
// A long list's ordered index on a full arena: the index is an accelerator,
// and an abort never fails, so an abort whose links back would need room to
// grow the index drops it instead, and the list is as it was.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

static_assert(kArenaSize == (uint64_t{1} << 24), "this file needs the small arena");

// Payloads of 41 characters: their cells take records of the index's node
// class (26 + 41 + 1 = 68 bytes), so filling the arena with them leaves no
// node record free either.
std::string filler(int i) {
  std::string p = "f" + std::to_string(i);
  p.resize(41, 'x');
  return p;
}

TEST(LongListOnAFullArena, AnAbortWithoutRoomDropsTheIndexAndRestoresTheList) {
  ScopedIndex ix(KEY_INT32);
  // Pairs that differ only in their last character: each pair shares a node
  // of its own, so that a removal collapses the pair's path and linking the
  // payload back needs nodes again.
  Strings payloads;
  for (int i = 0; i < 1000; ++i) {
    char text[16];
    snprintf(text, sizeof text, "q%04d", i);
    for (const char *last : {"a", "b"}) {
      payloads.push_back(std::string(text) + last);
      ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), payloads.back()), IX_OK);
    }
  }
  ASSERT_TRUE(L1isLongList(leafOf(ix.b, int32Key(1))));
  // The transaction removes payloads one by one: their entries leave the
  // index, whose nodes go back to the free list.
  TxnHandle *t = begin();
  for (size_t i = 0; i < payloads.size(); i += 14)
    ASSERT_EQ(del(ix.h, t, int32Key(1), payloads[i]), IX_OK);
  // Fill the arena until nothing more goes in: the freed node records are
  // taken again, and the bump area is used up.
  int n = 0;
  while (ins(ix.h, nullptr, int32Key(2 + n % 64), filler(n)) == IX_OK) ++n;
  ASSERT_GT(n, 1000);
  EXPECT_EQ(ixLastFailure(), IXF_INDEX_FULL);
  // The abort may take what room is left for the index's nodes, and no
  // more: the rest of its links back find none and drop the index.
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_LE(ix.b->arenaTop, kArenaSize);
  // Every payload is back, in its order, and the duplicate rule still holds
  // (by a walk of the list, or by an index rebuilt when it fits).
  EXPECT_EQ(listedPayloads(ix.b, int32Key(1)), payloads);
  EXPECT_FALSE(L1isLongList(leafOf(ix.b, int32Key(1))));
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(1), "q0014"), IX_DUPLICATE);  // its a was linked back
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(1), "q0999b"), IX_DUPLICATE);
}

}  // namespace
