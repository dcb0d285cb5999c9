// SPDX-License-Identifier: MIT
// ixLastFailure: each call leaves the reason for its outcome on its own
// thread, IXF_NONE for a success, without changing the result codes; and
// getNextBatch does exactly what as many getNext calls do.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace {

using namespace varnak_test;

class FailureReasons : public ::testing::Test {
 protected:
  ScopedIndex ix_{KEY_STRING};
  IndexHandle *h_ = ix_.h;
};

// A call, its result code and the reason it leaves. Each case first makes a
// call that leaves another reason, so that a call that sets none shows.
TEST_F(FailureReasons, EachOutcomeLeavesItsReason) {
  const std::string longName(16, 'n');
  const std::string longKey(128, 'k');
  const std::string longPayload(256, 'p');
  ASSERT_EQ(ins(h_, nullptr, stringKey("k"), "abc"), IX_OK);
  ScopedIndex other(7);  // a key type none of the three
  Record r = record(stringKey("k"), "");
  IndexHandle *out = nullptr;
  TxnHandle *registered = begin();
  ASSERT_EQ(ins(h_, registered, stringKey("t"), "t"), IX_OK);
  int32_t filled = 0;
  const struct {
    const char *call;
    std::function<int32_t()> run;
    int32_t rc;
    int32_t why;
  } cases[] = {
      {"create NULL", [&] { return create(KEY_INT32, nullptr); }, IX_FAILURE, IXF_NULL_ARGUMENT},
      {"create long name", [&] { return create(KEY_INT32, longName.c_str()); }, IX_FAILURE,
       IXF_NAME_TOO_LONG},
      {"create taken", [&] { return create(KEY_INT32, ix_.name()); }, IX_INDEX_EXISTS,
       IXF_NAME_TAKEN},
      {"drop absent", [&] { return drop("no such"); }, IX_FAILURE, IXF_NO_SUCH_INDEX},
      {"drop registered", [&] { return drop(ix_.name()); }, IX_FAILURE, IXF_TXN_REGISTERED},
      {"compact registered", [&] { return compactIndex(ix_.name()); }, IX_FAILURE,
       IXF_TXN_REGISTERED},
      {"compact long name", [&] { return compactIndex(longName.c_str()); }, IX_NO_INDEX,
       IXF_NAME_TOO_LONG},
      {"open NULL place", [&] { return openIndex(ix_.name(), nullptr); }, IX_FAILURE,
       IXF_NULL_ARGUMENT},
      {"open absent", [&] { return openIndex("no such", &out); }, IX_NO_INDEX, IXF_NO_SUCH_INDEX},
      {"close NULL", [&] { return closeIndex(nullptr); }, IX_NO_INDEX, IXF_NULL_ARGUMENT},
      {"begin NULL", [&] { return beginTransaction(nullptr); }, IX_FAILURE, IXF_NULL_ARGUMENT},
      {"commit NULL", [&] { return commitTransaction(nullptr); }, IX_NO_TXN, IXF_NULL_ARGUMENT},
      {"abort NULL", [&] { return abortTransaction(nullptr); }, IX_NO_TXN, IXF_NULL_ARGUMENT},
      {"insert NULL handle", [&] { return ins(nullptr, nullptr, stringKey("k"), "x"); },
       IX_NO_INDEX, IXF_NULL_ARGUMENT},
      {"insert NULL payload",
       [&] {
         const Key k = stringKey("k");
         return insertRecord(h_, nullptr, &k, nullptr);
       },
       IX_FAILURE, IXF_NULL_ARGUMENT},
      {"insert long key", [&] { return ins(h_, nullptr, rawStringKey(longKey), "x"); },
       IX_FAILURE, IXF_KEY_TOO_LONG},
      {"insert long payload", [&] { return ins(h_, nullptr, stringKey("k"), longPayload); },
       IX_FAILURE, IXF_PAYLOAD_TOO_LONG},
      {"insert long key and payload",
       [&] { return ins(h_, nullptr, rawStringKey(longKey), longPayload); }, IX_FAILURE,
       IXF_PAYLOAD_TOO_LONG},
      {"insert duplicate", [&] { return ins(h_, nullptr, stringKey("k"), "ab"); }, IX_DUPLICATE,
       IXF_DUPLICATE},
      {"insert bad key type", [&] { return ins(other.h, nullptr, int32Key(1), "x"); },
       IX_FAILURE, IXF_BAD_KEY_TYPE},
      {"get NULL record", [&] { return get(h_, nullptr, nullptr); }, IX_FAILURE,
       IXF_NULL_ARGUMENT},
      {"get long key",
       [&] {
         Record lr = record(rawStringKey(longKey), "");
         return get(h_, nullptr, &lr);
       },
       IX_NOT_FOUND, IXF_KEY_TOO_LONG},
      {"get absent", [&] { return got(h_, nullptr, stringKey("zz")) == kMiss ? IX_NOT_FOUND : -1; },
       IX_NOT_FOUND, IXF_NOT_FOUND},
      {"get found", [&] { return get(h_, nullptr, &r); }, IX_OK, IXF_NONE},
      {"getNext END", [&] { return getNext(h_, nullptr, &r); }, IX_END, IXF_NONE},  // "t" is hidden
      {"delete long payload",
       [&] {
         const Record lr = rawRecord(stringKey("k"), longPayload);  // no NUL in 256 bytes
         return deleteRecord(h_, nullptr, &lr);
       },
       IX_NOT_FOUND, IXF_PAYLOAD_TOO_LONG},
      {"delete long key", [&] { return del(h_, nullptr, rawStringKey(longKey), "a"); },
       IX_NOT_FOUND, IXF_KEY_TOO_LONG},
      {"delete absent", [&] { return del(h_, nullptr, stringKey("k"), "x"); }, IX_NOT_FOUND,
       IXF_NOT_FOUND},
      {"delete absent in a transaction", [&] { return del(h_, registered, stringKey("q"), ""); },
       IX_NOT_FOUND, IXF_NOT_FOUND},
      {"batch NULL count", [&] { return getNextBatch(h_, nullptr, &r, 1, nullptr); }, IX_FAILURE,
       IXF_NULL_ARGUMENT},
      {"batch capacity 0", [&] { return getNextBatch(h_, nullptr, &r, 0, &filled); }, IX_FAILURE,
       IXF_BAD_ARGUMENT},
      {"stats found",
       [&] {
         IndexStats s;
         return indexStats(ix_.name(), &s);
       },
       IX_OK, IXF_NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(closeIndex(nullptr), IX_NO_INDEX);  // leaves IXF_NULL_ARGUMENT
    if (c.why == IXF_NULL_ARGUMENT) {
      EXPECT_EQ(create(KEY_INT32, longName.c_str()), IX_FAILURE);
    }
    EXPECT_EQ(c.run(), c.rc);
    EXPECT_EQ(ixLastFailure(), c.why) << ixFailureText(ixLastFailure());
  }
  ASSERT_EQ(abortTransaction(registered), IX_OK);
  EXPECT_EQ(ixLastFailure(), IXF_NONE);
}

// A removal that a stamp refuses answers IX_NOT_FOUND as an absent payload
// does; the reason tells the two apart: the payload's writer, or its last
// scan reader, began after the removing transaction.
TEST_F(FailureReasons, ARemovalRefusedByAStampIsToldFromAnAbsentPayload) {
  ASSERT_EQ(ins(h_, nullptr, stringKey("k"), "first"), IX_OK);
  ASSERT_EQ(ins(h_, nullptr, stringKey("k"), "read"), IX_OK);
  TxnHandle *older = begin();
  TxnHandle *younger = begin();
  ASSERT_EQ(ins(h_, younger, stringKey("w"), "written"), IX_OK);
  EXPECT_EQ(got(h_, younger, stringKey("k")), "first");
  EXPECT_EQ(nextPair(h_, younger), "k|read");  // stamps "read" with younger

  EXPECT_EQ(del(h_, older, stringKey("k"), "read"), IX_NOT_FOUND);
  EXPECT_EQ(ixLastFailure(), IXF_READ_STAMP);
  EXPECT_EQ(del(h_, older, stringKey("w"), "written"), IX_NOT_FOUND);
  EXPECT_EQ(ixLastFailure(), IXF_READ_STAMP);
  EXPECT_EQ(del(h_, older, stringKey("k"), ""), IX_NOT_FOUND);  // the whole key: none
  EXPECT_EQ(ixLastFailure(), IXF_READ_STAMP);
  EXPECT_EQ(del(h_, older, stringKey("k"), "absent"), IX_NOT_FOUND);
  EXPECT_EQ(ixLastFailure(), IXF_NOT_FOUND);
  EXPECT_EQ(del(h_, older, stringKey("k"), "first"), IX_OK);  // the first was not stamped
  EXPECT_EQ(ixLastFailure(), IXF_NONE);
  ASSERT_EQ(abortTransaction(older), IX_OK);
  ASSERT_EQ(abortTransaction(younger), IX_OK);
}

// Each thread has its own reason: a failure on one leaves the other's alone.
TEST_F(FailureReasons, EachThreadKeepsItsOwn) {
  EXPECT_EQ(create(KEY_INT32, nullptr), IX_FAILURE);
  ASSERT_EQ(ixLastFailure(), IXF_NULL_ARGUMENT);
  int32_t before = -1, after = -1;
  std::thread other([&] {
    before = ixLastFailure();  // a fresh thread's
    EXPECT_EQ(ins(h_, nullptr, stringKey(std::string(20, 'k')), std::string(300, 'p')),
              IX_FAILURE);
    after = ixLastFailure();
  });
  other.join();
  EXPECT_EQ(before, IXF_NONE);
  EXPECT_EQ(after, IXF_PAYLOAD_TOO_LONG);
  EXPECT_EQ(ixLastFailure(), IXF_NULL_ARGUMENT);
}

TEST(FailureTexts, OneSentenceForEachReasonAndOneForAnyOther) {
  std::set<std::string> texts;
  const char *unknown = ixFailureText(-1);
  ASSERT_NE(unknown, nullptr);
  for (int32_t f = IXF_NONE; f <= IXF_INTERNAL; ++f) {
    SCOPED_TRACE(f);
    const char *text = ixFailureText(f);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text, unknown);
    EXPECT_EQ(ixFailureText(f), text);  // static
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(IXF_INTERNAL + 1));
  EXPECT_EQ(ixFailureText(IXF_INTERNAL + 1), unknown);
  EXPECT_EQ(ixFailureText(INT32_MIN), unknown);
}

