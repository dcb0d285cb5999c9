// SPDX-License-Identifier: MIT
// A full arena, reached for real: this file links the library built with a
// 16 MiB arena (trie reach 8 MiB), the same code as the shipped one with a
// smaller build-time constant, so that an index fills in a moment.
//
// What is checked, on indexes of each key type:
//   - new keys go in until the trie space (below kTrieReach) is used up, then
//     each new key is refused while payloads under existing keys still go in,
//     until the whole arena is used;
//   - a refused call changes nothing (the whole block snapshot: every header
//     field, every key's listed cells, the trie and its soundness), and no
//     transaction registers;
//   - on a full arena every call answers as documented, and everything stored
//     before is still found, in order;
//   - a transaction that logged removals before the arena filled still aborts
//     and restores them exactly; a removal whose undo would reach into the
//     replay reserve is refused instead;
//   - arenaTop never passes the arena's end, and trie records never reach
//     kTrieReach (ixbVerifyTrie).
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

static_assert(kArenaSize == (uint64_t{1} << 24), "this file needs the small arena");

// ---- keys ---------------------------------------------------------------------

// Generated keys: distinct for distinct ids (the mixes are bijective), spread
// over the trie, and of one encoded length per key type so that the cost of
// an addition is the same for every key.
Key generatedKey(int32_t keyType, uint64_t id) {
  uint32_t mixed = static_cast<uint32_t>(id) * 2654435761u + 0x5bd1e995u;
  if (keyType == KEY_INT32) return int32Key(static_cast<int32_t>(mixed));
  if (keyType == KEY_INT64) return int64Key(static_cast<int64_t>(id * 0x9E3779B97F4A7C15ull));
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(8, 'k');
  uint64_t v = mixed;
  for (int i = 7; i >= 1; --i, v /= 36) s[i] = kDigits[v % 36];
  return stringKey(s);
}

uint8_t keyLength(int32_t keyType) {
  return keyType == KEY_INT32 ? 4 : keyType == KEY_INT64 ? 8 : 9;
}

// A key that shares every nibble but its last with `k`: when `k` has left
// the trie and this one took its slot, putting `k` back takes the deepest
// split there is. Generated keys never take this form.
Key siblingKey(int32_t keyType, const Key &k) {
  Key s = k;
  if (keyType == KEY_INT32)
    s.value.int32Value ^= 1;
  else if (keyType == KEY_INT64)
    s.value.int64Value ^= 1;
  else
    s.value.stringValue[7] = '_';  // not a base-36 digit
  return s;
}

// ---- payloads -------------------------------------------------------------------

// Payloads of at least 8 characters begin with 'P' and a 7-digit serial, so
// that none is a prefix of another (the duplicate rule). Shorter ones are a
// letter repeated, a different letter for each short payload of a key.
std::string serialPayload(uint64_t serial, size_t size) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string p(size, 'x');
  p[0] = 'P';
  for (int i = 7; i >= 1; --i, serial /= 36) p[i] = kDigits[serial % 36];
  return p;
}

// Number of transactions in the index's table.
int tableSize(IndexBlock *b) {
  int n = 0;
  for (TxEntry *e = b->txHead; e; e = arenaAt<TxEntry>(b, TXnext(e))) ++n;
  return n;
}

// ---- an index with a model of what it holds ----------------------------------------

// One index of the small arena, the committed contents it must hold (key
// encoding -> payloads in list order), and the fill that drives it full.
// Single-threaded: the tests read the block's fields without its lock.
class ArenaIndex {
 public:
  explicit ArenaIndex(int32_t keyType)
      : index_(keyType), reader_(index_.another()), keyType_(keyType) {}
  // Closes the handles and drops the index; drop refuses while a transaction
  // is registered with it.
  int32_t dropNow() { return index_.dropNow(); }

 private:
  ScopedIndex index_;  // first: the members below come from it
  IndexHandle *reader_;

 public:
  IndexHandle *h = index_.h;
  IndexBlock *b = index_.b;
  std::map<std::string, std::vector<std::string>> model;
  std::vector<Key> filler;  // keys whose lists the fill may grow

