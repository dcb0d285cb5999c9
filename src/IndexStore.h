// SPDX-License-Identifier: MIT
// IndexStore.h - the index block: header, arena, bump offset, free lists,
// and the byte layout of every record kept in an arena.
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
// in native byte order. The layout of each record kind is told once, in the
// "record layouts" section below, next to the only getters and setters that
// touch its bytes.
//
//   arena offset   contents of a new block
//   0              never used (offset 0 means none)
//   1 .. 3200      200 free 16-byte cells chained 1 -> 17 -> ... -> 3185 -> 0
//   3201 .. 3264   the root trie node (64 zero bytes)
//   3265           arenaTop
//
// Record kinds, where they come from and where they go back to:
//
//   record        size  from                   back to
//   IxbTrieItem   64    bump                   never
//   L1Item        8     bump                   never
//   L2Item        24    bump                   never (unlinked cells stay)
//   WriteOp       16    freeCells, else bump   freeCells, a log at a time
//   TxEntry       20    freeTxEntries, else b. freeTxEntries
//   IxTxLink      16    freeLinks, else bump   freeLinks
//   key copy      4/8/strlen+1   bump          never
//   payload copy  strlen+1       bump          never
//
// Invariants:
//   1. Between compactions arenaTop only grows; bytes below it are never
//      handed out again except the records of the three free lists. A
//      compaction (IndexStore.cpp) rebuilds the arena and lowers arenaTop.
//   2. Between compactions key and payload bytes never move and are never
//      overwritten, so a pointer to them stays valid without the lock while
//      its call is counted in copyOuts, which a compaction waits for.
//   3. Trie nodes and L1Items lie entirely below kTrieReach (trie slots hold
//      31-bit offsets); every record lies entirely below kArenaSize.
//   4. replayReserve == 0, or arenaTop + replayReserve <= kTrieReach: the
//      replay of every logged removal of the open transactions (which may
//      have to put a key back into the trie) always finds room, so that an
//      abort always completes. See TXManager.h.
//   5. The mapping reaches kKeyReadSlack bytes past the end of the block, so
//      that a key comparison that reads up to a full string key's length
//      from any key's first byte never leaves the mapping, wherever in the
//      arena the key lies (IX_Byte.cpp compares keys with memcmp).
//
// Concurrency: `lock` guards every field and the whole arena. All functions
// here REQUIRE the lock held (checked in debug builds where it matters),
// except during construction in create(), before the block is visible to
// anyone. The one reader without the lock is the lock-free get, which
// validates what it read against writeSeq (see "reads that race with a
// writer").
#ifndef VARNAK_INDEX_STORE_H
#define VARNAK_INDEX_STORE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "varnak.h"

// ---- debug checks ---------------------------------------------------------------
// VARNAK_DCHECK states an invariant. It is on in Debug and sanitizer builds
// (no NDEBUG) and compiles to nothing in Release. A failed check aborts: the
// library prints nothing, and a debugger or a sanitizer shows where.
#ifndef NDEBUG
#define VARNAK_DCHECK_IS_ON 1
#define VARNAK_DCHECK(cond)          \
  do {                               \
    if (!(cond)) abort();            \
  } while (0)
#else
#define VARNAK_DCHECK_IS_ON 0
#define VARNAK_DCHECK(cond) \
  do {                      \
  } while (0)
#endif

#ifndef VARNAK_ARENA_BITS
#define VARNAK_ARENA_BITS 32
#endif
static_assert(VARNAK_ARENA_BITS >= 16 && VARNAK_ARENA_BITS <= 32,
              "arena offsets are 32-bit");

typedef uint32_t ArenaOffset;

// Size of the arena, and the reach of a trie slot (31-bit offsets).
constexpr uint64_t kArenaSize = uint64_t{1} << VARNAK_ARENA_BITS;
constexpr uint64_t kTrieReach = kArenaSize / 2;

