// SPDX-License-Identifier: MIT
// Key encoding, trie point operations and ordered traversal, through the
// internal operations of the key trie.
//
// All tests are single-threaded on indexes of their own, so the internal
// calls are made without taking the index lock.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

using Bytes = std::vector<unsigned char>;

// Big-endian bytes of the low n bytes of v, written independently of the
// library's encoder.
Bytes be(uint64_t v, int n) {
  Bytes out(n);
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  return out;
}
Bytes enc32(int32_t v) { return be(static_cast<uint32_t>(v), 4); }
Bytes enc64(int64_t v) { return be(static_cast<uint64_t>(v), 8); }
Bytes encStr(const std::string &s) {
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}
const Bytes kZeroLengthKey{};

uint32_t nibble(const Bytes &k, uint32_t i) {
  unsigned char byte = k[i / 2];
  return (i & 1) ? (byte & 0x0F) : (byte >> 4);
}

std::string hex(const Bytes &k) {
  std::string s;
  char buf[4];
  for (unsigned char c : k) {
    snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s.empty() ? "<zero-length>" : s;
}

// A fresh index of one key type with a handle on it, and the trie
// operations on it; dropped at the end.
class Scratch : public ScopedIndex {
 public:
  explicit Scratch(int32_t keyType) : ScopedIndex(keyType) { growTo(kTestArenaBytes); }

  // An arena copy of an encoded key, as insertRecord makes it.
  unsigned char *keyCopy(const Bytes &k) {
    return charToBA(reinterpret_cast<const char *>(k.data()),
                    static_cast<uint8_t>(k.size()), b);
  }
  // Bytes the planned insertion bumps: its nodes and leaf, none from the
  // pool.
  uint64_t insertBump(const TrieInsertPlan &plan) {
    ArenaDemand d;
    ixbInsertDemand(plan, &d);
    return d.bumpBytes(b);
  }

  // Inserts the key (when new) and appends a payload to its list, as an
  // insertion without a transaction does, so that every reachable leaf has
  // a non-empty list.
  L1Item *put(const Bytes &k, const char *payload = "p") {
    L1Item *leaf = ixbInsertIntoTrie(b, keyCopy(k), static_cast<uint8_t>(k.size()));
    EXPECT_NE(leaf, nullptr) << hex(k);
    if (leaf) {
      EXPECT_EQ(insertL2Item(h, 0, leaf->bytes, payload,
                             static_cast<uint8_t>(strlen(payload))),
                IX_OK);
    }
    return leaf;
  }
  L1Item *find(const Bytes &k) {
    return ixbSearchL1Item(b, k.data(), static_cast<uint8_t>(k.size()));
  }
  L1Item *next(const Bytes &k) {
    return ixbSearchNextL1Item(b, k.data(), static_cast<uint8_t>(k.size()));
  }
  // Removes the first payload of the key (no transaction).
  int32_t removeFirst(const Bytes &k) {
    return ixbRemoveL1Item(h, 0, k.data(), static_cast<uint8_t>(k.size()), "", 0);
  }
  int32_t removePayload(const Bytes &k, const char *payload) {
    return ixbRemoveL1Item(h, 0, k.data(), static_cast<uint8_t>(k.size()),
                           payload, static_cast<uint8_t>(strlen(payload)));
  }

  Bytes keyOf(L1Item *leaf) {
    if (leaf == b->zeroKeyItem) return kZeroLengthKey;
    const unsigned char *k = ixbLeafKey(b, leaf);
    return Bytes(k, k + ixbStoredKeyLength(b->keyType, k));
  }
  // The successor search from a probe finds none, or the given key.
  void expectSuccessor(const Bytes &probe, bool none, const Bytes &successor) {
    L1Item *n = next(probe);
    if (none) {
      EXPECT_EQ(n, nullptr) << hex(probe);
    } else {
      ASSERT_NE(n, nullptr) << hex(probe);
      EXPECT_EQ(keyOf(n), successor) << hex(probe);
    }
  }
  // Every key, from the smallest on, each successor asked with the key of
  // the leaf before it.
  std::vector<Bytes> inOrder() {
    std::vector<Bytes> keys;
    for (L1Item *l = ixbSearchMinL1Item(b); l; l = next(keyOf(l))) {
      keys.push_back(keyOf(l));
      if (keys.size() > 100000) {
        ADD_FAILURE() << "traversal does not end";
        break;
      }
    }
    return keys;
  }

  TrieNode root() { return ixbFullNode(b->root); }
  int32_t slot(TrieNode node, uint32_t s) { return ixbNodeValue(node, s); }
  void setSlot(TrieNode node, uint32_t s, uint32_t v) { ixbNodeSet(node, s, v); }
  // The child node behind a link slot; none (null bytes, and a failure) for
  // a leaf or an empty slot.
  TrieNode child(TrieNode node, uint32_t s) {
    int32_t v = slot(node, s);
    EXPECT_LT(v, 0) << "slot " << s << " is not a link";
    if (v >= 0) return {nullptr, false};
    return ixbNodeAt(b->arena, ixbLinkRef(v));
  }
  // Follows the key's nibbles down `levels` links from the root.
  TrieNode nodeAt(const Bytes &k, uint32_t levels) {
    TrieNode n = root();
    for (uint32_t m = 0; n.bytes && m < levels; ++m) n = child(n, nibble(k, m));
    return n;
  }
  ArenaOffset off(const void *p) { return arenaOff(b, p); }
  ArenaOffset off(TrieNode n) { return arenaOff(b, n.bytes); }

  // The trie's shape with leaves named by their keys, not by where records
  // lie: "[" and the 16 slots ("." empty, the key's hex, a child) "]".
  std::string shape() { return shapeOf(root(), 0); }
  uint32_t reachableNodes() { return countNodes(root(), 0); }

  IndexLock held{b};  // the trie operations require it

 private:
  std::string shapeOf(TrieNode node, uint32_t depth) {
    std::string out = "[";
    for (uint32_t i = 0; i < 16 && depth < kMaxTrieLevels; ++i) {
      const int32_t v = slot(node, i);
      out += v == 0  ? "."
             : v > 0 ? hex(keyOf(arenaAt<L1Item>(b, static_cast<uint32_t>(v))))
                     : shapeOf(child(node, i), depth + 1);
      out += ",";
    }
    return out + "]";
  }
  uint32_t countNodes(TrieNode node, uint32_t depth) {
    uint32_t n = 1;
    for (uint32_t i = 0; i < 16 && depth < kMaxTrieLevels; ++i)
      if (slot(node, i) < 0) n += countNodes(child(node, i), depth + 1);
    return n;
  }
};

// ---- key encoding ---------------------------------------------------------------

TEST(KeyEncoding, IntegersAreTheirBigEndianTwosComplementBytes) {
  Scratch s32(KEY_INT32), s64(KEY_INT64);
  const struct {
    int32_t keyType;
    int64_t value;
    Bytes bytes;
  } cases[] = {
      {KEY_INT32, 1, {0x00, 0x00, 0x00, 0x01}},
      {KEY_INT32, -1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {KEY_INT32, INT32_MIN, {0x80, 0x00, 0x00, 0x00}},
      {KEY_INT32, INT32_MAX, {0x7F, 0xFF, 0xFF, 0xFF}},
      {KEY_INT32, 0, {0x00, 0x00, 0x00, 0x00}},
      {KEY_INT32, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
      {KEY_INT64, 1, {0, 0, 0, 0, 0, 0, 0, 0x01}},
      {KEY_INT64, -1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {KEY_INT64, INT64_MIN, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {KEY_INT64, INT64_MAX, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {KEY_INT64, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {KEY_INT64, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "key type " << c.keyType << ", " << c.value);
    const bool is32 = c.keyType == KEY_INT32;
    const uint8_t n = is32 ? 4 : 8;
    IndexBlock *b = is32 ? s32.b : s64.b;
    uint64_t top = b->arenaTop;
    unsigned char *p = is32 ? int32ToBA(static_cast<int32_t>(c.value), b) : int64ToBA(c.value, b);
    EXPECT_EQ(p, b->arena + top);
    EXPECT_EQ(b->arenaTop, top + n);  // a record of the 4- or 8-byte class
    EXPECT_EQ(Bytes(p, p + n), c.bytes);
    EXPECT_EQ(ixbStoredKeyLength(c.keyType, p), n);

    Key key;
    memset(&key, 0x55, sizeof key);  // bytes after the value must not matter
    if (is32)
      key.value.int32Value = static_cast<int32_t>(c.value);
    else
      key.value.int64Value = c.value;
    ASSERT_EQ(ixbKeyLength(c.keyType, &key), n);
    unsigned char out[8];
    ixbEncodeKey(c.keyType, &key, n, out);
    EXPECT_EQ(Bytes(out, out + n), c.bytes);
    Key back;
    ixbDecodeKey(c.keyType, p, n, &back);
    EXPECT_EQ(is32 ? back.value.int32Value : back.value.int64Value, c.value);
  }
}

TEST(KeyEncoding, StringIsItsCharactersAndTheNul) {
  Scratch s(KEY_STRING);
  const std::string longest(127, 'z');
  const struct {
    std::string text;
    Bytes bytes;
  } cases[] = {
      {"abc", {0x61, 0x62, 0x63, 0x00}},
      {"", {0x00}},
      {"\xff", {0xFF, 0x00}},
      {longest, encStr(longest)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Key key;
    memset(&key, 0x55, sizeof key);  // bytes after the NUL must not matter
    memcpy(key.value.stringValue, c.text.c_str(), c.text.size() + 1);
    int len = ixbKeyLength(KEY_STRING, &key);
    ASSERT_EQ(len, static_cast<int>(c.bytes.size()));

    uint64_t top = s.b->arenaTop;
    unsigned char *p = charToBA(key.value.stringValue, static_cast<uint8_t>(len), s.b);
    EXPECT_EQ(p, s.b->arena + top);
    // A record of the length's 4-byte class.
    EXPECT_EQ(s.b->arenaTop, top + classBytes(recordClass(static_cast<uint32_t>(len))));
    EXPECT_EQ(Bytes(p, p + len), c.bytes);
    EXPECT_EQ(ixbStoredKeyLength(KEY_STRING, p), len);

    unsigned char out[128];
    ixbEncodeKey(KEY_STRING, &key, static_cast<uint8_t>(len), out);
    EXPECT_EQ(Bytes(out, out + len), c.bytes);
    Key back;
    ixbDecodeKey(KEY_STRING, p, static_cast<uint8_t>(len), &back);
    EXPECT_STREQ(back.value.stringValue, c.text.c_str());
  }
  EXPECT_EQ(encStr(longest).size(), 128u);
}

TEST(KeyEncoding, StringOfMoreThan127CharactersHasNoLength) {
  Key key;
  memset(key.value.stringValue, 'q', sizeof key.value.stringValue);  // no NUL
  EXPECT_EQ(ixbKeyLength(KEY_STRING, &key), -1);
  key.value.stringValue[128] = 0;
  EXPECT_EQ(ixbKeyLength(KEY_STRING, &key), -1);
  key.value.stringValue[127] = 0;
  EXPECT_EQ(ixbKeyLength(KEY_STRING, &key), 128);
  EXPECT_EQ(ixbKeyLength(7, &key), 0);  // no such key type
}

// In a new block the key classes are empty: copies are bumped back to back,
// each in a record of its class.
TEST(KeyEncoding, EncodingTwiceMakesTwoCopiesBackToBack) {
  Scratch s(KEY_STRING);
  unsigned char *a = int32ToBA(7, s.b);
  unsigned char *b = int32ToBA(7, s.b);
  EXPECT_EQ(b, a + 4);
  EXPECT_EQ(Bytes(a, a + 4), Bytes(b, b + 4));
  unsigned char *c = int64ToBA(7, s.b);
  unsigned char *d = int64ToBA(7, s.b);
  EXPECT_EQ(c, b + 4);
  EXPECT_EQ(d, c + 8);
  unsigned char *e = charToBA("ab", 3, s.b);
  unsigned char *f = charToBA("ab", 3, s.b);
  EXPECT_EQ(e, d + 8);
  EXPECT_EQ(f, e + 4);  // 3 bytes in a 4-byte record
  EXPECT_EQ(Bytes(e, e + 3), Bytes(f, f + 3));

  uint64_t top = s.b->arenaTop;
  // The zero-length key takes no record: it names arena byte 0, never
  // handed out and always 0.
  EXPECT_EQ(charToBA("ignored", 0, s.b), s.b->arena);
  EXPECT_EQ(s.b->arena[0], 0);
  EXPECT_EQ(s.b->arenaTop, top);
}

TEST(KeyEncoding, ByteOrderOfEncodingsIsTheKeyOrder) {
  Scratch s(KEY_INT64);
  std::vector<Bytes> int32s, int64s, strings;
  for (int32_t v : {0, 5, INT32_MAX, INT32_MIN, -1}) {
    unsigned char *p = int32ToBA(v, s.b);
    int32s.push_back(Bytes(p, p + 4));
  }
  for (int64_t v : {int64_t{0}, int64_t{1}, INT64_MAX, INT64_MIN, int64_t{-1}}) {
    unsigned char *p = int64ToBA(v, s.b);
    int64s.push_back(Bytes(p, p + 8));
  }
  for (const char *t : {"", "B", "a", "ab", "abc", "b", "\x80", "\xff"}) {
    uint8_t len = static_cast<uint8_t>(strlen(t) + 1);
    unsigned char *p = charToBA(t, len, s.b);
    strings.push_back(Bytes(p, p + len));
  }
  // Bytes compare lexicographically as unsigned values, a prefix first.
  for (const auto *seq : {&int32s, &int64s, &strings})
    for (size_t i = 1; i < seq->size(); ++i)
      EXPECT_LT((*seq)[i - 1], (*seq)[i]) << hex((*seq)[i - 1]) << " vs " << hex((*seq)[i]);
}

// ---- trie point operations ----------------------------------------------------

TEST(TriePoint, EmptyIndexHoldsNoKey) {
  for (int32_t type : {KEY_INT32, KEY_INT64, KEY_STRING}) {
    SCOPED_TRACE(type);
    Scratch s(type);
    const Bytes probe = type == KEY_INT32 ? enc32(5)
                        : type == KEY_INT64 ? enc64(5)
                                            : encStr("a");
    for (const Bytes &k : {probe, kZeroLengthKey}) {
      EXPECT_EQ(s.find(k), nullptr);
      EXPECT_EQ(s.removeFirst(k), IX_NOT_FOUND);
      EXPECT_EQ(s.next(k), nullptr);
    }
    EXPECT_EQ(ixbSearchMinL1Item(s.b), nullptr);
    EXPECT_TRUE(ixbVerifyTrie(s.b));
  }
}

TEST(TriePoint, FirstKeyGoesIntoTheRootSlotOfItsFirstNibble) {
  const struct {
    int32_t type;
    Bytes key;
    uint32_t slot;
  } cases[] = {
      {KEY_INT32, enc32(0x50000001), 5},
      {KEY_INT64, enc64(-1), 15},
      {KEY_STRING, encStr("a"), 6},
      {KEY_STRING, encStr(""), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(hex(c.key));
    Scratch s(c.type);
    unsigned char *k = s.keyCopy(c.key);
    uint64_t top = s.b->arenaTop;
    L1Item *leaf = ixbInsertIntoTrie(s.b, k, static_cast<uint8_t>(c.key.size()));
    EXPECT_EQ(s.b->arenaTop, top + 16);  // the leaf, no node
    EXPECT_EQ(s.off(leaf), top);
    EXPECT_EQ(L1head(leaf), 0u);
    EXPECT_EQ(L1keyOff(leaf), s.off(k));
    for (uint32_t i = 0; i < 16; ++i)
      EXPECT_EQ(s.slot(s.root(), i), i == c.slot ? static_cast<int32_t>(top) : 0) << i;
    EXPECT_EQ(s.b->zeroKeyItem, nullptr);
    insertL2Item(s.h, 0, leaf->bytes, "p", 1);
    EXPECT_EQ(s.find(c.key), leaf);
    EXPECT_TRUE(ixbVerifyTrie(s.b));
  }
}

TEST(TriePoint, KeysWithDifferentFirstNibblesShareTheRoot) {
  Scratch s(KEY_INT32);
  uint64_t top = s.b->arenaTop;
  L1Item *one = s.put(enc32(1));
  L1Item *big = s.put(enc32(0x10000000));
  // Each put adds a key copy (4), a leaf (16), a cell with its payload (28).
  EXPECT_EQ(s.b->arenaTop, top + 2 * (4 + 16 + 28));
  EXPECT_EQ(s.slot(s.root(), 0), static_cast<int32_t>(s.off(one)));
  EXPECT_EQ(s.slot(s.root(), 1), static_cast<int32_t>(s.off(big)));
  EXPECT_EQ(s.find(enc32(1)), one);
  EXPECT_EQ(s.find(enc32(0x10000000)), big);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

TEST(TriePoint, Int32OneThenTwoSplitsDownToTheDeepestLevel) {
  Scratch s(KEY_INT32);
  L1Item *one = s.put(enc32(1));
  unsigned char *k2 = s.keyCopy(enc32(2));
  uint64_t top = s.b->arenaTop;
  L1Item *two = ixbInsertIntoTrie(s.b, k2, 4);
  // Seven small nodes, shallowest first, then the new leaf.
  EXPECT_EQ(s.b->arenaTop, top + 7 * kSmallNodeBytes + 16);
  EXPECT_EQ(s.off(two), top + 7 * kSmallNodeBytes);
  TrieNode n = s.root();
  for (uint32_t level = 1; level <= 7; ++level) {
    n = s.child(n, 0);
    ASSERT_NE(n.bytes, nullptr);
    EXPECT_TRUE(n.small) << level;
    EXPECT_EQ(s.off(n), top + kSmallNodeBytes * (level - 1)) << level;
  }
  // Both leaves at level 7, in the slots of their last nibble.
  EXPECT_EQ(s.slot(n, 1), static_cast<int32_t>(s.off(one)));
  EXPECT_EQ(s.slot(n, 2), static_cast<int32_t>(s.off(two)));
  for (uint32_t i = 0; i < 16; ++i)
    if (i != 1 && i != 2) { EXPECT_EQ(s.slot(n, i), 0) << i; }
  insertL2Item(s.h, 0, two->bytes, "p", 1);
  EXPECT_EQ(s.find(enc32(1)), one);
  EXPECT_EQ(s.find(enc32(2)), two);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

TEST(TriePoint, StringAThenAbSplitsIntoTwoNodes) {
  Scratch s(KEY_STRING);
  L1Item *a = s.put(encStr("a"));
  unsigned char *kab = s.keyCopy(encStr("ab"));
  uint64_t top = s.b->arenaTop;
  L1Item *ab = ixbInsertIntoTrie(s.b, kab, 3);
  EXPECT_EQ(s.b->arenaTop, top + 2 * kSmallNodeBytes + 16);
  // 61 00 / 61 62 00: nibble 0 is 6, nibble 1 is 1, nibble 2 is 0 / 6.
  TrieNode level1 = s.child(s.root(), 6);
  ASSERT_NE(level1.bytes, nullptr);
  EXPECT_EQ(s.off(level1), top);
  TrieNode level2 = s.child(level1, 1);
  ASSERT_NE(level2.bytes, nullptr);
  EXPECT_EQ(s.off(level2), top + kSmallNodeBytes);
  EXPECT_EQ(s.slot(level2, 0), static_cast<int32_t>(s.off(a)));
  EXPECT_EQ(s.slot(level2, 6), static_cast<int32_t>(s.off(ab)));
  insertL2Item(s.h, 0, ab->bytes, "p", 1);
  EXPECT_EQ(s.find(encStr("a")), a);
  EXPECT_EQ(s.find(encStr("ab")), ab);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

// Two keys that first differ at nibble j, the smaller first.
struct SplitCase {
  int32_t type;
  uint32_t j;
  Bytes lo, hi;
};

std::vector<SplitCase> splitCases() {
  std::vector<SplitCase> cases;
  for (uint32_t j = 1; j < 8; ++j)
    cases.push_back({KEY_INT32, j, enc32(0), be(uint64_t{1} << (4 * (7 - j)), 4)});
  for (uint32_t j = 1; j < 16; ++j)
    cases.push_back({KEY_INT64, j, enc64(0), be(uint64_t{1} << (4 * (15 - j)), 8)});
  // Strings 'x'*(j/2) followed by a character: 'a'/'b' differ in the low
  // nibble, 'a'/'q' in the high one. j = 253 is the last character of two
  // 127-character strings: no two strings within the limit differ deeper.
  for (uint32_t j = 1; j <= 253; ++j) {
    std::string prefix(j / 2, 'x');
    cases.push_back({KEY_STRING, j, encStr(prefix + 'a'),
                     encStr(prefix + ((j & 1) ? 'b' : 'q'))});
  }
  return cases;
}

TEST(TriePoint, SplitAllocatesOneNodePerLevelDownToTheFirstDifference) {
  for (const SplitCase &c : splitCases()) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " j " << c.j);
    ASSERT_EQ(nibble(c.lo, c.j - 1), nibble(c.hi, c.j - 1));
    ASSERT_NE(nibble(c.lo, c.j), nibble(c.hi, c.j));
    Scratch s(c.type);
    L1Item *lo = s.put(c.lo);
    unsigned char *k = s.keyCopy(c.hi);
    uint8_t len = static_cast<uint8_t>(c.hi.size());
    TrieInsertPlan plan = ixbPlanInsert(s.b, k, len);
    EXPECT_EQ(s.insertBump(plan), uint64_t{kSmallNodeBytes} * c.j + 16);
    uint64_t top = s.b->arenaTop;
    L1Item *hi = ixbApplyInsert(s.b, k, len, plan);
    ASSERT_NE(hi, nullptr);
    EXPECT_EQ(s.b->arenaTop, top + uint64_t{kSmallNodeBytes} * c.j + 16);
    EXPECT_EQ(s.off(hi), top + uint64_t{kSmallNodeBytes} * c.j);
    TrieNode n = s.root();
    for (uint32_t m = 1; m <= c.j && n.bytes; ++m) {
      n = s.child(n, nibble(c.lo, m - 1));
      if (n.bytes) { EXPECT_EQ(s.off(n), top + uint64_t{kSmallNodeBytes} * (m - 1)) << m; }
    }
    ASSERT_NE(n.bytes, nullptr);
    EXPECT_EQ(s.slot(n, nibble(c.lo, c.j)), static_cast<int32_t>(s.off(lo)));
    EXPECT_EQ(s.slot(n, nibble(c.hi, c.j)), static_cast<int32_t>(s.off(hi)));
    insertL2Item(s.h, 0, hi->bytes, "p", 1);
    EXPECT_EQ(s.find(c.lo), lo);
    EXPECT_EQ(s.find(c.hi), hi);
    EXPECT_EQ(ixbSearchMinL1Item(s.b), lo);
    EXPECT_EQ(s.next(c.lo), hi);
    EXPECT_EQ(s.next(c.hi), nullptr);
    EXPECT_TRUE(ixbVerifyTrie(s.b));
  }
}

TEST(TriePoint, SplitBelowAnExistingNodeStartsAtTheLeafsLevel) {
  Scratch s(KEY_INT32);
  s.put(enc32(0x11));
  s.put(enc32(0x12));  // nodes at levels 1..7
  // 0x100 differs from them at nibble 5: into the empty slot 1 of level 5.
  unsigned char *k = s.keyCopy(enc32(0x100));
  uint64_t top = s.b->arenaTop;
  L1Item *l100 = ixbInsertIntoTrie(s.b, k, 4);
  EXPECT_EQ(s.b->arenaTop, top + 16);
  TrieNode level5 = s.nodeAt(enc32(0x11), 5);
  ASSERT_NE(level5.bytes, nullptr);
  EXPECT_EQ(s.slot(level5, 1), static_cast<int32_t>(s.off(l100)));
  insertL2Item(s.h, 0, l100->bytes, "p", 1);
  // 0x101 meets it there and first differs at nibble 7: nodes 6 and 7 only.
  k = s.keyCopy(enc32(0x101));
  TrieInsertPlan plan = ixbPlanInsert(s.b, k, 4);
  EXPECT_EQ(plan.level, 5u);
  EXPECT_EQ(plan.splitLevel, 7u);
  EXPECT_EQ(s.insertBump(plan), 2 * kSmallNodeBytes + 16u);
  top = s.b->arenaTop;
  L1Item *l101 = ixbApplyInsert(s.b, k, 4, plan);
  EXPECT_EQ(s.b->arenaTop, top + 2 * kSmallNodeBytes + 16);
  insertL2Item(s.h, 0, l101->bytes, "p", 1);
  TrieNode level7 = s.nodeAt(enc32(0x101), 7);
  ASSERT_NE(level7.bytes, nullptr);
  EXPECT_EQ(s.off(level7), top + kSmallNodeBytes);
  EXPECT_EQ(s.slot(level7, 0), static_cast<int32_t>(s.off(l100)));
  EXPECT_EQ(s.slot(level7, 1), static_cast<int32_t>(s.off(l101)));
  EXPECT_TRUE(ixbVerifyTrie(s.b));
  EXPECT_EQ(s.inOrder(), (std::vector<Bytes>{enc32(0x11), enc32(0x12), enc32(0x100),
                                             enc32(0x101)}));
}

TEST(TriePoint, InsertingAPresentKeyReturnsItsLeafAndAllocatesNothing) {
  const struct {
    int32_t type;
    std::vector<Bytes> keys;  // all stored; each is inserted again
  } cases[] = {
      {KEY_INT32, {enc32(1), enc32(2), enc32(-1), kZeroLengthKey}},
      {KEY_INT64, {enc64(7), enc64(8), enc64(INT64_MIN)}},
      {KEY_STRING,
       {encStr(""), encStr("a"), encStr("ab"), encStr(std::string(127, 'm')),
        encStr(std::string(126, 'm') + 'n'), kZeroLengthKey}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    Scratch s(c.type);
    std::vector<L1Item *> leaves;
    for (const Bytes &k : c.keys) leaves.push_back(s.put(k));
    for (size_t i = 0; i < c.keys.size(); ++i) {
      SCOPED_TRACE(hex(c.keys[i]));
      unsigned char *again = s.keyCopy(c.keys[i]);
      uint64_t top = s.b->arenaTop;
      EXPECT_EQ(ixbInsertIntoTrie(s.b, again, static_cast<uint8_t>(c.keys[i].size())),
                leaves[i]);
      EXPECT_EQ(s.b->arenaTop, top);
      EXPECT_EQ(s.find(c.keys[i]), leaves[i]);
    }
    EXPECT_TRUE(ixbVerifyTrie(s.b));
  }
}

TEST(TriePoint, SearchStoppingAtAnotherKeysLeafFindsNothing) {
  Scratch s32(KEY_INT32);
  L1Item *one = s32.put(enc32(1));
  EXPECT_EQ(s32.find(enc32(2)), nullptr);  // the walk ends at 1's leaf in the root
  EXPECT_EQ(s32.find(enc32(0x0FFFFFFF)), nullptr);
  EXPECT_EQ(s32.find(kZeroLengthKey), nullptr);
  EXPECT_EQ(s32.removeFirst(enc32(2)), IX_NOT_FOUND);
  EXPECT_EQ(s32.find(enc32(1)), one);
  EXPECT_TRUE(ixbVerifyTrie(s32.b));

  Scratch ss(KEY_STRING);
  ss.put(encStr("a"));
  ss.put(encStr("abc"));
  for (const char *t : {"", "ab", "abcd", "b", "A"}) {
    EXPECT_EQ(ss.find(encStr(t)), nullptr) << t;
    EXPECT_EQ(ss.removeFirst(encStr(t)), IX_NOT_FOUND) << t;
  }
  EXPECT_TRUE(ixbVerifyTrie(ss.b));
}

// An unhook gives back every node it leaves with one leaf and no link, the
// leaf moving up, so the trie is what it would have been without the key.
TEST(TriePoint, RemovingTheOnlyPayloadUnhooksTheLeafAndCollapsesThePath) {
  Scratch s(KEY_INT32);
  L1Item *one = s.put(enc32(1));
  L1Item *two = s.put(enc32(2));
  TrieNode level1 = s.nodeAt(enc32(1), 1), level7 = s.nodeAt(enc32(1), 7);
  ASSERT_NE(level7.bytes, nullptr);
  const ArenaOffset key2 = L1keyOff(two), key1 = L1keyOff(one);
  const uint64_t top = s.b->arenaTop, nodeGen = s.b->nodeGen, trieGen = s.b->trieGen;

  EXPECT_EQ(s.removeFirst(enc32(2)), IX_OK);
  // The seven nodes of the split went back; key 1's leaf is in the root.
  EXPECT_EQ(s.slot(s.root(), 0), static_cast<int32_t>(s.off(one)));
  EXPECT_EQ(s.b->freeSmallNodeCount, 7u);
  EXPECT_EQ(s.b->freeSmallNodes, s.off(level1));  // the shallowest went last
  EXPECT_EQ(s.b->nodeGen, nodeGen + 7);
  EXPECT_GT(s.b->trieGen, trieGen);
  EXPECT_EQ(s.b->freeLeaves, s.off(two));
  EXPECT_EQ(s.b->freeRecords[recordClass(4)], key2);
  EXPECT_EQ(s.find(enc32(2)), nullptr);
  EXPECT_EQ(s.find(enc32(1)), one);
  EXPECT_TRUE(ixbVerifyTrie(s.b));

  EXPECT_EQ(s.removeFirst(enc32(1)), IX_OK);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(s.slot(s.root(), i), 0) << i;
  EXPECT_EQ(s.b->freeLeafCount, 2u);
  EXPECT_EQ(s.b->arenaTop, top);
  EXPECT_EQ(s.find(enc32(1)), nullptr);
  EXPECT_TRUE(ixbVerifyTrie(s.b));

  // Inserted again, the keys reuse the records, last freed first taken.
  unsigned char *k = s.keyCopy(enc32(2));
  EXPECT_EQ(s.off(k), key1);
  L1Item *again = ixbInsertIntoTrie(s.b, k, 4);
  EXPECT_EQ(again, one);
  EXPECT_EQ(s.slot(s.root(), 0), static_cast<int32_t>(s.off(again)));
  EXPECT_EQ(L1keyOff(again), s.off(k));
  EXPECT_EQ(L1head(again), 0u);
  EXPECT_EQ(L1pins(again), 0u);
  insertL2Item(s.h, 0, again->bytes, "p", 1);
  L1Item *back = s.put(enc32(1));
  EXPECT_EQ(back, two);
  EXPECT_EQ(s.nodeAt(enc32(1), 7).bytes, level7.bytes);  // the nodes in the order they went
  // Only the two new cells are bumped: the removed ones wait in the limbo.
  EXPECT_EQ(s.b->limboCount, 2u);
  EXPECT_EQ(s.b->arenaTop, top + 2 * 28);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

// A key that splits deep below another and is then removed leaves the trie
// exactly as it was: every node of the split goes back, the other leaf
// returns to its slot.
TEST(TriePoint, DeepSplitRemovedLeavesTheTrieAsItWas) {
  for (const SplitCase &c : splitCases()) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " j " << c.j);
    Scratch s(c.type);
    L1Item *lo = s.put(c.lo);
    const Bytes other = c.type == KEY_STRING ? encStr("\x90") : be(0x9ull << (8 * c.lo.size() - 4), static_cast<int>(c.lo.size()));
    s.put(other);
    const std::string before = s.shape();
    const unsigned char *slotOfLo = s.b->root->bytes + 4 * nibble(c.lo, 0);
    ASSERT_EQ(ld32(slotOfLo), s.off(lo));
    s.put(c.hi);
    ASSERT_EQ(s.reachableNodes(), 1 + c.j);
    ASSERT_EQ(s.removeFirst(c.hi), IX_OK);
    EXPECT_EQ(s.shape(), before);
    EXPECT_EQ(s.reachableNodes(), 1u);
    EXPECT_EQ(s.b->freeSmallNodeCount, c.j);
    EXPECT_EQ(ld32(slotOfLo), s.off(lo));  // the very leaf, back in its slot
    EXPECT_TRUE(ixbVerifyTrie(s.b));
  }
}

TEST(TriePoint, RemovingAPayloadTheKeyLacksLeavesTheLeaf) {
  Scratch s(KEY_STRING);
  L1Item *leaf = s.put(encStr("k"), "abc");
  ArenaOffset head = L1head(leaf);
  EXPECT_EQ(s.removePayload(encStr("k"), "abd"), IX_NOT_FOUND);
  EXPECT_EQ(s.removePayload(encStr("k"), "abcd"), IX_NOT_FOUND);
  EXPECT_EQ(s.find(encStr("k")), leaf);
  EXPECT_EQ(L1head(leaf), head);
  // With two payloads, removing one keeps the key.
  s.put(encStr("k"), "xyz");
  EXPECT_EQ(s.removePayload(encStr("k"), "abc"), IX_OK);
  EXPECT_EQ(s.find(encStr("k")), leaf);
  EXPECT_EQ(countL2Items(s.b, leaf->bytes), 1u);
  EXPECT_EQ(s.removePayload(encStr("k"), "xyz"), IX_OK);
  EXPECT_EQ(s.find(encStr("k")), nullptr);
  EXPECT_EQ(s.slot(s.root(), 6), 0);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

TEST(TriePoint, ZeroLengthKeyLivesBesideTheTrie) {
  Scratch s(KEY_STRING);
  uint64_t top = s.b->arenaTop;
  unsigned char *k = s.keyCopy(kZeroLengthKey);
  EXPECT_EQ(s.b->arenaTop, top);
  L1Item *zero = ixbInsertIntoTrie(s.b, k, 0);
  EXPECT_EQ(s.b->arenaTop, top + 16);
  EXPECT_EQ(s.b->zeroKeyItem, zero);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(s.slot(s.root(), i), 0);
  insertL2Item(s.h, 0, zero->bytes, "one", 3);
  insertL2Item(s.h, 0, zero->bytes, "two", 3);
  EXPECT_EQ(s.find(kZeroLengthKey), zero);
  EXPECT_EQ(ixbInsertIntoTrie(s.b, s.keyCopy(kZeroLengthKey), 0), zero);
  EXPECT_EQ(s.find(encStr("")), nullptr);  // the empty string is another key
  EXPECT_TRUE(ixbVerifyTrie(s.b));

  EXPECT_EQ(s.removeFirst(kZeroLengthKey), IX_OK);
  EXPECT_EQ(s.b->zeroKeyItem, zero);
  EXPECT_EQ(s.removeFirst(kZeroLengthKey), IX_OK);
  EXPECT_EQ(s.b->zeroKeyItem, nullptr);
  EXPECT_EQ(s.find(kZeroLengthKey), nullptr);
  EXPECT_EQ(s.removeFirst(kZeroLengthKey), IX_NOT_FOUND);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

TEST(TrieVerify, RejectsEachBrokenInvariant) {
  Scratch s(KEY_INT32);
  L1Item *one = s.put(enc32(1));
  s.put(enc32(2));
  L1Item *five = s.put(enc32(0x50000000));
  TrieNode level7 = s.nodeAt(enc32(1), 7);
  ASSERT_NE(level7.bytes, nullptr);
  ASSERT_TRUE(ixbVerifyTrie(s.b));

  // Each fault is planted, detected and repaired.
  const ArenaOffset fiveOff = s.off(five);
  s.setSlot(s.root(), 3, fiveOff);  // a leaf in the slot of a wrong nibble
  s.setSlot(s.root(), 5, 0);
  EXPECT_FALSE(ixbVerifyTrie(s.b));
  s.setSlot(s.root(), 3, 0);
  s.setSlot(s.root(), 5, fiveOff);
  EXPECT_TRUE(ixbVerifyTrie(s.b));

  ArenaOffset head = L1head(one);  // a reachable leaf with an empty list
  st32(one->bytes, 0);
  EXPECT_FALSE(ixbVerifyTrie(s.b));
  st32(one->bytes, head);
  EXPECT_TRUE(ixbVerifyTrie(s.b));

  s.setSlot(level7, 9, s.off(s.b->root) | kTrieLink);  // a link at the deepest level
  EXPECT_FALSE(ixbVerifyTrie(s.b));
  s.setSlot(level7, 9, 0);
  EXPECT_TRUE(ixbVerifyTrie(s.b));

  L1Item *bare = createL1Item3(s.keyCopy(kZeroLengthKey), 0, s.b);
  s.b->zeroKeyItem = bare;  // the zero-length key with an empty list
  EXPECT_FALSE(ixbVerifyTrie(s.b));
  s.b->zeroKeyItem = nullptr;
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

// ---- node kinds -------------------------------------------------------------------

// The raw bytes of a small node: its map, then its four entries.
std::vector<uint32_t> smallWords(TrieNode n) {
  std::vector<uint32_t> w;
  for (uint32_t i = 0; i < 5; ++i) w.push_back(ld32(n.bytes + 4 * i));
  return w;
}

// A node holds up to four entries in a small node, in nibble order; a fifth
// moves it into a full node, which takes the small node's place in its
// parent's slot; a removal that leaves four moves it back. The records go
// through the pools of their kinds.
TEST(TrieNodeKinds, AFifthEntryMovesANodeIntoAFullOneAndARemovalBackIntoASmallOne) {
  Scratch s(KEY_INT32);
  // 0x10 and 0x13 split down to level 7, where the keys 0x1n differ.
  L1Item *k10 = s.put(enc32(0x10)), *k13 = s.put(enc32(0x13));
  TrieNode level7 = s.nodeAt(enc32(0x10), 7);
  ASSERT_NE(level7.bytes, nullptr);
  EXPECT_TRUE(level7.small);
  EXPECT_EQ(smallWords(level7), (std::vector<uint32_t>{0b1001, s.off(k10), s.off(k13), 0, 0}));
  L1Item *k11 = s.put(enc32(0x11));  // between them: the entries behind move up
  L1Item *k1f = s.put(enc32(0x1f));
  EXPECT_EQ(smallWords(level7), (std::vector<uint32_t>{0x8000 | 0b1011, s.off(k10), s.off(k11),
                                                       s.off(k13), s.off(k1f)}));
  EXPECT_EQ(s.nodeAt(enc32(0x10), 7).bytes, level7.bytes);  // four fit

  unsigned char *k = s.keyCopy(enc32(0x12));
  TrieInsertPlan plan = ixbPlanInsert(s.b, k, 4);
  EXPECT_TRUE(plan.grow);
  EXPECT_EQ(s.insertBump(plan), 64u + 16);  // a full node and the leaf
  const uint64_t nodeGen = s.b->nodeGen;
  L1Item *k12 = ixbApplyInsert(s.b, k, 4, plan);
  insertL2Item(s.h, 0, k12->bytes, "p", 1);
  const TrieNode full = s.nodeAt(enc32(0x10), 7);
  EXPECT_FALSE(full.small);
  const uint32_t want[16] = {s.off(k10), s.off(k11), s.off(k12), s.off(k13), 0, 0, 0, 0,
                             0,          0,          0,          0,          0, 0, 0, s.off(k1f)};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint32_t>(s.slot(full, i)), want[i]) << i;
  EXPECT_EQ(s.b->freeSmallNodeCount, 1u);
  EXPECT_EQ(s.b->freeSmallNodes, s.off(level7));
  EXPECT_GT(s.b->nodeGen, nodeGen);  // scan paths through the small node are stale
  EXPECT_TRUE(ixbVerifyTrie(s.b));
  const std::vector<Bytes> all{enc32(0x10), enc32(0x11), enc32(0x12), enc32(0x13), enc32(0x1f)};
  EXPECT_EQ(s.inOrder(), all);

  // Back to four: into the pooled small node, the full one to its pool.
  ASSERT_EQ(s.removeFirst(enc32(0x11)), IX_OK);
  const TrieNode back = s.nodeAt(enc32(0x10), 7);
  EXPECT_TRUE(back.small);
  EXPECT_EQ(back.bytes, level7.bytes);
  EXPECT_EQ(smallWords(back), (std::vector<uint32_t>{0x8000 | 0b1101, s.off(k10), s.off(k12),
                                                     s.off(k13), s.off(k1f)}));
  EXPECT_EQ(s.b->freeNodeCount, 1u);
  EXPECT_EQ(s.b->freeSmallNodeCount, 0u);
  // Removals in a small node move the entries behind up and clear the last.
  ASSERT_EQ(s.removeFirst(enc32(0x10)), IX_OK);
  EXPECT_EQ(smallWords(back),
            (std::vector<uint32_t>{0x8000 | 0b1100, s.off(k12), s.off(k13), s.off(k1f), 0}));
  EXPECT_TRUE(ixbVerifyTrie(s.b));
  EXPECT_EQ(s.inOrder(), (std::vector<Bytes>{enc32(0x12), enc32(0x13), enc32(0x1f)}));
  for (const Bytes &key : all) EXPECT_EQ(s.find(key) != nullptr, key[3] >= 0x12) << hex(key);
}

// A removal takes no arena room: with no small node in the pool, a full node
// left with four entries stays full, and stays sound.
TEST(TrieNodeKinds, AFullNodeStaysFullWhenNoSmallNodeIsPooled) {
  Scratch s(KEY_INT32);
  for (int32_t v : {0x1000, 0x10, 0x11, 0x12, 0x13, 0x14}) s.put(enc32(v));
  ASSERT_FALSE(s.nodeAt(enc32(0x10), 7).small);
  ASSERT_EQ(s.b->freeSmallNodeCount, 1u);
  s.put(enc32(0x1001));  // a split below 0x1000's leaf takes the pooled small node
  ASSERT_EQ(s.b->freeSmallNodeCount, 0u);
  const uint64_t top = s.b->arenaTop;
  ASSERT_EQ(s.removeFirst(enc32(0x14)), IX_OK);
  EXPECT_FALSE(s.nodeAt(enc32(0x10), 7).small);
  EXPECT_EQ(s.b->arenaTop, top);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
  EXPECT_EQ(s.inOrder(), (std::vector<Bytes>{enc32(0x10), enc32(0x11), enc32(0x12), enc32(0x13),
                                             enc32(0x1000), enc32(0x1001)}));
}

// The checker rejects a small node that is not as its table says.
TEST(TrieNodeKinds, TheCheckerRejectsEachBrokenSmallNode) {
  Scratch s(KEY_INT32);
  for (int32_t v : {0x10, 0x11, 0x12}) s.put(enc32(v));
  const TrieNode n = s.nodeAt(enc32(0x10), 7);
  ASSERT_TRUE(n.small);
  ASSERT_TRUE(ixbVerifyTrie(s.b));
  const std::vector<uint32_t> sound = smallWords(n);
  const struct {
    const char *what;
    uint32_t word;
    uint32_t value;
  } faults[] = {
      {"a map bit without an entry", 0, sound[0] | 0x100},
      {"an entry without a map bit", 0, sound[0] & ~1u},
      {"a map bit above nibble 15", 0, sound[0] | 0x10000},
      {"an entry behind the map's count", 4, 0x20},
      {"an empty entry under a map bit", 3, 0},
  };
  for (const auto &f : faults) {
    st32(n.bytes + 4 * f.word, f.value);
    EXPECT_FALSE(ixbVerifyTrie(s.b)) << f.what;
    EXPECT_FALSE(ixbVerifyKeyPath(s.b, enc32(0x10).data(), 4)) << f.what;
    st32(n.bytes + 4 * f.word, sound[f.word]);
    EXPECT_TRUE(ixbVerifyTrie(s.b)) << f.what;
  }
}

// ---- ordered traversal -----------------------------------------------------------

TEST(TrieTraversal, Int32KeysComeInUnsignedBigEndianOrder) {
  Scratch s(KEY_INT32);
  for (int32_t v : {-1, 0, 5, INT32_MAX, INT32_MIN}) s.put(enc32(v));
  EXPECT_EQ(s.inOrder(), (std::vector<Bytes>{enc32(0), enc32(5), enc32(INT32_MAX),
                                             enc32(INT32_MIN), enc32(-1)}));
  EXPECT_EQ(s.keyOf(ixbSearchMinL1Item(s.b)), enc32(0));
  EXPECT_EQ(s.next(enc32(-1)), nullptr);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

TEST(TrieTraversal, SuccessorIsTheSmallestGreaterStoredKey) {
  Scratch s(KEY_INT32);
  s.put(enc32(0));
  s.put(enc32(5));
  s.put(enc32(0x00000101));
  s.put(enc32(0x00000102));  // deepest level
  const struct {
    int32_t probe;
    bool none;
    int32_t successor;
  } cases[] = {
      {3, false, 5},           // absent, between two keys
      {0, false, 5},           // stored: never itself
      {5, false, 0x101},       // from the root down into a deep subtree
      {0x100, false, 0x101},   // absent, its walk ends in an empty deep slot
      {0x101, false, 0x102},   // both leaves at level 7
      {0x102, true, 0},        // the largest
      {0x7FFFFFFF, true, 0},
      {-1, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.probe);
    s.expectSuccessor(enc32(c.probe), c.none, enc32(c.successor));
  }
}

TEST(TrieTraversal, StringKeysComeInByteOrderPrefixFirst) {
  Scratch s(KEY_STRING);
  for (const char *t : {"b", "ab", "", "a", "B"}) s.put(encStr(t));
  EXPECT_EQ(s.inOrder(), (std::vector<Bytes>{encStr(""), encStr("B"), encStr("a"),
                                             encStr("ab"), encStr("b")}));
  EXPECT_TRUE(ixbVerifyTrie(s.b));
  const struct {
    const char *probe;
    const char *successor;  // null: none
  } cases[] = {
      {"a", "ab"}, {"aa", "ab"}, {"ab", "b"}, {"abc", "b"}, {"A", "B"},
      {"", "B"},   {"b", nullptr}, {"\xff", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.probe);
    s.expectSuccessor(encStr(c.probe), !c.successor, encStr(c.successor ? c.successor : ""));
  }
}

TEST(TrieTraversal, DeepestLevelLeavesComeInOrder) {
  Scratch s(KEY_INT32);
  L1Item *two = s.put(enc32(2));
  L1Item *one = s.put(enc32(1));
  EXPECT_EQ(ixbSearchMinL1Item(s.b), one);
  EXPECT_EQ(s.next(enc32(1)), two);
  EXPECT_EQ(s.next(enc32(0)), one);
  EXPECT_EQ(s.next(enc32(2)), nullptr);
}

TEST(TrieTraversal, ClearedSlotsAndEmptiedNodesArePassedOver) {
  Scratch s(KEY_INT32);
  s.put(enc32(1));
  s.put(enc32(2));
  s.put(enc32(0x100));
  s.put(enc32(0x10000000));
  s.put(enc32(0x20000000));
  s.put(enc32(0x30000000));
  for (int32_t v : {1, 2, 0x100, 0x20000000}) ASSERT_EQ(s.removeFirst(enc32(v)), IX_OK);
  // The nodes under root slot 0 went back with the last leaf below them.
  EXPECT_EQ(s.slot(s.root(), 0), 0);
  EXPECT_EQ(s.b->freeSmallNodeCount, 7u);
  EXPECT_EQ(s.keyOf(ixbSearchMinL1Item(s.b)), enc32(0x10000000));
  EXPECT_EQ(s.keyOf(s.next(enc32(0))), enc32(0x10000000));
  EXPECT_EQ(s.keyOf(s.next(enc32(1))), enc32(0x10000000));
  EXPECT_EQ(s.keyOf(s.next(enc32(0x10000000))), enc32(0x30000000));
  EXPECT_EQ(s.inOrder(), (std::vector<Bytes>{enc32(0x10000000), enc32(0x30000000)}));
  for (int32_t v : {0x10000000, 0x30000000}) ASSERT_EQ(s.removeFirst(enc32(v)), IX_OK);
  EXPECT_EQ(ixbSearchMinL1Item(s.b), nullptr);
  EXPECT_EQ(s.next(enc32(0)), nullptr);
  EXPECT_TRUE(ixbVerifyTrie(s.b));
}

TEST(TrieTraversal, ZeroLengthKeyComesFirstAndIsNeverASuccessor) {
  Scratch s(KEY_INT32);
  L1Item *zero = s.put(kZeroLengthKey);
  EXPECT_EQ(ixbSearchMinL1Item(s.b), zero);
  EXPECT_EQ(s.next(kZeroLengthKey), nullptr);  // no key of non-zero length yet
  L1Item *seven = s.put(enc32(7));
  L1Item *three = s.put(enc32(3));
  EXPECT_EQ(ixbSearchMinL1Item(s.b), zero);
  EXPECT_EQ(s.next(kZeroLengthKey), three);
  EXPECT_EQ(s.next(enc32(3)), seven);
  EXPECT_EQ(s.next(enc32(7)), nullptr);
  EXPECT_EQ(s.inOrder(), (std::vector<Bytes>{kZeroLengthKey, enc32(3), enc32(7)}));
  ASSERT_EQ(s.removeFirst(kZeroLengthKey), IX_OK);
  EXPECT_EQ(ixbSearchMinL1Item(s.b), three);
}

// ---- randomized cross-check against an ordered model -----------------------------

// Keys that often share long prefixes with keys seen before, so that splits
// of every depth, re-insertions after removal and probes on the path of a
// stored key all occur.
class KeySource {
 public:
  KeySource(int32_t type, uint32_t seed) : type_(type), rng_(seed) {}

  Bytes next() {
    Bytes k;
    if (uniform(100) < 2) {
      k = kZeroLengthKey;
    } else if (type_ == KEY_STRING) {
      k = nextString();
    } else {
      k = nextInteger(type_ == KEY_INT32 ? 4 : 8);
    }
    seen_.push_back(k);
    return k;
  }
  uint32_t uniform(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

 private:
  const Bytes *someSeen() {
    if (seen_.empty() || uniform(10) < 3) return nullptr;
    const Bytes &k = seen_[uniform(static_cast<uint32_t>(seen_.size()))];
    return k.empty() ? nullptr : &k;
  }
  Bytes nextInteger(int n) {
    static const unsigned char kNibbles[] = {0, 1, 2, 7, 8, 15};
    std::vector<unsigned char> nib(2 * n);
    const Bytes *base = someSeen();
    uint32_t keep = base ? uniform(2 * n + 1) : 0;
    for (int i = 0; i < 2 * n; ++i)
      nib[i] = i < static_cast<int>(keep) ? static_cast<unsigned char>(nibble(*base, i))
               : uniform(2) ? kNibbles[uniform(sizeof kNibbles)]
                            : static_cast<unsigned char>(uniform(16));
    Bytes k(n);
    for (int i = 0; i < n; ++i) k[i] = static_cast<unsigned char>(nib[2 * i] << 4 | nib[2 * i + 1]);
    return k;
  }
  Bytes nextString() {
    static const char kChars[] = {'a', 'b', 'A', '\x01', '\x7f', '\x80', '\xff'};
    std::string s;
    const Bytes *base = someSeen();
    if (base) {
      s.assign(base->begin(), base->end() - 1);
      s.resize(uniform(static_cast<uint32_t>(s.size()) + 1));
    }
    uint32_t extra = uniform(10) == 0 ? 127 : uniform(4);
    while (extra-- > 0 && s.size() < 127) s += kChars[uniform(sizeof kChars)];
    return encStr(s);
  }

  int32_t type_;
  std::mt19937 rng_;
  std::vector<Bytes> seen_;
};

// Whatever keys came and went, the trie has the nodes that inserting the
// survivors alone gives.
TEST(TriePoint, TrieAfterRemovalsIsTheTrieOfTheSurvivors) {
  for (int32_t type : {KEY_INT32, KEY_INT64, KEY_STRING}) {
    SCOPED_TRACE(seedNote());
    SCOPED_TRACE(type);
    KeySource keys(type, testSeed() + static_cast<uint32_t>(type));
    Scratch s(type);
    std::map<Bytes, bool> stored;
    for (int i = 0; i < 3000; ++i) {
      Bytes k = keys.next();
      if (k.empty()) continue;  // the zero-length key is beside the trie
      if (stored.count(k)) continue;
      s.put(k);
      stored[k] = true;
    }
    std::vector<Bytes> survivors;
    for (auto &e : stored) {
      if (keys.uniform(3) != 0) {
        ASSERT_EQ(s.removeFirst(e.first), IX_OK) << hex(e.first);
      } else {
        survivors.push_back(e.first);
      }
    }
    Scratch fresh(type);
    for (const Bytes &k : survivors) fresh.put(k);
    EXPECT_EQ(s.shape(), fresh.shape());
    EXPECT_EQ(s.reachableNodes(), fresh.reachableNodes());
    EXPECT_EQ(s.inOrder(), survivors);
    EXPECT_TRUE(ixbVerifyTrie(s.b));
  }
}

class TrieModel : public testing::TestWithParam<int32_t> {};

TEST_P(TrieModel, MatchesAnOrderedSetUnderInsertsAndRemovals) {
  const int32_t type = GetParam();
  SCOPED_TRACE(seedNote());
  const uint32_t seed = testSeed() + 977u * static_cast<uint32_t>(type);
  Scratch s(type);
  KeySource keys(type, seed);
  std::map<Bytes, int> model;  // key -> number of payloads
  uint32_t payloadNo = 0;

  auto checkProbe = [&](const Bytes &probe) {
    auto it = model.find(probe);
    L1Item *found = s.find(probe);
    EXPECT_EQ(found != nullptr, it != model.end()) << hex(probe);
    if (found) { EXPECT_EQ(s.keyOf(found), probe); }
    auto up = model.upper_bound(probe);
    L1Item *n = s.next(probe);
    if (up == model.end()) {
      EXPECT_EQ(n, nullptr) << hex(probe);
    } else {
      EXPECT_NE(n, nullptr) << hex(probe);
      if (n) { EXPECT_EQ(s.keyOf(n), up->first) << hex(probe); }
    }
  };

  for (int step = 0; step < 2500 && !HasFailure(); ++step) {
    uint32_t dice = keys.uniform(100);
    if (dice < 55 || model.empty()) {
      Bytes k = keys.next();
      char payload[16];
      snprintf(payload, sizeof payload, "q%06u", payloadNo++);
      L1Item *leaf = s.put(k, payload);
      ASSERT_NE(leaf, nullptr);
      ++model[k];
      EXPECT_EQ(countL2Items(s.b, leaf->bytes), static_cast<uint32_t>(model[k]));
    } else if (dice < 85) {
      auto it = model.begin();
      std::advance(it, keys.uniform(static_cast<uint32_t>(model.size())));
      Bytes k = it->first;
      ASSERT_EQ(s.removeFirst(k), IX_OK) << hex(k);
      if (--it->second == 0) {
        model.erase(it);
        EXPECT_EQ(s.find(k), nullptr) << hex(k);
      }
    } else {
      Bytes k = keys.next();
      if (!model.count(k)) { EXPECT_EQ(s.removeFirst(k), IX_NOT_FOUND) << hex(k); }
    }
    checkProbe(keys.next());

    if (step % 250 == 249) {
      ASSERT_TRUE(ixbVerifyTrie(s.b));
      std::vector<Bytes> expected;
      for (const auto &e : model) expected.push_back(e.first);
      ASSERT_EQ(s.inOrder(), expected);
      for (const auto &e : model) checkProbe(e.first);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllKeyTypes, TrieModel,
                         testing::Values(KEY_INT32, KEY_INT64, KEY_STRING), keyTypeName);

}  // namespace
