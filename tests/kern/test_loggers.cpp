/*
 * Runs the descriptor, file, chain and syslog loggers and compares what comes out at the far end
 * with what was logged. Descriptor output is caught by a pipe or a packet socket, file output is
 * read back from disk, and syslog records go to a sink in memory. Both descriptor readers close
 * their write side before handing over results, so logging has to be finished by then. parse()
 * then separates the header from the message. Chain tests also replace the process-wide root
 * logger and follow which logger is deleted by whom.
 */
#include "kern/loggers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kern/exceptions.h"
#include "kern/file_logger.h"
#include "kern/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_line_cases.h"

namespace loggers_test {

// Group 1 is the three-character tag and group 2 the thread name. The final blanks take in the
// name's padding as well, so blanks at the start of a message would be lost with them.
const char* const header_re = R"(\d{8}\.\d{6}\.\d{2} (...) \[ *\d+\] (\S+) +)";

// A pipe whose read side is drained by a thread, so writers never block.
class pipe_reader_t {
 public:
  pipe_reader_t() {
    if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    // Until lines() has joined this thread, only the thread touches data_, so there is no lock.
    // read() returns 0 once the last write descriptor is closed, and that ends the loop.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) data_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~pipe_reader_t() {
    // Closing comes before joining: with the write side open, read() would go on waiting and
    // join() would never return.
    close_write();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int write_fd() const { return fds_[1]; }
  void close_write() {
    if (fds_[1] != -1) ::close(fds_[1]);
    // -1 marks the descriptor as closed, so the destructor cannot close it again after lines()
    // has, when the number may already belong to another file.
    fds_[1] = -1;
  }
  // All lines, after the write side is closed.
  std::vector<std::string> lines() {
    close_write();
    // The join makes data_ complete and readable here. A second call finds nothing to join and
    // splits the same data again.
    if (reader_.joinable()) reader_.join();
    std::vector<std::string> out;
    std::istringstream in(data_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string data_;
};

// Splits a line into tag, thread name and message.
struct parsed_t {
  // Stays false when the line has no header; the strings are then empty, message included.
  bool ok = false;
  std::string tag, thread, message, header;
};
// For "20260102.120059.99 inf [   42] main   hello" the tag is "inf", the thread "main" and the
// message "hello". The message is whatever follows the match.
parsed_t parse(const std::string& line) {
  parsed_t p;
  std::smatch m;
  static const std::regex re(std::string("^") + header_re);
  if (!std::regex_search(line, m, re)) return p;
  p.ok = true;
  p.tag = m[1];
  p.thread = m[2];
  p.header = m[0];
  p.message = line.substr(static_cast<std::size_t>(m[0].length()));
  return p;
}

// Counts its own destruction in an int owned by the test, which therefore has to outlive the
// logger. This shows whether a chain deleted it, and how often.
class counting_logger_t : public if_logger_t {
 public:
  explicit counting_logger_t(int* deaths) : deaths_(deaths) {}
  ~counting_logger_t() override { ++*deaths_; }
  std::size_t write(const char* text) override {
    texts.push_back(text);
    return 0;
  }
  std::vector<std::string> texts;

 private:
  int* deaths_;
};

class recording_listener_t : public if_log_listener_t {
 public:
  void on_log(if_logger_t*, int level, const std::string& text) override {
    seen.push_back(std::to_string(level) + ":" + text);
  }
  std::vector<std::string> seen;
};


// Returns the text of the BUG exception that f raises, or a fixed text if f returns normally, so a
// missing exception shows up as a failed comparison. Exceptions of other types pass through.
std::string bug_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const BUG_exception_shell_t& e) {
    return e.what();
  }
  return "no exception";
}


TEST(FdLogger, RepeatSuppression) {
  pipe_reader_t pipe;
  {
    // The inner scope ends the logger before the pipe is read, because the count for a repeat
    // still pending is written on destruction.
    fd_logger_t log(pipe.write_fd());
    // The first "A" goes out at once and the next two are held back. "B" then forces out the
    // summary, whose count of 3 includes the first one.
    log.info("A");
    log.info("A");
    log.warning("A");  // another level, same message: still a repeat
    log.info("B");
    log.info("C");
    log.info("B");     // not consecutive: written again
    log.info("D");
    log.info("D");     // pending at destruction
  }
  std::vector<std::string> lines = pipe.lines();
  std::vector<std::string> messages;
  std::vector<std::string> tags;
  for (const std::string& l : lines) {
    parsed_t p = parse(l);
    ASSERT_TRUE(p.ok) << l;
    messages.push_back(p.message);
    tags.push_back(p.tag);
  }
  std::vector<std::string> expected = {"A",
                                       "[Logger] Last message repeated 3 times",
                                       "B",
                                       "C",
                                       "B",
                                       "D",
                                       "[Logger] Last message repeated 2 times"};
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(tags[1], "wrn");  // header of the last occurrence
  EXPECT_EQ(tags[0], "inf");
}

TEST(FdLogger, ThreadsLogWithTheirNames) {
  pipe_reader_t pipe;
  fd_logger_t log(pipe.write_fd());
  // No two messages are equal, since they differ in name or number, so repeat suppression cannot
  // fold any of them and the counts must be exactly 200.
  const int per_thread = 200;
  std::vector<thread_t*> threads;
  for (const char* name : {"alpha", "beta", "gamma-long"}) {
    std::string n = name;
    // The lambda refers to log on the test's stack, so the threads have to be joined before log
    // goes out of scope.
    threads.push_back(new thread_t(name, thread_t::scope_system, [&log, n] {
      for (int i = 0; i < per_thread; ++i) log.info("%s line %d", n.c_str(), i);
    }));
  }
  // All threads are started before the first is joined, so that their writes can overlap.
  for (thread_t* t : threads) t->start();
  for (thread_t* t : threads) {
    EXPECT_TRUE(t->join());
    delete t;
  }
  log.info("done");
  std::map<std::string, int> counts;
  for (const std::string& l : pipe.lines()) {
    parsed_t p = parse(l);
    ASSERT_TRUE(p.ok) << l;
    if (p.message == "done") continue;
    // The message names the thread that logged it, and so must the header.
    EXPECT_EQ(p.message.substr(0, p.thread.size() + 1), p.thread + " ") << l;
    ++counts[p.thread];
  }
  EXPECT_EQ(counts["alpha"], per_thread);
  EXPECT_EQ(counts["beta"], per_thread);
  EXPECT_EQ(counts["gamma-long"], per_thread);
}

TEST(FdLogger, LargeTextIsCutToOneBoundedLine) {
  char path[] = "/tmp/fdlogXXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string big(2 * fd_logger_t::max_chunk + 5, 'x');
  fd_logger_t log(fd);
  // The return value is the number of bytes that reached the descriptor after cutting, not the
  // length of the input; the file size must agree with it.
  const std::size_t written = log.write((big + "\n").c_str());
  EXPECT_LE(written, platform::log_line_limit);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(written));
  EXPECT_EQ(log.write(""), 0u);

