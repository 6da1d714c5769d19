// A member function bound to a weak reference, with optional bound
// arguments: calling it runs the member only while the object still exists
// (and keeps it alive for the call); otherwise nothing happens. Every upward
// event and every completion handler of the server link is bound this way,
// so late completions of objects that are gone are ignored.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <tuple>
#include <utility>

namespace sys {
namespace detail {

template <class T, class F, class... Bound>
class weak_binder {
 public:
  typedef void result_type;

  weak_binder(F f, const boost::weak_ptr<T>& obj, Bound... bound)
      : f_(f), obj_(obj), bound_(std::move(bound)...) {}

  template <class... A>
  void operator()(A&&... a) const {
    boost::shared_ptr<T> p = obj_.lock();
    if (!p) return;
    call(p.get(), std::index_sequence_for<Bound...>(), std::forward<A>(a)...);
  }

 private:
  template <std::size_t... I, class... A>
  void call(T* p, std::index_sequence<I...>, A&&... a) const {
    (p->*f_)(std::get<I>(bound_)..., std::forward<A>(a)...);
  }

  F f_;
  boost::weak_ptr<T> obj_;
  std::tuple<Bound...> bound_;
};

// weak_binder of member f on obj with the arguments bound in front of the
// call's own.
template <class T, class U, class F, class... Bound>
weak_binder<T, F, typename std::decay<Bound>::type...> bind_weak(F f, const boost::shared_ptr<U>& obj,
                                                                 Bound&&... bound) {
  return weak_binder<T, F, typename std::decay<Bound>::type...>(
      f, boost::weak_ptr<T>(obj), std::forward<Bound>(bound)...);
}

template <class T, class F, class... Bound>
weak_binder<T, F, typename std::decay<Bound>::type...> bind_weak(F f, const boost::weak_ptr<T>& obj,
                                                                 Bound&&... bound) {
  return weak_binder<T, F, typename std::decay<Bound>::type...>(f, obj,
                                                                std::forward<Bound>(bound)...);
}

}  // namespace detail
}  // namespace sys
