#include "kern/file_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace file_logger_test {

using vx_test::read_file;

std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

const char* const opened_notice =
    "[Logger] Logfile has been opened by Vexil Kestrel Agent Version 6.0.2.2 Build 1209112330";

using vx_test::temp_dir_t;

// A clock the test moves by hand.
struct test_clock_t {
  d_int64_t now = file_logger_t::system_clock();
  void advance_seconds(int s) { now += s * file_logger_t::ticks_per_second; }
  file_logger_t::clock_fn_t fn() {
    return [this] { return now; };
  }
};

class recording_listener_t : public if_log_listener_t {
 public:
  void on_log(if_logger_t*, int level, const std::string& text) override {
    seen.push_back(std::to_string(level) + ":" + text);
  }
  std::vector<std::string> seen;
};


std::string line_of(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "line %04d of the log with some padding text", i);
  return buf;
}


TEST(FileLogger, RotatedNames) {
  struct case_t {
    const char* path;
    unsigned n;
    bool dz;
    const char* name;
  } cases[] = {{"/var/log/agent.log", 1, false, "/var/log/agent.1.log"},
               {"/var/log/agent.log", 1, true, "/var/log/agent.1.log.dz"},
               {"/var/log/agent", 1, false, "/var/log/agent.1"},
               {"/var/log/agent", 2, false, "/var/log/agent.2"},
               {"/var/log/agent", 1, true, "/var/log/agent.1.dz"},
               {"/var/log.d/agent", 3, false, "/var/log.d/agent.3"},
               {"c:\\logs.d\\agent", 1, false, "c:\\logs.d\\agent.1"},
               {".agent", 1, false, ".agent.1"},
               {"a.b.c", 12, false, "a.b.12.c"}};
  for (const case_t& c : cases) {
    std::string out;
    rotated_name(out, c.path, c.n, c.dz);
    EXPECT_EQ(out, c.name) << c.path;
  }
  std::string collector;
  EXPECT_FALSE(append_line(nullptr, "x"));
  EXPECT_TRUE(append_line(&collector, "a"));
  EXPECT_TRUE(append_line(&collector, "b"));
  EXPECT_EQ(collector, "a\nb");
}

TEST(FileLogger, RotationRules) {
  temp_dir_t dir;
  struct case_t {
    const char* rule;
    bool ok;
    int kept;
    bool compress;
    d_int64_t size;
    d_int64_t period;
    const char* text;
  } cases[] = {
      {"", true, 10, true, -1, 0, ""},
      {"nOnE", true, 10, true, -1, 0, "nOnE"},
      {"5z,10m", true, 5, true, 10485760, 0, "10m"},
      {"0p,0k", true, 10, false, 10240, 0, "0k"},
      {"1,100k", true, 1, true, 102400, 0, "100k"},
      {"4,2G", true, 4, true, 2147483648LL, 0, "2G"},
      {",5", true, 10, true, 5242880, 0, "5"},
      {"2, 3m", true, 2, true, 3145728, 0, " 3m"},
      {"2,-1m", true, 2, true, -1, 0, "-1m"},
      {"3,1D", true, 3, true, -1, file_logger_t::day_ticks, "1D"},
      {"3,2h", true, 3, true, -1, 2 * file_logger_t::hour_ticks, "2h"},
      {"3,0W", true, 3, true, -1, file_logger_t::week_ticks, "0W"},
      {"3,-2W", true, 3, true, -1, 0, "-2W"},
      // counts that would walk an unbounded range of numbers are held down
      {"-3,1m", true, file_logger_t::max_kept_files, true, 1048576, 0, "1m"},
      {"4000000000,1m", true, file_logger_t::max_kept_files, true, 1048576, 0, "1m"},
      {"10x,5m", false, 10, true, 10485760, 0, "10x,5m"},
      {"10,5q", false, 10, true, 10485760, 0, "10,5q"},
      {"10", false, 10, true, 10485760, 0, "10"},
      {"10,5mb", false, 10, true, 10485760, 0, "10,5mb"},
      {"10,5 ", false, 10, true, 10485760, 0, "10,5 "},
      {"10 ,5m", false, 10, true, 10485760, 0, "10 ,5m"},
  };
  vx_test::capture_logger_t root(LL_INFO);
  vx_test::root_logger_guard_t g(&root);
  for (const case_t& c : cases) {
    file_logger_t log;
    root.clear();
    std::string path = dir.file("rules.log");
    EXPECT_EQ(log.set_rotation(path.c_str(), c.rule), c.ok) << c.rule;
    EXPECT_EQ(log.get_kept_files(), c.kept) << c.rule;
    EXPECT_EQ(log.get_compress(), c.compress) << c.rule;
    EXPECT_EQ(log.get_size_limit(), c.size) << c.rule;
    EXPECT_EQ(log.get_period(), c.period) << c.rule;
    EXPECT_EQ(log.get_rotation_text(), c.text) << c.rule;
    EXPECT_EQ(log.get_fd() != -1, c.ok) << c.rule;
    if (!c.ok) {
      ASSERT_EQ(root.lines().size(), 1u);
      EXPECT_NE(root.lines()[0].find(" ERR "), std::string::npos);
      EXPECT_NE(root.lines()[0].find("Invalid logs rotation \"" + std::string(c.rule) + "\""),
                std::string::npos);
    }
  }
}

