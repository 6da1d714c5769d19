// The configuration, statistics, subscribe and rights requests byte for
// byte against the independent Python peer on either side, their refusals,
// and the bounds on what a peer may announce.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "ipc/vx_exception.h"
#include "ipc/vx_pool_client.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_config.h"
#include "ipc/vx_req_rights.h"
#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_subscribe.h"
#include "ipc/vx_session.h"
#include "tests/ipc/request_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

#if defined(__SANITIZE_ADDRESS__)
// Exported by the address sanitizer's runtime.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

using namespace vexil::ipc;
using namespace vexil::postd;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

namespace req_wire_test {

const VxTimeout kWireLong(30, VxTimeout::kSeconds);

using WirePeer = ipc_request_test::ddp_peer_t;

// Hex of one int32 and of one text, as the peer prints and takes them.
std::string h32(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof(buf), "%08x", v);
  return buf;
}
std::string htext(const std::string& s) {
  std::string out = h32(static_cast<std::uint32_t>(s.size()));
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof(buf), "%02x", c);
    out += buf;
  }
  return out;
}

// The largest single allocation since the last reset, where the sanitizer
// can tell; 0 elsewhere.
std::atomic<std::size_t> g_wire_largest{0};
#if defined(__SANITIZE_ADDRESS__)
void wire_on_malloc(const volatile void*, std::size_t size) {
  std::size_t seen = g_wire_largest.load();
  while (size > seen && !g_wire_largest.compare_exchange_weak(seen, size)) {
  }
}
void wire_on_free(const volatile void*) {}
#endif
void wire_watch_allocations() {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(wire_on_malloc, wire_on_free) != 0;
  EXPECT_TRUE(installed);
#endif
  g_wire_largest = 0;
}

