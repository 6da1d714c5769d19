/*
 * Turns log calls into single, escaped and bounded lines and delivers them to one destination
 * shared by the whole process, a file or syslog, with an optional copy to stderr. Printf and the
 * Sys functions test the level, build the text and end in Write, which does no level test itself.
 * Level, facility, stderr flag and name belong to each channel, while Init switches the file or
 * syslog for all of them under the lock in dest(). Until a path is configured, lines go to the
 * current syslog sink. VxNDC keeps a stack of contexts per thread, and Write puts the top one
 * before the message.
 */
#include "ipc/vx_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/thread/tss.hpp>

#include "ipc/vx_exception.h"
#include "platform/fd.h"
#include "platform/log_file.h"
#include "platform/log_line.h"
#include "platform/ascii.h"

namespace vexil {
namespace base {

namespace {

// Text and syslog priority of one level; the spaces around the tag part the channel name from what
// follows.
struct level_row {
  const char* tag;
  int priority;
};

// Indexed by the value of LogClass::Level, so the rows must keep the order of that enum: kWarn is
// 3 and finds " WARN " with LOG_WARNING. A new level needs a row here and a new upper bound in
// clamp_index.
const level_row kLevels[] = {
    {" OFF ", LOG_EMERG}, {" FATAL ", LOG_CRIT}, {" ERROR ", LOG_ERR}, {" WARN ", LOG_WARNING},
    {" INFO ", LOG_INFO}, {" DEBUG ", LOG_DEBUG}, {" ALL ", LOG_DEBUG},
};

// Keeps a caller's number inside kLevels: -1 becomes 0 and 9 becomes 6, the last row.
int clamp_index(int index) { return index < 0 ? 0 : (index > 6 ? 6 : index); }

// Shared destination of every channel: the agent's log file, written by a
// descriptor of its own opened for appending, one write() a line, so that
// the agent's loggers writing the same file can neither split nor come
// between its lines. It follows the file's name as the agent's own file
// logger does (platform/log_file.h), so that both land at the name when the
// file is removed, replaced or rotated by rename under them.
struct shared_dest {
  // Guards the three members below; hold it for every read or change of them.
  std::mutex lock;
  // With a path set, -1 means that the file is awaited and lines are counted as lost; with an
  // empty path the lines go to syslog.
  int fd = -1;
  std::string path;
  platform::log_name_follower_t follow;
  ~shared_dest() {
    if (fd != -1) ::close(fd);
  }
};

// Never destroyed: a line logged during exit (the runner thread is not
// joined) must not meet a closed file or a destroyed mutex.
shared_dest& dest() {
  static shared_dest* d = new shared_dest;
  return *d;
}

// The name no longer leads to the file held: opens it anew. A file renamed
// away takes the lines while the name cannot be opened; one removed is
// given up. The lines lost meanwhile, once the file is back.
std::uint64_t follow_name(shared_dest& d) {
  // Asked of the held descriptor before anything replaces it, as the answer decides what a failed
  // open does with it.
  const bool removed = d.fd != -1 && !platform::log_file_linked(d.fd);
  const int fd = platform::open_log_file(d.path.c_str(), false);
  d.follow.opened();
  if (fd == -1) {
    // A removed file has no name left by which its lines could be found, so it is closed, and with
    // fd at -1 Write counts the lines instead.
    if (removed) {
      ::close(d.fd);
      d.fd = -1;
    }
    // The count of lost lines is not taken here, so it goes on growing until an open succeeds.
    return 0;
  }
  // The old descriptor is closed only once the new one is open; a failed open would otherwise
  // leave a renamed file unable to take lines.
  if (d.fd != -1) ::close(d.fd);
  d.fd = fd;
  return d.follow.take_lost();
}

const char* const syslog_filename = "syslog";

class SystemSyslogSink : public VxSyslogSink {
 public:
  // The text goes through "%s" because a percent sign in it would otherwise be read as a
  // conversion.
  void Send(int priority, const std::string& text) override { ::syslog(priority, "%s", text.c_str()); }
};

VxSyslogSink& SystemSink() {
  static SystemSyslogSink sink;
  return sink;
}

std::atomic<VxSyslogSink*>& CurrentSink() {
  // Atomic because Write loads the pointer without holding a lock while SetSyslogSink may be
  // replacing it.
  static std::atomic<VxSyslogSink*> sink{&SystemSink()};
  return sink;
}

// Each thread sees its own pointer, null until its first VxNDC; boost deletes the deque when the
// thread ends.
boost::thread_specific_ptr<std::deque<std::string>>& ndc_stack() {
  static boost::thread_specific_ptr<std::deque<std::string>> s;
  return s;
}

std::string thread_text() {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%p", reinterpret_cast<void*>(::pthread_self()));
  return buf;
}

}  // namespace

struct LogClass::Pimpl {
  std::atomic<int> level{kDebug};
  std::atomic<int> facility{LOG_MAIL};
  std::atomic<bool> to_stderr{false};
  // Unlike the fields above it is a plain string, so it must not be changed while another thread
  // logs through the channel.
  std::string name;
};

LogClass::LocalCallback LogClass::m_local_callback = nullptr;

LogClass::LogClass(const std::string& name) : m_pimpl(new Pimpl) {
  dest();  // the destination outlives every channel made after it
  m_pimpl->name = name;
}

LogClass::~LogClass() {}

boost::shared_ptr<LogClass> LogClass::Create(const std::string& name) {
  return boost::shared_ptr<LogClass>(new LogClass(name));
}

// A higher level lets more through: at kWarn (3) the indexes up to 3 pass and kInfo (4) does not.
// Relaxed order is enough, as no other data is published through this value.
bool LogClass::IsEnabled(int index) const { return m_pimpl->level.load(std::memory_order_relaxed) >= index; }

int LogClass::GetLevel() const { return m_pimpl->level; }
int LogClass::GetFacility() const { return m_pimpl->facility; }
bool LogClass::GetStderr() const { return m_pimpl->to_stderr; }
std::string LogClass::GetName() const { return m_pimpl->name; }

namespace {
// "Www Mmm dd hh:mm:ss yyyy " of now, as ctime writes it (local time).
std::string line_time() {
  std::time_t now = std::time(nullptr);
  struct tm tm;
  char tbuf[64] = "";
  if (::localtime_r(&now, &tm) && ::asctime_r(&tm, tbuf)) {
    std::size_t n = std::strlen(tbuf);
    // asctime_r ends its text with a line feed, which would split the log line; a space takes its
    // place and parts the time from the body. If the time cannot be converted the text is empty.
    if (n) tbuf[n - 1] = ' ';
  }
  return tbuf;
}

// A finished line held to the bound once, as each destination writes it.
std::string bounded(std::string line) {
  std::string out;
  return platform::bound_log_line(line.data(), line.size(), out) ? out : line;
}
}  // namespace

// Builds the body once and reuses it: the file and stderr get the time before it and a line feed
// after it, syslog gets the body alone. For kWarn on channel "ipc" with context "job 7" and
// message "slow\n", the body is "[thread] ipc WARN job 7 slow".
void LogClass::Write(int index, const std::string& message) {
  index = clamp_index(index);
  const level_row& row = kLevels[index];
  // Every write is one line within the bound of every log line, whatever
  // the caller's text and context hold: each text escaped and cut to the
  // room the time before it leaves, with the count of bytes left out; then
  // the finished line of each destination held to the bound once, whatever
  // the names held. A single trailing line feed of the text is left out, as
  // the line is ended here. Made before the lock.
  const std::string time_text = line_time();
  const std::size_t room = platform::log_text_limit - time_text.size();
  const std::string context = VxNDC::Top();
  std::size_t length = message.size();
  // Only one line feed is cut; one before it stays in the text and is escaped with the rest.
  if (length && message[length - 1] == '\n') --length;
  std::string body = "[" + thread_text() + "] ";
  platform::append_log_text(body, m_pimpl->name.data(), m_pimpl->name.size(), room);
  body += row.tag;
  if (!context.empty()) {
    platform::append_log_text(body, context.data(), context.size(), room);
    body += ' ';
  }
  platform::append_log_text(body, message.data(), length, room);

  shared_dest& d = dest();
  bool to_syslog = false;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.path.empty()) {
      // Only noted here and sent after the lock is released: a slow sink then holds up no other
      // channel, and a sink that logs itself does not lock the same mutex twice.
      to_syslog = true;
    } else {
      std::uint64_t lost = 0;
      // Must come before the test of d.fd, since follow_name may open the file, replace it or give
      // it up.
      if (d.follow.must_reopen(d.fd, d.path.c_str())) lost = follow_name(d);
      if (d.fd == -1) {
        d.follow.line_lost();
      } else {
        // The note on lost lines goes in ahead of the current line, so the gap shows at the place
        // where it occurred. It is tagged as a warning whatever the level of the current line.
        if (lost) {
          const std::string note = bounded(time_text + "[" + thread_text() + "] " + m_pimpl->name + kLevels[kWarn].tag +
                                           platform::log_name_follower_t::lost_text(lost) + '\n');
          platform::write_all(d.fd, note.data(), note.size());
        }
        const std::string line = bounded(time_text + body + '\n');
        // A line written only in part counts as lost too.
        if (platform::write_all(d.fd, line.data(), line.size()) < line.size()) {
          d.follow.check_now();
          d.follow.line_lost();
        }
      }
    }
  }
  // Syslog takes priority and facility in one number: LOG_WARNING (4) with LOG_MAIL (16) gives 20.
  if (to_syslog) CurrentSink().load()->Send(row.priority | m_pimpl->facility, bounded(body));
  if (m_pimpl->to_stderr) {
    const std::string line = bounded(time_text + body + '\n');
    platform::write_all(STDERR_FILENO, line.data(), line.size());
  }
}

