// SPDX-License-Identifier: MIT
// IndexStore.cpp - the arena space, index blocks and their arenas.
#include "IndexStore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>
#include <type_traits>

// ---- the arena space ----------------------------------------------------------------
// Lock order: an index's lock, then spaceLock (a leaf: nothing is locked
// under it). It guards every field below.

namespace {
constexpr uint64_t kPage = 4096;
inline uint64_t pageUp(uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }
// Mapped behind every area, for invariant 5.
constexpr uint64_t kSlack = (kKeyReadSlack + kPage - 1) & ~(kPage - 1);
// The 128 TiB of user address space of x86-64 and AArch64 with 4-level page
// tables.
constexpr uint64_t kUserSpace = uint64_t{1} << 47;

// Index headers are slots of shared mappings too (of kHeaderSlabBytes), so
// that the memory of dropped indexes goes back to the system whole, as
// their arenas do.
constexpr uint64_t kHeaderBytes = (sizeof(IndexBlock) + 63) & ~uint64_t{63};
constexpr uint64_t kHeaderSlabBytes = uint64_t{256} << 10;

// A shared mapping cut into slots of one size. Slot s is in use when bit s
// of `used` is set. Slabs of a kind with a free slot are on that kind's
// list (`list`).
constexpr uint64_t kMaxSlots = kSlabBytes / kFirstArenaBytes > kHeaderSlabBytes / kHeaderBytes
                                   ? kSlabBytes / kFirstArenaBytes
                                   : kHeaderSlabBytes / kHeaderBytes;
struct Slab {
  unsigned char *base;
  uint64_t mapBytes;  // kSlabBytes or kHeaderSlabBytes, slack not included
  uint64_t slotBytes;
  uint32_t slots;
  uint32_t usedCount;
  uint64_t used[(kMaxSlots + 63) / 64];
  Slab **list;
  Slab *prev, *next;  // on *list while a slot is free
};
// One list per arena slot size (kFirstArenaBytes << k, below
// kOwnMappingBytes), and one of headers.
constexpr uint32_t kSlotSizes = 16;
Slab *openSlabs[kSlotSizes];
Slab *openHeaderSlabs;
// Every slab, for giveBackSpace's lookup by address: a short array (a slab
// holds many arenas), kept sorted by base.
Slab **allSlabs;
uint32_t slabCount, slabCap;

pthread_mutex_t spaceLock = PTHREAD_MUTEX_INITIALIZER;
uint64_t spaceBytes;     // address space mapped, slack included
uint64_t spaceMappings;  // mappings made and not yet unmapped
uint64_t capBytes, capMappings;  // test caps; 0 none

bool isSlotSize(uint64_t bytes, uint32_t *k) {
  for (uint32_t i = 0; i < kSlotSizes; ++i) {
    const uint64_t size = kFirstArenaBytes << i;
    if (size >= kOwnMappingBytes || size > kSlabBytes / 2) return false;
    if (size == bytes) {
      *k = i;
      return true;
    }
  }
  return false;
}

// vm.max_map_count, read each time a mapping is to be made (so that a host
// that raises it is seen); the kernel's default when it cannot be read.
uint64_t readMapCountLimit() {
  uint64_t limit = 65530;
  int fd = open("/proc/sys/vm/max_map_count", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return limit;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return limit;
  uint64_t v = 0;
  bool digits = false;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
    digits = true;
  }
  return digits && v > 0 ? v : limit;
}

uint64_t readAddressLimit() {
  struct rlimit r;
  if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(r.rlim_cur) < kUserSpace)
    return static_cast<uint64_t>(r.rlim_cur);
  return kUserSpace;
}

SpaceUse currentUse() {
  SpaceUse u;
  u.bytes = spaceBytes;
  u.mappings = spaceMappings;
  u.byteLimit = readAddressLimit() / 4;
  u.mappingLimit = readMapCountLimit() / 4;
  if (capBytes && capBytes < u.byteLimit) u.byteLimit = capBytes;
  if (capMappings && capMappings < u.mappingLimit) u.mappingLimit = capMappings;
  return u;
}

// A huge page of x86-64 and AArch64 with 4 KiB pages.
constexpr uint64_t kHugePage = uint64_t{2} << 20;

