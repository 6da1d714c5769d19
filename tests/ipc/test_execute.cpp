// Running requests on sessions: real client and server sessions over a UNIX
// socket, plain sockets standing in for misbehaving peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ipc/vx_exception.h"
#include "ipc/vx_pool_client.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

using namespace vexil::ipc;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

namespace execute_test {

const VxTimeout kLong(10, VxTimeout::kSeconds);

// Sends a number, reads it back plus one; can be told to fail its answer.
class AddClient : public VxClientProtocol {
 public:
  AddClient(std::int32_t id, std::int32_t value) : m_id(id), m_value(value) {}
  VxDdpUnit* CreateUnit() override { return new VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return m_id; }
  bool WriteRequest(VxDdpUnit& u) override { return u.AddInt32(m_value); }
  bool ParseResponse(VxDdpUnit& u) override {
    answer = u.GetInt32();
    connection = u.GetConnection();
    return !fail_parse;
  }
  std::int32_t answer = 0;
  bool fail_parse = false;
  VxIfIPCPtr connection;

 private:
  std::int32_t m_id;
  std::int32_t m_value;
};

class AddServer : public VxServerProtocol {
 public:
  explicit AddServer(std::int32_t id) : m_id(id) {}
  VxDdpUnit* CreateUnit() override { return new VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return m_id; }
  bool BuildResponse(VxDdpUnit& in, VxDdpUnit& out) override { return out.AddInt32(in.GetInt32() + 1); }

