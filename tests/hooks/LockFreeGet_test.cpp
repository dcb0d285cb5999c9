// SPDX-License-Identifier: MIT
// The lock-free get against the writers and compactions it races, one
// interleaving at a time: a reader is stopped at a hook point, a writer or a
// compaction runs (or stops where a half-done change is visible), and the
// reader goes on. Each test pins one check of the read or of compaction
// (doc/design.md, "safety checks"): without that check it fails every run.
//
// "Half-done" writes are the two states a writer leaves inside its section
// that a reader must not take for a finished index: a transaction's first
// insertion into an index links its cell before the transaction is in the
// index's table (so the cell looks committed), and a split links the new
// node chain before it places the old leaf (so a present key looks absent).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/HookLatch.h"
#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// ---- half-done writes ---------------------------------------------------------------

struct HalfDone {
  const char *name;
  int point;  // where the writer stops
  // What the reader's get of key 1 must answer, and the writer's call.
  int32_t wantRc;
  const char *wantPayload;
};

const HalfDone kHalfDone[] = {
    // Key 1 absent; a transaction's first insertion puts it in.
    {"FirstInsertionOfATransaction", kHookInsertBeforeRegister, IX_NOT_FOUND, ""},
    // Key 1 present; key 2 shares all but its last nibble, so key 1's leaf
    // is pushed seven levels down.
    {"SplitAboveAPresentKey", kHookSplitBeforeLeaf, IX_OK, "present"},
};

class HalfDoneWrite : public ::testing::TestWithParam<HalfDone> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(varnakHooksBuilt());
    if (GetParam().point == kHookSplitBeforeLeaf) {
      ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "present"), IX_OK);
    }
    txn = begin();
  }
  void TearDown() override {
    if (txn) {
      EXPECT_EQ(abortTransaction(txn), IX_OK);
    }
  }
  // The writer's call, on a handle of its own.
  int32_t write() {
    if (GetParam().point == kHookInsertBeforeRegister)
      return ins(writerHandle, txn, int32Key(1), "uncommitted");
    return ins(writerHandle, nullptr, int32Key(2), "splits");
  }
  // The reader's answer, as "rc payload".
  static std::string answer(int32_t rc, const Record &r) {
    return std::to_string(rc) + " " + (rc == IX_OK ? r.payload : "");
  }
  std::string want() const {
    return std::to_string(GetParam().wantRc) + " " + GetParam().wantPayload;
  }

  ScopedIndex ix{KEY_INT32};
  IndexHandle *writerHandle = ix.another();
  TxnHandle *txn = nullptr;
};

// A read that begins while a write runs (writeSeq odd) waits for it or takes
// the lock; it never reads the half-done index.
TEST_P(HalfDoneWrite, ReadBegunDuringAWriteIsNotTrusted) {
  HookStop writerAt(GetParam().point, kWriter);
  Worker writer(kWriter, [&] { return write(); });
  ASSERT_TRUE(writerAt.waitStopped());

  HookStop readerLocks(kHookGetBeforeLock, kReader);
  Record r = record(int32Key(1), "");
  Worker reader(kReader, [&] { return get(ix.h, nullptr, &r); });
  // Either the read gave up and waits for the lock, or it answered from
  // the half-done index.
  ASSERT_TRUE(waitUntil([&] { return reader.done() || readerLocks.stopped(); }));
  const bool answeredDuringTheWrite = reader.done();
  writerAt.release();
  readerLocks.release();
  EXPECT_EQ(writer.result(), IX_OK);
  EXPECT_FALSE(answeredDuringTheWrite) << "answered while the write was half done";
  EXPECT_EQ(answer(reader.result(), r), want());
}

// A read that overlaps the start of a write, and reads what the write has
// half done, sees writeSeq changed at its final check and does not keep it.
TEST_P(HalfDoneWrite, ReadOverlappingAWriteIsNotTrusted) {
  HookStop readerAt(kHookGetBeforeRead, kReader);
  Record r = record(int32Key(1), "");
  Worker reader(kReader, [&] { return get(ix.h, nullptr, &r); });
  ASSERT_TRUE(readerAt.waitStopped());

  HookStop writerAt(GetParam().point, kWriter);
  Worker writer(kWriter, [&] { return write(); });
  ASSERT_TRUE(writerAt.waitStopped());

  HookStop readerLocks(kHookGetBeforeLock, kReader);
  readerAt.release();
  ASSERT_TRUE(waitUntil([&] { return reader.done() || readerLocks.stopped(); }));
  const bool answeredDuringTheWrite = reader.done();
  writerAt.release();
  readerLocks.release();
  EXPECT_EQ(writer.result(), IX_OK);
  EXPECT_FALSE(answeredDuringTheWrite) << "kept a read of the half-done index";
  EXPECT_EQ(answer(reader.result(), r), want());
}