// An anonymous mapping of `bytes` (a multiple of kPage) that starts on a
// huge page's boundary, or null. The kernel backs a range of a mapping with
// a huge page only where the range lies on such a boundary, and moves huge
// pages whole (mremap) only between two such starts: an arena that did not
// start on one lost most of its huge pages at its first growth (a 128 MiB
// arena of 10^6 keys kept 10 of its 77 MiB on them). Mapped one huge page
// longer, then trimmed: one mapping.
void *mapAligned(uint64_t bytes, int prot) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void *p = mmap(nullptr, bytes + kHugePage, prot, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t end = start + bytes + kHugePage;
  if (end > aligned + bytes) munmap(reinterpret_cast<void *>(aligned + bytes), end - (aligned + bytes));
  return reinterpret_cast<void *>(aligned);
}

// A new mapping of `bytes` (slack included) within the shares, or null;
// with `huge`, one for huge pages (mapAligned). The others are left where
// the kernel puts them, beside each other, where it can merge them.
// REQUIRES: spaceLock.
unsigned char *mapWithinShare(uint64_t bytes, bool huge) {
  const SpaceUse u = currentUse();
  if (u.mappings + 1 > u.mappingLimit || u.bytes + bytes > u.byteLimit) return nullptr;
  void *p;
  if (huge) {
    p = mapAligned(bytes, PROT_READ | PROT_WRITE);
  } else {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
  }
  if (!p) return nullptr;
  spaceBytes += bytes;
  ++spaceMappings;
  return static_cast<unsigned char *>(p);
}
void unmapCounted(unsigned char *p, uint64_t bytes) {
  munmap(p, bytes);
  spaceBytes -= bytes;
  --spaceMappings;
}

void listSlab(Slab *s) {
  s->prev = nullptr;
  s->next = *s->list;
  if (s->next) s->next->prev = s;
  *s->list = s;
}
void unlistSlab(Slab *s) {
  if (s->prev)
    s->prev->next = s->next;
  else
    *s->list = s->next;
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

// The slab whose slots hold p, or null.
uint32_t slabIndexFor(const unsigned char *p) {
  uint32_t lo = 0, hi = slabCount;  // first slab with base > p
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (allSlabs[mid]->base <= p)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;  // p lies in allSlabs[lo - 1], if anywhere
}

Slab *newSlab(Slab **list, uint64_t mapBytes, uint64_t slotBytes) {
  if (slabCount == slabCap) {
    const uint32_t cap = slabCap ? 2 * slabCap : 64;
    void *grown = realloc(allSlabs, sizeof(Slab *) * cap);
    if (!grown) return nullptr;
    allSlabs = static_cast<Slab **>(grown);
    slabCap = cap;
  }
  Slab *s = static_cast<Slab *>(calloc(1, sizeof(Slab)));
  if (!s) return nullptr;
  // Slots of a huge page or more lie on whole huge pages.
  s->base = mapWithinShare(mapBytes + kSlack, slotBytes >= kHugePage);
  if (!s->base) {
    free(s);
    return nullptr;
  }
#ifdef MADV_NOHUGEPAGE
  // A huge page would hold several small arenas (or headers): where the
  // system puts every mapping on huge pages (transparent huge pages
  // "always"), the first touch of one small index would make 2 MiB resident
  // for it and its neighbours, a small index 250 KiB instead of 5 KiB, and
  // its create wait for the huge page's zeroing. Advice only.
  if (slotBytes < kHugePage) madvise(s->base, mapBytes + kSlack, MADV_NOHUGEPAGE);
#endif
  s->mapBytes = mapBytes;
  s->slotBytes = slotBytes;
  s->slots = static_cast<uint32_t>(mapBytes / slotBytes);
  s->list = list;
  const uint32_t at = slabIndexFor(s->base);
  memmove(allSlabs + at + 1, allSlabs + at, sizeof(Slab *) * (slabCount - at));
  allSlabs[at] = s;
  ++slabCount;
  return s;
}

unsigned char *takeSlot(Slab **list, uint64_t mapBytes, uint64_t slotBytes) {
  Slab *s = *list;
  if (!s) {
    s = newSlab(list, mapBytes, slotBytes);
    if (!s) return nullptr;
    listSlab(s);
  }
  uint32_t slot = 0;
  for (uint32_t w = 0;; ++w)
    if (~s->used[w] != 0) {
      slot = 64 * w + static_cast<uint32_t>(__builtin_ctzll(~s->used[w]));
      break;
    }
  s->used[slot / 64] |= uint64_t{1} << (slot % 64);
  if (++s->usedCount == s->slots) unlistSlab(s);
  return s->base + slot * s->slotBytes;
}

void giveBackSlot(unsigned char *area, uint64_t slotBytes) {
  const uint32_t at = slabIndexFor(area);
  VARNAK_DCHECK(at > 0);
  if (at == 0) return;
  Slab *s = allSlabs[at - 1];
  const uint32_t slot = static_cast<uint32_t>((area - s->base) / s->slotBytes);
  VARNAK_DCHECK(s->slotBytes == slotBytes);
  VARNAK_DCHECK((s->used[slot / 64] >> (slot % 64)) & 1);
  // Zero again, for the next one (a fresh arena or header is all zeros),
  // and an arena's pages back to the system.
  if (slotBytes % kPage == 0)
    madvise(area, slotBytes, MADV_DONTNEED);
  else
    memset(area, 0, slotBytes);
  s->used[slot / 64] &= ~(uint64_t{1} << (slot % 64));
  if (s->usedCount-- == s->slots) listSlab(s);
  if (s->usedCount > 0) return;
  unlistSlab(s);
  unmapCounted(s->base, s->mapBytes + kSlack);
  memmove(allSlabs + at - 1, allSlabs + at, sizeof(Slab *) * (slabCount - at));
  --slabCount;
  free(s);
}
}  // namespace

