#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "ipc/vx_log.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_line_cases.h"

using vexil::base::GetIpcLog;
using vexil::base::LogClass;
using vexil::base::VxNDC;

namespace log_test {

using vx_test::read_file;

std::string simple(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out;
  LogClass::FormatSimple(fmt, ap, out);
  va_end(ap);
  return out;
}

// Puts every channel back on syslog after a test moved them to a file.
struct BackToSyslog {
  ~BackToSyslog() { LogClass("x").Init("", LogClass::kDebug, 16, false); }
};


TEST(LogClass, LevelsAndWords) {
  LogClass log("t");
  EXPECT_EQ(LogClass::kDebug, log.GetLevel());
  EXPECT_EQ(16, log.GetFacility());
  EXPECT_TRUE(log.IsFatal() && log.IsError() && log.IsWarn() && log.IsInfo() && log.IsDebug());
  log.Configure("", "quiet", "Mail", false, false, "%-5p %x - %m%n");
  EXPECT_FALSE(log.IsFatal() || log.IsError() || log.IsWarn() || log.IsInfo() || log.IsDebug());
  for (const char* w : {"Alert", "ALERT", "alert"}) {
    log.Configure("syslog", w, "daemon", false, false, "");
    EXPECT_EQ(3, log.GetLevel());
    EXPECT_TRUE(log.IsWarn());
    EXPECT_FALSE(log.IsInfo());
  }
  EXPECT_EQ(24, log.GetFacility());
  const struct {
    const char* word;
    int level;
  } levels[] = {{"info", 4}, {"Debug", 5}, {"error", 2}, {"QUIET", 0}};
  for (const auto& c : levels) EXPECT_EQ(c.level, LogClass::ParseLevel(c.word)) << c.word;
  for (const char* bad : {"warn", "fatal", ""}) {
    try {
      LogClass::ParseLevel(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string("Error in level value ") + bad + ". Use Quiet | Error | Alert | Info | Debug", e.what());
    }
  }
  const struct {
    const char* word;
    int facility;
  } facilities[] = {{"daemon", 24}, {"MAIL", 16}, {"Local0", 128}, {"local7", 184}, {"Local3", 152}};
  for (const auto& c : facilities) EXPECT_EQ(c.facility, LogClass::ParseFacility(c.word)) << c.word;
}

TEST(LogClass, BadFacilityChangesNothing) {
  BackToSyslog restore;
  vx_test::temp_dir_t dir;
  LogClass log("t");
  log.SetLevel(4);
  try {
    log.Configure(dir.file("f.log"), "debug", "user", true, false, "");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Error in SyslogFacility value user. Use Daemon | Mail | Local0-7\n", e.what());
  }
  EXPECT_EQ(4, log.GetLevel());
  EXPECT_FALSE(log.GetStderr());
  EXPECT_FALSE(boost::filesystem::exists(dir.file("f.log")));
}

TEST(LogClass, SharedFileDestination) {
  BackToSyslog restore;
  vx_test::temp_dir_t dir;
  LogClass a("alpha");
  LogClass b("beta");
  a.Configure(dir.file("one.log"), "info", "Daemon", false, false, "");
  a.Write(2, "first");
  b.Write(4, "from b");
  b.Configure(dir.file("two.log"), "debug", "Mail", false, false, "");
  a.Write(3, "second");
  const std::string one = read_file(dir.file("one.log"));
  const std::string two = read_file(dir.file("two.log"));
  char tid[40];
  std::snprintf(tid, sizeof(tid), "%p", reinterpret_cast<void*>(pthread_self()));
  // ctime text (24 characters), one blank, "[thread] ", name, tag, text, one newline.
  const std::string first_line = one.substr(0, one.find('\n') + 1);
  ASSERT_GT(first_line.size(), 25u);
  EXPECT_EQ(':', first_line[13]);
  EXPECT_EQ(' ', first_line[24]);
  EXPECT_EQ("[" + std::string(tid) + "] alpha ERROR first\n", first_line.substr(25)) << one;
  EXPECT_NE(std::string::npos, one.find("] beta INFO from b\n"));
  EXPECT_EQ(std::string::npos, one.find("second"));
  EXPECT_NE(std::string::npos, two.find("] alpha WARN second\n"));
  EXPECT_EQ(2, std::count(one.begin(), one.end(), '\n'));

  // Appending, not truncating.
  a.Configure(dir.file("one.log"), "info", "Daemon", false, false, "");
  a.Write(4, "third");
  EXPECT_NE(std::string::npos, read_file(dir.file("one.log")).find("alpha ERROR first"));

  // A file that cannot be opened: level already taken, destination kept.
  try {
    a.Init(dir.file("no/such/dir.log"), 2, 24, true);
    FAIL();
  } catch (const std::domain_error& e) {
    EXPECT_EQ("error in open log file " + dir.file("no/such/dir.log") + " for writing: " + std::strerror(ENOENT),
              e.what());
  }
  EXPECT_EQ(2, a.GetLevel());
  EXPECT_FALSE(a.GetStderr());
  a.Write(2, "still here");
  EXPECT_NE(std::string::npos, read_file(dir.file("one.log")).find("still here"));

  // "syslog" and the empty path leave the file.
  a.Init("syslog", 5, 16, false);
  a.Write(2, "to syslog");
  EXPECT_EQ(std::string::npos, read_file(dir.file("one.log")).find("to syslog"));
}

// The channel follows the file's name as the agent's file logger does: it
// looks at most once a second (and at once after a failed write); lines it
// could not write while the name led nowhere are counted, and said once the
// file is back.
TEST(LogClass, FollowsTheFileWhenItIsRotatedAway) {
  BackToSyslog restore;
  std::int64_t now_ms = 1000000;
  vexil::base::SetLogFileClock([&now_ms] { return now_ms; });
  struct clock_back_t {
    ~clock_back_t() { vexil::base::SetLogFileClock(nullptr); }
  } clock_back;
  vx_test::temp_dir_t dir;
  const std::string path = dir.file("agent.log");
  LogClass log("rot");
  log.Configure(path, "info", "Daemon", false, false, "");
  log.Write(2, "before");
  // Rotation by rename: the renamed file takes the lines of the second the
  // name was last looked at, then the name gets a new file.
  ASSERT_EQ(0, ::rename(path.c_str(), dir.file("agent.1.log").c_str()));
  log.Write(2, "same second");
  now_ms += 1000;
  log.Write(2, "after rename");
  EXPECT_NE(std::string::npos, read_file(dir.file("agent.1.log")).find("rot ERROR same second\n"));
  EXPECT_NE(std::string::npos, read_file(path).find("rot ERROR after rename\n"));

  // Removed, and the name held by a link for a while: nothing is written
  // through the link, the lines are counted, and the first line once the
  // name is free again says how many.
  ASSERT_EQ(0, ::unlink(dir.file("agent.1.log").c_str()));
  ASSERT_EQ(0, ::unlink(path.c_str()));
  ASSERT_EQ(0, ::symlink(dir.file("elsewhere").c_str(), path.c_str()));
  log.Write(2, "into the removed file");  // the same second: not looked at
  now_ms += 1000;
  for (int i = 0; i < 2; ++i) {
    log.Write(2, "lost");
    now_ms += 400;
  }
  ASSERT_EQ(0, ::unlink(path.c_str()));
  log.Write(2, "still lost");  // 800 ms after the last look
  now_ms += 200;
  log.Write(2, "back");
  EXPECT_FALSE(boost::filesystem::exists(dir.file("elsewhere")));
  const std::string text = read_file(path);
  EXPECT_EQ(std::string::npos, text.find("lost")) << text;
  const std::size_t note = text.find("rot WARN 3 lines could not be written to the log file\n");
  EXPECT_NE(std::string::npos, note) << text;
  EXPECT_LT(note, text.find("rot ERROR back\n")) << text;
  EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
}

TEST(LogClass, ContextAndPrintf) {
  BackToSyslog restore;
  vx_test::temp_dir_t dir;
  LogClass log("ctx");
  log.Init(dir.file("c.log"), 5, 16, false);
  {
    VxNDC outer("outer");
    VxNDC inner("inner");
    EXPECT_EQ(2u, VxNDC::GetDepth());
    log.Write(4, "with context");
  }
  EXPECT_TRUE(VxNDC::IsEmpty());
  VxNDC::Pop();  // nothing to pop: harmless
  EXPECT_EQ(0u, VxNDC::GetDepth());
  const std::string big(3000, 'x');  // past Printf's first buffer, within a line
  log.Printf(2, "%s|%d", big.c_str(), 42);
  log.SetLevel(1);
  log.Printf(2, "filtered %d", 1);
  const std::string text = read_file(dir.file("c.log"));
  EXPECT_NE(std::string::npos, text.find("ctx INFO inner with context\n"));
  EXPECT_NE(std::string::npos, text.find("ctx ERROR " + big + "|42\n"));
  EXPECT_EQ(std::string::npos, text.find("filtered"));
}

TEST(LogClass, SysErrorAndFormatSimple) {
  BackToSyslog restore;
  vx_test::temp_dir_t dir;
  LogClass log("sys");
  log.Init(dir.file("s.log"), 5, 16, false);
  errno = EACCES;
  log.SysError("open %s (%u/%i) %d%%", "f", 7u, -3);
  errno = ENOENT;
  LogClass::SysError(&log, "ptr form");
  const std::string text = read_file(dir.file("s.log"));
  EXPECT_NE(std::string::npos, text.find(std::string("sys ERROR open f (7/-3) d%: ") + std::strerror(EACCES)));
  EXPECT_NE(std::string::npos, text.find(std::string("sys ERROR ptr form: ") + std::strerror(ENOENT)));
  EXPECT_EQ("d", simple("%d"));
  EXPECT_EQ("%", simple("%%"));
  EXPECT_EQ("a", simple("a%"));  // a lone '%' at the end is dropped
  EXPECT_EQ("1|-1|s", simple("%u|%i|%s", 1u, -1, "s"));
}

TEST(LogClass, InheritAndPriorities) {
  LogClass parent("ipc");
  parent.Init("", 3, 24, false);
  LogClass child("pool");
  child.Inherit(parent);
  EXPECT_EQ("ipc.pool", child.GetName());
  EXPECT_EQ(3, child.GetLevel());
  EXPECT_EQ(24, child.GetFacility());
  child.Inherit(parent, "debug");
  EXPECT_EQ("ipc.pool", child.GetName());
  EXPECT_EQ(5, child.GetLevel());
  LogClass unnamed("");
  unnamed.Inherit(parent);
  EXPECT_EQ("ipc", unnamed.GetName());
  const int prio[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 4}, {7, 5}, {9, 4}};
  for (const auto& p : prio) EXPECT_EQ(p[1], LogClass::LevelFromPriority(p[0])) << p[0];
}

