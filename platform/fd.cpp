/*
 * Closes owned descriptors and moves whole buffers through partial reads and writes, returning the
 * bytes moved and passing the errno value out separately.
 */
#include "platform/fd.h"

#include <unistd.h>

namespace platform {

void unique_fd_t::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // Keeps the caller's errno intact when a descriptor is dropped on an error path.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int unique_fd_t::close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(release());
  // EINTR counts as closed: on Linux the descriptor is already gone, and a retry could close a
  // reused number.
  return rc == 0 || errno == EINTR ? 0 : errno;
}

std::size_t write_all(int fd, const void* data, std::size_t n, int* err, std::size_t max_chunk) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  int error = 0;
  // A zero chunk would write nothing and end the loop at once.
  if (max_chunk == 0) max_chunk = 1;
  while (done < n) {
    // With n 10 and max_chunk 4, full writes go 4, 4, 2.
    const std::size_t chunk = n - done < max_chunk ? n - done : max_chunk;
    const ssize_t w = retry_eintr([&] { return ::write(fd, p + done, chunk); });
    if (w < 0) {
      error = errno;
      break;
    }
    if (w == 0) break;  // would loop for ever: the caller decides what it means
    done += static_cast<std::size_t>(w);
  }
  if (err) *err = error;
  return done;
}

std::size_t read_full(int fd, void* data, std::size_t n, int* err) {
  char* p = static_cast<char*>(data);
  std::size_t done = 0;
  int error = 0;
  while (done < n) {
    const ssize_t r = retry_eintr([&] { return ::read(fd, p + done, n - done); });
    if (r < 0) {
      error = errno;
      break;
    }
    // End of file: a short count with error 0.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  if (err) *err = error;
  return done;
}

}  // namespace platform
