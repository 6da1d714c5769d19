// The agent object: creation per run mode, the run loop with its start
// report, signals and reconfiguration, and the one-shot operations.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/assembly/agent.h"
#include "agent/core/amc_data.h"
#include "agent/core/cache.h"
#include "agent/core/conf_mgr.h"
#include "agent/core/config.h"
#include "agent/core/file_reader.h"
#include "agent/core/log_mgr.h"
#include "agent/core/utils.h"
#include "agent/interfaces/scheduler.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/http_stat_mgr.h"
#include "agent/interfaces/backend.h"
#include "agent/interfaces/bases_mgr.h"
#include "agent/interfaces/monitor_client.h"
#include "agent/interfaces/server.h"
#include "agent/jobs/schedule_archive.h"
#include "agent/interfaces/status_monitor.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/kern/http_doubles.h"
#include "tests/support/log_capture.h"
#include "kern/net_startup.h"
#include "kern/gost_sign.h"
#include "kern/startup.h"
#include "platform/paths.h"

namespace agent_test {

using vx_test::error_of;
using core_test::stored_credentials;
using vx_test::temp_dir_t;

// Shared by a test and its doubles.
struct probe_t {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> answers;  // check_ready answers, the last one repeats
  int checks = 0;
  int configures = 0;
  bool fail_configure = false;
  std::vector<bool> timed_out_flags;
  std::string reports;  // bytes the monitor client was asked to write
  std::string server_calls;  // P pause, R resume, C configure, S stop
  bool hold_check = false;    // check_ready waits until released
  bool in_check = false;

  // Lets a held check_ready go on.
  void release_check() {
    std::lock_guard<std::mutex> g(mutex);
    hold_check = false;
    changed.notify_all();
  }

  // Appends c to one of the texts above and wakes the waiters.
  void record(std::string& text, char c) {
    std::lock_guard<std::mutex> g(mutex);
    text += c;
    changed.notify_all();
  }

  template <class P>
  bool wait_for(P predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), predicate);
  }
};

class status_monitor_double_t : public status_monitor_t {
 public:
  explicit status_monitor_double_t(probe_t& probe) : probe_(probe) {}
  void configure(config_t&) override {
    std::lock_guard<std::mutex> g(probe_.mutex);
    ++probe_.configures;
    probe_.changed.notify_all();
    if (probe_.fail_configure) throw std::runtime_error("bad status setting");
  }
  void get_status(unsigned& state, unsigned& code) override {
    state = 1;
    code = 0;
  }
  int check_ready(bool timed_out) override {
    std::unique_lock<std::mutex> g(probe_.mutex);
    probe_.in_check = true;
    probe_.changed.notify_all();
    probe_.changed.wait(g, [this] { return !probe_.hold_check; });
    probe_.timed_out_flags.push_back(timed_out);
    const std::size_t i = static_cast<std::size_t>(probe_.checks++);
    probe_.changed.notify_all();
    const int answer =
        probe_.answers.empty() ? UNDECIDED : probe_.answers[std::min(i, probe_.answers.size() - 1)];
    return timed_out && answer == UNDECIDED ? FAILED : answer;
  }

 private:
  probe_t& probe_;
};

class monitor_client_double_t : public monitor_client_t {
 public:
  explicit monitor_client_double_t(probe_t& probe) : probe_(probe) {}
  void configure(config_t&) override {}
  void report_started() override { probe_.record(probe_.reports, ' '); }
  void report_error() override { probe_.record(probe_.reports, 'E'); }
  void reload_components(const std::set<int>&) override {}

 private:
  probe_t& probe_;
};

class server_double_t : public server_t {
 public:
  explicit server_double_t(probe_t& probe) : probe_(probe) {}
  void configure(config_t&) override { add('C'); }
  void stop() override { add('S'); }
  void pause() override { add('P'); }
  void resume() override { add('R'); }
  std::string address() override { return std::string(); }

