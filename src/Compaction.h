// SPDX-License-Identifier: MIT
// Compaction.h - the explicit rebuild of an index's arena in key order.
//
// Compaction sits above the subsystems: it has the trie (ixbCopyTrie) and
// the lists (L2CopyList) copy their own records into an image, then moves
// the handles with them. The index store below it knows nothing of it.
#ifndef VARNAK_COMPACTION_H
#define VARNAK_COMPACTION_H

#include "IndexStore.h"

// Rebuilds the arena with only what is still needed, laid out in key order,
// and gives the rest back: its pages, and address space when what is left
// fits an arena a quarter of the size or smaller (the records then move to
// that arena). No transaction, handle or caller can tell, except
// that a scan cursor resting on a removed payload goes on at the next listed
// one. False, with nothing changed, when a transaction is registered, the
// image cannot be mapped, or the trie would not fit its reach.
// REQUIRES: the lock.
bool compactIndexBlock(IndexBlock *b);

#endif  // VARNAK_COMPACTION_H
