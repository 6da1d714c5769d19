/*
 * Wraps POSIX mutexes and conditions and builds the higher primitives from them. condlock_t joins
 * a mutex with a condition; semaphore_t and event_t keep their state under one, and barrier_t
 * counts arrivals atomically and posts a semaphore. rwlock_t uses one mutex and two conditions,
 * one for readers and one for writers. The waits of these built classes test their state in a loop
 * with the mutex held, because a wake-up alone proves nothing. Failed pthread calls are raised,
 * except that a busy try-lock and a passed deadline return false.
 */
#include "kern/sync.h"

#include <errno.h>
#include <time.h>

#include <cstdint>

#include "kern/sync_raise.h"

bool rwlock_t::write_prefered = false;

// ---------------------------------------------------------------- mutex_t

mutex_t::mutex_t() {
  if (pthread_mutex_init(&mtx_, nullptr) != 0) SYNC_RAISE(mutex_exception_shell_t, "cannot initialize mutex");
}

mutex_t::~mutex_t() { pthread_mutex_destroy(&mtx_); }

void mutex_t::xlock() {
  if (pthread_mutex_lock(&mtx_) != 0) SYNC_RAISE(mutex_exception_shell_t, "cannot lock mutex");
}

void mutex_t::unlock() {
  if (pthread_mutex_unlock(&mtx_) != 0) SYNC_RAISE(mutex_exception_shell_t, "cannot unlock mutex");
}

bool mutex_t::try_xlock() {
  int rc = pthread_mutex_trylock(&mtx_);
  if (rc == 0) return true;
  // EBUSY is the one ordinary refusal; other codes are raised as errors.
  if (rc == EBUSY) return false;
  SYNC_RAISE(mutex_exception_shell_t, "cannot try to lock mutex");
}

// ----------------------------------------------------------- fast_mutex_t

fast_mutex_t::fast_mutex_t() { init(); }

fast_mutex_t::fast_mutex_t(const fast_mutex_t&) { init(); }

// Shared by both constructors, so a copy sets up its own mutex and reads nothing from its source.
// Raising leaves the function, so each failure after the attribute exists destroys it first.
void fast_mutex_t::init() {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0)
    SYNC_RAISE(mutex_exception_shell_t, "cannot initialize fast mutex attribute");
  if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) != 0) {
    pthread_mutexattr_destroy(&attr);
    SYNC_RAISE(mutex_exception_shell_t, "cannot set fast mutex adaptive attribute");
  }
  if (pthread_mutex_init(&mtx_, &attr) != 0) {
    pthread_mutexattr_destroy(&attr);
    SYNC_RAISE(mutex_exception_shell_t, "cannot initialize fast mutex");
  }
  // An initialized mutex no longer depends on the attribute object, so it can go at once.
  pthread_mutexattr_destroy(&attr);
}

fast_mutex_t::~fast_mutex_t() { pthread_mutex_destroy(&mtx_); }

void fast_mutex_t::xlock() {
  if (pthread_mutex_lock(&mtx_) != 0) SYNC_RAISE(mutex_exception_shell_t, "cannot lock fast mutex");
}

void fast_mutex_t::unlock() {
  if (pthread_mutex_unlock(&mtx_) != 0) SYNC_RAISE(mutex_exception_shell_t, "cannot unlock fast mutex");
}

bool fast_mutex_t::try_xlock() {
  int rc = pthread_mutex_trylock(&mtx_);
  if (rc == 0) return true;
  if (rc == EBUSY) return false;
  SYNC_RAISE(mutex_exception_shell_t, "cannot try to lock fast mutex");
}

// -------------------------------------------------------------- condvar_t

condvar_t::condvar_t(bool broadcast) : broadcast_(broadcast) {
  if (pthread_cond_init(&cond_, nullptr) != 0)
    SYNC_RAISE(condvar_exception_shell_t, "cannot initialize conditional variable");
}

condvar_t::~condvar_t() { pthread_cond_destroy(&cond_); }

void condvar_t::signal() {
  int rc = broadcast_ ? pthread_cond_broadcast(&cond_) : pthread_cond_signal(&cond_);
  if (rc != 0)
    SYNC_RAISE(condvar_exception_shell_t, "cannot %s conditional variable", broadcast_ ? "broadcast" : "signal");
}

