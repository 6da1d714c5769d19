// Every request between the library's own client and server sessions, over
// a UNIX socket and over loopback TCP: what each handler receives and what
// each client reads back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "ipc/vx_exception.h"
#include "ipc/vx_pool_client.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_config.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_req_rights.h"
#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_req_subscribe.h"
#include "ipc/vx_session.h"
#include "tests/support/support.h"

using namespace vexil::ipc;
using namespace vexil::postd;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

namespace req_family_test {

// Generous: 40 MiB each way under the sanitizers on a machine loaded by a
// parallel test run can take more than 30 s.
const VxTimeout kFamilyLong(120, VxTimeout::kSeconds);

// The scheme of a peer address text ("local", "inet"), so that one table
// serves both transports.
std::string family_scheme(const std::string& peer) { return peer.substr(0, peer.find(':')); }

// Descriptor numbers differ from run to run, so only whether one arrived goes into the text; that
// lets a whole line be compared with a fixed string.
std::string family_fd(int fd) { return fd >= 0 ? "fd" : "nofd"; }

// Every server class registered on one server session; each handler writes
// what it received into `got`.
struct FamilyServer {
  // Member initialisers run before this body, so every server class and the session are complete
  // when they are registered. Only pointers are handed over: the objects remain members of this
  // struct.
  explicit FamilyServer(const std::string& address) {
    session.Open(address, ConnSettings());
    // The element type is spelled out because the pointers have different classes and a bare
    // braced list would have no common type to deduce.
    for (VxServerProtocol* p : std::initializer_list<VxServerProtocol*>{
             &config, &store, &virstat, &virstat_ex, &globalstat, &reload, &start, &stop, &subscribe, &rights,
             &status, &iam})
      EXPECT_TRUE(session.Register(p));
  }
  // Runs one Execute of the server session on a thread of its own, so that the caller can run the
  // client side meanwhile. With a deferred launch it would start only at get(), after the client
  // had already waited for its answer. An exception becomes the future's text, so a comparison
  // with "true" prints the reason. The future's destructor also waits for the thread, at most
  // about kFamilyLong if nothing arrives.
  std::future<std::string> Serve() {
    return std::async(std::launch::async, [this] {
      try {
        return std::string(session.Execute(nullptr, VxDeadline(kFamilyLong)) ? "true" : "false");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  }

  // Written on the serving thread and read by the test without a lock: read it only after get() on
  // the future from Serve, which orders the two.
  std::string got;
  // "b" is present but empty, which GetValue reports differently from a name that is absent, such
  // as "c". Change this map only while no Serve is running, since the handler reads it on the
  // other thread.
  VxParamMap config_answer{{"b", ""}, {"a", "1"}, {"_MIME_RULES", "text/*"}};
  // The verdict sent back by the handlers that return one, apart from reload, which returns true
  // by itself; clients see it as a GetResult() of 1 or true.
  bool answer = true;

  // The peer address is cut to its scheme, as its remainder depends on the run. A client made with
  // (17, "scanner", 55, false) over a UNIX socket gives "config fd 17 scanner 55 0 local".
  VxConfigServer config{[this](const VxConfigServer::args_t& a) {
    std::ostringstream o;
    o << "config " << family_fd(a.get<0>()) << " " << a.get<1>() << " " << a.get<2>() << " " << a.get<3>() << " "
      << a.get<4>() << " " << family_scheme(a.get<5>());
    got = o.str();
    return VxConfigServer::result_t(answer, config_answer);
  }};
  VxConfigStoreServer store{[this](const VxConfigStoreServer::args_t& a) {
    std::ostringstream o;
    o << "store " << family_fd(a.get<0>()) << " " << a.get<1>() << " " << a.get<2>() << " " << a.get<3>() << " "
      << family_scheme(a.get<4>());
    // Values over 64 bytes are replaced by their size, which keeps a 40 MiB value out of the
    // compared text and out of failure messages.
    for (const auto& p : a.get<5>()) o << " " << p.first << "=" << (p.second.size() > 64 ? std::to_string(p.second.size()) + " bytes" : p.second);
    got = o.str();
    return answer;
  }};
  VxVirstatServer virstat{[this](const VxVirstatServer::args_t& a) {
    std::ostringstream o;
    o << "virstat " << family_fd(a.get<0>()) << " " << a.get<1>();
    for (const ObjectInfo& i : a.get<2>()) o << " " << i.infection << "/" << i.type;
    for (const UrlInfo& u : a.get<3>()) {
      o << " " << u.url << "[";
      // Each item is followed by its own semicolon, so an empty item differs from no item: {"a",
      // ""} gives "[a;;]" and an empty list gives "[]".
      for (const std::string& item : u.items) o << item << ";";
      o << "]";
    }
    got = o.str();
    return answer;
  }};
  VxVirstatExServer virstat_ex{[this](const VxVirstatExServer::args_t& a) {
    std::ostringstream o;
    o << "virstatex " << family_fd(a.get<0>());
    for (const ObjectInfoEx& i : a.get<1>())
      o << " " << i.object << "/" << i.kind << "/" << i.extra << "/" << i.infection << "/" << i.type << "/"
        << i.treatment;
    got = o.str();
    return answer;
  }};
  VxGlobalstatServer globalstat{[this](const VxGlobalstatServer::args_t& a) {
    std::ostringstream o;
    o << "globalstat " << family_fd(a.get<0>());
    // Pairs are written in the order received and without merging, so a repeated key such as 0
    // must show up twice.
    for (const StatInfo& s : a.get<1>()) o << " " << s.key << ":" << s.value;
    got = o.str();
    return answer;
  }};
  // The reload server takes a pointer to its handler rather than the handler itself, so the
  // function needs a member of its own, declared before the server that points to it.
  VxReloadCompServer::handler_t reload_fn{[this](const std::list<int>& ids) {
    std::ostringstream o;
    o << "reload";
    for (int id : ids) o << " " << id;
    got = o.str();
    return true;
  }};
  VxReloadCompServer reload{&reload_fn};
  // The brackets keep the argument text "a -b", which contains a space, apart from its neighbours.
  // This handler returns nothing, so `answer` plays no part.
  VxStartAppServer start{[this](const VxStartAppServer::args_t& a) {
    std::ostringstream o;
    o << "start " << family_scheme(a.get<0>()) << " " << a.get<1>() << " " << a.get<2>() << " " << a.get<3>() << " ["
      << a.get<4>() << "] " << family_fd(a.get<5>());
    got = o.str();
  }};
  VxStopAppServer stop{[this](const VxStopAppServer::args_t& a) {
    std::ostringstream o;
    o << "stop " << family_scheme(a.get<0>()) << " " << a.get<1>() << " " << a.get<2>() << " " << family_fd(a.get<3>());
    got = o.str();
  }};
  VxSubscribeServer subscribe{[this](const VxSubscribeServer::args_t& a) {
    std::ostringstream o;
    o << "subscribe " << family_fd(a.get<0>()) << " " << a.get<1>() << " " << a.get<2>() << " " << a.get<3>() << " "
      << family_scheme(a.get<4>()) << " [" << a.get<5>() << "]";
    got = o.str();
    return answer;
  }};
  VxRightsServer rights{[this](const VxRightsServer::args_t& a) {
    std::ostringstream o;
    o << "rights " << family_fd(a.get<0>()) << " " << a.get<1>() << " " << a.get<2>() << " " << a.get<3>() << " "
      << family_scheme(a.get<4>());
    for (unsigned id : a.get<5>()) o << " " << id;
    got = o.str();
    // The reply is the same whatever ids were asked for. Right 5 is not among them, which is how
    // the client's unknown id error is provoked; 0x80000001 has the top bit set and would turn
    // negative if handled as a signed int.
    return VxRightsServer::result_t(answer, VxRightValues{{7, true}, {3, false}, {0x80000001u, true}});
  }};
  VxAgentStatusServer status{[this] {
    got = "status";
    return VxAgentStatusServer::result_t(2, 1024);
  }};
  VxIAmServer iam{[this](const VxIAmServer::args_t& a) {
    std::ostringstream o;
    o << "iam " << family_fd(a.get<0>()) << " " << a.get<1>() << " " << a.get<2>() << " " << a.get<3>() << " ["
      << a.get<4>() << "] [" << a.get<5>() << "]";
    got = o.str();
    return answer;
  }};

  // Declared last and therefore destroyed first, while the server objects it was given pointers to
  // still exist.
  VxServerSession session{new VxPersistentServerPoolManager(&VxIpcFactory::Instance())};
};

// One row of the table. `make` returns a new object that the loop takes over, and an empty `check`
// means that only the handler's text is compared.
struct FamilyCase {
  const char* name;
  std::function<VxClientProtocol*()> make;
  std::string want;                                  // what the handler received
  std::function<void(VxClientProtocol&)> check;      // what the client read back
};

// The server opens server_address; over TCP it binds port 0 and the client
// connects to the port it got.
void run_family_table(const std::string& server_address, const std::string& scheme) {
  // Must be taken before the server opens: the port it gets is found as the one that was not
  // listening in this snapshot.
  const std::set<int> listening = vx_test::listening_tcp_ports();
  FamilyServer server(server_address);
  std::string address = server_address;
  if (scheme == "inet") {
    const int port = vx_test::port_listening_since(listening);
    ASSERT_NE(0, port);
    address = "inet:" + std::to_string(port) + "@127.0.0.1";
  }
  SCOPED_TRACE(address);
  std::unique_ptr<VxClientSession> client(CreateClientSession());
  ConnSettings cs;
  cs.idle = 30;
  ASSERT_TRUE(client->Open(address, cs));

  // Client and server share this process, so a client that is given no pid, or 0 for the store and
  // iam requests, is expected to report this one.
  const std::string me = std::to_string(::getpid());
  // Static, so that the lambdas below can use these lists without capturing them.
  static const ObjectInfoList objects{{"EICAR", 3}, {"", -1}};
  static const UrlInfoList urls{{"http://x/", {"a", ""}}, {"", {}}};
  static const ObjectInfoExList objects_ex{{"/tmp/f", 2, "in.zip", "EICAR", 5, INT32_MIN}};
  static const StatInfoList stats{{0, 12}, {5, 3}, {0, 13}};
  // Not static, because the wanted texts depend on the scheme of this run.
  FamilyCase cases[] = {
      {"config", [] { return new VxConfigClient(17, "scanner", 55, false); },
       "config fd 17 scanner 55 0 " + scheme,
       [](VxClientProtocol& p) {
         // The cast is valid only because `make` in the same row creates this class; keep the two
         // in step.
         VxConfigClient& c = static_cast<VxConfigClient&>(p);
         EXPECT_EQ(1, c.GetResult());
         EXPECT_EQ("1", c.GetValue("a"));
         EXPECT_EQ("text/*", c.GetValue("_MIME_RULES"));
         EXPECT_EQ("ConfigClient::GetValue(b) error - value doesn't defined", vx_test::error_of([&] { c.GetValue("b"); }));
         EXPECT_EQ("ConfigClient::GetValue(c) error - unknown parameter", vx_test::error_of([&] { c.GetValue("c"); }));
       }},
      // Config sends its pid unchanged; only type 3 is a diff.
      {"config diff", [] { return new VxConfigClient(-1, "", 0, true); }, "config fd 4294967295  0 1 " + scheme,
       nullptr},
      {"config store", [] { return new VxConfigStoreClient(17, "scanner", 0, VxParamMap{{"k", "v"}, {"A", ""}}); },
       "store fd 17 scanner " + me + " " + scheme + " A= k=v",
       [](VxClientProtocol& p) { EXPECT_EQ(1, static_cast<VxConfigStoreClient&>(p).GetResult()); }},
      {"config store empty", [] { return new VxConfigStoreClient(1, "c", 4242); }, "store fd 1 c 4242 " + scheme,
       nullptr},
      {"virstat", [] { return new VxVirstatClient("label", objects, urls); },
       "virstat fd label EICAR/3 /-1 http://x/[a;;] []", nullptr},
      {"virstat ex", [] { return new VxVirstatExClient(objects_ex); },
       "virstatex fd /tmp/f/2/in.zip/EICAR/5/-2147483648", nullptr},
      {"globalstat", [] { return new VxGlobalstatClient(stats); }, "globalstat fd 0:12 5:3 0:13",
       [](VxClientProtocol& p) { EXPECT_TRUE(static_cast<VxGlobalstatClient&>(p).GetResult()); }},
      {"reload", [] { return new VxReloadCompClient(std::list<int>{3, 7}); }, "reload 3 7", nullptr},
      // StartApp and StopApp: the peer first, the descriptor last.
      {"start", [] { return new VxStartAppClient("AGENT", 321, "root", "a -b"); },
       "start " + scheme + " AGENT 321 root [a -b] fd", nullptr},
      {"stop", [] { return new VxStopAppClient("scanner", -5); }, "stop " + scheme + " scanner -5 fd", nullptr},
      {"subscribe", [] { return new VxSubscribeClient(17, "scanner", "/tmp/s.sock"); },
       "subscribe fd 17 scanner " + me + " " + scheme + " [/tmp/s.sock]",
       [](VxClientProtocol& p) { EXPECT_EQ(1, static_cast<VxSubscribeClient&>(p).GetResult()); }},
      {"subscribe empty path", [] { return new VxSubscribeClient(1, "c", "", 9); },
       "subscribe fd 1 c 9 " + scheme + " []", nullptr},
      // Rights: pid third on the wire, repeats sent as they are.
      {"rights", [] { return new VxRightsClient(17, "scanner", VxRightIds{7, 3, 7, 0x80000001u}); },
       "rights fd 17 scanner " + me + " " + scheme + " 7 3 7 2147483649",
       [](VxClientProtocol& p) {
         VxRightsClient& c = static_cast<VxRightsClient&>(p);
         EXPECT_TRUE(c.HaveRight(7));
         EXPECT_FALSE(c.HaveRight(3));
         EXPECT_TRUE(c.HaveRight(0x80000001u));
         EXPECT_EQ("RightsClient::HaveRight(5) - unknown right id", vx_test::error_of([&] { c.HaveRight(5); }));
       }},
      {"rights none", [] { return new VxRightsClient(1, "c", VxRightIds(), 4242); }, "rights fd 1 c 4242 " + scheme,
       nullptr},
      {"agent status", [] { return new VxAgentStatusClient(); }, "status",
       [](VxClientProtocol& p) {
         VxAgentStatusClient& c = static_cast<VxAgentStatusClient&>(p);
         EXPECT_EQ(2u, c.GetState());
         EXPECT_EQ(1024u, c.GetCode());
       }},
      {"iam", [] { return new VxIAmClient(17, "scanner", "", "", 0); }, "iam fd 17 scanner " + me + " [] []", nullptr},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a handler that was never called could pass on the text left by the preceding
    // row.
    server.got.clear();
    std::future<std::string> served = server.Serve();
    std::unique_ptr<VxClientProtocol> req(c.make());
    EXPECT_TRUE(client->Execute(req.get(), VxDeadline(kFamilyLong)));
    // Waits for the server side to finish, which makes `got` ready to read and leaves the session
    // free for the next row.
    EXPECT_EQ("true", served.get());
    EXPECT_EQ(c.want, server.got);
    if (c.check) c.check(*req);
  }
}

TEST(VxRequestFamily, RoundTripOverUnixSocket) {
  vx_test::temp_dir_t dir("vx_family_");
  run_family_table("local:" + dir.file("s"), "local");
}

TEST(VxRequestFamily, RoundTripOverLoopbackTcp) {
  // Port 0 lets the system choose a free port, so parallel runs do not collide.
  run_family_table("inet:0@127.0.0.1", "inet");
}

// A large value (a MIME rule set) travels both ways; the bound is on the
// decoded size of one request, not on one text.
TEST(VxRequestFamily, FortyMebibyteValuePasses) {
  vx_test::temp_dir_t dir("vx_family_");
  const std::string address = "local:" + dir.file("s");
  FamilyServer server(address);
  const std::string large(40u * 1024 * 1024, 'm');
  // Set before Serve, as the handler copies it on the serving thread.
  server.config_answer = VxParamMap{{"_MIME_RULES", large}};
  std::unique_ptr<VxClientSession> client(CreateClientSession());
  ConnSettings cs;
  cs.idle = 30;
  ASSERT_TRUE(client->Open(address, cs));

  std::future<std::string> served = server.Serve();
  VxConfigClient config(17, "scanner", 1, false);
  EXPECT_TRUE(client->Execute(&config, VxDeadline(kFamilyLong)));
  EXPECT_EQ("true", served.get());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 40 MiB strings.
  EXPECT_TRUE(config.GetValue("_MIME_RULES") == large);

  // Each Serve handles a single Execute, so the second request needs a new one.
  served = server.Serve();
  VxConfigStoreClient store(17, "scanner", 1, VxParamMap{{"_MIME_RULES", large}});
  EXPECT_TRUE(client->Execute(&store, VxDeadline(kFamilyLong)));
  EXPECT_EQ("true", served.get());
  // 40 * 1024 * 1024 is 41943040, far over the handler's 64 byte limit, so the size stands in for
  // the value.
  EXPECT_EQ("store fd 17 scanner 1 local _MIME_RULES=41943040 bytes", server.got);
}

}  // namespace req_family_test
