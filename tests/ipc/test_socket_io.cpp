// Send and Receive run on the caller's thread: bytes already there, stalls
// at the deadline, a Close from another thread, and large transfers that
// move in many partial system calls.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/vx_factory.h"
#include "ipc/vx_pdu.h"
#include "ipc/vx_unix_socket.h"
#include <boost/asio/buffer.hpp>

#include "tests/ipc/unix_link.h"
#include "tests/support/support.h"

using namespace vexil::base;
using namespace vexil::ipc;

namespace sockio_test {

VxTimeout ms(int v) { return VxTimeout(v, VxTimeout::kMilliseconds); }

// A connected pair over a UNIX socket: `client` and the accepted `conn`.
struct Pair : ipc_link_test::unix_link_t {
  Pair() : unix_link_t("vx_ipc_") {}
};

// Blocks until the descriptor has bytes to read (an event, not a sleep).
void wait_readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 5000));
}

// The system call a thread is in, from /proc: lets a test act once the
// thread really waits instead of guessing with a sleep. -1 when running.
long current_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (const std::exception&) {
    return -1;
  }
}

bool wait_until_in_ppoll(pid_t tid) {
  return vx_test::eventually([tid] { return current_syscall(tid) == SYS_ppoll; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(0));
}

}  // namespace sockio_test

using sockio_test::ms;

TEST(VxSocketIo, ZeroTimeoutUsesWhatIsThereAndNeverWaits) {
  sockio_test::Pair p;
  // Room in the socket: a send with no time at all succeeds.
  p.client->Send(boost::asio::buffer(std::string("abcd")), ms(0));
  sockio_test::wait_readable(p.conn->GetHandle());
  char buf[4];
  p.conn->Receive(boost::asio::buffer(buf, 4), ms(0));
  EXPECT_EQ("abcd", std::string(buf, 4));
  EXPECT_TRUE(p.conn->IsOpen());

  // Nothing there: one attempt, then timed out, and the connection is done.
  try {
    p.conn->Receive(boost::asio::buffer(buf, 4), ms(0));
    FAIL();
  } catch (const VxTimedOut& e) {
    EXPECT_STREQ("a waiting of VxSocket::Receive: timed out (timeout=0 ms)", e.what());
  }
  EXPECT_FALSE(p.conn->IsOpen());
}

TEST(VxSocketIo, HalfAUnitThenSilenceTimesOutAtTheDeadline) {
  sockio_test::Pair p;
  // Command, a string announced as 64 bytes, and only 10 of them.
  VxDdpUnit half;
  half.SetConnection(p.client);
  half.AddInt32(7);
  half.AddInt32(64);
  half.AddBuffer(std::string(10, 'h'));
  ASSERT_TRUE(half.Flush());

  VxDdpUnit in;
  in.SetConnection(p.conn);
  in.SetDeadline(VxDeadline(ms(150)));
  EXPECT_EQ(7, in.GetInt32());
  EXPECT_THROW(in.GetString(), VxTimedOut);
  EXPECT_FALSE(p.conn->IsOpen());
}

