// SPDX-License-Identifier: MIT
// Space that comes back: refused insertions allocate nothing, records come
// back in place so that churn runs in bounded space, and compactIndex, the
// one call that copies an index, keeps every list, stamp and handle
// position while it rebuilds the arena in key order.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// Everything a host or a transaction could tell about an index: each key's
// cells in order with payload, creator and stamp.
struct CellImage {
  std::string key;
  std::string payload;
  TxNumber creator;
  TxNumber readStamp;
  bool operator==(const CellImage &o) const {
    return key == o.key && payload == o.payload && creator == o.creator &&
           readStamp == o.readStamp;
  }
};
std::ostream &operator<<(std::ostream &os, const CellImage &c) {
  return os << c.key << ":" << c.payload << " c" << c.creator << " s" << c.readStamp;
}

std::vector<CellImage> contents(IndexBlock *b) {
  std::vector<CellImage> out;
  IndexLock lock(b);
  for (L1Item *leaf = ixbSearchMinL1Item(b); leaf;) {
    const unsigned char *k = ixbLeafKey(b, leaf);
    uint8_t len = ixbStoredKeyLength(b->keyType, k);
    std::string key(reinterpret_cast<const char *>(k), len);
    for (L2Item *c = L2first(b, leaf->bytes); c; c = arenaAt<L2Item>(b, L2next(c)))
      out.push_back({key, std::string(L2payload(c), L2length(c)), L2creator(c),
                     L2readStamp(c)});
    leaf = ixbSearchNextL1Item(b, k, len);
  }
  return out;
}

class CompactionTest : public testing::Test {
 protected:
  IndexBlock *block() { return ix_.b; }
  int32_t put(int32_t key, const char *payload, TxnHandle *t = nullptr) {
    return ins(h_, t, int32Key(key), payload);
  }
  int32_t del(int32_t key, const char *payload, TxnHandle *t = nullptr) {
    return varnak_test::del(h_, t, int32Key(key), payload);
  }
  bool verified() { return snapshotOf(ix_.b).trieSound; }

  ScopedIndex ix_{KEY_INT32};
  IndexHandle *h_ = ix_.h;
  const char *kName = ix_.name();
};

// The bytes a record of n bytes takes: its size class's (IndexStore.h).
uint64_t recordBytes(uint64_t n) {
  return (n + kRecordQuantum - 1) / kRecordQuantum * kRecordQuantum;
}

TEST_F(CompactionTest, RefusedInsertionsAllocateNothing) {
  IndexBlock *b = block();
  ASSERT_EQ(put(1, "abc"), IX_OK);
  const BlockSnapshot before = snapshotOf(b);
  EXPECT_EQ(put(1, "ab"), IX_DUPLICATE);
  EXPECT_EQ(put(1, "abc"), IX_DUPLICATE);
  TxnHandle *t = begin();
  EXPECT_EQ(put(1, "", t), IX_DUPLICATE);  // and registers nothing
  EXPECT_EQ(b->txHead, nullptr);
  ASSERT_EQ(commitTransaction(t), IX_OK);
  std::string tooLong(VARNAK_MAX_PAYLOAD + 1, 'p');
  EXPECT_EQ(put(2, tooLong.c_str()), IX_FAILURE);
  EXPECT_TRUE(sameBlock(before, snapshotOf(b)));

  // An index of no valid key type keeps no payload copy either.
  ScopedIndex odd(3);
  const uint64_t oddTop = odd.b->arenaTop;
  EXPECT_EQ(ins(odd.h, nullptr, int32Key(1), "p"), IX_FAILURE);
  EXPECT_EQ(odd.b->arenaTop, oddTop);
}

TEST_F(CompactionTest, InsertionUnderAPresentKeyMakesNoKeyCopy) {
  ASSERT_EQ(put(7, "first"), IX_OK);
  uint64_t top = block()->arenaTop;
  ASSERT_EQ(put(7, "second"), IX_OK);
  // One cell, its payload inside it; a fresh index has free records of the
  // 16-byte class only, so the cell is bumped.
  EXPECT_EQ(block()->arenaTop, top + recordBytes(sizeof(L2Item) + sizeof("second")));
}

