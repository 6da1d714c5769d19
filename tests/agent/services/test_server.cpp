// The agent's IPC server: its settings, the pid file's address lines, the
// sockets it opens, the status it answers, who may send what, a
// reconfiguration that drops an address while a component is connected, and
// what its request handlers make of every request, alone and through the
// client keeper, the backend and the monitor client.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>

#include "agent/core/config.h"
#include "agent/core/pid_file.h"
#include "agent/interfaces/msg_queue.h"
#include "agent/interfaces/backend.h"
#include "agent/interfaces/client_keeper.h"
#include "agent/interfaces/monitor_client.h"
#include "agent/interfaces/server.h"
#include "agent/interfaces/status_monitor.h"
#include "agent/services/answer_bound.h"
#include "ipc/vx_pdu.h"
#include "ipc/vx_req_config.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_req_rights.h"
#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_req_subscribe.h"
#include "ipc/vx_session.h"
#include "net2/proto/a2s_client.h"
#include "tests/agent/services/services_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace server_test {

using namespace services_test;

// The path is put together at compile time, so VEXIL_BINARY_DIR has to be a string literal. The
// tests that need a separate process, for another user or another pid, start this program instead
// of opening a session in the test process.
const std::string kComponent = VEXIL_BINARY_DIR "/testbed/testbed_local_component";

// The first address Python's resolver gives for a host, as a TCP client
// with addresses of the configured families would ask.
std::string python_first_address(const std::string& host, int port) {
  // The host goes unescaped between single quotes in the Python source, so it must be a plain name
  // such as localhost. AI_ADDRCONFIG matters where a host name has both IPv4 and IPv6 entries:
  // families without a configured address are left out, so the first result depends on the machine
  // and cannot be written into the test as a constant.
  std::string out, err;
  const std::string code = "import socket\nprint(socket.getaddrinfo('" + host + "', " + std::to_string(port) +
                           ", 0, socket.SOCK_STREAM, socket.IPPROTO_TCP, socket.AI_ADDRCONFIG)[0][4][0])";
  // The exit status is not looked at. A script that fails prints its trace to stderr, so out stays
  // empty and the caller's comparison with the pid file's line fails.
  vx_test::run_program({"/usr/bin/python3", "-c", code}, out, err);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs the local component to its end: its exit status, with its output.
int run_component(const std::vector<std::string>& args, std::string& out, bool as_nobody = false) {
  // What the program writes to stderr is appended after its stdout, so a test that compares out
  // exactly also fails on an unexpected error message, and prints it. With as_nobody the program
  // runs as an unprivileged user; the server then sees that user on a local socket.
  std::vector<std::string> all(1, kComponent);
  all.insert(all.end(), args.begin(), args.end());
  std::string err;
  out.clear();
  const int rc = vx_test::run_program(all, out, err, "", as_nobody);
  out += err;
  return rc;
}

// The permission bits alone, or 0 when the file cannot be examined. A caller that expects a mode
// to differ from some value must also check for 0, or a missing socket would pass.
unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Waits for a logged message that contains part.
bool logged_within(vx_test::capture_logger_t& log, const std::string& part) {
  // Polls every 10 ms for up to 10 s. One-way requests are handled in the server's threads after
  // the sender may have gone, so their log lines cannot be expected as soon as the component
  // exits.
  return vx_test::eventually([&] { return log.any_contains(part); }, std::chrono::seconds(10),
                             std::chrono::milliseconds(10));
}

// Puts a real server and status monitor on top of fakes reached through the agent's holders.
// Members are destroyed in reverse order, so the server and the monitor go before the fakes and
// the agent they were given. A test that replaces a fake with a local object of its own loses that
// protection and has to stop the server before the object goes out of scope.
struct server_rig_t {
  // The directory is opened to other users first, since a component run as nobody has to pass
  // through it to reach a socket. The holders are filled before the monitor and the server are
  // created from the agent.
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
    // Warnings pile up over repeated configurations. A test that counts them has to clear the
    // vector before the next configure.
    config.set_warning_handler([this](const std::string& text) { warnings.push_back(text); });
  }
  // Covers tests that end early at a failed ASSERT as well. A test that stops the server by hand
  // clears started, or the server would be stopped a second time here.
  ~server_rig_t() {
    if (server->started) server->stop();
  }
  // May be called repeatedly on one rig: the old settings are cleared first, so a parameter that
  // is left out falls back to its default and does not keep its former value. When the server
  // throws on a bad address, the line that sets started is not reached, and a rig that never
  // started is not stopped.
  void configure(const std::string& settings) {
    config.clear();
    config.parse_text(settings, "test.conf");
    server->configure(config);
    server->started = true;
  }
  // The server runs inside the test process, so the first line of the pid file is the test's own
  // pid.
  std::string pid() { return std::to_string(::getpid()); }

  // Keep the agent and the fakes above monitor and server: the declaration order decides what
  // still exists while those two are destroyed.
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
  const std::string a = rig.dir.file("a.sock"), b = rig.dir.file("b.sock");
  // The inet listener takes a port of its own (0): the line names the
  // address and the port as configured.
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = inet:0@localhost, local:" + a + "\n");
  EXPECT_EQ(rig.pid() + "\n" + python_first_address("localhost", 0) + ":0\n" + a + "\n", rig.pid_file.content());
  EXPECT_EQ("local:" + a, rig.server->address());
  EXPECT_EQ(0666u, mode_of(a));
  EXPECT_TRUE(rig.warnings.empty());

  // The last local address wins, whatever the case of its word; only the
  // exact word gets its socket opened to every user, as it is bound.
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + a + ", LOCAL:" + b + "\n");
  // The server's own address keeps its protocol word as it was written, LOCAL included, while the
  // pid file lines below hold the path without any word.
  EXPECT_EQ("LOCAL:" + b, rig.server->address());
  EXPECT_EQ(rig.pid() + "\n" + a + "\n" + b + "\n", rig.pid_file.content());
  // mode_of gives 0 for a missing file, which would satisfy the next check too, so the socket's
  // existence is established first.
  EXPECT_NE(0u, mode_of(b));
  EXPECT_NE(0666u, mode_of(b));

  // Only inet addresses: the first one.
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = inet:0@127.0.0.1, inet:0@localhost\n");
  EXPECT_EQ("inet:0@127.0.0.1", rig.server->address());

  // Port numbers as written, where nothing is opened (check-only mode), so
  // that no port need be free.
  server_rig_t check(AGENT_MODE_CHECK);
  // This second rig runs in check-only mode while the first one is still listening; each has its
  // own fakes and pid file content. Unlike the first rig, it names real port numbers, since no
  // listener has to get hold of them.
  check.configure("[Server]\nAddress = inet:4242@localhost, inet:4243@127.0.0.1\n");
  EXPECT_EQ(check.pid() + "\n" + python_first_address("localhost", 4242) + ":4242\n127.0.0.1:4243\n",
            check.pid_file.content());
  EXPECT_EQ("inet:4242@localhost", check.server->address());
  check.server->stop();
  check.server->started = false;
}