TEST(VxSocketIo, CloseFromAnotherThreadEndsAWaitingCall) {
  enum Op { kReceive, kSend, kWait };
  struct Case {
    const char* name;
    Op op;
    int timeout_ms;  // -1: no limit
    const char* place;
  };
  const Case cases[] = {
      {"receive without limit", kReceive, -1, "VxSocket::Receive"},
      {"receive with a deadline", kReceive, 60000, "VxSocket::Receive"},
      {"send into a full socket", kSend, -1, "VxSocket::Send"},
      {"wait for readability", kWait, 60000, "VxSocket::WaitReadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockio_test::Pair p;
    if (c.op == kSend) {
      const int small = 4096;
      boost::dynamic_pointer_cast<VxSocket>(p.conn)->SetOption(SO_SNDBUF, small);
      boost::dynamic_pointer_cast<VxSocket>(p.client)->SetOption(SO_RCVBUF, small);
    }
    const VxTimeout timeout = c.timeout_ms < 0 ? VxTimeout() : ms(c.timeout_ms);
    std::promise<pid_t> tid;
    std::promise<std::exception_ptr> outcome;
    std::thread caller([&] {
      tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      try {
        if (c.op == kSend) {
          const std::string big(4 * 1024 * 1024, 'b');
          p.conn->Send(boost::asio::buffer(big), timeout);
        } else if (c.op == kReceive) {
          char buf[8];
          p.conn->Receive(boost::asio::buffer(buf, sizeof buf), timeout);
        } else {
          boost::dynamic_pointer_cast<VxSocket>(p.conn)->WaitReadable(timeout);
        }
        outcome.set_value(nullptr);
      } catch (...) {
        outcome.set_value(std::current_exception());
      }
    });
    EXPECT_TRUE(sockio_test::wait_until_in_ppoll(tid.get_future().get()));
    const int old_fd = p.conn->GetHandle();
    p.conn->Close();
    // Close returned: the caller has left the descriptor, and its call ends
    // with no help from a deadline.
    std::future<std::exception_ptr> done = outcome.get_future();
    caller.join();
    try {
      std::exception_ptr e = done.get();
      ASSERT_TRUE(e);
      std::rethrow_exception(e);
    } catch (const VxSystemError& e) {
      EXPECT_EQ(ECANCELED, e.GetErrno());
      EXPECT_EQ(c.place, std::string(e.what()).substr(0, std::strlen(c.place)));
    }
    EXPECT_FALSE(p.conn->IsOpen());
    EXPECT_EQ(-1, p.conn->GetHandle());
    EXPECT_EQ(-1, ::fcntl(old_fd, F_GETFD));  // really closed, and not before
  }
}

TEST(VxSocketIo, SixtyFourMebibytesBothWaysThroughSmallBuffers) {
  sockio_test::Pair p;
  const int small = 8192;
  for (const VxIfIPCPtr& s : {VxIfIPCPtr(p.client), p.conn}) {
    auto sock = boost::dynamic_pointer_cast<VxSocket>(s);
    sock->SetOption(SO_SNDBUF, small);
    sock->SetOption(SO_RCVBUF, small);
  }
  std::string payload(VxDdpUnit::kMaxStringLength, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) ^ (i >> 13));

  std::exception_ptr echo_failure;
  std::thread echo([&] {
    try {
      VxDdpUnit in, out;
      in.SetConnection(p.conn);
      out.SetConnection(p.conn);
      in.SetDeadline(VxDeadline(ms(120000)));
      out.SetDeadline(VxDeadline(ms(120000)));
      out.AddString(in.GetString());
      out.Flush();
    } catch (...) {
      echo_failure = std::current_exception();
    }
  });
  VxDdpUnit req, resp;
  req.SetConnection(p.client);
  resp.SetConnection(p.client);
  req.SetDeadline(VxDeadline(ms(120000)));
  resp.SetDeadline(VxDeadline(ms(120000)));
  req.AddString(payload);
  req.Flush();
  const std::string back = resp.GetString();
  echo.join();
  EXPECT_FALSE(echo_failure);
  EXPECT_EQ(payload.size(), back.size());
  EXPECT_TRUE(back == payload);
  EXPECT_TRUE(p.client->IsOpen());
  EXPECT_TRUE(p.conn->IsOpen());
}

// A receive takes what the socket holds, beyond what its caller asked for;
// those bytes must reach the next callers in order, count as readable input
// and go with the connection when it is closed.
TEST(VxSocketIo, BytesReadAheadBelongToTheNextReceives) {
  sockio_test::Pair p;
  auto conn = boost::dynamic_pointer_cast<VxSocket>(p.conn);
  // Two units and the start of a raw field, in one send.
  VxDdpUnit two;
  two.SetConnection(p.client);
  two.AddInt32(1);
  two.AddString("first");
  two.AddInt32(2);
  two.AddBuffer("ab", 2);
  ASSERT_TRUE(two.Flush());
  sockio_test::wait_readable(conn->GetHandle());

  VxDdpUnit in;
  in.SetConnection(p.conn);
  in.SetDeadline(VxDeadline(ms(5000)));
  EXPECT_EQ(1, in.GetInt32());
  EXPECT_EQ("first", in.GetString());
  EXPECT_EQ(6u, conn->BufferedInput());

  // The socket itself is empty now, yet the connection has input.
  struct pollfd pfd = {conn->GetHandle(), POLLIN, 0};
  EXPECT_EQ(0, ::poll(&pfd, 1, 0));
  EXPECT_NO_THROW(conn->WaitReadable(ms(0)));

  EXPECT_EQ(2, in.GetInt32());
  // A field split between what was read ahead and what comes later.
  std::thread late([&] { p.client->Send(boost::asio::buffer(std::string("cd")), ms(5000)); });
  char field[4];
  p.conn->Receive(boost::asio::buffer(field, 4), ms(5000));
  late.join();
  EXPECT_EQ("abcd", std::string(field, 4));
  EXPECT_EQ(0u, conn->BufferedInput());
  EXPECT_THROW(conn->WaitReadable(ms(0)), VxTimedOut);
  EXPECT_TRUE(p.conn->IsOpen());
}

TEST(VxSocketIo, CloseDropsBytesReadAhead) {
  sockio_test::Pair p;
  p.client->Send(boost::asio::buffer(std::string("0123456789")), ms(5000));
  sockio_test::wait_readable(p.conn->GetHandle());
  char first[2];
  p.conn->Receive(boost::asio::buffer(first, 2), ms(5000));
  ASSERT_EQ(8u, p.conn->BufferedInput());

  p.conn->Close();
  EXPECT_EQ(0u, p.conn->BufferedInput());
  char rest[8];
  try {
    p.conn->Receive(boost::asio::buffer(rest, 8), ms(0));
    FAIL() << "a closed connection served old bytes";
  } catch (const VxSystemError& e) {
    EXPECT_EQ(EBADF, e.GetErrno());
  }
  EXPECT_THROW(boost::dynamic_pointer_cast<VxSocket>(p.conn)->WaitReadable(ms(0)), VxIpcErrorClosed);
}
