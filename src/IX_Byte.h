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
// byte first; _KEY_LEN gives the levels per key type (8, 16, 256). A node has
// 16 slots, each empty, a leaf (L1Item: the head of the key's payload list
// and the offset of its encoded bytes) or a link to a child node; a key's
// leaf sits in the first slot its nibbles lead to that no other key needs.
// A node of up to four entries is kept in a small node, which holds only
// its non-empty slots; the byte layouts of both kinds of node and of leaves
// are tabled in IndexStore.h.
//
// Invariants:
//   1. A leaf in slot s of a node at level i holds a key whose nibbles 0..i-1
//      lead from the root to that node and whose nibble i is s.
//   2. Each key has at most one leaf; the deepest level holds no links.
//   3. A node other than the root holds a link or at least two leaves: an
//      unhook that leaves a node with one leaf and no link moves the leaf up
//      into its parent's slot and gives the node back (nodeGen), up the
//      path. Nodes and leaves move only in a compaction.
//   4. Every leaf reachable from root or zeroKeyItem has a non-empty payload
//      list or is pinned by a write log (L1Item pins): a leaf is linked
//      immediately before its first payload is appended, under the same
//      lock hold, and unhooked, with its key copy given back, as soon as its
//      list is empty and nothing pins it.
//   5. The zero-length key lives in zeroKeyItem, never in a node, and sorts
//      before every other key.
//
// Hot: ixbPeekL1Item (every get), ixbSearchL1Item (a get that takes the lock,
// every deleteRecord), ixbPlanInsert and
// ixbApplyInsert (every insert), ixbScanNext (every key a scan moves to).
// Rare: the undo helpers and ixbVerifyTrie.
//
// Concurrency: everything here REQUIRES the index's lock, except
// initByteTrie, which create() runs before the block is shared, and
// ixbPeekL1Item, the lock-free get's search.
#ifndef VARNAK_IX_BYTE_H
#define VARNAK_IX_BYTE_H

#include "IndexStore.h"

extern "C" {
// Nibbles of an encoded key the trie looks at, per key type.
extern const uint16_t _KEY_LEN[3];

// Encoders: take a record of the key's length and write the encoding.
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
// The same search without the lock, for the lock-free get (see "reads that
// race with a writer" in IndexStore.h): kYes with the leaf, kNo when the
// key is absent, kUnsure when what it read cannot be sound. The caller
// trusts the answer only once writeSeq shows no write ran meanwhile.
Peek ixbPeekL1Item(IndexBlock *b, const ArenaView &v, const unsigned char *key, uint8_t len,
                   L1Item **leaf);
// Removes one payload (or, for a writer and the empty payload, all) of the
// key by deleteL2Item and unhooks the leaf when its list runs empty and
// nothing pins it.
int32_t ixbRemoveL1Item(IndexHandle *h, TxNumber writer,
                        const unsigned char *key, uint8_t len,
                        const char *payload, uint8_t payloadLen);

// Ordered traversal, without recursion.
L1Item *ixbSearchMinL1Item(IndexBlock *b);
L1Item *ixbSearchNextL1Item(IndexBlock *b, const unsigned char *key,
                            uint8_t len);
}

// ---- keys as the record calls hand them over ------------------------------------

// Levels of the trie of an index of this key type: the nibbles of its
// longest key; 0 for an index that holds no keys.
uint32_t ixbTrieLevels(int32_t keyType);

// Encoded length of a caller's key: 4, 8, or the string's length plus 1
// (1..128); 0 for a key type that is none of the three; -1 for a string of
// more than 127 characters. Never reads past the key's 129 bytes.
int ixbKeyLength(int32_t keyType, const Key *key);

// ixbKeyLength for the record calls: false for an over-long string key, else
// the length (0 for an index of no valid key type) in *len.
bool ixbMeasureKey(int32_t keyType, const Key *key, uint8_t *len);

// Writes the encoding of a caller's key (length from ixbKeyLength, > 0).
void ixbEncodeKey(int32_t keyType, const Key *key, uint8_t len,
                  unsigned char *out);

// Decodes an encoded key of the index's type back into a caller's key.
void ixbDecodeKey(int32_t keyType, const unsigned char *enc, uint8_t len,
                  Key *out);

// Length of a key stored in the arena, derived from the key type.
uint8_t ixbStoredKeyLength(int32_t keyType, const unsigned char *enc);

// The arena copy of a caller's key, made with the encoder of the index's
// key type; len from ixbKeyLength (> 0). REQUIRES: room for
// ixbKeyCopyCost(len) bytes.
unsigned char *ixbCopyKey(IndexBlock *b, const Key *key, uint8_t len);
inline uint64_t ixbKeyCopyCost(uint8_t len) { return len; }

// The key bytes of a leaf; the zero-length key's are arena byte 0, always 0.
inline const unsigned char *ixbLeafKey(IndexBlock *b, const L1Item *leaf) {
  return b->arena + L1keyOff(leaf);
}

// ---- planned insertion ------------------------------------------------------------

// Where an insertion of a key would land, found by one read-only walk, so
// that the record calls can check arena room before changing anything.
struct TrieInsertPlan {
  L1Item *existing;       // the key's leaf when present (nothing to do)
  TrieNode node;          // node of the slot to write (none for the
  uint32_t nibble;        //   zero-length key) and the slot's nibble
  unsigned char *parentSlot;  // the slot that links to `node`; null for the root
  L1Item *collide;        // leaf in the slot that must be pushed down, or null
  uint32_t level;         // level of the slot
  uint32_t splitLevel;    // first level where the two keys differ (collide)
  bool grow;              // `node` is a small node without room for the slot
  bool ok;                // false: the walk found no place (broken trie)
};
TrieInsertPlan ixbPlanInsert(IndexBlock *b, const unsigned char *key,
                             uint8_t len);
