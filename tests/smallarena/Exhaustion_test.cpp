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
//     field, the free lists, every key's listed cells, the trie and its
//     soundness), and no transaction registers;
//   - on a full arena every call answers as documented, everything stored
//     before is still found, in order, and a write whose records the free
//     lists of their classes hold still goes in without growing the arena;
//   - a transaction that logged removals before the arena filled still
//     aborts on the full arena, restores them exactly and allocates nothing;
//     a removal it cannot log (no free log record, no room) is refused;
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

// ---- record sizes (the tables of IndexStore.h) --------------------------------------

// The bytes a record of n bytes takes: its size class's.
uint64_t recordBytes(uint64_t n) {
  return (n + kRecordQuantum - 1) / kRecordQuantum * kRecordQuantum;
}
// A payload cell: the fixed part, the payload and its NUL.
uint64_t cellBytes(size_t payload) { return recordBytes(sizeof(L2Item) + payload + 1); }
constexpr uint64_t kNodeBytes = 64, kLeafBytes = 16, kLogRecordBytes = 16,
                   kTxEntryBytes = 20;
// The class of log records, and of transaction entries.
uint32_t logClass() { return recordClass(kLogRecordBytes); }
uint32_t entryClass() { return recordClass(kTxEntryBytes); }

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
  // The block before a call that may be refused. A call that would bump
  // first gives back the limbo's cells that no cursor reaches (the free
  // lists may then serve it), refused or not; that is no change to the
  // index, so the snapshot is taken with the limbo swept.
  BlockSnapshot snapshot() const {
    {
      IndexLock lock(b);
      L2SweepLimbo(b);
    }
    return snapshotOf(b);
  }
  std::string enc(const Key &k) const { return orderBytes(keyType_, k); }
  uint64_t room() const { return kArenaSize - b->arenaTop; }

  // The cheapest addition there is: a 1-character payload under an existing
  // key, without a transaction (one cell; the key is stored).
  uint64_t cheapestAddition() const { return cellBytes(1); }
  // The most a new key with the empty payload may take: a split down to the
  // deepest level a key of this length can differ at (small nodes) or a
  // small node's move into a full one, the leaf, the key's copy and the
  // cell.
  uint64_t newKeyBound() const {
    uint64_t levels = _KEY_LEN[keyType_];
    uint64_t nodes = std::min<uint64_t>(levels - 1, 2u * keyLength(keyType_) - 1);
    return std::max<uint64_t>(kSmallNodeBytes * nodes, kNodeBytes) + kLeafBytes +
           recordBytes(keyLength(keyType_)) + cellBytes(0);
  }

  // Trie bytes an insertion of k takes, from a walk of the trie here: a leaf
  // in an empty slot (and a full node when that slot's small node has no
  // room) or, where another key's leaf sits, one small node for each level
  // down to the first nibble in which the two keys differ, and the leaf; 0
  // for a stored key.
  uint64_t trieCostOf(const Key &k) const {
    const std::string e = enc(k);
    auto nibble = [](const std::string &bytes, size_t i) -> uint32_t {
      const unsigned char c = static_cast<unsigned char>(bytes[i / 2]);
      return i % 2 ? c & 15 : c >> 4;
    };
    TrieNode node = ixbFullNode(b->root);
    for (size_t level = 0; level < 2 * e.size(); ++level) {
      const uint32_t slot = static_cast<uint32_t>(ixbNodeValue(node, nibble(e, level)));
      if (slot == 0) {
        const bool full = node.small && __builtin_popcount(ixbSmallMap(node)) == kSmallSlots;
        return kLeafBytes + (full ? kNodeBytes : 0);
      }
      if (slot & kTrieLink) {
        node = ixbNodeAt(b->arena, ixbLinkRef(static_cast<int32_t>(slot)));
        continue;
      }
      const unsigned char *stored = ixbLeafKey(b, arenaAt<L1Item>(b, slot));
      const std::string other(reinterpret_cast<const char *>(stored),
                              ixbStoredKeyLength(keyType_, stored));
      size_t d = level + 1;
      const size_t nibbles = 2 * std::min(e.size(), other.size());
      while (d < nibbles && nibble(e, d) == nibble(other, d)) ++d;
      if (e == other) return 0;
      // A small node that moved into a full one waits in the pool.
      const uint64_t nodes = d - level, pooled = std::min<uint64_t>(nodes, b->freeSmallNodeCount);
      return kSmallNodeBytes * (nodes - pooled) + kLeafBytes;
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
  // Removes one payload without a transaction, keeping the model on IX_OK.
  int32_t remove(const Key &k, const std::string &p) {
    int32_t rc = del(h, nullptr, k, p);
    if (rc != IX_OK) return rc;
    std::vector<std::string> &list = model[enc(k)];
    list.erase(std::find(list.begin(), list.end(), p));
    if (list.empty()) model.erase(enc(k));
    return rc;
  }

  // A refused call left nothing behind (no leaf either, for a key that is
  // not stored), and gets still find what they found.
  void expectNoTrace(const BlockSnapshot &before, const Key &k, const char *what) {
    EXPECT_TRUE(sameBlock(before, snapshotOf(b))) << what;
    auto it = model.find(enc(k));
    if (it == model.end()) {
      EXPECT_EQ(got(reader_, nullptr, k), kMiss) << what << ": key appeared";
    } else {
      EXPECT_EQ(got(reader_, nullptr, k), it->second.front()) << what;
    }
  }

  // New keys until the trie space is used up: large payloads first (they
  // fill fastest), then smaller ones, down to the empty payload. Every record
  // of such an insertion is bumped (only log records, and small nodes that
  // moved into full ones, lie on the free lists), and a call that bumps a trie record must end below the
  // trie reach with all it bumps. The snapshot is taken only where a refusal
  // is possible: a new key whose records all fit below the reach must go in.
  void fillNewKeys() {
    for (size_t size : {255, 32, 8, 0}) {
      for (;;) {
        Key k = newKey();
        const uint64_t need = cellBytes(size) + recordBytes(keyLength(keyType_)) + trieCostOf(k);
        const bool mustFit = b->arenaTop + need <= kTrieReach;
        const BlockSnapshot before = mustFit ? BlockSnapshot() : snapshot();
        const uint64_t top = b->arenaTop;
        std::string p = size ? nextPayload(size) : std::string();
        int32_t rc = insert(k, p);
        if (rc == IX_OK) {
          EXPECT_EQ(b->arenaTop, top + need) << "new key, payload of " << size;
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

  // Grows arenaTop to exactly `target` with payloads under existing keys,
  // round robin so that lists stay short; each takes a bumped cell.
  void bumpTo(uint64_t target) {
    ASSERT_FALSE(filler.empty());
    ASSERT_EQ((target - b->arenaTop) % kRecordQuantum, 0u);
    const uint64_t largest = cellBytes(VARNAK_MAX_PAYLOAD), smallest = cellBytes(1);
    while (b->arenaTop < target) {
      const uint64_t d = target - b->arenaTop;
      // The cell to take now, leaving either nothing or room for another.
      const uint64_t c = d <= largest ? d : std::min(largest, d - smallest);
      ASSERT_GE(c, smallest) << "cannot grow the arena by " << d << " bytes";
      const size_t size = static_cast<size_t>(std::min<uint64_t>(VARNAK_MAX_PAYLOAD,
                                                                 c - sizeof(L2Item) - 1));
      const Key &k = filler[next_++ % filler.size()];
      const uint64_t top = b->arenaTop;
      ASSERT_EQ(insert(k, freshPayload(k, size)), IX_OK) << "growing by " << d;
      ASSERT_EQ(b->arenaTop, top + c) << "payload of " << size;
    }
    ASSERT_EQ(b->arenaTop, target);
  }

  // Payloads under existing keys until less than a record's quantum is left
  // (the arena's records all take whole quanta); then the cheapest and the
  // largest addition are refused and change nothing.
  void fillExistingKeys() {
    ASSERT_NO_FATAL_FAILURE(bumpTo(kArenaSize - room() % kRecordQuantum));
    const Key &k = filler[next_ % filler.size()];
    const BlockSnapshot before = snapshot();
    EXPECT_EQ(insert(k, freshPayload(k, 1)), IX_FAILURE);
    EXPECT_EQ(ixLastFailure(), IXF_INDEX_FULL);
    EXPECT_EQ(insert(k, nextPayload(VARNAK_MAX_PAYLOAD)), IX_FAILURE);
    expectNoTrace(before, k, "payload on a full arena");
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
    EXPECT_TRUE(ixbVerifyTrie(b)) << what;
  }

  // The key whose encoding (enc) is e.
  Key keyOf(const std::string &e) const {
    if (keyType_ == KEY_STRING) return stringKey(e.substr(0, e.size() - 1));
    uint64_t v = 0;
    for (unsigned char c : e) v = (v << 8) | c;
    return keyType_ == KEY_INT32 ? int32Key(static_cast<int32_t>(static_cast<uint32_t>(v)))
                                 : int64Key(static_cast<int64_t>(v));
  }

 private:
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
  // A call that bumps trie records ends below the reach with everything it
  // bumps, its cell too.
  EXPECT_LE(ix.b->arenaTop, kTrieReach);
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
  EXPECT_LT(ix.room(), kRecordQuantum) << "arena not full";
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
  // its entry.
  TxnHandle *x = begin();
  Record r;
  ASSERT_EQ(getNext(ix.h, x, &r), IX_OK);
  ASSERT_NO_FATAL_FAILURE(ix.fillNewKeys());
  ASSERT_NO_FATAL_FAILURE(ix.fillExistingKeys());
  ASSERT_LT(ix.room(), kRecordQuantum) << "arena not full";
  // Nothing has been given back: no transaction entry is free, and the log
  // records laid out at creation are all there (X logged no removal).
  ASSERT_EQ(b->freeRecordCount[entryClass()], 0u);
  ASSERT_EQ(b->freeRecordCount[logClass()], kFreeCellCount);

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
    EXPECT_EQ(y->linkCount, 0u) << "a refused insertion registered the transaction";
    EXPECT_EQ(commitTransaction(y), IX_OK);
  }

  // A transaction that must register but cannot (no free entry, no room for
  // one): getNext and deleteRecord answer IX_FAILURE, the handle keeps its
  // place, nothing is removed.
  {
    TxnHandle *y = begin();
    ASSERT_EQ(got(ix.h, nullptr, multi), ix.model[ix.enc(multi)][0]);
    const IndexHandle saved = *ix.h;
    const BlockSnapshot before = ix.snapshot();

    EXPECT_EQ(getNext(ix.h, y, &r), IX_FAILURE);
    EXPECT_TRUE(sameHandle(saved, *ix.h));
    EXPECT_EQ(del(ix.h, y, multi, ix.model[ix.enc(multi)][1]), IX_FAILURE);
    ix.expectNoTrace(before, multi, "unregistered transaction on a full arena");
    EXPECT_EQ(y->linkCount, 0u);
    EXPECT_EQ(tableSize(b), 1) << "only X is registered";

    // The scan goes on from where get left it: the second payload of `multi`.
    ASSERT_EQ(getNext(ix.h, nullptr, &r), IX_OK);
    EXPECT_EQ(ix.enc(r.key), ix.enc(multi));
    EXPECT_EQ(r.payload, ix.model[ix.enc(multi)][1]);
    EXPECT_EQ(abortTransaction(y), IX_OK);
  }

  // Removals without a transaction need no room and still work: one payload
  // of a longer list, and every payload of a key, which unhooks its leaf.
  {
    const uint64_t top = b->arenaTop;
    ASSERT_EQ(ix.remove(multi, ix.model[ix.enc(multi)][1]), IX_OK);
    const Key last = ix.filler.back();
    const Strings lastList = ix.model[ix.enc(last)];
    for (const std::string &p : lastList) EXPECT_EQ(ix.remove(last, p), IX_OK);
    EXPECT_EQ(leafOf(b, last), nullptr);
    EXPECT_EQ(listedPayloads(b, multi), ix.model[ix.enc(multi)]);
    EXPECT_EQ(b->arenaTop, top);
    ix.expectSound("removals on a full arena");
    ix.expectContents("full arena after removals");
  }

  // The free lists serve writes of their classes on the full arena. A key
  // of the fill with only the largest payloads goes whole (its leaf, key
  // copy and nodes go back), and sixty more cells of the largest class; the
  // cells wait in the limbo, which a call that would bump sweeps first. So
  // sixty payloads of that class, and the key with all its payloads, go in
  // again without growing the arena; a payload of a class no removal gave
  // back is refused.
  const size_t otherSize = 100;
  ASSERT_EQ(b->freeRecordCount[recordClass(sizeof(L2Item) + otherSize + 1)], 0u);
  {
    const Key whole = ix.filler[1];
    const Strings wholeList = ix.model[ix.enc(whole)];
    for (const std::string &p : wholeList) {
      ASSERT_EQ(p.size(), VARNAK_MAX_PAYLOAD);
      ASSERT_EQ(ix.remove(whole, p), IX_OK);
    }
    ASSERT_EQ(leafOf(b, whole), nullptr);
    std::vector<std::pair<Key, std::string>> gone;
    for (size_t i = 2; i + 1 < ix.filler.size() && gone.size() < 60; ++i) {
      const Key &k = ix.filler[i];
      const Strings list = ix.model[ix.enc(k)];
      for (size_t j = 1; j < list.size() && gone.size() < 60; ++j)  // every key keeps one
        if (list[j].size() == VARNAK_MAX_PAYLOAD) {
          ASSERT_EQ(ix.remove(k, list[j]), IX_OK);
          gone.emplace_back(k, list[j]);
        }
    }
    ASSERT_EQ(gone.size(), 60u) << "the fill made too few large payloads";
    const uint64_t top = b->arenaTop;

    for (size_t i = 0; i < gone.size(); ++i) {
      const Key &k = gone[i].first;
      EXPECT_EQ(ix.insert(k, ix.freshPayload(k, VARNAK_MAX_PAYLOAD)), IX_OK) << i;
    }
    // The same key again: it takes the trie records it gave back (a trie
    // has the shape its keys give it) and cells of its payloads' class.
    for (const std::string &p : wholeList) EXPECT_EQ(ix.insert(whole, p), IX_OK);
    EXPECT_EQ(b->arenaTop, top) << "a write the free lists could serve grew the arena";

    const Key &k = gone[0].first;
    const BlockSnapshot before = ix.snapshot();
    EXPECT_EQ(ix.insert(k, ix.freshPayload(k, otherSize)), IX_FAILURE)
        << "no free cell of its class";
    ix.expectNoTrace(before, k, "payload of another class on a full arena");
    ix.expectSound("writes from the free lists");
    ix.expectContents("writes from the free lists");
  }

  // X commits; Z registers from X's entry and a free link without growing
  // the arena, and logs a removal from the free log records, but cannot
  // insert a payload of a class no removal gave back; W, after it, finds no entry to
  // register with.
  EXPECT_EQ(commitTransaction(x), IX_OK);
  EXPECT_EQ(b->txHead, nullptr);
  {
    TxnHandle *z = begin(), *w = begin();
    const uint64_t top = b->arenaTop;
    EXPECT_EQ(getNext(ix.h, z, &r), IX_OK);
    EXPECT_EQ(tableSize(b), 1);
    const std::string first = ix.model[ix.enc(multi)][0];
    EXPECT_EQ(del(ix.h, z, multi, first), IX_OK);
    EXPECT_EQ(listedPayloads(b, multi), Strings(ix.model[ix.enc(multi)].begin() + 1,
                                                ix.model[ix.enc(multi)].end()));
    EXPECT_EQ(b->arenaTop, top);

    const BlockSnapshot before = ix.snapshot();
    EXPECT_EQ(ins(ix.h, z, multi, ix.freshPayload(multi, otherSize)), IX_FAILURE);
    EXPECT_EQ(getNext(ix.h, w, &r), IX_FAILURE);
    EXPECT_EQ(del(ix.h, w, multi, ""), IX_FAILURE);
    EXPECT_EQ(w->linkCount, 0u);
    EXPECT_TRUE(sameBlock(before, snapshotOf(b)));
    EXPECT_EQ(abortTransaction(z), IX_OK);
    EXPECT_EQ(b->arenaTop, top);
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
  // Keys 0..5 with one to three payloads each, and a key with a long list.
  std::vector<Key> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back(ix.newKey());
    for (int j = 0; j <= i % 3; ++j) ASSERT_EQ(ix.insert(keys[i], ix.nextPayload(30)), IX_OK);
  }
  const Key bulk = ix.newKey();
  for (int j = 0; j < 250; ++j) ASSERT_EQ(ix.insert(bulk, ix.nextPayload(10)), IX_OK);
  std::map<std::string, std::vector<std::string>> before = ix.model;

  TxnHandle *t = begin();
  // keys[0]: its only payload goes, so the key's list is empty (its leaf
  // stays, pinned by T's log).
  Record r = record(keys[0], before[ix.enc(keys[0])][0]);
  ASSERT_EQ(deleteRecord(ix.h, t, &r), IX_OK);
  // keys[1]: the first of two payloads.
  r = record(keys[1], before[ix.enc(keys[1])][0]);
  ASSERT_EQ(deleteRecord(ix.h, t, &r), IX_OK);
  // keys[2] and bulk: their whole lists.
  r = record(keys[2], "");
  ASSERT_EQ(deleteRecord(ix.h, t, &r), IX_OK);
  r = record(bulk, "");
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
  // T's link and 259 log records have used up the log records laid out at
  // creation.
  ASSERT_EQ(b->freeRecordCount[logClass()], 0u);

  // Others take the slots beside keys[0] and keys[2], so that the trie splits
  // below their pinned leaves; then the arena is filled as far as it goes.
  for (int i : {0, 2}) {
    Key sib = siblingKey(kt, keys[i]);
    ASSERT_EQ(ix.model.count(ix.enc(sib)), 0u);
    ASSERT_EQ(ix.insert(sib, ix.nextPayload(30)), IX_OK);
  }
  ix.model.erase(ix.enc(keys[0]));
  ix.model.erase(ix.enc(keys[2]));
  ix.model.erase(ix.enc(bulk));
  ix.model[ix.enc(keys[1])].erase(ix.model[ix.enc(keys[1])].begin());
  ASSERT_NO_FATAL_FAILURE(ix.fillNewKeys());
  ASSERT_NO_FATAL_FAILURE(ix.fillExistingKeys());
  ix.expectSound("full with a transaction open");

  // T's further writes are refused: a removal needs a log record, and none
  // is free nor fits. (The first payload of a key is the one no scan
  // stamps, so T may remove it; keys[3] holds just one.)
  {
    const BlockSnapshot st = ix.snapshot();
    r = record(keys[5], ix.model[ix.enc(keys[5])][0]);
    EXPECT_EQ(deleteRecord(ix.h, t, &r), IX_FAILURE);
    r = record(keys[3], "");
    EXPECT_EQ(deleteRecord(ix.h, t, &r), IX_FAILURE);
    EXPECT_EQ(insertRecord(ix.h, t, &keys[5], "q"), IX_FAILURE);
    ix.expectNoTrace(st, keys[5], "removal with no log record to take");
    ix.expectNoTrace(st, keys[3], "whole-list removal with no log record to take");
  }
  ix.expectContents("full with a transaction open");

  // The abort completes on the full arena without allocating and restores
  // what T removed, each payload at its former place; T's own insertions
  // are gone.
  const uint64_t topBefore = b->arenaTop;
  EXPECT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(b->arenaTop, topBefore) << "the abort allocated";
  EXPECT_EQ(b->txHead, nullptr);
  ix.model[ix.enc(keys[0])] = before[ix.enc(keys[0])];
  ix.model[ix.enc(keys[1])].insert(ix.model[ix.enc(keys[1])].begin(), before[ix.enc(keys[1])][0]);
  ix.model[ix.enc(keys[2])] = before[ix.enc(keys[2])];
  ix.model[ix.enc(bulk)] = before[ix.enc(bulk)];
  ix.expectSound("after the abort");
  ix.expectContents("after the abort");
  EXPECT_EQ(listedPayloads(b, bulk), before[ix.enc(bulk)]);

  // T's entry, link and log came back: another transaction registers and
  // logs a removal on the full arena.
  {
    TxnHandle *z = begin();
    r = record(keys[5], ix.model[ix.enc(keys[5])][0]);
    EXPECT_EQ(deleteRecord(ix.h, z, &r), IX_OK);
    EXPECT_EQ(commitTransaction(z), IX_OK);
    EXPECT_EQ(b->arenaTop, topBefore);
    ix.model[ix.enc(keys[5])].erase(ix.model[ix.enc(keys[5])].begin());
    ix.expectContents("after a removal from the free lists");
  }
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

TEST_F(Boundary, NewKeyGoesInWhenAllItBumpsEndsAtTrieReach) {
  ArenaIndex ix(KEY_INT32);
  ASSERT_NO_FATAL_FAILURE(fillBase(ix));
  // A new key in the empty root slot 1 with the empty payload bumps its key
  // copy, its leaf and its cell; all of it must end below the reach. The
  // arena is grown to the last place from which it does.
  const uint64_t newKey = recordBytes(4) + kLeafBytes + cellBytes(0);
  const uint64_t start = kTrieReach - newKey;
  ASSERT_NO_FATAL_FAILURE(
      ix.bumpTo(start - (start - ix.b->arenaTop) % kRecordQuantum));

  BlockSnapshot st = ix.snapshot();
  Key slot1 = int32Key(0x10000000);
  const std::string longer(kRecordQuantum, 'a');  // one quantum more
  EXPECT_EQ(ix.insert(slot1, longer), IX_FAILURE) << "its cell would end past the reach";
  ix.expectNoTrace(st, slot1, "one quantum short");
  Key split = int32Key(0x20000001);
  EXPECT_EQ(ix.insert(split, ""), IX_FAILURE) << "its split would pass the reach";
  ix.expectNoTrace(st, split, "split short of room");

  const uint64_t top = ix.b->arenaTop;
  EXPECT_EQ(ix.insert(slot1, ""), IX_OK);
  EXPECT_EQ(ix.b->arenaTop, top + newKey);
  EXPECT_LE(ix.b->arenaTop, kTrieReach);
  EXPECT_GT(ix.b->arenaTop + kRecordQuantum, kTrieReach);
  ix.expectSound("leaf at the reach");

  st = ix.snapshot();
  Key another = int32Key(0x30000000);
  EXPECT_EQ(ix.insert(another, ""), IX_FAILURE);
  ix.expectNoTrace(st, another, "trie space used up");
  EXPECT_EQ(ix.insert(slot1, "b"), IX_OK) << "payloads of existing keys still go in";
  ix.expectContents("boundary");
}

// A transaction's removal takes one log record: from the free list while it
// holds one, else bumped; with neither it is refused. The abort takes
// nothing.
TEST_F(Boundary, RemovalTakesOneLogRecordAndTheAbortNone) {
  ArenaIndex ix(KEY_INT32);
  ASSERT_NO_FATAL_FAILURE(fillBase(ix));
  IndexBlock *blk = ix.b;
  ASSERT_EQ(blk->freeRecordCount[logClass()], kFreeCellCount);

  // T's 200 removals take the 200 log records laid out at creation; only
  // its entry is bumped.
  TxnHandle *t = begin();
  uint64_t top = blk->arenaTop;
  std::map<std::string, std::vector<std::string>> before = ix.model;
  for (size_t i = 0; i < kFreeCellCount; ++i) {
    const Key &k = ix.filler[i];
    ASSERT_EQ(del(ix.h, t, k, ix.model[ix.enc(k)][0]), IX_OK) << i;
    ix.model.erase(ix.enc(k));
  }
  EXPECT_EQ(blk->arenaTop, top + recordBytes(kTxEntryBytes));
  ASSERT_EQ(blk->freeRecordCount[logClass()], 0u);

  // Room for two log records and less than a quantum more, after payloads
  // under the keys T did not touch.
  ix.filler.erase(ix.filler.begin(), ix.filler.begin() + kFreeCellCount);
  const uint64_t target = kArenaSize - 2 * kLogRecordBytes;
  ASSERT_NO_FATAL_FAILURE(ix.bumpTo(target - (target - blk->arenaTop) % kRecordQuantum));
  const Key &three = ix.filler[0];
  ASSERT_GE(ix.model[ix.enc(three)].size(), 3u);
  {
    const BlockSnapshot st = ix.snapshot();
    EXPECT_EQ(del(ix.h, t, three, ""), IX_FAILURE) << "three log records, room for two";
    ix.expectNoTrace(st, three, "whole-list removal short of room");
  }
  const Key &second = ix.filler[1], &third = ix.filler[2];
  for (const Key *k : {&second, &third}) {
    ASSERT_EQ(del(ix.h, t, *k, ix.model[ix.enc(*k)][0]), IX_OK);
    ix.model[ix.enc(*k)].erase(ix.model[ix.enc(*k)].begin());
  }
  EXPECT_LT(ix.room(), kRecordQuantum);

  // Now nothing may bump-allocate: not another removal, not an insertion,
  // not a registration; a removal without a transaction still works.
  {
    const BlockSnapshot st = ix.snapshot();
    const Key &fourth = ix.filler[3];
    EXPECT_EQ(del(ix.h, t, fourth, ix.model[ix.enc(fourth)][0]), IX_FAILURE);
    EXPECT_EQ(ix.insert(fourth, "q"), IX_FAILURE);
    EXPECT_EQ(ix.insert(int32Key(0x10000000), ""), IX_FAILURE);
    TxnHandle *u = begin();
    Record r;
    EXPECT_EQ(getNext(ix.h, u, &r), IX_FAILURE);
    EXPECT_EQ(u->linkCount, 0u);
    EXPECT_EQ(commitTransaction(u), IX_OK);
    ix.expectNoTrace(st, fourth, "no room for a log record");

    EXPECT_EQ(ix.remove(fourth, ix.model[ix.enc(fourth)][0]), IX_OK);
  }

  // The abort puts every payload back at its place, allocating nothing.
  top = blk->arenaTop;
  EXPECT_EQ(abortTransaction(t), IX_OK);
  EXPECT_EQ(blk->arenaTop, top);
  for (size_t i = 0; i < kFreeCellCount; ++i) {
    const Key k = int32Key(static_cast<int32_t>(i) * 0x10);
    ix.model[ix.enc(k)] = before[ix.enc(k)];
  }
  for (const Key *k : {&second, &third}) {
    std::vector<std::string> &list = ix.model[ix.enc(*k)];
    list.insert(list.begin(), before[ix.enc(*k)][0]);
  }
  ix.expectSound("after the abort");
  ix.expectContents("after the abort");

  // Its link, entry and log records came back: U registers and logs a
  // removal from them on the full arena.
  TxnHandle *u = begin();
  const Key &fifth = ix.filler[4];
  EXPECT_EQ(del(ix.h, u, fifth, ix.model[ix.enc(fifth)][0]), IX_OK);
  EXPECT_EQ(blk->arenaTop, top);
  EXPECT_EQ(abortTransaction(u), IX_OK);
  ix.expectContents("after the second abort");
}

}  // namespace