TEST_F(CompactionTest, CompactIndexAnswers) {
  EXPECT_EQ(compactIndex("no-such-index"), IX_NO_INDEX);
  EXPECT_EQ(compactIndex(nullptr), IX_NO_INDEX);
  EXPECT_EQ(compactIndex("sixteen-chars-xx"), IX_NO_INDEX);
  ASSERT_EQ(put(1, "a"), IX_OK);
  TxnHandle *t = begin();
  ASSERT_EQ(put(2, "b", t), IX_OK);
  ASSERT_EQ(del(1, "a"), IX_OK);  // something to give back
  const BlockSnapshot before = snapshotOf(block());
  EXPECT_EQ(compactIndex(kName), IX_FAILURE);  // a transaction is registered
  EXPECT_TRUE(sameBlock(before, snapshotOf(block())));
  ASSERT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(compactIndex(kName), IX_OK);
  EXPECT_EQ(compactIndex(kName), IX_OK);  // twice is as good as once
}

// A history of every kind leaves lists, stamps and creators; compaction keeps
// all of them, gives the rest back and lays the index out in key order.
TEST_F(CompactionTest, CompactionKeepsEveryListAndLaysKeysOutInOrder) {
  IndexBlock *b = block();
  for (int32_t k = 0; k < 2000; ++k) {
    int32_t key = (k * 7919) % 2000 - 1000;  // inserted out of key order
    ASSERT_EQ(put(key, ("v" + std::to_string(k)).c_str()), IX_OK);
    ASSERT_EQ(put(key, ("w" + std::to_string(k)).c_str()), IX_OK);
  }
  for (int32_t k = 0; k < 2000; k += 3) ASSERT_EQ(del(k - 1000, ""), IX_OK);
  TxnHandle *t = begin();
  for (int32_t k = 1; k < 2000; k += 3) del(k - 1000, "w", t);
  ASSERT_EQ(abortTransaction(t), IX_OK);
  t = begin();
  for (int32_t k = 2; k < 2000; k += 5) put(k - 1000, "x", t);
  ASSERT_EQ(commitTransaction(t), IX_OK);
  IndexHandle *scan = ix_.another();
  for (int n = 0; n < 500; ++n) nextPair(scan);  // stamps

  std::vector<CellImage> before = contents(b);
  uint64_t top = b->arenaTop;
  ASSERT_EQ(compactIndex(kName), IX_OK);
  EXPECT_EQ(contents(b), before);
  EXPECT_LT(b->arenaTop, top);
  EXPECT_EQ(b->freeBytes, 0u) << "free records survived the rebuild";
  EXPECT_TRUE(verified());
  // Key order is arena order, in two regions: the nodes and leaves, then
  // each key's bytes, cells and payloads.
  IndexLock lock(b);
  const unsigned char *lastLeaf = nullptr, *lastCell = nullptr;
  for (L1Item *leaf = ixbSearchMinL1Item(b); leaf;) {
    EXPECT_LT(lastLeaf, leaf->bytes);
    lastLeaf = leaf->bytes;
    const unsigned char *k = ixbLeafKey(b, leaf);
    EXPECT_LT(lastCell, k);
    for (L2Item *c = L2first(b, leaf->bytes); c; c = arenaAt<L2Item>(b, L2next(c))) {
      EXPECT_LT(k, c->bytes);
      lastCell = c->bytes;
    }
    leaf = ixbSearchNextL1Item(b, k, 4);
  }
  EXPECT_LT(lastLeaf, arenaPtr(b, L1keyOff(ixbSearchMinL1Item(b))));
}

// Whether every node under n (the root when `root`) is of the kind a
// compaction writes: the root full, any other small when it holds at most
// four entries. Adds each node's kind to the counts.
bool nodeKindsAsCompacted(IndexBlock *b, TrieNode n, bool root, int *small, int *full) {
  uint32_t used = 0;
  bool ok = true;
  for (uint32_t s = 0; s < kTrieSlots; ++s) {
    const int32_t v = ixbNodeValue(n, s);
    if (v != 0) ++used;
    if (v < 0) ok = nodeKindsAsCompacted(b, ixbNodeAt(b->arena, ixbLinkRef(v)), false, small, full) && ok;
  }
  ++*(n.small ? small : full);
  return ok && n.small == (!root && used <= kSmallSlots);
}

