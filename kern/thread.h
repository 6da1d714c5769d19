// Objects with a uniform reset/start/stop, and the base library's thread.
#pragma once

#include <boost/function.hpp>
#include <cstddef>

#include "kern/amtypes.h"
#include "kern/runnable.h"
#include "kern/sync.h"
#include "kern/timestamp.h"

class if_obj_t : public virtual if_root_t {
 public:
  virtual ~if_obj_t() {}
  virtual void reset() = 0;
};

class if_active_t : public if_obj_t {
 public:
  virtual ~if_active_t() {}
  // Stops the object; every error of stop() is swallowed silently.
  virtual void reset();
  virtual void start() = 0;
  virtual void stop() = 0;
};

// A named, restartable wrapper around one detached system thread. It runs
// either the stored body or an overridden run(), is registered in the
// runnable registry, logs its start and end, turns every error escaping the
// body into a logged message, and lets its owner wait for its end.
//
// The object must outlive its system thread: owners stop() or join() before
// destroying it; the destructor neither stops nor joins.
class thread_t : public mutex_t, public kern_n::runnable_t, public virtual if_active_t {
 public:
  // Contention scope of the system thread. The values are ours; start()
  // maps them to the platform's constants.
  enum scope_t { scope_process = 0, scope_system = 2 };

  // state flags
  enum {
    st_active = 1,        // started and not yet joined
    st_join_pending = 2,
    st_run_finished = 4,  // the body returned (normally or by a caught error)
    st_exited = 8
  };

  explicit thread_t(const char* name = nullptr, scope_t scope = scope_system,
                    boost::function<void()> body = boost::function<void()>());
  virtual ~thread_t();

  virtual void run();
  // Request to stop, made by stop() before it joins; derived threads
  // override it to make run() return.
  virtual void safe_stop();
  virtual const char* kind_tag() const { return "thr"; }
  virtual void reset();
  virtual void start();
  virtual void stop();

  // Refused while active. A null name keeps the current one.
  void init(const char* name, scope_t scope, boost::function<void()> body);
  // Waits for the thread's end; true when its run finished, false when it
  // ended before running.
  bool join();

  d_uint32_t get_state();
  scope_t get_scope();

  // Entry of every system thread started here.
  static void* thunk(void* self);
  static void sleep(timegap_t interval);
  // Ends the calling system thread.
  static void exit(void* result);

  // Stack size for a platform default of `platform_default` bytes, bounded by
  // MIN_STACK_SIZE and MAX_STACK_SIZE.
  static std::size_t choose_stack_size(std::size_t platform_default);

 private:
  boost::function<void()> body_;
  scope_t scope_;
  d_uint32_t state_;
  event_t done_;
};
