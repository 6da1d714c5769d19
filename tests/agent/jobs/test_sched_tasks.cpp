#include <sys/stat.h>

#include <boost/intrusive_ptr.hpp>
#include <mutex>

#include "agent/interfaces/scanner.h"
#include "agent/jobs/task.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/support/support.h"

namespace sched_tasks_test {

using namespace scheduler;

TEST(SplitCommandLine, Table) {
  struct row_t {
    const char* text;
    std::vector<std::string> args;
  } rows[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"it''s", {"its"}},
      {"a\\ b c", {"a b", "c"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"''", {}},
      {"x '' y", {"x", "y"}},
      {"  \ta\t\tb  ", {"a", "b"}},
      {"'a\\b' \"c\\d\"", {"a\\b", "cd"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Seeding the output with one entry shows that the splitter appends to the vector and leaves
    // what it held. An empty text, or one holding just '', therefore leaves "kept" alone.
    std::vector<std::string> out{"kept"};
    split_command_line(row.text, out);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(expected, out);
  }
  // Each text ends with something still open: a double quote, a single quote, or a backslash with
  // nothing after it. In the last one the backslash escapes the second quote, so the first is
  // never closed.
  for (const char* bad : {"\"a", "'a", "a\\", "\"a\\\""}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> out;
    try {
      split_command_line(bad, out);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("Unterminated quote or backslash in command parameters", e.what());
    }
  }
}

// Completions of tasks, in order.
struct results_t {
  // Guards calls, which workers append to while the test thread waits and reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<bool, std::string> > calls;
  // The callback keeps a bare pointer to this object, so the object must outlive every task given
  // one.
  done_callback_t callback() {
    return [this](bool ok, const std::string& text) {
      std::lock_guard<std::mutex> g(mutex);
      calls.emplace_back(ok, text);
      changed.notify_all();
    };
  }
  // False on timeout. The test is "at least n", so completions that arrived before the call count
  // too.
  bool wait_count(std::size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, jobs_test::event_wait, [&] { return calls.size() >= n; });
  }
  // Returns a copy, so the caller can index it without holding the lock.
  std::vector<std::pair<bool, std::string> > get() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
};

class SchedTasks : public vx_test::temp_dir_test_t {
 protected:
  SchedTasks()
      : temp_dir_test_t("vexil_sched_task_"), connector(agent), server("local:/tmp/vexil-t.sock") {}

  void SetUp() override {
    temp_dir_test_t::SetUp();
    launcher = path("vexil-rozad");
    // The launcher is a script copied into the temporary directory and steered by environment
    // variables. These belong to the whole process, so they are set again for each test, which
    // undoes a mode left by an earlier one.
    put("vexil-rozad", vx_test::read_file(std::string(VEXIL_TEST_SOURCE_DIR "/../testbed") + "/rozad_double.sh"));
    ::chmod(launcher.c_str(), 0755);
    ::setenv("ROZAD_DOUBLE_INPUT", path("input").c_str(), 1);
    ::setenv("ROZAD_DOUBLE_MODE", "exit", 1);
    ::setenv("ROZAD_DOUBLE_CODE", "0", 1);
    agent.start();
    pm.reset(process_mgr_t::create(agent));
    agent.holder<process_mgr_t>().set(pm.get());
    agent.holder<connector_t>().set(&connector);
    agent.holder<server_t>().set(&server);
    pm->configure(config);
    pm->started = true;
    scanner.reset(scanner_t::create(agent, launcher, std::chrono::milliseconds(300)));
    agent.holder<scanner_t>().set(scanner.get());
    scanner->init();
    scanner->configure(config);
  }
  // Stops things in the reverse of the order SetUp brought them up: the scanner and process
  // manager go before the agent they were created with.
  void TearDown() override {
    scanner->stop();
    pm->stop();
    agent.stop();
    temp_dir_test_t::TearDown();
  }

  boost::intrusive_ptr<run_task_t> command(bool synchronous, const std::string& path,
                                           std::vector<std::string> args) {
    boost::intrusive_ptr<run_task_t> t(new run_task_t);
    t->name = "backup";
    t->synchronous = synchronous;
    t->path = path;
    t->args = args;
    t->agent = &agent;
    return t;
  }
  // Runs the task on a worker, as the scheduler does.
  void run(const task_ptr_t& task) {
    // The lambda below takes this local by reference, so on_io must have run it before run()
    // returns.
    done_callback_t done = results.callback();
    agent.on_io([&] { task->run(done); });
  }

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

TEST_F(SchedTasks, Commands) {
  run(command(true, "/bin/sh", {"-c", "echo copied 3 files; echo oops >&2; exit 3"}));
  ASSERT_TRUE(results.wait_count(1));
  EXPECT_EQ(std::make_pair(false, std::string("exited with code 3")), results.get()[0]);
  // Both output streams are logged under the same prefix. The output lines are waited for, as the
  // completion may be reported before they are logged.
  EXPECT_TRUE(logs.log.wait_for(LL_INFO, "[Scheduler] Task backup output: copied 3 files"));
  EXPECT_TRUE(logs.log.wait_for(LL_INFO, "[Scheduler] Task backup output: oops"));
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Process mgr] Sync run task backup is started"));
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Process mgr] Sync run task backup finished"));

  run(command(true, "/bin/echo", {}));
  ASSERT_TRUE(results.wait_count(2));
  EXPECT_EQ(std::make_pair(true, std::string("exited with code 0")), results.get()[1]);

  // Asynchronous: success as soon as the child exists, whatever it does later.
  run(command(false, "/bin/sh", {"-c", "sleep 0.2; echo late; exit 9"}));
  ASSERT_TRUE(results.wait_count(3));
  // The text is empty because no exit status is known yet.
  EXPECT_EQ(std::make_pair(true, std::string()), results.get()[2]);
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Process mgr] Async run task backup is started"));
  EXPECT_TRUE(logs.log.wait_for(LL_INFO, "[Scheduler] Task backup output: late"));

