// The component monitor client: its settings and their fallbacks, the
// ReloadComp request on the wire and through a real server session, when
// it sends nothing, reconnection after a failed attempt, and the start
// report bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agent/core/config.h"
#include "agent/interfaces/monitor_client.h"
#include "ipc/vx_req_life.h"
#include "platform/paths.h"
#include "tests/agent/services/services_fakes.h"
#include "tests/ipc/request_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace monitor_client_test {

using namespace services_test;

std::size_t mc_count(vx_test::capture_logger_t& log, const std::string& part) {
  std::size_t n = 0;
  for (const std::string& t : log.texts())
    if (t.find(part) != std::string::npos) ++n;
  return n;
}

struct mc_rig_t {
  explicit mc_rig_t(int mode = AGENT_MODE_DAEMON) : agent(mode, false), client(create_monitor_client(agent)) {
    config.set_warning_handler([this](const std::string& text) { warnings.push_back(text); });
  }
  void configure(const std::string& settings) {
    warnings.clear();
    config.clear();
    config.parse_text(settings, "agent.conf");
    client->configure(config);
  }
  fake_agent_t agent;
  boost::intrusive_ptr<monitor_client_t> client;
  config_t config;
  std::vector<std::string> warnings;
};

// A monitor's reload service: records the ids of every request it serves.
struct mc_monitor_t : ipc_request_test::server_t {
  mc_monitor_t() : server_t("vx_monitor_") { session.Register(&reload); }
  std::list<int> last;
  vexil::postd::VxReloadCompServer::handler_t fn{[this](const std::list<int>& ids) {
    last = ids;
    return true;
  }};
  vexil::postd::VxReloadCompServer reload{&fn};
};

TEST(MonitorClient, SettingsFallBackToTheirDefaults) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  vx_test::temp_dir_t dir("vx_mc_");
  const std::string address = "[Agent]\nUseMonitor = yes\nMonitorAddress = local:" + dir.file("none") + "\n";
  const struct {
    std::string settings;
    std::vector<std::string> warnings;
  } rows[] = {
      {"",
       {". Default value (1) used.", std::string(". Default value (local:") + paths::ipc_dir + "/.monitor) used.",
        ". Default value (5) used."}},
      {address + "MonitorResponseTime = 0\n", {"Value \"0\" out of range. Default value (5) used."}},
      {address + "MonitorResponseTime = 3601\n", {"Value \"3601\" out of range. Default value (5) used."}},
      {address + "MonitorResponseTime = -5\n", {"Value \"-5\" has a sign, an unsigned number is expected. Default value (5) used."}},
      {address + "MonitorResponseTime = five\n", {". Default value (5) used."}},
      {address + "MonitorResponseTime = 1\n", {}},
      {address + "MonitorResponseTime = 3600\n", {}},
      {"[Agent]\nUseMonitor = maybe\nMonitorAddress = local:" + dir.file("none") + "\nMonitorResponseTime = 9\n",
       {". Default value (1) used."}},
      {"[Agent]\nUseMonitor = no\nMonitorResponseTime = 0\n", {}},
  };
  for (const auto& row : rows) {
    mc_rig_t rig;
    rig.configure(row.settings);
    ASSERT_EQ(row.warnings.size(), rig.warnings.size()) << row.settings;
    for (std::size_t i = 0; i < row.warnings.size(); ++i) {
      const std::string& got = rig.warnings[i];
      const std::string& tail = row.warnings[i];
      EXPECT_TRUE(got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
          << got << " / " << tail;
    }
  }
}

// {7, 3} goes out as 3 then 7, and the log names them in that order.
TEST(MonitorClient, ReloadOnTheWire) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  vx_test::temp_dir_t dir("vx_mc_");
  const std::string path = dir.file("monitor");
  ipc_request_test::ddp_peer_t peer("server " + path + " 16 00");
  ASSERT_EQ("listening", peer.Line());
  mc_rig_t rig;
  rig.configure("[Agent]\nMonitorAddress = local:" + path + "\nMonitorResponseTime = 5\n");
  rig.client->reload_components({7, 3});
  EXPECT_EQ("00002008000000020000000300000007", peer.Line());
  EXPECT_TRUE(log.has(LL_DEBUG2, "[Monitor client] Will ask to reload pids: 3, 7, "));
  EXPECT_FALSE(log.any_contains("Monitor connection error"));
  rig.client.reset();
}

