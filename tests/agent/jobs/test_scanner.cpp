/*
 * Drives the scanner against a shell script double of the launcher, which is told by environment
 * variables how to behave and where to save its input. The scanner runs it through a real process
 * manager, found in the agent's holders next to a connector and a server double. A scan begins
 * with start() and a completion, giving state 1, or with a connector signal, giving state 2 and no
 * completion; state 0 means idle. Tests that cut a scan short first wait for the double's
 * "waiting" line, so that the interrupt finds it ready.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/intrusive_ptr.hpp>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "agent/interfaces/scanner.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/support/support.h"

namespace scanner_test {

const char* const server_address = "local:/tmp/vexil-test.sock";

// Waits for completions of scans.
struct results_t {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  scanner_t::finished_callback_t callback() {
    return [this](const std::string& r) {
      std::lock_guard<std::mutex> g(mutex);
      texts.push_back(r);
      changed.notify_all();
    };
  }
  // Counts completions since the fixture was built, not new ones, so a test with several scans
  // passes a growing n.
  bool wait_count(std::size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, jobs_test::event_wait, [&] { return texts.size() >= n; });
  }
};

class Scanner : public vx_test::temp_dir_test_t {
 protected:
  Scanner() : temp_dir_test_t("vexil_scan_"), connector(agent), server(server_address) {}

  // The launcher is in place before configure(), which looks for it, and the holders are filled
  // before the scanner is created, since create() is handed only the agent and not the manager,
  // connector or server.
  void SetUp() override {
    temp_dir_test_t::SetUp();
    launcher = path("vexil-rozad");
    install(0755);
    ::setenv("ROZAD_DOUBLE_INPUT", path("input").c_str(), 1);
    mode("exit");
    agent.start();
    pm.reset(process_mgr_t::create(agent));
    agent.holder<process_mgr_t>().set(pm.get());
    agent.holder<connector_t>().set(&connector);
    agent.holder<server_t>().set(&server);
    pm->configure(config);
    pm->started = true;
    scanner.reset(scanner_t::create(agent, launcher, std::chrono::milliseconds(300)));
    scanner->init();
    scanner->configure(config);
  }
  // The scanner is stopped first, while the manager and the workers can still deliver the exit of
  // a running scan that its stop() waits for.
  void TearDown() override {
    scanner->stop();
    pm->stop();
    scanner.reset();
    pm.reset();
    agent.stop();
    temp_dir_test_t::TearDown();
  }

  // The launcher double at the launcher's path with the given mode bits.
  void install(unsigned mode_bits) {
    put("vexil-rozad", vx_test::read_file(std::string(VEXIL_TEST_SOURCE_DIR "/../testbed") + "/rozad_double.sh"));
    ::chmod(launcher.c_str(), mode_bits);
  }
  // Changed between scans only: children copy the environment.
  static void mode(const std::string& m, int code = 0) {
    ::setenv("ROZAD_DOUBLE_MODE", m.c_str(), 1);
    ::setenv("ROZAD_DOUBLE_CODE", std::to_string(code).c_str(), 1);
  }
  bool wait_line(int level, const std::string& text) { return logs.log.wait_for(level, text); }
  bool waiting() { return wait_line(LL_DEBUG2, "[Rozad mgr] Scanner: waiting"); }

  jobs_test::log_guard_t logs;
  jobs_test::agent_double_t agent;
  jobs_test::connector_double_t connector;
  jobs_test::server_double_t server;
  config_t config;
  boost::intrusive_ptr<process_mgr_t> pm;
  boost::intrusive_ptr<scanner_t> scanner;
  std::string launcher;
  results_t results;
};

TEST_F(Scanner, HandsTheSettingsToTheLauncher) {
  std::string settings;
  // The settings exceed 100 KiB, more than a Linux pipe holds by default, so they cannot go over
  // in one piece; the zero byte at 500 would cut them short if they were handled as a C string.
  for (int i = 0; settings.size() < 100 * 1024; ++i) settings += "line " + std::to_string(i) + "\n";
  settings[500] = '\0';
  mode("trap");
  EXPECT_EQ(0, scanner->state());
  scanner->start(settings, results.callback());
  EXPECT_EQ(1, scanner->state());
  ASSERT_TRUE(waiting());  // the double has read everything up to the end
  EXPECT_EQ(settings, get(path("input")));
  EXPECT_TRUE(
      logs.log.has(LL_DEBUG2, std::string("[Rozad mgr] Scanner: address ") + server_address));
  // Standard error is read apart from standard output, which said "waiting".
  EXPECT_TRUE(wait_line(LL_DEBUG2, "[Rozad mgr] Scanner: started"));
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Rozad mgr] Starting Unix Enterprise Scanner."));

  scanner->abort();
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Rozad mgr] Will abort Enterprise scan."));
  ASSERT_TRUE(results.wait_count(1));
  // 130 is the shell convention for an end by SIGINT: 128 + 2.
  EXPECT_EQ("exited with code 130", results.texts[0]);
  // Checked without a wait: the state has to be idle again before the completion is called.
  // ReportsHowTheScanEnded starts its next scan on the same ground.
  EXPECT_EQ(0, scanner->state());
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Rozad mgr] Scanner finished: exited with code 130"));
  // The exit may be seen before the last line is read; the line still comes.
  EXPECT_TRUE(wait_line(LL_DEBUG2, "[Rozad mgr] Scanner: interrupted"));
}

// Exit code 0 gives the completion an empty text; the other ends give the text of the process
// status.
TEST_F(Scanner, ReportsHowTheScanEnded) {
  struct row_t {
    const char* mode;
    int code;
    const char* result;
  } rows[] = {
      {"exit", 0, ""},
      {"exit", 3, "exited with code 3"},
      {"kill9", 0, "killed by signal 9"},
  };
  std::size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.result);
    mode(row.mode, row.code);
    scanner->start("settings", results.callback());
    ASSERT_TRUE(results.wait_count(++n));
    EXPECT_EQ(row.result, results.texts.back());
    EXPECT_EQ(0, scanner->state());
  }
}

TEST_F(Scanner, ServerRequestsAndInterrupts) {
  mode("trap");
  connector.raise_rozad("from server");
  EXPECT_EQ(2, scanner->state());
  ASSERT_TRUE(waiting());
  EXPECT_EQ("from server", get(path("input")));
  // A signal has no caller to take an error, so the refusal goes to the log and the running scan
  // stays as it is.
  connector.raise_rozad("again");
  EXPECT_TRUE(
      logs.log.has(LL_ERROR, "[Rozad mgr] Failed to start scan: Scanner is already running"));
  EXPECT_EQ(2, scanner->state());

  connector.raise_interrupt(1234);
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Rozad mgr] Will interrupt scanning."));
  ASSERT_TRUE(wait_line(LL_INFO, "[Rozad mgr] Scanner finished: exited with code 130"));
  // A server request has no completion: the state is the only sign.
  EXPECT_TRUE(vx_test::eventually([&] { return scanner->state() == 0; }, jobs_test::event_wait));
  connector.raise_interrupt(1234);
  EXPECT_TRUE(logs.log.has(LL_WARNING, "[Rozad mgr] Scanner is not active."));
}

TEST_F(Scanner, ServerRequestDuringAScheduledScan) {
  mode("trap");
  scanner->start("scheduled", results.callback());
  ASSERT_TRUE(waiting());
  connector.raise_rozad("from server");
  EXPECT_TRUE(
      logs.log.has(LL_ERROR, "[Rozad mgr] Failed to start scan: Scanner is already running"));
  EXPECT_EQ(1, scanner->state());
  // A direct caller gets the same refusal as an exception. The saved input at the end still reads
  // "scheduled", so neither refused start reached the launcher.
  EXPECT_EQ("Scanner is already running",
            vx_test::error_of([&] { scanner->start("x", results.callback()); }));
  scanner->abort();
  ASSERT_TRUE(results.wait_count(1));
  EXPECT_EQ("exited with code 130", results.texts[0]);
  EXPECT_EQ("scheduled", get(path("input")));
}

TEST_F(Scanner, RefusesWithoutLauncherOrServer) {
  ::unlink(launcher.c_str());
  // configure() checks the launcher, so each change to the file in this test is followed by
  // another configure.
  scanner->configure(config);
  EXPECT_TRUE(logs.log.has(
      LL_INFO, "[Rozad mgr] Enterprise scan will be disabled: No such file: " + launcher));
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Rozad mgr] Possibly 'vexil-agent-ks' package is missing"));
  EXPECT_EQ("Rozad not installed", vx_test::error_of([&] { scanner->start("x", results.callback()); }));

  install(0644);
  scanner->configure(config);
  EXPECT_TRUE(logs.log.has(
      LL_INFO,
      "[Rozad mgr] Enterprise scan will be disabled: Insufficient access rights: " + launcher));
  EXPECT_EQ("Rozad not installed", vx_test::error_of([&] { scanner->start("x", results.callback()); }));

  ::chmod(launcher.c_str(), 0755);
  scanner->configure(config);
  jobs_test::server_double_t no_server("");
  // Swapped after configure(), so the refusal shows that the server is looked up when the scan
  // starts.
  agent.holder<server_t>().set(&no_server);
  EXPECT_EQ("Cannot find server socket",
            vx_test::error_of([&] { scanner->start("x", results.callback()); }));
  EXPECT_FALSE(logs.log.any_contains("[Process mgr] Process "));  // nothing was started
  agent.holder<server_t>().set(&server);

  scanner->start("x", results.callback());
  ASSERT_TRUE(results.wait_count(1));
  EXPECT_EQ("", results.texts[0]);
  EXPECT_EQ(1u, results.texts.size());
}

// A child that does not take its settings: the start fails and the child
// does not go on as a scan nobody knows of.
TEST_F(Scanner, FailedStartLeavesNoScanRunning) {
  mode("closein");
  // 8 MiB is far more than a pipe buffers, so the write cannot finish unless the child reads.
  std::string big(8 * 1024 * 1024, 's');
  std::string error = vx_test::error_of([&] { scanner->start(big, results.callback()); });
  EXPECT_EQ(0u, error.find("write: ")) << error;
  EXPECT_EQ(0, scanner->state());
  ASSERT_TRUE(logs.log.wait_for_part(LL_DEBUG2, ": killed by signal 9"));
  agent.on_io([] {});
  EXPECT_TRUE(results.texts.empty());
}

TEST_F(Scanner, StopWaitsForTheScan) {
  mode("trap");
  scanner->start("x", results.callback());
  ASSERT_TRUE(waiting());
  scanner->stop();
  // Returned because the exit was delivered, not because the wait ran out.
  EXPECT_EQ(0, scanner->state());
  ASSERT_TRUE(results.wait_count(1));
  EXPECT_EQ("exited with code 130", results.texts[0]);
  EXPECT_FALSE(logs.log.any_contains("failed to wait"));
  scanner->stop();  // nothing runs: returns at once
  EXPECT_FALSE(logs.log.any_contains("failed to wait"));
}

// The launcher ends with 0 once it has passed an interrupt on, whether or
// not the scanner reported anything: a scan the manager cut short is
// reported as such, and after the stop no scan starts.
TEST_F(Scanner, AScanCutShortIsNotAScanDone) {
  mode("pass");
  // The double exits with 0 in these rows, which alone would give an empty result as for a
  // finished scan; the result has to name the cause instead. The stop() row must come last, since
  // start() is refused after it.
  const struct {
    const char* why;
    std::function<void()> cut;
  } rows[] = {
      {"Scan aborted", [&] { scanner->abort(); }},
      {"Scan interrupted by the server", [&] { connector.raise_interrupt(1234); }},
      {"Scan interrupted: the agent is stopping", [&] { scanner->stop(); }},
  };
  std::size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    ASSERT_EQ(0, scanner->state());
    scanner->start("x", results.callback());
    ASSERT_TRUE(waiting());
    // The log keeps lines from earlier rounds. Without the clear, the next waiting() and the check
    // for the finished line would be met by old ones.
    logs.log.clear();
    row.cut();
    ASSERT_TRUE(results.wait_count(++n));
    EXPECT_EQ(row.why, results.texts.back());
    EXPECT_TRUE(wait_line(LL_INFO, "[Rozad mgr] Scanner finished: exited with code 0"));
    EXPECT_TRUE(vx_test::eventually([&] { return scanner->state() == 0; }, jobs_test::event_wait));
  }
  EXPECT_EQ("The agent is stopping", vx_test::error_of([&] { scanner->start("x", results.callback()); }));
  EXPECT_EQ(n, results.texts.size());
}

TEST_F(Scanner, StopGivesUpOnALauncherThatIgnoresInterrupts) {
  mode("ignore");
  scanner->start("x", results.callback());
  ASSERT_TRUE(waiting());
  scanner->stop();
  EXPECT_TRUE(logs.log.has(
      LL_ERROR, "[Rozad mgr] failed to wait for Enterprise scanner to finish, will kill"));
  // The scanner counts as idle even though the child is still alive at this point.
  EXPECT_EQ(0, scanner->state());
  pm->stop();  // kills it, and its exit goes unreported
  agent.on_io([] {});
  EXPECT_TRUE(results.texts.empty());
}

// The completion may take a lock that the caller of abort holds (as the
// scheduler does): neither may wait for the other.
TEST_F(Scanner, CompletionAndAbortUnderOneLockDoNotDeadlock) {
  std::mutex outer;
  // A deadlock would hang the test program: end it instead when a round
  // makes no progress for a long time.
  struct watchdog_t {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int rounds = 0;
    std::thread thread;
    watchdog_t()
        : thread([this] {
            std::unique_lock<std::mutex> g(mutex);
            while (!done) {
              int seen = rounds;
              // The wait fails when rounds has stayed the same for 30 s, which is shorter than the
              // 60 s of event_wait, so a hang ends here first.
              if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return done || rounds != seen; })) {
                std::fprintf(stderr, "deadlock between a completion and abort\n");
                // _Exit runs no destructors; they could block on the very threads that hang.
                std::_Exit(1);
              }
            }
          }) {}
    void progress() {
      std::lock_guard<std::mutex> g(mutex);
      ++rounds;
      cv.notify_all();
    }
    ~watchdog_t() {
      {
        std::lock_guard<std::mutex> g(mutex);
        done = true;
      }
      cv.notify_all();
      thread.join();
    }
  } watchdog;
  for (int round = 0; round < 100; ++round) {
    // A promise can be fulfilled once, so each round has its own pair. The completion refers to
    // both, so the round must not end before finished is set.
    std::promise<void> entered;
    std::promise<void> finished;
    {
      // The lock is held from before the start until abort() returns. The completion signals
      // entered and then blocks on outer, so abort() is called with the completion still running:
      // it must return without waiting for that, and the completion must not be called under a
      // lock that abort() needs.
      std::unique_lock<std::mutex> held(outer);
      scanner->start("x", [&](const std::string&) {
        entered.set_value();
        std::lock_guard<std::mutex> g(outer);
        finished.set_value();
      });
      ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(jobs_test::event_wait));
      scanner->abort();
    }
    ASSERT_EQ(std::future_status::ready, finished.get_future().wait_for(jobs_test::event_wait));
    watchdog.progress();
  }
}

}  // namespace scanner_test