// Longest encoded key: a string key of VARNAK_MAX_STRING_KEY characters and
// its NUL. Key buffers, the trie's depth for string keys and the comparison
// slack behind the block (invariant 5) all follow from it.
constexpr uint32_t kMaxKeyBytes = VARNAK_MAX_STRING_KEY + 1;
constexpr uint32_t kKeyReadSlack = 2 * kMaxKeyBytes;

// ---- key types ------------------------------------------------------------------
// The library dispatches on an index's key type through this enum, always by
// a switch without a default, so that -Wswitch names every place a new key
// type must go. kNone stands for any other value given to create(): such an
// index holds no keys.
enum class KeyKind { kInt32, kInt64, kString, kNone };

inline KeyKind keyKindOf(int32_t keyType) {
  switch (keyType) {
    case KEY_INT32:
      return KeyKind::kInt32;
    case KEY_INT64:
      return KeyKind::kInt64;
    case KEY_STRING:
      return KeyKind::kString;
    default:
      return KeyKind::kNone;
  }
}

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

// ---- reads that race with a writer ---------------------------------------------
// A get may read an index without its lock (IXServer.cpp, the lock-free
// get): a writer may change the bytes under it, and the get keeps what it
// read only if the index's writeSeq shows that no write ran meanwhile. Until
// then a value it read may be torn or stale, so:
//   - a value that becomes an address is pinned in a register (peekPin)
//     before it is checked and used, so that the check holds for what is
//     used (the compiler may otherwise load it again);
//   - every offset is checked to lie inside the arena before it is followed;
//   - every loop is bounded by the largest valid structure.
// Under ThreadSanitizer these reads are declared ignored: they race by
// design, and the sequence check, not a happens-before edge, makes them
// safe. Nothing else in the library reads without the lock.
template <typename T>
inline T peekPin(T v) {
  asm volatile("" : "+r"(v));
  return v;
}
template <typename T>
inline T peekField(const T *field) {
  return __atomic_load_n(field, __ATOMIC_RELAXED);
}

