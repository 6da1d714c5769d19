#include "agent/core/log_mgr.h"

#include <strings.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "agent/core/config_getters.h"
#include "ipc/vx_log.h"
#include "kern/conv.h"
#include "kern/textutil.h"
#include "platform/ascii.h"

const char lm_name[] = "Log manager";

namespace logger_t {
const char* const SYSLOG = "syslog";
const char* const FILELOG_ROTATE = "none";
const char* const DEF_LAYOUT = "%-5p %x - %m%n";
const char* const APP_NAME = "vexil-agent";
}  // namespace logger_t

namespace {

const char* const dseverity[13] = {"FATAL", "ERROR", "WARN",  "WARN",  "INFO",  "DEBUG", "DEBUG",
                                   "DEBUG", "DEBUG", "DEBUG", "DEBUG", "DEBUG", "DEBUG"};

std::atomic<int> current_log_level(0);

std::atomic<bool> start_errors_copied(false);

// Standard error's copy of the start errors: ERROR and FATAL lines whatever
// the configured level, and nothing once the start is over.
class start_error_logger_t : public cons_logger_t {
 public:
  start_error_logger_t() : cons_logger_t(2) { cons_logger_t::set_level(LL_ERROR); }
  void log(int level, const char* fmt, va_list args) override {
    if (start_errors_copied.load()) cons_logger_t::log(level, fmt, args);
  }
  void set_level(int) override {}
  bool is_enabled(int level) override { return start_errors_copied.load() && cons_logger_t::is_enabled(level); }
};

// Freed with the thread.
thread_local std::unique_ptr<std::string> t_log_name;

// Hands records to the real sink but keeps the base logger from opening and
// closing syslog itself: setup_loggers opens it once with the agent's ident,
// and a replaced logger must not close what its successor uses.
class agent_syslog_sink_t : public if_syslog_sink_t {
 public:
  explicit agent_syslog_sink_t(if_syslog_sink_t* target) : target_(target) {}
  void open(const char*, int, int) override {}
  void send(int priority, const char* text) override { target_->send(priority, text); }
  void close() override {}

 private:
  if_syslog_sink_t* target_;
};

// Hands the IPC channel's syslog records to the agent's sink, so that they
// take the same way as the agent's own records.
class ipc_syslog_sink_t : public vexil::base::VxSyslogSink {
 public:
  void Send(int priority, const std::string& text) override { target.load()->send(priority, text.c_str()); }
  std::atomic<if_syslog_sink_t*> target{syslog_logger_t::system_sink()};
};

// Never destroyed: the channel's threads may log during exit.
ipc_syslog_sink_t& ipc_syslog_sink() {
  static ipc_syslog_sink_t* sink = new ipc_syslog_sink_t;
  return *sink;
}

// Holds the sink wrapper so that it outlives the logger that uses it (a base
// is destroyed after the classes built on it).
struct sink_holder_t {
  explicit sink_holder_t(if_syslog_sink_t* target) : sink(new agent_syslog_sink_t(target)) {}
  std::unique_ptr<agent_syslog_sink_t> sink;
};

class owned_sys_logger_t : private sink_holder_t, public sys_logger_t {
 public:
  owned_sys_logger_t(int facility, if_syslog_sink_t* target)
      : sink_holder_t(target), sys_logger_t(facility, sink.get()) {}
};

}  // namespace

void set_thread_log_name(const std::string& name) { t_log_name.reset(new std::string(name)); }

const std::string* thread_log_name() { return t_log_name.get(); }

const char* severity_name(int level) {
  if (level < 0 || level > 12) return "DEBUG";
  return dseverity[level];
}

bool debug_enabled() { return current_log_level.load() > LL_TRACE3; }

std::string map_log_level(const std::string& word) {
  using platform::ascii_iequals;
  const char* w = word.c_str();
  if (ascii_iequals(w, "info") || ascii_iequals(w, "error")) return word;
  if (ascii_iequals(w, "debug")) return "debug3";
  if (ascii_iequals(w, "alert")) return "notice";
  if (ascii_iequals(w, "warn")) return "warning";
  if (ascii_iequals(w, "quiet") || ascii_iequals(w, "fatal")) return "crit";
  return std::string();
}

void format_log_prefix(int level, std::string& out, const char* fmt, va_list args, std::size_t room) {
  char id[32];
  std::snprintf(id, sizeof id, "[%lx] agent", current_thread_id());
  out += id;
  if (const std::string* name = thread_log_name()) {
    out += '.';
    platform::append_log_text(out, name->data(), name->size(), room);
  }
  out += ' ';
  out += severity_name(level);
  out += ' ';
  append_log_message(out, fmt, args, room);
}