void condvar_t::wait(mutex_t& m) {
  if (pthread_cond_wait(&cond_, m.native_handle()) != 0)
    SYNC_RAISE(condvar_exception_shell_t, "cannot wait on conditional variable");
}

bool condvar_t::wait(mutex_t& m, timestamp_t deadline) {
  std::int64_t ticks = sync_detail::ticks_of(deadline);
  int rc;
  const char* kind;
  // The largest tick value means no limit and needs the untimed call, because deadline_to_timespec
  // clamps the seconds and would turn it into a real deadline.
  if (ticks == INT64_MAX) {
    kind = "";
    rc = pthread_cond_wait(&cond_, m.native_handle());
  } else {
    kind = "timed";
    struct timespec ts;
    sync_detail::deadline_to_timespec(ticks, ts);
    rc = pthread_cond_timedwait(&cond_, m.native_handle(), &ts);
  }
  if (rc == 0) return true;
  if (rc == ETIMEDOUT) return false;
  // kind completes the function name in the message: pthread_cond_wait or pthread_cond_timedwait.
  SYNC_RAISE(condvar_exception_shell_t, "pthread_cond_%swait retcode %d", kind, rc);
}

// ------------------------------------------------------------- condlock_t

condlock_t::condlock_t() : cond_(false) {}

condlock_t::~condlock_t() {}

// Passes itself as the mutex, so the lock given up during the wait is the one the caller holds.
bool condlock_t::wait(timestamp_t deadline) { return cond_.wait(*this, deadline); }

// ------------------------------------------------------------ semaphore_t

semaphore_t::semaphore_t(int count) : count_(count) {}

void semaphore_t::post() {
  // One post adds one unit, so waking a single waiter is enough.
  xlocker_t<mutex_t> guard(lock_);
  ++count_;
  lock_.signal();
}

