// SPDX-License-Identifier: MIT
// The ordered scan getNext: where it starts from each handle state, the key
// order it walks, what it skips, what it stamps, and how it continues after
// the index changed between calls.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "IX_Byte.h"
#include "IndexStore.h"
#include "TXManager.h"

namespace {

using Strings = std::vector<std::string>;

// Keys are written as text: a decimal number for the integer types, the
// string itself for KEY_STRING.
Key keyOf(int32_t keyType, const std::string &text) {
  Key k;
  memset(&k, 0, sizeof k);
  if (keyType == KEY_INT32)
    k.value.int32Value = static_cast<int32_t>(std::stoll(text));
  else if (keyType == KEY_INT64)
    k.value.int64Value = std::stoll(text);
  else
    strcpy(k.value.stringValue, text.c_str());
  return k;
}

std::string textOf(int32_t keyType, const Key &k) {
  if (keyType == KEY_INT32) return std::to_string(k.value.int32Value);
  if (keyType == KEY_INT64) return std::to_string(k.value.int64Value);
  return k.value.stringValue;
}

int32_t keyTypeOf(IndexHandle *h) { return h->index->keyType; }

int32_t put(IndexHandle *h, const std::string &key, const char *payload,
            TxnHandle *t = nullptr) {
  Key k = keyOf(keyTypeOf(h), key);
  return insertRecord(h, t, &k, payload);
}

int32_t del(IndexHandle *h, const std::string &key, const char *payload,
            TxnHandle *t = nullptr) {
  Record r;
  memset(&r, 0, sizeof r);
  r.key = keyOf(keyTypeOf(h), key);
  strcpy(r.payload, payload);
  return deleteRecord(h, t, &r);
}

// get: the payload found, or "NOT_FOUND".
std::string find(IndexHandle *h, TxnHandle *t, const std::string &key) {
  Record r;
  memset(&r, 0, sizeof r);
  r.key = keyOf(keyTypeOf(h), key);
  int32_t rc = get(h, t, &r);
  if (rc == IX_OK) return r.payload;
  return rc == IX_NOT_FOUND ? "NOT_FOUND" : "rc " + std::to_string(rc);
}

// getNext: "key|payload", or "END" / "FAILURE". A refused call must leave
// the record exactly as it was.
std::string next(IndexHandle *h, TxnHandle *t = nullptr) {
  Record r, before;
  memset(&r, 0x5A, sizeof r);
  memcpy(&before, &r, sizeof r);
  int32_t rc = getNext(h, t, &r);
  if (rc == IX_OK) return textOf(keyTypeOf(h), r.key) + "|" + r.payload;
  EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << "record written on rc " << rc;
  if (rc == IX_END) return "END";
  return rc == IX_FAILURE ? "FAILURE" : "rc " + std::to_string(rc);
}

// Every pair from a fresh handle, up to IX_END.
Strings scanAll(IndexBlock *b, TxnHandle *t = nullptr) {
  IndexHandle *h = nullptr;
  EXPECT_EQ(openIndex(b->name, &h), IX_OK);
  Strings out;
  for (std::string s = next(h, t); s != "END"; s = next(h, t)) {
    out.push_back(s);
    if (s == "FAILURE" || out.size() > 10000) break;
  }
  closeIndex(h);
  return out;
}

struct Cell {
  std::string payload;
  uint32_t readStamp;
};

std::vector<Cell> cells(IndexHandle *h, const std::string &key) {
  IndexBlock *b = h->index;
  Key k = keyOf(b->keyType, key);
  int len = ixbKeyLength(b->keyType, &k);
  unsigned char enc[128];
  ixbEncodeKey(b->keyType, &k, static_cast<uint8_t>(len), enc);
  std::vector<Cell> out;
  pthread_mutex_lock(&b->lock);
  if (L1Item *leaf = ixbSearchL1Item(b, enc, static_cast<uint8_t>(len))) {
    for (L2Item *c = L2first(b, leaf->bytes); c; c = arenaAt<L2Item>(b, L2next(c)))
      out.push_back({reinterpret_cast<const char *>(arenaPtr(b, L2payloadOff(c))),
                     L2readStamp(c)});
  }
  pthread_mutex_unlock(&b->lock);
  return out;
}

TxnHandle *begin() {
  TxnHandle *t = nullptr;
  EXPECT_EQ(beginTransaction(&t), IX_OK);
  return t;
}

class Scan : public ::testing::Test {
 protected:
  void TearDown() override {
    for (IndexHandle *h : handles_) closeIndex(h);
    for (const std::string &n : names_) {
      IndexHandle *h = nullptr;
      if (openIndex(n.c_str(), &h) == IX_OK) {
        EXPECT_EQ(h->index->txHead, nullptr) << n;
        EXPECT_TRUE(ixbVerifyTrie(h->index)) << n;
        closeIndex(h);
      }
      EXPECT_EQ(drop(n.c_str()), IX_OK) << n;
    }
  }
  IndexHandle *open(int32_t keyType) {
    static int serial = 0;
    std::string name = "scn-" + std::to_string(serial++);
    EXPECT_EQ(create(keyType, name.c_str()), IX_OK);
    names_.push_back(name);
    return another(name);
  }
  // One more handle on an index of this test.
  IndexHandle *another(const std::string &name) {
    IndexHandle *h = nullptr;
    EXPECT_EQ(openIndex(name.c_str(), &h), IX_OK);
    handles_.push_back(h);
    return h;
  }
  IndexHandle *another(IndexHandle *h) { return another(std::string(h->index->name)); }