void LogClass::Printf(int index, const char* format, ...) {
  if (!IsEnabled(index)) return;
  // A first try that fits most messages; vsnprintf returns the length the whole text needs,
  // without the terminator.
  std::vector<char> buf(1024);
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  // A length equal to the buffer size is already cut, because the terminator needs a byte: 1024
  // leads to a second try with 1025. The arguments are started anew, as the first pass has used
  // them up.
  if (n >= static_cast<int>(buf.size())) {
    buf.resize(static_cast<std::size_t>(n) + 1);
    va_start(args, format);
    n = std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
  } else if (n < 0) {
    // A negative result names no length, so one try with a large fixed buffer follows; if that
    // fails too, the message is dropped.
    buf.resize(1048576);
    va_start(args, format);
    n = std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
  }
  if (n < 0) return;
  // After the large try the text may still be longer than the buffer, so the length is held to the
  // characters really stored, without the terminator.
  Write(index, std::string(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), buf.size() - 1)));
}

void LogClass::Configure(const std::string& path, const std::string& level, const std::string& facility,
                         bool to_stderr, bool, const std::string&, bool follow_unopened) {
  // Both words are parsed before Init is called, so a bad one throws while the channel and the
  // destination are still unchanged.
  const int fac = ParseFacility(facility);
  const int lev = ParseLevel(level);
  Init(path, lev, fac, to_stderr, follow_unopened);
}

