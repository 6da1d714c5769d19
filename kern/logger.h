// Leveled logging: the level scale, the logger interface with the process-wide
// root logger, the failure listener hook and the printf-style entry points.
//
// Call sites log through KERN_LOG, which formats nothing for a disabled
// level:
//   KERN_LOG(LL_DEBUG, "[Thing] value %d", v);
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <string>
#include <unordered_set>

#include "kern/amtypes.h"
#include "kern/sync.h"
#include "platform/log_line.h"

class lstr_t;

// Levels: a smaller number is more severe. A logger passes a message whose
// level is at most its threshold; threshold -1 passes nothing.
enum log_level_t {
  LL_NONE = -1,
  LL_CRIT = 0,
  LL_ERROR = 1,
  LL_WARNING = 2,
  LL_NOTICE = 3,
  LL_INFO = 4,
  LL_TRACE = 5,
  LL_TRACE1 = 6,
  LL_TRACE2 = 7,
  LL_TRACE3 = 8,
  LL_DEBUG = 9,
  LL_DEBUG1 = 10,
  LL_DEBUG2 = 11,
  LL_DEBUG3 = 12,
  LL_UNKNOWN = 13  // only ever recognised in tags ("unk"), never produced
};

// Reads a level word ("ALL", "DEBUG3" .. "CRIT"), ignoring ASCII case.
// Leaves *level untouched when the word is not a level word.
bool log_level_by_name(const char* word, int* level);
// The level word; "ALL" for any value outside 0..12.
const char* log_level_full_name(int level);
// Reads a three-letter tag, case-sensitively ("unk" gives 13).
bool log_level_by_short_name(const char* tag, std::size_t length, int* level);
bool log_level_by_short_name(const lstr_t& tag, int* level);
// The tag table of levels 0..13.
extern const char* const log_level_tags[14];
// Syslog facility code (facility << 3) of a word such as "daemon" or
// "local7", ignoring ASCII case; -1 for an unknown word.
int syslog_facility_by_name(const char* word);

class if_logger_t;

// Told by a logger about its own failures (write errors, lost files).
class if_log_listener_t : public virtual if_root_t {
 public:
  virtual ~if_log_listener_t() {}
  virtual void on_log(if_logger_t* source, int level, const std::string& text) = 0;
};

class if_logger_t : public virtual if_root_t {
 public:
  if_logger_t();
  virtual ~if_logger_t();

  // Root logger of the process; replaced only at configuration time.
  static if_logger_t* Log;

  virtual void log(int level, const char* fmt, va_list args);
  virtual void set_level(int level);
  virtual int get_level();
  virtual bool is_enabled(int level);
  virtual const char* level_name(int level);
  // Builds the text that write() receives: header plus message.
  virtual void format(int level, std::string& out, const char* fmt, va_list args);
  virtual std::size_t write(const char* text) = 0;
  virtual void add_listener(if_log_listener_t* listener);
  virtual void remove_listener(if_log_listener_t* listener);

  // Replaces out with the line header for the calling thread and level.
  void format_log_header(int level, std::string& out);

  void crit(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void notice(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void trace1(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void trace2(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void trace3(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void debug1(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void debug2(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void debug3(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Number of registered listeners (for diagnostics).
  std::size_t listener_count();

 protected:
  // Reports an internal failure to every listener. The logger drops the
  // messages of the reporting thread while listeners run, so a listener
  // logging back cannot recurse; other threads log on meanwhile.
  void notify_listeners(int level, const std::string& text);
  // Whether the calling thread is in notify_listeners of this logger.
  bool notifying() const;

  // Read unlocked by every thread that logs.
  std::atomic<int> level_;
  std::unordered_set<if_log_listener_t*> listeners_;
  fast_mutex_t listener_lock_;
};

// Header with the base tag table: "YYYYMMDD.hhmmss.cc tag [  pid] thread ".
void format_log_header(int level, std::string& out);
// Header for a given local time (for tests and notices with a known time).
void format_log_header_at(std::string& out, const char* tag, int year, int month,
                          int day, int hour, int minute, int second, int hundredths,
                          unsigned long pid, const char* thread_name);

// Every logger writes a message as one bounded line, whatever its arguments
// hold: appends the text of fmt and args to out with control bytes and DEL
// escaped in the form of log_escaped ("%0A"), letting out grow to at most
// room bytes (the head that fits, then "...(N bytes more)"); the message's
// own single trailing line feed is left out, as the logger ends the line
// itself. A format that puts a header before out passes the room the header
// leaves (log_text_room).
void append_log_message(std::string& out, const char* fmt, va_list args,
                        std::size_t room = platform::log_text_limit);
// The room a line's text leaves after a header of header_size bytes.
inline std::size_t log_text_room(std::size_t header_size) {
  return header_size < platform::log_text_limit ? platform::log_text_limit - header_size : 0;
}
// A finished line as a logger may write it: the same escaping and the line
// bound (platform::log_line_limit), a single trailing line feed kept as the
// line end. Returns false, leaving out alone, when the text is that already.
bool escape_log_line(const char* text, std::size_t length, std::string& out);

// logger->log(level, fmt, ...); does not test the level.
void log_printf(if_logger_t* logger, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// One line formatted by the root logger's own format, ended by "\n" (added
// only when the format did not end it); falls back to the base header when
// there is no root. Empty when the root holds the line back as a repeat.
// Returns out.c_str().
const char* format_log_line(std::string& out, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the format of the given logger (the root when null).
const char* format_log_line_with(if_logger_t* logger, std::string& out, int level, const char* fmt,
                                 ...) __attribute__((format(printf, 4, 5)));

// True when the root logger exists and passes the level.
inline bool root_log_enabled(int level) {
  if_logger_t* root = if_logger_t::Log;
  return root && root->is_enabled(level);
}

// Logs through the root logger when it passes the level; the arguments are
// not evaluated otherwise:
//   KERN_LOG(LL_DEBUG, "[Thing] value %d", v);
#define KERN_LOG(level, ...)                                      \
  do {                                                            \
    if_logger_t* const kern_log_root_ = if_logger_t::Log;         \
    if (kern_log_root_ && kern_log_root_->is_enabled(level))      \
      log_printf(kern_log_root_, (level), __VA_ARGS__);           \
  } while (0)
