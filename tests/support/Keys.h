// SPDX-License-Identifier: MIT
// Keys.h - the Keys and Records the calls take, and the key order, for the
// GoogleTest programs and for the stress program. Plain C++ on varnak.h and
// the standard library: no GoogleTest, no internal header.
//
// No builder ever cuts what it is given:
//   - stringKey and record always write a NUL behind the text, so they take
//     up to 128 key characters (one over VARNAK_MAX_STRING_KEY, the shortest
//     key the calls must refuse) and up to 255 payload characters;
//   - rawStringKey and rawRecord write the bytes as they are and add no NUL:
//     given the whole field (129 key bytes, 256 payload bytes) they leave the
//     field without one, which is what the limit tests need.
// Text that does not fit the field is a mistake in the test, not an input:
// the builder says so on stderr and aborts the program.
// Every builder zero-fills the whole Key or Record first (type 0 included).
#ifndef VARNAK_TEST_SUPPORT_KEYS_H
#define VARNAK_TEST_SUPPORT_KEYS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "varnak.h"

namespace varnak_test {

namespace detail {
// A zero-filled Key or Record with `bytes` at the start of its string field,
// and a NUL behind them when `terminate`.
inline void fill(char *field, size_t fieldSize, const std::string &bytes, bool terminate,
                 const char *what) {
  const size_t room = terminate ? fieldSize - 1 : fieldSize;
  if (bytes.size() > room) {
    fprintf(stderr, "test support: %s of %zu bytes does not fit (at most %zu)\n", what,
            bytes.size(), room);
    abort();
  }
  memcpy(field, bytes.data(), bytes.size());
}
inline Key stringKeyOf(const std::string &bytes, bool terminate, const char *what) {
  Key k;
  memset(&k, 0, sizeof k);
  fill(k.value.stringValue, sizeof k.value.stringValue, bytes, terminate, what);
  return k;
}
inline Record recordOf(const Key &k, const std::string &bytes, bool terminate, const char *what) {
  Record r;
  memset(&r, 0, sizeof r);
  r.key = k;
  fill(r.payload, sizeof r.payload, bytes, terminate, what);
  return r;
}
}  // namespace detail

inline Key int32Key(int32_t v) {
  Key k;
  memset(&k, 0, sizeof k);
  k.value.int32Value = v;
  return k;
}

inline Key int64Key(int64_t v) {
  Key k;
  memset(&k, 0, sizeof k);
  k.value.int64Value = v;
  return k;
}

// The characters and a NUL: at most 128 characters.
inline Key stringKey(const std::string &s) { return detail::stringKeyOf(s, true, "stringKey"); }

// The bytes as given, up to all 129 of stringValue; no NUL is added.
inline Key rawStringKey(const std::string &bytes) {
  return detail::stringKeyOf(bytes, false, "rawStringKey");
}

// The key and a payload of at most 255 characters with its NUL.
inline Record record(const Key &k, const std::string &payload) {
  return detail::recordOf(k, payload, true, "record payload");
}

// The key and the payload bytes as given, up to all 256; no NUL is added.
inline Record rawRecord(const Key &k, const std::string &bytes) {
  return detail::recordOf(k, bytes, false, "rawRecord payload");
}

// Keys written as text: a decimal number for the integer types, the string
// itself for the others.
inline Key keyFromText(int32_t keyType, const std::string &text) {
  if (keyType == KEY_INT32) return int32Key(static_cast<int32_t>(std::stoll(text)));
  if (keyType == KEY_INT64) return int64Key(std::stoll(text));
  return stringKey(text);
}

inline std::string keyText(int32_t keyType, const Key &k) {
  if (keyType == KEY_INT32) return std::to_string(k.value.int32Value);
  if (keyType == KEY_INT64) return std::to_string(k.value.int64Value);
  return std::string(k.value.stringValue, strnlen(k.value.stringValue, sizeof k.value.stringValue));
}

// Bytes whose order as std::string (unsigned char by char) is the library's
// key order, written here independently of the library's encoder: integers
// as their two's complement bytes, most significant first; strings as their
// characters and the NUL.
inline std::string orderBytes(int32_t keyType, const Key &k) {
  std::string e;
  if (keyType == KEY_INT32 || keyType == KEY_INT64) {
    const int n = keyType == KEY_INT32 ? 4 : 8;
    const uint64_t v = keyType == KEY_INT32 ? static_cast<uint32_t>(k.value.int32Value)
                                            : static_cast<uint64_t>(k.value.int64Value);
    for (int i = n - 1; i >= 0; --i) e.push_back(static_cast<char>(v >> (8 * i)));
  } else {
    e = keyText(keyType, k);
    e.push_back('\0');
  }
  return e;
}

}  // namespace varnak_test

#endif  // VARNAK_TEST_SUPPORT_KEYS_H