 private:
  void add(char c) { probe_.record(probe_.server_calls, c); }
  probe_t& probe_;
};

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    kern_n::base_startup();
    ::mkdir((dir / "amc").c_str(), 0700);
    ::mkdir((dir / "cache").c_str(), 0700);
    {
      gost_signature_t key;
      key.create_key();
      key.save_pub((dir / "ks.key").c_str());
    }
    std::ofstream(dir / "amc/mail.amc") << "Application \"Mail daemon\" Id 7\n"
                                           "    ConfFile " << (dir / "maild.conf") << "\n"
                                           "    Components\n        maild Main\n    EndComponents\n"
                                           "EndApplication\n";
    write_config("no");
  }
  void TearDown() override {
    // Leave a root that does not write into the removed directory.
    setup_loggers(dir / "last.log", "info", "daemon", "error", false);
  }

  void write_config(const std::string& mode_value, const std::string& extra = std::string()) {
    std::ofstream out(dir / "agent.conf");
    if (!mode_value.empty()) out << "[EnterpriseMode]\nUseEnterpriseMode = " << mode_value << "\n";
    // A KS server that refuses every connection.
    out << "CacheDir = " << (dir / "cache") << "\nPublicKeyFile = " << (dir / "ks.key")
        << "\nServerHost = 127.0.0.1\nServerPort = 1\n"
        << "[Agent]\nPidFile = " << (dir / "agent.pid") << "\nMetaConfigDir = " << (dir / "amc") << "\n"
        << "[Logging]\nLevel = debug\nIPCLevel = error\nFileName = " << (dir / "agent.log") << "\n"
        << "[Server]\nAddress = local:" << (dir / "agent.sock") << "\n"
        << extra;
  }

  agent_options_t doubles() {
    agent_options_t o;
    o.status_monitor = [this](agent_t&) { return new status_monitor_double_t(probe); };
    o.monitor_client = [this](agent_t&) { return new monitor_client_double_t(probe); };
    o.cache = [this](agent_t& a) { return cache_t::create(a, dir / "cache", false); };
    o.common_config = [this](agent_t& a) {
      std::ofstream(dir / "vexil32.ini") << "[Common]\nKey = 1\n";
      return create_common_config_mgr(a, dir / "vexil32.ini");
    };
    o.server = [this](agent_t&) { return new server_double_t(probe); };
    o.reconfig_pause = std::chrono::milliseconds(10);
    return o;
  }

  std::shared_ptr<agent_t> make(int mode, const agent_options_t& options) {
    return create_agent(io, mode, dir / "agent.conf", "", "", options);
  }
  std::shared_ptr<agent_t> make(int mode) { return make(mode, doubles()); }

  // Agent log lines without time and prefix: "LEVEL message".
  std::vector<std::string> log() {
    std::ifstream in(dir / "agent.log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      std::size_t p = line.find("] agent");
      if (p == std::string::npos) continue;
      p = line.find(' ', p + 2);
      lines.push_back(line.substr(p + 1));
    }
    return lines;
  }
  // Messages of one level, in order, that start with prefix.
  std::vector<std::string> messages(const std::string& level, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log())
      if (l.compare(0, level.size() + 1, level + " ") == 0 &&
          l.compare(level.size() + 1, prefix.size(), prefix) == 0)
        out.push_back(l.substr(level.size() + 1 + prefix.size()));
    return out;
  }
  // The agent's log file is the only trace of some events: look again until
  // it shows or a generous limit passes.
  bool wait_until(const std::function<bool()>& done) {
    return vx_test::eventually(done, std::chrono::seconds(20), std::chrono::milliseconds(10));
  }
  // Runs the agent to its end on a test's runner thread: an error it ends
  // with fails the test instead of ending the program.
  static void run_reporting(agent_t& agent) {
    try {
      agent.run();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the agent's run ended with: " << e.what();
    }
  }
  // What ends a run that a failed assertion left going: a held check is let
  // go and the agent is stopped as an operator would stop it.
  std::function<void()> stop_agent() {
    return [this] {
      probe.release_check();
      ::kill(::getpid(), SIGTERM);
    };
  }
  bool logged(const std::string& text) {
    for (const auto& l : log())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  temp_dir_t dir;
  boost::asio::io_service io;
  probe_t probe;
};

const std::vector<std::string> standalone_daemon_order = {
    "Log manager",    "Pid file manager",   "Metaconfig data",   "Data holder",
    "Monitor client", "Status monitor",     "Config file reader", "HTTP stat manager",
    "Client keeper",  "Backend manager",    "Server"};