  // Three bytes are read into four zeroed ones, so the text stays terminated.
  char head[4] = {0};
  EXPECT_EQ(log.read_at(head, 0, 3), 3);
  EXPECT_STREQ(head, "xxx");
  // A null buffer reads nothing and returns 0.
  EXPECT_EQ(log.read_at(nullptr, 0, 3), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(written));  // back at the end
  std::string line(written, '\0');
  // pread() leaves the file position alone, so this check does not depend on where the logger left
  // it.
  ASSERT_EQ(static_cast<ssize_t>(written), pread(fd, &line[0], written, 0));
  ASSERT_EQ('\n', line.back());
  line.pop_back();
  EXPECT_TRUE(vx_test::shows_bounded(line, big));
  ::close(fd);
  unlink(path);

  // With descriptor -1, writing and reading both return 0.
  fd_logger_t closed(-1);
  EXPECT_EQ(closed.write("text"), 0u);
  EXPECT_EQ(closed.read_at(head, 0, 3), 0);
}

TEST(FdLogger, WriteFailureReportedOncePerRun) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // A descriptor number far above the ones in use, closed: EBADF.
  int fd = fcntl(p[1], F_DUPFD_CLOEXEC, 500);
  ASSERT_GE(fd, 500);
  ::close(fd);
  ::close(p[1]);
  fd_logger_t log(fd);
  recording_listener_t listener;
  log.add_listener(&listener);
  // Both writes fail, but they belong to one run of failures, so the listener hears only of the
  // first, at level 0 and with the system's error text.
  log.write("one\n");
  log.write("two\n");
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(listener.seen[0].substr(0, 2), "0:");
  EXPECT_NE(listener.seen[0].find("Bad file descriptor"), std::string::npos);

  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Puts /dev/null under the same descriptor number, so the unchanged logger can write again. That
  // success ends the run, and the next failure is reported anew.
  ASSERT_EQ(dup3(devnull, fd, O_CLOEXEC), fd);
  EXPECT_EQ(log.write("ok\n"), 3u);
  ::close(fd);
  ::close(devnull);
  ::close(p[0]);
  log.write("three\n");
  EXPECT_EQ(listener.seen.size(), 2u);
}

