// SPDX-License-Identifier: MIT
// Hooks.h - named points in the library where a test may stop a thread.
//
// The safety of the lock-free get, of compaction and of the handles rests on
// orderings between a reader and a writer that a plain test meets only by
// luck. A hook point names a place in that code: a test registers a callback
// for it (tests/support/HookLatch.h builds pause and resume latches on it),
// stops one thread there, runs another call to completion on a second
// thread, then lets the first go on. The interleaving is then the same in
// every run.
//
// VARNAK_HOOK(point) compiles to nothing unless the library is built with
// VARNAK_TEST_HOOKS (CMake option VARNAK_TEST_HOOKS; the test suite links a
// second copy of the library built with it, the installed and benchmarked
// library carries none).
//
// VARNAK_HOOK_VALUE(point, var) also hands the callback the address and size
// of a local variable, which it may change: the lock-free get passes every
// value it is about to check and follow (peekPin), so that a test can put a
// torn value there, as a writer racing the read could leave it.
//
// A new point: add one X(...) line to VARNAK_HOOK_POINTS (the enum and the
// names follow) and put VARNAK_HOOK(kHook...) where it belongs.
#ifndef VARNAK_HOOKS_H
#define VARNAK_HOOKS_H

#include <pthread.h>

#define VARNAK_HOOK_POINTS(X)                                                    \
  /* a lock-free read (get, getNext): writeSeq read (even), peeking up, */    \
  /* before the first load */                                                   \
  X(kHookGetBeforeRead)                                                          \
  /* lockFreeGet: the key's leaf found, before its first cell is read */        \
  X(kHookGetBetweenLoads)                                                        \
  /* a lock-free read: all read, before the final writeSeq check */            \
  X(kHookGetBeforeFinalCheck)                                                    \
  /* a lock-free read: the check passed, before the handle is changed */       \
  X(kHookGetAfterFinalCheck)                                                     \
  /* a lock-free read: a value read, before it is checked and followed (a */  \
  /* value hook: root, trie slot, ring leaf, key and cell offsets, */          \
  /* transaction entries) */                                                    \
  X(kHookPeekValue)                                                              \
  /* get: the lock-free read gave up, before the lock is taken */               \
  X(kHookGetBeforeLock)                                                          \
  /* getNext: under the lock, its pair found, before it is copied */          \
  X(kHookScanFound)                                                              \
  /* insertRecord: its key found and its room counted, under the lock, */    \
  /* before its first change (writeSeq still even) */                          \
  X(kHookInsertBeforeWrites)                                                     \
  /* insertRecord in a transaction: the cell linked, the transaction not yet */ \
  /* registered with the index */                                               \
  X(kHookInsertBeforeRegister)                                                   \
  /* a split: the new node chain linked, the pushed-down leaf not yet placed */ \
  X(kHookSplitBeforeLeaf)                                                        \
  /* compaction: the image built, before the wait for the peeking flags */      \
  X(kHookCompactBeforeWait)                                                      \
  /* compaction, a growth or a sweep of the limbo that must run: a round of */\
  /* the wait for a handle's peeking flag */                                     \
  X(kHookWaitsForPeek)                                                           \
  /* the limbo's sweep: the cursors marked, before the cells are freed */      \
  X(kHookSweepBeforeFree)                                                        \
  /* compaction: every wait done, before the image overwrites the arena */      \
  X(kHookCompactBeforeOverwrite)                                                 \
  /* compaction: the arena overwritten, before the header follows it */         \
  X(kHookCompactAfterOverwrite)                                                  \
  /* growArena: the new arena taken, before the wait for the peeking flags */ \
  X(kHookGrowBeforeWait)                                                         \
  /* closeIndex: the handle's block read, before its lock is taken */           \
  X(kHookCloseBeforeLock)                                                        \
  /* drop: the index unfiled and marked dropped, its lock released */           \
  X(kHookDropAfterUnfile)

#define VARNAK_HOOK_ENUM(name) name,
enum VarnakHookPoint { VARNAK_HOOK_POINTS(VARNAK_HOOK_ENUM) kHookPointCount };
#undef VARNAK_HOOK_ENUM

// A hook's callback: the point, the argument given at registration, and for
// a value hook the variable's address and size (null and 0 otherwise). It
// runs on the thread that reached the point, with whatever locks that
// thread holds there.
typedef void (*VarnakHookFn)(int point, void *arg, void *value, unsigned size);

extern "C" {
// Whether this copy of the library was built with hook points.
int varnakHooksBuilt(void);
// Registers fn for the point, called by every thread that reaches it (`any`)
// or only by `thread`; a null fn clears the point. Replaces what was there.
// Registration is not synchronised with threads reaching the point: set
// hooks before starting the calls they are meant for.
void varnakHookSet(int point, VarnakHookFn fn, void *arg, int any, pthread_t thread);
// The point's name ("kHookGetBeforeRead"), or null for no such point.
const char *varnakHookName(int point);
// What VARNAK_HOOK and VARNAK_HOOK_VALUE call.
void varnakHookReached(int point);
void varnakHookValue(int point, void *value, unsigned size);
}

#ifdef VARNAK_TEST_HOOKS
#define VARNAK_HOOK(point) varnakHookReached(point)
#define VARNAK_HOOK_VALUE(point, var) \
  varnakHookValue(point, &(var), static_cast<unsigned>(sizeof(var)))
#else
#define VARNAK_HOOK(point) \
  do {                     \
  } while (0)
#define VARNAK_HOOK_VALUE(point, var) \
  do {                                \
  } while (0)
#endif

#endif  // VARNAK_HOOKS_H
