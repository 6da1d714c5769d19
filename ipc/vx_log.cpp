#include "ipc/vx_log.h"

#include <sys/stat.h>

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

namespace vexil {
namespace base {

namespace {

struct level_row {
  const char* tag;
  int priority;
};

const level_row kLevels[] = {
    {" OFF ", LOG_EMERG}, {" FATAL ", LOG_CRIT}, {" ERROR ", LOG_ERR}, {" WARN ", LOG_WARNING},
    {" INFO ", LOG_INFO}, {" DEBUG ", LOG_DEBUG}, {" ALL ", LOG_DEBUG},
};

int clamp_index(int index) { return index < 0 ? 0 : (index > 6 ? 6 : index); }

// Shared destination of every channel.
struct shared_dest {
  std::mutex lock;
  FILE* file = nullptr;
  std::string path;
  ~shared_dest() {
    if (file) ::fclose(file);
  }
};

// Never destroyed: a line logged during exit (the runner thread is not
// joined) must not meet a closed file or a destroyed mutex.
shared_dest& dest() {
  static shared_dest* d = new shared_dest;
  return *d;
}

// The agent's log file may be rotated under us (renamed, then packed and
// removed): reopen the path when it no longer names the file we hold.
void follow_rotation(shared_dest& d) {
  struct stat held, named;
  if (::fstat(::fileno(d.file), &held) != 0) return;
  if (::stat(d.path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
    return;
  FILE* f = ::fopen(d.path.c_str(), "ae");
  if (!f) return;
  ::fclose(d.file);
  d.file = f;
}

const char* const syslog_filename = "syslog";

class SystemSyslogSink : public VxSyslogSink {
 public:
  void Send(int priority, const std::string& text) override { ::syslog(priority, "%s", text.c_str()); }
};

VxSyslogSink& SystemSink() {
  static SystemSyslogSink sink;
  return sink;
}

std::atomic<VxSyslogSink*>& CurrentSink() {
  static std::atomic<VxSyslogSink*> sink{&SystemSink()};
  return sink;
}

boost::thread_specific_ptr<std::deque<std::string>>& ndc_stack() {
  static boost::thread_specific_ptr<std::deque<std::string>> s;
  return s;
}

// The text as it may stand in one line: control bytes and DEL as "%XX"
// (upper-case hex), every other byte as it is; a single trailing line feed
// is left out, as the line is ended by the writer. The form of the agent's
// own loggers, so one event reads the same in both logs.
std::string one_line(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::size_t length = text.size();
  if (length && text[length - 1] == '\n') --length;
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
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

bool LogClass::IsEnabled(int index) const { return m_pimpl->level.load(std::memory_order_relaxed) >= index; }

int LogClass::GetLevel() const { return m_pimpl->level; }
int LogClass::GetFacility() const { return m_pimpl->facility; }
bool LogClass::GetStderr() const { return m_pimpl->to_stderr; }
std::string LogClass::GetName() const { return m_pimpl->name; }

void LogClass::Write(int index, const std::string& message) {
  index = clamp_index(index);
  const std::string prefix = "[" + thread_text() + "] ";
  const level_row& row = kLevels[index];
  // Every write is one line, whatever the caller's text holds.
  const std::string text = one_line(message);
  const std::string context = one_line(VxNDC::Top());
  const std::string name = one_line(m_pimpl->name);

  shared_dest& d = dest();
  bool written = false;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.file) follow_rotation(d);
    if (d.file) {
      std::time_t now = std::time(nullptr);
      char tbuf[64] = "";
      if (::ctime_r(&now, tbuf)) {
        std::size_t n = std::strlen(tbuf);
        if (n) tbuf[n - 1] = ' ';
      }
      std::string line = tbuf + prefix + name + row.tag;
      if (!context.empty()) line += context + " ";
      line += text;
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), d.file);
      std::fflush(d.file);
      written = true;
    }
  }
  if (!written) {
    std::string record = prefix + name + row.tag;
    if (!context.empty()) record += context + " ";
    record += text;
    CurrentSink().load()->Send(row.priority | m_pimpl->facility, record);
  }
  if (m_pimpl->to_stderr) {
    std::time_t now = std::time(nullptr);
    struct tm tm;
    char tbuf[64] = "";
    if (::localtime_r(&now, &tm) && ::asctime_r(&tm, tbuf)) {
      std::size_t n = std::strlen(tbuf);
      if (n) tbuf[n - 1] = ' ';
    }
    if (context.empty())
      std::fprintf(stderr, "%s%s%s%s%s\n", tbuf, prefix.c_str(), name.c_str(), row.tag, text.c_str());
    else
      std::fprintf(stderr, "%s%s%s%s%s %s\n", tbuf, prefix.c_str(), name.c_str(), row.tag, context.c_str(),
                   text.c_str());
  }
}

void LogClass::Printf(int index, const char* format, ...) {
  if (!IsEnabled(index)) return;
  std::vector<char> buf(1024);
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  if (n >= static_cast<int>(buf.size())) {
    buf.resize(static_cast<std::size_t>(n) + 1);
    va_start(args, format);
    n = std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
  } else if (n < 0) {
    buf.resize(1048576);
    va_start(args, format);
    n = std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
  }
  if (n < 0) return;
  Write(index, std::string(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), buf.size() - 1)));
}

