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
// the library hands out next and predicts every draw (beginTransaction
// only; a get or getNext without a transaction reads at that number without
// drawing it, and owns nothing).
//
// Rules the model states once, in the code below, each in one place:
//   - visibility: a cell of creator 0 is readable by all; otherwise by a
//     transaction r when its creator is registered with the index and
//     equals r, or is not registered and is <= r; by a read without a
//     transaction at sequence value C when its creator is not registered
//     and is < C. Writability: max(creator, readStamp) <= writer.
//   - duplicate rule: an insertion is refused when a listed payload of the
//     key begins with the new one, whoever may read it.
//   - removal: payload mode takes the first listed payload that begins with
//     the given one (writer 0 skips writability; a first match the writer
//     may not remove is IX_NOT_FOUND); whole-list mode (writer != 0, empty
//     payload) takes every cell or none.
//   - read stamps are written only by the scan continuation, never for the
//     first cell of a list that getFirst hands out.
//   - a cell unlinked while its creator is registered with the index is
//     retired: readable by no one, also through a cursor resting on it,
//     until an abort links it back. A cell whose insertion was undone is
//     never readable again and never linked back. Numbers are 64-bit and
//     never wrap.
//   - registration: the first insertion that adds a payload, every
//     deleteRecord (even one that removes nothing) and getNext register a
//     transaction with the index; getNext then drops the handle's key unless
//     that transaction's own get set the handle's position last. get never
//     registers.
//   - undo: a removal within a transaction logs each cell it unlinked,
//     except the transaction's own insertions (creator == its number). Abort
//     undoes the log newest first: a removal by linking the very cell back
//     before the first listed cell created after it, with its own creator
//     and stamp and whatever is listed meanwhile (no duplicate rule); an
//     insertion by unlinking its cell wherever it is listed and making it
//     never readable. Cells are created in the order of Index::cells.
//   - a refused call (NULL argument, name over 15, string key over 127,
//     payload over 255 characters) changes nothing and draws nothing.
//   - drop is refused while a transaction is registered with the index.
//   - after IX_END in the Positioned state a handle forgets its place in the
//     current key's list; in the Missed state nothing changes.
//   - compactIndex is refused while a transaction is registered with the
//     index; otherwise it only moves cursors resting on unlisted cells on to
//     the first listed cell of their chain.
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
  bool relinkAtTail = false;      // undo of a removal appends the cell
  bool deleteRegistersOnlyOnRemoval = false;
  bool registeringScanStartsOver = false;  // even after the transaction's get
};

struct Cell {
  std::string payload;
  uint64_t creator;
  uint64_t readStamp;
  int next;             // index into Index::cells; -1 ends the list
  bool listed = true;   // false once unlinked
  bool retired = false; // unlinked while its creator was registered
  bool neverReadable = false;  // its insertion was undone
};

// How often the subtle cases came up; a run that never reaches one of them
// says nothing about it.
struct Stats {
  uint64_t removalsUndone = 0;         // undo of a removal linked a cell back
  uint64_t relinksInside = 0;          // ... not at the tail of its list
  uint64_t relinksBesideDuplicate = 0; // ... beside a payload beginning with it
  uint64_t relinksOfRetired = 0;       // ... of a retired cell
  uint64_t relinksRefused = 0;         // ... not: its insertion was undone
  uint64_t insertionsUndone = 0;       // undo of an insertion unlinked a cell
  uint64_t insertionUndosIdle = 0;     // ... found it unlisted
  uint64_t wholeListRemovals = 0;
  uint64_t wholeListsRefused = 0;
  uint64_t removalsNotWritable = 0;    // payload mode, first match not writable
  uint64_t scansFromUnlinkedCell = 0;  // a scan went on from an unlinked cell
  uint64_t dropsRefused = 0;           // drop refused: a transaction registered
  uint64_t compactions = 0;
};

struct LogRecord {
  enum Kind { kInsert, kRemove } kind;
  EncodedKey key;
  int cell;  // index into Index::cells
};

struct Index {
  int32_t keyType;
  std::vector<Cell> cells;           // every cell ever made, in creation order
  std::map<EncodedKey, int> heads;   // keys present, head cell of each list
  std::set<uint64_t> active;         // registered transactions
  std::map<uint64_t, std::vector<LogRecord>> logs;  // oldest record first
};

struct Handle {
  Index *index;  // nullptr once its index is dropped
  EncodedKey key;     // current key; empty when none
  int cursor = -1;    // next cell the scan examines, -1 none
  uint32_t scanState = 0;
  uint64_t positionTxn = 0;  // whose get or getNext placed it last; 0 none
};

struct Txn {
  uint64_t tid;
  std::vector<Index *> touched;  // newest registration first
};

// One cell as an audit sees it.
struct CellView {
  std::string payload;
  int cell;  // which cell, by creation
  uint64_t creator;
  uint64_t readStamp;
};
struct KeyView {
  EncodedKey key;
  std::vector<CellView> cells;
};

class Model {
 public:
  explicit Model(Faults faults = Faults()) : faults_(faults) {}

  // The number the library's sequence hands out next.
  void setNextNumber(uint64_t next) { next_ = next; }
  uint64_t drawNumber();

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
  // Compaction changes nothing the model keeps, but for one thing: a cursor
  // resting on an unlisted cell goes on at the first listed cell it would
  // reach (the removed payloads are no longer read through it).
  int32_t compactIndex(const char *name);

  const Stats &stats() const { return stats_; }

  // Views for audits. findIndex gives null when nothing is filed.
  Index *findIndex(const std::string &name);
  std::vector<KeyView> listKeys(const Index &index) const;

  // Encoding of a caller's key for an index of keyType: false for a string
  // key over 127 characters. Other key types give the zero-length key.
  static bool encodeKey(int32_t keyType, const Key &key, EncodedKey *out);
  static bool isKeyType(int32_t keyType);

 private:
  // A transaction reads as its number; a read without one at the number the
  // sequence would hand out next, drawing none, and owning nothing.
  struct Reader {
    uint64_t number;
    bool snapshot;
  };
  Reader readerOf(const Txn *txn) const {
    return txn ? Reader{txn->tid, false} : Reader{next_, true};
  }
  bool isReadable(const Index &ix, const Reader &reader, const Cell &cell) const;
  bool isUncommitted(const Index &ix, const Cell &cell) const;
  static bool isWritable(uint64_t writer, uint64_t creator, uint64_t stamp);
  bool beginsWith(const std::string &stored, const std::string &given) const;
  bool hasPayloadBeginningWith(const Index &ix, const EncodedKey &key,
                               const std::string &payload) const;
  std::vector<int> listedCells(const Index &ix, const EncodedKey &key) const;
  void appendCell(Index &ix, const EncodedKey &key, Cell cell);
  void unlinkCell(Index &ix, const EncodedKey &key, int cell);
  void relinkCell(Index &ix, const EncodedKey &key, int cell);
  void registerTxn(Index &ix, Txn &txn);
  bool readFirst(Handle &h, const Reader &reader, const EncodedKey &key,
                 std::string *out);
  bool readNext(Handle &h, const Reader &reader, std::string *out);
  void decodeKey(int32_t keyType, const EncodedKey &enc, Key *out) const;

  Faults faults_;
  Stats stats_;
  uint64_t next_ = 1;
  std::map<std::string, std::unique_ptr<Index>> registry_;
  std::map<Handle *, std::unique_ptr<Handle>> handles_;
  std::map<Txn *, std::unique_ptr<Txn>> txns_;
};

}  // namespace varnak_model

#endif  // VARNAK_TESTS_VARNAK_MODEL_H
