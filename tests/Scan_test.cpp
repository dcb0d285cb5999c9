// SPDX-License-Identifier: MIT
// The ordered scan getNext: where it starts from each handle state, the key
// order it walks, what it skips, what it stamps, and how it continues after
// the index changed between calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

// Keys are written as text (keyFromText): a decimal number for the integer
// types, the string itself for KEY_STRING.
Key keyIn(IndexHandle *h, const std::string &text) {
  return keyFromText(h->index->keyType, text);
}

class Scan : public ::testing::Test {
 protected:
  IndexHandle *open(int32_t keyType) {
    indexes_.emplace_back(new ScopedIndex(keyType));
    return indexes_.back()->h;
  }
  // One more handle on the index of h.
  IndexHandle *another(IndexHandle *h) {
    for (auto &ix : indexes_)
      if (ix->b == h->index) return ix->another();
    ADD_FAILURE() << "no index of this test";
    return nullptr;
  }

  // Through w: key 1 holds "a", key 2 "x" and "y" of the transaction
  // returned, still open.
  TxnHandle *keyTwoUncommitted(IndexHandle *w) {
    EXPECT_EQ(ins(w, nullptr, keyIn(w, "1"), "a"), IX_OK);
    TxnHandle *u = begin();
    EXPECT_EQ(ins(w, u, keyIn(w, "2"), "x"), IX_OK);
    EXPECT_EQ(ins(w, u, keyIn(w, "2"), "y"), IX_OK);
    return u;
  }

  std::vector<std::unique_ptr<ScopedIndex>> indexes_;
};

TEST_F(Scan, EmptyIndexEndsAtOnce) {
  for (int32_t keyType : {int32_t{KEY_INT32}, int32_t{KEY_INT64}, int32_t{KEY_STRING}, int32_t{3}}) {
    SCOPED_TRACE(keyType);
    IndexHandle *h = open(keyType);
    EXPECT_EQ(nextPair(h), "END");
    EXPECT_EQ(nextPair(h), "END");
    TxnHandle *t = begin();
    EXPECT_EQ(nextPair(h, t), "END");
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
    for (const std::string &k : c.inserted)
      ASSERT_EQ(ins(h, nullptr, keyIn(h, k), "first"), IX_OK) << k;
    for (auto k = c.inserted.rbegin(); k != c.inserted.rend(); ++k)
      ASSERT_EQ(ins(h, nullptr, keyIn(h, *k), "second"), IX_OK) << *k;

    IndexHandle *s = another(h);
    Strings expected;
    for (const std::string &k : c.ordered) {
      expected.push_back(k + "|first");
      expected.push_back(k + "|second");
    }
    Strings got;
    std::string pair;
    while ((pair = nextPair(s)) != "END" && got.size() <= expected.size()) got.push_back(pair);
    EXPECT_EQ(got, expected);

    // After IX_END the handle still holds the last key returned.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s->keyBuf), s->keyLen),
              libraryEncoding(s->index, keyIn(s, c.ordered.back())));
    EXPECT_EQ(s->scanState, 0u);
    EXPECT_EQ(nextPair(s), "END");
  }
}

