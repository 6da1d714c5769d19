#include "kern/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/file.h"

namespace {

// Closes a descriptor on every way out of a scope.
struct fd_holder_t {
  int fd = -1;
  fd_holder_t() {}
  fd_holder_t(const fd_holder_t&) = delete;
  fd_holder_t& operator=(const fd_holder_t&) = delete;
  ~fd_holder_t() {
    if (fd >= 0) ::close(fd);
  }
};

void read_file_int(const if_memreader_t& reader, const char* path, size_t offset, size_t size) {
  fd_holder_t h;
  h.fd = open_existing_file(path, O_RDONLY);
  struct stat st;
  int rc;
  do rc = ::fstat(h.fd, &st);
  while (rc < 0 && errno == EINTR);
  if (rc < 0)
    KERN_THROW(io_error_exception_shell_t, "cannot get information about file \"%s\" because of %s",
               path, get_last_error().c_str());
  const size_t fsize = static_cast<size_t>(st.st_size);
  if (size == size_t(-1)) {
    if (fsize >= (size_t(1) << 32))
      KERN_THROW(io_error_exception_shell_t, "file \"%s\" is too big to read", path);
    size = fsize;
  }
  if (offset != 0) {
    if (offset >= fsize)
      KERN_THROW(invalid_io_range_exception_shell_t, "read start point is out of file \"%s\"", path);
    off_t pos;
    do pos = ::lseek(h.fd, static_cast<off_t>(offset), SEEK_SET);
    while (pos < 0 && errno == EINTR);
    if (pos < 0)
      KERN_THROW(io_error_exception_shell_t, "cannot set file \"%s\" read pointer because of %s",
                 path, get_last_error().c_str());
  }
  if (size > fsize || offset > fsize - size)
    KERN_THROW(invalid_io_range_exception_shell_t, "cannot read after end of file \"%s\"", path);
  char* room = reader.extend(size);
  // One read() returns at most about 2 GiB on Linux: go on until all of it.
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(h.fd, room + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      KERN_THROW(io_error_exception_shell_t, "cannot read file \"%s\" because of %s", path,
                 get_last_error().c_str());
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != size)
    KERN_THROW(invalid_io_range_exception_shell_t, "short data has been readed from file \"%s\"",
               path);
}

void drop_tail_create_path(char* begin, char* end);

void create_path(char* begin, char* end) {
  int rc;
  do rc = ::mkdir(begin, 0755);
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return;
  if (errno == ENOENT) {
    drop_tail_create_path(begin, end);
    do rc = ::mkdir(begin, 0755);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return;
  }
  KERN_THROW(dir_create_exception_shell_t, "cannot create directory <%s> because of %s", begin,
             get_last_error().c_str());
}

void drop_tail_create_path(char* begin, char* end) {
  char* p = end;
  while (p != begin && *p != '/') --p;
  if (p == begin)
    KERN_THROW(dir_create_exception_shell_t, "cannot create path because of parse failed");
  *p = 0;
  try {
    create_path(begin, p);
  } catch (...) {
    *p = '/';
    throw;
  }
  *p = '/';
}

// Makes the directory that holds path (every missing level, mode 0755).
void make_parent_dirs(const std::string& path) {
  std::string copy(path);
  if (copy.empty())
    KERN_THROW(dir_create_exception_shell_t, "cannot create path because of parse failed");
  char* begin = &copy[0];
  drop_tail_create_path(begin, begin + copy.size() - 1);
}

}  // namespace

int open_existing_file(const char* path, int flags) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT)
      KERN_THROW(noent_exception_shell_t, "cannot open file \"%s\" because of %s", path,
                 get_last_error().c_str());
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", path,
               get_last_error().c_str());
  }
  return fd;
}

void read_file(const if_memreader_t& reader, const char* path, size_t offset, size_t size) {
  KERN_POINT();
  try {
    read_file_int(reader, path, offset, size);
  } catch (d_exception_t_shell_t&) {
    throw;
  } catch (d_exception_t&) {
    throw;
  } catch (std::bad_alloc&) {
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", path,
               "no enough memory to store entire file");
  } catch (std::exception& e) {
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", path,
               e.what());
  }
}

void lstr2file(const lstr_t& path_s, const lstr_t& data, int flags) {
  KERN_POINT();
  const std::string path(path_s.data() ? path_s.data() : "", path_s.size());
  const mode_t mode = (flags & LSTR2FILE_PRIVATE) ? 0600 : 0644;
  const char* p = path.c_str();

  // The new content goes to a temporary file beside the target, which is
  // renamed over it only when complete and on disk.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    errno = path.empty() ? ENOENT : EISDIR;
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", p,
               get_last_error().c_str());
  }
  const std::string tmpl = dir + "." + name.substr(0, 200) + ".XXXXXX";

  std::string tmp;
  fd_holder_t h;
  for (;;) {
    tmp = tmpl;
    h.fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (h.fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno == ENOENT && (flags & LSTR2FILE_MKDIRS)) {
      flags &= ~LSTR2FILE_MKDIRS;  // directories are made at most once
      try {
        make_parent_dirs(path);
      } catch (dir_create_exception_shell_t& e) {
        const char* why = e.what();
        std::string text = why && *why ? why : "Unknown error while create directory";
        KERN_RETHROW(e, io_error_exception_shell_t, "cannot open file \"%s\" because of %s", p,
                     text.c_str());
      }
      continue;
    }
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", p,
               get_last_error().c_str());
  }

  struct tmp_guard_t {
    const std::string& name;
    bool keep = false;
    ~tmp_guard_t() {
      if (!keep) ::unlink(name.c_str());
    }
  } guard{tmp};

  int rc;
  do rc = ::fchmod(h.fd, mode);
  while (rc < 0 && errno == EINTR);

  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(h.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      KERN_THROW(io_error_exception_shell_t, "cannot write into file \"%s\" because of %s", p,
                 get_last_error().c_str());
    }
    if (n == 0)
      KERN_THROW(io_error_exception_shell_t, "short data has been written into file \"%s\"", p);
    done += static_cast<size_t>(n);
  }
  do rc = ::fsync(h.fd);
  while (rc < 0 && errno == EINTR);
  if (rc < 0)
    KERN_THROW(io_error_exception_shell_t, "cannot synchronize file \"%s\" because of %s", p,
               get_last_error().c_str());
  int fd = h.fd;
  h.fd = -1;
  if (::close(fd) < 0 && errno != EINTR)
    KERN_THROW(io_error_exception_shell_t, "cannot write into file \"%s\" because of %s", p,
               get_last_error().c_str());
  if (::rename(tmp.c_str(), p) < 0)
    KERN_THROW(io_error_exception_shell_t, "cannot replace file \"%s\" because of %s", p,
               get_last_error().c_str());
  guard.keep = true;

  if (flags & LSTR2FILE_SYNC) {
    // Make the new directory entry durable too.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

std::string& file2str(std::string& out, const char* path) {
  read_file(str_memreader_t(out), path, 0, size_t(-1));
  return out;
}

void create_uuid(char* out) {
  std::memset(out, 0, 37);
  const std::string text = create_uuid();
  std::memcpy(out, text.data(), text.size() < 36 ? text.size() : 36);
}
