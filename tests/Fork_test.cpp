// SPDX-License-Identifier: MIT
// fork() while other threads call the library. A writer churns one index
// (with and without transactions, committing and aborting), a reader reads
// another without the lock and scans it, and a third thread creates and
// drops an index over and over, so that the registry lock and the index
// locks are taken all the time. The main thread forks again and again; each
// child must be able to use the library at once and see a consistent copy:
// the indexes as of the fork, the forking thread's own handle and open
// transaction, new indexes of its own, and a compaction (which waits for
// every lock-free get in flight: one caught mid-way in a thread the child
// does not have would make it wait for ever). Before any
// call, the child checks the state each index's lock leaves behind: a lock
// the child can take, no owner, an even write sequence (an odd one would
// not hang the child, only send every get to the lock) and no get flagged
// as in flight.
//
// A child reports by its exit status which of its steps failed; a child that
// hangs is ended by its alarm (and, should it hang before it could arm one,
// by the parent), which turns a hang into a failure. The rounds stop at the
// first failure.
//
// A program of its own: the forks copy whatever else a test program would
// have running.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

constexpr int kRounds = 100;
constexpr int kStableKeys = 400;
constexpr int32_t kPendingKey = 100000;  // the open transaction's insertion
// The churned index always lists a run of consecutive keys, kWindow - 1 to
// kWindow + 1 long, as a read without a transaction sees it between calls.
constexpr int64_t kWindow = 48;
// How long a child may take (sanitizer builds are slow), and how long the
// parent waits before it ends a child that could not even arm its alarm.
constexpr unsigned kChildAlarmSeconds = 30;
constexpr int kParentWaitSeconds = 60;

std::string stablePayload(int k) { return "s" + std::to_string(k); }
std::string churnPayload(int64_t k) { return "c" + std::to_string(k); }

// The steps of a child; a failing one is the child's exit status.
enum ChildStep : int {
  kChildOk = 0,
  kLockState = 10,   // every index's lock free, unowned, writeSeq even
  kOwnHandle,        // the forking thread's handle and scan position
  kOwnTxn,           // its open transaction, copied: read, then committed
  kStableCopy,       // the read index as of the fork
  kStableCompact,    // compactIndex of the read index, then its contents
  kChurnCopy,        // the churned index: a consistent window
  kChurnWrite,       // a transaction of the child's own on it
  kChurnCompact,     // compactIndex of it: done, or refused for a registered
                     // transaction; the contents unchanged
  kTrieSound,        // both tries sound
  kRegistryCopy,     // the index the registry thread files and drops
  kNewIndex,         // create, fill, read, abort, scan, drop a new index
};

const char *stepName(int code) {
  switch (code) {
    case kLockState: return "lock state";
    case kOwnHandle: return "own handle";
    case kOwnTxn: return "own transaction";
    case kStableCopy: return "read index copy";
    case kStableCompact: return "read index compaction";
    case kChurnCopy: return "churned index copy";
    case kChurnWrite: return "churned index write";
    case kChurnCompact: return "churned index compaction";
    case kTrieSound: return "tries sound";
    case kRegistryCopy: return "registry thread's index";
    case kNewIndex: return "new index";
    default: return "unknown";
  }
}

Strings stableScan(bool withPending) {
  Strings s;
  for (int k = 0; k < kStableKeys; ++k) s.push_back(std::to_string(k) + "|" + stablePayload(k));
  if (withPending) s.push_back(std::to_string(kPendingKey) + "|pending");
  return s;
}

// Whether a scan of the churned index is a run of consecutive keys of the
// window's length with their payloads.
bool isChurnWindow(const Strings &scan) {
  if (scan.size() < static_cast<size_t>(kWindow - 1) ||
      scan.size() > static_cast<size_t>(kWindow + 1))
    return false;
  const int64_t first = std::stoll(scan.front().substr(0, scan.front().find('|')));
  for (size_t i = 0; i < scan.size(); ++i) {
    const int64_t k = first + static_cast<int64_t>(i);
    if (scan[i] != std::to_string(k) + "|" + churnPayload(k)) return false;
  }
  return true;
}

bool trieSound(const char *name) {
  IndexBlock *b = nullptr;
  IndexHandle *h = nullptr;
  if (openIndex(name, &h) != IX_OK) return false;
  b = h->index;
  lockIndex(b);
  const bool sound = ixbVerifyTrie(b);
  unlockIndex(b);
  closeIndex(h);
  return sound;
}