  int32_t keyType() const { return keyType_; }
  BlockSnapshot snapshot() const { return snapshotOf(b); }
  std::string enc(const Key &k) const { return orderBytes(keyType_, k); }

  // The end the arena can grow to: the whole arena, or, while removals are
  // logged, the trie reach less the reserve that their undo may need.
  uint64_t limit() const {
    return b->replayReserve ? kTrieReach - b->replayReserve : kArenaSize;
  }
  // The cheapest addition there is: a 1-character payload under an existing
  // key, without a transaction (payload copy and cell; the key is stored).
  uint64_t cheapestAddition() const { return 2 + sizeof(L2Item); }
  // The most trie space a new key may need: a split down to the deepest
  // level a key of this length can differ at, the leaf, and the copies of
  // the key and an empty payload.
  uint64_t newKeyBound() const {
    uint64_t levels = _KEY_LEN[keyType_];
    uint64_t nodes = std::min<uint64_t>(levels - 1, 2u * keyLength(keyType_) - 1);
    return 64 * nodes + 8 + 1 + keyLength(keyType_);
  }

  // Trie bytes an insertion of k takes, from a walk of the trie here: a leaf
  // in an empty slot or, where another key's leaf sits, one node for each
  // level down to the first nibble in which the two keys differ, and the
  // leaf; 0 for a stored key.
  uint64_t trieCostOf(const Key &k) const {
    const std::string e = enc(k);
    auto nibble = [](const std::string &bytes, size_t i) -> uint32_t {
      const unsigned char c = static_cast<unsigned char>(bytes[i / 2]);
      return i % 2 ? c & 15 : c >> 4;
    };
    const IxbTrieItem *node = b->root;
    for (size_t level = 0; level < 2 * e.size(); ++level) {
      const uint32_t slot = ld32(node->bytes + 4 * nibble(e, level));
      if (slot == 0) return 8;
      if (slot & kTrieLink) {
        node = arenaAt<IxbTrieItem>(b, slot & ~kTrieLink);
        continue;
      }
      const unsigned char *stored = ixbLeafKey(b, arenaAt<L1Item>(b, slot));
      const std::string other(reinterpret_cast<const char *>(stored),
                              ixbStoredKeyLength(keyType_, stored));
      size_t d = level + 1;
      const size_t nibbles = 2 * std::min(e.size(), other.size());
      while (d < nibbles && nibble(e, d) == nibble(other, d)) ++d;
      return e == other ? 0 : 64 * (d - level) + 8;
    }
    return 0;
  }

  Key newKey() { return generatedKey(keyType_, nextId_++); }
  std::string nextPayload(size_t size) { return serialPayload(nextSerial_++, size); }
  // A payload of any size 1..255 that no payload of `k` begins with and
  // that begins no payload of `k`.
  std::string freshPayload(const Key &k, size_t size) {
    if (size >= 8) return nextPayload(size);
    int n = shortCount_[enc(k)]++;
    return std::string(size, static_cast<char>('a' + n));
  }

  // Inserts without a transaction, keeping the model on IX_OK.
  int32_t insert(const Key &k, const std::string &p) {
    int32_t rc = insertRecord(h, nullptr, &k, p.c_str());
    if (rc == IX_OK) model[enc(k)].push_back(p);
    return rc;
  }

  // A refused call left nothing behind (no leaf either, for a key that is
  // not stored), and gets still find what they found.
  void expectNoTrace(const BlockSnapshot &before, const Key &k, const char *what) {
    EXPECT_TRUE(sameBlock(before, snapshot())) << what;
    auto it = model.find(enc(k));
    if (it == model.end()) {
      EXPECT_EQ(got(reader_, nullptr, k), kMiss) << what << ": key appeared";
    } else {
      EXPECT_EQ(got(reader_, nullptr, k), it->second.front()) << what;
    }
  }

