// SPDX-License-Identifier: MIT
// compactIndex on an index whose trie space is used up (built with a 16 MiB
// arena, so that it fills in a moment). No call compacts by itself: a
// refused compactIndex (a transaction registered) changes nothing, and one
// that runs keeps every listed payload, lays the index out anew in about
// the bytes of what is listed, and moves the handles' cursors on.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

static_assert(kArenaSize == (uint64_t{1} << 24), "this file needs the small arena");

uint64_t recordBytes(uint64_t n) {
  return (n + kRecordQuantum - 1) / kRecordQuantum * kRecordQuantum;
}

std::string payloadOf(int32_t i) {
  char buf[32];
  snprintf(buf, sizeof buf, "%08d", i);
  return std::string(buf) + std::string(200, 'p');
}

TEST(FullArena, CompactIndexKeepsWhatIsListedAndGivesBackTheRest) {
  ScopedIndex ix(KEY_INT32);
  IndexBlock *b = ix.b;
  std::map<int32_t, std::string> model;
  // New keys until the trie space is used up.
  int32_t keys = 0;
  for (; ins(ix.h, nullptr, int32Key(keys), payloadOf(keys)) == IX_OK; ++keys)
    model[keys] = payloadOf(keys);
  ASSERT_GT(keys, 20000);
  EXPECT_EQ(ins(ix.h, nullptr, int32Key(keys), payloadOf(keys)), IX_FAILURE);
  // Every other key goes, without a transaction: its records wait on the
  // free lists and in the limbo.
  for (int32_t k = 1; k < keys; k += 2) {
    ASSERT_EQ(del(ix.h, nullptr, int32Key(k), payloadOf(k)), IX_OK);
    model.erase(k);
  }
  // Two payloads under key 10: a handle rests on the second, which then
  // goes (a removed payload a cursor reaches waits in the limbo), and
  // another rests within key 20's list.
  const std::string second = "second";
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(10), second), IX_OK);
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(20), second), IX_OK);
  model[20] += "|" + second;  // key 20: two payloads in list order
  IndexHandle *onRemoved = ix.another(), *within = ix.another();
  ASSERT_EQ(got(onRemoved, nullptr, int32Key(10)), payloadOf(10));
  ASSERT_EQ(del(ix.h, nullptr, int32Key(10), second), IX_OK);
  ASSERT_EQ(got(within, nullptr, int32Key(20)), payloadOf(20));

  // A registered transaction: compactIndex is refused and changes nothing.
  TxnHandle *t = begin();
  const int32_t held = keys + 100;  // the greatest key
  ASSERT_EQ(ins(ix.h, t, int32Key(held), "held"), IX_OK);
  {
    const BlockSnapshot before = snapshotOf(b);
    EXPECT_EQ(compactIndex(ix.name()), IX_FAILURE);
    EXPECT_TRUE(sameBlock(before, snapshotOf(b)));
  }
  ASSERT_EQ(commitTransaction(t), IX_OK);
  model[held] = "held";

  // Now it runs: what is listed is all that remains, about half the arena.
  const uint64_t top = b->arenaTop;
  ASSERT_EQ(compactIndex(ix.name()), IX_OK);
  // The listed records: each kept key's copy, leaf and cells; the nodes on
  // top of that: one for every 8 kept keys at the last level (every other
  // key of a dense run fills half of each node there), each level above a
  // sixteenth of the one below, and a few at the top.
  uint64_t listed = 0;
  for (const auto &kv : model) {
    listed += recordBytes(4) + 16;
    size_t from = 0;
    for (size_t bar; (bar = kv.second.find('|', from)) != std::string::npos; from = bar + 1)
      listed += recordBytes(sizeof(L2Item) + bar - from + 1);
    listed += recordBytes(sizeof(L2Item) + kv.second.size() - from + 1);
  }
  EXPECT_GE(b->arenaTop, listed);
  EXPECT_LE(b->arenaTop, listed + 64 * (model.size() / 8 + model.size() / 64 + 16));
  EXPECT_LT(b->arenaTop, top / 2 + top / 8);
  EXPECT_EQ(b->freeBytes, 0u);

  // The cursors go on: the one on the removed payload at the next listed
  // one, the other at the payload behind where it stood.
  EXPECT_EQ(nextPair(onRemoved), "12|" + payloadOf(12));
  EXPECT_EQ(nextPair(within), "20|" + second);
  EXPECT_EQ(nextPair(within), "22|" + payloadOf(22));

  // Everything listed is found, in order.
  Strings want;
  for (const auto &kv : model) {
    size_t from = 0;
    for (size_t bar; (bar = kv.second.find('|', from)) != std::string::npos; from = bar + 1)
      want.push_back(std::to_string(kv.first) + "|" + kv.second.substr(from, bar - from));
    want.push_back(std::to_string(kv.first) + "|" + kv.second.substr(from));
  }
  EXPECT_EQ(scanAll(b), want);

  // The trie space is free again: the removed keys go back in.
  for (int32_t k = 1; k < keys; k += 2)
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(k), payloadOf(k)), IX_OK) << k;
  EXPECT_TRUE(snapshotOf(b).trieSound);
}

}  // namespace