  std::vector<std::string> names_;
  std::vector<IndexHandle *> handles_;
};

TEST_F(Scan, EmptyIndexEndsAtOnce) {
  for (int32_t keyType : {int32_t{KEY_INT32}, int32_t{KEY_INT64}, int32_t{KEY_STRING}, int32_t{3}}) {
    SCOPED_TRACE(keyType);
    IndexHandle *h = open(keyType);
    EXPECT_EQ(next(h), "END");
    EXPECT_EQ(next(h), "END");
    TxnHandle *t = begin();
    EXPECT_EQ(next(h, t), "END");
    EXPECT_NE(h->index->txHead, nullptr);  // the scan registered it
    EXPECT_EQ(commitTransaction(t), IX_OK);
  }
}

TEST_F(Scan, FullScanReturnsEveryPairOnceInKeyOrderAndPayloadsInInsertionOrder) {
  const std::string long127(127, 'k');
  struct Case {
    int32_t keyType;
    Strings inserted;  // in this order
    Strings ordered;   // as the scan must return them
  } cases[] = {
      {KEY_INT32,
       {"5", "-1", "0", "2147483647", "-2147483648", "1", "-100", "256", "65536", "2"},
       {"0", "1", "2", "5", "256", "65536", "2147483647", "-2147483648", "-100", "-1"}},
      {KEY_INT64,
       {"-1", "1099511627776", "0", "-9223372036854775808", "9223372036854775807",
        "-1099511627776", "1", "4294967296"},
       {"0", "1", "4294967296", "1099511627776", "9223372036854775807",
        "-9223372036854775808", "-1099511627776", "-1"}},
      {KEY_STRING,
       {"b", "ab", "", "\xc3\xa9", "a", "B", "abc", long127, "z", long127.substr(0, 126)},
       {"", "B", "a", "ab", "abc", "b", long127.substr(0, 126), long127, "z", "\xc3\xa9"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keyType);
    IndexHandle *h = open(c.keyType);
    for (const std::string &k : c.inserted) ASSERT_EQ(put(h, k, "first"), IX_OK) << k;
    for (auto k = c.inserted.rbegin(); k != c.inserted.rend(); ++k)
      ASSERT_EQ(put(h, *k, "second"), IX_OK) << *k;

    IndexHandle *s = another(h);
    Strings expected;
    for (const std::string &k : c.ordered) {
      expected.push_back(k + "|first");
      expected.push_back(k + "|second");
    }
    Strings got;
    std::string pair;
    while ((pair = next(s)) != "END" && got.size() <= expected.size()) got.push_back(pair);
    EXPECT_EQ(got, expected);

    // After IX_END the handle still holds the last key returned.
    Key last = keyOf(c.keyType, c.ordered.back());
    int len = ixbKeyLength(c.keyType, &last);
    unsigned char enc[128];
    ixbEncodeKey(c.keyType, &last, static_cast<uint8_t>(len), enc);
    EXPECT_EQ(s->keyLen, len);
    EXPECT_EQ(memcmp(s->keyBuf, enc, static_cast<size_t>(len)), 0);
    EXPECT_EQ(s->scanState, 0u);
    EXPECT_EQ(next(s), "END");
  }
}

TEST_F(Scan, DecodedKeyIsWrittenIntoTheRecordAndItsTypeFieldLeftAlone) {
  IndexHandle *h = open(KEY_STRING);
  ASSERT_EQ(put(h, "abc", "p"), IX_OK);
  Record r;
  memset(&r, 'X', sizeof r);
  r.key.type = 77;
  ASSERT_EQ(getNext(h, nullptr, &r), IX_OK);
  EXPECT_EQ(memcmp(r.key.value.stringValue, "abc", 4), 0);  // with its NUL
  EXPECT_EQ(r.key.value.stringValue[4], 'X');  // and nothing past it
  EXPECT_EQ(r.key.type, 77);
  EXPECT_STREQ(r.payload, "p");

  IndexHandle *n = open(KEY_INT32);
  ASSERT_EQ(put(n, "-7", "q"), IX_OK);
  memset(&r, 'X', sizeof r);
  r.key.type = -5;
  ASSERT_EQ(getNext(n, nullptr, &r), IX_OK);
  EXPECT_EQ(r.key.value.int32Value, -7);
  EXPECT_EQ(r.key.type, -5);
}

TEST_F(Scan, KeysWithNoPayloadTheReaderMayReadAreSkipped) {
  IndexHandle *h = open(KEY_INT32);
  TxnHandle *earlier = begin();
  TxnHandle *u = begin();
  ASSERT_EQ(put(h, "1", "a"), IX_OK);
  ASSERT_EQ(put(h, "2", "u1", u), IX_OK);
  ASSERT_EQ(put(h, "2", "u2", u), IX_OK);
  ASSERT_EQ(put(h, "3", "c"), IX_OK);
  ASSERT_EQ(put(h, "3", "u3", u), IX_OK);
  ASSERT_EQ(put(h, "3", "d"), IX_OK);
  ASSERT_EQ(put(h, "4", "u4", u), IX_OK);

  const Strings others{"1|a", "3|c", "3|d"};
  EXPECT_EQ(scanAll(h->index), others);
  EXPECT_EQ(scanAll(h->index, earlier), others);
  EXPECT_EQ(scanAll(h->index, u), (Strings{"1|a", "2|u1", "2|u2", "3|c", "3|u3", "3|d", "4|u4"}));

  ASSERT_EQ(commitTransaction(u), IX_OK);
  EXPECT_EQ(scanAll(h->index), (Strings{"1|a", "2|u1", "2|u2", "3|c", "3|u3", "3|d", "4|u4"}));
  EXPECT_EQ(scanAll(h->index, earlier), others);  // began before u
  EXPECT_EQ(commitTransaction(earlier), IX_OK);
}

TEST_F(Scan, GetPositionsTheScanForTheNextCall) {
  // Without a transaction, and within one already registered with the index.
  for (bool inTxn : {false, true}) {
    SCOPED_TRACE(inTxn ? "registered transaction" : "no transaction");
    IndexHandle *h = open(KEY_INT32);
    for (auto kp : {std::make_pair("10", "a"), {"10", "b"}, {"10", "c"}, {"20", "d"}, {"5", "z"}})
      ASSERT_EQ(put(h, kp.first, kp.second), IX_OK);
    TxnHandle *t = nullptr;
    if (inTxn) {
      t = begin();
      ASSERT_EQ(del(h, "999", "x", t), IX_NOT_FOUND);  // registers all the same
    }
    // A hit: the key's next payloads, then the later keys.
    EXPECT_EQ(find(h, t, "10"), "a");
    EXPECT_EQ(next(h, t), "10|b");
    EXPECT_EQ(next(h, t), "10|c");
    EXPECT_EQ(next(h, t), "20|d");
    EXPECT_EQ(next(h, t), "END");
    // A miss of an absent key: the first pair of the next greater key.
    EXPECT_EQ(find(h, t, "7"), "NOT_FOUND");
    EXPECT_EQ(h->scanState, 1u);
    EXPECT_EQ(h->cursor, nullptr);
    EXPECT_EQ(next(h, t), "10|a");
    EXPECT_EQ(h->scanState, 0u);
    EXPECT_EQ(next(h, t), "10|b");
    // A miss beyond the largest key.
    EXPECT_EQ(find(h, t, "30"), "NOT_FOUND");
    EXPECT_EQ(next(h, t), "END");
    // A hit of a key's only payload goes straight to the next key.
    EXPECT_EQ(find(h, t, "5"), "z");
    EXPECT_EQ(next(h, t), "10|a");
    if (t) {
      EXPECT_EQ(commitTransaction(t), IX_OK);
    }
  }
}

TEST_F(Scan, MissOnAKeyWithNothingReadableIsProbedAgainWithTheScansOwnNumber) {
  IndexHandle *h = open(KEY_INT32);
  IndexHandle *w = another(h);
  ASSERT_EQ(put(w, "1", "a"), IX_OK);
  ASSERT_EQ(put(w, "9", "z"), IX_OK);
  TxnHandle *u = begin();
  ASSERT_EQ(put(w, "5", "u", u), IX_OK);  // registers u

  // Missed by a reader without a transaction; u itself may read it.
  EXPECT_EQ(find(h, nullptr, "5"), "NOT_FOUND");
  EXPECT_EQ(next(h, u), "5|u");
  EXPECT_EQ(next(h, u), "9|z");

  // Missed while v is open; after v's commit the next one-call reader reads it.
  TxnHandle *v = begin();
  ASSERT_EQ(put(w, "6", "v", v), IX_OK);
  EXPECT_EQ(find(h, nullptr, "6"), "NOT_FOUND");
  ASSERT_EQ(commitTransaction(v), IX_OK);
  EXPECT_EQ(next(h, nullptr), "6|v");
  EXPECT_EQ(next(h, nullptr), "9|z");

  // Still unreadable when probed: the scan moves on to the next key.
  EXPECT_EQ(find(h, nullptr, "5"), "NOT_FOUND");
  EXPECT_EQ(next(h, nullptr), "6|v");
  ASSERT_EQ(commitTransaction(u), IX_OK);
}

TEST_F(Scan, FirstScanOfATransactionOnAnIndexStartsOverAtTheSmallestKey) {
  IndexHandle *h = open(KEY_INT32);
  for (const char *k : {"1", "2", "3"}) ASSERT_EQ(put(h, k, (std::string("p") + k).c_str()), IX_OK);

  TxnHandle *t = begin();
  EXPECT_EQ(find(h, t, "2"), "p2");
  EXPECT_EQ(h->index->txHead, nullptr);  // get registered nothing
  EXPECT_EQ(next(h, t), "1|p1");
  EXPECT_EQ(next(h, t), "2|p2");
  EXPECT_EQ(find(h, t, "1"), "p1");  // registered now: get positions as usual
  EXPECT_EQ(next(h, t), "2|p2");
  EXPECT_EQ(commitTransaction(t), IX_OK);

  // From the Missed state as well.
  t = begin();
  EXPECT_EQ(find(h, t, "3"), "p3");
  EXPECT_EQ(find(h, t, "99"), "NOT_FOUND");
  EXPECT_EQ(next(h, t), "1|p1");
  EXPECT_EQ(next(h, t), "2|p2");
  EXPECT_EQ(commitTransaction(t), IX_OK);
}

TEST_F(Scan, AfterEndAPositionedScanGoesOnWithTheKeysAfterItsOwn) {
  // The failed search probed key 2, whose payloads were u's and unreadable.
  // Once u has committed, key 2's payloads must come under key 2, never under
  // the handle's key 1; and key 1's own newly readable payload is not
  // returned, the handle having left key 1's list.
  IndexHandle *h = open(KEY_INT32);
  IndexHandle *w = another(h);
  ASSERT_EQ(put(w, "1", "a"), IX_OK);
  TxnHandle *u = begin();
  ASSERT_EQ(put(w, "1", "b", u), IX_OK);
  ASSERT_EQ(put(w, "2", "x", u), IX_OK);
  ASSERT_EQ(put(w, "2", "y", u), IX_OK);

  EXPECT_EQ(find(h, nullptr, "1"), "a");
  EXPECT_EQ(next(h), "END");
  EXPECT_EQ(h->scanState, 0u);
  EXPECT_EQ(h->keyLen, 4);  // still on key 1
  ASSERT_EQ(commitTransaction(u), IX_OK);
  EXPECT_EQ(next(h), "2|x");
  EXPECT_EQ(next(h), "2|y");
  EXPECT_EQ(next(h), "END");
}

TEST_F(Scan, AfterEndAMissedScanSearchesItsKeyAgain) {
  IndexHandle *h = open(KEY_INT32);
  IndexHandle *w = another(h);
  ASSERT_EQ(put(w, "1", "a"), IX_OK);
  TxnHandle *u = begin();
  ASSERT_EQ(put(w, "2", "x", u), IX_OK);
  ASSERT_EQ(put(w, "2", "y", u), IX_OK);

  EXPECT_EQ(find(h, nullptr, "2"), "NOT_FOUND");
  EXPECT_EQ(next(h), "END");
  EXPECT_EQ(h->scanState, 1u);
  ASSERT_EQ(commitTransaction(u), IX_OK);
  EXPECT_EQ(next(h), "2|x");
  EXPECT_EQ(next(h), "2|y");
  EXPECT_EQ(next(h), "END");
}

TEST_F(Scan, RefusedCallsChangeNeitherTheHandleNorTheTransaction) {
  IndexHandle *h = open(KEY_INT32);
  ASSERT_EQ(put(h, "1", "a"), IX_OK);
  ASSERT_EQ(put(h, "1", "b"), IX_OK);
  EXPECT_EQ(find(h, nullptr, "1"), "a");
  IndexHandle before;
  memcpy(&before, h, sizeof before);
  TxnHandle *t = begin();

  Record r, untouched;
  memset(&r, 0x5A, sizeof r);
  memcpy(&untouched, &r, sizeof r);
  EXPECT_EQ(getNext(nullptr, nullptr, &r), IX_NO_INDEX);
  EXPECT_EQ(getNext(nullptr, t, &r), IX_NO_INDEX);
  EXPECT_EQ(memcmp(&r, &untouched, sizeof r), 0);
  EXPECT_EQ(getNext(h, nullptr, nullptr), IX_FAILURE);
  EXPECT_EQ(getNext(h, t, nullptr), IX_FAILURE);

  EXPECT_EQ(memcmp(h, &before, sizeof before), 0);
  EXPECT_EQ(t->links, nullptr);
  EXPECT_EQ(h->index->txHead, nullptr);
  TxnHandle *t2 = begin();
  EXPECT_EQ(t2->tid - t->tid, 1u);  // and drew no reader number
  EXPECT_EQ(next(h), "1|b");  // the scan goes on where it stood
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(commitTransaction(t2), IX_OK);
}

TEST_F(Scan, ContinuationStampsWhatItHandsOutAndOlderWritersMayNotRemoveIt) {
  IndexHandle *h = open(KEY_INT32);
  IndexHandle *w = another(h);
  TxnHandle *older = begin();  // begun before the scans below
  for (const char *p : {"a", "b", "c"}) ASSERT_EQ(put(w, "1", p), IX_OK);
  ASSERT_EQ(put(w, "2", "d"), IX_OK);

  EXPECT_EQ(find(h, nullptr, "1"), "a");
  EXPECT_EQ(next(h), "1|b");
  EXPECT_EQ(next(h), "1|c");
  EXPECT_EQ(next(h), "2|d");
  std::vector<Cell> one = cells(h, "1");
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0].readStamp, 0u);  // handed out by get: not stamped
  EXPECT_GT(one[1].readStamp, older->tid);
  EXPECT_GT(one[2].readStamp, one[1].readStamp);  // a fresh number per call
  EXPECT_EQ(cells(h, "2")[0].readStamp, 0u);  // first of its key: not stamped

