// Who is at the other end of a connected stream socket.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

struct socket_peer_t {
  // A UNIX-domain socket: the peer's user is known.
  bool local = false;
  uid_t uid = static_cast<uid_t>(-1);
  // An inet socket: the peer's address and whether it is on this host's
  // loopback network.
  bool loopback = false;
  std::string address;
};

// Throws std::system_error when the descriptor is no connected socket or
// the kernel does not name the peer.
socket_peer_t socket_peer(int fd);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses, given as
// address texts.
bool is_loopback_address(const std::string& address);

// The user owning the socket at the other end of a TCP connection to a
// peer on this host, asked of the kernel's socket table (sock_diag) by the
// connection's two ends. One netlink socket serves every question: it is
// opened on the first and kept, so the answer is still had when the
// process is out of descriptors. Not thread-safe: one caller at a time.
class tcp_peer_owner_t {
 public:
  tcp_peer_owner_t() = default;
  ~tcp_peer_owner_t();
  tcp_peer_owner_t(const tcp_peer_owner_t&) = delete;
  tcp_peer_owner_t& operator=(const tcp_peer_owner_t&) = delete;

  // False when fd is no TCP connection, the peer's socket is not on this
  // host, or the kernel does not tell.
  bool find(int fd, uid_t& uid);

 private:
  int netlink_ = -1;
  unsigned sequence_ = 0;
};

}  // namespace platform
