/*
 * Drives the bases manager through configuration, connections and finished updates, and checks the
 * reports that reach the connector. The manager queues its work on the agent's io_service, which
 * stands still until a test polls it, so the state before, during and after a verification can be
 * looked at. The hook in the clock lets a test step in while a verification is under way. The base
 * and engine files are made once, along with the list text expected for them. One test runs the
 * queue on three threads, and another starts this program again as an unprivileged child to meet
 * an engine it may not reach.
 */
#include "agent/interfaces/bases_mgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_service.hpp>
#include <boost/intrusive_ptr.hpp>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/conf_mgr.h"
#include "agent/core/config.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/updater.h"
#include "kern/runnable.h"
#include "platform/paths.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/agent/services/bases_fixtures.h"
#include "tests/support/log_capture.h"

namespace bases_mgr_test {

// 2026-01-09 12:00:00 UTC.
const long now_unix = 1767960000;

// Every report the manager hands over, in order.
class recording_connector_t : public connector_t {
 public:
  void configure(config_t&) override {}
  void deactivate() override {}
  status_code status() override { return 2; }
  void send_installed(const std::string&) override {}
  void request_config(unsigned) override {}
  boost::shared_ptr<net2::proto::a2s::client_iface> client() override { return {}; }
  // The three kinds of report go into one list, which keeps their order relative to each other.
  void send_virus_bases(const std::string& text) override { add("VIRUSBASES", text); }
  void send_base_status(const std::string& text) override { add("BASESTATUS", text); }
  void send_agent_status(const std::string& text) override { add("AGENTSTATUS", text); }

  typedef std::vector<std::pair<std::string, std::string>> sends_t;
  sends_t sends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
  }
  // Returns the reports and empties the list under one lock, so the next comparison sees only what
  // was sent after this call.
  sends_t take() {
    std::lock_guard<std::mutex> lock(mutex_);
    sends_t s;
    s.swap(sends_);
    return s;
  }

 private:
  void add(const char* kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    sends_.emplace_back(kind, text);
  }
  // Guards sends_: with three workers, the reports come from other threads than the one that reads
  // them.
  std::mutex mutex_;
  sends_t sends_;
};

class recording_updater_t : public updater_t {
 public:
  void configure(config_t&) override {}
  void force_update(int) override {}
  bool is_alive() override { return alive; }
  // Read by the manager for the agent's status: true gives "SUJ", false gives "SuJ".
  bool alive = true;
};

class common_config_t : public common_config_mgr_t {
 public:
  common_config_t() {
    // The handler keeps this object's address, so the object has to stay where it was built.
    settings.set_warning_handler([this](const std::string& w) { warnings.push_back(w); });
  }
  void configure(config_t&) override {}
  config_t& config() override { return settings; }
  config_t settings;
  std::vector<std::string> warnings;
};

// A KS daemon's agent with the manager's neighbours; its io_service runs
// only when the test polls it, so every step is in the test's hands.
struct rig_t {
  explicit rig_t(int mode = AGENT_MODE_DAEMON) : agent(mode) {
    // The neighbours are set before the manager is created, so it can find them from its first
    // step.
    agent.holder<connector_t>().set(&connector);
    agent.holder<updater_t>().set(&updater);
    agent.holder<common_config_mgr_t>().set(&common);
    // The manager's clock doubles as a hook: it is asked for the time within a verification, and
    // during_check runs at that moment. The lambda holds the rig's address, so a rig must not be
    // moved.
    manager.reset(create_bases_mgr(agent, [this] {
      if (during_check) during_check();
      return timestamp_t(0, time_t(now_unix));
    }));
    manager->init();
  }
  void set(const std::string& key, const std::string& value) { common.settings.set(key, "test", value); }
  // Runs what is queued; the number of handlers run.
  std::size_t poll() {
    // An io_service that has run out of work is stopped, and poll would then return 0 at once;
    // restart makes it run handlers again.
    agent.io.restart();
    return agent.io.poll();
  }
  void configure() {
    // Empty on purpose of the call alone: the settings the tests rely on are those in common.
    config_t unused;
    manager->configure(unused);
  }
  // The engine's version first, then the number of records.
  std::pair<unsigned, unsigned> info() {
    std::pair<unsigned, unsigned> i;
    manager->bases_info(i.first, i.second);
    return i;
  }

