/*
 * Writes log lines to descriptors and to syslog, and links loggers into a chain that starts at
 * if_logger_t::Log. Each chain_logger_t owns up to two children and passes every record to both;
 * add() puts a new link in front, and remove() takes one out and hands its logger back.
 * fd_logger_t holds back repeated messages under repeat_lock_ and writes under write_lock_,
 * telling its listeners when a write fails. syslog_logger_t overrides log() to send each record to
 * a sink with a priority derived from its level.
 */
#include "kern/loggers.h"

#include <cxxabi.h>
#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "kern/exceptions.h"
#include "platform/fd.h"
#include "platform/log_line.h"
#include "kern/conv.h"
#include "kern/runnable.h"
#include "kern/textutil.h"

namespace {


std::string error_text(int err) { return get_last_error(err); }

class system_syslog_sink_t : public if_syslog_sink_t {
 public:
  void open(const char* ident, int options, int facility) override {
    // openlog may keep the ident pointer instead of copying the text, so the string has to outlive
    // the logging; the constructor below passes a literal.
    openlog(ident, options, facility);
  }
  // The fixed "%s" keeps percent signs in the message from being read as conversions.
  void send(int priority, const char* text) override { syslog(priority, "%s", text); }
  void close() override { closelog(); }
};

}  // namespace

std::string logger_class_name(if_logger_t* logger) {
  if (!logger) return "null";
  // Dereferencing gives the dynamic type of the logger. If demangling fails, the raw type name is
  // used.
  const char* mangled = typeid(*logger).name();
  int status = 0;
  char* dem = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && dem) ? dem : mangled;
  std::free(dem);
  return name;
}

// ---- chain_logger_t ----

chain_logger_t::chain_logger_t(if_logger_t* first, if_logger_t* second)
    : first_(first), second_(second == first ? nullptr : second) {}

// Deletes both children. The constructor stores null as second_ when it is given the same logger
// twice, so nothing is deleted or logged to twice.
chain_logger_t::~chain_logger_t() {
  delete first_;
  delete second_;
}

void chain_logger_t::log(int level, const char* fmt, va_list args) {
  if (first_) {
    va_list copy;
    // A va_list is used up by the first child that formats it, so that child works on a copy and
    // the second gets the original. The chain tests no level of its own; each child decides for
    // itself.
    va_copy(copy, args);
    try {
      first_->log(level, fmt, copy);
    } catch (...) {
      va_end(copy);
      throw;
    }
    va_end(copy);
  }
  if (second_) second_->log(level, fmt, args);
}

void chain_logger_t::set_level(int level) {
  // Stored here too, so that get_level() on the chain reports it, although is_enabled() asks only
  // the children.
  if_logger_t::set_level(level);
  if (first_) first_->set_level(level);
  if (second_) second_->set_level(level);
}

bool chain_logger_t::is_enabled(int level) {
  if (first_ && first_->is_enabled(level)) return true;
  return second_ ? second_->is_enabled(level) : false;
}

std::size_t chain_logger_t::write(const char*) {
  // A chain has no output of its own, and its log() never calls write().
  KERN_THROW(BUG_exception_shell_t, "chain_logger_t::write( const char* ) called");
}

void chain_logger_t::add_listener(if_log_listener_t* listener) {
  if_logger_t::add_listener(listener);
  if (first_) first_->add_listener(listener);
  if (second_) second_->add_listener(listener);
}

void chain_logger_t::remove_listener(if_log_listener_t* listener) {
  if_logger_t::remove_listener(listener);
  if (first_) first_->remove_listener(listener);
  if (second_) second_->remove_listener(listener);
}

bool chain_logger_t::has_stderr_again() {
  for (if_logger_t* child : {first_, second_}) {
    if (!child) continue;
    if (fd_logger_t* fd = dynamic_cast<fd_logger_t*>(child)) {
      if (fd->get_fd() == 2) return true;
    } else if (chain_logger_t* ch = dynamic_cast<chain_logger_t*>(child)) {
      if (ch->has_stderr_again()) return true;
    }
  }
  return false;
}

void chain_logger_t::add(if_logger_t* logger) {
  // With root A, adding B gives (B, A), and adding C then gives (C, (B, A)). Without a root,
  // second_ is null.
  if_logger_t::Log = new chain_logger_t(logger, if_logger_t::Log);
}