TEST(ChainLogger, OwnershipLevelsAndWrite) {
  int deaths = 0;
  {
    // The same logger passed twice is kept only as the first. Holding it in both places would
    // delete it twice, since a chain deletes its loggers when it is destroyed.
    counting_logger_t* x = new counting_logger_t(&deaths);
    chain_logger_t chain(x, x);
    EXPECT_EQ(chain.second(), nullptr);
  }
  EXPECT_EQ(deaths, 1);

  counting_logger_t* a = new counting_logger_t(&deaths);
  counting_logger_t* b = new counting_logger_t(&deaths);
  a->set_level(2);
  b->set_level(9);
  chain_logger_t chain(a, b);
  // A level is enabled if either logger takes it: 9 passes through b, and 10 is above both
  // thresholds.
  EXPECT_TRUE(chain.is_enabled(9));
  EXPECT_FALSE(chain.is_enabled(10));
  chain.info("to both %d", 1);
  EXPECT_TRUE(a->texts.empty());  // a's own threshold applies
  ASSERT_EQ(b->texts.size(), 1u);
  EXPECT_NE(b->texts[0].find("to both 1"), std::string::npos);
  // Setting the level of a chain overwrites the thresholds of both loggers, which differed until
  // now.
  chain.set_level(5);
  EXPECT_EQ(a->get_level(), 5);
  EXPECT_EQ(b->get_level(), 5);

  recording_listener_t l;
  // Listeners are handed on to both loggers. This one is declared after the chain and so is
  // destroyed first, which is why it has to be removed again.
  chain.add_listener(&l);
  EXPECT_EQ(a->listener_count(), 1u);
  EXPECT_EQ(b->listener_count(), 1u);
  chain.remove_listener(&l);
  EXPECT_EQ(a->listener_count(), 0u);

  // A chain has no output of its own, so a direct write() is an error.
  EXPECT_EQ(bug_text([&] { chain.write("x"); }), "chain_logger_t::write( const char* ) called");
}

