// SPDX-License-Identifier: MIT
// IndexDictionary.h - the process-wide registry of index names.
//
// A trie over the nibbles of a name, of fixed depth 32: a name of L
// characters (0..15) and its NUL are read as 2(L + 1) nibbles, high nibble of
// each byte first, right-aligned in a 16-byte image with leading zero bytes.
// The nodes along the all-zero path are built once and kept in _jumper, so a
// walk for a name of L characters starts at _jumper[30 - 2L], takes 2L + 1
// steps, and finds the IndexBlock in slot 0 of the node it reaches (the NUL's
// low nibble). Names of different lengths part at the first character of the
// longer one, so they share chain nodes only.
//
//   L0Node: 16 pointer slots (128 bytes); a slot is null, the next node, or
//   (in the last node of a name's path, depth 31) the IndexBlock.
//
// Nodes come from a static pool of 1,048,576 nodes (id_mem). Removing a name
// gives back the nodes of its path that no other name uses to a free list,
// chained through slot 0, and new paths take from that list before they take
// the pool's next untouched node (id_pos). So the nodes in use are the chain
// and the paths of the names filed now, never more than 32 + the sum of
// their 2L + 1; creating and dropping fresh names never runs the pool out.
//
// Invariants:
//   1. _jumper[k] is the node reached from the root by k zero nibbles, once
//      initialised; the pool's first 32 nodes are the root and that chain,
//      which are never given back.
//   2. Every node below id_pos is either on the chain, on the path of a name
//      filed now (so a non-chain node in use has a non-null slot), or on the
//      free list; nodes at and above id_pos are all zero.
//   3. A node on the free list has every slot null but slot 0, which holds
//      the next free node (null at the end of the list).
//   4. id_pos only grows and never passes the end of the pool; an insert
//      that would need more nodes than the free list and the rest of the pool
//      hold together takes none.
//   5. The registry owns every filed block; deleting the name releases it.
//
// Concurrency: every operation REQUIRES _L0_LOCK (IXServer) held.
#ifndef VARNAK_INDEX_DICTIONARY_H
#define VARNAK_INDEX_DICTIONARY_H

#include "IndexStore.h"

struct L0Node {
  void *slot[16];
};
static_assert(sizeof(L0Node) == 128, "registry nodes are 128 bytes");

constexpr uint32_t kL0PoolNodes = 1u << 20;
// Nibbles of the image a name is filed under: the longest name and its NUL,
// two nibbles a byte; also the levels of the all-zero chain (_jumper).
constexpr uint32_t kL0Depth = 2 * (VARNAK_MAX_NAME + 1);

extern "C" {
void initIndexDictionary(void);
IndexBlock *internalSearchL0Item(const char *name);
// Files `b` under the name held in its `name` field (nameLen characters).
// IX_OK, IX_INDEX_EXISTS, or IX_FAILURE when the free list and the pool
// together lack the nodes.
int32_t internalInsertL0Item(IndexBlock *b, uint32_t nameLen);
// Removes the name and gives back the nodes of its path that no other name
// uses. Returns the block, which the caller then owns, or null when nothing
// is filed under the name.
IndexBlock *internalUnfileL0Item(const char *name);
// IX_OK (name removed as by internalUnfileL0Item, block released) or
// IX_FAILURE (not filed).
int32_t internalDeleteL0Item(const char *name);
// IX_FAILURE when nothing is filed under oldName or newName is too long;
// otherwise the result of filing the block under newName. When that is not
// IX_OK, the block stays filed under its old name and keeps it; when it is,
// the old path's nodes that no other name uses are given back.
int32_t internalRenameL0Item(const char *oldName, const char *newName);

// Read-only views for tests.
// Byte offset of the pool's first untouched node: the nodes handed out so
// far, in use now or on the free list. Only grows.
uint32_t ixdPoolPosition(void);
// Nodes on the chain and on filed names' paths: ixdPoolPosition() / 128
// less ixdNodesFree().
uint32_t ixdNodesInUse(void);
uint32_t ixdNodesFree(void);
L0Node *ixdJumper(int depth);
}

// Length of a valid index name (0..15), or -1 for null or too long.
int ixdNameLength(const char *name);

#endif  // VARNAK_INDEX_DICTIONARY_H
