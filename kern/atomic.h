// Atomic counters whose operations go through a table of four functions, so
// that the whole process can run on locked processor instructions or, when
// forced, on one process-wide mutex.
#pragma once

#include "kern/amtypes.h"

// compare-and-swap, exchange, fetch-add, add-and-test (true when the result
// is not zero). Each returns the previous value except add-and-test.
struct atomic32_ops_t {
  d_uint32_t (*cas)(volatile d_uint32_t* p, d_uint32_t expected, d_uint32_t desired);
  d_uint32_t (*exchange)(volatile d_uint32_t* p, d_uint32_t value);
  d_uint32_t (*fetch_add)(volatile d_uint32_t* p, d_uint32_t delta);
  bool (*add_test)(volatile d_uint32_t* p, d_uint32_t delta);
};

struct atomic64_ops_t {
  d_uint64_t (*cas)(volatile d_uint64_t* p, d_uint64_t expected, d_uint64_t desired);
  // Pointer-sized exchange.
  void* (*exchange)(void* volatile* p, void* value);
  d_uint64_t (*fetch_add)(volatile d_uint64_t* p, d_uint64_t delta);
  bool (*add_test)(volatile d_uint64_t* p, d_uint64_t delta);
};

// Name of the active back-end: "undefined" before start-up, then
// "x86 multiprocessor" or "giant locked".
extern const char* the_atomic_type;

// Fills both tables: the giant-locked operations when forced or when the
// processor has no lock-free operations of these widths.
void select_atomic_backend(bool force_giant);

class atomic32_t {
 public:
  static atomic32_ops_t tbl;

  explicit atomic32_t(d_uint32_t v = 0) : value_(v) {}

  d_uint32_t get() const { return value_; }
  d_uint32_t cas(d_uint32_t expected, d_uint32_t desired) {
    return tbl.cas(&value_, expected, desired);
  }
  d_uint32_t exchange(d_uint32_t v) { return tbl.exchange(&value_, v); }
  d_uint32_t fetch_add(d_uint32_t delta) { return tbl.fetch_add(&value_, delta); }
  // true while the counter has not reached zero
  bool add_test(d_uint32_t delta) { return tbl.add_test(&value_, delta); }
  bool increment() { return add_test(1); }
  bool decrement() { return add_test(static_cast<d_uint32_t>(-1)); }

 private:
  volatile d_uint32_t value_;
};

class atomic64_t {
 public:
  static atomic64_ops_t tbl;

  explicit atomic64_t(d_uint64_t v = 0) : value_(v) {}

  d_uint64_t get() const { return value_; }
  d_uint64_t cas(d_uint64_t expected, d_uint64_t desired) {
    return tbl.cas(&value_, expected, desired);
  }
  d_uint64_t fetch_add(d_uint64_t delta) { return tbl.fetch_add(&value_, delta); }
  bool add_test(d_uint64_t delta) { return tbl.add_test(&value_, delta); }
  bool increment() { return add_test(1); }
  bool decrement() { return add_test(static_cast<d_uint64_t>(-1)); }

  static void* exchange_pointer(void* volatile* p, void* v) { return tbl.exchange(p, v); }

 private:
  volatile d_uint64_t value_;
};
