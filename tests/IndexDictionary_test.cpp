// SPDX-License-Identifier: MIT
// The registry of index names through its internal operations: where each
// name's walk starts and ends, which names share nodes, which nodes a create
// takes and a drop or a rename gives back, and from where new nodes come.
//
// The registry is process-wide; every name filed here is dropped again by the
// test that filed it, so that between tests only the zero-nibble chain is in
// use and the tests do not depend on their order. They run on one thread, so
// calling the internal operations without _L0_LOCK is safe.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "IndexDictionary.h"

namespace {

// Nibble k of the key of a name: its bytes, then the NUL, high nibble first.
unsigned keyNibble(const std::string &name, size_t k) {
  size_t i = k / 2;
  unsigned char byte = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
  return k % 2 ? byte & 0x0F : byte >> 4;
}

// The path of a name as the nodes lie in the pool, walked independently of
// the registry's own code: nodes[0] is the starting node, nodes[k] the node
// reached after k steps. `complete` when all 2L + 1 steps found a node;
// `filed` is then the final slot's content.
struct Path {
  std::vector<L0Node *> nodes;
  bool complete = false;
  void *filed = nullptr;
};

Path pathOf(const std::string &name) {
  Path p;
  L0Node *n = ixdJumper(30 - 2 * static_cast<int>(name.size()));
  if (!n) return p;
  p.nodes.push_back(n);
  for (size_t k = 0; k < 2 * name.size() + 1; ++k) {
    n = static_cast<L0Node *>(n->slot[keyNibble(name, k)]);
    if (!n) return p;
    p.nodes.push_back(n);
  }
  p.complete = true;
  p.filed = n->slot[0];
  return p;
}

// The registry's node counts, to compare before and after a call.
struct Counts {
  uint32_t pos = ixdPoolPosition();
  uint32_t inUse = ixdNodesInUse();
  uint32_t freeNodes = ixdNodesFree();
};

// Whether `need` nodes went into use since `before`, taken from the free
// list first and from the pool only for what it lacked.
::testing::AssertionResult tookFreeListFirst(const Counts &before, uint32_t need) {
  Counts now;
  const uint32_t fromList = std::min(before.freeNodes, need);
  const uint32_t wantPos = before.pos + (need - fromList) * sizeof(L0Node);
  if (now.inUse == before.inUse + need && now.freeNodes == before.freeNodes - fromList &&
      now.pos == wantPos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "taking " << need << " nodes: in use " << before.inUse << " -> " << now.inUse
         << ", free " << before.freeNodes << " -> " << now.freeNodes << ", pool position "
         << before.pos << " -> " << now.pos << " (expected " << wantPos << ")";
}

// Whether `given` nodes went from use to the free list since `before`, and
// the pool did not move.
::testing::AssertionResult gaveBack(const Counts &before, uint32_t given) {
  Counts now;
  if (now.inUse == before.inUse - given && now.freeNodes == before.freeNodes + given &&
      now.pos == before.pos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "giving back " << given << " nodes: in use " << before.inUse << " -> "
         << now.inUse << ", free " << before.freeNodes << " -> " << now.freeNodes
         << ", pool position " << before.pos << " -> " << now.pos;
}

// Nodes of a name's path that are not on the chain: all 2L + 1 but the
// first, when the first byte is below 0x10.
uint32_t offChain(const std::string &name) {
  if (name.empty()) return 0;
  return 2 * static_cast<uint32_t>(name.size()) + 1 -
         (static_cast<unsigned char>(name[0]) < 0x10 ? 1 : 0);
}

// The zero-nibble chain is intact: _jumper[k + 1] hangs in slot 0 of
// _jumper[k].
void expectChainIntact() {
  for (int k = 0; k < 31; ++k)
    EXPECT_EQ(ixdJumper(k)->slot[0], ixdJumper(k + 1)) << "depth " << k;
}

class IndexDictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(create(KEY_INT32, "ixd-init"), IX_OK);
    ASSERT_EQ(drop("ixd-init"), IX_OK);
    ASSERT_EQ(ixdNodesInUse(), 32u) << "only the chain is in use between tests";
  }
  void TearDown() override {
    EXPECT_EQ(ixdNodesInUse(), 32u) << "the test's names left nodes in use";
    expectChainIntact();
  }
};

TEST_F(IndexDictionary, EmptyNameLivesInSlotZeroOfTheLastChainNode) {
  ASSERT_EQ(internalSearchL0Item(""), nullptr);
  Counts before;
  ASSERT_EQ(create(KEY_INT32, ""), IX_OK);
  EXPECT_TRUE(tookFreeListFirst(before, 0)) << "the chain already is the empty name's path";

  IndexBlock *b = internalSearchL0Item("");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "");
  Path p = pathOf("");
  ASSERT_TRUE(p.complete);
  ASSERT_EQ(p.nodes.size(), 2u);
  EXPECT_EQ(p.nodes[0], ixdJumper(30));
  EXPECT_EQ(p.nodes[1], ixdJumper(31));
  EXPECT_EQ(ixdJumper(31)->slot[0], b);