const std::vector<std::string> standalone_daemon_stop_order(standalone_daemon_order.rbegin(),
                                                            standalone_daemon_order.rend());

TEST_F(Agent, ModeKeyDecidesEnterpriseMode) {
  for (const char* yes : {"yes", "Y", "TRUE", "1"}) {
    write_config(yes);
    EXPECT_TRUE(make(AGENT_MODE_CREDENTIALS)->enterprise_mode()) << yes;
  }
  for (const char* no : {"no", "n", "False", "0"}) {
    write_config(no);
    EXPECT_FALSE(make(AGENT_MODE_CREDENTIALS)->enterprise_mode()) << no;
  }
  write_config("2");
  EXPECT_EQ(std::string("in ") + (dir / "agent.conf") + " at parameter \"EnterpriseMode/UseEnterpriseMode\": "
            "Cannot construct boolean value from\"2\"",
            error_of([&] { make(AGENT_MODE_CREDENTIALS); }))
      ;
  write_config("yes, no");
  EXPECT_NE(std::string::npos, error_of([&] { make(AGENT_MODE_CREDENTIALS); }).find("Multiple values are not allowed"));
  write_config("");
  agent_t* before = agent_instance();
  EXPECT_EQ("Parameter not found: EnterpriseMode/UseEnterpriseMode in " + (dir / "agent.conf"),
            error_of([&] { make(AGENT_MODE_DAEMON); }));
  EXPECT_EQ(before, agent_instance());
  EXPECT_NE(std::string::npos, error_of([&] {
              create_agent(io, AGENT_MODE_DAEMON, dir / "missing.conf", "", "");
            }).find("missing.conf"));
}

TEST_F(Agent, SubsystemsOfEachMode) {
  {
    auto agent = make(AGENT_MODE_CREDENTIALS);
    EXPECT_EQ(agent.get(), agent_instance());
    EXPECT_EQ(AGENT_MODE_CREDENTIALS, agent->agent_mode());
    EXPECT_TRUE(agent->holder<log_mgr_t>().get());
    EXPECT_TRUE(agent->holder<cache_t>().get());
    EXPECT_FALSE(agent->holder<connector_t>().get());
    EXPECT_FALSE(agent->holder<amc_data_t>().get());
    EXPECT_FALSE(agent->holder<status_monitor_t>().get());
  }
  write_config("yes");
  EXPECT_FALSE(make(AGENT_MODE_CHECK)->holder<bases_mgr_t>().get());
  EXPECT_FALSE(make(AGENT_MODE_CHECK)->holder<scheduler_t>().get());
  EXPECT_TRUE(make(AGENT_MODE_DAEMON)->holder<bases_mgr_t>().get());
  EXPECT_TRUE(make(AGENT_MODE_DAEMON)->holder<scheduler_t>().get());
  write_config("no");
  auto exporter = make(AGENT_MODE_EXPORT);
  EXPECT_TRUE(exporter->holder<connector_t>().get());
  EXPECT_TRUE(exporter->holder<file_reader_t>().get());
  EXPECT_FALSE(make(AGENT_MODE_DAEMON)->holder<connector_t>().get());
}

