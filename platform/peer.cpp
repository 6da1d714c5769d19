#include "platform/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fd.h"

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

// An end of a connection as the socket table keys it: the family, the
// address in network order (four words for IPv6, the first for IPv4) and
// the port. An IPv4 peer of an IPv6 listener shows as an IPv4-mapped
// address; its own socket is an IPv4 one.
struct diag_end_t {
  int family = AF_UNSPEC;
  __be32 address[4] = {0, 0, 0, 0};
  __be16 port = 0;
};

bool diag_end(const sockaddr_storage& ss, diag_end_t& end) {
  if (ss.ss_family == AF_INET) {
    const sockaddr_in& a = reinterpret_cast<const sockaddr_in&>(ss);
    end.family = AF_INET;
    std::memcpy(&end.address[0], &a.sin_addr, 4);
    end.port = a.sin_port;
    return true;
  }
  if (ss.ss_family != AF_INET6) return false;
  const sockaddr_in6& a = reinterpret_cast<const sockaddr_in6&>(ss);
  end.port = a.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    end.family = AF_INET;
    std::memcpy(&end.address[0], a.sin6_addr.s6_addr + 12, 4);
  } else {
    end.family = AF_INET6;
    std::memcpy(end.address, a.sin6_addr.s6_addr, 16);
  }
  return true;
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

tcp_peer_owner_t::~tcp_peer_owner_t() {
  if (netlink_ >= 0) ::close(netlink_);
}

bool tcp_peer_owner_t::find(int fd, uid_t& uid) {
  sockaddr_storage ours, theirs;
  socklen_t ours_len = sizeof(ours), theirs_len = sizeof(theirs);
  diag_end_t local, peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0 || !diag_end(ours, local) ||
      !diag_end(theirs, peer) || local.family != peer.family)
    return false;
  if (netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) return false;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask;
  std::memset(&ask, 0, sizeof(ask));
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // One socket named by its ends, not a dump of the table.
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++sequence_;
  ask.request.sdiag_family = static_cast<__u8>(peer.family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The peer's socket: its own end is our peer's, its remote end ours.
  ask.request.id.idiag_sport = peer.port;
  ask.request.id.idiag_dport = local.port;
  std::memcpy(ask.request.id.idiag_src, peer.address, sizeof(peer.address));
  std::memcpy(ask.request.id.idiag_dst, local.address, sizeof(local.address));
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof(kernel));
  kernel.nl_family = AF_NETLINK;
  if (retry_eintr([&] {
        return ::sendto(netlink_, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
      }) != static_cast<ssize_t>(sizeof(ask)))
    return false;
  // The kernel answers within the send: the answer, or an error, waits
  // already. Answers to earlier questions given up are passed over by
  // their sequence number.
  alignas(nlmsghdr) char buffer[1024];
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t n = retry_eintr([&] { return ::recv(netlink_, buffer, sizeof(buffer), MSG_DONTWAIT); });
    if (n <= 0) return false;
    std::size_t left = static_cast<std::size_t>(n);
    for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != ask.header.nlmsg_seq) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      const inet_diag_msg* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      uid = static_cast<uid_t>(msg->idiag_uid);
      return true;
    }
  }
  return false;
}

bool is_loopback_address(const std::string& address) {
  in_addr v4;
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return v4_loopback(v4);
  in6_addr v6;
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return v6_loopback(v6);
  return false;
}

}  // namespace platform
