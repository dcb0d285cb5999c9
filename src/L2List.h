// SPDX-License-Identifier: MIT
// L2List.h - the payload list of a key.
//
// Each key's leaf anchors a singly linked list of 16-byte payload cells in
// insertion order:
//
//   offset  field       meaning
//   0       next        ArenaOffset of the next cell; 0 ends the list
//   4       readStamp   number of the last reader the scan continuation
//                       handed the cell to; equal to creator at birth
//   8       creator     number of the inserting transaction; 0 for none
//   12      payloadOff  ArenaOffset of the NUL-terminated payload
//
// Duplicate rule: a payload is refused when a listed payload begins with it,
// whoever can see that payload. Removal in payload mode unlinks the first
// cell that begins with the given payload; in whole-list mode (a writer and
// the empty payload) every cell, or none.
//
// Invariants:
//   1. Cells are only appended at the tail and only unlinked; an unlinked
//      cell is never freed, overwritten or reused and keeps its `next`, so a
//      cursor resting on it stays safe to follow.
//   2. A listed cell changes only in readStamp (scan continuation) and
//      next. An unlinked cell changes at most once more: its creator becomes
//      kDeadCreator when its payload can never become committed (it was
//      unlinked while its inserting transaction was still registered, or by
//      the undo of its insertion). A scan cursor may still rest on such a
//      cell; it must never hand out a payload that no commit made real.
//   3. getFirstL2Item and deleteL2Item are called on non-empty lists only.
//
// The `head` arguments are the address of the list's head field (the first
// field of the key's L1Item).
//
// Concurrency: everything REQUIRES the index's lock. A handle's cursor
// belongs to the one thread using the handle.
#ifndef VARNAK_L2LIST_H
#define VARNAK_L2LIST_H

#include "IndexStore.h"

extern "C" {
// Appends a cell naming `payload` (arena bytes). IX_OK, or IX_DUPLICATE.
// A null payload changes nothing and gives IX_OK.
// REQUIRES: room for 16 bytes.
int32_t insertL2Item(IndexHandle *h, uint32_t writer, unsigned char *head,
                     const char *payload, uint8_t len);
// IX_OK when removed, IX_NOT_FOUND when nothing was (absent, not writable).
int32_t deleteL2Item(IndexHandle *h, uint32_t writer, unsigned char *head,
                     const char *payload, uint8_t len);
// First readable payload of the list; the cursor goes behind it. IX_END
// when none is readable.
int32_t getFirstL2Item(IndexHandle *h, uint32_t reader, unsigned char *head,
                       const char **out);
// Next readable payload from the cursor, stamping the cell with the reader.
// IX_END (cursor unchanged) when none remains. `head` is not used.
int32_t getNextL2Item(IndexHandle *h, uint32_t reader, unsigned char *head,
                      const char **out);
// Number of cells of a non-empty list, whatever their stamps.
uint32_t countL2Items(IndexBlock *b, unsigned char *head);
}

inline L2Item *L2first(IndexBlock *b, const unsigned char *head) {
  return ixbAt<L2Item>(b, ld32(head));
}

// What a removal by a transaction would unlink, found before anything
// changes so that the room for its undo log can be checked first.
struct L2RemovalPlan {
  L2Item *first;      // the (first) cell that goes
  bool wholeList;     // every cell from `first` on goes
  // Cells the writer did not insert, by their creator: an upper bound of the
  // removals to log (TXManager also passes over copies of the writer's own
  // insertions that another transaction's abort listed again).
  uint32_t logCount;
};
// False when deleteL2Item would remove nothing. Cells the writer itself
// inserted need no undo record: the undo of their insertion covers them.
bool planL2Removal(IndexBlock *b, uint32_t writer, const unsigned char *head,
                   const char *payload, uint8_t len, L2RemovalPlan *plan);

// Undo of an insertion: unlinks the listed cell that names the payload bytes
// at payloadOff and retires it as dead. Returns whether one did.
bool unlinkL2ItemByPayload(IndexBlock *b, unsigned char *head,
                           ArenaOffset payloadOff);

#endif  // VARNAK_L2LIST_H
