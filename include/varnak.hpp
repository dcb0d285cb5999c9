// SPDX-License-Identifier: MIT
//
// varnak.hpp - a header-only C++17 interface over varnak.h.
//
// Everything here is in namespace varnak and calls the C interface only; it
// adds ownership, types and exceptions, not behaviour. What a call does,
// what a transaction sees and what a scan returns is what varnak.h says of
// the C call underneath.
//
//   varnak::create("phonebook", varnak::KeyType::String);
//   varnak::StringIndex book("phonebook");
//   (void)book.insert("ada", "555-0100");
//   {
//     varnak::Transaction txn;
//     (void)book.insert("linus", "555-0123", txn);
//     txn.commit();              // a transaction not committed is aborted
//   }                            // by its destructor
//   for (const auto &[key, payload] : book.scan("b")) ...
//
// Ownership: Index, Scan and Transaction are move-only and own one handle
// of the library each, given back by their destructors (closeIndex, and
// abortTransaction for a transaction that was not committed or aborted).
//
// Errors are exceptions, one type: varnak::Error, carrying the C call's
// result code (IX_...) and the library's reason (ixLastFailure(), IXF_...).
// The answers a caller expects in normal use are results, not exceptions: a
// get that finds nothing is an empty std::optional, an insertion refused by
// the duplicate rule and a removal that removed nothing are `false`, the
// end of a scan is the end of the range. Those results are [[nodiscard]].
// Exceptions were chosen over result types because the constructors (open,
// begin) can fail, and because every remaining failure (a full index, an
// over-long name, a dropped index, an ended transaction) is one a host
// rarely handles at the call site.
//
// A Transaction that has ended (committed, aborted or moved from) is never
// passed to the library as NULL, which the C interface reads as "no
// transaction": using it throws Error with IX_NO_TXN.
//
// Keys are std::int32_t, std::int64_t or std::string_view, fixed per Index
// by its template argument (Int32Index, Int64Index, StringIndex); opening
// checks it against the index's key type. Payloads are std::string_view.
// A string key over 127 bytes, or a payload over 255, is handed to the
// library as such, so that it answers as the C call does (a get finds
// nothing, an insertion is refused with IX_FAILURE and its reason). A key,
// payload or name holding a NUL byte, which the C interface cannot pass,
// throws Error (IX_FAILURE, IXF_BAD_ARGUMENT) before any call.
//
// Threads: as in C, one Index (or Scan, or Transaction) is used by one
// thread at a time; open one Index per thread.
#ifndef VARNAK_HPP
#define VARNAK_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "varnak.h"

namespace varnak {

enum class KeyType : std::int32_t {
  Int32 = KEY_INT32,
  Int64 = KEY_INT64,
  String = KEY_STRING,
};

using Stats = ::IndexStats;

// A failed call: the C call's name, its result code (IX_...) and the
// library's reason (IXF_...). A refusal of this header's own, made before
// any C call (a NUL byte inside a string, an index of another key type, an
// ended transaction, a scan begun twice), has the reason IXF_BAD_ARGUMENT.
class Error : public std::runtime_error {
 public:
  Error(const char *call, std::int32_t code, std::int32_t reason, const std::string &detail = {})
      : std::runtime_error(message(call, code, reason, detail)),
        call_(call),
        code_(code),
        reason_(reason) {}

  const char *call() const noexcept { return call_; }
  std::int32_t code() const noexcept { return code_; }
  std::int32_t reason() const noexcept { return reason_; }

 private:
  static std::string message(const char *call, std::int32_t code, std::int32_t reason,
                             const std::string &detail) {
    std::string m = "varnak: ";
    m += call;
    m += ": ";
    if (!detail.empty()) {
      m += detail;
      m += "; ";
    }
    if (reason != IXF_NONE) {
      m += ixFailureText(reason);
      m += " (";
      m += ixResultText(code);
      m += ")";
    } else {
      m += ixResultText(code);
    }
    return m;
  }

