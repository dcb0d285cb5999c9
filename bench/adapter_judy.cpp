// SPDX-License-Identifier: MIT
// adapter_judy.cpp - Judy arrays (Debian libjudy-dev): JudyL for integer
// keys (a 64-bit Word_t, unsigned order), JudySL for string keys
// (NUL-terminated, byte order, a prefix first). The value of each key is a
// pointer to a compact payload list: one malloc'd block holding the key's
// payloads back to back, NUL-terminated, in insertion order. One lock per
// index (ceiling.h: a mutex, or a reader-writer lock for judy+rw); no
// transactions.
#include <Judy.h>
#include <stdlib.h>
#include <string.h>

#include "ceiling.h"

namespace vb {
namespace {

struct PList {
  uint32_t n;     // payloads
  uint32_t used;  // bytes of data in use
  uint32_t cap;   // bytes of data allocated
  char data[1];
};

PList *newList(const char *p, uint32_t plen) {
  PList *l = static_cast<PList *>(malloc(offsetof(PList, data) + plen + 1));
  l->n = 1;
  l->used = l->cap = plen + 1;
  memcpy(l->data, p, plen + 1);
  return l;
}
PList *append(PList *l, const char *p, uint32_t plen) {
  if (l->used + plen + 1 > l->cap) {
    uint32_t cap = l->cap * 2 > l->used + plen + 1 ? l->cap * 2 : l->used + plen + 1;
    l = static_cast<PList *>(realloc(l, offsetof(PList, data) + cap));
    l->cap = cap;
  }
  memcpy(l->data + l->used, p, plen + 1);
  l->used += plen + 1;
  l->n++;
  return l;
}
// Offset of payload p in l, or -1.
long findPayload(const PList *l, const char *p, uint32_t plen) {
  for (uint32_t off = 0; off < l->used;) {
    uint32_t n = static_cast<uint32_t>(strlen(l->data + off));
    if (n == plen && memcmp(l->data + off, p, plen) == 0) return off;
    off += n + 1;
  }
  return -1;
}

class JudyIndex {
 public:
  explicit JudyIndex(KeyKind kind) : kind_(kind) {}
  ~JudyIndex() {
    if (kind_ == kInt64) {
      Word_t k = 0;
      for (PPvoid_t v = JudyLFirst(arr_, &k, PJE0); v; v = JudyLNext(arr_, &k, PJE0))
        free(*v);
      JudyLFreeArray(&arr_, PJE0);
    } else {
      uint8_t k[132] = {0};
      for (PPvoid_t v = JudySLFirst(arr_, k, PJE0); v; v = JudySLNext(arr_, k, PJE0))
        free(*v);
      JudySLFreeArray(&arr_, PJE0);
    }
  }

  struct Cursor {
    bool valid = false;
    uint64_t version = 0;
    Word_t key = 0;
    uint8_t skey[132];
    PList *list = nullptr;
    uint32_t off = 0;  // next payload of list
    uint32_t lastLen = 0;
    char last[260];    // the payload returned last, to find the place again
  };

  bool insert(const KeyRef &k, const char *p, uint32_t plen) {
    PPvoid_t slot = kind_ == kInt64 ? JudyLIns(&arr_, k.i, PJE0)
                                    : JudySLIns(&arr_, sk(k), PJE0);
    *slot = *slot ? append(static_cast<PList *>(*slot), p, plen) : newList(p, plen);
    ++version;
    return true;
  }
  bool get(const KeyRef &k, Pair *out) {
    PList *l = lookup(k);
    if (!l) return false;
    putPayload(out, l->data, strlen(l->data));
    return true;
  }
  bool remove(const KeyRef &k, const char *p, uint32_t plen) {
    PPvoid_t slot = kind_ == kInt64 ? JudyLGet(arr_, k.i, PJE0) : JudySLGet(arr_, sk(k), PJE0);
    if (!slot) return false;
    PList *l = static_cast<PList *>(*slot);
    long off = findPayload(l, p, plen);
    if (off < 0) return false;
    ++version;
    if (l->n == 1) {
      free(l);
      if (kind_ == kInt64)
        JudyLDel(&arr_, k.i, PJE0);
      else
        JudySLDel(&arr_, sk(k), PJE0);
      return true;
    }
    memmove(l->data + off, l->data + off + plen + 1, l->used - off - plen - 1);
    l->used -= plen + 1;
    l->n--;
    return true;
  }