TEST(FileLogger, NoRotationAppends) {
  temp_dir_t dir;
  std::string path = dir.file("agent.log");
  {
    std::ofstream(path) << "kept\n";
  }
  file_logger_t log;
  ASSERT_TRUE(log.set_rotation(path.c_str(), "NONE"));
  log.info("hello");
  std::string text = read_file(path);
  EXPECT_EQ(text.substr(0, 5), "kept\n");
  EXPECT_NE(text.find(opened_notice), std::string::npos);
  EXPECT_NE(text.find("hello\n"), std::string::npos);
  EXPECT_EQ(log.get_counted_size(), static_cast<d_int64_t>(text.size()));
}

TEST(FileLogger, SizeRotationWithPacking) {
  temp_dir_t dir;
  std::string path = dir.file("agent.log");
  {
    file_logger_t log;
    ASSERT_TRUE(log.set_rotation(path.c_str(), "4z,2k"));
    for (int i = 0; i < 200; ++i) log.info("%s", line_of(i).c_str());
  }  // the destructor waits for the last packing
  std::set<std::string> expected = {"agent.log", "agent.1.log.dz", "agent.2.log.dz",
                                    "agent.3.log.dz"};
  EXPECT_EQ(dir.names(), expected);
  for (const char* name : {"agent.1.log.dz", "agent.2.log.dz", "agent.3.log.dz"}) {
    std::string out, err;
    EXPECT_EQ(vx_test::run_program({"/usr/bin/gzip", "-t"}, out, err, vx_test::read_file(dir.file(name))), 0) << name;
  }
  std::string current = read_file(path);
  std::string newest_old = gunzip(dir.file("agent.1.log.dz"));
  // The current file starts with the opening notice; the old one ends with
  // the rotation notice.
  EXPECT_NE(current.substr(0, current.find('\n')).find(opened_notice), std::string::npos);
  EXPECT_NE(newest_old.find("[Logger] Logfile has grown over \"2k\" limit, rotating..."),
            std::string::npos);
  EXPECT_NE(current.find(line_of(199)), std::string::npos);
  // Lines run on without gaps from the newest old file into the current one.
  std::string both = newest_old + current;
  std::size_t first = both.find("line ");
  int start = std::atoi(both.c_str() + first + 5);
  for (int i = start; i < 200; ++i)
    EXPECT_NE(both.find(line_of(i)), std::string::npos) << i;
  EXPECT_LE(newest_old.size(), 2048u + 400u);
}

