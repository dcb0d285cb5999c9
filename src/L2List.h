// SPDX-License-Identifier: MIT
// L2List.h - the payload list of a key, and when a cell comes back.
//
// Each key's leaf anchors a singly linked list of payload cells (L2Item,
// tabled in IndexStore.h), each holding its payload, in creation order: a
// cell gets its leaf's next `seq` when it is appended at the end, and an
// abort links a removed cell back before the first listed cell of greater
// seq. A cell carries the number of its inserting transaction (creator, 0
// for none) and of the last reader the scan continuation handed it to
// (readStamp), which the visibility and removal rules of TXManager read.
//
// Duplicate rule: a payload is refused when a listed payload begins with it,
// whoever can see that payload. Removal in payload mode unlinks the first
// cell that begins with the given payload; in whole-list mode (a writer and
// the empty payload) every cell, or none.
//
// When a cell comes back (L2ReleaseCell): once it is unlisted, no removal
// log of a registered transaction holds it (kCellHeld), and its creator is
// not a registered transaction (whose insertion record names it). It then
// goes to the index's limbo, not at once to the free list, because a
// handle's cursor may rest on it or reach it through the `next` of other
// unlisted cells, and a cursor's next getNext must return what it would
// have returned had nothing been freed. When the limbo grows past a bound
// (16, plus the open handles, plus twice what the last sweep kept), a sweep
// waits for the handles' lock-free reads to leave them (their `peeking`
// flags), marks every cell a cursor reaches through unlisted cells, and
// gives the unmarked cells of the limbo back to the record pool: O(1)
// amortized per freed cell. A sweep that nothing forces (no call would be
// refused without it) waits only a moment: a reader stopped inside its read
// (its thread descheduled, for a millisecond or more on a busy machine)
// would hold the writer for as long. It gives nothing back then, and a
// later sweep does; once the limbo has grown to 64 times the size at which
// a sweep is due, a sweep waits.
//
// Long lists: a list that grows past kLongList cells gets an ordered index
// (a 16-way nibble trie of its listed cells by payload, then seq), kept in
// the arena beside it, with its last cell and its length: the duplicate rule
// becomes one descent and the append O(1). The index is an accelerator: it
// is built only when it fits, and dropped (its records given back) rather
// than grown when an abort's undo would need room for it; a list without one
// is walked as a short list is. A removal by prefix and the undo of an
// insertion still walk the list.
//
// Invariants:
//   0. A list's ordered index, when it has one, holds exactly its listed
//      cells; its tail is the last listed cell and its count their number.
//   1. Listed cells of a list have increasing seq, all below the list's
//      next seq (L2NextSeq). A cell is unlisted exactly when kCellUnlisted is set; an
//      unlisted cell keeps its `next`, so a cursor resting on it stays safe
//      to follow.
//   2. No cell reachable from a handle's cursor through `next` of unlisted
//      cells is on a free list (the limbo holds it instead).
//   3. A listed cell changes only in readStamp (scan continuation) and
//      next, and has no kRetiredBit. A cell unlinked while its inserting
//      transaction was still registered gets kRetiredBit, so that no scan
//      cursor resting on it hands out its payload, also once that
//      transaction commits; linking it back clears the bit. The undo of its
//      insertion makes its creator kNeverReadable for good.
//   4. A cell in the limbo is never linked back: it is held by no log.
//
// The `head` arguments are the address of the list's leaf (its first field
// is the head).
//
// Concurrency: everything REQUIRES the index's lock, except
// peekFirstL2Item, the lock-free get's read. A release happens only in a
// section that made writeSeq odd (IndexStore.h, invariant 4). A handle's
// cursor belongs to the one thread using the handle.
#ifndef VARNAK_L2LIST_H
#define VARNAK_L2LIST_H

#include "IndexStore.h"

extern "C" {
// Appends a cell holding `payload` (len characters). IX_OK, or
// IX_DUPLICATE. A null payload changes nothing and gives IX_OK. The new
// cell goes to *added when given.
// REQUIRES: room for a record of L2CellBytes(len) (see ArenaDemand).
int32_t insertL2Item(IndexHandle *h, TxNumber writer, unsigned char *head,
                     const char *payload, uint8_t len,
                     L2Item **added = nullptr);
// IX_OK when removed, IX_NOT_FOUND when nothing was (absent, not writable).
int32_t deleteL2Item(IndexHandle *h, TxNumber writer, unsigned char *head,
                     const char *payload, uint8_t len);
// First readable payload of the list (arena bytes, NUL-terminated); the
// cursor goes behind it. IX_END when none is readable or the list is empty.
int32_t getFirstL2Item(IndexHandle *h, TxNumber reader, unsigned char *head,
                       const char **out);
// The lock-free get's read of a list (see "reads that race with a writer"
// in IndexStore.h): kYes when the first cell is readable, with its payload
// and NUL copied to `out` (VARNAK_MAX_PAYLOAD + 1 bytes), its length in
// *outLen and the offset of the cell behind it in *next; kNo when the list
// is empty; kUnsure otherwise (the locked path reads on, or what it read
// cannot be sound).
Peek peekFirstL2Item(IndexBlock *b, const ArenaView &v, TxNumber reader, L1Item *leaf, char *out,
                     uint32_t *outLen, ArenaOffset *next);
// Next readable payload from the cursor, stamping the cell with the reader.
// IX_END (cursor unchanged) when none remains. `head` is not used.
int32_t getNextL2Item(IndexHandle *h, TxNumber reader, unsigned char *head,
                      const char **out);
// Number of listed cells, whatever their stamps.
uint32_t countL2Items(IndexBlock *b, unsigned char *head);
}

