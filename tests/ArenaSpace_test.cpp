// SPDX-License-Identifier: MIT
// The arena space: an index reserves address space as it grows, the library
// keeps to its share of the process's limits, and an arena grows while
// readers, scans and transactions run beside it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

uint64_t readMaxMapCount() {
  std::ifstream f("/proc/sys/vm/max_map_count");
  uint64_t v = 0;
  f >> v;
  return v ? v : 65530;
}

bool threadStarts() {
  pthread_t t;
  if (pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) != 0)
    return false;
  return pthread_join(t, nullptr) == 0;
}

// The advice flags of the mapping that holds p ("VmFlags" of
// /proc/self/smaps: "hg" huge pages advised, "nh" advised against), each
// with a space on both sides; empty when no mapping holds p.
std::string vmFlagsOf(const void *p) {
  std::ifstream f("/proc/self/smaps");
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(f, line);) {
    uintptr_t from = 0, to = 0;
    if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

std::string payloadOf(int32_t k) { return "payload-" + std::to_string(k) + std::string(180, 'x'); }

TEST(ArenaSpace, TheSharesAreAQuarterOfTheProcesssLimits) {
  const SpaceUse u = arenaSpaceUse();
  EXPECT_EQ(u.mappingLimit, readMaxMapCount() / 4);
  struct rlimit r;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &r), 0);
  uint64_t space = uint64_t{1} << 47;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < space) space = r.rlim_cur;
  EXPECT_EQ(u.byteLimit, space / 4);
}

// A new index takes a few pages, an arena of kFirstArenaBytes and no
// mapping of its own; one that fills doubles its arena, and its records
// move with it.
TEST(ArenaSpace, AnIndexStartsSmallAndDoublesAsItFills) {
  ScopedIndex ix(KEY_INT32);
  EXPECT_EQ(ix.b->arenaCap, kFirstArenaBytes);
  std::vector<uint64_t> caps{ix.b->arenaCap};
  int32_t k = 0;
  while (caps.size() < 4 && ix.b->arenaCap < kArenaSize) {
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(k), payloadOf(k)), IX_OK);
    ++k;
    if (ix.b->arenaCap != caps.back()) caps.push_back(ix.b->arenaCap);
  }
  for (size_t i = 1; i < caps.size(); ++i) EXPECT_EQ(caps[i], 2 * caps[i - 1]);
  EXPECT_GE(caps.size(), 2u);
  EXPECT_LE(ix.b->arenaTop, ix.b->arenaCap);
  for (int32_t j = 0; j < k; j += 97) EXPECT_EQ(got(ix.h, nullptr, int32Key(j)), payloadOf(j));
}