TEST_F(Agent, DaemonReportsStartReconfiguresAndStops) {
  probe.answers = {status_monitor_t::UNDECIDED, status_monitor_t::UNDECIDED, status_monitor_t::READY};
  auto agent = make(AGENT_MODE_DAEMON);
  vx_test::guarded_thread_t runner([&] { run_reporting(*agent); }, stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return !probe.reports.empty(); }));
  EXPECT_TRUE(std::ifstream(dir / "agent.pid").good());

  ::kill(::getpid(), SIGPIPE);
  ASSERT_TRUE(wait_until([&] { return logged("WARN [Agent] SIGPIPE received"); }));
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(probe.wait_for([&] { return probe.configures == 2; }));
  ASSERT_TRUE(wait_until([&] { return messages("DEBUG", "Reconfiguring subsystem: ").size() == 11; }));
  ::kill(::getpid(), SIGTERM);
  runner.join();

  EXPECT_EQ(" ", probe.reports);  // once, and the checks stopped
  EXPECT_EQ("CPCRS", probe.server_calls);
  EXPECT_EQ(3, probe.checks);
  for (bool flag : probe.timed_out_flags) EXPECT_FALSE(flag);
  agent.reset();
  EXPECT_FALSE(std::ifstream(dir / "agent.pid").good());

  std::vector<std::string> started(standalone_daemon_order.begin() + 1, standalone_daemon_order.end());
  EXPECT_EQ(started, messages("DEBUG", "[Agent] Starting subsystem: "))
      << "(the log manager's own line goes to the logger it replaces)";
  EXPECT_EQ(standalone_daemon_order, messages("DEBUG", "Reconfiguring subsystem: "));
  EXPECT_EQ(standalone_daemon_stop_order, messages("DEBUG", "[Agent] Stopping subsystem: "));
  EXPECT_EQ(3u, messages("DEBUG", "[Agent] Thread will terminate").size());
  EXPECT_TRUE(logged("INFO [Agent] SIGHUP received"));
  EXPECT_TRUE(logged("WARN [Agent] SIGPIPE received"));
  EXPECT_TRUE(logged("INFO [Agent] Got SIGTERM, will terminate."));
  EXPECT_TRUE(logged("DEBUG [Agent] Reporting start to monitor"));
  // The component files are read at start and again on SIGHUP; the one this
  // metaconfig names does not exist.
  const std::string unread = (dir / "maild.conf") + ": No such file: " + (dir / "maild.conf");
  EXPECT_EQ(std::vector<std::string>(2, unread),
            messages("WARN", "[Config file reader] Cannot read config file "));
  // Workers are named in the agent's lines.
  bool named = false;
  std::ifstream in(dir / "agent.log");
  for (std::string l; std::getline(in, l);) named |= l.find("agent.worker-") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST_F(Agent, DaemonReportsFailureOnceAndServesOn) {
  probe.answers = {status_monitor_t::FAILED};
  auto agent = make(AGENT_MODE_DAEMON);
  vx_test::guarded_thread_t runner([&] { run_reporting(*agent); }, stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return !probe.reports.empty(); }));
  ::kill(::getpid(), SIGALRM);
  ASSERT_TRUE(wait_until([&] { return logged("[Agent] sigwait: unknown signal"); }));
  ::kill(::getpid(), SIGINT);
  runner.join();
  EXPECT_EQ("E", probe.reports);
  EXPECT_EQ(1, probe.checks);
  EXPECT_TRUE(logged("DEBUG [Agent] Reporting error to monitor"));
  EXPECT_TRUE(logged("ERROR [Agent] sigwait: unknown signal " + std::to_string(SIGALRM)));
  EXPECT_TRUE(logged("INFO [Agent] Got SIGINT, will terminate."));
}

TEST_F(Agent, CheckOnlyEndsByItself) {
  probe.answers = {status_monitor_t::UNDECIDED, status_monitor_t::READY};
  auto agent = make(AGENT_MODE_CHECK);
  ::testing::internal::CaptureStdout();
  agent->run();
  EXPECT_EQ("Options OK\n", ::testing::internal::GetCapturedStdout());
  EXPECT_EQ("", probe.reports);
}

TEST_F(Agent, CheckOnlyGivesUpAfterTenSeconds) {
  // Undecided for ever; the clock moves four seconds per look.
  auto options = doubles();
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  options.clock = [t] { return *t += std::chrono::seconds(4); };
  auto agent = make(AGENT_MODE_CHECK, options);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ("Options check FAILED", error_of([&] { agent->run(); }));
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(logged("ERROR [Agent] Options check FAILED"));
  ASSERT_EQ(3u, probe.timed_out_flags.size());  // at 4 s and 8 s not yet, at 12 s
  EXPECT_EQ((std::vector<bool>{false, false, true}), probe.timed_out_flags);
}

