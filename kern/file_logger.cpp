#include "kern/file_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kern/conv.h"
#include "kern/fdio.h"
#include "kern/runnable.h"
#include "kern/shown_text.h"
#include "platform/ascii.h"

// Catching abi::__forced_unwind binds a reference to an exception that has
// no C++ object; the null check of the sanitizer must not trip over it.
#define FORCED_UNWIND_CATCHER __attribute__((no_sanitize("null")))

namespace {

const d_int64_t unix_epoch_ticks = 6213559680000000000LL;  // 1970-01-01 since 0001-01-01
const d_int64_t minute_ticks = 60LL * file_logger_t::ticks_per_second;

std::string error_text(int err) { return get_last_error(err); }

// Text of the last gzip error, with the system's text when zlib reports one.
std::string gz_error_text(gzFile gz, int saved_errno) {
  int code = Z_OK;
  const char* text = gz ? gzerror(gz, &code) : nullptr;
  std::string out = text && *text ? text : "unknown error";
  if (code == Z_ERRNO || !gz) {
    out += " (";
    out += error_text(saved_errno);
    out += ")";
  }
  return out;
}

// Registers the packing thread under its own name, so its notices show it.
class pack_runnable_t : public kern_n::runnable_t {
 public:
  pack_runnable_t() {
    name = "logpack";
    handle = pthread_self();
    set_self(this);
  }
  ~pack_runnable_t() { set_self(nullptr); }
  const char* kind_tag() const override { return "thr"; }
};

// Reads "[sign]digits" in the manner of strtoul; moves p past what was read.
unsigned long read_number(const char*& p) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(p, &end, 10);
  if (end) p = end;
  return v;
}

}  // namespace

void rotated_name(std::string& out, const std::string& path, unsigned n, bool compressed) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%u", n);
  std::string::size_type dot = path.rfind('.');
  std::string::size_type sep = path.find_last_of("/\\");
  if (dot != std::string::npos && dot != 0 && (sep == std::string::npos || dot > sep)) {
    out = path.substr(0, dot);
    out += suffix;
    out += path.substr(dot);
  } else {
    out = path;
    out += suffix;
  }
  if (compressed) out += ".dz";
}

// Opens a log file for appending without following a link in its last
// component and without blocking on a FIFO; anything but a regular file is
// refused (EINVAL) before it is truncated.
platform::unique_fd_t open_log_file(const std::string& path, bool truncate) {
  return platform::unique_fd_t(platform::open_log_file(path.c_str(), truncate));
}

bool append_line(std::string* collector, const std::string& text) {
  if (!collector) return false;
  if (!collector->empty()) collector->push_back('\n');
  collector->append(text);
  return true;
}

// ---- time ----

d_int64_t file_logger_t::system_clock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_epoch_ticks + static_cast<d_int64_t>(ts.tv_sec) * ticks_per_second +
         ts.tv_nsec / 10;
}

d_int64_t file_logger_t::local_ticks(d_int64_t utc) {
  d_int64_t secs = (utc - unix_epoch_ticks) / ticks_per_second;
  if (secs < 0) secs = 0;
  if (secs > 2147483647LL) secs = 2147483647LL;
  time_t t = static_cast<time_t>(secs);
  struct tm lt;
  if (!localtime_r(&t, &lt)) return utc;
  return utc + static_cast<d_int64_t>(lt.tm_gmtoff) * ticks_per_second;
}

d_int64_t file_logger_t::civil_ticks(int year, int month, int day, int hour, int minute,
                                     int second) {
  // Days since 1970-01-01 of a proleptic Gregorian date.
  d_int64_t y = year - (month <= 2 ? 1 : 0);
  d_int64_t era = (y >= 0 ? y : y - 399) / 400;
  d_int64_t yoe = y - era * 400;
  d_int64_t mp = (month + 9) % 12;
  d_int64_t doy = (153 * mp + 2) / 5 + day - 1;
  d_int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  d_int64_t days = era * 146097 + doe - 719468;
  d_int64_t secs = days * 86400 + hour * 3600LL + minute * 60LL + second;
  return unix_epoch_ticks + secs * ticks_per_second;
}