// Sets this channel's own values and switches the destination of all channels. The new file is
// opened before the old one is closed, so a refused file leaves the former destination in use.
void LogClass::Init(const std::string& path, int level, int facility, bool to_stderr, bool follow_unopened) {
  m_pimpl->facility = facility;
  m_pimpl->level = level;
  shared_dest& d = dest();
  std::lock_guard<std::mutex> guard(d.lock);
  // Only an empty path or exactly "syslog" in lower case chooses syslog; any other text is taken
  // as a file name.
  if (!path.empty() && path != syslog_filename) {
    const int fd = platform::open_log_file(path.c_str(), false);
    if (fd == -1 && !follow_unopened)
      throw std::domain_error("error in open log file " + path + " for writing: " + ErrnoText(errno));
    if (d.fd != -1) ::close(d.fd);
    // May be -1 when follow_unopened is set. The path is stored all the same, which keeps Write on
    // the file branch, counting lines until the name can be opened.
    d.fd = fd;
    d.path = path;
    d.follow.opened();
  } else {
    if (d.fd != -1) ::close(d.fd);
    d.fd = -1;
    d.path.clear();
  }
  m_pimpl->to_stderr = to_stderr;
}

// Case is ignored, and "alert" stands for kWarn. There is no word for kFatal or kAll; an unknown
// or empty word throws.
int LogClass::ParseLevel(const std::string& word) {
  static const struct {
    const char* word;
    int level;
  } table[] = {{"info", kInfo}, {"debug", kDebug}, {"alert", kWarn}, {"error", kError}, {"quiet", kOff}};
  for (const auto& row : table)
    if (platform::ascii_iequals(word, row.word)) return row.level;
  throw std::invalid_argument("Error in level value " + word + ". Use Quiet | Error | Alert | Info | Debug");
}

