// The rest of the agent hears of the server's commands through the signals
// and callbacks of the protocol layers. What one of those listeners throws
// is the agent's own failure (it could not store what arrived, say), never
// the server's: the command framework must not take it for a text of the
// server that did not decode, even when it is of the same kind (a number
// the listener itself failed to convert). So an error leaving a listener is
// marked on its way out, and the framework asks for that mark.
#pragma once

#include <boost/function.hpp>
#include <boost/signals2/expired_slot.hpp>
#include <boost/signals2/signal.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace net2 {
namespace proto {

// The error that last left a listener on this thread. The framework and the
// listeners it reaches run on the same thread, one command at a time.
inline std::exception_ptr& last_listener_failure() {
  thread_local std::exception_ptr failure;
  return failure;
}

// Only from a catch handler: marks the error being handled as a listener's.
inline void note_listener_failure() { last_listener_failure() = std::current_exception(); }

// Whether `e` is the very error that left a listener (rethrown as it was).
inline bool is_listener_failure(const std::exception_ptr& e) {
  return e && e == last_listener_failure();
}

// Forgets the mark; the framework calls it as each command begins.
inline void forget_listener_failure() { last_listener_failure() = nullptr; }

// Calls the slots in turn as the default does for void signals, a slot
// whose tracked object is gone skipped, and marks what a slot throws.
struct marking_combiner_t {
  typedef void result_type;
  template <class It>
  void operator()(It first, It last) const {
    for (; first != last; ++first) {
      try {
        *first;
      } catch (const boost::signals2::expired_slot&) {
      } catch (...) {
        note_listener_failure();
        throw;
      }
    }
  }
};

// A signal whose listeners' failures are marked.
template <class Sig>
using listener_signal_t = boost::signals2::signal<Sig, marking_combiner_t>;

// A callback whose failures are marked; otherwise a boost::function.
template <class Sig>
class listener_function_t;

template <class R, class... A>
class listener_function_t<R(A...)> : public boost::function<R(A...)> {
  typedef boost::function<R(A...)> base_t;
  // Anything a boost::function takes, a boost::function itself included;
  // copies of this class go through its own copy operations.
  template <class F>
  using if_other_t =
      typename std::enable_if<!std::is_same<typename std::decay<F>::type, listener_function_t>::value>::type;

 public:
  listener_function_t() {}
  template <class F, class = if_other_t<F> >
  listener_function_t(F f) : base_t(std::move(f)) {}
  template <class F, class = if_other_t<F> >
  listener_function_t& operator=(F f) {
    base_t::operator=(std::move(f));
    return *this;
  }

  R operator()(A... args) const {
    try {
      return base_t::operator()(std::forward<A>(args)...);
    } catch (...) {
      note_listener_failure();
      throw;
    }
  }
};

}  // namespace proto
}  // namespace net2