void file_logger_t::join_packing() {
  if (packer_.joinable()) packer_.join();
}

d_int64_t file_logger_t::now() { return clock_ ? clock_() : system_clock(); }

void file_logger_t::set_clock(clock_fn_t clock) { clock_ = clock; }

// ---- construction ----

file_logger_t::file_logger_t()
    : fd_logger_t(-1),
      next_size_check_(0),
      // A clock a test set moves the follower too; else a steady one, which
      // a change of the system's time cannot hold back.
      follow_([this]() -> std::int64_t {
        if (clock_) return clock_() / (ticks_per_second / 1000);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
      }),
      closed_error_(0),
      rename_failure_(false),
      reopen_failure_(false),
      size_limit_(10485760),
      period_(0),
      next_boundary_(0),
      kept_files_(10),
      compress_(true),
      counted_size_(0),
      next_rotate_retry_(0),
      last_open_errno_(0),
      notice_bytes_(0) {}

file_logger_t::~file_logger_t() {
  // A packing thread still uses this logger; wait for it to finish.
  join_packing();
  try {
    close();
  } catch (...) {
  }
}

// ---- rules ----

file_logger_t::parse_result_t file_logger_t::parse_rule(const char* rule) {
  if (!rule || !*rule || platform::ascii_iequals(rule, "NONE")) return rule_none;
  const char* p = rule;
  unsigned long count = read_number(p);
  bool compress = compress_;
  if (*p == 'p') {
    compress = false;
    ++p;
  } else if (*p == 'z') {
    compress = true;
    ++p;
  }
  if (*p != ',') return rule_invalid;
  ++p;
  const char* amount_text = p;
  unsigned long amount_read = read_number(p);
  (void)amount_text;
  int amount = static_cast<int>(static_cast<d_uint32_t>(amount_read));
  const char* unit = p;

  d_int64_t size_unit = 0;
  d_int64_t period_unit = 0;
  if (!*unit) {
    size_unit = 1048576;
  } else if (unit[1] == 0) {
    switch (unit[0]) {
      case 'm': case 'M': size_unit = 1048576; break;
      case 'k': case 'K': size_unit = 1024; break;
      case 'g': case 'G': size_unit = 1073741824LL; break;
      case 'h': case 'H': period_unit = hour_ticks; break;
      case 'd': case 'D': period_unit = day_ticks; break;
      case 'w': case 'W': period_unit = week_ticks; break;
      default: return rule_invalid;
    }
  } else {
    return rule_invalid;
  }

  int kept = static_cast<int>(static_cast<d_uint32_t>(count));
  if (kept == 0) kept = 10;
  if (kept < 0 || kept > max_kept_files) kept = max_kept_files;
  kept_files_ = kept;
  compress_ = compress;
  if (size_unit) {
    if (amount == 0) amount = 10;
    size_limit_ = amount < 0 ? -1 : static_cast<d_int64_t>(amount) * size_unit;
    return rule_size;
  }
  if (amount == 0) amount = 1;
  period_ = amount < 0 ? 0 : static_cast<d_int64_t>(amount) * period_unit;
  size_limit_ = -1;
  return rule_period;
}

bool file_logger_t::set_rotation(const char* path, const char* rule, std::string* open_errors) {
  path_ = path ? path : "";
  rotation_text_ = rule ? rule : "";
  parse_result_t r = parse_rule(rule);
  if (r == rule_invalid) {
    KERN_LOG(LL_ERROR, "Invalid logs rotation \"%s\"", rotation_text_.c_str());
    return false;
  }
  if (r == rule_none) {
    size_limit_ = -1;
  } else {
    std::string::size_type comma = rotation_text_.find(',');
    rotation_text_ = rotation_text_.substr(comma + 1);
  }
  return open_errors ? open(true, open_errors) : open(false, nullptr);
}

// ---- open and close ----

