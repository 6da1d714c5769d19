// Loggers for tests: a root logger that keeps what it is given, guards that
// install a logger as the root for one scope, and a capture of the IPC
// library's own "ipc" log channel.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kern/logger.h"
#include "tests/support/support.h"

namespace vx_test {

// Keeps every message it passes twice: as (level, message text) and as the
// finished line that write() receives (header included). Passes every level
// unless told otherwise. Safe to log into from several threads.
class capture_logger_t : public if_logger_t {
 public:
  explicit capture_logger_t(int level = LL_DEBUG3) { set_level(level); }

  void log(int level, const char* fmt, va_list args) override;
  std::size_t write(const char* text) override;

  // (level, text) of every message, in order.
  std::vector<std::pair<int, std::string>> messages();
  // The texts alone.
  std::vector<std::string> texts();
  // Every written line, header included.
  std::vector<std::string> lines();
  // A message of this level with exactly this text.
  bool has(int level, const std::string& text);
  // A message that contains part.
  bool any_contains(const std::string& part);
  // Index of the first written line containing what, or -1.
  int find(const std::string& what);
  void clear();

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> messages_;
  std::vector<std::string> lines_;
};

// Makes l the root logger until the end of the scope.
class root_logger_guard_t {
 public:
  explicit root_logger_guard_t(if_logger_t* l) : saved_(if_logger_t::Log) { if_logger_t::Log = l; }
  ~root_logger_guard_t() { if_logger_t::Log = saved_; }
  root_logger_guard_t(const root_logger_guard_t&) = delete;
  root_logger_guard_t& operator=(const root_logger_guard_t&) = delete;

 private:
  if_logger_t* saved_;
};

// A capture logger that is the root logger for its lifetime.
class root_capture_t : public capture_logger_t {
 public:
  explicit root_capture_t(int level = LL_DEBUG3) : capture_logger_t(level), guard_(this) {}

 private:
  root_logger_guard_t guard_;
};

// The same, installed after the process start-up ran, for code that runs
// the start-up itself (which must not replace the capture afterwards).
class started_root_capture_t {
 public:
  explicit started_root_capture_t(int level = LL_DEBUG3);
  root_capture_t& operator*() { return *capture_; }
  root_capture_t* operator->() { return capture_.get(); }

 private:
  std::unique_ptr<root_capture_t> capture_;
};

// Sends the IPC library's "ipc" channel to a file in a temporary directory
// for its lifetime; turns the file off and restores the level afterwards.
class ipc_log_capture_t {
 public:
  // level: one of the channel's levels (debug by default).
  explicit ipc_log_capture_t(int level = -1);
  ~ipc_log_capture_t();
  ipc_log_capture_t(const ipc_log_capture_t&) = delete;
  ipc_log_capture_t& operator=(const ipc_log_capture_t&) = delete;

  std::vector<std::string> lines() const;
  std::string text() const;
  // The texts after the tag of the lines tagged `tag` (" ERROR ", " WARN ", ...).
  std::vector<std::string> messages(const std::string& tag) const;
  bool contains(const std::string& tag, const std::string& message) const;
  void clear() const;

 private:
  temp_dir_t dir_{"vx_ipc_log_"};
  int old_level_;
};

}  // namespace vx_test
