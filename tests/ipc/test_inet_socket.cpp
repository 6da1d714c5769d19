#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost//filesystem.hpp>

#include "ipc/vx_factory.h"
#include "ipc/vx_inet_socket.h"
#include "tests/support/log_capture.h"

using namespace vexil::base;
using namespace vexil::ipc;

namespace inet_socket_test {

VxTimeout ms(int v) { return VxTimeout(v, VxTimeout::kMilliseconds); }

boost::shared_ptr<VxInetSocket> inet_conn(const std::string& local, const std::string& remote) {
  return boost::dynamic_pointer_cast<VxInetSocket>(VxIpcFactory::Instance().CreateIpc(local, remote));
}

boost::shared_ptr<VxInetSocket> listening(const std::string& spec) {
  auto s = inet_conn(spec, "");
  s->SetServerSide(true);
  s->Create();
  s->Listen(5);
  s->GetLocalSocketAddress();
  return s;
}

unsigned short port_of(const VxIfIPC& s) {
  const std::string t = s.GetLocalAddressText();
  return static_cast<unsigned short>(std::stoi(t.substr(t.rfind(':') + 1)));
}


TEST(VxInetSocketAddress, ParsesSpecs) {
  VxInetSocketAddress a("inet:2193@127.0.0.1");
  ASSERT_TRUE(a.Parse());
  EXPECT_EQ(kIpcDomainInet, a.GetDomain());
  EXPECT_EQ("127.0.0.1", a.GetEndpoint().address().to_string());
  EXPECT_EQ(2193, a.GetEndpoint().port());
  EXPECT_EQ("inet:2193@127.0.0.1", a.GetText());
  EXPECT_EQ("127.0.0.1", a.GetHost());
  EXPECT_EQ(16u, a.GetNativeSize());
  a.RebuildText();
  EXPECT_EQ("inet:127.0.0.1:2193", a.GetText());
}

TEST(VxInetSocketAddress, ParsesServiceNames) {
  if (!::getservbyname("ssh", "tcp")) GTEST_SKIP() << "no \"ssh\" service in this host's services database";
  VxInetSocketAddress s("inet:ssh@127.0.0.1");
  ASSERT_TRUE(s.Parse());
  EXPECT_EQ(22, s.GetEndpoint().port());
}

TEST(VxInetSocketAddress, ParseFailures) {
  vx_test::ipc_log_capture_t log;
  VxInetSocketAddress no_prefix("INET:1@h");
  EXPECT_FALSE(no_prefix.Parse());
  EXPECT_EQ(kIpcDomainNone, no_prefix.GetDomain());
  EXPECT_TRUE(log.contains(" DEBUG ", "InetSocketAddress::Parse(INET:1@h) failed - specifier 'inet:' was not found"));
  EXPECT_TRUE(log.messages(" ERROR ").empty());

  VxInetSocketAddress no_at("inet:2193");
  EXPECT_FALSE(no_at.Parse());
  EXPECT_TRUE(log.contains(" ERROR ", "inet parser (inet:2193) failed - separator '@' was not found"));

  log.clear();
  VxInetSocketAddress no_port("inet:@127.0.0.1");
  EXPECT_FALSE(no_port.Parse());
  const auto errors = log.messages(" ERROR ");
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(0u, errors[0].rfind("can`t resolve port number : ", 0)) << errors[0];
  EXPECT_EQ("inet parser (inet:@127.0.0.1) failed - cannot get port from ", errors[1]);

  log.clear();
  VxInetSocketAddress two_at("inet:1@127.0.0.1@x");
  EXPECT_FALSE(two_at.Parse());
  EXPECT_TRUE(log.contains(" ERROR ", "inet parser (inet:1@127.0.0.1@x) failed - cannot get host from 127.0.0.1@x"));
  EXPECT_EQ(kIpcDomainNone, two_at.GetDomain());

  for (const char* spec : {"inet:1@a b", "inet:1@a\tb"}) {
    VxInetSocketAddress bad(spec);
    try {
      bad.Parse();
      FAIL() << spec;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ("wrong host name '" + std::string(spec + 7) + "'", e.what());
    }
  }
}

TEST(VxInetSocket, ConnectAcceptExchange) {
  vx_test::ipc_log_capture_t log;
  auto server = listening("inet:0@127.0.0.1");
  const unsigned short port = port_of(*server);
  ASSERT_NE(0, port);
  EXPECT_EQ("inet:127.0.0.1:" + std::to_string(port), server->GetLocalAddressText());

  auto client = inet_conn("", "inet:" + std::to_string(port) + "@127.0.0.1");
  ASSERT_TRUE(client->Connect(ms(2000)));
  EXPECT_EQ(0u, client->GetLocalAddressText().rfind("inet:127.0.0.1:", 0));
  EXPECT_TRUE(log.contains(" DEBUG ", "Socket::Connect done for " + client->Describe()));

  VxIfIPCPtr conn = server->Accept(5, ms(2000));
  ASSERT_TRUE(conn);
  EXPECT_EQ(client->GetLocalAddressText(), conn->GetRemoteAddressText());
  EXPECT_EQ(server->GetLocalAddressText(), conn->GetLocalAddressText());
  EXPECT_NE(std::string::npos, conn->Describe().find(", client->inet:127.0.0.1:"));

  const std::string msg = "over tcp";
  client->Send(boost::asio::buffer(msg), ms(2000));
  std::string got(msg.size(), '\0');
  conn->Receive(boost::asio::buffer(&got[0], got.size()), ms(2000));
  EXPECT_EQ(msg, got);

  // A filled-in address text is not a spec any more.
  VxInetSocketAddress again("");
  EXPECT_FALSE(again.SetText(conn->GetRemoteAddressText()));
}

TEST(VxInetSocket, BindConflictAndRefusal) {
  vx_test::ipc_log_capture_t log;
  auto server = listening("inet:0@127.0.0.1");
  const std::string port = std::to_string(port_of(*server));
  auto second = inet_conn("inet:" + port + "@127.0.0.1", "");
  second->SetServerSide(true);
  try {
    second->Create();
    FAIL();
  } catch (const VxSystemError& e) {
    EXPECT_EQ(std::string("InetSocket::Bind: [98] ") + std::strerror(EADDRINUSE), e.what());
  }
  EXPECT_EQ(-1, second->GetHandle());
  bool logged = false;
  for (const std::string& m : log.messages(" ERROR "))
    logged |= m.rfind("inet create connection (fd->", 0) == 0 &&
              m.find(" failed: InetSocket::Bind: [98] ") != std::string::npos;
  EXPECT_TRUE(logged) << log.text();

  // A client with a local TCP address is never bound.
  auto client = inet_conn("inet:" + port + "@127.0.0.1", "inet:" + port + "@127.0.0.1");
  EXPECT_TRUE(client->Create());

  EXPECT_TRUE(server->GetRemoteSocketAddress());
  EXPECT_EQ("", server->GetRemoteAddress()->GetText());
  EXPECT_EQ(kIpcDomainNone, server->GetRemoteAddress()->GetDomain());

  server->Close();
  auto refused = inet_conn("", "inet:" + port + "@127.0.0.1");
  try {
    refused->Connect(ms(2000));
    FAIL();
  } catch (const VxSystemError& e) {
    EXPECT_EQ(std::string("VxSocket::Connect: [111] ") + std::strerror(ECONNREFUSED), e.what());
  }
}

TEST(VxInetSocket, Ipv6EndpointGetsAnIpv6Socket) {
  VxInetSocketAddress probe("inet:0@::1");
  if (!probe.Parse()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(28u, probe.GetNativeSize());
  boost::shared_ptr<VxInetSocket> server;
  try {
    server = listening("inet:0@::1");
  } catch (const VxSystemError&) {
    GTEST_SKIP() << "IPv6 sockets unavailable";
  }
  const std::string port = std::to_string(port_of(*server));
  EXPECT_EQ("inet:[::1]:" + port, server->GetLocalAddressText());
  auto client = inet_conn("", "inet:" + port + "@::1");
  ASSERT_TRUE(client->Connect(ms(2000)));
  VxIfIPCPtr conn = server->Accept(5, ms(2000));
  EXPECT_EQ(0u, conn->GetRemoteAddressText().rfind("inet:[::1]:", 0));
}

}  // namespace inet_socket_test
