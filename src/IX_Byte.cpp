// SPDX-License-Identifier: MIT
// IX_Byte.cpp - key encoding, trie point operations and ordered traversal.
#include "IX_Byte.h"
#include "Hooks.h"

#include "L2List.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const uint16_t _KEY_LEN[3] = {8, 16, 256};

// Integer keys are encoded most significant byte first by byte-swapping the
// native value; both targets are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host");

static_assert(kMaxTrieLevels == 256, "string keys are read to 256 nibbles");

uint32_t ixbTrieLevels(int32_t keyType) {
  switch (keyKindOf(keyType)) {
    case KeyKind::kInt32:
      return _KEY_LEN[KEY_INT32];
    case KeyKind::kInt64:
      return _KEY_LEN[KEY_INT64];
    case KeyKind::kString:
      return _KEY_LEN[KEY_STRING];
    case KeyKind::kNone:
      return 0;
  }
  return 0;
}

namespace {

inline uint32_t trieLevels(const IndexBlock *b) {
  return ixbTrieLevels(b->keyType);
}

inline uint32_t nibbleAt(const unsigned char *key, uint32_t i) {
  unsigned char byte = key[i >> 1];
  return (i & 1) ? (byte & 0x0F) : (byte >> 4);
}

// Bit s set for every slot s of the node that is not empty.
inline uint32_t usedSlots(TrieNode node) {
  if (node.small) return ixbSmallMap(node);
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint32_t empty = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(node.bytes + 16 * i));
    empty |= static_cast<uint32_t>(
                 _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero))))
             << (4 * i);
  }
  return ~empty & 0xFFFFu;
#else
  uint32_t used = 0;
  for (uint32_t s = 0; s < kTrieSlots; ++s)
    if (ld32(node.bytes + 4 * s) != 0) used |= 1u << s;
  return used;
#endif
}

// Bit s set for every slot s of the node that holds a link (a negative
// value: its sign bit).
inline uint32_t linkSlots(TrieNode node) {
  if (node.small) {
    const uint32_t map = ixbSmallMap(node);
    uint32_t links = 0, rest = map;
    for (uint32_t i = 0; rest != 0; ++i, rest &= rest - 1)
      if (ixbSlotValue(node.bytes + 4 + 4 * i) < 0) links |= rest & (0u - rest);
    return links;
  }
#if defined(__SSE2__)
  uint32_t links = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(node.bytes + 16 * i));
    links |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(v))) << (4 * i);
  }
  return links;
#else
  uint32_t links = 0;
  for (uint32_t s = 0; s < kTrieSlots; ++s)
    if (ixbSlotValue(node.bytes + 4 * s) < 0) links |= 1u << s;
  return links;
#endif
}

// The first slot at or after p (0..kTrieSlots) that is not empty;
// kTrieSlots when none is. Scans are the hot users: most nodes are sparse.
inline uint32_t firstUsedSlot(TrieNode node, uint32_t p) {
  uint32_t m = usedSlots(node) & (~0u << p);
  return m ? static_cast<uint32_t>(__builtin_ctz(m)) : kTrieSlots;
}

inline TrieNode childOf(IndexBlock *b, int32_t v) {
  return ixbNodeAt(b->arena, ixbLinkRef(v));
}
inline TrieNode rootOf(IndexBlock *b) { return ixbFullNode(b->root); }
inline TrieNode nodeAt(IndexBlock *b, NodeRef r) { return ixbNodeAt(b->arena, r); }
inline NodeRef refOf(IndexBlock *b, TrieNode n) { return ixbNodeRef(b->arena, n); }

// Whether a leaf's stored key equals the given one over the given length.
// A shorter stored string differs at its NUL at the latest; the bytes read
// behind it (at most kMaxKeyBytes from its start) lie inside the block's
// mapping (IndexStore.h, invariant 5).
inline bool keyEquals(const unsigned char *stored, const unsigned char *key,
                      uint8_t len) {
  // Integer keys (every get of an integer index) compare at a fixed size,
  // inline, instead of calling memcmp.
  switch (len) {
    case 8:
      return ld64(stored) == ld64(key);
    case 4:
      return ld32(stored) == ld32(key);
    default:
      return memcmp(stored, key, len) == 0;
  }
}

// First byte where two keys differ, comparing at most len bytes; len when
// they agree over it.
inline uint32_t firstDifference(const unsigned char *stored,
                                const unsigned char *key, uint8_t len) {
  uint32_t i = 0;
  while (i < len && stored[i] == key[i]) ++i;
  return i;
}

// Levels a walk along a key of len bytes may descend: the trie's depth, and
// never past the key's own nibbles.
inline uint32_t walkLimit(const IndexBlock *b, uint8_t len) {
  uint32_t k = trieLevels(b);
  uint32_t n = 2u * len;
  return n < k ? n : k;
}

// The common walk: from the root along the key's nibbles to the first slot
// that is not a link: its node and nibble, and the slot that links to the
// node (null for the root). `ok` false when the walk runs out of levels.
struct WalkEnd {
  TrieNode node;
  uint32_t nibble;
  uint32_t level;
  unsigned char *parentSlot;
  bool ok;
  int32_t value() const { return ixbNodeValue(node, nibble); }
};
inline WalkEnd walk(IndexBlock *b, const unsigned char *key, uint8_t len) {
  uint32_t limit = walkLimit(b, len);
  TrieNode node = rootOf(b);
  unsigned char *parentSlot = nullptr;
  for (uint32_t level = 0; level < limit; ++level) {
    const uint32_t s = nibbleAt(key, level);
    unsigned char *slot = ixbNodeSlot(node, s);
    const int32_t v = slot ? ixbSlotValue(slot) : 0;
    if (v >= 0) return {node, s, level, parentSlot, true};
    node = childOf(b, v);
    parentSlot = slot;
  }
  // Only a link at the deepest level (invariant 2) or a zero-length key
  // (never walked) ends here.
  VARNAK_DCHECK(false);
  return {};
}

L1Item *newLeaf(IndexBlock *b, const unsigned char *key) {
  L1Item *leaf = takeLeafRecord(b);
  L1init(leaf, arenaOff(b, key), 0);
  return leaf;
}

IxbTrieItem *newNode(IndexBlock *b) { return takeTrieNode(b); }

// Every entry of `from` into `to`, an empty node of the other kind.
void copyEntries(TrieNode from, TrieNode to) {
  for (uint32_t used = usedSlots(from); used; used &= used - 1) {
    const uint32_t t = static_cast<uint32_t>(__builtin_ctz(used));
    ixbNodeSet(to, t, static_cast<uint32_t>(ixbNodeValue(from, t)));
  }
}

// A small node that has no room for nibble s moves into a full node, which
// gets s's value v beside the small node's entries and takes its place in
// the parent's slot; the small node goes back to its pool.
void growNode(IndexBlock *b, TrieNode small, unsigned char *parentSlot, uint32_t s,
              uint32_t v) {
  VARNAK_DCHECK(small.small && parentSlot);
  IxbTrieItem *full = newNode(b);
  copyEntries(small, ixbFullNode(full));
  ixbSetSlot(ixbSlotAt(full, s), v);
  ixbSetSlot(parentSlot, arenaOff(b, full) | kTrieLink);
  giveBackSmallTrieNode(b, small);
}