  // A later reader was handed "b": the older transaction may not remove it,
  // nor the whole list, but the unstamped first cell.
  EXPECT_EQ(del(w, "1", "b", older), IX_NOT_FOUND);
  EXPECT_EQ(del(w, "1", "", older), IX_NOT_FOUND);
  EXPECT_EQ(cells(h, "1").size(), 3u);
  EXPECT_EQ(del(w, "2", "d", older), IX_OK);

  // Once the older transaction's own scan has been handed "b", the stamp is
  // its number (lowered, not kept at the larger one) and it may remove it.
  IndexHandle *o = another(h);
  EXPECT_EQ(next(o, older), "1|a");
  EXPECT_EQ(next(o, older), "1|b");
  EXPECT_EQ(cells(h, "1")[1].readStamp, older->tid);
  EXPECT_EQ(del(w, "1", "b", older), IX_OK);
  EXPECT_EQ(commitTransaction(older), IX_OK);
  EXPECT_EQ(scanAll(h->index), (Strings{"1|a", "1|c"}));
}

TEST_F(Scan, KeysRemovedFromTheTrieArePassedOverWithTheNodesTheyLeftEmpty) {
  IndexHandle *h = open(KEY_INT32);
  Strings expected;
  for (int k = 0; k < 48; ++k) {
    ASSERT_EQ(put(h, std::to_string(k), "p"), IX_OK);
    if (k < 16 || k >= 32) expected.push_back(std::to_string(k) + "|p");
  }
  // Two keys that share seven nibbles hang at the deepest level.
  ASSERT_EQ(put(h, "305419896", "p"), IX_OK);  // 0x12345678
  ASSERT_EQ(put(h, "305419897", "p"), IX_OK);  // 0x12345679
  ASSERT_EQ(put(h, "2000000000", "p"), IX_OK);
  expected.push_back("2000000000|p");
  for (int k = 16; k < 32; ++k) ASSERT_EQ(del(h, std::to_string(k), "p"), IX_OK);
  ASSERT_EQ(del(h, "305419896", "p"), IX_OK);
  ASSERT_EQ(del(h, "305419897", "p"), IX_OK);
  EXPECT_TRUE(ixbVerifyTrie(h->index));
  EXPECT_EQ(scanAll(h->index), expected);
}

