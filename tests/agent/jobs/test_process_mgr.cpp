/*
 * Runs real child processes through the process manager and checks what comes back: exit statuses,
 * lines of output and the manager's log. Launches go in through create_process, exits are reported
 * to a collector on one of the agent's three workers, and output arrives through read_lines
 * callbacks. Since all of this is asynchronous, a test first waits for a number of exits or for a
 * log line and then compares, so the exact log texts are part of what the tests rely on.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <boost/asio/write.hpp>
#include <boost/intrusive_ptr.hpp>
#include <future>
#include <map>
#include <thread>

#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/support/support.h"

namespace process_mgr_test {

using jobs_test::actions;
using process::status_t;

// The member order matters: the log guard comes first, so the root logger is replaced before the
// agent exists and restored after it is gone, and exits keeps a reference to agent, which must
// therefore be built before it.
class ProcessMgr : public vx_test::temp_dir_test_t {
 protected:
  ProcessMgr() : temp_dir_test_t("vexil_pm_"), exits(agent) {}
  void SetUp() override {
    temp_dir_test_t::SetUp();
    agent.start();
    mgr.reset(process_mgr_t::create(agent));
    mgr->configure(config);
    mgr->started = true;
  }
  // The manager is stopped and released while the workers still run: agent.stop() joins them, and
  // they return once the io_service has no work left. Some tests have stopped the manager already,
  // so its stop() has to bear a second call.
  void TearDown() override {
    if (mgr) mgr->stop();
    mgr.reset();
    agent.stop();
    temp_dir_test_t::TearDown();
  }
  // Runs a script with /bin/sh and reports its exit under id. Of the action numbers, 1 gives the
  // test a stream to the child's descriptor: with actions(0, 1, 2), RefusesMisuse gets
  // out_stream() but neither of the other two.
  boost::shared_ptr<process::process_t> sh(const std::string& script, int id = 0,
                                           std::vector<process::desc_action_t> a = actions(2, 2,
                                                                                           2)) {
    return mgr->create_process("/bin/sh", {"-c", script}, a, exits.callback(id));
  }
  std::string log_of(const std::string& format, int pid) {
    char buf[256];
    snprintf(buf, sizeof buf, format.c_str(), pid);
    return buf;
  }

  jobs_test::log_guard_t logs;
  jobs_test::agent_double_t agent;
  jobs_test::exits_t exits;
  config_t config;
  boost::intrusive_ptr<process_mgr_t> mgr;
};

// The raw values are packed as wait() returns them: 0x0300 has exit code 3 in the second byte,
// 0x0009 has signal 9 in the low seven bits, and the low byte 0x7f of 0x137f marks a stopped
// child. That child has not ended, so it decodes to state 2, running, with code 0.
TEST(ProcessStatus, DecodesAndNamesStatuses) {
  struct row_t {
    int raw;
    status_t status;
    const char* text;
  } rows[] = {
      {0x0300, {0, 3}, "exited with code 3"},
      {0x0000, {0, 0}, "exited with code 0"},
      {0x0009, {1, 9}, "killed by signal 9"},
      {0x137f, {2, 0}, "running"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    status_t s = process::decode_wait_status(row.raw);
    EXPECT_EQ(row.status.state, s.state);
    EXPECT_EQ(row.status.code, s.code);
    EXPECT_EQ(row.text, process::to_string(s));
  }
  EXPECT_EQ("exited with code -1", process::to_string(status_t{0, -1}));
  try {
    process::to_string(status_t{3, 0});
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("invalid process state", e.what());
  }
}

// A program that cannot be started is no error of create_process: the caller still gets a handle,
// and the exit is reported with the errno of the failed start as its code, such as ENOENT for a
// missing path.
TEST_F(ProcessMgr, ReportsHowChildrenEnd) {
  put("not-executable", "#!/bin/sh\n");
  ::chmod(path("not-executable").c_str(), 0644);
  struct row_t {
    std::string path;
    std::vector<std::string> args;
    status_t status;
  } rows[] = {
      {"/bin/sh", {"-c", "exit 3"}, {0, 3}},
      {"/bin/sh", {"-c", "kill -9 $$"}, {1, 9}},
      {"true", {}, {0, 0}},  // found on PATH
      {"/nonexistent/program", {}, {0, ENOENT}},
      {"vexil-no-such-program", {}, {0, ENOENT}},
      {path("not-executable"), {}, {0, EACCES}},
  };
  // The handles are kept because dropping the last one kills the child, which would change the
  // status under test.
  std::vector<boost::shared_ptr<process::process_t> > handles;
  for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
    handles.push_back(mgr->create_process(rows[i].path, rows[i].args, actions(2, 2, 2),
                                          exits.callback(static_cast<int>(i))));
  ASSERT_TRUE(exits.wait_count(handles.size()));
  std::map<int, status_t> got;
  for (const auto& c : exits.get()) got[c.first] = c.second;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(process::to_string(rows[i].status), process::to_string(got[static_cast<int>(i)]));
    EXPECT_EQ(process::to_string(rows[i].status), process::to_string(handles[i]->status()));
    // Reaped: neither call may signal the pid any more.
    handles[i]->kill(SIGKILL);
    handles[i]->terminate(false);
    EXPECT_EQ(process::to_string(rows[i].status), process::to_string(handles[i]->status()));
  }
  EXPECT_FALSE(exits.off_worker);
  EXPECT_EQ("exited with code 3", process::to_string(got[0]));
  EXPECT_EQ("killed by signal 9", process::to_string(got[1]));
}

TEST_F(ProcessMgr, ManyLaunchesFromThreadsEachReportedOnce) {
  std::vector<std::thread> callers;
  std::atomic<int> next(0);
  std::mutex handles_mutex;
  std::vector<boost::shared_ptr<process::process_t> > handles;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      // next++ hands out each id once across the three threads: ids 0 to 49 are launched, and each
      // thread stops at its first id of 50 or more, which leaves the counter at 53.
      for (int id; (id = next++) < 50;) {
        auto p = mgr->create_process("/bin/true", {}, actions(0, 2, 2), exits.callback(id));
        std::lock_guard<std::mutex> g(handles_mutex);
        handles.push_back(p);
      }
    });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(exits.wait_count(50));
  // A launch reported twice could still have a callback queued. Running an empty function on a
  // worker lets callbacks posted earlier start before the counts are taken.
  agent.on_io([] {});
  std::map<int, int> calls;
  for (const auto& c : exits.get()) {
    ++calls[c.first];
    EXPECT_EQ("exited with code 0", process::to_string(c.second));
  }
  EXPECT_EQ(50u, calls.size());
  for (const auto& c : calls) EXPECT_EQ(1, c.second) << "launch " << c.first;
  EXPECT_FALSE(exits.off_worker);
}

// An owner that keeps the handle and is kept by the exit callback (a task
// running a child) is freed once the exit is delivered, whichever of the
// two lets go first.
TEST_F(ProcessMgr, DeliveredExitReleasesTheCallbacksOwner) {
  // The owner holds the handle and the callback holds the owner, so they would keep each other
  // alive if the handle kept its callback after delivery. The destructor fulfils the promise,
  // which makes the release visible.
  struct owner_t {
    explicit owner_t(std::promise<void>& gone) : gone(gone) {}
    ~owner_t() { gone.set_value(); }
    std::promise<void>& gone;
    boost::shared_ptr<process::process_t> handle;
  };
  std::promise<void> gone;
  std::future<void> freed = gone.get_future();
  {
    auto owner = std::make_shared<owner_t>(gone);
    process::exit_callback_t report = exits.callback(0);
    owner->handle = mgr->create_process("/bin/sh", {"-c", "exit 0"}, actions(2, 2, 2),
                                        [owner, report](const status_t& s) { report(s); });
  }
  ASSERT_TRUE(exits.wait_count(1));
  // report runs inside the callback, before the callback itself is destroyed, so the release may
  // come shortly after the count is reached and gets its own wait.
  EXPECT_EQ(std::future_status::ready, freed.wait_for(std::chrono::seconds(10)));
}

TEST_F(ProcessMgr, DroppingTheLastHandleKillsTheChild) {
  auto p = sh("exec sleep 60");
  int pid = p->pid();
  p.reset();
  std::string destroyed = log_of("[Process mgr] Process with %d: destroyed.", pid);
  std::string dropped = log_of("[Process mgr] SIGCHLD about process %d: owner was destroyed", pid);
  ASSERT_TRUE(logs.log.wait_for(LL_DEBUG2, dropped));
  EXPECT_LT(logs.log.index(LL_DEBUG2, destroyed), logs.log.index(LL_DEBUG2, dropped));
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, log_of("[Process mgr] Process %d: killed by signal 9", pid)));
  agent.on_io([] {});
  EXPECT_TRUE(exits.get().empty());
}

TEST_F(ProcessMgr, StopKillsWithoutReportingAndRefusesLaunches) {
  auto p = sh("exec sleep 60");
  mgr->stop();
  // Nobody reaps any more: wait for the kill without reaping.
  siginfo_t info = {};
  // WNOWAIT leaves the child as a zombie, so the waitpid below can still reap it; that call
  // returning the pid shows that the manager did not.
  ASSERT_EQ(0, ::waitid(P_PID, p->pid(), &info, WEXITED | WNOWAIT));
  EXPECT_EQ(SIGKILL, info.si_status);
  agent.on_io([] {});
  EXPECT_TRUE(exits.get().empty());
  EXPECT_EQ(1, logs.log.count("[Process mgr] Process launcher thread exited."));

  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(sh("exit 0"), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  int pid = p->pid();
  p.reset();
  int raw = 0;
  EXPECT_EQ(pid, ::waitpid(pid, &raw, 0));

  // Not configured yet: refused as well.
  boost::intrusive_ptr<process_mgr_t> fresh(process_mgr_t::create(agent));
  EXPECT_THROW(fresh->create_process("/bin/true", {}, actions(2, 2, 2), exits.callback()),
               std::runtime_error);
}

// Each launcher thread logs one line as it exits, so a second one started by either extra
// configure would raise the count to 2.
TEST_F(ProcessMgr, ReconfigurationStartsNoSecondLauncher) {
  mgr->configure(config);
  mgr->started = false;  // even without the flag
  mgr->configure(config);
  mgr->stop();
  EXPECT_EQ(1, logs.log.count("[Process mgr] Process launcher thread exited."));
  // A configure after stop starts a new one that works.
  mgr->configure(config);
  // The started flag is still false here, so launching does not depend on it.
  auto p = sh("exit 5");
  ASSERT_TRUE(exits.wait_count(1));
  EXPECT_EQ("exited with code 5", process::to_string(exits.get()[0].second));
}

// The list of actions must have exactly three entries, one for each standard descriptor; two and
// four are both refused.
TEST_F(ProcessMgr, RefusesMisuse) {
  EXPECT_THROW(
      mgr->create_process("/bin/true", {}, {process::da_pipe, process::da_pipe}, exits.callback()),
      std::logic_error);
  EXPECT_THROW(
      mgr->create_process("/bin/true", {},
                          {process::da_pipe, process::da_pipe, process::da_pipe, process::da_pipe},
                          exits.callback()),
      std::logic_error);
  auto p = sh("exit 0", 0, actions(0, 1, 2));
  EXPECT_THROW(p->err_stream(), std::logic_error);
  EXPECT_THROW(p->in_stream(), std::logic_error);
  EXPECT_NO_THROW(p->out_stream());
  EXPECT_THROW(mgr->read_lines(p, {1, 2}, [](const std::string&) {}), std::logic_error);
  ASSERT_TRUE(exits.wait_count(1));
}

// ---- output lines ----

class ProcessLines : public ProcessMgr {
 protected:
  struct lines_t {
    std::mutex mutex;
    std::map<int, std::vector<std::string> > by_fd;
    void add(int fd, const std::string& line) {
      std::lock_guard<std::mutex> g(mutex);
      by_fd[fd].push_back(line);
    }
    std::vector<std::string> of(int fd) {
      std::lock_guard<std::mutex> g(mutex);
      return by_fd[fd];
    }
  };
  // Calls read_lines once per descriptor so that each callback knows which one its line came from.
  // The callbacks keep a reference to lines, which must outlive the reading.
  void read(const boost::shared_ptr<process::process_t>& p, lines_t& lines, std::set<int> fds) {
    for (int fd : fds)
      mgr->read_lines(p, {fd}, [&lines, fd](const std::string& l) { lines.add(fd, l); });
  }
  void write_and_close(const boost::shared_ptr<process::process_t>& p, const std::string& data) {
    boost::asio::write(p->in_stream(), boost::asio::buffer(data));
    p->in_stream().close();
  }
  std::string stopped(int fd) {
    return "[Process mgr] Stopping work with descriptor " + std::to_string(fd) + ": End of file";
  }
};

TEST_F(ProcessLines, SplitsAtNewlines) {
  const std::string big(200 * 1024, 'z');
  // A line ends at a newline or when 65536 bytes have come without one, and an unfinished rest at
  // the end of file is dropped. The 204800 bytes of big thus give three lines of 65536 and lose
  // the last 8192, while 70000 bytes and a newline give 65536 and 4464. A carriage return stays in
  // the line.
  struct row_t {
    std::string input;
    std::vector<std::string> lines;
  } rows[] = {
      {"a\nb\nc", {"a", "b"}},
      {"x\r\n", {"x\r"}},
      {"\n", {""}},
      {"", {}},
      {big, {big.substr(0, 65536), big.substr(0, 65536), big.substr(0, 65536)}},
      {big.substr(0, 70000) + "\nend\n",
       {big.substr(0, 65536), big.substr(0, 70000 - 65536), "end"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input.substr(0, 20));
    lines_t lines;
    auto p = sh("exec cat", 0, actions(1, 1, 2));
    // Reading must start before the write: cat copies as it reads, and with nobody emptying its
    // output both pipes would fill on the big rows and the write would not return.
    read(p, lines, {1});
    write_and_close(p, row.input);
    ASSERT_TRUE(logs.log.wait_for(LL_DEBUG2,
                                  log_of("[Process mgr] Process %d removed from pool", p->pid())));
    EXPECT_EQ(row.lines, lines.of(1));
  }
}

TEST_F(ProcessLines, EachDescriptorKeepsItsOrder) {
  lines_t lines;
  auto p = sh("i=0; while [ $i -lt 200 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done", 0,
              actions(0, 1, 1));
  // One call covers both descriptors, so the first letter tells them apart. The order between the
  // two is left open; the order within each is compared.
  mgr->read_lines(p, {1, 2}, [&lines](const std::string& l) { lines.add(l[0] == 'o' ? 1 : 2, l); });
  ASSERT_TRUE(
      logs.log.wait_for(LL_DEBUG2, log_of("[Process mgr] Process %d removed from pool", p->pid())));
  std::vector<std::string> out, err;
  for (int i = 0; i < 200; ++i) {
    out.push_back("o" + std::to_string(i));
    err.push_back("e" + std::to_string(i));
  }
  EXPECT_EQ(out, lines.of(1));
  EXPECT_EQ(err, lines.of(2));
}

// The pool entry goes when both the output has ended and the exit has been
// delivered, whichever comes last; the child's standard input decides the
// order.
TEST_F(ProcessLines, LeavesThePoolAfterOutputAndExit) {
  {
    // Output ends first: the child closes it, then waits for its input.
    lines_t lines;
    auto p = sh("exec 1>&- 2>&-; read x", 0, actions(1, 1, 1));
    read(p, lines, {1, 2});
    ASSERT_TRUE(logs.log.wait_for(LL_DEBUG2, stopped(1)));
    ASSERT_TRUE(logs.log.wait_for(LL_DEBUG2, stopped(2)));
    std::string removed = log_of("[Process mgr] Process %d removed from pool", p->pid());
    EXPECT_FALSE(logs.log.has(LL_DEBUG2, removed));
    write_and_close(p, "\n");
    ASSERT_TRUE(logs.log.wait_for(LL_DEBUG2, removed));
    EXPECT_LT(logs.log.index(
                  LL_DEBUG2,
                  log_of("[Process mgr] SIGCHLD about process %d will be delivered now", p->pid())),
              logs.log.index(LL_DEBUG2, removed));
  }
  {
    // The exit comes first: a background job keeps the output open until
    // it reads its input.
    lines_t lines;
    // A background job of a non-interactive shell gets /dev/null as standard input, so the pipe is
    // first copied to descriptor 3 and read from there. The main shell exits at once while the job
    // keeps standard output open.
    auto p = sh("exec 3<&0; (read x <&3; echo late) & exit 0", 0, actions(1, 1, 2));
    read(p, lines, {1});
    std::string delivered =
        log_of("[Process mgr] SIGCHLD about process %d will be delivered now", p->pid());
    ASSERT_TRUE(logs.log.wait_for(LL_DEBUG2, delivered));
    std::string removed = log_of("[Process mgr] Process %d removed from pool", p->pid());
    EXPECT_FALSE(logs.log.has(LL_DEBUG2, removed));
    write_and_close(p, "\n");
    ASSERT_TRUE(logs.log.wait_for(LL_DEBUG2, removed));
    EXPECT_EQ(std::vector<std::string>{"late"}, lines.of(1));
  }
}

// A script without a "#!" line runs under /bin/sh with its path and the
// same arguments, as execvp runs it, instead of failing with ENOEXEC.
TEST_F(ProcessLines, ScriptWithoutInterpreterLineRunsUnderTheShell) {
  // The script prints what it was given: for a path P with the arguments "a b" and "" the line
  // must be P|a b||2, which shows that a space does not split an argument and an empty one is not
  // lost.
  put("plain-script", "echo \"$0|$1|$2|$#\"\nexit 7\n");
  ASSERT_EQ(0, ::chmod(path("plain-script").c_str(), 0755));
  lines_t lines;
  auto p = mgr->create_process(path("plain-script"), {"a b", ""}, actions(2, 1, 2), exits.callback(0));
  read(p, lines, {1});
  ASSERT_TRUE(
      logs.log.wait_for(LL_DEBUG2, log_of("[Process mgr] Process %d removed from pool", p->pid())));
  EXPECT_EQ(std::vector<std::string>{path("plain-script") + "|a b||2"}, lines.of(1));
  ASSERT_TRUE(exits.wait_count(1));
  EXPECT_EQ("exited with code 7", process::to_string(exits.get()[0].second));
}

TEST_F(ProcessLines, LinesOutliveTheirProcess) {
  lines_t lines;
  auto p = sh("echo one; read x", 0, actions(1, 1, 2));
  int pid = p->pid();
  read(p, lines, {1});
  boost::weak_ptr<process::process_t> weak = p;
  p.reset();  // the pool still holds it
  ASSERT_FALSE(weak.expired());
  mgr->read_lines(weak.lock(), {}, [](const std::string&) {});
  mgr->stop();  // drops the pool: the child is killed
  // The reader ends either way: it finds the process destroyed, or, when the
  // killed child's end of file is read before stop() let go of the process,
  // it finds the process no longer in the pool and changes nothing.
  const std::string destroyed = "[Process mgr] Stopping work with descriptor 1: process was destroyed";
  const std::string not_in_pool = "[Process mgr] No such process in pool.";
  ASSERT_TRUE(logs.log.wait_for_any(LL_DEBUG2, {destroyed, not_in_pool}));
  if (!logs.log.has(LL_DEBUG2, destroyed)) {
    EXPECT_TRUE(logs.log.any_contains("[Process mgr] Stopping work with descriptor 1: "));
    // The read handler lets go of its reference as it returns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  EXPECT_TRUE(weak.expired());
  int raw = 0;
  EXPECT_EQ(pid, ::waitpid(pid, &raw, 0));  // nobody reaps after stop
}

}  // namespace process_mgr_test

namespace process_mgr_test {

// The child gets its three standard descriptors and nothing else of the
// agent's, even descriptors opened without close-on-exec.
TEST_F(ProcessLines, ChildGetsOnlyItsStandardDescriptors) {
  // dup does not set close-on-exec on the copy, so a plain exec would pass it on and ls would list
  // one more number.
  int leaked = ::dup(2);
  ASSERT_GE(leaked, 3);
  lines_t lines;
  auto p = sh("exec ls /proc/self/fd", 0, actions(2, 1, 2));
  read(p, lines, {1});
  ASSERT_TRUE(
      logs.log.wait_for(LL_DEBUG2, log_of("[Process mgr] Process %d removed from pool", p->pid())));
  ::close(leaked);
  // 3 is the directory ls reads.
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3"}), lines.of(1));
}

}  // namespace process_mgr_test
