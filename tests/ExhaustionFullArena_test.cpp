// SPDX-License-Identifier: MIT
// The real 4 GiB arena of the shipped library, filled through the public
// calls: new keys until the lower 2 GiB (the trie reach) is used, then
// payloads under existing keys until the whole arena is. On the way a
// transaction logs removals and, on the arena as full as its undo reserve
// allows, aborts and restores them.
//
// Its resident memory peaks at about 8.1 GiB (measured: 8,463,056 KiB of
// VmHWM): the full 4 GiB arena, and the image of nearly as much that the
// compaction builds when the last fill finds the arena full with removed
// records to give back. It takes half a minute in a Release build, so it is
// skipped under the sanitizers (whose shadow memory and slowness make it
// impractical) and when less than kNeededMemory is available; it checks its
// own peak against that figure at the end, so that the guard follows when
// the peak grows.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNAK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNAK_TEST_SANITIZED 1
#endif
#endif

namespace {

using namespace varnak_test;

static_assert(kArenaSize == (uint64_t{1} << 32), "this test fills the real arena");

// The measured peak and a margin of 7/8 GiB.
constexpr uint64_t kNeededMemory = uint64_t{9} << 30;

// The field `name` (a figure in KiB) of a /proc file, in bytes; 0 when it
// cannot be read.
// Lines are "Name: value ..."; not every value is a number.
uint64_t procFigure(const char *file, const char *name) {
  std::ifstream in(file);
  std::string line;
  const size_t n = strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, n, name) == 0) return std::stoull(line.substr(n)) * 1024;
  return 0;
}
uint64_t availableMemory() { return procFigure("/proc/meminfo", "MemAvailable:"); }
// The process's peak resident memory so far.
uint64_t peakResidentMemory() { return procFigure("/proc/self/status", "VmHWM:"); }

Key keyOf(uint32_t i) { return int32Key(static_cast<int32_t>(i)); }

// Payload j of key i: 255 characters (fewer when asked), unique within the
// key and none a prefix of another: the key and j lead, in hex
// ("0000002a.01xxx...").
void writeHead(char *p, uint32_t i, uint32_t j) {
  static const char kHex[] = "0123456789abcdef";
  for (int d = 7; d >= 0; --d, i >>= 4) p[d] = kHex[i & 15];
  p[8] = '.';
  p[9] = kHex[(j >> 4) & 15];
  p[10] = kHex[j & 15];
}
std::string payloadOf(uint32_t i, uint32_t j, size_t size = 255) {
  std::string p(size < 11 ? 11 : size, 'x');
  writeHead(&p[0], i, j);
  p.resize(size);
  return p;
}
// The same, in place, for the millions of insertions of the fill.
struct PayloadBuffer {
  char bytes[256];
  PayloadBuffer() {
    memset(bytes, 'x', 255);
    bytes[255] = 0;
  }
  const char *of(uint32_t i, uint32_t j) {
    writeHead(bytes, i, j);
    return bytes;
  }
};

// The payloads of key i, read by get and getNext while the key stays the same.
std::vector<std::string> listOf(IndexHandle *h, uint32_t i) {
  std::vector<std::string> out;
  Record r = record(keyOf(i), "");
  if (get(h, nullptr, &r) != IX_OK) return out;
  out.push_back(r.payload);
  while (getNext(h, nullptr, &r) == IX_OK &&
         r.key.value.int32Value == static_cast<int32_t>(i))
    out.push_back(r.payload);
  return out;
}

