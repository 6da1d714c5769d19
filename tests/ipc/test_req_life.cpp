// StartApp, StopApp and ReloadComp: one-way requests between the library's
// sessions and byte for byte against the Python peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/vx_exception.h"
#include "ipc/vx_pool_client.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "tests/ipc/request_test_util.h"

using namespace vexil::ipc;
using namespace vexil::postd;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

namespace req_life_test {

const VxTimeout kLong(10, VxTimeout::kSeconds);

using LifePeer = ipc_request_test::ddp_peer_t;

struct LifeServer : ipc_request_test::server_t {
  LifeServer() : server_t("vx_life_") {}
};

std::unique_ptr<VxClientSession> life_client(const std::string& path) {
  std::unique_ptr<VxClientSession> c(CreateClientSession());
  // An idle limit of 0 would close the connection at once, possibly before
  // the server has read a one-way request from it.
  ConnSettings cs;
  cs.idle = 30;
  c->Open("local:" + path, cs);
  return c;
}

std::list<int> g_reloaded;
bool record_reload(const std::list<int>& ids) {
  g_reloaded = ids;
  return !ids.empty() && ids.front() != 13;
}


TEST(VxLifeRequests, RoundTripBetweenSessions) {
  LifeServer server;
  std::shared_ptr<VxStartAppServer::args_t> started;
  std::shared_ptr<VxStopAppServer::args_t> stopped;
  VxStartAppServer start([&](const VxStartAppServer::args_t& a) { started = std::make_shared<VxStartAppServer::args_t>(a); });
  VxStopAppServer stop([&](const VxStopAppServer::args_t& a) { stopped = std::make_shared<VxStopAppServer::args_t>(a); });
  VxReloadCompServer reload(&record_reload);
  ASSERT_TRUE(server.session.Register(&start));
  ASSERT_TRUE(server.session.Register(&stop));
  ASSERT_TRUE(server.session.Register(&reload));
  // One connection per one-way request, each kept open until the server
  // has read it: nothing answers, so the client cannot tell when that is.
  std::vector<std::unique_ptr<VxClientSession>> keep;
  std::unique_ptr<VxClientSession> client = life_client(server.path);

  std::future<std::string> served = server.Serve();
  VxStartAppClient sa("AGENT", 321, "", "");
  EXPECT_TRUE(client->Execute(&sa, VxDeadline(kLong)));
  EXPECT_EQ("true", served.get());
  ASSERT_TRUE(started);
  EXPECT_EQ(0u, started->get<0>().rfind("local:", 0));  // the peer first
  EXPECT_EQ("AGENT", started->get<1>());
  EXPECT_EQ(321, started->get<2>());
  EXPECT_EQ("", started->get<3>());
  EXPECT_EQ("", started->get<4>());
  EXPECT_GE(started->get<5>(), 0);

  keep.push_back(std::move(client));
  client = life_client(server.path);
  served = server.Serve();
  VxStopAppClient so("scanner", -5);
  EXPECT_TRUE(client->Execute(&so, VxDeadline(kLong)));
  EXPECT_EQ("true", served.get());
  ASSERT_TRUE(stopped);
  EXPECT_EQ("scanner", stopped->get<1>());
  EXPECT_EQ(-5, stopped->get<2>());
  EXPECT_GE(stopped->get<3>(), 0);

  keep.push_back(std::move(client));
  client = life_client(server.path);
  served = server.Serve();
  VxReloadCompClient rc(std::list<int>{3, 7});
  EXPECT_TRUE(client->Execute(&rc, VxDeadline(kLong)));
  EXPECT_EQ("true", served.get());
  EXPECT_EQ((std::list<int>{3, 7}), g_reloaded);

  // A handler's false is a failed exchange on the server.
  keep.push_back(std::move(client));
  client = life_client(server.path);
  served = server.Serve();
  VxReloadCompClient refused(std::list<int>{13});
  EXPECT_TRUE(client->Execute(&refused, VxDeadline(kLong)));
  EXPECT_EQ("false", served.get());
}

TEST(VxLifeRequests, WireBytes) {
  vx_test::temp_dir_t dir("vx_life_");
  struct Case {
    std::function<VxClientProtocol*()> make;
    int length;
    const char* bytes;
  } cases[] = {
      {[] { return new VxReloadCompClient(std::list<int>{3, 7}); }, 16, "00002008000000020000000300000007"},
      {[] { return new VxReloadCompClient(std::list<int>()); }, 8, "0000200800000000"},
      {[] { return new VxStartAppClient("A", 2, "u", ""); }, 22, "00002009" "0000000141" "00000002" "0000000175" "00000000"},
      {[] { return new VxStopAppClient("", 9); }, 12, "0000200a" "00000000" "00000009"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file("p" + std::to_string(n++));
    LifePeer peer("server " + path + " " + std::to_string(c.length) + " 00");
    ASSERT_EQ("listening", peer.Line());
    std::unique_ptr<VxClientProtocol> req(c.make());
    std::unique_ptr<VxClientSession> client = life_client(path);
    EXPECT_TRUE(client->Execute(req.get(), VxDeadline(kLong)));
    EXPECT_EQ(c.bytes, peer.Line());
  }
}

TEST(VxLifeRequests, ServerReadsCountsSafely) {
  LifeServer server;
  VxReloadCompServer::handler_t fn = record_reload;
  VxReloadCompServer reload(&fn);
  VxStartAppServer empty{VxStartAppServer::handler_t()};
  ASSERT_TRUE(server.session.Register(&reload));
  ASSERT_TRUE(server.session.Register(&empty));

  // Count -1 (0xFFFFFFFF) or 0 gives an empty list and nothing more is read.
  for (const char* count : {"ffffffff", "00000000"}) {
    g_reloaded = {1};
    std::future<std::string> served = server.Serve();
    LifePeer peer("client " + server.path + " 00002008" + count + " 0");
    EXPECT_EQ("", peer.Line());
    EXPECT_EQ("false", served.get());  // the handler refuses an empty list
    EXPECT_TRUE(g_reloaded.empty());
    EXPECT_EQ("eof", peer.Line());
  }

  // A count past the list bound is refused before anything is read.
  {
    std::future<std::string> served = server.Serve();
    LifePeer peer("client " + server.path + " 000020087fffffff 0");
    EXPECT_EQ("", peer.Line());
    EXPECT_EQ("ReloadCompServer: the 'count' parameter contains invalid value '2147483647'", served.get());
    EXPECT_EQ("eof", peer.Line());
  }

  // An empty handler of StartApp raises bad_function_call after the read.
  {
    std::future<std::string> served = server.Serve();
    LifePeer peer("client " + server.path + " 00002009" "00000000" "00000001" "00000000" "00000000 0");
    EXPECT_EQ("", peer.Line());
    EXPECT_EQ("call to empty boost::function", served.get());
    EXPECT_EQ("eof", peer.Line());
  }
}

}  // namespace req_life_test

namespace req_life_test {

// A client with no idle time sends its one-way request and closes at once:
// the server sees the bytes and the hang-up together and must still serve
// the request. One round can miss the moment, so several run.
TEST(VxLifeRequests, OneWayRequestFromAClientThatClosesAtOnce) {
  LifeServer server;
  std::vector<std::int32_t> seen;
  std::mutex seen_mutex;
  VxStopAppServer stop([&](const VxStopAppServer::args_t& a) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back(a.get<2>());
  });
  ASSERT_TRUE(server.session.Register(&stop));
  const int kRounds = 20;
  for (int i = 1; i <= kRounds; ++i) {
    std::future<std::string> served = server.Serve();
    {
      std::unique_ptr<VxClientSession> client(CreateClientSession());
      client->Open("local:" + server.path, ConnSettings());  // idle 0
      VxStopAppClient so("scanner", i);
      EXPECT_TRUE(client->Execute(&so, VxDeadline(kLong)));
    }
    EXPECT_EQ("true", served.get()) << "round " << i;
  }
  std::lock_guard<std::mutex> lock(seen_mutex);
  ASSERT_EQ(static_cast<std::size_t>(kRounds), seen.size());
  for (int i = 1; i <= kRounds; ++i) EXPECT_EQ(i, seen[i - 1]);
}

}  // namespace req_life_test