// A full node left with few entries where no small node was pooled stays
// full until a compaction, which writes it small.
TEST_F(CompactionTest, WritesEveryNodeOfUpToFourEntriesSmall) {
  IndexBlock *b = block();
  for (int32_t k : {0x1000, 0x10, 0x11, 0x12, 0x13, 0x14}) ASSERT_EQ(put(k, "p"), IX_OK);
  ASSERT_EQ(put(0x1001, "p"), IX_OK);  // its split takes the small node the growth gave back
  ASSERT_EQ(del(0x14, ""), IX_OK);
  ASSERT_EQ(del(0x13, ""), IX_OK);
  int small = 0, full = 0;
  {
    IndexLock lock(b);
    EXPECT_FALSE(nodeKindsAsCompacted(b, ixbFullNode(b->root), true, &small, &full));
  }
  const std::vector<CellImage> before = contents(b);
  ASSERT_EQ(compactIndex(kName), IX_OK);
  EXPECT_EQ(contents(b), before);
  EXPECT_TRUE(verified());
  small = full = 0;
  IndexLock lock(b);
  EXPECT_TRUE(nodeKindsAsCompacted(b, ixbFullNode(b->root), true, &small, &full));
  EXPECT_EQ(full, 1);  // the root
  EXPECT_EQ(small, 10);  // levels 1 to 4, then 5 to 7 below each of 0x10 and 0x1000
}

// The checker holds a compacted index's packed leaves to key order: a leaf
// that names a node behind it where there is none, or none where there is
// one, is refused, until a key hooked or unhooked ends the layout.
TEST_F(CompactionTest, TheCheckerRefusesPackedLeavesOutOfStep) {
  IndexBlock *b = block();
  // 0x20 and 0x21 share a small node that holds only them.
  for (int32_t k : {0x10, 0x20, 0x21, 0x30}) ASSERT_EQ(put(k, "p"), IX_OK);
  ASSERT_EQ(compactIndex(kName), IX_OK);
  EXPECT_TRUE(verified());
  L1Item *first = nullptr;
  L1Item *last = nullptr;
  {
    IndexLock lock(b);
    first = ixbSearchMinL1Item(b);
    const unsigned char key30[4] = {0, 0, 0, 0x30};  // big-endian, as encoded
    last = ixbSearchL1Item(b, key30, 4);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(L1isBeforeNode(first));
    EXPECT_FALSE(L1isBeforeNode(last));
  }
  const auto toggle = [&](L1Item *leaf) {
    IndexLock lock(b);
    st32(leaf->bytes + 12, ld32(leaf->bytes + 12) ^ kLeafBeforeNode);
  };
  for (L1Item *leaf : {first, last}) {
    toggle(leaf);
    EXPECT_FALSE(verified());
    toggle(leaf);
    EXPECT_TRUE(verified());
  }
  toggle(first);
  ASSERT_EQ(put(0x40, "p"), IX_OK);
  EXPECT_TRUE(verified());
}

// A scan on the last packed leaf ends there: the bytes behind it are the
// first key's records, whatever they hold (here a copy of the last leaf,
// which a step past the end would read as the next key's).
TEST_F(CompactionTest, AScanOnTheLastPackedLeafEnds) {
  IndexBlock *b = block();
  for (int32_t k = 1; k <= 5; ++k) ASSERT_EQ(put(k, "p"), IX_OK);
  ASSERT_EQ(compactIndex(kName), IX_OK);
  IndexHandle *scan = ix_.another();
  for (int32_t k = 1; k <= 5; ++k) EXPECT_EQ(nextPair(scan), std::to_string(k) + "|p");
  unsigned char behind[sizeof(L1Item)];
  {
    IndexLock lock(b);
    unsigned char *end = b->arena + b->packedLeavesEnd;
    memcpy(behind, end, sizeof behind);
    memcpy(end, end - sizeof(L1Item), sizeof(L1Item));  // the last leaf, again
  }
  EXPECT_EQ(nextPair(scan), "END");
  {
    IndexLock lock(b);
    memcpy(b->arena + b->packedLeavesEnd, behind, sizeof behind);
  }
  EXPECT_TRUE(verified());
}

