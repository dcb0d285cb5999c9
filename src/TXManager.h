// SPDX-License-Identifier: MIT
// TXManager.h - transaction numbers, visibility, and each index's table of
// active transactions with their write logs.
//
// Records (in the index's arena; layouts tabled in IndexStore.h): a TxEntry
// per transaction registered with the index, chained newest first from
// txHead, each heading its write log of WriteOps, newest first. The
// TxnHandle lists the indexes the transaction is registered with (an
// IxTxLink each, oldest first).
//
// A WriteOp names the very cell its write listed or unlinked, and that
// cell's leaf, which the record pins (L1Item pins): a pinned leaf stays in
// the trie, with an empty list if need be, so that an abort puts back
// exactly what was there without allocating:
//   - the undo of a removal links the same cell back into its leaf's list
//     at its former place (before the first listed cell of greater seq),
//     with its own creator and read stamp; the duplicate rule does not
//     apply to it. A cell whose insertion was undone meanwhile
//     (kNeverReadable) is not linked back.
//   - the undo of an insertion unlinks its cell wherever it is listed and
//     marks it kNeverReadable.
// A transaction's removal of a cell it inserted itself (creator == its
// number: numbers are never shared) is not logged: the undo of the
// insertion covers it. A logged removal flags its cell kCellHeld until the
// transaction ends.
//
// When a transaction ends with an index (removeTX), its entry, link and log
// records go back to the index's pools, each cell its log names is offered
// back (L2ReleaseCell: the cells it removed, and its insertions that are no
// longer listed), and each leaf it pinned is offered back
// (ixbReleaseLeaf). A registered transaction therefore holds exactly its
// entry, its link, its log, and what the log names, whatever its age.
//
// Invariants:
//   1. A transaction is registered with an index exactly when the index's
//      table holds one entry with its tid and its handle holds one link to
//      the index; both appear in one lock hold and go at commit or abort.
//   2. Each WriteOp belongs to one entry's log, newest first, from logging
//      until removeTX, and is not changed in between.
//   3. A leaf's pins is the number of WriteOps of all logs of the index
//      that name it; a cell has kCellHeld exactly while an OP_DELETE record
//      names it.
//
// Visibility: a cell is readable by transaction r when its creator is 0, or
// it is not retired and its creator is still registered with the index and
// equals r, or is not registered and is <= r. A read without a transaction
// at sequence value C (kSnapshotReader) reads creator 0, and creators that
// are not registered and are below C. A writer w may remove a listed cell when
// max(creator, readStamp) <= w.
//
// Concurrency: getInternalTID is lock-free (one atomic compare-exchange,
// retried while other threads draw). The
// rest REQUIRES the lock of the index passed in, except peekIsReadable (the
// lock-free get's visibility check). A TxnHandle's links are
// changed under the lock of the index being registered and read without
// locks; hence one TxnHandle must not be used by two threads at once.
#ifndef VARNAK_TXMANAGER_H
#define VARNAK_TXMANAGER_H

#include "IndexStore.h"
#include "L2List.h"

// The end of the number sequence. Numbers must stay clear of the top bit
// (kRetiredBit, kSnapshotReader), and a retired number (number |
// kRetiredBit) must differ from the two marks at the top of a creator's
// range: kNeverReadable (2^64 - 1) and compaction's forwarding mark below it
// (L2List.cpp). So the numbers end below 2^63 - 2. A read without a
// transaction reads at the sequence's value, which must stay a valid reader
// once every number is drawn: so the last number handed out is
// kLastTxNumber, and the sequence then stands at kTxSequenceEnd for good,
// which reads everything committed. 2^63 - 3 numbers in all.
constexpr TxNumber kTxSequenceEnd = (kNeverReadable - 1) & ~kRetiredBit;
constexpr TxNumber kLastTxNumber = kTxSequenceEnd - 1;

extern "C" {
// A new transaction number: 1, 2, 3, ... kLastTxNumber; kNoTransaction (0)
// once they are all drawn, which leaves the sequence at kTxSequenceEnd.
// Only beginTransaction draws one.
TxNumber getInternalTID(void);
// The reader of a read without a transaction (kSnapshotReader): the
// sequence's current value, drawn by no one.
TxNumber snapshotReader(void);
// Test hook: sets the next number the sequence hands out (at most
// kTxSequenceEnd: none left).
void setTIDSequence(TxNumber next);

int isReadable(IndexBlock *b, TxNumber reader, TxNumber creator);
// isReadable for the lock-free get, without the lock (see "reads that race
// with a writer" in IndexStore.h): kUnsure when the table could not be
// read soundly.
Peek peekIsReadable(IndexBlock *b, const ArenaView &v, TxNumber reader,
                    TxNumber creator);
// Whether a transaction numbered tid is registered with the index.
bool isTXActive(IndexBlock *b, TxNumber tid);
int isWritable(IndexBlock *b, TxNumber writer, TxNumber creator,
               TxNumber readStamp);

int isIX_TXaligned(IndexBlock *b, TxnHandle *txn);
// Makes room in txn's handle for one more link; false when no memory can be
// had. A call that may register calls it before anything changes.
bool txReserveLink(TxnHandle *txn);
// REQUIRES: not yet registered, room for txRegistrationCost bytes.
void alignIX_TX(IndexBlock *b, TxnHandle *txn);
// Makes `op` (kind, leafOff, cellOff filled, next 0) the newest of the
// transaction's log here, registering it first when needed.
void logWriteOp(IndexBlock *b, TxnHandle *txn, WriteOp *op);
// The newest record of the log of tid here; null when none.
WriteOp *abortTX(IndexBlock *b, TxNumber tid);
// Ends tid's registration with b: its entry and log go back, and what the
// log names is offered back (see above). The caller drops the link.
void removeTX(IndexBlock *b, TxNumber tid);
}

// What a registration of txn with b takes (nothing when it is registered
// already).
void txRegistrationDemand(IndexBlock *b, TxnHandle *txn, ArenaDemand *d);

// What logging an insertion takes: its WriteOp and, when the transaction is
// not registered yet, the registration.
void txInsertionLogDemand(IndexBlock *b, TxnHandle *txn, ArenaDemand *d);

// Logs an insertion that has just listed `cell` under `leaf`, registering
// the transaction with the index when needed.
// REQUIRES: room for txInsertionLogDemand.
void txLogInsertion(IndexBlock *b, TxnHandle *txn, L1Item *leaf,
                    const L2Item *cell);

// What logging the removals of `plan` takes: one WriteOp per cell the
// transaction did not insert itself.
void txRemovalLogDemand(IndexBlock *b, TxnHandle *txn,
                        const L2RemovalPlan &plan, ArenaDemand *d);

// Logs the removals of `plan` from the list of `leaf`, which are about to
// be carried out, as OP_DELETE records of the registered transaction naming
// the cells, the list's last cell newest (an abort then links each back at
// the list's head). Cells the transaction inserted itself are not logged.
// REQUIRES: txn registered with b; room as txRemovalLogDemand says.
void txLogRemovals(IndexBlock *b, TxnHandle *txn, L1Item *leaf,
                   const L2RemovalPlan &plan);

// Undoes one logged write (see above). Never fails and never allocates.
void txUndoWriteOp(IndexBlock *b, const WriteOp *op);

#endif  // VARNAK_TXMANAGER_H