// Each kind of call that takes room, made when the arena has 3 bytes left:
// it grows the arena, plans again in the new one, and does what it was
// asked (a call that kept its first plan would write into the arena it
// left, and its effect would be missing from the new one).
TEST(ArenaSpace, EachKindOfCallGrowsTheArenaAndThenDoesItsWork) {
  constexpr int32_t kKeys = 64;
  const struct {
    const char *name;
    std::function<void(ScopedIndex &)> call;
  } rows[] = {
      {"an insertion under a new key",
       [](ScopedIndex &ix) {
         ASSERT_EQ(ins(ix.h, nullptr, int32Key(1000), "new"), IX_OK);
         EXPECT_EQ(got(ix.h, nullptr, int32Key(1000)), "new");
       }},
      {"an insertion under a present key",
       [](ScopedIndex &ix) {
         ASSERT_EQ(ins(ix.h, nullptr, int32Key(5), "more"), IX_OK);
         EXPECT_EQ(got(ix.h, nullptr, int32Key(5)), "k5");
         std::string all;
         Record r = record(int32Key(5), "");
         ASSERT_EQ(get(ix.h, nullptr, &r), IX_OK);
         while (getNext(ix.h, nullptr, &r) == IX_OK && r.key.value.int32Value == 5) all = r.payload;
         EXPECT_EQ(all, "more");  // the last of key 5's list
       }},
      {"a removal in a transaction (its registration)",
       [](ScopedIndex &ix) {
         TxnHandle *t = begin();
         ASSERT_EQ(del(ix.h, t, int32Key(7), "k7"), IX_OK);
         ASSERT_EQ(commitTransaction(t), IX_OK);
         EXPECT_EQ(got(ix.h, nullptr, int32Key(7)).substr(0, 2), "k7");  // its later payloads
         EXPECT_NE(got(ix.h, nullptr, int32Key(7)), "k7");
       }},
      {"a transaction's first getNext (its registration)",
       [](ScopedIndex &ix) {
         TxnHandle *t = begin();
         Record r = record(int32Key(0), "");
         ASSERT_EQ(getNext(ix.h, t, &r), IX_OK);
         EXPECT_EQ(r.key.value.int32Value, 0);
         EXPECT_STREQ(r.payload, "k0");
         ASSERT_EQ(commitTransaction(t), IX_OK);
       }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ScopedIndex ix(KEY_INT32);
    for (int32_t k = 0; k < kKeys; ++k) ASSERT_EQ(ins(ix.h, nullptr, int32Key(k), "k" + std::to_string(k)), IX_OK);
    // Long payloads under the present keys (a cell of 284 bytes each, and
    // no list past 256 cells), then one or two that leave 3 bytes: every
    // take is a multiple of 4 bytes and the arena's first free byte is odd.
    const uint64_t cap = ix.b->arenaCap;
    for (int32_t n = 0; cap - ix.b->arenaTop >= 284 + 28 + 3; ++n) {
      const std::string k = "k" + std::to_string(n % kKeys);
      ASSERT_EQ(ins(ix.h, nullptr, int32Key(n % kKeys), k + std::to_string(n) + std::string(255 - k.size() - 6, 'f') + "/"), IX_OK);
    }
    uint64_t cell = cap - ix.b->arenaTop - 3;  // a class of 28..308 bytes
    ASSERT_EQ(cell % 4, 0u);
    if (cell > 284) {
      ASSERT_EQ(ins(ix.h, nullptr, int32Key(9), "y"), IX_OK);  // 28 bytes
      cell -= 28;
    }
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(9), "z" + std::string(cell - 28, 'l')), IX_OK);
    ASSERT_EQ(ix.b->arenaCap, cap);
    ASSERT_EQ(cap - ix.b->arenaTop, 3u);
    row.call(ix);
    EXPECT_EQ(ix.b->arenaCap, 2 * cap) << "the call did not grow the arena";
    lockIndex(ix.b);
    EXPECT_TRUE(ixbVerifyTrie(ix.b));
    unlockIndex(ix.b);
  }
}

// A compaction of an index that has shrunk gives back its address space
// too: the records move to an arena that holds twice them, and a scan
// resting in the old arena goes on in the new one.
TEST(ArenaSpace, ACompactionMovesWhatIsLeftToASmallerArena) {
  ScopedIndex ix(KEY_INT32);
  int32_t n = 0;
  while (ix.b->arenaCap < 16 * kFirstArenaBytes && ix.b->arenaCap < kArenaSize) {
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(n), payloadOf(n)), IX_OK);
    ++n;
  }
  ASSERT_GE(ix.b->arenaCap, 4 * kFirstArenaBytes) << "the arena did not grow";
  for (int32_t k = 0; k < n; ++k) {
    if (k % 100 == 0) continue;
    ASSERT_EQ(del(ix.h, nullptr, int32Key(k), ""), IX_OK);
  }
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(200), "second"), IX_OK);
  IndexHandle *scan = ix.another();
  ASSERT_EQ(got(scan, nullptr, int32Key(200)), payloadOf(200));  // rests before "second"
  ASSERT_EQ(compactIndex(ix.name()), IX_OK);
  EXPECT_EQ(ix.b->arenaCap, kFirstArenaBytes);
  EXPECT_EQ(nextPair(scan), "200|second");
  EXPECT_EQ(nextPair(scan), "300|" + payloadOf(300));
  for (int32_t k = 0; k < n; k += 100) EXPECT_EQ(got(ix.h, nullptr, int32Key(k)), payloadOf(k));
  // It grows again as it fills.
  for (int32_t k = n; ix.b->arenaCap == kFirstArenaBytes; ++k)
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(k), payloadOf(k)), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(100)), payloadOf(100));
}

