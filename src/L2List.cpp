// SPDX-License-Identifier: MIT
// L2List.cpp - payload lists: append, remove, the read cursor, and the
// limbo of cells that come back.
#include "L2List.h"

#include "Hooks.h"
#include "TXManager.h"

namespace {

inline L2Item *nextOf(IndexBlock *b, const L2Item *c) {
  return arenaAt<L2Item>(b, L2next(c));
}

inline L1Item *leafOf(unsigned char *head) {
  return reinterpret_cast<L1Item *>(head);
}

// Whether the stored payload begins with the given one (len characters).
inline bool beginsWith(const L2Item *c, const char *payload, uint8_t len) {
  return L2length(c) >= len && memcmp(L2payload(c), payload, len) == 0;
}

// First cell whose payload begins with the given one; *prev gets the cell
// before it (null when it is the first).
L2Item *findMatch(IndexBlock *b, const unsigned char *head,
                  const char *payload, uint8_t len, L2Item **prev) {
  L2Item *before = nullptr;
  for (L2Item *c = L2first(b, head); c; c = nextOf(b, c)) {
    if (beginsWith(c, payload, len)) {
      if (prev) *prev = before;
      return c;
    }
    before = c;
  }
  return nullptr;
}

inline bool isWholeListMode(TxNumber writer, uint8_t len) {
  return writer != 0 && len == 0;
}

bool isEveryCellWritable(IndexBlock *b, TxNumber writer,
                         const unsigned char *head) {
  for (L2Item *c = L2first(b, head); c; c = nextOf(b, c))
    if (!isWritable(b, writer, L2creator(c), L2readStamp(c))) return false;
  return true;
}

// Whether a cell's creator is a transaction still registered with the index:
// its payload is not committed yet, and its insertion record names it.
bool isUncommitted(IndexBlock *b, const L2Item *c) {
  TxNumber creator = L2creator(c);
  return creator != kNoTransaction && (creator & kRetiredBit) == 0 &&
         isTXActive(b, creator);
}
// The same for a cell that may be retired: the number without the bit.
bool isCreatorRegistered(IndexBlock *b, const L2Item *c) {
  const TxNumber creator = L2creator(c);
  if (creator == kNoTransaction || creator == kNeverReadable) return false;
  return isTXActive(b, creator & ~kRetiredBit);
}

// A cell leaving its list: flagged unlisted and, when its insertion is
// uncommitted, retired (invariant 3): a cursor resting on it must not hand
// out a payload that, listed nowhere, would otherwise become readable when
// its transaction commits.
void markUnlisted(IndexBlock *b, L2Item *c) {
  if (isUncommitted(b, c)) L2setCreator(c, L2creator(c) | kRetiredBit);
  L2setFlags(c, static_cast<uint8_t>(L2flags(c) | kCellUnlisted));
}

inline void setHead(unsigned char *head, ArenaOffset first) {
  L1setHead(leafOf(head), first);
}

// indexStats's counts (IndexStore.h): a cell listed or unlisted, and a list
// that turned non-empty or empty.
void countCell(IndexBlock *b, const L2Item *c, bool listed) {
  const uint64_t bytes = L2length(c) + 1u;
  if (listed) {
    ++b->statPayloads;
    b->statListedBytes += bytes;
  } else {
    --b->statPayloads;
    b->statListedBytes -= bytes;
  }
}
void countKey(IndexBlock *b, const unsigned char *head, bool listed) {
  const uint64_t bytes = storedKeyBytes(b, L1keyOff(reinterpret_cast<const L1Item *>(head)));
  if (listed) {
    ++b->statKeys;
    b->statListedBytes += bytes;
  } else {
    --b->statKeys;
    b->statListedBytes -= bytes;
  }
}

// The list's ordered index (below), kept in step with every link and
// unlink.
struct ListIndex;
ListIndex *listIndexOf(IndexBlock *b, const L1Item *leaf);
void indexUnlinked(IndexBlock *b, ListIndex *x, const L2Item *c, L2Item *prev);

// The unlinked cell keeps its `next` (invariant 1). Its entry leaves the
// index before the release, which may reuse its seq field.
void unlink(IndexBlock *b, unsigned char *head, L2Item *prev, L2Item *c) {
  VARNAK_DCHECK(isWriting(b));
  if (prev)
    L2setNext(prev, L2next(c));
  else
    setHead(head, L2next(c));
  if (ListIndex *x = listIndexOf(b, leafOf(head))) indexUnlinked(b, x, c, prev);
  countCell(b, c, false);
  if (L1head(leafOf(head)) == 0) countKey(b, head, false);
  markUnlisted(b, c);
  L2ReleaseCell(b, c);
}

// The limbo may grow by this much beyond the open handles and twice what
// the last sweep kept before it is swept: the sweep's cost is the limbo and
// the chains the cursors rest on, so it stays O(1) per freed cell.
constexpr uint32_t kLimboSlack = 16;
// A sweep that need not run may leave the limbo to a later one (a reader
// stays inside its read), but not past this many times the size at which
// a sweep is due: then it waits, so that readers held up for long cost a
// bounded amount of memory.
constexpr uint32_t kLimboDeferFactor = 64;
inline uint32_t limboDue(const IndexBlock *b) {
  return kLimboSlack + b->openHandleCount + 2 * b->limboKept;
}

// ---- the ordered index of a long list ------------------------------------------
// Its records lie in the record pool; only this file reads them.
//
// ListIndex, 12 bytes:
//   0 root     u32  the trie's root PayloadNode (never given back while the
//                   index lives, even when empty)
//   4 tail     u32  the last listed cell; 0 when the list is empty
//   8 seqNext  u32  what the leaf's seqNext field holds for a short list
// PayloadNode, 68 bytes: 16 slots of u32 at 4 * s (0 empty, else a cell, or
//   a child node when bit s of the link mask is set), then the u16 link mask.
//
// A cell's entry is its payload's bytes, a 0, then its seq in 4 bytes most
// significant first: entries are distinct (a relink may list two equal
// payloads), and the payload order is the bytes' order, a prefix first.
// The trie has invariant 3 of IX_Byte.h: a node other than the root holds a
// link or two entries.
struct ListIndex {
  unsigned char bytes[12];
};
struct PayloadNode {
  unsigned char bytes[68];
};
constexpr uint32_t kEntryLevels = 2 * (VARNAK_MAX_PAYLOAD + 5);

inline ArenaOffset LXroot(const ListIndex *x) { return ld32(x->bytes); }
inline ArenaOffset LXtail(const ListIndex *x) { return ld32(x->bytes + 4); }
inline uint32_t LXseqNext(const ListIndex *x) { return ld32(x->bytes + 8); }
inline void LXsetRoot(ListIndex *x, ArenaOffset v) { st32(x->bytes, v); }
inline void LXsetTail(ListIndex *x, ArenaOffset v) { st32(x->bytes + 4, v); }
inline void LXsetSeqNext(ListIndex *x, uint32_t v) { st32(x->bytes + 8, v); }

inline uint32_t PNslot(const PayloadNode *n, uint32_t s) { return ld32(n->bytes + 4 * s); }
inline bool PNisLink(const PayloadNode *n, uint32_t s) {
  return (ld32(n->bytes + 64) >> s & 1) != 0;
}
inline void PNset(PayloadNode *n, uint32_t s, uint32_t v, bool link) {
  st32(n->bytes + 4 * s, v);
  uint32_t mask = ld32(n->bytes + 64) & 0xFFFFu;
  mask = link ? mask | 1u << s : mask & ~(1u << s);
  n->bytes[64] = static_cast<unsigned char>(mask);
  n->bytes[65] = static_cast<unsigned char>(mask >> 8);
}

// An entry as the trie reads it, nibble by nibble.
struct Entry {
  const char *payload;
  uint32_t len;
  uint32_t seq;
  uint32_t nibble(uint32_t i) const {
    const uint32_t j = i >> 1;
    uint32_t byte = 0;
    if (j < len)
      byte = static_cast<unsigned char>(payload[j]);
    else if (j > len && j <= len + 4)
      byte = seq >> (8 * (len + 4 - j)) & 0xFF;
    return (i & 1) ? byte & 0x0F : byte >> 4;
  }
};
inline Entry entryOf(const L2Item *c) { return {L2payload(c), L2length(c), L2seq(c)}; }

ListIndex *listIndexOf(IndexBlock *b, const L1Item *leaf) {
  return L1isLongList(leaf) ? arenaAt<ListIndex>(b, L1seqNext(leaf)) : nullptr;
}

PayloadNode *newPayloadNode(IndexBlock *b) {
  PayloadNode *n = reinterpret_cast<PayloadNode *>(takeRecord(b, sizeof(PayloadNode)));
  memset(n->bytes, 0, sizeof n->bytes);
  return n;
}

// At most the nodes the entry of c adds to any trie: one per nibble.
inline uint64_t entryNodesBound(const L2Item *c) { return 2u * (L2length(c) + 5u); }

// Nodes an insertion of `e` takes: one per level from where its walk meets
// another entry down to the first nibble where the two differ.
uint32_t entryInsertNodes(IndexBlock *b, const ListIndex *x, const Entry &e) {
  const PayloadNode *n = arenaAt<PayloadNode>(b, LXroot(x));
  for (uint32_t level = 0; level < kEntryLevels; ++level) {
    const uint32_t s = e.nibble(level);
    const uint32_t v = PNslot(n, s);
    if (v == 0) return 0;
    if (PNisLink(n, s)) {
      n = arenaAt<PayloadNode>(b, v);
      continue;
    }
    const Entry other = entryOf(arenaAt<L2Item>(b, v));
    uint32_t d = level + 1;
    while (d < kEntryLevels && other.nibble(d) == e.nibble(d)) ++d;
    return d - level;
  }
  VARNAK_DCHECK(false);  // entries are distinct
  return 0;
}

// REQUIRES: room for entryInsertNodes nodes.
void entryInsert(IndexBlock *b, ListIndex *x, L2Item *cell) {
  const Entry e = entryOf(cell);
  PayloadNode *n = arenaAt<PayloadNode>(b, LXroot(x));
  for (uint32_t level = 0; level < kEntryLevels; ++level) {
    const uint32_t s = e.nibble(level);
    const uint32_t v = PNslot(n, s);
    if (v == 0) {
      PNset(n, s, arenaOff(b, cell), false);
      return;
    }
    if (PNisLink(n, s)) {
      n = arenaAt<PayloadNode>(b, v);
      continue;
    }
    // Push the other entry down to the first nibble where the two differ.
    const Entry other = entryOf(arenaAt<L2Item>(b, v));
    for (uint32_t m = level + 1; m < kEntryLevels; ++m) {
      PayloadNode *child = newPayloadNode(b);
      PNset(n, e.nibble(m - 1), arenaOff(b, child), true);
      n = child;
      if (other.nibble(m) != e.nibble(m)) {
        PNset(n, other.nibble(m), v, false);
        PNset(n, e.nibble(m), arenaOff(b, cell), false);
        return;
      }
    }
    VARNAK_DCHECK(false);
    return;
  }
}

// Takes the cell's entry out, and the nodes that are left with one entry
// and no link (invariant 3 of IX_Byte.h), up the path.
void entryRemove(IndexBlock *b, ListIndex *x, const L2Item *cell) {
  const Entry e = entryOf(cell);
  const ArenaOffset at = arenaOff(b, cell);
  PayloadNode *path[kEntryLevels];
  uint32_t pos[kEntryLevels];
  PayloadNode *n = arenaAt<PayloadNode>(b, LXroot(x));
  uint32_t level = 0;
  for (;; ++level) {
    if (level == kEntryLevels) {
      VARNAK_DCHECK(false);  // the cell is listed, so its entry is there
      return;
    }
    const uint32_t s = e.nibble(level);
    path[level] = n;
    pos[level] = s;
    const uint32_t v = PNslot(n, s);
    if (v != 0 && PNisLink(n, s)) {
      n = arenaAt<PayloadNode>(b, v);
      continue;
    }
    VARNAK_DCHECK(v == at);
    if (v != at) return;
    PNset(n, s, 0, false);
    break;
  }
  for (; level > 0; --level) {
    PayloadNode *node = path[level];
    uint32_t used = 0, lone = 0, loneSlot = 0;
    for (uint32_t s = 0; s < 16; ++s)
      if (PNslot(node, s) != 0) {
        ++used;
        lone = PNslot(node, s);
        loneSlot = s;
      }
    if (used > 1 || (used == 1 && PNisLink(node, loneSlot))) return;
    PNset(path[level - 1], pos[level - 1], lone, false);
    giveBackRecord(b, node, sizeof(PayloadNode));
  }
}

// Whether an entry begins with the payload's len characters: one descent.
bool entryWithPrefix(IndexBlock *b, const ListIndex *x, const char *payload, uint8_t len) {
  const Entry p{payload, len, 0};
  const PayloadNode *n = arenaAt<PayloadNode>(b, LXroot(x));
  for (uint32_t level = 0; level < 2u * len; ++level) {
    const uint32_t s = p.nibble(level);
    const uint32_t v = PNslot(n, s);
    if (v == 0) return false;
    if (!PNisLink(n, s)) {
      const L2Item *c = arenaAt<L2Item>(b, v);
      return L2length(c) >= len && memcmp(L2payload(c), payload, len) == 0;
    }
    n = arenaAt<PayloadNode>(b, v);
  }
  // Every entry below holds the prefix; a node other than the root is
  // never empty, and the root is empty only with the list.
  for (uint32_t s = 0; s < 16; ++s)
    if (PNslot(n, s) != 0) return true;
  return false;
}

void freeNodes(IndexBlock *b, PayloadNode *n) {
  for (uint32_t s = 0; s < 16; ++s)
    if (PNslot(n, s) != 0 && PNisLink(n, s))
      freeNodes(b, arenaAt<PayloadNode>(b, PNslot(n, s)));
  giveBackRecord(b, n, sizeof(PayloadNode));
}

void indexUnlinked(IndexBlock *b, ListIndex *x, const L2Item *c, L2Item *prev) {
  entryRemove(b, x, c);
  if (LXtail(x) == arenaOff(b, c)) LXsetTail(x, arenaOff(b, prev));
}

}  // namespace

