// SPDX-License-Identifier: MIT
// DiffEngine.cpp - decoding bytes into calls, running both sides, comparing.
#include "model/DiffEngine.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>

#include "IX_Byte.h"
#include "IndexDictionary.h"
#include "IndexStore.h"
#include "L2List.h"
#include "TXManager.h"

namespace varnak_diff {

namespace {

namespace vm = varnak_model;

constexpr int kIndexes = 7;
constexpr int kHandles = 6;
constexpr int kTxns = 4;
// Two indexes of each key type, and one whose key type is none of the three.
constexpr int32_t kIndexTypes[kIndexes] = {KEY_INT32, KEY_INT32, KEY_INT64, KEY_INT64,
                                           KEY_STRING, KEY_STRING, 3};

// Keys: nibble collisions (1 and 2 split down to the deepest level; 16 and
// 0x10000000 share and differ in the first nibble), both ends of the
// unsigned byte order, and string keys with shared prefixes, bytes above
// 0x7F and 127 characters. The first three of each table are hot: half of
// the selections fall on them (in a focused run most fall on the first
// two), so that one key sees many calls in a row.
constexpr int kHotKeys = 3;
constexpr int32_t kInt32Keys[8] = {1, 2, 0, 16, 0x10000000, INT32_MAX, INT32_MIN, -1};
constexpr int64_t kInt64Keys[8] = {-1, 0, 1, 2, INT64_C(0x100000000), INT64_MAX, INT64_MIN,
                                   INT64_C(0x0123456789ABCDEF)};
const std::vector<std::string> &stringKeys() {
  static const std::vector<std::string> keys = {
      "a", "ab", std::string(126, 'x') + "a", "", "aa", "b", "B", "\x80", "\xff",
      std::string(126, 'x'), std::string(126, 'x') + "b"};
  return keys;
}
const std::string kOverlongKey(128, 'x');

// Payloads: prefixes of one another, so that the duplicate rule and the
// prefix match of removals bite, the empty payload (whole-list removals), and
// the longest payloads. Four are hot; selector 255 gives one over the limit.
constexpr int kHotPayloads = 4;
const std::vector<std::string> &payloads() {
  static const std::vector<std::string> p = {
      "a", "ab", "", "b", "aa", "ba", "bb", "aab", "aba", "abb", "abab", "bab",
      "p", std::string(255, 'p'), std::string(254, 'p') + "q"};
  return p;
}
const std::string kOverlongPayload(256, 'p');

// Bumped when a run could not release its names (after a difference), so
// that the next run files fresh ones.
unsigned nameGeneration = 0;

std::string printable(const std::string &s) {
  if (s.size() > 12) {
    size_t run = 0;
    while (run < s.size() && s[run] == s[0]) ++run;
    std::string out = "'" + std::string(1, s[0]) + "'*" + std::to_string(run);
    if (run < s.size()) out += "+" + printable(s.substr(run));
    return out;
  }
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string printableKey(const vm::EncodedKey &k) {
  std::string s;
  for (uint8_t b : k) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s.empty() ? "(none)" : s;
}

struct IndexSlot {
  std::string name;
  int32_t keyType = 0;
  // Which cell of the library stands for which cell of the model: the same
  // cell must come back through every unlink and link-back.
  std::map<int, ArenaOffset> offsetOf;
  std::map<ArenaOffset, int> cellOf;
};

struct HandleSlot {
  IndexHandle *lib = nullptr;
  vm::Handle *mod = nullptr;
  int index = -1;
  bool dangling = false;  // its index was dropped: only closeIndex is allowed
};

struct TxnSlot {
  TxnHandle *lib = nullptr;
  vm::Txn *mod = nullptr;
  bool poisoned = false;  // linked to a block the library released
};

// One key of the library's index, read from its trie and list.
struct LibCell {
  std::string payload;
  ArenaOffset cellOff;
  uint64_t creator;
  uint64_t readStamp;
};
struct LibKey {
  vm::EncodedKey key;
  std::vector<LibCell> cells;
};

class Engine {
 public:
  Engine(ByteSource &source, const Options &options)
      : src_(source), opt_(options), model_(options.faults) {
    for (int i = 0; i < kIndexes; ++i) {
      indexes_[i].name = "h5d" + std::to_string(nameGeneration) + "-" + std::to_string(i);
      indexes_[i].keyType = kIndexTypes[i];
    }
    indexes_[5].name.resize(15, '_');  // the longest name there is
  }

  Result run();

 private:
  // ---- plumbing ----
  uint8_t take() { return src_.take(); }
  void fail(const std::string &what) {
    if (result_.mismatch) return;
    result_.mismatch = true;
    result_.what = what;
  }
  bool sameCode(const char *call, int32_t lib, int32_t mod) {
    if (lib == mod) return true;
    fail(std::string(call) + ": library returned " + std::to_string(lib) +
         ", model " + std::to_string(mod));
    return false;
  }
  void note(const std::string &line) {
    if (opt_.trace) result_.trace.push_back("#" + std::to_string(op_) + " " + line);
  }
  static std::string codes(int32_t lib, int32_t mod) {
    return lib == mod ? "-> " + std::to_string(lib)
                      : "-> lib " + std::to_string(lib) + " model " + std::to_string(mod);
  }

  // ---- arguments ----
  int pickHandle();
  int pickTxn();
  TxnHandle *libTxn(int t) { return t < 0 ? nullptr : txns_[t].lib; }
  vm::Txn *modTxn(int t) { return t < 0 ? nullptr : txns_[t].mod; }
  int32_t keyTypeOf(int h) const { return indexes_[handles_[h].index].keyType; }
  Key makeKey(int32_t keyType, uint8_t sel, std::string *text);
  // Index into a table of n entries whose first `hot` ones are hot: chosen
  // for half of the selectors, and for most of them in a focused run.
  size_t pick(uint8_t sel, size_t hot, size_t n) const {
    if (focused_) return sel < 224 ? sel % (hot > 2 ? hot - 1 : hot) : sel % n;
    return sel < 128 ? sel % hot : sel % n;
  }
  // An index slot; a focused run works on one.
  int pickIndex() {
    uint8_t sel = take();
    return focused_ ? focusIndex_ : sel % kIndexes;
  }
  std::string payloadFor(uint8_t sel) const {
    return sel == 255 ? kOverlongPayload : payloads()[pick(sel, kHotPayloads, payloads().size())];
  }
  static void fillRecord(Record *r, const Key &key) {
    memset(r, 0x3C, sizeof *r);
    r->key = key;
    strcpy(r->payload, "\x01untouched");
  }
  std::string who(int h, int t) const {
    return "h" + std::to_string(h) + "(ix" + std::to_string(handles_[h].index) + ") " +
           (t < 0 ? std::string("no-txn") : "t" + std::to_string(t));
  }

  // ---- operations ----
  void step();
  void opInsert();
  void opDelete();
  void opGet();
  void opGetNext(int h, int t);
  void opGetNextBatch(int h, int t, int n);
  void opScan();
  void opBegin();
  void opEnd(bool commit);
  void opOpen();
  void opClose();
  void opCreate(int i);
  void opDrop(int i);
  void opCompact(int i);
  void opRefused();
  void openInto(int h, int i);
  void closeSlot(int h);
  void endTxn(int t, bool commit);

  // ---- audits ----
  void auditIndex(int i);
  // Whether the model's cell can never be listed or scanned again: not
  // listed, named by no registered transaction's log, reached by no cursor.
  bool isUnreachable(const vm::Index &ix, int cell) const;
  void auditHandle(int h);
  void auditSequence();
  std::set<IndexBlock *> linkedBlocks(const TxnHandle *t) const;

  void cleanup();

  ByteSource &src_;
  Options opt_;
  vm::Model model_;
  Result result_;
  uint64_t op_ = 0;
  IndexSlot indexes_[kIndexes];
  HandleSlot handles_[kHandles];
  TxnSlot txns_[kTxns];
  int touchedIndex_ = -1;  // index of the current operation, for the audit
  int touchedHandle_ = -1;
  bool touchedAll_ = false;
  int lastHandle_ = -1;
  bool focused_ = false;  // record calls on one index, two handles, few keys
  int focusIndex_ = 0;
};

Key Engine::makeKey(int32_t keyType, uint8_t sel, std::string *text) {
  Key k;
  memset(&k, 0x5A, sizeof k);  // the bytes beyond the key are noise
  k.type = static_cast<int32_t>(0x7E000000u | sel);  // never read by the library
  if (keyType == KEY_INT64) {
    k.value.int64Value = kInt64Keys[pick(sel, kHotKeys, 8)];
    if (opt_.trace) *text = std::to_string(k.value.int64Value);
  } else if (keyType == KEY_STRING) {
    const std::string &s = sel == 255 ? kOverlongKey : stringKeys()[pick(sel, kHotKeys, stringKeys().size())];
    memcpy(k.value.stringValue, s.c_str(), s.size() + 1);
    if (opt_.trace) *text = printable(s);
  } else {
    k.value.int32Value = kInt32Keys[pick(sel, kHotKeys, 8)];
    if (opt_.trace) *text = std::to_string(k.value.int32Value);
  }
  return k;
}

// A handle slot for a record call: mostly the one of the call before, so
// that a few calls in a row work on one index. A closed slot is opened
// instead (on the index the next byte names), a slot whose index was dropped
// is closed instead; both give -1.
int Engine::pickHandle() {
  uint8_t sel = take();
  int h = sel < 112 && lastHandle_ >= 0 ? lastHandle_ : sel % (focused_ ? 2 : kHandles);
  lastHandle_ = h;
  if (handles_[h].dangling) {
    closeSlot(h);
    return -1;
  }
  if (!handles_[h].lib) {
    openInto(h, pickIndex());
    return -1;
  }
  touchedHandle_ = h;
  touchedIndex_ = handles_[h].index;
  return h;
}

// An open transaction slot, or -1 for a call without a transaction (about a
// third of the calls, and every call that names a slot not in use).
int Engine::pickTxn() {
  int t = take() % 6;
  if (t >= kTxns || !txns_[t].lib) return -1;
  return t;
}

void Engine::step() {
  touchedIndex_ = -1;
  touchedHandle_ = -1;
  touchedAll_ = false;
  uint8_t sel = take();
  if (sel < 64) opInsert();
  else if (sel < 104) opDelete();
  else if (sel < 134) opGet();
  else if (sel < 184) {
    int h = pickHandle();
    if (h >= 0) opGetNext(h, pickTxn());
  } else if (sel < 196) opBegin();
  else if (sel < 204) opEnd(true);
  else if (sel < 214) opEnd(false);
  else if (sel < 222) opOpen();
  else if (sel < 226) opClose();
  else if (sel < 230) opCreate(pickIndex());
  else if (sel < 234) opDrop(pickIndex());
  else if (sel < 242) opRefused();
  else if (sel < 246) opCompact(pickIndex());
  else opScan();

  if (opt_.audit && !result_.mismatch) {
    if (touchedAll_) {
      for (int i = 0; i < kIndexes && !result_.mismatch; ++i) auditIndex(i);
    } else if (touchedIndex_ >= 0) {
      auditIndex(touchedIndex_);
    }
    if (touchedHandle_ >= 0 && !result_.mismatch) auditHandle(touchedHandle_);
    if (!result_.mismatch) auditSequence();
  }
}

// ---- record calls ------------------------------------------------------------------

void Engine::opInsert() {
  int h = pickHandle();
  if (h < 0) return;
  int t = pickTxn();
  std::string keyText;
  Key key = makeKey(keyTypeOf(h), take(), &keyText);
  std::string payload = payloadFor(take());
  int32_t lr = insertRecord(handles_[h].lib, libTxn(t), &key, payload.c_str());
  int32_t mr = model_.insertRecord(handles_[h].mod, modTxn(t), &key, payload.c_str());
  if (opt_.trace) note("insertRecord " + who(h, t) + " key " + keyText + " payload " + printable(payload) +
       " " + codes(lr, mr));
  sameCode("insertRecord", lr, mr);
}

void Engine::opDelete() {
  int h = pickHandle();
  if (h < 0) return;
  int t = pickTxn();
  std::string keyText;
  Key key = makeKey(keyTypeOf(h), take(), &keyText);
  std::string payload = payloadFor(take());
  Record r;
  fillRecord(&r, key);
  if (payload.size() > 255)
    memset(r.payload, 'p', sizeof r.payload);  // no NUL within the 256 bytes
  else
    memcpy(r.payload, payload.c_str(), payload.size() + 1);
  int32_t lr = deleteRecord(handles_[h].lib, libTxn(t), &r);
  int32_t mr = model_.deleteRecord(handles_[h].mod, modTxn(t), &r);
  if (opt_.trace) note("deleteRecord " + who(h, t) + " key " + keyText + " payload " + printable(payload) +
       " " + codes(lr, mr));
  sameCode("deleteRecord", lr, mr);
}

void Engine::opGet() {
  int h = pickHandle();
  if (h < 0) return;
  int t = pickTxn();
  std::string keyText;
  Key key = makeKey(keyTypeOf(h), take(), &keyText);
  Record lrec, mrec;
  fillRecord(&lrec, key);
  fillRecord(&mrec, key);
  const Record before = lrec;
  int32_t lr = get(handles_[h].lib, libTxn(t), &lrec);
  int32_t mr = model_.get(handles_[h].mod, modTxn(t), &mrec);
  if (opt_.trace) note("get " + who(h, t) + " key " + keyText + " " + codes(lr, mr) +
       (lr == IX_OK ? " payload " + printable(lrec.payload) : ""));
  if (!sameCode("get", lr, mr)) return;
  if (memcmp(&lrec.key, &before.key, sizeof before.key) != 0)
    return fail("get wrote into the record's key");
  if (lr == IX_OK) {
    if (strcmp(lrec.payload, mrec.payload) != 0)
      fail("get returned payload " + printable(lrec.payload) + ", model " +
           printable(mrec.payload));
  } else if (memcmp(&lrec, &before, sizeof before) != 0) {
    fail("get without a result changed the record");
  }
}

void Engine::opGetNext(int h, int t) {
  const int32_t keyType = keyTypeOf(h);
  std::string unused;
  Key noise = makeKey(keyType, 0, &unused);
  Record lrec, mrec;
  fillRecord(&lrec, noise);
  fillRecord(&mrec, noise);
  const Record before = lrec;
  int32_t lr = getNext(handles_[h].lib, libTxn(t), &lrec);
  int32_t mr = model_.getNext(handles_[h].mod, modTxn(t), &mrec);
  std::string got;
  if (lr == IX_OK && opt_.trace) {
    if (keyType == KEY_INT32) got = std::to_string(lrec.key.value.int32Value);
    else if (keyType == KEY_INT64) got = std::to_string(lrec.key.value.int64Value);
    else got = printable(lrec.key.value.stringValue);
    got = " key " + got + " payload " + printable(lrec.payload);
  }
  if (opt_.trace) note("getNext " + who(h, t) + " " + codes(lr, mr) + got);
  if (!sameCode("getNext", lr, mr)) return;
  if (lr != IX_OK) {
    if (memcmp(&lrec, &before, sizeof before) != 0)
      fail("getNext without a result changed the record");
    return;
  }
  if (lrec.key.type != before.key.type) return fail("getNext wrote the key's type field");
  bool sameKey;
  if (keyType == KEY_INT32) sameKey = lrec.key.value.int32Value == mrec.key.value.int32Value;
  else if (keyType == KEY_INT64) sameKey = lrec.key.value.int64Value == mrec.key.value.int64Value;
  else sameKey = strcmp(lrec.key.value.stringValue, mrec.key.value.stringValue) == 0;
  if (!sameKey) return fail("getNext returned another key than the model");
  if (strcmp(lrec.payload, mrec.payload) != 0)
    fail("getNext returned payload " + printable(lrec.payload) + ", model " +
         printable(mrec.payload));
}

// getNextBatch of n records against as many getNext calls of the model,
// which stop at the first that does not answer IX_OK.
void Engine::opGetNextBatch(int h, int t, int n) {
  const int32_t keyType = keyTypeOf(h);
  std::vector<Record> lrecs(static_cast<size_t>(n) + 1);
  for (Record &r : lrecs) memset(&r, 0x5A, sizeof r);
  const Record untouched = lrecs[0];
  int32_t filled = -1;
  const int32_t lr = getNextBatch(handles_[h].lib, libTxn(t), lrecs.data(), n, &filled);
  std::vector<Record> mrecs;
  int32_t mr = IX_OK;
  while (static_cast<int>(mrecs.size()) < n) {
    Record m;
    memset(&m, 0, sizeof m);
    mr = model_.getNext(handles_[h].mod, modTxn(t), &m);
    if (mr != IX_OK) break;
    mrecs.push_back(m);
  }
  const int32_t expected = mrecs.empty() ? mr : IX_OK;
  if (opt_.trace)
    note("getNextBatch " + who(h, t) + " " + std::to_string(n) + " " + codes(lr, expected) +
         " filled " + std::to_string(filled) + ", model " + std::to_string(mrecs.size()));
  if (!sameCode("getNextBatch", lr, expected)) return;
  if (filled != static_cast<int32_t>(mrecs.size()))
    return fail("getNextBatch filled " + std::to_string(filled) + " records, model " +
                std::to_string(mrecs.size()));
  for (size_t i = 0; i < mrecs.size(); ++i) {
    const Record &l = lrecs[i], &m = mrecs[i];
    bool sameKey;
    if (keyType == KEY_INT32) sameKey = l.key.value.int32Value == m.key.value.int32Value;
    else if (keyType == KEY_INT64) sameKey = l.key.value.int64Value == m.key.value.int64Value;
    else sameKey = strcmp(l.key.value.stringValue, m.key.value.stringValue) == 0;
    if (!sameKey) return fail("getNextBatch returned another key than the model");
    if (strcmp(l.payload, m.payload) != 0)
      return fail("getNextBatch returned payload " + printable(l.payload) + ", model " +
                  printable(m.payload));
  }
  if (memcmp(&lrecs[mrecs.size()], &untouched, sizeof untouched) != 0)
    fail("getNextBatch wrote a record behind the ones it filled");
}

// Several getNext calls in a row on one handle: scans get far. An odd run is
// one getNextBatch on the library's side.
void Engine::opScan() {
  int h = pickHandle();
  if (h < 0) return;
  int t = pickTxn();
  int n = 2 + take() % 8;
  if (n % 2 == 1) return opGetNextBatch(h, t, n);
  for (int i = 0; i < n && !result_.mismatch; ++i) opGetNext(h, t);
}

// ---- transactions --------------------------------------------------------------------

void Engine::opBegin() {
  int t = -1;
  for (int i = 0; i < kTxns && t < 0; ++i)
    if (!txns_[i].lib) t = i;
  if (t < 0) {  // all in use: end one first
    t = take() % kTxns;
    endTxn(t, false);
    if (result_.mismatch) return;
  }
  TxnHandle *lt = nullptr;
  vm::Txn *mt = nullptr;
  int32_t lr = beginTransaction(&lt);
  int32_t mr = model_.beginTransaction(&mt);
  if (opt_.trace) note("beginTransaction t" + std::to_string(t) + " " + codes(lr, mr) +
       (lr == IX_OK ? " tid " + std::to_string(lt->tid) : ""));
  if (!sameCode("beginTransaction", lr, mr) || lr != IX_OK) return;
  txns_[t].lib = lt;
  txns_[t].mod = mt;
  if (lt->tid != mt->tid)
    fail("beginTransaction drew number " + std::to_string(lt->tid) + ", model " +
         std::to_string(mt->tid));
}

void Engine::endTxn(int t, bool commit) {
  touchedAll_ = true;
  TxnSlot &s = txns_[t];
  int32_t lr = commit ? commitTransaction(s.lib) : abortTransaction(s.lib);
  int32_t mr = commit ? model_.commitTransaction(s.mod) : model_.abortTransaction(s.mod);
  if (opt_.trace) note(std::string(commit ? "commitTransaction " : "abortTransaction ") +
       (s.lib ? "t" + std::to_string(t) : std::string("NULL")) + " " + codes(lr, mr));
  if (lr == IX_OK) s = TxnSlot();
  sameCode(commit ? "commitTransaction" : "abortTransaction", lr, mr);
}

// A slot not in use ends NULL: both answer IX_NO_TXN.
void Engine::opEnd(bool commit) { endTxn(take() % kTxns, commit); }

// ---- indexes and handles ---------------------------------------------------------------

void Engine::openInto(int h, int i) {
  HandleSlot &s = handles_[h];
  IndexHandle *const untouched = reinterpret_cast<IndexHandle *>(&s);
  IndexHandle *place = untouched;
  vm::Handle *mplace = nullptr;
  const char *name = indexes_[i].name.c_str();
  int32_t lr = openIndex(name, &place);
  int32_t mr = model_.openIndex(name, &mplace);
  if (opt_.trace) note("openIndex h" + std::to_string(h) + " ix" + std::to_string(i) + " " + codes(lr, mr));
  if (lr == IX_OK) {
    s.lib = place;
    s.mod = mr == IX_OK ? mplace : nullptr;
    s.index = i;
    s.dangling = false;
  }
  if (!sameCode("openIndex", lr, mr)) return;
  if (lr != IX_OK && place != untouched) fail("openIndex without a handle wrote the place");
}

void Engine::closeSlot(int h) {
  HandleSlot &s = handles_[h];
  int32_t lr = closeIndex(s.lib);
  int32_t mr = model_.closeIndex(s.mod);
  if (opt_.trace) note("closeIndex h" + std::to_string(h) + (s.lib ? "" : " (NULL)") + " " + codes(lr, mr));
  if (lr == IX_OK) s = HandleSlot();
  sameCode("closeIndex", lr, mr);
}

void Engine::opOpen() {
  int h = take() % kHandles;
  int i = pickIndex();
  if (handles_[h].lib) {
    closeSlot(h);
    if (result_.mismatch) return;
  }
  openInto(h, i);
}

void Engine::opClose() { closeSlot(take() % kHandles); }

void Engine::opCreate(int i) {
  touchedIndex_ = i;
  IndexSlot &ix = indexes_[i];
  int32_t lr = create(ix.keyType, ix.name.c_str());
  int32_t mr = model_.create(ix.keyType, ix.name.c_str());
  if (opt_.trace) note("create ix" + std::to_string(i) + " type " + std::to_string(ix.keyType) + " " +
       codes(lr, mr));
  if (lr == IX_OK) {
    ix.offsetOf.clear();
    ix.cellOf.clear();
  }
  sameCode("create", lr, mr);
}

std::set<IndexBlock *> Engine::linkedBlocks(const TxnHandle *t) const {
  std::set<IndexBlock *> out;
  for (uint32_t i = 0; i < t->linkCount && i < t->linkCap; ++i) out.insert(t->links[i].index);
  return out;
}

void Engine::opDrop(int i) {
  touchedIndex_ = i;
  IndexSlot &ix = indexes_[i];
  // Which transactions the library links to this block, read while it lives.
  IndexBlock *block = internalSearchL0Item(ix.name.c_str());
  std::vector<int> linked;
  for (int t = 0; t < kTxns; ++t)
    if (txns_[t].lib && !txns_[t].poisoned && block && linkedBlocks(txns_[t].lib).count(block))
      linked.push_back(t);
  int32_t lr = drop(ix.name.c_str());
  int32_t mr = model_.drop(ix.name.c_str());
  if (opt_.trace) note("drop ix" + std::to_string(i) + " " + codes(lr, mr));
  if (lr == IX_OK) {
    for (int t : linked) txns_[t].poisoned = true;
    for (HandleSlot &s : handles_)
      if (s.lib && s.index == i) s.dangling = true;
    if (!linked.empty()) return fail("drop released an index a transaction is linked to");
  }
  sameCode("drop", lr, mr);
}

// The library moves every cell; the model's cells stand for new ones.
void Engine::opCompact(int i) {
  touchedIndex_ = i;
  IndexSlot &ix = indexes_[i];
  int32_t lr = compactIndex(ix.name.c_str());
  int32_t mr = model_.compactIndex(ix.name.c_str());
  if (opt_.trace) note("compactIndex ix" + std::to_string(i) + " " + codes(lr, mr));
  if (lr == IX_OK) {
    ix.offsetOf.clear();
    ix.cellOf.clear();
  }
  sameCode("compactIndex", lr, mr);
}

// Calls refused for a NULL argument or a limit: both sides answer alike and
// change nothing (the audit after the call checks the latter).
void Engine::opRefused() {
  const uint8_t which = take() % 13;
  const std::string tooLong = "h5d-name-too-lng";  // 16 characters
  int32_t lr = 0, mr = 0;
  std::string what;
  switch (which) {
    case 0:
      what = "create NULL name";
      lr = create(KEY_INT32, nullptr);
      mr = model_.create(KEY_INT32, nullptr);
      break;
    case 1:
      what = "create name of 16 characters";
      lr = create(KEY_STRING, tooLong.c_str());
      mr = model_.create(KEY_STRING, tooLong.c_str());
      break;
    case 2:
      what = "drop NULL name";
      lr = drop(nullptr);
      mr = model_.drop(nullptr);
      break;
    case 3:
      what = "drop name of 16 characters";
      lr = drop(tooLong.c_str());
      mr = model_.drop(tooLong.c_str());
      break;
    case 4: {
      what = "openIndex NULL place";
      const char *name = indexes_[take() % kIndexes].name.c_str();
      lr = openIndex(name, nullptr);
      mr = model_.openIndex(name, nullptr);
      break;
    }
    case 5: {
      what = "openIndex name of 16 characters / NULL name";
      IndexHandle *const untouched = reinterpret_cast<IndexHandle *>(&what);
      IndexHandle *place = untouched;
      vm::Handle *mplace = nullptr;
      lr = openIndex(tooLong.c_str(), &place);
      mr = model_.openIndex(tooLong.c_str(), &mplace);
      if (lr == mr) {
        lr = openIndex(nullptr, &place);
        mr = model_.openIndex(nullptr, &mplace);
      }
      if (place != untouched) {
        if (opt_.trace) note(what);
        return fail("refused openIndex wrote the place");
      }
      break;
    }
    case 6:
      what = "closeIndex NULL";
      lr = closeIndex(nullptr);
      mr = model_.closeIndex(nullptr);
      break;
    case 7:
      what = "beginTransaction NULL place";
      lr = beginTransaction(nullptr);
      mr = model_.beginTransaction(nullptr);
      break;
    case 12:
      what = "compactIndex NULL name / name of 16 characters";
      lr = compactIndex(nullptr);
      mr = model_.compactIndex(nullptr);
      if (lr == mr) {
        lr = compactIndex(tooLong.c_str());
        mr = model_.compactIndex(tooLong.c_str());
      }
      break;
    default: {
      // The record calls: a NULL handle, or a live handle with a NULL key,
      // payload or record.
      int h = take() % kHandles;
      bool live = handles_[h].lib && !handles_[h].dangling;
      int t = pickTxn();
      std::string keyText;
      Key key = makeKey(live ? keyTypeOf(h) : KEY_INT32, take(), &keyText);
      Record r;
      fillRecord(&r, key);
      IndexHandle *lh = live ? handles_[h].lib : nullptr;
      vm::Handle *mh = live ? handles_[h].mod : nullptr;
      if (live) {
        touchedHandle_ = h;
        touchedIndex_ = handles_[h].index;
      }
      if (which == 8) {
        what = "insertRecord NULL handle/key/payload";
        lr = insertRecord(nullptr, libTxn(t), &key, "a");
        mr = model_.insertRecord(nullptr, modTxn(t), &key, "a");
        if (lr == mr && live) {
          lr = insertRecord(lh, libTxn(t), nullptr, "a");
          mr = model_.insertRecord(mh, modTxn(t), nullptr, "a");
        }
        if (lr == mr && live) {
          lr = insertRecord(lh, libTxn(t), &key, nullptr);
          mr = model_.insertRecord(mh, modTxn(t), &key, nullptr);
        }
      } else if (which == 9) {
        what = "get NULL handle/record";
        lr = get(nullptr, libTxn(t), &r);
        mr = model_.get(nullptr, modTxn(t), &r);
        if (lr == mr && live) {
          lr = get(lh, libTxn(t), nullptr);
          mr = model_.get(mh, modTxn(t), nullptr);
        }
      } else if (which == 10) {
        what = "getNext NULL handle/record";
        lr = getNext(nullptr, libTxn(t), &r);
        mr = model_.getNext(nullptr, modTxn(t), &r);
        if (lr == mr && live) {
          lr = getNext(lh, libTxn(t), nullptr);
          mr = model_.getNext(mh, modTxn(t), nullptr);
        }
      } else {
        what = "deleteRecord NULL handle/record";
        lr = deleteRecord(nullptr, libTxn(t), &r);
        mr = model_.deleteRecord(nullptr, modTxn(t), &r);
        if (lr == mr && live) {
          lr = deleteRecord(lh, libTxn(t), nullptr);
          mr = model_.deleteRecord(mh, modTxn(t), nullptr);
        }
      }
      what += " " + (live ? who(h, t) : std::string("no handle"));
      break;
    }
  }
  if (opt_.trace) note("refused: " + what + " " + codes(lr, mr));
  sameCode(what.c_str(), lr, mr);
}

// ---- audits ------------------------------------------------------------------------

bool Engine::isUnreachable(const vm::Index &ix, int cell) const {
  if (ix.cells[cell].listed) return false;
  for (const auto &log : ix.logs)
    for (const vm::LogRecord &r : log.second)
      if (r.cell == cell) return false;
  for (const HandleSlot &h : handles_) {
    if (!h.mod || h.dangling || h.mod->index != &ix) continue;
    // Only a positioned scan follows its cursor: a handle whose get missed
    // seeks by its key, and one with no key starts at the first. (Where the
    // probes of such a scan left the cursor may differ between library and
    // model, to no effect on any result.)
    if (h.mod->scanState != 0 || h.mod->key.empty()) continue;
    for (int c = h.mod->cursor; c != -1 && !ix.cells[c].listed; c = ix.cells[c].next)
      if (c == cell) return false;
  }
  return true;
}

void Engine::auditIndex(int i) {
  IndexSlot &slot = indexes_[i];
  vm::Index *mi = model_.findIndex(slot.name);
  IndexBlock *b = internalSearchL0Item(slot.name.c_str());
  if ((mi == nullptr) != (b == nullptr))
    return fail("ix" + std::to_string(i) + (b ? " is filed in the library only" : " is filed in the model only"));
  if (!mi) return;

  std::vector<LibKey> keys;
  std::set<uint64_t> active;
  lockIndex(b);
  L1Item *leaf = ixbSearchMinL1Item(b);
  while (leaf && keys.size() < 4096) {
    const unsigned char *k = ixbLeafKey(b, leaf);
    uint8_t len = ixbStoredKeyLength(b->keyType, k);
    LibKey lk;
    lk.key.assign(k, k + len);
    for (L2Item *c = L2first(b, leaf->bytes); c && lk.cells.size() < 100000;
         c = arenaAt<L2Item>(b, L2next(c))) {
      lk.cells.push_back({std::string(L2payload(c), L2length(c)), arenaOff(b, c), L2creator(c),
                          L2readStamp(c)});
    }
    // A leaf a transaction's log keeps with an empty list is no key to a
    // caller, nor to the model.
    if (!lk.cells.empty()) keys.push_back(lk);
    leaf = ixbSearchNextL1Item(b, k, len);
  }
  int guard = 0;
  for (TxEntry *e = b->txHead; e && guard < 64; e = arenaAt<TxEntry>(b, TXnext(e)), ++guard)
    active.insert(TXtid(e));
  unlockIndex(b);

  auto where = [&]() { return "ix" + std::to_string(i) + ": "; };
  std::vector<vm::KeyView> want = model_.listKeys(*mi);
  for (size_t n = 0; n < keys.size() || n < want.size(); ++n) {
    if (n >= keys.size()) return fail(where() + "key " + printableKey(want[n].key) + " missing in the library");
    if (n >= want.size()) return fail(where() + "key " + printableKey(keys[n].key) + " only in the library");
    const LibKey &lk = keys[n];
    const vm::KeyView &mk = want[n];
    if (lk.key != mk.key)
      return fail(where() + "key " + printableKey(lk.key) + " in the library where the model has " + printableKey(mk.key));
    auto at = [&]() { return where() + "key " + printableKey(lk.key) + ": "; };
    if (lk.cells.size() != mk.cells.size())
      return fail(at() + std::to_string(lk.cells.size()) + " payloads listed, model " + std::to_string(mk.cells.size()));
    for (size_t c = 0; c < lk.cells.size(); ++c) {
      const LibCell &l = lk.cells[c];
      const vm::CellView &m = mk.cells[c];
      auto cell = [&]() { return at() + "payload #" + std::to_string(c) + " " + printable(l.payload); };
      if (l.payload != m.payload) return fail(cell() + ", model " + printable(m.payload));
      if (l.creator != m.creator)
        return fail(cell() + " creator " + std::to_string(l.creator) + ", model " + std::to_string(m.creator));
      if (l.readStamp != m.readStamp)
        return fail(cell() + " read stamp " + std::to_string(l.readStamp) + ", model " + std::to_string(m.readStamp));
      auto known = slot.offsetOf.find(m.cell);
      if (known == slot.offsetOf.end()) {
        // The library reuses a cell's record once nothing can reach the
        // cell: then the offset may stand for a new one.
        auto before = slot.cellOf.find(l.cellOff);
        if (before != slot.cellOf.end()) {
          if (!isUnreachable(*mi, before->second))
            return fail(cell() + " is a cell that stood for another one");
          slot.offsetOf.erase(before->second);
        }
        slot.offsetOf[m.cell] = l.cellOff;
        slot.cellOf[l.cellOff] = m.cell;
      } else if (known->second != l.cellOff) {
        return fail(cell() + " is another cell than the one the model lists");
      }
    }
  }
  if (active != mi->active) {
    std::string a, m;
    for (uint64_t t : active) a += " " + std::to_string(t);
    for (uint64_t t : mi->active) m += " " + std::to_string(t);
    fail(where() + "registered transactions {" + a + " }, model {" + m + " }");
  }
}

void Engine::auditHandle(int h) {
  const HandleSlot &s = handles_[h];
  if (!s.lib || s.dangling || !s.mod) return;
  const std::string where = "h" + std::to_string(h) + ": ";
  vm::EncodedKey libKey(s.lib->keyBuf, s.lib->keyBuf + s.lib->keyLen);
  if (libKey != s.mod->key)
    return fail(where + "current key " + printableKey(libKey) + ", model " + printableKey(s.mod->key));
  if (s.lib->scanState != s.mod->scanState)
    fail(where + "scan state " + std::to_string(s.lib->scanState) + ", model " + std::to_string(s.mod->scanState));
}

// One draw on each side: any call that drew a number the model did not
// expect (or the other way round) shows at once.
void Engine::auditSequence() {
  uint64_t lib = getInternalTID();
  uint64_t mod = model_.drawNumber();
  if (lib != mod)
    fail("the number sequence stands at " + std::to_string(lib) + ", model " + std::to_string(mod));
}

// ---- the run -----------------------------------------------------------------------

void Engine::cleanup() {
  if (!result_.mismatch) {
    // Everything ends through the calls, compared as ever.
    for (int t = 0; t < kTxns && !result_.mismatch; ++t)
      if (txns_[t].lib) endTxn(t, t % 2 == 0);
    for (int h = 0; h < kHandles && !result_.mismatch; ++h)
      if (handles_[h].lib) closeSlot(h);
    for (int i = 0; i < kIndexes && !result_.mismatch; ++i)
      if (model_.findIndex(indexes_[i].name)) opDrop(i);
    if (!result_.mismatch) auditSequence();
    if (!result_.mismatch) return;
  }
  // After a difference, release what the library still holds as far as that
  // is safe: a transaction linked to a released block is left alone.
  for (TxnSlot &s : txns_)
    if (s.lib && !s.poisoned) abortTransaction(s.lib);
  for (HandleSlot &s : handles_)
    if (s.lib) closeIndex(s.lib);
  bool leftOver = false;
  for (IndexSlot &ix : indexes_) {
    drop(ix.name.c_str());
    leftOver = leftOver || internalSearchL0Item(ix.name.c_str()) != nullptr;
  }
  if (leftOver) ++nameGeneration;
}

Result Engine::run() {
  const uint8_t config = take();
  // A quarter of the runs are focused: every record call goes to one index
  // (int32, int64 or string keys) through two handles, mostly on two keys,
  // so that transactions meet on the same payloads far more often.
  focused_ = config % 4 == 0;
  focusIndex_ = (config / 4) % 3 * 2;
  if (opt_.resetSequence) {
    // Mostly from 1; now and then a few draws below 2^32, where 32-bit
    // numbers would wrap.
    uint64_t start = config >= 0xF0 ? (uint64_t{1} << 32) - 4u * (config & 0x0F) : 1u;
    setTIDSequence(start);
  }
  uint64_t first = getInternalTID();
  model_.setNextNumber(first);
  model_.drawNumber();
  if (opt_.trace) note("sequence starts at " + std::to_string(first));

  for (int i = 0; i < kIndexes && !result_.mismatch; ++i) opCreate(i);
  while (!result_.mismatch && op_ < opt_.maxOps && !src_.exhausted()) {
    step();
    if (result_.mismatch) result_.failedOp = op_;
    ++op_;
  }
  result_.ops = op_;
  const bool before = result_.mismatch;
  cleanup();  // a difference while ending everything counts as one more operation
  if (!before && result_.mismatch) result_.failedOp = op_;
  result_.stats = model_.stats();
  return result_;
}

}  // namespace

Result runDifferential(ByteSource &source, const Options &options) {
  Engine engine(source, options);
  return engine.run();
}

std::string describeResult(const Result &result) {
  std::string out;
  if (!result.mismatch) {
    out = "no difference in " + std::to_string(result.ops) + " operations\n";
  } else {
    out = "difference at operation " + std::to_string(result.failedOp) + ": " + result.what + "\n";
  }
  for (const std::string &line : result.trace) out += "  " + line + "\n";
  return out;
}

}  // namespace varnak_diff