// The first `count` children of node n from slot p on, which a scan in key
// order enters next: fetched before the scan goes down to them, a scan
// waits on few of them in turn (a ring's filling goes down several nodes,
// each a random line, for its 16 leaves).
inline void prefetchLinks(IndexBlock *b, TrieNode n, uint32_t p, uint32_t count) {
  uint32_t links = linkSlots(n) & (~0u << p);
  for (uint32_t k = 0; links != 0 && k < count; links &= links - 1, ++k)
    prefetchLine(childOf(b, ixbNodeValue(n, static_cast<uint32_t>(__builtin_ctz(links)))).bytes);
}

// Depth-first scan in ascending slot order from `level`, node `n`, slot `p`,
// with the cursor holding the nodes and slots of the levels above. Returns
// the first leaf found and leaves the cursor on its slot; null at the end of
// the trie (the cursor then holds nothing of use).
L1Item *ascend(IndexBlock *b, uint32_t levels, TrieCursor *c, uint32_t level,
               TrieNode n, uint32_t p) {
  for (;;) {
    while ((p = firstUsedSlot(n, p)) < kTrieSlots) {
      int32_t v = ixbNodeValue(n, p);
      if (v > 0) {
        c->level = level;
        c->node[level] = refOf(b, n);
        c->pos[level] = static_cast<uint8_t>(p);
        return arenaAt<L1Item>(b, static_cast<uint32_t>(v));
      }
      if (level + 1 >= levels) {
        VARNAK_DCHECK(false);  // a link at the deepest level (invariant 2)
        ++p;
        continue;
      }
      c->node[level] = refOf(b, n);
      c->pos[level] = static_cast<uint8_t>(p);
      // The node's next link, entered after this child's keys: it arrives
      // while they are read.
      prefetchLinks(b, n, p + 1, 1);
      n = childOf(b, v);
      ++level;
      p = 0;
    }
    if (level == 0) return nullptr;
    --level;
    n = nodeAt(b, c->node[level]);
    p = c->pos[level] + 1u;
  }
}

// The successor walk of a key of len > 0 bytes from `level` down, the cursor
// holding the key's path above it (node and nibble of each level).
L1Item *successorFrom(IndexBlock *b, TrieCursor *c, uint32_t level,
                      TrieNode n, const unsigned char *key, uint8_t len) {
  const uint32_t levels = trieLevels(b);
  const uint32_t limit = walkLimit(b, len);
  for (;; ++level) {
    uint32_t s = nibbleAt(key, level);
    c->node[level] = refOf(b, n);
    c->pos[level] = static_cast<uint8_t>(s);
    int32_t v = ixbNodeValue(n, s);
    if (v < 0 && level + 1 < limit) {
      n = childOf(b, v);
      continue;
    }
    if (v > 0) {
      // As in keyEquals, a shorter stored string differs at its NUL at the
      // latest, and the bytes read behind it lie inside the mapping.
      L1Item *e = arenaAt<L1Item>(b, static_cast<uint32_t>(v));
      if (memcmp(ixbLeafKey(b, e), key, len) > 0) {
        c->level = level;
        return e;
      }
    }
    // Empty, a smaller or equal leaf, or (past the key's nibbles) a link
    // whose keys all share this path: the keys to the right come next. A
    // link below the key's nibbles holds only greater keys, so it is
    // scanned from its own slot.
    return ascend(b, levels, c, level, n, v < 0 ? s : s + 1);
  }
}

}  // namespace

// ---- encoding ----------------------------------------------------------------

namespace {
constexpr uint8_t kInt32KeyBytes = 4;
constexpr uint8_t kInt64KeyBytes = 8;

inline void encodeInt32(int32_t v, unsigned char *out) {
  st32(out, __builtin_bswap32(static_cast<uint32_t>(v)));
}
inline void encodeInt64(int64_t v, unsigned char *out) {
  st64(out, __builtin_bswap64(static_cast<uint64_t>(v)));
}
}  // namespace

bool ixbMeasureKey(int32_t keyType, const Key *key, uint8_t *len) {
  int n = ixbKeyLength(keyType, key);
  if (n < 0) return false;
  *len = static_cast<uint8_t>(n);
  return true;
}

int ixbKeyLength(int32_t keyType, const Key *key) {
  switch (keyKindOf(keyType)) {
    case KeyKind::kInt32:
      return kInt32KeyBytes;
    case KeyKind::kInt64:
      return kInt64KeyBytes;
    case KeyKind::kString: {
      size_t n = strnlen(key->value.stringValue, kMaxKeyBytes);
      return n == kMaxKeyBytes ? -1 : static_cast<int>(n) + 1;
    }
    case KeyKind::kNone:
      return 0;
  }
  return 0;
}

void ixbEncodeKey(int32_t keyType, const Key *key, uint8_t len,
                  unsigned char *out) {
  switch (keyKindOf(keyType)) {
    case KeyKind::kInt32:
      encodeInt32(key->value.int32Value, out);
      return;
    case KeyKind::kInt64:
      encodeInt64(key->value.int64Value, out);
      return;
    case KeyKind::kString:
      memcpy(out, key->value.stringValue, len);
      return;
    case KeyKind::kNone:
      VARNAK_DCHECK(false);  // such an index has no keys to encode
      return;
  }
}

void ixbDecodeKey(int32_t keyType, const unsigned char *enc, uint8_t len,
                  Key *out) {
  switch (keyKindOf(keyType)) {
    case KeyKind::kInt32:
      out->value.int32Value = static_cast<int32_t>(__builtin_bswap32(ld32(enc)));
      return;
    case KeyKind::kInt64:
      out->value.int64Value = static_cast<int64_t>(__builtin_bswap64(ld64(enc)));
      return;
    case KeyKind::kString:
      memcpy(out->value.stringValue, enc, len);
      return;
    case KeyKind::kNone:
      VARNAK_DCHECK(false);
      return;
  }
}

uint8_t ixbStoredKeyLength(int32_t keyType, const unsigned char *enc) {
  switch (keyKindOf(keyType)) {
    case KeyKind::kInt32:
      return kInt32KeyBytes;
    case KeyKind::kInt64:
      return kInt64KeyBytes;
    case KeyKind::kString:
      return static_cast<uint8_t>(
          strnlen(reinterpret_cast<const char *>(enc), kMaxKeyBytes - 1) + 1);
    case KeyKind::kNone:
      return 0;
  }
  return 0;
}

unsigned char *int32ToBA(int32_t value, IndexBlock *b) {
  unsigned char *p = takeRecord(b, kInt32KeyBytes);
  encodeInt32(value, p);
  return p;
}

unsigned char *int64ToBA(int64_t value, IndexBlock *b) {
  unsigned char *p = takeRecord(b, kInt64KeyBytes);
  encodeInt64(value, p);
  return p;
}