inline L2Item *L2first(IndexBlock *b, const unsigned char *head) {
  return arenaAt<L2Item>(b, L1head(reinterpret_cast<const L1Item *>(head)));
}

// A payload's length in characters: false when it is over
// VARNAK_MAX_PAYLOAD (then at most that many and one more are read).
inline bool L2MeasurePayload(const char *payload, uint8_t *len) {
  size_t n = strnlen(payload, VARNAK_MAX_PAYLOAD + 1);
  if (n > VARNAK_MAX_PAYLOAD) return false;
  *len = static_cast<uint8_t>(n);
  return true;
}

// The duplicate rule: whether a listed payload begins with the given one
// (len characters), whoever can see it.
bool findL2Duplicate(IndexBlock *b, const unsigned char *head,
                     const char *payload, uint8_t len);

// What insertL2Item takes for this payload: the cell and, for a long list,
// the nodes its ordered index needs.
void L2InsertDemand(IndexBlock *b, const unsigned char *head, uint8_t len,
                    const char *payload, ArenaDemand *d);
// Lists longer than kLongList cells get their ordered index, when its
// records fit: what an insertion calls once its own records are all taken.
constexpr uint32_t kLongList = 256;
void L2MaybeIndexList(IndexBlock *b, unsigned char *head);
// The seq the next cell of the list gets.
uint32_t L2NextSeq(IndexBlock *b, const L1Item *leaf);
// Gives a list's ordered index back (nothing when it has none): before its
// leaf goes, and whenever the index cannot be kept.
void L2DropListIndex(IndexBlock *b, L1Item *leaf);

// What a removal by a transaction would unlink, found before anything
// changes so that the room for its undo log can be checked first.
struct L2RemovalPlan {
  L2Item *first;      // the (first) cell that goes
  bool wholeList;     // every cell from `first` on goes
};
// False when deleteL2Item would remove nothing.
bool planL2Removal(IndexBlock *b, TxNumber writer, const unsigned char *head,
                   const char *payload, uint8_t len, L2RemovalPlan *plan);

// Undo of an insertion: unlinks `cell` when it is listed. Returns whether
// it was.
bool L2UnlinkCell(IndexBlock *b, unsigned char *head, L2Item *cell);
// Undo of a removal: links `cell` back before the first listed cell of
// greater seq (invariant 1) and clears its kRetiredBit; the duplicate rule
// does not apply. REQUIRES: the cell is unlisted and not kNeverReadable.
void L2RelinkCell(IndexBlock *b, unsigned char *head, L2Item *cell);

// Sends the cell to the limbo when nothing but a cursor can reach it any
// more (see above); otherwise does nothing. Called whenever one of the
// conditions may have become true: an unlink, and the end of the
// transaction that held it or created it.
void L2ReleaseCell(IndexBlock *b, L2Item *cell);
// Gives back every cell of the limbo that no cursor can reach. With
// `mayDefer`, when a lock-free read on one of the handles is still between
// its check and its handle change after a moment's wait, and the limbo is
// not yet past its bound, gives back nothing and answers false (the limbo
// stays as it was); else answers true.
bool L2SweepLimbo(IndexBlock *b, bool mayDefer = false);

// ---- compaction ---------------------------------------------------------------
// Compaction rebuilds the arena in an image (a separate mapping whose byte i
// becomes arena byte i), and these are its list steps.

// Copies the listed cells of the list at `head` to image offset *top, in list
// order, each in a record of its size class; *top moves past them. The
// copies' offsets are image offsets plus `shift`, where the image lands in
// the arena. Each old cell is left forwarding to its copy. Returns the first
// copy's offset (0 when the list is empty).
ArenaOffset L2CopyList(IndexBlock *b, const unsigned char *head,
                       unsigned char *image, uint64_t *top, uint64_t shift);
// Where a scan cursor resting on `cursor` goes on after the compaction: the
// copy of the first listed cell it would reach (0 when none). Unlisted
// cells are not copied, so their payloads are not returned any more.
ArenaOffset L2ForwardedCursor(IndexBlock *b, const L2Item *cursor);

#endif  // VARNAK_L2LIST_H
