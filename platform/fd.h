// Descriptor primitives every library builds on: an owning descriptor,
// system calls repeated on EINTR, whole writes and whole reads.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform {

// Repeats a call that returns -1 with errno EINTR. Never for close(): Linux
// has released the descriptor even when close() reports EINTR, and a second
// close could hit a descriptor another thread has just opened.
template <class F>
auto retry_eintr(F call) -> decltype(call()) {
  decltype(call()) rc;
  do rc = call();
  while (rc == -1 && errno == EINTR);
  return rc;
}

// Owns one descriptor and closes it when it goes out of scope, keeping errno
// so that a failure being reported is not overwritten by the close.
class unique_fd_t {
 public:
  unique_fd_t() noexcept : fd_(-1) {}
  explicit unique_fd_t(int fd) noexcept : fd_(fd) {}
  unique_fd_t(unique_fd_t&& other) noexcept : fd_(other.release()) {}
  unique_fd_t& operator=(unique_fd_t&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd_t(const unique_fd_t&) = delete;
  unique_fd_t& operator=(const unique_fd_t&) = delete;
  ~unique_fd_t() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (errors ignored, errno kept) and takes fd.
  void reset(int fd = -1) noexcept;
  // Closes now for callers that must know that the data reached the file:
  // 0, or the error of close() (EINTR counts as closed, see retry_eintr).
  int close() noexcept;

 private:
  int fd_;
};

// Writes n bytes, going on after short counts and EINTR, at most max_chunk
// bytes per call. Returns the bytes written; *err becomes 0 when all were
// written or the descriptor took nothing (a zero count), else the error.
std::size_t write_all(int fd, const void* data, std::size_t n, int* err = nullptr,
                      std::size_t max_chunk = SIZE_MAX);
// Reads until n bytes or the end of the file, going on after short counts
// and EINTR. Returns the bytes read; *err becomes 0 or the error.
std::size_t read_full(int fd, void* data, std::size_t n, int* err = nullptr);

}  // namespace platform