TEST(ChainLogger, RootOperations) {
  std::string info;
  {
    vx_test::root_logger_guard_t g(nullptr);
    chain_logger_t::collect_info(info);
    EXPECT_EQ(info, "zero logger");
    // 8 is not the address of an object; the call has to stop at the null root before it uses the
    // pointer.
    EXPECT_EQ(bug_text([] { chain_logger_t::remove(reinterpret_cast<if_logger_t*>(8)); }),
              "zero logger");
  }
  fd_logger_t* err = new fd_logger_t(2);
  vx_test::root_logger_guard_t g(err);
  info.clear();
  chain_logger_t::collect_info(info);
  EXPECT_EQ(info, "root is not chain: fd_logger_t");
  EXPECT_EQ(bug_text([&] { chain_logger_t::remove(err); }), "bad root: fd_logger_t");

  int deaths = 0;
  counting_logger_t* a = new counting_logger_t(&deaths);
  // add() makes a new chain the root, with the added logger first and the old root second, so the
  // latest addition is at the front.
  chain_logger_t::add(a);  // chain(a, err)
  fd_logger_t* other = new fd_logger_t(-1);
  chain_logger_t::add(other);  // chain(other, chain(a, err))
  info.clear();
  chain_logger_t::collect_info(info);
  EXPECT_EQ(info,
            "chain_logger_t( fd_logger_t, chain_logger_t ); "
            "chain_logger_t( loggers_test::counting_logger_t, fd_logger_t )");
  // The stderr logger sits in the inner chain, so the answer has to come from looking through the
  // nested links and not just the root.
  EXPECT_TRUE(dynamic_cast<chain_logger_t*>(if_logger_t::Log)->has_stderr_again());

  int dummy = 0;
  counting_logger_t stranger(&dummy);
  EXPECT_EQ(bug_text([&] { chain_logger_t::remove(&stranger); }), "bad chain: fd_logger_t");

  // remove() takes the logger out of its link without deleting it: the death count stays 0 and the
  // caller has to delete it.
  chain_logger_t::remove(a);  // inner link: chain(other, err)
  EXPECT_EQ(deaths, 0);
  delete a;
  chain_logger_t::remove(other);  // root link: err becomes the root
  EXPECT_EQ(if_logger_t::Log, err);
  delete other;
  delete err;

  // A chain with nothing behind its first logger: searching for a stranger runs out of links, and
  // removing the only logger would leave no root.
  chain_logger_t* lone = new chain_logger_t(new fd_logger_t(-1), nullptr);
  if_logger_t* first = lone->first();
  {
    vx_test::root_logger_guard_t g2(lone);
    EXPECT_EQ(bug_text([&] { chain_logger_t::remove(&stranger); }), "zero chain");
    EXPECT_EQ(bug_text([&] { chain_logger_t::remove(first); }), "zero new root");
    EXPECT_FALSE(lone->has_stderr_again());
  }
  delete lone;
}

// Takes the place of the system log and keeps each record as "priority text". It has to outlive
// the logger, which calls close() on it when destroyed.
class capture_sink_t : public if_syslog_sink_t {
 public:
  void open(const char* ident, int options, int facility) override {
    opened = std::string(ident) + "/" + std::to_string(options) + "/" + std::to_string(facility);
  }
  void send(int priority, const char* text) override {
    records.push_back(std::to_string(priority) + " " + text);
  }
  void close() override { closed = true; }
  std::string opened;
  std::vector<std::string> records;
  bool closed = false;
};

