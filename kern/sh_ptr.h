// Reference-counted shared pointer of the base library.
//
// Every pointer owns a representation (object pointer + atomic count), even
// an empty one, so copying never allocates and an empty holder can be
// shared like a full one. The holder that drops the count to zero deletes
// the representation, which deletes the object through the deleter.
#pragma once

#include <new>

#include "kern/atomic.h"

namespace kern_n {

template <class T>
struct s_del_t {
  void operator()(T* p) const { delete p; }
};

template <class T, class D = s_del_t<T>>
struct s_rep_t {
  explicit s_rep_t(T* p) : obj(p), count(1) {}
  ~s_rep_t() {
    if (obj) D()(obj);
  }
  s_rep_t(const s_rep_t&) = delete;
  s_rep_t& operator=(const s_rep_t&) = delete;

  T* obj;
  atomic32_t count;
};

template <class T, class D = s_del_t<T>, class R = s_rep_t<T, D>>
class sh_ptr_t {
 public:
  // Takes ownership of p (null gives an empty pointer). When the
  // representation cannot be allocated, p is deleted before the error leaves.
  explicit sh_ptr_t(T* p = nullptr) : rep_(make_rep(p)) {}
  sh_ptr_t(const sh_ptr_t& o) : rep_(o.rep_) { rep_->count.increment(); }
  sh_ptr_t& operator=(const sh_ptr_t& o) {
    if (rep_ != o.rep_) {
      o.rep_->count.increment();
      release();
      rep_ = o.rep_;
    }
    return *this;
  }
  ~sh_ptr_t() { release(); }

  T* get() const { return rep_->obj; }
  T* operator->() const { return rep_->obj; }
  T& operator*() const { return *rep_->obj; }
  explicit operator bool() const { return rep_->obj != nullptr; }
  // Number of holders sharing the representation (for diagnostics).
  d_uint32_t use_count() const { return rep_->count.get(); }
  void swap(sh_ptr_t& o) {
    R* r = rep_;
    rep_ = o.rep_;
    o.rep_ = r;
  }

 private:
  static R* make_rep(T* p) {
    try {
      return new R(p);
    } catch (...) {
      if (p) D()(p);
      throw;
    }
  }
  void release() {
    if (!rep_->count.decrement()) delete rep_;
  }

  R* rep_;
};

}  // namespace kern_n