  const char *call_;
  std::int32_t code_;
  std::int32_t reason_;
};

namespace detail {

// REQUIRES: called right after the failing C call, on the same thread, so
// that ixLastFailure() still describes it.
[[noreturn]] inline void fail(const char *call, std::int32_t rc, const std::string &what = {}) {
  throw Error(call, rc, ixLastFailure(), what);
}

inline void check(const char *call, std::int32_t rc) {
  if (rc != IX_OK) fail(call, rc);
}

// Copies s to dst. An empty view may hold a null data(), which memcpy must
// not be given even for no bytes.
inline void copyView(char *dst, std::string_view s) noexcept {
  if (!s.empty()) std::memcpy(dst, s.data(), s.size());
}

inline void refuseNul(const char *call, std::string_view s, const char *what) {
  if (s.find('\0') != std::string_view::npos)
    throw Error(call, IX_FAILURE, IXF_BAD_ARGUMENT,
                std::string(what) + " holds a NUL byte, which the C interface cannot pass");
}

// A NUL-terminated copy of a name, payload or key for the C calls: on the
// stack when it fits the library's limit, else on the heap (the library
// then refuses it for its length and says so).
template <std::size_t Limit>
class CString {
 public:
  CString(const char *call, std::string_view s, const char *what) {
    refuseNul(call, s, what);
    if (s.size() <= Limit) {
      copyView(small_, s);
      small_[s.size()] = '\0';
      ptr_ = small_;
    } else {
      large_.assign(s);
      ptr_ = large_.c_str();
    }
  }
  CString(const CString &) = delete;
  CString &operator=(const CString &) = delete;
  const char *c_str() const noexcept { return ptr_; }

 private:
  char small_[Limit + 1];
  std::string large_;
  const char *ptr_;
};

using Name = CString<VARNAK_MAX_NAME>;

// How a key of type K goes into a ::Key and comes back out of one.
template <class K>
struct KeyCodec;

template <>
struct KeyCodec<std::int32_t> {
  static constexpr std::int32_t type = KEY_INT32;
  static void put(const char *, ::Key &k, std::int32_t v) noexcept { k.value.int32Value = v; }
  static std::int32_t read(const ::Key &k) noexcept { return k.value.int32Value; }
};

template <>
struct KeyCodec<std::int64_t> {
  static constexpr std::int32_t type = KEY_INT64;
  static void put(const char *, ::Key &k, std::int64_t v) noexcept { k.value.int64Value = v; }
  static std::int64_t read(const ::Key &k) noexcept { return k.value.int64Value; }
};

template <>
struct KeyCodec<std::string_view> {
  static constexpr std::int32_t type = KEY_STRING;
  static void put(const char *call, ::Key &k, std::string_view v) {
    refuseNul(call, v, "the key");
    char *s = k.value.stringValue;
    if (v.size() <= VARNAK_MAX_STRING_KEY) {
      copyView(s, v);
      s[v.size()] = '\0';
    } else {
      // Longer than any key can be: the library sees a key one byte over
      // its limit and answers for it as for the key given.
      std::memset(s, 'x', VARNAK_MAX_STRING_KEY + 1);
      s[VARNAK_MAX_STRING_KEY + 1] = '\0';
    }
  }
  static std::string_view read(const ::Key &k) noexcept { return k.value.stringValue; }
};

}  // namespace detail

// ---- indexes by name ------------------------------------------------------

// Files a new, empty index. Throws Error (IX_INDEX_EXISTS when the name is
// taken).
inline void create(std::string_view name, KeyType type) {
  detail::Name n("create", name, "the name");
  detail::check("create", ::create(static_cast<std::int32_t>(type), n.c_str()));
}

// Removes an index with all of its records. Throws Error (IX_FAILURE with
// the reason: no such index, or a transaction registered with it).
inline void drop(std::string_view name) {
  detail::Name n("drop", name, "the name");
  detail::check("drop", ::drop(n.c_str()));
}

// Compacts an index now (compactIndex).
inline void compact(std::string_view name) {
  detail::Name n("compactIndex", name, "the name");
  detail::check("compactIndex", ::compactIndex(n.c_str()));
}

// How full an index is (indexStats).
[[nodiscard]] inline Stats stats(std::string_view name) {
  detail::Name n("indexStats", name, "the name");
  Stats s{};
  detail::check("indexStats", ::indexStats(n.c_str(), &s));
  return s;
}

// ---- transactions ---------------------------------------------------------

class Transaction {
 public:
  // Begins a transaction. Throws Error when the library cannot.
  Transaction() { detail::check("beginTransaction", ::beginTransaction(&txn_)); }
  ~Transaction() {
    if (txn_ != nullptr) ::abortTransaction(txn_);
  }
  Transaction(Transaction &&other) noexcept : txn_(std::exchange(other.txn_, nullptr)) {}
  Transaction &operator=(Transaction &&other) noexcept {
    if (this != &other) {
      if (txn_ != nullptr) ::abortTransaction(txn_);
      txn_ = std::exchange(other.txn_, nullptr);
    }
    return *this;
  }
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  // Each ends the transaction; on an ended one they throw Error (IX_NO_TXN).
  void commit() { detail::check("commitTransaction", ::commitTransaction(take("commitTransaction"))); }
  void abort() { detail::check("abortTransaction", ::abortTransaction(take("abortTransaction"))); }

