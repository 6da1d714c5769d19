/*
 * Turns printf-style log calls into single lines with a header, and maps level and facility words
 * to numbers. A call runs through the virtual log(), which tests the level, has format() build
 * header and message, and gives the text to the write() of the concrete logger. When a logger
 * reports its own failure through notify_listeners, a thread-local chain of frames marks the
 * calling thread, and is_enabled() refuses that thread's messages to the same logger until the
 * listeners return.
 */
#include "kern/logger.h"

#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kern/lstr.h"
#include "kern/conv.h"
#include "kern/runnable.h"
#include "kern/textutil.h"
#include "platform/ascii.h"

namespace {


// Indexed by level, so the order must follow log_level_t from LL_CRIT to LL_DEBUG3. LL_UNKNOWN has
// no word here.
const char* const level_words[13] = {"CRIT",   "ERROR",  "WARNING", "NOTICE", "INFO",
                                     "TRACE",  "TRACE1", "TRACE2",  "TRACE3", "DEBUG",
                                     "DEBUG1", "DEBUG2", "DEBUG3"};

// The loggers the calling thread tells of a failure, innermost first: one
// frame on the stack of each notify_listeners.
struct notify_frame_t {
  const if_logger_t* logger;
  const notify_frame_t* outer;
};
// Null while this thread is not inside any notify_listeners. The frames live on its stack, so the
// chain needs neither a lock nor an allocation.
thread_local const notify_frame_t* notify_frames = nullptr;

struct facility_t {
  const char* word;
  int code;
};

// Codes are already shifted left by three, which leaves the low bits free for a priority: local7
// is facility 23, and 23 * 8 = 184.
const facility_t facilities[] = {
    {"kern", 0},       {"user", 8},      {"mail", 16},     {"daemon", 24},   {"auth", 32},
    {"syslog", 40},    {"lpr", 48},      {"news", 56},     {"uucp", 64},     {"cron", 72},
    {"authpriv", 80},  {"ftp", 88},      {"console", 112}, {"local0", 128},  {"local1", 136},
    {"local2", 144},   {"local3", 152},  {"local4", 160},  {"local5", 168},  {"local6", 176},
    {"local7", 184}};

// Header of the current local time with the given tag.
void header_now(std::string& out, const char* tag) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  struct tm lt;
  localtime_r(&secs, &lt);
  // Truncates instead of rounding, so the result stays within 0..99: 987654321 ns gives 987 ms and
  // then 98.
  int hundredths = static_cast<int>(ts.tv_nsec / 1000000) / 10;
  format_log_header_at(out, tag, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                       lt.tm_min, lt.tm_sec, hundredths, static_cast<unsigned long>(getpid()),
                       kern_n::runnable_t::self_name());
}

}  // namespace

// One entry more than there are real levels: "unk" at index 13 can be read back from a tag, but
// the lookups by level below stop at 12.
const char* const log_level_tags[14] = {"FTL", "ERR", "wrn", "ntc", "inf", "tr0", "tr1",
                                        "tr2", "tr3", "db0", "db1", "db2", "db3", "unk"};

bool log_level_by_name(const char* word, int* level) {
  if (!word) return false;
  // "ALL" is an alias for the highest level, so it does not survive a round trip: it reads as 12,
  // and 12 is named "DEBUG3".
  if (platform::ascii_iequals(word, "ALL")) {
    *level = LL_DEBUG3;
    return true;
  }
  for (int i = LL_DEBUG3; i >= LL_CRIT; --i) {
    if (platform::ascii_iequals(word, level_words[i])) {
      *level = i;
      return true;
    }
  }
  return false;
}

const char* log_level_full_name(int level) {
  if (level < 0 || level > LL_DEBUG3) return "ALL";
  return level_words[level];
}

bool log_level_by_short_name(const char* tag, std::size_t length, int* level) {
  // With the length fixed at 3, the comparison reads exactly three bytes and the tag needs no
  // terminating NUL, so it may point into the middle of a line.
  if (!tag || length != 3) return false;
  for (int i = 0; i < 14; ++i) {
    if (std::memcmp(tag, log_level_tags[i], 3) == 0) {
      *level = i;
      return true;
    }
  }
  return false;
}