// Every open handle's next getNext returns what it would have returned
// without the compaction: the same scenario runs on two indexes, one of
// them compacted before the handles go on.
TEST_F(CompactionTest, HandlesGoOnWhereTheyStood) {
  struct Scenario {
    IndexHandle *writer;
    IndexHandle *start, *positioned, *endOfList, *missedAbsent, *missedPresent;
  };
  auto build = [](const char *name, Scenario *s) {
    ASSERT_EQ(create(KEY_INT32, name), IX_OK);
    for (IndexHandle **h : {&s->writer, &s->start, &s->positioned, &s->endOfList,
                            &s->missedAbsent, &s->missedPresent})
      ASSERT_EQ(openIndex(name, h), IX_OK);
    for (int32_t k = 0; k < 50; ++k)
      for (const char *p : {"a", "b", "c"}) ASSERT_EQ(ins(s->writer, nullptr, int32Key(k * 2), p), IX_OK);
    ASSERT_EQ(got(s->positioned, nullptr, int32Key(10)), "a");
    ASSERT_EQ(got(s->endOfList, nullptr, int32Key(12)), "a");
    ASSERT_EQ(nextPair(s->endOfList), "12|b");
    ASSERT_EQ(nextPair(s->endOfList), "12|c");  // cursor none
    ASSERT_EQ(got(s->missedAbsent, nullptr, int32Key(13)), kMiss);
    TxnHandle *t = begin();
    ASSERT_EQ(ins(s->writer, t, int32Key(21), "hidden"), IX_OK);
    ASSERT_EQ(got(s->missedPresent, nullptr, int32Key(21)), kMiss);
    ASSERT_EQ(commitTransaction(t), IX_OK);
    // Garbage to give back, away from where the handles stand.
    for (int32_t k = 60; k < 100; k += 2)
      ASSERT_EQ(varnak_test::del(s->writer, nullptr, int32Key(k), ""), IX_OK);
  };
  Scenario plain{}, compacted{};
  build("compact-plain", &plain);
  build("compact-moved", &compacted);
  ASSERT_EQ(compactIndex("compact-moved"), IX_OK);
  auto next = [](IndexHandle *h, int n) {
    Strings out;
    for (int i = 0; i < n; ++i) out.push_back(nextPair(h));
    return out;
  };
  EXPECT_EQ(next(compacted.start, 4), next(plain.start, 4));
  EXPECT_EQ(next(compacted.positioned, 4), next(plain.positioned, 4));
  EXPECT_EQ(next(compacted.endOfList, 2), next(plain.endOfList, 2));
  EXPECT_EQ(next(compacted.missedAbsent, 2), next(plain.missedAbsent, 2));
  EXPECT_EQ(next(compacted.missedPresent, 2), next(plain.missedPresent, 2));
  for (Scenario *s : {&plain, &compacted})
    for (IndexHandle *h : {s->writer, s->start, s->positioned, s->endOfList,
                           s->missedAbsent, s->missedPresent})
      closeIndex(h);
  EXPECT_EQ(drop("compact-plain"), IX_OK);
  EXPECT_EQ(drop("compact-moved"), IX_OK);
}

// A cursor resting on a removed payload goes on at the next listed one: the
// removed payload, which it might have returned, is gone with the space.
TEST_F(CompactionTest, CursorOnARemovedPayloadGoesOnAtTheNextListedOne) {
  for (const char *p : {"a", "b", "c", "d"}) ASSERT_EQ(put(1, p), IX_OK);
  ASSERT_EQ(put(2, "e"), IX_OK);
  IndexHandle *scan = ix_.another();
  ASSERT_EQ(got(scan, nullptr, int32Key(1)), "a");  // the cursor rests on "b"
  ASSERT_EQ(del(1, "b"), IX_OK);
  ASSERT_EQ(del(1, "c"), IX_OK);
  ASSERT_EQ(compactIndex(kName), IX_OK);
  EXPECT_EQ(scanRest(scan), (Strings{"1|d", "2|e"}));
}