// A KS server that cannot be reached: the status monitor sees the
// connector's failed attempt, which the agent reports. (Application 7 would
// make the daemon ready at once.)
TEST_F(Agent, KsModeWithoutServerLinkFails) {
  std::ofstream(dir / "amc/mail.amc") << "Application \"Mail daemon\" Id 44\n"
                                         "    ConfFile " << (dir / "maild.conf") << "\n"
                                         "    Components\n        maild Main\n    EndComponents\n"
                                         "EndApplication\n";
  write_config("yes");
  auto options = doubles();
  options.status_monitor = nullptr;
  {
    auto agent = make(AGENT_MODE_CHECK, options);
    EXPECT_EQ("Options check FAILED", error_of([&] { agent->run(); }));
  }
  auto agent = make(AGENT_MODE_DAEMON, options);
  vx_test::guarded_thread_t runner([&] { run_reporting(*agent); }, stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return !probe.reports.empty(); }));
  ::kill(::getpid(), SIGTERM);
  runner.join();
  EXPECT_EQ("E", probe.reports);
}

// The process manager, the scheduler, the enterprise scan manager and the
// quarantine manager start, reconfigure and stop.
TEST_F(Agent, KsModeRunsTheJobSubsystems) {
  write_config("yes");
  probe.answers = {status_monitor_t::READY};
  // A cached schedule: loaded at start, stored again at stop, and not
  // reloaded by a reconfiguration.
  core_test::dir_cache_t cache(dir / "cache");
  std::set<scheduler::start_job_ptr_t> start_jobs;
  scheduler::start_job_ptr_t job(new scheduler::at_start_job_t);
  boost::intrusive_ptr<scheduler::log_task_t> task(new scheduler::log_task_t);
  task->name = "cached";
  job->task = task;
  start_jobs.insert(job);
  cache->store("start-schedule", scheduler::archive_text(start_jobs));
  // A known account of this server: the connector keeps the server's data.
  core_test::store_known_account(*cache, dir / "ks.key", "A1", "pw");

  auto agent = make(AGENT_MODE_DAEMON);
  vx_test::guarded_thread_t runner([&] { run_reporting(*agent); }, stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return !probe.reports.empty(); }));
  ASSERT_TRUE(core_test::while_unlocked([&] { cache->drop("start-schedule"); }));
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(wait_until([&] {
    auto r = messages("DEBUG", "Reconfiguring subsystem: ");
    return std::find(r.begin(), r.end(), "Quarantine manager") != r.end();
  }));
  ::kill(::getpid(), SIGTERM);
  runner.join();
  start_jobs.clear();
  scheduler::load_job_set(*cache, "start-schedule", start_jobs);
  ASSERT_EQ(1u, start_jobs.size());
  EXPECT_EQ("cached", (*start_jobs.begin())->name());
  for (std::string name :
       {"Process manager", "Scheduler", "Enterprise scan manager", "Quarantine manager"}) {
    EXPECT_TRUE(logged("DEBUG [Agent] Starting subsystem: " + name)) << name;
    EXPECT_TRUE(logged("DEBUG [Agent] Stopping subsystem: " + name)) << name;
  }
  EXPECT_TRUE(logged("DEBUG [Process mgr] Process launcher thread exited."));
  EXPECT_TRUE(logged(std::string("INFO [Rozad mgr] Enterprise scan will be disabled: No such file: ") +
                     paths::rozad));
}

