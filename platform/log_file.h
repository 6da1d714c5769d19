// How every writer of a named log file keeps to its name: the agent's file
// logger and the IPC library's channel each hold a descriptor of their own
// to the same file, and both must land at the name a person reads when the
// file is removed, replaced or rotated by rename under them.
//
// The rule: a writer looks whether the name still leads to the file it
// holds at most once a second, and at once after a write failed; when it
// does not, the name is opened anew (a reconfiguration, as on SIGHUP, opens
// it at once). Lines that could not be written meanwhile are counted, and
// the first line written to the file once it is back says how many.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Opens a log file for appending (and reading: a writer may look at its
// head), created 0640: no link followed in its last component, no wait on
// a FIFO, nothing but a regular file taken, nor another account's file
// that account could have put at the name (EPERM, placed_by_owner_only),
// close-on-exec. truncate: start it empty. -1 with errno set.
int open_log_file(const char* path, bool truncate);

// True when path names the file fd holds (the name itself: a link there is
// not the file).
bool names_log_file(int fd, const char* path);
// True while the file fd holds has a name somewhere (renamed, not removed).
bool log_file_linked(int fd);

// The state one writer keeps of the rule. Not thread-safe: the writer's own
// lock covers it.
class log_name_follower_t {
 public:
  // Milliseconds of a steady clock; tests give their own.
  typedef std::function<std::int64_t()> clock_fn_t;
  static constexpr std::int64_t check_period_ms = 1000;

  explicit log_name_follower_t(clock_fn_t clock = clock_fn_t());

  // Before a line: true when the writer must open the name now in place of
  // fd (-1 while it holds none). The name is looked at, or (holding none)
  // the open tried, at most once a second, and at once after check_now.
  bool must_reopen(int fd, const char* path);
  // The writer opened the name just now (at its start as well): the next
  // look is a period away.
  void opened();
  // A write of a line failed, or the writer closed its file: the next line
  // looks (or opens) at once.
  void check_now() { check_now_ = true; }
  // A line that could not be written (no file held, or its write failed).
  void line_lost() { ++lost_; }
  // Once the file is back: the lines lost since it went away, to be said in
  // one line; the count starts again from zero.
  std::uint64_t take_lost();

  // The text of that line: "N lines could not be written to the log file".
  static std::string lost_text(std::uint64_t lost);

 private:
  std::int64_t now() const;

  clock_fn_t clock_;
  std::int64_t next_check_ = 0;
  bool check_now_ = false;
  std::uint64_t lost_ = 0;
};

}  // namespace platform