 private:
  std::int32_t m_id;
};

struct ServerSide {
  vx_test::temp_dir_t dir{"vx_exec_"};
  std::string path = dir.file("s");
  VxServerSession session{new VxPersistentServerPoolManager(&VxIpcFactory::Instance())};
  ServerSide() { session.Open("local:" + path, ConnSettings()); }
  // One Execute on a worker thread: "true", "false" or the error's text.
  std::future<std::string> Serve(VxServerProtocol* protocol = nullptr, VxDeadline deadline = VxDeadline(kLong)) {
    return std::async(std::launch::async, [this, protocol, deadline] {
      try {
        return std::string(session.Execute(protocol, deadline) ? "true" : "false");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  }
};

// A plain UNIX stream socket connected to the server.
struct RawClient {
  int fd = -1;
  explicit RawClient(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  void Write(const std::string& bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size())); }
  // Everything up to the peer's end of stream.
  std::string ReadAll() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, n);
    return out;
  }
};

std::string be32(std::uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::unique_ptr<VxClientSession> client_of(const std::string& path, std::int64_t idle = 30) {
  std::unique_ptr<VxClientSession> c(CreateClientSession());
  ConnSettings cs;
  cs.idle = idle;
  c->Open("local:" + path, cs);
  return c;
}

bool wait_for_log(const vx_test::ipc_log_capture_t& log, const std::string& part) {
  return vx_test::eventually([&] { return log.text().find(part) != std::string::npos; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(5));
}


TEST(VxSessionExecute, RoundTripWithAndWithoutCommandId) {
  ServerSide server;
  AddServer reg(0x2011);
  ASSERT_TRUE(server.session.Register(&reg));
  std::unique_ptr<VxClientSession> client = client_of(server.path);

  for (int i = 0; i < 2; ++i) {
    std::future<std::string> served = server.Serve();
    AddClient add(0x2011, 41 + i);
    EXPECT_TRUE(client->Execute(&add, VxDeadline(kLong)));
    EXPECT_EQ(42 + i, add.answer);
    EXPECT_EQ("true", served.get());
  }

  // Id 0: nothing precedes the body and the server reads no id.
  AddServer bare(0);
  std::future<std::string> served = server.Serve(&bare);
  AddClient add(0, 7);
  EXPECT_TRUE(client->Execute(&add, 10));
  EXPECT_EQ(8, add.answer);
  EXPECT_EQ("true", served.get());

  // A raw peer sees exactly the id then the body.
  RawClient raw(server.path);
  std::future<std::string> again = server.Serve();
  raw.Write(be32(0x2011) + be32(99));
  char buf[4];
  ASSERT_EQ(4, ::read(raw.fd, buf, 4));
  EXPECT_EQ(be32(100), std::string(buf, 4));
  EXPECT_EQ("true", again.get());
}

TEST(VxSessionExecute, ServerRefusals) {
  vx_test::ipc_log_capture_t log;
  ServerSide server;

  // Nothing registered and no protocol given: refused before any connection.
  EXPECT_EQ("server: supported protocols were not been defined", server.Serve().get());
  EXPECT_TRUE(log.contains(" ERROR ", "server: supported protocols were not been defined"));

  AddServer reg(0x2011);
  ASSERT_TRUE(server.session.Register(&reg));

  // An unknown id: logged, thrown, and the connection closed unanswered.
  {
    RawClient raw(server.path);
    std::future<std::string> served = server.Serve();
    raw.Write(be32(0x1234));
    EXPECT_EQ("server: unsupported protocol ID -> 4660", served.get());
    EXPECT_EQ("", raw.ReadAll());
    EXPECT_TRUE(log.contains(" ERROR ", "server: unsupported protocol ID ->4660"));
    EXPECT_NE(std::string::npos, log.text().find("error for address(es) [local:" + server.path + "]: server: unsupported"));
  }

  // A given protocol and another id on the wire.
  {
    RawClient raw(server.path);
    std::future<std::string> served = server.Serve(&reg);
    raw.Write(be32(7));
    EXPECT_EQ("server: wrong protocol ID (rcv=7, sup=8209)", served.get());
    EXPECT_TRUE(log.contains(" ERROR ", "server: wrong protocol ID (received=7, supported=8209)"));
    EXPECT_EQ("", raw.ReadAll());
  }

  // A client gone after half an id: false, quietly, and closed.
  {
    log.clear();
    std::future<std::string> served;
    {
      RawClient raw(server.path);
      served = server.Serve();
      raw.Write(std::string("\0\0", 2));
      // Close only once a worker holds the connection; before that the pool
      // itself drops a closed connection.
      ASSERT_TRUE(wait_for_log(log, "VxServerSession::_Execute: deadline"));
    }
    EXPECT_EQ("false", served.get());
    bool seen = false;
    for (const std::string& m : log.messages(" ERROR "))
      seen = seen || m.rfind("error in receiving client information: ", 0) == 0;
    EXPECT_TRUE(seen) << log.text();
    EXPECT_EQ(std::string::npos, log.text().find("error for address(es) ["));
  }

  // The server goes on answering.
  std::unique_ptr<VxClientSession> client = client_of(server.path);
  std::future<std::string> served = server.Serve();
  AddClient add(0x2011, 1);
  EXPECT_TRUE(client->Execute(&add, VxDeadline(kLong)));
  EXPECT_EQ("true", served.get());
}

TEST(VxSessionExecute, ClientPolicy) {
  vx_test::ipc_log_capture_t log;
  ServerSide server;
  AddServer reg(0x2011);
  ASSERT_TRUE(server.session.Register(&reg));
  std::unique_ptr<VxClientSession> client = client_of(server.path, 600);

  EXPECT_EQ("ClientSession::process: the 'theProto' parameter is invalid",
            vx_test::error_of([&] { client->Execute(nullptr, VxDeadline(kLong)); }));

  // A failing ParseResponse: false and "protocol error over"; the session
  // stays usable.
  {
    std::future<std::string> served = server.Serve();
    AddClient add(0x2011, 1);
    add.fail_parse = true;
    vexil::base::VxTime before(0, 0);
    before.SetNow();
    EXPECT_FALSE(client->Execute(&add, VxDeadline(kLong)));
    vexil::base::VxTime after(0, 0);
    after.SetNow();
    EXPECT_EQ("true", served.get());
    // The connection's idle expiry was still renewed: idle seconds from now.
    ASSERT_TRUE(add.connection);
    const vexil::base::VxTime expiry = add.connection->GetExpiry();
    ASSERT_FALSE(expiry.IsUndefined());
    before += VxTimeout(600, VxTimeout::kSeconds);
    after += VxTimeout(600, VxTimeout::kSeconds);
    EXPECT_TRUE(expiry >= before);
    EXPECT_TRUE(expiry <= after);
    bool seen = false;
    for (const std::string& m : log.messages(" ERROR ")) seen = seen || m.rfind("protocol error over ", 0) == 0;
    EXPECT_TRUE(seen) << log.text();
  }

  // A deadline already passed times out at once instead of meaning "no limit".
  {
    VxDeadline passed(0, 0);
    passed.SetNow();
    passed -= VxTimeout(5, VxTimeout::kSeconds);
    AddClient add(0x2011, 1);
    std::string text = "<no time-out>";
    try {
      client->Execute(&add, passed);
    } catch (const vexil::base::VxTimedOut& e) {
      text = e.what();
    }
    EXPECT_NE("<no time-out>", text);
  }

  // After Close every request is refused before the state is consulted.
  EXPECT_TRUE(client->Close());
  AddClient add(0x2011, 1);
  EXPECT_EQ("RefCounter: thread has been canceled",
            vx_test::error_of([&] { client->Execute(&add, VxDeadline(kLong)); }));
}

TEST(VxSessionExecute, ServerTimeoutAndSuspendedSession) {
  ServerSide server;
  AddServer reg(0x2011);
  ASSERT_TRUE(server.session.Register(&reg));

  // The server's own execute timeout replaces the caller's deadline: a
  // silent client costs at most that timeout.
  server.session.SetTimeout(VxTimeout(200, VxTimeout::kMilliseconds));
  {
    RawClient raw(server.path);
    std::future<std::string> served = server.Serve(nullptr, VxDeadline(VxTimeout(60, VxTimeout::kSeconds)));
    raw.Write(be32(0x2011));
    ASSERT_EQ(std::future_status::ready, served.wait_for(std::chrono::seconds(20)));
    const std::string text = served.get();
    EXPECT_NE("true", text);
    EXPECT_NE("false", text);
  }
  server.session.SetTimeout(vexil::base::kTimeoutInfinite);

  // A request on a suspended client session runs once it is resumed.
  std::unique_ptr<VxClientSession> client = client_of(server.path);
  ASSERT_TRUE(client->Suspend());
  std::future<std::string> served = server.Serve();
  AddClient add(0x2011, 5);
  std::future<bool> ran = std::async(std::launch::async, [&] { return client->Execute(&add, VxDeadline(kLong)); });
  EXPECT_EQ(std::future_status::timeout, ran.wait_for(std::chrono::milliseconds(100)));
  ASSERT_TRUE(client->Resume());
  EXPECT_TRUE(ran.get());
  EXPECT_EQ(6, add.answer);
  EXPECT_EQ("true", served.get());
}

}  // namespace execute_test