bool semaphore_t::try_wait() {
  xlocker_t<mutex_t> guard(lock_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool semaphore_t::wait(timestamp_t deadline) {
  xlocker_t<mutex_t> guard(lock_);
  // A woken thread may find the unit already taken by another caller and waits again. The deadline
  // is absolute, so repeated waits do not extend it.
  for (;;) {
    if (count_ != 0) {
      --count_;
      return true;
    }
    if (!lock_.wait(deadline)) return false;
  }
}

bool semaphore_t::wait(timegap_t interval) {
  if (sync_detail::ticks_of(interval) == INT64_MAX) {
    xlocker_t<mutex_t> guard(lock_);
    while (count_ == 0) lock_.wait();
    --count_;
    return true;
  }
  // The interval is turned into an instant once, so wake-ups that find no unit do not restart it.
  return wait(sync_detail::deadline_after(interval));
}

// A snapshot: the count may change as soon as the guard is released.
int semaphore_t::count() {
  xlocker_t<mutex_t> guard(lock_);
  return count_;
}

// ---------------------------------------------------------------- event_t

event_t::event_t(bool signalled, bool manual_reset) : signalled_(signalled), manual_reset_(manual_reset) {}

void event_t::signal() {
  xlocker_t<mutex_t> guard(lock_);
  // The flag keeps a signal that comes before any waiter. Several signals before a wait merge into
  // one, unlike posts of a semaphore.
  signalled_ = true;
  lock_.signal();
}

void event_t::reset() {
  xlocker_t<mutex_t> guard(lock_);
  signalled_ = false;
}

// The caller must hold lock_. Testing and clearing happen in one locked step, so one
// automatic-reset signal satisfies one wait.
bool event_t::take_locked() {
  if (!signalled_) return false;
  if (!manual_reset_) signalled_ = false;
  return true;
}

bool event_t::try_wait() {
  xlocker_t<mutex_t> guard(lock_);
  return take_locked();
}

bool event_t::wait(timestamp_t deadline) {
  xlocker_t<mutex_t> guard(lock_);
  for (;;) {
    // The state is tested before the deadline, so an event already set succeeds even when the
    // deadline has passed.
    if (take_locked()) return true;
    if (!lock_.wait(deadline)) return false;
  }
}

bool event_t::wait(timegap_t interval) {
  if (sync_detail::ticks_of(interval) == INT64_MAX) {
    xlocker_t<mutex_t> guard(lock_);
    while (!take_locked()) lock_.wait();
    return true;
  }
  return wait(sync_detail::deadline_after(interval));
}

bool event_t::is_signalled() {
  xlocker_t<mutex_t> guard(lock_);
  return signalled_;
}

// -------------------------------------------------------------- barrier_t

barrier_t::barrier_t(std::size_t count) : count_(count ? count : 1), arrivals_(0), done_(0) {}

void barrier_t::signal() {
  // A failed exchange reloads seen, and the next value is worked out again. With count_ 3 the
  // counter goes 0, 1, 2, 0, and only the thread that stored the 0 posts. The value stays below
  // count_, so it cannot overflow.
  d_uint64_t seen = arrivals_.load();
  d_uint64_t next;
  do {
    next = (seen + 1) % count_;
  } while (!arrivals_.compare_exchange_weak(seen, next));
  if (next == 0) done_.post();
}

bool barrier_t::wait(timestamp_t deadline) { return done_.wait(deadline); }

bool barrier_t::wait(timegap_t interval) { return done_.wait(interval); }

bool barrier_t::try_wait() { return done_.try_wait(); }

// --------------------------------------------------------------- rwlock_t

rwlock_t::rwlock_t() : readers_(true), writers_(false), waiting_readers_(0), waiting_writers_(0), hold_state_(0) {}

rwlock_t::~rwlock_t() {}

void rwlock_t::xlock() {
  xlocker_t<mutex_t> guard(mutex_);
  while (hold_state_ != 0) {
    // The count tells unlock whom to wake and, under writer preference, makes may_read hold back
    // new readers.
    ++waiting_writers_;
    try {
      writers_.wait(mutex_);
    } catch (...) {
      // The count must be undone when the wait throws; a leftover writer would block readers for
      // good under writer preference.
      --waiting_writers_;
      throw;
    }
    --waiting_writers_;
  }
  hold_state_ = -1;
}

// Under writer preference a waiting writer stops new shared holds, so a thread that already holds
// the lock shared must not ask for it again.
void rwlock_t::slock() {
  xlocker_t<mutex_t> guard(mutex_);
  while (!may_read()) {
    ++waiting_readers_;
    try {
      readers_.wait(mutex_);
    } catch (...) {
      --waiting_readers_;
      throw;
    }
    --waiting_readers_;
  }
  ++hold_state_;
}

bool rwlock_t::try_xlock() {
  xlocker_t<mutex_t> guard(mutex_);
  if (hold_state_ != 0) return false;
  hold_state_ = -1;
  return true;
}

bool rwlock_t::try_slock() {
  xlocker_t<mutex_t> guard(mutex_);
  // Under writer preference this also fails while a writer waits, even if the lock is free or held
  // shared.
  if (!may_read()) return false;
  ++hold_state_;
  return true;
}

void rwlock_t::unlock() {
  xlocker_t<mutex_t> guard(mutex_);
  // The sign tells which kind of hold ends. With two readers and a waiting writer under writer
  // preference, the first unlock goes from 2 to 1 and wakes nobody; the second reaches 0 and wakes
  // one writer.
  if (hold_state_ > 0)
    --hold_state_;
  else if (hold_state_ == -1)
    hold_state_ = 0;
  if (write_prefered) {
    if (waiting_writers_ > 0) {
      if (hold_state_ == 0) writers_.signal();
    } else if (waiting_readers_ > 0) {
      // readers_ broadcasts, since many readers can enter together; writers_ wakes one, since only
      // one can hold the lock.
      readers_.signal();
    }
  } else {
    // Without writer preference waiting readers go first, and a writer is woken only when no
    // reader waits and the lock is free.
    if (waiting_readers_ > 0)
      readers_.signal();
    else if (waiting_writers_ > 0 && hold_state_ == 0)
      writers_.signal();
  }
}

int rwlock_t::hold_state() {
  xlocker_t<mutex_t> guard(mutex_);
  return hold_state_;
}

int rwlock_t::waiting_readers() {
  xlocker_t<mutex_t> guard(mutex_);
  return waiting_readers_;
}

int rwlock_t::waiting_writers() {
  xlocker_t<mutex_t> guard(mutex_);
  return waiting_writers_;
}
