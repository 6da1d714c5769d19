#include "agent/core/pid_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <boost/intrusive_ptr.hpp>

#include <boost/filesystem.hpp>

#include "agent/core/config.h"
#include "agent/core/utils.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"

namespace pid_file_test {

using core_test::fake_agent_t;
using vx_test::temp_dir_t;

const std::string pid_line = std::to_string(::getpid()) + "\n";

TEST(PidFile, HeldWithContentAndRemovedOnRelease) {
  vx_test::started_root_capture_t capture;
  temp_dir_t dir;
  const std::string path = dir / "agent.pid";
  fake_agent_t agent;
  boost::intrusive_ptr<pid_file_t> pf(pid_file_t::create(agent, dir / "default.pid"));
  EXPECT_STREQ("Pid file manager", pf->name());
  pf->set_content("ignored\n");  // nothing held yet: not kept
  config_t cfg;
  cfg.set("Agent/PidFile", "command line", path);
  pf->configure(cfg);
  EXPECT_EQ(pid_line, read_whole_file(path));
  EXPECT_NE(0, vx_test::flock_status(path + ".lock"));

  pf->set_content(pid_line + "/var/vexil/ipc/.agent\n10.0.0.1:7000\n");
  EXPECT_EQ(pid_line + "/var/vexil/ipc/.agent\n10.0.0.1:7000\n", read_whole_file(path));

  // Unchanged path: not rewritten.
  write_file(path, "scribbled");
  pf->configure(cfg);
  EXPECT_EQ("scribbled", read_whole_file(path));

  // A second agent on the same file fails and leaves it alone.
  fake_agent_t agent2;
  boost::intrusive_ptr<pid_file_t> pf2(pid_file_t::create(agent2, dir / "default.pid"));
  try {
    pf2->configure(cfg);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Failed to lock file \"" + path + ".lock\": Resource temporarily unavailable", e.what());
  }
  EXPECT_EQ("scribbled", read_whole_file(path));
  pf2.reset();
  EXPECT_TRUE(boost::filesystem::exists(path));

  // Moving the file: the new one gets the last content, the old one goes.
  const std::string moved = dir / "moved.pid";
  cfg.set("Agent/PidFile", "command line", moved);
  pf->configure(cfg);
  EXPECT_FALSE(boost::filesystem::exists(path));
  EXPECT_FALSE(boost::filesystem::exists(path + ".lock"));
  EXPECT_EQ(pid_line + "/var/vexil/ipc/.agent\n10.0.0.1:7000\n", read_whole_file(moved));

  // A path that cannot be taken keeps the old file held.
  cfg.set("Agent/PidFile", "command line", dir / "no/such.pid");
  EXPECT_THROW(pf->configure(cfg), std::runtime_error);
  EXPECT_NE(0, vx_test::flock_status(moved + ".lock"));
  pf->set_content(pid_line);
  EXPECT_EQ(pid_line, read_whole_file(moved));

  pf.reset();
  EXPECT_FALSE(boost::filesystem::exists(moved));
  EXPECT_EQ(std::set<std::string>{}, dir.names());
}

// After a crash the pid file stays behind, readable by every user's
// components; another account holding a lock on it, or on a lock file left
// readable beside it, does not keep the next agent from starting.
TEST(PidFile, NoOtherAccountKeepsTheAgentDownAfterACrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  vx_test::started_root_capture_t capture;
  temp_dir_t dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string path = dir / "agent.pid";
  for (const char* held : {"pid file", "lock file"}) {
    SCOPED_TRACE(held);
    const std::string target = std::string(held) == "pid file" ? path : path + ".lock";
    vx_test::write_file(path, "4242\n/var/vexil/ipc/.agent\n");
    vx_test::write_file(target, "4242\n");
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    ASSERT_EQ(0, ::chmod(target.c_str(), 0644));
    vx_test::flock_holder_t holder(target, true);
    ASSERT_TRUE(holder.ready);
    config_t cfg;
    cfg.set("Agent/PidFile", "command line", path);
    fake_agent_t agent;
    boost::intrusive_ptr<pid_file_t> pf(pid_file_t::create(agent, dir / "default.pid"));
    ASSERT_NO_THROW(pf->configure(cfg));
    pf->set_content(pid_line + "/var/vexil/ipc/.agent\n");
    EXPECT_EQ(pid_line + "/var/vexil/ipc/.agent\n", read_whole_file(path));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);  // components of every account read it
    ASSERT_EQ(0, ::stat((path + ".lock").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(0, vx_test::flock_status(path + ".lock"));
    pf.reset();
    EXPECT_EQ(std::set<std::string>{}, dir.names());
  }
}

TEST(PidFile, DefaultPathWithWarningAndCheckOnlyMode) {
  temp_dir_t dir;
  const std::string def = dir / "default.pid";
  std::vector<std::string> warnings;
  config_t cfg;
  cfg.set_warning_handler([&](const std::string& t) { warnings.push_back(t); });
  {
    fake_agent_t checker(AGENT_MODE_CHECK);
    boost::intrusive_ptr<pid_file_t> pf(pid_file_t::create(checker, def));
    pf->configure(cfg);
    pf->set_content("x\n");
    EXPECT_FALSE(boost::filesystem::exists(def));
    EXPECT_TRUE(warnings.empty());
  }
  fake_agent_t agent;
  boost::intrusive_ptr<pid_file_t> pf(pid_file_t::create(agent, def));
  pf->configure(cfg);
  EXPECT_EQ(std::vector<std::string>{"Parameter not found: Agent/PidFile. Default value (" + def + ") used."},
            warnings);
  EXPECT_EQ(pid_line, read_whole_file(def));
  pf.reset();
  EXPECT_FALSE(boost::filesystem::exists(def));
}

// A run directory others can write to: a link planted as the pid file is
// neither followed nor truncated, a FIFO does not block, and both are refused.
TEST(PidFile, PlantedLinkOrFifoIsRefused) {
  vx_test::started_root_capture_t capture;
  temp_dir_t run, victim;
  const std::string path = run / "agent.pid";
  const std::string precious = victim / "precious";
  vx_test::write_file(precious, "root only\n");
  ASSERT_EQ(0, ::chmod(precious.c_str(), 0600));
  ASSERT_EQ(0, ::symlink(precious.c_str(), path.c_str()));
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(run.path().c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
    ASSERT_EQ(0, ::lchown(path.c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
  }
  config_t cfg;
  cfg.set("Agent/PidFile", "command line", path);
  for (int round = 0; round < 2; ++round) {
    fake_agent_t agent;
    boost::intrusive_ptr<pid_file_t> pf(pid_file_t::create(agent, run / "default.pid"));
    EXPECT_EQ("not a regular file: " + path, vx_test::error_of([&] { pf->configure(cfg); }));
    if (round == 0) {
      EXPECT_EQ("root only\n", read_whole_file(precious));
      ASSERT_EQ(0, ::unlink(path.c_str()));
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0666));
    }
  }
  // A dangling link does not create its target either.
  ASSERT_EQ(0, ::unlink(path.c_str()));
  ASSERT_EQ(0, ::symlink((victim / "new").c_str(), path.c_str()));
  fake_agent_t agent;
  boost::intrusive_ptr<pid_file_t> pf(pid_file_t::create(agent, run / "default.pid"));
  EXPECT_EQ("not a regular file: " + path, vx_test::error_of([&] { pf->configure(cfg); }));
  EXPECT_FALSE(boost::filesystem::exists(victim / "new"));
}

}  // namespace pid_file_test
