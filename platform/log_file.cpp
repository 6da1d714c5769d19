/*
 * Opens log files under checks made on the descriptor, and compares files to tell whether a name
 * still leads to the one held. The follower keeps the time of the next look: must_reopen() and
 * opened() move it one period on, and a raised check_now_ overrides it once.
 */
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/file_trust.h"

namespace platform {

int open_log_file(const char* path, bool truncate) {
  unique_fd_t fd(retry_eintr([&] {
    return ::open(path, O_RDWR | O_CREAT | O_NOCTTY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  }));
  if (!fd) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EINVAL;
    return -1;
  }
  // Another account's file where it could have put it itself (a removed or
  // renamed log in a folder others write into) would take every line that
  // follows, to be read by whoever planted it.
  if (st.st_uid != ::geteuid() && !placed_by_owner_only(path, st)) {
    fd.reset();
    errno = EPERM;
    return -1;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK served only the open; a failure to clear it is ignored.
  if (flags != -1) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Emptied only after the checks: O_TRUNC in open() would wipe a file that is then refused.
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

bool names_log_file(int fd, const char* path) {
  struct stat held, named;
  // A name that is gone fails lstat(), so must_reopen() asks for a new open.
  if (::fstat(fd, &held) != 0 || ::lstat(path, &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool log_file_linked(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

log_name_follower_t::log_name_follower_t(clock_fn_t clock) : clock_(std::move(clock)) {}

std::int64_t log_name_follower_t::now() const {
  if (clock_) return clock_();
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool log_name_follower_t::must_reopen(int fd, const char* path) {
  const std::int64_t t = now();
  if (!check_now_ && t < next_check_) return false;
  check_now_ = false;
  // Set before the outcome of a reopen is known, so one that fails is not repeated for every line:
  // after a look at 5000 the next is due at 6000.
  next_check_ = t + check_period_ms;
  return fd == -1 || !names_log_file(fd, path);
}

void log_name_follower_t::opened() {
  check_now_ = false;
  next_check_ = now() + check_period_ms;
}

std::uint64_t log_name_follower_t::take_lost() {
  const std::uint64_t n = lost_;
  lost_ = 0;
  return n;
}

std::string log_name_follower_t::lost_text(std::uint64_t lost) {
  return std::to_string(lost) + (lost == 1 ? " line" : " lines") + " could not be written to the log file";
}

}  // namespace platform
