// The maintenance loop's control pipe and its readiness poll.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ipc/vx_control.h"
#include "ipc/vx_exception.h"
#include "ipc/vx_ready.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"

using namespace vexil::ipc;

namespace control_ready_test {

// FIONREAD reports how many bytes are still unread in the pipe without taking them, so the byte
// count can be compared with QueueSize(). If the ioctl fails, n stays -1, which matches no
// expected count.
int pending_bytes(const VxControl& c) {
  int n = -1;
  ::ioctl(c.GetReadHandle(), FIONREAD, &n);
  return n;
}

TEST(VxControl, QueuesOneByteperCodeAndSkipsARepeat) {
  VxControl c("(Test) PoolManager::GControl");
  c.SendCommand(kCtlWakeUp);
  c.SendCommand(kCtlWakeUp);
  // The second wake-up equals the entry queued last and is skipped, so one entry and one byte
  // remain.
  EXPECT_EQ(1u, c.QueueSize());
  EXPECT_EQ(1, pending_bytes(c));
  c.Clear();
  EXPECT_EQ(0, pending_bytes(c));

  c.SendCommand(kCtlWakeUp);
  c.SendCommand(kCtlConnReleased);
  c.SendCommand(kCtlWakeUp);
  // A repeat is judged against the latest entry, not the whole queue: wake-up, released, wake-up
  // keeps all three, and they come back in that order.
  EXPECT_EQ(3u, c.QueueSize());
  EXPECT_EQ(3, pending_bytes(c));
  EXPECT_EQ(kCtlWakeUp, c.ReadCommand());
  EXPECT_EQ(kCtlConnReleased, c.ReadCommand());
  EXPECT_EQ(kCtlWakeUp, c.ReadCommand());
  EXPECT_EQ(0, pending_bytes(c));

  // Reading an empty queue throws instead of blocking on the pipe. The text is compared exactly,
  // spelling included.
  try {
    c.ReadCommand();
    ADD_FAILURE();
  } catch (const vexil::base::VxThreadCanceled& e) {
    EXPECT_STREQ("VxPersistentPoolManager::Maintain terminate by emty queue: thread has been canceled", e.what());
  }
  EXPECT_EQ(0, pending_bytes(c));
  EXPECT_TRUE(::fcntl(c.GetReadHandle(), F_GETFD) & FD_CLOEXEC);
}

TEST(VxControl, ManySendsWithNoReaderReturnAndStopStillFits) {
  VxControl c("(Test) PoolManager::GControl");
  // Two codes alternate because a run of one code would collapse to a single entry and never reach
  // the bound. Nothing reads here, so a send that blocked on a full pipe would hang the test.
  for (int i = 0; i < 100000; ++i) c.SendCommand(i % 2 ? kCtlConnReleased : kCtlConnClosed);
  EXPECT_LE(c.QueueSize(), VxControl::kMaxQueued);
  EXPECT_EQ(static_cast<int>(c.QueueSize()), pending_bytes(c));
  c.SendCommand(kCtlStop);  // the stop is never dropped
  EXPECT_EQ(static_cast<int>(c.QueueSize()), pending_bytes(c));
  c.Clear();
  c.SendCommand(kCtlStop);
  EXPECT_EQ(kCtlStop, c.ReadCommand());
}

// Owns both ends of a socket pair. A test that closes an end itself must set it to -1, or the
// destructor would close that number a second time, when it may already belong to another
// descriptor.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

const boost::posix_time::time_duration kForever = boost::posix_time::pos_infin;

TEST(SelectReady, FirstReadyEntryOnlyIsReported) {
  VxControl c("(Test)");
  Pair p;
  c.SendCommand(kCtlWakeUp);
  // Now both entries are readable, yet the call must answer 0 and leave the second entry's revents
  // at 0.
  ASSERT_EQ(1, ::write(p.fd[1], "x", 1));
  VxWaitList list;
  list.emplace_back(c.GetReadHandle(), POLLIN | POLLHUP);
  list.emplace_back(p.fd[0], POLLIN | POLLHUP);
  EXPECT_EQ(0u, SelectReady(list, kForever));
  EXPECT_EQ(POLLIN, list[0].fd.revents);
  EXPECT_EQ(0, list[1].fd.revents);

  // A peer that closed: that entry's position, with the hang-up in revents.
  c.Clear();
  ::close(p.fd[1]);
  p.fd[1] = -1;
  list[0].fd.revents = 0;
  EXPECT_EQ(1u, SelectReady(list, kForever));
  // The unread "x" is still in the socket, so other bits may be set too; hence a mask and not an
  // exact comparison.
  EXPECT_TRUE(list[1].fd.revents & POLLHUP);

  // Nothing ready: a timeout below one millisecond polls once and returns.
  VxWaitList idle;
  idle.emplace_back(c.GetReadHandle(), POLLIN | POLLHUP);
  EXPECT_EQ(kSelectNone, SelectReady(idle, boost::posix_time::microseconds(999)));
  EXPECT_EQ(kSelectNone, SelectReady(idle, boost::posix_time::milliseconds(5)));

  VxWaitList empty;
  try {
    SelectReady(empty, kForever);
    ADD_FAILURE();
  } catch (const vexil::base::VxParameterError& e) {
    EXPECT_STREQ("::SelectReady: the 'connections for waiting' parameter is invalid", e.what());
  }
}

// Atomic because the handler adds to it on the polling thread while the main thread reads it.
std::atomic<int> g_signals{0};
void on_signal(int) { ++g_signals; }

TEST(SelectReady, RestartsWhenASignalInterrupts) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = &on_signal;  // no SA_RESTART: poll sees EINTR
  ::sigaction(SIGUSR1, &sa, &old);
  VxControl c("(Test)");
  // A start value that is no valid position here, so the final 0 must have come from SelectReady.
  std::atomic<std::size_t> result{12345};
  std::atomic<bool> failed{false};
  std::thread t([&] {
    VxWaitList list;
    list.emplace_back(c.GetReadHandle(), POLLIN | POLLHUP);
    // An exception that left the thread function would end the whole process, so it is turned into
    // a flag.
    try {
      result = SelectReady(list, kForever);
    } catch (...) {
      failed = true;
    }
  });
  // Signal until the handler ran a few times on the polling thread.
  for (int i = 0; g_signals < 3 && i < 2000; ++i) {
    ::pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  c.SendCommand(kCtlWakeUp);
  // The join comes before the old action is restored, so a late SIGUSR1 cannot meet the default
  // action, which ends the process.
  t.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(g_signals.load(), 3);
  EXPECT_FALSE(failed);
  EXPECT_EQ(0u, result.load());
}

}  // namespace control_ready_test