bool file_logger_t::open(bool reopen, std::string* errors) {
  int err = 0;
  // Never truncates: a reopen after close() or a lost descriptor appends to
  // what is there; rotation opens its fresh file through open_file itself.
  if (open_file(reopen, false, errors, &err)) return true;
  if (!reopen && err)
    KERN_LOG(LL_ERROR, "Cannot open logfile \"%s\" because of %s", shown_value(path_, 1024).c_str(),
             error_text(err).c_str());
  return false;
}

bool file_logger_t::open_file(bool reopen, bool truncate, std::string* errors,
                              int* error_code) {
  *error_code = 0;
  d_int64_t t = now();
  next_size_check_ = t + ticks_per_second;

  // Appending also when truncating: if somebody else shortens the file, our
  // lines still land at its end instead of past a hole.
  const int fd = open_log_file(path_, truncate).release();
  follow_.opened();
  if (fd < 0) {
    int err = errno;
    last_open_errno_ = err;
    *error_code = err;
    if (reopen) {
      char buf[1024];
      std::snprintf(buf, sizeof buf, "[Logger] Cannot open logfile \"%s\" because of %s",
                    shown_value(path_, 256).c_str(), error_text(err).c_str());
      append_line(errors, buf);
    }
    return false;
  }
  closed_error_ = fd_.load() != -1 ? close_file() : 0;
  off_t size = ::lseek(fd, 0, SEEK_END);
  counted_size_ = size < 0 ? 0 : static_cast<d_int64_t>(size);
  {
    xlocker_t<fast_mutex_t> lock(write_lock_);
    fd_ = fd;
  }
  if (period_ != 0) {
    d_int64_t start = local_ticks(t);
    if (!truncate) {
      char head[19] = {0};
      if (read_at(head, 0, 18) == 18) {
        int f[7];
        if (std::sscanf(head, "%04d%02d%02d.%02d%02d%02d.%02d", &f[0], &f[1], &f[2], &f[3],
                        &f[4], &f[5], &f[6]) == 7) {
          d_int64_t first = civil_ticks(f[0], f[1], f[2], f[3], f[4], f[5]);
          if (first < start) start = first;
        }
      }
    }
    next_boundary_ = start + period_ - (start % period_);
  }
  write_notice(LL_INFO,
               "[Logger] Logfile has been opened by Vexil Kestrel Agent Version 6.0.2.2 Build "
               "1209112330");
  return true;
}

int file_logger_t::close_file() {
  int err = 0;
  if (fd_.load() != -1) {
    xlocker_t<fast_mutex_t> repeat(repeat_lock_);
    flush_repeats();
    xlocker_t<fast_mutex_t> lock(write_lock_);
    err = platform::unique_fd_t(fd_.load()).close();
    fd_ = -1;
  }
  return err;
}

void file_logger_t::close() {
  close_file();
  // A line after close() opens the file again at once.
  follow_.check_now();
}

// ---- notices ----

std::size_t file_logger_t::write_notice(int level, const char* fmt, ...) {
  std::string msg;
  va_list args;
  va_start(args, fmt);
  char stack_buf[1024];
  int n = std::vsnprintf(stack_buf, sizeof stack_buf, fmt, args);
  va_end(args);
  if (n < 0) return 0;
  if (static_cast<std::size_t>(n) < sizeof stack_buf) {
    msg.assign(stack_buf, static_cast<std::size_t>(n));
  } else {
    msg.resize(static_cast<std::size_t>(n) + 1);
    va_start(args, fmt);
    std::vsnprintf(&msg[0], msg.size(), fmt, args);
    va_end(args);
    msg.resize(static_cast<std::size_t>(n));
  }
  // Formatted as this file's own lines are, also before this logger becomes
  // the root (the opening notice) and when another logger is the root.
  std::string line;
  format_log_line_with(this, line, level, "%s", msg.c_str());
  // Nothing to write when the line is held back as a repeat; a notice never
  // leaves an empty line behind.
  if (line.empty() || line == "\n") return 0;
  std::size_t written = fd_logger_t::write(line.c_str());
  counted_size_ += static_cast<d_int64_t>(written);
  notice_bytes_ += written;
  return written;
}