TEST(VxRequestWire, ClientsAgainstPythonServer) {
  vx_test::ipc_log_capture_t log;
  vx_test::temp_dir_t dir("vx_wire_");
  struct Case {
    std::function<VxClientProtocol*()> make;
    std::string request;  // what the peer must read, command id first
    std::string answer;
    bool executed;      // Execute's result when it does not throw
    std::string error;  // "" when nothing is thrown
    std::function<void(VxClientProtocol&)> check;
  } cases[] = {
      {[] { return new VxConfigClient(17, "ab", 55, false); },
       "00002003" + h32(1) + h32(17) + htext("ab") + h32(55),
       h32(2) + h32(1) + h32(2) + htext("a") + htext("1") + htext("a") + htext("2"), true, "",
       [](VxClientProtocol& p) {
         // A name that comes twice keeps the later value.
         EXPECT_EQ((VxParamMap{{"a", "2"}}), static_cast<VxConfigClient&>(p).GetParameters());
       }},
      // A failure code stops the client before the map.
      {[] { return new VxConfigClient(1, "", 0, true); }, "00002003" + h32(3) + h32(1) + htext("") + h32(0),
       h32(2) + h32(2) + h32(1) + htext("a") + htext("1"), true, "ConfigClient::ParseResponse - invalid response code",
       [](VxClientProtocol& p) {
         VxConfigClient& c = static_cast<VxConfigClient&>(p);
         EXPECT_EQ(2, c.GetResult());
         EXPECT_TRUE(c.GetParameters().empty());
       }},
      {[] { return new VxConfigClient(1, "", 0, false); }, "00002003" + h32(1) + h32(1) + htext("") + h32(0),
       h32(1) + h32(1), true, "ConfigClient::invalid response type ->1", nullptr},
      {[] { return new VxConfigClient(1, "", 0, false); }, "00002003" + h32(1) + h32(1) + htext("") + h32(0),
       h32(2) + h32(0), true, "ConfigClient::ParseResponse - invalid response code", nullptr},
      // A peer-announced count past the list bound is refused, not reserved.
      {[] { return new VxConfigClient(1, "", 0, false); }, "00002003" + h32(1) + h32(1) + htext("") + h32(0),
       h32(2) + h32(1) + h32(0xFFFFFFFF), true, "ConfigClient: the 'count' parameter contains invalid value '4294967295'",
       nullptr},
      {[] { return new VxConfigStoreClient(1, "c", 4242, VxParamMap{{"k", "v"}, {"K", ""}}); },
       "0000200e" + h32(1) + htext("c") + h32(4242) + h32(2) + htext("K") + htext("") + htext("k") + htext("v"),
       h32(2) + h32(1), true, "", nullptr},
      {[] { return new VxConfigStoreClient(1, "c", 7); }, "0000200e" + h32(1) + htext("c") + h32(7) + h32(0),
       h32(3) + h32(1), true, "ConfigStoreClient::invalid response type ->3", nullptr},
      {[] { return new VxSubscribeClient(1, "c", "/s", 9); }, "00002010" + h32(1) + htext("c") + h32(9) + htext("/s"),
       h32(2) + h32(2), true, "SubscribeClient::ParseResponse - invalid response code",
       [](VxClientProtocol& p) { EXPECT_EQ(2, static_cast<VxSubscribeClient&>(p).GetResult()); }},
      {[] { return new VxRightsClient(1, "c", VxRightIds{7, 0x80000001u}, 9); },
       "0000200f" + h32(1) + htext("c") + h32(9) + h32(2) + h32(7) + h32(0x80000001u),
       h32(2) + h32(1) + h32(4) + h32(7) + h32(1) + h32(3) + h32(0) + h32(4) + h32(1) + h32(4) + h32(0), true, "",
       [](VxClientProtocol& p) {
         VxRightsClient& c = static_cast<VxRightsClient&>(p);
         EXPECT_TRUE(c.HaveRight(7));
         EXPECT_FALSE(c.HaveRight(3));
         EXPECT_FALSE(c.HaveRight(4));  // the last of repeated ids wins
         // Asked for but not answered is still unknown.
         EXPECT_EQ("RightsClient::HaveRight(2147483649) - unknown right id",
                   vx_test::error_of([&] { c.HaveRight(0x80000001u); }));
       }},
      // The agent's failure answer: the twelve bytes 2, 2, 0.
      {[] { return new VxRightsClient(1, "", VxRightIds(), 9); }, "0000200f" + h32(1) + htext("") + h32(9) + h32(0),
       h32(2) + h32(2) + h32(0), true, "RightsClient::ParseResponse - invalid response code",
       [](VxClientProtocol& p) { EXPECT_EQ(2, static_cast<VxRightsClient&>(p).GetResult()); }},
      {[] { return new VxRightsClient(1, "", VxRightIds(), 9); }, "0000200f" + h32(1) + htext("") + h32(9) + h32(0),
       h32(2) + h32(1) + h32(0xFFFFFFFF), true, "RightsClient: the 'count' parameter contains invalid value '4294967295'",
       nullptr},
      {[] {
         static const ObjectInfoList objects{{"E", 3}};
         static const UrlInfoList urls{{"u", {"i", ""}}};
         return new VxVirstatClient("L", objects, urls);
       },
       "00002004" + h32(4) + htext("L") + h32(1) + htext("E") + h32(3) + h32(1) + htext("u") + h32(2) + htext("i") +
           htext(""),
       h32(1), true, "", nullptr},
      // A result of 0 is a failed exchange, not an exception.
      {[] {
         static const ObjectInfoList none;
         static const UrlInfoList no_urls;
         return new VxVirstatClient("", none, no_urls);
       },
       "00002004" + h32(4) + htext("") + h32(0) + h32(0), h32(0), false, "", nullptr},
      {[] {
         static const ObjectInfoExList objects{{"o", 1, "x", "i", 0xFF, 2}};
         return new VxVirstatExClient(objects);
       },
       "00002013" + h32(1) + htext("o") + h32(1) + htext("x") + htext("i") + h32(0xFF) + h32(2), h32(1), true, "",
       nullptr},
      {[] {
         static const StatInfoList stats{{0, 12}, {5, 3}};
         return new VxGlobalstatClient(stats);
       },
       "00002005" + h32(2) + h32(0) + h32(12) + h32(5) + h32(3), h32(0), true, "",
       [](VxClientProtocol& p) { EXPECT_FALSE(static_cast<VxGlobalstatClient&>(p).GetResult()); }},
  };
  std::string args = "servers " + dir.file("s");
  for (const Case& c : cases) args += " " + std::to_string(c.request.size() / 2) + " " + c.answer;
  WirePeer peer(args);
  ASSERT_EQ("listening", peer.Line());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    std::unique_ptr<VxClientProtocol> req(c.make());
    {
      std::unique_ptr<VxClientSession> client(CreateClientSession());
      client->Open("local:" + dir.file("s"), ConnSettings());
      bool executed = !c.executed;
      const std::string error = vx_test::error_of([&] { executed = client->Execute(req.get(), VxDeadline(kWireLong)); });
      EXPECT_EQ(c.request, peer.Line());
      EXPECT_EQ(c.error.empty() ? "<no error>" : c.error, error);
      if (c.error.empty()) {
        EXPECT_EQ(c.executed, executed);
      } else {
        EXPECT_TRUE(log.contains(" ERROR ", "in parse client response: " + c.error)) << log.text();
      }
    }
    if (c.check) c.check(*req);
  }
  EXPECT_EQ(0, peer.Close());
}