unsigned char *charToBA(const char *s, uint8_t len, IndexBlock *b) {
  // The zero-length key takes no record: its leaf names arena byte 0, which
  // is never handed out and stays 0.
  if (len == 0) return b->arena;
  unsigned char *p = takeRecord(b, len);
  memcpy(p, s, len);
  return p;
}

unsigned char *ixbCopyKey(IndexBlock *b, const Key *key, uint8_t len) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  switch (keyKindOf(b->keyType)) {
    case KeyKind::kInt32:
      return int32ToBA(key->value.int32Value, b);
    case KeyKind::kInt64:
      return int64ToBA(key->value.int64Value, b);
    case KeyKind::kString:
      return charToBA(key->value.stringValue, len, b);
    case KeyKind::kNone:
      break;
  }
  VARNAK_DCHECK(false);  // insertRecord refuses such an index first
  return nullptr;
}

// ---- point operations -------------------------------------------------------------

void initByteTrie(IndexBlock *b) {
  b->root = newNode(b);
  b->zeroKeyItem = nullptr;
}

L1Item *createL1Item3(unsigned char *keyCopy, uint8_t, IndexBlock *b) {
  return newLeaf(b, keyCopy);
}

TrieInsertPlan ixbPlanInsert(IndexBlock *b, const unsigned char *key,
                             uint8_t len) {
  TrieInsertPlan p{};
  if (len == 0) {
    p.ok = true;
    p.existing = b->zeroKeyItem;
    return p;
  }
  WalkEnd end = walk(b, key, len);
  if (!end.ok) return p;
  p.ok = true;
  p.node = end.node;
  p.nibble = end.nibble;
  p.parentSlot = end.parentSlot;
  p.level = end.level;
  int32_t v = end.value();
  if (v == 0) {
    p.grow = end.node.small && popcount16(ixbSmallMap(end.node)) == kSmallSlots;
    return p;
  }
  L1Item *e = arenaAt<L1Item>(b, static_cast<uint32_t>(v));
  const unsigned char *stored = ixbLeafKey(b, e);
  uint32_t byte = firstDifference(stored, key, len);
  if (byte == len) {
    p.existing = e;
    return p;
  }
  // The keys agree on nibbles 0..level (the walk followed them); find the
  // first nibble after that where they differ.
  uint32_t nib = 2 * byte;
  if (nibbleAt(stored, nib) == nibbleAt(key, nib)) ++nib;
  if (nib <= end.level || nib >= trieLevels(b)) {
    // Two keys within the limits differ within the trie's levels, and the
    // walk stopped at their first shared slot.
    VARNAK_DCHECK(false);
    p.ok = false;
    return p;
  }
  p.collide = e;
  p.splitLevel = nib;
  return p;
}

L1Item *ixbApplyInsert(IndexBlock *b, unsigned char *key, uint8_t len,
                       const TrieInsertPlan &p) {
  VARNAK_DCHECK(isIndexLockHeld(b) && isWriting(b));
  VARNAK_DCHECK(p.ok);
  if (!p.ok) return nullptr;
  if (p.existing) return p.existing;
  ++b->trieGen;  // a slot comes to refer to a new leaf or node
  if (len == 0) return b->zeroKeyItem = newLeaf(b, key);
  if (!p.collide) {
    L1Item *leaf = newLeaf(b, key);
    if (p.grow)
      growNode(b, p.node, p.parentSlot, p.nibble, arenaOff(b, leaf));
    else
      ixbNodeSet(p.node, p.nibble, arenaOff(b, leaf));
    return leaf;
  }
  // Split: small nodes from the shallowest to the deepest (each but the
  // last holds one link), then the new leaf.
  const unsigned char *stored = ixbLeafKey(b, p.collide);
  unsigned char *slot = ixbNodeSlot(p.node, p.nibble);
  VARNAK_DCHECK(slot);
  for (uint32_t m = p.level + 1;; ++m) {
    TrieNode node = takeSmallTrieNode(b);
    ixbSetSlot(slot, refOf(b, node) | kTrieLink);
    if (m < p.splitLevel) {
      st32(node.bytes, 1u << nibbleAt(key, m));  // its one entry: the next link
      slot = node.bytes + 4;
      continue;
    }
    VARNAK_HOOK(kHookSplitBeforeLeaf);
    ixbNodeSet(node, nibbleAt(stored, m), arenaOff(b, p.collide));
    L1Item *leaf = newLeaf(b, key);
    ixbNodeSet(node, nibbleAt(key, m), arenaOff(b, leaf));
    return leaf;
  }
}

L1Item *ixbInsertIntoTrie(IndexBlock *b, unsigned char *key, uint8_t len) {
  return ixbApplyInsert(b, key, len, ixbPlanInsert(b, key, len));
}

L1Item *ixbSearchL1Item(IndexBlock *b, const unsigned char *key, uint8_t len) {
  if (len == 0) return b->zeroKeyItem;
  WalkEnd end = walk(b, key, len);
  if (!end.ok) return nullptr;
  int32_t v = end.value();
  if (v == 0) return nullptr;
  L1Item *e = arenaAt<L1Item>(b, static_cast<uint32_t>(v));
  // The caller reads the first cell and its payload next: fetch them while
  // the key is compared (a compacted index keeps them, with the key, apart
  // from the leaf; the payload follows the cells).
  const unsigned char *cell = b->arena + L1head(e);
  prefetchCell(cell);
  return keyEquals(ixbLeafKey(b, e), key, len) ? e : nullptr;
}

Peek ixbPeekL1Item(IndexBlock *b, const ArenaView &a, const unsigned char *key, uint8_t len,
                   L1Item **leaf) {
  if (len == 0) {
    L1Item *z = peekPin(peekField(&b->zeroKeyItem));
    if (!z) return Peek::kNo;
    if (!peekInside(a.offsetOf(z), sizeof(L1Item), a.trie)) return Peek::kUnsure;
    *leaf = z;
    return Peek::kYes;
  }
  IxbTrieItem *root = peekPin(peekField(&b->root));
  if (!peekInside(a.offsetOf(root), sizeof(IxbTrieItem), a.trie)) return Peek::kUnsure;  // safety: peek-root-bounds
  TrieNode node = ixbFullNode(root);
  const uint32_t limit = walkLimit(b, len);
  for (uint32_t level = 0; level < limit; ++level) {
    const uint32_t s = nibbleAt(key, level);
    const unsigned char *slot = node.bytes + 4 * s;
    if (node.small) {
      // A sound map has at most kSmallSlots bits, all below 16: the entry
      // it leads to lies inside the node.
      const uint32_t map = peekPin(ixbSmallMap(node));
      if (map > 0xFFFFu || popcount16(map) > kSmallSlots) return Peek::kUnsure;  // safety: peek-small-map
      if ((map & (1u << s)) == 0) return Peek::kNo;
      slot = node.bytes + 4 + 4 * ixbSmallIndex(map, s);
    }
    const int32_t v = peekPin(ixbSlotValue(slot));
    if (v == 0) return Peek::kNo;
    if (v > 0) {
      if (!peekInside(static_cast<uint32_t>(v), sizeof(L1Item), a.trie)) return Peek::kUnsure;  // safety: peek-leaf-bounds
      L1Item *e = a.at<L1Item>(static_cast<uint32_t>(v));
      const ArenaOffset keyOff = peekPin(L1keyOff(e));
      if (!peekInside(keyOff, len, a.records)) return Peek::kUnsure;  // safety: peek-key-bounds
      const ArenaOffset head = peekPin(L1head(e));
      if (peekInside(head, 128, a.records)) {  // as ixbSearchL1Item does
        prefetchCell(a.base + head);
      }
      if (!keyEquals(a.base + keyOff, key, len)) return Peek::kNo;
      *leaf = e;
      return Peek::kYes;
    }
    const NodeRef child = ixbLinkRef(v);
    const bool small = (child & kSmallNode) != 0;
    if (!peekInside(child & ~kSmallNode, ixbNodeBytes(small), a.trie)) return Peek::kUnsure;  // safety: peek-node-bounds
    node = {a.at<unsigned char>(child & ~kSmallNode), small};
  }
  return Peek::kUnsure;  // a link at the deepest level: never in a sound trie
}

