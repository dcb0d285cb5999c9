// SPDX-License-Identifier: MIT
// IndexStore.h - the index block: header, arena, bump offset, free lists,
// and the byte layout of every record kept in an arena.
//
// Every index lives in an IndexBlock: a header (a slot of a shared mapping)
// and an arena in which all of the index's records are stored. The arena is
// address space taken from the arena space (IndexStore.cpp): it starts at
// kFirstArenaBytes and doubles as the index grows, up to kArenaSize (4 GiB).
// Small arenas are slots of shared mappings, so that a host with many small
// indexes pays few mappings; large ones have a mapping each. Everything is
// reserved with MAP_NORESERVE and backed lazily: a new index touches one or
// two pages of its arena.
//
// Records in the arena refer to each other by ArenaOffset, a u32 offset from
// the arena's first byte; 0 means none and the byte at offset 0 is never
// handed out. Records are packed with no alignment, so every multi-byte
// field is read and written through memcpy (ld32/st32, ld64/st64), in native
// byte order. The layout of each record kind is told once, in the "record
// layouts" section below, next to the only getters and setters that touch
// its bytes.
//
//   arena offset   contents of a new block
//   0              never used (offset 0 means none)
//   1 .. 3200      200 free 16-byte records on the 16-byte class's list,
//                  chained 1 -> 17 -> ... -> 3185 -> 0
//   3201 .. 3264   the root trie node (64 zero bytes)
//   3265           arenaTop
//
// Space comes back in place. Every record is taken from a free list of its
// index when one holds a record of its kind and size, else bump-allocated,
// and goes back to that list once nothing can reach it:
//
//   record        size             pool             back when
//   IxbTrieItem   64               trie: nodes      an unhook leaves it empty or
//                                                   with one leaf (not the root)
//   L1Item        16               trie: leaves     its list is empty and no
//                                                   write-log record names it
//   L2Item        26 + len + 1     records          unlisted, held by no removal
//                                                   log, its creator not
//                                                   registered, and no cursor
//                                                   can reach it (limbo)
//   WriteOp       16               records          its transaction ends here
//   TxEntry       20               records          its transaction ends here
//   key copy      4/8/strlen+1     records          with its leaf
//
// The record pool has size classes of 4 bytes (kRecordClasses); the trie
// pool keeps nodes and leaves apart from everything else because they must
// lie below kTrieReach. Only compactIndex copies a whole index.
//
// Invariants:
//   1. A record is on at most one free list or in the limbo, and then no
//      list, trie slot, log, handle or other record refers to it, but for
//      the `next` of unlisted cells in the limbo (kept for cursors).
//      Records below arenaTop are in use, on a free list, or in the limbo.
//   2. freeBytes is the sum of the sizes of the records on the free lists.
//   3. Trie nodes and L1Items lie entirely below kTrieReach (trie slots hold
//      31-bit offsets); every record lies entirely below kArenaSize.
//   4. A record is reused only in a section that made writeSeq odd, so a
//      read without the lock that overlapped the reuse fails its check.
//      More widely, nothing a read without the lock reads changes but in a
//      section that made writeSeq odd first (lockIndex or startWrites).
//   5. The mapping reaches kKeyReadSlack bytes past the end of the arena
//      (arenaCap), so that a key comparison that reads up to a full string
//      key's length from any key's first byte never leaves the mapping,
//      wherever in the arena the key lies (IX_Byte.cpp compares keys with
//      memcmp).
//   6. Every record lies below arenaTop, and arenaTop <= arenaCap. The arena
//      moves (growArena, or a compaction that shrinks it) only in a section
//      that made writeSeq odd, and only once no lock-free get can still read
//      the arena it leaves.
//
// Concurrency: `lock` guards every field and the whole arena. All functions
// here REQUIRE the lock held (checked in debug builds where it matters),
// except during construction in create(), before the block is visible to
// anyone. The one reader without the lock is the lock-free read (of get, and
// of a getNext that steps to the next key), which validates what it read
// against writeSeq (see "reads that race with a
// writer").
#ifndef VARNAK_INDEX_STORE_H
#define VARNAK_INDEX_STORE_H

#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "Hooks.h"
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

// Largest size of an arena, and the reach of a trie slot (31-bit offsets).
constexpr uint64_t kArenaSize = uint64_t{1} << VARNAK_ARENA_BITS;
constexpr uint64_t kTrieReach = kArenaSize / 2;
// Size of a new index's arena (or kArenaSize, if that is smaller). A new
// index uses about 4 KiB; the arena doubles from here as it fills.
constexpr uint64_t kFirstArenaBytes =
    kArenaSize < (uint64_t{256} << 10) ? kArenaSize : (uint64_t{256} << 10);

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
// An encoded key of len bytes: integer keys (every key of an integer index)
// move at their fixed size, inline, instead of through a call.
inline void copyKeyBytes(unsigned char *to, const unsigned char *from, uint32_t len) {
  switch (len) {
    case 8:
      memcpy(to, from, 8);
      return;
    case 4:
      memcpy(to, from, 4);
      return;
    default:
      memcpy(to, from, len);
  }
}
// n bytes, exactly: up to 32 of them inline, with two moves of the widest
// size that fits that overlap in the middle (a payload of a few dozen
// characters, where a call into libc's memcpy costs more than the copy).
inline void copySmallBytes(void *to, const void *from, uint32_t n) {
  unsigned char *d = static_cast<unsigned char *>(to);
  const unsigned char *s = static_cast<const unsigned char *>(from);
  unsigned char head[16], tail[16];
  if (n > 32) {
    memcpy(d, s, n);
  } else if (n >= 16) {
    memcpy(head, s, 16);
    memcpy(tail, s + n - 16, 16);
    memcpy(d, head, 16);
    memcpy(d + n - 16, tail, 16);
  } else if (n >= 8) {
    memcpy(head, s, 8);
    memcpy(tail, s + n - 8, 8);
    memcpy(d, head, 8);
    memcpy(d + n - 8, tail, 8);
  } else if (n >= 4) {
    memcpy(head, s, 4);
    memcpy(tail, s + n - 4, 4);
    memcpy(d, head, 4);
    memcpy(d + n - 4, tail, 4);
  } else {
    for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
  }
}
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
  VARNAK_HOOK_VALUE(kHookPeekValue, v);  // a test may tear it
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

