#include "agent/core/utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/filesystem.hpp>

#include "kern/fdio.h"
#include "kern/logger.h"
#include "kern/md5.h"
#include "kern/uuid.h"
#include "platform/host.h"

namespace {

std::string sys_error_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// "<what> \"<path>\": <system text>"
[[noreturn]] void throw_sys(const char* what, const std::string& path, int err) {
  throw std::runtime_error(std::string(what) + " \"" + path + "\": " + sys_error_text(err));
}

// Appends the whole file to out; "not a regular file: <path>" for a FIFO, a
// device or a directory, "File too big: <path>" past the limit, "Failed to
// read file <path>: <system text>" on any other failure, so that whoever
// reads it learns why (missing, no permission, ...).
void read_into(const std::string& path, std::string& out, std::size_t limit) {
  kern_n::file_failure_t why;
  if (kern_n::read_regular_file(path.c_str(), out, limit, &why)) return;
  if (why.step == kern_n::file_step_t::not_regular)
    throw std::runtime_error("not a regular file: " + path);
  if (why.step == kern_n::file_step_t::too_big) throw std::runtime_error("File too big: " + path);
  std::string text = "Failed to read file " + path;
  if (why.err != 0) text += ": " + sys_error_text(why.err);
  throw std::runtime_error(text);
}

}  // namespace