namespace {
// The walk to a key's leaf, with the node and slot of every level on the
// way, so that an unhook can take back the nodes it leaves without a use.
struct LeafPath {
  L1Item *leaf;                         // null when the key is absent
  uint32_t level;                       // level of the leaf's slot
  TrieNode node[kMaxTrieLevels];
  uint8_t pos[kMaxTrieLevels];
};
void findLeafPath(IndexBlock *b, const unsigned char *key, uint8_t len,
                  LeafPath *p) {
  p->leaf = nullptr;
  if (len == 0) {
    p->leaf = b->zeroKeyItem;
    return;
  }
  const uint32_t limit = walkLimit(b, len);
  TrieNode node = rootOf(b);
  for (uint32_t level = 0; level < limit; ++level) {
    const uint32_t s = nibbleAt(key, level);
    p->node[level] = node;
    p->pos[level] = static_cast<uint8_t>(s);
    const int32_t v = ixbNodeValue(node, s);
    if (v == 0) return;
    if (v > 0) {
      L1Item *e = arenaAt<L1Item>(b, static_cast<uint32_t>(v));
      if (keyEquals(ixbLeafKey(b, e), key, len)) {
        p->leaf = e;
        p->level = level;
      }
      return;
    }
    node = childOf(b, v);
  }
}

// After the slot at `level` of the path was emptied: a node other than the
// root that holds no link and at most one leaf goes back to the pool, its
// leaf moving up into the parent's slot, level by level up the path, so
// that the trie has the shape it would have had had the removed key never
// been inserted (invariant 1: the leaf's nibbles led through that slot).
// The level of the node that stays; 0 when only the root does.
uint32_t collapsePath(IndexBlock *b, const LeafPath &p, uint32_t level) {
  for (; level > 0; --level) {
    const TrieNode node = p.node[level];
    uint32_t used = usedSlots(node);
    uint32_t lone = 0;
    if (used != 0) {
      if (used & (used - 1)) return level;  // two or more entries stay
      lone = static_cast<uint32_t>(
          ixbNodeValue(node, static_cast<uint32_t>(__builtin_ctz(used))));
      if (lone & kTrieLink) return level;   // a link keeps its node
    }
    ixbNodeSet(p.node[level - 1], p.pos[level - 1], lone);
    giveBackAnyTrieNode(b, node);
  }
  return 0;
}

// A full node other than the root left with kSmallSlots entries or fewer
// moves into a small node, so that a trie whose keys come and go keeps the
// node space it had when loaded: nodes of one kind are never reused as the
// other, and a node kept full below the size would leave the small nodes
// that its growth gave back unused for good. (A node whose entries go back
// and forth across the size moves each time: a copy of at most 64 bytes.)
// Only a small node from the pool is taken: a removal never takes arena
// room.
void maybeShrink(IndexBlock *b, const LeafPath &p, uint32_t level) {
  const TrieNode node = p.node[level];
  if (level == 0 || node.small || b->freeSmallNodes == 0) return;
  const uint32_t used = usedSlots(node);
  if (popcount16(used) > kSmallSlots) return;
  unsigned char *parentSlot = ixbNodeSlot(p.node[level - 1], p.pos[level - 1]);
  VARNAK_DCHECK(parentSlot);
  const TrieNode small = takeSmallTrieNode(b);
  copyEntries(node, small);
  ixbSetSlot(parentSlot, refOf(b, small) | kTrieLink);
  giveBackTrieNode(b, reinterpret_cast<IxbTrieItem *>(node.bytes));
}

// Unhooks the key's leaf when its list is empty and no log pins it
// (invariant 4); the leaf and its key copy go back to the pools.
void unhookIfUnused(IndexBlock *b, const LeafPath &p) {
  L1Item *leaf = p.leaf;
  if (!leaf || L1head(leaf) != 0 || L1pins(leaf) != 0) return;
  startWrites(b);
  unsigned char *key = b->arena + L1keyOff(leaf);
  if (leaf == b->zeroKeyItem) {
    b->zeroKeyItem = nullptr;
  } else {
    ixbNodeSet(p.node[p.level], p.pos[p.level], 0);
    const uint32_t stays = collapsePath(b, p, p.level);
    if (stays == p.level) maybeShrink(b, p, stays);
  }
  ++b->trieGen;
  if (L1keyOff(leaf) != 0)  // the zero-length key has no copy
    giveBackRecord(b, key, ixbStoredKeyLength(b->keyType, key));
  L2DropListIndex(b, leaf);
  giveBackLeafRecord(b, leaf);
}
}  // namespace

int32_t ixbRemoveL1Item(IndexHandle *h, TxNumber writer,
                        const unsigned char *key, uint8_t len,
                        const char *payload, uint8_t payloadLen) {
  IndexBlock *b = h->index;
  LeafPath path;
  findLeafPath(b, key, len, &path);
  if (!path.leaf) return IX_NOT_FOUND;
  int32_t rc = deleteL2Item(h, writer, path.leaf->bytes, payload, payloadLen);
  unhookIfUnused(b, path);
  return rc;
}

void ixbReleaseLeaf(IndexBlock *b, L1Item *leaf) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  if (L1head(leaf) != 0 || L1pins(leaf) != 0) return;
  const unsigned char *key = ixbLeafKey(b, leaf);
  const uint8_t len = leaf == b->zeroKeyItem ? 0 : ixbStoredKeyLength(b->keyType, key);
  LeafPath path;
  findLeafPath(b, key, len, &path);
  VARNAK_DCHECK(path.leaf == leaf);  // a leaf stays hooked while pinned
  if (path.leaf == leaf) unhookIfUnused(b, path);
}

// ---- ordered traversal ------------------------------------------------------------