// The arena as a read without the lock sees it: one base, and bounds that
// base's mapping covers (invariant 6). Its size is read first (acquire,
// against growArena's release), so a base read after it is at least as
// large; an arena it left stays mapped until the read is over. Offsets are
// checked against `records` (every record) and `trie` (nodes and leaves).
struct ArenaView {
  const unsigned char *base;
  uint64_t records;
  uint64_t trie;
  template <typename T>
  T *at(ArenaOffset off) const {
    return reinterpret_cast<T *>(const_cast<unsigned char *>(base) + off);
  }
  uint64_t offsetOf(const void *p) const {
    // A torn pointer gives a wild value, which the bounds check refuses.
    return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base);
  }
};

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
// A cell with its payload: the cell's line and the next, which the payload
// reaches when the cell crosses a line (every cell of up to 37 characters
// lies within the two).
inline void prefetchCell(const unsigned char *cell) {
  prefetchLine(cell);
  prefetchLine(cell + 64);
}

// ---- arena records ----------------------------------------------------------
// Byte images of the records; their fields are reached only through the
// accessors of the "record layouts" section.
struct IxbTrieItem {
  unsigned char bytes[64];
};
struct L1Item {
  unsigned char bytes[16];
};
// The fixed part of a cell; its payload follows it in the same record.
struct L2Item {
  unsigned char bytes[26];
};
struct TxEntry {
  unsigned char bytes[20];
};
struct WriteOp {
  unsigned char bytes[16];
};
struct IndexBlock;
// A transaction's bond to an index it is registered with (in its
// TxnHandle).
struct IxTxLink {
  IndexBlock *index;
};

enum { OP_INSERT = 0, OP_DELETE = 1 };

// Transaction numbers are 64-bit and drawn from one increasing sequence
// that starts at 1 and ends below the top bit (TXManager.h): once it is
// drawn to its end, beginTransaction refuses, so numbers never wrap and no
// two transactions share one. 0 stands for "no transaction".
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

// The 16-byte records a new block starts with on its free list, and the
// first byte behind them.
constexpr uint32_t kFreeCellCount = 200;
constexpr uint32_t kFreeCellsEnd = 1 + sizeof(WriteOp) * kFreeCellCount;

// Size classes of the record pool: class c holds records of 4 * (c + 1)
// bytes, up to a cell with a payload of VARNAK_MAX_PAYLOAD characters.
// Records are unaligned (all access is through memcpy), so the quantum is
// only a trade between rounding loss (at most 3 bytes a record) and the
// number of lists a freed record can serve.
constexpr uint32_t kRecordQuantum = 4;
constexpr uint32_t kLargestRecord = 26 + VARNAK_MAX_PAYLOAD + 1;
constexpr uint32_t kRecordClasses =
    (kLargestRecord + kRecordQuantum - 1) / kRecordQuantum;
// A record of 0 bytes (the key copy of the zero-length key) takes the
// smallest class.
inline uint32_t recordClass(uint32_t bytes) {
  return bytes == 0 ? 0 : (bytes + kRecordQuantum - 1) / kRecordQuantum - 1;
}
inline uint32_t classBytes(uint32_t cls) { return kRecordQuantum * (cls + 1); }

struct IndexBlock {
  TxEntry *txHead;        // newest active transaction; null when none
  IxbTrieItem *root;      // root trie node; moved by a compaction only
  L1Item *zeroKeyItem;    // leaf of the zero-length key; null when none
  // The arena (invariant 6). Changed only by growArena, which stores it
  // before arenaCap (release): a lock-free get that reads arenaCap first
  // (acquire) reads an arena at least that large.
  unsigned char *arena;
  int32_t keyType;        // as given to create(); never validated. Constant.
  char name[24];          // NUL-terminated; changed only by a registry rename
  // The lines of the header are laid out by who writes them: the first
  // (above) is constant between compactions and read by every call; the
  // lock's line is written by every locker; the bookkeeping line by writers
  // now and then and read by every read; writeSeq's by every writing
  // section and read twice by every lock-free get. Sharing a line with the
  // lock would make each lock-free get miss whenever another thread locks.
  alignas(64) pthread_mutex_t lock;  // guards everything else. Constant.
  // The thread holding `lock`, or none.
  std::atomic<pthread_t> lockOwner;
  // Whether the locked section made writeSeq odd (lockIndex, startWrites).
  // Written and read by the lock's holder only.
  bool sectionWrites;
  // The smallest and largest numbers of the transactions registered in
  // txHead's table (kNoActive and 0 when it is empty), so that a cell whose
  // creator lies outside them is known committed without a walk of the
  // table.
  alignas(64) TxNumber oldestActive;
  TxNumber newestActive;
  uint64_t arenaCap;  // bytes of the arena; a power of two (see arena)
  // Bumped by every change to which slot refers to which leaf (a leaf hooked
  // or unhooked, a split, a compaction): a scan trusts the leaves it listed
  // ahead of it only while this is unchanged.
  uint64_t trieGen;
  // Bumped whenever a trie node goes back to the pool: a handle's scan path
  // recorded at another value may name a node that is gone.
  uint64_t nodeGen;
  // The packed leaves, which the last compaction laid out one after another
  // in key order, each small node that holds only leaves right in front of
  // them: [packedLeaves, packedLeavesEnd), arena offsets (both 0, and
  // packedGen 2^64 - 1, before the first compaction). While trieGen is
  // still packedGen, the value that compaction left, no leaf has been
  // hooked or unhooked since (leaves move only in a compaction), so these
  // are every leaf of the index, and the leaf behind a key's (past a small
  // node where the key's leaf says kLeafBeforeNode) is that key's
  // successor: a scan steps through them without the trie.
  ArenaOffset packedLeaves;
  ArenaOffset packedLeavesEnd;
  uint64_t packedGen;
  // Odd while a locked section writes (from lockIndex, or from the
  // section's startWrites, to unlockIndex), even otherwise; it grows by two
  // with each section that wrote.
  // The lock-free get keeps what it read only if this was even and is
  // unchanged (see "reads that race with a writer").
  alignas(64) std::atomic<uint64_t> writeSeq;
  // Set once, by drop, in a section that writes (so a lock-free get that
  // read 0 and validated its read ran before the drop). From then on every
  // call on a handle of the index answers IX_NO_INDEX, and the block lives
  // on until its last handle closes (`refs`).
  std::atomic<uint32_t> dropped;
  alignas(64) uint64_t arenaTop;  // first arena byte never handed out
  // Bytes a call could not have because the arena was too small for them
  // where it could not grow it (a long list's ordered index, built in the
  // middle of an insertion): the next call that checks its room grows the
  // arena for them first. 0 when none.
  uint64_t arenaWanted;
  // Bookkeeping of this library, behind the block proper, written by the
  // writers only:
  // The free lists (all last in, first out), each chained through the first
  // four bytes of its records, with their lengths.
  ArenaOffset freeRecords[kRecordClasses];
  uint32_t freeRecordCount[kRecordClasses];
  ArenaOffset freeNodes;       // full nodes
  uint32_t freeNodeCount;
  ArenaOffset freeSmallNodes;  // small nodes
  uint32_t freeSmallNodeCount;
  ArenaOffset freeLeaves;
  uint32_t freeLeafCount;
  uint64_t freeBytes;     // invariant 2
  // Cells that would be free but for a cursor that may still reach them,
  // chained through their seq field (see L2List.h, "the limbo"), and how
  // many the last sweep kept.
  ArenaOffset limboHead;
  uint32_t limboCount;
  uint32_t limboKept;
  uint64_t limboBytes;    // the class bytes of the cells in the limbo
  // The handles open on this index, so that a compaction and the limbo's
  // sweep can see their cursors; changed by openIndex, closeIndex and drop.
  IndexHandle *openHandles;
  uint32_t openHandleCount;
  // Who keeps the block mapped: the registry while the index is filed, each
  // open handle, and a compactIndex or indexStats call between its lookup
  // and its end. The last to let go releases it (unrefIndexBlock), so that
  // no call on a handle, before, during or after a drop, touches released
  // memory.
  std::atomic<uint32_t> refs;
  // Every mapped block, filed or dropped, is on one list (guarded by its own
  // lock, IndexStore.cpp), so that fork can lock them all.
  IndexBlock *liveNext;
  IndexBlock *livePrev;
  // ---- statistics (indexStats): counts kept by the writes -----------------
  // Each is changed next to the change it counts, so that indexStats reads
  // them in O(1):
  //   statKeys, and the key part of statListedBytes: a list that turns
  //     non-empty or empty (L2List.cpp; a leaf a log keeps with an empty
  //     list is no key to a caller);
  //   statPayloads, and the payload part of statListedBytes: listing a cell
  //     (insertL2Item, L2RelinkCell) and unlinking one (L2List.cpp);
  //   statTransactions: registerTx and removeTX (TXManager.cpp).
  // A compaction keeps what is listed, so it changes none of them.
  uint64_t statKeys;           // keys with a listed payload
  uint64_t statPayloads;       // listed cells
  uint64_t statListedBytes;    // their payloads (with NUL) and their keys' copies
  uint64_t statTransactions;   // entries in txHead's table
};