  // False once committed, aborted or moved from.
  [[nodiscard]] bool open() const noexcept { return txn_ != nullptr; }

  // The C handle, for calls of varnak.h; null once ended. Still owned here.
  [[nodiscard]] TxnHandle *handle() const noexcept { return txn_; }

  // The handle to pass to a C call; throws for an ended transaction, which
  // C would otherwise read as "no transaction".
  TxnHandle *use(const char *call) const {
    if (txn_ == nullptr)
      throw Error(call, IX_NO_TXN, IXF_BAD_ARGUMENT, "the transaction has ended");
    return txn_;
  }

 private:
  TxnHandle *take(const char *call) {
    TxnHandle *t = use(call);
    txn_ = nullptr;
    return t;
  }

  TxnHandle *txn_ = nullptr;
};

// ---- one open handle --------------------------------------------------------

namespace detail {

// Owns an IndexHandle, opened on a name whose key type must be K's.
template <class K>
class Handle {
 public:
  Handle(std::string_view name, const char *call) : name_(name) {
    Name n(call, name, "the name");
    Stats s{};
    std::int32_t rc = ::indexStats(n.c_str(), &s);
    if (rc != IX_OK) fail(call, rc, "index '" + name_ + "'");
    if (s.keyType != KeyCodec<K>::type)
      throw Error(call, IX_FAILURE, IXF_BAD_ARGUMENT,
                  "index '" + name_ + "' has key type " + std::to_string(s.keyType) +
                      ", not " + std::to_string(KeyCodec<K>::type));
    rc = ::openIndex(n.c_str(), &h_);
    if (rc != IX_OK) fail(call, rc, "index '" + name_ + "'");
  }
  ~Handle() {
    if (h_ != nullptr) ::closeIndex(h_);
  }
  Handle(Handle &&other) noexcept
      : name_(std::move(other.name_)), h_(std::exchange(other.h_, nullptr)) {}
  Handle &operator=(Handle &&other) noexcept {
    if (this != &other) {
      if (h_ != nullptr) ::closeIndex(h_);
      name_ = std::move(other.name_);
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  const std::string &name() const noexcept { return name_; }
  IndexHandle *get() const noexcept { return h_; }

 private:
  std::string name_;
  IndexHandle *h_ = nullptr;
};

}  // namespace detail

// A pair a scan hands out. For string keys, `key` and `payload` view the
// scan's own buffer: they hold until the scan moves on (copy them to keep
// them).
template <class K>
struct Entry {
  K key;
  std::string_view payload;
};

// A scan in key order (and within a key in insertion order) on a handle of
// its own, so that the Index's other calls never move it: from a key, or
// from the smallest key. Usable once in a range-for:
//
//   for (const auto &[key, payload] : index.scan(from)) { if (key >= to) break; ... }
//
// It is not a snapshot (see getNext). Within a transaction, it reads as the
// transaction and registers it with the index.
template <class K>
class Scan {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry<K>;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry<K> *;
    using reference = const Entry<K> &;