namespace {
// ixbSearchNextL1Item that leaves `c` on the slot of the leaf it returns.
// With `resume`, `c` must be where an earlier call left it for this same
// key: the walk then goes on from the cursor's level instead of the root.
// Links never change and nodes never move, so the walk from the root would
// pass the cursor's nodes again: it may as well go on from the deepest.
L1Item *searchNextFrom(IndexBlock *b, TrieCursor *c, bool resume,
                       const unsigned char *key, uint8_t len) {
  uint32_t levels = trieLevels(b);
  if (levels == 0) return nullptr;
  if (len == 0) return ascend(b, levels, c, 0, rootOf(b), 0);
  if (resume) return successorFrom(b, c, c->level, nodeAt(b, c->node[c->level]), key, len);
  return successorFrom(b, c, 0, rootOf(b), key, len);
}
}  // namespace

L1Item *ixbSearchMinL1Item(IndexBlock *b) {
  if (b->zeroKeyItem) return b->zeroKeyItem;
  uint32_t levels = trieLevels(b);
  if (levels == 0) return nullptr;
  TrieCursor c;
  return ascend(b, levels, &c, 0, rootOf(b), 0);
}

L1Item *ixbSearchNextL1Item(IndexBlock *b, const unsigned char *key,
                            uint8_t len) {
  TrieCursor c;
  return searchNextFrom(b, &c, false, key, len);
}

// ---- scan position --------------------------------------------------------------------
// A scan moves from key to key through the ring of the next leaves: while
// the trie's generation is the one the ring was filled at, no slot has come
// to refer to another leaf, so the leaves after the one the scan rests on
// are exactly the ring's, and no successor search is needed. When the ring
// runs low (kRingLow leaves left), it is filled again from the slot of its
// last leaf, behind the leaves left; when the generation moved, the scan
// searches the successor of its key and fills the ring from there. Filling
// touches only nodes, and fetches the child nodes it goes down to next
// before it goes (prefetchLinks); the leaves, and then their cells, keys
// and payloads, are fetched some keys before the scan reaches them, also
// across a filling.

namespace {
inline void copyCursor(TrieCursor *to, const TrieCursor &from) {
  to->level = from.level;
  memcpy(to->node, from.node, (from.level + 1) * sizeof from.node[0]);
  memcpy(to->pos, from.pos, from.level + 1);
}

// Lists the leaves after the one `ahead` rests on, prefetching each, behind
// those of the ring the scan has not reached yet, which move to its front.
// Most of them share a node with the one before (a node's leaves are
// neighbours in key order), so the leaves of the cursor's node are taken
// from its map, read once, and ascend runs only to enter a child node or to
// leave the node: it would read the map again for every leaf.
// Lists up to `upTo` leaves in all.
// REQUIRES: the ring's generation is the trie's (`ahead` is good).
constexpr uint32_t kLinksAhead = 4;
void fillRing(IndexBlock *b, ScanPath *path, uint32_t upTo = kScanRing) {
  VARNAK_DCHECK(path->ringNext <= path->ringEnd && path->ringEnd <= kScanRing && upTo <= kScanRing);
  const uint32_t kept = path->ringEnd - path->ringNext;
  memmove(path->ring, path->ring + path->ringNext, kept * sizeof path->ring[0]);
  path->ringNext = 0;
  path->ringEnd = kept;
  TrieCursor *c = &path->ahead;
  const uint32_t levels = trieLevels(b);
  while (path->ringEnd < upTo) {
    const uint32_t level = c->level;
    const TrieNode n = nodeAt(b, c->node[level]);
    const uint32_t used = usedSlots(n);
    uint32_t rest = used & (~1u << c->pos[level]);  // the slots after the cursor's
    // The children this node's listing goes down to next, together.
    prefetchLinks(b, n, c->pos[level] + 1u, kLinksAhead);
    while (rest != 0 && path->ringEnd < upTo) {
      const uint32_t p = static_cast<uint32_t>(__builtin_ctz(rest));
      const int32_t v = ixbNodeValue(n, p);
      if (v < 0) break;  // a link: ascend goes down it
      c->pos[level] = static_cast<uint8_t>(p);
      rest &= rest - 1;
      prefetchLine(b->arena + v);
      path->ring[path->ringEnd++] = static_cast<ArenaOffset>(v);
    }
    if (path->ringEnd == upTo) break;
    const uint32_t from = rest != 0 ? static_cast<uint32_t>(__builtin_ctz(rest)) : kTrieSlots;
    L1Item *leaf = ascend(b, levels, c, level, n, from);
    if (!leaf) {
      path->ringEnded = 1;
      break;
    }
    prefetchLine(leaf->bytes);
    path->ring[path->ringEnd++] = arenaOff(b, leaf);
  }
}

// The cell (with its payload) and key of the ring's leaf i.
inline void prefetchRecords(IndexBlock *b, const ScanPath *path, uint32_t i) {
  const L1Item *leaf = arenaAt<L1Item>(b, path->ring[i]);
  prefetchCell(b->arena + L1head(leaf));
  prefetchLine(b->arena + L1keyOff(leaf));
}

// The ring starts behind the leaf `here` rests on, with as many leaves as a
// filling lists: a short scan (a seek and a few steps) would not reach more.
// Each step fetches the records of the leaf kRingLow - 1 places ahead of
// it; those of the first leaves are fetched here, together (their leaves,
// fetched by the filling a moment ago, are waited for at once rather than
// one by one, as the scan reaches them).
void armRing(IndexBlock *b, ScanPath *path) {
  copyCursor(&path->ahead, path->here);
  path->ringArmed = 1;
  path->ringEnded = 0;
  path->ringGen = b->trieGen;
  path->ringNext = path->ringEnd = 0;
  fillRing(b, path, kScanRing - kRingLow);
  for (uint32_t i = 0; i < kRingLow - 1 && i < path->ringEnd; ++i) prefetchRecords(b, path, i);
}

// The records the scan reads for the leaf a few places ahead, whose leaf
// has had time to arrive.
inline void prefetchAhead(IndexBlock *b, const ScanPath *path) {
  const uint32_t i = path->ringNext + kRingLow - 1;
  if (i < path->ringEnd) prefetchRecords(b, path, i);
}

// Where the scan rests: `leaf`'s key, at the trie's current generation.
inline L1Item *restOn(IndexBlock *b, ScanPath *path, L1Item *leaf) {
  path->restLeaf = arenaOff(b, leaf);
  path->restGen = b->trieGen;
  return leaf;
}

// The leaf of the key behind the scan's among the packed leaves, read
// without the lock: 0 when the scan does not rest on one of them at the
// generation the compaction left, and behind the last one.
inline ArenaOffset peekPackedNext(IndexBlock *b, const ArenaView &v, const ScanPath *path,
                                  uint64_t gen) {
  const ArenaOffset rest = path->restLeaf;
  if (rest == 0 || path->restGen != gen || peekField(&b->packedGen) != gen) return 0;  // safety: scan-packed-gen-check
  const uint64_t from = peekField(&b->packedLeaves);
  const uint64_t end = peekField(&b->packedLeavesEnd);
  if (rest < from || rest + sizeof(L1Item) > end || !peekInside(rest, sizeof(L1Item), v.trie)) return 0;
  // Past the terminal node that may lie between the two leaves.
  const uint64_t at = rest + sizeof(L1Item) + (L1isBeforeNode(v.at<L1Item>(rest)) ? kSmallNodeBytes : 0);
  // Behind the last leaf lies the first key's copy, not a leaf.
  if (at + sizeof(L1Item) > end) return 0;  // safety: scan-packed-end
  return static_cast<ArenaOffset>(at);
}
}  // namespace

