// The agent's IPC server: its settings, the pid file's address lines, the
// sockets it opens, the status it answers, who may send what, and a
// reconfiguration that drops an address while a component is connected.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agent/core/config.h"
#include "agent/core/pid_file.h"
#include "agent/services/server.h"
#include "agent/services/status_monitor.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_session.h"
#include "tests/agent/services/services_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace server_test {

using namespace services_test;

const std::string kComponent = VEXIL_BINARY_DIR "/testbed/testbed_local_component";

// A port nobody listens on right now.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The first address Python's resolver gives for a host, as a TCP client
// with addresses of the configured families would ask.
std::string python_first_address(const std::string& host, int port) {
  std::string out, err;
  const std::string code = "import socket\nprint(socket.getaddrinfo('" + host + "', " + std::to_string(port) +
                           ", 0, socket.SOCK_STREAM, socket.IPPROTO_TCP, socket.AI_ADDRCONFIG)[0][4][0])";
  vx_test::run_program({"/usr/bin/python3", "-c", code}, out, err);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs the local component to its end: its exit status, with its output.
int run_component(const std::vector<std::string>& args, std::string& out, bool as_nobody = false) {
  std::vector<std::string> all(1, kComponent);
  all.insert(all.end(), args.begin(), args.end());
  std::string err;
  out.clear();
  const int rc = vx_test::run_program(all, out, err, "", as_nobody);
  out += err;
  return rc;
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Waits for a logged message that contains part.
bool logged_within(vx_test::capture_logger_t& log, const std::string& part) {
  for (int i = 0; i < 1000; ++i) {
    if (log.any_contains(part)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct server_rig_t {
  explicit server_rig_t(int mode = AGENT_MODE_DAEMON, bool enterprise = false) : agent(mode, enterprise) {
    ::chmod(dir.path().c_str(), 0755);
    agent.holder<connector_t>().set(&connector);
    agent.holder<data_holder_t>().set(&holder);
    agent.holder<bases_mgr_t>().set(&bases);
    agent.holder<amc_data_t>().set(&amc);
    agent.holder<client_keeper_t>().set(&keeper);
    agent.holder<pid_file_t>().set(&pid_file);
    monitor.reset(create_status_monitor(agent));
    agent.holder<status_monitor_t>().set(monitor.get());
    monitor->init();
    server.reset(create_server(agent));
    config.set_warning_handler([this](const std::string& text) { warnings.push_back(text); });
  }
  ~server_rig_t() {
    if (server->started) server->stop();
  }
  void configure(const std::string& settings) {
    config.clear();
    config.parse_text(settings, "test.conf");
    server->configure(config);
    server->started = true;
  }
  std::string pid() { return std::to_string(::getpid()); }

  vx_test::temp_dir_t dir{"vx_server_"};
  fake_agent_t agent;
  fake_connector_t connector;
  fake_data_holder_t holder;
  fake_bases_mgr_t bases;
  fake_amc_data_t amc;
  recording_keeper_t keeper;
  recording_pid_file_t pid_file;
  boost::intrusive_ptr<status_monitor_t> monitor;
  boost::intrusive_ptr<server_t> server;
  config_t config;
  std::vector<std::string> warnings;
};

TEST(Server, PidFileLinesAddressAndSocketModes) {
  server_rig_t rig;
  const int port = free_port();
  const std::string a = rig.dir.file("a.sock"), b = rig.dir.file("b.sock");
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = inet:" + std::to_string(port) + "@localhost, local:" + a + "\n");
  EXPECT_EQ(rig.pid() + "\n" + python_first_address("localhost", port) + ":" + std::to_string(port) + "\n" + a + "\n",
            rig.pid_file.content());
  EXPECT_EQ("local:" + a, rig.server->address());
  EXPECT_EQ(0666u, mode_of(a));
  EXPECT_TRUE(rig.warnings.empty());

  // The last local address wins, whatever the case of its word; only the
  // exact word gets its socket opened to every user.
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + a + ", LOCAL:" + b + "\n");
  EXPECT_EQ("LOCAL:" + b, rig.server->address());
  EXPECT_EQ(rig.pid() + "\n" + a + "\n" + b + "\n", rig.pid_file.content());
  EXPECT_NE(0u, mode_of(b));
  EXPECT_NE(0666u, mode_of(b));

  // Only inet addresses: the first one.
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = inet:" + std::to_string(port) + "@127.0.0.1, inet:" +
                std::to_string(free_port()) + "@127.0.0.1\n");
  EXPECT_EQ("inet:" + std::to_string(port) + "@127.0.0.1", rig.server->address());
}

TEST(Server, BadAddressesFailAndBadCountsWarn) {
  // Check-only mode: nothing is opened, but every address is still checked.
  server_rig_t rig(AGENT_MODE_CHECK);
  const struct {
    const char* address;
    const char* error;
  } bad[] = {
      {"foo:x", "Unknown protocol: foo"},
      {"inet:80", "Cannot find port delimited by '@' in server address <80>"},
      {"x", "Cannot resolve address <x> - no protocol specified"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(c.error, vx_test::error_of([&] { rig.configure(std::string("[Server]\nAddress = ") + c.address + "\n"); }));
  EXPECT_EQ(0u, rig.pid_file.content().size());

  const std::string sock = rig.dir.file("c.sock");
  const struct {
    const char* threads;
    const char* message;
  } counts[] = {
      {"0", "Value \"0\" out of range"},
      {"257", "Value \"257\" out of range"},
      {"-1", "Value \"4294967295\" out of range"},
      {"2, 3", "Multiple values are not allowed"},
      {"two", "bad lexical cast"},
  };
  for (const auto& c : counts) {
    rig.warnings.clear();
    rig.configure(std::string("[Server]\nThreads = ") + c.threads + "\nTimeout = 15\nAddress = local:" + sock + "\n");
    ASSERT_EQ(1u, rig.warnings.size()) << c.threads;
    EXPECT_NE(std::string::npos, rig.warnings[0].find(c.message)) << rig.warnings[0];
    const std::string tail = ". Default value (2) used.";
    EXPECT_EQ(tail, rig.warnings[0].substr(rig.warnings[0].size() - std::min(tail.size(), rig.warnings[0].size())));
  }
  EXPECT_NE(0, ::access(sock.c_str(), F_OK)) << "check-only mode opened a socket";

  // No address at all: the default, named in the warning.
  rig.warnings.clear();
  rig.configure("[Server]\nThreads = 4\nTimeout = 15\n");
  ASSERT_EQ(1u, rig.warnings.size());
  EXPECT_NE(std::string::npos, rig.warnings[0].find(std::string(". Default value (local:") + paths::ipc_dir +
                                                    "/.agent) used."));
  EXPECT_EQ(rig.pid() + "\n" + paths::ipc_dir + "/.agent\n", rig.pid_file.content());
  rig.server->stop();
  rig.server->started = false;
}

// Standalone: (1, 0) through the pid file; in KS mode the connector's status
// comes back as its pair, an unknown one with its log line.
TEST(Server, ComponentGetsTheStatusThroughThePidFile) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  server_rig_t rig;
  const std::string pid_path = rig.dir.file("agent.pid");
  boost::intrusive_ptr<pid_file_t> pid_file(pid_file_t::create(rig.agent, pid_path));
  rig.agent.holder<pid_file_t>().set(pid_file.get());
  config_t empty;
  pid_file->configure(empty);
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + rig.dir.file("a.sock") + "\n");

  std::string out;
  EXPECT_EQ(0, run_component({"pid:" + pid_path, "status"}, out)) << out;
  EXPECT_EQ("status: result 1 state 1 code 0\n", out);

  rig.agent.enterprise = true;
  const struct {
    unsigned status;
    const char* line;
  } rows[] = {{3, "state 3 code 0"}, {5, "state 4 code 2"}, {11, "state 4 code 1024"}, {13, "state 4 code 10"}};
  for (const auto& r : rows) {
    rig.connector.current = r.status;
    EXPECT_EQ(0, run_component({"pid:" + pid_path, "status"}, out)) << out;
    EXPECT_EQ(std::string("status: result 1 ") + r.line + "\n", out);
  }
  EXPECT_TRUE(log.has(LL_ERROR, "Unknown connector status: 11"));
  EXPECT_TRUE(log.has(LL_DEBUG, "[Server] Status request"));
  rig.server->stop();
  rig.server->started = false;
  pid_file->stop();
}

// Component life notices and stored configurations come from root or the
// agent's own user over a local socket, or from this host over TCP.
TEST(Server, StateChangingRequestsOnlyFromTrustedSenders) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  server_rig_t rig;
  const std::string sock = rig.dir.file("a.sock");
  const int port = free_port();
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + sock + ", inet:" + std::to_string(port) + "@127.0.0.1\n");
  const std::string local = "local:" + sock, tcp = "inet:" + std::to_string(port) + "@127.0.0.1";

  std::string out;
  EXPECT_EQ(0, run_component({local, "startapp=Nobody app", "stopapp=Nobody app"}, out, true)) << out;
  EXPECT_TRUE(logged_within(log, "[Server] StopApp request refused: sender uid 65534 is neither root nor the agent's user"));
  EXPECT_TRUE(log.has(LL_ERROR, "[Server] StartApp request refused: sender uid 65534 is neither root nor the agent's user"));
  EXPECT_FALSE(log.any_contains("Nobody app"));

  EXPECT_EQ(0, run_component({local, "startapp=Root app", "stopapp=Root app"}, out)) << out;
  EXPECT_TRUE(logged_within(log, "[Server] stop app request: local Root app"));
  EXPECT_TRUE(log.any_contains("[Server] Start app request: local Root app"));

  EXPECT_EQ(0, run_component({tcp, "startapp=Tcp app", "stopapp=Tcp app"}, out, true))
      << out;
  EXPECT_TRUE(logged_within(log, "Tcp app"));
  EXPECT_FALSE(log.any_contains("request refused: sender 127.0.0.1"));

  // A refused ConfigStore is answered with a failure before any handler.
  log.clear();
  EXPECT_EQ(0, run_component({local, "store"}, out, true)) << out;
  EXPECT_EQ("store: result 2\n", out);
  EXPECT_TRUE(log.has(LL_ERROR, "[Server] ConfigStore request refused: sender uid 65534 is neither root nor the agent's user"));
  EXPECT_FALSE(log.any_contains("[Server] Config store request"));
  for (const std::string& address : {local, tcp}) {
    log.clear();
    EXPECT_EQ(0, run_component({address, "store", "subscribe=0"}, out, address == tcp)) << out;
    EXPECT_TRUE(log.has(LL_DEBUG, "[Server] Config store request")) << address;
    EXPECT_TRUE(log.has(LL_DEBUG, "[Server] Subscribe request")) << address;
    EXPECT_FALSE(log.any_contains("refused")) << address;
  }

  // Anybody may ask for the status or say who it is.
  EXPECT_EQ(0, run_component({local, "status", "iam"}, out, true)) << out;
  EXPECT_EQ("status: result 1 state 1 code 0\niam: result 2\n", out);

  // The double reads the agent's status after one-way requests so that they
  // were read before it leaves.
  EXPECT_EQ(0, run_component({local, "stopapp"}, out)) << out;
  EXPECT_EQ("stopapp: sent\n", out);
}

// Until the subsystems behind them exist, the other requests are logged and
// answered with a failure where their answer has a result.
TEST(Server, RequestsWithoutTheirSubsystemsAreLoggedAndRefused) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  server_rig_t rig;
  const std::string local = "local:" + rig.dir.file("a.sock");
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = " + local + "\n");
  std::string out;
  EXPECT_EQ(0, run_component({local, "config", "rights", "virstat", "virstatex", "globalstat", "iam"}, out)) << out;
  EXPECT_EQ("config: result 2\nrights: result 2\nvirstat: result 1\nvirstatex: result 1\nglobalstat: result 0\n"
            "iam: result 2\n",
            out);
  for (const auto& line : {std::make_pair(LL_DEBUG, "[Server] Config request"),
                           std::make_pair(LL_DEBUG, "[Server] Rights request"),
                           std::make_pair(LL_DEBUG, "[Server] Got virstat"),
                           std::make_pair(LL_DEBUG, "[Server] Got extended virstat (1 objects)"),
                           std::make_pair(LL_DEBUG2, "[Server] Got global statistics"),
                           std::make_pair(LL_DEBUG, "[Server] \"i'am\" request")})
    EXPECT_TRUE(log.has(line.first, line.second)) << line.second;
}

