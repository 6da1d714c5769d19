// The data holder inside a running agent: in KS mode against the KS server
// double, with the testbed's local component asking for its configuration
// and rights, and after a restart with the server gone; in standalone mode
// serving the component files.
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/assembly/agent.h"
#include "agent/core/app_config_serialization.h"
#include "agent/core/cache.h"
#include "agent/core/conf_mgr.h"
#include "agent/core/log_mgr.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/data_holder.h"
#include "kern/startup.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace data_holder_agent_test {

typedef boost::property_tree::ptree ptree;

class DataHolderAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    kern_n::base_startup();
    ::mkdir((dir / "amc").c_str(), 0700);
    ::mkdir((dir / "cache").c_str(), 0700);
    vx_test::write_file(dir / "amc/apps.amc",
                        "Application \"Mail daemon\" Id 7\n"
                        "    ConfFile " + (dir / "mail.conf") + "\n"
                        "    Components\n        maild Main\n    EndComponents\n"
                        "EndApplication\n"
                        "Application Filter Id 12\n"
                        "    ConfFile " + (dir / "filter.conf") + "\n"
                        "    Components\n        filter Filter\n    EndComponents\n"
                        "EndApplication\n");
    vx_test::write_file(dir / "mail.conf", "[Main]\nKey = from file\n");
    vx_test::write_file(dir / "filter.conf", "[Filter]\nLevel = 3\n");
    vx_test::write_file(dir / "vexil32.ini", "[Common]\nKey = 1\n");
  }
  void TearDown() override {
    // Leave a root that does not write into the removed directory.
    setup_loggers(dir / "last.log", "info", "daemon", "error", false);
  }

  void write_config(bool ks, int port, const std::string& key_file) {
    std::ofstream out(dir / "agent.conf");
    out << "[EnterpriseMode]\nUseEnterpriseMode = " << (ks ? "yes" : "no") << "\n"
        << "CacheDir = " << (dir / "cache") << "\nPublicKeyFile = " << key_file
        << "\nServerHost = 127.0.0.1\nServerPort = " << port << "\n"
        << "[Agent]\nPidFile = " << (dir / "agent.pid") << "\nMetaConfigDir = " << (dir / "amc") << "\n"
        << "[Logging]\nLevel = debug\nIPCLevel = error\nFileName = " << (dir / "agent.log") << "\n"
        << "[Server]\nAddress = local:" << (dir / "agent.sock") << "\n";
  }

  agent_options_t options() {
    agent_options_t o;
    // Ready at once: the start report is not what these tests look at.
    o.status_monitor = [](agent_t&) { return new core_test::ready_status_monitor_t; };
    o.monitor_client = [](agent_t&) { return new core_test::silent_monitor_client_t; };
    o.cache = [this](agent_t& a) { return cache_t::create(a, dir / "cache", false); };
    o.common_config = [this](agent_t& a) { return create_common_config_mgr(a, dir / "vexil32.ini"); };
    o.reconfig_pause = std::chrono::milliseconds(10);
    return o;
  }

  // The agent runs on a thread of its own until stop().
  void start(bool ks, int port, const std::string& key_file) {
    write_config(ks, port, key_file);
    agent = create_agent(io, AGENT_MODE_DAEMON, dir / "agent.conf", "", "", options());
    runner = std::thread([this] { agent->run(); });
  }
  void stop() {
    ::kill(::getpid(), SIGTERM);
    runner.join();
    agent.reset();
    io.restart();
  }

  bool eventually(const std::function<bool()>& done) {
    return vx_test::eventually(done, std::chrono::seconds(30), std::chrono::milliseconds(50));
  }
  std::string component(const std::vector<std::string>& requests) {
    std::vector<std::string> args = {VEXIL_BINARY_DIR "/testbed/testbed_local_component", "pid:" + (dir / "agent.pid")};
    args.insert(args.end(), requests.begin(), requests.end());
    std::string out, err;
    const int rc = vx_test::run_program(args, out, err);
    return out + (rc ? "exit " + std::to_string(rc) + " " + err : "");
  }
  bool logged(const std::string& text) {
    std::ifstream in(dir / "agent.log");
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // The words and first parameters of the agent's commands, in order.
  std::vector<std::string> commands(const vx_test::ks_double_t& ks) {
    std::vector<std::string> out;
    for (const ptree& l : ks.lines) {
      const std::vector<std::string> params = vx_test::ks_strings(l, "params");
      out.push_back(l.get<std::string>("word") + (params.empty() ? "" : " " + params[0]));
    }
    return out;
  }

  vx_test::temp_dir_t dir{"vexil_holder_agent_"};
  boost::asio::io_service io;
  std::shared_ptr<agent_t> agent;
  std::thread runner;
};

