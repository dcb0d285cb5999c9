// SPDX-License-Identifier: MIT
// Differential tests: random sequences of the eleven calls replayed on the
// library and on the plain reference model (tests/model), compared after
// every call; planted model faults that the comparison must notice; and
// regressions for faults the comparison found.
//
// The seeds are fixed, plus four derived from GoogleTest's random seed
// (chosen from the clock unless --gtest_random_seed=N is given). A failure
// prints the seed, the operation and the calls that led to it, and the
// GoogleTest seed with which the run replays.
//
// Runs single-threaded in its own process: the engine sets the process-wide
// number sequence.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

// The engine and the model (tests/model) are linked into this program and,
// on their own, into the fuzz target (tests/fuzz).
#include "model/DiffEngine.h"
#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

using varnak_diff::Options;
using varnak_diff::RandomSource;
using varnak_diff::Result;
using varnak_diff::runDifferential;

// Sanitizer builds are many times slower (ThreadSanitizer most, on the
// library's per-call scratch clearing), so they run fewer seeds.
#if defined(__SANITIZE_THREAD__)
#define VARNAK_DIFF_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNAK_DIFF_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VARNAK_DIFF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNAK_DIFF_ASAN 1
#endif
#endif

#if defined(VARNAK_DIFF_TSAN)
constexpr int kFixedSeeds = 4;
constexpr bool kSanitized = true;
#elif defined(VARNAK_DIFF_ASAN)
constexpr int kFixedSeeds = 12;
constexpr bool kSanitized = true;
#else
constexpr int kFixedSeeds = 80;  // 320,000 operations
constexpr bool kSanitized = false;
#endif

// Operations per seed: long enough for drops, re-creations and transactions
// that span many calls.
constexpr uint64_t kOpsPerSeed = 4000;

// The fixed seeds, then four derived from GoogleTest's seed (testSeed).
std::vector<uint64_t> seeds() {
  std::vector<uint64_t> out;
  for (int i = 0; i < kFixedSeeds; ++i) out.push_back(0x5EED0000u + static_cast<uint64_t>(i));
  if (uint64_t given = testSeed())
    for (uint64_t i = 0; i < 4; ++i) out.push_back(given * 1000 + i);
  return out;
}

std::string seedText(uint64_t seed) {
  return "seed " + std::to_string(seed) + " (this run: " + seedNote() + ")";
}

// Replays a failing seed with a trace, so that the report shows the calls.
std::string replay(uint64_t seed, const Options &options) {
  Options traced = options;
  traced.trace = true;
  RandomSource src(seed);
  return varnak_diff::describeResult(runDifferential(src, traced));
}

// The subtle cases each came up: a run that never reaches one says nothing
// about it.
void expectReached(const varnak_model::Stats &s) {
  EXPECT_GT(s.removalsUndone, 0u);
  EXPECT_GT(s.relinksInside, 0u);
  EXPECT_GT(s.relinksBesideDuplicate, 0u);
  EXPECT_GT(s.relinksOfRetired, 0u);
  EXPECT_GT(s.relinksRefused, 0u);
  EXPECT_GT(s.insertionsUndone, 0u);
  EXPECT_GT(s.insertionUndosIdle, 0u);
  EXPECT_GT(s.wholeListRemovals, 0u);
  EXPECT_GT(s.wholeListsRefused, 0u);
  EXPECT_GT(s.removalsNotWritable, 0u);
  EXPECT_GT(s.scansFromUnlinkedCell, 0u);
  EXPECT_GT(s.dropsRefused, 0u);
  EXPECT_GT(s.compactions, 0u);
}

void add(varnak_model::Stats *sum, const varnak_model::Stats &s) {
  sum->removalsUndone += s.removalsUndone;
  sum->relinksInside += s.relinksInside;
  sum->relinksBesideDuplicate += s.relinksBesideDuplicate;
  sum->relinksOfRetired += s.relinksOfRetired;
  sum->relinksRefused += s.relinksRefused;
  sum->insertionsUndone += s.insertionsUndone;
  sum->insertionUndosIdle += s.insertionUndosIdle;
  sum->wholeListRemovals += s.wholeListRemovals;
  sum->wholeListsRefused += s.wholeListsRefused;
  sum->removalsNotWritable += s.removalsNotWritable;
  sum->scansFromUnlinkedCell += s.scansFromUnlinkedCell;
  sum->dropsRefused += s.dropsRefused;
  sum->compactions += s.compactions;
}

TEST(Differential, LibraryAgreesWithModelOnSeededSequences) {
  Options options;
  options.maxOps = kOpsPerSeed;
  varnak_model::Stats reached;
  for (uint64_t seed : seeds()) {
    RandomSource src(seed);
    Result r = runDifferential(src, options);
    ASSERT_FALSE(r.mismatch) << seedText(seed) << ", operation " << r.failedOp << ": "
                             << r.what << "\n"
                             << replay(seed, options);
    ASSERT_EQ(r.ops, kOpsPerSeed);
    add(&reached, r.stats);
  }
  expectReached(reached);
}