    iterator() noexcept = default;
    reference operator*() const noexcept { return scan_->entry_; }
    pointer operator->() const noexcept { return &scan_->entry_; }
    iterator &operator++() {
      if (!scan_->advance()) scan_ = nullptr;
      return *this;
    }
    // Input iterator: the old position is gone; this returns nothing usable.
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator &a, const iterator &b) noexcept {
      return a.scan_ == b.scan_;
    }
    friend bool operator!=(const iterator &a, const iterator &b) noexcept { return !(a == b); }

   private:
    friend class Scan;
    explicit iterator(Scan *s) noexcept : scan_(s) {}
    Scan *scan_ = nullptr;
  };

  Scan(std::string_view name, TxnHandle *txn, std::optional<K> from)
      : handle_(name, "openIndex"), txn_(txn), from_(from) {}
  Scan(Scan &&) noexcept = default;
  Scan &operator=(Scan &&) noexcept = default;
  Scan(const Scan &) = delete;
  Scan &operator=(const Scan &) = delete;

  // Positions the scan and reads its first pair; a scan is read once.
  [[nodiscard]] iterator begin() {
    if (started_) throw Error("getNext", IX_FAILURE, IXF_BAD_ARGUMENT, "a scan is read only once");
    started_ = true;
    if (from_) {
      std::memset(&record_, 0, sizeof record_);
      detail::KeyCodec<K>::put("get", record_.key, *from_);
      std::int32_t rc = ::get(handle_.get(), txn_, &record_);
      if (rc == IX_OK) {
        fill();
        return iterator(this);
      }
      if (rc != IX_NOT_FOUND) detail::fail("get", rc);
    }
    return advance() ? iterator(this) : iterator();
  }
  [[nodiscard]] iterator end() noexcept { return iterator(); }

 private:
  bool advance() {
    std::int32_t rc = ::getNext(handle_.get(), txn_, &record_);
    if (rc == IX_END) return false;
    if (rc != IX_OK) detail::fail("getNext", rc);
    fill();
    return true;
  }
  void fill() noexcept {
    entry_.key = detail::KeyCodec<K>::read(record_.key);
    entry_.payload = record_.payload;
  }

  detail::Handle<K> handle_;
  TxnHandle *txn_;
  std::optional<K> from_;
  bool started_ = false;
  ::Record record_{};
  Entry<K> entry_{};
};

// A handle on an index whose keys are K: std::int32_t, std::int64_t or
// std::string_view. Each call without a Transaction runs on its own (as a
// NULL txn does in C); each with one runs in it.
template <class K>
class Index {
  static_assert(std::is_same_v<K, std::int32_t> || std::is_same_v<K, std::int64_t> ||
                    std::is_same_v<K, std::string_view>,
                "varnak::Index<K>: K is std::int32_t, std::int64_t or std::string_view");

 public:
  using key_type = K;
  static constexpr KeyType key_kind = static_cast<KeyType>(detail::KeyCodec<K>::type);

  // Opens a handle. Throws Error: IX_NO_INDEX when there is no such index,
  // IX_FAILURE when its key type is not K's.
  explicit Index(std::string_view name) : handle_(name, "openIndex") {}

  // Files a new index of K's key type and opens it.
  [[nodiscard]] static Index create(std::string_view name) {
    varnak::create(name, key_kind);
    return Index(name);
  }

  Index(Index &&) noexcept = default;
  Index &operator=(Index &&) noexcept = default;
  Index(const Index &) = delete;
  Index &operator=(const Index &) = delete;

