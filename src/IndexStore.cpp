// SPDX-License-Identifier: MIT
// IndexStore.cpp - the mapping that holds one index block, and its
// compaction.
#include "IndexStore.h"

#include <sched.h>
#include <sys/mman.h>

#include "IX_Byte.h"
#include "L2List.h"

namespace {
// The block and the slack of invariant 5 behind it.
constexpr size_t kBlockMapSize = sizeof(IndexBlock) + kKeyReadSlack;
}  // namespace

IndexBlock *allocIndexBlock(void) {
  void *p = mmap(nullptr, kBlockMapSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  // Lookups jump around the arena, so large pages save most of their TLB
  // misses. The first and the last 2 MiB (the header with the first
  // records, and arenaTop) keep small pages so that a small index stays
  // small. Advice only: failure changes nothing.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + 2 * kHuge - 1) & ~(kHuge - 1);
  uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + kBlockMapSize - kHuge) & ~(kHuge - 1);
  if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
#endif
  return static_cast<IndexBlock *>(p);
}

void releaseIndexBlock(IndexBlock *b) { munmap(b, kBlockMapSize); }

// ---- compaction -----------------------------------------------------------------
// The arena is rebuilt in an image, a mapping of its own, with only what is
// still needed, in key order (ixbCopyTrie); then, once nothing can fail any
// more, the handles' cursors follow their cells, the copy-outs in flight are
// waited for, and the image is copied over the arena, whose tail goes back
// to the system. What is still needed: the listed cells with their keys and
// payloads. No transaction is registered (a REQUIRES of the caller), so no
// log, entry or link names anything, and the free lists start empty again.

namespace {
constexpr uint64_t kPage = 4096;
inline uint64_t pageUp(uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }
}  // namespace

bool compactIndexBlock(IndexBlock *b) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  if (b->txHead != nullptr) return false;
  VARNAK_DCHECK(b->replayReserve == 0);
  // Neither region of the image holds more than the arena does now.
  const uint64_t oldTop = b->arenaTop;
  // Three regions: the nodes and leaves, the rest, and the list of leaves
  // that ixbCopyTrie works from (8 bytes for each leaf of at least 8).
  const size_t capacity = pageUp(oldTop + kKeyReadSlack);
  const size_t mapped = 3 * capacity;
  void *map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  madvise(map, mapped, MADV_HUGEPAGE);  // fewer faults while it fills
#endif
  unsigned char *trie = static_cast<unsigned char *>(map);
  unsigned char *rest = trie + capacity;
  TrieImage out{};
  if (!ixbCopyTrie(b, trie, rest, rest + capacity, &out)) {
    munmap(map, mapped);
    return false;
  }
  // A lock-free get may be about to set a handle's cursor from what it read
  // before this section made writeSeq odd: wait for it (lockIndex's odd
  // writeSeq and the flag are seq_cst, so any get that the wait misses sees
  // this write running and leaves its handle alone).
  VARNAK_DCHECK((b->writeSeq.load(std::memory_order_relaxed) & 1) != 0);
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen)
    while (__atomic_load_n(&h->peeking, __ATOMIC_SEQ_CST) != 0) sched_yield();
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen) {
    ArenaOffset at = h->cursor ? L2ForwardedCursor(b, h->cursor) : 0;
    h->cursor = arenaAt<L2Item>(b, at);
    ixbScanForget(&h->path);
  }
  while (b->copyOuts.load(std::memory_order_acquire) != 0) sched_yield();
  const uint64_t top = out.trieBytes + out.restBytes;
  memcpy(b->arena, trie, out.trieBytes);
  memcpy(b->arena + out.trieBytes, rest, out.restBytes);
  munmap(map, mapped);
  // The bytes behind the new top are zero again, as a fresh arena's are, and
  // their pages go back to the system.
  uint64_t from = pageUp(reinterpret_cast<uintptr_t>(b->arena + top)) -
                  reinterpret_cast<uintptr_t>(b->arena);
  if (from > oldTop) from = oldTop;
  if (from > top) memset(b->arena + top, 0, from - top);
  if (oldTop > from) madvise(b->arena + from, oldTop - from, MADV_DONTNEED);
  b->root = arenaAt<IxbTrieItem>(b, out.rootOff);
  b->zeroKeyItem = arenaAt<L1Item>(b, out.zeroKeyOff);
  b->freeCells = 0;
  b->freeLinks = nullptr;
  b->freeTxEntries = nullptr;
  b->statFreeListBytes = 0;
  b->arenaTop = top;
  b->garbageBytes = 0;
  ++b->trieGen;
  VARNAK_DCHECK(ixbVerifyTrie(b));
  return true;
}