INSTANTIATE_TEST_SUITE_P(Writes, HalfDoneWrite, ::testing::ValuesIn(kHalfDone),
                         [](const ::testing::TestParamInfo<HalfDone> &i) {
                           return std::string(i.param.name);
                         });

// ---- a writer still finding its key -----------------------------------------------------

// An insertion finds its key and counts its room under the lock before it
// changes anything, with writeSeq still even. A get meanwhile reads the index
// as it is, without the lock; a get whose read began then and ends after the
// change sees writeSeq moved at its final check and reads again.
TEST(WriterFindingItsKey, LeavesGetsLockFreeAndMakesAnOverlappingOneReadAgain) {
  ASSERT_TRUE(varnakHooksBuilt());
  constexpr int kLateReader = kDropper + 1;
  ScopedIndex ix{KEY_INT32};
  IndexHandle *writerHandle = ix.another();
  IndexHandle *lateHandle = ix.another();
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "old"), IX_OK);

  HookStop writerAt(kHookInsertBeforeWrites, kWriter);
  Worker writer(kWriter, [&] { return ins(writerHandle, nullptr, int32Key(2), "new"); });
  ASSERT_TRUE(writerAt.waitStopped());

  HookStop readerLocks(kHookGetBeforeLock, kReader);
  Record one = record(int32Key(1), ""), two = record(int32Key(2), "");
  Worker reader(kReader, [&] {
    const int32_t rc = get(ix.h, nullptr, &one);
    return rc != IX_OK ? rc : get(ix.h, nullptr, &two);
  });
  ASSERT_TRUE(waitUntil([&] { return reader.done() || readerLocks.stopped(); }));
  EXPECT_TRUE(reader.done()) << "a get took the lock beside a writer that had changed nothing";

  HookStop lateAt(kHookGetBeforeFinalCheck, kLateReader);
  Record late = record(int32Key(2), "");
  Worker lateReader(kLateReader, [&] { return get(lateHandle, nullptr, &late); });
  ASSERT_TRUE(lateAt.waitStopped());
  writerAt.release();
  EXPECT_EQ(writer.result(), IX_OK);
  lateAt.release();
  readerLocks.release();

  EXPECT_EQ(reader.result(), IX_NOT_FOUND);  // key 2's get, after key 1's
  EXPECT_STREQ(one.payload, "old");
  EXPECT_EQ(lateReader.result(), IX_OK) << "kept a read of the index before the insertion";
  EXPECT_STREQ(late.payload, "new");
}

// On a compacted index a seek and the pairs after it take no lock: a get
// and getNext calls finish beside a writer that holds the lock and has
// changed nothing yet (a scan along the ring would take the lock to fill
// it after the get).
TEST(CompactedScan, SeekAndTheNextPairsTakeNoLock) {
  ASSERT_TRUE(varnakHooksBuilt());
  ScopedIndex ix{KEY_INT32};
  IndexHandle *writerHandle = ix.another();
  for (int32_t k = 1; k <= 64; ++k) ASSERT_EQ(ins(ix.h, nullptr, int32Key(2 * k), "p"), IX_OK);
  ASSERT_EQ(compactIndex(ix.name()), IX_OK);

  HookStop writerAt(kHookInsertBeforeWrites, kWriter);
  Worker writer(kWriter, [&] { return ins(writerHandle, nullptr, int32Key(1000), "new"); });
  ASSERT_TRUE(writerAt.waitStopped());
  std::vector<std::string> seen;
  Worker reader(kReader, [&] {
    seen.push_back(got(ix.h, nullptr, int32Key(20)));
    for (int i = 0; i < 5; ++i) seen.push_back(nextPair(ix.h));
    return IX_OK;
  });
  EXPECT_TRUE(waitUntil([&] { return reader.done(); })) << "the scan took the lock";
  writerAt.release();
  EXPECT_EQ(writer.result(), IX_OK);
  EXPECT_EQ(reader.result(), IX_OK);
  EXPECT_EQ(seen, (std::vector<std::string>{"p", "22|p", "24|p", "26|p", "28|p", "30|p"}));
}