uint32_t L2NextSeq(IndexBlock *b, const L1Item *leaf) {
  const ListIndex *x = listIndexOf(b, leaf);
  return x ? LXseqNext(x) : L1seqNext(leaf);
}

namespace {
void setNextSeq(IndexBlock *b, L1Item *leaf, uint32_t seq) {
  ListIndex *x = listIndexOf(b, leaf);
  if (x)
    LXsetSeqNext(x, seq);
  else
    L1setSeqNext(leaf, seq);
}
}  // namespace

void L2DropListIndex(IndexBlock *b, L1Item *leaf) {
  ListIndex *x = listIndexOf(b, leaf);
  if (!x) return;
  const uint32_t seq = LXseqNext(x);
  freeNodes(b, arenaAt<PayloadNode>(b, LXroot(x)));
  giveBackRecord(b, x, sizeof(ListIndex));
  L1setLongList(leaf, false);
  L1setSeqNext(leaf, seq);
}

void L2InsertDemand(IndexBlock *b, const unsigned char *head, uint8_t len,
                    const char *payload, ArenaDemand *d) {
  d->addRecord(L2CellBytes(len));
  const L1Item *leaf = reinterpret_cast<const L1Item *>(head);
  const ListIndex *x = listIndexOf(b, leaf);
  if (!x) return;
  const uint32_t nodes = entryInsertNodes(b, x, Entry{payload, len, LXseqNext(x)});
  if (nodes) d->addRecord(sizeof(PayloadNode), nodes);
}

