// SPDX-License-Identifier: MIT
// L2List.cpp - payload lists: append, remove, the read cursor, and the
// limbo of cells that come back.
#include "L2List.h"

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

// The unlinked cell keeps its `next` (invariant 1).
void unlink(IndexBlock *b, unsigned char *head, L2Item *prev, L2Item *c) {
  if (prev)
    L2setNext(prev, L2next(c));
  else
    setHead(head, L2next(c));
  markUnlisted(b, c);
  L2ReleaseCell(b, c);
}

// The limbo may grow by this much beyond the open handles and twice what
// the last sweep kept before it is swept: the sweep's cost is the limbo and
// the chains the cursors rest on, so it stays O(1) per freed cell.
constexpr uint32_t kLimboSlack = 16;

}  // namespace

L2Item *createL2Item3(IndexBlock *b) {
  return reinterpret_cast<L2Item *>(takeRecord(b, L2CellBytes(0)));
}

L2Item *findL2Duplicate(IndexBlock *b, const unsigned char *head,
                        const char *payload, uint8_t len) {
  return findMatch(b, head, payload, len, nullptr);
}

int32_t insertL2Item(IndexHandle *h, TxNumber writer, unsigned char *head,
                     const char *payload, uint8_t len, L2Item **added) {
  if (!payload) return IX_OK;
  IndexBlock *b = h->index;
  VARNAK_DCHECK(isIndexLockHeld(b));
  // One walk applies the duplicate rule and finds the last cell.
  L2Item *last = nullptr;
  for (L2Item *c = L2first(b, head); c; c = nextOf(b, c)) {
    if (beginsWith(c, payload, len)) return IX_DUPLICATE;
    last = c;
  }
  L1Item *leaf = leafOf(head);
  const uint32_t seq = L1seqNext(leaf);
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
  L1setSeqNext(leaf, seq + 1);
  if (last)
    L2setNext(last, arenaOff(b, cell));
  else
    setHead(head, arenaOff(b, cell));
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
    setHead(head, 0);
    while (c) {
      L2Item *next = nextOf(b, c);  // read before the release may free c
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

Peek peekFirstL2Item(IndexBlock *b, TxNumber reader, L1Item *leaf, char *out,
                     ArenaOffset *next) {
  const ArenaOffset head = peekPin(L1head(leaf));
  if (head == 0) return Peek::kNo;
  if (!peekInside(head, sizeof(L2Item), kArenaSize)) return Peek::kUnsure;
  L2Item *c = arenaAt<L2Item>(b, head);
  if (peekIsReadable(b, reader, L2creator(c)) != Peek::kYes) return Peek::kUnsure;
  // The length is pinned, checked, and then bounds the one copy: a torn
  // length reads at most the arena and is caught by the caller's check.
  const uint32_t len = peekPin(L2length(c));
  if (!peekInside(head, L2CellBytes(static_cast<uint8_t>(len)), kArenaSize))
    return Peek::kUnsure;
  memcpy(out, L2payload(c), len);
  out[len] = '\0';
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
  L2Item *prev = nullptr;
  L2Item *c = L2first(b, head);
  while (c && L2seq(c) < seq) {
    prev = c;
    c = nextOf(b, c);
  }
  VARNAK_DCHECK(c != cell);  // not listed
  L2setNext(cell, arenaOff(b, c));
  if (prev)
    L2setNext(prev, arenaOff(b, cell));
  else
    setHead(head, arenaOff(b, cell));
  L2setCreator(cell, L2creator(cell) & ~kRetiredBit);
  L2setFlags(cell, static_cast<uint8_t>(L2flags(cell) & ~kCellUnlisted));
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
  if (b->limboCount > kLimboSlack + b->openHandleCount + 2 * b->limboKept)
    L2SweepLimbo(b);
}

void L2SweepLimbo(IndexBlock *b) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  VARNAK_DCHECK((b->writeSeq.load(std::memory_order_relaxed) & 1) != 0);
  // The cursors are final once no lock-free get is between its check and
  // its handle update (IndexStore.h, waitForPeekingHandles).
  waitForPeekingHandles(b);
  // Mark what the cursors reach through unlisted cells (invariant 2); a
  // listed cell's `next` is listed, so each walk stops at the first one.
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen)
    for (L2Item *c = h->cursor; c && (L2flags(c) & kCellUnlisted) && !(L2flags(c) & kCellPinned);
         c = nextOf(b, c))
      L2setFlags(c, static_cast<uint8_t>(L2flags(c) | kCellPinned));
  ArenaOffset kept = 0;
  uint32_t keptCount = 0;
  for (ArenaOffset at = b->limboHead; at != 0;) {
    L2Item *c = arenaAt<L2Item>(b, at);
    at = L2seq(c);
    if (L2flags(c) & kCellPinned) {
      L2setSeq(c, kept);
      kept = arenaOff(b, c);
      ++keptCount;
    } else {
      giveBackRecord(b, c, L2CellBytes(L2length(c)));
    }
  }
  b->limboHead = kept;
  b->limboCount = b->limboKept = keptCount;
  for (IndexHandle *h = b->openHandles; h; h = h->nextOpen)
    for (L2Item *c = h->cursor; c && (L2flags(c) & kCellPinned); c = nextOf(b, c))
      L2setFlags(c, static_cast<uint8_t>(L2flags(c) & ~kCellPinned));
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