// Whether b's lock is as an unlock leaves it, as the child finds it before
// any call of its own: free (the child can take it), owned by no thread, the
// write sequence even, and no handle flagged as inside a lock-free get.
bool isLockReleased(IndexBlock *b) {
  if ((b->writeSeq.load() & 1) != 0) return false;
  if (!pthread_equal(b->lockOwner.load(), pthread_t{})) return false;
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen)
    if (__atomic_load_n(&h->peeking, __ATOMIC_SEQ_CST) != 0) return false;
  if (pthread_mutex_trylock(&b->lock) != 0) return false;
  pthread_mutex_unlock(&b->lock);
  return true;
}

// What the parent hands its children: names, its own handle resting on key
// 10 of the read index, and its open transaction with kPendingKey inserted.
struct Parent {
  std::string stable, churn;
  IndexHandle *own;
  TxnHandle *pending;
};

int runChild(const Parent &p) {
  alarm(kChildAlarmSeconds);

  // The child is single-threaded: it may read the registry without its lock.
  for (const std::string &name : {p.stable, p.churn, std::string("fk_reg")}) {
    IndexBlock *b = internalSearchL0Item(name.c_str());
    if (!b && name != "fk_reg") return kLockState;  // these two are always filed
    if (b && !isLockReleased(b)) return kLockState;
  }

  // The forking thread's handle, copied with its scan position (it rests on
  // key 10), and its transaction, which the child may commit in its copy.
  if (nextPair(p.own) != "11|" + stablePayload(11)) return kOwnHandle;
  if (got(p.own, nullptr, int32Key(3)) != stablePayload(3)) return kOwnHandle;
  if (got(p.own, p.pending, int32Key(kPendingKey)) != "pending") return kOwnTxn;
  IndexHandle *hs = nullptr;
  if (openIndex(p.stable.c_str(), &hs) != IX_OK) return kStableCopy;
  if (scanRest(hs) != stableScan(false)) return kStableCopy;
  if (commitTransaction(p.pending) != IX_OK) return kOwnTxn;
  if (got(hs, nullptr, int32Key(kPendingKey)) != "pending") return kOwnTxn;
  // No transaction is registered with the read index any more: its
  // compaction must run, and must not wait for the reader thread's get,
  // caught at the fork in a thread the child does not have.
  if (compactIndex(p.stable.c_str()) != IX_OK) return kStableCompact;
  if (scanAll(hs->index) != stableScan(true)) return kStableCompact;
  closeIndex(hs);

  IndexHandle *hc = nullptr;
  if (openIndex(p.churn.c_str(), &hc) != IX_OK) return kChurnCopy;
  const Strings window = scanRest(hc);
  if (!isChurnWindow(window)) return kChurnCopy;
  TxnHandle *t = nullptr;
  if (beginTransaction(&t) != IX_OK) return kChurnWrite;
  if (ins(hc, t, int64Key(-5), "child") != IX_OK) return kChurnWrite;
  if (got(hc, t, int64Key(-5)) != "child" || got(hc, nullptr, int64Key(-5)) != kMiss)
    return kChurnWrite;
  if (commitTransaction(t) != IX_OK) return kChurnWrite;
  Strings withChild = window;
  withChild.push_back("-5|child");  // negative keys sort after the others
  if (scanAll(hc->index) != withChild) return kChurnWrite;
  // The writer's transaction may have been registered at the fork: then the
  // compaction is refused, else it runs; either way nothing readable changes.
  const bool registered = hc->index->txHead != nullptr;
  if (compactIndex(p.churn.c_str()) != (registered ? IX_FAILURE : IX_OK)) return kChurnCompact;
  if (scanAll(hc->index) != withChild) return kChurnCompact;
  closeIndex(hc);
  if (!trieSound(p.stable.c_str()) || !trieSound(p.churn.c_str())) return kTrieSound;

  // The registry thread's index is filed or not, as of a moment between its
  // calls: when filed, it lists its one record or nothing, and it drops (no
  // transaction ever touches it).
  IndexBlock *reg = internalSearchL0Item("fk_reg");
  if (reg) {
    const Strings rs = scanAll(reg);
    if (!(rs.empty() || rs == Strings{"1|r"})) return kRegistryCopy;
    if (drop("fk_reg") != IX_OK) return kRegistryCopy;
  }
  if (create(KEY_INT32, "fk_reg") != IX_OK || drop("fk_reg") != IX_OK) return kRegistryCopy;

  // A new index of the child's own, through every kind of call.
  const char *fresh = "fk_child";
  if (create(KEY_STRING, fresh) != IX_OK) return kNewIndex;
  IndexHandle *hn = nullptr;
  if (openIndex(fresh, &hn) != IX_OK) return kNewIndex;
  Strings expected;
  for (int k = 0; k < 50; ++k) {
    const std::string key = "k" + std::to_string(100 + k);
    if (ins(hn, nullptr, stringKey(key), "v" + std::to_string(k)) != IX_OK) return kNewIndex;
    expected.push_back(key + "|v" + std::to_string(k));
  }
  TxnHandle *kept = nullptr, *undone = nullptr;
  if (beginTransaction(&kept) != IX_OK || beginTransaction(&undone) != IX_OK) return kNewIndex;
  if (ins(hn, kept, stringKey("k200"), "kept") != IX_OK) return kNewIndex;
  if (ins(hn, undone, stringKey("k201"), "undone") != IX_OK) return kNewIndex;
  if (del(hn, undone, stringKey("k100"), "v0") != IX_OK) return kNewIndex;
  if (commitTransaction(kept) != IX_OK || abortTransaction(undone) != IX_OK) return kNewIndex;
  expected.push_back("k200|kept");
  if (got(hn, nullptr, stringKey("k100")) != "v0") return kNewIndex;
  if (nextPair(hn) != expected[1]) return kNewIndex;
  closeIndex(hn);
  if (scanAll(internalSearchL0Item(fresh)) != expected) return kNewIndex;
  if (drop(fresh) != IX_OK) return kNewIndex;
  return kChildOk;
}