TEST(FileLogger, PlainRotationAndTruncation) {
  temp_dir_t dir;
  {
    file_logger_t log;
    std::string path = dir.file("plain");
    ASSERT_TRUE(log.set_rotation(path.c_str(), "3p,1k"));
    for (int i = 0; i < 100; ++i) log.info("%s", line_of(i).c_str());
  }
  std::set<std::string> expected = {"plain", "plain.1", "plain.2"};
  EXPECT_EQ(dir.names(), expected);
  EXPECT_NE(read_file(dir.file("plain.1")).find("rotating..."), std::string::npos);

  temp_dir_t dir2;
  std::string path = dir2.file("one.log");
  file_logger_t log;
  ASSERT_TRUE(log.set_rotation(path.c_str(), "1,1k"));
  for (int i = 0; i < 100; ++i) log.info("%s", line_of(i).c_str());
  EXPECT_EQ(dir2.names(), std::set<std::string>{"one.log"});
  EXPECT_LT(read_file(path).size(), 1024u + 400u);
}

TEST(FileLogger, LostFileIsRecreated) {
  temp_dir_t dir;
  std::string path = dir.file("agent.log");
  test_clock_t clock;
  file_logger_t log;
  log.set_clock(clock.fn());
  ASSERT_TRUE(log.set_rotation(path.c_str(), "NONE"));
  log.info("before");
  ASSERT_EQ(unlink(path.c_str()), 0);
  log.info("same second: the check waits");
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  clock.advance_seconds(1);
  log.info("after");
  std::string text = read_file(path);
  std::size_t opened = text.find(opened_notice);
  std::size_t lost = text.find(
      "[Logger] Log file was suddenly lost (removed outside software?) and re-created");
  std::size_t after = text.find("after\n");
  ASSERT_NE(opened, std::string::npos) << text;
  ASSERT_NE(lost, std::string::npos) << text;
  ASSERT_NE(after, std::string::npos) << text;
  EXPECT_LT(opened, lost);
  EXPECT_LT(lost, after);
  EXPECT_NE(text.substr(text.rfind('\n', lost) == std::string::npos ? 0 : text.rfind('\n', lost))
                .find(" wrn "),
            std::string::npos);
  EXPECT_EQ(text.find("before"), std::string::npos);
}