// ---- writing ----

void file_logger_t::follow_name() {
  const int held = fd_.load();
  const bool removed = held != -1 && !platform::log_file_linked(held);
  int err = 0;
  if (open_file(true, false, nullptr, &err)) {
    if (removed) {
      if (closed_error_)
        write_notice(LL_WARNING, "[Logger] Cannot close lost log file because of %s",
                     error_text(closed_error_).c_str());
      write_notice(LL_WARNING,
                   "[Logger] Log file was suddenly lost (removed outside software?) and re-created");
    }
    if (const std::uint64_t lost = follow_.take_lost())
      write_notice(LL_WARNING, "[Logger] %s", platform::log_name_follower_t::lost_text(lost).c_str());
    return;
  }
  if (removed) close_file();
}

std::size_t file_logger_t::write(const char* text) {
  // A message held back as a repeat comes as no text: no line to write or
  // to count as lost.
  if (!text || !*text) return 0;
  xlocker_t<fast_mutex_t> lock(file_lock_);
  notice_bytes_ = 0;
  if (follow_.must_reopen(fd_.load(), path_.c_str())) follow_name();
  if (fd_.load() == -1) {
    follow_.line_lost();
    if (!reopen_failure_) {
      reopen_failure_ = true;
      notify_listeners(LL_CRIT, "cannot reopen log file because of " + error_text(last_open_errno_));
    }
    return 0;
  }
  reopen_failure_ = false;

  d_int64_t t = now();
  if (t >= next_size_check_) {
    next_size_check_ = t + ticks_per_second;
    struct stat st;
    if (::fstat(fd_.load(), &st) != 0) {
      if (errno == EOVERFLOW && size_limit_ != -1) counted_size_ = size_limit_ + 1;
    } else {
      counted_size_ = static_cast<d_int64_t>(st.st_size);
    }
  }

  if (must_rotate()) rotate();

  std::size_t written = fd_logger_t::write(text);
  if (written == 0) {
    // A full disk, or a descriptor gone bad: the name is looked at again
    // with the next line.
    follow_.check_now();
    follow_.line_lost();
  }
  counted_size_ += static_cast<d_int64_t>(written);
  return written + notice_bytes_.load();
}

bool file_logger_t::must_rotate() {
  if (next_rotate_retry_ != 0 && now() < next_rotate_retry_) return false;
  if (period_ != 0) return local_ticks(now()) >= next_boundary_;
  if (size_limit_ != -1 && counted_size_.load() != -1) return counted_size_.load() >= size_limit_;
  return false;
}

bool file_logger_t::rename_file(const std::string& from, const std::string& to,
                                std::string* errors) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  int err = errno;
  char buf[2048];
  std::snprintf(buf, sizeof buf, "[Logger] Unable to rename \"%s\" to \"%s\" because of %s",
                from.c_str(), to.c_str(), error_text(err).c_str());
  if (!append_line(errors, buf)) write_notice(LL_INFO, "%s", buf);
  return false;
}