  ASSERT_EQ(drop(""), IX_OK);
  EXPECT_TRUE(gaveBack(before, 0)) << "chain nodes are never given back";
  EXPECT_EQ(ixdJumper(31)->slot[0], nullptr);
  EXPECT_EQ(internalSearchL0Item(""), nullptr);
}

// Each name alone among the names of its length: its create takes the nodes
// of its path that are not on the chain, and its drop gives all of them back
// and unlinks the first one.
TEST_F(IndexDictionary, ANameAloneTakesItsPathOffTheChainAndDropGivesItAllBack) {
  struct Case {
    std::string name;
    uint32_t nodes;  // its path's nodes off the chain
  } cases[] = {
      {"", 0},
      {"a", 3},
      {"\x01", 2},                  // the first step goes down the chain
      {"\x0f" "low", 8},
      {"\xa0" "ixd-15-chars-a", 31},  // 15 characters: from the root
      {"\x05" "fifteen-chars!", 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " characters, first byte " +
                 std::to_string(c.name.empty() ? 0 : uint8_t(c.name[0])));
    const int len = static_cast<int>(c.name.size());
    const bool low = len > 0 && static_cast<unsigned char>(c.name[0]) < 0x10;
    Counts before;
    ASSERT_EQ(create(KEY_INT32, c.name.c_str()), IX_OK);
    EXPECT_TRUE(tookFreeListFirst(before, c.nodes));

    Path p = pathOf(c.name);
    ASSERT_TRUE(p.complete);
    ASSERT_EQ(p.nodes.size(), 2u * len + 2);
    EXPECT_EQ(p.nodes[0], ixdJumper(30 - 2 * len));
    EXPECT_EQ(p.nodes[1] == ixdJumper(31 - 2 * len), low || len == 0);
    IndexBlock *b = internalSearchL0Item(c.name.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(p.filed, b);
    EXPECT_EQ(c.name, b->name);

    Counts filed;
    ASSERT_EQ(drop(c.name.c_str()), IX_OK);
    EXPECT_TRUE(gaveBack(filed, c.nodes));
    EXPECT_EQ(internalSearchL0Item(c.name.c_str()), nullptr);
    // The deepest chain node of the path no longer leads off the chain.
    const size_t lastOnChain = p.nodes.size() - 1 - c.nodes;
    if (c.nodes > 0) {
      EXPECT_EQ(p.nodes[lastOnChain]->slot[keyNibble(c.name, lastOnChain)], nullptr);
    }
  }
}

// Every byte value a name may hold, taken as unsigned, and names whose first
// byte is below 0x10 (their first step goes down the zero-nibble chain).
TEST_F(IndexDictionary, EveryByteValueIsFiledFoundAndRemoved) {
  // One-character names share the node after their high nibble: 16 names
  // for each high nibble 1..15 take 1 + 16 * 2 nodes, and the 15 with high
  // nibble 0 find that node on the chain and take 2 each.
  Counts before;
  std::vector<std::string> names;
  for (int c = 1; c < 256; ++c) names.push_back(std::string(1, static_cast<char>(c)));
  for (const std::string &n : names) ASSERT_EQ(create(KEY_INT32, n.c_str()), IX_OK);
  EXPECT_TRUE(tookFreeListFirst(before, 15 * (1 + 16 * 2) + 15 * 2));

  names.push_back("\x01\x02\x03");
  names.push_back("\x0f" "low");
  names.push_back("\x05" "fifteen-chars!");  // 15 characters, from the root
  names.push_back("\xff\xfe\x80\x7f");
  names.push_back("\x80" "x");
  for (size_t i = 255; i < names.size(); ++i)
    ASSERT_EQ(create(KEY_INT32, names[i].c_str()), IX_OK) << i;

  std::vector<IndexBlock *> blocks;
  for (const std::string &n : names) blocks.push_back(internalSearchL0Item(n.c_str()));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string &n = names[i];
    SCOPED_TRACE("name starting with byte " + std::to_string(uint8_t(n[0])) +
                 ", length " + std::to_string(n.size()));
    ASSERT_NE(blocks[i], nullptr);
    EXPECT_EQ(n, blocks[i]->name);
    Path p = pathOf(n);
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.filed, blocks[i]);
    if (static_cast<unsigned char>(n[0]) < 0x10)
      EXPECT_EQ(p.nodes[1], ixdJumper(31 - 2 * static_cast<int>(n.size())));
    else
      EXPECT_NE(p.nodes[1], ixdJumper(31 - 2 * static_cast<int>(n.size())));
    IndexHandle *h = nullptr;
    ASSERT_EQ(openIndex(n.c_str(), &h), IX_OK);
    EXPECT_EQ(h->index, blocks[i]);
    EXPECT_EQ(closeIndex(h), IX_OK);
  }
  for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_NE(blocks[i], blocks[i + 1]);
  EXPECT_EQ(ixdJumper(31)->slot[0], nullptr) << "no name landed on the empty name";
  expectChainIntact();

  for (size_t i = names.size(); i-- > 255;) ASSERT_EQ(drop(names[i].c_str()), IX_OK) << i;
  // The one-character names in ascending order: each gives back its own two
  // nodes, and the last of its high nibble also the node they shared.
  for (int c = 1; c < 256; ++c) {
    SCOPED_TRACE(c);
    Counts filed;
    const std::string n(1, static_cast<char>(c));
    ASSERT_EQ(drop(n.c_str()), IX_OK);
    EXPECT_EQ(internalSearchL0Item(n.c_str()), nullptr);
    EXPECT_TRUE(gaveBack(filed, c >= 0x10 && (c & 15) == 15 ? 3 : 2));
  }
}