TEST(Server, BadAddressesFailAndBadCountsWarn) {
  // Check-only mode: nothing is opened, but every address is still checked.
  server_rig_t rig(AGENT_MODE_CHECK);
  // The text with the escape byte is written as two literals because a hex escape takes in every
  // hex digit that follows: \x1B directly before "cal" would also swallow the c and the a. The
  // expected error shows that byte as %1B and leaves the quote as it is.
  const struct {
    const char* address;
    const char* error;
  } bad[] = {
      {"foo:x", "Unknown protocol: foo"},
      // An open quote stays part of the protocol word, shown escaped.
      {"\"lo\x1B" "cal:/x", "Unknown protocol: \"lo%1Bcal"},
      {"inet:80", "Cannot find port delimited by '@' in server address <80>"},
      {"x", "Cannot resolve address <x> - no protocol specified"},
  };
  // The file and the parameter are named.
  for (const auto& c : bad)
    EXPECT_EQ(std::string("in test.conf at parameter \"Server/Address\": ") + c.error,
              vx_test::error_of([&] { rig.configure(std::string("[Server]\nAddress = ") + c.address + "\n"); }));
  // None of the failed configurations may have written to the pid file, not even the pid line.
  EXPECT_EQ(0u, rig.pid_file.content().size());

  const std::string sock = rig.dir.file("c.sock");
  // Thread counts that are not accepted do not fail the configuration: each gives one warning and
  // the default of 2. The values 0 and 257 lie just outside the range, while -1, a list and a word
  // are each turned down for a different reason.
  const struct {
    const char* threads;
    const char* message;
  } counts[] = {
      {"0", "Value \"0\" out of range"},
      {"257", "Value \"257\" out of range"},
      {"-1", "Value \"-1\" has a sign"},
      {"2, 3", "Multiple values are not allowed"},
      {"two", "Value \"two\" is not a number, an unsigned number is expected"},
  };
  for (const auto& c : counts) {
    rig.warnings.clear();
    // Timeout and Address are given valid values so that the single warning counted below can only
    // come from Threads.
    rig.configure(std::string("[Server]\nThreads = ") + c.threads + "\nTimeout = 15\nAddress = local:" + sock + "\n");
    ASSERT_EQ(1u, rig.warnings.size()) << c.threads;
    EXPECT_NE(std::string::npos, rig.warnings[0].find(c.message)) << rig.warnings[0];
    const std::string tail = ". Default value (2) used.";
    // The tail is 25 characters long. Taking the smaller of the two sizes keeps the subtraction
    // from wrapping below zero: a warning of 10 characters is compared from its start and fails
    // with a readable message, where substr would otherwise throw.
    EXPECT_EQ(tail, rig.warnings[0].substr(rig.warnings[0].size() - std::min(tail.size(), rig.warnings[0].size())));
  }
  EXPECT_NE(0, ::access(sock.c_str(), F_OK)) << "check-only mode opened a socket";

  // No address at all: the default, named in the warning.
  rig.warnings.clear();
  // Address is the one parameter left out, so the single warning must be about its default. The
  // mode is still check-only, so the default path is not bound on the machine that runs the tests.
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
  // The log and its guard are declared before the rig, so they are destroyed after it and lines
  // logged while the server stops still have a place to go. The later tests keep the same order.
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  server_rig_t rig;
  const std::string pid_path = rig.dir.file("agent.pid");
  // A real pid file takes the place of the recording one, because the component reads it from disk
  // to find the server. It is configured before the server, whose own configure writes the address
  // lines to it.
  boost::intrusive_ptr<pid_file_t> pid_file(pid_file_t::create(rig.agent, pid_path));
  rig.agent.holder<pid_file_t>().set(pid_file.get());
  config_t empty;
  pid_file->configure(empty);
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + rig.dir.file("a.sock") + "\n");

  std::string out;
  EXPECT_EQ(0, run_component({"pid:" + pid_path, "status"}, out)) << out;
  EXPECT_EQ("status: result 1 state 1 code 0\n", out);

  // The mode changes while the server is running and without a new configuration, so the status
  // handler has to look at it for each request.
  rig.agent.enterprise = true;
  const struct {
    unsigned status;
    // The expected pair for the connector status beside it: 3 gives state 3 with code 0, while 5,
    // 11 and 13 all give state 4 and differ in the code. Only 11 is expected to be logged as
    // unknown.
    const char* line;
  } rows[] = {{3, "state 3 code 0"}, {5, "state 4 code 2"}, {11, "state 4 code 1024"}, {13, "state 4 code 10"}};
  for (const auto& r : rows) {
    rig.connector.current = r.status;
    EXPECT_EQ(0, run_component({"pid:" + pid_path, "status"}, out)) << out;
    EXPECT_EQ(std::string("status: result 1 ") + r.line + "\n", out);
  }
  EXPECT_TRUE(log.has(LL_ERROR, "Unknown connector status: 11"));
  EXPECT_TRUE(log.has(LL_DEBUG, "[Server] Status request"));
  // The pid file object was declared after the rig and is released before the rig's destructor
  // runs, so the server is stopped here while the holder still points to a living object.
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
  // The kernel picks the port for inet:0 and the pid file repeats the 0, so the real number is
  // found by comparing the listening ports before and after the server is configured.
  const std::set<int> listening = vx_test::listening_tcp_ports();
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + sock + ", inet:0@127.0.0.1\n");
  const int port = vx_test::port_listening_since(listening);
  ASSERT_NE(0, port);
  const std::string local = "local:" + sock, tcp = "inet:" + std::to_string(port) + "@127.0.0.1";

  std::string out;
  // The component exits with 0 although both requests are refused: one-way requests have no answer
  // that could tell it. The refusal shows only in the log. StopApp is sent last, so once its line
  // is there the StartApp line can be checked without waiting.
  EXPECT_EQ(0, run_component({local, "startapp=Nobody app", "stopapp=Nobody app"}, out, true)) << out;
  EXPECT_TRUE(logged_within(log, "[Server] StopApp request refused: sender uid 65534 is neither root nor the agent's user"));
  EXPECT_TRUE(log.has(LL_ERROR, "[Server] StartApp request refused: sender uid 65534 is neither root nor the agent's user"));
  // The refusal comes before the request is logged, so the name the sender chose does not reach
  // the log at all.
  EXPECT_FALSE(log.any_contains("Nobody app"));

  EXPECT_EQ(0, run_component({local, "startapp=Root app", "stopapp=Root app"}, out)) << out;
  EXPECT_TRUE(logged_within(log, "[Server] stop app request: local Root app"));
  EXPECT_TRUE(log.any_contains("[Server] Start app request: local Root app"));

  // Run as nobody once more, but over TCP, where the sender is judged by its address and not by
  // its uid. The same user that was refused on the local socket is accepted here.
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
  // The last argument is true only for the TCP address: the local round runs as the test's own
  // user and the TCP round as nobody. Both are accepted senders, so the request must get as far as
  // the handler's own log line.
  for (const std::string& address : {local, tcp}) {
    log.clear();
    EXPECT_EQ(0, run_component({address, "store", "subscribe=0"}, out, address == tcp)) << out;
    EXPECT_TRUE(log.has(LL_DEBUG, "[Server] Config store request")) << address;
    EXPECT_TRUE(log.has(LL_DEBUG, "[Server] Subscribe request")) << address;
    EXPECT_FALSE(log.any_contains("refused")) << address;
  }

  // Anybody may ask for the status or say who it is.
  EXPECT_EQ(0, run_component({local, "status", "iam"}, out, true)) << out;
  EXPECT_EQ("status: result 1 state 1 code 0\niam: result 1\n", out);

  // The double reads the agent's status after one-way requests so that they
  // were read before it leaves.
  EXPECT_EQ(0, run_component({local, "stopapp"}, out)) << out;
  EXPECT_EQ("stopapp: sent\n", out);
}

// A reconfiguration inside a pause that drops an address with a component
// on it completes; the client keeper hears of the closed connection, and the
// remaining address still serves.
TEST(Server, PausedReconfigurationDropsAnAddressWithAClientOnIt) {
  server_rig_t rig;
  const std::string a = rig.dir.file("a.sock"), b = rig.dir.file("b.sock");
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + a + ", local:" + b + "\n");

  std::unique_ptr<vexil::ipc::VxClientSession> client(vexil::ipc::CreateClientSession());
  // The client keeps its connection: only the reconfiguration may close it.
  vexil::ipc::ConnSettings kept;
  kept.idle = 600;
  client->Open("local:" + a, kept);
  vexil::postd::VxAgentStatusClient req;
  ASSERT_TRUE(client->Execute(&req, vexil::base::VxDeadline(vexil::base::VxTimeout(20, vexil::base::VxTimeout::kSeconds))));
  // The keeper records a '+' with the connection's number when a connection opens and a '-' with
  // the same number when it closes.
  std::vector<std::pair<char, int>> events = rig.keeper.events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ('+', events[0].first);

  rig.server->pause();
  // The same rig is configured again between pause and resume. Address b is in both lists and has
  // to go on serving; a, with the client's open connection, is dropped.
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + b + "\n");
  rig.server->resume();
  // The result is not checked here because the assertion on the number of events after it fails
  // with more detail. The exact count of 2 also catches a close that is reported twice.
  vx_test::eventually([&] { return rig.keeper.events().size() >= 2; }, std::chrono::seconds(5),
                      std::chrono::milliseconds(10));
  events = rig.keeper.events();
  ASSERT_EQ(2u, events.size());
  // The number must be that of the '+' event, which shows that it was the client's own connection
  // that was closed.
  EXPECT_EQ(std::make_pair('-', events[0].second), events[1]);
  EXPECT_EQ("local:" + b, rig.server->address());

  std::string out;
  EXPECT_EQ(0, run_component({"local:" + b, "status"}, out)) << out;
  EXPECT_EQ("status: result 1 state 1 code 0\n", out);
  client.reset();
}