// ---- getNextBatch ----------------------------------------------------------------

// Two handles on one index: one scans by getNext, the other by batches of
// varying capacity from the same place; the pairs, the handles' state and
// the read stamps left on the cells agree after every batch.
TEST(GetNextBatch, DoesWhatAsManyGetNextCallsDo) {
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "without one");
    ScopedIndex ix(KEY_INT32);
    for (int k = 0; k < 30; ++k)
      for (int p = 0; p < k % 4; ++p)
        ASSERT_EQ(ins(ix.h, nullptr, int32Key(k), "p" + std::to_string(p)), IX_OK);
    TxnHandle *hidden = begin();  // a key no scan here can read
    ASSERT_EQ(ins(ix.h, hidden, int32Key(100), "h"), IX_OK);
    IndexHandle *one = ix.h;
    IndexHandle *batch = ix.another();
    TxnHandle *t = inTransaction ? begin() : nullptr;
    TxnHandle *u = inTransaction ? begin() : nullptr;
    // From a get of each scan's own transaction: a transaction keeps it.
    EXPECT_EQ(got(one, t, int32Key(5)), "p0");
    EXPECT_EQ(got(batch, u, int32Key(5)), "p0");
    // The key buffers' bytes behind the key, and the trie paths' entries
    // beyond what a scan has filled in, are what their allocation left (not
    // zero under every allocator); sameHandle compares all of them.
    memcpy(batch->keyBuf, one->keyBuf, sizeof one->keyBuf);
    memcpy(&batch->path, &one->path, sizeof one->path);
    ASSERT_TRUE(sameHandle(*one, *batch));
    const int32_t capacities[] = {1, 2, 3, 7, 1, 16, 64, 5};
    for (int32_t capacity : capacities) {
      SCOPED_TRACE(capacity);
      Strings single;
      for (int32_t i = 0; i < capacity; ++i) {
        const std::string p = nextPair(one, t);
        single.push_back(p);
        if (p == "END") break;
      }
      std::vector<Record> records(static_cast<size_t>(capacity) + 1);
      memset(records.data(), 0x33, records.size() * sizeof(Record));
      const Record behind = records.back();
      int32_t filled = -1;
      const int32_t rc = getNextBatch(batch, u, records.data(), capacity, &filled);
      EXPECT_EQ(ixLastFailure(), IXF_NONE);
      Strings batched;
      for (int32_t i = 0; i < filled; ++i)
        batched.push_back(std::to_string(records[static_cast<size_t>(i)].key.value.int32Value) +
                          "|" + records[static_cast<size_t>(i)].payload);
      if (rc == IX_END) {
        EXPECT_EQ(filled, 0);
        batched.push_back("END");
      } else {
        ASSERT_EQ(rc, IX_OK);
        EXPECT_GE(filled, 1);
        if (filled < capacity) batched.push_back("END");  // it met the end
      }
      EXPECT_EQ(batched, single);
      EXPECT_EQ(memcmp(&records.back(), &behind, sizeof behind), 0);
      EXPECT_TRUE(sameHandle(*one, *batch));
    }
    for (TxnHandle *x : {t, u})
      if (x) {
        ASSERT_EQ(commitTransaction(x), IX_OK);
      }
    ASSERT_EQ(abortTransaction(hidden), IX_OK);
  }
}

