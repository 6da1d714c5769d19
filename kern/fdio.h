// File primitives shared by the base library and the agent, built on the
// descriptor primitives of platform/fd.h: opening with close-on-exec, the one
// whole-file reader and the one atomic whole-file replacement. Every other
// file routine is built on these, so each rule (close-on-exec, no blocking
// on a FIFO, regular files only, bounded reads, the temporary removed on
// every failure) is written once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace kern_n {

// open() with close-on-exec added, repeated on EINTR; empty on failure with
// errno set.
platform::unique_fd_t open_fd(const char* path, int flags, mode_t mode = 0);

// Where a whole-file read or replacement failed, and the system error.
enum class file_step_t { none, open, stat, not_regular, too_big, read, create, write, sync, close, rename };
struct file_failure_t {
  file_step_t step = file_step_t::none;
  int err = 0;
};
// What a step of a replacement tried, for a log line
// "Cannot <text> <path>: <error>".
const char* file_step_text(file_step_t step);

// Opens a file for reading that must be a regular file: non-blocking (a FIFO
// cannot stall the caller), no controlling terminal, close-on-exec; st gets
// its fstat data. Empty on failure, with the step and error in *why.
platform::unique_fd_t open_regular_file(const char* path, struct stat& st, file_failure_t* why);

// Bytes a whole-file read takes beyond the size found when it started (a
// file may grow while it is read, and some files report size 0).
constexpr std::size_t read_margin = 65536;

// The one whole-file reader: appends the content of the regular file at
// path to out. It never reads more than the size it found plus read_margin,
// nor more than limit; a file with more is refused as too big. False on
// failure, with the step and error in *why; out may then hold part of it.
bool read_regular_file(const char* path, std::string& out, std::size_t limit,
                       file_failure_t* why);

// The one atomic whole-file replacement: the new content goes to a temporary
// file ".<name>.XXXXXX<suffix>" in the target's directory, created with
// exactly the given mode (whatever the umask) or, when it replaces a regular
// file that no other account could have put there (placed_by_owner_only),
// with that file's owner and group (as root; another writer's rewrite is its
// own) and its permission bits, less those the given mode lacks (never wider
// than the writer's), written whole, fsynced, closed
// and renamed over the target; then the directory is synced so the rename
// itself is durable. A crash or a full disk leaves either the old file or the
// new one, and the temporary is removed on every failure. A caller whose
// leftovers from a crash are found by their suffix gives one.
class file_replacement_t {
 public:
  file_replacement_t(const std::string& path, mode_t mode, const std::string& temp_suffix = "");
  ~file_replacement_t();
  file_replacement_t(const file_replacement_t&) = delete;
  file_replacement_t& operator=(const file_replacement_t&) = delete;

  // Creates the temporary file; false with errno set (ENOENT: the directory
  // is missing, so a caller may make it and try again).
  bool create();
  // The temporary's descriptor, for writers of their own (a gzip stream).
  int fd() const { return fd_.get(); }
  // Writes all of data; false with errno set (0 after a zero count).
  bool write(const void* data, std::size_t n);
  // fsync and close: the content is on disk under the temporary name and
  // the descriptor is released, so that many files can wait for their
  // commit; false with errno set and failed_step() telling which failed.
  bool finish();
  // finish() when not done yet, then rename and directory sync; false with
  // errno set and failed_step() telling which of the three failed.
  bool commit();
  // Removes the temporary now; false with errno set when it is there but
  // cannot be removed.
  bool discard();
  file_step_t failed_step() const { return failed_; }
  const std::string& path() const { return path_; }
  // The temporary's path once created, until it is renamed or removed.
  const std::string& temp_path() const { return temp_; }

 private:
  bool fail(file_step_t step);

  std::string path_;
  std::string suffix_;
  std::string temp_;
  mode_t mode_;
  platform::unique_fd_t fd_;
  bool finished_;
  file_step_t failed_;
};

// Replaces the file at path by data as file_replacement_t does; false on
// failure with the step and error in *why.
bool replace_whole_file(const std::string& path, const void* data, std::size_t n, mode_t mode,
                        file_failure_t* why);

// Syncs the directory that holds path (errors ignored: the entry is in place
// already, and some file systems refuse to sync a directory).
void sync_parent_dir(const std::string& path);

}  // namespace kern_n