// The bytes of a leaf's key copy: 4 or 8 for an integer key, characters and
// NUL for a string, none for the zero-length key.
inline uint32_t storedKeyBytes(const IndexBlock *b, ArenaOffset keyOff) {
  if (keyOff == 0) return 0;
  switch (keyKindOf(b->keyType)) {
    case KeyKind::kInt32:
      return 4;
    case KeyKind::kInt64:
      return 8;
    case KeyKind::kString:
      return static_cast<uint32_t>(
                 strnlen(reinterpret_cast<const char *>(b->arena + keyOff), kMaxKeyBytes - 1)) +
             1;
    case KeyKind::kNone:
      return 0;
  }
  return 0;
}

// ---- caller handles (opaque in varnak.h) ------------------------------------

// A position in an index's trie: the node and slot at each level down to a
// leaf's slot. It stays safe to revisit without the lock held in between
// while the index's nodeGen is unchanged (no node went back to the pool);
// only the leaves around it may have changed.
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
// The ring is filled again while kRingLow of its leaves are still ahead of
// the scan, which keeps them (their leaves have arrived, their cells are on
// their way): the records of the keys right after a filling are then
// fetched as early as those of any other key. A filling comes when
// kRingLow - 1 are left, so each lists kScanRing - kRingLow + 1 (the first
// of a ring, kScanRing - kRingLow).
constexpr uint32_t kScanRing = 20;
constexpr uint32_t kRingLow = 4;
// What every step reads and writes comes first, the two cursors, which
// only a search and a filling use, last.
struct ScanPath {
  // The leaf of the key the scan rests on, as the trie held it at
  // generation restGen (a leaf stays its key's while that is unchanged);
  // 0 when the scan rests on none. Set by every step that returns a leaf.
  ArenaOffset restLeaf;
  uint64_t restGen;
  // The leaves that follow the one the scan rests on, in key order, as the
  // trie held them at generation ringGen: ring[ringNext..ringEnd). `ahead`
  // rests on the slot of the last one; ringEnded: no leaf follows it. Fewer
  // than kRingLow left and not ended: the ring is due to be filled.
  uint8_t ringArmed;
  uint8_t ringEnded;
  uint8_t hereValid;
  uint32_t ringNext;
  uint32_t ringEnd;
  uint64_t ringGen;
  uint64_t hereNodeGen;  // the index's nodeGen when `here` was recorded
  ArenaOffset ring[kScanRing];
  TrieCursor here;
  TrieCursor ahead;
};

// Values of IndexHandle.scanState. Together with keyLen they make the three
// states of a scan (see ScanPhase in IXServer.cpp).
enum : uint32_t { kScanSettled = 0, kScanMissed = 1 };

// What a get or a scan step reads and writes lies in the first lines (the
// start of the key, the scan path's own first fields); the path's cursors,
// which only a search and a filling use, and the list of open handles last.
struct IndexHandle {
  IndexBlock *index;
  L2Item *cursor;               // next payload cell a scan examines, or null
  // The transaction whose get or getNext set the scan position last
  // (kNoTransaction: a call without one). A transaction's first getNext on
  // the index keeps a position its own get set, and starts over otherwise.
  TxNumber positionTxn;
  // 1 while a lock-free read on this handle may still change its cursor and
  // path; a compaction, which moves them, and the limbo's sweep, which reads
  // them, wait for 0.
  // Accessed with __atomic operations only (a plain field, so that a
  // handle can be copied, as tests do to compare positions).
  uint32_t peeking;
  uint32_t scanState;           // kScanMissed after a get that found nothing
  uint8_t keyLen;               // 0: no current key
  unsigned char keyBuf[kMaxKeyBytes + 1];  // encoded current key
  ScanPath path;                // private to IX_Byte
  // The index's list of open handles (guarded by its lock). An open handle
  // holds one of the block's refs, so the block outlives a drop.
  IndexHandle *prevOpen;
  IndexHandle *nextOpen;
};

// The indexes a transaction is registered with are listed in its handle,
// not in the indexes' arenas: an arena may move while the transaction's
// thread walks the list, which it does without the indexes' locks.
constexpr uint32_t kInlineTxLinks = 4;
struct TxnHandle {
  // The indexes this transaction is registered with, oldest first:
  // links[0..linkCount), in inlineLinks or, past kInlineTxLinks, in a heap
  // array of linkCap entries; null (and linkCap 0) until the first
  // registration. Changed only by the thread using the handle.
  IxTxLink *links = nullptr;
  uint32_t linkCount = 0;
  uint32_t linkCap = 0;
  IxTxLink inlineLinks[kInlineTxLinks] = {};
  TxNumber tid = kNoTransaction;  // transaction number, never 0 once begun
  // 1 while a call uses the handle (set and cleared by one atomic exchange
  // and store around the call), so that a second call overlapping it is
  // refused instead of losing a registration. __atomic operations only.
  uint32_t inUse = 0;
};

