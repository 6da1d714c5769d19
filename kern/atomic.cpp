/*
 * Holds two interchangeable sets of atomic operations, one serialised by a single mutex and one
 * using compiler atomics, and points the tables of atomic32_t and atomic64_t at one of them. The
 * tables are plain structures written without locking, so the choice belongs before other threads
 * use the counters. Both sets must not work on one counter at once, since the mutex does not hold
 * back the lock-free operations.
 */
#include "kern/atomic.h"

#include <pthread.h>

namespace {

// Statically initialised, so counters work even in constructors that run before main. It is shared
// by both widths and the pointer exchange.
pthread_mutex_t giant_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds the lock until the enclosing function returns, after its result has been read.
struct giant_t {
  giant_t() { pthread_mutex_lock(&giant_lock); }
  ~giant_t() { pthread_mutex_unlock(&giant_lock); }
};

// ---- giant-locked ----
d_uint32_t g_cas32(volatile d_uint32_t* p, d_uint32_t e, d_uint32_t d) {
  giant_t g;
  d_uint32_t old = *p;
  if (old == e) *p = d;
  // The caller detects success by comparing the result with e: with *p at 5, e = 5 stores d and
  // returns 5, while e = 4 changes nothing and also returns 5.
  return old;
}
d_uint32_t g_xchg32(volatile d_uint32_t* p, d_uint32_t v) {
  giant_t g;
  d_uint32_t old = *p;
  *p = v;
  return old;
}
d_uint32_t g_add32(volatile d_uint32_t* p, d_uint32_t v) {
  giant_t g;
  d_uint32_t old = *p;
  *p = old + v;
  return old;
}
bool g_test32(volatile d_uint32_t* p, d_uint32_t v) {
  giant_t g;
  *p = *p + v;
  // Still under the lock, so this is the caller's own sum. Adding 0xFFFFFFFF to 1 wraps to 0 and
  // gives false, which is how decrement reports the last count.
  return *p != 0;
}
d_uint64_t g_cas64(volatile d_uint64_t* p, d_uint64_t e, d_uint64_t d) {
  giant_t g;
  d_uint64_t old = *p;
  if (old == e) *p = d;
  return old;
}
void* g_xchgp(void* volatile* p, void* v) {
  giant_t g;
  void* old = *p;
  *p = v;
  return old;
}
d_uint64_t g_add64(volatile d_uint64_t* p, d_uint64_t v) {
  giant_t g;
  d_uint64_t old = *p;
  *p = old + v;
  return old;
}
bool g_test64(volatile d_uint64_t* p, d_uint64_t v) {
  giant_t g;
  *p = *p + v;
  return *p != 0;
}

// ---- locked processor instructions ----
d_uint32_t x_cas32(volatile d_uint32_t* p, d_uint32_t e, d_uint32_t d) {
  // On failure the builtin writes the value it found into e; on success e already equals the old
  // value. The false asks for the strong form, as a spurious failure would return e and look like
  // success.
  __atomic_compare_exchange_n(p, &e, d, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return e;
}
d_uint32_t x_xchg32(volatile d_uint32_t* p, d_uint32_t v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
d_uint32_t x_add32(volatile d_uint32_t* p, d_uint32_t v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
bool x_test32(volatile d_uint32_t* p, d_uint32_t v) {
  return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST) != 0;
}
d_uint64_t x_cas64(volatile d_uint64_t* p, d_uint64_t e, d_uint64_t d) {
  __atomic_compare_exchange_n(p, &e, d, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return e;
}
void* x_xchgp(void* volatile* p, void* v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
d_uint64_t x_add64(volatile d_uint64_t* p, d_uint64_t v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
bool x_test64(volatile d_uint64_t* p, d_uint64_t v) {
  return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST) != 0;
}

}  // namespace

// Until start-up picks a back-end, the always-correct one is in place.
atomic32_ops_t atomic32_t::tbl = {g_cas32, g_xchg32, g_add32, g_test32};
atomic64_ops_t atomic64_t::tbl = {g_cas64, g_xchgp, g_add64, g_test64};
const char* the_atomic_type = "undefined";

void select_atomic_backend(bool force_giant) {
  // All three widths must pass, because the 64-bit table also carries the pointer exchange; one
  // failure moves both tables to the mutex.
  bool lock_free = __atomic_always_lock_free(sizeof(d_uint32_t), 0) &&
                   __atomic_always_lock_free(sizeof(d_uint64_t), 0) &&
                   __atomic_always_lock_free(sizeof(void*), 0);
  if (force_giant || !lock_free) {
    atomic32_t::tbl = atomic32_ops_t{g_cas32, g_xchg32, g_add32, g_test32};
    atomic64_t::tbl = atomic64_ops_t{g_cas64, g_xchgp, g_add64, g_test64};
    the_atomic_type = "giant locked";
  } else {
    atomic32_t::tbl = atomic32_ops_t{x_cas32, x_xchg32, x_add32, x_test32};
    atomic64_t::tbl = atomic64_ops_t{x_cas64, x_xchgp, x_add64, x_test64};
    the_atomic_type = "x86 multiprocessor";
  }
}
