// SPDX-License-Identifier: MIT
// adapter_absl.cpp - absl::btree_multimap (Debian libabsl-dev):
// btree_multimap<uint64_t, std::string> for integer keys (unsigned order),
// btree_multimap<std::string, std::string> for string keys (byte order, a
// prefix first; looked up through string_view, which absl's string
// comparator accepts without building a std::string). A multimap keeps
// equal keys in insertion order. One lock per index (ceiling.h: a
// mutex, or a reader-writer lock for absl-btree+rw); no transactions.
#include <absl/container/btree_map.h>

#include <string>
#include <absl/strings/string_view.h>

#include "ceiling.h"

namespace vb {
namespace {

template <class K>
class AbslIndex {
  using Map = absl::btree_multimap<K, std::string>;
  using It = typename Map::iterator;

 public:
  explicit AbslIndex(KeyKind) {}

  struct Cursor {
    bool valid = false;
    uint64_t version = 0;
    It it;
    K key{};             // the pair returned last, to find the place again
    std::string payload;
  };

  bool insert(const KeyRef &k, const char *p, uint32_t plen) {
    map_.emplace(K(lk(k)), std::string(p, plen));
    ++version;
    return true;
  }
  bool get(const KeyRef &k, Pair *out) {
    auto it = map_.lower_bound(lk(k));
    if (it == map_.end() || !(it->first == lk(k))) return false;
    putPayload(out, it->second.data(), it->second.size());
    return true;
  }
  bool remove(const KeyRef &k, const char *p, uint32_t plen) {
    absl::string_view pv(p, plen);
    for (auto it = map_.lower_bound(lk(k)); it != map_.end() && it->first == lk(k); ++it) {
      if (it->second == pv) {
        map_.erase(it);
        ++version;
        return true;
      }
    }
    return false;
  }
  bool seek(Cursor &c, const KeyRef &k, Pair *out) { return enter(c, map_.lower_bound(lk(k)), out); }
  bool first(Cursor &c, Pair *out) { return enter(c, map_.begin(), out); }
  bool next(Cursor &c, Pair *out) {
    if (!c.valid) return false;
    It it;
    if (c.version == version) {
      it = std::next(c.it);
    } else {
      // Iterators do not survive a change: find the last pair again.
      it = map_.lower_bound(c.key);
      while (it != map_.end() && it->first == c.key && it->second != c.payload) ++it;
      if (it != map_.end() && it->first == c.key) ++it;
    }
    return enter(c, it, out);
  }

  uint64_t version = 0;

 private:
  static uint64_t lkOf(const KeyRef &k, uint64_t *) { return k.i; }
  static absl::string_view lkOf(const KeyRef &k, std::string *) { return absl::string_view(k.s, k.len); }
  static auto lk(const KeyRef &k) { return lkOf(k, static_cast<K *>(nullptr)); }

  bool enter(Cursor &c, It it, Pair *out) {
    c.valid = it != map_.end();
    if (!c.valid) return false;
    c.it = it;
    c.version = version;
    c.key = it->first;
    c.payload = it->second;
    emitKey(it->first, out);
    putPayload(out, it->second.data(), it->second.size());
    return true;
  }
  static void emitKey(uint64_t k, Pair *out) { out->i = k; }
  static void emitKey(const std::string &k, Pair *out) { putStringKey(out, k.data(), k.size()); }

  Map map_;
};

}  // namespace

std::string versionAbsl() {
#ifdef ABSL_LTS_RELEASE_VERSION
  return "abseil LTS " + std::to_string(ABSL_LTS_RELEASE_VERSION);
#else
  return "abseil (Debian libabsl-dev)";
#endif
}

namespace {
std::unique_ptr<Store> open(KeyKind kind, bool shared) {
  if (kind == kInt64) return openCeiling<AbslIndex<uint64_t>>(kind, shared);
  return openCeiling<AbslIndex<std::string>>(kind, shared);
}
}  // namespace

std::unique_ptr<Store> openAbsl(KeyKind kind, const StoreSizing &) { return open(kind, false); }
std::unique_ptr<Store> openAbslRw(KeyKind kind, const StoreSizing &) { return open(kind, true); }

}  // namespace vb
