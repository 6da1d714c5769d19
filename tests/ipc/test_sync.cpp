/*
 * Runs asio_sync operations to their end through run_op and checks the error code that comes back,
 * then checks the runner whose thread serves them. The RunOp tests that do I/O put their
 * descriptors on the io_service of the factory's shared runner, build an operation object and pass
 * both to run_op with a time limit; an error code that tests false means success. The last Runner
 * test makes a runner of its own, since destroying the shared one would take the io_service away
 * from the other tests.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/asio_sync.h"
#include "ipc/vx_factory.h"
#include "tests/support/log_capture.h"

using namespace vexil::ipc;
namespace asio = boost::asio;
using boost::system::error_code;

namespace sync_test {

// The runner behind this io_service has its own thread, so no test here calls run().
asio::io_service& io() { return VxIpcFactory::Instance().GetRunner()->io_service; }

struct Pair {
  Pair() : a(io()), b(io()) {
    int fds[2];
    // EXPECT and not ASSERT: a fatal gtest check returns from its function and cannot be used in a
    // constructor.
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    a.assign(fds[0]);
    b.assign(fds[1]);
  }
  asio::posix::stream_descriptor a, b;
};

// Equality of error codes compares the category as well as the value.
const error_code kTimedOut(ETIMEDOUT, boost::system::system_category());


TEST(RunOp, ReadWithAndWithoutTimer) {
  Pair p;
  ASSERT_EQ(4, ::write(p.b.native_handle(), "ping", 4));
  char buf[4];
  asio_sync::op_read r1(asio::buffer(buf, 4));
  // pos_infin sets no limit; the bytes are already in the socket, so this cannot hang.
  EXPECT_FALSE(asio_sync::run_op(p.a, r1, boost::posix_time::pos_infin));
  EXPECT_EQ(0, std::memcmp(buf, "ping", 4));

  ASSERT_EQ(4, ::write(p.b.native_handle(), "pong", 4));
  asio_sync::op_read r2(asio::buffer(buf, 4));
  EXPECT_FALSE(asio_sync::run_op(p.a, r2, boost::posix_time::seconds(5)));
  EXPECT_EQ(0, std::memcmp(buf, "pong", 4));
}

TEST(RunOp, SilentPeerTimesOutAndTheReadIsCancelled) {
  Pair p;
  char buf[4] = {0};
  asio_sync::op_read r(asio::buffer(buf, 4));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kTimedOut, asio_sync::run_op(p.a, r, boost::posix_time::milliseconds(100)));
  // The bound sits 5 ms under the timeout, leaving room for small differences between clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));
  // Nothing is left reading: bytes written now stay for the next reader.
  ASSERT_EQ(4, ::write(p.b.native_handle(), "late", 4));
  char again[4];
  asio_sync::op_read r2(asio::buffer(again, 4));
  EXPECT_FALSE(asio_sync::run_op(p.a, r2, boost::posix_time::seconds(5)));
  EXPECT_EQ(0, std::memcmp(again, "late", 4));
  // Had the first read stayed pending, it could have taken "late" in place of r2 and written it
  // here.
  EXPECT_EQ(0, buf[0]);
}

TEST(RunOp, ZeroTimeoutWithoutDataTimesOut) {
  Pair p;
  asio_sync::op_wait_read w;
  EXPECT_EQ(kTimedOut, asio_sync::run_op(p.a, w, boost::posix_time::milliseconds(0)));
}

TEST(RunOp, WaitReadableCompletesOnData) {
  Pair p;
  ASSERT_EQ(1, ::write(p.b.native_handle(), "x", 1));
  asio_sync::op_wait_read w;
  EXPECT_FALSE(asio_sync::run_op(p.a, w, boost::posix_time::seconds(5)));
}

TEST(RunOp, RefusedConnectKeepsItsOwnError) {
  vx_test::temp_dir_t dir;
  const std::string path = dir.file("nobody");
  {
    // A socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    asio::local::stream_protocol::endpoint ep(path);
    // The bind creates the file and close does not remove it, so a connect finds the name but no
    // listener: ECONNREFUSED, not ENOENT.
    ASSERT_EQ(0, ::bind(fd, ep.data(), ep.size()));
    ::close(fd);
  }
  asio::local::stream_protocol::socket s(io());  // opened by the operation itself
  // The extra parentheses keep this line from being parsed as a function declaration.
  asio_sync::op_connect<asio::local::stream_protocol> c((asio::local::stream_protocol::endpoint(path)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(error_code(ECONNREFUSED, boost::system::system_category()),
            asio_sync::run_op(s, c, boost::posix_time::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // the timer was cancelled
  ASSERT_TRUE(s.is_open());
  EXPECT_EQ(FD_CLOEXEC, ::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(RunOp, LargeWriteAndBrokenPipe) {
  Pair p;
  // Far more than a socket normally buffers, so the write can finish just as fast as the reader
  // thread drains the other end.
  std::string big(4 * 1024 * 1024, 'z');
  std::string got(big.size(), '\0');
  std::thread reader([&] {
    std::size_t n = 0;
    while (n < got.size()) {
      // A read may return any part of what is left; n moves on by that much, and end of stream or
      // an error ends the loop.
      const ssize_t r = ::read(p.b.native_handle(), &got[n], got.size() - n);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
    }
  });
  asio_sync::op_write w(asio::buffer(big));
  EXPECT_FALSE(asio_sync::run_op(p.a, w, boost::posix_time::seconds(20)));
  // The join comes before the comparison because the reader is still filling got until then.
  reader.join();
  EXPECT_TRUE(got == big);

  // The peer is gone: EPIPE comes back as an error, no SIGPIPE kills us.
  p.b.close();
  asio_sync::op_write w2(asio::buffer("data", 4));
  EXPECT_EQ(error_code(EPIPE, boost::system::system_category()),
            asio_sync::run_op(p.a, w2, boost::posix_time::pos_infin));
}

TEST(RunOp, Run2FuncStopsOnEmptyFirst) {
  bool second = false;
  // Calling an empty boost::function throws, so the second function must not be reached.
  EXPECT_THROW(asio_sync::detail::run_2_func(boost::function<void()>(), [&] { second = true; }),
               boost::bad_function_call);
  EXPECT_FALSE(second);
  int order = 0;
  // The digits record the order: 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12. The reverse order would
  // give 21.
  asio_sync::detail::run_2_func([&] { order = order * 10 + 1; }, [&] { order = order * 10 + 2; });
  EXPECT_EQ(12, order);
}

TEST(Runner, FactoryIsASingleton) {
  VxIpcFactory& a = VxIpcFactory::Instance();
  VxIpcFactory& b = VxIpcFactory::Instance();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.GetRunner().get(), b.GetRunner().get());
  EXPECT_NE(boost::this_thread::get_id(), a.GetRunner()->thread->get_id());
}

TEST(Runner, DestroyStopsAndJoins) {
  io_service_runner_t* r = io_service_runner_t::create();
  bool ran = false;
  // The handler holds a reference to a local, so destroy must not return while it can still run.
  asio::post(r->io_service, [&] { ran = true; });
  io_service_runner_t::destroy(r);  // returns once the queued handler ran
  EXPECT_TRUE(ran);
  // A null runner must be accepted without a crash.
  io_service_runner_t::destroy(nullptr);
}

}  // namespace sync_test