// ---- torn values ----------------------------------------------------------------------

// Whether no page of [from, from + n) is mapped.
bool isUnmapped(uintptr_t from, size_t n) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char v;
  for (uintptr_t p = from & ~(page - 1); p < from + n; p += page)
    if (mincore(reinterpret_cast<void *>(p), page, &v) == 0 || errno != ENOMEM) return false;
  return true;
}

// An offset from the arena's start, below 2^31 (so that a trie slot can hold
// it as a leaf or as a link), at which nothing is mapped: a wild value the
// read must not follow.
uint32_t wildOffset(IndexBlock *b) {
  const uintptr_t arena = reinterpret_cast<uintptr_t>(b->arena);
  for (uint64_t off = kArenaSize + (uint64_t{64} << 20); off < (uint64_t{1} << 31);
       off += uint64_t{1} << 20)
    if (isUnmapped(arena + off - 4096, 3 * 4096)) return static_cast<uint32_t>(off);
  return 0;
}

// Every value a lock-free read checks and follows is torn in turn, as a
// write racing the read could leave it, into one that points where nothing
// is mapped: the read gives up (the locked path answers) instead of
// following it. A 4-byte value is torn once into a wild leaf or offset and
// once into a wild link. The reads: a get (the root, each trie slot, the
// key and cell offsets, the transaction table's entries), and a getNext
// that goes on to the next key from its ring (the ring's leaf, the key and
// cell offsets, the entries).
class TornValue : public ::testing::Test {
 protected:
  // Keys 1 and 3 seven levels down (key 2 beside them), their payloads
  // written by a committed transaction that lies between two open ones, so
  // that each read walks the index's table of transactions.
  void SetUp() override {
    ASSERT_TRUE(varnakHooksBuilt());
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(2), "beside"), IX_OK);
    older = begin();
    EXPECT_EQ(nextPair(ix.h, older), "2|beside");  // registers `older`
    TxnHandle *writer = begin();
    ASSERT_EQ(ins(ix.h, writer, int32Key(1), "torn?"), IX_OK);
    ASSERT_EQ(ins(ix.h, writer, int32Key(3), "torn too?"), IX_OK);
    ASSERT_EQ(commitTransaction(writer), IX_OK);
    younger = begin();
    EXPECT_EQ(nextPair(ix.another(), younger), "1|torn?");  // registers `younger`
    wild = wildOffset(ix.b);
    ASSERT_NE(wild, 0u) << "no unmapped address within reach of an offset";
  }
  void TearDown() override {
    EXPECT_EQ(commitTransaction(older), IX_OK);
    EXPECT_EQ(commitTransaction(younger), IX_OK);
  }
  // Runs `read` on a reader thread once per value it pins, tearing that
  // value, after `position` on the test's thread; each read must answer
  // `want`. The number of values torn.
  int tearEach(const std::function<void()> &position, const std::function<std::string()> &read,
               const std::string &want) {
    const uintptr_t arena = reinterpret_cast<uintptr_t>(ix.b->arena);
    int torn = 0;
    for (bool asLink : {false, true}) {
      for (int n = 0;; ++n) {
        int seen = 0;
        bool tore = false;
        HookAction tear(kHookPeekValue, kReader, [&](void *value, unsigned size) {
          if (seen++ != n) return;
          tore = true;
          if (size == 4) {
            const uint32_t v = asLink ? (wild | kTrieLink) : wild;
            memcpy(value, &v, 4);
          } else {
            const uintptr_t v = arena + wild;
            memcpy(value, &v, sizeof v);
          }
        });
        position();
        std::string got;
        Worker reader(kReader, [&] {
          got = read();
          return IX_OK;
        });
        reader.join();
        EXPECT_EQ(got, want) << "value " << n << (asLink ? " as a link" : "");
        if (!tore || got != want) break;
        ++torn;
      }
    }
    return torn;
  }

  ScopedIndex ix{KEY_INT32};
  TxnHandle *older = nullptr;
  TxnHandle *younger = nullptr;
  uint32_t wild = 0;
};

TEST_F(TornValue, MakesAGetGiveUpAndNeverLeaveTheArena) {
  const int torn = tearEach([] {}, [&] {
        Record r = record(int32Key(1), "");
        const int32_t rc = get(ix.h, nullptr, &r);
        return rc == IX_OK ? std::string(r.payload) : "rc " + std::to_string(rc);
      },
      "torn?");
  // The root, eight slots, the leaf's two fields, the cell's two, two
  // entries: each of them twice.
  EXPECT_GE(torn, 2 * 10) << "the read checks fewer values than it follows";
}

