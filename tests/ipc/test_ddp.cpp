/*
 * Checks how VxDdpUnit turns values into bytes and back. Add calls collect encoded fields in the
 * unit's buffer, Push, Flush and the file calls move bytes to the connection, and Get calls read
 * from that connection under the unit's deadline. The tests start with the buffer alone, go on to
 * a unit with no connection, and then exchange bytes with a Python process or a raw client over a
 * UNIX socket. The raw client plays the sender of bad lengths, which a unit would not produce by
 * itself.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// Exported by the address sanitizer's runtime.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "ipc/vx_factory.h"
#include "ipc/vx_pdu.h"
#include "ipc/vx_unix_socket.h"
#include "tests/ipc/unix_link.h"
#include "tests/support/log_capture.h"

using namespace vexil::base;
using namespace vexil::ipc;

namespace ddp_test {

VxTimeout ms(int v) { return VxTimeout(v, VxTimeout::kMilliseconds); }

// A listening UNIX socket with one raw client connected to it.
struct Link : ipc_link_test::unix_link_t {
  // Expects one send to take all the bytes, which suits the short messages used here; the large
  // list below needs its own loop. The function returns void because ASSERT_EQ returns without a
  // value.
  void raw_send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(client->GetHandle(), bytes.data(), bytes.size(), 0));
  }
};

// Builds a length or count as it stands on the wire, highest byte first: 2 becomes 00 00 00 02.
std::string be32(std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}


TEST(VxDdpUnit, EncodingInTheBuffer) {
  VxDdpUnit u;
  u.AddInt32(1);
  u.AddString("ab");
  // Four bytes for the number 1, four for the length 2, then the text: ten bytes. The size is
  // passed explicitly because the literal contains zero bytes and would otherwise end at the first
  // one.
  EXPECT_EQ(std::string("\0\0\0\1\0\0\0\2ab", 10), u.GetData());
  u.Clear();
  u.AddBool(true);
  u.AddInt64(-2);
  u.AddVector({});
  // A bool takes four bytes like an int32, -2 takes eight in two's complement, and an empty list
  // is just its zero count: 4 + 8 + 4 = 16.
  EXPECT_EQ(std::string("\0\0\0\1\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE\0\0\0\0", 16), u.GetData());
  VxDdpUnit other;
  other.AddBuffer("xyz", 3);
  u.Clear();
  // AddUnit and AddBuffer append bytes as they are, with no length in front.
  u.AddUnit(other);
  EXPECT_EQ("xyz", u.GetData());
}

TEST(VxDdpUnit, WithoutConnection) {
  VxDdpUnit u;
  u.AddInt32(5);
  // The texts also fix which check comes first and which name is reported: a null buffer is
  // refused before the missing connection is noticed, and GetBool reports the name GetInt32.
  const struct {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { u.Push(); }, "DdpUnit::Push: the 'connection' parameter contains invalid value 'null'"},
      {[&] { u.GetInt32(); }, "DdpUnit::GetInt32: the 'connection' parameter contains invalid value 'null'"},
      {[&] { u.GetBool(); }, "DdpUnit::GetInt32: the 'connection' parameter contains invalid value 'null'"},
      {[&] { u.GetInt64(); }, "DdpUnit::GetInt64: the 'connection' parameter contains invalid value 'null'"},
      {[&] { u.GetString(); }, "DdpUnit::GetString: the 'connection' parameter contains invalid value 'null'"},
      {[&] {
         std::vector<std::string> v;
         u.GetVector(v);
       },
       "DdpUnit::GetVector: the 'connection' parameter contains invalid value 'null'"},
      {[&] { u.GetBuffer(nullptr, 16); }, "DdpUnit::GetBuffer(16): the 'buffer' parameter is invalid"},
      {[&] {
         char b[3];
         u.GetBuffer(b, 3);
       },
       "DdpUnit::GetBuffer(3): the 'connection' parameter contains invalid value 'null'"},
      {[&] { u.GetRemoteAddressAsString(); },
       "DdpUnit::GetRemoteAddressAsString: the 'connection' parameter contains invalid value 'null'"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const VxParameterError& e) {
      EXPECT_STREQ(c.text, e.what());
    }
  }
  EXPECT_EQ(4u, u.GetData().size());  // a failed push keeps the bytes
}

TEST(VxDdpUnit, ByteExactWithIndependentPeer) {
  vx_test::temp_dir_t dir;
  const std::string file = dir.file("data.bin"), empty = dir.file("empty");
  {
    std::ofstream f(file, std::ios::binary);
    // The low byte of i * 7 runs through all 256 values, zero and newline included, so a transfer
    // that treated the file as text would show. At i = 37 it wraps: 259 becomes 3.
    for (int i = 0; i < 5000; ++i) f.put(static_cast<char>(i * 7));
  }
  { std::ofstream(empty).flush(); }
  auto server = boost::dynamic_pointer_cast<VxUnixSocket>(VxIpcFactory::Instance().CreateIpc("local:" + dir.file("s"), ""));
  server->SetServerSide(true);
  server->Create();
  // The socket listens before the peer is started, so the peer finds it in place whenever it
  // connects.
  server->Listen(5);

  const std::string cmd = std::string("python3 ") + VEXIL_TEST_SOURCE_DIR + "/ipc/ddp_peer.py " + dir.file("s") + " " +
                          file + " " + empty;
  FILE* peer = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(peer);
  VxIfIPCPtr conn = server->Accept(5, ms(20000));
  ASSERT_TRUE(conn);

  VxDdpUnit req;
  req.SetConnection(conn);
  req.SetDeadline(VxDeadline(ms(20000)));
  req.AddInt32(1);
  req.AddString("ab");
  req.AddBool(true);
  req.AddInt64(-2);
  req.AddVector({"x", "yz"});
  req.AddVector({});
  req.AddFile(file, false);
  EXPECT_TRUE(req.GetData().empty());  // the file went out with what was buffered
  req.AddFile(file, true);
  req.AddStringFromFile(file);
  req.AddFile(empty, false);
  req.AddStringFromFile(empty);
  req.AddString("");
  req.AddBuffer(std::string("raw"));
  req.AddInt32(-7);
  // Four different bytes, so a wrong byte order cannot go unnoticed.
  req.AddInt32(0x0A0B0C0D);
  // Sends the fields still in the buffer; without it the peer would wait for bytes that never
  // leave this process.
  req.Flush();
  EXPECT_TRUE(req.GetData().empty());

  VxDdpUnit resp;
  resp.SetConnection(conn);
  resp.SetDeadline(VxDeadline(ms(20000)));
  EXPECT_EQ(-7, resp.GetInt32());
  EXPECT_EQ(0x0102030405060708LL, resp.GetInt64());
  EXPECT_TRUE(resp.GetBool());
  EXPECT_EQ("h\xC3\xA9llo", resp.GetString());
  EXPECT_EQ("", resp.GetString());
  // The old entry must be gone after the call: GetVector replaces the contents and does not
  // append. The second call, with a count of zero, must empty the list again.
  std::vector<std::string> list = {"stale"};
  resp.GetVector(list);
  EXPECT_EQ((std::vector<std::string>{"a", "bc"}), list);
  resp.GetVector(list);
  EXPECT_TRUE(list.empty());
  std::string raw(16, '\0');
  resp.GetBuffer(raw);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i, raw[i]);
  EXPECT_EQ(-2, resp.GetInt64());
  // pclose waits until the peer exits, so the connection is closed first; a peer still reading
  // then sees the end of the stream.
  conn->Close();

  // The value from pclose is a wait status, and the exit code in it has a meaning only after
  // WIFEXITED holds.
  const int status = ::pclose(peer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the peer saw other bytes than it expected";
}

TEST(VxDdpUnit, ListTotalIsBounded) {
  // Each item is within the limit of one string, the list together is not.
  Link link;
  VxDdpUnit u;
  u.SetConnection(link.conn);
  // Generous: 33 MiB under the sanitizers on a loaded machine.
  u.SetDeadline(VxDeadline(ms(180000)));
  // 33 MiB is 34603008 bytes, and two of them make 69206016, the number in the expected text. So
  // the check works on the running total, not on the second item's own length.
  const std::uint32_t item = 33u * 1024 * 1024;
  // The bytes are far more than a socket buffer usually holds, so they must be sent while
  // GetVector reads; on one thread the send could not finish.
  std::thread writer([&] {
    const std::string body(item, 'x');
    std::string bytes = be32(2) + be32(item) + body + be32(item) + body;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int fd = link.client->GetHandle();
      // Once the read side has been shut down a send fails; MSG_NOSIGNAL makes that an error which
      // ends the loop, where SIGPIPE would end the process.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // Waits up to a second for room in the socket, then tries again whatever poll returned.
        pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
      } else {
        break;
      }
    }
  });
  std::vector<std::string> v;
  try {
    u.GetVector(v);
    ADD_FAILURE() << "a list above the limit was accepted";
  } catch (const VxParameterError& e) {
    EXPECT_STREQ("DdpUnit::GetVector: the 'length' parameter contains invalid value '69206016'", e.what());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // The writer ends when nobody reads any more, whatever made the read end.
  ::shutdown(link.conn->GetHandle(), SHUT_RDWR);
  writer.join();
}

TEST(VxDdpUnit, HostileLengthsAreRefusedWithoutAllocating) {
  Link link;
  VxDdpUnit u;
  u.SetConnection(link.conn);
  u.SetDeadline(VxDeadline(ms(5000)));

  link.raw_send(be32(0xFFFFFFFF));
  try {
    u.GetString();
    FAIL();
  } catch (const VxParameterError& e) {
    EXPECT_STREQ("DdpUnit::GetString: the 'length' parameter contains invalid value '4294967295'", e.what());
  }
  // The refused GetString took its four length bytes and nothing more, so the same connection can
  // be used and these bytes are read as the list's count.
  link.raw_send(be32(0xFFFFFFFF));
  std::vector<std::string> v;
  try {
    u.GetVector(v);
    FAIL();
  } catch (const VxParameterError& e) {
    EXPECT_STREQ("DdpUnit::GetVector: the 'count' parameter contains invalid value '4294967295'", e.what());
  }

  // A length within bounds but with few bytes behind it: memory follows the
  // bytes that arrive, not the announcement.
  link.raw_send(be32(60u * 1024 * 1024) + "only ten b");
#if defined(__SANITIZE_ADDRESS__)
  // The baseline is taken after the bytes were sent. 60 MiB are announced and ten bytes arrive, so
  // growth below 1 MiB shows that no buffer of the announced size is still held.
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
#endif
  // The remaining bytes never come, so a short deadline ends the read. A timeout, not a parameter
  // error, also shows that 60 MiB passed the length check.
  u.SetDeadline(VxDeadline(ms(200)));
  EXPECT_THROW(u.GetString(), VxTimedOut);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(__sanitizer_get_current_allocated_bytes(), before + 1024 * 1024);
#endif
}

TEST(VxDdpUnit, PushEmptyAndPassedDeadline) {
  Link link;
  VxDdpUnit u;
  u.SetConnection(link.conn);
  EXPECT_TRUE(u.Push());  // zero bytes

  VxDeadline past(0, 0);
  past.SetNow();
  past -= VxTimeout(1, VxTimeout::kSeconds);
  u.SetDeadline(past);
  try {
    u.GetInt32();
    FAIL();
  } catch (const VxTimedOut& e) {
    // The deadline lies one second back, and the time left is reported as 0 ms, not as a negative
    // number.
    EXPECT_STREQ("a waiting of VxSocket::Receive: timed out (timeout=0 ms)", e.what());
  }
}

TEST(VxDdpUnit, FileErrors) {
  Link link;
  vx_test::ipc_log_capture_t log;
  VxDdpUnit u;
  u.SetConnection(link.conn);
  const std::string missing = link.dir.file("missing");
  EXPECT_TRUE(u.AddFile(missing, true));
  // With true a missing file is accepted: the buffer holds the path with its four-byte length, and
  // four more bytes.
  EXPECT_EQ(4 + missing.size() + 4, u.GetData().size());
  u.Clear();
  try {
    u.AddFile(missing, false);
    FAIL();
  } catch (const VxSystemError& e) {
    EXPECT_EQ("AddFile(" + missing + "): [2] " + std::strerror(ENOENT), e.what());
  }
  EXPECT_TRUE(log.contains(" ERROR ", "AddFile(" + missing + " 0) - failed to stat file: " + std::strerror(ENOENT)));
  EXPECT_EQ(4 + missing.size(), u.GetData().size());  // the path stays buffered
  try {
    u.AddStringFromFile(missing);
    FAIL();
  } catch (const VxSystemError& e) {
    EXPECT_EQ("AddStringFromFile(" + missing + "): [2] " + std::strerror(ENOENT), e.what());
  }
  EXPECT_TRUE(log.contains(" ERROR ", "AddStringFromFile(" + missing + ") - failed to stat file: " + std::strerror(ENOENT)));

  // PushFile reports a range outside the file.
  { std::ofstream(link.dir.file("f")) << "12345"; }
  // Drops the paths left behind by the failed calls, so they cannot go out ahead of the file data.
  u.Clear();
  // Offset 3 plus 5 bytes would end at 8 in a file of 5 bytes, so the call returns false. The next
  // one takes 3 bytes from offset 1, "234". The client then reads exactly these first, so the
  // refused call sent nothing.
  EXPECT_FALSE(u.PushFile(link.dir.file("f"), 3, 5));
  EXPECT_TRUE(u.PushFile(link.dir.file("f"), 1, 3));
  std::string got(3, '\0');
  link.client->Receive(boost::asio::buffer(&got[0], 3), ms(2000));
  EXPECT_EQ("234", got);
  VxDdpUnit named;
  named.SetConnection(link.conn);
  EXPECT_EQ("local:" + link.dir.file("s"), named.GetLocalAddressAsString());
}

}  // namespace ddp_test
