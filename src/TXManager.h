// SPDX-License-Identifier: MIT
// TXManager.h - transaction numbers, visibility, and each index's table of
// active transactions with their write logs.
//
// Records (in the index's arena; layouts tabled in IndexStore.h): a TxEntry
// per transaction registered with the index, chained newest first from
// txHead, each heading its write log of WriteOps, newest first; and an
// IxTxLink per index a transaction touched, chained newest first from the
// TxnHandle, each lying in the arena of the index it names.
//
// A WriteOp names the very cell its write listed or unlinked, and the key
// bytes of that cell's leaf (arena bytes that never move), so that an abort
// puts back exactly what was there:
//   - the undo of a removal links the same cell back into its key's list at
//     its former place (before the first listed cell created after it: list
//     order is creation order, which is arena order), with its own creator
//     and read stamp; the duplicate rule does not apply to it. A cell whose
//     insertion was undone meanwhile (kNeverReadable) is not linked back.
//   - the undo of an insertion unlinks its cell wherever it is listed and
//     marks it kNeverReadable.
// A transaction's removal of a cell it inserted itself (creator == its
// number: numbers are never shared) is not logged: the undo of the
// insertion covers it.
//
// Invariants:
//   1. A transaction is registered with an index exactly when the index's
//      table holds one entry with its tid and its chain holds one link to the
//      index; both appear in one lock hold and go at commit or abort.
//   2. Each WriteOp belongs to one entry's log, newest first, from logging
//      until removeTX, and is not changed in between.
//   3. replayReserve (IndexStore.h) is the sum, over all logs of the index,
//      of ixbReplayCost for each run of consecutive OP_DELETE records naming
//      the same key bytes: the undo of such a run re-enters its key into the
//      trie at most once, and once an undo has put a key back no later undo
//      of the same abort takes it out again (only the transaction's own
//      insertions are unlinked, and a key with a linked-back cell keeps it).
//
// Visibility: a cell is readable by transaction r when its creator is 0, or
// it is not retired and its creator is still registered with the index and
// equals r, or is not registered and is <= r. A read without a transaction
// at sequence value C (kSnapshotReader) reads creator 0, and creators that
// are not registered and are below C. A writer w may remove a listed cell when
// max(creator, readStamp) <= w.
//
// Concurrency: getInternalTID is lock-free (one compare-and-swap). The
// rest REQUIRES the lock of the index passed in, except peekIsReadable (the
// lock-free get's visibility check). A TxnHandle's links are
// changed under the lock of the index being registered and followed without
// locks; hence one TxnHandle must not be used by two threads at once.
#ifndef VARNAK_TXMANAGER_H
#define VARNAK_TXMANAGER_H

#include "IndexStore.h"
#include "L2List.h"

extern "C" {
// A new transaction number: 1, 2, 3, ..., 2^63 - 2; kNoTransaction (0)
// once they are used up. Only beginTransaction draws one.
TxNumber getInternalTID(void);
// The reader of a read without a transaction (kSnapshotReader): the
// sequence's current value, drawn by no one.
TxNumber snapshotReader(void);
// Test hook: sets the next number the sequence hands out.
void setTIDSequence(TxNumber next);

int isReadable(IndexBlock *b, TxNumber reader, TxNumber creator);
// isReadable for the lock-free get, without the lock (see "reads that race
// with a writer" in IndexStore.h): kUnsure when the table could not be
// read soundly.
Peek peekIsReadable(IndexBlock *b, TxNumber reader, TxNumber creator);
// Whether a transaction numbered tid is registered with the index.
bool isTXActive(IndexBlock *b, TxNumber tid);
int isWritable(IndexBlock *b, TxNumber writer, TxNumber creator,
               TxNumber readStamp);

int isIX_TXaligned(IndexBlock *b, TxnHandle *txn);
// REQUIRES: not yet registered, room for txRegistrationCost bytes.
void alignIX_TX(IndexBlock *b, TxnHandle *txn);
// Makes `op` (kind, keyOff, cellOff filled, next 0) the newest of the
// transaction's log here, registering it first when needed.
void logWriteOp(IndexBlock *b, TxnHandle *txn, WriteOp *op);
WriteOp *abortTX(IndexBlock *b, TxNumber tid);
void removeTX(IndexBlock *b, TxNumber tid);
}

// Bytes a registration of txn with b would bump-allocate (0 when it is
// registered already).
uint32_t txRegistrationCost(IndexBlock *b, TxnHandle *txn);

// Bytes logging an insertion would bump-allocate: its WriteOp cell and,
// when the transaction is not registered yet, the registration.
uint64_t txInsertionLogCost(IndexBlock *b, TxnHandle *txn);

// Logs an insertion that has just listed `cell` under `leaf`, registering
// the transaction with the index when needed.
// REQUIRES: room for txInsertionLogCost bytes.
void txLogInsertion(IndexBlock *b, TxnHandle *txn, const L1Item *leaf,
                    const L2Item *cell);

// Arena cost of logging the removals of `plan` from the list of `leaf`:
// bump bytes (WriteOp cells not on freeCells) and the replay reserve they
// add.
struct TxLogCost {
  uint64_t bytes;
  uint64_t reserve;
};
TxLogCost txRemovalLogCost(IndexBlock *b, TxnHandle *txn, const L1Item *leaf,
                           const L2RemovalPlan &plan);

// Logs the removals of `plan` from the list of `leaf`, which are about to
// be carried out, as OP_DELETE records of the registered transaction naming
// the cells. Cells the transaction inserted itself are not logged.
// REQUIRES: txn registered with b; room as txRemovalLogCost says.
void txLogRemovals(IndexBlock *b, TxnHandle *txn, const L1Item *leaf,
                   const L2RemovalPlan &plan);

// Undoes one logged write (see above). Never fails: the trie room a removal's
// undo may need was reserved when it was logged.
void txUndoWriteOp(IndexBlock *b, const WriteOp *op);

#endif  // VARNAK_TXMANAGER_H