// Waits for the child, ending it when it outlives kParentWaitSeconds.
// Returns its wait status.
int reap(pid_t pid) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kParentWaitSeconds);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string describe(int status) {
  if (status == -1) return "waitpid failed";
  if (WIFEXITED(status))
    return "exit " + std::to_string(WEXITSTATUS(status)) + " (" + stepName(WEXITSTATUS(status)) +
           ")";
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGALRM || WTERMSIG(status) == SIGKILL
               ? "hung (ended by signal " + std::to_string(WTERMSIG(status)) + ")"
               : "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

TEST(Fork, AChildForkedBesideWritersAndReadersUsesTheLibraryAtOnce) {
  ScopedIndex stable(KEY_INT32, "fk_stable");
  ScopedIndex churn(KEY_INT64, "fk_churn");
  for (int k = 0; k < kStableKeys; ++k)
    ASSERT_EQ(ins(stable.h, nullptr, int32Key(k), stablePayload(k)), IX_OK);
  for (int64_t k = 0; k < kWindow; ++k)
    ASSERT_EQ(ins(churn.h, nullptr, int64Key(k), churnPayload(k)), IX_OK);
  TxnHandle *pending = begin();
  ASSERT_EQ(ins(stable.h, pending, int32Key(kPendingKey), "pending"), IX_OK);
  ASSERT_EQ(got(stable.h, nullptr, int32Key(10)), stablePayload(10));  // the scan rests here
  const Parent parent{stable.name(), churn.name(), stable.h, pending};

  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<long> writes{0}, reads{0}, registryRounds{0};
  IndexHandle *writerHandle = churn.another();
  IndexHandle *readerStable = stable.another();
  IndexHandle *readerChurn = churn.another();
  const uint32_t seed = testSeed();
  SCOPED_TRACE(seedNote());

  std::thread writer([&] {
    std::mt19937 rng(seed);
    int64_t next = kWindow;  // the window is [next - kWindow, next)
    while (!stop.load(std::memory_order_relaxed)) {
      const Key in = int64Key(next), out = int64Key(next - kWindow);
      const unsigned mode = rng() % 4;
      if (mode < 2) {
        if (ins(writerHandle, nullptr, in, churnPayload(next)) != IX_OK ||
            del(writerHandle, nullptr, out, churnPayload(next - kWindow)) != IX_OK)
          ++faults;
        ++next;
      } else {
        TxnHandle *t = nullptr;
        if (beginTransaction(&t) != IX_OK) {
          ++faults;
          break;
        }
        bool done = ins(writerHandle, t, in, churnPayload(next)) == IX_OK;
        // A removal may be refused for a read stamp younger than t.
        done = done && del(writerHandle, t, out, churnPayload(next - kWindow)) == IX_OK;
        if (done && mode == 2) {
          commitTransaction(t);
          ++next;
        } else {
          abortTransaction(t);
        }
      }
      writes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread reader([&] {
    std::mt19937 rng(seed + 1);
    Record r{};
    while (!stop.load(std::memory_order_relaxed)) {
      const int k = static_cast<int>(rng() % kStableKeys);
      if (got(readerStable, nullptr, int32Key(k)) != stablePayload(k)) ++faults;
      r = record(int64Key(rng() % 1000), "");
      get(readerChurn, nullptr, &r);
      if (rng() % 8 == 0) {
        const std::string pair = nextPair(readerStable);
        if (k + 1 < kStableKeys && pair != std::to_string(k + 1) + "|" + stablePayload(k + 1))
          ++faults;
        getNext(readerChurn, nullptr, &r);
      }
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread registry([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      IndexHandle *h = nullptr;
      if (create(KEY_INT32, "fk_reg") != IX_OK || openIndex("fk_reg", &h) != IX_OK) {
        ++faults;
        break;
      }
      if (ins(h, nullptr, int32Key(1), "r") != IX_OK) ++faults;
      closeIndex(h);
      if (drop("fk_reg") != IX_OK) ++faults;
      registryRounds.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::mt19937 rng(seed + 2);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Fork with the threads well under way, at a varying moment.
    const long before = writes.load() + reads.load();
    while (writes.load() + reads.load() < before + 50) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) _exit(runChild(parent));
    const int status = reap(pid);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == kChildOk;
    EXPECT_TRUE(ok) << describe(status);
    if (!ok) break;  // one failure says it; a hang costs its alarm once
  }
  stop = true;
  writer.join();
  reader.join();
  registry.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(registryRounds.load(), 0);

  // The parent's own copy is untouched by its children: its transaction is
  // still open, and its abort takes the pending payload away.
  EXPECT_EQ(got(stable.h, pending, int32Key(kPendingKey)), "pending");
  ASSERT_EQ(abortTransaction(pending), IX_OK);
  EXPECT_EQ(scanAll(stable.b), stableScan(false));
  EXPECT_TRUE(isChurnWindow(scanAll(churn.b)));
  EXPECT_EQ(internalSearchL0Item("fk_child"), nullptr);
}

// A dropped index that handles still hold stays mapped, and another
// thread's calls on it take its lock: fork must lock it too, or a child
// that calls on the forking thread's handle of it may find the lock taken
// for good. The child's calls answer IX_NO_INDEX and closeIndex works.
TEST(Fork, AChildCallsOnADroppedIndexThatAnotherThreadKeepsCalling) {
  ASSERT_EQ(create(KEY_INT32, "fk_dropped"), IX_OK);
  IndexHandle *mine = nullptr, *theirs = nullptr;
  ASSERT_EQ(openIndex("fk_dropped", &mine), IX_OK);
  ASSERT_EQ(openIndex("fk_dropped", &theirs), IX_OK);
  ASSERT_EQ(ins(mine, nullptr, int32Key(1), "x"), IX_OK);
  ASSERT_EQ(drop("fk_dropped"), IX_OK);
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::thread caller([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      Record r = record(int32Key(1), "");
      if (get(theirs, nullptr, &r) == IX_NO_INDEX) calls.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const long before = calls.load();
    while (calls.load() < before + 20) std::this_thread::yield();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
      alarm(kChildAlarmSeconds);
      Record r = record(int32Key(1), "");
      const bool ok = get(mine, nullptr, &r) == IX_NO_INDEX &&
                      ins(mine, nullptr, int32Key(2), "y") == IX_NO_INDEX &&
                      closeIndex(mine) == IX_OK;
      _exit(ok ? kChildOk : 1);
    }
    const int status = reap(pid);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == kChildOk;
    EXPECT_TRUE(ok) << describe(status);
    if (!ok) break;
  }
  stop = true;
  caller.join();
  EXPECT_EQ(closeIndex(theirs), IX_OK);
  EXPECT_EQ(closeIndex(mine), IX_OK);
}

}  // namespace