// ---- the request handlers, with recording stand-ins behind them ----

// Records what the handlers ask of it; fails where a row needs a failure.
class sv_keeper_t : public recording_keeper_t {
 public:
  // The start of a run of user "refused" is not taken.
  bool client_identified(int, int app, int pid, const std::string& user, const std::string& cmdline) override {
    // The call is recorded before the verdict, so a refused start still appears among the calls.
    // The component's name is not a parameter of this method, so the recorded text has none: "iam
    // 5 42 u cmd".
    add("iam " + std::to_string(app) + " " + std::to_string(pid) + " " + user + " " + cmdline);
    return user != "refused";
  }
  boost::shared_ptr<app_config_t> get_config(int, int app, const std::string& component, bool diff,
                                             int pid) override {
    add("config " + std::to_string(app) + " " + component + " diff=" + std::to_string(diff) + " pid=" +
        std::to_string(pid));
    // Only application 5 has a configuration. Applications 7 and 44 are known to sv_amc_t and so
    // get this far before they fail, while 3 fails at the name lookup and leaves no call behind.
    if (app != 5) throw std::runtime_error("No config for app " + std::to_string(app) + " and comp \"" + component + "\"");
    // One plain value and one secret. The answer must carry both as they are, while the debug dump
    // has to show the secret as ***.
    auto c = boost::make_shared<app_config_t>();
    (*c)["Main/Host"] = "mx";
    (*c)["Main/Password"] = "s3cret";
    return c;
  }
  void set_config(int, int app, const std::string& component, const app_config_t& config) override {
    // The text is recorded with its secrets unmasked. That is no conflict with the check for
    // "hidden" in the log, because these calls are kept apart from the log.
    add("store " + std::to_string(app) + " " + component + " " + config.to_text());
    if (app != 5) throw std::runtime_error("cannot store");
  }
  void get_rights(int, const std::vector<unsigned>& ids, rights_t& out) override {
    add("rights");
    // The ids drive the outcome: 13 throws, 4 is left out of the answer, 3 gets 1 and other ids
    // get 0. A request for 3, 9 and 4 is therefore answered with 3=1 and 9=0.
    for (unsigned id : ids) {
      if (id == 13) throw std::runtime_error("No rights available");
      if (id != 4) out[id] = id == 3 ? 1 : 0;
    }
  }
  void subscribe(int, const std::string& path) override {
    add("subscribe " + path);
    if (path == "bad") throw std::runtime_error("failed to connect socket");
  }
  void app_started(int app, int pid, const std::string& user, const std::string& cmdline) override {
    add("started " + std::to_string(app) + " " + std::to_string(pid) + " " + user + " " + cmdline);
  }
  void app_stopped(int app, int pid) override { add("stopped " + std::to_string(app) + " " + std::to_string(pid)); }
  // A fixed source for each connection, whether or not it said who it is. This is why the reports
  // in the rows end in "from 5" even before the row that sends an IAm.
  void stat_source(int, stat_source_t& out) override {
    out.app_id = 5;
    out.uuid = "U";
    out.user = "u";
  }
  // Hands over the calls and leaves the list empty, so each row compares only its own. The lock is
  // needed because the server's threads add calls while the test thread takes them.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

 private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Turns each report into a line of text. It can refuse a report in two ways: by returning false
// for an infection with a set name, and by throwing, as every statistics report does.
class sv_backend_t : public backend_t {
 public:
  void configure(config_t&) override {}
  void check_config(int, const std::string&) override {}
  bool save_config(int, const app_config_t&) override { return true; }
  // An infection named "refused" is not taken.
  bool report_infections(const std::vector<vexil::postd::ObjectInfoEx>& objects, const stat_source_t& s) override {
    // A plain Virstat object gives "infections 1 from 5 [|0||EICAR|1|0]": the object and extra
    // fields are empty and kind is 0. The loop goes on after a refused object, so the text lists
    // all of them.
    std::string r = "infections " + std::to_string(objects.size()) + " from " + std::to_string(s.app_id);
    bool taken = true;
    for (const auto& o : objects) {
      r += " [" + o.object + "|" + std::to_string(o.kind) + "|" + o.extra + "|" + o.infection + "|" +
           std::to_string(o.type) + "|" + std::to_string(o.treatment) + "]";
      if (o.infection == "refused") taken = false;
    }
    add(r);
    return taken;
  }
  bool report_statistics(const stat_counters_t& counters, const stat_source_t&) override {
    // Recorded first and then thrown, so the row sees both the merged counters that reached the
    // backend and the warning made from the exception's text.
    add("statistics " + counters.text());
    throw std::runtime_error("No message queue in this run mode");
  }
  bool client_started(int, const std::string&, int, const std::string&, const std::string&, bool, int) override {
    return true;
  }
  void client_stopped(int, const std::string&, int, int, bool) override {}
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(reports_);
    return out;
  }

