// SPDX-License-Identifier: MIT
// HookLatch.h - stopping a thread at a hook point of the library (src/Hooks.h)
// while the test runs other calls, then letting it go on.
//
// Only a library built with its hook points (the varnak_hooks copy) reaches
// them. A hook acts on the threads of one role: each Worker runs its call on
// a thread of its own role, so that the same point reached by another
// thread (the test's own, a writer) passes through. A point has one hook at a
// time; the hooks of a test end with their scope.
//
//   HookStop readerAt(kHookGetBeforeRead, kReader);
//   Worker reader(kReader, [&] { return get(h, nullptr, &r); });
//   ASSERT_TRUE(readerAt.waitStopped());
//   ... a writer's call, run to its end ...
//   readerAt.release();
//   EXPECT_EQ(reader.result(), IX_OK);
#ifndef VARNAK_HOOK_LATCH_H
#define VARNAK_HOOK_LATCH_H

#include <pthread.h>
#include <sched.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Hooks.h"

namespace varnak_test {

// The role of the calling thread: 0 for the test's own thread.
inline int &threadRole() {
  static thread_local int role = 0;
  return role;
}

// Waits until `done` holds or `ms` milliseconds pass; whether it holds.
// Polling, not timing: the tests wait for a state, and the bound only keeps
// a broken build from hanging the suite.
inline bool waitUntil(const std::function<bool()> &done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs an action whenever a thread of `role` reaches `point`; for a value
// point the action gets the variable's address and size.
class HookAction {
 public:
  using Action = std::function<void(void *value, unsigned size)>;
  HookAction(int point, int role, Action action)
      : point_(point), role_(role), action_(std::move(action)) {
    varnakHookSet(point_, &HookAction::reached, this, 1, pthread_t{});
  }
  ~HookAction() { varnakHookSet(point_, nullptr, nullptr, 1, pthread_t{}); }
  HookAction(const HookAction &) = delete;
  HookAction &operator=(const HookAction &) = delete;

 private:
  static void reached(int, void *arg, void *value, unsigned size) {
    HookAction *self = static_cast<HookAction *>(arg);
    if (threadRole() == self->role_) self->action_(value, size);
  }
  int point_;
  int role_;
  Action action_;
};

// Stops the first thread of `role` that reaches `point` until release() (or
// the end of the scope, or the end of any Worker); later arrivals pass.
class HookStop {
 public:
  HookStop(int point, int role)
      : action_(point, role, [this](void *, unsigned) { stopHere(); }) {
    std::lock_guard<std::mutex> l(live().m);
    live().stops.push_back(this);
  }
  ~HookStop() {
    release();
    std::lock_guard<std::mutex> l(live().m);
    live().stops.erase(std::find(live().stops.begin(), live().stops.end(), this));
  }
  // Releases every stop: a Worker's end must not wait for a thread that a
  // failed assertion left stopped.
  static void releaseAll() {
    std::lock_guard<std::mutex> l(live().m);
    for (HookStop *s : live().stops) s->release();
  }

  // Whether a thread is stopped there (or was, and is released).
  bool stopped() const { return stopped_.load(); }
  bool waitStopped(int ms = 20000) {
    return waitUntil([this] { return stopped(); }, ms);
  }
  void release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  struct Live {
    std::mutex m;
    std::vector<HookStop *> stops;
  };
  static Live &live() {
    static Live l;
    return l;
  }
  void stopHere() {
    if (armed_.exchange(false) == false) return;
    stopped_.store(true);
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return released_; });
  }
  std::atomic<bool> armed_{true};
  std::atomic<bool> stopped_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  HookAction action_;  // last: registered once the rest is ready
};

// One call on a thread of its own, with a role. Its end releases every
// HookStop and joins: declare it after the hooks its call meets.
class Worker {
 public:
  Worker(int role, std::function<int32_t()> call)
      : thread_([this, role, call] {
          threadRole() = role;
          result_.store(call());
          done_.store(true);
        }) {}
  ~Worker() {
    HookStop::releaseAll();
    join();
  }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  bool done() const { return done_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The call's result, once it has returned (joins).
  int32_t result() {
    join();
    return result_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int32_t> result_{-1000};
  std::thread thread_;  // last: started once the rest is ready
};

// Roles of the threads of the hook tests.
enum : int { kReader = 1, kWriter = 2, kCompactor = 3, kCloser = 4, kDropper = 5 };

}  // namespace varnak_test

#endif  // VARNAK_HOOK_LATCH_H