  // New keys until the trie space is used up: large payloads first (they
  // fill fastest), then smaller ones, down to the empty payload.
  // The snapshot is taken only where a refusal is possible: a new key whose
  // copies, trie records and cell all fit below the trie reach (less the
  // reserve) must go in.
  void fillNewKeys() {
    for (size_t size : {255, 32, 8, 0}) {
      for (;;) {
        Key k = newKey();
        const uint64_t need = size + 1 + keyLength(keyType_) + trieCostOf(k) + sizeof(L2Item);
        const bool mustFit = b->arenaTop + need + b->replayReserve <= kTrieReach;
        const BlockSnapshot before = mustFit ? BlockSnapshot() : snapshot();
        std::string p = size ? nextPayload(size) : std::string();
        int32_t rc = insert(k, p);
        if (rc == IX_OK) {
          filler.push_back(k);
          continue;
        }
        ASSERT_EQ(rc, IX_FAILURE) << "new key, payload of " << size;
        EXPECT_EQ(ixLastFailure(), IXF_INDEX_FULL);
        ASSERT_FALSE(mustFit) << "new key refused with room for it, payload of " << size;
        expectNoTrace(before, k, "new key refused");
        break;
      }
    }
  }

  // Payloads under existing keys, round robin so that lists stay short,
  // until none fits; the last one is sized to take exactly the room left.
  void fillExistingKeys() {
    ASSERT_FALSE(filler.empty());
    const uint64_t overhead = 1 + sizeof(L2Item);  // the payload's NUL and the cell
    for (;;) {
      const Key &k = filler[next_++ % filler.size()];
      uint64_t room = limit() - b->arenaTop;
      size_t size = room >= 255 + overhead ? 255 : room > overhead ? room - overhead : 1;
      // Taken only for the insertion that does not fit, the one to refuse.
      const BlockSnapshot before = room < overhead + size ? snapshot() : BlockSnapshot();
      const uint64_t top = b->arenaTop;
      int32_t rc = insert(k, freshPayload(k, size));
      if (rc == IX_OK) {
        // An insertion that found no room compacted the index, when removed
        // records could make it (the arena then shrank), and went in.
        if (size < 255 && b->arenaTop > top) {
          EXPECT_EQ(b->arenaTop, limit()) << "exact fit";
        }
        continue;
      }
      ASSERT_EQ(rc, IX_FAILURE);
      EXPECT_EQ(ixLastFailure(), IXF_INDEX_FULL);
      ASSERT_LT(room, overhead + size) << "refused although it fits: arenaTop " << b->arenaTop
                                       << ", reserve " << b->replayReserve;
      expectNoTrace(before, k, "payload refused");
      break;
    }
  }

  // Grows arenaTop to exactly `target` with payloads under existing keys.
  void bumpTo(uint64_t target) {
    const uint64_t overhead = 1 + sizeof(L2Item);
    while (b->arenaTop < target) {
      uint64_t d = target - b->arenaTop;
      uint64_t size;
      if (d >= 255 + overhead + overhead + 1)
        size = 255;
      else if (d >= overhead + 1 && d <= 255 + overhead)
        size = d - overhead;
      else if (d > 255 + overhead)
        size = d - 2 * overhead - 1;  // leaves room for one 1-character payload
      else {
        FAIL() << "cannot grow the arena by " << d << " bytes";
      }
      const Key &k = filler[next_++ % filler.size()];
      ASSERT_EQ(insert(k, freshPayload(k, size)), IX_OK) << "growing by " << d;
    }
    ASSERT_EQ(b->arenaTop, target);
  }

  // Everything the model holds is found, by a full scan (key order, list
  // order) and by a get of each key, and nothing else is.
  void expectContents(const char *what) {
    std::vector<std::pair<std::string, std::string>> want, seen;
    for (auto &kv : model)
      for (auto &p : kv.second) want.emplace_back(kv.first, p);
    IndexHandle *s = nullptr;
    ASSERT_EQ(openIndex(index_.name(), &s), IX_OK);
    Record r;
    int32_t rc;
    while ((rc = getNext(s, nullptr, &r)) == IX_OK)
      seen.emplace_back(enc(r.key), r.payload);
    EXPECT_EQ(rc, IX_END) << what;
    EXPECT_EQ(seen.size(), want.size()) << what;
    size_t n = std::min(seen.size(), want.size());
    for (size_t i = 0; i < n; ++i)
      if (seen[i] != want[i]) {
        ADD_FAILURE() << what << ": pair " << i << " of the scan is " << seen[i].second
                      << ", want " << want[i].second;
        break;
      }
    // A get of every key (every seventh when there are many: the scan above
    // has checked them all already).
    int bad = 0;
    size_t n7 = 0, stride = model.size() > 3000 ? 7 : 1;
    for (auto &kv : model) {
      if (n7++ % stride) continue;
      if (got(s, nullptr, keyOf(kv.first)) != kv.second.front()) ++bad;
    }
    EXPECT_EQ(bad, 0) << what << ": keys whose get failed or gave another payload";
    closeIndex(s);
  }

