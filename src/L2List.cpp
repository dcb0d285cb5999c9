// SPDX-License-Identifier: MIT
// L2List.cpp - payload lists: append, remove, and the read cursor.
#include "L2List.h"

#include "TXManager.h"

namespace {

inline const char *payloadOf(IndexBlock *b, const L2Item *c) {
  return reinterpret_cast<const char *>(arenaPtr(b, L2payloadOff(c)));
}

// Whether the stored payload begins with the given one (len characters).
// strncmp stops at the stored payload's NUL, so a shorter stored payload is
// never read past its end.
inline bool beginsWith(const char *stored, const char *payload, uint8_t len) {
  return strncmp(stored, payload, len) == 0;
}

// First cell whose payload begins with the given one; *prev gets the cell
// before it (null when it is the first).
L2Item *findMatch(IndexBlock *b, const unsigned char *head,
                  const char *payload, uint8_t len, L2Item **prev) {
  L2Item *before = nullptr;
  for (L2Item *c = L2first(b, head); c; c = arenaAt<L2Item>(b, L2next(c))) {
    if (beginsWith(payloadOf(b, c), payload, len)) {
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
  for (L2Item *c = L2first(b, head); c; c = arenaAt<L2Item>(b, L2next(c)))
    if (!isWritable(b, writer, L2creator(c), L2readStamp(c))) return false;
  return true;
}

// Whether a cell's creator is a transaction still registered with the index:
// its payload is not committed yet.
bool isUncommitted(IndexBlock *b, const L2Item *c) {
  TxNumber creator = L2creator(c);
  return creator != kNoTransaction && isTXActive(b, creator);
}

// A cell leaving its list while its insertion is uncommitted is retired
// (invariant 2): a cursor resting on it must not hand out a payload that,
// listed nowhere, would otherwise become readable when its transaction
// commits.
void retireUnlinked(IndexBlock *b, L2Item *c) {
  if (isUncommitted(b, c)) L2setCreator(c, L2creator(c) | kRetiredBit);
}

// `head` is the first field of the key's L1Item.
inline void setHead(unsigned char *head, ArenaOffset first) {
  L1setHead(reinterpret_cast<L1Item *>(head), first);
}

// Bytes a listed cell keeps alive: itself and its payload copy.
uint64_t cellBytes(IndexBlock *b, const L2Item *c) {
  return sizeof(L2Item) + strlen(payloadOf(b, c)) + 1;
}

// The unlinked cell keeps its `next` (invariant 1).
void unlink(IndexBlock *b, unsigned char *head, L2Item *prev, L2Item *c) {
  if (prev)
    L2setNext(prev, L2next(c));
  else
    setHead(head, L2next(c));
  retireUnlinked(b, c);
  b->garbageBytes += cellBytes(b, c);
  statCountPayload(b, false, cellBytes(b, c) - sizeof(L2Item));
}

}  // namespace

L2Item *createL2Item3(IndexBlock *b) {
  return reinterpret_cast<L2Item *>(arenaBump(b, sizeof(L2Item)));
}

L2Item *findL2Duplicate(IndexBlock *b, const unsigned char *head,
                        const char *payload, uint8_t len) {
  return findMatch(b, head, payload, len, nullptr);
}

char *L2CopyPayload(IndexBlock *b, const char *payload, uint8_t len) {
  char *copy = reinterpret_cast<char *>(arenaBump(b, L2PayloadCopyCost(len)));
  memcpy(copy, payload, len);
  copy[len] = '\0';
  return copy;
}

int32_t insertL2Item(IndexHandle *h, TxNumber writer, unsigned char *head,
                     const char *payload, uint8_t len, L2Item **added) {
  if (!payload) return IX_OK;
  IndexBlock *b = h->index;
  VARNAK_DCHECK(isIndexLockHeld(b));
  if (findL2Duplicate(b, head, payload, len)) return IX_DUPLICATE;
  L2Item *last = nullptr;
  for (L2Item *c = L2first(b, head); c; c = arenaAt<L2Item>(b, L2next(c)))
    last = c;
  L2Item *cell = createL2Item3(b);
  L2setNext(cell, 0);
  L2setReadStamp(cell, writer);
  L2setCreator(cell, writer);
  L2setPayloadOff(cell, arenaOff(b, payload));
  if (last)
    L2setNext(last, arenaOff(b, cell));
  else
    setHead(head, arenaOff(b, cell));
  statCountPayload(b, true, L2PayloadCopyCost(len));
  if (added) *added = cell;
  return IX_OK;
}

int32_t deleteL2Item(IndexHandle *h, TxNumber writer, unsigned char *head,
                     const char *payload, uint8_t len) {
  IndexBlock *b = h->index;
  VARNAK_DCHECK(isIndexLockHeld(b));
  if (isWholeListMode(writer, len)) {
    if (!isEveryCellWritable(b, writer, head)) return IX_NOT_FOUND;
    for (L2Item *c = L2first(b, head); c; c = arenaAt<L2Item>(b, L2next(c))) {
      retireUnlinked(b, c);
      b->garbageBytes += cellBytes(b, c);
      statCountPayload(b, false, cellBytes(b, c) - sizeof(L2Item));
    }
    setHead(head, 0);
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
  if (!c) {
    VARNAK_DCHECK(false);  // invariant 3: every reachable list has a cell
    h->cursor = nullptr;
    return IX_END;
  }
  h->cursor = arenaAt<L2Item>(b, L2next(c));
  if (isReadable(b, reader, L2creator(c))) {
    *out = payloadOf(b, c);  // the first cell is not stamped
    return IX_OK;
  }
  return getNextL2Item(h, reader, nullptr, out);
}

Peek peekFirstL2Item(IndexBlock *b, TxNumber reader, L1Item *leaf, char *out,
                     ArenaOffset *next) {
  const ArenaOffset head = peekPin(L1head(leaf));
  if (!peekInside(head, sizeof(L2Item), kArenaSize)) return Peek::kUnsure;
  L2Item *c = arenaAt<L2Item>(b, head);
  if (peekIsReadable(b, reader, L2creator(c)) != Peek::kYes) return Peek::kUnsure;
  const ArenaOffset at = peekPin(L2payloadOff(c));
  if (!peekInside(at, 1, kArenaSize)) return Peek::kUnsure;
  // A stored payload ends at its NUL within VARNAK_MAX_PAYLOAD + 1 bytes;
  // the copy never reads past the arena.
  const unsigned char *p = b->arena + at;
  const uint64_t room = kArenaSize - at;
  const uint32_t most = room < VARNAK_MAX_PAYLOAD + 1 ? static_cast<uint32_t>(room)
                                                      : VARNAK_MAX_PAYLOAD + 1;
  for (uint32_t i = 0; i < most; ++i) {
    out[i] = static_cast<char>(p[i]);
    if (out[i] == 0) {
      *next = L2next(c);
      return Peek::kYes;
    }
  }
  return Peek::kUnsure;
}

int32_t getNextL2Item(IndexHandle *h, TxNumber reader, unsigned char *,
                      const char **out) {
  IndexBlock *b = h->index;
  VARNAK_DCHECK(isIndexLockHeld(b));
  for (L2Item *c = h->cursor; c; c = arenaAt<L2Item>(b, L2next(c))) {
    if (!isReadable(b, reader, L2creator(c))) continue;
    *out = payloadOf(b, c);
    L2setReadStamp(c, readerStamp(reader));
    h->cursor = arenaAt<L2Item>(b, L2next(c));
    return IX_OK;
  }
  return IX_END;
}

uint32_t countL2Items(IndexBlock *b, unsigned char *head) {
  uint32_t n = 0;
  for (L2Item *c = L2first(b, head); c; c = arenaAt<L2Item>(b, L2next(c))) ++n;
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
  L2Item *prev = nullptr;
  for (L2Item *c = L2first(b, head); c; c = arenaAt<L2Item>(b, L2next(c))) {
    if (c == cell) {
      unlink(b, head, prev, c);
      return true;
    }
    prev = c;
  }
  return false;
}

void L2RelinkCell(IndexBlock *b, unsigned char *head, L2Item *cell) {
  VARNAK_DCHECK(isIndexLockHeld(b));
  VARNAK_DCHECK(L2creator(cell) != kNeverReadable);
  // The first listed cell created after `cell`, and the one before it.
  L2Item *prev = nullptr;
  L2Item *c = L2first(b, head);
  while (c && c < cell) {
    prev = c;
    c = arenaAt<L2Item>(b, L2next(c));
  }
  VARNAK_DCHECK(c != cell);  // not listed
  L2setNext(cell, arenaOff(b, c));
  if (prev)
    L2setNext(prev, arenaOff(b, cell));
  else
    setHead(head, arenaOff(b, cell));
  L2setCreator(cell, L2creator(cell) & ~kRetiredBit);
  uint64_t bytes = cellBytes(b, cell);
  b->garbageBytes -= bytes < b->garbageBytes ? bytes : b->garbageBytes;
  statCountPayload(b, true, bytes - sizeof(L2Item));
}

// ---- compaction -----------------------------------------------------------------------
// A listed cell that compaction has copied forwards to its copy: its creator
// becomes kForwarded (no number, and not kNeverReadable) and its read stamp
// the copy's offset. Only listed cells are copied, so a chain of `next`
// from any cell reaches the first listed one after it by the first mark.
namespace {
constexpr TxNumber kForwarded = kNeverReadable - 1;
}

ArenaOffset L2CopyList(IndexBlock *b, const unsigned char *head,
                       unsigned char *image, uint64_t *top, uint64_t shift) {
  uint64_t n = 0;
  for (L2Item *c = L2first(b, head); c; c = arenaAt<L2Item>(b, L2next(c))) ++n;
  if (n == 0) return 0;
  const uint64_t first = *top;
  *top += n * sizeof(L2Item);
  uint64_t at = first;
  for (L2Item *c = L2first(b, head); c; c = arenaAt<L2Item>(b, L2next(c))) {
    L2Item *copy = reinterpret_cast<L2Item *>(image + at);
    const char *payload = payloadOf(b, c);
    size_t bytes = strlen(payload) + 1;
    memcpy(image + *top, payload, bytes);
    L2setNext(copy, L2next(c) ? static_cast<ArenaOffset>(at + sizeof(L2Item) + shift) : 0);
    L2setReadStamp(copy, L2readStamp(c));
    L2setCreator(copy, L2creator(c));
    L2setPayloadOff(copy, static_cast<ArenaOffset>(*top + shift));
    *top += bytes;
    L2setCreator(c, kForwarded);
    L2setReadStamp(c, at + shift);
    at += sizeof(L2Item);
  }
  return static_cast<ArenaOffset>(first + shift);
}

ArenaOffset L2ForwardedCursor(IndexBlock *b, const L2Item *cursor) {
  for (const L2Item *c = cursor; c; c = arenaAt<L2Item>(b, L2next(c)))
    if (L2creator(c) == kForwarded) return static_cast<ArenaOffset>(L2readStamp(c));
  return 0;
}