TEST(LogClass, IpcChannelDefaults) {
  LogClass& log = GetIpcLog();
  EXPECT_EQ(&log, &GetIpcLog());
  EXPECT_EQ("ipc", log.GetName());
}

// Whatever a caller's text holds, the channel writes it as one line, to the
// file, to syslog and to standard error alike; its context too.
TEST(LogClass, EveryWriteIsOneLine) {
  struct sink_t : vexil::base::VxSyslogSink {
    void Send(int, const std::string& text) override { records.push_back(text); }
    std::vector<std::string> records;
  } sink;
  BackToSyslog restore;
  vexil::base::SetSyslogSink(&sink);
  vx_test::temp_dir_t dir;
  const std::vector<vx_test::log_line_case_t> cases = vx_test::log_line_cases();
  LogClass log("one");
  log.Init(dir.file("one.log"), LogClass::kDebug, 16, true);
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) log.Write(LogClass::kInfo, c.message);
  log.Printf(LogClass::kInfo, "printf %s", "a\nb\x1b");
  {
    VxNDC context("peer\r\nforged");
    log.Write(LogClass::kWarn, "in context");
  }
  log.Init("syslog", LogClass::kDebug, 16, false);
  for (const auto& c : cases) log.Write(LogClass::kInfo, c.message);
  vexil::base::SetSyslogSink(nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string text = read_file(dir.file("one.log"));
  for (const std::string* out : {&text, &err}) {
    std::vector<std::string> lines;
    std::string::size_type begin = 0;
    for (std::string::size_type end; (end = out->find('\n', begin)) != std::string::npos; begin = end + 1)
      lines.push_back(out->substr(begin, end - begin));
    ASSERT_EQ(cases.size() + 2, lines.size()) << *out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string tail = "] one INFO " + cases[i].written;
      EXPECT_EQ(tail, lines[i].substr(lines[i].size() - std::min(lines[i].size(), tail.size()))) << lines[i];
    }
    EXPECT_NE(std::string::npos, lines[cases.size()].find("] one INFO printf a%0Ab%1B")) << lines[cases.size()];
    EXPECT_NE(std::string::npos, lines[cases.size() + 1].find("] one WARN peer%0D%0Aforged in context"))
        << lines[cases.size() + 1];
  }
  ASSERT_EQ(cases.size(), sink.records.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string tail = "] one INFO " + cases[i].written;
    const std::string& r = sink.records[i];
    EXPECT_EQ(tail, r.substr(r.size() - std::min(r.size(), tail.size()))) << r;
  }
}

