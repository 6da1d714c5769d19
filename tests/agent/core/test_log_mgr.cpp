// The agent's loggers: line format, file and syslog destinations, console
// copy, level words, failures, and replacing the root while others log.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <boost/regex.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include <cstdarg>

#include "agent/core/config.h"
#include "agent/core/log_mgr.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_line_cases.h"
#include "ipc/vx_log.h"
#include "kern/startup.h"

namespace log_mgr_test {

using vx_test::temp_dir_t;

// Opens the path afresh and splits it at newlines, which are dropped; a file that cannot be opened
// gives an empty list rather than an error, so the caller's own check has to fail. The tests call
// it while the logger is still in place, so they also rely on a line being readable in the file
// once the log call has returned.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Compares the tail of each line, so a test can leave out the date and thread id in front. The
// size test has to come first: without it, l.size() - tail.size() would wrap around for a line
// shorter than the tail. An empty tail matches any line.
bool has_line_ending(const std::vector<std::string>& lines, const std::string& tail) {
  for (const auto& l : lines)
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  return false;
}

// Takes the calls that would otherwise go to syslog and keeps them for the test to read. open()
// and send() lock because loggers may be used from several threads; closes is atomic, so close()
// needs no lock. An open is kept as one string, "ident/options/facility", so a single comparison
// checks all three arguments.
class recording_sink_t : public if_syslog_sink_t {
 public:
  struct record_t {
    int priority;
    std::string text;
  };
  void open(const char* ident, int options, int facility) override {
    std::lock_guard<std::mutex> g(mutex);
    opens.push_back(std::string(ident) + "/" + std::to_string(options) + "/" + std::to_string(facility));
  }
  void send(int priority, const char* text) override {
    std::lock_guard<std::mutex> g(mutex);
    records.push_back({priority, text});
  }
  void close() override { ++closes; }
  std::mutex mutex;
  std::vector<std::string> opens;
  std::vector<record_t> records;
  std::atomic<int> closes{0};
};

class LogMgr : public ::testing::Test {
 protected:
  void SetUp() override { kern_n::base_startup(); }
  void TearDown() override {
    // Leave a plain console root for the next test.
    setup_loggers(dir.path() + "/last.log", "info", "daemon", "error", false);
  }
  // gtest builds a new fixture for each test, so each has its own directory and no lines left by
  // another test. As a member it outlives TearDown(), which still names a file in it.
  temp_dir_t dir;
};

TEST_F(LogMgr, LevelWordsAndSeverities) {
  // Input words are matched without regard to case, but a word that passes straight through keeps
  // its spelling ("ERROR" stays "ERROR"). "warning" is a result and not an accepted input: it
  // gives the empty string, as any unknown word does.
  const std::pair<const char*, const char*> words[] = {
      {"info", "info"},   {"ERROR", "ERROR"}, {"debug", "debug3"}, {"Alert", "notice"},
      {"warn", "warning"}, {"quiet", "crit"},  {"fatal", "crit"},   {"trace", ""},
      {"warning", ""},    {"", ""}};
  for (const auto& w : words) EXPECT_EQ(w.second, map_log_level(w.first)) << w.first;
  // The array index is the level number. Levels 2 and 3 share WARN, and 5 and 6 share DEBUG, so a
  // severity name cannot be turned back into one level.
  const char* const names[] = {"FATAL", "ERROR", "WARN", "WARN", "INFO", "DEBUG", "DEBUG"};
  for (int level = 0; level < 7; ++level) EXPECT_STREQ(names[level], severity_name(level));
  EXPECT_STREQ("DEBUG", severity_name(12));
  // Numbers outside the table, negative ones included, must give DEBUG and not read past an array.
  EXPECT_STREQ("DEBUG", severity_name(-1));
  EXPECT_STREQ("DEBUG", severity_name(40));
}

TEST_F(LogMgr, FileLinesAndLevels) {
  const std::string path = dir / "agent.log";
  setup_loggers(path, "debug", "daemon", "error", false);
  EXPECT_TRUE(debug_enabled());
  // The name becomes the ".worker-2" part of the prefix. It belongs to the calling thread, not to
  // the logger.
  set_thread_log_name("worker-2");
  if_logger_t::Log->error("failed %d times", 3);
  if_logger_t::Log->debug2("detail");
  // A new thread starts without a name, so its lines carry a bare "agent" even though this thread
  // has one. The join ensures that the line is written before the file is read.
  std::thread([] { if_logger_t::Log->info("from a nameless thread"); }).join();

  auto lines = read_lines(path);
  const boost::regex named(
      R"(^\d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d \[[0-9a-f]+\] agent\.worker-2 ERROR failed 3 times$)");
  const boost::regex nameless(
      R"(^\d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d \[[0-9a-f]+\] agent INFO from a nameless thread$)");
  // Results are gathered over all lines because the file also holds the logger's own notices, so
  // the position of a line is not fixed.
  bool saw_named = false, saw_nameless = false;
  for (const auto& l : lines) {
    saw_named |= boost::regex_match(l, named);
    saw_nameless |= boost::regex_match(l, nameless);
  }
  EXPECT_TRUE(saw_named);
  EXPECT_TRUE(saw_nameless);
  // The word "debug" stands for debug3, so debug2 gets through; its line shows the common name
  // DEBUG without the number.
  EXPECT_TRUE(has_line_ending(lines, "agent.worker-2 DEBUG detail"));

  // "warn": debug texts are not built any more.
  setup_loggers(path, "warn", "daemon", "error", false);
  EXPECT_FALSE(debug_enabled());
  EXPECT_FALSE(if_logger_t::Log->is_enabled(LL_INFO));
  EXPECT_TRUE(if_logger_t::Log->is_enabled(LL_WARNING));

  // "quiet" still lets CRIT through.
  setup_loggers(path, "quiet", "daemon", "error", false);
  EXPECT_TRUE(if_logger_t::Log->is_enabled(LL_CRIT));
  EXPECT_FALSE(if_logger_t::Log->is_enabled(LL_ERROR));

  // An unknown word warns through the current root and leaves INFO.
  setup_loggers(path, "debug", "daemon", "error", false);
  setup_loggers(path, "trace", "daemon", "error", false);
  EXPECT_TRUE(has_line_ending(read_lines(path), "WARN cannot recognize logging level \"trace\""));
  EXPECT_TRUE(if_logger_t::Log->is_enabled(LL_INFO));
  EXPECT_FALSE(if_logger_t::Log->is_enabled(LL_TRACE));
  // The tests share one main thread and its log name outlives the fixture, so the name is set back
  // for those that follow.
  set_thread_log_name("main");
}

TEST_F(LogMgr, FileNamesThatAreNotSyslog) {
  // Capitals make a file path, here relative to the working directory.
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the file is checked. The relative name has to resolve inside the test's directory while the
  // logger opens it.
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  setup_loggers("SYSLOG", "info", "daemon", "error", false);
  if_logger_t::Log->info("into a file");
  ASSERT_EQ(0, ::chdir(cwd));
  EXPECT_TRUE(has_line_ending(read_lines(dir / "SYSLOG"), "INFO into a file"));

  // An empty name or a file that cannot be opened: nothing is replaced.
  if_logger_t* before = if_logger_t::Log;
  // The global root pointer and the logger it forwards to are both remembered, so a failed setup
  // that had swapped just one of them would still show.
  auto target = static_cast<agent_root_logger_t*>(before)->target();
  // Two ways to fail: no name at all, and a path whose parent directories do not exist, so that
  // opening it fails.
  for (const std::string& name : {std::string(), dir / "no/such/dir/x.log"}) {
    try {
      setup_loggers(name, "info", "daemon", "error", false);
      ADD_FAILURE() << "no error for " << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("Failed to initialize file log", e.what());
    }
    EXPECT_EQ(before, if_logger_t::Log);
    EXPECT_EQ(target, static_cast<agent_root_logger_t*>(before)->target());
  }
}

TEST_F(LogMgr, SyslogDestination) {
  recording_sink_t sink;
  setup_loggers("syslog", "info", "local3", "info", false, &sink);
  ASSERT_EQ(1u, sink.opens.size());
  // The facility word arrives at the sink as the syslog constant, here LOG_LOCAL3, with LOG_CONS
  // as the option.
  EXPECT_EQ("vexil-agent/" + std::to_string(LOG_CONS) + "/" + std::to_string(LOG_LOCAL3), sink.opens[0]);
  // One setup call configures both sides: the IPC channel's facility follows the same word, and
  // its parser accepts the capital.
  EXPECT_EQ(vexil::base::LogClass::ParseFacility("Local3"), vexil::base::GetIpcLog().GetFacility());
  set_thread_log_name("worker-1");
  if_logger_t::Log->error("boom");
  ASSERT_EQ(1u, sink.records.size());
  // A priority is the severity and the facility in one number: LOG_ERR is 3 and LOG_LOCAL3 is 19 *
  // 8 = 152, so 155 is expected. The text itself has no date, unlike a line of the file.
  EXPECT_EQ(LOG_ERR | LOG_LOCAL3, sink.records[0].priority);
  EXPECT_TRUE(boost::regex_match(sink.records[0].text, boost::regex(R"(\[[0-9a-f]+\] agent\.worker-1 ERROR boom)")))
      << sink.records[0].text;

  // The IPC channel's records take the same sink.
  VX_IPC_LOG(vexil::base::LogClass::kInfo, "from the channel");
  ASSERT_EQ(2u, sink.records.size());
  EXPECT_EQ(LOG_INFO | LOG_LOCAL3, sink.records[1].priority);
  // The channel has its own prefix: "0x" before the hexadecimal id and "ipc" in place of the agent
  // and thread name.
  EXPECT_TRUE(boost::regex_match(sink.records[1].text, boost::regex(R"(\[0x[0-9a-f]+\] ipc INFO from the channel)")))
      << sink.records[1].text;

  // Replacing the syslog logger does not close the log its successor uses.
  const int closes = sink.closes;
  setup_loggers("syslog", "info", "daemon", "info", false, &sink);
  // Counted from the value just before the call, so closes made by earlier setups do not matter;
  // one replacement must cost exactly one.
  EXPECT_EQ(closes + 1, sink.closes.load());
  EXPECT_EQ("vexil-agent/" + std::to_string(LOG_CONS) + "/" + std::to_string(LOG_DAEMON), sink.opens.back());

  // A facility that the agent does not know gives std::runtime_error, while the channel's refusals
  // below give std::invalid_argument. The latter is a logic_error, so a handler for runtime_error
  // alone does not catch it.
  try {
    setup_loggers("syslog", "info", "nosuch", "info", false, &sink);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("syslog facility invalid", e.what());
  }
  // The agent knows "user", the IPC channel does not: the agent's logger is
  // already replaced when the channel refuses.
  EXPECT_THROW(setup_loggers("syslog", "info", "user", "info", false, &sink), std::invalid_argument);
  // The last open carries LOG_USER although the call threw, which shows that the agent's half had
  // taken effect. A caller cannot treat an exception from setup_loggers() as "nothing changed".
  EXPECT_EQ("vexil-agent/" + std::to_string(LOG_CONS) + "/" + std::to_string(LOG_USER), sink.opens.back());
  // An IPC level word the channel does not know.
  EXPECT_THROW(setup_loggers(dir / "a.log", "info", "daemon", "warn", false), std::invalid_argument);
  set_thread_log_name("main");
}

TEST_F(LogMgr, ConsoleCopyAtInfo) {
  const std::string path = dir / "agent.log";
  ::testing::internal::CaptureStderr();
  // The file takes errors only, while the console copy has its own threshold at INFO. Capturing
  // starts before this call so that the console logger already finds the redirected stderr.
  setup_loggers(path, "error", "daemon", "error", true);
  if_logger_t::Log->info("to the console only");
  if_logger_t::Log->debug("nowhere");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The thread part is optional because the main thread's name depends on which tests ran earlier.
  EXPECT_TRUE(boost::regex_search(err, boost::regex(R"(\[[0-9a-f]+\] agent(\.\S+)? INFO to the console only\n)"))) << err;
  EXPECT_EQ(std::string::npos, err.find("nowhere"));
  EXPECT_FALSE(has_line_ending(read_lines(path), "to the console only"));
}

TEST_F(LogMgr, RootReplacedWhileOthersLog) {
  const std::string path = dir / "agent.log";
  setup_loggers(path, "info", "daemon", "error", false);
  // Each thread counts its lines, so the replacements provably happen while
  // every thread logs: all have logged before the first and after the last.
  const int threads_n = 4;
  // Guards counts alone. Logging happens outside it, so the threads really log at the same time as
  // each other and as the replacements.
  std::mutex m;
  std::condition_variable cv;
  std::vector<long> counts(threads_n, 0);
  std::atomic<bool> done(false);
  // Blocks until every thread's count is above its mark and returns a copy taken under the lock.
  // With marks of 0, for example, each thread must have counted at least one line.
  auto wait_all_beyond = [&](const std::vector<long>& marks) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] {
      for (int t = 0; t < threads_n; ++t)
        if (counts[t] <= marks[t]) return false;
      return true;
    });
    return counts;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t)
    threads.emplace_back([&, t] {
      set_thread_log_name("w" + std::to_string(t));
      while (!done) {
        // Logs first and counts after, so a counted line has already been handed to the logger.
        KERN_LOG(LL_INFO, "line from %d", t);
        std::lock_guard<std::mutex> lock(m);
        ++counts[t];
        cv.notify_all();
      }
    });
  std::vector<long> marks = wait_all_beyond(std::vector<long>(threads_n, 0));
  // The level alternates between debug (even i) and info (odd i, so also the last, 199). Both let
  // INFO through, so no thread's line is dropped for its level.
  for (int i = 0; i < 200; ++i) setup_loggers(path, i % 2 ? "info" : "debug", "daemon", "error", false);
  {
    // The counts reached once the last replacement has returned become the new marks, so the next
    // wait needs progress from each thread after it. The braces release the lock before that wait,
    // which takes the same mutex.
    std::lock_guard<std::mutex> lock(m);
    marks = counts;
  }
  wait_all_beyond(marks);
  // Must come before the joins, since it is what ends the threads' loops.
  done = true;
  for (auto& t : threads) t.join();
  const std::vector<std::string> lines = read_lines(path);
  for (int t = 0; t < threads_n; ++t)
    EXPECT_TRUE(has_line_ending(lines, "agent.w" + std::to_string(t) + " INFO line from " + std::to_string(t)));
}