// An arena with a mapping of its own starts on a huge page's boundary, at
// its first mapping, at each growth (which moves its pages) and after a
// compaction: the kernel puts a range on a huge page only where it lies on
// one, and keeps a huge page whole in a move only between two such starts.
TEST(ArenaSpace, AnArenaOfItsOwnStartsOnAHugePageBoundaryAndKeepsIt) {
  if (kArenaSize < 2 * kOwnMappingBytes) GTEST_SKIP() << "no arena of this build has a mapping of its own";
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  ScopedIndex ix(KEY_INT64);
  const std::string payload(VARNAK_MAX_PAYLOAD, 'p');
  std::vector<uint64_t> caps;
  int64_t k = 0;
  while (ix.b->arenaCap < 2 * kOwnMappingBytes) {
    ASSERT_EQ(ins(ix.h, nullptr, int64Key(k), payload), IX_OK);
    ++k;
    if (ix.b->arenaCap >= kOwnMappingBytes && (caps.empty() || caps.back() != ix.b->arenaCap)) {
      caps.push_back(ix.b->arenaCap);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(ix.b->arena) % kHugePage, 0u)
          << "an arena of " << ix.b->arenaCap << " bytes";
    }
  }
  EXPECT_EQ(caps.size(), 2u);  // the first mapping of its own, and one growth
  EXPECT_NE(vmFlagsOf(ix.b->arena).find(" hg "), std::string::npos) << vmFlagsOf(ix.b->arena);
  ASSERT_EQ(compactIndex(ix.name()), IX_OK);
  ASSERT_GE(ix.b->arenaCap, kOwnMappingBytes);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ix.b->arena) % kHugePage, 0u) << "the compacted arena";
  for (int64_t j = 0; j < k; j += 997) EXPECT_EQ(got(ix.h, nullptr, int64Key(j)), payload);
}

// The arenas that share a mapping are advised off huge pages, so that a
// system that puts every mapping on them ("always") does not make a small
// index hold 2 MiB of its own and its neighbours'.
TEST(ArenaSpace, SmallArenasAreKeptOffHugePages) {
  ScopedIndex ix(KEY_INT32);
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "one"), IX_OK);
  const std::string flags = vmFlagsOf(ix.b->arena);
  ASSERT_FALSE(flags.empty()) << "no mapping holds the arena";
  EXPECT_NE(flags.find(" nh "), std::string::npos) << flags;
  EXPECT_EQ(flags.find(" hg "), std::string::npos) << flags;
}

// With the shares set low, create and a growing insertion are refused
// (IXF_OUT_OF_MEMORY) before the limits are reached, nothing changes, and
// the process can still start a thread; with them back, both go on. After
// the drops the space holds what it held before.
TEST(ArenaSpace, CallsAreRefusedAtTheShareAndTheHostStaysWhole) {
  const SpaceUse start = arenaSpaceUse();
  std::unique_ptr<ScopedIndex> ix(new ScopedIndex(KEY_INT32, "space-0"));
  IndexBlock *first = ix->b;
  // Room for what is mapped now and two more mappings: a slab of headers
  // and one of arenas are enough for a few hundred indexes, not for more.
  setArenaSpaceLimits(0, arenaSpaceUse().mappings + 2);
  std::vector<std::string> names;
  int32_t rc = IX_OK;
  while (names.size() < 100000) {
    const std::string name = "space-" + std::to_string(names.size() + 1);
    rc = create(KEY_INT32, name.c_str());
    if (rc != IX_OK) break;
    names.push_back(name);
  }
  EXPECT_EQ(rc, IX_FAILURE);
  EXPECT_EQ(ixLastFailure(), IXF_OUT_OF_MEMORY);
  EXPECT_LT(names.size(), 100000u);
  EXPECT_GT(names.size(), 10u);
  const std::string refused = "space-" + std::to_string(names.size() + 1);
  IndexHandle *none = nullptr;
  EXPECT_EQ(openIndex(refused.c_str(), &none), IX_NO_INDEX);
  EXPECT_TRUE(threadStarts());

  // A growth of the first index needs a slab of larger arenas: refused, and
  // the index is as it was.
  int32_t k = 0;
  const uint64_t cap = first->arenaCap;
  for (;; ++k) {
    rc = ins(ix->h, nullptr, int32Key(k), payloadOf(k));
    if (rc != IX_OK) break;
    ASSERT_EQ(first->arenaCap, cap) << "grew past the share";
  }
  EXPECT_EQ(ixLastFailure(), IXF_OUT_OF_MEMORY);
  EXPECT_EQ(got(ix->h, nullptr, int32Key(k)), kMiss);
  EXPECT_EQ(first->statPayloads, static_cast<uint64_t>(k));

  setArenaSpaceLimits(0, 0);
  EXPECT_EQ(ins(ix->h, nullptr, int32Key(k), payloadOf(k)), IX_OK);
  EXPECT_GT(first->arenaCap, cap);
  for (int32_t j = 0; j <= k; j += 31) EXPECT_EQ(got(ix->h, nullptr, int32Key(j)), payloadOf(j));
  EXPECT_EQ(create(KEY_INT32, refused.c_str()), IX_OK);
  names.push_back(refused);

  for (const std::string &name : names) EXPECT_EQ(drop(name.c_str()), IX_OK) << name;
  ix.reset();
  const SpaceUse end = arenaSpaceUse();
  EXPECT_EQ(end.mappings, start.mappings);
  EXPECT_EQ(end.bytes, start.bytes);
}