void ixbScanForget(ScanPath *path) {
  path->hereValid = 0;
  path->ringArmed = 0;
  path->restLeaf = 0;
}

void ixbScanRestOn(ScanPath *path, ArenaOffset leaf, uint64_t gen) {
  path->restLeaf = leaf;
  path->restGen = gen;
}

L1Item *ixbScanFirst(IndexBlock *b, ScanPath *path) {
  path->ringArmed = 0;
  if (b->zeroKeyItem) {  // the smallest key, and in no slot
    path->hereValid = 0;
    return restOn(b, path, b->zeroKeyItem);
  }
  L1Item *leaf = searchNextFrom(b, &path->here, false, nullptr, 0);
  path->hereValid = leaf != nullptr;
  path->hereNodeGen = b->nodeGen;
  if (leaf) armRing(b, path);
  return restOn(b, path, leaf);
}

L1Item *ixbScanSeek(IndexBlock *b, ScanPath *path, const unsigned char *key,
                    uint8_t len) {
  ixbScanForget(path);
  return restOn(b, path, ixbSearchL1Item(b, key, len));
}

L1Item *ixbScanNext(IndexBlock *b, ScanPath *path, const unsigned char *key,
                    uint8_t len) {
  if (path->ringArmed && path->ringGen == b->trieGen) {
    // `here` no longer follows the scan once it moves through the ring.
    path->hereValid = 0;
    if (path->ringEnd - path->ringNext < kRingLow && !path->ringEnded) fillRing(b, path);
    if (path->ringNext == path->ringEnd) {
      path->ringArmed = 0;
      return restOn(b, path, nullptr);  // the trie ends
    }
    prefetchAhead(b, path);
    return restOn(b, path, arenaAt<L1Item>(b, path->ring[path->ringNext++]));
  }
  path->ringArmed = 0;
  // `here` names nodes: it is good only while none went back to the pool.
  const bool resume = path->hereValid != 0 && path->hereNodeGen == b->nodeGen;
  L1Item *leaf = searchNextFrom(b, &path->here, resume, key, len);
  path->hereValid = leaf != nullptr;
  path->hereNodeGen = b->nodeGen;
  if (leaf) armRing(b, path);
  return restOn(b, path, leaf);
}

Peek ixbPeekScanStep(IndexBlock *b, const ArenaView &v, const ScanPath *path,
                     ScanStep *step) {
  const uint64_t gen = peekField(&b->trieGen);
  ArenaOffset at = peekPackedNext(b, v, path, gen);
  step->packed = at != 0;
  if (!step->packed) {
    if (!path->ringArmed || path->ringNext >= path->ringEnd) return Peek::kUnsure;
    // A ring due to be filled: the locked step fills it, keeping the rest.
    if (path->ringEnd - path->ringNext < kRingLow && !path->ringEnded) return Peek::kUnsure;
    // An unchanged generation: no slot has come to refer to another leaf
    // since the ring was filled (a key hooked between the scan's key and the
    // ring's first leaf would be skipped without this).
    if (path->ringGen != gen) return Peek::kUnsure;  // safety: scan-ring-gen-check
    at = peekPin(path->ring[path->ringNext]);
  }
  if (!peekInside(at, sizeof(L1Item), v.trie)) return Peek::kUnsure;  // safety: scan-leaf-bounds
  L1Item *e = v.at<L1Item>(at);
  const ArenaOffset keyOff = peekPin(L1keyOff(e));
  // An integer key has its fixed length. A string key is read up to its
  // NUL, at most kMaxKeyBytes from its first byte: inside the mapping
  // wherever that byte lies in the arena (IndexStore.h, invariant 5).
  const KeyKind kind = keyKindOf(b->keyType);
  uint8_t n = kind == KeyKind::kInt32 ? kInt32KeyBytes : kind == KeyKind::kInt64 ? kInt64KeyBytes : 1;
  if (kind == KeyKind::kNone) return Peek::kUnsure;
  if (!peekInside(keyOff, n, v.records)) return Peek::kUnsure;  // safety: scan-key-bounds
  const unsigned char *k = v.base + keyOff;
  if (kind == KeyKind::kString) n = ixbStoredKeyLength(b->keyType, k);
  copyKeyBytes(step->key, k, n);
  step->len = n;
  step->leaf = e;
  step->at = at;
  step->gen = gen;
  // The ring's leaves lie anywhere: as prefetchAhead does under the lock.
  // The packed leaves, and the records a compaction wrote behind them, are
  // read front to back.
  const uint32_t i = path->ringNext;
  if (!step->packed && i + kRingLow - 1 < path->ringEnd) {
    const ArenaOffset ahead = path->ring[i + kRingLow - 1];
    if (peekInside(ahead, sizeof(L1Item), v.trie)) {
      const L1Item *a = v.at<L1Item>(ahead);
      const ArenaOffset head = L1head(a), aheadKey = L1keyOff(a);
      if (peekInside(head, 128, v.records)) prefetchCell(v.base + head);
      if (peekInside(aheadKey, 1, v.records)) prefetchLine(v.base + aheadKey);
    }
  }
  return Peek::kYes;
}

void ixbScanStep(ScanPath *path, const ScanStep &step) {
  path->hereValid = 0;
  if (step.packed)
    path->ringArmed = 0;  // the ring no longer follows the scan
  else
    ++path->ringNext;
  ixbScanRestOn(path, step.at, step.gen);
}

// ---- compaction -------------------------------------------------------------------

namespace {
// Copies the reachable trie into two arena regions, both in key order: from
// offset 1 the nodes, each before its subtrees, then the packed leaves, one
// after another, with each small node that holds only leaves (a terminal
// node, most nodes of a large trie) right in front of its leaves; and
// behind them, for each key, its key bytes, cells and payloads together.
// The nodes and leaves stay compact and within a trie slot's reach. A scan
// reads the packed leaves and the records behind them front to back,
// without the other nodes; a get's walk passes nodes that lie together and
// ends in a terminal node beside its leaves.
//
// Pass 0 measures the nodes, so that the packed leaves' place is known.
// Pass 1 copies the nodes and gives every leaf its new place, listing the
// leaves in key order; it touches no leaf, so it reads little more than the
// nodes. Pass 2 copies each listed key's records, fetching the records of
// the keys some places ahead first: the old records lie wherever their keys
// were written, and the fetches overlap their waits.
class TrieCopier {
 public:
  struct LeafMove {
    ArenaOffset from;     // the old leaf
    ArenaOffset to;       // its copy
    uint32_t beforeNode;  // 1: a terminal node lies right behind the copy
  };

  TrieCopier(IndexBlock *b, unsigned char *trie, unsigned char *rest,
             LeafMove *moves)
      : b_(b), trie_(trie), rest_(rest), moves_(moves), levels_(trieLevels(b)) {}