// The log file's own notices (opened, opened again by a reconfiguration or
// after a close, re-created after it was removed) are agent lines too, in
// daemon mode and with the console copy.
TEST_F(LogMgr, NoticesOfTheLogFileAreAgentLines) {
  const boost::regex agent_line(
      R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} \[[0-9a-f]+\] agent(\.\S+)? (FATAL|ERROR|WARN|INFO|DEBUG) .*)");
  // Requires every line of the file to have the agent's form, not just the notice, and the notice
  // to occur exactly the given number of times.
  auto check = [&](const std::string& path, const char* notice, int times) {
    int seen = 0;
    for (const std::string& line : read_lines(path)) {
      EXPECT_TRUE(boost::regex_match(line, agent_line)) << line;
      if (line.find(notice) != std::string::npos) ++seen;
    }
    EXPECT_EQ(times, seen) << notice;
  };
  for (bool console : {false, true}) {
    // A separate file for each mode, so that the count of notices starts from zero in both.
    const std::string path = dir / (console ? "console.log" : "daemon.log");
    ::testing::internal::CaptureStderr();
    setup_loggers(path, "info", "daemon", "error", console);
    if_logger_t::Log->info("first");
    setup_loggers(path, "info", "daemon", "error", console);  // reconfiguration
    if_logger_t::Log->info("second");
    auto target = static_cast<agent_root_logger_t*>(if_logger_t::Log)->target();
    // With the console copy the root forwards to a chain whose first member is the file logger;
    // without it the root forwards to the file logger directly. The casts give null for anything
    // else, which the assertion catches.
    auto* chain = dynamic_cast<chain_logger_t*>(target.get());
    auto* file = dynamic_cast<agnt_file_logger_t*>(chain ? chain->first() : target.get());
    ASSERT_NE(nullptr, file);
    // Closes the file behind the logger's back; the next line has to open it again. That makes
    // three opening notices: the first setup, the second setup and this one.
    file->close();
    if_logger_t::Log->info("third");
    check(path, "INFO [Logger] Logfile has been opened by ", 3);
    // A line formatted for the root takes the configured logger's form.
    std::string via_root;
    format_log_line(via_root, LL_INFO, "through the root");
    // The formatted line ends with a newline, which is cut off because the pattern has to match
    // the whole text.
    EXPECT_TRUE(boost::regex_match(via_root.substr(0, via_root.size() - 1), agent_line)) << via_root;
    EXPECT_STREQ(file->level_name(LL_WARNING), if_logger_t::Log->level_name(LL_WARNING));

    // Removing the name does not invalidate an open descriptor: writes would still succeed into a
    // file nobody can find, so the logger has to notice the loss by itself.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    // Two seconds ahead on the logger's own clock, so the test can let time pass without sleeping.
    const d_int64_t later = file_logger_t::system_clock() + 2 * file_logger_t::ticks_per_second;
    // The value is captured by copy because the logger keeps the callback beyond this scope.
    file->set_clock([later] { return later; });
    if_logger_t::Log->info("fourth");
    ::testing::internal::GetCapturedStderr();
    // The path now names a new file, so the three opening notices are gone with the old one and
    // just the notice of the loss is counted.
    check(path, "WARN [Logger] Log file was suddenly lost (removed outside software?) and re-created", 1);
    EXPECT_TRUE(has_line_ending(read_lines(path), "INFO fourth"));
  }
}

