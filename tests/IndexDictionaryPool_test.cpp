// The registry's node pool used up. Nodes are never given back, so creating
// and dropping enough distinct names exhausts the pool for the rest of the
// process; this program does it once, in SetUpTestSuite, and its tests then
// look at the full registry. Each test leaves the registry as it found it.
//
// Fill: 15-character names (up to 31 new nodes each) are created and dropped
// until create refuses one; every 1000th stays filed with one record. Then
// two-character names that need exactly two or three nodes use up what is
// left, down to fewer nodes than any new name needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexDictionary.h"
#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

constexpr uint32_t kPoolBytes = kL0PoolNodes * sizeof(L0Node);

// Nodes an insert of `name` would have to take: the steps of its walk from
// the first empty slot on.
uint32_t nodesNeeded(const std::string &name) {
  return static_cast<uint32_t>(2 * name.size() + 2 - namePath(name).size());
}

uint32_t nodesLeft() { return (kPoolBytes - ixdPoolPosition()) / sizeof(L0Node); }

// A distinct 15-character name per i < 2^20; the first five bytes carry i,
// lowest nibble first, so that consecutive names part early.
std::string fillName(uint32_t i) {
  std::string n;
  for (int j = 0; j < 5; ++j) n += static_cast<char>(0x40 + ((i >> (4 * j)) & 15));
  n += "-pool-fill";
  return n;
}

struct Kept {
  std::string name;
  int32_t key;
};

IndexBlock *blockOf(const std::string &name) {
  IndexHandle *h = nullptr;
  if (openIndex(name.c_str(), &h) != IX_OK) return nullptr;
  IndexBlock *b = h->index;
  closeIndex(h);
  return b;
}

int32_t insertInt(const std::string &name, int32_t key, const char *payload) {
  IndexHandle *h = nullptr;
  if (openIndex(name.c_str(), &h) != IX_OK) return -1;
  int32_t rc = ins(h, nullptr, int32Key(key), payload);
  closeIndex(h);
  return rc;
}

// The first payload of `key`, or kMiss.
std::string getInt(const std::string &name, int32_t key) {
  IndexHandle *h = nullptr;
  if (openIndex(name.c_str(), &h) != IX_OK) return "<no index>";
  std::string out = got(h, nullptr, int32Key(key));
  closeIndex(h);
  return out;
}

class IndexDictionaryPool : public ::testing::Test {
 protected:
  static std::vector<Kept> kept_;
  static std::vector<std::string> smallNames_;
  static std::string refused_;    // the 15-character name that was refused
  static uint32_t filledAndDropped_;
  static int boundaryProbes_;

  static void SetUpTestSuite() { fillPool(); }
  static void TearDownTestSuite() {
    for (const Kept &k : kept_) EXPECT_EQ(drop(k.name.c_str()), IX_OK) << k.name;
    for (const std::string &n : smallNames_) EXPECT_EQ(drop(n.c_str()), IX_OK) << n;
  }

  static void fillPool() {
    // Lay the path of "Qa" now, so that other names "Q?" cost two or three
    // nodes when little is left.
    ASSERT_EQ(create(KEY_INT32, "Qa"), IX_OK);
    ASSERT_EQ(drop("Qa"), IX_OK);

    constexpr uint32_t kMaxNames = 1u << 20;
    uint32_t i = 0;
    for (; i < kMaxNames; ++i) {
      std::string name = fillName(i);
      uint32_t pos = ixdPoolPosition();
      uint32_t need = nodesNeeded(name);
      int32_t rc = create(KEY_INT32, name.c_str());
      if (rc == IX_FAILURE) {
        refused_ = name;
        // Refused only for want of nodes, and without taking any.
        ASSERT_GT(need, nodesLeft()) << name;
        ASSERT_EQ(ixdPoolPosition(), pos);
        break;
      }
      ASSERT_EQ(rc, IX_OK) << name;
      ASSERT_EQ(ixdPoolPosition(), pos + need * sizeof(L0Node)) << name;
      ASSERT_LE(ixdPoolPosition(), kPoolBytes) << name;
      ASSERT_LE(need, 31u);
      if (i % 1000 == 0) {
        kept_.push_back({name, static_cast<int32_t>(i)});
        ASSERT_EQ(insertInt(name, static_cast<int32_t>(i), name.c_str()), IX_OK);
      } else {
        ASSERT_EQ(drop(name.c_str()), IX_OK) << name;
        ++filledAndDropped_;
      }
    }
    ASSERT_LT(i, kMaxNames) << "the pool never ran out";
    ASSERT_LT(nodesLeft(), 31u);

    // Use up the rest: "Qp" costs three nodes, "Q`" and "Qb".."Qo" two each.
    // Before each step, a name needing one node more than is left must be
    // refused.
    probeTheBoundary();
    if (nodesLeft() % 2 == 1 && nodesLeft() >= 3) {
      fileSmall("Qp", 3);
      probeTheBoundary();
    }
    for (char c = 0x60; nodesLeft() >= 2; ++c) {
      ASSERT_LE(c, 0x6f);
      if (c == 'a') continue;
      fileSmall(std::string("Q") + c, 2);
      probeTheBoundary();
    }
    ASSERT_LE(nodesLeft(), 1u);
    ASSERT_GT(boundaryProbes_, 0) << "no name needing one node more than was left was tried";
  }

  // Tries a name that needs exactly one node more than is left, if one of the
  // probes does: it must be refused without a node taken.
  static void probeTheBoundary() {
    static const char *const probes[] = {"Qb", "Qc", "Q\x80", "\xf0", "Zz", "zz"};
    const uint32_t left = nodesLeft();
    for (const char *p : probes) {
      if (nodesNeeded(p) != left + 1) continue;
      uint32_t pos = ixdPoolPosition();
      ASSERT_EQ(create(KEY_INT32, p), IX_FAILURE) << p << " with " << left << " nodes left";
      ASSERT_EQ(ixdPoolPosition(), pos);
      ++boundaryProbes_;
      return;
    }
  }

