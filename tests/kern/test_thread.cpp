/*
 * Runs real threads through their life: start, body, completion, join, and then restart or reset.
 * Bodies report back through atomics and events, and the tests wait on a running event or a state
 * bit before acting on a thread that must still be busy. Misuse is checked through error_text,
 * which turns the thrown error into a string with its class name. Log checks rely on the capture
 * being in place before the thread is made, and find a thread's lines by its sequence id or name.
 */
#include "kern/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <string>

#include "tests/support/log_capture.h"
#include "kern/exceptions.h"
#include "kern/timestamp.h"

namespace thread_test {

std::string seq(const thread_t& t) { return std::to_string(t.get_seq_id()); }

// Returns "no error" when f does not throw, so a missing refusal shows up as a plain text
// mismatch. The class name may be null, and a null cannot be used to build a string.
template <class F>
std::string error_text(F f) {
  try {
    f();
  } catch (d_exception_t_shell_t& e) {
    return std::string(e.class_name() ? e.class_name() : "?") + ": " + e.what();
  }
  return "no error";
}

// Stops when asked: run() waits for its stop request.
class stoppable_t : public thread_t {
 public:
  // The stop event resets itself: the wait in run takes the signal, so the same object can be
  // started again.
  stoppable_t() : thread_t("stoppable"), stop_(false, false) {}
  void run() override {
    running.signal();
    stop_.wait(timegap_t::infinite());
  }
  // Runs in the thread that asks for the stop, so it just counts and signals. The event keeps the
  // signal even if run has not reached its wait yet.
  void safe_stop() override {
    ++stop_requests;
    stop_.signal();
  }
  event_t running{false, false};
  std::atomic<int> stop_requests{0};

 private:
  event_t stop_;
};

class counted_t : public if_root_t {
 public:
  // The counter belongs to the test and must outlive the object, whose destructor adds one to it.
  explicit counted_t(std::atomic<int>* gone) : gone_(gone) {}
  ~counted_t() override { ++*gone_; }