// Whatever a message holds, it is one line of the agent's file, of its
// console copy, of its syslog and of the IPC channel's log.
TEST_F(LogMgr, EveryMessageIsOneLine) {
  const std::vector<vx_test::log_line_case_t> cases = vx_test::log_line_cases();
  // The lines of text that end with "<who> INFO <message>", in order.
  auto messages_of = [](const std::vector<std::string>& lines, const std::string& who) {
    std::vector<std::string> out;
    const std::string mark = who + " INFO ";
    for (const std::string& l : lines) {
      const std::string::size_type at = l.find(mark);
      // Cuts at the first mark, so a message that itself contains the mark stays whole. The log
      // file's notices carry the same thread name and level and are left out by their "[Logger] "
      // tag.
      if (at != std::string::npos && l.find("[Logger] ") == std::string::npos) out.push_back(l.substr(at + mark.size()));
    }
    return out;
  };
  auto expect_cases = [&](const std::vector<std::string>& messages, const char* which) {
    // An ASSERT inside a lambda leaves only the lambda, which is enough to keep the loop below
    // from indexing past a short list.
    ASSERT_EQ(cases.size(), messages.size()) << which;
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].written, messages[i]) << which << " " << i;
  };
  auto log_cases = [&] {
    set_thread_log_name("lines");
    // The message goes in as an argument to "%s", so a percent sign in a case is text and not a
    // format.
    for (const auto& c : cases) KERN_LOG(LL_INFO, "%s", c.message.c_str());
    for (const auto& c : cases) VX_IPC_LOG(vexil::base::LogClass::kInfo, c.message);
  };

  const std::string path = dir / "agent.log";
  ::testing::internal::CaptureStderr();
  setup_loggers(path, "info", "daemon", "info", true);
  log_cases();
  std::vector<std::string> console;
  std::istringstream err(::testing::internal::GetCapturedStderr());
  for (std::string l; std::getline(err, l);) console.push_back(l);
  const std::vector<std::string> lines = read_lines(path);
  expect_cases(messages_of(lines, "agent.lines"), "file");
  expect_cases(messages_of(lines, "ipc"), "IPC file");
  expect_cases(messages_of(console, "agent.lines"), "console");
  // With 10 cases this would be 21 lines. The total catches a message broken in two, whose second
  // half has no mark and would be skipped by messages_of().
  EXPECT_EQ(1 + 2 * cases.size(), lines.size());  // the opening notice and one line a call

  recording_sink_t sink;
  setup_loggers("syslog", "info", "daemon", "info", false, &sink);
  log_cases();
  std::vector<std::string> records;
  for (const auto& r : sink.records) records.push_back(r.text);
  expect_cases(messages_of(records, "agent.lines"), "syslog");
  expect_cases(messages_of(records, "ipc"), "IPC syslog");
  set_thread_log_name("main");
}

