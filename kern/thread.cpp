/*
 * Runs a body on a detached POSIX thread and lets the owner wait for its end through an event
 * instead of pthread_join. start() creates the system thread with thunk() as its entry; thunk()
 * calls run() and sets st_run_finished, and the destructor of thread_end_t then sets st_exited and
 * signals done_. join() waits for that signal and puts state_ back to 0, which permits another
 * start() or init(). The object is its own mutex, and that lock guards state_ between owner and
 * thread.
 */
#include "kern/thread.h"

#include <cxxabi.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "kern/conv.h"
#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "kern/timestamp.h"

// Catching abi::__forced_unwind binds a reference to an exception that has
// no C++ object; the null check of the sanitizer must not trip over it.
#define FORCED_UNWIND_CATCHER __attribute__((no_sanitize("null")))

namespace {

// Our scope values are the product's; the system's constants differ.
int system_scope(thread_t::scope_t scope) {
  return scope == thread_t::scope_process ? PTHREAD_SCOPE_PROCESS : PTHREAD_SCOPE_SYSTEM;
}

// pretty_print_exception takes one argument for its format: put the number
// in first and leave the "%s" for the reason.
std::string with_seq_id(const char* fmt, unsigned long seq_id) {
  // The format must contain "%lu", as its position is used unchecked. With id 7, "id %lu failed:
  // %s" becomes "id 7 failed: %s".
  std::string out;
  std::string::size_type at;
  std::string f(fmt);
  at = f.find("%lu");
  out = f.substr(0, at) + std::to_string(seq_id) + f.substr(at + 3);
  return out;
}

timegap_t forever() { return timegap_t(INT64_MAX, -8); }

}  // namespace

FORCED_UNWIND_CATCHER void if_active_t::reset() {
  try {
    stop();
  } catch (abi::__forced_unwind&) {
    // Cancellation and pthread_exit unwind the stack this way, and glibc ends the process if a
    // handler swallows it, so it must not reach catch (...).
    throw;
  } catch (...) {
  }
}

thread_t::thread_t(const char* name, scope_t scope, boost::function<void()> body)
    : scope_(scope_system), state_(0), done_(false, false) {
  init(name, scope, body);
}

thread_t::~thread_t() {}

void thread_t::init(const char* new_name, scope_t scope, boost::function<void()> body) {
  xlocker_t<mutex_t> guard(this);
  if (state_ & st_active) KERN_THROW(BUG_exception_shell_t, "attempt to reinit thread in active state");
  done_.reset();
  handle = static_cast<pthread_t>(-1);
  // The old body ends up in the by-value parameter, which is destroyed after the guard, so
  // destructors of its captured values run after this lock is released.
  body_.swap(body);
  scope_ = scope;
  if (new_name) name = new_name;
}

std::size_t thread_t::choose_stack_size(std::size_t d) {
  if (d < MIN_STACK_SIZE) return MIN_STACK_SIZE;
  if (d > MAX_STACK_SIZE) return MAX_STACK_SIZE;
  return d ? d : 262144;
}

void thread_t::start() {
  // Held past pthread_create: a thread that ends at once waits in thunk() until state_ is
  // st_active, so that assignment cannot wipe out its st_run_finished or st_exited.
  xlocker_t<mutex_t> guard(this);
  if (state_ & st_active)
    KERN_THROW(BUG_exception_shell_t, "unable to start thread [%s] because of %s", name.c_str(),
               "it was started already");
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Linux has system scope only; a refused process scope keeps the default.
    pthread_attr_setscope(&attr, system_scope(scope_));
    std::size_t d = 0;
    pthread_attr_getstacksize(&attr, &d);
    pthread_attr_setstacksize(&attr, choose_stack_size(d));
    pthread_t h;
    rc = pthread_create(&h, &attr, &thread_t::thunk, this);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      handle = h;
      KERN_LOG(LL_DEBUG3, "Thread [%s] created with sequence id %lu", name.c_str(),
               static_cast<unsigned long>(seq_id));
      state_ = st_active;
      return;
    }
  }
  handle = static_cast<pthread_t>(-1);
  // pthread functions return their error code and need not set errno, so it is stored for
  // get_last_error().
  errno = rc;
  KERN_THROW(thread_exception_shell_t, "unable to start thread [%s] because of %s", name.c_str(),
             get_last_error().c_str());
}

void thread_t::run() {
  if (body_) body_();
}

// Does nothing here, so stop() on a thread without an override waits until the body returns by
// itself.
void thread_t::safe_stop() {}