int LogClass::ParseFacility(const std::string& word) {
  static const struct {
    const char* word;
    int facility;
  } table[] = {{"Daemon", LOG_DAEMON}, {"Mail", LOG_MAIL},     {"Local0", LOG_LOCAL0}, {"Local1", LOG_LOCAL1},
               {"Local2", LOG_LOCAL2}, {"Local3", LOG_LOCAL3}, {"Local4", LOG_LOCAL4}, {"Local5", LOG_LOCAL5},
               {"Local6", LOG_LOCAL6}, {"Local7", LOG_LOCAL7}};
  for (const auto& row : table)
    if (platform::ascii_iequals(word, row.word)) return row.facility;
  throw std::invalid_argument("Error in SyslogFacility value " + word + ". Use Daemon | Mail | Local0-7\n");
}

// Stored as given, without a range check; IsEnabled merely compares with it.
void LogClass::SetLevel(int index) { m_pimpl->level = index; }
// An unknown word throws before the store, so the old level stays.
void LogClass::SetLevel(const std::string& word) { m_pimpl->level = ParseLevel(word); }
void LogClass::SetStderr(bool on) { m_pimpl->to_stderr = on; }
void LogClass::SetName(const std::string& name) { m_pimpl->name = name; }

// Copies the parent's values as they are now; later changes to the parent do not reach this
// channel.
void LogClass::Inherit(const LogClass& parent) {
  if (&parent == this) return;
  m_pimpl->level = parent.m_pimpl->level.load();
  m_pimpl->facility = parent.m_pimpl->facility.load();
  m_pimpl->to_stderr = parent.m_pimpl->to_stderr.load();
  const std::string& pname = parent.m_pimpl->name;
  std::string& own = m_pimpl->name;
  // Parent "agent" and own name "ipc" give "agent.ipc". A second call finds the prefix and adds
  // nothing, and an empty own name becomes the parent's. The test is on plain text, so "agents"
  // also counts as already prefixed by "agent".
  if (own.compare(0, pname.size(), pname) != 0) own = own.empty() ? pname : pname + "." + own;
}

void LogClass::Inherit(const LogClass& parent, const std::string& level) {
  // The parent's level is copied first; in the other order it would overwrite the level asked for
  // here.
  Inherit(parent);
  if (!level.empty()) SetLevel(level);
}

void LogClass::SysReport(int index, const char* format, va_list args) {
  // Taken before anything else, because formatting and allocation may change errno.
  const int saved = errno;
  std::string text;
  FormatSimple(format, args, text);
  text += ": " + ErrnoText(saved);
  Write(index, text);
}

void LogClass::SysError(const char* format, ...) {
  if (!IsError()) return;
  va_list args;
  va_start(args, format);
  SysReport(kError, format, args);
  va_end(args);
}

// The level decides only whether the message is written; the process is aborted either way.
void LogClass::SysFatal(const char* format, ...) {
  if (IsFatal()) {
    va_list args;
    va_start(args, format);
    SysReport(kFatal, format, args);
    va_end(args);
  }
  std::abort();
}

void LogClass::SysExit(const char* format, ...) {
  if (IsFatal()) {
    va_list args;
    va_start(args, format);
    SysReport(kFatal, format, args);
    va_end(args);
  }
  // exit runs the destructors of static objects, which may still log; dest() is never destroyed
  // for that reason.
  std::exit(1);
}

void LogClass::SysError(LogClass* log, const char* format, ...) {
  if (!log || !log->IsError()) return;
  va_list args;
  va_start(args, format);
  log->SysReport(kError, format, args);
  va_end(args);
}

void LogClass::SysFatal(LogClass* log, const char* format, ...) {
  // A null log, or one at kOff, only loses the message; the process still ends.
  if (log && log->IsFatal()) {
    va_list args;
    va_start(args, format);
    log->SysReport(kFatal, format, args);
    va_end(args);
  }
  std::abort();
}

void LogClass::SysExit(LogClass* log, const char* format, ...) {
  if (log && log->IsFatal()) {
    va_list args;
    va_start(args, format);
    log->SysReport(kFatal, format, args);
    va_end(args);
  }
  std::exit(1);
}

