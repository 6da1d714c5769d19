// Small helpers shared by the agent's subsystems: version texts, user-at-host
// texts, digests, quoting and escaping, wildcards, whole files, path checks and
// an exclusive lock file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "kern/amtypes.h"
#include "kern/fdio.h"
#include "platform/fd.h"

std::string product_version();
// The running system's name, as uname gives it.
std::string os_name();
std::string new_uuid_string();

bool is_local(const std::string& host);
// The part after the first "@", or "local" when there is none.
std::string host_part(const std::string& text);
bool is_local_host(const std::string& text);

std::string md5_hex(const std::string& data);
std::string file_md5_hex(const std::string& path);

// Removes a matching pair of outer quotes (" or ') from a text longer than two.
void strip_quotes(std::string& text);

const boost::regex& regex_metachars();
const boost::regex& shell_metachars();
// Puts a backslash before every match of metachars.
std::string regex_escape(const std::string& text, const boost::regex& metachars);
// For log lines only: never build a command for a shell from it.
std::string shell_escape(const std::string& text);
std::string wildcard_to_regex(const std::string& wildcard);
bool regex_full_match(const std::string& text, const boost::regex& expression);
// Whole text against a shell wildcard, without regard to case.
bool wildcard_match(const std::string& text, const std::string& wildcard);

// Regular files (links followed) of dir whose whole path "dir/name" matches
// the wildcard, case-sensitively.
void list_matching(const std::string& dir, const std::string& wildcard,
                   std::set<std::string>& out);
void glob_paths(const std::string& pattern, std::set<std::string>& out);

// Upper bounds of whole-file reads, per kind of file: far above anything
// real, low enough that a hostile file cannot exhaust memory.
constexpr std::size_t max_config_file_size = std::size_t(16) << 20;
constexpr std::size_t max_metaconfig_file_size = std::size_t(16) << 20;
// What the agent keeps for the KS server is bounded from the local door to
// the cache, so that whatever a queue takes it can store, read back and
// send: one report by its command line (the protocol's longest header,
// agent/link/report_cmds.h) and all the reports of one queue by their
// stored size, here. The queues refuse what passes these bounds before the
// component is answered.
constexpr std::size_t max_queue_size = std::size_t(64) << 20;
// A cache entry as stored (digest and text): the reader takes whatever the
// writer may write, a whole queue's archive with its header and per-report
// framing among it, and the writer refuses more.
constexpr std::size_t max_cache_entry_size = max_queue_size + (std::size_t(8) << 20);

// The whole file, through the whole-file reader of kern/fdio.h, never more
// than limit bytes: "not a regular file: <path>" for anything but a regular
// file, "File too big: <path>" past the limit, "Failed to read file <path>:
// <system text>" when it cannot be read.
std::string read_whole_file(const std::string& path, std::size_t limit = SIZE_MAX);

// Raises the soft limit of open descriptors to the hard one: a service is
// usually started with a soft limit of 1,024, which as many components
// connected at once would use up. Returns the soft limit now in force and
// sets `error` to the reason it could not be raised (0 when it was).
std::uint64_t raise_descriptor_limit(int& error);
void read_whole_file(const std::string& path, std::vector<char>& out);
// Creates or truncates the file (mode from the umask) and writes data.
// A symbolic link or anything but a regular file at path is refused
// ("not a regular file: <path>") and left as it is.
void write_file(const std::string& path, const std::string& data);
// Opens path write-only (or read-write, when extra_flags hold O_RDWR) with
// extra_flags (O_CREAT, O_APPEND) without following a link in its last component and without blocking on a FIFO;
// throws unless the result is a regular file. The descriptor is blocking.
platform::unique_fd_t open_regular_for_writing(const std::string& path, int extra_flags, mode_t mode);
// Replaces the file as a whole through the atomic replacement of kern/fdio.h
// (temporary file created with mode, fsynced, renamed over path): a crash or
// a full disk leaves either the old file or the new one, never a part. A
// failure logs the failing step and the system's error (ERROR) and throws
// "Failed to write file <path>".
void replace_file(const std::string& path, const std::string& data, unsigned mode);
// A replacement that failed at step with the system error err, reported as
// replace_file reports it (logged, then "Failed to write file <path>"), for
// writers that fill a kern_n::file_replacement_t piece by piece.
[[noreturn]] void throw_replace_failure(const std::string& path, kern_n::file_step_t step, int err);

// mode: access(2) bits, 4 read, 2 write, 1 execute/search.
void check_path(const std::string& path, unsigned mode, bool want_dir);
d_uint32_t path_inode(const std::string& path);
inline d_uint32_t file_inode(const std::string& path) { return path_inode(path); }

std::string utc_timestamp();

// An open file under an exclusive flock, released by the destructor.
class lock_file_t {
 public:
  enum { CREATE = 1, WAIT = 2 };

  // CREATE: create (mode 0600) and remove on release; a file at path that
  // another account could open (left readable, or owned by an account that
  // is neither this user nor the folder's owner) is replaced by a fresh
  // file of ours instead of being locked, as a lock others can take on it
  // would keep this holder out. WAIT: wait for the
  // lock instead of failing at once. Anything but a regular file at path (a
  // link, a FIFO) is refused: "not a regular file: <path>".
  lock_file_t(const std::string& path, unsigned flags);
  ~lock_file_t();
  lock_file_t(const lock_file_t&) = delete;
  lock_file_t& operator=(const lock_file_t&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  platform::unique_fd_t fd_;
  unsigned flags_;
};