  uint64_t restTop() const { return restTop_; }
  uint64_t leavesTop() const { return leavesTop_; }

  // Pass 0. Whether `node`'s subtree holds a key, counting the bytes its
  // nodes take in the nodes region and in the packed leaves; every decision
  // is copyNode's.
  bool measure(TrieNode node, uint32_t level) {
    if (isTerminal(node, level)) {
      leavesBytes_ += kSmallNodeBytes + uint64_t{popcount16(usedSlots(node))} * sizeof(L1Item);
      return true;
    }
    const uint64_t mark = nodesBytes_;
    nodesBytes_ += ixbNodeBytes(isSmall(node, level));
    bool any = false;
    for (uint32_t p = firstUsedSlot(node, 0); p < kTrieSlots; p = firstUsedSlot(node, p + 1)) {
      const int32_t v = ixbNodeValue(node, p);
      if (v > 0) {
        leavesBytes_ += sizeof(L1Item);
        any = true;
      } else if (level + 1 < levels_ && measure(childOf(b_, v), level + 1)) {
        any = true;
      }
    }
    if (!any && level > 0) nodesBytes_ = mark;
    return any || level == 0;
  }
  void measureLeaf() { leavesBytes_ += sizeof(L1Item); }
  void measureEmptyRoot() { nodesBytes_ += sizeof(IxbTrieItem); }

  // Between the passes: the packed leaves begin where the nodes end.
  void startCopy() {
    nodesTop_ = 1;  // offset 0 is never handed out
    leavesTop_ = 1 + nodesBytes_;
  }
  bool measuredRight() const {
    return nodesTop_ == 1 + nodesBytes_ && leavesTop_ == 1 + nodesBytes_ + leavesBytes_;
  }

  // The next leaf in key order, among the packed leaves.
  ArenaOffset placeLeaf(ArenaOffset from) {
    const ArenaOffset to = static_cast<ArenaOffset>(leavesTop_);
    leavesTop_ += sizeof(L1Item);
    moves_[leaves_++] = {from, to, 0};
    return to;
  }

  // Pass 1. The slot value that refers to the copy of `node`'s subtree; 0
  // when the subtree holds no key (its node is taken back: nothing followed
  // it). Every leaf reachable has a non-empty list (invariant 4). A node of
  // up to kSmallSlots entries is copied into a small node, whatever its kind
  // was; the root stays full.
  uint32_t copyNode(TrieNode node, uint32_t level) {
    if (isTerminal(node, level)) {
      // Among the packed leaves, in front of its own: the leaf before it
      // says so, for a scan that steps from it.
      const uint64_t at = leavesTop_;
      leavesTop_ += kSmallNodeBytes;
      const TrieNode copy{trie_ + at, true};
      memset(copy.bytes, 0, kSmallNodeBytes);
      if (leaves_ > 0) moves_[leaves_ - 1].beforeNode = 1;
      for (uint32_t p = firstUsedSlot(node, 0); p < kTrieSlots; p = firstUsedSlot(node, p + 1))
        ixbNodeSet(copy, p, placeLeaf(static_cast<ArenaOffset>(ixbNodeValue(node, p))));
      return static_cast<uint32_t>(at) | kSmallNode | kTrieLink;
    }
    const uint64_t at = nodesTop_;
    const bool small = isSmall(node, level);
    nodesTop_ += ixbNodeBytes(small);
    const TrieNode copy{trie_ + at, small};
    memset(copy.bytes, 0, ixbNodeBytes(small));
    bool any = false;
    for (uint32_t p = firstUsedSlot(node, 0); p < kTrieSlots;
         p = firstUsedSlot(node, p + 1)) {
      int32_t v = ixbNodeValue(node, p);
      uint32_t ref = 0;
      if (v > 0)
        ref = placeLeaf(static_cast<ArenaOffset>(v));
      else if (level + 1 < levels_)
        ref = copyNode(childOf(b_, v), level + 1);
      if (ref == 0) continue;
      ixbNodeSet(copy, p, ref);
      any = true;
    }
    if (!any && level > 0) {
      nodesTop_ = at;
      return 0;
    }
    return static_cast<uint32_t>(at) | (small ? kSmallNode : 0) | kTrieLink;
  }
  // The empty root of an index of no key type.
  ArenaOffset copyEmptyRoot() {
    const uint64_t at = nodesTop_;
    nodesTop_ += sizeof(IxbTrieItem);
    memset(trie_ + at, 0, sizeof(IxbTrieItem));
    return static_cast<ArenaOffset>(at);
  }

  // Pass 2, once the first region's size is known: the rest region lands
  // behind it, so its offsets move by `shift`.
  void copyLeaves(uint64_t shift) {
    constexpr uint32_t kAhead = 16;
    for (uint32_t i = 0; i < leaves_; ++i) {
      if (i + kAhead < leaves_) prefetchLine(b_->arena + moves_[i + kAhead].from);
      if (i + kAhead / 2 < leaves_) {
        const L1Item *leaf = arenaAt<L1Item>(b_, moves_[i + kAhead / 2].from);
        prefetchLine(b_->arena + L1keyOff(leaf));
        prefetchLine(b_->arena + L1head(leaf));
      }
      copyLeaf(moves_[i], shift);
    }
  }

 private:
  static bool isSmall(TrieNode node, uint32_t level) {
    return level > 0 && popcount16(usedSlots(node)) <= kSmallSlots;
  }
  // A small node whose entries are all leaves.
  bool isTerminal(TrieNode node, uint32_t level) const {
    const uint32_t used = usedSlots(node);
    if (!isSmall(node, level) || used == 0) return false;
    for (uint32_t p = firstUsedSlot(node, 0); p < kTrieSlots; p = firstUsedSlot(node, p + 1))
      if (ixbNodeValue(node, p) <= 0) return false;
    return true;
  }

  void copyLeaf(const LeafMove &m, uint64_t shift) {
    const L1Item *leaf = arenaAt<L1Item>(b_, m.from);
    VARNAK_DCHECK(L1head(leaf) != 0);
    const unsigned char *key = ixbLeafKey(b_, leaf);
    // The zero-length key has no copy (arena byte 0).
    const uint8_t len = L1keyOff(leaf) == 0 ? 0 : ixbStoredKeyLength(b_->keyType, key);
    // Each record takes its size class, as the pools would give it.
    const uint64_t keyAt = restTop_;
    memcpy(rest_ + keyAt, key, len);
    if (len) restTop_ += classBytes(recordClass(len));
    L1Item *copy = reinterpret_cast<L1Item *>(trie_ + m.to);
    // No transaction is registered, so nothing pins the copy; a long list's
    // ordered index is not copied (the list gets a new one as it grows).
    L1init(copy, len ? static_cast<ArenaOffset>(keyAt + shift) : 0, L2NextSeq(b_, leaf));
    if (m.beforeNode) L1setBeforeNode(copy);
    L1setHead(copy, L2CopyList(b_, leaf->bytes, rest_, &restTop_, shift));
  }