  void expectSound(const char *what) {
    EXPECT_LE(b->arenaTop, kArenaSize) << what;
    EXPECT_TRUE(b->replayReserve == 0 ||
                b->arenaTop + b->replayReserve <= kTrieReach)
        << what << ": arenaTop " << b->arenaTop << ", reserve " << b->replayReserve;
    EXPECT_TRUE(ixbVerifyTrie(b)) << what;
  }

 private:
  // The key whose encoding (enc) is e.
  Key keyOf(const std::string &e) const {
    if (keyType_ == KEY_STRING) return stringKey(e.substr(0, e.size() - 1));
    uint64_t v = 0;
    for (unsigned char c : e) v = (v << 8) | c;
    return keyType_ == KEY_INT32 ? int32Key(static_cast<int32_t>(static_cast<uint32_t>(v)))
                                 : int64Key(static_cast<int64_t>(v));
  }

  int32_t keyType_;
  uint64_t nextId_ = 0, nextSerial_ = 0;
  size_t next_ = 0;
  std::map<std::string, int> shortCount_;
};

class Exhaustion : public ::testing::TestWithParam<int32_t> {};

INSTANTIATE_TEST_SUITE_P(KeyTypes, Exhaustion,
                         ::testing::Values(KEY_INT32, KEY_INT64, KEY_STRING),
                         keyTypeName);

// ---- the two halves -----------------------------------------------------------

TEST_P(Exhaustion, NewKeysStopBelowTrieReachWhilePayloadsUnderExistingKeysGoOn) {
  ArenaIndex ix(GetParam());
  ASSERT_NO_FATAL_FAILURE(ix.fillNewKeys());
  // The last new key's leaf ends at the reach at most; its cell may lie
  // above it.
  EXPECT_LE(ix.b->arenaTop, kTrieReach + sizeof(L2Item));
  EXPECT_GT(ix.b->arenaTop + ix.newKeyBound(), kTrieReach) << "trie space left unused";
  ix.expectSound("trie space used up");

  // Every new key is refused now, whatever its payload.
  for (size_t size : {255, 8, 0}) {
    Key k = ix.newKey();
    const BlockSnapshot before = ix.snapshot();
    EXPECT_EQ(ix.insert(k, size ? ix.nextPayload(size) : std::string()), IX_FAILURE);
    ix.expectNoTrace(before, k, "new key on used-up trie space");
  }

  // Payloads under existing keys still go in, past the trie reach, until the
  // whole arena is used.
  ASSERT_NO_FATAL_FAILURE(ix.fillExistingKeys());
  EXPECT_GT(ix.b->arenaTop, kTrieReach);
  EXPECT_LT(kArenaSize - ix.b->arenaTop, ix.cheapestAddition()) << "arena not full";
  ix.expectSound("arena full");
  ix.expectContents("arena full");
}

// ---- every call on a full arena ------------------------------------------------------