void chain_logger_t::remove(if_logger_t* logger) {
  if (!logger) return;
  if (!if_logger_t::Log) KERN_THROW(BUG_exception_shell_t, "zero logger");
  chain_logger_t* link = dynamic_cast<chain_logger_t*>(if_logger_t::Log);
  if (!link)
    KERN_THROW(BUG_exception_shell_t, "bad root: %s",
               logger_class_name(if_logger_t::Log).c_str());
  chain_logger_t* prev = nullptr;
  // Only first_ is compared, so a logger that sits at the tail as second_ is not found and the
  // search ends in a throw. In (C, (B, A)), removing B makes C's link point to A.
  while (link->first_ != logger) {
    if_logger_t* next = link->second_;
    if (!next) KERN_THROW(BUG_exception_shell_t, "zero chain");
    chain_logger_t* next_link = dynamic_cast<chain_logger_t*>(next);
    if (!next_link)
      KERN_THROW(BUG_exception_shell_t, "bad chain: %s", logger_class_name(next).c_str());
    prev = link;
    link = next_link;
  }
  if (!prev) {
    // The last remaining logger cannot be removed; the throw comes before any pointer changes, so
    // the chain stays as it was.
    if (!link->second_) KERN_THROW(BUG_exception_shell_t, "zero new root");
    if_logger_t::Log = link->second_;
  } else {
    prev->second_ = link->second_;
  }
  // The destructor deletes the children, so both must be cleared first: the rest of the chain
  // lives on, and the removed logger now belongs to the caller.
  link->first_ = nullptr;
  link->second_ = nullptr;
  delete link;
}

void chain_logger_t::collect_info(std::string& out) {
  if (!if_logger_t::Log) {
    out = "zero logger";
    return;
  }
  chain_logger_t* link = dynamic_cast<chain_logger_t*>(if_logger_t::Log);
  if (!link) {
    out = "root is not chain: " + logger_class_name(if_logger_t::Log);
    return;
  }
  // Appends one entry per link, for example "chain_logger_t( syslog_logger_t, chain_logger_t );
  // chain_logger_t( fd_logger_t, null )".
  while (link) {
    if (!out.empty()) out += "; ";
    out += logger_class_name(link);
    out += "( ";
    out += logger_class_name(link->first_);
    out += ", ";
    out += logger_class_name(link->second_);
    out += " )";
    link = link->second_ ? dynamic_cast<chain_logger_t*>(link->second_) : nullptr;
  }
}

// ---- fd_logger_t ----

fd_logger_t::fd_logger_t(int fd) : fd_(fd), failure_reported_(false), repeat_count_(1) {}

fd_logger_t::~fd_logger_t() {
  // Writes out a pending repeat count that would otherwise be lost. Exceptions are swallowed
  // because one leaving a destructor ends the process.
  try {
    flush_repeats();
  } catch (...) {
  }
}

void fd_logger_t::format_parts(int level, std::string& header, std::string& message,
                               const char* fmt, va_list args) {
  format_log_header(level, header);
  // The message gets only the room its header leaves, so both together keep to the text limit.
  append_log_message(message, fmt, args, log_text_room(header.size()));
}

void fd_logger_t::format(int level, std::string& out, const char* fmt, va_list args) {
  std::string header;
  std::string message;
  format_parts(level, header, message, fmt, args);

  xlocker_t<fast_mutex_t> lock(repeat_lock_);
  // Only the message is compared, so the same text from another thread or at another level also
  // counts as a repeat. out is left untouched, and the header of the latest repeat is kept for the
  // summary line.
  if (message == last_message_) {
    last_header_.swap(header);
    ++repeat_count_;
    return;
  }
  out.reserve(header.size() + message.size() + 1);
  out = header;
  out += message;
  out += '\n';
  // The summary goes straight to the descriptor, before the caller writes out, so it lands between
  // the old message and the new one. write_lock_ is thus taken inside repeat_lock_, an order other
  // code must keep.
  flush_repeats();
  last_header_.swap(header);
  last_message_.swap(message);
}

void fd_logger_t::flush_repeats() {
  // The count includes the first occurrence: three equal messages in a row are reported as
  // "repeated 3 times", and 1 means there is nothing to report. Takes no lock itself; format()
  // calls it with repeat_lock_ held.
  if (repeat_count_ == 1) return;
  char num[32];
  std::snprintf(num, sizeof num, "%u", static_cast<unsigned>(repeat_count_));
  std::string text = last_header_;
  text += "[Logger] Last message repeated ";
  text += num;
  text += " times\n";
  write_text(text.data(), text.size());
  repeat_count_ = 1;
  last_header_.clear();
  last_message_.clear();
}

std::size_t fd_logger_t::write(const char* text) {
  if (fd_.load() == -1 || !text) return 0;
  return write_text(text, std::strlen(text));
}

