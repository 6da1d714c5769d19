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

  // Takes a reference only while another one is held: false once the last
  // one is gone (the object is being destroyed). For a thread of the
  // object's own that holds no reference of its own while it sleeps.
  bool try_add_ref() {
    std::int32_t n = refs_.load();
    while (n > 0)
      if (refs_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }

  friend void intrusive_ptr_add_ref(ref_counted_t* p) { p->refs_.fetch_add(1); }
  friend void intrusive_ptr_release(ref_counted_t* p) {
    if (p->refs_.fetch_sub(1) == 1) delete p;
  }

 private:
  std::atomic<std::int32_t> refs_;
};