  core_test::fake_agent_t agent;
  recording_connector_t connector;
  recording_updater_t updater;
  common_config_t common;
  // Handlers still queued at the end hold the manager until the agent, and
  // with it the io_service, goes last.
  boost::intrusive_ptr<bases_mgr_t> manager;
  std::function<void()> during_check;
};

typedef recording_connector_t::sends_t sends_t;

sends_t reports(const std::string& bases, const std::string& status, const char* agent = "SUJ") {
  return {{"VIRUSBASES", bases}, {"BASESTATUS", status}, {"AGENTSTATUS", agent}};
}

class BasesMgr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_.reset(new vx_test::temp_dir_t("vx_bases_mgr_"));
    // Opens the directory to other accounts, so the child started by the last test is held up by
    // the closed directory below and not by this one.
    ASSERT_EQ(0, ::chmod(dir_->path().c_str(), 0755));
    engine_ = bases_fixture::make_engine(dir_->path(), "vexil32.dll", bases_fixture::version_rc(7, 0));
    strings_ = bases_fixture::make_engine(dir_->path(), "strings.dll", bases_fixture::strings_only_rc());
    ASSERT_EQ(0, ::mkdir((dir_->path() + "/bases").c_str(), 0755));
    made_ = bases_fixture::make_bases(
        dir_->path() + "/bases", now_unix,
        {"vxlebase.vdb,700,4320,0,1000", "vxltoday.vdb,700,120,0,10", "vxlnasty.vdb,700,4330,3,500",
         "vxntoday.vdb,700,2880,3,50", "vxlrisky.vdb,700,4340,4,300", "vxrtoday.vdb,700,2890,4,30",
         // Dated month 13: left out, and the check still ends.
         "old13.vdb,400,old:2005:13:1:10:20,5"});
    masks_ = dir_->path() + "/bases/*.vdb";
    // Newest first, each with its digest.
    for (const char* name : {"vxltoday.vdb", "vxntoday.vdb", "vxrtoday.vdb", "vxlebase.vdb", "vxlnasty.vdb",
                             "vxlrisky.vdb"}) {
      // The stamp is known only after the files are made, so each text carries %s in its place.
      // The daily base, for example, becomes its name, " 700 ", the stamp, " 10 " and the digest.
      static const std::map<std::string, std::string> rest = {
          {"vxltoday.vdb", " 700 %s 10 "},   {"vxntoday.vdb", " 700 %s 50 "},
          {"vxrtoday.vdb", " 700 %s 30 "},   {"vxlebase.vdb", " 700 %s 1000 "},
          {"vxlnasty.vdb", " 700 %s 500 "}, {"vxlrisky.vdb", " 700 %s 300 "}};
      std::string item = rest.at(name);
      item.replace(item.find("%s"), 2, made_.at(name).stamp);
      if (!bases_.empty()) bases_ += ' ';
      bases_ += name + item + made_.at(name).md5;
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Settings of the default section that point at the fixture.
  static void point_at_fixture(rig_t& rig, const std::string& engine = engine_) {
    rig.set("Daemon/VirusBase", masks_);
    rig.set("Daemon/EnginePath", engine);
  }

  static std::unique_ptr<vx_test::temp_dir_t> dir_;
  static std::string engine_, strings_, masks_, bases_;
  static std::map<std::string, bases_fixture::made_base_t> made_;
};
std::unique_ptr<vx_test::temp_dir_t> BasesMgr::dir_;
std::string BasesMgr::engine_, BasesMgr::strings_, BasesMgr::masks_, BasesMgr::bases_;
std::map<std::string, bases_fixture::made_base_t> BasesMgr::made_;

