#include "kern/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/fileops.h"

namespace {

struct fd_closer_t {
  int fd;
  ~fd_closer_t() {
    if (fd >= 0) ::close(fd);
  }
};

off_t seek_end(int fd) {
  off_t pos;
  do pos = ::lseek(fd, 0, SEEK_END);
  while (pos < 0 && errno == EINTR);
  return pos;
}

}  // namespace

kmmap_t::kmmap_t(const char* path, bool read_only, size_t extend) : address(MAP_FAILED), length(0) {
  KERN_POINT();
  if (read_only && extend)
    KERN_THROW(io_error_exception_shell_t, "cannot extend read only file %s", path);
  fd_closer_t h{open_existing_file(path, read_only ? O_RDONLY : O_RDWR)};
  if (extend) {
    if (seek_end(h.fd) < 0)
      KERN_THROW(io_error_exception_shell_t, "cannot go through end of file \"%s\" because of %s",
                 path, get_last_error().c_str());
    const char zero = 0;
    for (size_t i = 0; i < extend; ++i) {
      ssize_t n;
      do n = ::write(h.fd, &zero, 1);
      while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n == 0) errno = EIO;
        KERN_THROW(io_error_exception_shell_t, "cannot extend file \"%s\" because of %s", path,
                   get_last_error().c_str());
      }
    }
  }
  const off_t end = seek_end(h.fd);
  if (end < 0)
    KERN_THROW(io_error_exception_shell_t, "cannot determine length of file \"%s\" because of %s",
               path, get_last_error().c_str());
  length = static_cast<size_t>(end);
  if (length == 0) return;
  void* p;
  do p = ::mmap(nullptr, length, read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, h.fd, 0);
  while (p == MAP_FAILED && errno == EINTR);
  if (p == MAP_FAILED) {
    length = 0;
    KERN_THROW(io_error_exception_shell_t, "cannot create mapping of file \"%s\" because of %s", path,
               get_last_error().c_str());
  }
  address = p;
}

kmmap_t::~kmmap_t() {
  if (address != MAP_FAILED) ::munmap(address, length);
}