// The stamps a batch leaves are those of the getNext calls it stands for:
// a scan continuation stamps what it hands out, and an older writer may then
// not remove it.
TEST(GetNextBatch, StampsWhatItHandsOutAsGetNextDoes) {
  ScopedIndex ix(KEY_INT32);
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "a"), IX_OK);
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "b"), IX_OK);
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "c"), IX_OK);
  TxnHandle *older = begin();
  TxnHandle *reader = begin();
  Record recs[2];
  int32_t filled = 0;
  EXPECT_EQ(got(ix.h, reader, int32Key(1)), "a");
  ASSERT_EQ(getNextBatch(ix.h, reader, recs, 2, &filled), IX_OK);
  ASSERT_EQ(filled, 2);
  EXPECT_STREQ(recs[0].payload, "b");
  EXPECT_STREQ(recs[1].payload, "c");
  const auto cells = listedCells(ix.b, int32Key(1));
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[1].readStamp, reader->tid);
  EXPECT_EQ(cells[2].readStamp, reader->tid);
  EXPECT_EQ(del(ix.h, older, int32Key(1), "c"), IX_NOT_FOUND);
  EXPECT_EQ(ixLastFailure(), IXF_READ_STAMP);
  EXPECT_EQ(del(ix.h, older, int32Key(1), "a"), IX_OK);  // get does not stamp
  ASSERT_EQ(abortTransaction(older), IX_OK);
  ASSERT_EQ(commitTransaction(reader), IX_OK);
}