// Whatever the length of a message, the agent's file, console and syslog
// loggers write it as one line within the bound, in one write() (a packet of
// the console's socket pair) or one record, cut with the count of bytes left
// out.
TEST_F(LogMgr, EveryLineIsBoundedAndWrittenWhole) {
  const std::vector<vx_test::log_bound_case_t> cases = vx_test::log_bound_cases();
  set_thread_log_name("bound");
  const std::string path = dir / "agent.log";
  setup_loggers(path, "info", "daemon", "info", false);
  for (const auto& c : cases) KERN_LOG(LL_INFO, "%s", c.message.c_str());
  std::vector<std::string> lines;
  for (const std::string& l : read_lines(path))
    if (l.find("[Logger] ") == std::string::npos) lines.push_back(l);
  ASSERT_EQ(cases.size(), lines.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(std::string::npos, lines[i].find("] agent.bound INFO ")) << lines[i].substr(0, 80);
    EXPECT_TRUE(vx_test::shows_bounded(lines[i], cases[i].message)) << "file, " << cases[i].name;
  }

  int pair[2];
  // SOCK_SEQPACKET keeps message borders, so each write() arrives as a packet of its own and a
  // line written in two pieces would raise the packet count.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair));
  {
    cons_logger_t console(pair[1]);
    // Nothing reads until all cases are sent, and the socket blocks, so the cases together have to
    // fit into its buffer or the test hangs here.
    for (const auto& c : cases) log_printf(&console, LL_INFO, "%s", c.message.c_str());
  }
  ::close(pair[1]);
  std::vector<std::string> packets;
  std::vector<char> buf(1 << 20);
  // MSG_TRUNC makes recv() return the packet's real length even when it exceeds the buffer, hence
  // the min() when copying. The loop ends at 0, which comes after the last packet because the
  // writing end is closed by then.
  for (ssize_t n; (n = ::recv(pair[0], buf.data(), buf.size(), MSG_TRUNC)) > 0;)
    packets.emplace_back(buf.data(), std::min(static_cast<std::size_t>(n), buf.size()));
  ::close(pair[0]);
  ASSERT_EQ(cases.size(), packets.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Guards back() and the size() - 1 below against an empty packet.
    ASSERT_FALSE(packets[i].empty());
    EXPECT_EQ('\n', packets[i].back());
    const std::string line = packets[i].substr(0, packets[i].size() - 1);
    // A console line starts with the bracketed id; it has no date in front.
    EXPECT_EQ(0u, line.find('[')) << line.substr(0, 80);
    EXPECT_TRUE(vx_test::shows_bounded(line, cases[i].message)) << "console, " << cases[i].name;
  }

  recording_sink_t sink;
  setup_loggers("syslog", "info", "daemon", "info", false, &sink);
  for (const auto& c : cases) KERN_LOG(LL_INFO, "%s", c.message.c_str());
  ASSERT_EQ(cases.size(), sink.records.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(vx_test::shows_bounded(sink.records[i].text, cases[i].message)) << "syslog, " << cases[i].name;
  set_thread_log_name("main");
}

// Turns a variable argument list into the va_list that format_log_prefix() takes, and returns the
// text it built within room.
std::string prefix_of(int level, std::size_t room, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out;
  format_log_prefix(level, out, fmt, args, room);
  va_end(args);
  return out;
}

// A thread name of any length keeps the agent's prefix and message within
// their room (the name's tail gives way), and every line of the file within
// the bound.
TEST_F(LogMgr, LongThreadNameKeepsTheBound) {
  const std::string path = dir / "agent.log";
  setup_loggers(path, "info", "daemon", "info", false);
  // Names this long compete with the message for the room; the 64-byte message then has to be cut
  // or the name shortened, and the note with the count of missing bytes must still fit.
  for (std::size_t size : {4080u, 4100u, 9000u}) {
    set_thread_log_name(std::string(size, 'n'));
    for (std::size_t room : {platform::log_text_limit, platform::log_text_limit - 21}) {
      const std::string out = prefix_of(LL_INFO, room, "%s", std::string(64, 'm').c_str());
      EXPECT_LE(out.size(), room) << size;
      EXPECT_NE(std::string::npos, out.find(" bytes more)")) << size;
    }
    KERN_LOG(LL_INFO, "message after a name of %zu bytes", size);
  }
  set_thread_log_name("main");
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_FALSE(lines.empty());
  // Strictly less, because the newline that read_lines() drops counts towards the limit too.
  for (const std::string& l : lines) EXPECT_LT(l.size(), platform::log_line_limit) << l.substr(0, 80);
}

// The agent's loggers and the IPC library's channel write one file at once,
// each its own long lines: every line is whole, one writer's, within the
// bound, and none is lost.
TEST_F(LogMgr, TwoWritersOfOneFileNeverTearALine) {
  const std::string path = dir / "agent.log";
  setup_loggers(path, "info", "daemon", "info", false);
  const int per_writer = 300;
  // Far longer than a line may be, so each line is cut and ends in the "bytes more" note. A
  // different letter for each writer makes a foreign fragment visible.
  const std::string agent_text(64 * 1024, 'A'), ipc_text(64 * 1024, 'B');
  std::atomic<int> ready(0);
  // Each thread reports itself and spins until both have, so that neither writer finishes much of
  // its work before the other starts.
  auto start_together = [&ready] {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
  };
  {
    std::thread agent([&] {
      start_together();
      for (int i = 0; i < per_writer; ++i) KERN_LOG(LL_INFO, "A%d %s", i, agent_text.c_str());
    });
    std::thread ipc([&] {
      start_together();
      for (int i = 0; i < per_writer; ++i)
        VX_IPC_LOG(vexil::base::LogClass::kInfo, "B" + std::to_string(i) + " " + ipc_text);
    });
    agent.join();
    ipc.join();
  }
  // "<header><marker><index> <letters>...(N bytes more)", the letters all the
  // writer's own.
  auto index_of = [](const std::string& line, const std::string& marker, char letter) {
    // Gives -1 when the marker is absent, -2 when it is there but the rest is malformed, and
    // otherwise the index. For the marker " INFO A", the text " INFO A17 AAA...(N bytes more)"
    // gives 17: p stops at the blank after the digits, and every character from there to the note
    // must be the writer's letter.
    const std::string::size_type at = line.find(marker);
    if (at == std::string::npos) return -1;
    std::string::size_type p = at + marker.size();
    const std::string::size_type digits = p;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p;
    if (p == digits || p >= line.size() || line[p] != ' ') return -2;
    const std::string::size_type note = line.rfind("...(");
    if (note == std::string::npos || note <= p) return -2;
    for (std::string::size_type q = p + 1; q < note; ++q)
      if (line[q] != letter) return -2;
    return std::stoi(line.substr(digits, p - digits));
  };
  std::vector<int> agent_seen(per_writer, 0), ipc_seen(per_writer, 0);
  const std::string agent_head_re = R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} \[[0-9a-f]+\] agent)";
  const std::string ipc_head_re = R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} \d{4} \[0x[0-9a-f]+\] ipc )";
  const boost::regex agent_head(agent_head_re), ipc_head(ipc_head_re);
  for (const std::string& line : read_lines(path)) {
    // The newline was dropped in reading, so it is added back before comparing with the limit.
    ASSERT_LE(line.size() + 1, platform::log_line_limit);
    const std::string head = line.substr(0, 120);
    if (line.find("[Logger] ") != std::string::npos) continue;
    const int a = index_of(line, " INFO A", 'A');
    const int b = index_of(line, " INFO B", 'B');
    // A line counts for one writer only if the other's marker is absent. match_continuous ties the
    // header to the start of the line; without it a header behind someone else's fragment would
    // pass.
    if (a >= 0 && a < per_writer && b == -1 && boost::regex_search(head, agent_head, boost::match_continuous)) {
      ++agent_seen[static_cast<std::size_t>(a)];
    } else if (b >= 0 && b < per_writer && a == -1 && boost::regex_search(head, ipc_head, boost::match_continuous)) {
      ++ipc_seen[static_cast<std::size_t>(b)];
    } else {
      ADD_FAILURE() << "torn or mingled: " << head;
    }
  }
  // Exactly one for each index: 0 would be a lost line, 2 a repeated one.
  EXPECT_EQ(std::vector<int>(per_writer, 1), agent_seen);
  EXPECT_EQ(std::vector<int>(per_writer, 1), ipc_seen);
}

TEST_F(LogMgr, SubsystemReadsLoggingKeys) {
  const std::string path = dir / "sub.log";
  config_t config;
  config.parse_text("[Logging]\nLevel = debug\nFileName = " + path + "\nIPCLevel = error\n", "t.conf");
  for (int mode : {AGENT_MODE_DAEMON, AGENT_MODE_CHECK}) {
    core_test::fake_agent_t agent(mode);
    // The manager goes away at the end of each pass, but the loggers it configured stay in place:
    // the debug3 line after the loop goes through the root left by the second pass.
    boost::intrusive_ptr<log_mgr_t> mgr(create_log_mgr(agent));
    EXPECT_STREQ("Log manager", mgr->name());
    mgr->configure(config);
    EXPECT_TRUE(debug_enabled());
    auto root = static_cast<agent_root_logger_t*>(if_logger_t::Log)->target();
    // A console copy in every mode but daemon.
    EXPECT_EQ(mode != AGENT_MODE_DAEMON, dynamic_cast<chain_logger_t*>(root.get()) != nullptr);
  }
  if_logger_t::Log->debug3("deepest");
  EXPECT_TRUE(has_line_ending(read_lines(path), "DEBUG deepest"));
}

}  // namespace log_mgr_test