// Two names, one filed after the other, dropped in either order: the second
// takes only the nodes it does not share; the first drop gives back exactly
// those of its own, and the other name keeps its path, node for node.
TEST_F(IndexDictionary, NamesSharingPartOfTheirPathGiveBackOnlyWhatIsTheirOwn) {
  struct Case {
    const char *a, *b;
    uint32_t shared;  // nodes off the chain on both paths
  } cases[] = {
      {"pfx-aaaa", "pfx-aaab", 15},  // they part at the last low nibble
      {"fifteen-chars-1", "fifteen-chars-2", 29},
      {"Apfx", "Bpfx", 1},           // at the first low nibble
      {"Apfx", "apfx", 0},           // at the first nibble
      {"\x01" "pfx", "\x02" "pfx", 0},  // on the chain, then at the next nibble
      {"ab", "abc", 0},              // lengths differ: the chain only
      {"a", "abcd", 0},
  };
  for (const Case &c : cases) {
    for (bool dropAFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.a) + " and " + c.b +
                   (dropAFirst ? ", a dropped first" : ", b dropped first"));
      const std::string first = dropAFirst ? c.a : c.b;
      const std::string second = dropAFirst ? c.b : c.a;
      ASSERT_EQ(create(KEY_INT32, c.a), IX_OK);
      Counts before;
      ASSERT_EQ(create(KEY_INT32, c.b), IX_OK);
      EXPECT_TRUE(tookFreeListFirst(before, offChain(c.b) - c.shared));
      IndexBlock *kept = internalSearchL0Item(second.c_str());
      const Path keptPath = pathOf(second);

      Counts filed;
      ASSERT_EQ(drop(first.c_str()), IX_OK);
      EXPECT_TRUE(gaveBack(filed, offChain(first) - c.shared));
      EXPECT_EQ(internalSearchL0Item(first.c_str()), nullptr);
      EXPECT_FALSE(pathOf(first).complete);
      EXPECT_EQ(internalSearchL0Item(second.c_str()), kept);
      EXPECT_EQ(pathOf(second).nodes, keptPath.nodes);

      Counts alone;
      ASSERT_EQ(drop(second.c_str()), IX_OK);
      EXPECT_TRUE(gaveBack(alone, offChain(second)));
    }
  }
}

