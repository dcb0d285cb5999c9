// SPDX-License-Identifier: MIT
// Hooks.cpp - the table of registered hook callbacks (see Hooks.h); part of
// a library built with its hook points only.
#include "Hooks.h"

#include <atomic>

namespace {

// One slot per hook point. A null fn means nothing is registered, and the other three fields count
// only while fn is set.
struct Hook {
  std::atomic<VarnakHookFn> fn;
  std::atomic<void *> arg;
  std::atomic<int> any;
  std::atomic<pthread_t> thread;
};
Hook hooks[kHookPointCount];

#define VARNAK_HOOK_NAME(name) #name,
const char *const kHookNames[] = {VARNAK_HOOK_POINTS(VARNAK_HOOK_NAME)};
#undef VARNAK_HOOK_NAME
static_assert(sizeof kHookNames / sizeof kHookNames[0] == kHookPointCount,
              "one name per hook point");

}  // namespace

int varnakHooksBuilt(void) {
#ifdef VARNAK_TEST_HOOKS
  return 1;
#else
  return 0;
#endif
}

void varnakHookSet(int point, VarnakHookFn fn, void *arg, int any, pthread_t thread) {
  if (point < 0 || point >= kHookPointCount) return;
  Hook &h = hooks[point];
  // Cleared before the other fields change, so a thread that loads the null skips the point. A
  // null fn argument stops here, which unregisters.
  h.fn.store(nullptr, std::memory_order_release);
  if (!fn) return;
  h.arg.store(arg, std::memory_order_relaxed);
  h.any.store(any, std::memory_order_relaxed);
  h.thread.store(thread, std::memory_order_relaxed);
  // Stored last: this release pairs with the acquire load in varnakHookValue, so a thread that
  // sees fn also sees arg, any and thread.
  h.fn.store(fn, std::memory_order_release);
}

const char *varnakHookName(int point) {
  return point >= 0 && point < kHookPointCount ? kHookNames[point] : nullptr;
}

// REQUIRES: 0 <= point < kHookPointCount; unlike in varnakHookSet, the index is not checked.
void varnakHookValue(int point, void *value, unsigned size) {
  Hook &h = hooks[point];
  VarnakHookFn fn = h.fn.load(std::memory_order_acquire);
  if (!fn) return;
  // With any zero, only the registered thread runs the callback.
  if (!h.any.load(std::memory_order_relaxed) &&
      !pthread_equal(h.thread.load(std::memory_order_relaxed), pthread_self()))
    return;
  fn(point, h.arg.load(std::memory_order_relaxed), value, size);
}

void varnakHookReached(int point) { varnakHookValue(point, nullptr, 0); }