// One index grows through several arenas (slots of shared mappings, then
// mappings of its own) while other threads read it without the lock, scan
// it, copy batches out of it and run transactions on it. Every key written
// before the threads began is found with its payload by every read; every
// scan is in key order; the transactions' keys are there after a commit and
// gone after an abort.
TEST(ArenaSpace, AnArenaGrowsBesideReadersScansAndTransactions) {
  ScopedIndex ix(KEY_INT32);
  constexpr int32_t kStable = 500;
  for (int32_t k = 0; k < kStable; ++k) ASSERT_EQ(ins(ix.h, nullptr, int32Key(k), payloadOf(k)), IX_OK);
  const uint64_t startCap = ix.b->arenaCap;
  // Past a mapping of its own (kOwnMappingBytes), where the arena allows.
  const uint64_t targetCap = kArenaSize < 2 * kOwnMappingBytes ? kArenaSize : 2 * kOwnMappingBytes;
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  IndexHandle *handles[4] = {ix.another(), ix.another(), ix.another(), ix.another()};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      IndexHandle *h = handles[r];
      for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const int32_t k = static_cast<int32_t>((i * 7919u + static_cast<uint32_t>(r)) % kStable);
        if (got(h, nullptr, int32Key(k)) != payloadOf(k)) ++faults;
      }
    });
  threads.emplace_back([&] {  // scans and batches of the stable keys
    IndexHandle *h = handles[2];
    Record batch[16];
    while (!stop.load(std::memory_order_relaxed)) {
      Record r = record(int32Key(0), "");
      if (get(h, nullptr, &r) != IX_OK) ++faults;
      int32_t last = 0;
      for (int n = 0; n < 3; ++n) {
        int32_t filled = 0;
        const int32_t rc = getNextBatch(h, nullptr, batch, 16, &filled);
        if (rc != IX_OK && rc != IX_END) ++faults;
        for (int32_t i = 0; i < filled; ++i) {
          if (batch[i].key.value.int32Value <= last) ++faults;
          last = batch[i].key.value.int32Value;
          if (last < kStable && payloadOf(last) != batch[i].payload) ++faults;
        }
      }
    }
  });
  threads.emplace_back([&] {  // transactions on keys of their own
    IndexHandle *h = handles[3];
    for (int32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      TxnHandle *t = begin();
      const int32_t k = -1 - n;
      if (ins(h, t, int32Key(k), "txn") != IX_OK) ++faults;
      Record r = record(int32Key(0), "");
      const int32_t rc = getNext(h, t, &r);  // from where the last get left h
      if (rc != IX_OK && rc != IX_END) ++faults;
      if (n % 2 ? commitTransaction(t) != IX_OK : abortTransaction(t) != IX_OK) ++faults;
      if (got(h, nullptr, int32Key(k)) != (n % 2 ? "txn" : kMiss)) ++faults;
    }
  });
  int32_t k = 1000000;
  // The transactions' insertions may grow it too: read without the lock.
  while (__atomic_load_n(&ix.b->arenaCap, __ATOMIC_ACQUIRE) < targetCap) {
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(k), payloadOf(k)), IX_OK);
    ++k;
  }
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GE(ix.b->arenaCap, 8 * startCap);
  for (int32_t j = 1000000; j < k; j += 101) EXPECT_EQ(got(ix.h, nullptr, int32Key(j)), payloadOf(j));
}

}  // namespace