TEST_F(IndexDictionary, NamesDifferingOnlyInCaseAreDifferentIndexes) {
  ASSERT_EQ(create(KEY_INT32, "Case"), IX_OK);
  EXPECT_EQ(internalSearchL0Item("case"), nullptr);
  ASSERT_EQ(create(KEY_INT64, "case"), IX_OK);
  ASSERT_EQ(create(KEY_STRING, "CASE"), IX_OK);
  IndexBlock *upper = internalSearchL0Item("Case");
  IndexBlock *lower = internalSearchL0Item("case");
  IndexBlock *caps = internalSearchL0Item("CASE");
  ASSERT_TRUE(upper && lower && caps);
  EXPECT_NE(upper, lower);
  EXPECT_NE(lower, caps);
  EXPECT_EQ(upper->keyType, KEY_INT32);
  EXPECT_EQ(lower->keyType, KEY_INT64);
  EXPECT_EQ(caps->keyType, KEY_STRING);
  ASSERT_EQ(drop("case"), IX_OK);
  EXPECT_EQ(internalSearchL0Item("Case"), upper);
  EXPECT_EQ(internalSearchL0Item("CASE"), caps);
  EXPECT_EQ(drop("case"), IX_FAILURE);
  ASSERT_EQ(drop("Case"), IX_OK);
  ASSERT_EQ(drop("CASE"), IX_OK);
}

// New paths take given-back nodes before the pool's untouched ones, and
// reach into the pool only for what the free list lacks.
TEST_F(IndexDictionary, NewPathsTakeTheFreeListBeforeThePool) {
  // Empty the free list with names that take nodes off it.
  std::vector<std::string> drain;
  while (ixdNodesFree() > 0) {
    drain.push_back("\xb0" "ixd-drain-" + std::to_string(1000 + drain.size()));
    ASSERT_EQ(drain.back().size(), 15u);
    ASSERT_EQ(create(KEY_INT32, drain.back().c_str()), IX_OK);
  }
  const char *ten = "ixd-refile";  // 21 nodes
  const char *fifteen = "\xc0" "ixd-15-chars-b";  // 31 nodes
  Counts start;
  ASSERT_EQ(create(KEY_INT32, ten), IX_OK);
  EXPECT_TRUE(tookFreeListFirst(start, 21)) << "all from the pool";
  EXPECT_EQ(create(KEY_INT32, ten), IX_INDEX_EXISTS);
  ASSERT_EQ(drop(ten), IX_OK);
  EXPECT_EQ(ixdNodesFree(), 21u);

  // 21 from the free list, 10 from the pool.
  Counts some;
  ASSERT_EQ(create(KEY_INT32, fifteen), IX_OK);
  EXPECT_TRUE(tookFreeListFirst(some, 31));
  EXPECT_EQ(ixdNodesFree(), 0u);
  ASSERT_EQ(drop(fifteen), IX_OK);

  // Filed again, with another key type: all from the free list.
  Counts plenty;
  ASSERT_EQ(create(KEY_INT64, ten), IX_OK);
  EXPECT_TRUE(tookFreeListFirst(plenty, 21));
  EXPECT_EQ(ixdPoolPosition(), plenty.pos);
  IndexBlock *b = internalSearchL0Item(ten);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->keyType, KEY_INT64);
  EXPECT_EQ(pathOf(ten).filed, b);

  ASSERT_EQ(drop(ten), IX_OK);
  for (const std::string &n : drain) ASSERT_EQ(drop(n.c_str()), IX_OK) << n;
}