// Every server class on one session, each handler writing what it got.
struct WireServer : ipc_request_test::server_t {
  WireServer() : server_t("vx_wire_") {
    for (VxServerProtocol* p :
         std::initializer_list<VxServerProtocol*>{&config, &store, &virstat, &virstat_ex, &globalstat, &subscribe, &rights})
      EXPECT_TRUE(session.Register(p));
  }
  std::string got;
  // Succeeds only for a diff, so that both codes carry the map.
  VxConfigServer config{[this](const VxConfigServer::args_t& a) {
    got = std::string("config diff=") + (a.get<4>() ? "1" : "0");
    return VxConfigServer::result_t(a.get<4>(), VxParamMap{{"b", "2"}, {"B", "1"}, {"a", "x"}});
  }};
  VxConfigStoreServer store{[this](const VxConfigStoreServer::args_t& a) {
    got = "store " + std::to_string(a.get<5>().size());
    return true;
  }};
  // Refuse a report labelled or named "refused".
  VxVirstatServer virstat{[this](const VxVirstatServer::args_t& a) {
    got = "virstat " + std::to_string(a.get<2>().size()) + " " + std::to_string(a.get<3>().size());
    return a.get<1>() != "refused";
  }};
  VxVirstatExServer virstat_ex{[this](const VxVirstatExServer::args_t& a) {
    got = "virstatex " + std::to_string(a.get<1>().size());
    return a.get<1>().empty() || a.get<1>()[0].infection != "refused";
  }};
  // Refuses an empty report.
  VxGlobalstatServer globalstat{[this](const VxGlobalstatServer::args_t& a) {
    got = "globalstat " + std::to_string(a.get<1>().size());
    return !a.get<1>().empty();
  }};
  VxSubscribeServer subscribe{[this](const VxSubscribeServer::args_t& a) {
    got = "subscribe [" + a.get<5>() + "]";
    return !a.get<5>().empty();
  }};
  // The agent's failure answer: false and no pairs.
  VxRightsServer rights{[this](const VxRightsServer::args_t& a) {
    got = "rights " + std::to_string(a.get<5>().size());
    return VxRightsServer::result_t(false, VxRightValues());
  }};
};

struct WireServerCase {
  std::string request;   // command id first
  std::string answer;    // hex; "" when nothing may be written
  std::string served;    // "true", "false" or the error
  std::string got;       // what the handler saw; "" when it was not called
};

void run_server_cases(WireServer& server, const std::vector<WireServerCase>& cases,
                      const std::function<void(const WireServerCase&)>& after = nullptr) {
  std::string args = "clients " + server.path;
  for (const WireServerCase& c : cases) args += " " + c.request + " " + std::to_string(c.answer.empty() ? 4 : c.answer.size() / 2);
  WirePeer peer(args);
  int n = 0;
  for (const WireServerCase& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    server.got.clear();
    std::future<std::string> served = server.Serve();
    EXPECT_EQ(c.answer, peer.Line());
    EXPECT_EQ("eof", peer.Line());
    EXPECT_EQ(c.served, served.get());
    EXPECT_EQ(c.got, server.got);
    if (after) after(c);
  }
  EXPECT_EQ(0, peer.Close());
}

