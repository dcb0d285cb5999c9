// The registry of index names through its internal operations: where each
// name's walk starts and ends, which names share nodes, when nodes are taken,
// and rename.
//
// The registry is process-wide; every name filed here is dropped again by the
// test that filed it, so the tests do not depend on their order. They run on
// one thread, so calling the internal operations without _L0_LOCK is safe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexDictionary.h"
#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// The path of a name as the nodes lie in the pool (namePath): nodes[0] is
// the starting node, nodes[k] the node reached after k steps. `complete` when
// all 2L + 1 steps found a node; `filed` is then the final slot's content.
struct Path {
  std::vector<L0Node *> nodes;
  bool complete = false;
  void *filed = nullptr;
};

Path pathOf(const std::string &name) {
  Path p;
  p.nodes = namePath(name);
  p.complete = p.nodes.size() == 2 * name.size() + 2;
  if (p.complete) p.filed = p.nodes.back()->slot[0];
  return p;
}

uint32_t nodesTaken(uint32_t since) { return (ixdPoolPosition() - since) / sizeof(L0Node); }

// Makes sure the registry is initialised, so that ixdJumper is usable.
void initialiseRegistry() {
  ASSERT_EQ(create(KEY_INT32, "ixd-init"), IX_OK);
  ASSERT_EQ(drop("ixd-init"), IX_OK);
}

// The zero-nibble chain is intact: _jumper[k + 1] hangs in slot 0 of
// _jumper[k].
void expectChainIntact() {
  for (int k = 0; k < 31; ++k)
    EXPECT_EQ(ixdJumper(k)->slot[0], ixdJumper(k + 1)) << "depth " << k;
}

class IndexDictionary : public ::testing::Test {
 protected:
  void SetUp() override { initialiseRegistry(); }
};

TEST_F(IndexDictionary, EmptyNameLivesInSlotZeroOfTheLastChainNode) {
  ASSERT_EQ(internalSearchL0Item(""), nullptr);
  uint32_t pos = ixdPoolPosition();
  ASSERT_EQ(create(KEY_INT32, ""), IX_OK);
  EXPECT_EQ(nodesTaken(pos), 0u) << "the chain already is the empty name's path";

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
  EXPECT_EQ(ixdJumper(31)->slot[0], nullptr);
  EXPECT_EQ(internalSearchL0Item(""), nullptr);
  expectChainIntact();
}