TEST(MonitorClient, SendsOnlyInDaemonModeWithTheMonitorOn) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  const std::string disabled = "[Monitor client] Will not reload components, monitor support is disabled";
  mc_monitor_t monitor;
  const std::string settings = "[Agent]\nMonitorAddress = local:" + monitor.path + "\nMonitorResponseTime = 5\n";

  // Switched off: no connection, only the line.
  mc_rig_t off;
  off.configure("[Agent]\nUseMonitor = no\n");
  off.client->reload_components({1});
  EXPECT_TRUE(log.has(LL_WARNING, disabled));
  EXPECT_FALSE(log.any_contains("Monitor connection error"));

  // Check-only: never sent, whatever the setting; the first request the
  // monitor reads is the one made once the run is a daemon's.
  log.clear();
  mc_rig_t check(AGENT_MODE_CHECK);
  check.configure(settings);
  check.client->reload_components({4});
  EXPECT_TRUE(log.has(LL_WARNING, disabled));
  check.agent.mode = AGENT_MODE_DAEMON;
  std::future<std::string> served = monitor.Serve();
  check.client->reload_components({5});
  EXPECT_EQ("true", served.get());
  EXPECT_EQ(std::list<int>({5}), monitor.last);
}

// An address the library cannot open: logged, configure goes on, and each
// reload tries again. A monitor that is not up yet is the pool's to wait
// for: a reload in the meantime runs out of its time and is dropped, the
// next one after the monitor came up goes through.
TEST(MonitorClient, FailedConnectionIsRetriedAtTheNextReload) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  const std::string error = "[Monitor client] Monitor connection error: ";
  mc_rig_t bad;
  bad.configure("[Agent]\nMonitorAddress = nowhere:x\n");
  EXPECT_EQ(1u, mc_count(log, error));
  bad.client->reload_components({6});
  EXPECT_EQ(2u, mc_count(log, error));
  EXPECT_TRUE(log.has(LL_WARNING, "[Monitor client] Will not reload components, monitor support is disabled"));

  log.clear();
  vx_test::temp_dir_t dir("vx_mc_");
  const std::string path = dir.file("later");
  mc_rig_t rig;
  rig.configure("[Agent]\nMonitorAddress = local:" + path + "\nMonitorResponseTime = 1\n");
  rig.client->reload_components({8});
  EXPECT_EQ(1u, mc_count(log, "[Monitor client] Failed to reload components: "));
  ipc_request_test::ddp_peer_t peer("server " + path + " 12 00");
  ASSERT_EQ("listening", peer.Line());
  rig.client->reload_components({9});
  EXPECT_EQ("000020080000000100000009", peer.Line());
  EXPECT_EQ(0u, mc_count(log, error));
  EXPECT_EQ(1u, mc_count(log, "[Monitor client] Failed to reload components: "));
  rig.client.reset();
}

// Exactly one byte each, and a standard output that cannot be written is
// the caller's error.
TEST(MonitorClient, StartReportBytes) {
  mc_rig_t rig;
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe2(pipe_fds, O_CLOEXEC));
  const int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ::fflush(stdout);
  ::dup2(pipe_fds[1], 1);
  rig.client->report_started();
  rig.client->report_error();
  ::close(1);
  const std::string error = vx_test::error_of<std::domain_error>([&] { rig.client->report_started(); });
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipe_fds[1]);
  char bytes[4];
  const ssize_t n = ::read(pipe_fds[0], bytes, sizeof(bytes));
  ::close(pipe_fds[0]);
  EXPECT_EQ("2045", vx_test::to_hex(std::string(bytes, n > 0 ? static_cast<std::size_t>(n) : 0)));
  EXPECT_EQ("error incommunicate with monitor: Bad file descriptor", error);
}

}  // namespace monitor_client_test
