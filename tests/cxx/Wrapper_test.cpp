// SPDX-License-Identifier: MIT
// The C++ interface (varnak.hpp) as a host uses it: ownership of handles and
// transactions, the exceptions and the results, scans in a range-for, and
// what it passes to the C calls. Built twice, as C++17 and as C++20, with
// -pedantic (tests/CMakeLists.txt).
#include "varnak.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using varnak::Error;
using varnak::Int32Index;
using varnak::Int64Index;
using varnak::StringIndex;
using varnak::Transaction;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The owners move and never copy; what cannot fail says so.
static_assert(!std::is_copy_constructible_v<StringIndex>);
static_assert(!std::is_copy_assignable_v<StringIndex>);
static_assert(std::is_nothrow_move_constructible_v<StringIndex>);
static_assert(std::is_nothrow_move_assignable_v<StringIndex>);
static_assert(!std::is_copy_constructible_v<Transaction>);
static_assert(std::is_nothrow_move_constructible_v<Transaction>);
static_assert(std::is_nothrow_move_assignable_v<Transaction>);
static_assert(!std::is_copy_constructible_v<varnak::Scan<std::int64_t>>);
static_assert(std::is_nothrow_move_constructible_v<varnak::Scan<std::int64_t>>);
static_assert(noexcept(std::declval<Transaction &>().open()));
static_assert(noexcept(std::declval<StringIndex &>().handle()));
static_assert(noexcept(std::declval<Error &>().reason()));
static_assert(std::is_base_of_v<std::runtime_error, Error>);

// Runs f, which must throw Error with this code and reason.
template <class F>
void expectError(F &&f, std::int32_t code, std::int32_t reason) {
  try {
    f();
    ADD_FAILURE() << "no exception; expected code " << code << ", reason " << reason;
  } catch (const Error &e) {
    EXPECT_EQ(e.code(), code) << e.what();
    EXPECT_EQ(e.reason(), reason) << e.what();
    EXPECT_NE(std::string(e.what()).find(e.call()), std::string::npos) << e.what();
  }
}

template <class K>
Pairs pairsOf(varnak::Scan<K> scan) {
  Pairs out;
  for (const auto &[key, payload] : scan) {
    if constexpr (std::is_same_v<K, std::string_view>)
      out.emplace_back(std::string(key), std::string(payload));
    else
      out.emplace_back(std::to_string(key), std::string(payload));
  }
  return out;
}

class Wrapper : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char *name : {"w-str", "w-i32", "w-i64"}) ::drop(name);
  }
};

TEST_F(Wrapper, RecordsGoInAndOutAsTheCCallsAnswer) {
  auto book = StringIndex::create("w-str");
  EXPECT_EQ(book.name(), "w-str");
  EXPECT_TRUE(book.insert("ada", "555-0100"));
  EXPECT_TRUE(book.insert("ada", "555-0199"));
  EXPECT_FALSE(book.insert("ada", "555-01"));  // a stored payload begins with it
  EXPECT_EQ(book.get("ada"), std::optional<std::string>("555-0100"));
  EXPECT_EQ(book.get("grace"), std::nullopt);
  EXPECT_TRUE(book.contains("ada"));
  EXPECT_FALSE(book.contains("ad"));

  EXPECT_TRUE(book.remove("ada", "555-0100"));
  EXPECT_FALSE(book.remove("ada", "555-0100"));
  EXPECT_EQ(book.get("ada"), std::optional<std::string>("555-0199"));
  EXPECT_TRUE(book.remove("ada"));  // the empty payload: the first one
  EXPECT_FALSE(book.contains("ada"));

  // Keys and payloads are views: neither needs a NUL of its own.
  const std::string text = "linus555-0123";
  std::string_view all(text);
  EXPECT_TRUE(book.insert(all.substr(0, 5), all.substr(5)));
  EXPECT_EQ(book.get("linus"), std::optional<std::string>("555-0123"));
  // Empty views (whose data() may be null): the empty key and payload.
  EXPECT_TRUE(book.insert(std::string_view(), std::string_view()));
  EXPECT_EQ(book.get(std::string_view()), std::optional<std::string>(""));
  EXPECT_TRUE(book.remove(std::string_view(), std::string_view()));
}

