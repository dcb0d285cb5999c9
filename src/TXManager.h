// SPDX-License-Identifier: MIT
// TXManager.h - transaction numbers, visibility, and each index's table of
// active transactions with their write logs.
//
// Records (16 bytes each, in the index's arena, unaligned):
//
//   TxEntry   0 ops (8-byte address of the newest WriteOp, 0 when none)
//             8 next (ArenaOffset of the older entry; 0 ends the table)
//             12 tid
//   WriteOp   0 next (ArenaOffset of the older op of the same entry)
//             4 kind (OP_INSERT, OP_DELETE)  8 keyOff  12 payloadOff
//   IxTxLink  0 next (8-byte address of the transaction's older link)
//             8 index (8-byte address of the IndexBlock; the link lies in
//               that block's arena)
//
// A WriteOp names arena bytes that never move: an insertion names the key
// and payload copies that insertRecord made; a removal names a fresh copy of
// the encoded key and the removed cell's own payload bytes, so that its undo
// re-adds exactly what went, and the undo of an insertion can find exactly
// the cell it added (by those payload bytes).
//
// Invariants:
//   1. A transaction is registered with an index exactly when the index's
//      table holds one entry with its tid and its chain holds one link to the
//      index; both appear in one lock hold and go at commit or abort.
//   2. Each WriteOp belongs to one entry's log, newest first, from logging
//      until removeTX, and is not changed in between.
//   3. replayReserve (IndexStore.h) is the sum of ixbReplayCost over the
//      OP_DELETE records of all logs of the index.
//
// Visibility: a cell is readable by reader r when its creator is still
// registered with the index and equals r, or is not registered and is <= r.
// A writer w may remove a cell when max(creator, readStamp) <= w.
//
// Concurrency: getInternalTID is lock-free (one atomic fetch-and-add). The
// rest REQUIRES the lock of the index passed in. A TxnHandle's links are
// changed under the lock of the index being registered and followed without
// locks; hence one TxnHandle must not be used by two threads at once.
#ifndef VARNAK_TXMANAGER_H
#define VARNAK_TXMANAGER_H

#include "IndexStore.h"
#include "L2List.h"

extern "C" {
// A new transaction number: 1, 2, 3, ... shared by all callers; never 0 nor
// kDeadCreator, also when the 32-bit sequence wraps.
uint32_t getInternalTID(void);
// Test hook: sets the next number the sequence hands out.
void setTIDSequence(uint32_t next);

int isReadable(IndexBlock *b, uint32_t reader, uint32_t creator);
// Whether a transaction numbered tid is registered with the index.
bool isTXActive(IndexBlock *b, uint32_t tid);
int isWritable(IndexBlock *b, uint32_t writer, uint32_t creator,
               uint32_t readStamp);

int isIX_TXaligned(IndexBlock *b, TxnHandle *txn);
// REQUIRES: not yet registered, room for txRegistrationCost bytes.
void alignIX_TX(IndexBlock *b, TxnHandle *txn);
// Makes `op` (kind, keyOff, payloadOff filled, next 0) the newest of the
// transaction's log here, registering it first when needed.
void logWriteOp(IndexBlock *b, TxnHandle *txn, WriteOp *op);
WriteOp *abortTX(IndexBlock *b, uint32_t tid);
void removeTX(IndexBlock *b, uint32_t tid);
}

// Bytes a registration of txn with b would bump-allocate (0 when it is
// registered already).
uint32_t txRegistrationCost(IndexBlock *b, TxnHandle *txn);

// Arena needs of logging the removals of `plan` for a key of keyLen bytes:
// bump bytes (WriteOp cells not on freeCells, the key copy) and the replay
// reserve they add.
struct TxLogNeed {
  uint64_t bytes;
  uint64_t reserve;
};
TxLogNeed txRemovalLogNeed(IndexBlock *b, TxnHandle *txn,
                           const L2RemovalPlan &plan, uint8_t keyLen);

// Logs the removals of `plan`, which are about to be carried out, as
// OP_DELETE records of the registered transaction, so that the replay
// (newest first) re-adds the payloads in their former list order. A cell
// naming the payload bytes of one of the transaction's own insertions here
// is not logged: the undo of that insertion covers it, whether the cell is
// the inserted one or a copy another transaction's abort listed again. `key` is
// the encoded key (anywhere); a copy goes into the arena. Runs before the
// removal, which retires the cells it unlinks (L2List.h, invariant 2) and
// so hides which of them the transaction inserted itself.
// REQUIRES: txn registered with b; room as txRemovalLogNeed says.
void txLogRemovals(IndexBlock *b, TxnHandle *txn, const unsigned char *key,
                   uint8_t keyLen, const L2RemovalPlan &plan);

#endif  // VARNAK_TXMANAGER_H