TEST_P(Exhaustion, FullArenaAnswersEveryCallAsDocumented) {
  ArenaIndex ix(GetParam());
  IndexBlock *b = ix.b;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ix.insert(ix.newKey(), ix.nextPayload(40)), IX_OK);

  // X registers before the fill (an entry and a link, no removal logged) and
  // commits on the full arena, so that a later transaction can register from
  // the recycled records.
  TxnHandle *x = begin();
  Record r;
  ASSERT_EQ(getNext(ix.h, x, &r), IX_OK);
  ASSERT_NO_FATAL_FAILURE(ix.fillNewKeys());
  ASSERT_NO_FATAL_FAILURE(ix.fillExistingKeys());
  ASSERT_LT(kArenaSize - b->arenaTop, ix.cheapestAddition()) << "arena not full";
  ASSERT_EQ(b->freeTxEntries, nullptr);
  ASSERT_EQ(b->freeLinks, nullptr);

  const Key &multi = ix.filler[0];  // two payloads after the fill
  ASSERT_GE(ix.model[ix.enc(multi)].size(), 2u);

  // Insertions: refused, without and within a transaction, nothing changed.
  {
    Key k = ix.newKey();
    const BlockSnapshot before = ix.snapshot();
    EXPECT_EQ(ix.insert(k, "z"), IX_FAILURE);
    ix.expectNoTrace(before, k, "new key on a full arena");
    EXPECT_EQ(ix.insert(multi, "z"), IX_FAILURE);
    ix.expectNoTrace(before, multi, "payload on a full arena");

    TxnHandle *y = begin();
    EXPECT_EQ(insertRecord(ix.h, y, &multi, "z"), IX_FAILURE);
    EXPECT_EQ(insertRecord(ix.h, y, &k, "z"), IX_FAILURE);
    ix.expectNoTrace(before, multi, "payload within a transaction");
    EXPECT_EQ(y->links, nullptr) << "a refused insertion registered the transaction";
    EXPECT_EQ(commitTransaction(y), IX_OK);
  }

  // A transaction that must register but cannot: getNext and deleteRecord
  // answer IX_FAILURE, the handle keeps its place, nothing is removed.
  {
    TxnHandle *y = begin();
    ASSERT_EQ(got(ix.h, nullptr, multi), ix.model[ix.enc(multi)][0]);
    const IndexHandle saved = *ix.h;
    const BlockSnapshot before = ix.snapshot();

    EXPECT_EQ(getNext(ix.h, y, &r), IX_FAILURE);
    EXPECT_EQ(ixLastFailure(), IXF_INDEX_FULL);
    EXPECT_TRUE(sameHandle(saved, *ix.h));
    EXPECT_EQ(del(ix.h, y, multi, ix.model[ix.enc(multi)][1]), IX_FAILURE);
    EXPECT_EQ(ixLastFailure(), IXF_INDEX_FULL);
    ix.expectNoTrace(before, multi, "unregistered transaction on a full arena");
    EXPECT_EQ(y->links, nullptr);
    EXPECT_EQ(tableSize(b), 1) << "only X is registered";

    // The scan goes on from where get left it: the second payload of `multi`.
    ASSERT_EQ(getNext(ix.h, nullptr, &r), IX_OK);
    EXPECT_EQ(ix.enc(r.key), ix.enc(multi));
    EXPECT_EQ(r.payload, ix.model[ix.enc(multi)][1]);
    EXPECT_EQ(abortTransaction(y), IX_OK);
  }

  // Removals without a transaction need no room and still work: one payload
  // of a longer list, and the only payload of a key, which unhooks its leaf.
  // The block then differs from before by exactly these removals.
  {
    BlockSnapshot expected = ix.snapshot();
    std::vector<std::string> &list = ix.model[ix.enc(multi)];
    const std::vector<ListedCell> multiCells = listedCells(b, multi);
    ASSERT_EQ(multiCells.size(), list.size());
    const ArenaOffset multiLeaf = arenaOff(b, leafOf(b, multi));
    EXPECT_EQ(del(ix.h, nullptr, multi, list[1]), IX_OK);
    EXPECT_TRUE(expected.unlist(multiLeaf, multiCells[1].payloadOff));
    list.erase(list.begin() + 1);

    const Key &last = ix.filler.back();
    const ArenaOffset lastLeaf = arenaOff(b, leafOf(b, last));
    for (const ListedCell &c : listedCells(b, last)) {
      EXPECT_EQ(del(ix.h, nullptr, last, c.payload), IX_OK);
      EXPECT_TRUE(expected.unlist(lastLeaf, c.payloadOff));
    }
    ix.model.erase(ix.enc(last));
    ix.expectNoTrace(expected, last, "removals without a transaction");
  }
  ix.expectContents("full arena after removals");

  // X commits; Z registers from X's recycled entry and link without growing
  // the arena, but cannot log a removal (no room for the key copy and the
  // undo reserve) nor insert; W, after it, finds nothing to register with.
  EXPECT_EQ(commitTransaction(x), IX_OK);
  EXPECT_EQ(b->txHead, nullptr);
  {
    TxnHandle *z = begin(), *w = begin();
    uint64_t top = b->arenaTop;
    EXPECT_EQ(getNext(ix.h, z, &r), IX_OK);
    EXPECT_EQ(b->arenaTop, top);
    EXPECT_EQ(tableSize(b), 1);

    const BlockSnapshot before = ix.snapshot();
    EXPECT_EQ(del(ix.h, z, multi, ix.model[ix.enc(multi)][0]), IX_FAILURE);
    EXPECT_EQ(del(ix.h, z, multi, ""), IX_FAILURE);  // the whole list
    EXPECT_EQ(ins(ix.h, z, multi, "z"), IX_FAILURE);
    ix.expectNoTrace(before, multi, "registered transaction on a full arena");

    EXPECT_EQ(getNext(ix.h, w, &r), IX_FAILURE);
    EXPECT_EQ(del(ix.h, w, multi, ""), IX_FAILURE);
    EXPECT_EQ(w->links, nullptr);
    EXPECT_TRUE(sameBlock(before, ix.snapshot()));
    EXPECT_EQ(abortTransaction(z), IX_OK);
    ix.expectSound("full arena at the end");
    ix.expectContents("full arena at the end");
    // W, still open, is registered nowhere: the index can be dropped.
    EXPECT_EQ(ix.dropNow(), IX_OK);
    EXPECT_EQ(commitTransaction(w), IX_OK);
  }
}

