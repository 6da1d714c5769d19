// The updater's configuration: settings and their defaults, the script
// check, the lock file and forced updates.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/updater/updater_config.h"
#include "platform/paths.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/support/support.h"

namespace updater_config_test {

using upd::event_t;

class UpdaterConfig : public vx_test::temp_dir_test_t {
 protected:
  UpdaterConfig() : temp_dir_test_t("vexil_upd_conf_") {}

  void SetUp() override {
    temp_dir_test_t::SetUp();
    ASSERT_EQ(0, ::mkdir(path("agent").c_str(), 0700));
    script = path("update.pl");
    put("update.pl", "#!/bin/sh\n");
    ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
    agent.start();
    cache.reset(cache_t::create(agent, path("agent"), false));
    cache->configure(agent_config);
    agent_config.set("EnterpriseMode/CacheDir", "test", path("agent"));
    common.set_warning_handler([this](const std::string& w) { warnings.push_back(w); });
    impl = make_impl();
  }
  void TearDown() override {
    impl.reset();
    agent.stop();
    temp_dir_test_t::TearDown();
  }
  boost::shared_ptr<upd::impl_t> make_impl() {
    upd::impl_env_t env;
    env.io = &agent.io;
    env.cache = cache.get();
    return boost::make_shared<upd::impl_t>(env);
  }
  // Everything posted to the updater so far has been handled.
  void settle() {
    std::promise<void> done;
    impl->strand().post([&] { done.set_value(); });
    done.get_future().wait();
  }
  upd::configurator_t configurator(const std::string& lock_name = "upd.lock") {
    return upd::configurator_t(script, path(lock_name));
  }