 private:
  void add(const std::string& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(r);
  }
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// Knows applications 5, 7, 10 and 44, and "Mail daemon" as 7.
class sv_amc_t : public fake_amc_data_t {
 public:
  std::string app_name(d_uint32_t id) const override {
    // The message is part of the expected log line for application 3, so the two texts have to
    // change together.
    if (id != 5 && id != 7 && id != 10 && id != 44) throw std::runtime_error("Application id not found: " + std::to_string(id));
    return "app" + std::to_string(id);
  }
  d_uint32_t app_id(const std::string& name) const override {
    if (name == "Mail daemon") return 7;
    return fake_amc_data_t::app_id(name);
  }
  bool has_component(d_uint32_t id, const ci_string&) const override { return id == 5; }
};

typedef std::unique_ptr<vexil::ipc::VxClientSession> sv_session_t;

sv_session_t sv_connect(const std::string& address) {
  sv_session_t s(vexil::ipc::CreateClientSession());
  vexil::ipc::ConnSettings settings;
  settings.idle = 30;
  s->Open(address, settings);
  return s;
}

// A length of time and not a point in time: each call builds a new deadline from it, so a slow
// exchange does not use up the time of the next one.
const vexil::base::VxTimeout kSvLimit(20, vexil::base::VxTimeout::kSeconds);

// The answer as text: "<result> key=value ..." or "no answer".
template <class Request>
std::string sv_exchange(vexil::ipc::VxClientSession& s, Request& req) {
  // An exception is swallowed on purpose and the result is still read from the request, because a
  // failure answer may reach the caller that way. Only an Execute that returns false without
  // throwing becomes "no answer".
  try {
    if (!s.Execute(&req, vexil::base::VxDeadline(kSvLimit))) return "no answer";
  } catch (const std::exception&) {
  }
  return std::to_string(req.GetResult());
}

std::string sv_config(vexil::ipc::VxClientSession& s, int app, bool diff) {
  // Component "c" and pid 42 are fixed and come back in the expected calls and log lines. On
  // success the parameters follow the result, as in "1 Main/Host=mx Main/Password=s3cret"; on
  // failure the text is just "2".
  vexil::postd::VxConfigClient req(app, "c", 42, diff);
  std::string out = sv_exchange(s, req);
  for (const auto& kv : req.GetParameters()) out += " " + kv.first + "=" + kv.second;
  return out;
}

// One-way requests are read before the status answer on the same connection.
void sv_settle(vexil::ipc::VxClientSession& s) {
  // Callers depend on this exchange: without it the test thread could compare the keeper's calls
  // and the log before the server had read the one-way request, and the row would fail from time
  // to time.
  vexil::postd::VxAgentStatusClient status;
  s.Execute(&status, vexil::base::VxDeadline(kSvLimit));
}

// The returned "sent" is the same whatever the server decides. Whether the start was taken shows
// only in the keeper's calls and in the log.
std::string sv_start(vexil::ipc::VxClientSession& s, const std::string& app, int pid) {
  vexil::postd::VxStartAppClient req(app, pid, "root", "maild -d");
  s.Execute(&req, vexil::base::VxDeadline(kSvLimit));
  sv_settle(s);
  return "sent";
}

std::string sv_stop(vexil::ipc::VxClientSession& s, const std::string& app, int pid) {
  vexil::postd::VxStopAppClient req(app, pid);
  s.Execute(&req, vexil::base::VxDeadline(kSvLimit));
  sv_settle(s);
  return "sent";
}

TEST(Server, RequestHandlers) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  server_rig_t rig;
  sv_keeper_t keeper;
  sv_backend_t backend;
  sv_amc_t amc;
  rig.agent.holder<client_keeper_t>().set(&keeper);
  rig.agent.holder<backend_t>().set(&backend);
  rig.agent.holder<amc_data_t>().set(&amc);
  const std::string sock = rig.dir.file("a.sock");
  const std::set<int> listening = vx_test::listening_tcp_ports();
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + sock + ", inet:0@127.0.0.1\n");
  const int port = vx_test::port_listening_since(listening);
  ASSERT_NE(0, port);
  sv_session_t local = sv_connect("local:" + sock);
  // The TCP session serves the row with a start from another host. The sender is accepted there,
  // since it is on this machine, but the start must not reach the keeper.
  sv_session_t tcp = sv_connect("inet:" + std::to_string(port) + "@127.0.0.1");
  vexil::ipc::VxClientSession& l = *local;

  typedef std::vector<std::string> lines_t;
  typedef std::vector<std::pair<int, std::string>> logged_t;
  const std::string cfg_fail = "[Server] cannot read config for comp=\"c\"";
  struct row_t {
    // The reports come last and default to none, so only the rows that reach the backend have to
    // name them.
    row_t(const char* w, std::function<std::string()> r, std::string a, lines_t c, logged_t l, lines_t rep = {})
        : what(w), request(r), answer(a), calls(c), logged(l), reports(rep) {}
    const char* what;
    std::function<std::string()> request;
    std::string answer;
    lines_t calls;
    // These lines do two jobs: each must be in the log after the row's request, and together they
    // are the only ones allowed at warning level or more severe.
    logged_t logged;
    lines_t reports;
  };
  const row_t rows[] = {
      {"config of an unknown application", [&] { return sv_config(l, 3, true); }, "2", {},
       {{LL_ERROR, cfg_fail + " for  (ID=3), pid=42: Application id not found: 3"}}},
      {"config failure for 44", [&] { return sv_config(l, 44, true); }, "2", {"config 44 c diff=1 pid=42"},
       {{LL_ERROR, cfg_fail + " for FreeBSD (ID=44), pid=42: No config for app 44 and comp \"c\""}}},
      {"config failure for 7", [&] { return sv_config(l, 7, true); }, "2", {"config 7 c diff=1 pid=42"},
       {{LL_ERROR, cfg_fail + " for  (ID=7), pid=42: No config for app 7 and comp \"c\""}}},
      {"whole config, secrets masked in the dump", [&] { return sv_config(l, 5, false); },
       "1 Main/Host=mx Main/Password=s3cret", {"config 5 c diff=0 pid=42"},
       {{LL_DEBUG, "[Server] Config request"},
        {LL_DEBUG2, "[Server] connect config client, app=\"app5\" comp=\"c\" ID=5 pid=42, method=GET_ALL, Addr=local"},
        {LL_DEBUG2, "[Server] Config for client:"},
        {LL_DEBUG2, "app_config_t:"},
        {LL_DEBUG2, "Main/Host --> mx"},
        {LL_DEBUG2, "Main/Password --> ***"}}},
      {"config diff", [&] { return sv_config(l, 5, true); }, "1 Main/Host=mx Main/Password=s3cret",
       {"config 5 c diff=1 pid=42"},
       {{LL_DEBUG2, "[Server] connect config client, app=\"app5\" comp=\"c\" ID=5 pid=42, Addr=local"}}},
      {"store merges keys that differ in case",
       [&] {
         // In byte order MODE comes first, then Mode, then mode. The first spelling stays as the
         // key while each later value replaces the one before it: 2, then 1, then 3. What is
         // stored is therefore MODE = 3.
         vexil::postd::VxParamMap params{{"MODE", "2"}, {"Mode", "1"}, {"mode", "3"}, {"Sql/Secret", "hidden"}};
         vexil::postd::VxConfigStoreClient req(5, "c", 42, params);
         return sv_exchange(l, req);
       },
       "1", {"store 5 c MODE = 3\nSql/Secret = hidden\n"},
       {{LL_DEBUG, "[Server] Config store request"},
        {LL_DEBUG2, "[Server] connect config store client, app=\"app5\" comp=\"c\" ID=5 pid=42, Addr=local"},
        {LL_DEBUG2, "[Server] Config from client:"},
        {LL_DEBUG2, "MODE --> 3"},
        {LL_DEBUG2, "Sql/Secret --> ***"}}},
      {"store failure",
       [&] {
         vexil::postd::VxConfigStoreClient req(10, "c", 42, vexil::postd::VxParamMap{{"A", "1"}});
         return sv_exchange(l, req);
       },
       "2", {"store 10 c A = 1\n"}, {{LL_ERROR, cfg_fail + " for FreeBSD (ID=10), pid=42: cannot store"}}},
      {"rights",
       [&] {
         // The keeper leaves id 4 out, and the answer must leave it out too and not fill in a 0:
         // "1 3=1 9=0".
         vexil::postd::VxRightsClient req(5, "c", {3, 9, 4});
         std::string out = sv_exchange(l, req);
         for (const auto& kv : req.GetRights()) out += " " + std::to_string(kv.first) + "=" + std::to_string(kv.second);
         return out;
       },
       "1 3=1 9=0", {"rights"}, {{LL_DEBUG, "[Server] Rights request"}}},
      {"rights failure, silent",
       [&] {
         // Id 13 makes the keeper throw. The component gets result 2, and because the row names
         // only a debug line, the loop below also proves that nothing was logged as a warning or
         // an error.
         vexil::postd::VxRightsClient req(5, "c", {13});
         return sv_exchange(l, req);
       },
       "2", {"rights"}, {{LL_DEBUG, "[Server] Rights request"}}},
      {"start from another host", [&] { return sv_start(*tcp, "Mail daemon", 321); }, "sent", {},
       {{LL_DEBUG2, "[Server] Start app request: 127.0.0.1 Mail daemon 321 user=root, argv= maild -d"}}},
      {"start of the agent itself", [&] { return sv_start(l, "AGENT", 321); }, "sent", {},
       {{LL_DEBUG2, "[Server] Start app request: local AGENT 321 user=root, argv= maild -d"}}},
      {"start with pid 0", [&] { return sv_start(l, "Mail daemon", 0); }, "sent", {}, {}},
      {"start with a negative pid", [&] { return sv_start(l, "Mail daemon", -3); }, "sent", {}, {}},
      {"start of an unknown application", [&] { return sv_start(l, "Nope", 321); }, "sent", {},
       {{LL_ERROR, "[Server] Failed to server start app: unknown application: Nope"}}},
      {"start", [&] { return sv_start(l, "Mail daemon", 321); }, "sent", {"started 7 321 root maild -d"}, {}},
      {"stop of an unknown application", [&] { return sv_stop(l, "Nope", 321); }, "sent", {},
       {{LL_ERROR, "[Server] Failed to server stop app: unknown application: Nope"}}},
      {"stop", [&] { return sv_stop(l, "Mail daemon", 321); }, "sent", {"stopped 7 321"},
       {{LL_DEBUG2, "[Server] stop app request: local Mail daemon 321"}}},
      // The report was not taken: the component must not count it as sent.
      {"globalstat whose report failed is answered 0",
       [&] {
         // Counter 3 comes twice. The later value replaces the earlier one and is not added to it,
         // so the backend sees 3:2 and not 3:3.
         const vexil::postd::StatInfoList stats{{0, 10}, {3, 1}, {3, 2}};
         vexil::postd::VxGlobalstatClient req(stats);
         // The exchange itself is complete here; it is the result inside the answer that says 0.
         // The Virstat rows below differ: there a 0 answer makes Execute itself return false.
         l.Execute(&req, vexil::base::VxDeadline(kSvLimit));
         return std::to_string(req.GetResult());
       },
       "0", {},
       {{LL_DEBUG2, "[Server] Got global statistics"},
        {LL_DEBUG2, "[Server] Statistics data: 0:10 3:2 "},
        {LL_WARNING, "[Server] Failed to get globalstat: No message queue in this run mode"}},
       {"statistics 0:10 3:2 "}},
      {"virstat: blocked objects as extended ones",
       [&] {
         vexil::postd::ObjectInfoList objects(1);
         objects[0].infection = "EICAR";
         objects[0].type = 1;
         const vexil::postd::UrlInfoList urls;
         vexil::postd::VxVirstatClient req("label", objects, urls);
         return std::to_string(l.Execute(&req, vexil::base::VxDeadline(kSvLimit)));
       },
       "1", {},
       {{LL_DEBUG, "[Server] Got virstat"}, {LL_DEBUG2, "[Server] Object: ; infection: EICAR; type: 1; treatment: 0"}},
       {"infections 1 from 5 [|0||EICAR|1|0]"}},
      {"virstatex with no objects",
       [&] {
         // An empty list still goes to the backend as a report of 0 objects and is answered as a
         // success.
         const vexil::postd::ObjectInfoExList none;
         vexil::postd::VxVirstatExClient req(none);
         return std::to_string(l.Execute(&req, vexil::base::VxDeadline(kSvLimit)));
       },
       "1", {}, {{LL_DEBUG, "[Server] Got extended virstat (0 objects)"}}, {"infections 0 from 5"}},
      // A 0 answer, which the component's side takes for a failed exchange.
      {"virstatex whose report was not taken",
       [&] {
         // One refused object out of two is enough for the whole request to be answered 0, even
         // though the backend was handed both.
         vexil::postd::ObjectInfoExList objects(2);
         objects[0].infection = "EICAR";
         objects[1].infection = "refused";
         vexil::postd::VxVirstatExClient req(objects);
         return std::to_string(l.Execute(&req, vexil::base::VxDeadline(kSvLimit)));
       },
       "0", {}, {{LL_DEBUG, "[Server] Got extended virstat (2 objects)"}},
       {"infections 2 from 5 [|0||EICAR|0|0] [|0||refused|0|0]"}},
      {"virstat whose report was not taken",
       [&] {
         const vexil::postd::ObjectInfoList objects{{"refused", 1}};
         const vexil::postd::UrlInfoList urls;
         vexil::postd::VxVirstatClient req("label", objects, urls);
         return std::to_string(l.Execute(&req, vexil::base::VxDeadline(kSvLimit)));
       },
       "0", {}, {{LL_DEBUG, "[Server] Got virstat"}}, {"infections 1 from 5 [|0||refused|1|0]"}},
      {"subscribe failure",
       [&] {
         vexil::postd::VxSubscribeClient req(5, "c", "bad", 42);
         return sv_exchange(l, req);
       },
       "2", {"subscribe bad"},
       {{LL_DEBUG2, "[Server] app: 5, comp c, pid 42 subscribed to config and rights changes; listens on socket bad"},
        {LL_ERROR, "[Server] Subscribe failed (failed to connect socket)"}}},
      {"iam",
       [&] {
         vexil::postd::VxIAmClient req(5, "c", "u", "cmd", 42);
         return sv_exchange(l, req);
       },
       "1", {"iam 5 42 u cmd"}, {{LL_DEBUG, "[Server] \"i'am\" request"}}},
      {"iam whose run start was not taken",
       [&] {
         vexil::postd::VxIAmClient req(5, "c", "refused", "cmd", 42);
         return sv_exchange(l, req);
       },
       "2", {"iam 5 42 refused cmd"}, {{LL_DEBUG, "[Server] \"i'am\" request"}}},
  };
  for (const auto& row : rows) {
    log.clear();
    EXPECT_EQ(row.answer, row.request()) << row.what;
    EXPECT_EQ(row.calls, keeper.take()) << row.what;
    EXPECT_EQ(row.reports, backend.take()) << row.what;
    for (const auto& line : row.logged)
      EXPECT_TRUE(log.has(line.first, line.second)) << row.what << ": " << line.second;
    // Only the lines a row names are worth a level above DEBUG.
    for (const auto& m : log.messages()) {
      // A larger level number means a less severe message. Any line at warning level or more
      // severe has to match one of the row's lines exactly, so an unexpected error fails the row
      // even when its answer is right.
      const bool named = std::find(row.logged.begin(), row.logged.end(), m) != row.logged.end();
      EXPECT_TRUE(m.first > LL_WARNING || named) << row.what << ": " << m.second;
    }
    // Both secrets pass through the handlers in clear, in an answer and in a stored configuration,
    // so this is checked after every row and at every level that was captured.
    EXPECT_FALSE(log.any_contains("s3cret")) << row.what;
    EXPECT_FALSE(log.any_contains("hidden")) << row.what;
  }
  local.reset();
  tcp.reset();
  rig.server->stop();
  rig.server->started = false;
}