// ---- the index lock -------------------------------------------------------------
// The spin below lasts 2 << VARNAK_LOCK_SPIN_ROUNDS pauses (a build may set
// another number to measure).
#ifndef VARNAK_LOCK_SPIN_ROUNDS
#define VARNAK_LOCK_SPIN_ROUNDS 9
#endif

// The critical sections under an index lock are short (a trie walk and a
// list probe), far shorter than putting a thread to sleep and waking it:
// a waiter that blocks at once makes the holders queue behind sleepers and
// the lock convoys. So a waiter first spins, and only then blocks. It
// spins for about as long as a sleep and a wake-up take on a virtual
// machine (some tens of microseconds), watching lockOwner (the holder's own
// line, read without writing it) and trying the lock only when it looks
// free: a holder that runs section after section frees it only for a
// moment. Measured beside a churning writer and a reader, a spin of about
// 2 microseconds on trylock put the writers' 99.9th percentile at 20-60
// microseconds; this one puts it at 5-11.
// The mutex keeps its default attributes.
//
// A section that writes makes writeSeq odd from before its first change to
// its end: the fence after the odd value keeps the section's writes behind
// it, the release store of the even value keeps them ahead of it. The odd
// value is a seq_cst operation because a compaction's wait for the handles
// (Compaction.cpp) pairs with the lock-free get's seq_cst flag.
//
// A section may read first and make writeSeq odd only at its first change
// (LockFor::kWritingLater, then startWrites): insertions and removals spend
// most of their section finding their key, and a lock-free get that runs
// meanwhile reads an index that nobody is changing, so it may keep what it
// read. Beside a writer that locks section after section, a get otherwise
// rarely finds writeSeq even for as long as its read takes. What such a
// section does before startWrites is read: it changes nothing a lock-free
// get reads (the trie, leaves, cells, key copies, the arena, the
// transaction table, `dropped`), nor anything a compaction moves.
enum class LockFor {
  kWriting,      // writeSeq odd for the whole section
  kWritingLater, // reads first; writeSeq odd from startWrites on
  kReadingOnly,  // writes read stamps at most, which the lock-free reads
                 // never read
};
constexpr uint32_t kLockSpinRounds = VARNAK_LOCK_SPIN_ROUNDS;
// REQUIRES: the lock.
inline void startWrites(IndexBlock *b) {
  if (b->sectionWrites) return;
  b->sectionWrites = true;
  b->writeSeq.fetch_add(1, std::memory_order_seq_cst);
  seqFenceRelease();
}
inline void lockIndex(IndexBlock *b, LockFor use = LockFor::kWriting) {
  if (pthread_mutex_trylock(&b->lock) != 0) {
    // Spin on the owner field, not on trylock: a holder releases the lock
    // for a short moment between two sections, and a waiter that looks
    // often, without writing the line, takes it then.
    bool locked = false;
    for (uint32_t i = 0; i < (2u << kLockSpinRounds) && !locked; ++i) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
      if (pthread_equal(b->lockOwner.load(std::memory_order_relaxed), pthread_t{}))
        locked = pthread_mutex_trylock(&b->lock) == 0;
    }
    if (!locked) pthread_mutex_lock(&b->lock);
  }
  b->lockOwner.store(pthread_self(), std::memory_order_relaxed);
  b->sectionWrites = false;
  if (use == LockFor::kWriting) startWrites(b);
}
inline void unlockIndex(IndexBlock *b) {
  if (b->sectionWrites) {
    b->sectionWrites = false;
    b->writeSeq.store(b->writeSeq.load(std::memory_order_relaxed) + 1,
                      std::memory_order_release);
  }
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
// Whether the section may change what a lock-free get reads: what the
// changes check in debug builds.
inline bool isWriting(const IndexBlock *b) {
  return (b->writeSeq.load(std::memory_order_relaxed) & 1) != 0;
}

class IndexLock {
 public:
  explicit IndexLock(IndexBlock *b, LockFor use = LockFor::kWriting) : b_(b) {
    lockIndex(b_, use);
  }
  ~IndexLock() { unlockIndex(b_); }
  IndexLock(const IndexLock &) = delete;
  IndexLock &operator=(const IndexLock &) = delete;

 private:
  IndexBlock *b_;
};

// Waits until no lock-free read on a handle of b is between the check of
// what it read and its change of the handle (its `peeking` flag): what a
// compaction, which moves the handles' cursors, and the limbo's sweep, which
// reads them, must wait for. The section's odd writeSeq and the flag are
// both seq_cst, so a get that this wait misses sees the write running and
// leaves its handle alone.
// REQUIRES: the lock, in a section that made writeSeq odd.
inline void waitForPeekingHandles(IndexBlock *b) {
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen)
    while (__atomic_load_n(&h->peeking, __ATOMIC_SEQ_CST) != 0) {  // safety: waits-for-peeking
      VARNAK_HOOK(kHookWaitsForPeek);
      sched_yield();
    }
}

// waitForPeekingHandles for a moment only: whether no lock-free read is
// past its check on a handle of b within about a microsecond per handle
// still peeking (a read takes about that long when its thread runs).
// REQUIRES: the lock, in a section that made writeSeq odd.
constexpr uint32_t kBriefPeekPauses = 64;
inline bool waitForPeekingHandlesBriefly(IndexBlock *b) {
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen)
    for (uint32_t i = 0; __atomic_load_n(&h->peeking, __ATOMIC_SEQ_CST) != 0; ++i) {
      if (i == kBriefPeekPauses) return false;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
  return true;
}

// ---- offsets ------------------------------------------------------------------

// See ArenaView. For the lock-free reads only; locked code uses b->arena.
inline ArenaView peekArenaView(const IndexBlock *b) {
  ArenaView v;
  v.records = __atomic_load_n(&b->arenaCap, __ATOMIC_ACQUIRE);
  v.base = __atomic_load_n(&b->arena, __ATOMIC_RELAXED);
  v.trie = v.records < kTrieReach ? v.records : kTrieReach;
  return v;
}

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