TEST_F(DataHolderAgent, serves_the_servers_data_and_the_cached_copy_after_a_restart) {
  vx_test::ks_double_t ks;
  ASSERT_TRUE(ks.start(dir.path()));
  // A known account of the double's server: the connector logs in and
  // keeps the server's data.
  core_test::store_known_account(dir / "cache", ks.key_file, "A1", "pw");
  ks.step(R"({"do": "replies", "table": {"GETCONFIG": ["CONFIG 0 {p0} Main/Key served Filter/Level 8"],
                                          "GETRIGHTS": ["RIGHTS 1 5 1"]}})");
  start(true, ks.port, ks.key_file);
  const ptree hs = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw"}})");
  ASSERT_EQ("ready", hs.get<std::string>("phase")) << ks.log();
  data_holder_t* holder = agent->holder<data_holder_t>().get();
  ASSERT_TRUE(eventually([&] {
    ks.step(R"({"do": "status"})");
    return holder->ready();
  })) << ks.log();
  // The holder may have become ready after the last status was asked: the
  // double had answered every request by then, and one more status brings
  // in the commands it recorded since.
  ks.step(R"({"do": "status"})");

  // The configuration requests follow the login's own requests, one per
  // application of the registry in ascending order (the client asks for
  // the agent's own application 30 by itself).
  const std::vector<std::string> sent = commands(ks);
  std::vector<std::string> configs;
  std::size_t first_config = sent.size();
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (sent[i].compare(0, 9, "GETCONFIG") == 0 && sent[i] != "GETCONFIG 30") {
      configs.push_back(sent[i]);
      first_config = std::min(first_config, i);
    }
  EXPECT_EQ((std::vector<std::string>{"GETCONFIG 7", "GETCONFIG 12"}), configs);
  const auto rights_at = std::find(sent.begin(), sent.end(), "GETRIGHTS");
  ASSERT_NE(sent.end(), rights_at);
  EXPECT_LT(static_cast<std::size_t>(rights_at - sent.begin()), first_config);

  EXPECT_EQ("iam: result 1\nconfig: result 1\n  Main/Key = served\nrights: result 1\n  5 = 1\n",
            component({"iam", "config=7:maild", "rights=5"}));
  EXPECT_EQ("iam: result 1\nconfig: result 1\n  Filter/Level = 8\n", component({"iam=12", "config=12:filter"}));

  // A stored configuration joins the application's configuration, which
  // the cache keeps.
  EXPECT_EQ("iam: result 1\nstore: result 1\n", component({"iam", "store=7:maild"}));
  {
    // The running agent takes the cache's lock for its own writes (the
    // report queues' journal among them) and the cache does not wait for
    // it: a read that meets the lock taken is tried again.
    std::string text;
    ASSERT_TRUE(eventually([&] {
      try {
        core_test::dir_cache_t(dir / "cache")->load("7.conf", text);
        return true;
      } catch (const std::exception& e) {
        if (std::string(e.what()).find("Failed to lock file") == std::string::npos) throw;
        return false;
      }
    }));
    std::istringstream in(text);
    boost::archive::text_iarchive a(in);
    app_config_t stored;
    a >> stored;
    EXPECT_EQ("value", stored.find("Key").value_or("<none>"));
    EXPECT_EQ("served", stored.find("Main/Key").value_or("<none>"));
  }

  // New rights reach a subscribed component, also while another process
  // holds the cache's lock: the store fails, the server link stays up.
  vx_test::child_process_t sub = vx_test::child_process_t::start(
      {VEXIL_BINARY_DIR "/testbed/testbed_local_component", "pid:" + (dir / "agent.pid"), "iam", "rights=5",
       "subscribe=60"});
  std::string line;
  while ((line = sub.read_line()) != "subscribe: result 1\n" && !line.empty()) {
  }
  ASSERT_EQ("subscribe: result 1\n", line);
  vx_test::flock_holder_t held(dir / "cache/lock");
  ASSERT_TRUE(held.ready);
  ks.step(R"({"do": "replies", "table": {"GETRIGHTS": ["RIGHTS 1 5 0"]}})");
  ks.step(R"({"do": "send", "text": "RIGHTSCHANGED"})");
  EXPECT_EQ("event: 2\n", sub.read_line());
  ::kill(sub.pid, SIGTERM);
  sub.finish();
  EXPECT_TRUE(eventually([&] { return logged("ERROR [Data holder] Cannot store rights in cache: "); }));
  held.release();
  EXPECT_EQ(2u, agent->holder<connector_t>().get()->status());
  ks.step(R"({"do": "send", "text": "RIGHTSCHANGED"})");
  EXPECT_TRUE(eventually([&] {
    ks.step(R"({"do": "status"})");
    const std::vector<std::string> now = commands(ks);
    return std::count(now.begin(), now.end(), "GETRIGHTS") == 3;
  })) << ks.log();
  for (const ptree& l : ks.lines) EXPECT_EQ(1, l.get<int>("conn")) << l.get<std::string>("text");
  stop();
  ks.stop();

  // The server is gone: the first failed attempt fills the holder from the
  // cache.
  start(true, ks.port, ks.key_file);
  holder = agent->holder<data_holder_t>().get();
  EXPECT_TRUE(eventually([&] { return holder->ready(); }));
  EXPECT_EQ("iam: result 1\nconfig: result 1\n  Main/Key = served\nrights: result 1\n  5 = 0\n",
            component({"iam", "config=7:maild", "rights=5"}));
  stop();
}

// Standalone mode serves the component files; a stored configuration is not
// kept.
TEST_F(DataHolderAgent, standalone_serves_the_component_files) {
  start(false, 1, dir / "none.key");
  ASSERT_TRUE(eventually([&] { return component({"status"}).find("status: result 1") == 0; }));
  EXPECT_EQ("iam: result 1\nconfig: result 1\n  Filter/Level = 3\n", component({"iam=12", "config=12:filter"}));
  vx_test::write_file(dir / "filter.conf", "[Filter]\nLevel = 4\n");
  struct timespec t[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir / "filter.conf").c_str(), t, 0));
  EXPECT_EQ("iam: result 1\nconfig: result 1\n  Filter/Level = 4\n", component({"iam=12", "config=12:filter"}));
  const std::string stored = component({"iam=12", "store=12:filter", "config=12:filter"});
  EXPECT_NE(std::string::npos, stored.find("  Filter/Level = 4\n")) << stored;
  EXPECT_EQ(std::string::npos, stored.find("Key = value")) << stored;
  stop();
}

}  // namespace data_holder_agent_test