// ---- a component's session through the real client keeper and backend ----

// One sequence of what reaches the message queue and the protocol client.
struct sv_sequence_t {
  // Called from the server's threads by the queue and the protocol client alike. Because both
  // write to this one list, the order between their events can be checked, which two separate
  // lists could not show.
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(s);
    grown.notify_all();
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // The events once there are n of them (or after 20 s).
  std::vector<std::string> wait_for(std::size_t n) {
    // The predicate guards against wakeups without a new event. After a timeout the shorter list
    // is returned, so the caller's comparison fails and shows what did arrive.
    std::unique_lock<std::mutex> lock(mutex);
    grown.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
    return events;
  }
  std::mutex mutex;
  std::condition_variable grown;
  std::vector<std::string> events;
};

class sv_queue_t : public msg_queue_t {
 public:
  explicit sv_queue_t(sv_sequence_t& seq) : seq_(seq) {}
  void configure(config_t&) override {}
  bool empty() override { return true; }
  bool job_executed(bool, const std::string&, const std::string&) override { return true; }
  bool begin(const std::string&, d_uint32_t app, const std::string&, d_uint32_t, d_uint32_t) override {
    // Like the other reporting methods here, it records the call before it returns taking, so a
    // test can see that the queue was asked even when it took nothing.
    seq_.add("BEGIN " + std::to_string(app));
    return taking;
  }
  bool end(const std::string&, d_uint32_t app, d_uint32_t code) override {
    seq_.add("END " + std::to_string(app) + " " + std::to_string(code));
    return taking;
  }
  bool save_config(d_uint32_t, const app_config_t&) override { return taking; }
  bool virus(const std::string&, d_uint32_t app, d_uint32_t, d_uint32_t type, d_uint32_t treatment,
             const std::string&, const std::string&, const std::string&, const std::string&) override {
    seq_.add("VIRUS " + std::to_string(app) + " " + std::to_string(type) + " " + std::to_string(treatment));
    return taking;
  }
  bool statistics(const std::string& text) override {
    // Cuts off the first field and keeps the rest, so expected texts need not know that field.
    // Without a space in the text, find gives npos, adding 1 wraps to 0, and the whole text is
    // kept.
    seq_.add("STATISTICS " + text.substr(text.find(' ') + 1));
    return taking;
  }
  // Whether the reports are taken (a queue that stopped, or full).
  std::atomic<bool> taking{true};

 private:
  sv_sequence_t& seq_;
};

