/*
 * Maps one whole existing file as shared memory, growing a writable one with zero bytes first. The
 * constructor opens the file, appends if asked, measures the end offset and maps that many bytes;
 * the destructor unmaps them. The descriptor is local to the constructor, because a mapping stays
 * valid after its descriptor is closed.
 */
#include "kern/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/fileops.h"
#include "platform/fd.h"

namespace {

off_t seek_end(int fd) {
  return platform::retry_eintr([fd] { return ::lseek(fd, 0, SEEK_END); });
}

}  // namespace

kmmap_t::kmmap_t(const char* path, bool read_only, size_t extend) : address(MAP_FAILED), length(0) {
  KERN_POINT();
  if (read_only && extend)
    KERN_THROW(io_error_exception_shell_t, "cannot extend read only file %s", path);
  platform::unique_fd_t fd(open_existing_file(path, read_only ? O_RDONLY : O_RDWR));
  if (extend) {
    if (seek_end(fd.get()) < 0)
      KERN_THROW(io_error_exception_shell_t, "cannot go through end of file \"%s\" because of %s",
                 path, get_last_error().c_str());
    const std::vector<char> zeros(extend < 65536 ? extend : 65536);
    // Writes in pieces of at most 65536 bytes: extend 150000 goes out as 65536, 65536 and 18928.
    for (size_t left = extend; left;) {
      const size_t n = left < zeros.size() ? left : zeros.size();
      int err = 0;
      if (platform::write_all(fd.get(), zeros.data(), n, &err) != n) {
        // A short write without an error code is reported as EIO, so the message does not describe
        // a stale errno.
        errno = err ? err : EIO;
        KERN_THROW(io_error_exception_shell_t, "cannot extend file \"%s\" because of %s", path,
                   get_last_error().c_str());
      }
      left -= n;
    }
  }
  const off_t end = seek_end(fd.get());
  if (end < 0)
    KERN_THROW(io_error_exception_shell_t, "cannot determine length of file \"%s\" because of %s",
               path, get_last_error().c_str());
  length = static_cast<size_t>(end);
  // mmap refuses a zero length, so an empty file keeps MAP_FAILED and the destructor skips munmap.
  if (length == 0) return;
  void* p = ::mmap(nullptr, length, read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd.get(), 0);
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
