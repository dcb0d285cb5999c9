// SPDX-License-Identifier: MIT
// TestSupport.cpp - see TestSupport.h.
#include "support/TestSupport.h"

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>

namespace varnak_test {

namespace {

// Walks of a block stop after this many steps (a list after kListLimit
// cells): a broken chain or trie must end in a failure, not in a loop.
constexpr size_t kWalkLimit = size_t{1} << 24;
constexpr size_t kListLimit = size_t{1} << 20;

// f's result, with the index's lock held around it: taken here unless the
// calling thread holds it already (a test of the internal operations holds
// it for its whole body, HeldIndexLock).
template <typename F>
auto underLock(IndexBlock *b, F f) -> decltype(f()) {
  // The release sits in a destructor so that it runs after f's result has been built, and also
  // when f leaves by an exception. A null b means the lock belongs to the caller and stays held.
  struct Unlock {
    IndexBlock *b;
    ~Unlock() {
      if (b) unlockIndex(b);
    }
  };
  const bool held = isIndexLockHeld(b);
  if (!held) lockIndex(b);
  Unlock unlock{held ? nullptr : b};
  return f();
}

// Offset 0 is the null link and never counts as inside. The end may touch arenaTop: with arenaTop
// 1000, offset 980 passes for 20 bytes and fails for 21. The walks below ask this before they read
// through an offset taken from the block.
bool inArena(const IndexBlock *b, ArenaOffset off, uint64_t size) {
  return off != 0 && off + size <= b->arenaTop;
}

std::string hexOf(const std::string &bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  // The unsigned loop variable keeps c >> 4 within 0..15; a signed char of 0x80 or more would
  // index kHex with a negative number.
  for (unsigned char c : bytes) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s.empty() ? "<zero-length>" : s;
}

// REQUIRES the index's lock. Follows the links from the four-byte offset at `head` until offset 0.
// A link that leaves the arena becomes a marker cell and ends the walk, so a test sees the damage
// in its comparison instead of crashing on it.
std::vector<ListedCell> cellsLocked(IndexBlock *b, const unsigned char *head) {
  std::vector<ListedCell> out;
  for (ArenaOffset off = ld32(head); off != 0 && out.size() < kListLimit;) {
    if (!inArena(b, off, sizeof(L2Item))) {
      out.push_back({"<cell outside the arena>", 0, 0, off, nullptr});
      break;
    }
    L2Item *c = arenaAt<L2Item>(b, off);
    const ArenaOffset at = off + static_cast<ArenaOffset>(sizeof(L2Item));
    // Two steps are needed: the check above covers only the fixed header, and the header must be
    // readable before its length can tell how large the whole cell is.
    const bool inside = inArena(b, off, L2CellBytes(L2length(c)));
    out.push_back({inside ? std::string(L2payload(c), L2length(c)) : "<payload outside the arena>",
                   L2creator(c), L2readStamp(c), at, c});
    off = L2next(c);
  }
  return out;
}

// Copies up to 16 bytes, stopping after n or at a NUL when `text`; the rest
// of `head` stays zero.
void copyHead(void *head, const unsigned char *p, uint64_t n, bool text) {
  unsigned char *out = static_cast<unsigned char *>(head);
  // The bound on n is tested before p[i] is read, so a source shorter than 16 bytes is not read
  // past its end.
  for (uint64_t i = 0; i < 16 && i < n && !(text && p[i] == 0); ++i) out[i] = p[i];
}

// Appends the leaf to s->keys and its cells to s->cells. The two lists are tied only by cellCount:
// with counts 2, 0 and 3, the third key's cells are entries 2 to 4. Both must therefore be filled
// in the same key order.
void addLeaf(IndexBlock *b, L1Item *leaf, BlockSnapshot *s) {
  BlockSnapshot::Leaf l{arenaOff(b, leaf), L1keyOff(leaf), L1seqNext(leaf), L1pins(leaf), 0, {}, 0};
  // For the zero-length key's leaf, or a key offset outside the arena, keyLength stays 0 and
  // keyHead all zero.
  if (leaf != b->zeroKeyItem && inArena(b, l.keyOff, 1)) {
    const unsigned char *k = arenaPtr(b, l.keyOff);
    l.keyLength = ixbStoredKeyLength(b->keyType, k);
    // A damaged key may claim more bytes than lie below arenaTop, so the copy is cut there: with
    // arenaTop 1000 and keyOff 995 at most 5 bytes are taken. keyLength still records the length
    // as stored.
    copyHead(l.keyHead, k, std::min<uint64_t>(l.keyLength, b->arenaTop - l.keyOff), false);
  }
  size_t n = 0;
  for (ArenaOffset off = L1head(leaf); off != 0 && n < kListLimit; ++n) {
    BlockSnapshot::Cell cell{off, 0, 0, 0, 0, 0, {}, 0};
    if (!inArena(b, off, sizeof(L2Item))) {
      s->cells.push_back(cell);  // a link out of the arena ends the list
      // The break skips the loop's own ++n, and the marker cell just pushed has to be counted or
      // cellCount would fall out of step with s->cells.
      ++n;
      break;
    }
    const L2Item *c = arenaAt<L2Item>(b, off);
    cell.creator = L2creator(c);
    cell.readStamp = L2readStamp(c);
    cell.payloadOff = off + static_cast<ArenaOffset>(sizeof(L2Item));
    cell.seq = L2seq(c);
    cell.flags = L2flags(c);
    if (inArena(b, off, L2CellBytes(L2length(c)))) {
      copyHead(cell.payloadHead, reinterpret_cast<const unsigned char *>(L2payload(c)),
               L2length(c), true);
      cell.payloadLength = L2length(c);
    }
    s->cells.push_back(cell);
    off = L2next(c);
  }
  l.cellCount = static_cast<uint32_t>(n);
  s->keys.push_back(l);
}

// `at` is a NodeRef: the kind is part of what the snapshot compares. A
// small node is recorded as its map and entries, in the first five slots.
void walkNode(IndexBlock *b, NodeRef at, uint32_t level, BlockSnapshot *s) {
  BlockSnapshot::Node n{at, {}};
  const TrieNode node = ixbNodeAt(b->arena, at);
  // Each test stops a different kind of damage: the level bound ends a cycle of links, the node
  // count bounds the walk as a whole, and the arena check comes before the first read of the
  // node's bytes.
  if (level >= kMaxTrieLevels || s->nodes.size() >= kWalkLimit ||
      !inArena(b, arenaOff(b, node.bytes), ixbNodeBytes(node.small))) {
    n.slots[0] = 0xFFFFFFFFu;  // unreachable in a sound trie
    s->nodes.push_back(n);
    return;
  }
  const uint32_t words = ixbNodeBytes(node.small) / 4;
  for (uint32_t i = 0; i < words; ++i) n.slots[i] = ld32(node.bytes + 4 * i);
  // Pushed before its children are visited, so a parent always precedes its subtree and two
  // snapshots of the same trie line up entry by entry.
  s->nodes.push_back(n);
  // Word 0 of a small node is its map, not an entry; starting there would follow the map as if it
  // were a link or a leaf.
  for (uint32_t i = node.small ? 1 : 0; i < words; ++i) {
    const uint32_t v = n.slots[i];
    if (v == 0) continue;
    // A nonzero word is either a link to a child node, marked by the kTrieLink bit, or the plain
    // arena offset of a leaf.
    if (v & kTrieLink) {
      walkNode(b, ixbLinkRef(static_cast<int32_t>(v)), level + 1, s);
    } else if (inArena(b, v, sizeof(L1Item))) {
      addLeaf(b, arenaAt<L1Item>(b, v), s);
    } else {
      s->keys.push_back({v, 0, 0, 0, 0, {}, 0});  // a leaf outside the arena
    }
  }
}

// Everything of the snapshot; REQUIRES the lock.
BlockSnapshot snapshotLocked(IndexBlock *b) {
  BlockSnapshot s;
  s.txHead = b->txHead;
  s.keyType = b->keyType;
  s.root = b->root;
  s.zeroKeyItem = b->zeroKeyItem;
  // Given the field's size, assign copies every byte, so a change behind the name's NUL shows up
  // too.
  s.name.assign(b->name, sizeof b->name);
  // Heads and counts go into one flat vector in a fixed order, so two snapshots can be compared
  // position by position.
  for (uint32_t c = 0; c < kRecordClasses; ++c) {
    s.pools.push_back(b->freeRecords[c]);
    s.pools.push_back(b->freeRecordCount[c]);
  }
  s.pools.insert(s.pools.end(), {b->freeNodes, b->freeNodeCount, b->freeSmallNodes,
                                 b->freeSmallNodeCount, b->freeLeaves,
                                 b->freeLeafCount, b->limboHead, b->limboCount, b->limboKept});
  s.freeBytes = b->freeBytes;
  s.arenaTop = b->arenaTop;
  s.nodeGen = b->nodeGen;
  s.oldestActive = b->oldestActive;
  s.newestActive = b->newestActive;
  s.trieGen = b->trieGen;
  s.openHandles = b->openHandles;
  for (TxEntry *e = b->txHead; e && s.table.size() < kWalkLimit;
       e = arenaAt<TxEntry>(b, TXnext(e))) {
    BlockSnapshot::Tx tx{arenaOff(b, e), TXtid(e), {}};
    for (WriteOp *op = TXops(b, e); op && tx.log.size() < kWalkLimit;
         op = arenaAt<WriteOp>(b, OPnext(op)))
      tx.log.push_back(arenaOff(b, op));
    s.table.push_back(tx);
  }
  // The zero-length key's leaf has a field of its own in the block. It is added before the trie
  // walk because the empty key sorts before every other, which keeps s.keys in key order.
  if (b->zeroKeyItem) addLeaf(b, b->zeroKeyItem, &s);
  walkNode(b, arenaOff(b, b->root), 0, &s);
  // Kept as a flag rather than asserted here, so that sameBlock can say whether the trie was
  // unsound before or after the call under test.
  s.trieSound = ixbVerifyTrie(b);
  return s;
}

// First difference of two sequences, for the report.
template <typename T, typename Describe>
void compareSequences(const char *what, const std::vector<T> &a, const std::vector<T> &b,
                      Describe describe, std::ostringstream *out) {
  // The sizes and the first differing element are reported separately. If b is a with one element
  // appended, say 3 against 4, only the size line is written, since the common part is equal.
  if (a.size() != b.size()) *out << "\n  " << what << ": " << a.size() << " -> " << b.size();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (!(a[i] == b[i])) {
      *out << "\n  " << what << " " << i << ": " << describe(a[i]) << " -> " << describe(b[i]);
      return;
    }
}

std::string describeTx(const BlockSnapshot::Tx &t) {
  std::ostringstream s;
  s << "{entry " << t.entry << ", tid " << t.tid << ", log of " << t.log.size() << "}";
  return s.str();
}
std::string describeNode(const BlockSnapshot::Node &n) {
  std::ostringstream s;
  // The offset is written before std::hex takes effect, so it comes out in decimal and only the
  // slots in hexadecimal.
  s << "{node " << n.at << ":" << std::hex;
  for (uint32_t v : n.slots) s << " " << v;
  return s.str() + "}";
}
std::string describeLeaf(const BlockSnapshot::Leaf &l) {
  std::ostringstream s;
  const size_t n = l.keyLength < 16 ? l.keyLength : 16;
  s << "{key " << hexOf(std::string(reinterpret_cast<const char *>(l.keyHead), n))
    << (l.keyLength > 16 ? "..." : "") << " at " << l.keyOff << ", leaf " << l.leaf << ", "
    << l.cellCount << " cells}";
  return s.str();
}
std::string describeCell(const BlockSnapshot::Cell &c) {
  std::ostringstream s;
  // A head of 16 characters has no NUL, so the length has to be bounded. A full head is printed
  // with dots, even when the payload is exactly 16 characters long.
  const size_t n = strnlen(c.payloadHead, sizeof c.payloadHead);
  s << "{cell " << c.at << ", \"" << std::string(c.payloadHead, n)
    << (n == sizeof c.payloadHead ? "...\"" : "\"")
    << " at " << c.payloadOff << ", creator " << c.creator << ", stamp " << c.readStamp << "}";
  return s.str();
}

// Reads one field of /proc/self/statm (in pages), or -1.
long statmPages(int field) {
#ifdef __linux__
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return -1;
  // Only the first two fields are read, total size and resident set, so `field` must be 0 or 1. If
  // either fails to parse, both become -1.
  long v[2] = {-1, -1};
  if (fscanf(f, "%ld %ld", &v[0], &v[1]) != 2) v[0] = v[1] = -1;
  fclose(f);
  return v[field];
#else
  (void)field;
  return -1;
#endif
}

}  // namespace

// ---- the record calls ---------------------------------------------------------

int32_t ins(IndexHandle *h, TxnHandle *t, const Key &k, const std::string &payload) {
  // The payload does not pass through record(), so text over 255 characters reaches insertRecord
  // and can be used to test its refusal; del would abort the program on the same text.
  return insertRecord(h, t, &k, payload.c_str());
}

int32_t del(IndexHandle *h, TxnHandle *t, const Key &k, const std::string &payload) {
  Record r = record(k, payload);
  return deleteRecord(h, t, &r);
}

std::string got(IndexHandle *h, TxnHandle *t, const Key &k) {
  Record r = record(k, "");
  int32_t rc = get(h, t, &r);
  if (rc == IX_OK) return r.payload;
  if (rc == IX_NOT_FOUND) return kMiss;
  return "(rc " + std::to_string(rc) + ")";
}

TxnHandle *begin() {
  TxnHandle *t = nullptr;
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros cannot be used in a function
  // that returns a value. The test goes on with a null t after a failure.
  EXPECT_EQ(beginTransaction(&t), IX_OK);
  return t;
}

// ---- scans as text -------------------------------------------------------------

std::string nextPair(IndexHandle *h, TxnHandle *t) {
  Record r, before;
  // The nonzero pattern makes a stray write visible even if it writes zeros. The copy is made with
  // memcpy because the memcmp below covers all bytes of the Record, padding included.
  memset(&r, 0x5A, sizeof r);
  memcpy(&before, &r, sizeof r);
  int32_t rc = getNext(h, t, &r);
  if (rc == IX_OK) return keyText(h->index->keyType, r.key) + "|" + r.payload;
  EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << "record written on rc " << rc;
  if (rc == IX_END) return "END";
  return rc == IX_FAILURE ? "FAILURE" : "rc " + std::to_string(rc);
}

Strings scanRest(IndexHandle *h, TxnHandle *t) {
  Strings out;
  while (out.size() < 1000000) {
    std::string s = nextPair(h, t);
    // None of the texts for a call without a pair contains '|', while every pair has at least the
    // separator, so a '|' inside a key or payload does no harm. "END" is dropped; any other ending
    // stays as the last entry.
    if (s.find('|') == std::string::npos) {  // no pair: the scan ended
      if (s != "END") out.push_back(s);
      break;
    }
    out.push_back(s);
  }
  return out;
}

// Works on a handle of its own, so the scan positions of the test's other handles do not move.
Strings scanAll(IndexBlock *b, TxnHandle *t) {
  IndexHandle *h = nullptr;
  EXPECT_EQ(openIndex(b->name, &h), IX_OK) << b->name;
  if (!h) return {"no handle"};
  Strings out = scanRest(h, t);
  closeIndex(h);
  return out;
}

// ---- an index for one scope -------------------------------------------------------

ScopedIndex::ScopedIndex(int32_t keyType, const std::string &name) : name_(name) {
  // Atomic, so fixtures built in several threads still get different names: "ix-0", "ix-1" and so
  // on.
  static std::atomic<unsigned> serial{0};
  if (name_.empty()) name_ = "ix-" + std::to_string(serial++);
  EXPECT_EQ(create(keyType, name_.c_str()), IX_OK) << name_;
  EXPECT_EQ(openIndex(name_.c_str(), &h), IX_OK) << name_;
  // The EXPECT above does not stop the constructor, and every later use of h and b would go
  // through a null pointer, so the program ends here.
  if (!h) {
    fprintf(stderr, "test support: no index \"%s\" to test on\n", name_.c_str());
    abort();
  }
  b = h->index;
  handles_.push_back(h);
}

ScopedIndex::~ScopedIndex() {
  if (dropped_) return;
  // Has to come before dropNow, while the block still exists to be walked.
  EXPECT_TRUE(underLock(b, [&] { return ixbVerifyTrie(b); }))
      << name_ << ": the trie is not sound at the end";
  EXPECT_EQ(dropNow(), IX_OK) << name_ << ": a transaction is still registered with it";
}

void ScopedIndex::growTo(uint64_t bytes) {
  // A fixture may hold the lock already (as a writer).
  const bool held = isIndexLockHeld(b);
  if (!held) lockIndex(b);
  if (b->arenaCap < bytes) {
    // The request is counted from arenaTop, not from arenaCap: with top 100, cap 200 and a goal of
    // 1000 it asks for 900 bytes.
    const bool grew = growArena(b, bytes - b->arenaTop);
    EXPECT_TRUE(grew) << name_ << ": the arena did not grow to " << bytes;
  }
  if (!held) unlockIndex(b);
}

// The new handle belongs to the ScopedIndex. A test must not close it itself, because dropNow
// closes everything in handles_.
IndexHandle *ScopedIndex::another() {
  IndexHandle *more = nullptr;
  EXPECT_EQ(openIndex(name_.c_str(), &more), IX_OK) << name_;
  if (more) handles_.push_back(more);
  return more;
}

// Handles are closed before the drop. dropped_ is set whatever drop answers, so after a refusal
// the destructor does not try again. h is cleared but b is not, so b must not be used afterwards.
int32_t ScopedIndex::dropNow() {
  for (IndexHandle *x : handles_) EXPECT_EQ(closeIndex(x), IX_OK) << name_;
  handles_.clear();
  h = nullptr;
  dropped_ = true;
  return drop(name_.c_str());
}

// ---- the block through the internal headers ---------------------------------------

std::string libraryEncoding(IndexBlock *b, const Key &k) {
  int n = ixbKeyLength(b->keyType, &k);
  if (n <= 0) return std::string();
  unsigned char enc[VARNAK_MAX_STRING_KEY + 1];
  ixbEncodeKey(b->keyType, &k, static_cast<uint8_t>(n), enc);
  return std::string(reinterpret_cast<const char *>(enc), static_cast<size_t>(n));
}

L1Item *leafOf(IndexBlock *b, const Key &k) {
  const std::string enc = libraryEncoding(b, k);
  if (enc.empty()) return nullptr;
  return underLock(b, [&] {
    return ixbSearchL1Item(b, reinterpret_cast<const unsigned char *>(enc.data()),
                           static_cast<uint8_t>(enc.size()));
  });
}

// The place counts as well as the content: the same payload listed again in another cell compares
// unequal.
bool ListedCell::operator==(const ListedCell &o) const {
  return payload == o.payload && creator == o.creator && readStamp == o.readStamp &&
         payloadOff == o.payloadOff && at == o.at;
}

std::ostream &operator<<(std::ostream &os, const ListedCell &c) {
  return os << "{\"" << c.payload << "\" creator " << c.creator << " stamp " << c.readStamp
            << " at " << c.at << "}";
}

std::vector<ListedCell> cellsAt(IndexBlock *b, const unsigned char *head) {
  return underLock(b, [&] { return cellsLocked(b, head); });
}

std::vector<ListedCell> listedCells(IndexBlock *b, const Key &k) {
  L1Item *leaf = leafOf(b, k);
  // The list head lies at the start of the leaf's bytes, so they can be passed as `head` directly.
  return leaf ? cellsAt(b, leaf->bytes) : std::vector<ListedCell>();
}

Strings listedPayloads(IndexBlock *b, const Key &k) {
  Strings out;
  for (const ListedCell &c : listedCells(b, k)) out.push_back(c.payload);
  return out;
}

// ---- one full snapshot of a block --------------------------------------------------

BlockSnapshot snapshotOf(IndexBlock *b) {
  // One hold of the lock covers the whole walk, so header, nodes, keys and cells all show the same
  // moment.
  return underLock(b, [b] { return snapshotLocked(b); });
}

::testing::AssertionResult sameBlock(const BlockSnapshot &before, const BlockSnapshot &after) {
  std::ostringstream d;
  // Writes only on a difference. The verdict at the end rests on whether any text was written, so
  // each comparison here must leave some text when it fails.
  auto field = [&d](const char *what, auto a, auto b) {
    if (!(a == b)) d << "\n  " << what << ": " << a << " -> " << b;
  };
  field("txHead", before.txHead, after.txHead);
  field("keyType", before.keyType, after.keyType);
  field("root", before.root, after.root);
  field("zeroKeyItem", before.zeroKeyItem, after.zeroKeyItem);
  if (before.name != after.name)
    d << "\n  name: \"" << before.name.c_str() << "\" -> \"" << after.name.c_str() << "\"";
  if (before.pools != after.pools) d << "\n  the free lists or the limbo";
  field("freeBytes", before.freeBytes, after.freeBytes);
  field("arenaTop", before.arenaTop, after.arenaTop);
  field("nodeGen", before.nodeGen, after.nodeGen);
  field("oldestActive", before.oldestActive, after.oldestActive);
  field("newestActive", before.newestActive, after.newestActive);
  field("trieGen", before.trieGen, after.trieGen);
  field("openHandles", before.openHandles, after.openHandles);
  compareSequences("transaction", before.table, after.table, describeTx, &d);
  compareSequences("trie node", before.nodes, after.nodes, describeNode, &d);
  compareSequences("key", before.keys, after.keys, describeLeaf, &d);
  compareSequences("listed cell", before.cells, after.cells, describeCell, &d);
  // An unsound trie fails the comparison even when the two snapshots are equal.
  if (!before.trieSound) d << "\n  the trie was not sound before";
  if (!after.trieSound) d << "\n  the trie is not sound after";
  const std::string diff = d.str();
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the block changed:" << diff;
}

// ---- a handle's scan position ------------------------------------------------------

::testing::AssertionResult sameHandle(const IndexHandle &before, const IndexHandle &after) {
  std::ostringstream d;
  if (before.index != after.index) d << " index";
  if (before.cursor != after.cursor) d << " cursor";
  if (memcmp(before.keyBuf, after.keyBuf, sizeof before.keyBuf) != 0) d << " keyBuf";
  if (before.keyLen != after.keyLen) d << " keyLen";
  if (before.scanState != after.scanState) d << " scanState";
  if (memcmp(&before.path, &after.path, sizeof before.path) != 0) d << " path";
  const std::string diff = d.str();
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the handle changed in:" << diff;
}

// ---- the registry of names -----------------------------------------------------

unsigned nameNibble(const std::string &name, size_t k) {
  // For "A", byte 0x41, k = 0 gives 4 and k = 1 gives 1; k = 2 and 3 fall past the end and give
  // the NUL's two zero nibbles.
  size_t i = k / 2;
  unsigned char byte = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
  return k % 2 ? byte & 0x0F : byte >> 4;
}

std::vector<L0Node *> namePath(const std::string &name) {
  std::vector<L0Node *> nodes;
  // One step for each nibble of the name and one for the NUL's high nibble. For "A" that is 3
  // steps, by nibbles 4, 1 and 0, and so at most 4 nodes, starting from jumper 28.
  const size_t steps = 2 * name.size() + 1;
  for (L0Node *n = ixdJumper(30 - 2 * static_cast<int>(name.size())); n;) {
    nodes.push_back(n);
    // Must come before the slot is read: slot 0 of the last node holds the filed block, which is
    // not an L0Node and must not be followed as one.
    if (nodes.size() == steps + 1) break;
    n = static_cast<L0Node *>(n->slot[nameNibble(name, nodes.size() - 1)]);
  }
  return nodes;
}

// ---- memory ------------------------------------------------------------------------

double mappedGiB() {
  long pages = statmPages(0);
  // The cast comes first, so the product is formed in floating point: 1048576 pages of 4096 bytes
  // give 4.0.
  return pages < 0 ? -1 : static_cast<double>(pages) * sysconf(_SC_PAGESIZE) / (1 << 30);
}

long residentKiB() {
  long pages = statmPages(1);
  // The page size is divided first, which keeps the numbers small: with 4096-byte pages, 500 pages
  // give 500 * 4 = 2000 KiB.
  return pages < 0 ? -1 : pages * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- randomness -----------------------------------------------------------------------

uint32_t testSeed() {
  int seed = ::testing::UnitTest::GetInstance()->random_seed();
  // The flag itself may be 0, which asks GoogleTest to take a seed from the clock; a call made
  // that early then returns 0.
  if (seed == 0) seed = GTEST_FLAG_GET(random_seed);  // before RUN_ALL_TESTS
  return static_cast<uint32_t>(seed);
}

std::string seedNote() {
  return "replay with --gtest_random_seed=" + std::to_string(testSeed());
}

std::string keyTypeName(const ::testing::TestParamInfo<int32_t> &info) {
  switch (info.param) {
    case KEY_INT32:
      return "Int32";
    case KEY_INT64:
      return "Int64";
    case KEY_STRING:
      return "String";
    default:
      // GoogleTest needs distinct names within a suite, so a type without a name of its own is
      // told apart by its number.
      return "Type" + std::to_string(info.param);
  }
}

}  // namespace varnak_test