// The command word and, for CSTART, the child type (the third field).
class sv_client_t : public net2::proto::a2s::client_iface {
 public:
  explicit sv_client_t(sv_sequence_t& seq) : seq_(seq) {}
  void process_async_cmd(const net2::proto::a2s::async_cmd_ptr& cmd) override {
    // The command is judged by its bytes on the wire. The time and the pid differ from run to run
    // and are read only to get past them; a command with fewer fields leaves the later strings
    // empty, which does no harm since only CSTART uses type.
    std::istringstream words(wire(cmd->build()));
    std::string word, time, pid, type;
    words >> word >> time >> pid >> type;
    seq_.add(word == "CSTART" ? word + " " + type : word);
  }

 private:
  static std::string wire(const net2::request_queue& q) {
    std::string line;
    // A command may be spread over several linked buffers, so they are joined before it is split
    // into words.
    for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
      boost::asio::const_buffer b = r->const_buffer();
      line.append(static_cast<const char*>(b.data()), b.size());
    }
    return line;
  }
  sv_sequence_t& seq_;
};

class sv_connector_t : public fake_connector_t {
 public:
  explicit sv_connector_t(sv_sequence_t& seq) : proto(boost::make_shared<sv_client_t>(seq)) {}
  // Hands out the same client each time, so what the backend and the keeper send ends up in one
  // sequence.
  boost::shared_ptr<net2::proto::a2s::client_iface> client() override { return proto; }
  boost::shared_ptr<net2::proto::a2s::client_iface> proto;
};

// A daemon's server on a local socket with the subsystems a component's
// session reaches: the reports it files go to seq.
struct component_rig_t {
  // The backend is created and published before the client keeper, and the server is configured
  // last, when a component could connect and reach them. The rig member outlives the keeper, the
  // backend and the queue, so a test has to stop the server before this object is destroyed.
  component_rig_t() : queue(seq), connector(seq) {
    rig.agent.holder<msg_queue_t>().set(&queue);
    rig.agent.holder<connector_t>().set(&connector);
    backend.reset(create_backend(rig.agent));
    rig.agent.holder<backend_t>().set(backend.get());
    keeper.reset(create_client_keeper(rig.agent));
    rig.agent.holder<client_keeper_t>().set(keeper.get());
    rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + sock + "\n");
  }
  server_rig_t rig{AGENT_MODE_DAEMON, true};
  // Must stay above queue and connector: both are built with a reference to it and have to be
  // destroyed before it.
  sv_sequence_t seq;
  sv_queue_t queue;
  sv_connector_t connector;
  boost::intrusive_ptr<backend_t> backend;
  boost::intrusive_ptr<client_keeper_t> keeper;
  const std::string sock = rig.dir.file("a.sock");
};

TEST(Server, ComponentSessionReachesTheServerInOrder) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  component_rig_t c;
  server_rig_t& rig = c.rig;
  sv_sequence_t& seq = c.seq;
  const std::string& sock = c.sock;

  sv_session_t component = sv_connect("local:" + sock);
  // The pid it names is taken on trust, with a warning.
  vexil::postd::VxIAmClient iam(5, "comp", "root", "comp -d", 4242);
  EXPECT_EQ("1", sv_exchange(*component, iam));
  // The pid and the user at the end belong to the test process, which opened the connection
  // itself. The expected "user root" therefore holds only when the tests run as root.
  EXPECT_TRUE(log.any_contains("names pid 4242 and user root, its connection belongs to pid " +
                               std::to_string(::getpid()) + " and user root"));
  vexil::postd::ObjectInfoExList objects(1);
  objects[0].object = "/tmp/x";
  objects[0].infection = "EICAR";
  // Type 3 is not a valid one: it is logged as an error and queued as type 4, while treatment 8 is
  // queued as 11. The queue's event is then "VIRUS 5 4 11", with the application taken from the
  // IAm.
  objects[0].type = 3;
  objects[0].treatment = 8;
  vexil::postd::VxVirstatExClient virstat(objects);
  EXPECT_TRUE(component->Execute(&virstat, vexil::base::VxDeadline(kSvLimit)));
  const vexil::postd::StatInfoList stats{{0, 10}};
  vexil::postd::VxGlobalstatClient globalstat(stats);
  EXPECT_TRUE(component->Execute(&globalstat, vexil::base::VxDeadline(kSvLimit)));
  // Closing the connection ends the run, which is what brings END and CEND. Without it only the
  // first four events would arrive.
  component.reset();

  vx_test::eventually([&] { return seq.get().size() >= 6; }, std::chrono::seconds(20), std::chrono::milliseconds(10));
  // The process is announced between the begin of the run and its first report, and its end
  // follows the run's end. In the statistics line, counter 0 with its 10 comes right after the
  // application, the other counters are 0, and the user from the IAm comes last.
  EXPECT_EQ(std::vector<std::string>({"BEGIN 5", "CSTART 4", "VIRUS 5 4 11", "STATISTICS 5 10 0 0 0 0 0 0 0 0 0 0 0 0 root",
                                      "END 5 0", "CEND"}),
            seq.get());
  // The invalid type is the one error allowed in the whole session; the pid that does not match
  // must not add another.
  std::size_t errors = 0;
  for (const auto& m : log.messages())
    if (m.first == LL_ERROR) {
      ++errors;
      EXPECT_EQ("Invalid infection type 3", m.second);
    }
  EXPECT_EQ(1u, errors);
  rig.server->stop();
  rig.server->started = false;
}

// A local component of any user chooses the fields of its IAm and of its
// reports: each is logged escaped and cut to the field bound, at the
// default level and at debug.
TEST(Server, ComponentFieldsAreBoundedInTheLog) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  component_rig_t c;
  server_rig_t& rig = c.rig;
  const std::string& sock = c.sock;

  // The name holds a line break followed by text that looks like a log line of its own, and then
  // 256 KiB of filler. Written as it is, it would show up in the log as a separate entry.
  const std::string user = "root\n2026-Dec-16 10:00:00 [1] agent WARN forged" + std::string(256 * 1024, 'u');
  // The part before the filler is 47 bytes long, so 977 of the u's fit below the bound of 1024.
  // The bound counts the bytes before escaping: the line break counts as one although it is
  // written as %0A. Of 262191 bytes, 261167 are reported as left out.
  const std::string user_logged = "root%0A2026-Dec-16 10:00:00 [1] agent WARN forged" +
                                  std::string(1024 - 47, 'u') + "...(" + std::to_string(user.size() - 1024) +
                                  " bytes more)";
  sv_session_t component = sv_connect("local:" + sock);
  vexil::postd::VxIAmClient iam(5, "co\x1bmp", user, "comp\r-d", 4242);
  sv_exchange(*component, iam);
  vexil::postd::ObjectInfoExList objects(1);
  objects[0].object = "/tmp/a\nb";
  // 2003 bytes in all. The first 1024 are the 3 bytes EI and 0x7f plus 1021 C's, which leaves the
  // 979 that the log line has to name.
  objects[0].infection = "EI\x7f" + std::string(2000, 'C');
  objects[0].type = 1;
  vexil::postd::VxVirstatExClient virstat(objects);
  component->Execute(&virstat, vexil::base::VxDeadline(kSvLimit));
  component.reset();

  EXPECT_TRUE(log.any_contains("names pid 4242 and user " + user_logged + ", its connection belongs to pid "));
  EXPECT_TRUE(log.any_contains(", app 5, comp co%1Bmp, pid 4242, user " + user_logged + ", cmdline comp%0D-d"));
  EXPECT_TRUE(log.any_contains("[Server] Object: /tmp/a%0Ab; infection: EI%7F" + std::string(1021, 'C') +
                               "...(979 bytes more); type: 1; treatment: 0"));
  for (const auto& m : log.messages()) {
    // Holds for every captured message and not just the three above, so another line that quotes
    // one of these fields unescaped or uncut fails as well.
    EXPECT_EQ(std::string::npos, m.second.find_first_of("\n\r\x1b\x7f")) << m.second.substr(0, 200);
    EXPECT_GT(4096u, m.second.size()) << m.second.substr(0, 200);
  }
  rig.server->stop();
  rig.server->started = false;
}

