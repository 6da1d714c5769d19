/*
 * Holds a UNIX-domain socket address next to a separately kept path length. The address is set
 * from text, or from native bytes whose total length is turned into a path length. After a kernel
 * call writes through native(), set_native_length must follow, or path() still cuts at the old
 * length.
 */
#include "platform/unix_addr.h"

#include <cerrno>
#include <cstring>

#include <boost/system/system_error.hpp>

namespace platform {

namespace {
const std::size_t kPathOffset = offsetof(struct sockaddr_un, sun_path);

[[noreturn]] void raise(int code) {
  throw boost::system::system_error(boost::system::error_code(code, boost::system::system_category()));
}
}  // namespace

unix_endpoint_t::unix_endpoint_t() : m_path_len(0) {
  std::memset(&m_addr, 0, sizeof(m_addr));
  m_addr.sun_family = AF_UNIX;
}

void unix_endpoint_t::set_path(const std::string& path) {
  // Stops at a NUL inside the string, so "/a\0b" is stored as "/a" with length 2.
  const std::size_t len = ::strnlen(path.c_str(), path.size());
  if (len > max_path) raise(ENAMETOOLONG);
  std::memset(m_addr.sun_path, 0, sizeof(m_addr.sun_path));
  std::memcpy(m_addr.sun_path, path.data(), len);
  m_addr.sun_family = AF_UNIX;
  m_path_len = len;
}

socklen_t unix_endpoint_t::native_size() const { return static_cast<socklen_t>(kPathOffset + m_path_len); }

void unix_endpoint_t::set_native_length(std::size_t length) {
  if (length > sizeof(m_addr)) raise(EINVAL);
  std::size_t n = length > kPathOffset ? length - kPathOffset : 0;
  // With a path offset of 2, "/a" reported as 5 bytes gives n = 3, and dropping the NUL leaves 2.
  if (n > 0 && m_addr.sun_path[n - 1] == '\0') --n;
  // Keep the remainder clean so that path() and the kernel see one string.
  std::memset(m_addr.sun_path + n, 0, sizeof(m_addr.sun_path) - n);
  m_path_len = n;
}

void unix_endpoint_t::assign(const void* bytes, std::size_t length) {
  if (length > sizeof(m_addr)) raise(EINVAL);
  std::memset(&m_addr, 0, sizeof(m_addr));
  std::memcpy(&m_addr, bytes, length);
  m_addr.sun_family = AF_UNIX;
  set_native_length(length);
}

}  // namespace platform