  [[nodiscard]] const std::string &name() const noexcept { return handle_.name(); }
  // The C handle, for calls of varnak.h; still owned here.
  [[nodiscard]] IndexHandle *handle() const noexcept { return handle_.get(); }

  // The first payload of key the caller may read, or nothing. Also positions
  // this handle's own scan position (see get in varnak.h).
  [[nodiscard]] std::optional<std::string> get(K key) { return getIn(nullptr, key); }
  [[nodiscard]] std::optional<std::string> get(K key, const Transaction &txn) {
    return getIn(txn.use("get"), key);
  }

  [[nodiscard]] bool contains(K key) { return get(key).has_value(); }
  [[nodiscard]] bool contains(K key, const Transaction &txn) { return get(key, txn).has_value(); }

  // Appends payload to key's list: true when added, false when a stored
  // payload of the key begins with it (the duplicate rule).
  [[nodiscard]] bool insert(K key, std::string_view payload) {
    return insertIn(nullptr, key, payload);
  }
  [[nodiscard]] bool insert(K key, std::string_view payload, const Transaction &txn) {
    return insertIn(txn.use("insertRecord"), key, payload);
  }

  // Removes the first payload of key that begins with payload (the empty
  // payload: the first, or within a transaction all of them): true when
  // something was removed.
  [[nodiscard]] bool remove(K key, std::string_view payload = {}) {
    return removeIn(nullptr, key, payload);
  }
  [[nodiscard]] bool remove(K key, std::string_view payload, const Transaction &txn) {
    return removeIn(txn.use("deleteRecord"), key, payload);
  }

  // A scan of the whole index, or from a key on, on a handle of its own.
  [[nodiscard]] Scan<K> scan() const { return Scan<K>(name(), nullptr, std::nullopt); }
  [[nodiscard]] Scan<K> scan(K from) const { return Scan<K>(name(), nullptr, from); }
  [[nodiscard]] Scan<K> scan(const Transaction &txn) const {
    return Scan<K>(name(), txn.use("getNext"), std::nullopt);
  }
  [[nodiscard]] Scan<K> scan(K from, const Transaction &txn) const {
    return Scan<K>(name(), txn.use("getNext"), from);
  }

  // How full the index is (indexStats).
  [[nodiscard]] Stats stats() const { return varnak::stats(name()); }

 private:
  std::optional<std::string> getIn(TxnHandle *txn, K key) {
    ::Record r{};
    detail::KeyCodec<K>::put("get", r.key, key);
    std::int32_t rc = ::get(handle_.get(), txn, &r);
    if (rc == IX_OK) return std::string(r.payload);
    if (rc == IX_NOT_FOUND) return std::nullopt;
    detail::fail("get", rc);
  }

  bool insertIn(TxnHandle *txn, K key, std::string_view payload) {
    ::Key k{};
    detail::KeyCodec<K>::put("insertRecord", k, key);
    detail::CString<VARNAK_MAX_PAYLOAD> p("insertRecord", payload, "the payload");
    std::int32_t rc = ::insertRecord(handle_.get(), txn, &k, p.c_str());
    if (rc == IX_OK) return true;
    if (rc == IX_DUPLICATE) return false;
    detail::fail("insertRecord", rc);
  }

  bool removeIn(TxnHandle *txn, K key, std::string_view payload) {
    detail::refuseNul("deleteRecord", payload, "the payload");
    ::Record r{};
    detail::KeyCodec<K>::put("deleteRecord", r.key, key);
    if (payload.size() > VARNAK_MAX_PAYLOAD) return false;  // as deleteRecord answers
    detail::copyView(r.payload, payload);
    std::int32_t rc = ::deleteRecord(handle_.get(), txn, &r);
    if (rc == IX_OK) return true;
    if (rc == IX_NOT_FOUND) return false;
    detail::fail("deleteRecord", rc);
  }

  detail::Handle<K> handle_;
};

using Int32Index = Index<std::int32_t>;
using Int64Index = Index<std::int64_t>;
using StringIndex = Index<std::string_view>;

}  // namespace varnak

#endif  // VARNAK_HPP
