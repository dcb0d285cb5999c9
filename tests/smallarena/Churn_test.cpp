// SPDX-License-Identifier: MIT
// Churn in place on the 16 MiB arena: an index loaded to about a quarter of
// the arena is updated until its updates have taken ten times the arena's
// size in records, through the public calls alone, with no transaction,
// beside a forgotten transaction, and in overlapping transactions of which
// one is always registered. No call compacts; every update must go in (no
// IX_FAILURE), the arena must stay near its loaded size, and what the index
// holds at the end must be what a model of the updates says.
//
// The bound asserted after every update is the loaded arena top plus
// 64 KiB. Each slot of the churn keeps its payload's size class (the
// payload's length varies within the class), so the cells in use per class
// are those of the load; so are the key copies and leaves. What may be in
// use beyond the load at any moment: one update's records, the limbo's
// cells (a few dozen before a sweep, under 10 KiB), the open transactions'
// entries, links and logs (a few hundred bytes), and, when keys rotate, the
// trie nodes a different set of 20,000 keys needs (a fluctuation of a few
// percent of about 128 KiB of nodes). The churn takes ten arenas of records
// in about 800,000 updates, so an update that kept one byte in ten would
// pass the bound within the run. (Measured in a Debug build: at most 1.3 KiB
// above the load in every loop.)
#include <gtest/gtest.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

static_assert(kArenaSize == (uint64_t{1} << 24), "this file needs the small arena");

uint64_t recordBytes(uint64_t n) {
  return (n + kRecordQuantum - 1) / kRecordQuantum * kRecordQuantum;
}
uint64_t cellBytes(size_t payload) { return recordBytes(sizeof(L2Item) + payload + 1); }

constexpr size_t kSlots = 20000;

// Key ids mixed over the trie; distinct ids give distinct keys.
Key keyOf(uint64_t id) { return int64Key(static_cast<int64_t>(id * 0x9E3779B97F4A7C15ull)); }

// The payload lengths of slot s: base .. base + quantum - 1 all lie in one
// size class.
size_t baseLength(size_t slot) {
  static const size_t kNominal[] = {40, 120, 200, 250};
  const size_t n = kNominal[slot % 4];
  return n - (sizeof(L2Item) + 1 + n + kRecordQuantum - 1) % kRecordQuantum;
}
// Payload `serial` of a slot: 'P', the serial in 7 base-36 digits (so that
// no payload is a prefix of another), then filler.
std::string payloadOf(size_t slot, uint64_t serial) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string p(baseLength(slot) + serial % kRecordQuantum, 'a' + static_cast<char>(slot % 26));
  p[0] = 'P';
  for (int i = 7; i >= 1; --i, serial /= 36) p[i] = kDigits[serial % 36];
  return p;
}

enum class Beside { kNothing, kForgottenTransaction, kOverlappingTransactions };
enum class Update { kDeleteThenInsert, kInsertNewThenDeleteOld };
struct ChurnCase {
  Beside beside;
  Update update;
  const char *name;
};

class Churn : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(Churn, TenArenasOfUpdatesRunInPlace) {
  const ChurnCase c = GetParam();
  ScopedIndex ix(KEY_INT64);
  IndexBlock *b = ix.b;
  IndexHandle *scanner = ix.another();

  // The model: slot -> (key id, payload); the keys a forgotten transaction
  // inserted, apart.
  std::vector<uint64_t> ids(kSlots);
  std::vector<std::string> payloads(kSlots);
  uint64_t serial = 0, nextId = 0;
  for (size_t s = 0; s < kSlots; ++s) {
    ids[s] = nextId++;
    payloads[s] = payloadOf(s, serial++);
    ASSERT_EQ(ins(ix.h, nullptr, keyOf(ids[s]), payloads[s]), IX_OK);
  }
  const uint64_t loaded = b->arenaTop;
  const uint64_t bound = loaded + (64 << 10);
  ASSERT_LT(bound, kTrieReach);

  // A forgotten transaction: it registers, inserts a little and reads, and
  // is left open for the whole churn.
  TxnHandle *forgotten = nullptr;
  std::map<uint64_t, std::string> forgottenRecords;
  if (c.beside == Beside::kForgottenTransaction) {
    forgotten = begin();
    for (uint64_t k = 0; k < 3; ++k) {
      const uint64_t id = (uint64_t{1} << 40) + k;
      forgottenRecords[id] = "forgotten-" + std::to_string(k);
      ASSERT_EQ(ins(ix.h, forgotten, keyOf(id), forgottenRecords[id]), IX_OK);
    }
    Record r;
    ASSERT_EQ(getNext(scanner, forgotten, &r), IX_OK);
  }