TEST(SyslogLogger, RecordsAndPriorities) {
  capture_sink_t sink;
  {
    syslog_logger_t log(syslog_facility_by_name("local3"), &sink);
    // local3 is facility 19, and 19 * 8 = 152.
    EXPECT_EQ(sink.opened, "vxlcsd/" + std::to_string(LOG_PID | LOG_CONS) + "/152");
    log.set_level(12);
    log.debug3("deep %d", 3);
    log.crit("fatal");
    log.error("bad");
    log.set_level(4);
    log.trace("dropped");
    // Records are meant to come from the level members. A direct write() sends a complaint at
    // LOG_ERR, then the text at LOG_DEBUG without thread name or tag, and returns 0.
    EXPECT_EQ(log.write("raw"), 0u);
  }
  EXPECT_TRUE(sink.closed);
  std::vector<std::string> expected = {
      std::to_string(LOG_DEBUG | 152) + " noname; db3; deep 3",
      std::to_string(LOG_EMERG | 152) + " noname; FTL; fatal",
      std::to_string(LOG_ERR | 152) + " noname; ERR; bad",
      std::to_string(LOG_ERR | 152) + " misuse syslog!",
      std::to_string(LOG_DEBUG | 152) + " raw"};
  EXPECT_EQ(sink.records, expected);

  // Syslog has nothing below debug, so 5 and 12 both end up there, and so does the negative level
  // -3.
  int table[][2] = {{0, LOG_EMERG}, {1, LOG_ERR},    {2, LOG_WARNING}, {3, LOG_NOTICE},
                    {4, LOG_INFO},  {5, LOG_DEBUG},  {12, LOG_DEBUG},  {-3, LOG_DEBUG}};
  for (auto& row : table) EXPECT_EQ(syslog_logger_t::syslog_priority(row[0]), row[1]) << row[0];
}

// Whatever a message holds, each logger writes it as one line: the
// descriptor and file loggers, the syslog record and a line formatted for
// another writer; a finished text written past the formats too.
TEST(Loggers, EveryMessageIsOneLine) {
  const std::vector<vx_test::log_line_case_t> cases = vx_test::log_line_cases();
  // ASSERT_EQ returns only from this lambda, so after a wrong count the test carries on with the
  // next logger. It also keeps the loop from indexing past the end of messages.
  auto expect_lines = [&](const std::vector<std::string>& messages, const char* which) {
    ASSERT_EQ(cases.size(), messages.size()) << which;
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].written, messages[i]) << which << " " << i;
  };

  pipe_reader_t pipe;
  {
    fd_logger_t log(pipe.write_fd());
    // The message is passed through "%s", so percent signs in it are not taken as a format.
    for (const auto& c : cases) log.info("%s", c.message.c_str());
    // The result counts the escaped bytes. ESC and BEL each grow from one byte to three, so 19
    // bytes become 23; the final newline is kept as the end of the line.
    EXPECT_EQ(log.write("raw\x1b]0;title\x07 text\n"), std::strlen("raw%1B]0;title%07 text\n"));
    log.write("\n");  // an empty line stays one line
  }
  std::vector<std::string> lines = pipe.lines();
  ASSERT_EQ(cases.size() + 2, lines.size());
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < cases.size(); ++i) messages.push_back(parse(lines[i]).message);
  expect_lines(messages, "descriptor");
  EXPECT_EQ("raw%1B]0;title%07 text", lines[cases.size()]);
  EXPECT_EQ("", lines[cases.size() + 1]);

  vx_test::temp_dir_t dir;
  const std::string path = dir / "one.log";
  {
    file_logger_t log;
    // With "none" the output is expected at the given path itself, which is read back below once
    // the logger is gone.
    ASSERT_TRUE(log.set_rotation(path.c_str(), "none"));
    for (const auto& c : cases) log.info("%s", c.message.c_str());
  }
  messages.clear();
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    const std::string m = parse(l).message;
    // Lines that the logger writes about itself start with this nine-byte mark and are not among
    // the cases.
    if (m.compare(0, 9, "[Logger] ") != 0) messages.push_back(m);
  }
  expect_lines(messages, "file");

  capture_sink_t sink;
  {
    syslog_logger_t log(LOG_DAEMON, &sink);
    for (const auto& c : cases) log.info("%s", c.message.c_str());
    // The final newline is dropped, while the break inside the text is escaped, so the record
    // stays one line.
    log.write("misused\r\nwrite\n");
  }
  const std::string priority = std::to_string(LOG_INFO | LOG_DAEMON) + " noname; inf; ";
  messages.clear();
  // Stops at the number of cases because the misused write() has added records after them.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(0u, sink.records[i].compare(0, priority.size(), priority)) << sink.records[i];
    messages.push_back(sink.records[i].substr(priority.size()));
  }
  expect_lines(messages, "syslog");
  EXPECT_EQ(std::to_string(LOG_DEBUG | LOG_DAEMON) + " misused%0D%0Awrite", sink.records.back());

  messages.clear();
  vx_test::root_logger_guard_t g(nullptr);
  for (const auto& c : cases) {
    std::string line;
    format_log_line(line, LL_INFO, "%s", c.message.c_str());
    ASSERT_EQ('\n', line.back());
    messages.push_back(parse(line.substr(0, line.size() - 1)).message);
  }
  expect_lines(messages, "formatted");
  // A format of its own is held to one line as well.
  std::string line;
  // Breaks in the format itself are escaped too, but its final newline is not doubled: the line
  // still ends in just one.
  format_log_line(line, LL_INFO, "format\nwith %d\tbreaks\n", 2);
  EXPECT_EQ("format%0Awith 2%09breaks", parse(line.substr(0, line.size() - 1)).message);
}