// Trie nodes come in two kinds. Most nodes of a trie of many keys hold two
// to four entries (80% of the nodes of 10^6 random int64 keys), so a node
// holds its entries in a small node until a fifth comes, and moves into a
// full one then. The reference to a node tells its kind: a NodeRef is the
// node's ArenaOffset with kSmallNode set for a small node, a link slot holds
// kTrieLink | NodeRef, and the scan cursors keep NodeRefs. Bit 1 of a
// record's offset is always 0, since every offset handed out is 1 modulo 4:
// the arena hands out multiples of 4 bytes from kFreeCellsEnd, and a
// compaction lays its regions out the same way (arenaBump checks it in debug
// builds). The root is always a full node.
//
// IxbTrieItem (full node), 64 bytes: slot s (0..15) at 4 * s, a signed
// 32-bit value: 0 empty; > 0 ArenaOffset of an L1Item; < 0 a link, kTrieLink
// | the child's NodeRef.
//
// Small node, 20 bytes:
//   0  map      u32  bit s set for each nibble s that has an entry: at most
//                    kSmallSlots bits; bits 16..31 are 0
//   4  entries  kSmallSlots x i32: the slot values of the map's nibbles in
//                    ascending order, none of them 0; those past the map's
//                    count are 0
// An entry that empties leaves the node (the entries behind it move up), so
// a node's map is exactly its non-empty slots in both kinds.
static_assert(sizeof(IxbTrieItem) == 4 * kTrieSlots, "trie nodes are 16 slots");
using NodeRef = uint32_t;
constexpr uint32_t kSmallNode = 2;
constexpr uint32_t kSmallSlots = 4;
constexpr uint32_t kSmallNodeBytes = 4 + 4 * kSmallSlots;
static_assert(kFreeCellsEnd % 4 == 1, "records lie at offsets of 1 modulo 4");
// Set bits of a node's map (x < 2^16). The x86-64 baseline has no popcnt
// instruction, and __builtin_popcount becomes a call into libgcc there; a
// walk or a scan counts a map at every small node it passes.
inline uint32_t popcount16(uint32_t x) {
#if defined(__POPCNT__) || !defined(__x86_64__)
  return static_cast<uint32_t>(__builtin_popcount(x));
#else
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
#endif
}
inline unsigned char *ixbSlotAt(IxbTrieItem *node, uint32_t s) {
  return node->bytes + 4 * s;
}
inline int32_t ixbSlotValue(const unsigned char *slot) {
  return static_cast<int32_t>(ld32(slot));
}
inline void ixbSetSlot(unsigned char *slot, uint32_t v) { st32(slot, v); }

// A node of either kind, as the trie code handles it.
struct TrieNode {
  unsigned char *bytes;
  bool small;
};
inline NodeRef ixbLinkRef(int32_t link) { return static_cast<uint32_t>(link) & ~kTrieLink; }
inline TrieNode ixbNodeAt(unsigned char *arena, NodeRef r) {
  return {arena + (r & ~kSmallNode), (r & kSmallNode) != 0};
}
inline TrieNode ixbFullNode(IxbTrieItem *n) { return {n->bytes, false}; }
inline NodeRef ixbNodeRef(const unsigned char *arena, TrieNode n) {
  return static_cast<NodeRef>(n.bytes - arena) | (n.small ? kSmallNode : 0);
}
inline uint32_t ixbNodeBytes(bool small) {
  return small ? kSmallNodeBytes : static_cast<uint32_t>(sizeof(IxbTrieItem));
}
inline uint32_t ixbSmallMap(TrieNode n) { return ld32(n.bytes); }
// Which of the small node's entries is nibble s's: the map's bits below s.
inline uint32_t ixbSmallIndex(uint32_t map, uint32_t s) {
  return popcount16(map & ((1u << s) - 1));
}
// Nibble s's slot, or null when a small node has no entry for it.
inline unsigned char *ixbNodeSlot(TrieNode n, uint32_t s) {
  if (!n.small) return n.bytes + 4 * s;
  const uint32_t map = ixbSmallMap(n);
  if ((map & (1u << s)) == 0) return nullptr;
  return n.bytes + 4 + 4 * ixbSmallIndex(map, s);
}
inline int32_t ixbNodeValue(TrieNode n, uint32_t s) {
  const unsigned char *slot = ixbNodeSlot(n, s);
  return slot ? ixbSlotValue(slot) : 0;
}
// Gives nibble s the slot value v (0 empties it). A small node must have
// room for a new entry: the insertion moves it into a full node first
// (ixbPlanInsert's `grow`).
inline void ixbNodeSet(TrieNode n, uint32_t s, uint32_t v) {
  if (!n.small) {
    st32(n.bytes + 4 * s, v);
    return;
  }
  const uint32_t map = ixbSmallMap(n);
  const uint32_t count = popcount16(map);
  const uint32_t i = ixbSmallIndex(map, s);
  unsigned char *e = n.bytes + 4;
  if (map & (1u << s)) {
    if (v != 0) {
      st32(e + 4 * i, v);
      return;
    }
    memmove(e + 4 * i, e + 4 * (i + 1), 4 * (count - 1 - i));
    st32(e + 4 * (count - 1), 0);
    st32(n.bytes, map & ~(1u << s));
    return;
  }
  if (v == 0) return;
  VARNAK_DCHECK(count < kSmallSlots);
  if (count >= kSmallSlots) return;  // never past the node's record
  memmove(e + 4 * (i + 1), e + 4 * i, 4 * (count - i));
  st32(e + 4 * i, v);
  st32(n.bytes, map | (1u << s));
}

