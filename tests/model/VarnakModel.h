// SPDX-License-Identifier: MIT
// VarnakModel.h - a plain reference model of the eleven calls.
//
// The model keeps what a host can observe of libvarnak, written for clarity
// and not for speed: no trie, no arena, no free lists. Each index is an
// ordered map from encoded key to the head of a linked list of payload
// cells; each cell carries its payload, the insertion it came from, its
// creator and its read stamp. Cells live as long as their index: an
// unlinked cell keeps its `next`, so a handle whose cursor rests on it
// follows it exactly as the library's handle does.
//
// The model mirrors the process-wide number sequence: it holds the number
// the library hands out next and predicts every draw (beginTransaction, and
// get/getNext without a transaction; refused calls draw nothing).
//
// Rules the model states once, in the code below, each in one place:
//   - visibility: a cell is readable by reader r when its creator is
//     registered with the index and equals r, or is not registered and is
//     <= r; writability: max(creator, readStamp) <= writer.
//   - duplicate rule: an insertion is refused when a listed payload of the
//     key begins with the new one, whoever may read it.
//   - removal: payload mode takes the first listed payload that begins with
//     the given one (writer 0 skips writability; a first match the writer
//     may not remove is IX_NOT_FOUND); whole-list mode (writer != 0, empty
//     payload) takes every cell or none.
//   - read stamps are written only by the scan continuation, never for the
//     first cell of a list that getFirst hands out.
//   - a cell that can never become committed is dead, readable by no one,
//     also through a cursor resting on it: a cell unlinked while its creator
//     is registered with the index, and a cell unlinked by the undo of an
//     insertion (the inserted cell or a re-added copy of it). The number
//     sequence passes 0xFFFFFFFF by, as it does 0.
//   - registration: the first insertion that adds a payload, every
//     deleteRecord (even one that removes nothing) and getNext register a
//     transaction with the index; getNext then drops the handle's key. get
//     never registers.
//   - undo: payload cells name an insertion; a removal within a transaction
//     logs the insertion of each cell it unlinked, except insertions of the
//     transaction itself. Abort replays the log newest first: a removal is
//     undone by appending a new cell (creator 0, stamp 0) naming the same
//     insertion unless a listed payload begins with it; an insertion is
//     undone by unlinking the listed cell that names it, if one does. A
//     whole-list removal is logged so that the replay re-adds the payloads
//     in their former order.
//   - a refused call (NULL argument, name over 15, string key over 127,
//     payload over 255 characters) changes nothing and draws nothing.
//   - drop is refused while a transaction is registered with the index.
//   - after IX_END in the Positioned state a handle forgets its place in the
//     current key's list; in the Missed state nothing changes.
#ifndef VARNAK_TESTS_VARNAK_MODEL_H
#define VARNAK_TESTS_VARNAK_MODEL_H

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "varnak.h"