// Stored schedules the scheduler's writer never makes (a null job, a
// periodic job whose task is the job itself, a task class at a class id past
// the library's tables) are each refused and logged with their entry: the
// daemon starts, reports ready and runs; at stop the entries are replaced.
TEST_F(Agent, RefusedStoredSchedulesLeaveARunningAgent) {
  write_config("yes");
  probe.answers = {status_monitor_t::READY};
  core_test::dir_cache_t cache(dir / "cache");
  const std::pair<std::string, std::string> entries[] = {
      {"start-schedule", "22 serialization::archive 18 0 0 1 0 0 0 -1\n"},
      {"periodic-schedule",
       "22 serialization::archive 18 0 0 1 0 0 0 2 29 scheduler::every_n_mins_job_t 1 0\n"
       "0 0 0 0 0 0 0 6 21 scheduler::log_task_t 1 0 0 0 0 0 0 0 15 not-a-date-time 15 not-a-date-time 1\n"},
      {"end-schedule", "22 serialization::archive 18 0 0 1 0 0 2 23 scheduler::rozad_task_t\n"}};
  for (const auto& entry : entries) cache->store(entry.first, entry.second);
  core_test::store_known_account(*cache, dir / "ks.key", "A1", "pw");

  auto agent = make(AGENT_MODE_DAEMON);
  vx_test::guarded_thread_t runner([&] { run_reporting(*agent); }, stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return !probe.reports.empty(); }));
  ASSERT_TRUE(wait_until([&] { return logged("DEBUG [Scheduler] Starting scheduling"); }));
  ::kill(::getpid(), SIGTERM);
  runner.join();
  EXPECT_EQ(" ", probe.reports);
  for (const auto& entry : entries) {
    // One line tells it: the cache's, naming the entry, the reason and the
    // name it was kept aside under.
    std::vector<std::string> told;
    for (const std::string& l : log())
      if (l.compare(0, 6, "DEBUG ") != 0 && l.find(entry.first) != std::string::npos) told.push_back(l);
    ASSERT_EQ(1u, told.size()) << entry.first;
    EXPECT_EQ(0u, told[0].find("ERROR [Cache] Entry \"" + entry.first + "\" did not load: input stream error"))
        << told[0];
    EXPECT_NE(std::string::npos, told[0].find("; kept aside as \"" + entry.first + ".aside-")) << told[0];
    std::set<scheduler::start_job_ptr_t> set;
    EXPECT_NO_THROW(scheduler::load_job_set(*cache, entry.first, set)) << entry.first;
  }
  EXPECT_FALSE(logged("[Agent] Unhandled exception"));
}

// A signal and the check-only verdict at the same time: the subsystems are
// stopped once.
TEST_F(Agent, StopsOnceWhenTwoStopsMeet) {
  probe.answers = {status_monitor_t::READY};
  probe.hold_check = true;
  auto agent = make(AGENT_MODE_CHECK);
  ::testing::internal::CaptureStdout();
  vx_test::guarded_thread_t runner([&] { run_reporting(*agent); }, stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return probe.in_check; }));
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(probe.wait_for([&] { return probe.server_calls.find('S') != std::string::npos; }));
  probe.release_check();
  runner.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("CS", probe.server_calls);
  EXPECT_EQ(standalone_daemon_stop_order, messages("DEBUG", "[Agent] Stopping subsystem: "));
}

// The check-only verdict while a SIGHUP holds the workers at the barrier:
// the stop waits for the end of the reconfiguration instead of letting two
// workers leave while the third waits for them for ever.
TEST_F(Agent, VerdictDuringReconfigurationStopsAfterIt) {
  probe.answers = {status_monitor_t::READY};
  probe.hold_check = true;
  auto agent = make(AGENT_MODE_CHECK);
  ::testing::internal::CaptureStdout();
  std::promise<void> ended;
  vx_test::guarded_thread_t runner(
      [&] {
        agent->run();
        ended.set_value();
      },
      stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return probe.in_check; }));
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(wait_until([&] { return logged("INFO [Agent] SIGHUP received"); }));
  probe.release_check();
  if (ended.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the agent did not stop: its workers are stuck\n");
    ::_exit(1);
  }
  runner.join();
  EXPECT_EQ("Options OK\n", ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(standalone_daemon_stop_order, messages("DEBUG", "[Agent] Stopping subsystem: "));
  EXPECT_EQ(3u, messages("DEBUG", "[Agent] Thread will terminate").size());
  EXPECT_EQ(1u, std::count(probe.server_calls.begin(), probe.server_calls.end(), 'S'));
}

// The verdict while the thread that handled SIGHUP sleeps before it takes
// signals again: the signal wait armed after the stop must not keep the
// workers running.
TEST_F(Agent, VerdictDuringThePauseAfterReconfiguration) {
  probe.answers = {status_monitor_t::UNDECIDED};
  auto options = doubles();
  options.reconfig_pause = std::chrono::milliseconds(1500);
  auto agent = make(AGENT_MODE_CHECK, options);
  ::testing::internal::CaptureStdout();
  std::promise<void> ended;
  vx_test::guarded_thread_t runner(
      [&] {
        agent->run();
        ended.set_value();
      },
      stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return probe.checks > 0; }));
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(probe.wait_for([&] { return probe.server_calls.find('R') != std::string::npos; }));
  {
    std::lock_guard<std::mutex> g(probe.mutex);
    probe.answers.push_back(status_monitor_t::READY);
  }
  if (ended.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the agent did not stop: a signal wait keeps its workers\n");
    ::_exit(1);
  }
  runner.join();
  EXPECT_EQ("Options OK\n", ::testing::internal::GetCapturedStdout());
  EXPECT_EQ("CPCRS", probe.server_calls);
}