void L2MaybeIndexList(IndexBlock *b, unsigned char *head) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  L1Item *leaf = reinterpret_cast<L1Item *>(head);
  if (L1isLongList(leaf)) return;
  // Listed cells have distinct seqs below seqNext: a list that was never
  // appended to more than kLongList times is short, without a walk (the
  // insertion that calls this has just walked it for the duplicate rule).
  if (L1seqNext(leaf) <= kLongList) return;
  uint32_t count = 0;
  for (L2Item *c = L2first(b, head); c && count <= kLongList; c = nextOf(b, c)) ++count;
  if (count <= kLongList) return;
  // Build it only when everything it takes fits (the walk counts, before
  // anything is taken, the nodes each entry will add to those before it; an
  // overestimate is harmless). It is an accelerator: a list without it is
  // only slower.
  ArenaDemand d;
  d.addRecord(sizeof(ListIndex));
  uint64_t nodes = 1;  // the root
  L2Item *last = nullptr;
  for (L2Item *c = L2first(b, head); c; c = nextOf(b, c)) {
    nodes += entryNodesBound(c);
    last = c;
  }
  d.addRecord(sizeof(PayloadNode), static_cast<uint32_t>(nodes > UINT32_MAX ? UINT32_MAX : nodes));
  if (nodes > UINT32_MAX) return;
  if (!d.fits(b)) {
    // The caller holds addresses into the arena, so it cannot grow here:
    // the next call that makes room grows it for these bytes too.
    if (d.fits(b, true)) wantArenaBytes(b, d.bumpBytes(b));
    return;
  }
  ListIndex *x = reinterpret_cast<ListIndex *>(takeRecord(b, sizeof(ListIndex)));
  LXsetRoot(x, arenaOff(b, newPayloadNode(b)));
  LXsetTail(x, arenaOff(b, last));
  LXsetSeqNext(x, L1seqNext(leaf));
  L1setSeqNext(leaf, arenaOff(b, x));
  L1setLongList(leaf, true);
  for (L2Item *c = L2first(b, head); c; c = nextOf(b, c)) entryInsert(b, x, c);
}