TEST_F(BasesMgr, VerifiesAtConfigurationAndSendsTheThreeReports) {
  rig_t rig;
  point_at_fixture(rig);
  EXPECT_FALSE(rig.manager->is_ready());
  EXPECT_EQ(std::make_pair(0u, 0u), rig.info());
  rig.configure();
  // Nothing runs before the io_service does.
  EXPECT_FALSE(rig.manager->is_ready());
  EXPECT_EQ(std::make_pair(0u, 0u), rig.info());
  EXPECT_TRUE(rig.connector.sends().empty());
  rig.poll();
  EXPECT_TRUE(rig.manager->is_ready());
  // 1000 + 10 + 500 + 50 + 300 + 30 = 1890; the 5 records of the base dated month 13 are not in
  // it.
  EXPECT_EQ(std::make_pair(700u, 1890u), rig.info());
  EXPECT_EQ(reports(bases_, "16843009 %Z"), rig.connector.take());

  // A connection resends the last texts; the updater's state is read anew.
  rig.updater.alive = false;
  rig.connector.on_connected();
  rig.poll();
  EXPECT_EQ(reports(bases_, "16843009 %Z", "SuJ"), rig.connector.take());
}

TEST_F(BasesMgr, ConnectionDuringAVerificationSendsOnlyAtItsEnd) {
  rig_t rig;
  point_at_fixture(rig);
  rig.configure();
  // The connection arrives while the manager is reading the time, so the verification has begun
  // and not yet ended.
  rig.during_check = [&] { rig.connector.on_connected(); };
  // One handler means that the connection did not queue a send of its own; the reports appear
  // once, from the verification.
  EXPECT_EQ(1u, rig.poll());
  EXPECT_EQ(reports(bases_, "16843009 %Z"), rig.connector.take());
  // Ready again: the next connection posts its send.
  rig.during_check = nullptr;
  rig.connector.on_connected();
  EXPECT_EQ(1u, rig.poll());
  EXPECT_EQ(3u, rig.connector.take().size());
}

TEST_F(BasesMgr, OnlyAFinishedAndSuccessfulUpdateVerifiesAgain) {
  vx_test::temp_dir_t own("vx_bases_mgr_");
  // A copy of the engine, because this test overwrites the file and the suite's other tests still
  // need theirs.
  const std::string engine = own / "vexil32.dll";
  vx_test::write_file(engine, vx_test::read_file(engine_));
  rig_t rig;
  point_at_fixture(rig, engine);
  rig.configure();
  rig.poll();
  // Removes the reports of the first verification, so the check for an empty list below covers
  // only the updates.
  rig.connector.take();
  // The update replaced the engine by one whose version cannot be read.
  vx_test::write_file(engine, vx_test::read_file(strings_));
  rig.updater.update_finished(true, false);
  rig.updater.update_finished(false, true);
  rig.updater.update_finished(false, false);
  // The three calls with a false argument queue nothing at all. The engine file has already
  // changed by now, so the unchanged numbers below also show that nothing read it again.
  EXPECT_EQ(0u, rig.poll());
  EXPECT_TRUE(rig.connector.sends().empty());
  EXPECT_EQ(std::make_pair(700u, 1890u), rig.info());

  // The hook fails the test if the clock is asked: without an engine version the manager must end
  // before it gets to judging the bases' ages.
  rig.during_check = [&] { ADD_FAILURE() << "no bases are read without an engine version"; };
  rig.updater.update_finished(true, true);
  EXPECT_EQ(1u, rig.poll());
  // The empty list is sent too, as the status has text.
  EXPECT_EQ(reports("", "1895891458 %Z"), rig.connector.take());
  EXPECT_EQ(std::make_pair(0u, 0u), rig.info());
  EXPECT_TRUE(rig.manager->is_ready());
}

TEST_F(BasesMgr, EngineAbsentOrWithoutVersion) {
  {
    rig_t rig;
    point_at_fixture(rig, dir_->path() + "/none.dll");
    vx_test::root_capture_t log;
    rig.configure();
    rig.poll();
    EXPECT_TRUE(rig.manager->is_ready());
    EXPECT_EQ(std::make_pair(0u, 0u), rig.info());
    // With no engine the verification sends nothing, not even the agent's status, but still leaves
    // the manager ready.
    EXPECT_TRUE(rig.connector.sends().empty());
    EXPECT_TRUE(log.has(LL_DEBUG2, "[Bases mgr] Engine not found, assuming that there are no bases"));
    // Both texts are empty: a connection gets the agent's status alone.
    rig.connector.on_connected();
    rig.poll();
    EXPECT_EQ(sends_t({{"AGENTSTATUS", "SUJ"}}), rig.connector.take());
  }
  {
    rig_t rig;
    point_at_fixture(rig, strings_);
    rig.configure();
    rig.poll();
    EXPECT_TRUE(rig.manager->is_ready());
    EXPECT_EQ(std::make_pair(0u, 0u), rig.info());
    // An engine without a version differs from a missing one: the status has a code, so all three
    // reports go out.
    EXPECT_EQ(reports("", "1895891458 %Z"), rig.connector.take());
  }
}

