// Intrusive reference count of the agent's subsystems and configurations.
#pragma once

#include <atomic>
#include <cstdint>

// Intrusive reference count shared by the subsystems and config_t.
class ref_counted_t {
 public:
  ref_counted_t() : refs_(0) {}
  // A copy is a new object: it starts without references.
  ref_counted_t(const ref_counted_t&) : refs_(0) {}
  ref_counted_t& operator=(const ref_counted_t&) { return *this; }
  virtual ~ref_counted_t() {}

  std::int32_t ref_count() const { return refs_.load(); }

  friend void intrusive_ptr_add_ref(ref_counted_t* p) { p->refs_.fetch_add(1); }
  friend void intrusive_ptr_release(ref_counted_t* p) {
    if (p->refs_.fetch_sub(1) == 1) delete p;
  }

 private:
  std::atomic<std::int32_t> refs_;
};
