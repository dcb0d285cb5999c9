// SPDX-License-Identifier: MIT
// TestSupport.h - what the GoogleTest programs share: short forms of the
// record calls, scans as text, an index that lives for one scope, readers of
// an index block through the internal headers, one full snapshot of a block
// for every "changes nothing" check, the handle's scan position, the
// process's memory figures, a walk of the registry, and the seed of
// randomised tests.
//
// Built once per arena size (tests/CMakeLists.txt), because IndexBlock's
// layout depends on VARNAK_ARENA_BITS. The plain builders of Keys and
// Records live in Keys.h, which the stress program shares.
//
// The readers take the index's lock for their walk, so they may run while
// other threads use the index; the caller must not hold that lock.
#ifndef VARNAK_TEST_SUPPORT_H
#define VARNAK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IX_Byte.h"
#include "IndexDictionary.h"
#include "IndexStore.h"
#include "L2List.h"
#include "TXManager.h"
#include "support/Keys.h"

namespace varnak_test {

using Strings = std::vector<std::string>;

// ---- the record calls ---------------------------------------------------------

int32_t ins(IndexHandle *h, TxnHandle *t, const Key &k, const std::string &payload);
int32_t del(IndexHandle *h, TxnHandle *t, const Key &k, const std::string &payload);

// What got answers for IX_NOT_FOUND.
constexpr const char *kMiss = "(not found)";
// The arena of the fixtures that call the subsystems directly.
constexpr uint64_t kTestArenaBytes =
    kArenaSize < (uint64_t{64} << 20) ? kArenaSize : (uint64_t{64} << 20);
// The payload get copies out; kMiss for IX_NOT_FOUND, "(rc N)" otherwise.
std::string got(IndexHandle *h, TxnHandle *t, const Key &k);

// A new transaction (a failure is reported; the result is then null).
TxnHandle *begin();
// A handle numbered tid, registered nowhere, for calls below the entry
// points (it holds no address of its own until it registers).
inline TxnHandle txnNumbered(TxNumber tid) {
  TxnHandle t;
  t.tid = tid;
  return t;
}

// ---- scans as text -------------------------------------------------------------

// One getNext: "key|payload" (keyText of the index's key type), or "END",
// "FAILURE", "rc N". A call that returns no pair must leave the record as it
// was; a failure is reported when it does not.
std::string nextPair(IndexHandle *h, TxnHandle *t = nullptr);
// Every pair from the handle's position on, up to IX_END (a last "FAILURE"
// or "rc N" when the scan ends otherwise; at most a million pairs).
Strings scanRest(IndexHandle *h, TxnHandle *t = nullptr);
// scanRest from a fresh handle on the index.
Strings scanAll(IndexBlock *b, TxnHandle *t = nullptr);

// ---- an index for one scope -------------------------------------------------------

// Creates an index of the key type under a name unique in the process (or
// under `name`, when given) and opens a handle on it. At the end it closes
// every handle it opened and drops the index, reporting a failure when the
// drop is refused (a transaction was left registered with it) or the trie
// is not sound.
class ScopedIndex {
 public:
  explicit ScopedIndex(int32_t keyType, const std::string &name = std::string());
  ~ScopedIndex();
  ScopedIndex(const ScopedIndex &) = delete;
  ScopedIndex &operator=(const ScopedIndex &) = delete;

  // One more handle on the index, closed at the end.
  IndexHandle *another();
  // Grows the arena to at least `bytes` (at most kArenaSize), for tests
  // that call the subsystems below the entry points, which leave the room
  // of a call to the entry points.
  void growTo(uint64_t bytes);
  // Closes the handles and drops the index now; gives drop's result. The
  // end of the scope then does nothing more.
  int32_t dropNow();
  const char *name() const { return name_.c_str(); }

  IndexHandle *h = nullptr;
  IndexBlock *b = nullptr;

 private:
  std::string name_;
  std::vector<IndexHandle *> handles_;
  bool dropped_ = false;
};

// ---- the block through the internal headers ---------------------------------------

// The library's encoding of a caller's key for the index's key type (empty
// for a key the index cannot hold), as the trie is searched with it.
std::string libraryEncoding(IndexBlock *b, const Key &k);

// The key's leaf, or null.
L1Item *leafOf(IndexBlock *b, const Key &k);

// A cell of a key's payload list.
struct ListedCell {
  std::string payload;
  TxNumber creator;
  TxNumber readStamp;
  ArenaOffset payloadOff;
  L2Item *at;
  bool operator==(const ListedCell &o) const;
};
std::ostream &operator<<(std::ostream &os, const ListedCell &c);

// The cells listed under a list head (an L1Item's head field), in list
// order, whoever may read them.
std::vector<ListedCell> cellsAt(IndexBlock *b, const unsigned char *head);
// The same for a caller's key; empty when the key is not in the trie.
std::vector<ListedCell> listedCells(IndexBlock *b, const Key &k);
// Their payloads alone.
Strings listedPayloads(IndexBlock *b, const Key &k);

// ---- one full snapshot of a block --------------------------------------------------

// Everything of an index block that a call could change: every header field;
// the active transactions with their logs; every trie node reached from the
// root with its slots; every key reached (the zero-length key first) with
// its leaf and its listed cells; and whether the trie is sound
// (ixbVerifyTrie). Taken under the index's lock.
//
// A leaf keeps its key, and a cell its payload, as the offset of the bytes
// and their first 16: a snapshot of a full arena lists tens of thousands of
// keys and cells, and the tests take one before and after every refused
// call.
struct BlockSnapshot {
  TxEntry *txHead = nullptr;
  int32_t keyType = 0;
  IxbTrieItem *root = nullptr;
  L1Item *zeroKeyItem = nullptr;
  std::string name;  // all of the field's bytes
  std::vector<uint32_t> pools;  // every free list's head and count, the limbo's
  uint64_t freeBytes = 0;
  uint64_t arenaTop = 0;
  uint64_t nodeGen = 0;
  TxNumber oldestActive = 0;
  TxNumber newestActive = 0;
  uint64_t trieGen = 0;
  IndexHandle *openHandles = nullptr;