TEST_F(BasesMgr, SettingsComeFromTheUpdaterSection) {
  rig_t rig;
  // Names the section the two paths are read from. Those under Daemon lead nowhere and would give
  // 0 and 0, so the numbers below can only come from Scanner.
  rig.set("Updater/Section", "Scanner");
  rig.set("Daemon/VirusBase", "/nowhere/*.vdb");
  rig.set("Daemon/EnginePath", "/nowhere/vexil32.dll");
  // The setting holds several masks separated by commas; the first one matches nothing and does
  // not keep the second from being read.
  rig.set("Scanner/VirusBase", "/nowhere/*.vdb," + masks_);
  rig.set("Scanner/EnginePath", engine_);
  rig.configure();
  rig.poll();
  EXPECT_EQ(std::make_pair(700u, 1890u), rig.info());
  EXPECT_TRUE(rig.common.warnings.empty());
}

TEST_F(BasesMgr, MissingSettingsWarnWithTheirDefaults) {
  rig_t rig;
  rig.configure();
  // The warnings come from configure itself. The queue is not polled here, so the verification of
  // the default paths does not run. The section is looked up first, because its default, Daemon,
  // forms the names of the other two settings.
  ASSERT_EQ(3u, rig.common.warnings.size());
  EXPECT_EQ("Parameter not found: Updater/Section. Default value (Daemon) used.", rig.common.warnings[0]);
  EXPECT_EQ("Parameter not found: Daemon/VirusBase. Default value (" + std::string(paths::vdb_glob) + ") used.",
            rig.common.warnings[1]);
  EXPECT_EQ("Parameter not found: Daemon/EnginePath. Default value (" + std::string(paths::engine_file) +
                ") used.",
            rig.common.warnings[2]);
}

TEST_F(BasesMgr, RelativeMaskFailsTheConfiguration) {
  // The second value starts with a valid mask, but its last comma leaves an empty one behind it,
  // which fails the same way as the relative path.
  for (const char* masks : {"bases/*.vdb", "/ok/*.vdb,"}) {
    SCOPED_TRACE(masks);
    rig_t rig;
    point_at_fixture(rig);
    rig.set("Daemon/VirusBase", masks);
    EXPECT_EQ("Relative virus bases path are not allowed", vx_test::error_of<std::runtime_error>([&] { rig.configure(); }));
    // The error comes before any verification is queued, so the manager does not become ready with
    // refused settings.
    EXPECT_EQ(0u, rig.poll());
    EXPECT_FALSE(rig.manager->is_ready());
  }
}

TEST_F(BasesMgr, OutsideDaemonModeNothingHappens) {
  // The settings are valid, so the mode is the only thing that keeps the three calls from queuing
  // work.
  rig_t rig(AGENT_MODE_CHECK);
  point_at_fixture(rig);
  rig.configure();
  rig.connector.on_connected();
  rig.updater.update_finished(true, true);
  EXPECT_EQ(0u, rig.poll());
  EXPECT_TRUE(rig.common.warnings.empty());
}