// What the planned insertion takes: its nodes and leaf.
inline void ixbInsertDemand(const TrieInsertPlan &p, ArenaDemand *d) {
  if (!p.ok || p.existing) return;
  if (p.collide) d->addSmallNodes(p.splitLevel - p.level);
  if (p.grow) d->addNodes(1);
  d->addLeaf();
}
// Carries the plan out. `key` must lie in the arena and equal the planned key.
L1Item *ixbApplyInsert(IndexBlock *b, unsigned char *key, uint8_t len,
                       const TrieInsertPlan &p);

// Unhooks `leaf` when its list is empty and nothing pins it any more (see
// invariant 4): what the end of a transaction calls for each leaf its log
// pinned.
void ixbReleaseLeaf(IndexBlock *b, L1Item *leaf);

// ---- scan position ---------------------------------------------------------------
// A scan keeps its place in the trie in its handle's ScanPath; these steps
// are the only code that reads or writes it. Each step's result is what a
// search from the root would give: ixbScanNext goes on through the leaves it
// listed ahead while the trie's generation says no slot changed, else from
// the slot of the key's leaf while no node went back to the pool (nodeGen;
// link slots change only when a node goes), else from the root, and fetches
// the records of the keys ahead.

// Forgets the place: the next step walks from the root.
void ixbScanForget(ScanPath *path);
// The smallest key's leaf, or null for an empty index.
L1Item *ixbScanFirst(IndexBlock *b, ScanPath *path);
// The leaf of exactly `key`, or null. The path is forgotten.
L1Item *ixbScanSeek(IndexBlock *b, ScanPath *path, const unsigned char *key,
                    uint8_t len);
// The leaf of the smallest key greater than `key`, or null. When the path is
// on `key`'s slot (the previous step returned its leaf), the walk goes on
// from there.
L1Item *ixbScanNext(IndexBlock *b, ScanPath *path, const unsigned char *key,
                    uint8_t len);
// Where the handle rests after a get found `leaf` at trie generation `gen`
// (the get's own read of it, under the lock or validated without it).
void ixbScanRestOn(ScanPath *path, ArenaOffset leaf, uint64_t gen);

// The next key's leaf read without the lock, for the lock-free getNext:
// from the packed leaves of a compacted index while the trie is still as
// the compaction left it and the scan rests on one of them (the leaf behind
// it), else from the ring when it is armed at the trie's current generation
// and not used up.
struct ScanStep {
  L1Item *leaf;
  ArenaOffset at;      // the leaf's arena offset
  uint64_t gen;        // the trie generation the step was read at
  bool packed;         // taken from the packed leaves, not from the ring
  uint8_t len;         // the key's length and its bytes
  unsigned char key[kMaxKeyBytes];
};
// kYes with the step; kUnsure when there is none of either kind and when
// a value read cannot be sound. Changes nothing: the caller trusts the
// answer only once writeSeq shows no write ran meanwhile, and then takes the
// step with ixbScanStep. The path is read inside the handle's peeking
// window, where no compaction changes it.
Peek ixbPeekScanStep(IndexBlock *b, const ArenaView &v, const ScanPath *path,
                     ScanStep *step);
// The step ixbPeekScanStep read, once it was validated.
void ixbScanStep(ScanPath *path, const ScanStep &step);

// ---- compaction -----------------------------------------------------------------

// Writes every key of the index with its listed cells into two images of
// arena regions, both in key order: `trie` gets from offset 1 the nodes
// (each before its subtrees), then the packed leaves (IndexBlock's
// packedLeaves: the leaves one after another, the zero-length key's first,
// each small node that holds only leaves in front of its own), `rest` each
// key's bytes, cells and payloads together; the offsets in both are those of
// an arena in which rest follows trie's first trieBytes bytes. Nodes that
// lead to no key are left out. Old cells forward to the arena offsets of
// their copies (L2CopyList). `scratch` has room for 12 bytes per leaf. False, with the
// old arena as it was, when the nodes and leaves would not fit within a
// trie slot's reach.
struct TrieImage {
  uint64_t trieBytes;   // bytes of `trie` that are the arena's start
  uint64_t restBytes;   // bytes of `rest` that follow them
  ArenaOffset rootOff;
  ArenaOffset zeroKeyOff;  // 0 when there is no zero-length key
  ArenaOffset leavesOff;   // the packed leaves: [leavesOff, leavesEnd)
  ArenaOffset leavesEnd;
};
bool ixbCopyTrie(IndexBlock *b, unsigned char *trie, unsigned char *rest,
                 void *scratch, TrieImage *out);

// ---- checks ---------------------------------------------------------------------

// Debug checker: every invariant above holds for the reachable trie, and
// while the trie is as the last compaction left it, the packed leaves are
// its leaves in key order (IndexStore.h, packedLeaves). Used in tests;
// O(size of the trie x its depth).
bool ixbVerifyTrie(IndexBlock *b);
// Debug checker of one key: the walk along `key` ends at its leaf or at an
// empty slot, the leaf's key is `key`, sits where its nibbles lead and has a
// non-empty list. O(depth); run after every change in debug builds.
bool ixbVerifyKeyPath(IndexBlock *b, const unsigned char *key, uint8_t len);

#endif  // VARNAK_IX_BYTE_H
