// The updater as the agent sees it: wiring to the connector in daemon mode,
// configuration from the agent's neighbours, forced updates in the one-shot
// mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/intrusive_ptr.hpp>

#include <functional>
#include <string>
#include <vector>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/updater/updater_subsystem.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/agent/services/services_fakes.h"
#include "tests/support/support.h"

namespace updater_subsystem_test {

class UpdaterSubsystem : public vx_test::temp_dir_test_t {
 protected:
  UpdaterSubsystem() : temp_dir_test_t("vexil_upd_sub_"), connector(agent) {}

  void SetUp() override {
    temp_dir_test_t::SetUp();
    ASSERT_EQ(0, ::mkdir(path("agent").c_str(), 0700));
    put("update.pl", "#!/bin/sh\n");
    ASSERT_EQ(0, ::chmod(path("update.pl").c_str(), 0755));
    options.script_path = path("update.pl");
    options.lock_default = path("upd.lock");
    agent.start();
    cache.reset(cache_t::create(agent, path("agent"), false));
    cache->configure(config);
    agent.holder<cache_t>().set(cache.get());
    agent.holder<connector_t>().set(&connector);
    config.set("EnterpriseMode/CacheDir", "test", path("agent"));
  }
  void TearDown() override {
    agent.stop();
    temp_dir_test_t::TearDown();
  }
  void settle(upd::updater_subsystem_t& u) {
    std::promise<void> done;
    u.impl().strand().post([&] { done.set_value(); });
    done.get_future().wait();
  }

  jobs_test::log_guard_t logs;
  jobs_test::agent_double_t agent;
  jobs_test::connector_double_t connector;
  boost::intrusive_ptr<cache_t> cache;
  config_t config;
  upd::updater_options_t options;
};

TEST_F(UpdaterSubsystem, DaemonComesAliveAndReportsOnEveryConnection) {
  boost::intrusive_ptr<upd::updater_subsystem_t> u(new upd::updater_subsystem_t(agent, options));
  EXPECT_STREQ("Updater", u->name());
  EXPECT_FALSE(u->is_alive());
  u->init();
  u->configure(config);
  settle(*u);
  EXPECT_TRUE(u->is_alive());
  agent.on_io([&] { connector.on_connected(); });
  settle(*u);
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Updater] Leaving state INACTIVE on event CONNECTED"));
  u->stop();
  u.reset();
  // Gone with the subsystem: a later connection reaches nothing.
  agent.on_io([&] { connector.on_connected(); });
}

TEST_F(UpdaterSubsystem, OneShotForcedUpdateStoresTheResetRegistry) {
  agent.mode = AGENT_MODE_UPDATE;
  services_test::fake_amc_data_t amc;
  amc.monitor_apps = true;  // the virus bases are managed
  agent.holder<amc_data_t>().set(&amc);
  cache->store(upd::registry_entry, upd::registry_text({upd::product_descr_t{{"10-vxlbases", 4, 'F', 5}, {}},
                                                        upd::product_descr_t{{"20-vxlunix", 4, 'F', 5}, {}}}));
  {
    boost::intrusive_ptr<upd::updater_subsystem_t> u(new upd::updater_subsystem_t(agent, options));
    u->init();
    u->configure(config);
    u->force_update(1);
  }
  // The product no application needs any more is dropped at configuration.
  std::string stored;
  cache->load(upd::registry_entry, stored);
  EXPECT_EQ(upd::registry_text({upd::product_descr_t{{"10-vxlbases", 1, 'S', 1}, {}}}), stored);
  EXPECT_NE(0, ::access(path("upd.lock").c_str(), F_OK));  // no lock outside daemon mode
}

// A stop cleans the download folder of leftovers. A folder that is not
// there holds none: neither an updater that never named one (its script is
// missing) nor one whose folder is gone logs a failure. What stays and
// cannot be removed, or a folder that cannot be read, is still a failure.
TEST_F(UpdaterSubsystem, StopWithNothingToCleanLogsNoFailure) {
  const std::string dir = path("agent") + "/cache";
  struct row_t {
    const char* name;
    bool script;
    // Runs between configure and stop.
    std::function<void()> before_stop;
    const char* error;  // the ERROR line's text after the folder, if any
  };
  const row_t rows[] = {
      {"configured, no update run", true, [] {}, nullptr},
      {"updates disabled", false, [] {}, nullptr},
      {"folder gone", true, [&] { ASSERT_EQ(0, ::rmdir(dir.c_str())); }, nullptr},
      {"leftover removed", true, [&] { put("agent/cache/a.tmp", "x"); }, nullptr},
      {"leftover that cannot be removed", true,
       [&] {
         ASSERT_EQ(0, ::mkdir((dir + "/b.tmp").c_str(), 0700));
         put("agent/cache/b.tmp/kept", "x");
       },
       "/b.tmp: Is a directory"},
      {"folder is a file", true,
       [&] {
         ASSERT_EQ(0, ::rmdir(dir.c_str()));
         put("agent/cache", "x");
       },
       "Not a directory"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    logs.log.clear();
    if (!row.script) {
      ASSERT_EQ(0, ::unlink(options.script_path.c_str()));
    }
    {
      boost::intrusive_ptr<upd::updater_subsystem_t> u(new upd::updater_subsystem_t(agent, options));
      u->init();
      u->configure(config);
      settle(*u);
      row.before_stop();
      u->stop();
    }
    std::vector<std::string> errors;
    for (const auto& l : logs.log.lines())
      if (l.first == LL_ERROR) errors.push_back(l.second);
    std::vector<std::string> expected;
    if (row.error)
      expected.push_back("[Updater] Failed to clean up cache at " + dir + ": " + (row.error[0] == '/' ? dir : "") +
                         row.error);
    EXPECT_EQ(expected, errors);
    EXPECT_NE(0, ::access((dir + "/a.tmp").c_str(), F_OK));
    // The next row starts afresh: no folder, the script in place.
    ::unlink((dir + "/b.tmp/kept").c_str());
    ::rmdir((dir + "/b.tmp").c_str());
    if (::rmdir(dir.c_str()) != 0) ::unlink(dir.c_str());
    ASSERT_NE(0, ::access(dir.c_str(), F_OK));
    put("update.pl", "#!/bin/sh\n");
    ASSERT_EQ(0, ::chmod(options.script_path.c_str(), 0755));
  }
}

}  // namespace updater_subsystem_test
