// SPDX-License-Identifier: MIT
// IndexStore.cpp - the mapping that holds one index block.
#include "IndexStore.h"

#include <sys/mman.h>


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


namespace {
// The mapped blocks (see IndexBlock::liveNext). Lock order: _L0_LOCK, then
// this, then an index's lock (only fork takes all three).
pthread_mutex_t liveLock = PTHREAD_MUTEX_INITIALIZER;
IndexBlock *liveHead = nullptr;
}  // namespace

void fileLiveBlock(IndexBlock *b) {
  pthread_mutex_lock(&liveLock);
  b->livePrev = nullptr;
  b->liveNext = liveHead;
  if (liveHead) liveHead->livePrev = b;
  liveHead = b;
  pthread_mutex_unlock(&liveLock);
}

void lockLiveBlocks(void) { pthread_mutex_lock(&liveLock); }
void unlockLiveBlocks(void) { pthread_mutex_unlock(&liveLock); }

void forEachLiveBlock(void (*visit)(IndexBlock *b, void *arg), void *arg) {
  for (IndexBlock *b = liveHead; b; b = b->liveNext) visit(b, arg);
}

void releaseIndexBlock(IndexBlock *b) {
  pthread_mutex_lock(&liveLock);
  if (b->livePrev || liveHead == b) {  // on the list
    if (b->livePrev)
      b->livePrev->liveNext = b->liveNext;
    else
      liveHead = b->liveNext;
    if (b->liveNext) b->liveNext->livePrev = b->livePrev;
  }
  pthread_mutex_unlock(&liveLock);
  munmap(b, kBlockMapSize);
}

void unrefIndexBlock(IndexBlock *b) {
  // acq_rel: every holder's use of the block happens before the release.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    pthread_mutex_destroy(&b->lock);
    releaseIndexBlock(b);
  }
}