// A socket pair whose every write() is one packet: what a logger wrote, one
// entry a call.
class packet_reader_t {
 public:
  packet_reader_t() {
    // SOCK_SEQPACKET keeps the boundaries between writes, which a pipe would lose. No thread
    // drains the socket, so everything written has to fit its buffer or the writer blocks.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
  }
  ~packet_reader_t() {
    close_write();
    ::close(fds_[0]);
  }
  int write_fd() const { return fds_[1]; }
  void close_write() {
    if (fds_[1] != -1) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Every packet, after the write side is closed.
  std::vector<std::string> packets() {
    // Without this close, recv() would wait for more once the queued packets were read.
    close_write();
    std::vector<std::string> out;
    std::vector<char> buf(1 << 20);
    ssize_t n;
    // MSG_TRUNC makes recv() return the real length of a packet even when it exceeds the buffer,
    // so the copied length is limited to the buffer size. An empty packet would end the loop just
    // like the end of input.
    while ((n = ::recv(fds_[0], buf.data(), buf.size(), MSG_TRUNC)) > 0)
      out.emplace_back(buf.data(), std::min(static_cast<std::size_t>(n), buf.size()));
    return out;
  }

 private:
  int fds_[2];
};

// Whatever the length of a message, each logger writes it as one line
// within the bound, in one write() (one packet) or one syslog record, cut
// with the count of bytes left out.
TEST(Loggers, EveryLineIsBoundedAndWrittenWhole) {
  const std::vector<vx_test::log_bound_case_t> cases = vx_test::log_bound_cases();

  packet_reader_t packets;
  {
    fd_logger_t log(packets.write_fd());
    for (const auto& c : cases) log.info("%s", c.message.c_str());
    // A finished text reaching the descriptor past the formats.
    log.write((cases.back().message + "\n").c_str());
  }
  const std::vector<std::string> written = packets.packets();
  // One packet per message plus one for the finished text. A line split over two writes would
  // raise the count.
  ASSERT_EQ(cases.size() + 1, written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    // The last packet is the finished text, which was made from the last case.
    const std::string& message = i < cases.size() ? cases[i].message : cases.back().message;
    SCOPED_TRACE(i < cases.size() ? "descriptor, " + cases[i].name : std::string("descriptor, finished text"));
    ASSERT_FALSE(written[i].empty());
    EXPECT_EQ('\n', written[i].back());
    const std::string line = written[i].substr(0, written[i].size() - 1);
    EXPECT_TRUE(vx_test::shows_bounded(line, message));
    // The finished text went past the formatter, so it has no header to parse.
    if (i < cases.size()) {
      EXPECT_TRUE(parse(line).ok) << line.substr(0, 80);
    }
  }

  vx_test::temp_dir_t dir;
  const std::string path = dir / "bound.log";
  {
    file_logger_t log;
    ASSERT_TRUE(log.set_rotation(path.c_str(), "none"));
    for (const auto& c : cases) log.info("%s", c.message.c_str());
  }
  std::vector<std::string> lines;
  {
    std::ifstream in(path, std::ios::binary);
    for (std::string l; std::getline(in, l);)
      if (parse(l).message.compare(0, 9, "[Logger] ") != 0) lines.push_back(l);
  }
  ASSERT_EQ(cases.size(), lines.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(parse(lines[i]).ok) << lines[i].substr(0, 80);
    EXPECT_TRUE(vx_test::shows_bounded(lines[i], cases[i].message)) << "file, " << cases[i].name;
  }

  capture_sink_t sink;
  {
    syslog_logger_t log(LOG_DAEMON, &sink);
    for (const auto& c : cases) log.info("%s", c.message.c_str());
  }
  ASSERT_EQ(cases.size(), sink.records.size());
  // Only the number is cut off here; the thread name and tag stay in the record and count toward
  // its length.
  const std::string priority = std::to_string(LOG_INFO | LOG_DAEMON) + " ";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string record = sink.records[i].substr(priority.size());
    EXPECT_TRUE(vx_test::shows_bounded(record, cases[i].message)) << "syslog, " << cases[i].name;
  }

