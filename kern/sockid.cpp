#include "kern/sockid.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "kern/addr_text.h"

namespace {

void print_ip_addr(const sockaddr_in& a, std::string& out) {
  dns::dinet_ntoa(a.sin_addr, out);
  out += ':';
  out += std::to_string(ntohs(a.sin_port));
}

void print_ip6_addr(const sockaddr_in6& a, std::string& out) {
  dns::dinet6_ntoa(a.sin6_addr, static_cast<int>(a.sin6_scope_id), out);
  out += ':';
  out += std::to_string(ntohs(a.sin6_port));
}

void print_unx_addr(const char* sa, int len, std::string& out) {
  const int path_at = static_cast<int>(offsetof(sockaddr_un, sun_path));
  if (len <= path_at) {
    out += ":unn:";
    return;
  }
  const char* path = sa + path_at;
  if (path[0] == 0) {
    out += ":lnx:";
    return;
  }
  std::size_t room = static_cast<std::size_t>(len - path_at);
  if (room > sizeof(sockaddr_un::sun_path)) room = sizeof(sockaddr_un::sun_path);
  const void* nul = std::memchr(path, 0, room);
  out.append(path, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - path) : room);
}

typedef int (*name_call_t)(int, sockaddr*, socklen_t*);

int get_name(SOCKET fd, std::string& out, name_call_t call) {
  // Aligned for every address type read from it below.
  sockaddr_storage buf[2];
  static_assert(sizeof buf >= 256, "address buffer");
  socklen_t len = 256;
  int rc;
  do {
    rc = call(fd, reinterpret_cast<sockaddr*>(buf), &len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -1;
  if (len > 256) len = 256;
  return iopid_sock_t::decode_name(reinterpret_cast<char*>(buf), static_cast<int>(len), out);
}

}  // namespace

int iopid_sock_t::get_my_name(SOCKET fd, std::string& out) {
  return get_name(fd, out, ::getsockname);
}

int iopid_sock_t::get_peer_name(SOCKET fd, std::string& out) {
  return get_name(fd, out, ::getpeername);
}

int iopid_sock_t::decode_name(char* sa, int len, std::string& out) {
  sa_family_t family = AF_UNSPEC;
  if (len >= static_cast<int>(sizeof family)) std::memcpy(&family, sa, sizeof family);
  if (family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
    sockaddr_in a;
    std::memcpy(&a, sa, sizeof a);
    print_ip_addr(a, out);
  } else if (family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    print_ip6_addr(a, out);
  } else if (family == AF_UNIX) {
    print_unx_addr(sa, len, out);
  } else {
    out += "family/#";
    out += std::to_string(family);
  }
  return family;
}