// L1Item (key leaf), 16 bytes:
//   0  head     u32  ArenaOffset of the first L2Item of the key's list; 0 empty
//   4  keyOff   u32  ArenaOffset of the key's encoded bytes (length by type);
//                    0 for the zero-length key (arena byte 0, always 0)
//   8  seqNext  u32  the seq the next cell appended to the list gets; for a
//                    long list, the ArenaOffset of its ordered index, which
//                    holds the seq instead (L2List.cpp)
//   12 pins     u32  bits 0..29: write-log records of registered
//                    transactions naming this leaf (each a 16-byte record of
//                    an arena of at most 2^32 bytes, so fewer than 2^28);
//                    while > 0 the leaf stays in the trie, with an empty list
//                    if need be. Bit 30 (kLeafBeforeNode): a compaction laid
//                    a small node out right behind this leaf among the
//                    packed leaves (Compaction.h); read only while the trie
//                    is as that compaction left it. Bit 31 (kLeafLongList):
//                    seqNext names the list's ordered index.
static_assert(sizeof(L1Item) == 16, "L1Item layout");
constexpr uint32_t kLeafLongList = 0x80000000u;
constexpr uint32_t kLeafBeforeNode = 0x40000000u;
constexpr uint32_t kLeafPinBits = ~(kLeafLongList | kLeafBeforeNode);
inline ArenaOffset L1head(const L1Item *l) { return ld32(l->bytes); }
inline ArenaOffset L1keyOff(const L1Item *l) { return ld32(l->bytes + 4); }
inline uint32_t L1seqNext(const L1Item *l) { return ld32(l->bytes + 8); }
inline uint32_t L1pins(const L1Item *l) { return ld32(l->bytes + 12) & kLeafPinBits; }
inline bool L1isLongList(const L1Item *l) { return (ld32(l->bytes + 12) & kLeafLongList) != 0; }
inline bool L1isBeforeNode(const L1Item *l) { return (ld32(l->bytes + 12) & kLeafBeforeNode) != 0; }
inline void L1setHead(L1Item *l, ArenaOffset v) { st32(l->bytes, v); }
inline void L1setKeyOff(L1Item *l, ArenaOffset v) { st32(l->bytes + 4, v); }
inline void L1setSeqNext(L1Item *l, uint32_t v) { st32(l->bytes + 8, v); }
inline void L1setPins(L1Item *l, uint32_t v) {
  VARNAK_DCHECK(v <= kLeafPinBits);
  st32(l->bytes + 12, (ld32(l->bytes + 12) & ~kLeafPinBits) | v);
}
inline void L1setLongList(L1Item *l, bool on) {
  st32(l->bytes + 12, (ld32(l->bytes + 12) & ~kLeafLongList) | (on ? kLeafLongList : 0));
}
inline void L1setBeforeNode(L1Item *l) { st32(l->bytes + 12, ld32(l->bytes + 12) | kLeafBeforeNode); }
// Every field of a new leaf (or of a compaction's copy): an empty list that
// is not long and no pins.
inline void L1init(L1Item *l, ArenaOffset keyOff, uint32_t seqNext) {
  st32(l->bytes, 0);
  st32(l->bytes + 4, keyOff);
  st32(l->bytes + 8, seqNext);
  st32(l->bytes + 12, 0);
}

// L2Item (payload cell), 26 bytes and its payload:
//   0  next        u32  ArenaOffset of the next cell; 0 ends the list
//   4  seq         u32  creation order within its list (L1Item seqNext);
//                       in the limbo: the next cell of the limbo
//   8  creator     u64  number of the inserting transaction (0 for none),
//                       with kRetiredBit; or kNeverReadable
//   16 readStamp   u64  number of the last reader the scan continuation
//                       handed the cell to; equal to creator at birth
//   24 flags       u8   kCellUnlisted, kCellHeld, kCellLimbo, kCellPinned
//   25 length      u8   the payload's length in characters
//   26 payload     length + 1 bytes, NUL-terminated
static_assert(sizeof(L2Item) == 26, "L2Item layout");
enum : uint8_t {
  kCellUnlisted = 1,  // not in its key's list (its `next` is kept)
  kCellHeld = 2,      // a registered transaction's removal log names it
  kCellLimbo = 4,     // free but for the cursors (L2List.h, "the limbo")
  kCellPinned = 8,    // scratch of the limbo's sweep
};
inline uint32_t L2CellBytes(uint8_t len) { return sizeof(L2Item) + len + 1u; }
inline ArenaOffset L2next(const L2Item *c) { return ld32(c->bytes); }
inline uint32_t L2seq(const L2Item *c) { return ld32(c->bytes + 4); }
inline TxNumber L2creator(const L2Item *c) { return ld64(c->bytes + 8); }
inline TxNumber L2readStamp(const L2Item *c) { return ld64(c->bytes + 16); }
inline uint8_t L2flags(const L2Item *c) { return c->bytes[24]; }
inline uint8_t L2length(const L2Item *c) { return c->bytes[25]; }
inline const char *L2payload(const L2Item *c) {
  return reinterpret_cast<const char *>(c->bytes + sizeof(L2Item));
}
inline char *L2payloadBytes(L2Item *c) {
  return reinterpret_cast<char *>(c->bytes + sizeof(L2Item));
}
inline void L2setNext(L2Item *c, ArenaOffset v) { st32(c->bytes, v); }
inline void L2setSeq(L2Item *c, uint32_t v) { st32(c->bytes + 4, v); }
inline void L2setCreator(L2Item *c, TxNumber v) { st64(c->bytes + 8, v); }
inline void L2setReadStamp(L2Item *c, TxNumber v) { st64(c->bytes + 16, v); }
inline void L2setFlags(L2Item *c, uint8_t v) { c->bytes[24] = v; }
inline void L2setLength(L2Item *c, uint8_t v) { c->bytes[25] = v; }

// TxEntry (an active transaction of the index), 20 bytes:
//   0  ops   u32      ArenaOffset of the newest WriteOp of its log; 0 none
//   4        u32      0
//   8  next  u32      ArenaOffset of the older entry; 0 ends the table
//   12 tid   u64      the transaction's number
static_assert(sizeof(TxEntry) == 20, "TxEntry layout");
inline ArenaOffset TXopsOff(const TxEntry *e) { return ld32(e->bytes); }
inline ArenaOffset TXnext(const TxEntry *e) { return ld32(e->bytes + 8); }
inline TxNumber TXtid(const TxEntry *e) { return ld64(e->bytes + 12); }
inline void TXsetOpsOff(TxEntry *e, ArenaOffset v) { st64(e->bytes, v); }
inline WriteOp *TXops(IndexBlock *b, const TxEntry *e) {
  return arenaAt<WriteOp>(b, TXopsOff(e));
}
inline void TXsetNext(TxEntry *e, ArenaOffset v) { st32(e->bytes + 8, v); }
inline void TXsetTid(TxEntry *e, TxNumber v) { st64(e->bytes + 12, v); }

// WriteOp (write-log record), 16 bytes:
//   0  next     u32  ArenaOffset of the older op of the same log; 0 ends it
//   4  kind     u32  OP_INSERT or OP_DELETE
//   8  leafOff  u32  ArenaOffset of the leaf of the cell's key (pinned by
//                    this record: see L1Item pins)
//   12 cellOff  u32  ArenaOffset of the L2Item the write listed or unlinked
static_assert(sizeof(WriteOp) == 16, "WriteOp layout");
inline ArenaOffset OPnext(const WriteOp *o) { return ld32(o->bytes); }
inline uint32_t OPkind(const WriteOp *o) { return ld32(o->bytes + 4); }
inline ArenaOffset OPleafOff(const WriteOp *o) { return ld32(o->bytes + 8); }
inline ArenaOffset OPcellOff(const WriteOp *o) { return ld32(o->bytes + 12); }
inline void OPsetNext(WriteOp *o, ArenaOffset v) { st32(o->bytes, v); }
inline void OPsetKind(WriteOp *o, uint32_t v) { st32(o->bytes + 4, v); }
inline void OPsetLeafOff(WriteOp *o, ArenaOffset v) { st32(o->bytes + 8, v); }
inline void OPsetCellOff(WriteOp *o, ArenaOffset v) { st32(o->bytes + 12, v); }