L2Item *createL2Item3(IndexBlock *b) {
  return reinterpret_cast<L2Item *>(takeRecord(b, L2CellBytes(0)));
}

bool findL2Duplicate(IndexBlock *b, const unsigned char *head,
                     const char *payload, uint8_t len) {
  if (const ListIndex *x = listIndexOf(b, reinterpret_cast<const L1Item *>(head)))
    return entryWithPrefix(b, x, payload, len);
  return findMatch(b, head, payload, len, nullptr) != nullptr;
}

int32_t insertL2Item(IndexHandle *h, TxNumber writer, unsigned char *head,
                     const char *payload, uint8_t len, L2Item **added) {
  if (!payload) return IX_OK;
  IndexBlock *b = h->index;
  VARNAK_DCHECK(isIndexLockHeld(b) && isWriting(b));
  L1Item *leaf = leafOf(head);
  ListIndex *x = listIndexOf(b, leaf);
  L2Item *last = nullptr;
  if (x) {
    if (entryWithPrefix(b, x, payload, len)) return IX_DUPLICATE;
    last = arenaAt<L2Item>(b, LXtail(x));
  } else {
    // One walk applies the duplicate rule and finds the last cell.
    for (L2Item *c = L2first(b, head); c; c = nextOf(b, c)) {
      if (beginsWith(c, payload, len)) return IX_DUPLICATE;
      last = c;
    }
  }
  const uint32_t seq = L2NextSeq(b, leaf);
  VARNAK_DCHECK(seq != UINT32_MAX);  // see doc/design.md, "long lists"
  L2Item *cell = reinterpret_cast<L2Item *>(takeRecord(b, L2CellBytes(len)));
  L2setNext(cell, 0);
  L2setSeq(cell, seq);
  L2setCreator(cell, writer);
  L2setReadStamp(cell, writer);
  L2setFlags(cell, 0);
  L2setLength(cell, len);
  memcpy(L2payloadBytes(cell), payload, len);
  L2payloadBytes(cell)[len] = '\0';
  setNextSeq(b, leaf, seq + 1);
  if (last) {
    L2setNext(last, arenaOff(b, cell));
  } else {
    setHead(head, arenaOff(b, cell));
    countKey(b, head, true);
  }
  countCell(b, cell, true);
  if (x) {
    entryInsert(b, x, cell);  // room counted by L2InsertDemand
    LXsetTail(x, arenaOff(b, cell));
  }
  if (added) *added = cell;
  return IX_OK;
}