// A reconfiguration inside a pause that drops an address with a component
// on it completes; the client keeper hears of the closed connection, and the
// remaining address still serves.
TEST(Server, PausedReconfigurationDropsAnAddressWithAClientOnIt) {
  server_rig_t rig;
  const std::string a = rig.dir.file("a.sock"), b = rig.dir.file("b.sock");
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + a + ", local:" + b + "\n");

  std::unique_ptr<vexil::ipc::VxClientSession> client(vexil::ipc::CreateClientSession());
  client->Open("local:" + a, vexil::ipc::ConnSettings());
  vexil::postd::VxAgentStatusClient req;
  ASSERT_TRUE(client->Execute(&req, vexil::base::VxDeadline(vexil::base::VxTimeout(20, vexil::base::VxTimeout::kSeconds))));
  std::vector<std::pair<char, int>> events = rig.keeper.events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ('+', events[0].first);

  rig.server->pause();
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + b + "\n");
  rig.server->resume();
  for (int i = 0; i < 500 && rig.keeper.events().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  events = rig.keeper.events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(std::make_pair('-', events[0].second), events[1]);
  EXPECT_EQ("local:" + b, rig.server->address());

  std::string out;
  EXPECT_EQ(0, run_component({"local:" + b, "status"}, out)) << out;
  EXPECT_EQ("status: result 1 state 1 code 0\n", out);
  client.reset();
}

}  // namespace server_test
