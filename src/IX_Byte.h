// SPDX-License-Identifier: MIT
// IX_Byte.h - key encoding and the key trie of an index.
//
// Keys are encoded so that comparing encodings byte by byte as unsigned
// values gives the key order:
//
//   KEY_INT32   4 bytes, two's complement, most significant first
//   KEY_INT64   8 bytes, the same
//   KEY_STRING  the characters and the NUL (1 to 128 bytes)
//
// Integers therefore order by their unsigned big-endian bytes (0 .. max, then
// min .. -1) and a string sorts before every string it is a prefix of.
//
// The trie consumes an encoded key one nibble per level, high nibble of each
// byte first; _KEY_LEN gives the levels per key type (8, 16, 256). A node is
// 64 bytes of 16 signed 32-bit slots:
//
//   slot value   meaning
//   0            empty
//   > 0          ArenaOffset of an L1Item (a leaf)
//   < 0          ArenaOffset of the child node, with bit 31 set
//
// A leaf is 8 bytes: head (offset of the first L2Item of the key's payload
// list) and keyOff (offset of the key's encoded bytes; the length follows
// from the key type).
//
// Invariants:
//   1. A leaf in slot s of a node at level i holds a key whose nibbles 0..i-1
//      lead from the root to that node and whose nibble i is s.
//   2. Each key has at most one leaf; the deepest level holds no links.
//   3. Nodes, leaves and key bytes are never freed or moved; removal only
//      clears the slot (or zeroKeyItem) that referred to a leaf.
//   4. Every leaf reachable from root or zeroKeyItem has a non-empty payload
//      list: a leaf is linked immediately before its first payload is
//      appended, under the same lock hold, and unhooked as soon as the list
//      runs empty.
//   5. The zero-length key lives in zeroKeyItem, never in a node, and sorts
//      before every other key.
//
// Hot: ixbSearchL1Item (every get), ixbInsertIntoTrie (every insert),
// ixbSearchNextL1Item (every key a scan moves to).
//
// Concurrency: everything here REQUIRES the index's lock, except
// initByteTrie, which create() runs before the block is shared.
#ifndef VARNAK_IX_BYTE_H
#define VARNAK_IX_BYTE_H

#include "IndexStore.h"

extern "C" {
// Nibbles of an encoded key the trie looks at, per key type.
extern const uint16_t _KEY_LEN[3];

// Encoders: bump-allocate exactly the key's length and write the encoding.
// REQUIRES: room checked by the caller.
unsigned char *int32ToBA(int32_t value, IndexBlock *b);
unsigned char *int64ToBA(int64_t value, IndexBlock *b);
unsigned char *charToBA(const char *s, uint8_t len, IndexBlock *b);

// Makes the empty trie: the root node as the block's first bump allocation.
void initByteTrie(IndexBlock *b);

// The key's leaf, created (splitting a colliding leaf downwards) when new.
// `key` must lie in b's arena. REQUIRES: room for ixbInsertCost bytes.
L1Item *ixbInsertIntoTrie(IndexBlock *b, unsigned char *key, uint8_t len);
// The leaf whose key equals `key` (anywhere in memory), or null.
L1Item *ixbSearchL1Item(IndexBlock *b, const unsigned char *key, uint8_t len);
// Removes one payload (or, for a writer and the empty payload, all) of the
// key by deleteL2Item and unhooks the leaf when its list runs empty.
int32_t ixbRemoveL1Item(IndexHandle *h, uint32_t writer,
                        const unsigned char *key, uint8_t len,
                        const char *payload, uint8_t payloadLen);

// Ordered traversal, without recursion.
L1Item *ixbSearchMinL1Item(IndexBlock *b);
L1Item *ixbSearchNextL1Item(IndexBlock *b, const unsigned char *key,
                            uint8_t len);
}

// ---- helpers shared with the record calls ----------------------------------

inline bool isValidKeyType(int32_t keyType) {
  return keyType == KEY_INT32 || keyType == KEY_INT64 || keyType == KEY_STRING;
}