namespace {

// Last steps of a thread, also taken when the thread is cancelled or calls
// thread_t::exit (forced unwinding): drop the thread's values, mark the end
// and wake the joiner. The values go first so that a joiner never races
// their destructors; the object may be gone once done is signalled.
struct thread_end_t {
  thread_t* thr;
  mutex_t* lock;
  d_uint32_t* state;
  event_t* done;
  ~thread_end_t() {
    // Each step catches its own errors so that the signal below is still reached; without it
    // join() would keep waiting.
    try {
      kern_n::runnable_t::cleanup_tls();
    } catch (...) {
    }
    kern_n::runnable_t::set_self(nullptr);
    try {
      // The flag comes before the signal because join() clears state_ once it is woken.
      xlocker_t<mutex_t> guard(lock);
      *state |= thread_t::st_exited;
    } catch (...) {
    }
    try {
      done->signal();
    } catch (...) {
    }
  }
};

void report(int level, const std::string& fmt, const char* reason, const d_exception_t_shell_t* e) {
  pretty_print_exception(level, fmt.c_str(), reason, e);
}

}  // namespace

// Two levels of handlers decide what join() returns. An error thrown by run() is logged by the
// inner one and the run still counts as finished, so join() gives true. An error before run(), or
// a forced unwind out of it, skips st_run_finished and gives false.
FORCED_UNWIND_CATCHER void* thread_t::thunk(void* arg) {
  thread_t* t = static_cast<thread_t*>(arg);
  // Declared outside the try block, so its destructor runs after the handlers have logged and the
  // guard on t is released.
  thread_end_t end = {t, t, &t->state_, &t->done_};
  try {
    t->pid = getpid();
    if (!set_self(t)) KERN_THROW(thread_exception_shell_t, "failed to set thread TLS because of %s", get_last_error().c_str());
    unsigned long id = t->seq_id;
    KERN_LOG(LL_DEBUG3, "Thread with sequence id %lu started", id);
    const char* aborted = "Thread with sequence id %lu execution has been aborted because of %s";
    try {
      t->run();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (d_exception_t_shell_t& e) {
      report(LL_ERROR, with_seq_id(aborted, id), e.what(), &e);
    } catch (std::bad_alloc&) {
      report(LL_ERROR, with_seq_id(aborted, id), "no enough memory", nullptr);
    } catch (std::exception& e) {
      report(LL_ERROR, with_seq_id(aborted, id), e.what(), nullptr);
    } catch (...) {
      report(LL_ERROR, with_seq_id(aborted, id), "general error", nullptr);
    }
    KERN_LOG(LL_DEBUG3, "Thread with sequence id %lu completed", id);
    xlocker_t<mutex_t> guard(t);
    t->state_ |= st_run_finished;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (d_exception_t_shell_t& e) {
    report(LL_ERROR, "Thread creation has been aborted because of %s", e.what(), &e);
  } catch (std::bad_alloc&) {
    report(LL_ERROR, "Thread creation has been aborted because of %s", "no enough memory", nullptr);
  } catch (std::exception& e) {
    report(LL_ERROR, "Thread creation has been aborted because of %s", e.what(), nullptr);
  } catch (...) {
    report(LL_ERROR, "Thread creation has been aborted because of %s", "general error", nullptr);
  }
  return nullptr;
}

bool thread_t::join() {
  {
    // This guard must end before the wait: the ending thread takes the same lock to set its flags
    // before it signals.
    xlocker_t<mutex_t> guard(this);
    if (!(state_ & st_active)) KERN_THROW(BUG_exception_shell_t, "attemt to join with non-active thread");
    if (state_ & st_join_pending) KERN_THROW(BUG_exception_shell_t, "concurrent join thread request");
    state_ |= st_join_pending;
  }
  done_.wait(forever());
  xlocker_t<mutex_t> guard(this);
  bool finished = (state_ & st_run_finished) != 0;
  state_ = 0;
  return finished;
}

void thread_t::stop() {
  {
    xlocker_t<mutex_t> guard(this);
    if (!(state_ & st_active)) {
      state_ = 0;
      return;
    }
  }
  // Called without the lock, so an override may use methods that take it, such as get_state().
  safe_stop();
  join();
}

FORCED_UNWIND_CATCHER void thread_t::reset() {
  const char* failed = "Stop thread failed because of %s";
  try {
    stop();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (d_exception_t_shell_t& e) {
    report(LL_ERROR, failed, e.what(), &e);
  } catch (std::bad_alloc&) {
    report(LL_ERROR, failed, "no enough memory", nullptr);
  } catch (...) {
    report(LL_ERROR, failed, "general error", nullptr);
  }
  // The null name keeps the current one, while the body is dropped. If a failed stop left the
  // thread active, init() throws out of reset().
  init(nullptr, scope_system, boost::function<void()>());
}

d_uint32_t thread_t::get_state() {
  xlocker_t<mutex_t> guard(this);
  return state_;
}

thread_t::scope_t thread_t::get_scope() {
  xlocker_t<mutex_t> guard(this);
  return scope_;
}

void thread_t::sleep(timegap_t interval) {
  // No other code can reach this local event to signal it, so the wait lasts until its timeout.
  event_t never(false, false);
  never.wait(interval);
}

// With glibc this unwinds the stack through thunk(), so thread_end_t still wakes join().
void thread_t::exit(void* result) { pthread_exit(result); }