TEST_F(Scan, DecodedKeyIsWrittenIntoTheRecordAndItsTypeFieldLeftAlone) {
  IndexHandle *h = open(KEY_STRING);
  ASSERT_EQ(ins(h, nullptr, keyIn(h, "abc"), "p"), IX_OK);
  Record r;
  memset(&r, 'X', sizeof r);
  r.key.type = 77;
  ASSERT_EQ(getNext(h, nullptr, &r), IX_OK);
  EXPECT_EQ(memcmp(r.key.value.stringValue, "abc", 4), 0);  // with its NUL
  EXPECT_EQ(r.key.value.stringValue[4], 'X');  // and nothing past it
  EXPECT_EQ(r.key.type, 77);
  EXPECT_STREQ(r.payload, "p");

  IndexHandle *n = open(KEY_INT32);
  ASSERT_EQ(ins(n, nullptr, keyIn(n, "-7"), "q"), IX_OK);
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
  ASSERT_EQ(ins(h, nullptr, keyIn(h, "1"), "a"), IX_OK);
  ASSERT_EQ(ins(h, u, keyIn(h, "2"), "u1"), IX_OK);
  ASSERT_EQ(ins(h, u, keyIn(h, "2"), "u2"), IX_OK);
  ASSERT_EQ(ins(h, nullptr, keyIn(h, "3"), "c"), IX_OK);
  ASSERT_EQ(ins(h, u, keyIn(h, "3"), "u3"), IX_OK);
  ASSERT_EQ(ins(h, nullptr, keyIn(h, "3"), "d"), IX_OK);
  ASSERT_EQ(ins(h, u, keyIn(h, "4"), "u4"), IX_OK);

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
      ASSERT_EQ(ins(h, nullptr, keyIn(h, kp.first), kp.second), IX_OK);
    TxnHandle *t = nullptr;
    if (inTxn) {
      t = begin();
      ASSERT_EQ(del(h, t, keyIn(h, "999"), "x"), IX_NOT_FOUND);  // registers all the same
    }
    // A hit: the key's next payloads, then the later keys.
    EXPECT_EQ(got(h, t, keyIn(h, "10")), "a");
    EXPECT_EQ(nextPair(h, t), "10|b");
    EXPECT_EQ(nextPair(h, t), "10|c");
    EXPECT_EQ(nextPair(h, t), "20|d");
    EXPECT_EQ(nextPair(h, t), "END");
    // A miss of an absent key: the first pair of the next greater key.
    EXPECT_EQ(got(h, t, keyIn(h, "7")), kMiss);
    EXPECT_EQ(h->scanState, 1u);
    EXPECT_EQ(h->cursor, nullptr);
    EXPECT_EQ(nextPair(h, t), "10|a");
    EXPECT_EQ(h->scanState, 0u);
    EXPECT_EQ(nextPair(h, t), "10|b");
    // A miss beyond the largest key.
    EXPECT_EQ(got(h, t, keyIn(h, "30")), kMiss);
    EXPECT_EQ(nextPair(h, t), "END");
    // A hit of a key's only payload goes straight to the next key.
    EXPECT_EQ(got(h, t, keyIn(h, "5")), "z");
    EXPECT_EQ(nextPair(h, t), "10|a");
    if (t) {
      EXPECT_EQ(commitTransaction(t), IX_OK);
    }
  }
}

TEST_F(Scan, MissOnAKeyWithNothingReadableIsProbedAgainWithTheScansOwnNumber) {
  IndexHandle *h = open(KEY_INT32);
  IndexHandle *w = another(h);
  ASSERT_EQ(ins(w, nullptr, keyIn(w, "1"), "a"), IX_OK);
  ASSERT_EQ(ins(w, nullptr, keyIn(w, "9"), "z"), IX_OK);
  TxnHandle *u = begin();
  ASSERT_EQ(ins(w, u, keyIn(w, "5"), "u"), IX_OK);  // registers u

  // Missed by a reader without a transaction; u itself may read it.
  EXPECT_EQ(got(h, nullptr, keyIn(h, "5")), kMiss);
  EXPECT_EQ(nextPair(h, u), "5|u");
  EXPECT_EQ(nextPair(h, u), "9|z");

  // Missed while v is open; after v's commit the next one-call reader reads it.
  TxnHandle *v = begin();
  ASSERT_EQ(ins(w, v, keyIn(w, "6"), "v"), IX_OK);
  EXPECT_EQ(got(h, nullptr, keyIn(h, "6")), kMiss);
  ASSERT_EQ(commitTransaction(v), IX_OK);
  EXPECT_EQ(nextPair(h, nullptr), "6|v");
  EXPECT_EQ(nextPair(h, nullptr), "9|z");

  // Still unreadable when probed: the scan moves on to the next key.
  EXPECT_EQ(got(h, nullptr, keyIn(h, "5")), kMiss);
  EXPECT_EQ(nextPair(h, nullptr), "6|v");
  ASSERT_EQ(commitTransaction(u), IX_OK);
}

