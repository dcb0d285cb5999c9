// SPDX-License-Identifier: MIT
// IndexStore.h - the index block: header, arena, bump offset, free lists.
//
// Every index lives in one IndexBlock, a single anonymous mapping that holds
// the header fields, a 4 GiB arena in which all of the index's records are
// stored, and the bump offset `arenaTop` directly behind the arena. The
// mapping is reserved with MAP_NORESERVE and backed lazily: a new index
// touches three pages (header plus the first arena bytes, and the page of
// `arenaTop`).
//
// Records in the arena refer to each other by ArenaOffset, a u32 offset from
// the arena's first byte; 0 means none and the byte at offset 0 is never
// handed out. Records are packed back to back with no alignment, so every
// multi-byte field is read and written through memcpy (ld32/st32, ld64/st64),
// in native byte order.
//
//   arena offset   contents of a new block
//   0              never used (offset 0 means none)
//   1 .. 3200      200 free 16-byte cells chained 1 -> 17 -> ... -> 3185 -> 0
//   3201 .. 3264   the root trie node (64 zero bytes)
//   3265           arenaTop
//
// Record kinds (all unaligned):
//
//   record        size  from                   back to
//   IxbTrieItem   64    bump                   never
//   L1Item        8     bump                   never
//   L2Item        16    bump                   never (unlinked cells stay)
//   WriteOp       16    freeCells, else bump   freeCells, a log at a time
//   TxEntry       16    freeTxEntries, else b. freeTxEntries
//   IxTxLink      16    freeLinks, else bump   freeLinks
//   key copy      4/8/strlen+1   bump          never
//   payload copy  strlen+1       bump          never
//
// Invariants:
//   1. arenaTop only grows while the index lives; bytes below it are never
//      handed out again except the 16-byte cells of the three free lists.
//   2. Key and payload bytes never move and are never overwritten, so a
//      pointer to them stays valid, without the lock, until the index is
//      dropped.
//   3. Trie nodes and L1Items lie entirely below kTrieReach (trie slots hold
//      31-bit offsets); every record lies entirely below kArenaSize.
//   4. replayReserve == 0, or arenaTop + replayReserve <= kTrieReach: the
//      replay of every logged removal of the open transactions (which may
//      have to put a key back into the trie) always finds room, so that an
//      abort always completes. See TXManager.h.
//
// Concurrency: `lock` guards every field and the whole arena. All functions
// here REQUIRE the lock held, except during construction in create(), before
// the block is visible to anyone.
#ifndef VARNAK_INDEX_STORE_H
#define VARNAK_INDEX_STORE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "varnak.h"

#ifndef VARNAK_ARENA_BITS
#define VARNAK_ARENA_BITS 32
#endif
static_assert(VARNAK_ARENA_BITS >= 16 && VARNAK_ARENA_BITS <= 32,
              "arena offsets are 32-bit");

typedef uint32_t ArenaOffset;

// Size of the arena, and the reach of a trie slot (31-bit offsets).
constexpr uint64_t kArenaSize = uint64_t{1} << VARNAK_ARENA_BITS;
constexpr uint64_t kTrieReach = kArenaSize / 2;

// ---- unaligned access -------------------------------------------------------

inline uint32_t ld32(const void *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void st32(void *p, uint32_t v) { memcpy(p, &v, 4); }
inline uint64_t ld64(const void *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline void st64(void *p, uint64_t v) { memcpy(p, &v, 8); }
template <typename T>
inline T *ldPtr(const void *p) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(ld64(p)));
}
inline void stPtr(void *p, const void *v) {
  st64(p, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)));
}

// ---- arena records ----------------------------------------------------------
// Byte images of the records; fields are reached through the accessors below.

// Trie node: 16 signed 32-bit slots; 0 empty, > 0 offset of an L1Item,
// < 0 offset of a child node with bit 31 set.
struct IxbTrieItem {
  unsigned char bytes[64];
};
// Key leaf: head (u32 offset of the first L2Item), keyOff (u32).
struct L1Item {
  unsigned char bytes[8];
};
// Payload cell: next, readStamp, creator, payloadOff (u32 each).
struct L2Item {
  unsigned char bytes[16];
};
// Active transaction of an index: ops (8-byte address of the newest
// WriteOp), next (u32 offset of the older entry), tid (u32).
struct TxEntry {
  unsigned char bytes[16];
};
// Write-log record: next (u32 offset of the older op), kind, keyOff,
// payloadOff (u32 each).
struct WriteOp {
  unsigned char bytes[16];
};
// Bond from a transaction to an index: next (8-byte address of the older
// link), index (8-byte address of the IndexBlock). Lies in that index's arena.
struct IxTxLink {
  unsigned char bytes[16];
};