TEST_F(Wrapper, ErrorsCarryTheCodeAndTheReason) {
  varnak::create("w-i32", varnak::KeyType::Int32);
  expectError([] { varnak::create("w-i32", varnak::KeyType::Int32); }, IX_INDEX_EXISTS,
              IXF_NAME_TAKEN);
  expectError([] { varnak::create("a-name-over-15-chars", varnak::KeyType::Int32); }, IX_FAILURE,
              IXF_NAME_TOO_LONG);
  expectError([] { StringIndex ix("w-none"); }, IX_NO_INDEX, IXF_NO_SUCH_INDEX);
  expectError([] { varnak::drop("w-none"); }, IX_FAILURE, IXF_NO_SUCH_INDEX);
  // The key type is the template's: an index of another is refused.
  expectError([] { StringIndex ix("w-i32"); }, IX_FAILURE, IXF_BAD_ARGUMENT);
  expectError([] { Int64Index ix("w-i32"); }, IX_FAILURE, IXF_BAD_ARGUMENT);
  Int32Index ix("w-i32");

  auto str = StringIndex::create("w-str");
  const std::string key127(VARNAK_MAX_STRING_KEY, 'k');
  const std::string key128(VARNAK_MAX_STRING_KEY + 1, 'k');
  const std::string pay255(VARNAK_MAX_PAYLOAD, 'p');
  const std::string pay256(VARNAK_MAX_PAYLOAD + 1, 'p');
  EXPECT_TRUE(str.insert(key127, pay255));
  EXPECT_EQ(str.get(key127), std::optional<std::string>(pay255));
  // Over the limits: what the C calls answer, with the library's reason.
  expectError([&] { (void)str.insert(key128, "p"); }, IX_FAILURE, IXF_KEY_TOO_LONG);
  expectError([&] { (void)str.insert("k", pay256); }, IX_FAILURE, IXF_PAYLOAD_TOO_LONG);
  EXPECT_EQ(str.get(key128), std::nullopt);
  EXPECT_FALSE(str.remove(key128));
  EXPECT_FALSE(str.remove(key127, pay256));
  // A NUL inside a string would cut it short in C: refused before any call.
  using namespace std::string_literals;
  expectError([&] { (void)str.insert("a\0b"s, "p"); }, IX_FAILURE, IXF_BAD_ARGUMENT);
  expectError([&] { (void)str.insert("a", "p\0q"s); }, IX_FAILURE, IXF_BAD_ARGUMENT);
  expectError([&] { (void)str.get("a\0b"s); }, IX_FAILURE, IXF_BAD_ARGUMENT);
  expectError([] { varnak::drop("w-\0str"s); }, IX_FAILURE, IXF_BAD_ARGUMENT);
  EXPECT_EQ(str.stats().payloads, 1u);

  // A moved-from Index has no handle: the library answers for it.
  StringIndex moved = std::move(str);
  EXPECT_EQ(str.handle(), nullptr);  // NOLINT(bugprone-use-after-move)
  expectError([&] { (void)str.get("a"); }, IX_NO_INDEX, IXF_NULL_ARGUMENT);
  EXPECT_TRUE(moved.contains(key127));
}

TEST_F(Wrapper, ATransactionNotCommittedIsAborted) {
  auto ix = Int64Index::create("w-i64");
  {
    Transaction txn;
    EXPECT_TRUE(ix.insert(7, "seven", txn));
    EXPECT_EQ(ix.get(7, txn), std::optional<std::string>("seven"));
    EXPECT_EQ(ix.get(7), std::nullopt);  // hidden until the commit
    // While it is registered, the index cannot be dropped.
    expectError([] { varnak::drop("w-i64"); }, IX_FAILURE, IXF_TXN_REGISTERED);
    EXPECT_EQ(ix.stats().transactions, 1u);
  }  // the destructor aborts
  EXPECT_EQ(ix.get(7), std::nullopt);
  EXPECT_EQ(ix.stats().transactions, 0u);

  Transaction txn;
  EXPECT_TRUE(ix.insert(8, "eight", txn));
  txn.commit();
  EXPECT_FALSE(txn.open());
  EXPECT_EQ(ix.get(8), std::optional<std::string>("eight"));

  // An ended transaction is never passed on as NULL ("no transaction"):
  // every use throws, and nothing is written outside a transaction.
  expectError([&] { (void)ix.insert(9, "nine", txn); }, IX_NO_TXN, IXF_BAD_ARGUMENT);
  expectError([&] { (void)ix.remove(8, "", txn); }, IX_NO_TXN, IXF_BAD_ARGUMENT);
  expectError([&] { (void)ix.get(8, txn); }, IX_NO_TXN, IXF_BAD_ARGUMENT);
  expectError([&] { (void)ix.scan(txn); }, IX_NO_TXN, IXF_BAD_ARGUMENT);
  expectError([&] { txn.commit(); }, IX_NO_TXN, IXF_BAD_ARGUMENT);
  expectError([&] { txn.abort(); }, IX_NO_TXN, IXF_BAD_ARGUMENT);
  EXPECT_EQ(ix.get(9), std::nullopt);
  EXPECT_EQ(ix.get(8), std::optional<std::string>("eight"));

  // Moving hands the transaction on; assigning over an open one aborts it.
  Transaction a;
  EXPECT_TRUE(ix.insert(10, "ten", a));
  Transaction b = std::move(a);
  EXPECT_FALSE(a.open());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.open());
  expectError([&] { (void)ix.insert(11, "eleven", a); }, IX_NO_TXN, IXF_BAD_ARGUMENT);
  Transaction c;
  EXPECT_TRUE(ix.insert(12, "twelve", c));
  c = std::move(b);  // aborts c's own, takes b's
  c.commit();
  EXPECT_EQ(ix.get(10), std::optional<std::string>("ten"));
  EXPECT_EQ(ix.get(11), std::nullopt);
  EXPECT_EQ(ix.get(12), std::nullopt);
  EXPECT_EQ(ix.stats().transactions, 0u);
}