TEST(GetNextBatch, RefusedBatchesChangeNothing) {
  ScopedIndex ix(KEY_INT32);
  ASSERT_EQ(ins(ix.h, nullptr, int32Key(1), "a"), IX_OK);
  EXPECT_EQ(got(ix.h, nullptr, int32Key(1)), "a");
  const IndexHandle before = *ix.h;
  Record rec = record(int32Key(9), "untouched");
  const Record untouched = rec;
  int32_t filled = 77;
  EXPECT_EQ(getNextBatch(nullptr, nullptr, &rec, 1, &filled), IX_NO_INDEX);
  EXPECT_EQ(getNextBatch(ix.h, nullptr, nullptr, 1, &filled), IX_FAILURE);
  EXPECT_EQ(getNextBatch(ix.h, nullptr, &rec, 0, &filled), IX_FAILURE);
  EXPECT_EQ(getNextBatch(ix.h, nullptr, &rec, -5, &filled), IX_FAILURE);
  EXPECT_EQ(filled, 77);
  EXPECT_EQ(memcmp(&rec, &untouched, sizeof rec), 0);
  EXPECT_TRUE(sameHandle(before, *ix.h));
  // An empty rest: IX_END and no record.
  EXPECT_EQ(getNextBatch(ix.h, nullptr, &rec, 4, &filled), IX_END);
  EXPECT_EQ(filled, 0);
  EXPECT_EQ(memcmp(&rec, &untouched, sizeof rec), 0);
}

}  // namespace