TEST_F(Scan, ScanSeesTheIndexAsItIsAtEachCall) {
  IndexHandle *h = open(KEY_INT32);
  IndexHandle *w = another(h);
  for (const char *k : {"1", "2", "3"}) ASSERT_EQ(put(w, k, "p"), IX_OK);
  ASSERT_EQ(put(w, "2", "q"), IX_OK);
  ASSERT_EQ(put(w, "2", "r"), IX_OK);

  EXPECT_EQ(next(h), "1|p");
  ASSERT_EQ(del(w, "1", "p"), IX_OK);           // the current key leaves the trie
  ASSERT_EQ(put(w, "0", "below"), IX_OK);       // behind the scan: not visited
  ASSERT_EQ(put(w, "5", "above"), IX_OK);       // ahead of it: visited in turn
  EXPECT_EQ(next(h), "2|p");
  // The cursor rests on "q"; a cell removed meanwhile is still examined,
  // and its former successors followed.
  ASSERT_EQ(del(w, "2", "q"), IX_OK);
  EXPECT_EQ(next(h), "2|q");
  EXPECT_EQ(next(h), "2|r");
  EXPECT_EQ(next(h), "3|p");
  EXPECT_EQ(next(h), "5|above");
  EXPECT_EQ(next(h), "END");
}

}  // namespace