void LogClass::Configure(const std::string& path, const std::string& level, const std::string& facility,
                         bool to_stderr, bool, const std::string&) {
  const int fac = ParseFacility(facility);
  const int lev = ParseLevel(level);
  Init(path, lev, fac, to_stderr);
}

void LogClass::Init(const std::string& path, int level, int facility, bool to_stderr) {
  m_pimpl->facility = facility;
  m_pimpl->level = level;
  shared_dest& d = dest();
  std::lock_guard<std::mutex> guard(d.lock);
  if (!path.empty() && path != syslog_filename) {
    FILE* f = ::fopen(path.c_str(), "ae");  // append, close-on-exec
    if (!f) throw std::domain_error("error in open log file " + path + " for writing: " + ErrnoText(errno));
    if (d.file) ::fclose(d.file);
    d.file = f;
    d.path = path;
  } else {
    if (d.file) ::fclose(d.file);
    d.file = nullptr;
    d.path.clear();
  }
  m_pimpl->to_stderr = to_stderr;
}

int LogClass::ParseLevel(const std::string& word) {
  static const struct {
    const char* word;
    int level;
  } table[] = {{"info", kInfo}, {"debug", kDebug}, {"alert", kWarn}, {"error", kError}, {"quiet", kOff}};
  for (const auto& row : table)
    if (::strcasecmp(word.c_str(), row.word) == 0 && word.size() == std::strlen(row.word)) return row.level;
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
    if (::strcasecmp(word.c_str(), row.word) == 0 && word.size() == std::strlen(row.word)) return row.facility;
  throw std::invalid_argument("Error in SyslogFacility value " + word + ". Use Daemon | Mail | Local0-7\n");
}

void LogClass::SetLevel(int index) { m_pimpl->level = index; }
void LogClass::SetLevel(const std::string& word) { m_pimpl->level = ParseLevel(word); }
void LogClass::SetStderr(bool on) { m_pimpl->to_stderr = on; }
void LogClass::SetName(const std::string& name) { m_pimpl->name = name; }

void LogClass::Inherit(const LogClass& parent) {
  if (&parent == this) return;
  m_pimpl->level = parent.m_pimpl->level.load();
  m_pimpl->facility = parent.m_pimpl->facility.load();
  m_pimpl->to_stderr = parent.m_pimpl->to_stderr.load();
  const std::string& pname = parent.m_pimpl->name;
  std::string& own = m_pimpl->name;
  if (own.compare(0, pname.size(), pname) != 0) own = own.empty() ? pname : pname + "." + own;
}

void LogClass::Inherit(const LogClass& parent, const std::string& level) {
  Inherit(parent);
  if (!level.empty()) SetLevel(level);
}

void LogClass::SysReport(int index, const char* format, va_list args) {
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
        out += *p;
    }
  }
  va_end(ap);
}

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

void SetSyslogSink(VxSyslogSink* sink) { CurrentSink().store(sink ? sink : &SystemSink()); }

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
  if (m_last_usec < 0 || now - m_last_usec >= 1000000) {
    m_last_usec = now;
    m_written = 0;
  }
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

VxNDC::~VxNDC() { Pop(); }

void VxNDC::Pop() {
  auto* q = ndc_stack().get();
  if (q && !q->empty()) q->pop_back();
}

std::size_t VxNDC::GetDepth() {
  auto* q = ndc_stack().get();
  return q ? q->size() : 0;
}

bool VxNDC::IsEmpty() { return GetDepth() == 0; }

std::string VxNDC::Top() {
  auto* q = ndc_stack().get();
  return q && !q->empty() ? q->back() : std::string();
}

}  // namespace base
}  // namespace vexil