  IndexBlock *b_;
  unsigned char *trie_;
  unsigned char *rest_;
  LeafMove *moves_;
  uint32_t levels_;
  uint32_t leaves_ = 0;
  uint64_t nodesBytes_ = 0;   // pass 0's counts
  uint64_t leavesBytes_ = 0;
  uint64_t nodesTop_ = 0;     // pass 1's places
  uint64_t leavesTop_ = 0;
  uint64_t restTop_ = 0;
};
}  // namespace

bool ixbCopyTrie(IndexBlock *b, unsigned char *trie, unsigned char *rest,
                 void *scratch, TrieImage *out) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  TrieCopier copier(b, trie, rest, static_cast<TrieCopier::LeafMove *>(scratch));
  const bool keyed = trieLevels(b) > 0;
  if (b->zeroKeyItem) copier.measureLeaf();
  if (keyed)
    copier.measure(rootOf(b), 0);
  else
    copier.measureEmptyRoot();
  copier.startCopy();
  out->leavesOff = static_cast<ArenaOffset>(copier.leavesTop());
  // The zero-length key sorts first, and no slot refers to its leaf.
  out->zeroKeyOff = b->zeroKeyItem ? copier.placeLeaf(arenaOff(b, b->zeroKeyItem)) : 0;
  if (keyed) {
    out->rootOff = copier.copyNode(rootOf(b), 0) & ~kTrieLink;
  } else {  // an index of no key type keeps its empty root
    out->rootOff = copier.copyEmptyRoot();
  }
  // Pass 1 laid out exactly what pass 0 measured; anything else would have
  // written nodes over leaves.
  VARNAK_DCHECK(copier.measuredRight());
  if (!copier.measuredRight()) return false;  // nothing was changed
  out->leavesEnd = static_cast<ArenaOffset>(copier.leavesTop());
  out->trieBytes = copier.leavesTop();
  if (out->trieBytes > kTrieReach) return false;  // nothing was changed
  copier.copyLeaves(out->trieBytes);
  out->restBytes = copier.restTop();
  return true;
}

// ---- checker ------------------------------------------------------------------------

namespace {
// A small node's map has at most kSmallSlots bits, all below 16, an entry
// for each that is not empty, and zeros behind them.
bool smallNodeSound(TrieNode node) {
  const uint32_t map = ixbSmallMap(node);
  if (map > 0xFFFFu) return false;
  const uint32_t count = popcount16(map);
  if (count > kSmallSlots) return false;
  for (uint32_t i = 0; i < kSmallSlots; ++i)
    if ((ld32(node.bytes + 4 + 4 * i) == 0) != (i >= count)) return false;
  return true;
}

bool verifyNode(IndexBlock *b, TrieNode node, uint32_t level,
                unsigned char *prefixNibbles, uint32_t levels) {
  if (arenaOff(b, node.bytes) + uint64_t{ixbNodeBytes(node.small)} > kTrieReach) return false;
  if (node.small && (level == 0 || !smallNodeSound(node))) return false;
  for (uint32_t s = 0; s < kTrieSlots; ++s) {
    int32_t v = ixbNodeValue(node, s);
    prefixNibbles[level] = static_cast<unsigned char>(s);
    if (v == 0) continue;
    if (v < 0) {
      if (level + 1 >= levels) return false;
      if (!verifyNode(b, childOf(b, v), level + 1, prefixNibbles, levels))
        return false;
      continue;
    }
    L1Item *leaf = arenaAt<L1Item>(b, static_cast<uint32_t>(v));
    if (static_cast<uint64_t>(v) + sizeof(L1Item) > kTrieReach ||
        (L1head(leaf) == 0 && L1pins(leaf) == 0))
      return false;
    const unsigned char *key = ixbLeafKey(b, leaf);
    uint8_t len = ixbStoredKeyLength(b->keyType, key);
    if (2u * len <= level) return false;
    for (uint32_t i = 0; i <= level; ++i)
      if (nibbleAt(key, i) != prefixNibbles[i]) return false;
  }
  return true;
}
// While the trie is as the last compaction left it, the packed leaves are
// every leaf in key order, each right behind the one before or past the
// terminal node that one names, and nothing follows the last.
bool packedLeavesSound(IndexBlock *b) {
  if (b->packedGen != b->trieGen) return true;
  const uint64_t from = b->packedLeaves;
  const uint64_t end = b->packedLeavesEnd;
  L1Item *leaf = ixbSearchMinL1Item(b);
  if (!leaf) return from == end;
  uint64_t at = arenaOff(b, leaf);
  if (at != from && at != from + kSmallNodeBytes) return false;
  for (;;) {
    if (arenaOff(b, leaf) != at || at + sizeof(L1Item) > end) return false;
    const uint64_t behind = at + sizeof(L1Item) + (L1isBeforeNode(leaf) ? kSmallNodeBytes : 0);
    const unsigned char *key = ixbLeafKey(b, leaf);
    const uint8_t len = leaf == b->zeroKeyItem ? 0 : ixbStoredKeyLength(b->keyType, key);
    leaf = ixbSearchNextL1Item(b, key, len);
    if (!leaf) return behind == end;
    at = behind;
  }
}
}  // namespace

bool ixbVerifyTrie(IndexBlock *b) {
  if (b->zeroKeyItem && L1head(b->zeroKeyItem) == 0 && L1pins(b->zeroKeyItem) == 0)
    return false;
  uint32_t levels = trieLevels(b);
  if (levels == 0) return b->zeroKeyItem == nullptr && packedLeavesSound(b);
  unsigned char prefix[kMaxTrieLevels];
  return verifyNode(b, rootOf(b), 0, prefix, levels) && packedLeavesSound(b);
}

bool ixbVerifyKeyPath(IndexBlock *b, const unsigned char *key, uint8_t len) {
  if (len == 0)
    return b->zeroKeyItem == nullptr || L1head(b->zeroKeyItem) != 0 ||
           L1pins(b->zeroKeyItem) != 0;
  const uint32_t levels = trieLevels(b);
  const uint32_t limit = walkLimit(b, len);
  TrieNode node = rootOf(b);
  for (uint32_t level = 0; level < limit; ++level) {
    if (arenaOff(b, node.bytes) + uint64_t{ixbNodeBytes(node.small)} > kTrieReach)
      return false;
    if (node.small && !smallNodeSound(node)) return false;
    int32_t v = ixbNodeValue(node, nibbleAt(key, level));
    if (v == 0) return true;
    if (v < 0) {
      if (level + 1 >= levels) return false;
      node = childOf(b, v);
      continue;
    }
    // The leaf in the key's slot: its own key must lead here too, and when
    // it is the key's leaf, its list is not empty or a log pins it.
    L1Item *leaf = arenaAt<L1Item>(b, static_cast<uint32_t>(v));
    if (static_cast<uint64_t>(v) + sizeof(L1Item) > kTrieReach) return false;
    const unsigned char *stored = ixbLeafKey(b, leaf);
    for (uint32_t i = 0; i <= level; ++i)
      if (nibbleAt(stored, i) != nibbleAt(key, i)) return false;
    return L1head(leaf) != 0 || L1pins(leaf) != 0;
  }
  return false;
}