bool log_level_by_short_name(const lstr_t& tag, int* level) {
  return log_level_by_short_name(tag.data(), tag.size(), level);
}

int syslog_facility_by_name(const char* word) {
  if (!word) return -1;
  for (const facility_t& f : facilities)
    if (platform::ascii_iequals(word, f.word)) return f.code;
  return -1;
}

void format_log_header_at(std::string& out, const char* tag, int year, int month, int day,
                          int hour, int minute, int second, int hundredths,
                          unsigned long pid, const char* thread_name) {
  char buf[128];
  // For example, tag "inf" and pid 321 at 14:07:09.42 on 5 March 2024 give "20240305.140709.42 inf
  // [  321] ".
  int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d%02d.%02d %3s [%5lu] ", year,
                        month, day, hour, minute, second, hundredths, tag, pid);
  out.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const char* name = thread_name ? thread_name : kern_n::runnable_t::unknown_name;
  std::size_t len = std::strlen(name);
  out.append(name, len);
  // Short names are padded to six columns and longer ones are kept whole: "io" gets four spaces
  // here and then the separating one.
  if (len < 6) out.append(6 - len, ' ');
  out.push_back(' ');
}

void format_log_header(int level, std::string& out) {
  // The cast turns a negative level into a huge number, so -1 as well as 13 ends up at index 12,
  // "db3".
  unsigned l = static_cast<unsigned>(level);
  header_now(out, log_level_tags[l <= 12u ? l : 12u]);
}

// ---- if_logger_t ----

if_logger_t* if_logger_t::Log = nullptr;

if_logger_t::if_logger_t() : level_(LL_INFO) {}

if_logger_t::~if_logger_t() {}

void if_logger_t::log(int level, const char* fmt, va_list args) {
  // The qualified call bypasses any override, so this test always uses the logger's own threshold
  // and the notifying check.
  if (!if_logger_t::is_enabled(level)) return;
  std::string text;
  format(level, text, fmt, args);
  write(text.c_str());
}

// Relaxed order is enough because the level guards no other data; a thread may act on the old
// value for a moment.
void if_logger_t::set_level(int level) { level_.store(level, std::memory_order_relaxed); }

int if_logger_t::get_level() { return level_.load(std::memory_order_relaxed); }

bool if_logger_t::is_enabled(int level) {
  return level_.load(std::memory_order_relaxed) >= level && !notifying();
}

bool if_logger_t::notifying() const {
  // The whole chain is searched, not just the innermost frame: a listener of this logger may make
  // a second logger fail, and that one's listeners must still be unable to log back here.
  for (const notify_frame_t* f = notify_frames; f; f = f->outer)
    if (f->logger == this) return true;
  return false;
}

const char* if_logger_t::level_name(int level) {
  unsigned l = static_cast<unsigned>(level);
  return log_level_tags[l <= 12u ? l : 12u];
}

void if_logger_t::format_log_header(int level, std::string& out) {
  header_now(out, level_name(level));
}

void if_logger_t::format(int level, std::string& out, const char* fmt, va_list args) {
  // The header replaces whatever out held; the message is then appended to it.
  format_log_header(level, out);
  append_log_message(out, fmt, args);
}

void if_logger_t::add_listener(if_log_listener_t* listener) {
  if (!listener) return;
  // Listeners are kept in a set, so adding one twice still gives one call per failure, and a
  // single removal undoes both.
  xlocker_t<fast_mutex_t> lock(listener_lock_);
  listeners_.insert(listener);
}

void if_logger_t::remove_listener(if_log_listener_t* listener) {
  xlocker_t<fast_mutex_t> lock(listener_lock_);
  listeners_.erase(listener);
}

std::size_t if_logger_t::listener_count() {
  xlocker_t<fast_mutex_t> lock(listener_lock_);
  return listeners_.size();
}