  // Compared in loops: under the sanitizers a memcmp call for each of tens
  // of thousands of entries is slow.
  template <typename T>
  static bool sameHead(const T (&a)[16], const T (&b)[16]) {
    for (int i = 0; i < 16; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  struct Tx {
    ArenaOffset entry;
    TxNumber tid;
    std::vector<ArenaOffset> log;  // newest first
    bool operator==(const Tx &o) const {
      return entry == o.entry && tid == o.tid && log == o.log;
    }
  };
  struct Node {
    ArenaOffset at;
    uint32_t slots[16];
    bool operator==(const Node &o) const {
      for (int i = 0; i < 16; ++i)
        if (slots[i] != o.slots[i]) return false;
      return at == o.at;
    }
  };
  struct Leaf {
    ArenaOffset leaf;
    ArenaOffset keyOff;
    uint32_t seqNext;
    uint32_t pins;
    uint32_t keyLength;          // 0: the zero-length key
    unsigned char keyHead[16];   // zero-padded
    uint32_t cellCount;          // its cells, next in `cells`
    bool operator==(const Leaf &o) const {
      return leaf == o.leaf && keyOff == o.keyOff && seqNext == o.seqNext && pins == o.pins &&
             keyLength == o.keyLength &&
             sameHead(keyHead, o.keyHead) && cellCount == o.cellCount;
    }
  };
  struct Cell {
    ArenaOffset at;
    TxNumber creator;
    TxNumber readStamp;
    ArenaOffset payloadOff;  // its payload's first byte, in the cell
    uint32_t seq;
    uint32_t flags;
    char payloadHead[16];  // zero-padded
    uint32_t payloadLength;
    bool operator==(const Cell &o) const {
      return at == o.at && creator == o.creator && readStamp == o.readStamp && seq == o.seq &&
             flags == o.flags &&
             payloadOff == o.payloadOff && sameHead(payloadHead, o.payloadHead);
    }
  };
  std::vector<Tx> table;    // newest first
  std::vector<Node> nodes;  // depth first, in slot order
  std::vector<Leaf> keys;   // in key order
  std::vector<Cell> cells;  // of every key in turn, each in list order
  bool trieSound = false;
};

BlockSnapshot snapshotOf(IndexBlock *b);

// The one comparison of two snapshots: success when they are the same, else
// a failure that names each header field that differs and the first
// difference in each list.
::testing::AssertionResult sameBlock(const BlockSnapshot &before, const BlockSnapshot &after);

// ---- a handle's scan position ------------------------------------------------------

// The same for the scan state of two copies of an IndexHandle: the index,
// the cursor, the current key (all of keyBuf) and its length, scanState and
// all of the trie path (the current key's position and the leaves listed
// ahead). Not the links of the index's list of open handles, which other
// handles' opening and closing change.
::testing::AssertionResult sameHandle(const IndexHandle &before, const IndexHandle &after);

// ---- the registry of names -----------------------------------------------------

// Nibble k of the key a name is filed under: its bytes, then the NUL, high
// nibble of each byte first.
unsigned nameNibble(const std::string &name, size_t k);
// The nodes of a name's walk as they lie in the registry's pool, walked here
// independently of the registry's code: the starting node, then the node
// each step reaches, up to the first empty slot. All 2L + 2 of them when the
// whole path exists (the last one holds the filed block in slot 0); none
// before the registry is initialised. REQUIRES: no other thread files names.
std::vector<L0Node *> namePath(const std::string &name);

// ---- memory ------------------------------------------------------------------------

// The process's mapped address space in GiB, or -1 where it cannot be read.
// Every index block reserves a little over 4 GiB, so a block that is not
// released shows here however little of it was touched.
double mappedGiB();
// The process's resident memory in KiB, or -1 where it cannot be read.
long residentKiB();

// ---- randomness -----------------------------------------------------------------------

// GoogleTest's seed of this run (--gtest_random_seed, or one it took from the
// clock). Randomised tests derive their generators' seeds from it, and put
// seedNote() in a SCOPED_TRACE, so that a failure says how to replay it.
uint32_t testSeed();
std::string seedNote();

// Test names for tests parameterised by key type.
std::string keyTypeName(const ::testing::TestParamInfo<int32_t> &info);

}  // namespace varnak_test

#endif  // VARNAK_TEST_SUPPORT_H