// ---- allocation ---------------------------------------------------------------------

// REQUIRES: the lock; the caller has made sure that n bytes fit (see
// hasArenaRoom).
inline unsigned char *arenaBump(IndexBlock *b, uint64_t n) {
  VARNAK_DCHECK(b->arenaTop + n <= b->arenaCap);
  // Every offset handed out is 1 modulo 4 (kSmallNode rests on it).
  VARNAK_DCHECK(n % 4 == 0 && b->arenaTop % 4 == kFreeCellsEnd % 4);
  unsigned char *p = b->arena + b->arenaTop;
  b->arenaTop += n;
  return p;
}

// Whether a call may bump-allocate n more bytes in all: in the arena as it
// is, or (`grown`) in one grown to its largest size.
inline bool hasArenaRoom(const IndexBlock *b, uint64_t n, bool grown = false) {
  return b->arenaTop + n <= (grown ? kArenaSize : b->arenaCap);
}

// Asks the next call that makes room (IXServer.cpp) to grow the arena so
// that n more bytes fit beside what it takes itself.
inline void wantArenaBytes(IndexBlock *b, uint64_t n) {
  if (n > b->arenaWanted) b->arenaWanted = n;
}

// What a call will take from the pools, counted before it changes anything
// (the "plan, check, apply" of doc/design.md): the takes its free lists
// cannot serve are bump-allocated, and those must fit. A call takes at most
// a few kinds of record, so a handful of classes is enough.
class ArenaDemand {
 public:
  void addRecord(uint32_t bytes, uint32_t count = 1) {
    const uint32_t cls = recordClass(bytes);
    for (uint32_t i = 0; i < used_; ++i)
      if (cls_[i] == cls) {
        count_[i] += count;
        return;
      }
    VARNAK_DCHECK(used_ < kKinds);
    if (used_ == kKinds) return;
    cls_[used_] = cls;
    count_[used_++] = count;
  }
  void addNodes(uint32_t count) { nodes_ += count; }
  void addSmallNodes(uint32_t count) { smallNodes_ += count; }
  void addLeaf() { ++leaves_; }

  // Bytes of trie records (nodes and leaves) that must be bumped.
  uint64_t trieBumpBytes(const IndexBlock *b) const {
    return beyond(nodes_, b->freeNodeCount) * uint64_t{sizeof(IxbTrieItem)} +
           beyond(smallNodes_, b->freeSmallNodeCount) * uint64_t{kSmallNodeBytes} +
           beyond(leaves_, b->freeLeafCount) * uint64_t{sizeof(L1Item)};
  }
  // Bytes of all records that must be bumped.
  uint64_t bumpBytes(const IndexBlock *b) const {
    uint64_t n = trieBumpBytes(b);
    for (uint32_t i = 0; i < used_; ++i)
      n += beyond(count_[i], b->freeRecordCount[cls_[i]]) * uint64_t{classBytes(cls_[i])};
    return n;
  }
  // Whether the takes fit: all of them in the arena (as it is, or grown to
  // its largest size), and trie records within a slot's reach wherever in
  // the bumped run they land.
  bool fits(const IndexBlock *b, bool grown = false) const {
    const uint64_t all = bumpBytes(b);
    if (!hasArenaRoom(b, all, grown)) return false;
    return trieBumpBytes(b) == 0 || b->arenaTop + all <= kTrieReach;
  }

 private:
  static constexpr uint32_t kKinds = 8;
  static uint64_t beyond(uint32_t want, uint32_t have) {
    return want > have ? want - have : 0;
  }
  uint8_t cls_[kKinds] = {};
  uint32_t count_[kKinds] = {};
  uint32_t used_ = 0;
  uint32_t nodes_ = 0;
  uint32_t smallNodes_ = 0;
  uint32_t leaves_ = 0;
};

// ---- the pools (free lists, all last in, first out) ----------------------------------
// REQUIRES: the lock, and room as an ArenaDemand counted it.

// A record of `bytes` bytes (its class's size) from the record pool.
inline unsigned char *takeRecord(IndexBlock *b, uint32_t bytes) {
  // A reuse, and any other record taken, only in a section that made
  // writeSeq odd (invariant 4).
  VARNAK_DCHECK(isWriting(b));
  const uint32_t cls = recordClass(bytes);
  const ArenaOffset off = b->freeRecords[cls];
  if (off == 0) return arenaBump(b, classBytes(cls));
  unsigned char *p = b->arena + off;
  b->freeRecords[cls] = ld32(p);
  --b->freeRecordCount[cls];
  b->freeBytes -= classBytes(cls);
  return p;
}
inline void giveBackRecord(IndexBlock *b, void *p, uint32_t bytes) {
  VARNAK_DCHECK(isWriting(b));
  const uint32_t cls = recordClass(bytes);
  st32(p, b->freeRecords[cls]);
  b->freeRecords[cls] = arenaOff(b, p);
  ++b->freeRecordCount[cls];
  b->freeBytes += classBytes(cls);
}

// A zero-filled trie node.
inline IxbTrieItem *takeTrieNode(IndexBlock *b) {
  VARNAK_DCHECK(isWriting(b));
  IxbTrieItem *node;
  if (b->freeNodes != 0) {
    node = arenaAt<IxbTrieItem>(b, b->freeNodes);
    b->freeNodes = ld32(node->bytes);
    --b->freeNodeCount;
    b->freeBytes -= sizeof(IxbTrieItem);
  } else {
    node = reinterpret_cast<IxbTrieItem *>(arenaBump(b, sizeof(IxbTrieItem)));
  }
  memset(node->bytes, 0, sizeof node->bytes);
  return node;
}
inline void giveBackTrieNode(IndexBlock *b, IxbTrieItem *node) {
  VARNAK_DCHECK(isWriting(b));
  st32(node->bytes, b->freeNodes);
  b->freeNodes = arenaOff(b, node);
  ++b->freeNodeCount;
  b->freeBytes += sizeof(IxbTrieItem);
  ++b->nodeGen;
}
// A zero-filled small node (an empty map). A small node's record is only
// ever reused as a small node, and a full node's as a full one.
inline TrieNode takeSmallTrieNode(IndexBlock *b) {
  VARNAK_DCHECK(isWriting(b));
  unsigned char *p;
  if (b->freeSmallNodes != 0) {
    p = b->arena + b->freeSmallNodes;
    b->freeSmallNodes = ld32(p);
    --b->freeSmallNodeCount;
    b->freeBytes -= kSmallNodeBytes;
  } else {
    p = arenaBump(b, kSmallNodeBytes);
  }
  memset(p, 0, kSmallNodeBytes);
  return {p, true};
}
inline void giveBackSmallTrieNode(IndexBlock *b, TrieNode node) {
  VARNAK_DCHECK(isWriting(b) && node.small);
  st32(node.bytes, b->freeSmallNodes);
  b->freeSmallNodes = arenaOff(b, node.bytes);
  ++b->freeSmallNodeCount;
  b->freeBytes += kSmallNodeBytes;
  ++b->nodeGen;
}
// Either kind back to its pool.
inline void giveBackAnyTrieNode(IndexBlock *b, TrieNode node) {
  if (node.small)
    giveBackSmallTrieNode(b, node);
  else
    giveBackTrieNode(b, reinterpret_cast<IxbTrieItem *>(node.bytes));
}

