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

}  // namespace platform
