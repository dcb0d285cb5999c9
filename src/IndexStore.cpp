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

void releaseIndexBlock(IndexBlock *b) { munmap(b, kBlockMapSize); }

void unrefIndexBlock(IndexBlock *b) {
  // acq_rel: every holder's use of the block happens before the release.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    pthread_mutex_destroy(&b->lock);
    releaseIndexBlock(b);
  }
}
