// SPDX-License-Identifier: MIT
// L2List.cpp - payload lists: append, remove, and the read cursor.
#include "L2List.h"

#include "TXManager.h"

namespace {

inline const char *payloadOf(IndexBlock *b, const L2Item *c) {
  return reinterpret_cast<const char *>(ixbToPtr(b, L2payloadOff(c)));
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
  for (L2Item *c = L2first(b, head); c; c = ixbAt<L2Item>(b, L2next(c))) {
    if (beginsWith(payloadOf(b, c), payload, len)) {
      if (prev) *prev = before;
      return c;
    }
    before = c;
  }
  return nullptr;
}

inline bool isWholeListMode(uint32_t writer, uint8_t len) {
  return writer != 0 && len == 0;
}

bool isEveryCellWritable(IndexBlock *b, uint32_t writer,
                         const unsigned char *head) {
  for (L2Item *c = L2first(b, head); c; c = ixbAt<L2Item>(b, L2next(c)))
    if (!isWritable(b, writer, L2creator(c), L2readStamp(c))) return false;
  return true;
}

// Whether a cell's creator is a transaction still registered with the index:
// its payload is not committed yet.
bool isUncommitted(IndexBlock *b, const L2Item *c) {
  uint32_t creator = L2creator(c);
  return creator != 0 && creator != kDeadCreator && isTXActive(b, creator);
}

// A cell leaving its list while its insertion is uncommitted can never become
// committed: the insertion is rolled back or commits a payload that is gone.
void retireUnlinked(IndexBlock *b, L2Item *c) {
  if (isUncommitted(b, c)) L2setCreator(c, kDeadCreator);
}

// The unlinked cell keeps its `next` (invariant 1).
void unlink(IndexBlock *b, unsigned char *head, L2Item *prev, L2Item *c) {
  if (prev)
    L2setNext(prev, L2next(c));
  else
    st32(head, L2next(c));
  retireUnlinked(b, c);
}

}  // namespace

L2Item *createL2Item3(IndexBlock *b) {
  return reinterpret_cast<L2Item *>(arenaBump(b, 16));
}

int32_t insertL2Item(IndexHandle *h, uint32_t writer, unsigned char *head,
                     const char *payload, uint8_t len) {
  if (!payload) return IX_OK;
  IndexBlock *b = h->index;
  L2Item *last = nullptr;
  for (L2Item *c = L2first(b, head); c; c = ixbAt<L2Item>(b, L2next(c))) {
    if (beginsWith(payloadOf(b, c), payload, len)) return IX_DUPLICATE;
    last = c;
  }
  L2Item *cell = createL2Item3(b);
  st32(cell->bytes, 0);
  st32(cell->bytes + 4, writer);
  st32(cell->bytes + 8, writer);
  st32(cell->bytes + 12, ixbToOff(b, payload));
  if (last)
    L2setNext(last, ixbToOff(b, cell));
  else
    st32(head, ixbToOff(b, cell));
  return IX_OK;
}

int32_t deleteL2Item(IndexHandle *h, uint32_t writer, unsigned char *head,
                     const char *payload, uint8_t len) {
  IndexBlock *b = h->index;
  if (isWholeListMode(writer, len)) {
    if (!isEveryCellWritable(b, writer, head)) return IX_NOT_FOUND;
    for (L2Item *c = L2first(b, head); c; c = ixbAt<L2Item>(b, L2next(c)))
      retireUnlinked(b, c);
    st32(head, 0);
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

int32_t getFirstL2Item(IndexHandle *h, uint32_t reader, unsigned char *head,
                       const char **out) {
  IndexBlock *b = h->index;
  L2Item *c = L2first(b, head);
  if (!c) {  // not reached while invariant 3 holds
    h->cursor = nullptr;
    return IX_END;
  }
  h->cursor = ixbAt<L2Item>(b, L2next(c));
  if (isReadable(b, reader, L2creator(c))) {
    *out = payloadOf(b, c);  // the first cell is not stamped
    return IX_OK;
  }
  return getNextL2Item(h, reader, nullptr, out);
}

int32_t getNextL2Item(IndexHandle *h, uint32_t reader, unsigned char *,
                      const char **out) {
  IndexBlock *b = h->index;
  for (L2Item *c = h->cursor; c; c = ixbAt<L2Item>(b, L2next(c))) {
    if (!isReadable(b, reader, L2creator(c))) continue;
    *out = payloadOf(b, c);
    L2setReadStamp(c, reader);
    h->cursor = ixbAt<L2Item>(b, L2next(c));
    return IX_OK;
  }
  return IX_END;
}

uint32_t countL2Items(IndexBlock *b, unsigned char *head) {
  uint32_t n = 0;
  for (L2Item *c = L2first(b, head); c; c = ixbAt<L2Item>(b, L2next(c))) ++n;
  return n;
}

bool planL2Removal(IndexBlock *b, uint32_t writer, const unsigned char *head,
                   const char *payload, uint8_t len, L2RemovalPlan *plan) {
  *plan = L2RemovalPlan{};
  if (isWholeListMode(writer, len)) {
    if (!isEveryCellWritable(b, writer, head)) return false;
    plan->first = L2first(b, head);
    plan->wholeList = true;
    for (L2Item *c = plan->first; c; c = ixbAt<L2Item>(b, L2next(c)))
      if (L2creator(c) != writer) ++plan->logCount;
    return plan->first != nullptr;
  }
  L2Item *c = findMatch(b, head, payload, len, nullptr);
  if (!c) return false;
  if (writer != 0 && !isWritable(b, writer, L2creator(c), L2readStamp(c)))
    return false;
  plan->first = c;
  plan->logCount = L2creator(c) != writer ? 1 : 0;
  return true;
}

bool unlinkL2ItemByPayload(IndexBlock *b, unsigned char *head,
                           ArenaOffset payloadOff) {
  L2Item *prev = nullptr;
  for (L2Item *c = L2first(b, head); c; c = ixbAt<L2Item>(b, L2next(c))) {
    if (L2payloadOff(c) == payloadOff) {
      unlink(b, head, prev, c);
      L2setCreator(c, kDeadCreator);  // a re-added copy is as uncommitted
      return true;
    }
    prev = c;
  }
  return false;
}
