// Native layout of UNIX-domain socket addresses.
//
// The product limits socket paths to 103 bytes (the longest path that fits
// the BSD sockaddr_un with its NUL); the limit stays everywhere, while the
// structure itself and the lengths the kernel reports are those of this host.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

namespace platform {

class unix_endpoint_t {
 public:
  static constexpr std::size_t max_path = 103;

  unix_endpoint_t();

  // Stores a path; longer than max_path raises boost::system::system_error
  // with ENAMETOOLONG.
  void set_path(const std::string& path);
  std::string path() const { return std::string(m_addr.sun_path, m_path_len); }
  std::size_t path_length() const { return m_path_len; }

  const struct sockaddr* native() const { return reinterpret_cast<const struct sockaddr*>(&m_addr); }
  struct sockaddr* native() { return reinterpret_cast<struct sockaddr*>(&m_addr); }
  // Bytes before the path plus the path; the NUL is not counted.
  socklen_t native_size() const;
  // The whole structure: what a kernel call may fill.
  static socklen_t capacity() { return sizeof(struct sockaddr_un); }

  // Takes the path length from a length the kernel reported for the
  // structure (one less when the last byte is a NUL); a length beyond the
  // structure raises boost::system::system_error with EINVAL.
  void set_native_length(std::size_t length);
  // Copies a native address of `length` bytes (same checks).
  void assign(const void* bytes, std::size_t length);

 private:
  struct sockaddr_un m_addr;
  std::size_t m_path_len;
};

}  // namespace platform