// Without a transaction, and in a transaction registered with the index
// (`younger`), which reads the same way with its own number.
TEST_F(TornValue, MakesAGetNextGiveUpAndNeverLeaveTheArena) {
  IndexHandle *scan = ix.another();
  for (TxnHandle *t : {static_cast<TxnHandle *>(nullptr), younger}) {
    SCOPED_TRACE(t ? "a registered transaction" : "no transaction");
    // The get places the scan at key 1; the locked getNext returns key 2
    // and lists key 3 in its ring, where the reader's getNext takes it from.
    const int torn = tearEach([&] {
          EXPECT_EQ(got(scan, t, int32Key(1)), "torn?");
          EXPECT_EQ(nextPair(scan, t), "2|beside");
        },
        [&] { return nextPair(scan, t); }, "3|torn too?");
    // The ring's leaf, the leaf's two fields, the cell's length, two
    // entries: each of them twice.
    EXPECT_GE(torn, 2 * 6) << "the read checks fewer values than it follows";
  }
}

// ---- compaction -------------------------------------------------------------------------

// An index whose only key, 7, was written last, behind the records of keys
// that are removed again: a compaction moves key 7's leaf, cells and
// payloads far down, and the bytes where they were become zero.
class Compacting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(varnakHooksBuilt());
    const std::string filler(200, 'f');
    for (int32_t k = 100; k < 2100; ++k) ASSERT_EQ(ins(ix.h, nullptr, int32Key(k), filler), IX_OK);
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(7), "first"), IX_OK);
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(7), "second"), IX_OK);
    for (int32_t k = 100; k < 2100; ++k) ASSERT_EQ(del(ix.h, nullptr, int32Key(k), ""), IX_OK);
    ASSERT_GT(ix.b->arenaTop, 200u * 2000);  // no call compacts by itself
  }
  ScopedIndex ix{KEY_INT32};
};

// A get that has validated its read but not yet set its handle's cursor
// from it holds a compaction back (its peeking flag), so that the cursor it
// sets is moved with the cells; a getNext then goes on at the right payload.
TEST_F(Compacting, WaitsForAGetAboutToSetItsHandle) {
  HookStop readerAt(kHookGetAfterFinalCheck, kReader);
  Record r = record(int32Key(7), "");
  Worker reader(kReader, [&] { return get(ix.h, nullptr, &r); });
  ASSERT_TRUE(readerAt.waitStopped());

  HookStop compactionWaits(kHookWaitsForPeek, kCompactor);
  Worker compactor(kCompactor, [&] { return compactIndex(ix.name()); });
  ASSERT_TRUE(waitUntil([&] { return compactor.done() || compactionWaits.stopped(); }));
  const bool compactedUnderTheGet = compactor.done();
  readerAt.release();
  EXPECT_EQ(reader.result(), IX_OK);
  EXPECT_STREQ(r.payload, "first");
  compactionWaits.release();
  EXPECT_EQ(compactor.result(), IX_OK);
  EXPECT_LT(ix.b->arenaTop, 200u * 2000) << "no compaction ran";
  EXPECT_FALSE(compactedUnderTheGet);
  EXPECT_EQ(nextPair(ix.h), "7|second");
  EXPECT_EQ(nextPair(ix.h), "END");
}

// ---- growth ------------------------------------------------------------------------------

// Key 7 lists "first" and "second", and the arena is filled to within 200
// bytes of its end: the next insertion of a long payload grows it (its
// records move to an arena twice as large, elsewhere).
class Growing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(varnakHooksBuilt());
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(7), "first"), IX_OK);
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(7), "second"), IX_OK);
    const std::string filler(200, 'f');
    for (int32_t k = 100; ix.b->arenaCap - ix.b->arenaTop >= 200; ++k)
      ASSERT_EQ(ins(ix.h, nullptr, int32Key(k), filler), IX_OK);
    cap = ix.b->arenaCap;
    ASSERT_LT(cap, kArenaSize) << "no room to grow";
  }
  int32_t growingInsert() { return ins(writer, nullptr, int32Key(5), std::string(255, 'g')); }
  ScopedIndex ix{KEY_INT32};
  IndexHandle *writer = ix.another();
  uint64_t cap = 0;
};