TEST(ExhaustionFullArena, RealArenaFillsToFourGiBAndStillAnswersEveryCall) {
#ifdef VARNAK_TEST_SANITIZED
  GTEST_SKIP() << "fills 4 GiB of arena; too heavy under a sanitizer (the small-arena "
                  "exhaustion tests cover the same code there)";
#endif
  uint64_t avail = availableMemory();
  if (avail < kNeededMemory)
    GTEST_SKIP() << "needs " << (kNeededMemory >> 20) << " MiB of available memory, MemAvailable is "
                 << (avail >> 20) << " MiB";

  const char *name = "exh-fullarena";
  ASSERT_EQ(create(KEY_INT32, name), IX_OK);
  IndexHandle *h = nullptr;
  ASSERT_EQ(openIndex(name, &h), IX_OK);
  IndexBlock *b = h->index;
  std::vector<uint8_t> count;  // payloads listed under key i
  count.reserve(8u << 20);
  PayloadBuffer buf;

  auto insertNew = [&]() {
    uint32_t i = static_cast<uint32_t>(count.size());
    Key k = keyOf(i);
    int32_t rc = insertRecord(h, nullptr, &k, buf.of(i, 0));
    if (rc == IX_OK) count.push_back(1);
    return rc;
  };

  // New keys until 1 MiB of the trie reach is left.
  while (b->arenaTop < kTrieReach - (1u << 20)) ASSERT_EQ(insertNew(), IX_OK);

  // T removes the only payloads of keys 0..7 (so that its abort must put the
  // keys back into the trie) and adds a payload to key 8.
  TxnHandle *t = begin();
  Record r;
  for (uint32_t i = 0; i < 8; ++i) {
    r = record(keyOf(i), payloadOf(i, 0));
    ASSERT_EQ(deleteRecord(h, t, &r), IX_OK);
  }
  Key k8 = keyOf(8);
  ASSERT_EQ(insertRecord(h, t, &k8, payloadOf(8, 1).c_str()), IX_OK);
  const uint64_t reserve = b->replayReserve;
  ASSERT_GT(reserve, 0u);

  // The rest of the trie space, then payloads under keys 9.. round robin;
  // both stop short of the reserve.
  int32_t rc;
  while ((rc = insertNew()) == IX_OK) {
  }
  ASSERT_EQ(rc, IX_FAILURE);
  const uint32_t keys = static_cast<uint32_t>(count.size());
  uint32_t next = 9;
  auto insertUnderExisting = [&]() {
    uint32_t i = next;
    Key k = keyOf(i);
    int32_t rc2 = insertRecord(h, nullptr, &k, buf.of(i, count[i]));
    if (rc2 == IX_OK) {
      ++count[i];
      next = next + 1 < keys ? next + 1 : 9;
    }
    return rc2;
  };
  while ((rc = insertUnderExisting()) == IX_OK) {
  }
  ASSERT_EQ(rc, IX_FAILURE);
  EXPECT_LE(b->arenaTop + reserve, kTrieReach);
  EXPECT_LT(kTrieReach - reserve - b->arenaTop, 256u + 1 + sizeof(L2Item)) << "room left unused";

  // T's further removal would reach into the reserve: refused, nothing gone.
  {
    uint64_t top = b->arenaTop;
    r = record(keyOf(9), payloadOf(9, 0));
    EXPECT_EQ(deleteRecord(h, t, &r), IX_FAILURE);
    EXPECT_EQ(b->arenaTop, top);
    EXPECT_EQ(b->replayReserve, reserve);
    EXPECT_EQ(listOf(h, 9).size(), count[9]);
  }

  // The abort completes within the reserve and restores keys 0..7.
  {
    uint64_t top = b->arenaTop;
    EXPECT_EQ(abortTransaction(t), IX_OK);
    EXPECT_LE(b->arenaTop - top, reserve);
    EXPECT_EQ(b->replayReserve, 0u);
    EXPECT_EQ(b->txHead, nullptr);
    for (uint32_t i = 0; i < 8; ++i)
      EXPECT_EQ(listOf(h, i), std::vector<std::string>{payloadOf(i, 0)}) << "key " << i;
    EXPECT_EQ(listOf(h, 8), std::vector<std::string>{payloadOf(8, 0)});
  }

  // Without the reserve, payloads go on into the upper half until the arena
  // is full; the last one is sized to take exactly the bytes left.
  while ((rc = insertUnderExisting()) == IX_OK) {
  }
  ASSERT_EQ(rc, IX_FAILURE);
  uint32_t lastKey = 0;
  std::string lastPayload;
  {
    uint64_t room = kArenaSize - b->arenaTop;
    // A payload under a stored key takes its copy and a cell.
    ASSERT_LT(room, 256u + 1 + sizeof(L2Item));
    if (room >= 1 + 1 + sizeof(L2Item)) {
      size_t size = room - (1 + sizeof(L2Item));
      lastKey = next;
      lastPayload = size >= 11 ? payloadOf(next, count[next], size) : std::string(size, 'Q');
      Key k = keyOf(next);
      ASSERT_EQ(insertRecord(h, nullptr, &k, lastPayload.c_str()), IX_OK);
      EXPECT_EQ(b->arenaTop, kArenaSize);
    }
  }
  EXPECT_GT(b->arenaTop, kTrieReach);
  EXPECT_LE(b->arenaTop, kArenaSize);
  EXPECT_LT(kArenaSize - b->arenaTop, 1u + 1 + sizeof(L2Item)) << "arena not full";
  printf("filled %u keys, arenaTop %llu\n", keys,
         static_cast<unsigned long long>(b->arenaTop));

  // Every insertion is refused now and changes nothing.
  {
    uint64_t top = b->arenaTop;
    Key fresh = keyOf(keys);
    EXPECT_EQ(insertRecord(h, nullptr, &fresh, "Z"), IX_FAILURE);
    Key old = keyOf(keys / 2);
    EXPECT_EQ(insertRecord(h, nullptr, &old, "Z"), IX_FAILURE);
    EXPECT_EQ(b->arenaTop, top);
    r = record(fresh, "");
    EXPECT_EQ(get(h, nullptr, &r), IX_NOT_FOUND);
  }

  // What was stored is still found: a sample of keys, by get and getNext,
  // and the first pairs of a full scan, in order.
  auto expected = [&](uint32_t i) {
    std::vector<std::string> want;
    for (uint32_t j = 0; j < count[i]; ++j) want.push_back(payloadOf(i, j));
    if (!lastPayload.empty() && i == lastKey) want.push_back(lastPayload);
    return want;
  };
  int wrong = 0;
  for (uint32_t i = 0; i < keys; i += (i < 16 ? 1 : 7919)) {
    if (listOf(h, i) != expected(i) && ++wrong <= 5) {
      ADD_FAILURE() << "key " << i;
    }
  }
  EXPECT_EQ(wrong, 0);
  if (!lastPayload.empty()) {
    EXPECT_EQ(listOf(h, lastKey), expected(lastKey));
  }
  EXPECT_EQ(listOf(h, keys - 1), expected(keys - 1));
  {
    IndexHandle *s = nullptr;
    ASSERT_EQ(openIndex(name, &s), IX_OK);
    uint32_t i = 0, j = 0, pairs = 0;
    while (pairs < 200000 && getNext(s, nullptr, &r) == IX_OK) {
      std::vector<std::string> want = expected(i);
      if (j == want.size()) {
        ++i;
        j = 0;
        want = expected(i);
      }
      if (r.key.value.int32Value != static_cast<int32_t>(i) || want[j] != r.payload) {
        ADD_FAILURE() << "scan pair " << pairs << ": key " << r.key.value.int32Value
                      << ", want key " << i << " payload " << j;
        break;
      }
      ++j;
      ++pairs;
    }
    EXPECT_EQ(pairs, 200000u);
    closeIndex(s);
  }

  // A transaction registers from the entry and link the abort gave back,
  // without growing the arena, but can neither log a removal nor insert.
  // (When the last fill compacted the index to make room, the free lists
  // went with the compaction, and the registration is refused as well.)
  {
    TxnHandle *t2 = begin();
    uint64_t top = b->arenaTop;
    const bool fromFreeLists = b->freeTxEntries != nullptr && b->freeLinks != nullptr;
    EXPECT_EQ(getNext(h, t2, &r), fromFreeLists ? IX_OK : IX_FAILURE);
    r = record(keyOf(100), payloadOf(100, 0));
    EXPECT_EQ(deleteRecord(h, t2, &r), IX_FAILURE);
    Key k = keyOf(100);
    EXPECT_EQ(insertRecord(h, t2, &k, "Z"), IX_FAILURE);
    EXPECT_EQ(b->arenaTop, top);
    EXPECT_EQ(b->replayReserve, 0u);
    EXPECT_EQ(abortTransaction(t2), IX_OK);
    EXPECT_EQ(listOf(h, 100), expected(100));
  }

  EXPECT_TRUE(ixbVerifyTrie(b)) << "a trie record at or past the trie reach";
  closeIndex(h);
  EXPECT_EQ(drop(name), IX_OK);

  // The skip threshold must cover what the test takes.
  const uint64_t peak = peakResidentMemory();
  printf("peak resident memory %llu MiB\n", static_cast<unsigned long long>(peak >> 20));
  EXPECT_GT(peak, uint64_t{4} << 30) << "the arena was never filled";
  EXPECT_LT(peak, kNeededMemory) << "raise kNeededMemory and the figure above";
}

}  // namespace