// ---- aborts on a full arena ------------------------------------------------------------

TEST_P(Exhaustion, TransactionWithLoggedRemovalsAbortsAndRestoresOnAFullArena) {
  const int32_t kt = GetParam();
  ArenaIndex ix(kt);
  IndexBlock *b = ix.b;
  // Keys 0..5 with one to three payloads each.
  std::vector<Key> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back(ix.newKey());
    for (int j = 0; j <= i % 3; ++j) ASSERT_EQ(ix.insert(keys[i], ix.nextPayload(30)), IX_OK);
  }
  std::map<std::string, std::vector<std::string>> before = ix.model;

  TxnHandle *t = begin();
  // keys[0]: its only payload goes, so the key leaves the trie.
  Record r = record(keys[0], before[ix.enc(keys[0])][0]);
  ASSERT_EQ(deleteRecord(ix.h, t, &r), IX_OK);
  // keys[1]: the first of two payloads.
  r = record(keys[1], before[ix.enc(keys[1])][0]);
  ASSERT_EQ(deleteRecord(ix.h, t, &r), IX_OK);
  // keys[2]: the whole list of three, and the key with it.
  r = record(keys[2], "");
  ASSERT_EQ(deleteRecord(ix.h, t, &r), IX_OK);
  // keys[3]: an insertion of T, removed by T again (no undo of its own).
  std::string own = ix.nextPayload(30);
  ASSERT_EQ(insertRecord(ix.h, t, &keys[3], own.c_str()), IX_OK);
  r = record(keys[3], own);
  ASSERT_EQ(deleteRecord(ix.h, t, &r), IX_OK);
  // keys[4] and a new key: insertions of T, undone by the abort.
  Key fresh = ix.newKey();
  ASSERT_EQ(insertRecord(ix.h, t, &keys[4], ix.nextPayload(30).c_str()), IX_OK);
  ASSERT_EQ(insertRecord(ix.h, t, &fresh, ix.nextPayload(30).c_str()), IX_OK);
  const uint64_t reserve = b->replayReserve;
  ASSERT_GT(reserve, 0u);

  // Others take the slots keys[0] and keys[2] left, so that putting them back
  // needs the deepest splits; then the arena is filled as far as it goes.
  for (int i : {0, 2}) {
    Key sib = siblingKey(kt, keys[i]);
    ASSERT_EQ(ix.model.count(ix.enc(sib)), 0u);
    ASSERT_EQ(ix.insert(sib, ix.nextPayload(30)), IX_OK);
  }
  ix.model.erase(ix.enc(keys[0]));
  ix.model.erase(ix.enc(keys[2]));
  ix.model[ix.enc(keys[1])].erase(ix.model[ix.enc(keys[1])].begin());
  ASSERT_NO_FATAL_FAILURE(ix.fillNewKeys());
  ASSERT_NO_FATAL_FAILURE(ix.fillExistingKeys());
  EXPECT_EQ(b->replayReserve, reserve);
  EXPECT_LE(b->arenaTop + reserve, kTrieReach) << "the fill reached into the reserve";
  EXPECT_LT(ix.limit() - b->arenaTop, ix.cheapestAddition()) << "arena not full";
  ix.expectSound("full with a reserve");
  ix.expectContents("full with a reserve");

  // T's further removals are refused: their undo would need the reserve.
  // (The first payload of a key is the one no scan stamps, so T may remove
  // it; keys[3] holds just one.)
  {
    const BlockSnapshot st = ix.snapshot();
    r = record(keys[5], ix.model[ix.enc(keys[5])][0]);
    EXPECT_EQ(deleteRecord(ix.h, t, &r), IX_FAILURE);
    r = record(keys[3], "");
    EXPECT_EQ(deleteRecord(ix.h, t, &r), IX_FAILURE);
    ix.expectNoTrace(st, keys[5], "removal into the reserve");
    ix.expectNoTrace(st, keys[3], "whole-list removal into the reserve");
  }

  // The abort completes within the reserve and restores what T removed, each
  // payload at its former place; T's own insertions are gone.
  const uint64_t topBefore = b->arenaTop;
  EXPECT_EQ(abortTransaction(t), IX_OK);
  EXPECT_LE(b->arenaTop - topBefore, reserve) << "the replay used more than its reserve";
  EXPECT_EQ(b->replayReserve, 0u);
  EXPECT_EQ(b->txHead, nullptr);
  ix.model[ix.enc(keys[0])] = before[ix.enc(keys[0])];
  ix.model[ix.enc(keys[1])].insert(ix.model[ix.enc(keys[1])].begin(), before[ix.enc(keys[1])][0]);
  ix.model[ix.enc(keys[2])] = before[ix.enc(keys[2])];
  ix.expectSound("after the abort");
  ix.expectContents("after the abort");

  // Without the reserve the arena fills on, past the trie reach.
  ASSERT_NO_FATAL_FAILURE(ix.fillExistingKeys());
  EXPECT_LT(kArenaSize - b->arenaTop, ix.cheapestAddition()) << "arena not full";
  ix.expectSound("full after the abort");
  ix.expectContents("full after the abort");
}

