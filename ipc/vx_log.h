// The IPC library's own log channel. All channels share one destination:
// one log file (whichever channel was configured last with a path) or syslog.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

namespace vexil {
namespace base {

// Record filled through the capture hook: LogClass::Capture writes the
// message into `first` and appends a time-stamped line to `second`.
struct LogCaptureRecord {
  std::string first;
  std::string second;
};

class LogClass {
 public:
  enum Level { kOff = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kAll = 6 };
  typedef LogCaptureRecord* (*LocalCallback)();

  explicit LogClass(const std::string& name);
  virtual ~LogClass();
  static boost::shared_ptr<LogClass> Create(const std::string& name);

  bool IsEnabled(int index) const;
  bool IsFatal() const { return IsEnabled(kFatal); }
  bool IsError() const { return IsEnabled(kError); }
  bool IsWarn() const { return IsEnabled(kWarn); }
  bool IsInfo() const { return IsEnabled(kInfo); }
  bool IsDebug() const { return IsEnabled(kDebug); }

  // Writes one line whatever the level; callers test the level first. Control
  // bytes and DEL of the text are written as "%XX", so the text can never
  // start a line of its own; a single trailing line feed is left out.
  void Write(int index, const std::string& text);
  void Printf(int index, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // `second_flag` and `layout` are accepted for callers' sake and not used.
  // A log file that cannot be opened is refused (std::domain_error), or
  // with follow_unopened taken as one lost: the name is followed and the
  // file opened once it can be, the lines that could not be written counted.
  void Configure(const std::string& path, const std::string& level, const std::string& facility,
                 bool to_stderr, bool second_flag, const std::string& layout,
                 bool follow_unopened = false);
  void Init(const std::string& path, int level, int facility, bool to_stderr,
            bool follow_unopened = false);
  static int ParseLevel(const std::string& word);
  static int ParseFacility(const std::string& word);

  void SetLevel(int index);
  void SetLevel(const std::string& word);
  void SetStderr(bool on);
  void SetName(const std::string& name);
  int GetLevel() const;
  int GetFacility() const;
  bool GetStderr() const;
  std::string GetName() const;

  void Inherit(const LogClass& parent);
  void Inherit(const LogClass& parent, const std::string& level);

  // Formats with FormatSimple, appends ": " and the text of errno.
  void SysError(const char* format, ...);
  void SysFatal(const char* format, ...);  // then abort()
  void SysExit(const char* format, ...);   // then exit(1)
  static void SysError(LogClass* log, const char* format, ...);
  static void SysFatal(LogClass* log, const char* format, ...);
  static void SysExit(LogClass* log, const char* format, ...);

  // %s C string, %u unsigned 32-bit, %i signed 32-bit; "%x" for any other x gives x.
  static void FormatSimple(const char* format, va_list args, std::string& out);
  static int LevelFromPriority(int priority);
  void Capture(int flags, const std::string& text);

  static LocalCallback m_local_callback;

  struct Pimpl;

 private:
  void SysReport(int index, const char* format, va_list args);
  std::unique_ptr<Pimpl> m_pimpl;
};

// The one process-wide channel "ipc".
LogClass& GetIpcLog();

// Where the channels' syslog records go, shaped like the base loggers' sink
// seam. The default sends each record to syslog(3); the agent hands the
// channels the sink its own loggers use, and tests install their own.
class VxSyslogSink {
 public:
  virtual ~VxSyslogSink() {}
  // One record; priority already holds the facility.
  virtual void Send(int priority, const std::string& text) = 0;
};

// Installs the sink of every channel (not owned; it must outlive its use);
// null restores syslog(3).
void SetSyslogSink(VxSyslogSink* sink);

// The clock by which the channels' log file follows its name (milliseconds
// of a steady clock; tests move their own); null restores the system's.
// Set it before the file is configured.
void SetLogFileClock(std::function<std::int64_t()> clock);

// Lets a line that may repeat without end through at most once a second;
// the lines held back meanwhile are counted and named with the next one.
class VxLogThrottle {
 public:
  // `burst` lines a second at most.
  explicit VxLogThrottle(unsigned burst = 1) : m_burst(burst) {}
  // True when a line may be written now; `held` then is empty, or names the
  // lines held back since the last one (" (N more since the last)").
  bool Allow(std::string& held);

 private:
  std::mutex m_mutex;
  const unsigned m_burst;
  std::int64_t m_last_usec = -1;  // the start of the last second lines were written in
  unsigned m_written = 0;         // lines written in it
  std::uint64_t m_held = 0;
};

// Errors that say the process or the system is out of descriptors or
// memory for now (EMFILE, ENFILE, ENOBUFS, ENOMEM).
bool IsResourceShortage(int error);

// Per-thread stack of context texts added to the thread's log lines.
class VxNDC {
 public:
  explicit VxNDC(const std::string& text);
  ~VxNDC();
  VxNDC(const VxNDC&) = delete;
  VxNDC& operator=(const VxNDC&) = delete;
  static void Pop();
  static std::size_t GetDepth();
  static bool IsEmpty();
  static std::string Top();  // empty when the thread has no context
};

}  // namespace base
}  // namespace vexil

// Writes to the "ipc" channel; the text is built only when the level passes.
#define VX_IPC_LOG(level, text)                                     \
  do {                                                              \
    ::vexil::base::LogClass& vx_log_ = ::vexil::base::GetIpcLog();  \
    if (vx_log_.IsEnabled(level)) vx_log_.Write(level, (text));     \
  } while (0)