// A get that has validated its read but not yet set its handle's cursor
// from it holds the growth back (its peeking flag), so that the cursor it
// sets is rebased with the others; a getNext then goes on at the right
// payload, in the new arena.
TEST_F(Growing, WaitsForAGetAboutToSetItsHandle) {
  HookStop readerAt(kHookGetAfterFinalCheck, kReader);
  Record r = record(int32Key(7), "");
  Worker reader(kReader, [&] { return get(ix.h, nullptr, &r); });
  ASSERT_TRUE(readerAt.waitStopped());

  HookStop growthWaits(kHookWaitsForPeek, kWriter);
  Worker grower(kWriter, [&] { return growingInsert(); });
  ASSERT_TRUE(waitUntil([&] { return grower.done() || growthWaits.stopped(); }));
  const bool grewUnderTheGet = grower.done();
  readerAt.release();
  EXPECT_EQ(reader.result(), IX_OK);
  EXPECT_STREQ(r.payload, "first");
  growthWaits.release();
  EXPECT_EQ(grower.result(), IX_OK);
  EXPECT_EQ(ix.b->arenaCap, 2 * cap) << "the arena did not grow";
  EXPECT_FALSE(grewUnderTheGet);
  EXPECT_EQ(nextPair(ix.h), "7|second");
}

// A get in the middle of its read of the old arena when the growth begins:
// the growth waits for it, the get finds writeSeq moved, and it answers
// from the new arena.
TEST_F(Growing, AGetReadingTheOldArenaReadsAgainInTheNew) {
  HookStop readerAt(kHookGetBetweenLoads, kReader);
  Record r = record(int32Key(7), "");
  Worker reader(kReader, [&] { return get(ix.h, nullptr, &r); });
  ASSERT_TRUE(readerAt.waitStopped());
  const unsigned char *old = ix.b->arena;

  HookStop growthWaits(kHookWaitsForPeek, kWriter);
  Worker grower(kWriter, [&] { return growingInsert(); });
  ASSERT_TRUE(growthWaits.waitStopped()) << "the growth did not wait for the get";
  growthWaits.release();
  readerAt.release();
  EXPECT_EQ(reader.result(), IX_OK);
  EXPECT_STREQ(r.payload, "first");
  EXPECT_EQ(grower.result(), IX_OK);
  EXPECT_NE(ix.b->arena, old);
  EXPECT_EQ(got(writer, nullptr, int32Key(5)), std::string(255, 'g'));
  EXPECT_EQ(nextPair(ix.h), "7|second");
}

// ---- reuse in place ------------------------------------------------------------------

// Key 7 lists "first" and "second"; the records of keys removed before are
// in the pools, and the cells of the same size class are what the churn
// below takes again.
class Reusing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(varnakHooksBuilt());
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(7), "first"), IX_OK);
    ASSERT_EQ(ins(ix.h, nullptr, int32Key(7), "second"), IX_OK);
  }
  // Enough removals to sweep the limbo, then insertions of payloads of the
  // removed cells' size classes that differ from theirs.
  void churn(IndexHandle *w) {
    for (int32_t k = 1000; k < 1100; ++k) ASSERT_EQ(ins(w, nullptr, int32Key(k), "SECOND"), IX_OK);
    for (int32_t k = 1000; k < 1100; ++k) ASSERT_EQ(del(w, nullptr, int32Key(k), ""), IX_OK);
    for (int32_t k = 1000; k < 1100; ++k) ASSERT_EQ(ins(w, nullptr, int32Key(k), "SECOND"), IX_OK);
  }
  ScopedIndex ix{KEY_INT32};
  IndexHandle *writer = ix.another();
};

// A get that has read key 7's leaf when the writer removes the key, and
// the leaf and its records are taken again by key 9, finds writeSeq moved
// at its final check and reads again: key 7 is absent, and the get never
// answers with the reused leaf's payload. No sweep may run while the get
// is stopped (it would wait for the get), so the records key 9 takes must
// be on the free lists already: the pools are filled, and the limbo swept,
// first.
TEST_F(Reusing, ARecordReusedUnderAGetMakesItReadAgain) {
  for (int32_t k = 1000; k < 1040; ++k) ASSERT_EQ(ins(writer, nullptr, int32Key(k), "zzzz"), IX_OK);
  for (int32_t k = 1000; k < 1040; ++k) ASSERT_EQ(del(writer, nullptr, int32Key(k), ""), IX_OK);
  lockIndex(ix.b);
  L2SweepLimbo(ix.b);
  unlockIndex(ix.b);
  const uint64_t top = ix.b->arenaTop;

  HookStop readerAt(kHookGetBetweenLoads, kReader);
  Record r = record(int32Key(7), "");
  Worker reader(kReader, [&] { return get(ix.h, nullptr, &r); });
  ASSERT_TRUE(readerAt.waitStopped());
  ASSERT_EQ(del(writer, nullptr, int32Key(7), "first"), IX_OK);
  ASSERT_EQ(del(writer, nullptr, int32Key(7), "second"), IX_OK);
  ASSERT_EQ(ins(writer, nullptr, int32Key(9), "nine"), IX_OK);
  ASSERT_EQ(ix.b->arenaTop, top) << "key 9 bumped: the test did not reuse";
  readerAt.release();
  EXPECT_EQ(reader.result(), IX_NOT_FOUND) << r.payload;
  EXPECT_EQ(got(ix.h, nullptr, int32Key(9)), "nine");
}