unsigned char *takeSpace(uint64_t bytes) {
  pthread_mutex_lock(&spaceLock);
  uint32_t k;
  unsigned char *p;
  if (isSlotSize(bytes, &k)) {
    p = takeSlot(&openSlabs[k], kSlabBytes, bytes);
  } else {
    p = mapWithinShare(pageUp(bytes) + kSlack, true);
#ifdef MADV_HUGEPAGE
    // Lookups jump around a large arena, so large pages save most of their
    // TLB misses. Advice only: failure changes nothing. The whole mapping,
    // so that it stays one mapping.
    if (p) madvise(p, pageUp(bytes) + kSlack, MADV_HUGEPAGE);
#endif
  }
  pthread_mutex_unlock(&spaceLock);
  return p;
}

void giveBackSpace(unsigned char *area, uint64_t bytes) {
  pthread_mutex_lock(&spaceLock);
  uint32_t k;
  if (isSlotSize(bytes, &k))
    giveBackSlot(area, bytes);
  else
    unmapCounted(area, pageUp(bytes) + kSlack);
  pthread_mutex_unlock(&spaceLock);
}

namespace {
// The bytes of a remap from oldCap to cap are counted before the wait for
// the gets (so that the wait is not spent on a growth the share refuses),
// and given back if the remap fails.
bool reserveRemap(uint64_t oldCap, uint64_t cap) {
  pthread_mutex_lock(&spaceLock);
  const SpaceUse u = currentUse();
  const bool ok = u.bytes + (cap - oldCap) <= u.byteLimit;
  if (ok) spaceBytes += cap - oldCap;
  pthread_mutex_unlock(&spaceLock);
  return ok;
}
// The own mapping of an arena of oldCap bytes, grown to cap; its slack
// stays behind it. It grows in place where the addresses behind it are
// free, and else moves to a reservation that starts on a huge page's
// boundary, as the mapping itself does (mapAligned), so that its huge
// pages move whole; failing that, anywhere. Null, with the reservation
// given back and the old mapping as it was, when the kernel refuses.
unsigned char *remapSpace(unsigned char *area, uint64_t oldCap, uint64_t cap) {
  const uint64_t from = pageUp(oldCap) + kSlack, to = pageUp(cap) + kSlack;
  void *p = mremap(area, from, to, 0);
  if (p == MAP_FAILED) {
    if (void *place = mapAligned(to, PROT_NONE)) {
      p = mremap(area, from, to, MREMAP_MAYMOVE | MREMAP_FIXED, place);
      if (p == MAP_FAILED) munmap(place, to);
    }
  }
  if (p == MAP_FAILED) p = mremap(area, from, to, MREMAP_MAYMOVE);
  if (p != MAP_FAILED) return static_cast<unsigned char *>(p);
  pthread_mutex_lock(&spaceLock);
  spaceBytes -= cap - oldCap;
  pthread_mutex_unlock(&spaceLock);
  return nullptr;
}
}  // namespace