// A queue that takes nothing (stopped, or its stat queue full): each request
// that carried a report gets its failure answer, through the real client
// keeper and backend.
TEST(Server, ReportsTheQueueDidNotTakeAreAnsweredAsFailures) {
  server_rig_t rig(AGENT_MODE_DAEMON, true);
  sv_sequence_t seq;
  sv_queue_t queue(seq);
  // Set before the server starts, so not even the first report is taken. The flag is atomic
  // because the server's threads read it.
  queue.taking = false;
  sv_connector_t connector(seq);
  rig.agent.holder<msg_queue_t>().set(&queue);
  rig.agent.holder<connector_t>().set(&connector);
  boost::intrusive_ptr<backend_t> backend(create_backend(rig.agent));
  rig.agent.holder<backend_t>().set(backend.get());
  boost::intrusive_ptr<client_keeper_t> keeper(create_client_keeper(rig.agent));
  rig.agent.holder<client_keeper_t>().set(keeper.get());
  const std::string sock = rig.dir.file("a.sock");
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + sock + "\n");

  std::vector<std::string> answers;
  {
    // The component's side drops a connection whose IAm failed, which
    // ends the run there.
    sv_session_t component = sv_connect("local:" + sock);
    vexil::postd::VxIAmClient iam(5, "comp", "root", "comp -d");
    answers.push_back("iam " + sv_exchange(*component, iam));
  }
  {
    // A new connection that never sends an IAm, so its reports are filed under application 0 and
    // the user Unknown.
    sv_session_t component = sv_connect("local:" + sock);
    const vexil::postd::StatInfoList stats{{0, 10}};
    vexil::postd::VxGlobalstatClient globalstat(stats);
    EXPECT_TRUE(component->Execute(&globalstat, vexil::base::VxDeadline(kSvLimit)));
    answers.push_back(std::string("globalstat ") + (globalstat.GetResult() ? "1" : "0"));
    // Answered 0: the exchange fails on the component's side, as it does
    // for a Virstat report.
    vexil::postd::ObjectInfoExList objects(1);
    objects[0].infection = "EICAR";
    vexil::postd::VxVirstatExClient virstat(objects);
    answers.push_back(std::string("virstatex ") +
                      (component->Execute(&virstat, vexil::base::VxDeadline(kSvLimit)) ? "1" : "0"));
  }
  EXPECT_EQ(std::vector<std::string>({"iam 2", "globalstat 0", "virstatex 0"}), answers);
  // The queue was asked each time; the run's process is still announced,
  // and so is its end, but not the end of a run whose start was refused
  // (it would come just before the process's end).
  std::vector<std::string> asked = seq.wait_for(5);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(std::vector<std::string>({"BEGIN 5", "CEND", "CSTART 4",
                                      "STATISTICS 0 10 0 0 0 0 0 0 0 0 0 0 0 0 Unknown", "VIRUS 0 0 0"}),
            asked);
  rig.server->stop();
  rig.server->started = false;
}

// ---- a stored configuration: the other fetchers hear of it ----

// Holds configurations; a stored one is announced when the test says so,
// as the real one posts its signal.
class sv_holder_t : public fake_data_holder_t {
 public:
  boost::shared_ptr<app_config_t> get_config(d_uint32_t app, const ci_string& comp) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = configs.find(key(app, comp));
    if (it == configs.end()) throw std::runtime_error("No config for app " + std::to_string(app));
    // Hands out a copy made under the lock, so a caller goes on reading a consistent configuration
    // while another one is stored.
    return boost::make_shared<app_config_t>(it->second);
  }
  void set_config(d_uint32_t app, const ci_string& comp, const app_config_t& c) override {
    std::lock_guard<std::mutex> lock(mutex);
    configs[key(app, comp)] = c;
    // Storing only notes the key. Nobody is told until announce runs, which lets a test read the
    // storer's answer before any notification goes out.
    changed.insert(key(app, comp));
  }
  void announce() {
    std::set<app_comp_id_t> c;
    {
      // The changed keys are taken out under the lock, but the signal is given after it is
      // released. A listener that fetches the new configuration comes back to get_config, which
      // takes the same mutex and would block forever if it were still held.
      std::lock_guard<std::mutex> lock(mutex);
      c.swap(changed);
    }
    on_configs_changed(c);
  }
  static app_comp_id_t key(d_uint32_t app, const ci_string& comp) {
    app_comp_id_t k;
    k.app_id = app;
    k.component = comp;
    return k;
  }
  // Public because tests write to configs directly. Once the server is running they have to hold
  // this lock to do so, since its threads read the map.
  std::mutex mutex;
  std::map<app_comp_id_t, app_config_t> configs;
  std::set<app_comp_id_t> changed;
};

// A listening socket for notifications: the next 4-byte code.
class sv_listener_t {
 public:
  // Binds and listens at once, so a notification sent before next_code is called waits in the
  // queue of the socket. The path must fit into sun_path; a longer one would be cut.
  explicit sv_listener_t(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
  }
  ~sv_listener_t() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  // The code as a number, or -1 when none came within 20 s.
  long next_code() {
    // The first call accepts the connection and later calls read on from the same one. A sender
    // that opens a second connection would not be heard.
    if (peer_ < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return -1;
      peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    unsigned char b[4];
    std::size_t got = 0;
    // A stream socket may deliver the four bytes in pieces, so reading goes on until all are
    // there. An error or a closed connection gives -1, and the 20 s apply to each wait, not to the
    // whole call.
    while (got < 4) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return -1;
      const ssize_t n = ::recv(peer_, b + got, 4 - got, 0);
      if (n <= 0) return -1;
      got += static_cast<std::size_t>(n);
    }
    // The most significant byte comes first: 0, 0, 0, 1 gives 1.
    return (static_cast<long>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
};

// Reads the double's lines until one starts with prefix: that line, or the
// lines read when it never came.
std::string sv_line_starting(vx_test::child_process_t& child, const std::string& prefix) {
  std::string seen;
  for (int i = 0; i < 50; ++i) {
    std::string line = child.read_line();
    if (line.empty()) break;
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
    seen += line;
  }
  return "<none> " + seen;
}

TEST(Server, StoredConfigurationReachesOtherFetchersAndTheMonitor) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  server_rig_t rig;
  sv_holder_t holder;
  sv_amc_t amc;
  // Written without the lock, which is possible only because the server is not running yet. The
  // fetcher needs this entry, as get_config throws for a key that is missing.
  holder.configs[sv_holder_t::key(5, "comp")]["A"] = "1";
  rig.agent.holder<data_holder_t>().set(&holder);
  rig.agent.holder<amc_data_t>().set(&amc);
  boost::intrusive_ptr<backend_t> backend(create_backend(rig.agent));
  rig.agent.holder<backend_t>().set(backend.get());
  boost::intrusive_ptr<monitor_client_t> monitor_client(create_monitor_client(rig.agent));
  rig.agent.holder<monitor_client_t>().set(monitor_client.get());
  boost::intrusive_ptr<client_keeper_t> keeper(create_client_keeper(rig.agent));
  rig.agent.holder<client_keeper_t>().set(keeper.get());
  keeper->init();

  // The monitor double serves reloads; the program it starts only reports
  // a start and waits.
  const std::string monitor_sock = rig.dir.file("monitor.sock");
  vx_test::child_process_t monitor = vx_test::child_process_t::start(
      {VEXIL_BINARY_DIR "/testbed/testbed_component_monitor", "--serve", "local:" + monitor_sock, "--", "/bin/sh",
       "-c", "printf ' '; exec sleep 60"});
  // Waits until the monitor says it is serving before the client is pointed at it; a reload sent
  // earlier would find no socket.
  ASSERT_EQ("[monitor] serving ReloadComp on local:" + monitor_sock + "\n",
            sv_line_starting(monitor, "[monitor] serving"));
  config_t mc_config;
  mc_config.parse_text("[Agent]\nMonitorAddress = local:" + monitor_sock + "\n", "agent.conf");
  monitor_client->configure(mc_config);

  const std::string sock = rig.dir.file("a.sock");
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + sock + "\n");

