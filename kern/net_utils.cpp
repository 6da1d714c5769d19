/*
 * Wraps socket calls and reports their failures either as false with errno set or as an exception.
 * The three public waits share one poll loop, wait_for, and differ in the events they ask for and
 * accept as success. The loop resumes after a signal with the time that is left.
 */
#include "kern/net_utils.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <climits>
#include <string>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/logger.h"

namespace net_n {

bool set_nonblock(SOCKET fd, const char* who) {
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) == 0) return true;
  if (who && root_log_enabled(LL_WARNING)) {
    // Building and logging the message may change errno, which the caller is to find as ioctl left
    // it.
    errno_guard_t keep;
    KERN_LOG(LL_WARNING, "%s Cannot set socket #%04u in non-blocking mode because of %s", who,
             static_cast<unsigned>(fd), get_last_error().c_str());
  }
  return false;
}

void set_nodelay(SOCKET fd) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    KERN_THROW(socket_exception_shell_t, "unable to set TCP_NODELAY socket option because of %s",
               get_last_error().c_str());
}

unsigned short get_port(const sockaddr_in& address) {
  if (address.sin_family != AF_INET && address.sin_family != AF_INET6)
    KERN_THROW(network_exception_shell_t,
               "cannot extract port number because of unknown address family #%u",
               static_cast<unsigned>(address.sin_family));
  // sin_port and sin6_port share one offset.
  return ntohs(address.sin_port);
}

namespace {

enum wait_kind_t { wait_read, wait_write, wait_connect };

// Converts to poll's int milliseconds. A negative gap gives 0, a check without waiting; 2147483648
// is cut to INT_MAX; 4294967296 and more, like an infinite gap, give -1, which poll takes as no
// limit.
int poll_timeout_ms(timegap_t remaining) {
  long ms = remaining.get_rounded(timegap_t::msec, 0);
  if (ms < 0) return 0;
  if (remaining.is_infinite() || ms >= 4294967296L) return -1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool wait_for(SOCKET fd, timegap_t limit, wait_kind_t kind) {
  const timestamp_t deadline = limit.is_infinite() ? timestamp_t::never() : timestamp_t() + limit;
  timegap_t remaining = limit;
  pollfd p;
  p.fd = fd;
  // poll reports POLLERR and POLLHUP whether asked for or not; only POLLIN or POLLOUT makes a
  // difference here.
  p.events = static_cast<short>((kind == wait_read ? POLLIN : POLLOUT) | POLLERR | POLLHUP);
  for (;;) {
    p.revents = 0;
    int rc = ::poll(&p, 1, poll_timeout_ms(remaining));
    if (rc < 0) {
      if (errno != EINTR) return false;
      // With a limit of 5 s and a signal after 2 s, the next poll gets 3 s. Past the deadline the
      // gap is negative, which leaves one last check without waiting.
      if (!limit.is_infinite()) remaining = deadline - timestamp_t();
      continue;
    }
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    break;
  }
  // A descriptor that is not open must not look ready.
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return false;
  }
  const bool failed = (p.revents & (POLLERR | POLLHUP)) != 0;
  switch (kind) {
    case wait_read:
      // Unread data can arrive together with a hang-up, so POLLIN wins: what a peer sent before
      // closing can still be read.
      if ((p.revents & POLLIN) || !failed) return true;
      break;
    case wait_write:
      return true;
    case wait_connect:
      // A refused connect reports POLLOUT together with the error.
      if (!failed) return true;
      break;
  }
  // The socket's own error is not fetched; a refused connect ends up as ECONNRESET too.
  errno = ECONNRESET;
  return false;
}

}  // namespace

bool wait_readable(SOCKET fd, timegap_t limit) { return wait_for(fd, limit, wait_read); }
bool wait_writable(SOCKET fd, timegap_t limit) { return wait_for(fd, limit, wait_write); }
bool wait_connected(SOCKET fd, timegap_t limit) { return wait_for(fd, limit, wait_connect); }

}  // namespace net_n