// Encoded length of a caller's key: 4, 8, or the string's length plus 1
// (1..128); 0 for a key type that is none of the three; -1 for a string of
// more than 127 characters. Never reads past the key's 129 bytes.
int ixbKeyLength(int32_t keyType, const Key *key);

// Writes the encoding of a caller's key (length from ixbKeyLength, > 0).
void ixbEncodeKey(int32_t keyType, const Key *key, uint8_t len,
                  unsigned char *out);

// Decodes an encoded key of the index's type back into a caller's key.
void ixbDecodeKey(int32_t keyType, const unsigned char *enc, uint8_t len,
                  Key *out);

// Length of a key stored in the arena, derived from the key type.
uint8_t ixbStoredKeyLength(int32_t keyType, const unsigned char *enc);

inline const unsigned char *ixbLeafKey(IndexBlock *b, const L1Item *leaf) {
  return ixbToPtr(b, L1keyOff(leaf));
}

// Where an insertion of a key would land, found by one read-only walk, so
// that the record calls can check arena room before changing anything.
struct TrieInsertPlan {
  L1Item *existing;       // the key's leaf when present (nothing to do)
  unsigned char *slot;    // slot to write (null for the zero-length key)
  L1Item *collide;        // leaf in `slot` that must be pushed down, or null
  uint32_t level;         // level of `slot`
  uint32_t splitLevel;    // first level where the two keys differ (collide)
  bool ok;                // false: the walk found no place (broken trie)
};
TrieInsertPlan ixbPlanInsert(IndexBlock *b, const unsigned char *key,
                             uint8_t len);
// Bytes the planned insertion allocates (all of them trie nodes or leaves).
inline uint64_t ixbInsertCost(const TrieInsertPlan &p) {
  if (!p.ok || p.existing) return 0;
  if (!p.collide) return 8;
  return 64ull * (p.splitLevel - p.level) + 8;
}
// Carries the plan out. `key` must lie in the arena and equal the planned key.
L1Item *ixbApplyInsert(IndexBlock *b, unsigned char *key, uint8_t len,
                       const TrieInsertPlan &p);

// Worst-case arena bytes the abort replay of one logged removal of a key of
// this length can allocate: a split down to the first nibble where the key
// can differ from another, a leaf and a payload cell.
uint64_t ixbReplayCost(int32_t keyType, uint8_t keyLen);

// Undo of an insertion: unlinks the listed cell of the key that names the
// payload bytes at payloadOff, and unhooks the leaf when its list runs empty.
// Nothing happens when no listed cell names them.
void ixbRemoveL2ItemByPayload(IndexBlock *b, const unsigned char *key,
                              uint8_t len, ArenaOffset payloadOff);

// ixbSearchNextL1Item that leaves `c` on the slot of the leaf it returns.
// With `resume`, `c` must be where an earlier call left it for this same key
// (the scan's current key): the walk then goes on from the cursor's level
// instead of the root, with the same result.
L1Item *ixbSearchNextFrom(IndexBlock *b, TrieCursor *c, bool resume,
                          const unsigned char *key, uint8_t len);

// Scan read-ahead. ixbAheadStart places `ahead` on the slot of the scan's
// current key (`here`) and moves it up to `lead` leaves further;
// ixbAheadStep keeps it as far ahead once the scan has moved one key on, and
// is false when the scan has caught up with it (start it again then). Both
// prefetch the records of the leaves they reach. Hints only: the scan's
// results never depend on them.
void ixbAheadStart(IndexBlock *b, TrieCursor *ahead, const TrieCursor &here,
                   uint32_t lead);
bool ixbAheadStep(IndexBlock *b, TrieCursor *ahead);

// Debug checker: every invariant above holds for the reachable trie. Used in
// asserts and tests.
bool ixbVerifyTrie(IndexBlock *b);

#endif  // VARNAK_IX_BYTE_H