void file_logger_t::rotate() {
  boost::shared_ptr<xlocker_t<rwlock_t> > hold(new xlocker_t<rwlock_t>(rotation_lock_));
  if (!must_rotate()) return;
  write_notice(LL_INFO, "[Logger] Logfile has grown over \"%s\" limit, rotating...",
               rotation_text_.c_str());

  unsigned kept = static_cast<unsigned>(kept_files_);
  std::string from, to;
  // A packing that failed (a full disk) kept the unpacked first old file.
  // Pack it now, before the compressed files move up; while that still
  // fails the live file is not renamed over it, so no period is lost: the
  // live file goes on growing and the rotation is tried again later.
  bool unpacked_kept = false;
  if (compress_ && kept > 1) {
    std::string packed;
    rotated_name(from, path_, 1, false);
    rotated_name(packed, path_, 1, true);
    struct stat st;
    if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::lstat(packed.c_str(), &st) == 0 && kept > 2) {
        rotated_name(to, path_, 2, true);
        if (::access(to.c_str(), F_OK) != 0) rename_file(packed, to, nullptr);
      }
      if (::lstat(packed.c_str(), &st) == 0 || !pack_file(from, packed)) unpacked_kept = true;
    }
  }
  if (unpacked_kept) {
    rotated_name(from, path_, 1, false);
    write_notice(LL_INFO, "[Logger] Old log file \"%s\" is still not compressed, rotation postponed",
                 from.c_str());
    next_rotate_retry_ = now() + minute_ticks;
    return;
  }
  if (kept > 2) {
    for (unsigned n = kept - 2; n >= 1; --n) {
      rotated_name(from, path_, n, compress_);
      if (::access(from.c_str(), F_OK) == 0) {
        rotated_name(to, path_, n + 1, compress_);
        rename_file(from, to, nullptr);
      }
    }
  }
  close();

  std::string notices;
  bool pack_due = false;
  bool renamed = true;
  if (kept > 1) {
    std::string note;
    rotated_name(to, path_, 1, false);
    if (rename_file(path_, to, &note)) {
      rename_failure_ = false;
      pack_due = compress_;
    } else {
      renamed = false;
      append_line(&notices, note);
      if (compress_)
        append_line(&notices,
                    "[Logger] Old log file will not be compressed because of rename operation "
                    "failed");
      if (!rename_failure_) {
        rename_failure_ = true;
        notify_listeners(LL_ERROR, "Cannot rename log file because of " + note);
      }
    }
  }

  std::string open_note;
  int err = 0;
  // After a failed rename the current file still holds the finished period:
  // keep appending to it and try the rotation again after the reopen delay.
  bool opened = open_file(true, renamed, &open_note, &err);
  if (renamed) {
    next_rotate_retry_ = 0;
  } else {
    next_rotate_retry_ = now() + minute_ticks;
  }
  if (!open_note.empty()) append_line(&notices, open_note);
  if (!opened) notify_listeners(LL_ERROR, "Cannot reopen log file because of " + open_note);

  if (!notices.empty()) {
    std::string::size_type start = 0;
    while (start <= notices.size()) {
      std::string::size_type end = notices.find('\n', start);
      if (end == std::string::npos) end = notices.size();
      write_notice(LL_INFO, "%s", notices.substr(start, end - start).c_str());
      start = end + 1;
    }
  }

  if (pack_due) {
    std::string packed;
    rotated_name(from, path_, 1, false);
    rotated_name(packed, path_, 1, true);
    try {
      // The hold above waited for the previous packing: its thread has ended.
      join_packing();
      packer_ = std::thread([this, hold, from, packed]() mutable { pack(std::move(hold), from, packed); });
    } catch (const std::exception& e) {
      write_notice(LL_INFO, "[Logger] Cannot create compressed file \"%s\" because of %s",
                   packed.c_str(), e.what());
    }
  }
}