// Long runs without the state audit: only what a host can observe is
// compared, and the sequence is not drawn between calls.
TEST(Differential, LibraryAgreesWithModelOnObservableResultsAlone) {
  Options options;
  options.maxOps = kOpsPerSeed * 5;
  options.audit = false;
  for (uint64_t seed = 0xB5E0; seed < 0xB5E0 + (kSanitized ? 2 : 10); ++seed) {
    RandomSource src(seed);
    Result r = runDifferential(src, options);
    ASSERT_FALSE(r.mismatch) << seedText(seed) << ", operation " << r.failedOp << ": "
                             << r.what << "\n"
                             << replay(seed, options);
  }
}

// ---- the checker can fail ---------------------------------------------------------

struct PlantedFault {
  const char *name;
  varnak_model::Faults faults;
};

std::vector<PlantedFault> plantedFaults() {
  using varnak_model::Faults;
  const struct {
    const char *name;
    bool Faults::*fault;
  } planted[] = {
      {"duplicate rule by equality", &Faults::exactDuplicate},
      {"first cell of getFirst stamped", &Faults::stampFirstCell},
      {"place kept after IX_END", &Faults::keepPlaceAfterEnd},
      {"undo of a removal appends the cell", &Faults::relinkAtTail},
      {"deleteRecord registers only when it removes", &Faults::deleteRegistersOnlyOnRemoval},
      {"a registering getNext starts over after the transaction's get",
       &Faults::registeringScanStartsOver},
  };
  std::vector<PlantedFault> out;
  for (const auto &p : planted) {
    Faults f;
    f.*p.fault = true;
    out.push_back({p.name, f});
  }
  return out;
}

// Each planted fault is noticed within a bounded number of operations,
// from the observable results alone (no state audit).
TEST(Differential, PlantedModelFaultsAreNoticed) {
  constexpr uint64_t kBudget = 20000;
  for (const PlantedFault &pf : plantedFaults()) {
    Options options;
    options.maxOps = kBudget;
    options.audit = false;
    options.faults = pf.faults;
    bool noticed = false;
    for (uint64_t seed = 0xFA0; seed < 0xFA0 + 5 && !noticed; ++seed) {
      RandomSource src(seed);
      noticed = runDifferential(src, options).mismatch;
    }
    EXPECT_TRUE(noticed) << pf.name << " went unnoticed in 5 x " << kBudget << " operations";
  }
}

// With the state audit each fault shows within 3,000 calls on one of two
// seeds.
TEST(Differential, AuditNoticesPlantedFaultsEarly) {
  for (const PlantedFault &pf : plantedFaults()) {
    Options options;
    options.maxOps = 3000;
    options.faults = pf.faults;
    bool noticed = false;
    for (uint64_t seed = 0xFA0; seed < 0xFA0 + 2 && !noticed; ++seed) {
      RandomSource src(seed);
      noticed = runDifferential(src, options).mismatch;
    }
    EXPECT_TRUE(noticed) << pf.name;
  }
}

// A fuzz input and a random stream drive the same engine; an input that runs
// out ends the run cleanly, and running it twice gives the same result.
TEST(Differential, ByteInputRunsDeterministically) {
  std::vector<uint8_t> bytes;
  RandomSource gen(77);
  for (int i = 0; i < 5000; ++i) bytes.push_back(gen.take());
  varnak_diff::BufferSource a(bytes.data(), bytes.size());
  varnak_diff::BufferSource b(bytes.data(), bytes.size());
  Options options;
  options.trace = true;
  Result ra = runDifferential(a, options);
  Result rb = runDifferential(b, options);
  ASSERT_FALSE(ra.mismatch) << varnak_diff::describeResult(ra);
  EXPECT_GT(ra.ops, 500u);
  EXPECT_EQ(ra.trace, rb.trace);
}

// ---- regressions: faults the comparison found -------------------------------------

class DifferentialRegression : public ::testing::Test {
 protected:
  ScopedIndex ix_{KEY_INT32};
  IndexHandle *h_ = ix_.h;
  const Key kKey = int32Key(5);
};

// Fault: transaction T inserted "ab"; a later transaction U removed it and
// aborted, which listed "ab" again with creator 0. T then removed "a" and
// that copy of its own "ab". T's abort re-added the copy first (its removal
// had been logged, the creator no longer being T), so the re-adding of "a"
// was refused as a duplicate of "ab", and the undo of T's insertion then
// took "ab" away: "a", listed before T began, was lost. The undo of a removal
// must not re-add a payload that the aborting transaction itself inserted.
TEST_F(DifferentialRegression, AbortKeepsPrefixWhenOwnInsertionWasListedAgainByAnotherAbort) {
  ASSERT_EQ(ins(h_, nullptr, kKey, "a"), IX_OK);
  TxnHandle *t = begin();
  ASSERT_EQ(ins(h_, t, kKey, "ab"), IX_OK);
  TxnHandle *u = begin();
  ASSERT_EQ(del(h_, u, kKey, "ab"), IX_OK);
  ASSERT_EQ(abortTransaction(u), IX_OK);  // "ab" listed again, creator 0

  ASSERT_EQ(del(h_, t, kKey, "a"), IX_OK);   // "a" itself, the first match
  ASSERT_EQ(del(h_, t, kKey, "ab"), IX_OK);  // the copy of T's own "ab"
  ASSERT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(scanAll(ix_.b), Strings{"5|a"});
}

}  // namespace
