// SPDX-License-Identifier: MIT
// IndexDictionary.h - the process-wide registry of index names.
//
// A trie over the nibbles of a name, of fixed depth 32: a name of L
// characters (0..15) and its NUL are read as 2(L + 1) nibbles, high nibble of
// each byte first, right-aligned in a 16-byte image with leading zero bytes.
// The nodes along the all-zero path are built once and kept in _jumper, so a
// walk for a name of L characters starts at _jumper[30 - 2L], takes 2L + 1
// steps, and finds the IndexBlock in slot 0 of the node it reaches (the NUL's
// low nibble).
//
//   L0Node: 16 pointer slots (128 bytes); a slot is null, the next node, or
//   (in the last node of a name's path, depth 31) the IndexBlock.
//
// Nodes come from a static pool of 1,048,576 nodes (id_mem, id_pos) and are
// never given back; filing a name that was filed before reuses its path.
//
// Invariants:
//   1. _jumper[k] is the node reached from the root by k zero nibbles, once
//      initialised; the pool's first 32 nodes are the root and that chain.
//   2. id_pos only grows and never passes the end of the pool; an insert
//      that would need more nodes than remain takes none.
//   3. The registry owns every filed block; removing the name releases it.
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

extern "C" {
void initIndexDictionary(void);
IndexBlock *internalSearchL0Item(const char *name);
// Files `b` under the name held in its `name` field (nameLen characters).
// IX_OK, IX_INDEX_EXISTS, or IX_FAILURE when the pool lacks the nodes.
int32_t internalInsertL0Item(IndexBlock *b, uint32_t nameLen);
// IX_OK (block released, name removed) or IX_FAILURE (not filed).
int32_t internalDeleteL0Item(const char *name);
// IX_FAILURE when nothing is filed under oldName or newName is too long;
// otherwise the result of filing the block under newName. When that is not
// IX_OK, the block stays filed under its old name and keeps it.
int32_t internalRenameL0Item(const char *oldName, const char *newName);

// Read-only views for tests.
uint32_t ixdPoolPosition(void);
L0Node *ixdJumper(int depth);
}

// Length of a valid index name (0..15), or -1 for null or too long.
int ixdNameLength(const char *name);

#endif  // VARNAK_INDEX_DICTIONARY_H