namespace varnak_model {

using EncodedKey = std::vector<uint8_t>;  // compared as unsigned bytes

// Faults that can be planted in the model to show that the differential
// checker notices a wrong rule. All off in a sound model.
struct Faults {
  bool exactDuplicate = false;    // duplicate rule by equality, not prefix
  bool stampFirstCell = false;    // getFirst also stamps the first cell
  bool keepPlaceAfterEnd = false; // Positioned IX_END keeps the cursor
  bool reAddKeepsCreator = false; // undo of a removal keeps the old creator
  bool deleteRegistersOnlyOnRemoval = false;
};

struct Cell {
  std::string payload;
  uint64_t insertion;  // the insertRecord this payload came from
  uint32_t creator;
  uint32_t readStamp;
  int next;             // index into Index::cells; -1 ends the list
  bool listed = true;   // false once unlinked
  bool dead = false;    // can never become committed: readable by no one
};

// How often the subtle cases came up; a run that never reaches one of them
// says nothing about it.
struct Stats {
  uint64_t removalsReAdded = 0;        // undo of a removal appended a cell
  uint64_t reAddsRefused = 0;          // ... refused by the duplicate rule
  uint64_t insertionsUndone = 0;       // undo of an insertion unlinked a cell
  uint64_t insertionUndosIdle = 0;     // ... found no listed cell naming it
  uint64_t ownCopiesRemoved = 0;       // a transaction removed a copy of its own
                                       // insertion that another abort listed again
  uint64_t wholeListRemovals = 0;
  uint64_t wholeListsRefused = 0;
  uint64_t removalsNotWritable = 0;    // payload mode, first match not writable
  uint64_t scansFromUnlinkedCell = 0;  // a scan went on from an unlinked cell
  uint64_t dropsRefused = 0;           // drop refused: a transaction registered
};

struct LogRecord {
  enum Kind { kInsert, kRemove } kind;
  EncodedKey key;
  uint64_t insertion;
  std::string payload;
};

struct Index {
  int32_t keyType;
  std::vector<Cell> cells;           // every cell ever made, never removed
  std::map<EncodedKey, int> heads;   // keys present, head cell of each list
  std::set<uint32_t> active;         // registered transactions
  std::map<uint32_t, std::vector<LogRecord>> logs;  // oldest record first
};

struct Handle {
  Index *index;
  EncodedKey key;     // current key; empty when none
  int cursor = -1;    // next cell the scan examines, -1 none
  uint32_t scanState = 0;
};

struct Txn {
  uint32_t tid;
  std::vector<Index *> touched;  // newest registration first
};

// One cell as an audit sees it.
struct CellView {
  std::string payload;
  uint64_t insertion;
  uint32_t creator;
  uint32_t readStamp;
};
struct KeyView {
  EncodedKey key;
  std::vector<CellView> cells;
};

class Model {
 public:
  explicit Model(Faults faults = Faults()) : faults_(faults) {}

  // The number the library's sequence hands out next.
  void setNextNumber(uint32_t next) { next_ = next; }
  uint32_t drawNumber();

  int32_t create(int32_t keyType, const char *name);
  int32_t drop(const char *name);
  int32_t openIndex(const char *name, Handle **handle);
  int32_t closeIndex(Handle *handle);
  int32_t beginTransaction(Txn **txn);
  int32_t commitTransaction(Txn *txn);
  int32_t abortTransaction(Txn *txn);
  int32_t get(Handle *handle, Txn *txn, Record *record);
  int32_t getNext(Handle *handle, Txn *txn, Record *record);
  int32_t insertRecord(Handle *handle, Txn *txn, const Key *key,
                       const char *payload);
  int32_t deleteRecord(Handle *handle, Txn *txn, const Record *record);

  const Stats &stats() const { return stats_; }

  // Views for audits. findIndex gives null when nothing is filed.
  Index *findIndex(const std::string &name);
  std::vector<KeyView> listKeys(const Index &index) const;

  // Encoding of a caller's key for an index of keyType: false for a string
  // key over 127 characters. Other key types give the zero-length key.
  static bool encodeKey(int32_t keyType, const Key &key, EncodedKey *out);
  static bool isKeyType(int32_t keyType);

 private:
  bool isReadable(const Index &ix, uint32_t reader, const Cell &cell) const;
  bool isUncommitted(const Index &ix, const Cell &cell) const;
  static bool isWritable(uint32_t writer, uint32_t creator, uint32_t stamp);
  bool beginsWith(const std::string &stored, const std::string &given) const;
  bool hasPayloadBeginningWith(const Index &ix, const EncodedKey &key,
                               const std::string &payload) const;
  std::vector<int> listedCells(const Index &ix, const EncodedKey &key) const;
  void appendCell(Index &ix, const EncodedKey &key, Cell cell);
  void unlinkCell(Index &ix, const EncodedKey &key, int cell, bool undoOfInsertion);
  void registerTxn(Index &ix, Txn &txn);
  bool readFirst(Handle &h, uint32_t reader, const EncodedKey &key,
                 std::string *out);
  bool readNext(Handle &h, uint32_t reader, std::string *out);
  void decodeKey(int32_t keyType, const EncodedKey &enc, Key *out) const;

  Faults faults_;
  Stats stats_;
  uint32_t next_ = 1;
  uint64_t insertions_ = 0;
  std::map<uint64_t, uint32_t> inserter_;  // insertion -> its writer number
  std::map<std::string, std::unique_ptr<Index>> registry_;
  std::map<Handle *, std::unique_ptr<Handle>> handles_;
  std::map<Txn *, std::unique_ptr<Txn>> txns_;
};

}  // namespace varnak_model

#endif  // VARNAK_TESTS_VARNAK_MODEL_H
