/*
 * Drives the locks, events, semaphores and barriers through their blocking and non-blocking calls.
 * Single-threaded tests use the try calls and short or expired deadlines, so a wrong state shows
 * as a false result instead of a hang. Tests with several threads first wait for a flag or a
 * waiter count, and then release the lock, so the intended situation exists before it is checked.
 * The reader/writer tests share the static rwlock_t::write_prefered and set it through a guard
 * that restores it.
 */
#include "kern/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kern/sync_raise.h"
#include "kern/timestamp.h"

namespace sync_test {

// One tick is 10 ns, so a millisecond is 100000 ticks.
timegap_t ms(long n) { return timegap_t::from_ticks(n * 100000LL); }

// Spins (yielding) until pred holds: used to know that another thread has
// reached a blocking call, which the lock exposes through its counters.
template <class P>
void wait_until(P pred) {
  while (!pred()) std::this_thread::yield();
}

// The initializer of saved runs before the constructor body, so the old preference is kept before
// v replaces it. The setting is shared by the whole process and would otherwise leak into later
// tests.
struct write_pref_guard_t {
  bool saved = rwlock_t::write_prefered;
  explicit write_pref_guard_t(bool v) { rwlock_t::write_prefered = v; }
  ~write_pref_guard_t() { rwlock_t::write_prefered = saved; }
};


TEST(Sync, TryLockOfMutexHeldElsewhereIsFalse) {
  mutex_t m;
  fast_mutex_t f;
  // Stage 1 means the holder has both mutexes, stage 2 lets it release them. The tries in between
  // are therefore sure to meet held mutexes.
  std::atomic<int> stage(0);
  std::thread holder([&] {
    m.xlock();
    f.xlock();
    stage = 1;
    wait_until([&] { return stage == 2; });
    m.unlock();
    f.unlock();
  });
  wait_until([&] { return stage == 1; });
  EXPECT_FALSE(m.try_xlock());
  EXPECT_FALSE(f.try_xlock());
  stage = 2;
  holder.join();
  EXPECT_TRUE(m.try_xlock());
  EXPECT_TRUE(f.try_xlock());
  m.unlock();
  f.unlock();
}

TEST(Sync, FastMutexCopyIsAFreshMutex) {
  fast_mutex_t a;
  a.xlock();
  // The copy is made while a is held, yet b can be taken at once: the locked state is not copied.
  fast_mutex_t b(a);
  EXPECT_TRUE(b.try_xlock());
  b.unlock();
  a.unlock();
}

TEST(Sync, ConditionTimedWait) {
  condlock_t lock;
  // The condition's own mutex must be held when wait is called.
  xlocker_t<mutex_t> hold(lock);
  // A deadline in the past returns false at once.
  EXPECT_FALSE(lock.wait(timestamp_t() - ms(10)));
  // Tick 1 lies far before the Unix epoch, so its second is clamped to 0, which is still a moment
  // in the past.
  EXPECT_FALSE(lock.wait(timestamp_t::from_ticks(1)));
}

TEST(Sync, ConditionWithoutDeadlineReturnsOnlyAfterWakeUp) {
  condlock_t lock;
  std::atomic<bool> waiting(false), woken(false);
  std::thread waiter([&] {
    xlocker_t<mutex_t> hold(lock);
    // Set while the lock is held: whoever sees the flag and then gets the lock knows that the
    // waiter is inside wait.
    waiting = true;
    EXPECT_TRUE(lock.wait(timestamp_t::never()));
    woken = true;
  });
  wait_until([&] { return waiting.load(); });
  {
    // The waiter released the lock inside its wait once we can take it.
    xlocker_t<mutex_t> hold(lock);
    EXPECT_FALSE(woken);
    lock.signal();
  }
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(Sync, DeadlineClampsToThe32BitSecondRange) {
  // Whole seconds are clamped to 0 through 2147483647, but the fraction is kept. With 10 ns ticks,
  // five seconds plus 1234567 ticks gives 5 s and 12345670 ns, and the case 50 ticks past a second
  // in 1969 gives 0 s and 500 ns.
  struct case_t {
    d_int64_t ticks;
    time_t sec;
    long nsec;
  } cases[] = {
      {timestamp_t::epoch_ticks - 100000000LL * 86400 + 50, 0, 500},  // 1969
      {timestamp_t::epoch_ticks, 0, 0},
      {timestamp_t::epoch_ticks + 100000000LL * 5 + 1234567, 5, 12345670},
      {timestamp_t::epoch_ticks + 100000000LL * 2147483647LL, 2147483647, 0},
      {timestamp_t::epoch_ticks + 100000000LL * 2147483648LL + 7, 2147483647, 70},  // after 2038-01-19
      {1, 0, 10},
  };
  for (const case_t& c : cases) {
    struct timespec ts;
    sync_detail::deadline_to_timespec(c.ticks, ts);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.ticks;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ticks;
  }
}

TEST(Sync, AutoResetEventLetsExactlyOneWaitThrough) {
  // The first argument is the initial state, the second chooses manual reset.
  event_t ev(false, false);
  EXPECT_FALSE(ev.try_wait());
  ev.signal();
  EXPECT_TRUE(ev.try_wait());
  EXPECT_FALSE(ev.try_wait());
  // The deadline is the present moment, so an unset event gives false without a real wait.
  EXPECT_FALSE(ev.wait(timestamp_t()));
  ev.signal();
  // A zero interval still takes a signal that is already there, and the 1 ms wait after it finds
  // the event cleared.
  EXPECT_TRUE(ev.wait(ms(0)));
  EXPECT_FALSE(ev.wait(ms(1)));
  event_t set(true, false);
  EXPECT_TRUE(set.wait(timegap_t::infinite()));
  EXPECT_FALSE(set.is_signalled());
}

TEST(Sync, ManualResetEventStaysSetUntilReset) {
  // With manual reset a successful wait leaves the event set, so the four waits succeed on one
  // signal.
  event_t ev(false, true);
  ev.signal();
  EXPECT_TRUE(ev.try_wait());
  EXPECT_TRUE(ev.try_wait());
  EXPECT_TRUE(ev.wait(timestamp_t()));
  EXPECT_TRUE(ev.wait(timegap_t::infinite()));
  ev.reset();
  EXPECT_FALSE(ev.try_wait());
  EXPECT_FALSE(ev.wait(ms(1)));
}

TEST(Sync, EventWakesABlockedWaiter) {
  event_t ev(false, false);
  std::atomic<int> got(0);
  std::thread waiter([&] {
    if (ev.wait(timegap_t::infinite())) got = 1;
  });
  // No handshake is needed: a signal sent before the waiter arrives is remembered by the event.
  ev.signal();
  waiter.join();
  EXPECT_EQ(got, 1);
  EXPECT_FALSE(ev.is_signalled());
}

TEST(Sync, SemaphoreCounts) {
  semaphore_t sem(2);
  EXPECT_TRUE(sem.try_wait());
  EXPECT_TRUE(sem.try_wait());
  EXPECT_FALSE(sem.try_wait());
  EXPECT_FALSE(sem.wait(ms(1)));
  sem.post();
  EXPECT_TRUE(sem.try_wait());
  EXPECT_FALSE(sem.try_wait());

  std::thread poster([&] { sem.post(); });
  // Succeeds whether the post comes before or during the wait, and takes that post, so the count
  // ends at 0.
  EXPECT_TRUE(sem.wait(timegap_t::infinite()));
  poster.join();
  EXPECT_EQ(sem.count(), 0);
}

TEST(Sync, IntervalNearTheLargestValueMeansNoDeadline) {
  semaphore_t sem(1);
  // Added to the current time, so large an interval could overflow, hence it must count as
  // endless. The initial count of 1 lets the wait return at once.
  EXPECT_TRUE(sem.wait(timegap_t::from_ticks(timegap_t::infinite_ticks - 1)));
}

TEST(Sync, BarrierPostsOncePerCycle) {
  barrier_t barrier(3);
  // Arrivals 3, 6 and 9 complete a cycle and leave one post each, which try_wait takes in the same
  // round.
  for (int i = 1; i <= 9; ++i) {
    barrier.signal();
    EXPECT_EQ(barrier.try_wait(), i % 3 == 0) << "arrival " << i;
  }
  // With a size of one, each arrival completes a cycle; posts add up until they are taken.
  barrier_t one(1);
  one.signal();
  one.signal();
  EXPECT_TRUE(one.try_wait());
  EXPECT_TRUE(one.try_wait());
  EXPECT_FALSE(one.try_wait());
}

TEST(Sync, BarrierOfThreads) {
  barrier_t barrier(4);
  std::thread t[4];
  // Arriving threads do not block in signal; the main thread alone waits for the fourth arrival.
  for (auto& th : t) th = std::thread([&] { barrier.signal(); });
  EXPECT_TRUE(barrier.wait(timegap_t::infinite()));
  for (auto& th : t) th.join();
  EXPECT_FALSE(barrier.try_wait());
}

TEST(Sync, RwlockSharedAndExclusive) {
  write_pref_guard_t pref(false);
  rwlock_t rw;
  EXPECT_TRUE(rw.try_slock());
  EXPECT_TRUE(rw.try_slock());
  // hold_state counts shared holders; 0 means free and -1 means held exclusively.
  EXPECT_EQ(rw.hold_state(), 2);
  EXPECT_FALSE(rw.try_xlock());
  rw.unlock();
  rw.unlock();
  EXPECT_EQ(rw.hold_state(), 0);
  rw.unlock();  // free: nothing changes
  EXPECT_EQ(rw.hold_state(), 0);
  EXPECT_TRUE(rw.try_xlock());
  EXPECT_EQ(rw.hold_state(), -1);
  EXPECT_FALSE(rw.try_slock());
  EXPECT_FALSE(rw.try_xlock());
  rw.unlock();
  EXPECT_EQ(rw.hold_state(), 0);
}

TEST(Sync, ReaderPreferenceLetsReadersPassAWaitingWriter) {
  write_pref_guard_t pref(false);
  rwlock_t rw;
  rw.slock();
  std::atomic<bool> written(false);
  std::thread writer([&] {
    xlocker_t<rwlock_t> x(rw);
    written = true;
  });
  // Once the writer is counted as waiting, the shared locks below really pass a queued writer.
  wait_until([&] { return rw.waiting_writers() == 1; });
  EXPECT_TRUE(rw.try_slock());
  {
    slocker_t<rwlock_t> s(rw);  // enters at once as well
    // Three holders: the first slock, the try_slock and this scope.
    EXPECT_EQ(rw.hold_state(), 3);
  }
  // One shared holder remains after this, which still keeps the writer out.
  rw.unlock();
  EXPECT_FALSE(written);
  rw.unlock();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(rw.hold_state(), 0);
}

TEST(Sync, WriterPreferenceMakesReadersWaitForAWaitingWriter) {
  write_pref_guard_t pref(true);
  rwlock_t rw;
  rw.slock();
  std::atomic<int> order(0), writer_at(0), reader_at(0);
  std::thread writer([&] {
    rw.xlock();
    // The number is drawn while the lock is held, so it shows the order of entry.
    writer_at = ++order;
    rw.unlock();
  });
  wait_until([&] { return rw.waiting_writers() == 1; });
  // The lock has shared holders alone, but the queued writer turns new readers away.
  EXPECT_FALSE(rw.try_slock());
  std::thread reader([&] {
    rw.slock();
    reader_at = ++order;
    rw.unlock();
  });
  // Both threads must be queued before the unlock, otherwise the order would prove nothing.
  wait_until([&] { return rw.waiting_readers() == 1; });
  rw.unlock();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(reader_at, 2);
  EXPECT_EQ(rw.hold_state(), 0);
}

TEST(Sync, WriterHeldLockBlocksReadersUntilUnlock) {
  write_pref_guard_t pref(false);
  rwlock_t rw;
  rw.xlock();
  std::atomic<int> readers(0);
  std::thread r1([&] {
    slocker_t<rwlock_t> s(rw);
    ++readers;
  });
  std::thread r2([&] {
    slocker_t<rwlock_t> s(rw);
    ++readers;
  });
  // Both readers must be blocked here, so that the single unlock has two to wake.
  wait_until([&] { return rw.waiting_readers() == 2; });
  EXPECT_EQ(readers, 0);
  rw.unlock();  // one broadcast wakes both
  r1.join();
  r2.join();
  EXPECT_EQ(readers, 2);
}

TEST(Sync, LateLocker) {
  mutex_t a, b;
  rwlock_t rw;
  {
    late_locker_t<mutex_t> l;
    EXPECT_FALSE(l.holds());
    l.arm(&a);
    // The try comes from the thread that already holds a, so it also relies on mutex_t not being
    // recursive.
    EXPECT_FALSE(a.try_xlock());
    l.arm(&b);  // releases a first
    EXPECT_TRUE(a.try_xlock());
    a.unlock();
    EXPECT_FALSE(b.try_xlock());
    l.release();
    EXPECT_TRUE(b.try_xlock());
    b.unlock();
    // Armed again, so that the end of the scope has a lock to release.
    l.arm(&b);
  }
  EXPECT_TRUE(b.try_xlock());
  b.unlock();
  {
    late_locker_t<rwlock_t> l(&rw);  // shared
    EXPECT_EQ(rw.hold_state(), 1);
    // A null pointer is allowed and leaves the locker holding nothing.
    late_locker_t<mutex_t> none(static_cast<mutex_t*>(nullptr));
    EXPECT_FALSE(none.holds());
  }
  EXPECT_EQ(rw.hold_state(), 0);
}

TEST(Sync, LockersReleaseWhenAnErrorPassesThrough) {
  mutex_t m;
  try {
    xlocker_t<mutex_t> x(m);
    throw std::runtime_error("boom");
  } catch (std::runtime_error&) {
  }
  // Succeeds because unwinding ran the locker's destructor before the handler was entered.
  EXPECT_TRUE(m.try_xlock());
  m.unlock();
}

}  // namespace sync_test
