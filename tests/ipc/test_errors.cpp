/*
 * Fixes the exact texts of the error classes and their catch relations, then the behaviour of the
 * connection base class. Errors are built directly and their what() is compared, since the wording
 * is part of what is checked. The connection tests use a stub that does no I/O and an address
 * class that merely holds text, so flags, descriptions and expiry can be set up without sockets.
 * The expiry test also replaces the process's clock for its duration.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "ipc/vx_exception.h"
#include "ipc/vx_ipc.h"
#include "ipc/vx_time.h"

using namespace vexil::base;
using namespace vexil::ipc;

TEST(VxErrors, ComposedTexts) {
  EXPECT_STREQ("X: the 'p' parameter is invalid", VxParameterError("X", "p").what());
  // An empty value is still a value and prints as ''; the form with two arguments leaves that part
  // out.
  EXPECT_STREQ("X: the 'p' parameter contains invalid value ''", VxParameterError("X", "p", "").what());
  EXPECT_STREQ("DdpUnit::Push: the 'connection' parameter contains invalid value 'null'",
               VxParameterError("DdpUnit::Push", "connection", "null").what());
  EXPECT_STREQ("AddFile: AddInt32", VxException("AddFile: AddInt32").what());
  EXPECT_STREQ("thread has been canceled", VxThreadCanceled().what());
  EXPECT_STREQ("P: thread has been canceled", VxThreadCanceled("P").what());
  EXPECT_STREQ("session has been closed: thread has been canceled", VxSessionClosed().what());
  // This class puts no separator after its prefix, so the caller supplies the trailing blank.
  // VxThreadCanceled, two lines up, adds ": " by itself.
  EXPECT_STREQ("S::x session has been deleted: thread has been canceled", VxSessionDestroyed("S::x ").what());
  EXPECT_STREQ("function should be recalled", VxNeedRecall().what());
}

TEST(VxErrors, SystemErrorKeepsNumber) {
  const VxSystemError e("AddFile(/x)", ENOENT);
  EXPECT_EQ(std::string("AddFile(/x): [2] ") + std::strerror(ENOENT), e.what());
  EXPECT_EQ(ENOENT, e.GetErrno());
  const VxSystemError n("X", -5);
  // Only the start is compared, because what strerror says about an unknown number differs between
  // platforms. rfind with position 0 is a "starts with" check.
  EXPECT_EQ(0, std::string(n.what()).rfind("X: [-5] ", 0));
  EXPECT_EQ(-5, n.GetErrno());
}

TEST(VxErrors, TimedOutForms) {
  EXPECT_STREQ("a waiting of W: timed out (timeout= 5 s)",
               VxTimedOut("W", VxTimeout(5, VxTimeout::kSeconds)).what());
  // A deadline prints as a point in time and a timeout as a length, and the deadline form has no
  // "a waiting of" in front.
  const VxDeadline d(1700000000, 0);
  EXPECT_EQ("W: timed out (deadline=" + d.ToString() + ")", VxTimedOut("W", d).what());
  EXPECT_STREQ("a waiting of W: timed out (timeout=00:00:01.500000)",
               VxTimedOut("W", boost::posix_time::milliseconds(1500)).what());
  EXPECT_STREQ("a waiting of W: timed out (timeout=+infinity)",
               VxTimedOut("W", boost::posix_time::time_duration(boost::posix_time::pos_infin)).what());
}

TEST(VxErrors, CatchRelations) {
  bool caught = false;
  try {
    // A handler for VxThreadCanceled must also catch the session errors, so code that handles
    // cancellation needs no extra clause for them.
    throw VxSessionDestroyed("P ");
  } catch (const VxThreadCanceled&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  try {
    throw VxIpcErrorClosedByPeer(nullptr, "a", "b");
  } catch (const VxIpcErrorClosed& e) {
    EXPECT_STREQ("ab", e.what());
  }
  // A closed error is not a closed-by-peer error.
  caught = false;
  // Two nested blocks show that the error passes the closed-by-peer handler and reaches the outer
  // one. The relation goes one way: closed-by-peer is a closed error, not the reverse.
  try {
    try {
      throw VxIpcErrorClosed(nullptr, "a", "b");
    } catch (const VxIpcErrorClosedByPeer&) {
      FAIL();
    }
  } catch (const VxException& e) {
    caught = true;
    EXPECT_STREQ("ab", e.what());
  }
  EXPECT_TRUE(caught);
}

namespace errors_test {
// The smallest VxIPC that can be created: its operations do nothing and report success or an empty
// pointer. The public handle is what GetHandle returns, so a test picks the descriptor that
// Describe prints; -1 shows as "invalid".
class FakeConn : public VxIPC {
 public:
  FakeConn() : VxIPC(io_service_runner_ptr()) {}
  bool Create() override { return true; }
  bool Connect(const VxTimeout&) override { return true; }
  void Listen(std::uint32_t) override {}
  VxIfIPCPtr Accept(std::uint32_t, const VxTimeout&) override { return VxIfIPCPtr(); }
  void Send(const boost::asio::const_buffer&, const VxTimeout&) override {}
  void Receive(const boost::asio::mutable_buffer&, const VxTimeout&) override {}
  bool SendFile(const std::string&, std::uint64_t, std::uint64_t, const VxTimeout&) override { return true; }
  void Close() override {}
  std::int32_t GetHandle() const override { return handle; }
  VxIfIPCPtr Clone() const override { return VxIfIPCPtr(); }
  std::int32_t handle = -1;
};

TEST(VxErrors, IpcErrorEmbedsDescription) {
  FakeConn c;
  c.handle = 7;
  const VxIpcErrorClosed e(&c, "Socket::WaitReadable for ", "- closed");
  EXPECT_STREQ("Socket::WaitReadable for connection (fd->7)- closed", e.what());
  // The same text must come out through the standard base class, since callers may catch
  // std::logic_error. No address was set, so the description holds the descriptor alone.
  const std::logic_error& le = e;
  EXPECT_STREQ("Socket::WaitReadable for connection (fd->7)- closed", le.what());
}

// The connection base: flags, description and idle expiry.
TEST(VxIPCBase, FreshConnection) {
  FakeConn c;
  EXPECT_FALSE(c.IsOpen());
  EXPECT_FALSE(c.IsServerSide());
  EXPECT_FALSE(c.IsListening());
  EXPECT_FALSE(c.IsPermanent());
  EXPECT_TRUE(c.IsClientSide());
  EXPECT_TRUE(c.GetExpiry().IsUndefined());
  EXPECT_EQ("connection (fd->invalid)", c.Describe());
}

// Carries any text as an address. The overrides that would parse or query a socket just report
// success, so the text given to the constructor stays as it is.
class TextAddress : public VxIpcAddress {
 public:
  explicit TextAddress(const std::string& t) : VxIpcAddress(t, kIpcDomainUnix) {}
  bool Parse() override { return true; }
  bool RebuildText() override { return true; }
  std::size_t GetNativeSize() const override { return 0; }
  VxIpcAddress* Clone() const override { return new TextAddress(m_text); }
  bool GetLocalSocketAddress(int) override { return true; }
  bool GetRemoteSocketAddress(int) override { return true; }
  bool SetNative(const void*, std::size_t) override { return true; }
};

TEST(VxIPCBase, Describe) {
  FakeConn c;
  c.SetLocalAddress(VxIpcAddressPtr(new TextAddress("")));
  c.SetRemoteAddress(VxIpcAddressPtr(new TextAddress("")));
  // An address that is set but empty prints as "*". The other end is called "server" because this
  // connection is on the client side.
  EXPECT_EQ("connection (fd->invalid, local->*, server->*)", c.Describe());
  c.handle = 9;
  c.SetLocalAddress(VxIpcAddressPtr(new TextAddress("local:/L")));
  c.SetRemoteAddress(VxIpcAddressPtr(new TextAddress("local:/R")));
  c.SetServerSide(true);
  // With the server side set, the same remote address is labelled "client".
  EXPECT_EQ("connection (fd->9, local->local:/L, client->local:/R)", c.Describe());
  c.SetListening(true);
  c.SetRemoteAddress(VxIpcAddressPtr());
  EXPECT_EQ("a listening connection (fd->9, local->local:/L)", c.Describe());
  // Asked for directly, a missing address gives "*", whereas Describe above leaves the whole part
  // out.
  EXPECT_EQ("*", c.AddressToString(VxIpcAddressPtr()));
}

// The expiry counts from the clock's reading; a fixed clock makes it exact
// however long the test takes.
std::int64_t expiry_clock_usec = 250000;
void expiry_clock(std::int64_t& sec, std::int64_t& usec) {
  sec = 1700000000;
  usec = expiry_clock_usec;
}

// Puts the fixed clock in place and gives back the previous one however the test ends, so later
// tests do not run on a frozen time.
struct expiry_clock_guard_t {
  expiry_clock_guard_t() : prev(SetVxClock(&expiry_clock)) {}
  ~expiry_clock_guard_t() { SetVxClock(prev); }
  VxClockFn prev;
};

TEST(VxIPCBase, RenewExpiry) {
  expiry_clock_guard_t clock;
  FakeConn c;
  VxTime before(0, 0);
  // SetNow reads the replaced clock too, which is why the difference below is exactly 30000 ms.
  before.SetNow();
  c.RenewExpiry(30);
  EXPECT_EQ(1700000030, c.GetExpiry().AsTimespec().tv_sec);
  EXPECT_EQ(250000000, c.GetExpiry().AsTimespec().tv_nsec);
  EXPECT_EQ(30000, c.GetExpiry().Difference(before).AsUnit(VxTimeout::kMilliseconds));
  // A negative idle time removes the expiry set before.
  c.RenewExpiry(-1);
  EXPECT_TRUE(c.GetExpiry().IsUndefined());
  // Renewed from the current reading, capped at four hours.
  expiry_clock_usec = 750000;
  c.RenewExpiry(20000);
  // 20000 seconds exceed the cap of 4 * 3600 = 14400, so the expiry is 1700014400. The
  // microseconds 750000 become 750000000 nanoseconds.
  EXPECT_EQ(1700000000 + 4 * 3600, c.GetExpiry().AsTimespec().tv_sec);
  EXPECT_EQ(750000000, c.GetExpiry().AsTimespec().tv_nsec);
  // The guard restores the clock function but not this variable, so it is reset by hand.
  expiry_clock_usec = 250000;

  FakeConn p;
  p.SetPermanent();
  p.RenewExpiry(30);
  // A permanent connection ignores the 30 seconds and never gets an expiry.
  EXPECT_TRUE(p.GetExpiry().IsUndefined());
  EXPECT_TRUE(p.IsPermanent());
}

}  // namespace errors_test