// A transaction's first getNext on an index registers it there. It goes on
// from a position that the transaction's own get set on the handle, as it
// would once registered (so the scan idiom, get then getNext, works in a
// transaction), and starts over at the smallest key from any other.
TEST_F(Scan, FirstScanOfATransactionKeepsThePositionOfItsOwnGetOnly) {
  struct Case {
    const char *state;
    // Places the handle, with t the scanning transaction and o another one.
    void (*place)(IndexHandle *h, TxnHandle *t, TxnHandle *o);
    Strings expected;  // t's first getNext calls
  } cases[] = {
      {"fresh handle", [](IndexHandle *, TxnHandle *, TxnHandle *) {}, {"10|p10", "20|p20"}},
      {"t's get found key 20",
       [](IndexHandle *h, TxnHandle *t, TxnHandle *) { EXPECT_EQ(got(h, t, keyIn(h, "20")), "p20"); },
       {"20|q20", "30|p30", "END"}},
      {"t's get missed key 25",
       [](IndexHandle *h, TxnHandle *t, TxnHandle *) { EXPECT_EQ(got(h, t, keyIn(h, "25")), kMiss); },
       {"30|p30", "END"}},
      {"t's get missed key 99, past the last",
       [](IndexHandle *h, TxnHandle *t, TxnHandle *) { EXPECT_EQ(got(h, t, keyIn(h, "99")), kMiss); },
       {"END", "END"}},
      {"t's get found key 20, a refused get after it",
       [](IndexHandle *h, TxnHandle *t, TxnHandle *) {
         EXPECT_EQ(got(h, t, keyIn(h, "20")), "p20");
         EXPECT_EQ(get(h, nullptr, nullptr), IX_FAILURE);  // changes nothing
       },
       {"20|q20", "30|p30"}},
      {"get without a transaction",
       [](IndexHandle *h, TxnHandle *, TxnHandle *) { EXPECT_EQ(got(h, nullptr, keyIn(h, "20")), "p20"); },
       {"10|p10", "20|p20"}},
      {"another transaction's get",
       [](IndexHandle *h, TxnHandle *, TxnHandle *o) { EXPECT_EQ(got(h, o, keyIn(h, "20")), "p20"); },
       {"10|p10", "20|p20"}},
      {"another transaction's missed get",
       [](IndexHandle *h, TxnHandle *, TxnHandle *o) { EXPECT_EQ(got(h, o, keyIn(h, "25")), kMiss); },
       {"10|p10", "20|p20"}},
      {"t's get, then a getNext without a transaction",
       [](IndexHandle *h, TxnHandle *t, TxnHandle *) {
         EXPECT_EQ(got(h, t, keyIn(h, "10")), "p10");
         EXPECT_EQ(nextPair(h, nullptr), "20|p20");
       },
       {"10|p10", "20|p20"}},
      {"t's get, then another transaction's get",
       [](IndexHandle *h, TxnHandle *t, TxnHandle *o) {
         EXPECT_EQ(got(h, t, keyIn(h, "10")), "p10");
         EXPECT_EQ(got(h, o, keyIn(h, "30")), "p30");
       },
       {"10|p10", "20|p20"}},
      {"another transaction's get, then t's",
       [](IndexHandle *h, TxnHandle *t, TxnHandle *o) {
         EXPECT_EQ(got(h, o, keyIn(h, "10")), "p10");
         EXPECT_EQ(got(h, t, keyIn(h, "30")), "p30");
       },
       {"END"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    IndexHandle *h = open(KEY_INT32);
    for (const char *k : {"10", "20", "30"})
      ASSERT_EQ(ins(h, nullptr, keyIn(h, k), std::string("p") + k), IX_OK);
    ASSERT_EQ(ins(h, nullptr, keyIn(h, "20"), "q20"), IX_OK);
    TxnHandle *t = begin();
    TxnHandle *o = begin();
    c.place(h, t, o);
    EXPECT_EQ(h->index->txHead, nullptr);  // get registered nothing
    Strings seen;
    for (size_t i = 0; i < c.expected.size(); ++i) seen.push_back(nextPair(h, t));
    EXPECT_EQ(seen, c.expected);
    EXPECT_NE(h->index->txHead, nullptr);  // the first getNext registered t
    // Registered now: get positions as usual, whoever placed the handle last.
    EXPECT_EQ(got(h, o, keyIn(h, "10")), "p10");
    EXPECT_EQ(nextPair(h, t), "20|p20");
    EXPECT_EQ(commitTransaction(o), IX_OK);
    EXPECT_EQ(commitTransaction(t), IX_OK);
  }
}

TEST_F(Scan, AfterEndAPositionedScanGoesOnWithTheKeysAfterItsOwn) {
  // The failed search probed key 2, whose payloads were u's and unreadable.
  // Once u has committed, key 2's payloads must come under key 2, never under
  // the handle's key 1; and key 1's own newly readable payload is not
  // returned, the handle having left key 1's list.
  IndexHandle *h = open(KEY_INT32);
  TxnHandle *u = keyTwoUncommitted(another(h));
  ASSERT_EQ(ins(h, u, keyIn(h, "1"), "b"), IX_OK);

  EXPECT_EQ(got(h, nullptr, keyIn(h, "1")), "a");
  EXPECT_EQ(nextPair(h), "END");
  EXPECT_EQ(h->scanState, 0u);
  EXPECT_EQ(h->keyLen, 4);  // still on key 1
  ASSERT_EQ(commitTransaction(u), IX_OK);
  EXPECT_EQ(nextPair(h), "2|x");
  EXPECT_EQ(nextPair(h), "2|y");
  EXPECT_EQ(nextPair(h), "END");
}

TEST_F(Scan, AfterEndAMissedScanSearchesItsKeyAgain) {
  IndexHandle *h = open(KEY_INT32);
  TxnHandle *u = keyTwoUncommitted(another(h));

  EXPECT_EQ(got(h, nullptr, keyIn(h, "2")), kMiss);
  EXPECT_EQ(nextPair(h), "END");
  EXPECT_EQ(h->scanState, 1u);
  ASSERT_EQ(commitTransaction(u), IX_OK);
  EXPECT_EQ(nextPair(h), "2|x");
  EXPECT_EQ(nextPair(h), "2|y");
  EXPECT_EQ(nextPair(h), "END");
}

TEST_F(Scan, RefusedCallsChangeNeitherTheHandleNorTheTransaction) {
  IndexHandle *h = open(KEY_INT32);
  ASSERT_EQ(ins(h, nullptr, keyIn(h, "1"), "a"), IX_OK);
  ASSERT_EQ(ins(h, nullptr, keyIn(h, "1"), "b"), IX_OK);
  EXPECT_EQ(got(h, nullptr, keyIn(h, "1")), "a");
  const IndexHandle before = *h;
  const BlockSnapshot block = snapshotOf(h->index);
  TxnHandle *t = begin();

  Record r, untouched;
  memset(&r, 0x5A, sizeof r);
  memcpy(&untouched, &r, sizeof r);
  EXPECT_EQ(getNext(nullptr, nullptr, &r), IX_NO_INDEX);
  EXPECT_EQ(getNext(nullptr, t, &r), IX_NO_INDEX);
  EXPECT_EQ(memcmp(&r, &untouched, sizeof r), 0);
  EXPECT_EQ(getNext(h, nullptr, nullptr), IX_FAILURE);
  EXPECT_EQ(getNext(h, t, nullptr), IX_FAILURE);

  EXPECT_TRUE(sameHandle(before, *h));
  EXPECT_TRUE(sameBlock(block, snapshotOf(h->index)));  // no registration either
  EXPECT_EQ(t->linkCount, 0u);
  TxnHandle *t2 = begin();
  EXPECT_EQ(t2->tid - t->tid, 1u);  // and drew no reader number
  EXPECT_EQ(nextPair(h), "1|b");  // the scan goes on where it stood
  EXPECT_EQ(commitTransaction(t), IX_OK);
  EXPECT_EQ(commitTransaction(t2), IX_OK);
}

TEST_F(Scan, ContinuationStampsWhatItHandsOutAndOlderWritersMayNotRemoveIt) {
  IndexHandle *h = open(KEY_INT32);
  IndexHandle *w = another(h);
  TxnHandle *older = begin();  // begun before the scans below
  for (const char *p : {"a", "b", "c"}) ASSERT_EQ(ins(w, nullptr, keyIn(w, "1"), p), IX_OK);
  ASSERT_EQ(ins(w, nullptr, keyIn(w, "2"), "d"), IX_OK);

  EXPECT_EQ(got(h, nullptr, keyIn(h, "1")), "a");
  EXPECT_EQ(nextPair(h), "1|b");
  EXPECT_EQ(nextPair(h), "1|c");
  EXPECT_EQ(nextPair(h), "2|d");
  std::vector<ListedCell> one = listedCells(h->index, keyIn(h, "1"));
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0].readStamp, 0u);  // handed out by get: not stamped
  // Reads without a transaction stamp the number the sequence hands out
  // next: above every transaction begun so far, and the same for reads that
  // no transaction began between.
  EXPECT_GT(one[1].readStamp, older->tid);
  EXPECT_EQ(one[2].readStamp, one[1].readStamp);
  TxnHandle *between = begin();
  EXPECT_EQ(between->tid, one[1].readStamp);
  EXPECT_EQ(commitTransaction(between), IX_OK);
  EXPECT_EQ(listedCells(h->index, keyIn(h, "2"))[0].readStamp, 0u);  // first of its key

  // A later reader was handed "b": the older transaction may not remove it,
  // nor the whole list, but the unstamped first cell.
  EXPECT_EQ(del(w, older, keyIn(w, "1"), "b"), IX_NOT_FOUND);
  EXPECT_EQ(del(w, older, keyIn(w, "1"), ""), IX_NOT_FOUND);
  EXPECT_EQ(listedCells(h->index, keyIn(h, "1")).size(), 3u);
  EXPECT_EQ(del(w, older, keyIn(w, "2"), "d"), IX_OK);

  // Once the older transaction's own scan has been handed "b", the stamp is
  // its number (lowered, not kept at the larger one) and it may remove it.
  IndexHandle *o = another(h);
  EXPECT_EQ(nextPair(o, older), "1|a");
  EXPECT_EQ(nextPair(o, older), "1|b");
  EXPECT_EQ(listedCells(h->index, keyIn(h, "1"))[1].readStamp, older->tid);
  EXPECT_EQ(del(w, older, keyIn(w, "1"), "b"), IX_OK);
  EXPECT_EQ(commitTransaction(older), IX_OK);
  EXPECT_EQ(scanAll(h->index), (Strings{"1|a", "1|c"}));
}