 private:
  std::atomic<int>* gone_;
};


TEST(Thread, RunsItsBodyAndLogsItsLife) {
  // Must come before the thread, because the constructor already logs the creation line.
  vx_test::root_capture_t cap;
  std::atomic<int> runs(0);
  std::string seen_name;
  thread_t t("worker", thread_t::scope_system, [&] {
    ++runs;
    seen_name = kern_n::runnable_t::self_name();
    if_logger_t::Log->info("inside");
  });
  EXPECT_STREQ(t.kind_tag(), "thr");
  t.start();
  // Nothing holds the body back, so it may have returned by now; the active bit has to stay set
  // until join.
  EXPECT_EQ(t.get_state() & thread_t::st_active, static_cast<d_uint32_t>(thread_t::st_active));
  EXPECT_TRUE(t.join());
  EXPECT_EQ(t.get_state(), 0u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen_name, "worker");
  EXPECT_EQ(t.get_pid(), getpid());
  EXPECT_GE(cap.find("Thread [worker] created with sequence id " + seq(t)), 0);
  // find gives the line's index, or a negative number when there is none, so the comparisons below
  // check presence as well as order.
  int started = cap.find("Thread with sequence id " + seq(t) + " started");
  int inside = cap.find("inside");
  int completed = cap.find("Thread with sequence id " + seq(t) + " completed");
  ASSERT_GE(started, 0);
  EXPECT_LT(started, inside);
  EXPECT_LT(inside, completed);
  // Lines of the thread carry its name in the header.
  EXPECT_NE(cap.lines()[inside].find(" worker "), std::string::npos) << cap.lines()[inside];
}

TEST(Thread, StartingAnActiveThreadIsRefused) {
  // running tells that the body has begun, release lets it end; between the two the thread is
  // certain to be active.
  event_t release(false, false), running(false, false);
  std::atomic<int> runs(0);
  thread_t t("busy", thread_t::scope_system, [&] {
    ++runs;
    running.signal();
    release.wait(timegap_t::infinite());
  });
  t.start();
  running.wait(timegap_t::infinite());
  EXPECT_EQ(error_text([&] { t.start(); }),
            "BUG_exception_shell_t: unable to start thread [busy] because of it was started already");
  EXPECT_EQ(error_text([&] { t.init("x", thread_t::scope_system, boost::function<void()>()); }),
            "BUG_exception_shell_t: attempt to reinit thread in active state");
  // The refused init has not changed the name.
  EXPECT_EQ(t.get_name(), "busy");
  // Without this signal the join below would wait for ever.
  release.signal();
  EXPECT_TRUE(t.join());
  EXPECT_EQ(runs, 1);
}

TEST(Thread, ErrorsOfTheBodyAreLoggedAndTheRunStillFinishes) {
  vx_test::root_capture_t cap;
  // The four bodies throw a library error, a standard error, bad_alloc, which gets a text of its
  // own, and an int, which carries no text and is reported as "general error".
  struct {
    std::function<void()> body;
    const char* reason;
  } cases[] = {
      {[] { KERN_THROW(io_error_exception_shell_t, "cannot read \"%s\"", "f"); }, "cannot read \"f\""},
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw std::bad_alloc(); }, "no enough memory"},
      {[] { throw 42; }, "general error"},
  };
  for (auto& c : cases) {
    cap.clear();
    thread_t t("thrower", thread_t::scope_system, c.body);
    t.start();
    // join gives true although the body threw: the error is caught and logged inside the run,
    // which then ends normally.
    EXPECT_TRUE(t.join()) << c.reason;
    // The report is one log call per line, so another thread's line may come
    // between them: look at the thread's own lines, in their order.
    std::vector<std::string> lines;
    for (const std::string& line : cap.lines())
      if (line.find("] thrower ") != std::string::npos) lines.push_back(line);
    auto index_of = [&lines](const std::string& what) {
      for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(what) != std::string::npos) return static_cast<int>(i);
      return -1;
    };
    int err = index_of("Thread with sequence id " + seq(t) + " execution has been aborted because of ");
    // A hard stop, because err is used as an index below and -1 would read outside the vector.
    ASSERT_GE(err, 0) << c.reason;
    // The report puts the reason on a line of its own.
    ASSERT_GT(lines.size(), static_cast<size_t>(err + 1));
    EXPECT_NE(lines[err].find(" ERR "), std::string::npos) << lines[err];
    // The reason is indented by two spaces on the line after the error.
    EXPECT_NE(lines[err + 1].find(std::string("  ") + c.reason), std::string::npos) << lines[err + 1];
    EXPECT_GT(index_of("Thread with sequence id " + seq(t) + " completed"), err);
  }
}

TEST(Thread, StopAndJoinOfAnIdleThread) {
  thread_t t("idle");
  // stop tolerates an idle thread, whereas join below throws for one.
  t.stop();  // never started: nothing to do
  EXPECT_EQ(t.get_state(), 0u);
  EXPECT_EQ(error_text([&] { t.join(); }), "BUG_exception_shell_t: attemt to join with non-active thread");
}

TEST(Thread, SecondJoinIsRefused) {
  event_t release(false, false);
  thread_t t("joined", thread_t::scope_system, [&] { release.wait(timegap_t::infinite()); });
  t.start();
  std::atomic<bool> first_result(false);
  // The first join blocks in a helper thread until release is signalled. Waiting for
  // st_join_pending makes sure that the second join meets one in progress.
  std::thread joiner([&] { first_result = t.join(); });
  while (!(t.get_state() & thread_t::st_join_pending)) std::this_thread::yield();
  EXPECT_EQ(error_text([&] { t.join(); }), "BUG_exception_shell_t: concurrent join thread request");
  release.signal();
  joiner.join();
  EXPECT_TRUE(first_result);
}

TEST(Thread, RestartKeepsTheSequenceId) {
  std::atomic<int> runs(0);
  thread_t t("again", thread_t::scope_system, [&] { ++runs; });
  // Taken before the first start, for comparison after two runs and a new init.
  d_uint32_t id = t.get_seq_id();
  t.start();
  EXPECT_TRUE(t.join());
  t.start();
  EXPECT_TRUE(t.join());
  // On an idle thread init may replace name, scope and body. The total is 1 + 1 + 10 = 12.
  t.init("renamed", thread_t::scope_process, [&] { runs += 10; });
  t.start();  // process scope is taken as system scope here
  EXPECT_TRUE(t.join());
  EXPECT_EQ(runs, 12);
  EXPECT_EQ(t.get_seq_id(), id);
  EXPECT_EQ(t.get_name(), "renamed");
}

