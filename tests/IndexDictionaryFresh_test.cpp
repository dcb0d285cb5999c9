// SPDX-License-Identifier: MIT
// The registry before and at its first use, and after its names are gone.
// This program files nothing before its one test runs, so the registry
// starts as the process loaded it: all zero, no node handed out. The test
// is a single sequence because the first create can happen only once per
// process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexDictionary.h"
#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

void expectNothingFiledAnywhere(const char *when) {
  SCOPED_TRACE(when);
  const char *names[] = {"", "a", "fresh", "fifteen-chars-x", "\x01"};
  for (const char *n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(internalSearchL0Item(n), nullptr);
    EXPECT_EQ(internalDeleteL0Item(n), IX_FAILURE);
    EXPECT_EQ(internalRenameL0Item(n, "renamed"), IX_FAILURE);
    EXPECT_EQ(drop(n), IX_FAILURE);
    IndexHandle *const sentinel = reinterpret_cast<IndexHandle *>(&names);
    IndexHandle *place = sentinel;
    EXPECT_EQ(openIndex(n, &place), IX_NO_INDEX);
    EXPECT_EQ(place, sentinel);
  }
  EXPECT_EQ(internalSearchL0Item("renamed"), nullptr);
}

TEST(IndexDictionaryFresh, RegistryStaysUntouchedUntilTheFirstCreateBuildsTheChain) {
  ASSERT_EQ(ixdPoolPosition(), 0u) << "something filed a name before this test";
  ASSERT_EQ(ixdNodesInUse(), 0u);
  ASSERT_EQ(ixdNodesFree(), 0u);
  for (int k = 0; k < 32; ++k) ASSERT_EQ(ixdJumper(k), nullptr) << k;

  expectNothingFiledAnywhere("before any create");
  // Calls refused for their arguments do not initialise the registry either.
  EXPECT_EQ(create(KEY_INT32, nullptr), IX_FAILURE);
  EXPECT_EQ(create(KEY_INT32, "sixteen-chars-xx"), IX_FAILURE);
  EXPECT_EQ(openIndex("fresh", nullptr), IX_FAILURE);
  EXPECT_EQ(ixdPoolPosition(), 0u);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(ixdJumper(k), nullptr) << k;

  // The first create: the root and its 31 chain nodes are the pool's first 32
  // nodes, in order, and the name's 2L + 1 nodes come right after them.
  const std::string name = "fresh";
  ASSERT_EQ(create(KEY_INT32, name.c_str()), IX_OK);
  EXPECT_EQ(ixdPoolPosition(), (32 + 2 * name.size() + 1) * sizeof(L0Node));
  EXPECT_EQ(ixdNodesInUse(), 32 + 2 * name.size() + 1);
  L0Node *root = ixdJumper(0);
  ASSERT_NE(root, nullptr);
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(ixdJumper(k), root + k) << k;
    if (k < 31) {
      EXPECT_EQ(ixdJumper(k)->slot[0], ixdJumper(k + 1)) << k;
    }
  }
  EXPECT_EQ(ixdJumper(31)->slot[0], nullptr);
  std::vector<L0Node *> path = namePath(name);
  ASSERT_EQ(path.size(), 2 * name.size() + 2);
  EXPECT_EQ(path[0], ixdJumper(30 - 2 * static_cast<int>(name.size())));
  for (size_t k = 1; k < path.size(); ++k) EXPECT_EQ(path[k], root + 31 + k) << k;
  IndexBlock *b = internalSearchL0Item(name.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(path.back()->slot[0], b);

  // A second create does not build the chain again.
  uint32_t pos = ixdPoolPosition();
  ASSERT_EQ(create(KEY_INT32, "second"), IX_OK);
  EXPECT_EQ(ixdPoolPosition(), pos + (2 * 6 + 1) * sizeof(L0Node));
  EXPECT_EQ(ixdJumper(0), root);
  EXPECT_EQ(internalSearchL0Item(name.c_str()), b);

  // Dropping both gives back every node but the chain's; the pool does not
  // move, and the next path is laid in nodes given back.
  pos = ixdPoolPosition();
  ASSERT_EQ(drop("second"), IX_OK);
  ASSERT_EQ(drop(name.c_str()), IX_OK);
  EXPECT_EQ(ixdNodesInUse(), 32u);
  EXPECT_EQ(ixdNodesFree(), 2 * 6 + 1 + 2 * name.size() + 1);
  EXPECT_EQ(ixdPoolPosition(), pos);
  for (int k = 0; k < 31; ++k) EXPECT_EQ(ixdJumper(k)->slot[0], ixdJumper(k + 1)) << k;
  expectNothingFiledAnywhere("after dropping everything");
  ASSERT_EQ(create(KEY_INT32, name.c_str()), IX_OK);
  EXPECT_EQ(ixdPoolPosition(), pos);
  EXPECT_EQ(namePath(name).size(), 2 * name.size() + 2);
  ASSERT_EQ(drop(name.c_str()), IX_OK);
  EXPECT_EQ(ixdNodesInUse(), 32u);
}

}  // namespace
