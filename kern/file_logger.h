// Logger writing to a named file, with rotation by size or calendar period,
// numbered old files, gzip packing of the newest old file on a thread of its
// own, and the name followed as every log writer follows it
// (platform/log_file.h): a file removed, replaced or renamed under us is
// opened anew at its name within a second.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "kern/loggers.h"
#include "kern/sync.h"
#include "platform/log_file.h"

class file_logger_t : public fd_logger_t {
 public:
  // Current UTC time in 10-ns ticks since 0001-01-01 00:00.
  typedef std::function<d_int64_t()> clock_fn_t;

  // Rules asking for more kept files than this are held to it, so that a
  // rotation never walks an unbounded range of file numbers.
  static constexpr int max_kept_files = 1000;

  file_logger_t();
  virtual ~file_logger_t();

  // Stores path and rule, parses the rule and opens the file for appending.
  // With open_errors, a file that cannot be opened is not logged but said
  // there, and the logger follows its name as after losing it: it opens the
  // file once it can, counting the lines it could not write meanwhile.
  bool set_rotation(const char* path, const char* rule, std::string* open_errors = nullptr);

  std::size_t write(const char* text) override;

  bool open(bool reopen, std::string* errors);
  void close();
  bool must_rotate();
  void rotate();
  bool rename_file(const std::string& from, const std::string& to, std::string* errors);
  // Body of the packing thread.
  void pack(boost::shared_ptr<xlocker_t<rwlock_t> > hold, const std::string& from,
            const std::string& to);

  // Packs from into the gzip file to and removes from; on failure to is
  // removed and from kept. False on failure (reported as notices).
  bool pack_file(const std::string& from, const std::string& to);
  // Waits for the packing thread of the last rotation, if any. A class that
  // changes the line format calls it in its destructor: the thread formats
  // its notices through this object.
  void join_packing();

  // Replaces the clock (tests); null restores the system clock.
  void set_clock(clock_fn_t clock);

  const std::string& get_path() const { return path_; }
  const std::string& get_rotation_text() const { return rotation_text_; }
  d_int64_t get_size_limit() const { return size_limit_; }
  d_int64_t get_period() const { return period_; }
  d_int64_t get_next_boundary() const { return next_boundary_; }
  int get_kept_files() const { return kept_files_; }
  bool get_compress() const { return compress_; }
  d_int64_t get_counted_size() const { return counted_size_.load(); }

  static constexpr d_int64_t ticks_per_second = 100000000LL;  // 10-ns ticks
  static constexpr d_int64_t hour_ticks = 3600LL * ticks_per_second;
  static constexpr d_int64_t day_ticks = 24LL * hour_ticks;
  static constexpr d_int64_t week_ticks = 7LL * day_ticks;
  // System clock in the clock_fn_t scale.
  static d_int64_t system_clock();
  // Local time in ticks of a UTC instant in ticks.
  static d_int64_t local_ticks(d_int64_t utc);
  // Ticks since 0001-01-01 of a calendar date and time.
  static d_int64_t civil_ticks(int year, int month, int day, int hour, int minute, int second);

 private:
  enum parse_result_t { rule_invalid, rule_none, rule_size, rule_period };
  parse_result_t parse_rule(const char* rule);
  // truncate: start the file empty; else keep what it holds and append.
  // The descriptor held before is closed only once the name opened (its
  // close error then in closed_error_).
  bool open_file(bool reopen, bool truncate, std::string* errors, int* error_code);
  // The name no longer leads to the file held (or none is held): opens it
  // anew and says what happened meanwhile. A file renamed away takes the
  // lines while the name cannot be opened; one removed is given up.
  void follow_name();
  // Closes the descriptor; the close error (0 when none).
  int close_file();
  // Writes one notice line, in this logger's own line format, into the file;
  // counts its bytes.
  std::size_t write_notice(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  d_int64_t now();

  rwlock_t rotation_lock_;
  fast_mutex_t file_lock_;
  // When the file's size is looked at again.
  d_int64_t next_size_check_;
  platform::log_name_follower_t follow_;
  int closed_error_;
  bool rename_failure_;
  bool reopen_failure_;
  std::string path_;
  std::string rotation_text_;
  d_int64_t size_limit_;
  d_int64_t period_;
  d_int64_t next_boundary_;
  int kept_files_;
  bool compress_;
  std::atomic<d_int64_t> counted_size_;

  // After a failed rename of the current file, rotation is not tried again
  // before this time (the file keeps growing in the meantime).
  d_int64_t next_rotate_retry_;
  int last_open_errno_;
  // Bytes of notices written during the current write().
  std::atomic<std::size_t> notice_bytes_;
  clock_fn_t clock_;
  // The packing thread of the last rotation; joined by the next rotation and
  // by the destructor.
  std::thread packer_;
};

// The name of old file number n: ".n" goes before the extension of the last
// path element (or at the end), then ".dz" when compressed.
void rotated_name(std::string& out, const std::string& path, unsigned n, bool compressed);
// Adds text as a new line of *collector; false when there is no collector.
bool append_line(std::string* collector, const std::string& text);
// Installs a root logger: a file logger (chained with companion) or standard
// error. False only for an unknown level word.
bool setup_root_logger(const char* level_word, const char* path, const char* rule,
                       if_logger_t* companion);