TEST_F(Scan, KeysRemovedFromTheTrieArePassedOverWithTheNodesTheyLeftEmpty) {
  IndexHandle *h = open(KEY_INT32);
  Strings expected;
  for (int k = 0; k < 48; ++k) {
    ASSERT_EQ(ins(h, nullptr, keyIn(h, std::to_string(k)), "p"), IX_OK);
    if (k < 16 || k >= 32) expected.push_back(std::to_string(k) + "|p");
  }
  // Two keys that share seven nibbles hang at the deepest level.
  ASSERT_EQ(ins(h, nullptr, keyIn(h, "305419896"), "p"), IX_OK);  // 0x12345678
  ASSERT_EQ(ins(h, nullptr, keyIn(h, "305419897"), "p"), IX_OK);  // 0x12345679
  ASSERT_EQ(ins(h, nullptr, keyIn(h, "2000000000"), "p"), IX_OK);
  expected.push_back("2000000000|p");
  for (int k = 16; k < 32; ++k) ASSERT_EQ(del(h, nullptr, keyIn(h, std::to_string(k)), "p"), IX_OK);
  ASSERT_EQ(del(h, nullptr, keyIn(h, "305419896"), "p"), IX_OK);
  ASSERT_EQ(del(h, nullptr, keyIn(h, "305419897"), "p"), IX_OK);
  EXPECT_TRUE(ixbVerifyTrie(h->index));
  EXPECT_EQ(scanAll(h->index), expected);
}