  static void fileSmall(const std::string &name, uint32_t cost) {
    uint32_t pos = ixdPoolPosition();
    ASSERT_EQ(nodesNeeded(name), cost) << name;
    ASSERT_EQ(create(KEY_INT32, name.c_str()), IX_OK) << name;
    ASSERT_EQ(ixdPoolPosition(), pos + cost * sizeof(L0Node)) << name;
    ASSERT_LE(ixdPoolPosition(), kPoolBytes) << name;
    smallNames_.push_back(name);
  }
};

std::vector<Kept> IndexDictionaryPool::kept_;
std::vector<std::string> IndexDictionaryPool::smallNames_;
std::string IndexDictionaryPool::refused_;
uint32_t IndexDictionaryPool::filledAndDropped_;
int IndexDictionaryPool::boundaryProbes_;

TEST_F(IndexDictionaryPool, NewNameIsRefusedWithoutTakingANodeOrFilingIt) {
  ASSERT_FALSE(refused_.empty());
  const std::string fresh[] = {refused_, fillName((1u << 20) - 1), "Qq", "Zz", "\x01", "\xff"};
  const double mapped = mappedGiB();
  for (const std::string &n : fresh) {
    SCOPED_TRACE(n);
    const uint32_t need = nodesNeeded(n);
    ASSERT_GT(need, nodesLeft());
    uint32_t pos = ixdPoolPosition();
    EXPECT_EQ(create(KEY_STRING, n.c_str()), IX_FAILURE);
    EXPECT_EQ(ixdPoolPosition(), pos);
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
}

TEST_F(IndexDictionaryPool, EveryFiledIndexIsStillFoundAndUsable) {
  ASSERT_GT(kept_.size(), 10u);
  for (const Kept &k : kept_) {
    SCOPED_TRACE(k.name);
    IndexBlock *b = blockOf(k.name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(k.name, b->name);
    EXPECT_EQ(getInt(k.name, k.key), k.name);
    // Records still go in and come out; the registry's state is not involved.
    EXPECT_EQ(insertInt(k.name, -k.key - 1, "more"), IX_OK);
    EXPECT_EQ(getInt(k.name, -k.key - 1), "more");
  }
  for (const std::string &n : smallNames_) EXPECT_NE(blockOf(n), nullptr) << n;
}

TEST_F(IndexDictionaryPool, NamesWhosePathExistsCanBeDroppedAndCreatedAgain) {
  uint32_t pos = ixdPoolPosition();
  // A kept index: dropped and created again, empty, then given its record back.
  const Kept &k = kept_.at(kept_.size() / 2);
  ASSERT_EQ(drop(k.name.c_str()), IX_OK);
  EXPECT_EQ(blockOf(k.name), nullptr);
  ASSERT_EQ(create(KEY_INT32, k.name.c_str()), IX_OK);
  EXPECT_EQ(getInt(k.name, k.key), kMiss);
  ASSERT_EQ(insertInt(k.name, k.key, k.name.c_str()), IX_OK);

  // Names created and dropped during the fill, "Qa", and the empty name,
  // whose path is the zero-nibble chain.
  ASSERT_GT(filledAndDropped_, 1000u);
  const std::string again[] = {fillName(1), fillName(999), fillName(1001), "Qa", ""};
  for (const std::string &n : again) {
    SCOPED_TRACE(n);
    ASSERT_EQ(nodesNeeded(n), 0u);
    ASSERT_EQ(create(KEY_INT32, n.c_str()), IX_OK);
    EXPECT_EQ(create(KEY_INT32, n.c_str()), IX_INDEX_EXISTS);
    EXPECT_EQ(getInt(n, 5), kMiss);
    EXPECT_EQ(insertInt(n, 5, "five"), IX_OK);
    EXPECT_EQ(getInt(n, 5), "five");
    ASSERT_EQ(drop(n.c_str()), IX_OK);
    EXPECT_EQ(blockOf(n), nullptr);
  }
  EXPECT_EQ(ixdPoolPosition(), pos);
}

TEST_F(IndexDictionaryPool, RenameOntoANameWithoutPathFailsAndKeepsTheOldName) {
  const Kept &k = kept_.front();
  IndexBlock *b = blockOf(k.name);
  ASSERT_NE(b, nullptr);
  uint32_t pos = ixdPoolPosition();

  ASSERT_GT(nodesNeeded("Zz"), nodesLeft());
  EXPECT_EQ(internalRenameL0Item(k.name.c_str(), "Zz"), IX_FAILURE);
  EXPECT_EQ(blockOf(k.name), b);
  EXPECT_EQ(k.name, b->name);
  EXPECT_EQ(blockOf("Zz"), nullptr);

  // Onto a name whose path exists it works, and back again.
  const std::string there = fillName(2);
  ASSERT_EQ(nodesNeeded(there), 0u);
  ASSERT_EQ(internalRenameL0Item(k.name.c_str(), there.c_str()), IX_OK);
  EXPECT_EQ(blockOf(there), b);
  EXPECT_EQ(blockOf(k.name), nullptr);
  ASSERT_EQ(internalRenameL0Item(there.c_str(), k.name.c_str()), IX_OK);
  EXPECT_EQ(blockOf(k.name), b);
  EXPECT_EQ(k.name, b->name);
  EXPECT_EQ(getInt(k.name, k.key), k.name);
  EXPECT_EQ(ixdPoolPosition(), pos);
}

}  // namespace
