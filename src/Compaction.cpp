// SPDX-License-Identifier: MIT
// Compaction.cpp - the rebuild of an index's arena in key order.
#include "Compaction.h"

#include <sys/mman.h>

#include "Hooks.h"
#include "IX_Byte.h"
#include "L2List.h"

// ---- compaction -----------------------------------------------------------------
// The arena is rebuilt in an image, a mapping of its own, with only what is
// still needed, in key order (ixbCopyTrie); then, once nothing can fail any
// more, the handles' cursors follow their cells and the image is copied
// over the arena, whose tail goes back to the system. What is still needed:
// the listed cells with their keys and payloads. No transaction is
// registered (refused otherwise), so no log, entry or link names anything,
// no leaf is pinned, and the pools and the limbo start empty again.

namespace {
constexpr uint64_t kPage = 4096;
inline uint64_t pageUp(uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }
}  // namespace

bool compactIndexBlock(IndexBlock *b) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  if (b->txHead != nullptr) return false;
  // Neither region of the image holds more than the arena does now.
  const uint64_t oldTop = b->arenaTop;
  // Three regions: the nodes and leaves, the rest, and the list of leaves
  // that ixbCopyTrie works from (12 bytes for each leaf of 16).
  const size_t capacity = pageUp(oldTop + kKeyReadSlack);
  const size_t mapped = 3 * capacity;
  // Its own mapping (not a power of two), counted in the arena space.
  unsigned char *trie = takeSpace(mapped);
  if (!trie) return false;
  unsigned char *rest = trie + capacity;
  TrieImage out{};
  if (!ixbCopyTrie(b, trie, rest, rest + capacity, &out)) {
    giveBackSpace(trie, mapped);
    return false;
  }
  // A lock-free read may be about to set a handle's cursor from what it read
  // before this section made writeSeq odd: wait for it.
  VARNAK_DCHECK((b->writeSeq.load(std::memory_order_relaxed) & 1) != 0);
  const uint64_t top = out.trieBytes + out.restBytes;
  // The arena shrinks with what it holds: to the smallest size that holds
  // twice the compacted records, when that is at most a quarter of its size
  // now (so that an index that fills again does not grow at once). If that
  // arena cannot be had, the compaction stays in place.
  uint64_t fitting = kFirstArenaBytes;
  while (fitting < 2 * top && fitting < kArenaSize) fitting *= 2;
  unsigned char *smaller = fitting <= b->arenaCap / 4 ? takeSpace(fitting) : nullptr;
  unsigned char *target = smaller ? smaller : b->arena;
  VARNAK_HOOK(kHookCompactBeforeWait);
  waitForPeekingHandles(b);
  // No lock-free read reads the arena from here to the end of the section
  // (see growArena), so it may move.
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen) {
    ArenaOffset at = h->cursor ? L2ForwardedCursor(b, h->cursor) : 0;
    h->cursor = at ? reinterpret_cast<L2Item *>(target + at) : nullptr;
    ixbScanForget(&h->path);
  }
  VARNAK_HOOK(kHookCompactBeforeOverwrite);
  memcpy(target, trie, out.trieBytes);
  memcpy(target + out.trieBytes, rest, out.restBytes);
  giveBackSpace(trie, mapped);
  VARNAK_HOOK(kHookCompactAfterOverwrite);
  if (smaller) {
    unsigned char *old = b->arena;
    const uint64_t oldCap = b->arenaCap;
    __atomic_store_n(&b->arena, smaller, __ATOMIC_RELAXED);
    __atomic_store_n(&b->arenaCap, fitting, __ATOMIC_RELEASE);
    giveBackSpace(old, oldCap);
  } else {
    // The bytes behind the new top are zero again, as a fresh arena's are,
    // and their whole pages go back to the system. The arena starts on a
    // page and holds nothing but records, so the pages from the one after
    // the new top to the one holding the old top can go whole.
    const uint64_t from = pageUp(top);
    const uint64_t to = pageUp(oldTop);
    if (from > top) memset(b->arena + top, 0, (from < oldTop ? from : oldTop) - top);
    if (to > from) madvise(b->arena + from, to - from, MADV_DONTNEED);
  }
  b->root = arenaAt<IxbTrieItem>(b, out.rootOff);
  b->zeroKeyItem = arenaAt<L1Item>(b, out.zeroKeyOff);
  clearPools(b);
  b->arenaTop = top;
  ++b->trieGen;
  ++b->nodeGen;
  b->packedLeaves = out.leavesOff;
  b->packedLeavesEnd = out.leavesEnd;
  b->packedGen = b->trieGen;
  VARNAK_DCHECK(ixbVerifyTrie(b));
  return true;
}
