// SPDX-License-Identifier: MIT
// VarnakModel.cpp - the reference model; see VarnakModel.h for the rules.
#include "model/VarnakModel.h"

#include <string.h>

#include <algorithm>

namespace varnak_model {

namespace {

// Keeps each named index as an ordered map from encoded key to a chain of cells, and answers every
// call from that. Record calls encode the key, collect its chain with listedCells, and change
// links through appendCell, unlinkCell and relinkCell; reads go through readFirst and readNext,
// which share the handle's cursor. registerTxn ties a transaction to an index through active, logs
// and touched. While a number is in active its cells count as uncommitted; commit just takes it
// out, whereas abort first replays its log backwards.
constexpr size_t kMaxName = 15;
constexpr size_t kMaxStringKey = 127;
constexpr size_t kMaxPayload = 255;

// Length of a NUL-terminated string, looking at no more than `limit` + 1
// characters; limit + 1 means "over the limit".
size_t boundedLength(const char *s, size_t limit) {
  // The bound is tested before s[n] is read: with limit 15, a 20-character name stops at 16 and
  // s[16] is not touched.
  size_t n = 0;
  while (n <= limit && s[n] != '\0') ++n;
  return n;
}

// Null is tested first because boundedLength dereferences its argument. An empty name passes.
bool isValidName(const char *name) {
  return name != nullptr && boundedLength(name, kMaxName) <= kMaxName;
}

}  // namespace

// Counting from the initial 1, the first draw gives 1, which leaves 0 free to mean a writer
// without a transaction.
uint64_t Model::drawNumber() { return next_++; }

bool Model::isKeyType(int32_t keyType) {
  return keyType == KEY_INT32 || keyType == KEY_INT64 || keyType == KEY_STRING;
}

// Integers go out highest byte first, so the map's byte order is unsigned numeric order: 258
// becomes 00 00 01 02, and -1 becomes FF FF FF FF, which sorts after every non-negative key.
bool Model::encodeKey(int32_t keyType, const Key &key, EncodedKey *out) {
  out->clear();
  if (keyType == KEY_INT32) {
    uint32_t v = static_cast<uint32_t>(key.value.int32Value);
    for (int shift = 24; shift >= 0; shift -= 8)
      out->push_back(static_cast<uint8_t>(v >> shift));
  } else if (keyType == KEY_INT64) {
    uint64_t v = static_cast<uint64_t>(key.value.int64Value);
    for (int shift = 56; shift >= 0; shift -= 8)
      out->push_back(static_cast<uint8_t>(v >> shift));
  } else if (keyType == KEY_STRING) {
    // stringValue has 129 bytes; a string of 128 characters or more is over
    // the limit whether or not a NUL follows.
    size_t n = 0;
    while (n <= kMaxStringKey && key.value.stringValue[n] != '\0') ++n;
    // Nothing has been pushed yet, so a refused key leaves *out empty.
    if (n > kMaxStringKey) return false;
    for (size_t i = 0; i < n; ++i)
      out->push_back(static_cast<uint8_t>(key.value.stringValue[i]));
    // The closing zero byte gives even an empty string a one-byte encoding, distinct from the
    // empty key that stands for "no key" in a handle. "ab" becomes 61 62 00.
    out->push_back(0);
  }
  return true;
}

void Model::decodeKey(int32_t keyType, const EncodedKey &enc, Key *out) const {
  if (keyType == KEY_INT32) {
    uint32_t v = 0;
    for (uint8_t b : enc) v = (v << 8) | b;
    out->value.int32Value = static_cast<int32_t>(v);
  } else if (keyType == KEY_INT64) {
    uint64_t v = 0;
    for (uint8_t b : enc) v = (v << 8) | b;
    out->value.int64Value = static_cast<int64_t>(v);
  } else {
    // The encoding includes its zero byte, so copying all of it also terminates the string.
    for (size_t i = 0; i < enc.size(); ++i)
      out->value.stringValue[i] = static_cast<char>(enc[i]);
  }
}

// ---- the rules ------------------------------------------------------------------

bool Model::isReadable(const Index &ix, const Reader &reader, const Cell &cell) const {
  if (cell.creator == 0) return true;
  if (cell.retired || cell.neverReadable) return false;
  // A snapshot reader never sees a registered creator's cell, even when the numbers would match.
  if (ix.active.count(cell.creator) != 0) return !reader.snapshot && reader.number == cell.creator;
  // A snapshot's number is not drawn yet and may go to a later transaction, hence the strict
  // comparison: with 8 next, it reads creators up to 7. Transaction 7 likewise reads creators up
  // to 7, itself included.
  return reader.snapshot ? cell.creator < reader.number : cell.creator <= reader.number;
}
// No cell stores its commit state; erasing the creator from active is what changes the answer.
bool Model::isUncommitted(const Index &ix, const Cell &cell) const {
  return cell.creator != 0 && ix.active.count(cell.creator) != 0;
}

// With creator 3 and stamp 9, writer 7 is refused because reader 9 has already seen the cell,
// while writer 9 passes.
bool Model::isWritable(uint64_t writer, uint64_t creator, uint64_t stamp) {
  return std::max(creator, stamp) <= writer;
}

// The test is one-sided: stored "abc" begins with "ab", but stored "ab" does not begin with "abc",
// so the longer payload can still be added after the shorter. With the fault off, an empty `given`
// matches every stored payload.
bool Model::beginsWith(const std::string &stored,
                       const std::string &given) const {
  if (faults_.exactDuplicate) return stored == given;
  return stored.size() >= given.size() &&
         stored.compare(0, given.size(), given) == 0;
}

// Gives positions in ix.cells, in chain order, as a copy, so callers can change links while they
// walk it. An absent key gives an empty vector.
std::vector<int> Model::listedCells(const Index &ix,
                                    const EncodedKey &key) const {
  std::vector<int> out;
  auto it = ix.heads.find(key);
  if (it == ix.heads.end()) return out;
  for (int c = it->second; c != -1; c = ix.cells[c].next) out.push_back(c);
  return out;
}

bool Model::hasPayloadBeginningWith(const Index &ix, const EncodedKey &key,
                                    const std::string &payload) const {
  for (int c : listedCells(ix, key))
    if (beginsWith(ix.cells[c].payload, payload)) return true;
  return false;
}

void Model::appendCell(Index &ix, const EncodedKey &key, Cell cell) {
  cell.next = -1;
  // push_back may move the cells in memory, which is why links, cursors and log records hold
  // positions and not pointers.
  ix.cells.push_back(cell);
  int added = static_cast<int>(ix.cells.size()) - 1;
  std::vector<int> listed = listedCells(ix, key);
  if (listed.empty())
    ix.heads[key] = added;
  else
    ix.cells[listed.back()].next = added;
}

// The unlinked cell keeps its `next`; a key whose list runs empty goes.
void Model::unlinkCell(Index &ix, const EncodedKey &key, int cell) {
  // The cell must be listed under this key. Unlinking 5 from 2, 5, 7 makes 2 point to 7, while 5
  // still points to 7 for any cursor resting on it.
  std::vector<int> listed = listedCells(ix, key);
  auto pos = std::find(listed.begin(), listed.end(), cell);
  if (pos == listed.begin())
    ix.heads[key] = ix.cells[cell].next;
  else
    ix.cells[*(pos - 1)].next = ix.cells[cell].next;
  ix.cells[cell].listed = false;
  if (isUncommitted(ix, ix.cells[cell])) ix.cells[cell].retired = true;
  // A key present in heads must have a real head: readFirst uses the value as a position without
  // testing for -1.
  if (ix.heads[key] == -1) ix.heads.erase(key);
}

// Before the first listed cell created after it; the key comes back when it
// had left.
void Model::relinkCell(Index &ix, const EncodedKey &key, int cell) {
  // Chains run in creation order, so comparing positions finds the place: 5 goes back into 2, 7 as
  // 2, 5, 7. For a key that had left, begin and end coincide, and the cell becomes both head and
  // tail.
  std::vector<int> listed = listedCells(ix, key);
  auto pos = listed.begin();
  if (!faults_.relinkAtTail)
    while (pos != listed.end() && *pos < cell) ++pos;
  else
    pos = listed.end();
  if (pos != listed.end()) ++stats_.relinksInside;
  for (int c : listed)
    if (beginsWith(ix.cells[c].payload, ix.cells[cell].payload) ||
        beginsWith(ix.cells[cell].payload, ix.cells[c].payload))
      ++stats_.relinksBesideDuplicate;
  if (ix.cells[cell].retired) ++stats_.relinksOfRetired;
  ix.cells[cell].next = pos == listed.end() ? -1 : *pos;
  if (pos == listed.begin())
    ix.heads[key] = cell;
  else
    ix.cells[*(pos - 1)].next = cell;
  ix.cells[cell].listed = true;
  ix.cells[cell].retired = false;
}

void Model::registerTxn(Index &ix, Txn &txn) {
  // The early return keeps an index from entering touched twice, so commit and abort handle it
  // once.
  if (ix.active.count(txn.tid) != 0) return;
  ix.active.insert(txn.tid);
  // Creates an empty log, so the entry exists even if the transaction changes nothing here.
  ix.logs[txn.tid];
  txn.touched.insert(txn.touched.begin(), &ix);
}

// getFirst: the first readable cell of the key's list. The first cell
// itself is handed out unstamped; any later one goes through readNext.
bool Model::readFirst(Handle &h, const Reader &reader, const EncodedKey &key,
                      std::string *out) {
  Index &ix = *h.index;
  // at() throws for an absent key; callers check for it or pass a key taken from the map.
  int first = ix.heads.at(key);
  // Set before the readability test, because readNext starts from it when the first cell is passed
  // over.
  h.cursor = ix.cells[first].next;
  if (isReadable(ix, reader, ix.cells[first])) {
    if (faults_.stampFirstCell) ix.cells[first].readStamp = reader.number;
    *out = ix.cells[first].payload;
    return true;
  }
  return readNext(h, reader, out);
}

// The scan continuation: from the cursor, the next readable cell, stamped
// with the reader. Nothing found leaves the cursor where it was.
bool Model::readNext(Handle &h, const Reader &reader, std::string *out) {
  Index &ix = *h.index;
  if (h.cursor != -1 && !ix.cells[h.cursor].listed) ++stats_.scansFromUnlinkedCell;
  // Follows `next` through unlinked cells too, which is how a scan resting on a removed cell finds
  // its way back to the listed ones.
  for (int c = h.cursor; c != -1; c = ix.cells[c].next) {
    if (!isReadable(ix, reader, ix.cells[c])) continue;
    ix.cells[c].readStamp = reader.number;
    h.cursor = ix.cells[c].next;
    *out = ix.cells[c].payload;
    return true;
  }
  return false;
}

// ---- index calls ------------------------------------------------------------------

int32_t Model::create(int32_t keyType, const char *name) {
  if (!isValidName(name)) return IX_FAILURE;
  if (registry_.count(name) != 0) return IX_INDEX_EXISTS;
  std::unique_ptr<Index> ix(new Index());
  // Any key type is filed here; an unsupported one is refused later, by insertRecord.
  ix->keyType = keyType;
  registry_[name] = std::move(ix);
  return IX_OK;
}

int32_t Model::drop(const char *name) {
  if (!isValidName(name)) return IX_FAILURE;
  auto it = registry_.find(name);
  if (it == registry_.end()) return IX_FAILURE;
  if (!it->second->active.empty()) {
    ++stats_.dropsRefused;
    return IX_FAILURE;
  }
  // Handles still open on it point at nothing from here on: a later index
  // may be allocated at the same address, and compactIndex, which walks every
  // handle, must not take one of these for a handle on that index.
  for (auto &entry : handles_)
    if (entry.second->index == it->second.get()) entry.second->index = nullptr;
  // Must follow the loop, which still compares against the Index that this frees.
  registry_.erase(it);
  return IX_OK;
}

int32_t Model::openIndex(const char *name, Handle **handle) {
  if (handle == nullptr) return IX_FAILURE;
  if (!isValidName(name)) return IX_NO_INDEX;
  auto it = registry_.find(name);
  if (it == registry_.end()) return IX_NO_INDEX;
  std::unique_ptr<Handle> h(new Handle());
  h->index = it->second.get();
  *handle = h.get();
  // std::move is only a cast here; ownership passes in the assignment itself, after h.get() has
  // supplied the map key.
  handles_[h.get()] = std::move(h);
  return IX_OK;
}

int32_t Model::closeIndex(Handle *handle) {
  if (handle == nullptr) return IX_NO_INDEX;
  // The pointer is only looked up, so one that is not in the map erases nothing and still gives
  // IX_OK.
  handles_.erase(handle);
  return IX_OK;
}

// The registry keeps ownership; the pointer is good until the index is dropped.
Index *Model::findIndex(const std::string &name) {
  auto it = registry_.find(name);
  return it == registry_.end() ? nullptr : it->second.get();
}

std::vector<KeyView> Model::listKeys(const Index &index) const {
  std::vector<KeyView> out;
  for (const auto &entry : index.heads) {
    KeyView kv;
    kv.key = entry.first;
    for (int c : listedCells(index, entry.first)) {
      const Cell &cell = index.cells[c];
      kv.cells.push_back({cell.payload, c, cell.creator, cell.readStamp});
    }
    out.push_back(kv);
  }
  return out;
}

int32_t Model::compactIndex(const char *name) {
  if (!isValidName(name)) return IX_NO_INDEX;
  Index *ix = findIndex(name);
  if (ix == nullptr) return IX_NO_INDEX;
  // With no transaction registered, no log is left that could link an unlisted cell back, so
  // cursors may pass such cells for good.
  if (!ix->active.empty()) return IX_FAILURE;
  for (auto &entry : handles_) {
    Handle &h = *entry.second;
    if (h.index != ix) continue;
    while (h.cursor != -1 && !ix->cells[h.cursor].listed) h.cursor = ix->cells[h.cursor].next;
  }
  ++stats_.compactions;
  return IX_OK;
}

// ---- transaction calls ------------------------------------------------------------

int32_t Model::beginTransaction(Txn **txn) {
  if (txn == nullptr) return IX_FAILURE;
  std::unique_ptr<Txn> t(new Txn());
  t->tid = drawNumber();
  *txn = t.get();
  txns_[t.get()] = std::move(t);
  return IX_OK;
}

int32_t Model::commitTransaction(Txn *txn) {
  if (txn == nullptr) return IX_NO_TXN;
  // Cells are left as they are: insertions become visible to others once the number leaves active,
  // and removed cells stay unlinked.
  for (Index *ix : txn->touched) {
    ix->active.erase(txn->tid);
    ix->logs.erase(txn->tid);
  }
  // Frees the Txn, so it comes after the loop over its touched list.
  txns_.erase(txn);
  return IX_OK;
}

int32_t Model::abortTransaction(Txn *txn) {
  if (txn == nullptr) return IX_NO_TXN;
  for (Index *ix : txn->touched) {
    const std::vector<LogRecord> &log = ix->logs[txn->tid];
    for (auto r = log.rbegin(); r != log.rend(); ++r) {
      Cell &cell = ix->cells[r->cell];
      if (r->kind == LogRecord::kRemove) {
        // Transaction 9 may remove an uncommitted cell of transaction 5. If 5 then aborts, its
        // insertion is undone while unlisted; when 9 aborts later, the cell must stay out.
        if (cell.neverReadable) {
          ++stats_.relinksRefused;
          continue;
        }
        relinkCell(*ix, r->key, r->cell);
        ++stats_.removalsUndone;
      } else {
        // Saved first, because unlinkCell clears the flag that the counter below depends on.
        bool listed = cell.listed;
        if (listed) unlinkCell(*ix, r->key, r->cell);
        cell.neverReadable = true;
        ++(listed ? stats_.insertionsUndone : stats_.insertionUndosIdle);
      }
    }
    // Comes last: `log` refers to the vector erased here, and unlinkCell still needs the number in
    // active to retire the cell.
    ix->active.erase(txn->tid);
    ix->logs.erase(txn->tid);
  }
  txns_.erase(txn);
  return IX_OK;
}

// ---- record calls -----------------------------------------------------------------

int32_t Model::insertRecord(Handle *handle, Txn *txn, const Key *key,
                            const char *payload) {
  if (handle == nullptr) return IX_NO_INDEX;
  if (key == nullptr || payload == nullptr) return IX_FAILURE;
  if (boundedLength(payload, kMaxPayload) > kMaxPayload) return IX_FAILURE;
  Index &ix = *handle->index;
  if (!isKeyType(ix.keyType)) return IX_FAILURE;
  EncodedKey k;
  if (!encodeKey(ix.keyType, *key, &k)) return IX_FAILURE;
  std::string p(payload);
  // Tested before registerTxn, so a refused duplicate does not register the transaction.
  if (hasPayloadBeginningWith(ix, k, p)) return IX_DUPLICATE;
  uint64_t writer = txn ? txn->tid : 0;
  Cell cell;
  cell.payload = p;
  // The stamp starts at the creator's number, so until a scan stamps the cell, any writer from the
  // creator upwards may remove it.
  cell.creator = cell.readStamp = writer;
  appendCell(ix, k, cell);
  if (txn) {
    registerTxn(ix, *txn);
    ix.logs[txn->tid].push_back(
        {LogRecord::kInsert, k, static_cast<int>(ix.cells.size()) - 1});
  }
  return IX_OK;
}

int32_t Model::get(Handle *handle, Txn *txn, Record *record) {
  if (handle == nullptr) return IX_NO_INDEX;
  if (record == nullptr) return IX_FAILURE;
  Index &ix = *handle->index;
  EncodedKey k;
  if (!encodeKey(ix.keyType, record->key, &k)) return IX_NOT_FOUND;  // refused
  Reader reader = readerOf(txn);
  // For an unsupported key type the handle keeps its former key, and the lookup below uses that
  // one.
  if (isKeyType(ix.keyType)) handle->key = k;
  // Recorded on a miss as well, so that getNext recognizes this transaction's own get and keeps
  // the key.
  handle->positionTxn = txn ? txn->tid : 0;
  std::string found;
  bool hit = ix.heads.count(handle->key) != 0 &&
             readFirst(*handle, reader, handle->key, &found);
  if (hit) {
    memcpy(record->payload, found.c_str(), found.size() + 1);
    handle->scanState = 0;
    return IX_OK;
  }
  // Makes the next getNext try this very key again before moving on, as it may have become
  // readable meanwhile.
  handle->scanState = 1;
  handle->cursor = -1;
  return IX_NOT_FOUND;
}

int32_t Model::deleteRecord(Handle *handle, Txn *txn, const Record *record) {
  if (handle == nullptr) return IX_NO_INDEX;
  if (record == nullptr) return IX_FAILURE;
  if (boundedLength(record->payload, kMaxPayload) > kMaxPayload) return IX_NOT_FOUND;
  Index &ix = *handle->index;
  EncodedKey k;
  if (!encodeKey(ix.keyType, record->key, &k)) return IX_NOT_FOUND;
  uint64_t writer = txn ? txn->tid : 0;
  // Done before the key is looked up, so a delete that finds nothing registers too.
  if (txn && !faults_.deleteRegistersOnlyOnRemoval) registerTxn(ix, *txn);
  if (ix.heads.count(k) == 0) return IX_NOT_FOUND;
  std::string p(record->payload);
  std::vector<int> listed = listedCells(ix, k);

  std::vector<int> removed;
  if (writer != 0 && p.empty()) {
    // Every cell is tested before one is changed, so a refusal leaves the whole list intact.
    for (int c : listed) {
      if (!isWritable(writer, ix.cells[c].creator, ix.cells[c].readStamp)) {
        ++stats_.wholeListsRefused;
        return IX_NOT_FOUND;
      }
    }
    removed = listed;
    for (int c : removed) {
      ix.cells[c].listed = false;
      if (isUncommitted(ix, ix.cells[c])) ix.cells[c].retired = true;
    }
    ix.heads.erase(k);  // the cells keep their `next`
    ++stats_.wholeListRemovals;
  } else {
    int match = -1;
    for (int c : listed) {
      if (beginsWith(ix.cells[c].payload, p)) {
        match = c;
        break;
      }
    }
    if (match == -1) return IX_NOT_FOUND;
    if (writer != 0 &&
        !isWritable(writer, ix.cells[match].creator, ix.cells[match].readStamp)) {
      ++stats_.removalsNotWritable;
      return IX_NOT_FOUND;
    }
    unlinkCell(ix, k, match);
    removed.push_back(match);
  }

  if (txn) {
    if (faults_.deleteRegistersOnlyOnRemoval) registerTxn(ix, *txn);
    // A transaction's own insertion is undone by the undo of the insertion.
    std::vector<LogRecord> &log = ix.logs[txn->tid];
    // Logged in reverse so that abort, reading backwards, relinks in chain order: cells 2 and 5
    // are logged as 5, 2 and come back as 2, then 5.
    for (auto c = removed.rbegin(); c != removed.rend(); ++c)
      if (ix.cells[*c].creator != txn->tid)
        log.push_back({LogRecord::kRemove, k, *c});
  }
  return IX_OK;
}

// ---- scan -------------------------------------------------------------------------

int32_t Model::getNext(Handle *handle, Txn *txn, Record *record) {
  if (handle == nullptr) return IX_NO_INDEX;
  if (record == nullptr) return IX_FAILURE;
  Index &ix = *handle->index;
  Reader reader = readerOf(txn);
  // Must be asked before registerTxn, after which the first scan could no longer be told from
  // later ones.
  if (txn && ix.active.count(txn->tid) == 0) {
    // A transaction's first scan here starts over, unless its own get placed
    // the handle.
    if (handle->positionTxn != txn->tid || faults_.registeringScanStartsOver)
      handle->key.clear();
    registerTxn(ix, *txn);
  }
  handle->positionTxn = txn ? txn->tid : 0;

  std::string found;
  auto candidate = ix.heads.end();
  if (handle->scanState == 1) {  // Missed: the key itself, else the next one
    // A key cleared above matches nothing, and upper_bound of the empty key gives the first key,
    // so the scan starts over in this state too.
    candidate = ix.heads.find(handle->key);
    if (candidate == ix.heads.end()) candidate = ix.heads.upper_bound(handle->key);
  } else if (handle->key.empty()) {  // Start
    candidate = ix.heads.begin();
  } else {  // Positioned: the rest of the current key's list first
    if (readNext(*handle, reader, &found)) {
      decodeKey(ix.keyType, handle->key, &record->key);
      memcpy(record->payload, found.c_str(), found.size() + 1);
      handle->scanState = 0;
      return IX_OK;
    }
    // Works even if the current key has left the map meanwhile.
    candidate = ix.heads.upper_bound(handle->key);
  }

  // Each readFirst moves the cursor into the list it tries, but the handle's key changes only on a
  // hit.
  for (; candidate != ix.heads.end(); ++candidate) {
    if (readFirst(*handle, reader, candidate->first, &found)) {
      handle->key = candidate->first;
      decodeKey(ix.keyType, handle->key, &record->key);
      memcpy(record->payload, found.c_str(), found.size() + 1);
      handle->scanState = 0;
      return IX_OK;
    }
  }
  // A failed pass may have left the cursor in another key's list; without this reset the next call
  // would return those payloads under the old key. The key itself stays, so later calls look only
  // beyond it.
  if (handle->scanState == 0 && !faults_.keepPlaceAfterEnd) handle->cursor = -1;
  return IX_END;
}

}  // namespace varnak_model
