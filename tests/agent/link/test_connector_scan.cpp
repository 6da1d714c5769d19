// Scan requests from the KS server through the real connector to the scan
// manager's launcher: the UNIXESCAN text is what the launcher reads on its
// standard input, and INTERRUPTSCAN with the server's "-1" interrupts that
// launcher and nothing else.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/archive/text_oarchive.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include <chrono>
#include <sstream>
#include <string>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/core/utils.h"
#include "agent/interfaces/process_mgr.h"
#include "agent/interfaces/scanner.h"
#include "agent/link/cache_archive.h"
#include "agent/interfaces/connector.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace connector_scan_test {

// Drives one scan from the server's side and checks its effects on a launcher script, the
// scanner's state and an unrelated process. SetUp seeds a cache with an account, wires process
// manager, connector and scanner into an agent double, and ends once the KS double's handshake
// reports "ready". The test body then sends commands through ks.step, whose JSON answers arrive as
// property trees. Because the work runs asynchronously, progress is awaited through captured log
// lines and scanner state. TearDown stops the parts before it releases them.
typedef boost::property_tree::ptree ptree;

class ConnectorScan : public ::testing::Test {
 protected:
  ConnectorScan() : server("local:/tmp/vexil-scan-test.sock") {}

  void SetUp() override {
    launcher = dir / "vexil-rozad";
    vx_test::write_file(launcher, vx_test::read_file(VEXIL_TEST_SOURCE_DIR "/../testbed/rozad_double.sh"));
    ::chmod(launcher.c_str(), 0755);
    ::setenv("ROZAD_DOUBLE_INPUT", (dir / "input").c_str(), 1);
    ::setenv("ROZAD_DOUBLE_MODE", "trap", 1);
    ASSERT_TRUE(ks.start(dir.path())) << ks.log();
    agent.start();

    ::mkdir((dir / "cache").c_str(), 0700);
    cache.reset(cache_t::create(agent, dir / "cache", false));
    cache->configure(config);
    agent.holder<cache_t>().set(cache.get());
    // An account the cache already knows with this server.
    std::ostringstream pair, expiry;
    {
      // The archives live in an inner block so that whatever their destructors still write is in
      // the streams before str() is called below.
      boost::archive::text_oarchive a(pair);
      a << std::make_pair(std::string("A1"), std::string("pw one"));
      boost::archive::text_oarchive b(expiry);
      // The cast fixes the archived integer type, which has to match what the reader of the entry
      // extracts.
      b << static_cast<d_uint64_t>(0);
    }
    cache->store("pwd", pair.str());
    cache->store("expiration", expiry.str());
    // The digest is taken from the same key file that the connector gets below as PublicKeyFile,
    // and "A1" with "pw one" matches the handshake's account.
    cache_store_string(*cache, "servers", file_md5_hex(ks.key_file));

    pm.reset(process_mgr_t::create(agent));
    agent.holder<process_mgr_t>().set(pm.get());
    agent.holder<server_t>().set(&server);
    pm->configure(config);
    pm->started = true;
    connector_delays_t delays;
    delays.second = std::chrono::milliseconds(10);
    conn.reset(connector_t::create(agent, delays));
    agent.holder<connector_t>().set(conn.get());
    scanner.reset(scanner_t::create(agent, launcher, std::chrono::milliseconds(300)));
    scanner->init();
    scanner->configure(config);

    config_t settings;
    settings.set("EnterpriseMode/PublicKeyFile", "test", ks.key_file);
    settings.set("EnterpriseMode/ServerHost", "test", "127.0.0.1");
    settings.set("EnterpriseMode/ServerPort", "test", std::to_string(ks.port));
    // The connector is configured last because the port is known only after the KS double has
    // started.
    conn->configure(settings);
    const ptree r = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << ks.log();
  }

  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so scanner, conn and pm may still be
    // null here.
    if (scanner) scanner->stop();
    if (conn) {
      conn->deactivate();
      conn->stop();
    }
    ks.stop();
    if (pm) pm->stop();
    agent.io.stop();
    agent.stop();
    scanner.reset();
    conn.reset();
    pm.reset();
    cache.reset();
  }

  bool waiting() { return logs.log.wait_for(LL_DEBUG2, "[Rozad mgr] Scanner: waiting"); }

  // Members are destroyed in reverse order: the directory is declared first, so it outlasts the
  // components whose files lie in it.
  vx_test::temp_dir_t dir{"vexil_ks_scan_"};
  jobs_test::log_guard_t logs;
  jobs_test::agent_double_t agent;
  jobs_test::server_double_t server;
  vx_test::ks_double_t ks;
  config_t config;
  std::string launcher;
  boost::intrusive_ptr<cache_t> cache;
  boost::intrusive_ptr<process_mgr_t> pm;
  boost::intrusive_ptr<connector_t> conn;
  boost::intrusive_ptr<scanner_t> scanner;
};

TEST_F(ConnectorScan, ServerScanReachesTheLauncherAndOnlyItIsInterrupted) {
  // Spaces, a line break and a percent sign travel quoted.
  const std::string text = "[Scan]\nPaths = /home /srv\nLimit = 50%\n";
  ASSERT_TRUE(ks.step(R"({"do": "send", "word": "UNIXESCAN", "params": [)" + vx_test::ks_json(text) + "]}")
                  .get<bool>("ok", false));
  ASSERT_TRUE(waiting());
  EXPECT_EQ(text, vx_test::read_file(dir / "input"));
  // State 2 is expected while the launcher waits, and 0 once the interruption is done.
  EXPECT_EQ(2, scanner->state());

  // Another process of ours, which the interruption must not reach.
  vx_test::child_process_t bystander = vx_test::child_process_t::start({"/bin/sleep", "60"});
  ASSERT_GT(bystander.pid, 0);
  ks.step(R"({"do": "send", "text": "INTERRUPTSCAN -1"})");
  // By shell convention 130 is 128 plus 2, the number of SIGINT.
  EXPECT_TRUE(logs.log.wait_for(LL_INFO, "[Rozad mgr] Scanner finished: exited with code 130"));
  EXPECT_TRUE(logs.log.wait_for(LL_DEBUG2, "[Rozad mgr] Scanner: interrupted"));
  EXPECT_TRUE(vx_test::eventually([&] { return scanner->state() == 0; }, jobs_test::event_wait));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs; a child that had ended would yield
  // its pid.
  EXPECT_EQ(0, ::waitpid(bystander.pid, &status, WNOHANG)) << "the bystander ended";
  ::kill(bystander.pid, SIGKILL);
  // No violation: the connection goes on.
  EXPECT_EQ(2u, conn->status());
  for (const ptree& line : ks.lines) EXPECT_NE("VIOLATION", line.get<std::string>("word"));
}

}  // namespace connector_scan_test
