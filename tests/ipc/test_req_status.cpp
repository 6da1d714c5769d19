// IAm and AgentStatus between the library's own sessions, and byte for byte
// against an independent Python peer on either side.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/vx_exception.h"
#include "ipc/vx_pool_client.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "tests/ipc/request_test_util.h"

using namespace vexil::ipc;
using namespace vexil::postd;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

namespace req_status_test {

// Bounds each client exchange, so that an answer that never comes fails the test instead of
// hanging it.
const VxTimeout kLong(10, VxTimeout::kSeconds);

using Peer = ipc_request_test::ddp_peer_t;
using Server = ipc_request_test::server_t;

// Default settings mean an idle limit of 0. That is enough here because both requests are
// answered: the client has read the reply before its connection can be dropped as idle.
std::unique_ptr<VxClientSession> client_to(const std::string& path) {
  std::unique_ptr<VxClientSession> c(CreateClientSession());
  c->Open("local:" + path, ConnSettings());
  return c;
}

// Gives the text of the exception f throws, or "<no error>" when it throws nothing, so success and
// failure compare as plain strings.
std::string text_of(const std::function<void()>& f) { return vx_test::error_of(f); }


TEST(VxStatusRequests, RoundTripBetweenSessions) {
  Server server;
  // The handler fills this while the server serves. Read it only after served.get(), which waits
  // for that exchange to end.
  std::shared_ptr<VxIAmServer::args_t> got;
  // Captured by reference, so changing it between two exchanges changes the handler's answer
  // without registering it again.
  bool answer = true;
  VxIAmServer iam([&](const VxIAmServer::args_t& a) {
    got = std::make_shared<VxIAmServer::args_t>(a);
    return answer;
  });
  VxAgentStatusServer status([] { return VxAgentStatusServer::result_t(1024, 7); });
  ASSERT_TRUE(server.session.Register(&iam));
  ASSERT_TRUE(server.session.Register(&status));
  std::unique_ptr<VxClientSession> client = client_to(server.path);

  // Process id 0 stands for our own; the texts may be empty.
  struct Case {
    pid_t pid;
    unsigned want_pid;
    std::string user, cmdline;
  } cases[] = {{0, static_cast<unsigned>(::getpid()), "", ""}, {4242, 4242, "root", "comp -d --x"}};
  for (const Case& c : cases) {
    // Serving must start before Execute, which blocks until the answer is in.
    std::future<std::string> served = server.Serve();
    VxIAmClient req(17, "scanner", c.user, c.cmdline, c.pid);
    EXPECT_TRUE(client->Execute(&req, VxDeadline(kLong)));
    EXPECT_EQ("true", served.get());
    EXPECT_EQ(1, req.GetResult());
    ASSERT_TRUE(got);
    EXPECT_GE(got->get<0>(), 0);
    EXPECT_EQ(17u, got->get<1>());
    EXPECT_EQ("scanner", got->get<2>());
    EXPECT_EQ(c.want_pid, got->get<3>());
    EXPECT_EQ(c.user, got->get<4>());
    EXPECT_EQ(c.cmdline, got->get<5>());
  }

  // A refusing handler: code 2 stored, then the client's code text.
  answer = false;
  std::future<std::string> served = server.Serve();
  VxIAmClient refused(1, "x", "", "");
  EXPECT_EQ("IAmClient::ParseResponse - invalid response code",
            text_of([&] { client->Execute(&refused, VxDeadline(kLong)); }));
  EXPECT_EQ(2, refused.GetResult());
  // The server's exchange still succeeds, since a refusal is an answer like any other and was
  // delivered. Only the client turns it into an error.
  EXPECT_EQ("true", served.get());

  served = server.Serve();
  VxAgentStatusClient st;
  EXPECT_TRUE(client->Execute(&st, VxDeadline(kLong)));
  EXPECT_EQ("true", served.get());
  EXPECT_EQ(1024u, st.GetState());
  EXPECT_EQ(7u, st.GetCode());
}

TEST(VxStatusRequests, ClientsAgainstPythonServer) {
  vx_test::ipc_log_capture_t log;
  vx_test::temp_dir_t dir("vx_reqs_");
  // An answer is four 32-bit fields: response type, response code, state and code. The type must
  // be 2 and is checked first, as a signed number, so ffffffff is reported as -1. The last row has
  // the right type and fails on response code 0. After a failure state and code are still 0.
  struct Case {
    const char* answer;
    std::string error;  // "" when the exchange succeeds
    unsigned state, code;
  } cases[] = {
      {"00000002" "00000001" "00000005" "00000400", "", 5, 1024},
      {"ffffffff" "00000001" "00000000" "00000000", "AgentStatusClient::invalid response type ->-1", 0, 0},
      {"00000003" "00000001" "00000000" "00000000", "AgentStatusClient::invalid response type ->3", 0, 0},
      {"00000002" "00000000" "00000000" "00000000", "AgentStatusClient::ParseResponse - invalid response code", 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file("p" + std::to_string(n++));
    // The peer takes its socket path, the number of request bytes to read (4, the command id
    // alone) and the answer in hex. Waiting for "listening" keeps the client from connecting too
    // early.
    Peer peer("server " + path + " 4 " + c.answer);
    ASSERT_EQ("listening", peer.Line());
    std::unique_ptr<VxClientSession> client = client_to(path);
    VxAgentStatusClient st;
    const std::string error = text_of([&] { EXPECT_TRUE(client->Execute(&st, VxDeadline(kLong))); });
    // Only the command id goes out.
    EXPECT_EQ("00002011", peer.Line());
    EXPECT_EQ(c.error.empty() ? "<no error>" : c.error, error);
    EXPECT_EQ(c.state, st.GetState());
    EXPECT_EQ(c.code, st.GetCode());
    if (!c.error.empty()) {
      EXPECT_TRUE(log.contains(" ERROR ", "in parse client response: " + c.error));
    }
    client.reset();
    EXPECT_EQ(0, peer.Close());
  }

  // IAm: pid third on the wire though last in the constructor.
  const std::string path = dir.file("iam");
  // 29 bytes are the id (4), the component (4), "ab" with its length (6), the process id (4), the
  // empty user's length (4) and "cmd" with its length (7).
  Peer peer("server " + path + " 29 0000000200000001");
  ASSERT_EQ("listening", peer.Line());
  std::unique_ptr<VxClientSession> client = client_to(path);
  VxIAmClient iam(3, "ab", "", "cmd", 0x1234);
  EXPECT_TRUE(client->Execute(&iam, VxDeadline(kLong)));
  EXPECT_EQ("00002012" "00000003" "00000002" "6162" "00001234" "00000000" "00000003" "636d64", peer.Line());
}

TEST(VxStatusRequests, ServersAgainstPythonClient) {
  vx_test::ipc_log_capture_t log;
  Server server;
  VxAgentStatusServer empty{VxAgentStatusServer::handler_t()};
  VxIAmServer iam([](const VxIAmServer::args_t&) { return true; });
  ASSERT_TRUE(server.session.Register(&empty));
  ASSERT_TRUE(server.session.Register(&iam));

  // An empty handler: logged, thrown, nothing written.
  {
    std::future<std::string> served = server.Serve();
    Peer peer("client " + server.path + " 00002011 16");
    EXPECT_EQ("", peer.Line());
    EXPECT_EQ("eof", peer.Line());
    EXPECT_EQ("call to empty boost::function", served.get());
    EXPECT_TRUE(log.contains(" ERROR ", "in build response to client: call to empty boost::function"));
  }

  // An announced text past the bound is refused before it is read, and
  // the server answers the next client.
  {
    std::future<std::string> served = server.Serve();
    // No text follows the length, so a server that tried to read it first would wait for bytes
    // that never come.
    Peer peer("client " + server.path + " 00002012" "00000001" "ffffffff 8");
    EXPECT_EQ("", peer.Line());
    EXPECT_EQ("eof", peer.Line());
    EXPECT_EQ("IAmServer: the 'component name' parameter contains invalid value '4294967295'", served.get());
  }
  {
    std::future<std::string> served = server.Serve();
    // Component 1, name "A", process id 9 and two empty texts. The answer is type 2 and code 1,
    // eight bytes in all.
    Peer peer("client " + server.path + " 00002012" "00000001" "00000001" "41" "00000009" "00000000" "00000000 8");
    EXPECT_EQ("0000000200000001", peer.Line());
    EXPECT_EQ("true", served.get());
    EXPECT_EQ("eof", peer.Line());
  }
}

TEST(VxStatusRequests, ManyClientsOnFewWorkersAreAllServed) {
  // More clients than workers, all starting at once and each waiting for its
  // answer before the next request: a ready connection whose wake-up is lost
  // leaves a client stuck until its deadline.
  Server server;
  VxAgentStatusServer status([] { return VxAgentStatusServer::result_t(3, 4); });
  ASSERT_TRUE(server.session.Register(&status));
  const int kWorkers = 2, kClients = 16, kRequests = 40;
  std::atomic<bool> stop(false);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      // Waits far longer than a client does, so that only a wake-up can
      // bring a worker to a waiting request in time.
      for (;;) {
        // No failed exchange may end a worker, or the remaining clients would have fewer to serve
        // them. Only a cancel seen after stop is set leaves the loop.
        try {
          server.session.Execute(nullptr, VxDeadline(VxTimeout(600, VxTimeout::kSeconds)));
        } catch (const vexil::base::VxThreadCanceled&) {
          if (stop.load()) return;
        } catch (const std::exception&) {
        }
      }
    });
  std::vector<std::unique_ptr<VxClientSession>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(client_to(server.path));
  // A starting gate: the connections are already open and the tasks wait here, so the first
  // requests arrive together.
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::future<std::string>> results;
  for (int c = 0; c < kClients; ++c)
    results.push_back(std::async(std::launch::async, [&, c] {
      started.wait();
      for (int i = 0; i < kRequests; ++i) {
        // A fresh request each round, so values left from an earlier answer cannot pass for this
        // one.
        VxAgentStatusClient st;
        const std::string error = text_of([&] {
          // A false result becomes an exception too, so both kinds of failure end up in the error
          // text.
          if (!clients[c]->Execute(&st, VxDeadline(kLong))) throw std::runtime_error("false");
        });
        if (error != "<no error>") return "request " + std::to_string(i) + ": " + error;
        if (st.GetState() != 3u || st.GetCode() != 4u) return std::string("wrong answer");
      }
      // An empty text means all requests were answered; otherwise the text names the first
      // failure, and the main thread checks it.
      return std::string();
    }));
  go.set_value();
  for (auto& r : results) EXPECT_EQ("", r.get());
  for (auto& c : clients) c->Close();
  // Set before the cancels: a worker canceled while stop is still false would go back to waiting,
  // and the join below would hang.
  stop = true;
  for (std::thread& t : workers) EXPECT_TRUE(server.session.CancelThread(t.native_handle()));
  for (std::thread& t : workers) t.join();
}

}  // namespace req_status_test
