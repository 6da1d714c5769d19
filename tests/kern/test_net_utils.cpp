// Socket helpers: non-blocking mode, TCP_NODELAY, ports of socket addresses
// and the bounded waits, on real loopback sockets.
#include "kern/net_utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kern/exceptions.h"
#include "tests/support/log_capture.h"

namespace net_utils_test {

using root_guard_t = vx_test::root_logger_guard_t;
using written_lines_logger_t = vx_test::capture_logger_t;

// A listening TCP socket on 127.0.0.1 and its address.
struct listener_t {
  // The port stays 0 from the memset, so the kernel picks a free one and parallel test runs do not
  // collide.
  listener_t() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(fd, 4));
    // Writes the chosen port back into addr, which clients then use to connect.
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
  }
  ~listener_t() { close_now(); }
  // Setting fd to -1 lets a test close early: the destructor then does nothing, where a second
  // close could hit an unrelated descriptor that had been given the same number.
  void close_now() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
  sockaddr_in addr;
};

// The connect completes through the listener's backlog, so it returns before anyone calls accept.
// The caller owns the descriptor and has to close it.
int connected_client(const sockaddr_in& to) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(0, ::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  return c;
}

TEST(NetUtils, NonBlockingModeAndItsFailure) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  EXPECT_TRUE(net_n::set_nonblock(fds[0], "[Test]"));
  EXPECT_TRUE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  ::close(fds[0]);
  ::close(fds[1]);

  written_lines_logger_t log{LL_INFO};
  log.set_level(LL_DEBUG3);
  root_guard_t g(&log);
  // Nothing is opened after the close, so the number is still unused and the call fails with
  // EBADF.
  const int closed = fds[0];
  // Cleared first, so that the value found afterwards must come from the call under test.
  errno = 0;
  // A null prefix silences the log line but keeps the false result and errno.
  EXPECT_FALSE(net_n::set_nonblock(closed, nullptr));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(log.lines().empty());

  EXPECT_FALSE(net_n::set_nonblock(closed, "[Test]"));
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(log.lines().size(), 1u);
  char expected[64];
  // The descriptor is padded to four digits: 7 is logged as "#0007".
  std::snprintf(expected, sizeof expected, "[Test] Cannot set socket #%04u in non-blocking mode",
                static_cast<unsigned>(closed));
  EXPECT_NE(log.lines()[0].find(expected), std::string::npos) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find(" because of Bad file descriptor (errno=9)"), std::string::npos);
}

TEST(NetUtils, NoDelayFailureIsCaughtAsAnHttpError) {
  listener_t l;
  int c = connected_client(l.addr);
  EXPECT_NO_THROW(net_n::set_nodelay(c));
  ::close(c);

  int p[2];
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
  try {
    // A pipe is not a socket, so setting a TCP option on it must fail.
    net_n::set_nodelay(p[0]);
    ADD_FAILURE() << "no error on a pipe";
  } catch (const http_exception_shell_t& e) {
    // Position 0 means the message starts with this text; the system's reason follows it and is
    // not compared.
    EXPECT_EQ(std::string(e.what()).find("unable to set TCP_NODELAY socket option because of "), 0u)
        << e.what();
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST(NetUtils, PortOfSocketAddresses) {
  sockaddr_in v4;
  std::memset(&v4, 0, sizeof v4);
  v4.sin_family = AF_INET;
  // The port is written as raw bytes in network order, without htons: 0x0891 is 8 * 256 + 145 =
  // 2193.
  std::memcpy(&v4.sin_port, "\x08\x91", 2);
  EXPECT_EQ(net_n::get_port(v4), 2193);

  sockaddr_in6 v6;
  std::memset(&v6, 0, sizeof v6);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  // An IPv6 address is passed through the IPv4 type, so get_port has to go by the family field and
  // not by the static type.
  EXPECT_EQ(net_n::get_port(reinterpret_cast<const sockaddr_in&>(v6)), 443);

  sockaddr_in unx;
  std::memset(&unx, 0, sizeof unx);
  // AF_UNIX has the value 1 on Linux, which is the #1 in the expected message.
  unx.sin_family = AF_UNIX;
  try {
    net_n::get_port(unx);
    ADD_FAILURE() << "no error";
  } catch (const network_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "cannot extract port number because of unknown address family #1");
  }
}

TEST(NetUtils, WaitsAnswerByEventsAndTime) {
  listener_t l;
  int c = connected_client(l.addr);
  int s = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);

  errno = 0;
  // A wait of zero seconds checks once and returns; as the client has sent nothing yet, the answer
  // is a timeout.
  EXPECT_FALSE(net_n::wait_readable(s, timegap_t(0, timegap_t::second)));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(net_n::wait_writable(s, timegap_t(0, timegap_t::second)));
  EXPECT_TRUE(net_n::wait_connected(c, timegap_t(1, timegap_t::second)));

  ASSERT_EQ(1, ::write(c, "x", 1));
  // The byte has already been written, so even the endless wait comes back.
  EXPECT_TRUE(net_n::wait_readable(s, timegap_t::infinite()));

  // The peer hangs up: still writable (the write reports the error).
  ::close(c);
  EXPECT_TRUE(net_n::wait_writable(s, timegap_t(1, timegap_t::second)));
  ::close(s);

  // A closed descriptor never looks ready.
  errno = 0;
  // s still holds the old number after the close, and the wait must fail with EBADF instead of
  // using up its second.
  EXPECT_FALSE(net_n::wait_readable(s, timegap_t(1, timegap_t::second)));
  EXPECT_EQ(errno, EBADF);
}

TEST(NetUtils, RefusedConnectIsNotConnected) {
  listener_t l;
  const sockaddr_in to = l.addr;
  l.close_now();  // nothing listens on the port any more
  // Non-blocking, so that connect returns with EINPROGRESS and the outcome is left for
  // wait_connected to find.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int rc = ::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A loopback connect can be refused inside the call itself; then there is no pending connection
  // to wait for and the test is skipped.
  if (rc != 0 && errno == ECONNREFUSED) {
    ::close(c);
    GTEST_SKIP() << "the kernel refused at once";
  }
  ASSERT_EQ(errno, EINPROGRESS);
  errno = 0;
  EXPECT_FALSE(net_n::wait_connected(c, timegap_t(5, timegap_t::second)));
  // The refused connection is reported as ECONNRESET, not as ECONNREFUSED.
  EXPECT_EQ(errno, ECONNRESET);
  ::close(c);
}

}  // namespace net_utils_test