// Appends to out without clearing it, and reads from a copy of args, so the caller's list is
// untouched and still the caller's to end. "%s=%u%%" with "n" and 5 appends "n=5%".
void LogClass::FormatSimple(const char* format, va_list args, std::string& out) {
  va_list ap;
  va_copy(ap, args);
  for (const char* p = format; p && *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (!*p) break;  // a lone '%' at the end is dropped
    switch (*p) {
      case 's': {
        const char* s = va_arg(ap, const char*);
        out += s ? s : "(null)";
        break;
      }
      case 'u':
        out += std::to_string(va_arg(ap, unsigned int));
        break;
      case 'i':
        out += std::to_string(va_arg(ap, int));
        break;
      default:
        // Takes no argument from the list: in "%d %u" the "%d" gives just "d", and "%u" then reads
        // the first argument.
        out += *p;
    }
  }
  va_end(ap);
}

// Takes the syslog scale, where a smaller number is more severe. Priorities 5 and 6 and numbers
// outside 0 to 7 become kInfo.
int LogClass::LevelFromPriority(int priority) {
  switch (priority) {
    case 0:
    case 1:
    case 2:
      return kFatal;
    case 3:
      return kError;
    case 4:
      return kWarn;
    case 7:
      return kDebug;
    default:
      return kInfo;
  }
}

// Asks the callback for the record at each call and does nothing without one. The two flag bits
// are independent: 0x10 replaces first, 0x20 adds a line to second, and 0x30 does both.
void LogClass::Capture(int flags, const std::string& text) {
  if (!m_local_callback) return;
  LogCaptureRecord* rec = m_local_callback();
  if (!rec) return;
  if (flags & 0x10) rec->first = text;
  if (flags & 0x20) {
    std::time_t now = std::time(nullptr);
    struct tm tm;
    char tbuf[64] = "";
    if (::localtime_r(&now, &tm) && ::asctime_r(&tm, tbuf)) {
      std::size_t n = std::strlen(tbuf);
      if (n && tbuf[n - 1] == '\n') tbuf[n - 1] = 0;
    }
    rec->second += tbuf;
    rec->second += ' ';
    const std::string context = VxNDC::Top();
    if (!context.empty()) rec->second += context + " ";
    rec->second += text + "\r\n";
  }
}

// Null is replaced by the system sink here, so the stored pointer is never null and Write can use
// it untested.
void SetSyslogSink(VxSyslogSink* sink) { CurrentSink().store(sink ? sink : &SystemSink()); }

void SetLogFileClock(std::function<std::int64_t()> clock) {
  shared_dest& d = dest();
  std::lock_guard<std::mutex> guard(d.lock);
  // The follower is replaced whole, together with what it has kept so far, under the lock that
  // Write holds while using it.
  d.follow = platform::log_name_follower_t(std::move(clock));
}

LogClass& GetIpcLog() {
  static LogClass log("ipc");
  return log;
}

// ---- VxNDC ----

bool VxLogThrottle::Allow(std::string& held) {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The second starts with the first line let through after the last one has run out, not on a
  // fixed tick; -1 means no line yet.
  if (m_last_usec < 0 || now - m_last_usec >= 1000000) {
    m_last_usec = now;
    m_written = 0;
  }
  // With a burst of 1, a line at 0 s passes, those at 0.2 s and 0.7 s are held, and one at 1.1 s
  // passes with " (2 more since the last)". On refusal the caller's held text is left as it was.
  if (m_written >= m_burst) {
    ++m_held;
    return false;
  }
  ++m_written;
  held = m_held ? " (" + std::to_string(m_held) + " more since the last)" : std::string();
  m_held = 0;
  return true;
}

bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

VxNDC::VxNDC(const std::string& text) {
  auto& s = ndc_stack();
  if (!s.get()) s.reset(new std::deque<std::string>);
  s->push_back(text);
}

// Removes the top entry, whichever it is, so objects must end in reverse order and on the thread
// that made them, as local variables do.
VxNDC::~VxNDC() { Pop(); }

void VxNDC::Pop() {
  auto* q = ndc_stack().get();
  // A pop with no context left does nothing.
  if (q && !q->empty()) q->pop_back();
}

std::size_t VxNDC::GetDepth() {
  auto* q = ndc_stack().get();
  return q ? q->size() : 0;
}

bool VxNDC::IsEmpty() { return GetDepth() == 0; }

std::string VxNDC::Top() {
  auto* q = ndc_stack().get();
  // Only the innermost context is returned; outer ones show again once it is popped.
  return q && !q->empty() ? q->back() : std::string();
}

}  // namespace base
}  // namespace vexil