// ---- agent line formats ----

namespace {
// "2012-Sep-12 10:15:30 "
std::string local_time_text() {
  static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}
}  // namespace

void agnt_file_logger_t::format_parts(int level, std::string& header, std::string& message,
                                      const char* fmt, va_list args) {
  header = local_time_text();
  format_log_prefix(level, message, fmt, args, log_text_room(header.size()));
}

void sys_logger_t::format(int level, std::string& out, const char* fmt, va_list args) {
  out.clear();
  format_log_prefix(level, out, fmt, args);
}

void cons_logger_t::format_parts(int level, std::string& header, std::string& message,
                                 const char* fmt, va_list args) {
  header.clear();
  format_log_prefix(level, message, fmt, args);
}

// ---- root logger ----

agent_root_logger_t::agent_root_logger_t(std::shared_ptr<if_logger_t> target)
    : target_(std::move(target)) {}

agent_root_logger_t::~agent_root_logger_t() {}

void agent_root_logger_t::log(int level, const char* fmt, va_list args) {
  std::shared_ptr<if_logger_t> t = std::atomic_load(&target_);
  if (t) t->log(level, fmt, args);
}

void agent_root_logger_t::set_level(int level) {
  std::shared_ptr<if_logger_t> t = std::atomic_load(&target_);
  if (t) t->set_level(level);
}

int agent_root_logger_t::get_level() {
  std::shared_ptr<if_logger_t> t = std::atomic_load(&target_);
  return t ? t->get_level() : LL_NONE;
}

bool agent_root_logger_t::is_enabled(int level) {
  std::shared_ptr<if_logger_t> t = std::atomic_load(&target_);
  return t && t->is_enabled(level);
}

namespace {
// The logger whose line form the root shows; kept alive by target.
if_logger_t* line_former(const std::shared_ptr<if_logger_t>& target) {
  if (auto* chain = dynamic_cast<chain_logger_t*>(target.get()))
    if (chain->first()) return chain->first();
  return target.get();
}
}  // namespace

const char* agent_root_logger_t::level_name(int level) {
  std::shared_ptr<if_logger_t> t = std::atomic_load(&target_);
  return t ? line_former(t)->level_name(level) : if_logger_t::level_name(level);
}

void agent_root_logger_t::format(int level, std::string& out, const char* fmt, va_list args) {
  std::shared_ptr<if_logger_t> t = std::atomic_load(&target_);
  if (t)
    line_former(t)->format(level, out, fmt, args);
  else
    if_logger_t::format(level, out, fmt, args);
}

std::size_t agent_root_logger_t::write(const char* text) {
  std::shared_ptr<if_logger_t> t = std::atomic_load(&target_);
  return t ? t->write(text) : 0;
}

void agent_root_logger_t::set_target(std::shared_ptr<if_logger_t> target) {
  std::atomic_store(&target_, std::move(target));
}

std::shared_ptr<if_logger_t> agent_root_logger_t::target() const {
  return std::atomic_load(&target_);
}