platform::unique_fd_t open_regular_for_writing(const std::string& path, int extra_flags, mode_t mode) {
  const int access = (extra_flags & O_ACCMODE) == O_RDWR ? O_RDWR : O_WRONLY;
  platform::unique_fd_t fd = kern_n::open_fd(
      path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (extra_flags & ~O_ACCMODE), mode);
  if (!fd) {
    // ELOOP: the last component is a symbolic link; ENXIO: a FIFO without
    // a reader. Neither is a file this program writes.
    if (errno == ELOOP || errno == ENXIO) throw std::runtime_error("not a regular file: " + path);
    throw_sys("Failed to open file", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_sys("Failed to stat file", path, errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + path);
  // Writes and locks are wanted blocking from here on.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl != -1) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::string product_version() { return "6.0.2.2.1209112330"; }
std::string os_name() { return platform::system_name(); }
std::string new_uuid_string() { return create_uuid(); }

bool is_local(const std::string& host) { return host == "local"; }

std::string host_part(const std::string& text) {
  std::string::size_type at = text.find('@');
  return at == std::string::npos ? std::string("local") : text.substr(at + 1);
}

bool is_local_host(const std::string& text) { return is_local(host_part(text)); }

std::string md5_hex(const std::string& data) {
  md5_t md5;
  md5.update(data.size(), data.data());
  md5.final();
  return md5.hex_digest();
}

std::string file_md5_hex(const std::string& path) { return md5_hex(read_whole_file(path)); }

void strip_quotes(std::string& text) {
  if (text.size() > 2 && (text[0] == '"' || text[0] == '\'') && text[text.size() - 1] == text[0])
    text = text.substr(1, text.size() - 2);
}

const boost::regex& regex_metachars() {
  static const boost::regex re("([.\\\\ \\[(){+|^$])");
  return re;
}

const boost::regex& shell_metachars() {
  static const boost::regex re("([ \\\\&*?!;<>'\"])");
  return re;
}

std::string regex_escape(const std::string& text, const boost::regex& metachars) {
  return boost::regex_replace(text, metachars, "\\\\\\1");
}

std::string shell_escape(const std::string& text) { return regex_escape(text, shell_metachars()); }

namespace {
void replace_all(std::string& s, const std::string& what, const std::string& with) {
  std::string out;
  std::string::size_type from = 0, at;
  while ((at = s.find(what, from)) != std::string::npos) {
    out.append(s, from, at - from);
    out += with;
    from = at + what.size();
  }
  out.append(s, from, std::string::npos);
  s.swap(out);
}
}  // namespace

std::string wildcard_to_regex(const std::string& wildcard) {
  std::string re = regex_escape(wildcard, regex_metachars());
  replace_all(re, "*", ".*");
  replace_all(re, "?", ".");
  return "^" + re + "$";
}

bool regex_full_match(const std::string& text, const boost::regex& expression) {
  return boost::regex_match(text, expression, boost::match_any);
}

bool wildcard_match(const std::string& text, const std::string& wildcard) {
  boost::regex re(wildcard_to_regex(wildcard), boost::regex::perl | boost::regex::icase);
  try {
    return regex_full_match(text, re);
  } catch (const std::runtime_error& e) {
    // Patterns with many stars backtrack exponentially; the regex engine
    // gives up with an error that must not escape into the caller's loop.
    KERN_LOG(LL_WARNING, "Wildcard \"%s\" is too complex to match: %s", wildcard.c_str(), e.what());
    return false;
  }
}

void list_matching(const std::string& dir, const std::string& wildcard,
                   std::set<std::string>& out) {
  namespace fs = boost::filesystem;
  boost::regex re(wildcard_to_regex(wildcard));
  for (fs::directory_iterator it(dir), end; it != end; ++it) {
    if (!fs::is_regular_file(it->status())) continue;
    const std::string path = it->path().string();
    if (regex_full_match(path, re)) out.insert(path);
  }
}

void glob_paths(const std::string& pattern, std::set<std::string>& out) {
  std::string::size_type slash = pattern.rfind('/');
  if (slash == std::string::npos)
    list_matching(".", pattern, out);
  else
    list_matching(pattern.substr(0, slash), pattern.substr(slash + 1), out);
}

std::uint64_t raise_descriptor_limit(int& error) {
  error = 0;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = errno;
    return 0;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
    else
      error = errno;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string read_whole_file(const std::string& path, std::size_t limit) {
  std::string out;
  read_into(path, out, limit);
  return out;
}

void read_whole_file(const std::string& path, std::vector<char>& out) {
  std::string text;
  read_into(path, text, SIZE_MAX);
  out.assign(text.begin(), text.end());
}

void write_file(const std::string& path, const std::string& data) {
  const std::string err = "Failed to write file " + path;
  // The file may sit in a directory others can write to: never follow a
  // planted link, never block on a FIFO, and truncate only once the
  // descriptor is known to be a regular file.
  platform::unique_fd_t fd;
  try {
    fd = open_regular_for_writing(path, O_CREAT, 0666);
  } catch (const std::runtime_error& e) {
    if (std::strncmp(e.what(), "not a regular file: ", 20) == 0) throw;
    throw std::runtime_error(err);
  }
  if (::ftruncate(fd.get(), 0) != 0) throw std::runtime_error(err);
  const bool written = platform::write_all(fd.get(), data.data(), data.size()) == data.size();
  if (fd.close() != 0 || !written) throw std::runtime_error(err);
}

void replace_file(const std::string& path, const std::string& data, unsigned mode) {
  kern_n::file_failure_t why;
  if (kern_n::replace_whole_file(path, data.data(), data.size(), static_cast<mode_t>(mode), &why)) return;
  throw_replace_failure(path, why.step, why.err);
}

void throw_replace_failure(const std::string& path, kern_n::file_step_t step, int err) {
  // The error's text is the one callers and users know; the cause is logged.
  KERN_LOG(LL_ERROR, "Cannot %s %s: %s", kern_n::file_step_text(step), path.c_str(), sys_error_text(err).c_str());
  throw std::runtime_error("Failed to write file " + path);
}

void check_path(const std::string& path, unsigned mode, bool want_dir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("No such file: " + path);
  if (S_ISDIR(st.st_mode) != want_dir)
    throw std::runtime_error(std::string("Is ") + (want_dir ? "not " : "") + "a directory: " + path);
  if (::access(path.c_str(), static_cast<int>(mode & 7)) != 0)
    throw std::runtime_error("Insufficient access rights: " + path);
}

d_uint32_t path_inode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_sys("Failed to stat file/dir", path, errno);
  return static_cast<d_uint32_t>(st.st_ino);
}

std::string utc_timestamp() {
  time_t now = ::time(nullptr);
  struct tm tm;
  if (::gmtime_r(&now, &tm) == nullptr)
    throw std::runtime_error("could not convert calendar time to UTC time");
  return std::to_string(static_cast<long long>(now));
}

namespace {

// A lock on a file others can open proves nothing: any account that can
// read it can take a flock and keep every later holder out. A file is locked
// where it stands only when no one but its owner may open it and that owner
// is this user or the folder's owner (the account a daemon runs as shares
// its lock files with root's one-shot commands; and a folder's owner can
// fill any name in it anyway).
bool only_ours(const std::string& path, const struct stat& st) {
  if ((st.st_mode & 077) != 0) return false;
  if (st.st_uid == ::geteuid()) return true;
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat folder;
  return ::stat(dir.c_str(), &folder) == 0 && folder.st_uid == st.st_uid;
}

// A fresh private file put at path in place of whatever stood there: made
// under a name nobody can foresee, locked before anyone can see it, then
// renamed over the name. No moment leaves the name free for another account
// to fill, and nothing is applied through a name that account could swap.
platform::unique_fd_t take_fresh(const std::string& path) {
  std::string temp = path + ".XXXXXX";
  platform::unique_fd_t fd(platform::retry_eintr([&] { return ::mkostemp(&temp[0], O_CLOEXEC); }));
  if (!fd) throw_sys("Failed to open file", path, errno);
  if (platform::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    throw_sys("Failed to open file", path, e);
  }
  return fd;
}

}  // namespace

lock_file_t::lock_file_t(const std::string& path, unsigned flags)
    : path_(path), flags_(flags) {
  for (;;) {
    platform::unique_fd_t fd = open_regular_for_writing(path, (flags & CREATE) ? O_CREAT : 0, 0600);
    // A file another account could have opened was not left by a holder of
    // this lock (or was left by one before lock files were private): a
    // private file takes its place.
    struct stat st;
    if ((flags & CREATE) && ::fstat(fd.get(), &st) == 0 && !only_ours(path, st)) {
      fd_ = take_fresh(path);
      return;
    }
    const int how = LOCK_EX | ((flags & WAIT) ? 0 : LOCK_NB);
    if (platform::retry_eintr([&] { return ::flock(fd.get(), how); }) != 0)
      throw_sys("Failed to lock file", path, errno);
    // A previous holder may have removed the file between our open and our
    // flock: then we hold a lock on a file nobody else will ever see, so
    // start again with whatever the path names now.
    struct stat by_fd, by_path;
    bool same = true;
    if (::fstat(fd.get(), &by_fd) == 0) {
      if (::stat(path.c_str(), &by_path) == 0)
        same = by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
      else
        same = errno != ENOENT;
    }
    if (same) {
      fd_ = std::move(fd);
      return;
    }
  }
}

lock_file_t::~lock_file_t() {
  // Remove while still holding the lock, so a waiter that gets it next sees
  // that its file is gone and retries on the new one. When our file was
  // removed by someone else meanwhile, the path may name another holder's
  // file: that one stays.
  if (flags_ & CREATE) {
    struct stat by_fd, by_path;
    if (::fstat(fd_.get(), &by_fd) == 0 && ::stat(path_.c_str(), &by_path) == 0 &&
        by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino)
      ::unlink(path_.c_str());
  }
  ::flock(fd_.get(), LOCK_UN);
}
