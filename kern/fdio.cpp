#include "kern/fdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file_trust.h"

namespace kern_n {

namespace {

#ifdef VEXIL_FAULT_HOOKS
// End-to-end test builds only: VEXIL_HOLD_REPLACE="<file name>:<step>"
// (step: created, written or synced) stops the replacement of that file at
// that step for good, so that a fault-injection test kills the process while
// a whole write is under way instead of hoping that a kill lands there.
void hold_replacement(const std::string& path, const char* step) {
  const char* wanted = std::getenv("VEXIL_HOLD_REPLACE");
  if (!wanted) return;
  const std::string::size_type slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (wanted != name + ":" + step) return;
  for (;;) ::pause();
}
#else
inline void hold_replacement(const std::string&, const char*) {}
#endif

}  // namespace

platform::unique_fd_t open_fd(const char* path, int flags, mode_t mode) {
  return platform::unique_fd_t(platform::retry_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
}

const char* file_step_text(file_step_t step) {
  switch (step) {
    case file_step_t::create:
      return "create a temporary file for";
    case file_step_t::write:
      return "write";
    case file_step_t::sync:
      return "sync";
    case file_step_t::close:
      return "close";
    case file_step_t::rename:
      return "rename a temporary file to";
    default:
      return "replace";
  }
}

namespace {
bool failed(file_failure_t* why, file_step_t step, int err) {
  if (why) {
    why->step = step;
    why->err = err;
  }
  errno = err;
  return false;
}
}  // namespace

platform::unique_fd_t open_regular_file(const char* path, struct stat& st, file_failure_t* why) {
  platform::unique_fd_t fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    failed(why, file_step_t::open, errno);
    return fd;
  }
  if (platform::retry_eintr([&] { return ::fstat(fd.get(), &st); }) != 0) {
    failed(why, file_step_t::stat, errno);
    return platform::unique_fd_t();
  }
  if (!S_ISREG(st.st_mode)) {
    failed(why, file_step_t::not_regular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return platform::unique_fd_t();
  }
  return fd;
}

bool read_regular_file(const char* path, std::string& out, std::size_t limit, file_failure_t* why) {
  struct stat st;
  platform::unique_fd_t fd = open_regular_file(path, st, why);
  if (!fd) return false;
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  if (size > limit) return failed(why, file_step_t::too_big, EFBIG);
  // Never more than the size found plus the margin, nor more than the limit;
  // one byte beyond that bound tells a file that is too big from one that
  // ends exactly at it.
  std::size_t bound = limit;
  if (limit - size > read_margin) bound = size + read_margin;
  const std::size_t start = out.size();
  std::size_t got = 0;
  std::size_t room = size + 1;
  for (;;) {
    const std::size_t left = bound - got + 1;
    const std::size_t want = room < left ? room : left;
    out.resize(start + got + want);
    int err = 0;
    const std::size_t n = platform::read_full(fd.get(), &out[start + got], want, &err);
    got += n;
    if (err) {
      out.resize(start + got);
      return failed(why, file_step_t::read, err);
    }
    if (n < want) break;  // the end of the file
    if (got > bound) {
      out.resize(start);
      return failed(why, file_step_t::too_big, EFBIG);
    }
    room = 65536;
  }
  out.resize(start + got);
  return true;
}

// ---- replacement ----

file_replacement_t::file_replacement_t(const std::string& path, mode_t mode,
                                       const std::string& temp_suffix)
    : path_(path),
      suffix_(temp_suffix),
      mode_(mode),
      finished_(false),
      failed_(file_step_t::none) {}

file_replacement_t::~file_replacement_t() {
  const int saved = errno;
  discard();
  errno = saved;
}

bool file_replacement_t::fail(file_step_t step) {
  failed_ = step;
  return false;
}

bool file_replacement_t::create() {
  if (fd_) return true;
  const std::string::size_type slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (name.empty()) {
    errno = path_.empty() ? ENOENT : EISDIR;
    return fail(file_step_t::create);
  }
  // A long name keeps room for the prefix and the suffixes within NAME_MAX.
  std::string temp = dir + "." + name.substr(0, 200) + ".XXXXXX" + suffix_;
  const int suffix_length = static_cast<int>(suffix_.size());
  const int fd = platform::retry_eintr([&] { return ::mkostemps(&temp[0], suffix_length, O_CLOEXEC); });
  if (fd < 0) return fail(file_step_t::create);
  fd_.reset(fd);
  temp_ = temp;
  finished_ = false;
  // A rewrite keeps the entry's owner and mode: root's one-shot commands
  // rewrite entries of the account the agent normally runs as, which must
  // still read them afterwards. Only root can give a file away; another
  // writer's rewrite is its own, as a file it creates would be. The mode is
  // never wider than the writer's: private data stays private whatever the
  // file it replaces allowed. A file its owner could have planted (a folder
  // others may write into, such as /tmp) is not trusted: keeping its owner
  // would hand the new content, and the name, to whoever put it there.
  mode_t mode = mode_;
  struct stat old;
  if (::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      platform::placed_by_owner_only(path_, old)) {
    mode = old.st_mode & mode_ & 0777;
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        platform::retry_eintr([&] { return ::fchown(fd, old.st_uid, old.st_gid); }) != 0 && ::geteuid() == 0)
      return fail(file_step_t::create);
  }
  if (platform::retry_eintr([&] { return ::fchmod(fd, mode); }) != 0) return fail(file_step_t::create);
  hold_replacement(path_, "created");
  return true;
}

bool file_replacement_t::write(const void* data, std::size_t n) {
  int err = 0;
  if (platform::write_all(fd_.get(), data, n, &err) == n) {
    hold_replacement(path_, "written");
    return true;
  }
  errno = err;
  return fail(file_step_t::write);
}

bool file_replacement_t::finish() {
  if (finished_) return true;
  if (platform::retry_eintr([&] { return ::fsync(fd_.get()); }) != 0) return fail(file_step_t::sync);
  if (const int err = fd_.close()) {
    errno = err;
    return fail(file_step_t::close);
  }
  finished_ = true;
  hold_replacement(path_, "synced");
  return true;
}

bool file_replacement_t::commit() {
  if (!finish()) return false;
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(file_step_t::rename);
  temp_.clear();
  sync_parent_dir(path_);
  return true;
}

bool file_replacement_t::discard() {
  fd_.reset();
  if (temp_.empty()) return true;
  if (::unlink(temp_.c_str()) != 0 && errno != ENOENT) return false;
  temp_.clear();
  return true;
}

bool replace_whole_file(const std::string& path, const void* data, std::size_t n, mode_t mode,
                        file_failure_t* why) {
  file_replacement_t r(path, mode);
  if (r.create() && r.write(data, n) && r.commit()) return true;
  return failed(why, r.failed_step(), errno);
}

void sync_parent_dir(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  platform::unique_fd_t fd = open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd) platform::retry_eintr([&] { return ::fsync(fd.get()); });
}

}  // namespace kern_n
