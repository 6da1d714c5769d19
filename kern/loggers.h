// Concrete loggers: a chain that fans messages out to two children, a logger
// writing lines to an open descriptor (with repeat suppression) and a logger
// sending records to the system log.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "kern/logger.h"
#include "kern/sync.h"

// Owns two loggers and forwards every message to both.
class chain_logger_t : public if_logger_t {
 public:
  // Takes ownership of both; second is dropped when it equals first.
  chain_logger_t(if_logger_t* first, if_logger_t* second);
  virtual ~chain_logger_t();

  void log(int level, const char* fmt, va_list args) override;
  void set_level(int level) override;
  bool is_enabled(int level) override;
  // A chain never writes finished text itself: calling this is a bug.
  std::size_t write(const char* text) override;
  void add_listener(if_log_listener_t* listener) override;
  void remove_listener(if_log_listener_t* listener) override;

  // True when an fd_logger_t on descriptor 2 is part of this chain.
  bool has_stderr_again();

  if_logger_t* first() const { return first_; }
  if_logger_t* second() const { return second_; }

  // Installs chain(logger, current root) as the root.
  static void add(if_logger_t* logger);
  // Detaches logger from the root chain; the caller owns it again.
  static void remove(if_logger_t* logger);
  // Describes the root chain: "chain_logger_t( fd_logger_t, file_logger_t )".
  static void collect_info(std::string& out);

 private:
  if_logger_t* first_;
  if_logger_t* second_;
};

// Writes each line to a descriptor it does not own. A message equal to the
// previous one is counted instead of written; the count is written as
// "[Logger] Last message repeated N times" before the next different line.
class fd_logger_t : public if_logger_t {
 public:
  explicit fd_logger_t(int fd);
  virtual ~fd_logger_t();

  // The line with repeat suppression: out stays empty when the message
  // repeats the previous one. Subclasses change the line through
  // format_parts, so every logger built on this one suppresses repeats the
  // same way.
  void format(int level, std::string& out, const char* fmt, va_list args) override;
  std::size_t write(const char* text) override;

  // Writes the pending repeat notice, if any.
  void flush_repeats();
  // Reads at most size bytes at offset, then returns the file position to the
  // end. 0 when nothing can be read that way, -1 when the read fails.
  ssize_t read_at(void* buf, off_t offset, std::size_t size);

  int get_fd() const { return fd_.load(); }

  // Largest byte count read_at reads in one call.
  static constexpr std::size_t max_chunk = 8388607;

 protected:
  // The two parts of a line: header (kept for the repeat notice) and message
  // (compared with the previous one). The line is header, message and
  // newline; the message keeps to log_text_room(header.size()). Called
  // outside every lock.
  virtual void format_parts(int level, std::string& header, std::string& message, const char* fmt,
                            va_list args);
  // Write of the whole text without the virtual hop (notices, repeats).
  std::size_t write_text(const char* text, std::size_t length);

  std::atomic<int> fd_;
  bool failure_reported_;
  std::string last_header_;
  std::string last_message_;
  d_uint32_t repeat_count_;
  fast_mutex_t repeat_lock_;
  fast_mutex_t write_lock_;
};

// Where syslog records go. The default sink is the system's syslog(3); tests
// install their own to see what would be sent.
class if_syslog_sink_t {
 public:
  virtual ~if_syslog_sink_t() {}
  virtual void open(const char* ident, int options, int facility) = 0;
  virtual void send(int priority, const char* text) = 0;
  virtual void close() = 0;
};

class syslog_logger_t : public if_logger_t {
 public:
  // sink: where records go; null means the system log. Not owned.
  explicit syslog_logger_t(int facility, if_syslog_sink_t* sink = nullptr);
  virtual ~syslog_logger_t();

  void log(int level, const char* fmt, va_list args) override;
  void format(int level, std::string& out, const char* fmt, va_list args) override;
  // Not meant for finished text: reports the misuse and passes the text on.
  std::size_t write(const char* text) override;

  int get_facility() const { return facility_; }

  static int syslog_priority(int level);
  // The sink that writes to syslog(3).
  static if_syslog_sink_t* system_sink();

 private:
  int facility_;
  if_syslog_sink_t* sink_;
};

// Demangled name of an object's dynamic type ("fd_logger_t").
std::string logger_class_name(if_logger_t* logger);