  vx_test::root_logger_guard_t g(nullptr);
  for (const auto& c : cases) {
    std::string line;
    format_log_line(line, LL_INFO, "%s", c.message.c_str());
    ASSERT_EQ('\n', line.back());
    line.pop_back();
    EXPECT_TRUE(vx_test::shows_bounded(line, c.message)) << "formatted, " << c.name;
  }
}

// The cut never splits an escape or a UTF-8 sequence, and counts the bytes
// of the escaped text it left out (the table of every cut point is in
// tests/platform/test_log_line.cpp).
TEST(Loggers, CutKeepsEscapesAndCharactersWhole) {
  const std::size_t room = 100;
  struct row_t {
    std::string text;
    std::string expected;
  };
  // The cut note has its room reserved: a text of 101 bytes keeps 64 of 100, as 37 are left out.
  // The pad is one byte shorter, 63, so just one more byte fits before the cut.
  const std::string pad(room - platform::log_cut_note_room - 1, 'a');
  // Exactly 100 bytes pass uncut. \x01 becomes the three bytes "%01", which do not fit in the one
  // left, so 3 + 4 + 100 = 107 are counted. Two- and three-byte characters are left out whole in
  // the same way. Stray \x80 bytes form no sequence and count singly: one fits and three are left
  // out.
  const row_t rows[] = {
      {std::string(room, 'b'), std::string(room, 'b')},
      {std::string(room + 1, 'b'), std::string(room - platform::log_cut_note_room, 'b') + "...(37 bytes more)"},
      {pad + "\x01tail" + std::string(room, 'z'), pad + "...(" + std::to_string(3 + 4 + room) + " bytes more)"},
      {pad + "\xc3\xa9" + std::string(room, 'z'), pad + "...(" + std::to_string(2 + room) + " bytes more)"},
      {pad + "\xe2\x82\xac" + std::string(room, 'z'), pad + "...(" + std::to_string(3 + room) + " bytes more)"},
      {pad + "b\xe2\x82\xac" + std::string(room, 'z'), pad + "b...(" + std::to_string(3 + room) + " bytes more)"},
      {pad + "\x80\x80\x80\x80" + std::string(room, 'z'), pad + "\x80...(" + std::to_string(3 + room) + " bytes more)"},
  };
  for (const row_t& row : rows) {
    std::string out;
    platform::append_log_text(out, row.text.data(), row.text.size(), room);
    EXPECT_EQ(row.expected, out);
    // The bound covers the kept text and the note together.
    EXPECT_LE(out.size(), room);
  }
}

}  // namespace loggers_test