inline L1Item *takeLeafRecord(IndexBlock *b) {
  VARNAK_DCHECK(isWriting(b));
  if (b->freeLeaves == 0)
    return reinterpret_cast<L1Item *>(arenaBump(b, sizeof(L1Item)));
  L1Item *leaf = arenaAt<L1Item>(b, b->freeLeaves);
  b->freeLeaves = ld32(leaf->bytes);
  --b->freeLeafCount;
  b->freeBytes -= sizeof(L1Item);
  return leaf;
}
inline void giveBackLeafRecord(IndexBlock *b, L1Item *leaf) {
  VARNAK_DCHECK(isWriting(b));
  st32(leaf->bytes, b->freeLeaves);
  b->freeLeaves = arenaOff(b, leaf);
  ++b->freeLeafCount;
  b->freeBytes += sizeof(L1Item);
}

inline WriteOp *takeWriteOp(IndexBlock *b) {
  return reinterpret_cast<WriteOp *>(takeRecord(b, sizeof(WriteOp)));
}
inline void giveBackWriteOp(IndexBlock *b, WriteOp *op) {
  giveBackRecord(b, op, sizeof(WriteOp));
}
inline TxEntry *takeTxEntry(IndexBlock *b) {
  return reinterpret_cast<TxEntry *>(takeRecord(b, sizeof(TxEntry)));
}
inline void giveBackTxEntry(IndexBlock *b, TxEntry *e) {
  giveBackRecord(b, e, sizeof(TxEntry));
}

// Forgets every free record: what a compaction does before it lays the
// arena out anew.
inline void clearPools(IndexBlock *b) {
  for (uint32_t c = 0; c < kRecordClasses; ++c) {
    b->freeRecords[c] = 0;
    b->freeRecordCount[c] = 0;
  }
  b->freeNodes = b->freeSmallNodes = b->freeLeaves = 0;
  b->freeNodeCount = b->freeSmallNodeCount = b->freeLeafCount = 0;
  b->freeBytes = 0;
  b->limboHead = 0;
  b->limboCount = 0;
  b->limboKept = 0;
  b->limboBytes = 0;
}

// ---- block life -----------------------------------------------------------------

// A zero-filled header with a zero-filled arena of kFirstArenaBytes (and
// the slack of invariant 5 behind it); null when either cannot be had: no
// memory, or the arena space refuses (see "the arena space" below). The
// caller lays out the new block's state (IXServer.cpp).
IndexBlock *allocIndexBlock(void);
void releaseIndexBlock(IndexBlock *b);

// Moves b's records to an arena in which `bytes` more can be bumped (twice
// as large at least, up to kArenaSize), and rebases every address into the
// arena that the block and its handles hold. Every other address into the
// arena that a caller holds is stale afterwards. A slot's records are
// copied (at most 16 MiB); an arena with a mapping of its own is remapped
// (mremap), which moves its pages without a copy. False, with nothing
// changed, when the arena cannot grow: kArenaSize would not hold them, or
// the arena space or the kernel refuses. Amortized O(1) per byte added.
// REQUIRES: the lock, in a section that made writeSeq odd.
bool growArena(IndexBlock *b, uint64_t bytes);

// ---- the arena space ----------------------------------------------------------
// All the address space the library maps: arenas, and compaction's images.
// It keeps the library's share of the process's limits: at most a quarter
// of vm.max_map_count mappings (read when a mapping is to be made) and at
// most a quarter of the address space (the smaller of RLIMIT_AS and the
// 128 TiB of user space), so that a host whose indexes have taken all the
// library may have can still start threads and map files. A request that
// would pass either share is refused.
//
// Small arenas (below kOwnMappingBytes) are slots of shared mappings of
// kSlabBytes, one size per mapping; a mapping goes back to the system when
// its last slot does. Larger arenas and images have a mapping each.
constexpr uint64_t kSlabBytes = uint64_t{64} << 20;
constexpr uint64_t kOwnMappingBytes = uint64_t{32} << 20;

// A zero-filled area of `bytes` bytes (a power of two from kFirstArenaBytes
// up, or for an image any multiple of the page), with the slack of invariant
// 5 mapped behind it; null when refused. giveBackSpace zeroes it again.
unsigned char *takeSpace(uint64_t bytes);
void giveBackSpace(unsigned char *area, uint64_t bytes);
// What the arena space holds now, for tests and indexStats: bytes of
// address space and mappings, and the shares it keeps to.
struct SpaceUse {
  uint64_t bytes, mappings;
  uint64_t byteLimit, mappingLimit;
};
SpaceUse arenaSpaceUse(void);
// Test hook: caps the shares at the given numbers (0: back to the limits
// read from the system).
extern "C" void setArenaSpaceLimits(uint64_t bytes, uint64_t mappings);
// Fork: the space's lock, taken after every index lock.
void lockArenaSpace(void);
void unlockArenaSpace(void);
// One more holder of the block (see IndexBlock::refs); the caller already
// holds one or _L0_LOCK while the block is filed.
// Puts a block whose lock is initialised on the list of mapped blocks;
// releaseIndexBlock takes it off again.
void fileLiveBlock(IndexBlock *b);
// The list of mapped blocks, for fork: the lock (taken after _L0_LOCK,
// never with an index lock held), and a visit of every block on it.
void lockLiveBlocks(void);
void unlockLiveBlocks(void);
// REQUIRES: lockLiveBlocks.
void forEachLiveBlock(void (*visit)(IndexBlock *b, void *arg), void *arg);
inline void refIndexBlock(IndexBlock *b) {
  b->refs.fetch_add(1, std::memory_order_relaxed);
}
// A holder lets go; the last one releases the block. REQUIRES: not b's lock.
void unrefIndexBlock(IndexBlock *b);


extern "C" {
// Plain forms of two bump allocations; nothing in the library calls them.
L2Item *createL2Item3(IndexBlock *b);
L1Item *createL1Item3(unsigned char *keyCopy, uint8_t unused, IndexBlock *b);
}

#endif  // VARNAK_INDEX_STORE_H