TEST(Thread, ResetKeepsTheNameAndDropsTheBody) {
  std::atomic<int> runs(0);
  thread_t t("keeper", thread_t::scope_process, [&] { ++runs; });
  t.reset();
  EXPECT_EQ(t.get_name(), "keeper");
  // The scope falls back to system, although the thread was made with process scope.
  EXPECT_EQ(t.get_scope(), thread_t::scope_system);
  t.start();
  // A thread without a body still runs and finishes normally.
  EXPECT_TRUE(t.join());
  EXPECT_EQ(runs, 0);
}

TEST(Thread, StopRequestsThenJoins) {
  stoppable_t t;
  t.start();
  // Makes sure that the stop request meets a thread already in run.
  t.running.wait(timegap_t::infinite());
  t.stop();
  EXPECT_EQ(t.stop_requests, 1);
  // stop calls safe_stop and then joins, so the state is clear when it returns.
  EXPECT_EQ(t.get_state(), 0u);
  // The interface's reset stops silently.
  t.start();
  t.running.wait(timegap_t::infinite());
  // The qualified name bypasses virtual dispatch and picks the interface's own reset, not the one
  // of thread_t that drops name or body settings.
  static_cast<if_active_t&>(t).if_active_t::reset();
  EXPECT_EQ(t.stop_requests, 2);
}

TEST(Thread, ExitEndsTheThreadWithoutFinishingItsRun) {
  std::atomic<bool> after(false);
  thread_t t("leaver", thread_t::scope_system, [&] {
    try {
      // exit unwinds the thread's stack, and that unwinding passes through catch-all handlers; one
      // that swallowed it would end the process.
      thread_t::exit(nullptr);
    } catch (...) {
      // A catch-all must let the thread's unwinding through.
      throw;
    }
    after = true;
  });
  t.start();
  // false tells that the thread ended without completing its run, unlike a body that threw an
  // error.
  EXPECT_FALSE(t.join());
  EXPECT_FALSE(after);
}

TEST(Thread, ValuesOfTheThreadAreDroppedAtItsEnd) {
  std::atomic<int> gone(0);
  thread_t t("values", thread_t::scope_system,
             [&] { kern_n::runnable_t::set_tls_value("v", new counted_t(&gone)); });
  t.start();
  EXPECT_TRUE(t.join());
  // The object is gone by the time join returns, and destroyed exactly once.
  EXPECT_EQ(gone, 1);
}

TEST(Thread, StackSizeIsBounded) {
  // The platform's size is kept between 262144 and 524288: 0 and 65536 are raised, 8 MB is
  // lowered, and 300000 passes unchanged.
  struct {
    size_t platform, expect;
  } cases[] = {{0, 262144}, {65536, 262144}, {262144, 262144}, {300000, 300000},
               {524288, 524288}, {8u << 20, 524288}};
  for (auto& c : cases) EXPECT_EQ(thread_t::choose_stack_size(c.platform), c.expect) << c.platform;
}

TEST(Thread, RunningListShowsThreads) {
  event_t release(false, false), running(false, false);
  thread_t t("listed", thread_t::scope_system, [&] {
    running.signal();
    release.wait(timegap_t::infinite());
  });
  t.start();
  // The thread must be running, and be held there by release, while the list is taken.
  running.wait(timegap_t::infinite());
  std::vector<std::string> lines;
  kern_n::runnable_t::running_list(lines);
  char prefix[32];
  // A list line starts with the kind tag and the process id, padded with zeros to six digits.
  snprintf(prefix, sizeof(prefix), "thr#%06d/", static_cast<int>(getpid()));
  // The size test in the loop comes first, since taking 7 from a shorter length would wrap round
  // and make substr throw.
  bool found = false;
  for (auto& l : lines)
    if (l.compare(0, strlen(prefix), prefix) == 0 && l.size() > 6 && l.substr(l.size() - 7) == " listed") found = true;
  EXPECT_TRUE(found);
  release.signal();
  t.join();
}

TEST(Thread, SleepWaitsForTheInterval) {
  timestamp_t before;
  thread_t::sleep(timegap_t::from_ticks(2000000));  // 20 ms
  // Just the lower bound is checked, because a busy system may wake the thread later.
  EXPECT_GE((timestamp_t() - before).ticks(), 2000000);
}

}  // namespace thread_test