  // The churn: one update of a slot after another, round robin, until the
  // updates have taken ten arenas of records.
  const uint64_t goal = 10 * kArenaSize;
  uint64_t taken = 0, updates = 0;
  TxnHandle *previous = nullptr;
  for (size_t s = 0; taken < goal; s = (s + 1) % kSlots, ++updates) {
    TxnHandle *t = nullptr;
    if (c.beside == Beside::kOverlappingTransactions) {
      t = begin();
      if (updates % 8 == 0) {  // a read registers it first
        Record r;
        ASSERT_EQ(getNext(scanner, t, &r), IX_OK) << "update " << updates;
      }
    }
    const std::string fresh = payloadOf(s, serial++);
    if (c.update == Update::kDeleteThenInsert) {
      ASSERT_EQ(del(ix.h, t, keyOf(ids[s]), payloads[s]), IX_OK) << "update " << updates;
      ASSERT_EQ(ins(ix.h, t, keyOf(ids[s]), fresh), IX_OK) << "update " << updates;
    } else {
      const uint64_t id = nextId++;
      ASSERT_EQ(ins(ix.h, t, keyOf(id), fresh), IX_OK) << "update " << updates;
      ASSERT_EQ(del(ix.h, t, keyOf(ids[s]), payloads[s]), IX_OK) << "update " << updates;
      ids[s] = id;
    }
    payloads[s] = fresh;
    // Its cell, and the key's copy and leaf, which come back each time
    // (nodes not counted).
    taken += cellBytes(fresh.size()) + recordBytes(8) + 16;
    // The older transaction ends only once the newer one is registered.
    if (previous) {
      ASSERT_EQ(commitTransaction(previous), IX_OK) << "update " << updates;
    }
    previous = t;
    ASSERT_LE(b->arenaTop, bound) << "update " << updates << " of " << c.name;
  }
  if (previous) {
    ASSERT_EQ(commitTransaction(previous), IX_OK);
  }
  RecordProperty("updates", static_cast<int>(updates));
  RecordProperty("loadedTop", static_cast<int>(loaded));
  RecordProperty("finalTop", static_cast<int>(b->arenaTop));

  // The forgotten transaction still sees its own records, which nobody else
  // sees; once it commits, everybody does.
  if (forgotten) {
    for (const auto &kv : forgottenRecords) {
      EXPECT_EQ(got(ix.h, forgotten, keyOf(kv.first)), kv.second);
      EXPECT_EQ(got(ix.h, nullptr, keyOf(kv.first)), kMiss);
    }
    EXPECT_EQ(commitTransaction(forgotten), IX_OK);
  }
  EXPECT_EQ(b->txHead, nullptr);

  // The contents, against the model: a full scan in key order.
  std::map<std::string, std::string> want;
  for (size_t s = 0; s < kSlots; ++s) want[orderBytes(KEY_INT64, keyOf(ids[s]))] = payloads[s];
  for (const auto &kv : forgottenRecords) want[orderBytes(KEY_INT64, keyOf(kv.first))] = kv.second;
  IndexHandle *all = ix.another();
  Record r;
  int32_t rc;
  auto it = want.begin();
  size_t seen = 0, wrong = 0;
  while ((rc = getNext(all, nullptr, &r)) == IX_OK) {
    ++seen;
    if (it == want.end() || orderBytes(KEY_INT64, r.key) != it->first ||
        it->second != r.payload) {
      if (++wrong <= 3) ADD_FAILURE() << "scan pair " << seen - 1 << ": " << r.payload;
    }
    if (it != want.end()) ++it;
  }
  EXPECT_EQ(rc, IX_END);
  EXPECT_EQ(seen, want.size());
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(snapshotOf(b).trieSound);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, Churn,
    ::testing::Values(
        ChurnCase{Beside::kNothing, Update::kDeleteThenInsert, "NoTransaction_DeleteThenInsert"},
        ChurnCase{Beside::kNothing, Update::kInsertNewThenDeleteOld,
                  "NoTransaction_InsertNewThenDeleteOld"},
        ChurnCase{Beside::kForgottenTransaction, Update::kDeleteThenInsert,
                  "ForgottenTransaction_DeleteThenInsert"},
        ChurnCase{Beside::kForgottenTransaction, Update::kInsertNewThenDeleteOld,
                  "ForgottenTransaction_InsertNewThenDeleteOld"},
        ChurnCase{Beside::kOverlappingTransactions, Update::kDeleteThenInsert,
                  "OverlappingTransactions_DeleteThenInsert"},
        ChurnCase{Beside::kOverlappingTransactions, Update::kInsertNewThenDeleteOld,
                  "OverlappingTransactions_InsertNewThenDeleteOld"}),
    [](const ::testing::TestParamInfo<ChurnCase> &info) { return std::string(info.param.name); });

}  // namespace