SpaceUse arenaSpaceUse(void) {
  pthread_mutex_lock(&spaceLock);
  SpaceUse u = currentUse();
  pthread_mutex_unlock(&spaceLock);
  return u;
}

void setArenaSpaceLimits(uint64_t bytes, uint64_t mappings) {
  pthread_mutex_lock(&spaceLock);
  capBytes = bytes;
  capMappings = mappings;
  pthread_mutex_unlock(&spaceLock);
}

void lockArenaSpace(void) { pthread_mutex_lock(&spaceLock); }
void unlockArenaSpace(void) { pthread_mutex_unlock(&spaceLock); }

// ---- blocks ---------------------------------------------------------------------------

namespace {
// A zero-filled header slot (64-byte aligned: slabs start on a page).
void *takeHeader() {
  pthread_mutex_lock(&spaceLock);
  void *p = takeSlot(&openHeaderSlabs, kHeaderSlabBytes, kHeaderBytes);
  pthread_mutex_unlock(&spaceLock);
  return p;
}
void giveBackHeader(void *p) {
  pthread_mutex_lock(&spaceLock);
  giveBackSlot(static_cast<unsigned char *>(p), kHeaderBytes);
  pthread_mutex_unlock(&spaceLock);
}
}  // namespace

IndexBlock *allocIndexBlock(void) {
  void *header = takeHeader();
  if (!header) return nullptr;
  IndexBlock *b = static_cast<IndexBlock *>(header);
  b->arena = takeSpace(kFirstArenaBytes);
  if (!b->arena) {
    giveBackHeader(header);
    return nullptr;
  }
  b->arenaCap = kFirstArenaBytes;
  return b;
}

bool growArena(IndexBlock *b, uint64_t bytes) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  VARNAK_DCHECK((b->writeSeq.load(std::memory_order_relaxed) & 1) != 0);
  const uint64_t need = b->arenaTop + bytes;
  if (need > kArenaSize) return false;
  uint64_t cap = 2 * b->arenaCap;
  while (cap < need) cap *= 2;
  if (cap > kArenaSize) cap = kArenaSize;
  unsigned char *old = b->arena;
  const uint64_t oldCap = b->arenaCap;
  // An arena with a mapping of its own grows by remapping it: its pages
  // move (or stay, where the space behind it is free), nothing is copied.
  // A slot's records are copied to the new arena.
  uint32_t k;
  const bool remaps = !isSlotSize(oldCap, &k);
  unsigned char *fresh = nullptr;
  if (remaps ? !reserveRemap(oldCap, cap) : (fresh = takeSpace(cap)) == nullptr) return false;
  // No lock-free read reads the old arena once this wait is over: those that
  // began before this section made writeSeq odd are waited for, and those
  // that begin after see it odd and read nothing until the section ends,
  // and then read the new arena (invariant 6). So the old arena may go at
  // once, remapped or given back.
  VARNAK_HOOK(kHookGrowBeforeWait);
  waitForPeekingHandles(b);
  if (remaps) {
    fresh = remapSpace(old, oldCap, cap);
    if (!fresh) return false;
  } else {
    memcpy(fresh, old, b->arenaTop);
  }
  // Every address into the arena kept between calls: the header's, and the
  // handles' cursors. Records hold offsets only.
  auto rebase = [&](auto *p) {
    using T = std::remove_pointer_t<decltype(p)>;
    return p ? reinterpret_cast<T *>(fresh + (reinterpret_cast<unsigned char *>(p) - old))
             : nullptr;
  };
  b->root = rebase(b->root);
  b->zeroKeyItem = rebase(b->zeroKeyItem);
  b->txHead = rebase(b->txHead);
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen) h->cursor = rebase(h->cursor);
  __atomic_store_n(&b->arena, fresh, __ATOMIC_RELAXED);
  __atomic_store_n(&b->arenaCap, cap, __ATOMIC_RELEASE);
  if (!remaps) giveBackSpace(old, oldCap);
  return true;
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
  giveBackSpace(b->arena, b->arenaCap);
  giveBackHeader(b);
}

void unrefIndexBlock(IndexBlock *b) {
  // acq_rel: every holder's use of the block happens before the release.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    pthread_mutex_destroy(&b->lock);
    releaseIndexBlock(b);
  }
}