TEST_F(Agent, SubsystemFailingAtStart) {
  probe.fail_configure = true;
  auto agent = make(AGENT_MODE_DAEMON);
  EXPECT_EQ("Failed to start some subsystems", error_of([&] { agent->run(); }));
  EXPECT_TRUE(logged("ERROR [Agent] Failed to start subsystem Status monitor: bad status setting"));
  EXPECT_FALSE(logged("Starting subsystem: Config file reader"));
  EXPECT_EQ(standalone_daemon_stop_order, messages("DEBUG", "[Agent] Stopping subsystem: "));
  EXPECT_EQ(2u, messages("DEBUG", "[Agent] Thread will terminate").size());
  EXPECT_EQ(0, probe.checks);
  EXPECT_EQ("", probe.reports);
  EXPECT_EQ("", probe.server_calls);  // after the failing one: neither configured nor stopped
}

TEST_F(Agent, ReconfigurationKeepsGoodConfigAndRefusesModeSwitch) {
  probe.answers = {status_monitor_t::READY};
  auto agent = make(AGENT_MODE_DAEMON);
  std::string run_error;
  vx_test::guarded_thread_t runner(
      [&] {
        try {
          agent->run();
        } catch (const std::exception& e) {
          run_error = e.what();
        }
      },
      stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return !probe.reports.empty(); }));

  // A file that does not parse: the old configuration stays, the agent runs on.
  std::ofstream(dir / "agent.conf") << "[Logging\nthis is not ini\n";
  const std::string kept = "[Agent] New configuration not loaded, keeping the previous one: ";
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(wait_until([&] { return messages("ERROR", kept).size() == 1; }));
  // Without the mode key: the same.
  write_config("");
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(wait_until([&] { return messages("ERROR", kept).size() == 2; }));
  // A good file again: every subsystem is reconfigured.
  write_config("no", "[Extra]\nKey = 1\n");
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(probe.wait_for([&] { return probe.configures == 2; }));
  // A mode switch ends the agent.
  write_config("yes");
  ::kill(::getpid(), SIGHUP);
  runner.join();

  EXPECT_EQ(2u, messages("ERROR", kept).size());
  EXPECT_NE(std::string::npos, messages("ERROR", kept)[1].find("Parameter not found: EnterpriseMode/UseEnterpriseMode"));
  EXPECT_EQ(2, probe.configures);  // start and the good file; the switch attempt configures nothing
  // Every reconfiguration pauses and resumes the server, also the refused ones.
  EXPECT_EQ("CPRPRPCRPRS", probe.server_calls);
  EXPECT_TRUE(logged("ERROR [Agent] Cannot switch between Enterprise and Standalone modes on the fly."));
  EXPECT_TRUE(logged("INFO [Agent] Will terminate."));
  EXPECT_EQ(3u, messages("DEBUG", "[Agent] Thread will terminate").size());
  // The program must not end with success after that.
  EXPECT_EQ("Reconfiguration failed", run_error);
}

TEST_F(Agent, StandaloneRefusesKsOperations) {
  for (int mode : {AGENT_MODE_EXPORT, AGENT_MODE_UPDATE}) {
    auto agent = make(mode);
    std::function<void()> ops[] = {[&] { agent->export_config("Mail daemon"); },
                                   [&] { agent->force_update_all(); },
                                   [&] { agent->force_update_failed(); }};
    for (auto& op : ops) EXPECT_EQ("Operation only possible in Enterprise Mode", error_of(op));
  }
  EXPECT_FALSE(logged("[Agent] Starting subsystem"));
}