int32_t deleteL2Item(IndexHandle *h, TxNumber writer, unsigned char *head,
                     const char *payload, uint8_t len) {
  IndexBlock *b = h->index;
  VARNAK_DCHECK(isIndexLockHeld(b));
  if (isWholeListMode(writer, len)) {
    L2Item *c = L2first(b, head);
    if (!c || !isEveryCellWritable(b, writer, head)) return IX_NOT_FOUND;
    startWrites(b);  // a removal without a transaction finds before it writes
    L2DropListIndex(b, leafOf(head));  // before the releases reuse the seqs
    setHead(head, 0);
    countKey(b, head, false);
    while (c) {
      L2Item *next = nextOf(b, c);  // read before the release may free c
      countCell(b, c, false);
      markUnlisted(b, c);
      L2ReleaseCell(b, c);
      c = next;
    }
    return IX_OK;
  }
  L2Item *prev = nullptr;
  L2Item *c = findMatch(b, head, payload, len, &prev);
  if (!c) return IX_NOT_FOUND;
  if (writer != 0 && !isWritable(b, writer, L2creator(c), L2readStamp(c)))
    return IX_NOT_FOUND;
  startWrites(b);
  unlink(b, head, prev, c);
  return IX_OK;
}

int32_t getFirstL2Item(IndexHandle *h, TxNumber reader, unsigned char *head,
                       const char **out) {
  IndexBlock *b = h->index;
  VARNAK_DCHECK(isIndexLockHeld(b));
  L2Item *c = L2first(b, head);
  if (!c) {  // a leaf kept for a transaction's log (IndexStore.h, L1Item pins)
    h->cursor = nullptr;
    return IX_END;
  }
  h->cursor = nextOf(b, c);
  if (isReadable(b, reader, L2creator(c))) {
    *out = L2payload(c);  // the first cell is not stamped
    return IX_OK;
  }
  return getNextL2Item(h, reader, nullptr, out);
}

