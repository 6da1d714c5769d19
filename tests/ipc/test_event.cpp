/*
 * Exercises VxMultiEvent, which hands a code with an optional argument from one thread to others.
 * Set leaves a value for one waiter, Broadcast gives it to the waiters present, and WaitFor
 * accepts just the listed codes. Destroying the event releases whoever is blocked in it. Most
 * tests start their waiters with std::async or guarded threads and first make sure they are
 * blocked, because a value sent earlier would take a different path.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "ipc/vx_event.h"
#include "ipc/vx_exception.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

using namespace vexil::base;

namespace event_test {

// The deadline is a point in time counted from this call, so it is built where the wait begins.
VxDeadline in_ms(int ms) { return VxDeadline(VxTimeout(ms, VxTimeout::kMilliseconds)); }

// Waits (bounded) until `n` threads are blocked in the event.
bool wait_for_waiters(VxMultiEvent& e, int n) {
  // Returns false if the count is not reached within ten seconds, so a waiter that never blocks
  // fails the test instead of hanging it.
  return vx_test::eventually([&] { return e.GetWaiters() >= n; }, std::chrono::seconds(10));
}


TEST(VxMultiEvent, SetIsConsumedByOneWait) {
  vx_test::ipc_log_capture_t log;
  VxMultiEvent e("E");
  e.Set(VxEventValue(0x105, 42));
  VxEventValue v = e.Wait(kDeadlineInfinite);
  EXPECT_EQ(0x105, v.code);
  EXPECT_EQ(42, boost::any_cast<int>(v.argument));
  // The wait above consumed the value, so nothing is left and this one runs into its deadline.
  EXPECT_THROW(e.Wait(in_ms(30)), VxTimedOut);

  e.Set(VxEventValue(1));
  e.Set(VxEventValue(2));
  // One pending value is kept: the second Set replaced the first, so 2 arrives and the next wait
  // finds nothing.
  EXPECT_EQ(2, e.Wait(in_ms(1000)).code);
  EXPECT_THROW(e.Wait(in_ms(10)), VxTimedOut);

  EXPECT_TRUE(log.contains(" DEBUG ", "the 'E' event has been created"));
  EXPECT_TRUE(log.contains(" DEBUG ", "the 'E' event has been set with value = 0x105"));
  EXPECT_TRUE(log.contains(" DEBUG ", "the 'E' event has been received with value=0x105"));
}

TEST(VxMultiEvent, SetWakesABlockedWaiter) {
  VxMultiEvent e("E");
  auto waiter = std::async(std::launch::async, [&] { return e.Wait(in_ms(10000)).code; });
  ASSERT_TRUE(wait_for_waiters(e, 1));
  e.Set(VxEventValue(7));
  EXPECT_EQ(7, waiter.get());
}

TEST(VxMultiEvent, SetReachesTheWaiterThatAcceptsIt) {
  // Two waiters for different codes: a set must reach the one that wants it,
  // whichever of them the system would wake first.
  for (int round = 0; round < 5; ++round) {
    VxMultiEvent e("F");
    auto ten = std::async(std::launch::async, [&] { return e.WaitFor({10}, in_ms(10000)).code; });
    // Starts the waiters in a known order. The one for 10 blocks first, yet the first value sent
    // is meant for the one that came later.
    ASSERT_TRUE(wait_for_waiters(e, 1));
    auto twenty = std::async(std::launch::async, [&] { return e.WaitFor({20}, in_ms(10000)).code; });
    ASSERT_TRUE(wait_for_waiters(e, 2));
    e.Set(VxEventValue(20));
    EXPECT_EQ(20, twenty.get());
    e.Set(VxEventValue(10));
    EXPECT_EQ(10, ten.get());
  }
}

TEST(VxMultiEvent, EverySetReachesAWaiterAmongMany) {
  // Many threads wait for any value while others wait for a code that is
  // never set. Each value, set once the previous one was taken, must be
  // taken by some waiter: a wake-up lost on the way stalls the count.
  VxMultiEvent e("S");
  const int kAny = 6, kValues = 2000;
  std::mutex m;
  std::condition_variable cv;
  int taken = 0;
  std::atomic<bool> done(false);
  const auto stop = [&] {
    // The flag is set before the broadcasts, so a thread woken by code 3 finds it and leaves its
    // loop. There is one broadcast per thread because a thread may be between two waits when one
    // goes out.
    done = true;
    for (int i = 0; i < kAny + 2; ++i) e.Broadcast(VxEventValue(3));
  };
  std::vector<std::unique_ptr<vx_test::guarded_thread_t>> threads;
  for (int i = 0; i < kAny; ++i)
    threads.emplace_back(new vx_test::guarded_thread_t(
        [&] {
          while (!done.load()) {
            const int code = e.Wait(in_ms(60000)).code;
            // These threads accept any code, so they can also take a 9 or the stop code 3.
            // Counting those would spoil the comparison below.
            if (code != 7) continue;
            std::lock_guard<std::mutex> lock(m);
            ++taken;
            cv.notify_all();
          }
        },
        stop));
  for (int i = 0; i < 2; ++i)
    threads.emplace_back(new vx_test::guarded_thread_t(
        [&] {
          while (!done.load()) e.WaitFor({9, 3}, in_ms(60000));
        },
        stop));
  ASSERT_TRUE(wait_for_waiters(e, kAny + 2));
  bool stalled = false;
  for (int i = 1; i <= kValues && !stalled; ++i) {
    e.Set(VxEventValue(i % 50 == 0 ? 9 : 7));  // now and then one for the filtered waiters
    // A 9 may go to either kind of waiter and is not counted, so there is nothing to wait for.
    if (i % 50 == 0) continue;
    std::unique_lock<std::mutex> lock(m);
    // The 7s sent so far are i less the multiples of 50: at i = 120 that is 120 - 2 = 118. Waiting
    // here before the next Set matters, since a new value would overwrite one not yet taken.
    stalled = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return taken == i - i / 50; });
  }
  EXPECT_FALSE(stalled) << "taken " << taken;
  stop();
  for (auto& t : threads) t->join();
}

TEST(VxMultiEvent, BroadcastReachesEveryWaiterOnce) {
  VxMultiEvent e("B");
  std::atomic<int> second_timeouts(0);
  auto body = [&] {
    const int code = e.Wait(in_ms(10000)).code;
    // The same thread waits again at once. A broadcast that stayed behind would be received twice;
    // the timeout shows that it is gone.
    try {
      e.Wait(in_ms(50));
    } catch (const VxTimedOut&) {
      ++second_timeouts;
    }
    return code;
  };
  auto a = std::async(std::launch::async, body);
  auto b = std::async(std::launch::async, body);
  auto c = std::async(std::launch::async, body);
  ASSERT_TRUE(wait_for_waiters(e, 3));
  e.Broadcast(VxEventValue(0x20));
  EXPECT_EQ(0x20, a.get());
  EXPECT_EQ(0x20, b.get());
  EXPECT_EQ(0x20, c.get());
  EXPECT_EQ(3, second_timeouts.load());
}

TEST(VxMultiEvent, BroadcastWinsOverPendingSet) {
  vx_test::ipc_log_capture_t log;
  VxMultiEvent e("M");
  e.Set(VxEventValue(5));
  e.Broadcast(VxEventValue(6));
  EXPECT_EQ(6, e.Wait(in_ms(1000)).code);
  // The broadcast is kept apart from the pending Set: 6 is delivered first and does not overwrite
  // 5, which the next wait receives.
  EXPECT_EQ(5, e.Wait(in_ms(1000)).code);
  EXPECT_THROW(e.Wait(in_ms(10)), VxTimedOut);
  EXPECT_TRUE(log.contains(" DEBUG ", "the 'M' event has been broadcasted with value = 0x6"));
  // The log text has no blank between "broadcast" and the quoted name, and the check depends on
  // that.
  EXPECT_TRUE(log.contains(" DEBUG ", "the broadcast'M' event has been received with value=0x6"));
}

TEST(VxMultiEvent, WaitForFiltersCodes) {
  VxMultiEvent e("F");
  e.Set(VxEventValue(0x105));
  EXPECT_THROW(e.WaitFor({0x106}, in_ms(30)), VxTimedOut);
  // The wait for 0x106 timed out without consuming 0x105, so the value is still pending for a wait
  // that lists it.
  EXPECT_EQ(0x105, e.WaitFor({0x105, 0x106}, in_ms(1000)).code);
}

TEST(VxMultiEvent, TimeoutTextAndPassedDeadline) {
  vx_test::ipc_log_capture_t log;
  VxMultiEvent e("T");
  const VxDeadline d = in_ms(100);
  const auto start = std::chrono::steady_clock::now();
  try {
    e.WaitFor({}, d);
    FAIL();
  } catch (const VxTimedOut& ex) {
    EXPECT_EQ("the 'T' event: timed out (deadline=" + d.ToString() + ")", ex.what());
  }
  // 95 instead of 100 ms leaves room for rounding and for the deadline being made slightly before
  // the start was read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
  bool logged = false;
  // The message goes on with details of the wait, so its beginning is all that is compared.
  for (const std::string& m : log.messages(" DEBUG "))
    logged |= m.rfind("the 'T' event has been timed out (wait for = ", 0) == 0;
  EXPECT_TRUE(logged);

  VxDeadline past(0, 0);
  past.SetNow();
  past -= VxTimeout(5, VxTimeout::kSeconds);
  const auto t0 = std::chrono::steady_clock::now();
  // A deadline five seconds back must fail promptly. The two-second bound below is generous, to
  // allow for a loaded machine.
  EXPECT_THROW(e.Wait(past), VxTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(VxMultiEvent, DestructionReleasesWaiters) {
  vx_test::ipc_log_capture_t log;
  std::unique_ptr<VxMultiEvent> e(new VxMultiEvent("D"));
  auto a = std::async(std::launch::async, [&] { return e->Wait(kDeadlineInfinite).code; });
  auto b = std::async(std::launch::async, [&] { return e->WaitFor({1, 9}, kDeadlineInfinite).code; });
  // Both threads read the pointer e by reference, so they must be inside the event before reset()
  // clears it; a thread that started later would go through a null pointer.
  ASSERT_TRUE(wait_for_waiters(*e, 2));
  e.reset();
  // Destruction hands out code 1. The first waiter takes any code and the second lists 1, so both
  // return it despite their infinite deadlines.
  EXPECT_EQ(1, a.get());
  EXPECT_EQ(1, b.get());
  EXPECT_TRUE(log.contains(" DEBUG ", "the 'D' event was deleting (waiters=2)..."));
  EXPECT_TRUE(log.contains(" DEBUG ", "the 'D' event has been deleted"));
}

TEST(VxMultiEvent, DestructionWithDeadlineWaiterOutsideStopCodes) {
  // A waiter that does not accept code 1 leaves at its deadline and still
  // returns the stop value instead of timing out.
  std::unique_ptr<VxMultiEvent> e(new VxMultiEvent("W"));
  auto a = std::async(std::launch::async, [&] { return e->WaitFor({5}, in_ms(200)).code; });
  ASSERT_TRUE(wait_for_waiters(*e, 1));
  e.reset();
  EXPECT_EQ(1, a.get());
}

TEST(VxMultiEvent, DestructionWithoutWaitersLogsOnlyDeletion) {
  vx_test::ipc_log_capture_t log;
  { VxMultiEvent e("Q"); }
  const auto lines = log.messages(" DEBUG ");
  // Exactly two lines: with no waiters, the "was deleting" message must not appear.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("the 'Q' event has been created", lines[0]);
  EXPECT_EQ("the 'Q' event has been deleted", lines[1]);
}

}  // namespace event_test