namespace {
// The first installation replaces the start-up root once (before the agent's
// threads exist); later ones only exchange the target.
void install_root(if_logger_t* logger) {
  std::shared_ptr<if_logger_t> target(logger);
  if (auto* root = dynamic_cast<agent_root_logger_t*>(if_logger_t::Log)) {
    root->set_target(std::move(target));
    return;
  }
  if_logger_t* previous = if_logger_t::Log;
  if_logger_t::Log = new agent_root_logger_t(std::move(target));
  delete previous;
}

// One line on the given logger alone, not through the root.
void log_to(if_logger_t& logger, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_to(if_logger_t& logger, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  logger.log(level, fmt, args);
  va_end(args);
}
}  // namespace

void copy_start_errors(bool on) { start_errors_copied.store(on); }

void setup_loggers(const std::string& file_name, const std::string& level_word,
                   const std::string& facility_word, const std::string& ipc_level_word,
                   bool console, if_syslog_sink_t* sink, bool refuse_unopened) {
  const bool to_syslog = file_name == logger_t::SYSLOG;
  if (!sink) sink = syslog_logger_t::system_sink();
  std::unique_ptr<if_logger_t> logger;
  int facility = 0;
  std::string unopened;  // why the file could not be opened, when it is followed
  bool follow_unopened = false;
  if (!to_syslog) {
    std::unique_ptr<agnt_file_logger_t> file(new agnt_file_logger_t);
    // A name that no change outside could make usable is always refused.
    follow_unopened = !refuse_unopened && !file_name.empty();
    if (!file->set_rotation(file_name.c_str(), logger_t::FILELOG_ROTATE, follow_unopened ? &unopened : nullptr) &&
        unopened.empty())
      throw std::runtime_error("Failed to initialize file log");
    logger = std::move(file);
  } else {
    facility = syslog_facility_by_name(facility_word.c_str());
    if (facility == -1) throw std::runtime_error("syslog facility invalid");
    logger.reset(new owned_sys_logger_t(facility, sink));
  }

  int level = 0;
  const std::string mapped = map_log_level(level_word);
  if (!mapped.empty() && log_level_by_name(mapped.c_str(), &level)) {
    current_log_level.store(level);
    logger->set_level(level);
  } else {
    KERN_LOG(LL_WARNING, "cannot recognize logging level \"%s\"", level_word.c_str());
  }

  if_logger_t* root = logger.release();
  if (console) {
    if_logger_t* cons = new cons_logger_t(2);
    cons->set_level(LL_INFO);
    root = new chain_logger_t(root, cons);
  } else if (start_errors_copied.load()) {
    root = new chain_logger_t(root, new start_error_logger_t);
  }
  install_root(root);

  if (to_syslog) {
    sink->close();
    sink->open(logger_t::APP_NAME, LOG_CONS, facility);
  }

  ipc_syslog_sink().target.store(sink);
  vexil::base::SetSyslogSink(&ipc_syslog_sink());
  vexil::base::GetIpcLog().Configure(file_name, ipc_level_word, facility_word, false, false,
                                     logger_t::DEF_LAYOUT, follow_unopened);

  // Whoever made the file unusable looks at the system log or at the
  // console, not at the file.
  if (!unopened.empty()) {
    const int syslog_facility = syslog_facility_by_name(facility_word.c_str());
    owned_sys_logger_t sys(syslog_facility == -1 ? LOG_DAEMON : syslog_facility, sink);
    cons_logger_t cons(2);
    for (if_logger_t* out : {static_cast<if_logger_t*>(&sys), static_cast<if_logger_t*>(&cons)}) {
      out->set_level(LL_ERROR);
      log_to(*out, LL_ERROR,
             "[Log manager] %s; its lines are counted and the file is opened as soon as it can be",
             unopened.c_str());
    }
  }
}

// ---- the subsystem ----

namespace {

bool known_word(int (*parse)(const std::string&), const std::string& word) {
  try {
    parse(word);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class log_mgr_impl_t : public log_mgr_t {
 public:
  explicit log_mgr_impl_t(agent_t& agent) : agent_(&agent) {}

  void configure(config_t& config) override {
    std::string level, facility, ipc_level, file_name;
    get_with_default(config, "Logging/Level", level, "info");
    get_with_default(config, "Logging/SyslogFacility", facility, "daemon");
    get_with_default(config, "Logging/IPCLevel", ipc_level, "Alert");
    get_with_default(config, "Logging/FileName", file_name, logger_t::SYSLOG);
    // The words are checked here, so that what is refused names the file
    // and the parameter and shows the word escaped.
    if (map_log_level(level).empty()) {
      config.warn_default("info", config.error_text("cannot recognize logging level \"" +
                                                        shown_value(level) + "\"",
                                                    "Logging/Level"));
      level = "info";
    }
    if (!known_word(&vexil::base::LogClass::ParseFacility, facility) ||
        syslog_facility_by_name(facility.c_str()) == -1)
      config.throw_error("Error in SyslogFacility value \"" + shown_value(facility) +
                             "\". Use Daemon | Mail | Local0-7",
                         "Logging/SyslogFacility");
    if (!known_word(&vexil::base::LogClass::ParseLevel, ipc_level))
      config.throw_error("Error in level value \"" + shown_value(ipc_level) +
                             "\". Use Quiet | Error | Alert | Info | Debug",
                         "Logging/IPCLevel");
    // Only the first start refuses a log file it cannot open: a running
    // agent is not ended by what was done to its log.
    try {
      setup_loggers(file_name, level, facility, ipc_level, agent_->agent_mode() != AGENT_MODE_DAEMON,
                    nullptr, !configured_);
    } catch (const std::exception& e) {
      if (file_name == logger_t::SYSLOG) throw;
      config.throw_error(e.what(), "Logging/FileName");
    }
    configured_ = true;
  }

 private:
  agent_t* agent_;
  bool configured_ = false;
};

}  // namespace

log_mgr_t* log_mgr_t::create(agent_t& agent) { return new log_mgr_impl_t(agent); }
log_mgr_t* create_log_mgr(agent_t& agent) { return log_mgr_t::create(agent); }
