#include "platform/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

namespace {

bool v4_loopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool v6_loopback(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  in_addr v4;
  std::memcpy(&v4, a.s6_addr + 12, sizeof(v4));
  return v4_loopback(v4);
}

}  // namespace

socket_peer_t socket_peer(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  std::memset(&ss, 0, sizeof(ss));
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "getpeername");
  socket_peer_t peer;
  char text[INET6_ADDRSTRLEN] = {0};
  switch (ss.ss_family) {
    case AF_UNIX: {
      // The user the peer had when it connected, kept by the kernel.
      ucred cred;
      socklen_t cred_len = sizeof(cred);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
        throw std::system_error(errno, std::generic_category(), "SO_PEERCRED");
      peer.local = true;
      peer.uid = cred.uid;
      break;
    }
    case AF_INET: {
      const sockaddr_in& a = reinterpret_cast<const sockaddr_in&>(ss);
      peer.loopback = v4_loopback(a.sin_addr);
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
      peer.address = text;
      break;
    }
    case AF_INET6: {
      const sockaddr_in6& a = reinterpret_cast<const sockaddr_in6&>(ss);
      peer.loopback = v6_loopback(a.sin6_addr);
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
      peer.address = text;
      break;
    }
    default:
      throw std::system_error(EAFNOSUPPORT, std::generic_category(), "peer address family");
  }
  return peer;
}

bool is_loopback_address(const std::string& address) {
  in_addr v4;
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return v4_loopback(v4);
  in6_addr v6;
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return v6_loopback(v6);
  return false;
}

}  // namespace platform
