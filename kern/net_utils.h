// Socket helpers shared by the network code: non-blocking mode, Nagle's
// algorithm, the port of a socket address and bounded waits on a descriptor.
// The network error families (network_exception, http_exception,
// socket_exception) live with the other families in kern/exceptions.h.
#pragma once

#include <netinet/in.h>

#include "kern/timestamp.h"

#ifndef SOCKET
typedef int SOCKET;
#endif

namespace net_n {

// Switches the descriptor to non-blocking mode. On failure answers false,
// logs a WARNING prefixed by who (nothing when who is null) and leaves errno
// as the failure set it.
bool set_nonblock(SOCKET fd, const char* who);
// TCP_NODELAY on; raises socket_exception_shell_t.
void set_nodelay(SOCKET fd);
// Port of an IPv4 or IPv6 socket address in host order; other families
// raise network_exception_shell_t.
unsigned short get_port(const sockaddr_in& address);

// Bounded waits on one descriptor. false with errno ETIMEDOUT when the limit
// passes, ECONNRESET on an error or hang-up without the wanted event, EBADF
// for a descriptor that is not open, or poll's own errno.
bool wait_readable(SOCKET fd, timegap_t limit);
// true once the descriptor is writable or in error (a write then reports it).
bool wait_writable(SOCKET fd, timegap_t limit);
// true when a non-blocking connect has completed without error.
bool wait_connected(SOCKET fd, timegap_t limit);

}  // namespace net_n