  // A killed synchronous child fails.
  run(command(true, "/bin/sh", {"-c", "kill -9 $$"}));
  ASSERT_TRUE(results.wait_count(4));
  EXPECT_EQ(std::make_pair(false, std::string("killed by signal 9")), results.get()[3]);
  // Four tasks must have given four completions: the asynchronous child's exit 9 does not add a
  // fifth.
  agent.on_io([] {});
  EXPECT_EQ(4u, results.get().size());
}

// The server chooses a job's name and message, a command its output: each
// is logged escaped and cut to the field bound.
TEST_F(SchedTasks, ServerFieldsAreBoundedInTheLog) {
  auto task = command(true, "/bin/sh", {"-c", "printf 'a\\033[2Jb\\rc\\n'; head -c 1500 /dev/zero | tr '\\0' x; echo"});
  task->name = "back\x1bup";
  run(task);
  ASSERT_TRUE(results.wait_count(1));
  EXPECT_TRUE(logs.log.wait_for(LL_INFO, "[Scheduler] Task back%1Bup output: a%1B[2Jb%0Dc"));
  // The 1500 bytes of x are cut to 1024, leaving 476 to be counted in the suffix.
  EXPECT_TRUE(logs.log.wait_for(LL_INFO, "[Scheduler] Task back%1Bup output: " + std::string(1024, 'x') +
                                             "...(476 bytes more)"));
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Process mgr] Sync run task back%1Bup is started"));

  const std::string forged = "hello\n2026-Dec-16 10:00:00 [1] agent INFO forged";
  boost::intrusive_ptr<log_task_t> log(new log_task_t);
  log->message = forged + std::string(2000, 'm');
  run(log);
  ASSERT_TRUE(results.wait_count(2));
  // The bound counts bytes before escaping. The forged text is 48 bytes, its newline counted as
  // one though logged as %0A, so 976 of the 2000 m's are kept and 1024 bytes are reported as cut.
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Scheduler] Sheduled log message: hello%0A2026-Dec-16 10:00:00 [1] agent INFO "
                                    "forged" + std::string(1024 - forged.size(), 'm') + "...(" +
                                        std::to_string(forged.size() + 2000 - 1024) + " bytes more)"));
}