#if defined(__SANITIZE_THREAD__)
#define VARNAK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNAK_TSAN 1
#endif
#endif
// The fences of writeSeq. ThreadSanitizer does not model fences (GCC says
// so with -Wtsan): under it the reads they order are ignored, and the
// handshake between the lock-free get and a compaction uses seq_cst
// operations, which it does model.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
inline void seqFenceRelease() {
  std::atomic_thread_fence(std::memory_order_release);
}
inline void seqFenceAcquire() {
  std::atomic_thread_fence(std::memory_order_acquire);
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

// What a read without the lock found. kUnsure: what it read cannot be
// sound (a torn value), or the answer needs the locked path.
enum class Peek : uint8_t { kYes, kNo, kUnsure };

// Whether [off, off + n) lies inside the first `limit` bytes of the arena,
// off > 0: the check before a read without the lock follows an offset.
inline bool peekInside(uint64_t off, uint64_t n, uint64_t limit) {
  return off != 0 && off + n <= limit;
}

#ifdef VARNAK_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
#define VARNAK_RACY_READS_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define VARNAK_RACY_READS_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define VARNAK_RACY_READS_BEGIN() \
  do {                            \
  } while (0)
#define VARNAK_RACY_READS_END() \
  do {                          \
  } while (0)
#endif

// Starts fetching the cache line of p. A loop that does nothing but
// prefetch is dead code to the compiler, which drops __builtin_prefetch
// there; the asm form is never dropped. A prefetch never faults, whatever p.
inline void prefetchLine(const void *p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// ---- arena records ----------------------------------------------------------
// Byte images of the records; their fields are reached only through the
// accessors of the "record layouts" section.
struct IxbTrieItem {
  unsigned char bytes[64];
};
struct L1Item {
  unsigned char bytes[8];
};
struct L2Item {
  unsigned char bytes[24];
};
struct TxEntry {
  unsigned char bytes[20];
};
struct WriteOp {
  unsigned char bytes[16];
};
struct IxTxLink {
  unsigned char bytes[16];
};

enum { OP_INSERT = 0, OP_DELETE = 1 };

// Transaction numbers are 64-bit and drawn from one increasing sequence
// that starts at 1 (TXManager.h); no process draws 2^63 of them (at a
// billion a second that takes 292 years), so they never wrap and no two
// transactions share one. 0 stands for "no transaction".
typedef uint64_t TxNumber;
constexpr TxNumber kNoTransaction = 0;
// The creator field of a cell holds its inserting transaction's number and,
// in its top bit, whether the cell is retired: it left its list while that
// transaction was still open, so no scan cursor resting on it may return it
// (an abort that links it back clears the bit). A cell whose insertion was
// undone holds kNeverReadable, which is never cleared: no reader reads it
// and no abort links it back. Numbers never reach the bit.
constexpr TxNumber kRetiredBit = TxNumber{1} << 63;
constexpr TxNumber kNoActive = ~TxNumber{0};
constexpr TxNumber kNeverReadable = ~TxNumber{0};
// A reader as the list calls take it: a transaction reads as its own
// number. A read without a transaction draws no number: it reads at the
// sequence's current value C, as one drawn at that moment would, and has
// kSnapshotReader set. It sees what transactions numbered below C
// committed, and owns nothing: no transaction is numbered C yet, but one may
// draw C while the read runs. Its read stamps are C.
constexpr TxNumber kSnapshotReader = TxNumber{1} << 63;
inline TxNumber readerStamp(TxNumber reader) { return reader & ~kSnapshotReader; }

constexpr uint32_t kTrieLink = 0x80000000u;
constexpr uint32_t kTrieSlots = 16;
// Levels of the deepest trie (string keys: two nibbles per encoded byte).
constexpr uint32_t kMaxTrieLevels = 2 * kMaxKeyBytes;

// The cells a new block starts with on freeCells, and the first byte behind
// them.
constexpr uint32_t kFreeCellCount = 200;
constexpr uint32_t kFreeCellsEnd = 1 + sizeof(WriteOp) * kFreeCellCount;

struct IndexBlock {
  TxEntry *txHead;        // newest active transaction; null when none
  int32_t keyType;        // as given to create(); never validated. Constant.
  IxbTrieItem *root;      // root trie node; moved by a compaction only
  L1Item *zeroKeyItem;    // leaf of the zero-length key; null when none
  char name[24];          // NUL-terminated; changed only by a registry rename
  pthread_mutex_t lock;   // guards everything else. Constant.
  ArenaOffset freeCells;  // head of the free 16-byte cell chain; 0 when empty
  IxTxLink *freeLinks;    // head of the free link chain; null when empty
  TxEntry *freeTxEntries; // head of the free entry chain; null when empty
  // Bookkeeping of this library, kept on the lock's cache line because every
  // read consults it: the smallest and largest numbers of the transactions
  // registered in txHead's table (kNoActive and 0 when it is empty), so that
  // a cell whose creator lies outside them is known committed without a
  // walk of the table.
  TxNumber oldestActive;
  TxNumber newestActive;
  // Bumped by every change to which slot refers to which leaf (a leaf hooked
  // or unhooked, a split, a compaction): a scan trusts the leaves it listed
  // ahead of it only while this is unchanged.
  uint64_t trieGen;
  // The thread holding `lock`, or none.
  std::atomic<pthread_t> lockOwner;
  // Odd while a locked section that may write runs (from lockIndex to
  // unlockIndex), even otherwise; it grows by two with each such section.
  // The lock-free get keeps what it read only if this was even and is
  // unchanged (see "reads that race with a writer").
  std::atomic<uint64_t> writeSeq;
  unsigned char arena[kArenaSize];
  uint64_t arenaTop;      // first arena byte never handed out
  // Bookkeeping of this library, behind the block proper:
  // Bytes the replay of the open transactions' logged removals may need
  // (invariant 4).
  uint64_t replayReserve;
  // Bytes of records no list, trie or log reaches any more (unlinked cells
  // and their payloads, unhooked leaves and their keys): what a compaction
  // would give back. An estimate kept by the write paths; never above
  // arenaTop.
  uint64_t garbageBytes;
  // get and getNext calls between the release of the lock and the end of
  // their copy of a payload and key out of the arena. A compaction, which
  // overwrites the arena, waits for it to reach zero (no new copy can begin
  // while it holds the lock).
  std::atomic<uint32_t> copyOuts;
  // The handles open on this index, so that a compaction can move their
  // cursors with the cells; changed by openIndex, closeIndex and drop.
  IndexHandle *openHandles;
  // ---- statistics (indexStats): counts kept by the writes -----------------
  // Each is changed at one place only, next to the change it counts, so
  // that indexStats reads them in O(1):
  //   statKeys, and the key part of statListedBytes: hooking a new leaf
  //     (ixbApplyInsert) and unhooking one (unhookIfEmpty, IX_Byte.cpp);
  //   statPayloads, and the payload part of statListedBytes: listing a cell
  //     (insertL2Item, L2RelinkCell) and unlinking one (L2List.cpp);
  //   statFreeListBytes: the take and give-back functions of the free lists
  //     below, the 200 cells of a new block, and a compaction (which empties
  //     the lists);
  //   statTransactions: registerTx and removeTX (TXManager.cpp);
  //   statHandles: openIndex and closeIndex.
  // A compaction keeps what is listed, so it changes none but the free list.
  uint64_t statKeys;           // keys with a listed payload (hooked leaves)
  uint64_t statPayloads;       // listed cells
  uint64_t statListedBytes;    // their payload copies (with NUL) and key copies
  uint64_t statFreeListBytes;  // bytes of the records on the three free lists
  uint64_t statTransactions;   // entries in txHead's table
  uint64_t statHandles;        // length of openHandles
};

// The statistics' updates for one key or payload that becomes listed
// (`listed`) or stops being listed; `bytes`: its copy's length.
inline void statCountKey(IndexBlock *b, bool listed, uint64_t bytes) {
  if (listed) {
    ++b->statKeys;
    b->statListedBytes += bytes;
  } else {
    --b->statKeys;
    b->statListedBytes -= bytes;
  }
}
inline void statCountPayload(IndexBlock *b, bool listed, uint64_t bytes) {
  if (listed) {
    ++b->statPayloads;
    b->statListedBytes += bytes;
  } else {
    --b->statPayloads;
    b->statListedBytes -= bytes;
  }
}

// ---- caller handles (opaque in varnak.h) ------------------------------------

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

// Where a scan stands in the trie, kept by IX_Byte behind ixbScan*: the slot
// of the current key's leaf (when `hereValid`), from which the next successor
// search goes on instead of starting at the root, and the next leaves listed
// ahead of it, whose records are fetched before the scan reaches them.
constexpr uint32_t kScanRing = 16;
struct ScanPath {
  TrieCursor here;
  uint8_t hereValid;
  // The leaves that follow the one the scan rests on, in key order, as the
  // trie held them at generation ringGen: ring[ringNext..ringEnd). `ahead`
  // rests on the slot of the last one; ringEnded: no leaf follows it.
  uint8_t ringArmed;
  uint8_t ringEnded;
  uint32_t ringNext;
  uint32_t ringEnd;
  uint64_t ringGen;
  TrieCursor ahead;
  ArenaOffset ring[kScanRing];
};

// Values of IndexHandle.scanState. Together with keyLen they make the three
// states of a scan (see ScanPhase in IXServer.cpp).
enum : uint32_t { kScanSettled = 0, kScanMissed = 1 };

struct IndexHandle {
  IndexBlock *index;
  L2Item *cursor;               // next payload cell a scan examines, or null
  unsigned char keyBuf[kMaxKeyBytes + 1];  // encoded current key
  uint8_t keyLen;               // 0: no current key
  uint32_t scanState;           // kScanMissed after a get that found nothing
  ScanPath path;                // private to IX_Byte
  // The index's list of open handles (guarded by its lock). `orphaned` is
  // set by drop: the block is gone and closeIndex must not touch it.
  IndexHandle *prevOpen;
  IndexHandle *nextOpen;
  uint8_t orphaned;
  // 1 while a lock-free get on this handle may still change its cursor and
  // path; a compaction, which moves them, waits for 0 (IndexStore.cpp).
  // Accessed with __atomic operations only (a plain field, so that a
  // handle can be copied, as tests do to compare positions).
  uint32_t peeking;
  // The transaction whose get or getNext set the scan position last
  // (kNoTransaction: a call without one). A transaction's first getNext on
  // the index keeps a position its own get set, and starts over otherwise.
  TxNumber positionTxn;
};

struct TxnHandle {
  IxTxLink *links;  // newest link of the indexes this transaction touched
  TxNumber tid;     // transaction number, never 0
};

// ---- the index lock -------------------------------------------------------------

// The critical sections under an index lock are short (a trie walk and a
// list probe), far shorter than putting a thread to sleep and waking it:
// a waiter that blocks at once makes the holders queue behind sleepers and
// the lock convoys. So a waiter first spins on trylock, pausing a little
// longer each round (about 2 microseconds in all), and only then blocks.
// The mutex keeps its default attributes.
//
// A section that may write (`writes`, the default) makes writeSeq odd for
// its length: the fence after the odd value keeps the section's writes
// behind it, the release store of the even value keeps them ahead of it.
// The odd value is a seq_cst operation because a compaction's wait for the
// handles (IndexStore.cpp) pairs with the lock-free get's seq_cst flag.
inline void lockIndex(IndexBlock *b, bool writes = true) {
  if (pthread_mutex_trylock(&b->lock) != 0) {
    bool locked = false;
    for (uint32_t round = 0; round < 6 && !locked; ++round) {
      for (uint32_t i = 0; i < (2u << round); ++i) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
      locked = pthread_mutex_trylock(&b->lock) == 0;
    }
    if (!locked) pthread_mutex_lock(&b->lock);
  }
  b->lockOwner.store(pthread_self(), std::memory_order_relaxed);
  if (writes) {
    b->writeSeq.fetch_add(1, std::memory_order_seq_cst);
    seqFenceRelease();
  }
}
inline void unlockIndex(IndexBlock *b, bool writes = true) {
  if (writes)
    b->writeSeq.store(b->writeSeq.load(std::memory_order_relaxed) + 1,
                      std::memory_order_release);
  b->lockOwner.store(pthread_t{}, std::memory_order_relaxed);
  pthread_mutex_unlock(&b->lock);
}
// Whether the calling thread holds b's lock: what the REQUIRES lines of the
// subsystems check in debug builds. The owner is one store of the holder's
// own line, kept in every build so that tests can ask too.
inline bool isIndexLockHeld(const IndexBlock *b) {
  return pthread_equal(b->lockOwner.load(std::memory_order_relaxed),
                       pthread_self()) != 0;
}

// Whether a locked section may write to the index (see lockIndex). A
// section that only reads, and writes no more than read stamps, may say so:
// the lock-free get reads no read stamp.
enum class LockFor { kWriting, kReadingOnly };

class IndexLock {
 public:
  explicit IndexLock(IndexBlock *b, LockFor use = LockFor::kWriting)
      : b_(b), writes_(use == LockFor::kWriting) {
    lockIndex(b_, writes_);
  }
  ~IndexLock() { unlockIndex(b_, writes_); }
  IndexLock(const IndexLock &) = delete;
  IndexLock &operator=(const IndexLock &) = delete;

 private:
  IndexBlock *b_;
  bool writes_;
};

// ---- offsets ------------------------------------------------------------------

inline unsigned char *arenaPtr(IndexBlock *b, ArenaOffset off) {
  return off == 0 ? nullptr : b->arena + off;
}
inline ArenaOffset arenaOff(const IndexBlock *b, const void *p) {
  return p == nullptr
             ? 0
             : static_cast<ArenaOffset>(static_cast<const unsigned char *>(p) -
                                        b->arena);
}
template <typename T>
inline T *arenaAt(IndexBlock *b, ArenaOffset off) {
  return reinterpret_cast<T *>(arenaPtr(b, off));
}

// ---- record layouts ---------------------------------------------------------------
// One table per record kind, then its getters and setters; no other code
// spells a field's offset.

// IxbTrieItem, 64 bytes: slot s (0..15) at 4 * s, a signed 32-bit value:
//   0 empty; > 0 ArenaOffset of an L1Item; < 0 ArenaOffset of the child node
//   with bit 31 (kTrieLink) set.
static_assert(sizeof(IxbTrieItem) == 4 * kTrieSlots, "trie nodes are 16 slots");
inline unsigned char *ixbSlotAt(IxbTrieItem *node, uint32_t s) {
  return node->bytes + 4 * s;
}
inline int32_t ixbSlotValue(const unsigned char *slot) {
  return static_cast<int32_t>(ld32(slot));
}
inline void ixbSetSlot(unsigned char *slot, uint32_t v) { st32(slot, v); }

// L1Item (key leaf), 8 bytes:
//   0  head    u32  ArenaOffset of the first L2Item of the key's list; 0 empty
//   4  keyOff  u32  ArenaOffset of the key's encoded bytes (length by type)
static_assert(sizeof(L1Item) == 8, "L1Item layout");
inline ArenaOffset L1head(const L1Item *l) { return ld32(l->bytes); }
inline ArenaOffset L1keyOff(const L1Item *l) { return ld32(l->bytes + 4); }
inline void L1setHead(L1Item *l, ArenaOffset v) { st32(l->bytes, v); }
inline void L1setKeyOff(L1Item *l, ArenaOffset v) { st32(l->bytes + 4, v); }

// L2Item (payload cell), 24 bytes:
//   0  next        u32  ArenaOffset of the next cell; 0 ends the list
//   4  readStamp   u64  number of the last reader the scan continuation
//                       handed the cell to; equal to creator at birth
//   12 creator     u64  number of the inserting transaction (0 for none),
//                       with kRetiredBit; or kNeverReadable
//   20 payloadOff  u32  ArenaOffset of the NUL-terminated payload
static_assert(sizeof(L2Item) == 24, "L2Item layout");
inline ArenaOffset L2next(const L2Item *c) { return ld32(c->bytes); }
inline TxNumber L2readStamp(const L2Item *c) { return ld64(c->bytes + 4); }
inline TxNumber L2creator(const L2Item *c) { return ld64(c->bytes + 12); }
inline ArenaOffset L2payloadOff(const L2Item *c) { return ld32(c->bytes + 20); }
inline void L2setNext(L2Item *c, ArenaOffset v) { st32(c->bytes, v); }
inline void L2setReadStamp(L2Item *c, TxNumber v) { st64(c->bytes + 4, v); }
inline void L2setCreator(L2Item *c, TxNumber v) { st64(c->bytes + 12, v); }
inline void L2setPayloadOff(L2Item *c, ArenaOffset v) { st32(c->bytes + 20, v); }

// TxEntry (an active transaction of the index), 20 bytes:
//   0  ops   8 bytes  address of the newest WriteOp of its log; 0 none
//   8  next  u32      ArenaOffset of the older entry; 0 ends the table.
//                     While free: the next free entry.
//   12 tid   u64      the transaction's number
static_assert(sizeof(TxEntry) == 20, "TxEntry layout");
inline WriteOp *TXops(const TxEntry *e) { return ldPtr<WriteOp>(e->bytes); }
inline ArenaOffset TXnext(const TxEntry *e) { return ld32(e->bytes + 8); }
inline TxNumber TXtid(const TxEntry *e) { return ld64(e->bytes + 12); }
inline void TXsetOps(TxEntry *e, const WriteOp *v) { stPtr(e->bytes, v); }
inline void TXsetNext(TxEntry *e, ArenaOffset v) { st32(e->bytes + 8, v); }
inline void TXsetTid(TxEntry *e, TxNumber v) { st64(e->bytes + 12, v); }

// WriteOp (write-log record; also the shape of a free 16-byte cell, whose
// first field links the freeCells chain), 16 bytes:
//   0  next     u32  ArenaOffset of the older op of the same log (or the
//                    next free cell); 0 ends the chain
//   4  kind     u32  OP_INSERT or OP_DELETE
//   8  keyOff   u32  ArenaOffset of the encoded key: the key bytes of the
//                    cell's leaf when the write was made
//   12 cellOff  u32  ArenaOffset of the L2Item the write listed or unlinked
static_assert(sizeof(WriteOp) == 16, "WriteOp layout");
inline ArenaOffset OPnext(const WriteOp *o) { return ld32(o->bytes); }
inline uint32_t OPkind(const WriteOp *o) { return ld32(o->bytes + 4); }
inline ArenaOffset OPkeyOff(const WriteOp *o) { return ld32(o->bytes + 8); }
inline ArenaOffset OPcellOff(const WriteOp *o) { return ld32(o->bytes + 12); }
inline void OPsetNext(WriteOp *o, ArenaOffset v) { st32(o->bytes, v); }
inline void OPsetKind(WriteOp *o, uint32_t v) { st32(o->bytes + 4, v); }
inline void OPsetKeyOff(WriteOp *o, ArenaOffset v) { st32(o->bytes + 8, v); }
inline void OPsetCellOff(WriteOp *o, ArenaOffset v) { st32(o->bytes + 12, v); }

// IxTxLink (bond from a transaction to an index; lies in that index's
// arena), 16 bytes:
//   0  next   8 bytes  address of the transaction's older link (or the next
//                      free link); 0 ends the chain
//   8  index  8 bytes  address of the IndexBlock
static_assert(sizeof(IxTxLink) == 16, "IxTxLink layout");
inline IxTxLink *LKnext(const IxTxLink *l) { return ldPtr<IxTxLink>(l->bytes); }
inline IndexBlock *LKindex(const IxTxLink *l) {
  return ldPtr<IndexBlock>(l->bytes + 8);
}
inline void LKsetNext(IxTxLink *l, const IxTxLink *v) { stPtr(l->bytes, v); }
inline void LKsetIndex(IxTxLink *l, const IndexBlock *v) {
  stPtr(l->bytes + 8, v);
}

// ---- bump allocation --------------------------------------------------------------

// REQUIRES: the lock; the caller has made sure that n bytes fit (see
// hasArenaRoom).
inline unsigned char *arenaBump(IndexBlock *b, uint64_t n) {
  VARNAK_DCHECK(b->arenaTop + n <= kArenaSize);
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

// Whether a compaction could give a call that finds no room the n bytes it
// needs, judged by the removed records it would give back; `trie`: they
// include trie nodes or a leaf, which must end within the trie's reach. A
// call that would be refused anyway does not compact: it leaves the index
// as it was.
inline bool canCompactionMakeRoom(const IndexBlock *b, uint64_t n, bool trie) {
  if (b->txHead != nullptr) return false;  // compaction waits for none
  const uint64_t garbage = b->garbageBytes < b->arenaTop ? b->garbageBytes : b->arenaTop;
  return b->arenaTop - garbage + n <= (trie ? kTrieReach : kArenaSize);
}

// ---- free lists (all last in, first out) ---------------------------------------

// Bytes a take from each list would bump-allocate: 0 when the list has one.
inline uint32_t cellTakeCost(const IndexBlock *b) {
  return b->freeCells ? 0 : sizeof(WriteOp);
}
inline uint32_t txEntryTakeCost(const IndexBlock *b) {
  return b->freeTxEntries ? 0 : sizeof(TxEntry);
}
inline uint32_t linkTakeCost(const IndexBlock *b) {
  return b->freeLinks ? 0 : sizeof(IxTxLink);
}

// A 16-byte cell for a WriteOp; the caller fills all four fields.
inline WriteOp *takeWriteOpCell(IndexBlock *b) {
  if (b->freeCells != 0) {
    WriteOp *op = arenaAt<WriteOp>(b, b->freeCells);
    b->freeCells = OPnext(op);
    b->statFreeListBytes -= sizeof(WriteOp);
    return op;
  }
  return reinterpret_cast<WriteOp *>(arenaBump(b, sizeof(WriteOp)));
}

// Gives a whole log back in one splice: the log's `next` chain is already a
// free chain, so only its oldest op is relinked. `newest` may be null.
inline void giveBackWriteOps(IndexBlock *b, WriteOp *newest) {
  if (newest == nullptr) return;
  WriteOp *oldest = newest;
  b->statFreeListBytes += sizeof(WriteOp);
  while (OPnext(oldest) != 0) {
    oldest = arenaAt<WriteOp>(b, OPnext(oldest));
    b->statFreeListBytes += sizeof(WriteOp);
  }
  OPsetNext(oldest, b->freeCells);
  b->freeCells = arenaOff(b, newest);
}

inline TxEntry *takeTxEntry(IndexBlock *b) {
  if (b->freeTxEntries == nullptr)
    return reinterpret_cast<TxEntry *>(arenaBump(b, sizeof(TxEntry)));
  TxEntry *e = b->freeTxEntries;
  b->freeTxEntries = arenaAt<TxEntry>(b, TXnext(e));
  b->statFreeListBytes -= sizeof(TxEntry);
  return e;
}
inline void giveBackTxEntry(IndexBlock *b, TxEntry *e) {
  TXsetNext(e, arenaOff(b, b->freeTxEntries));
  b->freeTxEntries = e;
  b->statFreeListBytes += sizeof(TxEntry);
}

inline IxTxLink *takeIxTxLink(IndexBlock *b) {
  if (b->freeLinks == nullptr)
    return reinterpret_cast<IxTxLink *>(arenaBump(b, sizeof(IxTxLink)));
  IxTxLink *l = b->freeLinks;
  b->freeLinks = LKnext(l);
  b->statFreeListBytes -= sizeof(IxTxLink);
  return l;
}
inline void giveBackIxTxLink(IndexBlock *b, IxTxLink *l) {
  LKsetNext(l, b->freeLinks);
  b->freeLinks = l;
  b->statFreeListBytes += sizeof(IxTxLink);
}

// ---- block life -----------------------------------------------------------------

// One anonymous, lazily backed mapping per index, zero-filled, with the
// slack of invariant 5 behind it; null when the address space cannot be
// reserved. The caller lays out the new block's state (IXServer.cpp).
IndexBlock *allocIndexBlock(void);
void releaseIndexBlock(IndexBlock *b);

// Rebuilds the arena with only what is still needed, laid out in key order,
// and gives the rest back (IndexStore.cpp). No transaction, handle or caller
// can tell, except that a scan cursor resting on a removed payload goes on
// at the next listed one. False, with nothing changed, when a transaction is
// registered, the image cannot be mapped, or the trie would not fit its
// reach. REQUIRES: the lock.
bool compactIndexBlock(IndexBlock *b);

extern "C" {
// Plain forms of two bump allocations; nothing in the library calls them.
L2Item *createL2Item3(IndexBlock *b);
L1Item *createL1Item3(unsigned char *keyCopy, uint8_t unused, IndexBlock *b);
}

#endif  // VARNAK_INDEX_STORE_H