Peek peekFirstL2Item(IndexBlock *b, const ArenaView &v, TxNumber reader, L1Item *leaf, char *out,
                     uint32_t *outLen, ArenaOffset *next) {
  const ArenaOffset head = peekPin(L1head(leaf));
  if (head == 0) return Peek::kNo;
  if (!peekInside(head, sizeof(L2Item), v.records)) return Peek::kUnsure;  // safety: peek-cell-bounds
  L2Item *c = v.at<L2Item>(head);
  if (peekIsReadable(b, v, reader, L2creator(c)) != Peek::kYes) return Peek::kUnsure;
  // The length is pinned, checked, and then bounds the one copy: a torn
  // length reads at most the arena and is caught by the caller's check.
  const uint32_t len = peekPin(uint32_t{L2length(c)});
  if (len > VARNAK_MAX_PAYLOAD || !peekInside(head, sizeof(L2Item) + len + 1, v.records)) return Peek::kUnsure;  // safety: peek-payload-bounds
  copySmallBytes(out, L2payload(c), len);
  out[len] = '\0';
  *outLen = len;
  *next = L2next(c);
  return Peek::kYes;
}

int32_t getNextL2Item(IndexHandle *h, TxNumber reader, unsigned char *,
                      const char **out) {
  IndexBlock *b = h->index;
  VARNAK_DCHECK(isIndexLockHeld(b));
  for (L2Item *c = h->cursor; c; c = nextOf(b, c)) {
    if (!isReadable(b, reader, L2creator(c))) continue;
    *out = L2payload(c);
    L2setReadStamp(c, readerStamp(reader));
    h->cursor = nextOf(b, c);
    return IX_OK;
  }
  return IX_END;
}