// ---- exact boundaries ------------------------------------------------------------------

// An INT32 index with keys 0x00000010 * i (all under root slot 0) and one key
// alone in root slot 2, so that root slot 1 is free and a key sharing root
// slot 2 must split seven levels deep.
class Boundary : public ::testing::Test {
 protected:
  void fillBase(ArenaIndex &ix) {
    for (int32_t i = 0; i < 2000; ++i) {
      Key k = int32Key(i * 0x10);
      ASSERT_EQ(ix.insert(k, ix.nextPayload(20)), IX_OK);
      ix.filler.push_back(k);
    }
    ASSERT_EQ(ix.insert(int32Key(0x20000000), ix.nextPayload(20)), IX_OK);
  }
};

TEST_F(Boundary, NewKeyGoesInWhenItsLeafEndsExactlyAtTrieReach) {
  ArenaIndex ix(KEY_INT32);
  ASSERT_NO_FATAL_FAILURE(fillBase(ix));
  // A new key in the empty root slot 1 with the empty payload takes 5 bytes
  // of copies and an 8-byte leaf below the reach; its cell may lie above.
  ASSERT_NO_FATAL_FAILURE(ix.bumpTo(kTrieReach - 13));

  BlockSnapshot st = ix.snapshot();
  Key slot1 = int32Key(0x10000000);
  EXPECT_EQ(ix.insert(slot1, "a"), IX_FAILURE) << "its leaf would end past the reach";
  ix.expectNoTrace(st, slot1, "one byte short");
  Key split = int32Key(0x20000001);
  EXPECT_EQ(ix.insert(split, ""), IX_FAILURE) << "its split would pass the reach";
  ix.expectNoTrace(st, split, "split short of room");

  EXPECT_EQ(ix.insert(slot1, ""), IX_OK);
  EXPECT_EQ(ix.b->arenaTop, kTrieReach + sizeof(L2Item));
  ix.expectSound("leaf at the reach");

  st = ix.snapshot();
  Key another = int32Key(0x30000000);
  EXPECT_EQ(ix.insert(another, ""), IX_FAILURE);
  ix.expectNoTrace(st, another, "trie space used up");
  EXPECT_EQ(ix.insert(slot1, "b"), IX_OK) << "payloads of existing keys still go in";
  ix.expectContents("boundary");
}