TEST(FileLogger, DailyRotationOfAnOldFile) {
  temp_dir_t dir;
  std::string path = dir.file("daily.log");
  {
    std::ofstream(path) << "20000101.120000.00 inf [    1] main   old line\n";
  }
  test_clock_t clock;
  file_logger_t log;
  log.set_clock(clock.fn());
  ASSERT_TRUE(log.set_rotation(path.c_str(), "3p,1D"));
  // The boundary lies in the past: the first write rotates.
  log.info("new day");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"daily.log", "daily.1.log"}));
  EXPECT_NE(read_file(dir.file("daily.1.log")).find("old line"), std::string::npos);
  d_int64_t local = file_logger_t::local_ticks(clock.now);
  EXPECT_EQ(log.get_next_boundary() % file_logger_t::day_ticks, 0);
  EXPECT_GT(log.get_next_boundary(), local);
  EXPECT_LE(log.get_next_boundary() - local, file_logger_t::day_ticks);

  // Nothing more until local midnight.
  log.info("same day");
  EXPECT_EQ(dir.names().size(), 2u);
  clock.now += log.get_next_boundary() - local;
  log.info("next day");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"daily.log", "daily.1.log", "daily.2.log"}));
  EXPECT_NE(read_file(dir.file("daily.1.log")).find("same day"), std::string::npos);
  EXPECT_NE(read_file(path).find("next day"), std::string::npos);

  // A file that starts today is not rotated at open.
  test_clock_t real;
  file_logger_t again;
  again.set_clock(real.fn());
  ASSERT_TRUE(again.set_rotation(path.c_str(), "3p,1D"));
  EXPECT_FALSE(again.must_rotate());
  EXPECT_EQ(file_logger_t::civil_ticks(1, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(file_logger_t::civil_ticks(1970, 1, 1, 0, 0, 1), 6213559680000000000LL + 100000000LL);
}

TEST(FileLogger, FailedRenameKeepsAppending) {
  temp_dir_t dir;
  std::string path = dir.file("agent.log");
  // A non-empty directory in the way makes the rename fail.
  ASSERT_EQ(mkdir(dir.file("agent.1.log").c_str(), 0700), 0);
  { std::ofstream(dir.file("agent.1.log/blocker")) << "x"; }
  test_clock_t clock;
  recording_listener_t listener;
  {
    file_logger_t log;
    log.set_clock(clock.fn());
    log.add_listener(&listener);
    ASSERT_TRUE(log.set_rotation(path.c_str(), "2z,1k"));
    for (int i = 0; i < 60; ++i) log.info("%s", line_of(i).c_str());
    std::string text = read_file(path);
    for (int i = 0; i < 60; ++i) EXPECT_NE(text.find(line_of(i)), std::string::npos) << i;
    EXPECT_EQ(count_of(text, "rotating..."), 1u);
    EXPECT_NE(text.find("[Logger] Unable to rename \"" + path + "\" to \"" +
                        dir.file("agent.1.log") + "\" because of "),
              std::string::npos);
    EXPECT_NE(text.find("[Logger] Old log file will not be compressed because of rename "
                        "operation failed"),
              std::string::npos);
    ASSERT_EQ(listener.seen.size(), 1u);
    EXPECT_EQ(listener.seen[0].find("1:Cannot rename log file because of [Logger] Unable to rename"),
              0u);

    // Retried after the delay; still failing, the listeners are not told again.
    clock.advance_seconds(61);
    log.info("retry");
    text = read_file(path);
    EXPECT_EQ(count_of(text, "rotating..."), 2u);
    EXPECT_EQ(listener.seen.size(), 1u);

    // Once the way is clear the whole finished period moves away.
    std::string out, err;
    vx_test::run_program({"/usr/bin/rm", "-rf", dir.file("agent.1.log")}, out, err);
    clock.advance_seconds(61);
    log.info("cleared");
  }
  std::string old = gunzip(dir.file("agent.1.log.dz"));
  for (int i = 0; i < 60; ++i) EXPECT_NE(old.find(line_of(i)), std::string::npos) << i;
  EXPECT_NE(read_file(path).find("cleared"), std::string::npos);
}

// A file that cannot be opened is tried again once a second (never a minute
// of lost lines), and the first line once it opens says how many lines
// could not be written.
TEST(FileLogger, MissingDirectoryRetriesOnceASecond) {
  temp_dir_t dir;
  std::string sub = dir.file("sub");
  std::string path = sub + "/agent.log";
  test_clock_t clock;
  vx_test::capture_logger_t root(LL_INFO);
  vx_test::root_logger_guard_t g(&root);
  recording_listener_t listener;
  file_logger_t log;
  log.set_clock(clock.fn());
  log.add_listener(&listener);
  EXPECT_FALSE(log.set_rotation(path.c_str(), "5,10m"));
  ASSERT_EQ(root.lines().size(), 1u);
  EXPECT_NE(root.lines()[0].find("Cannot open logfile \"" + path + "\" because of No such file"),
            std::string::npos);

  EXPECT_EQ(log.write("dropped 1\n"), 0u);
  EXPECT_EQ(log.write("dropped 2\n"), 0u);
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(listener.seen[0].find("0:cannot reopen log file because of No such file"), 0u);

  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(log.write("dropped 3\n"), 0u);  // not tried again within the second
  clock.advance_seconds(1);
  EXPECT_GT(log.write("kept\n"), 5u);
  std::string text = read_file(path);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  const std::size_t opened = text.find(opened_notice);
  const std::size_t lost = text.find("[Logger] 3 lines could not be written to the log file\n");
  const std::size_t kept = text.find("kept\n");
  EXPECT_NE(opened, std::string::npos) << text;
  EXPECT_NE(lost, std::string::npos) << text;
  EXPECT_LT(opened, lost);
  EXPECT_LT(lost, kept);
  EXPECT_NE(kept, std::string::npos) << text;
  EXPECT_EQ(listener.seen.size(), 1u);
}

// Rotated by rename from outside (no SIGHUP): the renamed file takes the
// lines until the next look, at most a second later, then the name has a
// new file; nothing is counted lost.
TEST(FileLogger, FollowsTheNameAfterARenameFromOutside) {
  temp_dir_t dir;
  std::string path = dir.file("agent.log");
  test_clock_t clock;
  file_logger_t log;
  log.set_clock(clock.fn());
  ASSERT_TRUE(log.set_rotation(path.c_str(), "NONE"));
  log.info("before");
  ASSERT_EQ(::rename(path.c_str(), dir.file("agent.log.1").c_str()), 0);
  log.info("same second");
  clock.advance_seconds(1);
  log.info("after");
  const std::string old_text = read_file(dir.file("agent.log.1"));
  const std::string text = read_file(path);
  EXPECT_NE(old_text.find("same second\n"), std::string::npos) << old_text;
  EXPECT_NE(text.find("after\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("could not be written"), std::string::npos) << text;
  EXPECT_EQ(text.find("suddenly lost"), std::string::npos) << text;
}

TEST(FileLogger, SetupRootLogger) {
  temp_dir_t dir;
  vx_test::capture_logger_t* start = new vx_test::capture_logger_t(LL_INFO);
  vx_test::root_logger_guard_t g(start);

  EXPECT_FALSE(setup_root_logger("loud", "-", "", nullptr));
  ASSERT_EQ(start->lines().size(), 1u);
  EXPECT_NE(start->lines()[0].find("Illegal loglevel -- loud"), std::string::npos);

  // A file root chained with a companion; the old root is deleted.
  vx_test::capture_logger_t* companion = new vx_test::capture_logger_t(LL_INFO);
  std::string path = dir.file("root.log");
  ASSERT_TRUE(setup_root_logger("debug", path.c_str(), "3,1m", companion));
  chain_logger_t* chain = dynamic_cast<chain_logger_t*>(if_logger_t::Log);
  ASSERT_NE(chain, nullptr);
  ASSERT_NE(dynamic_cast<file_logger_t*>(chain->first()), nullptr);
  EXPECT_EQ(chain->first()->get_level(), 9);
  EXPECT_EQ(chain->second(), companion);
  if_logger_t::Log->info("into the file %d", 1);
  EXPECT_NE(read_file(path).find("into the file 1"), std::string::npos);
  EXPECT_EQ(companion->lines().size(), 1u);

  // A bad rule falls back to standard error; the old root goes.
  ASSERT_TRUE(setup_root_logger("info", path.c_str(), "10x,5m", nullptr));
  chain = dynamic_cast<chain_logger_t*>(if_logger_t::Log);
  ASSERT_NE(chain, nullptr);
  EXPECT_TRUE(chain->has_stderr_again());
  EXPECT_EQ(chain->first()->get_level(), 4);
  EXPECT_EQ(chain->second(), nullptr);

  // Standard error already in the chain: nothing changes.
  if_logger_t* now = if_logger_t::Log;
  ASSERT_TRUE(setup_root_logger("info", "-", "", nullptr));
  EXPECT_EQ(if_logger_t::Log, now);
  delete if_logger_t::Log;
}

// Reopening after close() appends: only rotation starts a file afresh.
TEST(FileLogger, ReopenAfterCloseKeepsLines) {
  temp_dir_t dir;
  std::string path = dir.file("agent.log");
  file_logger_t log;
  ASSERT_TRUE(log.set_rotation(path.c_str(), "5,10m"));
  for (int i = 0; i < 6; ++i) log.info("%s", line_of(i).c_str());
  log.close();
  log.info("%s", line_of(6).c_str());
  std::string text = read_file(path);
  for (int i = 0; i < 7; ++i) EXPECT_NE(text.find(line_of(i)), std::string::npos) << i;
  EXPECT_EQ(count_of(text, opened_notice), 2u);
  EXPECT_EQ(log.get_counted_size(), static_cast<d_int64_t>(text.size()));
}

// With the file logger as root its format already ends each line: notices
// (rotation, reopening, a notice held back as a repeat) leave no empty line.
TEST(FileLogger, NoticesLeaveNoEmptyLines) {
  temp_dir_t dir;
  std::string path = dir.file("root.log");
  {
    file_logger_t log;
    vx_test::root_logger_guard_t g(&log);
    ASSERT_TRUE(log.set_rotation(path.c_str(), "3p,1k"));
    for (int i = 0; i < 60; ++i) log.info("%s", line_of(i).c_str());
    // The same opening notice twice in a row: the second is a repeat.
    log.close();
    log.write("raw line\n");
    log.close();
    log.write("raw line\n");
    log.info("last");
  }
  std::set<std::string> expected = {"root.log", "root.1.log", "root.2.log"};
  ASSERT_EQ(dir.names(), expected);
  std::string all;
  for (const std::string& name : expected) {
    std::string text = read_file(dir.file(name));
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << name << ":\n" << text;
    EXPECT_NE(text.substr(0, 1), "\n") << name;
    EXPECT_EQ(text.substr(text.size() - 1), "\n") << name;
    all += text;
  }
  EXPECT_NE(all.find("rotating...\n"), std::string::npos);
  EXPECT_NE(all.find(std::string(opened_notice) + "\n"), std::string::npos);
  EXPECT_NE(all.find("[Logger] Last message repeated 2 times\n"), std::string::npos) << all;
}

// A file logger whose line format fails on any thread but the test's own.
class failing_off_thread_logger_t : public file_logger_t {
 public:
  ~failing_off_thread_logger_t() override { join_packing(); }

 protected:
  void format_parts(int level, std::string& header, std::string& message, const char* fmt,
                    va_list args) override {
    if (std::this_thread::get_id() != owner) throw std::runtime_error("format failed");
    file_logger_t::format_parts(level, header, message, fmt, args);
  }
  std::thread::id owner = std::this_thread::get_id();
};

// An exception in the packing thread reaches the listeners instead of
// ending the process.
TEST(FileLogger, PackingFailureIsReported) {
  temp_dir_t dir;
  std::string path = dir.file("agent.log");
  // A directory where the packed file goes: the packing notice is due.
  ASSERT_EQ(mkdir(dir.file("agent.1.log.dz").c_str(), 0700), 0);
  recording_listener_t listener;
  {
    failing_off_thread_logger_t log;
    log.add_listener(&listener);
    ASSERT_TRUE(log.set_rotation(path.c_str(), "2z,1k"));
    for (int i = 0; i < 14; ++i) log.info("%s", line_of(i).c_str());
  }  // the destructor joins the packing thread
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(listener.seen[0], "1:Cannot create compressed file \"" + dir.file("agent.1.log.dz") +
                                  "\" because of format failed");
  EXPECT_NE(read_file(dir.file("agent.1.log")).find(line_of(0)), std::string::npos);
}

// Logs lines numbered from..to-1 one by one.
void log_lines(file_logger_t& log, int from, int to) {
  for (int i = from; i < to; ++i) log.info("%s", line_of(i).c_str());
}

// Every line of from..to-1 is somewhere in the directory's files, packed or not.
void expect_all_kept(const temp_dir_t& dir, const std::string& sub, int from, int to) {
  std::string all;
  const std::string base = dir.path() + sub;
  for (const char* name : {"agent.log", "agent.1.log", "agent.1.log.dz", "agent.2.log.dz", "agent.3.log.dz"}) {
    const std::string p = base + "/" + name;
    if (::access(p.c_str(), F_OK) != 0) continue;
    all += std::string(name).find(".dz") != std::string::npos ? gunzip(p) : read_file(p);
  }
  for (int i = from; i < to; ++i) EXPECT_NE(all.find(line_of(i)), std::string::npos) << i;
}

// A packing that failed keeps the unpacked old file; the next rotation must
// pack it again or wait, never rename the live file over it.
TEST(FileLogger, KeptUnpackedFileIsNeverOverwritten) {
  temp_dir_t dir;
  const std::string path = dir.file("agent.log");
  // Non-empty directories where the packed files go: the packing fails and
  // the compressed files cannot move up either.
  const std::string in_the_way[] = {dir.file("agent.1.log.dz"), dir.file("agent.2.log.dz")};
  for (const std::string& d : in_the_way) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    vx_test::write_file(d + "/x", "x");
  }
  test_clock_t clock;
  {
    file_logger_t log;
    log.set_clock(clock.fn());
    ASSERT_TRUE(log.set_rotation(path.c_str(), "3z,2k"));
    log_lines(log, 0, 28);  // the first period rotates, its packing fails
    log.join_packing();
    ASSERT_TRUE(vx_test::read_file(dir.file("agent.1.log")).find(line_of(0)) != std::string::npos);
    log_lines(log, 28, 60);  // rotation due again: postponed, nothing lost
    EXPECT_NE(read_file(path).find("is still not compressed, rotation postponed"), std::string::npos);
    for (const std::string& d : in_the_way) {
      std::string out, err;
      vx_test::run_program({"/usr/bin/rm", "-rf", d}, out, err);
    }
    clock.advance_seconds(61);
    log_lines(log, 60, 61);  // the postponed rotation runs: one more period
  }
  const std::set<std::string> expected = {"agent.log", "agent.1.log.dz", "agent.2.log.dz"};
  EXPECT_EQ(expected, dir.names());
  expect_all_kept(dir, "", 0, 61);
}

// The same on a small file system that fills up while the first period is
// packed (needs the right to mount a tmpfs).
TEST(FileLogger, FullDiskDuringPackingLosesNoPeriod) {
  VX_SKIP_UNLESS_ROOT();
  temp_dir_t dir;
  const std::string mnt = dir.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  std::string out, err;
  if (vx_test::run_program({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt}, out, err) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct unmount_t {
    std::string at;
    ~unmount_t() {
      std::string out, err;
      vx_test::run_program({"/usr/bin/umount", at}, out, err);
    }
  } unmount{mnt};
  const std::string path = mnt + "/agent.log";
  const std::string filler = mnt + "/filler";
  test_clock_t clock;
  {
    file_logger_t log;
    log.set_clock(clock.fn());
    ASSERT_TRUE(log.set_rotation(path.c_str(), "4z,2k"));
    log_lines(log, 0, 20);
    {  // fill what is left, so that the packing of the period fails
      int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      while (::write(fd, block.data(), 1) > 0) {
      }
      ::close(fd);
    }
    log_lines(log, 20, 28);  // this line rotates; packing finds no room
    log.join_packing();
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    clock.advance_seconds(61);
    log_lines(log, 28, 90);
  }
  // Lines written while the disk was full may be gone; those of the first
  // period, written before, must all survive.
  std::string all;
  for (const char* name : {"agent.log", "agent.1.log", "agent.1.log.dz", "agent.2.log.dz", "agent.3.log.dz"}) {
    const std::string p = mnt + "/" + name;
    if (::access(p.c_str(), F_OK) != 0) continue;
    all += std::string(name).find(".dz") != std::string::npos ? gunzip(p) : read_file(p);
  }
  for (int i = 0; i < 20; ++i) EXPECT_NE(all.find(line_of(i)), std::string::npos) << i;
  for (int i = 60; i < 90; ++i) EXPECT_NE(all.find(line_of(i)), std::string::npos) << i;
}

// A link or a FIFO planted as the log file is not followed, truncated or
// waited on.
TEST(FileLogger, PlantedLinkOrFifoIsNotOpened) {
  temp_dir_t dir, victim;
  const std::string path = dir.file("agent.log");
  const std::string precious = victim.file("precious");
  vx_test::write_file(precious, "keep\n");
  ASSERT_EQ(::symlink(precious.c_str(), path.c_str()), 0);
  {
    file_logger_t log;
    EXPECT_FALSE(log.set_rotation(path.c_str(), "1,1k"));
    log.info("not here");
  }
  EXPECT_EQ("keep\n", read_file(precious));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  file_logger_t log;
  EXPECT_FALSE(log.set_rotation(path.c_str(), "1,1k"));
  log.info("not here either");
}

}  // namespace file_logger_test
