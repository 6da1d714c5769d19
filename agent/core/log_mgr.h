// The agent's logging set-up: its own line prefix, a log file or syslog as
// chosen by the configuration, an optional console copy, and the IPC
// library's channel pointed at the same place.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

#include "agent/core/subsystem.h"
#include "kern/file_logger.h"
#include "kern/loggers.h"

namespace logger_t {
extern const char* const SYSLOG;          // "syslog"
extern const char* const FILELOG_ROTATE;  // "none": the agent's file is never rotated
extern const char* const DEF_LAYOUT;      // layout handed to the IPC channel
extern const char* const APP_NAME;        // "vexil-agent"
}  // namespace logger_t

class log_mgr_t : public subsystem_base_t<lm_name> {
 public:
  static log_mgr_t* create(agent_t& agent);
};

log_mgr_t* create_log_mgr(agent_t& agent);

// Builds the loggers and installs them as the root. sink: where syslog records
// go (null: the system log); tests pass their own. A log file that cannot be
// opened is refused (std::runtime_error), or, without refuse_unopened (a
// reconfiguration of a running agent), one ERROR on syslog and standard
// error, and both writers follow its name as after losing the file.
void setup_loggers(const std::string& file_name, const std::string& level_word,
                   const std::string& facility_word, const std::string& ipc_level_word,
                   bool console, if_syslog_sink_t* sink = nullptr, bool refuse_unopened = true);

// A daemon's start errors go where the person who starts it looks: while
// on, setup_loggers adds a copy of ERROR and FATAL lines on standard error
// to a logger without a console copy, and that copy writes until this is
// turned off (when the start is over). Off at first.
void copy_start_errors(bool on);

// Log name of the calling thread, shown in every agent line after its id.
void set_thread_log_name(const std::string& name);
// Null when the calling thread has none.
const std::string* thread_log_name();

// "[<tid hex>] agent[.<name>] <SEVERITY> <message>" appended to out, the
// message escaped to one line and out held to room bytes
// (append_log_message).
void format_log_prefix(int level, std::string& out, const char* fmt, va_list args,
                       std::size_t room = platform::log_text_limit);
const char* severity_name(int level);
// True when "Logging/Level" selected one of the DEBUG levels.
bool debug_enabled();
// Level word of "Logging/Level" to a base level word; empty when unknown.
std::string map_log_level(const std::string& word);

// Root logger that forwards to a target which can be exchanged while other
// threads log: each message holds a reference to the target it started with,
// so a replaced logger is destroyed only after its last message is written.
class agent_root_logger_t : public if_logger_t {
 public:
  explicit agent_root_logger_t(std::shared_ptr<if_logger_t> target);
  ~agent_root_logger_t() override;

  void log(int level, const char* fmt, va_list args) override;
  void set_level(int level) override;
  int get_level() override;
  bool is_enabled(int level) override;
  // Lines built for the root (notices, format_log_line) take the form of the
  // configured logger: the target, or the first logger of a target chain
  // (the console copy is the second).
  const char* level_name(int level) override;
  void format(int level, std::string& out, const char* fmt, va_list args) override;
  std::size_t write(const char* text) override;

  void set_target(std::shared_ptr<if_logger_t> target);
  std::shared_ptr<if_logger_t> target() const;

 private:
  std::shared_ptr<if_logger_t> target_;
};

// Agent line formats over the base loggers; writing and repeat suppression
// are the base loggers'.
class agnt_file_logger_t : public file_logger_t {
 public:
  // The packing thread formats its notices through this object.
  ~agnt_file_logger_t() override { join_packing(); }

 protected:
  void format_parts(int level, std::string& header, std::string& message, const char* fmt,
                    va_list args) override;
};

class sys_logger_t : public syslog_logger_t {
 public:
  sys_logger_t(int facility, if_syslog_sink_t* sink) : syslog_logger_t(facility, sink) {}
  void format(int level, std::string& out, const char* fmt, va_list args) override;
};

class cons_logger_t : public fd_logger_t {
 public:
  explicit cons_logger_t(int fd) : fd_logger_t(fd) {}

 protected:
  void format_parts(int level, std::string& header, std::string& message, const char* fmt,
                    va_list args) override;
};