// The loops that used to grow an index without end run in place: no call
// compacts, and after 120,000 rounds of each the arena is no larger than the
// loaded index and a few KiB. At any moment a loop holds, beyond the loaded
// records, one round's records (a key with its leaf and nodes, a cell, a
// transaction's entry, link and log) and the limbo's cells (at most 16 and
// the open handles before a sweep), about 2 KiB; so the bound is 8 KiB,
// which a leak of one byte a round would pass fifteenfold.
TEST_F(CompactionTest, ChurnLoopsRunInBoundedSpace) {
  IndexBlock *b = block();
  for (int32_t k = 0; k < 1000; ++k) ASSERT_EQ(put(k, "payload-0000000"), IX_OK);
  const uint64_t loaded = b->arenaTop;
  const uint64_t kSlack = 8 << 10;
  const int kRounds = 120000;
  const struct {
    const char *name;
    int kind;
  } loops[] = {{"insert + delete", 0}, {"begin / insert / abort", 1},
               {"begin / delete / abort", 2}, {"update in a transaction", 3},
               {"insert if absent", 4}};
  std::vector<std::string> present(1000, "payload-0000000");
  for (const auto &loop : loops) {
    SCOPED_TRACE(loop.name);
    for (int i = 0; i < kRounds; ++i) {
      int32_t key = i % 1000;
      char fresh[32];
      snprintf(fresh, sizeof fresh, "payload-%07d", i + 1);
      if (loop.kind == 0) {
        ASSERT_EQ(put(1000 + key, fresh), IX_OK);
        ASSERT_EQ(del(1000 + key, fresh), IX_OK);
      } else if (loop.kind == 1) {
        TxnHandle *t = begin();
        ASSERT_EQ(put(1000 + key, fresh, t), IX_OK);
        ASSERT_EQ(abortTransaction(t), IX_OK);
      } else if (loop.kind == 2) {
        TxnHandle *t = begin();
        ASSERT_EQ(del(key, "", t), IX_OK);
        ASSERT_EQ(abortTransaction(t), IX_OK);
      } else if (loop.kind == 3) {
        TxnHandle *t = begin();
        ASSERT_EQ(del(key, "", t), IX_OK);
        ASSERT_EQ(put(key, fresh, t), IX_OK);
        ASSERT_EQ(commitTransaction(t), IX_OK);
        present[key] = fresh;
      } else {
        ASSERT_EQ(put(key, present[key].c_str()), IX_DUPLICATE);
      }
      ASSERT_LE(b->arenaTop, loaded + kSlack) << "round " << i;
    }
    ASSERT_EQ(b->txHead, nullptr);
  }
  for (int32_t k = 0; k < 1000; ++k) {
    EXPECT_EQ(got(h_, nullptr, int32Key(k)), present[k]) << k;
    EXPECT_EQ(got(h_, nullptr, int32Key(1000 + k)), kMiss) << 1000 + k;
  }
  EXPECT_TRUE(verified());
}

// get and getNext copy payloads out after they release the lock; a
// compaction overwrites the arena. Readers check every payload they get
// against its key while another thread compacts without pause.
TEST_F(CompactionTest, CopiesOutNeverReadMovedBytes) {
  for (int32_t k = 0; k < 300; ++k) {
    std::string p = "k" + std::to_string(k) + std::string(100, 'x');
    ASSERT_EQ(put(k, p.c_str()), IX_OK);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      IndexHandle *h = nullptr;
      if (openIndex(kName, &h) != IX_OK) return ++bad, void();
      Record r;
      for (int i = 0; !stop.load(); ++i) {
        bool fromGet = (i + t) % 2 == 0;
        int32_t key = i % 300;
        r = record(int32Key(key), "");
        int32_t rc = fromGet ? get(h, nullptr, &r) : getNext(h, nullptr, &r);
        if (rc == IX_END) continue;
        // A scan past key 299 may meet the compactor's key while it is listed.
        if (rc == IX_OK && r.key.value.int32Value >= 1000) {
          if (std::string(r.payload) != "tmp") ++bad;
          continue;
        }
        std::string want = "k" + std::to_string(r.key.value.int32Value) + std::string(100, 'x');
        if (rc != IX_OK || want != r.payload) ++bad;
      }
      closeIndex(h);
    });
  std::thread compactor([&] {
    for (int i = 0; i < 300; ++i) {
      // A little garbage each time, so that every round moves everything.
      put(1000 + i, "tmp");
      del(1000 + i, "tmp");
      if (compactIndex(kName) != IX_OK) ++bad;
    }
    stop = true;
  });
  compactor.join();
  for (std::thread &th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(verified());
}

// drop lets go of the handles still open on an index: closing one later
// does not touch the released block.
TEST_F(CompactionTest, HandlesOpenAtDropCloseCleanly) {
  IndexHandle *a = nullptr, *c = nullptr;
  ASSERT_EQ(create(KEY_INT64, "compact-drop"), IX_OK);
  ASSERT_EQ(openIndex("compact-drop", &a), IX_OK);
  ASSERT_EQ(openIndex("compact-drop", &c), IX_OK);
  ASSERT_EQ(drop("compact-drop"), IX_OK);
  EXPECT_EQ(closeIndex(a), IX_OK);
  ASSERT_EQ(create(KEY_INT64, "compact-drop"), IX_OK);  // may reuse the address
  EXPECT_EQ(closeIndex(c), IX_OK);
  EXPECT_EQ(compactIndex("compact-drop"), IX_OK);
  EXPECT_EQ(drop("compact-drop"), IX_OK);
}

}  // namespace