std::size_t fd_logger_t::write_text(const char* text, std::size_t length) {
  if (fd_.load() == -1 || length == 0) return 0;
  // Every line of this descriptor passes here (messages, notices, the
  // repeat count with its header): the finished line is held to one bounded
  // line once, so that it leaves in one write() and no other writer of the
  // file (the IPC library's channel among them) can put its line inside it.
  std::string bounded;
  if (escape_log_line(text, length, bounded)) {
    text = bounded.data();
    length = bounded.size();
  }
  xlocker_t<fast_mutex_t> lock(write_lock_);
  // Read again under the lock, since the first test ran without it and the descriptor may have
  // changed meanwhile.
  int fd = fd_.load();
  if (fd == -1) return 0;
  int err = 0;
  const std::size_t total = platform::write_all(fd, text, length, &err);
  // Any progress re-arms the report. A device that accepts nothing is reported once and then stays
  // quiet, while a write of 40 out of 100 bytes is reported each time.
  if (total) failure_reported_ = false;
  if (total < length && !failure_reported_) {
    // A zero count for a non-empty chunk counts as a failure of the device.
    failure_reported_ = true;
    // Listeners run with write_lock_ held. What they log back to this logger on the same thread is
    // refused by the level test before it gets to write().
    notify_listeners(LL_CRIT, error_text(err ? err : EIO));
  }
  return total;
}

ssize_t fd_logger_t::read_at(void* buf, off_t offset, std::size_t size) {
  if (!buf || size == 0) return 0;
  // Reading moves the offset that writing uses, so both share this lock.
  xlocker_t<fast_mutex_t> lock(write_lock_);
  int fd = fd_.load();
  if (fd == -1) return 0;
  if (::lseek(fd, offset, SEEK_SET) == static_cast<off_t>(-1)) return 0;
  if (size > max_chunk) size = max_chunk;
  const ssize_t n = platform::retry_eintr([&] { return ::read(fd, buf, size); });
  // Puts the offset back at the end for the next write, also after a failed read. If this seek
  // fails, the result is 0 even though bytes were read.
  if (::lseek(fd, 0, SEEK_END) == static_cast<off_t>(-1)) return 0;
  return n < 0 ? -1 : n;
}

// ---- syslog_logger_t ----

if_syslog_sink_t* syslog_logger_t::system_sink() {
  // One sink shared by every logger created without its own, built on first use.
  static system_syslog_sink_t sink;
  return &sink;
}

syslog_logger_t::syslog_logger_t(int facility, if_syslog_sink_t* sink)
    : facility_(facility), sink_(sink ? sink : system_sink()) {
  sink_->open("vxlcsd", LOG_PID | LOG_CONS, facility_);
}

syslog_logger_t::~syslog_logger_t() {
  try {
    sink_->close();
  } catch (...) {
  }
}

int syslog_logger_t::syslog_priority(int level) {
  switch (level) {
    case LL_CRIT: return LOG_EMERG;
    case LL_ERROR: return LOG_ERR;
    case LL_WARNING: return LOG_WARNING;
    case LL_NOTICE: return LOG_NOTICE;
    case LL_INFO: return LOG_INFO;
    // All trace and debug levels fold into LOG_DEBUG, as does any value outside the scale.
    default: return LOG_DEBUG;
  }
}

void syslog_logger_t::log(int level, const char* fmt, va_list args) {
  // Overrides the base log() because write() receives only text, while the priority must come from
  // the level.
  if (level > get_level()) return;
  std::string text;
  format(level, text, fmt, args);
  // One record is one datagram: a format of a subclass is held to the
  // bound as well, or the system would drop the record.
  std::string bounded;
  if (platform::bound_log_line(text.data(), text.size(), bounded)) text.swap(bounded);
  // The facility goes with each record, so loggers with different facilities can share the system
  // sink.
  sink_->send(syslog_priority(level) | facility_, text.c_str());
}

void syslog_logger_t::format(int level, std::string& out, const char* fmt, va_list args) {
  // Yields text such as "main; ERR; disk full", with no time or pid. It appends, so the caller
  // passes an empty string.
  out += kern_n::runnable_t::self_name();
  out += "; ";
  out += level_name(level);
  out += "; ";
  append_log_message(out, fmt, args);
}

std::size_t syslog_logger_t::write(const char* text) {
  // log() never comes here. A direct call leaves an error notice and then its text at debug
  // priority, as no level is known; null still sends an empty record.
  sink_->send(LOG_ERR | facility_, "misuse syslog!");
  std::string record;
  if (text) {
    std::size_t length = std::strlen(text);
    if (length && text[length - 1] == '\n') --length;
    platform::append_log_text(record, text, length);
  }
  sink_->send(LOG_DEBUG | facility_, record.c_str());
  return 0;
}