TEST_F(Scan, ScanSeesTheIndexAsItIsAtEachCall) {
  IndexHandle *h = open(KEY_INT32);
  IndexHandle *w = another(h);
  for (const char *k : {"1", "2", "3"}) ASSERT_EQ(ins(w, nullptr, keyIn(w, k), "p"), IX_OK);
  ASSERT_EQ(ins(w, nullptr, keyIn(w, "2"), "q"), IX_OK);
  ASSERT_EQ(ins(w, nullptr, keyIn(w, "2"), "r"), IX_OK);

  EXPECT_EQ(nextPair(h), "1|p");
  ASSERT_EQ(del(w, nullptr, keyIn(w, "1"), "p"), IX_OK);  // the current key leaves the trie
  ASSERT_EQ(ins(w, nullptr, keyIn(w, "0"), "below"), IX_OK);       // behind the scan: not visited
  ASSERT_EQ(ins(w, nullptr, keyIn(w, "5"), "above"), IX_OK);       // ahead of it: visited in turn
  EXPECT_EQ(nextPair(h), "2|p");
  // The cursor rests on "q"; a cell removed meanwhile is still examined,
  // and its former successors followed.
  ASSERT_EQ(del(w, nullptr, keyIn(w, "2"), "q"), IX_OK);
  EXPECT_EQ(nextPair(h), "2|q");
  EXPECT_EQ(nextPair(h), "2|r");
  EXPECT_EQ(nextPair(h), "3|p");
  EXPECT_EQ(nextPair(h), "5|above");
  EXPECT_EQ(nextPair(h), "END");
}