// Standard error is a socket pair of whose packets each is one write().
class StderrPackets {
 public:
  StderrPackets() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_fds) != 0) std::abort();
    std::fflush(stderr);
    m_saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(m_fds[1], STDERR_FILENO);
  }
  ~StderrPackets() { Restore(); ::close(m_fds[0]); }
  void Restore() {
    if (m_saved == -1) return;
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    ::close(m_fds[1]);
    m_saved = -1;
  }
  std::vector<std::string> Packets() {
    Restore();
    std::vector<std::string> out;
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::recv(m_fds[0], buf.data(), buf.size(), MSG_TRUNC)) > 0)
      out.emplace_back(buf.data(), std::min(static_cast<std::size_t>(n), buf.size()));
    return out;
  }

 private:
  int m_fds[2];
  int m_saved = -1;
};

// Whatever the length of a text, the channel writes it as one line within
// the bound of every log line, in one write() to the file and to standard
// error and as one syslog record, cut with the count of bytes left out.
TEST(LogClass, EveryWriteIsBoundedAndWhole) {
  struct sink_t : vexil::base::VxSyslogSink {
    void Send(int, const std::string& text) override { records.push_back(text); }
    std::vector<std::string> records;
  } sink;
  BackToSyslog restore;
  vexil::base::SetSyslogSink(&sink);
  vx_test::temp_dir_t dir;
  const std::vector<vx_test::log_bound_case_t> cases = vx_test::log_bound_cases();
  LogClass log("bound");
  std::vector<std::string> packets;
  {
    StderrPackets err;
    log.Init(dir.file("bound.log"), LogClass::kDebug, 16, true);
    for (const auto& c : cases) log.Write(LogClass::kInfo, c.message);
    log.Init("syslog", LogClass::kDebug, 16, false);
    for (const auto& c : cases) log.Write(LogClass::kInfo, c.message);
    packets = err.Packets();
  }
  vexil::base::SetSyslogSink(nullptr);

  const std::string text = read_file(dir.file("bound.log"));
  std::vector<std::string> lines;
  std::string::size_type begin = 0;
  for (std::string::size_type end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end - begin));
  EXPECT_EQ(text.size(), begin);
  ASSERT_EQ(cases.size(), lines.size());
  ASSERT_EQ(cases.size(), packets.size());
  ASSERT_EQ(cases.size(), sink.records.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(std::string::npos, lines[i].find("] bound INFO ")) << lines[i].substr(0, 80);
    EXPECT_TRUE(vx_test::shows_bounded(lines[i], cases[i].message)) << "file";
    ASSERT_FALSE(packets[i].empty());
    EXPECT_EQ('\n', packets[i].back());
    EXPECT_TRUE(vx_test::shows_bounded(packets[i].substr(0, packets[i].size() - 1), cases[i].message)) << "stderr";
    EXPECT_TRUE(vx_test::shows_bounded(sink.records[i], cases[i].message)) << "syslog";
  }
}