TEST(VxRequestWire, ServersAgainstPythonClient) {
  vx_test::ipc_log_capture_t log;
  WireServer server;
  const std::string map = h32(3) + htext("B") + htext("1") + htext("a") + htext("x") + htext("b") + htext("2");
  const std::string config_fields = h32(17) + htext("ab") + h32(55);
  const std::string unsupported = "StatServer: got unsupported version(5) of stat-proto, supported version -> 4";
  run_server_cases(
      server,
      {
          // The map in ascending byte order, on failure too.
          {"00002003" + h32(1) + config_fields, h32(2) + h32(2) + map, "true", "config diff=0"},
          {"00002003" + h32(3) + config_fields, h32(2) + h32(1) + map, "true", "config diff=1"},
          // Only the type is read; nothing is written.
          {"00002003" + h32(2) + config_fields, "", "ConfigServer::invalid request type ->2", ""},
          {"0000200e" + h32(1) + htext("c") + h32(4) + h32(0), h32(2) + h32(1), "true", "store 0"},
          {"00002004" + h32(5) + htext("L") + h32(0) + h32(0), "", unsupported, ""},
          {"00002004" + h32(3) + htext("L") + h32(0), h32(1), "true", "virstat 0 0"},
          {"00002013" + h32(0), h32(1), "true", "virstatex 0"},
          // A report the handler did not take is answered 0.
          {"00002004" + h32(3) + htext("refused") + h32(0), h32(0), "true", "virstat 0 0"},
          {"00002013" + h32(1) + htext("o") + h32(0) + htext("") + htext("refused") + h32(0) + h32(0), h32(0), "true",
           "virstatex 1"},
          {"00002005" + h32(0), h32(0), "true", "globalstat 0"},
          {"00002005" + h32(1) + h32(0) + h32(9), h32(1), "true", "globalstat 1"},
          {"00002010" + h32(1) + htext("c") + h32(4) + htext(""), h32(2) + h32(2), "true", "subscribe []"},
          {"0000200f" + h32(1) + htext("c") + h32(4) + h32(0), h32(2) + h32(2) + h32(0), "true", "rights 0"},
      });
  EXPECT_TRUE(log.contains(" ERROR ", "in build response to client: ConfigServer::invalid request type ->2"));
  EXPECT_TRUE(log.contains(" WARN ", unsupported));
}

// Counts and sizes past the bounds are refused before memory is reserved
// for them; the connection is closed and the server answers the next client.
TEST(VxRequestWire, AnnouncedSizesAreBounded) {
  WireServer server;
  const std::string ones = h32(0xFFFFFFFF);
  const std::string app = h32(1) + htext("c") + h32(4);
  wire_watch_allocations();
#if defined(__SANITIZE_ADDRESS__)
  {
    // The counter itself sees a large allocation.
    std::unique_ptr<char[]> probe(new char[2u << 20]);
    EXPECT_GE(g_wire_largest.load(), 2u << 20);
    g_wire_largest = 0;
  }
#endif
  auto refused = [](const char* owner, const char* field, const std::string& value) {
    return std::string(owner) + ": the '" + field + "' parameter contains invalid value '" + value + "'";
  };
  run_server_cases(
      server,
      {
          {"0000200e" + app + ones, "", refused("ConfigStoreServer", "count", "4294967295"), ""},
          {"0000200f" + app + ones, "", refused("RightsServer", "count", "4294967295"), ""},
          {"00002013" + ones, "", refused("VirstatExServer", "count", "4294967295"), ""},
          {"00002005" + ones, "", refused("GlobalstatServer", "count", "4294967295"), ""},
          {"00002004" + h32(4) + htext("") + ones, "", refused("VirstatServer", "object count", "4294967295"), ""},
          {"00002004" + h32(4) + htext("") + h32(0) + h32(1) + htext("u") + ones, "",
           refused("VirstatServer", "url items", "4294967295"), ""},
          {"00002010" + h32(1) + ones, "", refused("SubscribeServer", "component", "4294967295"), ""},
          // A full list of 1 Mi entries is allowed, but with a 48 MiB text
          // after it the request would decode into more than 64 MiB.
          {"0000200e" + app + h32(1024 * 1024) + h32(48u * 1024 * 1024), "",
           refused("ConfigStoreServer", "name", "50331648"), ""},
          {"00002005" + h32(1) + h32(0) + h32(9), h32(1), "true", "globalstat 1"},
      },
      [](const WireServerCase&) {
        EXPECT_LT(g_wire_largest.load(), 1024u * 1024);
        wire_watch_allocations();
      });
}

}  // namespace req_wire_test