  // The fetcher names pid 812 and listens for notifications.
  sv_listener_t fetcher_events(rig.dir.file("fetcher.sock"));
  sv_session_t fetcher = sv_connect("local:" + sock);
  // The pid named here is what the monitor is told to reload later on, although it is not the pid
  // of the process that opened the connection.
  vexil::postd::VxConfigClient config(5, "comp", 812, false);
  EXPECT_EQ("1", sv_exchange(*fetcher, config));
  vexil::postd::VxSubscribeClient subscribe(5, "comp", rig.dir.file("fetcher.sock"), 812);
  EXPECT_EQ("1", sv_exchange(*fetcher, subscribe));
  EXPECT_TRUE(log.any_contains("names pid 812, its connection belongs to pid " + std::to_string(::getpid())));

  // The storer subscribes too and stays to listen.
  vx_test::child_process_t storer =
      vx_test::child_process_t::start({kComponent, "local:" + sock, "subscribe=4", "store=5:comp"});
  // Both answers are read before announce, so the configuration is stored and its key noted by the
  // time the change is made known.
  EXPECT_EQ("subscribe: result 1\n", storer.read_line());
  EXPECT_EQ("store: result 1\n", storer.read_line());
  holder.announce();

  EXPECT_EQ(1, fetcher_events.next_code());
  // Only 812 is listed. The storer fetched nothing and made the change itself, so it is neither
  // among the pids to reload nor sent an event.
  EXPECT_EQ("[monitor] reload components: 1 pids: 812\n", sv_line_starting(monitor, "[monitor] reload"));
  std::string out, err;
  EXPECT_EQ(0, storer.finish(out, err)) << err;
  EXPECT_EQ("", out);  // no event for the storer

  fetcher.reset();
  ::kill(monitor.pid, SIGTERM);
  // Collects the monitor after the signal, so no child process is left behind when the test ends.
  monitor.finish(out, err);
  rig.server->stop();
  rig.server->started = false;
}


// ---- the bound told before a Config answer is made ----

// A Config request's bytes as the component sends them, command id first,
// and the answer it gets: its result and its size on the wire.
struct sv_config_ask_t {
  std::uint64_t bound = 0;
  std::int32_t result = 0;
  std::uint64_t size = 0;
  std::size_t params = 0;
};

sv_config_ask_t sv_ask_config(client_keeper_t& keeper, vexil::ipc::VxClientSession& s, const std::string& name,
                              bool diff) {
  vexil::postd::VxConfigClient req(5, name, 42, diff);
  vexil::ipc::VxDdpUnit bytes;
  // The request is written a second time into a buffer of its own, so the bound is worked out from
  // the same bytes the server will read and before the exchange can change what the keeper
  // remembers of the connection.
  bytes.AddInt32(req.GetId());
  req.WriteRequest(bytes);
  sv_config_ask_t ask;
  ask.bound = request_answer_bound(&keeper, static_cast<std::uint32_t>(req.GetId()), bytes.GetData().data(),
                                   bytes.GetData().size());
  sv_exchange(s, req);
  ask.result = req.GetResult();
  // The answer's type, result and count, then each key and value with its
  // length word.
  ask.size = 12;
  // An answer with the single parameter Section/Left=1 comes to 12 + 8 + 12 + 1 = 33 bytes.
  for (const auto& kv : req.GetParameters()) ask.size += 8 + kv.first.size() + kv.second.size();
  ask.params = req.GetParameters().size();
  return ask;
}

TEST(Server, ConfigAnswerStaysWithinTheBoundToldBeforeIt) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  server_rig_t rig;
  sv_holder_t holder;
  sv_amc_t amc;
  app_config_t large;
  for (int n = 0; n < 2000; ++n) {
    // Keys run from Section/Key0 to Section/Key1999, each with a value of 100 bytes, so by the
    // count in sv_ask_config the whole answer takes 244902 bytes, far more than the 4096 allowed
    // for a failure's bound.
    const std::string key = "Section/Key" + std::to_string(n);
    large[ci_string(key.data(), key.size())] = std::string(100, 'v');
  }
  holder.configs[sv_holder_t::key(5, "comp")] = large;
  rig.agent.holder<data_holder_t>().set(&holder);
  rig.agent.holder<amc_data_t>().set(&amc);
  boost::intrusive_ptr<client_keeper_t> keeper(create_client_keeper(rig.agent));
  rig.agent.holder<client_keeper_t>().set(keeper.get());
  const std::string sock = rig.dir.file("a.sock");
  rig.configure("[Server]\nTimeout = 15\nThreads = 2\nAddress = local:" + sock + "\n");

  sv_session_t taker = sv_connect("local:" + sock);
  // Three connections because the keeper remembers what each was told. If the failing requests
  // went over taker, its connection would be closed and the later row would no longer count the
  // 2000 keys it had been told.
  sv_session_t other = sv_connect("local:" + sock);
  // The component's side closes a connection whose answer is a failure.
  sv_session_t refused = sv_connect("local:" + sock);
  // The length is given because a string made from the bare literal would end at the NUL. The
  // escape stops before the x, so the seven bytes are comp, the NUL, x and 1.
  const std::string nul_name("comp\0x1", 7);
  struct row_t {
    const char* what;
    std::function<void()> before;
    // Borrowed from the session variables above, which must not be reset before the rows have run.
    vexil::ipc::VxClientSession* session;
    std::string name;
    bool diff;
    std::int32_t result;
    std::size_t params;
  };
  // The order of the rows matters: the whole configuration has to be told to taker before it
  // shrinks, and the last row needs the shrunken one. 2000 keys that are gone and one new key make
  // the 2001 differences.
  const row_t rows[] = {
      {"the whole configuration", [] {}, taker.get(), "comp", false, 1, 2000},
      // The stored name ends at the NUL: read whole by one and cut by the
      // other, the bound would be a failure's and the answer the whole.
      {"a name holding a NUL", [] {}, refused.get(), nul_name, false, 2, 0},
      {"differences under a name holding a NUL", [] {}, refused.get(), nul_name, true, 2, 0},
      // Every key the connection was told is listed as gone.
      {"differences after the configuration shrank",
       [&] {
         std::lock_guard<std::mutex> lock(holder.mutex);
         app_config_t small;
         small["Section/Left"] = "1";
         holder.configs[sv_holder_t::key(5, "comp")] = small;
       },
       taker.get(), "comp", true, 1, 2001},
      {"differences to a connection told nothing", [] {}, other.get(), "comp", true, 1, 1},
  };
  for (const row_t& row : rows) {
    row.before();
    const sv_config_ask_t ask = sv_ask_config(*keeper, *row.session, row.name, row.diff);
    EXPECT_EQ(row.result, ask.result) << row.what;
    EXPECT_EQ(row.params, ask.params) << row.what;
    // This is the rule under test: the bound may be too high but never lower than the answer that
    // follows, whatever the connection was told before.
    EXPECT_LE(ask.size, ask.bound) << row.what;
    // Refused for the bound too: a failure's header.
    if (row.result != 1) {
      EXPECT_GE(4096u, ask.bound) << row.what;
    }
  }
  EXPECT_TRUE(log.any_contains("holds a NUL byte"));

  // Once the connection told the large configuration is gone, differences
  // are bounded by what the others hold.
  const auto store = [&](const app_config_t& config) {
    std::lock_guard<std::mutex> lock(holder.mutex);
    holder.configs[sv_holder_t::key(5, "comp")] = config;
  };
  // Taker is told the large configuration again and then the stored one is emptied, so the
  // differences would be large for taker and small for other.
  store(large);
  EXPECT_EQ(2000u, sv_ask_config(*keeper, *taker, "comp", false).params);
  store(app_config_t());
  // The bound is worked out from the request alone, without knowing which connection asks. Even
  // for other, which was told little, it therefore has to cover the 2000 keys that taker holds: at
  // least 32000 bytes.
  EXPECT_LE(large.size() * 16, sv_ask_config(*keeper, *other, "comp", true).bound);
  taker.reset();
  // The server notices the closed connection in its own time, so the question is repeated until
  // the bound falls to the size of a small answer. Each attempt is a full exchange, after which
  // other is up to date with the empty configuration.
  EXPECT_TRUE(vx_test::eventually([&] { return sv_ask_config(*keeper, *other, "comp", true).bound <= 4096; },
                                  std::chrono::seconds(20), std::chrono::milliseconds(10)));
  other.reset();
  refused.reset();
  rig.server->stop();
  rig.server->started = false;
}

}  // namespace server_test