TEST_F(Boundary, RemovalIsRefusedOnceItsUndoWouldReachIntoTheReserve) {
  ArenaIndex ix(KEY_INT32);
  ASSERT_NO_FATAL_FAILURE(fillBase(ix));
  IndexBlock *blk = ix.b;
  const Key lone = int32Key(0x20000000);
  const std::string lonePayload = ix.model[ix.enc(lone)][0];
  const uint64_t unit = ixbReplayCost(KEY_INT32, 4);

  TxnHandle *t = begin();
  Record r;
  ASSERT_EQ(getNext(ix.h, t, &r), IX_OK);  // registered: no further cost

  // T removes the lone key; another key then takes its root slot.
  ASSERT_EQ(del(ix.h, t, lone, lonePayload), IX_OK);
  EXPECT_EQ(blk->replayReserve, unit);
  ix.model.erase(ix.enc(lone));
  ASSERT_EQ(ix.insert(int32Key(0x20000001), ix.nextPayload(20)), IX_OK);

  // Room for exactly one more run of removals of one key: its reserve (the
  // records themselves come from freeCells, and nothing is copied).
  ASSERT_NO_FATAL_FAILURE(ix.bumpTo(kTrieReach - unit - unit));
  const Key &second = ix.filler[1000];
  const std::vector<std::string> secondList = ix.model[ix.enc(second)];
  ASSERT_GE(secondList.size(), 3u);
  ASSERT_EQ(del(ix.h, t, second, secondList.back()), IX_OK);
  ASSERT_EQ(del(ix.h, t, second, secondList.front()), IX_OK) << "the same run reserves once";
  EXPECT_EQ(blk->arenaTop + blk->replayReserve, kTrieReach);
  ix.model[ix.enc(second)].pop_back();
  ix.model[ix.enc(second)].erase(ix.model[ix.enc(second)].begin());

  // Now nothing may bump-allocate: not another removal, not an insertion,
  // not a registration; a removal without a transaction still works.
  {
    const BlockSnapshot st = ix.snapshot();
    const Key &third = ix.filler[1001];
    EXPECT_EQ(del(ix.h, t, third, ix.model[ix.enc(third)][0]), IX_FAILURE);
    EXPECT_EQ(ix.insert(third, "q"), IX_FAILURE);
    EXPECT_EQ(ix.insert(int32Key(0x10000000), ""), IX_FAILURE);
    TxnHandle *u = begin();
    EXPECT_EQ(getNext(ix.h, u, &r), IX_FAILURE);
    EXPECT_EQ(u->links, nullptr);
    EXPECT_EQ(commitTransaction(u), IX_OK);
    ix.expectNoTrace(st, third, "reserve untouched");

    EXPECT_EQ(del(ix.h, nullptr, third, ix.model[ix.enc(third)][0]), IX_OK);
    ix.model[ix.enc(third)].erase(ix.model[ix.enc(third)].begin());
  }

  // The abort puts the lone key back through a seven-level split and the
  // second key's payloads back at their places, all within the reserve.
  EXPECT_EQ(abortTransaction(t), IX_OK);
  EXPECT_LE(blk->arenaTop, kTrieReach);
  EXPECT_EQ(blk->replayReserve, 0u);
  ix.model[ix.enc(lone)] = {lonePayload};
  ix.model[ix.enc(second)] = secondList;
  ix.expectSound("after the abort");
  ix.expectContents("after the abort");
}

}  // namespace