uint32_t countL2Items(IndexBlock *b, unsigned char *head) {
  uint32_t n = 0;
  for (L2Item *c = L2first(b, head); c; c = nextOf(b, c)) ++n;
  return n;
}

bool planL2Removal(IndexBlock *b, TxNumber writer, const unsigned char *head,
                   const char *payload, uint8_t len, L2RemovalPlan *plan) {
  *plan = L2RemovalPlan{};
  if (isWholeListMode(writer, len)) {
    if (!isEveryCellWritable(b, writer, head)) return false;
    plan->first = L2first(b, head);
    plan->wholeList = true;
    return plan->first != nullptr;
  }
  L2Item *c = findMatch(b, head, payload, len, nullptr);
  if (!c) return false;
  if (writer != 0 && !isWritable(b, writer, L2creator(c), L2readStamp(c)))
    return false;
  plan->first = c;
  return true;
}

bool L2UnlinkCell(IndexBlock *b, unsigned char *head, L2Item *cell) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  if (L2flags(cell) & kCellUnlisted) return false;
  L2Item *prev = nullptr;
  for (L2Item *c = L2first(b, head); c; c = nextOf(b, c)) {
    if (c == cell) {
      unlink(b, head, prev, c);
      return true;
    }
    prev = c;
  }
  VARNAK_DCHECK(false);  // a listed cell is in its leaf's list
  return false;
}

void L2RelinkCell(IndexBlock *b, unsigned char *head, L2Item *cell) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  VARNAK_DCHECK(L2creator(cell) != kNeverReadable);
  VARNAK_DCHECK((L2flags(cell) & (kCellUnlisted | kCellLimbo)) == kCellUnlisted);
  // The first listed cell created after `cell`, and the one before it. An
  // abort undoes a whole-list removal from the list's end, so each cell goes
  // in before the head: O(1) a cell.
  const uint32_t seq = L2seq(cell);
  ListIndex *x = listIndexOf(b, leafOf(head));
  L2Item *prev = nullptr;
  L2Item *c = L2first(b, head);
  L2Item *tail = x ? arenaAt<L2Item>(b, LXtail(x)) : nullptr;
  if (tail && L2seq(tail) < seq) {  // behind the last cell: no walk
    prev = tail;
    c = nullptr;
  }
  while (c && L2seq(c) < seq) {
    prev = c;
    c = nextOf(b, c);
  }
  VARNAK_DCHECK(c != cell);  // not listed
  if (L1head(leafOf(head)) == 0) countKey(b, head, true);
  countCell(b, cell, true);
  L2setNext(cell, arenaOff(b, c));
  if (prev)
    L2setNext(prev, arenaOff(b, cell));
  else
    setHead(head, arenaOff(b, cell));
  L2setCreator(cell, L2creator(cell) & ~kRetiredBit);
  L2setFlags(cell, static_cast<uint8_t>(L2flags(cell) & ~kCellUnlisted));
  if (!x) return;
  // The abort allocates nothing it has not room for: an index that would
  // need more than the free lists and the arena give is dropped instead.
  ArenaDemand d;
  const uint32_t nodes = entryInsertNodes(b, x, entryOf(cell));
  if (nodes) d.addRecord(sizeof(PayloadNode), nodes);
  if (!d.fits(b)) {
    if (d.fits(b, true)) wantArenaBytes(b, d.bumpBytes(b));  // to build it again
    L2DropListIndex(b, leafOf(head));
    return;
  }
  entryInsert(b, x, cell);
  if (!c) LXsetTail(x, arenaOff(b, cell));
}

// ---- the limbo ------------------------------------------------------------------------

void L2ReleaseCell(IndexBlock *b, L2Item *cell) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  const uint8_t flags = L2flags(cell);
  if ((flags & (kCellUnlisted | kCellHeld | kCellLimbo)) != kCellUnlisted) return;
  if (isCreatorRegistered(b, cell)) return;
  L2setFlags(cell, static_cast<uint8_t>(flags | kCellLimbo));
  L2setSeq(cell, b->limboHead);  // its seq can no longer matter (invariant 4)
  b->limboHead = arenaOff(b, cell);
  ++b->limboCount;
  b->limboBytes += classBytes(recordClass(L2CellBytes(L2length(cell))));
  if (b->limboCount > limboDue(b)) L2SweepLimbo(b, true);
}