FORCED_UNWIND_CATCHER void file_logger_t::pack(boost::shared_ptr<xlocker_t<rwlock_t> > hold,
                                               const std::string& from, const std::string& to) {
  // An exception escaping the thread would end the process: report it.
  auto report_failure = [this, &to](const char* why) FORCED_UNWIND_CATCHER {
    try {
      notify_listeners(LL_ERROR, "Cannot create compressed file \"" + to + "\" because of " + why);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  };
  try {
    pack_runnable_t self;
    pack_file(from, to);
    hold.reset();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown error");
  }
}

bool file_logger_t::pack_file(const std::string& from, const std::string& to) {
  {
    std::vector<char> buf(16384);  // before any descriptor is open
    platform::unique_fd_t in = kern_n::open_fd(from.c_str(), O_RDONLY);
    if (!in) {
      write_notice(LL_INFO, "[Logger] Cannot open file \"%s\" because of %s", from.c_str(),
                   error_text(errno).c_str());
      return false;
    }
    platform::unique_fd_t out = open_log_file(to, true);
    if (!out) {
      int err = errno;
      in.reset();  // first: the notice may throw
      write_notice(LL_INFO, "[Logger] Cannot create file \"%s\" because of %s", to.c_str(),
                   error_text(err).c_str());
      return false;
    }
    errno = 0;
    gzFile gz = gzdopen(out.get(), "wb9");
    if (!gz) {
      std::string why = gz_error_text(nullptr, errno ? errno : ENOMEM);
      in.reset();
      out.reset();
      write_notice(LL_INFO, "[Logger] Cannot create compressed file \"%s\" because of %s",
                   to.c_str(), why.c_str());
      return false;
    }
    out.release();  // the gzip stream closes it
    bool failed = false;
    for (;;) {
      int err = 0;
      const std::size_t n = platform::read_full(in.get(), buf.data(), buf.size(), &err);
      if (err) {
        write_notice(LL_INFO,
                     "[Logger] File \"%s\" written partially because of cannot read file \"%s\" "
                     "because of %s",
                     to.c_str(), from.c_str(), error_text(err).c_str());
        failed = true;
        break;
      }
      std::size_t done = 0;
      while (done < n) {
        int w = gzwrite(gz, buf.data() + done, static_cast<unsigned>(n - done));
        if (w <= 0) {
          write_notice(LL_INFO, "[Logger] Unable to write into file \"%s\" because of %s",
                       to.c_str(), gz_error_text(gz, errno).c_str());
          failed = true;
          break;
        }
        done += static_cast<std::size_t>(w);
      }
      if (n < buf.size()) break;
    }
    in.reset();
    // A failed gzip close loses the tail of the packed file: keep the original.
    const std::string& victim_if_ok = from;
    if (!failed) {
      if (gzclose(gz) != Z_OK) {
        write_notice(LL_INFO, "[Logger] Unable to write into file \"%s\" because of %s",
                     to.c_str(), error_text(errno ? errno : EIO).c_str());
        failed = true;
      }
      gz = nullptr;
    }
    const std::string& victim = failed ? to : victim_if_ok;
    if (::unlink(victim.c_str()) != 0)
      write_notice(LL_INFO, "[Logger] Unable to remove file \"%s\" because of %s",
                   victim.c_str(), error_text(errno).c_str());
    if (gz) gzclose(gz);
    return !failed;
  }
}

// ---- root set-up ----

bool setup_root_logger(const char* level_word, const char* path, const char* rule,
                       if_logger_t* companion) {
  int level = LL_INFO;
  if (!log_level_by_name(level_word, &level)) {
    KERN_LOG(LL_ERROR, "Illegal loglevel -- %s", level_word ? level_word : "");
    return false;
  }
  if_logger_t* old_root = if_logger_t::Log;
  bool use_stderr = true;
  if (path && std::strcmp(path, "-") != 0) {
    file_logger_t* file = new file_logger_t();
    if (file->set_rotation(path, rule)) {
      file->set_level(level);
      if_logger_t::Log = companion ? static_cast<if_logger_t*>(new chain_logger_t(file, companion))
                                   : static_cast<if_logger_t*>(file);
      use_stderr = false;
    } else {
      KERN_LOG(LL_WARNING, "Using stderr instead of \"%s\"", path);
      delete file;
      use_stderr = if_logger_t::Log == old_root;
    }
  }
  if (use_stderr) {
    bool has_stderr = false;
    if (fd_logger_t* fd = dynamic_cast<fd_logger_t*>(old_root))
      has_stderr = fd->get_fd() == 2 && !dynamic_cast<file_logger_t*>(old_root);
    else if (chain_logger_t* ch = dynamic_cast<chain_logger_t*>(old_root))
      has_stderr = ch->has_stderr_again();
    if (!has_stderr) {
      fd_logger_t* err = new fd_logger_t(2);
      err->set_level(level);
      if_logger_t::Log = new chain_logger_t(err, companion);
    }
  }
  if (old_root && old_root != companion && old_root != if_logger_t::Log) delete old_root;
  return true;
}