// A scan lists the next keys ahead of it; a key hooked between its key and
// the first listed one, or a listed one unhooked, between two calls, changes
// what the next call returns.
TEST_F(Scan, KeysHookedOrUnhookedJustAheadOfTheScanAreSeenByTheNextCall) {
  IndexHandle *h = open(KEY_INT32);
  IndexHandle *w = another(h);
  for (const char *k : {"10", "30", "50", "70"}) ASSERT_EQ(ins(w, nullptr, keyIn(w, k), "p"), IX_OK);
  EXPECT_EQ(nextPair(h), "10|p");
  ASSERT_EQ(ins(w, nullptr, keyIn(w, "20"), "new"), IX_OK);
  EXPECT_EQ(nextPair(h), "20|new");
  ASSERT_EQ(del(w, nullptr, keyIn(w, "30"), "p"), IX_OK);
  EXPECT_EQ(nextPair(h), "50|p");
  ASSERT_EQ(ins(w, nullptr, keyIn(w, "60"), "new"), IX_OK);
  EXPECT_EQ(nextPair(h), "60|new");
  EXPECT_EQ(nextPair(h), "70|p");
  EXPECT_EQ(nextPair(h), "END");
}

// After a compaction a scan steps from leaf to leaf of the compacted layout
// while the trie is as the compaction left it (past the node that holds 16
// and 17, which lies in front of them). A key hooked or unhooked after it
// sends the scan back to the trie; a payload added to a key does not change
// the leaves; the last leaf has none behind it; a get places the scan as a
// getNext does.
TEST_F(Scan, ACompactedIndexScansInKeyOrderThroughLaterChanges) {
  for (int32_t keyType : {int32_t{KEY_INT32}, int32_t{KEY_STRING}}) {
    SCOPED_TRACE(keyType);
    IndexHandle *h = open(keyType);
    IndexHandle *w = another(h);
    const char *name = h->index->name;
    for (const char *k : {"10", "16", "17", "30", "50", "70", "90"})
      ASSERT_EQ(ins(w, nullptr, keyIn(w, k), "p"), IX_OK);
    ASSERT_EQ(compactIndex(name), IX_OK);
    EXPECT_EQ(nextPair(h), "10|p");
    EXPECT_EQ(nextPair(h), "16|p");
    EXPECT_EQ(nextPair(h), "17|p");
    EXPECT_EQ(nextPair(h), "30|p");
    ASSERT_EQ(ins(w, nullptr, keyIn(w, "40"), "new"), IX_OK);
    EXPECT_EQ(nextPair(h), "40|new");

    ASSERT_EQ(compactIndex(name), IX_OK);
    EXPECT_EQ(nextPair(h), "50|p");
    ASSERT_EQ(del(w, nullptr, keyIn(w, "70"), "p"), IX_OK);
    EXPECT_EQ(nextPair(h), "90|p");

    ASSERT_EQ(compactIndex(name), IX_OK);
    EXPECT_EQ(got(h, nullptr, keyIn(h, "30")), "p");
    ASSERT_EQ(ins(w, nullptr, keyIn(w, "50"), "q"), IX_OK);
    EXPECT_EQ(nextPair(h), "40|new");
    EXPECT_EQ(nextPair(h), "50|p");
    EXPECT_EQ(nextPair(h), "50|q");
    EXPECT_EQ(nextPair(h), "90|p");
    EXPECT_EQ(nextPair(h), "END");
  }
}

}  // namespace