TEST_F(Agent, ExportOfUnknownApplication) {
  write_config("yes");
  {
    // Export needs the account's credentials.
    core_test::dir_cache_t(dir / "cache")
        ->store("pwd", core_test::text_archive_of(std::make_pair(std::string("A1"), std::string("pw"))));
  }
  auto agent = make(AGENT_MODE_EXPORT);
  EXPECT_EQ("unknown application: Nothing", error_of([&] { agent->export_config("Nothing"); }));
  EXPECT_TRUE(logged("INFO [Agent] Will export Nothing config to KS server."));
  EXPECT_EQ(2u, messages("DEBUG", "[Agent] Thread will terminate").size());
}

TEST_F(Agent, CredentialsStoredAndDropped) {
  {
    auto agent = make(AGENT_MODE_CREDENTIALS);
    agent->set_credentials("agent-7", "s3cret word");
  }
  EXPECT_EQ(std::make_pair(std::string("agent-7"), std::string("s3cret word")),
            stored_credentials(dir / "cache"));
  EXPECT_TRUE(logged("INFO [Agent] Will set new KS credentials."));
  {
    auto agent = make(AGENT_MODE_CREDENTIALS);
    agent->drop_credentials();
  }
  EXPECT_TRUE(logged("INFO [Agent] Will drop current KS credentials."));
  EXPECT_THROW(stored_credentials(dir / "cache"), std::exception);
}

TEST_F(Agent, CredentialsRefusedAsRootAreAFailure) {
  auto options = doubles();
  options.cache = [this](agent_t& a) { return cache_t::create(a, dir / "cache", true); };
  auto agent = make(AGENT_MODE_CREDENTIALS, options);
  EXPECT_EQ("KS credentials were not stored", error_of([&] { agent->set_credentials("a", "b"); }));
  EXPECT_TRUE(logged("[Cache] Will not create file"));
  EXPECT_EQ(2u, messages("DEBUG", "[Agent] Thread will terminate").size());
}

TEST_F(Agent, StandaloneStatisticsReachTheServerAndStopEndsAStalledUpload) {
  net_n::net_startup();
  for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  temp_dir_t scripts;
  // The server takes the body, sends its headers and then nothing.
  std::ofstream(scripts / "answers.json") << R"([{"code": 200, "mode": "stall"}])";
  http_test::py_double_t server;
  ASSERT_TRUE(server.start("stat_server.py", {scripts / "answers.json"}));
  write_config("no", "[StandaloneMode]\nStatisticsServer = 127.0.0.1:" + std::to_string(server.port) +
                         "/stat\nStatisticsUpdatePeriod = 5\nUUID = 77\n");
  probe.answers = {status_monitor_t::READY};
  auto options = doubles();
  // A period of 5 x 20 ms: the reports below are made long before it ends.
  options.http_stat_mgr = [](agent_t& a) { return http_stat_mgr_t::create(a, std::chrono::milliseconds(20)); };
  auto agent = make(AGENT_MODE_DAEMON, options);
  vx_test::guarded_thread_t runner([&] { run_reporting(*agent); }, stop_agent());
  ASSERT_TRUE(probe.wait_for([&] { return !probe.reports.empty(); }));

  backend_t* backend = agent->holder<backend_t>().get();
  ASSERT_TRUE(backend);
  std::vector<vexil::postd::ObjectInfoEx> records(2);
  records[0].infection = "Test Virus";
  records[1].infection = "Other";
  stat_source_t source;
  source.uuid = "run-1";
  stat_counters_t counters;
  counters[0] = 140;
  backend->report_infections(records, source);
  backend->report_statistics(counters, source);
  std::vector<std::string> requests;
  for (int i = 0; i < 200 && requests.empty(); ++i) requests = server.read_lines(100);
  ASSERT_EQ(1u, requests.size());
  EXPECT_NE(std::string::npos,
            requests[0].find(R"("body": "id=77&total=2&list=Other,1,Test%20Virus,1&scanned=140")"))
      << requests[0];

  // The upload holds a worker; the stop still ends every worker promptly.
  ::kill(::getpid(), SIGTERM);
  auto stopped = std::async(std::launch::async, [&] { runner.join(); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(3u, messages("DEBUG", "[Agent] Thread will terminate").size());
  EXPECT_TRUE(logged("[HTTP stat mgr] Failed to send stat: "));
}

}  // namespace agent_test