// A get that has validated its read but not yet set its handle's cursor
// (to key 7's "second") is still inside its read: a sweep that nothing
// forces does not wait for it (its thread may not run for a while) and
// gives nothing back, so that the cell the cursor comes to rest on stays;
// the scan then goes on with the removed "second", as it would have had
// nothing been freed.
TEST_F(Reusing, ASweepThatNeedNotRunGivesNothingBackUnderAGetAboutToSetItsHandle) {
  HookStop readerAt(kHookGetAfterFinalCheck, kReader);
  Record r = record(int32Key(7), "");
  Worker reader(kReader, [&] { return get(ix.h, nullptr, &r); });
  ASSERT_TRUE(readerAt.waitStopped());

  ASSERT_EQ(del(writer, nullptr, int32Key(7), "second"), IX_OK);  // to the limbo
  Worker sweeper(kWriter, [&] {
    for (int32_t k = 1000; k < 1100; ++k)
      if (ins(writer, nullptr, int32Key(k), "x") != IX_OK) return IX_FAILURE;
    for (int32_t k = 1000; k < 1100; ++k)
      if (del(writer, nullptr, int32Key(k), "x") != IX_OK) return IX_FAILURE;
    return IX_OK;
  });
  EXPECT_TRUE(waitUntil([&] { return sweeper.done(); })) << "a writer waited for a stopped reader";
  readerAt.release();
  EXPECT_EQ(reader.result(), IX_OK);
  EXPECT_STREQ(r.payload, "first");
  EXPECT_EQ(sweeper.result(), IX_OK);
  churn(writer);  // takes whatever the sweeps gave back
  EXPECT_EQ(nextPair(ix.h), "7|second");
  EXPECT_EQ(nextPair(ix.h), "1000|SECOND");
}

// Removals beside a get that stays inside its read fill the limbo only up to
// its bound (64 times the size at which a sweep is due): then a sweep waits
// for the get, and frees what no cursor rests on once it has.
TEST_F(Reusing, ALimboPastItsBoundWaitsForAGetAboutToSetItsHandle) {
  constexpr int32_t kKeys = 3000;
  for (int32_t k = 1000; k < 1000 + kKeys; ++k) ASSERT_EQ(ins(writer, nullptr, int32Key(k), "x"), IX_OK);
  HookStop readerAt(kHookGetAfterFinalCheck, kReader);
  Record r = record(int32Key(7), "");
  Worker reader(kReader, [&] { return get(ix.h, nullptr, &r); });
  ASSERT_TRUE(readerAt.waitStopped());

  HookStop sweepWaits(kHookWaitsForPeek, kWriter);
  Worker remover(kWriter, [&] {
    for (int32_t k = 1000; k < 1000 + kKeys; ++k)
      if (del(writer, nullptr, int32Key(k), "x") != IX_OK) return IX_FAILURE;
    return IX_OK;
  });
  ASSERT_TRUE(waitUntil([&] { return remover.done() || sweepWaits.stopped(); }));
  EXPECT_FALSE(remover.done()) << "the limbo grew past its bound";
  const uint32_t heldBack = ix.b->limboCount;
  EXPECT_LT(heldBack, static_cast<uint32_t>(kKeys));
  readerAt.release();
  EXPECT_EQ(reader.result(), IX_OK);
  sweepWaits.release();
  EXPECT_EQ(remover.result(), IX_OK);
  EXPECT_LT(ix.b->limboCount, heldBack) << "the sweep gave nothing back";
  EXPECT_EQ(nextPair(ix.h), "7|second");
}

}  // namespace
