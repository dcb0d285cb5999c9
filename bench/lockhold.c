// SPDX-License-Identifier: MIT
// lockhold.c - how long a program holds its mutexes, and how often a thread
// has to sleep for one: a preload that wraps pthread_mutex_lock, _trylock,
// _unlock and _destroy. Each index of libvarnak has one mutex for its
// writers (the lock-free reads take none), so a run of the benchmark's
// threaded mixes through this preload gives, for each index's lock, what
// the threads did with it.
//
//   LD_PRELOAD=build-bench/bench/liblockhold.so build-bench/bench/varnak_bench
//     --phases mt --systems libvarnak --keys int64 --threads 1,2,4,8
//     --reps 1 --warmup 0 --no-fork --out bench/results/tmp/lockhold
// (the --out keeps the run's tables away from those of the full run).
//
// When a mutex is destroyed (libvarnak destroys an index's when the index's
// memory goes back, after its drop), and at exit for those still alive, it
// prints to stderr, for each mutex taken at least 1000 times:
//   taken       acquisitions (trylock or lock that succeeded)
//   slept       of them, those that went through pthread_mutex_lock: the
//               library's waiter spins first and calls it only when the
//               lock stayed taken, so this is the share that blocked
//   busy        the time it was held over the time from its first
//               acquisition to its last release: near 100%, the lock is
//               what the threads wait for
//   hold        mean, median and 99th percentile of the time held, in ns
//               (percentiles to a quarter of an octave)
//   wait        mean time in pthread_mutex_lock per blocked acquisition
// The clock reads cost tens of nanoseconds per acquisition, so the figures
// are of a program slowed by about that much; compare thread counts with
// each other, not with runs without the preload.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum { kSlots = 4096, kBuckets = 160, kHeldPerThread = 16, kMinTaken = 1000 };

typedef struct {
  _Atomic(pthread_mutex_t *) m;
  atomic_ulong taken, slept, holdNs, waitNs, first, last;
  atomic_ulong hist[kBuckets];
} MutexStats;

static MutexStats stats[kSlots];
static int (*realLock)(pthread_mutex_t *);
static int (*realTrylock)(pthread_mutex_t *);
static int (*realUnlock)(pthread_mutex_t *);
static int (*realDestroy)(pthread_mutex_t *);

static __thread struct {
  pthread_mutex_t *m;
  uint64_t since;
} held[kHeldPerThread];
static __thread int heldCount;

static void resolve(void) {
  if (realUnlock) return;
  realLock = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_lock");
  realTrylock = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_trylock");
  realDestroy = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_destroy");
  realUnlock = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_unlock");
}

static uint64_t nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

// The mutex's slot, claimed on first use; null when the table is full.
static MutexStats *slotOf(pthread_mutex_t *m) {
  size_t i = ((uintptr_t)m >> 4) % kSlots;
  for (size_t n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
    pthread_mutex_t *cur = atomic_load(&stats[i].m);
    if (cur == m) return &stats[i];
    if (cur == NULL) {
      pthread_mutex_t *expected = NULL;
      if (atomic_compare_exchange_strong(&stats[i].m, &expected, m) || expected == m)
        return &stats[i];
    }
  }
  return NULL;
}

// Bucket b holds times in [2^(b/4), 2^((b+1)/4)) ns.
static int bucketOf(uint64_t ns) {
  int b = 0;
  double v = (double)(ns ? ns : 1);
  while (v >= 1.189207115 && b < kBuckets - 1) {  // 2^(1/4)
    v /= 1.189207115;
    ++b;
  }
  return b;
}
static double bucketTop(int b) {
  double v = 1;
  for (int i = 0; i <= b; ++i) v *= 1.189207115;
  return v;
}

static void acquired(pthread_mutex_t *m, int slept, uint64_t waited) {
  const uint64_t t = nowNs();
  MutexStats *s = slotOf(m);
  if (s) {
    atomic_fetch_add(&s->taken, 1);
    if (slept) {
      atomic_fetch_add(&s->slept, 1);
      atomic_fetch_add(&s->waitNs, waited);
    }
    uint64_t zero = 0;
    atomic_compare_exchange_strong(&s->first, &zero, t);
  }
  if (heldCount < kHeldPerThread) {
    held[heldCount].m = m;
    held[heldCount].since = t;
    ++heldCount;
  }
}

int pthread_mutex_trylock(pthread_mutex_t *m) {
  resolve();
  const int rc = realTrylock(m);
  if (rc == 0) acquired(m, 0, 0);
  return rc;
}

int pthread_mutex_lock(pthread_mutex_t *m) {
  resolve();
  const uint64_t t0 = nowNs();
  const int rc = realLock(m);
  if (rc == 0) acquired(m, 1, nowNs() - t0);
  return rc;
}

int pthread_mutex_unlock(pthread_mutex_t *m) {
  resolve();
  for (int i = heldCount - 1; i >= 0; --i) {
    if (held[i].m != m) continue;
    const uint64_t t = nowNs(), d = t - held[i].since;
    held[i] = held[--heldCount];
    MutexStats *s = slotOf(m);
    if (s) {
      atomic_fetch_add(&s->holdNs, d);
      atomic_fetch_add(&s->hist[bucketOf(d)], 1);
      atomic_store(&s->last, t);
    }
    break;
  }
  return realUnlock(m);
}

static void report(MutexStats *s) {
  const unsigned long taken = atomic_load(&s->taken);
  if (taken >= kMinTaken) {
    const unsigned long slept = atomic_load(&s->slept);
    const double span = (double)(atomic_load(&s->last) - atomic_load(&s->first));
    const double hold = (double)atomic_load(&s->holdNs);
    double p50 = 0, p99 = 0;
    unsigned long seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
      seen += atomic_load(&s->hist[b]);
      if (p50 == 0 && seen * 2 >= taken) p50 = bucketTop(b);
      if (p99 == 0 && seen * 100 >= taken * 99) p99 = bucketTop(b);
    }
    fprintf(stderr,
            "lockhold %p: taken %lu, slept %.2f%%, busy %.1f%%, hold mean %.0f p50 %.0f p99 %.0f "
            "ns, wait %.0f ns\n",
            (void *)atomic_load(&s->m), taken, 100.0 * (double)slept / (double)taken,
            span > 0 ? 100.0 * hold / span : 0, hold / (double)taken, p50, p99,
            slept ? (double)atomic_load(&s->waitNs) / (double)slept : 0);
  }
  atomic_store(&s->taken, 0);
  atomic_store(&s->slept, 0);
  atomic_store(&s->holdNs, 0);
  atomic_store(&s->waitNs, 0);
  atomic_store(&s->first, 0);
  atomic_store(&s->last, 0);
  for (int b = 0; b < kBuckets; ++b) atomic_store(&s->hist[b], 0);
}

int pthread_mutex_destroy(pthread_mutex_t *m) {
  resolve();
  for (size_t i = 0; i < kSlots; ++i)
    if (atomic_load(&stats[i].m) == m) report(&stats[i]);
  return realDestroy(m);
}

__attribute__((destructor)) static void atExit(void) {
  for (size_t i = 0; i < kSlots; ++i)
    if (atomic_load(&stats[i].m) != NULL) report(&stats[i]);
}