bool L2SweepLimbo(IndexBlock *b, bool mayDefer) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  VARNAK_DCHECK(isWriting(b));
  // The cursors are final once no lock-free read is between its check and
  // its handle update (IndexStore.h, waitForPeekingHandles).
  // Past its bound the limbo is swept whatever the readers do.
  if (b->limboCount > kLimboDeferFactor * limboDue(b)) mayDefer = false;  // safety: limbo-defer-bound
  if (mayDefer) {
    if (!waitForPeekingHandlesBriefly(b)) return false;  // safety: sweep-defers-for-peeking
  } else {
    waitForPeekingHandles(b);
  }
  // Mark what the cursors reach through unlisted cells (invariant 2); a
  // listed cell's `next` is listed, so each walk stops at the first one.
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen)
    for (L2Item *c = h->cursor; c && (L2flags(c) & kCellUnlisted) && !(L2flags(c) & kCellPinned);
         c = nextOf(b, c))
      L2setFlags(c, static_cast<uint8_t>(L2flags(c) | kCellPinned));
  VARNAK_HOOK(kHookSweepBeforeFree);
  ArenaOffset kept = 0;
  uint32_t keptCount = 0;
  uint64_t keptBytes = 0;
  for (ArenaOffset at = b->limboHead; at != 0;) {
    L2Item *c = arenaAt<L2Item>(b, at);
    at = L2seq(c);
    if (L2flags(c) & kCellPinned) {
      L2setSeq(c, kept);
      kept = arenaOff(b, c);
      ++keptCount;
      keptBytes += classBytes(recordClass(L2CellBytes(L2length(c))));
    } else {
      giveBackRecord(b, c, L2CellBytes(L2length(c)));
    }
  }
  b->limboHead = kept;
  b->limboCount = b->limboKept = keptCount;
  b->limboBytes = keptBytes;
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen)
    for (L2Item *c = h->cursor; c && (L2flags(c) & kCellPinned); c = nextOf(b, c))
      L2setFlags(c, static_cast<uint8_t>(L2flags(c) & ~kCellPinned));
  return true;
}

// ---- compaction -----------------------------------------------------------------------
// A listed cell that compaction has copied forwards to its copy: its creator
// becomes kForwarded (no number, and not kNeverReadable) and its read stamp
// the copy's offset. Only listed cells are copied, so a chain of `next`
// from any cell reaches the first listed one after it by the first mark.
namespace {
constexpr TxNumber kForwarded = kNeverReadable - 1;
static_assert((kLastTxNumber | kRetiredBit) < kForwarded,
              "a retired cell's creator is never the forwarding mark");
}

ArenaOffset L2CopyList(IndexBlock *b, const unsigned char *head,
                       unsigned char *image, uint64_t *top, uint64_t shift) {
  const uint64_t first = *top;
  L2Item *copy = nullptr;
  for (L2Item *c = L2first(b, head); c; c = nextOf(b, c)) {
    const uint64_t at = *top;
    const uint32_t bytes = classBytes(recordClass(L2CellBytes(L2length(c))));
    if (copy) L2setNext(copy, static_cast<ArenaOffset>(at + shift));
    copy = reinterpret_cast<L2Item *>(image + at);
    memcpy(copy->bytes, c->bytes, L2CellBytes(L2length(c)));
    L2setNext(copy, 0);
    *top += bytes;
    L2setCreator(c, kForwarded);
    L2setReadStamp(c, at + shift);
  }
  return copy ? static_cast<ArenaOffset>(first + shift) : 0;
}

ArenaOffset L2ForwardedCursor(IndexBlock *b, const L2Item *cursor) {
  for (const L2Item *c = cursor; c; c = nextOf(b, c))
    if (L2creator(c) == kForwarded) return static_cast<ArenaOffset>(L2readStamp(c));
  return 0;
}
