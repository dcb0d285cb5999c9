// SPDX-License-Identifier: MIT
// The registry's node pool: full with names filed at the same time, and
// never run out by names that come and go.
//
// Each test fills the registry down to the number of nodes it wants left
// (on the free list and in the untouched pool together). The pool holds some
// 34,000 names of 15 characters, far more indexes than a process can map at
// 4 GiB each, so most names hold stand-in blocks, filed and removed through
// the internal calls; a few are real indexes holding a record. The fixture
// then removes every name, newest first, and checks that each gives back
// exactly the nodes it took and that in the end every node but the chain's
// is on the free list.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "IndexDictionary.h"
#include "support/TestSupport.h"

namespace {

using varnak_test::mappedGiB;

constexpr uint32_t kPoolBytes = kL0PoolNodes * sizeof(L0Node);

unsigned keyNibble(const std::string &name, size_t k) {
  size_t i = k / 2;
  unsigned char byte = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
  return k % 2 ? byte & 0x0F : byte >> 4;
}

// Nodes an insert of `name` would have to take: the steps of its walk from
// the first empty slot on (walked here, independently of the registry).
uint32_t nodesNeeded(const std::string &name) {
  const size_t steps = 2 * name.size() + 1;
  L0Node *n = ixdJumper(30 - 2 * static_cast<int>(name.size()));
  for (size_t k = 0; k < steps; ++k) {
    n = static_cast<L0Node *>(n->slot[keyNibble(name, k)]);
    if (!n) return static_cast<uint32_t>(steps - k);
  }
  return 0;
}

// Nodes a new path can still take: given back, or never handed out.
uint32_t nodesAvailable() {
  return ixdNodesFree() + (kPoolBytes - ixdPoolPosition()) / sizeof(L0Node);
}

// A distinct 15-character name per i < 2^20; the first five bytes carry i,
// lowest nibble first, so that consecutive names part early. Their first
// byte is 0x4n; every other name in this program starts elsewhere.
std::string fillName(uint32_t i) {
  std::string n;
  for (int j = 0; j < 5; ++j) n += static_cast<char>(0x40 + ((i >> (4 * j)) & 15));
  n += "-pool-fill";
  return n;
}

// Stand-in blocks: the registry reads only a block's name. Each lies in one
// MAP_NORESERVE mapping long enough that a whole IndexBlock fits behind
// every one of them, so each is as much a block as a mapped one.
constexpr size_t kStandIns = size_t{1} << 16;
constexpr size_t kStandInStride = 64;
static_assert(offsetof(IndexBlock, name) + sizeof(IndexBlock::name) <= kStandInStride,
              "stand-ins overlap in their names");

IndexBlock *standIn(size_t i) {
  static unsigned char *const base = [] {
    void *p = mmap(nullptr, sizeof(IndexBlock) + kStandIns * kStandInStride,
                   PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
  }();
  return base && i < kStandIns ? reinterpret_cast<IndexBlock *>(base + i * kStandInStride)
                               : nullptr;
}

int32_t insertInt(const std::string &name, int32_t key, const char *payload) {
  IndexHandle *h = nullptr;
  if (openIndex(name.c_str(), &h) != IX_OK) return -1;
  Key k{};
  k.value.int32Value = key;
  int32_t rc = insertRecord(h, nullptr, &k, payload);
  closeIndex(h);
  return rc;
}

// The first payload of `key`, or "<none>".
std::string getInt(const std::string &name, int32_t key) {
  IndexHandle *h = nullptr;
  if (openIndex(name.c_str(), &h) != IX_OK) return "<no index>";
  Record r{};
  r.key.value.int32Value = key;
  std::string out = get(h, nullptr, &r) == IX_OK ? r.payload : "<none>";
  closeIndex(h);
  return out;
}

struct Filed {
  std::string name;
  IndexBlock *block;
  uint32_t nodes;  // taken when it was filed
  bool real;       // an index made by create(), holding key 7 -> its name
};

class IndexDictionaryPool : public ::testing::Test {
 protected:
  void SetUp() override {
    initIndexDictionary();
    ASSERT_EQ(ixdNodesInUse(), 32u) << "only the chain is in use between tests";
    ASSERT_NE(standIn(0), nullptr);
  }

  void TearDown() override {
    for (size_t i = filed_.size(); i-- > 0;) {
      const Filed &f = filed_[i];
      SCOPED_TRACE(f.name);
      const uint32_t inUse = ixdNodesInUse();
      const uint32_t available = nodesAvailable();
      if (f.real) {
        EXPECT_EQ(drop(f.name.c_str()), IX_OK);
      } else {
        EXPECT_EQ(internalUnfileL0Item(f.name.c_str()), f.block);
      }
      EXPECT_EQ(ixdNodesInUse(), inUse - f.nodes);
      EXPECT_EQ(nodesAvailable(), available + f.nodes);
    }
    EXPECT_EQ(ixdNodesInUse(), 32u);
    EXPECT_EQ(ixdNodesFree(), ixdPoolPosition() / sizeof(L0Node) - 32);
  }

  // Files `name`, checking that it takes the nodes its path lacks.
  void file(const std::string &name, bool real) {
    const uint32_t need = nodesNeeded(name);
    const uint32_t inUse = ixdNodesInUse();
    const uint32_t available = nodesAvailable();
    IndexBlock *b;
    if (real) {
      ASSERT_EQ(create(KEY_INT32, name.c_str()), IX_OK) << name;
      ASSERT_EQ(insertInt(name, 7, name.c_str()), IX_OK) << name;
      b = internalSearchL0Item(name.c_str());
    } else {
      b = standIn(filed_.size());
      ASSERT_NE(b, nullptr) << "more names than stand-ins";
      memcpy(b->name, name.c_str(), name.size() + 1);
      ASSERT_EQ(internalInsertL0Item(b, static_cast<uint32_t>(name.size())), IX_OK) << name;
    }
    filed_.push_back({name, b, need, real});
    ASSERT_EQ(ixdNodesInUse(), inUse + need) << name;
    ASSERT_EQ(nodesAvailable(), available - need) << name;
  }

  void fileSmall(const std::string &name, uint32_t nodes) {
    ASSERT_EQ(nodesNeeded(name), nodes) << name;
    file(name, false);
  }

  // Files names until exactly `room` nodes are available: 15-character
  // names (up to 31 nodes each; every 5000th a real index) while more than
  // 32 would be left, then two-character names "Q?" that take two or three
  // nodes each.
  void fillTo(uint32_t room) {
    file("Qa", true);
    for (uint32_t i = 0; nodesAvailable() >= room + 33; ++i) {
      file(fillName(i), i % 5000 == 0);
      if (HasFatalFailure()) return;
    }
    uint32_t left = nodesAvailable() - room;  // 2..32
    if (left % 2 == 1 || left > 30) fileSmall("Qp", 3);
    if (left % 2 == 0 && left > 30) fileSmall("Q\x80", 3);
    for (const char *c = "`bcdefghijklmno"; *c && nodesAvailable() > room; ++c)
      fileSmall(std::string("Q") + *c, 2);
    ASSERT_EQ(nodesAvailable(), room);
  }

  std::vector<Filed> filed_;
};

TEST_F(IndexDictionaryPool, FullRegistryRefusesNewPathsAndKeepsEveryName) {
  ASSERT_NO_FATAL_FAILURE(fillTo(4));
  ASSERT_GT(filed_.size(), 30000u);
  // One node short, then exactly enough.
  ASSERT_EQ(nodesNeeded("ab"), 5u);
  EXPECT_EQ(create(KEY_INT32, "ab"), IX_FAILURE);
  ASSERT_EQ(nodesNeeded("Ra"), 4u);
  ASSERT_NO_FATAL_FAILURE(file("Ra", true));
  ASSERT_EQ(nodesAvailable(), 0u);

  const std::string fresh[] = {"ab", fillName(filed_.size()), fillName((1u << 20) - 1), "Zz",
                               "\x01", "\xff", "Qq"};
  const double mapped = mappedGiB();
  const uint32_t pos = ixdPoolPosition();
  const uint32_t freeNodes = ixdNodesFree();
  for (const std::string &n : fresh) {
    SCOPED_TRACE(n);
    const uint32_t need = nodesNeeded(n);
    ASSERT_GT(need, 0u);
    EXPECT_EQ(create(KEY_STRING, n.c_str()), IX_FAILURE);
    EXPECT_EQ(ixdPoolPosition(), pos);
    EXPECT_EQ(ixdNodesFree(), freeNodes);
    EXPECT_EQ(nodesNeeded(n), need) << "no part of the path was laid";
    EXPECT_EQ(internalSearchL0Item(n.c_str()), nullptr);
    IndexHandle *place = nullptr;
    EXPECT_EQ(openIndex(n.c_str(), &place), IX_NO_INDEX);
    EXPECT_EQ(place, nullptr);
    EXPECT_EQ(drop(n.c_str()), IX_FAILURE);
  }
  if (mapped >= 0) {
    EXPECT_LT(mappedGiB() - mapped, 2.0) << "a refused create kept its block";
  }

  // The empty name's path is the chain: it is filed even now.
  ASSERT_EQ(create(KEY_INT32, ""), IX_OK);
  EXPECT_EQ(insertInt("", 1, "empty"), IX_OK);
  EXPECT_EQ(getInt("", 1), "empty");
  ASSERT_EQ(drop(""), IX_OK);

  for (const Filed &f : filed_) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(internalSearchL0Item(f.name.c_str()), f.block);
    ASSERT_EQ(f.name, f.block->name);
    if (!f.real) continue;
    EXPECT_EQ(getInt(f.name, 7), f.name);
    // Records still go in and come out; the registry's state is not involved.
    EXPECT_EQ(insertInt(f.name, 8, "more"), IX_OK);
    EXPECT_EQ(getInt(f.name, 8), "more");
  }
  EXPECT_EQ(ixdPoolPosition(), pos);
  EXPECT_EQ(ixdNodesFree(), freeNodes);
}

// Rename files the new name before it removes the old one, so on a full
// registry it needs room for the new path even where the old path would
// free enough.
TEST_F(IndexDictionaryPool, RenameOnAFullRegistryNeedsRoomForTheNewPathFirst) {
  ASSERT_NO_FATAL_FAILURE(fillTo(4));
  ASSERT_NO_FATAL_FAILURE(file("Ra", true));
  IndexBlock *b = filed_.back().block;
  ASSERT_EQ(nodesAvailable(), 0u);

  ASSERT_EQ(nodesNeeded("ab"), 5u);
  EXPECT_EQ(internalRenameL0Item("Ra", "ab"), IX_FAILURE);
  EXPECT_EQ(internalSearchL0Item("Ra"), b);
  EXPECT_STREQ(b->name, "Ra");
  EXPECT_EQ(internalSearchL0Item("ab"), nullptr);
  EXPECT_EQ(nodesNeeded("ab"), 5u);

  // Onto the empty name, which needs none: the old path's four come back.
  ASSERT_EQ(internalRenameL0Item("Ra", ""), IX_OK);
  EXPECT_EQ(nodesAvailable(), 4u);
  EXPECT_EQ(internalSearchL0Item(""), b);
  // Onto "Rb", which needs those four exactly.
  ASSERT_EQ(internalRenameL0Item("", "Rb"), IX_OK);
  EXPECT_EQ(nodesAvailable(), 0u);
  // "Ra" would share "Rb"'s first three nodes and needs two more, which only
  // removing "Rb" would free.
  ASSERT_EQ(nodesNeeded("Ra"), 2u);
  EXPECT_EQ(internalRenameL0Item("Rb", "Ra"), IX_FAILURE);
  EXPECT_EQ(internalSearchL0Item("Rb"), b);
  EXPECT_STREQ(b->name, "Rb");

  ASSERT_EQ(internalRenameL0Item("Rb", ""), IX_OK);
  ASSERT_EQ(internalRenameL0Item("", "Ra"), IX_OK);
  EXPECT_EQ(nodesAvailable(), 0u);
  EXPECT_EQ(getInt("Ra", 7), "Ra");
}

// Left with room for one 15-character name, the registry takes thousands of
// fresh names created and dropped one after the other: without nodes given
// back, it would refuse the second one.
TEST_F(IndexDictionaryPool, FreshNamesCreatedAndDroppedNeverRunTheRegistryOut) {
  constexpr uint32_t kRoom = 31;
  constexpr int kCycles = 3000;
  ASSERT_NO_FATAL_FAILURE(fillTo(kRoom));
  const uint32_t inUse = ixdNodesInUse();
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(1, 255);
  uint64_t taken = 0;
  for (int i = 0; i < kCycles; ++i) {
    std::string name;
    for (int j = 0; j < 15; ++j) name += static_cast<char>(byte(rng));
    SCOPED_TRACE("cycle " + std::to_string(i));
    const uint32_t need = nodesNeeded(name);
    ASSERT_GT(need, 0u);
    ASSERT_EQ(create(KEY_INT32, name.c_str()), IX_OK);
    ASSERT_EQ(ixdNodesInUse(), inUse + need);
    ASSERT_EQ(drop(name.c_str()), IX_OK);
    ASSERT_EQ(ixdNodesInUse(), inUse);
    ASSERT_EQ(nodesAvailable(), kRoom);
    taken += need;
  }
  EXPECT_GT(taken, uint64_t{100} * kRoom);
}

}  // namespace