TEST_F(SchedTasks, CommandThatCannotStart) {
  pm->stop();  // refuses new children from now on
  run(command(true, "/bin/echo", {}));
  ASSERT_TRUE(results.wait_count(1));
  // The reason's wording is left open; it only has to be non-empty and the same in the completion
  // and the log.
  auto r = results.get()[0];
  EXPECT_FALSE(r.first);
  EXPECT_FALSE(r.second.empty());
  EXPECT_TRUE(logs.log.has(LL_ERROR, "[Scheduler] Failed to start process: " + r.second));
}

// Aborting a synchronous task drops the handle only: the child's exit still
// completes the task.
TEST_F(SchedTasks, AbortLeavesTheChildRunning) {
  // The sleep keeps the child alive past the abort, so its exit code can only arrive afterwards.
  auto task = command(true, "/bin/sh", {"-c", "sleep 0.3; exit 4"});
  run(task);
  task->abort();
  ASSERT_TRUE(results.wait_count(1));
  EXPECT_EQ(std::make_pair(false, std::string("exited with code 4")), results.get()[0]);
}

TEST_F(SchedTasks, LogAndScanTasks) {
  boost::intrusive_ptr<log_task_t> log(new log_task_t);
  run(log);
  ASSERT_TRUE(results.wait_count(1));
  EXPECT_EQ(std::make_pair(true, std::string()), results.get()[0]);
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Scheduler] Sheduled log message: "));

  boost::intrusive_ptr<rozad_task_t> scan(new rozad_task_t);
  scan->name = "scan";
  scan->settings = "the settings";
  scan->agent = &agent;
  run(scan);
  ASSERT_TRUE(results.wait_count(2));
  EXPECT_EQ(std::make_pair(true, std::string()), results.get()[1]);
  EXPECT_EQ("the settings", get(path("input")));
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Scheduler] Starting enterprise scan:"));

  // While another scan runs the task fails at once.
  ::setenv("ROZAD_DOUBLE_MODE", "trap", 1);
  // The mode is changed before this scan starts, since a child gets its environment at launch. The
  // scan then holds the scanner while the task tries to run.
  connector.raise_rozad("from server");
  run(scan);
  ASSERT_TRUE(results.wait_count(3));
  EXPECT_EQ(std::make_pair(false, std::string("Scanner is already running")), results.get()[2]);

  // A scan ended by abort reports how the launcher ended.
  ASSERT_TRUE(logs.log.wait_for(LL_DEBUG2, "[Rozad mgr] Scanner: waiting"));
  connector.raise_interrupt(0);
  // The scanner must be back in state 0 first, or the next run would be refused like the one
  // above.
  ASSERT_TRUE(vx_test::eventually([&] { return scanner->state() == 0; }, jobs_test::event_wait));
  run(scan);
  ASSERT_TRUE(vx_test::eventually([&] { return scanner->state() == 1; }, jobs_test::event_wait));
  // The log still holds the first scan's "waiting" line, so a second one is needed to show that
  // this launcher has got that far before the abort.
  ASSERT_TRUE(
      vx_test::eventually([&] { return logs.log.count("[Rozad mgr] Scanner: waiting") == 2; }, jobs_test::event_wait));
  scan->abort();
  ASSERT_TRUE(results.wait_count(4));
  EXPECT_EQ(std::make_pair(false, std::string("exited with code 130")), results.get()[3]);
}

}  // namespace sched_tasks_test