TEST_F(Wrapper, ScansRunInKeyOrderOnAHandleOfTheirOwn) {
  auto ix = Int64Index::create("w-i64");
  for (std::int64_t k : {30, 10, 20, -5}) {
    EXPECT_TRUE(ix.insert(k, "v" + std::to_string(k)));
  }
  EXPECT_TRUE(ix.insert(20, "w20"));
  // The library's order: 0 .. max, then min .. -1.
  const Pairs all = {{"10", "v10"}, {"20", "v20"}, {"20", "w20"}, {"30", "v30"}, {"-5", "v-5"}};
  EXPECT_EQ(pairsOf(ix.scan()), all);
  EXPECT_EQ(pairsOf(ix.scan(20)), Pairs(all.begin() + 1, all.end()));  // from a listed key
  EXPECT_EQ(pairsOf(ix.scan(21)), Pairs(all.begin() + 3, all.end()));  // from between keys
  EXPECT_EQ(pairsOf(ix.scan(-4)), Pairs());

  // The Index's own calls do not move a scan; the scan holds a handle.
  Pairs seen;
  auto scan = ix.scan(10);
  EXPECT_EQ(ix.stats().handles, 2u);
  for (auto it = scan.begin(); it != scan.end(); ++it) {
    EXPECT_TRUE(ix.contains(30));
    seen.emplace_back(std::to_string(it->key), std::string(it->payload));
  }
  EXPECT_EQ(seen, all);
  expectError([&] { (void)scan.begin(); }, IX_FAILURE, IXF_BAD_ARGUMENT);

  // An empty index: begin() is end().
  auto strs = StringIndex::create("w-str");
  auto empty = strs.scan();
  EXPECT_TRUE(empty.begin() == empty.end());
}

TEST_F(Wrapper, AScanInATransactionStartsWhereItsGetPutIt) {
  auto ix = StringIndex::create("w-str");
  for (const char *k : {"ant", "bee", "cat", "dog"}) EXPECT_TRUE(ix.insert(k, "x"));
  Transaction txn;
  EXPECT_TRUE(ix.insert("bat", "mine", txn));  // seen by this transaction only
  EXPECT_EQ(pairsOf(ix.scan("b", txn)), (Pairs{{"bat", "mine"}, {"bee", "x"}, {"cat", "x"}, {"dog", "x"}}));
  EXPECT_EQ(pairsOf(ix.scan("b")), (Pairs{{"bee", "x"}, {"cat", "x"}, {"dog", "x"}}));

  // A transaction not yet registered with the index: its scan from a key
  // still starts at that key.
  Transaction reader;
  EXPECT_EQ(pairsOf(ix.scan("cat", reader)), (Pairs{{"cat", "x"}, {"dog", "x"}}));
  EXPECT_EQ(pairsOf(ix.scan("c", reader)), (Pairs{{"cat", "x"}, {"dog", "x"}}));
  txn.commit();
  reader.commit();
}

TEST_F(Wrapper, StatsFollowTheWrites) {
  auto ix = StringIndex::create("w-str");
  varnak::Stats s = varnak::stats("w-str");
  EXPECT_EQ(s.keyType, KEY_STRING);
  EXPECT_EQ(s.keys, 0u);
  EXPECT_EQ(s.handles, 1u);
  EXPECT_TRUE(ix.insert("a", "1"));
  EXPECT_TRUE(ix.insert("a", "2"));
  EXPECT_TRUE(ix.insert("b", "3"));
  s = ix.stats();
  EXPECT_EQ(s.keys, 2u);
  EXPECT_EQ(s.payloads, 3u);
  {
    StringIndex other("w-str");
    EXPECT_EQ(ix.stats().handles, 2u);
  }
  EXPECT_EQ(ix.stats().handles, 1u);
  expectError([] { (void)varnak::stats("w-none"); }, IX_NO_INDEX, IXF_NO_SUCH_INDEX);
}

// The plain structs of varnak.h, initialised the C++ way: zeroed, with no
// -Wmissing-field-initializers warning (which `Key k = {0};` draws).
TEST(WrapperStructs, ValueInitialisationZeroesKeyAndRecord) {
  Key k{};
  Record r{};
  EXPECT_EQ(k.value.int64Value, 0);
  EXPECT_EQ(r.key.value.stringValue[0], '\0');
  EXPECT_EQ(r.payload[255], '\0');
}

}  // namespace