TEST_F(IndexDictionary, FifteenCharacterNameWalksThirtyOneStepsFromTheRoot) {
  const std::string name = "\xa0" "ixd-15-chars-a";
  ASSERT_EQ(name.size(), 15u);
  // No other 15-character name in this program begins with a byte 0xAn, so
  // the whole path is new.
  ASSERT_EQ(ixdJumper(0)->slot[nameNibble(name, 0)], nullptr);

  uint32_t pos = ixdPoolPosition();
  ASSERT_EQ(create(KEY_INT32, name.c_str()), IX_OK);
  EXPECT_EQ(nodesTaken(pos), 31u);

  Path p = pathOf(name);
  ASSERT_TRUE(p.complete);
  EXPECT_EQ(p.nodes.front(), ixdJumper(0));
  EXPECT_EQ(p.nodes.size(), 32u);  // the root and 31 steps
  IndexBlock *b = internalSearchL0Item(name.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(p.filed, b);
  EXPECT_EQ(name, b->name);

  ASSERT_EQ(drop(name.c_str()), IX_OK);
  EXPECT_EQ(pathOf(name).filed, nullptr);
}

// Every byte value a name may hold, taken as unsigned, and names whose first
// byte is below 0x10 (their first step goes down the zero-nibble chain).
TEST_F(IndexDictionary, EveryByteValueIsFiledFoundAndRemoved) {
  std::vector<std::string> names;
  for (int c = 1; c < 256; ++c) names.push_back(std::string(1, static_cast<char>(c)));
  names.push_back("\x01\x02\x03");
  names.push_back("\x0f" "low");
  names.push_back("\x05" "fifteen-chars!");  // 15 characters, from the root
  names.push_back("\xff\xfe\x80\x7f");
  names.push_back("\x80" "x");

  std::vector<IndexBlock *> blocks;
  for (const std::string &n : names) {
    ASSERT_EQ(create(KEY_INT32, n.c_str()), IX_OK) << "name byte " << int(uint8_t(n[0]));
    blocks.push_back(internalSearchL0Item(n.c_str()));
  }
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

  for (const std::string &n : names) {
    ASSERT_EQ(drop(n.c_str()), IX_OK);
    EXPECT_EQ(internalSearchL0Item(n.c_str()), nullptr);
  }
  expectChainIntact();
}

TEST_F(IndexDictionary, NamesOfWhichOneIsAPrefixAreIndependent) {
  const char *names[] = {"a", "ab", "abc", "abcd"};
  for (const char *n : names) ASSERT_EQ(create(KEY_INT32, n), IX_OK) << n;
  for (const char *n : names) {
    IndexBlock *b = internalSearchL0Item(n);
    ASSERT_NE(b, nullptr) << n;
    EXPECT_STREQ(b->name, n);
    EXPECT_EQ(pathOf(n).nodes.front(), ixdJumper(30 - 2 * static_cast<int>(strlen(n))));
  }
  ASSERT_EQ(drop("ab"), IX_OK);
  EXPECT_EQ(internalSearchL0Item("ab"), nullptr);
  for (const char *n : {"a", "abc", "abcd"}) {
    ASSERT_NE(internalSearchL0Item(n), nullptr) << n;
    EXPECT_STREQ(internalSearchL0Item(n)->name, n);
  }
  ASSERT_EQ(drop("abcd"), IX_OK);
  ASSERT_NE(internalSearchL0Item("abc"), nullptr);
  ASSERT_EQ(drop("abc"), IX_OK);
  ASSERT_EQ(drop("a"), IX_OK);
  for (const char *n : names) EXPECT_EQ(internalSearchL0Item(n), nullptr) << n;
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

TEST_F(IndexDictionary, FilingADroppedNameAgainTakesNoNewNodes) {
  const char *name = "ixd-refile";
  uint32_t pos = ixdPoolPosition();
  ASSERT_EQ(create(KEY_INT32, name), IX_OK);
  uint32_t taken = nodesTaken(pos);
  EXPECT_GT(taken, 0u);
  EXPECT_LE(taken, 2 * strlen(name) + 1);
  IndexBlock *first = internalSearchL0Item(name);

  pos = ixdPoolPosition();
  EXPECT_EQ(create(KEY_INT32, name), IX_INDEX_EXISTS);
  EXPECT_EQ(internalSearchL0Item(name), first);
  ASSERT_EQ(drop(name), IX_OK);
  EXPECT_EQ(internalSearchL0Item(name), nullptr);
  Path kept = pathOf(name);
  EXPECT_TRUE(kept.complete) << "a drop keeps the nodes of the path";
  EXPECT_EQ(kept.filed, nullptr);

  ASSERT_EQ(create(KEY_INT64, name), IX_OK);
  EXPECT_EQ(nodesTaken(pos), 0u);
  IndexBlock *second = internalSearchL0Item(name);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->keyType, KEY_INT64);
  EXPECT_EQ(pathOf(name).nodes, kept.nodes);
  ASSERT_EQ(drop(name), IX_OK);
}

// Never-filed names, including ones whose walk runs some way along another
// name's path, and one whose whole path exists but holds nothing.
TEST_F(IndexDictionary, SearchAndDeleteOfUnfiledNamesCreateNoNodes) {
  ASSERT_EQ(create(KEY_INT32, "ixd-unfiled-abc"), IX_OK);
  ASSERT_EQ(create(KEY_INT32, "ixd-gone"), IX_OK);
  ASSERT_EQ(drop("ixd-gone"), IX_OK);
  const char *unfiled[] = {"", "z", "ixd-unfiled-abd", "ixd-unfiled-ab", "ixd-unfiled-b",
                           "ixd-gone", "\x01", "\xff\xff\xff", "ixd-never-seen!"};
  uint32_t pos = ixdPoolPosition();
  for (const char *n : unfiled) {
    SCOPED_TRACE(n);
    EXPECT_EQ(internalSearchL0Item(n), nullptr);
    EXPECT_EQ(internalDeleteL0Item(n), IX_FAILURE);
    EXPECT_EQ(drop(n), IX_FAILURE);
    IndexHandle *h = nullptr;
    EXPECT_EQ(openIndex(n, &h), IX_NO_INDEX);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(ixdPoolPosition(), pos);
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
    EXPECT_EQ(ins(h, nullptr, int32Key(1), payload), IX_OK);
    IndexBlock *b = h->index;
    closeIndex(h);
    return b;
  }
  // The payload of key 1 of the index filed under `name`, or "" for none.
  std::string recordOf(const char *name) {
    IndexHandle *h = nullptr;
    if (openIndex(name, &h) != IX_OK) return "";
    std::string payload = got(h, nullptr, int32Key(1));
    closeIndex(h);
    return payload == kMiss ? "" : payload;
  }
};

TEST_F(IndexDictionaryRename, RenameFilesTheBlockUnderTheNewNameOnly) {
  IndexBlock *b = fileWithRecord("ren-old", "kept");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(internalRenameL0Item("ren-old", "ren-new-longer"), IX_OK);
  EXPECT_EQ(internalSearchL0Item("ren-old"), nullptr);
  EXPECT_EQ(internalSearchL0Item("ren-new-longer"), b);
  EXPECT_STREQ(b->name, "ren-new-longer");
  EXPECT_EQ(recordOf("ren-new-longer"), "kept");
  IndexHandle *h = nullptr;
  EXPECT_EQ(openIndex("ren-old", &h), IX_NO_INDEX);

  // The old name is free again and its path is still there.
  uint32_t pos = ixdPoolPosition();
  ASSERT_EQ(create(KEY_INT32, "ren-old"), IX_OK);
  EXPECT_EQ(ixdPoolPosition(), pos);
  EXPECT_NE(internalSearchL0Item("ren-old"), b);
  EXPECT_EQ(recordOf("ren-old"), "");

  // Down to the empty name and back.
  ASSERT_EQ(internalRenameL0Item("ren-new-longer", ""), IX_OK);
  EXPECT_EQ(internalSearchL0Item(""), b);
  EXPECT_STREQ(b->name, "");
  ASSERT_EQ(internalRenameL0Item("", "ren-back"), IX_OK);
  EXPECT_EQ(internalSearchL0Item(""), nullptr);
  EXPECT_EQ(recordOf("ren-back"), "kept");

  ASSERT_EQ(drop("ren-back"), IX_OK);
  ASSERT_EQ(drop("ren-old"), IX_OK);
}

TEST_F(IndexDictionaryRename, RenameOntoATakenNameLeavesBothIndexesAsTheyWere) {
  IndexBlock *a = fileWithRecord("ren-a", "of a");
  IndexBlock *b = fileWithRecord("ren-b", "of b");
  ASSERT_TRUE(a && b);
  struct Case {
    const char *from, *to;
  } cases[] = {{"ren-a", "ren-b"}, {"ren-b", "ren-a"}, {"ren-a", "ren-a"}};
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
  uint32_t pos = ixdPoolPosition();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "(null)") + " -> " + (c.to ? c.to : "(null)"));
    EXPECT_EQ(internalRenameL0Item(c.from, c.to), IX_FAILURE);
    EXPECT_EQ(internalSearchL0Item("ren-valid"), a);
    EXPECT_STREQ(a->name, "ren-valid");
    EXPECT_EQ(internalSearchL0Item("ren-target"), nullptr);
  }
  EXPECT_EQ(ixdPoolPosition(), pos);
  EXPECT_EQ(recordOf("ren-valid"), "stays");
  ASSERT_EQ(drop("ren-valid"), IX_OK);
}

}  // namespace
