// Locks, conditions, events and the scoped lockers of the base library.
//
// Thin wrappers over POSIX threads. Every failure of an underlying call
// (outside destructors) is raised as a sync_exception family error; nothing
// here returns an error code.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "kern/amtypes.h"
#include "kern/timestamp.h"

// Plain mutex with the platform's default attributes.
class mutex_t : public virtual noncopyable_t {
 public:
  mutex_t();
  virtual ~mutex_t();

  void xlock();
  void unlock();
  // false when another thread holds the mutex
  bool try_xlock();

  pthread_mutex_t* native_handle() { return &mtx_; }

 private:
  pthread_mutex_t mtx_;
};

// Adaptive mutex for short hot sections: waiters spin briefly before they
// sleep. Cannot be used with condvar_t.
//
// Copying yields a fresh unlocked mutex (the state of a system mutex must
// never be copied); this keeps classes holding one copyable.
class fast_mutex_t {
 public:
  fast_mutex_t();
  fast_mutex_t(const fast_mutex_t&);
  fast_mutex_t& operator=(const fast_mutex_t&) { return *this; }
  virtual ~fast_mutex_t();

  void xlock();
  void unlock();
  bool try_xlock();

 private:
  void init();
  pthread_mutex_t mtx_;
};

// Condition variable. `broadcast` is fixed at construction and decides
// whether signal() wakes every waiter or one.
class condvar_t : public virtual noncopyable_t {
 public:
  explicit condvar_t(bool broadcast);
  virtual ~condvar_t();

  void signal();
  // Caller holds m; returns after any wake-up with m held again.
  void wait(mutex_t& m);
  // true after a wake-up (spurious ones included), false when the deadline
  // passed. The largest deadline waits without a time limit.
  bool wait(mutex_t& m, timestamp_t deadline);

  bool is_broadcast() const { return broadcast_; }

 private:
  pthread_cond_t cond_;
  bool broadcast_;
};

// A mutex with one (single-waking) condition bound to it.
class condlock_t : public mutex_t {
 public:
  condlock_t();
  virtual ~condlock_t();

  // Caller holds the lock.
  void wait() { cond_.wait(*this); }
  bool wait(timestamp_t deadline);
  void signal() { cond_.signal(); }

 private:
  condvar_t cond_;
};

// Counting semaphore without an upper limit.
class semaphore_t : public virtual noncopyable_t {
 public:
  explicit semaphore_t(int count);

  void post();
  bool try_wait();
  // Take one unit; false when the deadline passed first.
  bool wait(timestamp_t deadline);
  // Take one unit; an infinite interval (largest value) waits for ever.
  bool wait(timegap_t interval);

  int count();

 private:
  condlock_t lock_;
  int count_;
};

// Event with manual or automatic reset. A successful wait on an
// automatic-reset event clears it; a manual-reset event stays set until reset().
class event_t : public virtual noncopyable_t {
 public:
  event_t(bool signalled, bool manual_reset);

  // Sets the event and wakes one waiter (also for manual reset).
  void signal();
  void reset();
  bool try_wait();
  bool wait(timestamp_t deadline);
  bool wait(timegap_t interval);

  bool is_signalled();

 private:
  bool take_locked();

  condlock_t lock_;
  bool signalled_;
  bool manual_reset_;
};

// Cyclic barrier: every `count`-th signal() completes a cycle and posts the
// semaphore once; the waiting side takes those posts.
class barrier_t : public virtual noncopyable_t {
 public:
  // count of at least 1 (0 is taken as 1)
  explicit barrier_t(std::size_t count);

  // Records one arrival.
  void signal();
  // Waits for a completed cycle.
  bool wait(timestamp_t deadline);
  bool wait(timegap_t interval);
  bool try_wait();

 private:
  std::size_t count_;
  std::atomic<d_uint64_t> arrivals_;
  semaphore_t done_;
};

// Reader/writer lock. The preference is process-wide: write_prefered is set
// once at start-up and only read afterwards.
class rwlock_t : public virtual noncopyable_t {
 public:
  rwlock_t();
  ~rwlock_t();

  void xlock();
  void slock();
  bool try_xlock();
  bool try_slock();
  // Releases either kind of hold.
  void unlock();

  // 0 free, n > 0 held shared by n, -1 held exclusively
  int hold_state();
  int waiting_readers();
  int waiting_writers();

  static bool write_prefered;

 private:
  bool may_read() const {
    return hold_state_ >= 0 && (!write_prefered || waiting_writers_ <= 0);
  }

  mutex_t mutex_;
  condvar_t readers_;
  condvar_t writers_;
  int waiting_readers_;
  int waiting_writers_;
  int hold_state_;
};

namespace kern_n {
namespace detail {
inline void take_lock(mutex_t& m) { m.xlock(); }
inline void take_lock(fast_mutex_t& m) { m.xlock(); }
inline void take_lock(rwlock_t& m) { m.slock(); }
}  // namespace detail
}  // namespace kern_n

// Exclusive scoped locker (mutex_t, fast_mutex_t, rwlock_t).
template <class L>
class xlocker_t : public virtual noncopyable_t {
 public:
  explicit xlocker_t(L& lock) : lock_(&lock) { lock_->xlock(); }
  explicit xlocker_t(L* lock) : lock_(lock) { lock_->xlock(); }
  ~xlocker_t() {
    try {
      lock_->unlock();
    } catch (...) {
    }
  }

 private:
  L* lock_;
};

// Shared scoped locker (rwlock_t).
template <class L>
class slocker_t : public virtual noncopyable_t {
 public:
  explicit slocker_t(L& lock) : lock_(&lock) { lock_->slock(); }
  explicit slocker_t(L* lock) : lock_(lock) { lock_->slock(); }
  ~slocker_t() {
    try {
      lock_->unlock();
    } catch (...) {
    }
  }

 private:
  L* lock_;
};

// Locker that may hold nothing, release early and be armed later.
// Mutexes are taken exclusively, rwlock_t shared.
template <class L>
class late_locker_t : public virtual noncopyable_t {
 public:
  late_locker_t() : lock_(nullptr) {}
  explicit late_locker_t(L* lock) : lock_(nullptr) { arm(lock); }
  explicit late_locker_t(L& lock) : lock_(nullptr) { arm(&lock); }
  ~late_locker_t() {
    try {
      release();
    } catch (...) {
    }
  }

  // Unlocks what is held (if anything), then takes `lock` (if not null).
  void arm(L* lock) {
    release();
    if (lock) {
      kern_n::detail::take_lock(*lock);
      lock_ = lock;
    }
  }
  // Unlocks now and forgets the lock.
  void release() {
    if (lock_) {
      L* l = lock_;
      lock_ = nullptr;
      l->unlock();
    }
  }
  bool holds() const { return lock_ != nullptr; }

 private:
  L* lock_;
};
