// SPDX-License-Identifier: MIT
// adapter_stdmap.cpp - the do-it-yourself baseline: std::map from the key
// (uint64_t, unsigned order; or std::string with std::less<>, so that a
// string_view finds a key without building a std::string) to a
// std::vector<std::string> of payloads in insertion order. One lock per
// index (ceiling.h: a mutex, or a reader-writer lock for std-map+rw); no
// transactions.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ceiling.h"

namespace vb {
namespace {

template <class K>
class StdMapIndex {
  using Map = std::map<K, std::vector<std::string>, std::less<>>;
  using It = typename Map::iterator;

 public:
  explicit StdMapIndex(KeyKind) {}

  struct Cursor {
    bool valid = false;
    uint64_t version = 0;
    It it;
    size_t idx = 0;  // next payload of it->second
    K key{};         // the pair returned last, to find the place again
    std::string payload;
  };

  bool insert(const KeyRef &k, const char *p, uint32_t plen) {
    auto key = lk(k);
    auto it = map_.lower_bound(key);
    if (it == map_.end() || !(it->first == key)) it = map_.emplace_hint(it, K(key), std::vector<std::string>());
    it->second.emplace_back(p, plen);
    ++version;
    return true;
  }
  bool get(const KeyRef &k, Pair *out) {
    auto it = map_.find(lk(k));
    if (it == map_.end()) return false;
    putPayload(out, it->second[0].data(), it->second[0].size());
    return true;
  }
  bool remove(const KeyRef &k, const char *p, uint32_t plen) {
    auto it = map_.find(lk(k));
    if (it == map_.end()) return false;
    std::string_view pv(p, plen);
    auto &v = it->second;
    for (size_t n = 0; n < v.size(); ++n) {
      if (v[n] == pv) {
        v.erase(v.begin() + static_cast<long>(n));
        if (v.empty()) map_.erase(it);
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
    if (c.version != version) {
      // The node may be gone or its list changed: find the last pair again.
      c.version = version;
      c.it = map_.find(c.key);
      if (c.it == map_.end()) return enter(c, map_.upper_bound(c.key), out);
      auto &v = c.it->second;
      size_t n = 0;
      while (n < v.size() && v[n] != c.payload) ++n;
      c.idx = n < v.size() ? n + 1 : v.size();
    }
    if (c.idx < c.it->second.size()) return emit(c, out);
    return enter(c, std::next(c.it), out);
  }

  uint64_t version = 0;

 private:
  static uint64_t lkOf(const KeyRef &k, uint64_t *) { return k.i; }
  static std::string_view lkOf(const KeyRef &k, std::string *) { return std::string_view(k.s, k.len); }
  static auto lk(const KeyRef &k) { return lkOf(k, static_cast<K *>(nullptr)); }

  bool enter(Cursor &c, It it, Pair *out) {
    c.valid = it != map_.end();
    if (!c.valid) return false;
    c.it = it;
    c.idx = 0;
    c.version = version;
    c.key = it->first;
    emitKey(it->first, out);
    return emit(c, out);
  }
  bool emit(Cursor &c, Pair *out) {
    const std::string &p = c.it->second[c.idx++];
    if (c.idx > 1) emitKey(c.it->first, out);
    c.payload = p;
    putPayload(out, p.data(), p.size());
    return true;
  }
  static void emitKey(uint64_t k, Pair *out) { out->i = k; }
  static void emitKey(const std::string &k, Pair *out) { putStringKey(out, k.data(), k.size()); }

  Map map_;
};

}  // namespace

std::string versionStdMap() { return "libstdc++ " + std::to_string(__GLIBCXX__); }

namespace {
std::unique_ptr<Store> open(KeyKind kind, bool shared) {
  if (kind == kInt64) return openCeiling<StdMapIndex<uint64_t>>(kind, shared);
  return openCeiling<StdMapIndex<std::string>>(kind, shared);
}
}  // namespace

std::unique_ptr<Store> openStdMap(KeyKind kind, const StoreSizing &) { return open(kind, false); }
std::unique_ptr<Store> openStdMapRw(KeyKind kind, const StoreSizing &) { return open(kind, true); }

}  // namespace vb