void if_logger_t::notify_listeners(int level, const std::string& text) {
  // Held while the listeners run, so remove_listener on another thread returns only after the
  // on_log calls in progress have ended. The pointers are not owned here.
  xlocker_t<fast_mutex_t> lock(listener_lock_);
  // Only this thread is held back: a shared level set aside here would drop
  // other threads' lines, and undo a level set meanwhile.
  const notify_frame_t frame{this, notify_frames};
  notify_frames = &frame;
  try {
    for (if_log_listener_t* l : listeners_) l->on_log(this, level, text);
  } catch (...) {
    // The frame is about to leave the stack, so the chain must drop it before the exception goes
    // on. Listeners not yet reached are not told.
    notify_frames = frame.outer;
    throw;
  }
  notify_frames = frame.outer;
}

// Defines one variadic member per level. Each goes through the virtual log(), so overrides such as
// a chain's take effect, and va_end runs before an exception leaves.
#define KERN_LOG_LEVEL_MEMBER(name, lvl)          \
  void if_logger_t::name(const char* fmt, ...) {  \
    va_list args;                                 \
    va_start(args, fmt);                          \
    try {                                         \
      log(lvl, fmt, args);                        \
    } catch (...) {                               \
      va_end(args);                               \
      throw;                                      \
    }                                             \
    va_end(args);                                 \
  }

KERN_LOG_LEVEL_MEMBER(crit, LL_CRIT)
KERN_LOG_LEVEL_MEMBER(error, LL_ERROR)
KERN_LOG_LEVEL_MEMBER(warning, LL_WARNING)
KERN_LOG_LEVEL_MEMBER(notice, LL_NOTICE)
KERN_LOG_LEVEL_MEMBER(info, LL_INFO)
KERN_LOG_LEVEL_MEMBER(trace, LL_TRACE)
KERN_LOG_LEVEL_MEMBER(trace1, LL_TRACE1)
KERN_LOG_LEVEL_MEMBER(trace2, LL_TRACE2)
KERN_LOG_LEVEL_MEMBER(trace3, LL_TRACE3)
KERN_LOG_LEVEL_MEMBER(debug, LL_DEBUG)
KERN_LOG_LEVEL_MEMBER(debug1, LL_DEBUG1)
KERN_LOG_LEVEL_MEMBER(debug2, LL_DEBUG2)
KERN_LOG_LEVEL_MEMBER(debug3, LL_DEBUG3)

#undef KERN_LOG_LEVEL_MEMBER

void log_printf(if_logger_t* logger, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  try {
    // logger must not be null; KERN_LOG checks that before it calls.
    logger->log(level, fmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

void append_log_message(std::string& out, const char* fmt, va_list args, std::size_t room) {
  if (!fmt) return;
  std::string message;
  vformat(message, fmt, args);
  std::size_t length = message.size();
  // Just one line feed is cut: "done\n" gives "done", while in "done\n\n" the first one remains
  // and is escaped as part of the text.
  if (length && message[length - 1] == '\n') --length;
  platform::append_log_text(out, message.data(), length, room);
}

bool escape_log_line(const char* text, std::size_t length, std::string& out) {
  return platform::bound_log_line(text, length, out);
}

namespace {
const char* vformat_log_line(if_logger_t* logger, std::string& out, int level, const char* fmt,
                             va_list args) {
  // Needed because a format may leave out untouched, as fd_logger_t does for a repeat, or append
  // to it, as syslog_logger_t does; old text would otherwise show up in the result.
  out.clear();
  if (logger) {
    logger->format(level, out, fmt, args);
  } else {
    format_log_header(level, out);
    append_log_message(out, fmt, args);
  }
  // The format may end the line itself, or give nothing at all when it holds
  // the line back as a repeat: never make an empty line of either.
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out.c_str();
}
}  // namespace

const char* format_log_line(std::string& out, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  try {
    vformat_log_line(if_logger_t::Log, out, level, fmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return out.c_str();
}

const char* format_log_line_with(if_logger_t* logger, std::string& out, int level, const char* fmt,
                                 ...) {
  va_list args;
  va_start(args, fmt);
  try {
    // If there is no root either, the helper falls back to the base header.
    vformat_log_line(logger ? logger : if_logger_t::Log, out, level, fmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return out.c_str();
}