// Reports of concurrent verifications and connections never interleave and
// the manager ends ready, with the agent's three workers running them.
TEST_F(BasesMgr, WorkOnThreeWorkersStaysInOrder) {
  rig_t rig;
  point_at_fixture(rig);
  rig.configure();
  std::vector<std::thread> workers;
  {
    // Keeps run from returning while the queue is empty. It ends with this block, after which the
    // workers finish what is queued and return; without that the joins would wait forever.
    boost::asio::io_service::work work(rig.agent.io);
    // Like the agent's workers, each drops its per-thread converters at its end.
    for (int i = 0; i < 3; ++i)
      workers.emplace_back([&] {
        rig.agent.io.run();
        kern_n::runnable_t::cleanup_tls();
      });
    for (int i = 0; i < 20; ++i) {
      rig.updater.update_finished(true, true);
      rig.connector.on_connected();
    }
  }
  // Joined before the reports are taken, so the last handlers have finished sending.
  for (auto& w : workers) w.join();
  EXPECT_TRUE(rig.manager->is_ready());
  const sends_t all = rig.connector.take();
  // The configuration and the 20 updates make 21 verifications of three reports each, 63 in all. A
  // connection adds three more or, during a verification, none, so the number has no exact value.
  ASSERT_GE(all.size(), 63u);
  // Asserted, because the loop below takes three elements at a time and would otherwise run past
  // the end.
  ASSERT_EQ(0u, all.size() % 3);
  for (std::size_t i = 0; i < all.size(); i += 3)
    EXPECT_EQ(reports(bases_, "16843009 %Z"), sends_t(all.begin() + i, all.begin() + i + 3)) << i;
}

// In a child as the unprivileged account: the engine lies below a directory
// it may not search.
const char child_env[] = "VX_BASES_MGR_CHILD_ENGINE";

// Written as a class with its own TestBody, not with TEST, so that it exists in a run only when it
// is registered at start-up.
class unsearchable_engine_case_t : public ::testing::Test {
 public:
  explicit unsearchable_engine_case_t(const std::string& engine) : engine_(engine) {}
  void TestBody() override {
    vx_test::root_capture_t log;
    rig_t rig;
    rig.set("Daemon/VirusBase", "/nowhere/*.vdb");
    rig.set("Daemon/EnginePath", engine_);
    rig.configure();
    rig.poll();
    EXPECT_TRUE(rig.manager->is_ready());
    EXPECT_EQ(std::make_pair(0u, 0u), rig.info());
    // The code is the one for an engine without a version: an engine that cannot be examined is
    // not treated as absent.
    EXPECT_EQ(reports("", "1895891458 %Z"), rig.connector.take());
    EXPECT_TRUE(log.any_contains("[Bases mgr] Failed to check engine version: Cannot check engine file " + engine_ +
                                 ": Permission denied"));
  }

 private:
  std::string engine_;
};

// Runs while the program's globals are set up, since GoogleTest takes registrations only before
// the tests are run. In an ordinary run the variable is not set and the test does not appear.
const bool unsearchable_registered = [] {
  const char* engine = ::getenv(child_env);
  if (!engine) return false;
  // Copied into a string that the factory captures by value, as the factory is called after this
  // function has returned.
  const std::string e(engine);
  ::testing::RegisterTest("BasesMgrChild", "UnsearchableEngine", nullptr, nullptr, __FILE__, __LINE__,
                          [e]() -> ::testing::Test* { return new unsearchable_engine_case_t(e); });
  return true;
}();

TEST_F(BasesMgr, EngineBelowAnUnsearchableDirectoryStillEndsReady) {
  // Giving the child another account takes root's rights.
  VX_SKIP_UNLESS_ROOT();
  const std::string closed = dir_->path() + "/closed";
  // Mode 0700 lets only the owner search the directory. The lib directory inside is open to all,
  // so the refusal comes from this level alone.
  ASSERT_EQ(0, ::mkdir(closed.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((closed + "/lib").c_str(), 0755));
  const std::string engine = closed + "/lib/vexil32.dll";
  vx_test::write_file(engine, vx_test::read_file(engine_));
  const std::vector<std::string> env = {std::string(child_env) + "=" + engine, "PATH=/usr/bin:/bin"};
  vx_test::child_process_t::options_t options;
  options.as_nobody = true;
  // Only the address is passed, so env has to live until the child has been started.
  options.env = &env;
  std::string out, err;
  vx_test::child_process_t child = vx_test::child_process_t::start(
      {vx_test::self_exe(), "--gtest_filter=BasesMgrChild.UnsearchableEngine"}, options);
  EXPECT_EQ(0, child.finish(out, err)) << out << err;
  // GoogleTest also exits with 0 when the filter matches no test, so the exit code alone would not
  // show that the child's test was registered and ran.
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

}  // namespace bases_mgr_test