  bool seek(Cursor &c, const KeyRef &k, Pair *out) {
    PPvoid_t v;
    if (kind_ == kInt64) {
      c.key = k.i;
      v = JudyLFirst(arr_, &c.key, PJE0);
    } else {
      memcpy(c.skey, k.s, k.len + 1);
      v = JudySLFirst(arr_, c.skey, PJE0);
    }
    return enterKey(c, v, out);
  }
  bool first(Cursor &c, Pair *out) {
    PPvoid_t v;
    if (kind_ == kInt64) {
      c.key = 0;
      v = JudyLFirst(arr_, &c.key, PJE0);
    } else {
      c.skey[0] = 0;
      v = JudySLFirst(arr_, c.skey, PJE0);
    }
    return enterKey(c, v, out);
  }
  bool next(Cursor &c, Pair *out) {
    if (!c.valid) return false;
    if (c.version != version) {
      // The list may have moved or changed: find the last payload again.
      PPvoid_t v = kind_ == kInt64 ? JudyLGet(arr_, c.key, PJE0) : JudySLGet(arr_, c.skey, PJE0);
      c.list = v ? static_cast<PList *>(*v) : nullptr;
      if (c.list) {
        long off = findPayload(c.list, c.last, c.lastLen);
        c.off = off < 0 ? c.list->used : static_cast<uint32_t>(off) + c.lastLen + 1;
      }
      c.version = version;
    }
    if (c.list && c.off < c.list->used) return emit(c, out);
    PPvoid_t v = kind_ == kInt64 ? JudyLNext(arr_, &c.key, PJE0) : JudySLNext(arr_, c.skey, PJE0);
    return enterKey(c, v, out);
  }

  uint64_t version = 0;

 private:
  static const uint8_t *sk(const KeyRef &k) { return reinterpret_cast<const uint8_t *>(k.s); }
  PList *lookup(const KeyRef &k) {
    PPvoid_t v = kind_ == kInt64 ? JudyLGet(arr_, k.i, PJE0) : JudySLGet(arr_, sk(k), PJE0);
    return v ? static_cast<PList *>(*v) : nullptr;
  }
  bool enterKey(Cursor &c, PPvoid_t v, Pair *out) {
    c.valid = v != nullptr;
    if (!v) return false;
    c.list = static_cast<PList *>(*v);
    c.off = 0;
    c.version = version;
    return emit(c, out);
  }
  bool emit(Cursor &c, Pair *out) {
    const char *p = c.list->data + c.off;
    size_t n = strlen(p);
    if (kind_ == kInt64)
      out->i = c.key;
    else
      putStringKey(out, reinterpret_cast<const char *>(c.skey), strlen(reinterpret_cast<const char *>(c.skey)));
    putPayload(out, p, n);
    memcpy(c.last, p, n + 1);
    c.lastLen = static_cast<uint32_t>(n);
    c.off += static_cast<uint32_t>(n) + 1;
    return true;
  }

  KeyKind kind_;
  Pvoid_t arr_ = nullptr;
};

}  // namespace

std::string versionJudy() { return "Judy (Debian libjudy-dev)"; }

std::unique_ptr<Store> openJudy(KeyKind kind, const StoreSizing &) {
  return openCeiling<JudyIndex>(kind, false);
}
std::unique_ptr<Store> openJudyRw(KeyKind kind, const StoreSizing &) {
  return openCeiling<JudyIndex>(kind, true);
}

}  // namespace vb