// Never-filed names, including ones whose walk runs some way along another
// name's path, and the empty name, whose whole path exists but holds nothing.
TEST_F(IndexDictionary, SearchAndDeleteOfUnfiledNamesTakeAndGiveBackNoNodes) {
  ASSERT_EQ(create(KEY_INT32, "ixd-unfiled-abc"), IX_OK);
  ASSERT_EQ(create(KEY_INT32, "ixd-gone"), IX_OK);
  ASSERT_EQ(drop("ixd-gone"), IX_OK);
  const char *unfiled[] = {"", "z", "ixd-unfiled-abd", "ixd-unfiled-ab", "ixd-unfiled-b",
                           "ixd-gone", "\x01", "\xff\xff\xff", "ixd-never-seen!"};
  Counts before;
  for (const char *n : unfiled) {
    SCOPED_TRACE(n);
    EXPECT_EQ(internalSearchL0Item(n), nullptr);
    EXPECT_EQ(internalDeleteL0Item(n), IX_FAILURE);
    EXPECT_EQ(internalUnfileL0Item(n), nullptr);
    EXPECT_EQ(drop(n), IX_FAILURE);
    IndexHandle *h = nullptr;
    EXPECT_EQ(openIndex(n, &h), IX_NO_INDEX);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_TRUE(gaveBack(before, 0));
  EXPECT_TRUE(pathOf("ixd-unfiled-abc").complete);
  EXPECT_NE(internalSearchL0Item("ixd-unfiled-abc"), nullptr);
  ASSERT_EQ(drop("ixd-unfiled-abc"), IX_OK);
}

// ---- rename (no caller in the library; kept sound on its own) --------------

class IndexDictionaryRename : public IndexDictionary {
 protected:
  // Files a KEY_INT32 index holding key 1 -> `payload`.
  IndexBlock *fileWithRecord(const char *name, const char *payload) {
    EXPECT_EQ(create(KEY_INT32, name), IX_OK);
    IndexHandle *h = nullptr;
    EXPECT_EQ(openIndex(name, &h), IX_OK);
    if (!h) return nullptr;
    Key k{};
    k.value.int32Value = 1;
    EXPECT_EQ(insertRecord(h, nullptr, &k, payload), IX_OK);
    IndexBlock *b = h->index;
    closeIndex(h);
    return b;
  }
  // The payload of key 1 of the index filed under `name`, or "" for none.
  std::string recordOf(const char *name) {
    IndexHandle *h = nullptr;
    if (openIndex(name, &h) != IX_OK) return "";
    Record r{};
    r.key.value.int32Value = 1;
    std::string payload = get(h, nullptr, &r) == IX_OK ? r.payload : "";
    closeIndex(h);
    return payload;
  }
};

TEST_F(IndexDictionaryRename, RenameFilesTheBlockUnderTheNewNameOnly) {
  IndexBlock *b = fileWithRecord("ren-old", "kept");
  ASSERT_NE(b, nullptr);
  Counts before;
  ASSERT_EQ(internalRenameL0Item("ren-old", "ren-new-longer"), IX_OK);
  // Lengths differ, so the paths share nothing: 29 nodes taken, 15 given back.
  EXPECT_EQ(ixdNodesInUse(), before.inUse + 29 - 15);
  EXPECT_FALSE(pathOf("ren-old").complete);
  EXPECT_EQ(internalSearchL0Item("ren-old"), nullptr);
  EXPECT_EQ(internalSearchL0Item("ren-new-longer"), b);
  EXPECT_STREQ(b->name, "ren-new-longer");
  EXPECT_EQ(recordOf("ren-new-longer"), "kept");
  IndexHandle *h = nullptr;
  EXPECT_EQ(openIndex("ren-old", &h), IX_NO_INDEX);

  // The old name is free again.
  ASSERT_EQ(create(KEY_INT32, "ren-old"), IX_OK);
  EXPECT_NE(internalSearchL0Item("ren-old"), b);
  EXPECT_EQ(recordOf("ren-old"), "");

  // Down to the empty name, which takes no node, and back; the block's own
  // name field may be the old name passed in.
  Counts longer;
  ASSERT_EQ(internalRenameL0Item(b->name, ""), IX_OK);
  EXPECT_TRUE(gaveBack(longer, 29));
  EXPECT_EQ(internalSearchL0Item(""), b);
  EXPECT_EQ(internalSearchL0Item("ren-new-longer"), nullptr);
  EXPECT_STREQ(b->name, "");
  ASSERT_EQ(internalRenameL0Item("", "ren-back"), IX_OK);
  EXPECT_EQ(internalSearchL0Item(""), nullptr);
  EXPECT_EQ(recordOf("ren-back"), "kept");
  EXPECT_EQ(ixdNodesInUse(), longer.inUse - 29 + 17);

  ASSERT_EQ(drop("ren-back"), IX_OK);
  ASSERT_EQ(drop("ren-old"), IX_OK);
}

// The old path's nodes go back unless the new name or another filed name
// still uses them.
TEST_F(IndexDictionaryRename, RenameGivesBackOnlyTheOldPathsUnusedNodes) {
  struct Case {
    const char *neighbour;  // filed beside, or null
    const char *from, *to;
    uint32_t taken, givenBack;
  } cases[] = {
      {nullptr, "solo-a", "solo-b", 2, 2},         // parts at the last low nibble
      {nullptr, "solo-a", "Solo-a", 13, 13},       // at the first nibble
      {"ren-old2", "ren-old1", "ren-new1", 8, 2},  // parts from both at 'n'/'o'
      {"ren-old2", "ren-old1", "r", 3, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    if (c.neighbour) {
      ASSERT_EQ(create(KEY_INT32, c.neighbour), IX_OK);
    }
    const Path neighbourPath = c.neighbour ? pathOf(c.neighbour) : Path{};
    IndexBlock *b = fileWithRecord(c.from, "moved");
    ASSERT_NE(b, nullptr);
    const Path fromPath = pathOf(c.from);

    Counts before;
    ASSERT_EQ(internalRenameL0Item(c.from, c.to), IX_OK);
    EXPECT_EQ(ixdNodesInUse(), before.inUse + c.taken - c.givenBack);
    EXPECT_EQ(internalSearchL0Item(c.from), nullptr);
    EXPECT_EQ(internalSearchL0Item(c.to), b);
    EXPECT_EQ(recordOf(c.to), "moved");
    // What the new path shares with the old one is the same nodes.
    const Path toPath = pathOf(c.to);
    ASSERT_TRUE(toPath.complete);
    const size_t shared = toPath.nodes.size() - c.taken;
    if (strlen(c.from) == strlen(c.to)) {
      EXPECT_TRUE(std::equal(toPath.nodes.begin(), toPath.nodes.begin() + shared,
                             fromPath.nodes.begin()));
    }
    if (c.neighbour) {
      EXPECT_EQ(pathOf(c.neighbour).nodes, neighbourPath.nodes);
      EXPECT_NE(internalSearchL0Item(c.neighbour), nullptr);
      ASSERT_EQ(drop(c.neighbour), IX_OK);
    }
    ASSERT_EQ(drop(c.to), IX_OK);
  }
}

TEST_F(IndexDictionaryRename, RenameOntoATakenNameLeavesBothIndexesAsTheyWere) {
  IndexBlock *a = fileWithRecord("ren-a", "of a");
  IndexBlock *b = fileWithRecord("ren-b", "of b");
  ASSERT_TRUE(a && b);
  struct Case {
    const char *from, *to;
  } cases[] = {{"ren-a", "ren-b"}, {"ren-b", "ren-a"}, {"ren-a", "ren-a"}};
  Counts before;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(internalRenameL0Item(c.from, c.to), IX_INDEX_EXISTS);
    EXPECT_EQ(internalSearchL0Item("ren-a"), a);
    EXPECT_EQ(internalSearchL0Item("ren-b"), b);
    EXPECT_STREQ(a->name, "ren-a");
    EXPECT_STREQ(b->name, "ren-b");
    EXPECT_EQ(recordOf("ren-a"), "of a");
    EXPECT_EQ(recordOf("ren-b"), "of b");
  }
  EXPECT_TRUE(gaveBack(before, 0));
  ASSERT_EQ(drop("ren-a"), IX_OK);
  ASSERT_EQ(drop("ren-b"), IX_OK);
}

TEST_F(IndexDictionaryRename, RenameRefusesAnUnfiledOldNameAndAnInvalidNewName) {
  IndexBlock *a = fileWithRecord("ren-valid", "stays");
  ASSERT_NE(a, nullptr);
  struct Case {
    const char *from, *to;
  } cases[] = {
      {"ren-absent", "ren-target"},
      {nullptr, "ren-target"},
      {"ren-valid-but-far-too-long", "ren-target"},
      {"ren-valid", "ren-sixteen-char"},  // 16 characters
      {"ren-valid", "ren-twenty-four-chars-xx"},
      {"ren-valid", nullptr},
  };
  Counts before;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "(null)") + " -> " + (c.to ? c.to : "(null)"));
    EXPECT_EQ(internalRenameL0Item(c.from, c.to), IX_FAILURE);
    EXPECT_EQ(internalSearchL0Item("ren-valid"), a);
    EXPECT_STREQ(a->name, "ren-valid");
    EXPECT_EQ(internalSearchL0Item("ren-target"), nullptr);
  }
  EXPECT_TRUE(gaveBack(before, 0));
  EXPECT_EQ(recordOf("ren-valid"), "stays");
  ASSERT_EQ(drop("ren-valid"), IX_OK);
}

}  // namespace
