// SPDX-License-Identifier: MIT
// IndexDictionary.cpp - the registry of index names: a nibble trie in a
// static node pool with a free list.
#include "IndexDictionary.h"

namespace {

// The pool: zero at load, backed by the platform as nodes are handed out.
alignas(128) unsigned char id_mem[size_t{kL0PoolNodes} * sizeof(L0Node)];
uint32_t id_pos;        // byte offset of the first node never handed out
L0Node *id_free;        // the node given back last; null when none
uint32_t id_freeCount;  // nodes on the free list
L0Node *_btrie;         // the root; null until initialised
L0Node *_jumper[kL0Depth];

constexpr uint32_t kPoolBytes = kL0PoolNodes * sizeof(L0Node);

uint32_t nodesAvailable() {
  return id_freeCount + (kPoolBytes - id_pos) / sizeof(L0Node);
}

// An all-null node: from the free list while it has one (only its chain slot
// is set, invariant 3), else the pool's next node (all zero, invariant 2).
L0Node *takeNode() {
  L0Node *n = id_free;
  if (n) {
    id_free = static_cast<L0Node *>(n->slot[0]);
    --id_freeCount;
    n->slot[0] = nullptr;
  } else {
    n = reinterpret_cast<L0Node *>(id_mem + id_pos);
    id_pos += sizeof(L0Node);
  }
  return n;
}

// `n` must be all null and unlinked from its parent.
void giveBack(L0Node *n) {
  n->slot[0] = id_free;
  id_free = n;
  ++id_freeCount;
}

// One pass over the node's 128 bytes, without a branch per slot.
bool isEmpty(const L0Node *n) {
  uintptr_t any = 0;
  for (void *s : n->slot) any |= reinterpret_cast<uintptr_t>(s);
  return any == 0;
}

// Nibble k of the key of a name of len characters: its bytes, then the NUL.
inline unsigned nameNibble(const char *name, uint32_t len, uint32_t k) {
  uint32_t i = k >> 1;
  unsigned char byte = i < len ? static_cast<unsigned char>(name[i]) : 0;
  return (k & 1) ? (byte & 0x0F) : (byte >> 4);
}

// The slot that holds (or would hold) the block filed under the name, or
// null when the walk ends before it. Creates nothing.
void **walkName(const char *name, uint32_t len) {
  if (!_btrie) return nullptr;
  L0Node *n = _jumper[30 - 2 * len];
  for (uint32_t k = 0; k < 2 * len + 1; ++k) {
    n = static_cast<L0Node *>(n->slot[nameNibble(name, len, k)]);
    if (!n) return nullptr;
  }
  return &n->slot[0];
}

// Removes the name, then climbs its path from the deepest node and gives
// back each node left empty, up to the first node still in use or on the
// chain (a node above a non-empty one cannot be empty). Null when nothing is
// filed under the name.
IndexBlock *unfileName(const char *name, uint32_t len) {
  if (!_btrie) return nullptr;
  const uint32_t start = 30 - 2 * len;
  const uint32_t steps = 2 * len + 1;
  L0Node *path[kL0Depth];  // path[k]: the node reached after k steps
  L0Node *n = path[0] = _jumper[start];
  for (uint32_t k = 0; k < steps; ++k) {
    n = static_cast<L0Node *>(n->slot[nameNibble(name, len, k)]);
    if (!n) return nullptr;
    path[k + 1] = n;
  }
  IndexBlock *b = static_cast<IndexBlock *>(n->slot[0]);
  if (!b) return nullptr;
  n->slot[0] = nullptr;
  for (uint32_t k = steps; k > 0; --k) {
    if (path[k] == _jumper[start + k] || !isEmpty(path[k])) break;
    path[k - 1]->slot[nameNibble(name, len, k - 1)] = nullptr;
    giveBack(path[k]);
  }
  return b;
}

}  // namespace

int ixdNameLength(const char *name) {
  if (!name) return -1;
  size_t n = strnlen(name, VARNAK_MAX_NAME + 1);
  return n > VARNAK_MAX_NAME ? -1 : static_cast<int>(n);
}

void initIndexDictionary(void) {
  if (_btrie) return;
  _btrie = _jumper[0] = takeNode();
  for (uint32_t k = 1; k < kL0Depth; ++k)
    _jumper[k] = static_cast<L0Node *>(_jumper[k - 1]->slot[0] = takeNode());
}

IndexBlock *internalSearchL0Item(const char *name) {
  int len = ixdNameLength(name);
  if (len < 0) return nullptr;
  void **slot = walkName(name, static_cast<uint32_t>(len));
  return slot ? static_cast<IndexBlock *>(*slot) : nullptr;
}

int32_t internalInsertL0Item(IndexBlock *b, uint32_t nameLen) {
  if (!_btrie || nameLen > VARNAK_MAX_NAME) return IX_FAILURE;
  const char *name = b->name;
  const uint32_t steps = 2 * nameLen + 1;
  // Count the nodes the walk would have to create before creating any, so
  // that a registry that cannot supply them all is left untouched.
  L0Node *n = _jumper[30 - 2 * nameLen];
  uint32_t k = 0;
  for (; k < steps; ++k) {
    L0Node *next = static_cast<L0Node *>(n->slot[nameNibble(name, nameLen, k)]);
    if (!next) break;
    n = next;
  }
  if (steps - k > nodesAvailable()) return IX_FAILURE;
  for (; k < steps; ++k) {
    void *&s = n->slot[nameNibble(name, nameLen, k)];
    s = takeNode();
    n = static_cast<L0Node *>(s);
  }
  if (n->slot[0]) return IX_INDEX_EXISTS;
  n->slot[0] = b;
  return IX_OK;
}

IndexBlock *internalUnfileL0Item(const char *name) {
  int len = ixdNameLength(name);
  return len < 0 ? nullptr : unfileName(name, static_cast<uint32_t>(len));
}

int32_t internalDeleteL0Item(const char *name) {
  IndexBlock *b = internalUnfileL0Item(name);
  if (!b) return IX_FAILURE;
  releaseIndexBlock(b);
  return IX_OK;
}

int32_t internalRenameL0Item(const char *oldName, const char *newName) {
  int oldLen = ixdNameLength(oldName);
  int newLen = ixdNameLength(newName);
  if (oldLen < 0) return IX_FAILURE;
  IndexBlock *b = internalSearchL0Item(oldName);
  if (!b || newLen < 0) return IX_FAILURE;
  // The old name from the block's own copy from here on: oldName may point
  // into the field that is about to hold the new name.
  char kept[sizeof b->name];
  memcpy(kept, b->name, sizeof kept);
  memmove(b->name, newName, static_cast<size_t>(newLen) + 1);
  // Filed under the new name first, so that a refusal leaves the old one
  // whole; the old path's nodes that the new one shares are then in use and
  // stay.
  int32_t rc = internalInsertL0Item(b, static_cast<uint32_t>(newLen));
  if (rc != IX_OK) {
    memcpy(b->name, kept, sizeof kept);  // stays filed under the old name
    return rc;
  }
  unfileName(kept, static_cast<uint32_t>(oldLen));
  return IX_OK;
}

uint32_t ixdPoolPosition(void) { return id_pos; }

uint32_t ixdNodesInUse(void) { return id_pos / sizeof(L0Node) - id_freeCount; }

uint32_t ixdNodesFree(void) { return id_freeCount; }

L0Node *ixdJumper(int depth) {
  return depth >= 0 && depth < static_cast<int>(kL0Depth) ? _jumper[depth] : nullptr;
}