static_assert(sizeof(IxbTrieItem) == 64 && sizeof(L1Item) == 8 &&
                  sizeof(L2Item) == 16 && sizeof(TxEntry) == 16 &&
                  sizeof(WriteOp) == 16 && sizeof(IxTxLink) == 16,
              "arena records are packed");

enum { OP_INSERT = 0, OP_DELETE = 1 };

// Creator of a cell that can never become committed (its insertion was
// undone, or it was unlinked while its inserting transaction was still
// open). No transaction or reader is ever numbered so, so no reader can
// read such a cell, also through a scan cursor resting on it.
constexpr uint32_t kDeadCreator = 0xFFFFFFFFu;

constexpr uint32_t kTrieLink = 0x80000000u;
constexpr uint32_t kFreeCellCount = 200;
constexpr uint32_t kFreeCellsEnd = 1 + 16 * kFreeCellCount;  // 3201

struct IndexBlock {
  TxEntry *txHead;        // newest active transaction; null when none
  int32_t keyType;        // as given to create(); never validated. Constant.
  IxbTrieItem *root;      // root trie node, at offset 3201. Constant.
  L1Item *zeroKeyItem;    // leaf of the zero-length key; null when none
  char name[24];          // NUL-terminated; changed only by a registry rename
  pthread_mutex_t lock;   // guards everything else. Constant.
  ArenaOffset freeCells;  // head of the free 16-byte cell chain; 0 when empty
  IxTxLink *freeLinks;    // head of the free link chain; null when empty
  TxEntry *freeTxEntries; // head of the free entry chain; null when empty
  unsigned char arena[kArenaSize];
  uint64_t arenaTop;      // first arena byte never handed out
  // Bytes the replay of the open transactions' logged removals may need
  // (invariant 4). Bookkeeping of this library, behind the block proper.
  uint64_t replayReserve;
};

// ---- caller handles (opaque in varnak.h) ------------------------------------

constexpr uint32_t kMaxTrieLevels = 256;

// A position in an index's trie: the node and slot at each level down to a
// leaf's slot. Nodes never move or go away and a link slot never changes, so
// a position stays safe to revisit without the lock held in between; only
// the leaves around it may have changed.
struct TrieCursor {
  uint32_t level;                      // level of the current slot
  uint32_t lead;                       // scan read-ahead: keys ahead; 0 none
  ArenaOffset node[kMaxTrieLevels];    // node at each level 0..level
  uint8_t pos[kMaxTrieLevels];         // slot at each level 0..level
};

struct IndexHandle {
  IndexBlock *index;
  L2Item *cursor;               // next payload cell a scan examines, or null
  unsigned char keyBuf[129];    // encoded current key
  uint8_t keyLen;               // 0: no current key
  uint32_t scanState;           // 1 after a get that found nothing
  // Where the current key's leaf was found in the trie, when hereValid: the
  // next successor search goes on from there instead of the root.
  TrieCursor here;
  uint8_t hereValid;
  // Read-ahead of the scan, some keys in front of the current one, whose
  // records are prefetched so that they are in cache when the scan reaches
  // them. A hint only: it never decides what getNext returns.
  TrieCursor ahead;
};

struct TxnHandle {
  IxTxLink *links;  // newest link of the indexes this transaction touched
  uint32_t tid;     // transaction number, never 0
};

// ---- offsets ------------------------------------------------------------------

inline unsigned char *ixbToPtr(IndexBlock *b, ArenaOffset off) {
  return off == 0 ? nullptr : b->arena + off;
}
inline ArenaOffset ixbToOff(const IndexBlock *b, const void *p) {
  return p == nullptr
             ? 0
             : static_cast<ArenaOffset>(static_cast<const unsigned char *>(p) -
                                        b->arena);
}
template <typename T>
inline T *ixbAt(IndexBlock *b, ArenaOffset off) {
  return reinterpret_cast<T *>(ixbToPtr(b, off));
}

// ---- record fields -------------------------------------------------------------

inline ArenaOffset L1head(const L1Item *l) { return ld32(l->bytes); }
inline ArenaOffset L1keyOff(const L1Item *l) { return ld32(l->bytes + 4); }

inline ArenaOffset L2next(const L2Item *c) { return ld32(c->bytes); }
inline uint32_t L2readStamp(const L2Item *c) { return ld32(c->bytes + 4); }
inline uint32_t L2creator(const L2Item *c) { return ld32(c->bytes + 8); }
inline ArenaOffset L2payloadOff(const L2Item *c) { return ld32(c->bytes + 12); }
inline void L2setNext(L2Item *c, ArenaOffset v) { st32(c->bytes, v); }
inline void L2setReadStamp(L2Item *c, uint32_t v) { st32(c->bytes + 4, v); }
inline void L2setCreator(L2Item *c, uint32_t v) { st32(c->bytes + 8, v); }

