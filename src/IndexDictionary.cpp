// SPDX-License-Identifier: MIT
// IndexDictionary.cpp - the registry of index names: a nibble trie in a
// static node pool.
#include "IndexDictionary.h"

namespace {

// The pool: zero at load, backed by the platform as nodes are handed out.
alignas(128) unsigned char id_mem[size_t{kL0PoolNodes} * sizeof(L0Node)];
uint32_t id_pos;  // byte offset of the next node to hand out
L0Node *_btrie;   // the root; null until initialised
L0Node *_jumper[32];

constexpr uint32_t kPoolBytes = kL0PoolNodes * sizeof(L0Node);

uint32_t nodesLeft() { return (kPoolBytes - id_pos) / sizeof(L0Node); }

L0Node *takeNode() {
  L0Node *n = reinterpret_cast<L0Node *>(id_mem + id_pos);
  id_pos += sizeof(L0Node);
  for (void *&s : n->slot) s = nullptr;
  return n;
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

}  // namespace

int ixdNameLength(const char *name) {
  if (!name) return -1;
  size_t n = strnlen(name, 16);
  return n > 15 ? -1 : static_cast<int>(n);
}

void initIndexDictionary(void) {
  if (_btrie) return;
  _btrie = _jumper[0] = takeNode();
  for (int k = 1; k < 32; ++k)
    _jumper[k] = static_cast<L0Node *>(_jumper[k - 1]->slot[0] = takeNode());
}

IndexBlock *internalSearchL0Item(const char *name) {
  int len = ixdNameLength(name);
  if (len < 0) return nullptr;
  void **slot = walkName(name, static_cast<uint32_t>(len));
  return slot ? static_cast<IndexBlock *>(*slot) : nullptr;
}

int32_t internalInsertL0Item(IndexBlock *b, uint32_t nameLen) {
  if (!_btrie || nameLen > 15) return IX_FAILURE;
  const char *name = b->name;
  const uint32_t steps = 2 * nameLen + 1;
  // Count the nodes the walk would have to create before creating any, so
  // that a pool that cannot supply them all is left untouched.
  L0Node *n = _jumper[30 - 2 * nameLen];
  uint32_t k = 0;
  for (; k < steps; ++k) {
    L0Node *next = static_cast<L0Node *>(n->slot[nameNibble(name, nameLen, k)]);
    if (!next) break;
    n = next;
  }
  if (steps - k > nodesLeft()) return IX_FAILURE;
  for (; k < steps; ++k) {
    void *&s = n->slot[nameNibble(name, nameLen, k)];
    s = takeNode();
    n = static_cast<L0Node *>(s);
  }
  if (n->slot[0]) return IX_INDEX_EXISTS;
  n->slot[0] = b;
  return IX_OK;
}

int32_t internalDeleteL0Item(const char *name) {
  int len = ixdNameLength(name);
  if (len < 0) return IX_FAILURE;
  void **slot = walkName(name, static_cast<uint32_t>(len));
  if (!slot || !*slot) return IX_FAILURE;
  releaseIndexBlock(static_cast<IndexBlock *>(*slot));
  *slot = nullptr;
  return IX_OK;
}

int32_t internalRenameL0Item(const char *oldName, const char *newName) {
  int oldLen = ixdNameLength(oldName);
  int newLen = ixdNameLength(newName);
  if (oldLen < 0) return IX_FAILURE;
  void **oldSlot = walkName(oldName, static_cast<uint32_t>(oldLen));
  if (!oldSlot || !*oldSlot || newLen < 0) return IX_FAILURE;
  IndexBlock *b = static_cast<IndexBlock *>(*oldSlot);
  char kept[sizeof b->name];
  memcpy(kept, b->name, sizeof kept);
  memcpy(b->name, newName, static_cast<size_t>(newLen) + 1);
  int32_t rc = internalInsertL0Item(b, static_cast<uint32_t>(newLen));
  if (rc != IX_OK) {
    memcpy(b->name, kept, sizeof kept);  // stays filed under the old name
    return rc;
  }
  *oldSlot = nullptr;
  return IX_OK;
}

uint32_t ixdPoolPosition(void) { return id_pos; }

L0Node *ixdJumper(int depth) {
  return depth >= 0 && depth < 32 ? _jumper[depth] : nullptr;
}