// A channel name or a context of any length keeps every line within the
// bound: the finished line of each destination is bounded once.
TEST(LogClass, LongNamesAndContextsKeepTheBound) {
  struct sink_t : vexil::base::VxSyslogSink {
    void Send(int, const std::string& text) override { records.push_back(text); }
    std::vector<std::string> records;
  } sink;
  BackToSyslog restore;
  vexil::base::SetSyslogSink(&sink);
  vx_test::temp_dir_t dir;
  const std::string path = dir.file("long.log");
  struct row_t {
    std::size_t name;
    std::size_t context;
  };
  const row_t rows[] = {{4070, 0}, {4100, 0}, {20, 4050}, {4100, 4100}, {3000, 3000}};
  for (bool to_file : {true, false}) {
    for (const row_t& r : rows) {
      LogClass log(std::string(r.name, 'c'));
      log.Init(to_file ? path : "syslog", LogClass::kDebug, 16, false);
      std::unique_ptr<VxNDC> context;
      if (r.context) context.reset(new VxNDC(std::string(r.context, 'x')));
      log.Write(LogClass::kInfo, "message");
    }
  }
  vexil::base::SetSyslogSink(nullptr);
  const std::string text = read_file(path);
  std::size_t lines = 0;
  for (std::string::size_type begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    ++lines;
    EXPECT_LE(end + 1 - begin, platform::log_line_limit) << lines;
    EXPECT_NE(std::string::npos, text.substr(begin, end - begin).find(" bytes more)")) << lines;
  }
  EXPECT_EQ(sizeof rows / sizeof rows[0], lines);
  ASSERT_EQ(sizeof rows / sizeof rows[0], sink.records.size());
  for (const std::string& record : sink.records) EXPECT_LE(record.size(), platform::log_text_limit);
}

// The channel writes the log file by a descriptor of its own, opened for
// appending, and never through a link or into anything but a regular file.
TEST(LogClass, OpensOnlyARegularFileForAppending) {
  BackToSyslog restore;
  vx_test::temp_dir_t dir;
  LogClass log("open");
  ASSERT_EQ(0, ::symlink(dir.file("target.log").c_str(), dir.file("link.log").c_str()));
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo.log").c_str(), 0600));
  for (const char* name : {"link.log", "fifo.log"}) {
    EXPECT_THROW(log.Init(dir.file(name), LogClass::kDebug, 16, false), std::domain_error) << name;
  }
  EXPECT_FALSE(boost::filesystem::exists(dir.file("target.log")));
  {
    std::FILE* f = std::fopen(dir.file("a.log").c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("kept\n", f);
    std::fclose(f);
  }
  log.Init(dir.file("a.log"), LogClass::kDebug, 16, false);
  log.Write(LogClass::kInfo, "appended");
  const std::string text = read_file(dir.file("a.log"));
  EXPECT_EQ(0u, text.find("kept\n"));
  EXPECT_NE(std::string::npos, text.find("open INFO appended\n"));
}

}  // namespace log_test