inline WriteOp *TXops(const TxEntry *e) { return ldPtr<WriteOp>(e->bytes); }
inline ArenaOffset TXnext(const TxEntry *e) { return ld32(e->bytes + 8); }
inline uint32_t TXtid(const TxEntry *e) { return ld32(e->bytes + 12); }

inline ArenaOffset OPnext(const WriteOp *o) { return ld32(o->bytes); }
inline uint32_t OPkind(const WriteOp *o) { return ld32(o->bytes + 4); }
inline ArenaOffset OPkeyOff(const WriteOp *o) { return ld32(o->bytes + 8); }
inline ArenaOffset OPpayloadOff(const WriteOp *o) { return ld32(o->bytes + 12); }

inline IxTxLink *LKnext(const IxTxLink *l) { return ldPtr<IxTxLink>(l->bytes); }
inline IndexBlock *LKindex(const IxTxLink *l) {
  return ldPtr<IndexBlock>(l->bytes + 8);
}

// ---- bump allocation --------------------------------------------------------------

// REQUIRES: the caller has made sure that n bytes fit (see hasArenaRoom).
inline unsigned char *arenaBump(IndexBlock *b, uint64_t n) {
  unsigned char *p = b->arena + b->arenaTop;
  b->arenaTop += n;
  return p;
}

// Whether a call may bump-allocate n more bytes in all: they fit the arena
// and leave the replay reserve intact (invariant 4). `extraReserve` is the
// reserve the call itself is about to add.
inline bool hasArenaRoom(const IndexBlock *b, uint64_t n,
                         uint64_t extraReserve = 0) {
  uint64_t end = b->arenaTop + n;
  if (end > kArenaSize) return false;
  uint64_t reserve = b->replayReserve + extraReserve;
  return reserve == 0 || end + reserve <= kTrieReach;
}

// ---- free lists (all last in, first out) ---------------------------------------

// Bytes a take from each list would bump-allocate: 0 when the list has one.
inline uint32_t cellTakeCost(const IndexBlock *b) {
  return b->freeCells ? 0 : 16;
}
inline uint32_t txEntryTakeCost(const IndexBlock *b) {
  return b->freeTxEntries ? 0 : 16;
}
inline uint32_t linkTakeCost(const IndexBlock *b) {
  return b->freeLinks ? 0 : 16;
}

// A 16-byte cell for a WriteOp; the caller fills all four fields.
inline WriteOp *takeWriteOpCell(IndexBlock *b) {
  if (b->freeCells != 0) {
    WriteOp *op = ixbAt<WriteOp>(b, b->freeCells);
    b->freeCells = OPnext(op);
    return op;
  }
  return reinterpret_cast<WriteOp *>(arenaBump(b, 16));
}

// Gives a whole log back in one splice: the log's `next` chain is already a
// free chain, so only its oldest op is relinked. `newest` may be null.
inline void giveBackWriteOps(IndexBlock *b, WriteOp *newest) {
  if (newest == nullptr) return;
  WriteOp *oldest = newest;
  while (OPnext(oldest) != 0) oldest = ixbAt<WriteOp>(b, OPnext(oldest));
  st32(oldest->bytes, b->freeCells);
  b->freeCells = ixbToOff(b, newest);
}

inline TxEntry *takeTxEntry(IndexBlock *b) {
  if (b->freeTxEntries == nullptr)
    return reinterpret_cast<TxEntry *>(arenaBump(b, 16));
  TxEntry *e = b->freeTxEntries;
  b->freeTxEntries = ixbAt<TxEntry>(b, TXnext(e));
  return e;
}
inline void giveBackTxEntry(IndexBlock *b, TxEntry *e) {
  st32(e->bytes + 8, ixbToOff(b, b->freeTxEntries));
  b->freeTxEntries = e;
}

inline IxTxLink *takeIxTxLink(IndexBlock *b) {
  if (b->freeLinks == nullptr)
    return reinterpret_cast<IxTxLink *>(arenaBump(b, 16));
  IxTxLink *l = b->freeLinks;
  b->freeLinks = LKnext(l);
  return l;
}
inline void giveBackIxTxLink(IndexBlock *b, IxTxLink *l) {
  stPtr(l->bytes, b->freeLinks);
  b->freeLinks = l;
}

// Block life: one anonymous, lazily backed mapping per index, zero-filled.
// allocIndexBlock gives null when the address space cannot be reserved.
IndexBlock *allocIndexBlock(void);
void releaseIndexBlock(IndexBlock *b);

extern "C" {
// Plain forms of two bump allocations; nothing in the library calls them.
L2Item *createL2Item3(IndexBlock *b);
L1Item *createL1Item3(unsigned char *keyCopy, uint8_t unused, IndexBlock *b);
}

#endif  // VARNAK_INDEX_STORE_H