  jobs_test::log_guard_t logs;
  jobs_test::agent_double_t agent;
  boost::intrusive_ptr<cache_t> cache;
  config_t agent_config;
  config_t common;
  std::vector<std::string> warnings;
  std::string script;
  boost::shared_ptr<upd::impl_t> impl;
};

TEST_F(UpdaterConfig, SettingsAndTheirDefaults) {
  upd::managed_apps_t apps;
  apps.has_bases = true;
  apps.has_blacklist = true;
  apps.spamfilter_kind = 1;
  agent_config.set("EnterpriseMode/CacheDir", "test", path("agent") + "///");
  common.set("Updater/Section", "test", "Other");
  common.set("Other/VirusBase", "test", "/b1/*.vdb,/b2/*.avc");
  common.set("Daemon/VirusBase", "test", "/ignored/*.vdb");
  common.set("Other/EnginePath", "test", "/e/engine.so");
  common.set("Updater/BlackListPath", "test", "/x,/y");
  auto c = configurator();
  ASSERT_TRUE(c.configure(*impl, agent_config, common, apps, false, *cache));
  EXPECT_EQ(path("agent") + "/cache", impl->download_dir);
  struct stat st;
  EXPECT_EQ(0, ::stat(impl->download_dir.c_str(), &st));
  EXPECT_EQ((std::vector<std::string>{"/b1/*.vdb", "/b2/*.avc"}), impl->paths.base_masks);
  EXPECT_EQ("/e/engine.so", impl->paths.engine_path);
  EXPECT_EQ(paths::vxs_dir, impl->paths.blacklist_path);
  // The repeated key, and the missing anti-spam path.
  ASSERT_EQ(2u, warnings.size());
  EXPECT_NE(std::string::npos, warnings[0].find("Multiple values are not allowed"));
  EXPECT_NE(std::string::npos, warnings[1].find("Updater/PathToSpamfilter"));
  EXPECT_EQ(paths::spamfilter_lib, impl->paths.spamfilter_path);
  EXPECT_EQ("unix-freebsd-32", impl->platform);
  // Not in daemon mode: no lock, and the machine is not started.
  EXPECT_EQ(nullptr, c.lock());
  settle();
  EXPECT_EQ(upd::st_dead, impl->state());

  // Skip masks follow what is installed.
  EXPECT_TRUE(impl->skip_masks.skipped("A(DUMMY)"));
  EXPECT_TRUE(impl->skip_masks.skipped("x/script.rexx"));
  EXPECT_FALSE(impl->skip_masks.skipped("libspamfilter.so"));
  EXPECT_FALSE(impl->skip_masks.skipped("a.vxs"));
  apps = upd::managed_apps_t();
  ASSERT_TRUE(c.configure(*impl, agent_config, common, apps, false, *cache));
  EXPECT_TRUE(impl->skip_masks.skipped("libspamfilter.so"));
  EXPECT_TRUE(impl->skip_masks.skipped("A.VXS"));
  // Kind 0 leaves the word size as it was.
  EXPECT_EQ("unix-freebsd-32", impl->platform);

  // A file where the download directory belongs.
  agent_config.set("EnterpriseMode/CacheDir", "test", path("plain"));
  ASSERT_EQ(0, ::mkdir(path("plain").c_str(), 0700));
  put("plain/cache", "");
  EXPECT_EQ("Exists but not a directory: " + path("plain") + "/cache",
            vx_test::error_of<std::runtime_error>([&] { c.configure(*impl, agent_config, common, apps, false, *cache); }));
}

TEST_F(UpdaterConfig, DaemonModeLocksAndStartsTheMachine) {
  upd::managed_apps_t apps;
  auto c = configurator();
  ASSERT_TRUE(c.configure(*impl, agent_config, common, apps, true, *cache));
  ASSERT_TRUE(c.lock());
  EXPECT_EQ(path("upd.lock"), c.lock()->path());
  settle();
  EXPECT_EQ(upd::st_inactive, impl->state());
  EXPECT_TRUE(impl->is_alive());
  EXPECT_EQ(std::string(sizeof(void*) == 8 ? "unix-freebsd-64" : "unix-freebsd-32"), impl->platform);

  // A second daemon on the same lock.
  auto other = make_impl();
  auto second = configurator();
  EXPECT_EQ(0u, vx_test::error_of<std::runtime_error>([&] {
                  second.configure(*other, agent_config, common, apps, true, *cache);
                }).find("Failed to lock file "));

  // Same path: kept. New path: the new lock is taken, the old one let go.
  const lock_file_t* held = c.lock();
  ASSERT_TRUE(c.configure(*impl, agent_config, common, apps, true, *cache));
  EXPECT_EQ(held, c.lock());
  common.set("Updater/KsLockFile", "test", path("moved.lock"));
  ASSERT_TRUE(c.configure(*impl, agent_config, common, apps, true, *cache));
  EXPECT_EQ(path("moved.lock"), c.lock()->path());
  EXPECT_NE(0, ::access(path("upd.lock").c_str(), F_OK));
  ASSERT_TRUE(second.configure(*other, agent_config, config_t(), apps, true, *cache));
}

// A crashed daemon's lock file left readable, held by another account
// through a read-only descriptor: the next daemon takes the updater's lock
// all the same, on a file of its own that no one else can open.
TEST_F(UpdaterConfig, ALockOtherAccountsCanHoldKeepsNoDaemonOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(0, ::chmod(path("").c_str(), 0755));
  put("upd.lock", "");
  ASSERT_EQ(0, ::chmod(path("upd.lock").c_str(), 0644));
  vx_test::flock_holder_t holder(path("upd.lock"), true);
  ASSERT_TRUE(holder.ready);
  upd::managed_apps_t apps;
  auto c = configurator();
  ASSERT_TRUE(c.configure(*impl, agent_config, common, apps, true, *cache));
  ASSERT_TRUE(c.lock());
  struct stat st;
  ASSERT_EQ(0, ::stat(path("upd.lock").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_NE(0, vx_test::flock_status(path("upd.lock")));
}

TEST_F(UpdaterConfig, AMissingScriptDisablesUpdatesAndForcedUpdates) {
  const std::string stored = upd::registry_text({});
  cache->store(upd::registry_entry, stored);
  ASSERT_EQ(0, ::unlink(script.c_str()));
  upd::managed_apps_t apps;
  apps.has_bases = true;
  auto c = configurator();
  EXPECT_FALSE(c.configure(*impl, agent_config, common, apps, true, *cache));
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Updater] Updates will be disabled: No such file: " + script));
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Updater] Possibly 'vexil-agent-ks' package is missing"));
  EXPECT_EQ(nullptr, c.lock());
  EXPECT_TRUE(impl->download_dir.empty());
  settle();
  EXPECT_EQ(upd::st_dead, impl->state());
  EXPECT_FALSE(logs.log.any_contains("Entering state INACTIVE"));

  EXPECT_EQ("Updates are disabled: No such file: " + script,
            vx_test::error_of<std::runtime_error>([&] { c.force_update(*impl, 2, *cache, false); }));
  std::string after;
  cache->load(upd::registry_entry, after);
  EXPECT_EQ(stored, after);

  // With the script back, the one-shot forced update stores revision 1.
  put("update.pl", "#!/bin/sh\n");
  ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
  cache->store(upd::registry_entry,
               upd::registry_text({upd::product_descr_t{{"10-vxlbases", 7, 'F', 8}, {}}}));
  ASSERT_TRUE(c.configure(*impl, agent_config, common, apps, false, *cache));
  c.force_update(*impl, 2, *cache, false);
  cache->load(upd::registry_entry, after);
  EXPECT_EQ(upd::registry_text({upd::product_descr_t{{"10-vxlbases", 1, 'S', 1}, {}}}), after);
}

// A registry that could not be read is never overwritten by a reset, and the
// forced update is then a failure, as one that could not be stored is: the
// command must not exit as if done.
TEST_F(UpdaterConfig, ADamagedRegistryIsNeverOverwrittenByAReset) {
  cache->store(upd::registry_entry, "damaged");
  upd::managed_apps_t apps;
  apps.has_bases = true;
  auto c = configurator();
  ASSERT_TRUE(c.configure(*impl, agent_config, common, apps, false, *cache));
  EXPECT_EQ("Forced update not stored: the registry could not be read",
            vx_test::error_of<std::runtime_error>([&] { c.force_update(*impl, 2, *cache, false); }));
  EXPECT_NO_THROW(c.force_update(*impl, 2, *cache, true));  // a check stores nothing anyway
  std::string after;
  cache->load(upd::registry_entry, after);
  EXPECT_EQ("damaged", after);
}

}  // namespace updater_config_test
