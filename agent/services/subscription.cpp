/*
 * Connects to a component's unix socket, checks who listens there, and then writes event codes to
 * it in batches. The constructor either leaves an open link or throws. add_event collects codes in
 * a set and flush sends them, both under the mutex; the descriptor is atomic, so is_open needs no
 * lock. The first failed write closes the link for good and drops the codes not yet sent.
 */
#include "agent/services/subscription.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kern/logger.h"
#include "platform/fd.h"

constexpr std::chrono::milliseconds subscription_t::default_io_limit;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

subscription_t::subscription_t(const std::string& path, uid_t subscriber_uid,
                               std::chrono::milliseconds io_limit)
    : fd_(-1), path_(path) {
  sockaddr_un addr;
  // The zeroes also supply the NUL after the path, which the memcpy below does not copy.
  std::memset(&addr, 0, sizeof(addr));
  // The path and its NUL must fit the address; an empty path would name
  // the abstract namespace here, which no component can mean.
  if (path.size() + 1 > sizeof(addr.sun_path)) throw std::runtime_error("Socket path is too long");
  if (path.empty()) throw std::runtime_error("Socket path is empty");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Closed by its owner on every failure below, without a second close
  // after EINTR.
  platform::unique_fd_t owner(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owner) throw std::runtime_error("failed to create socket: " + errno_text(errno));
  const int fd = owner.get();

  // The send time-out bounds a blocking connect on a unix socket as well as
  // every write.
  timeval tv;
  // 2500 ms becomes 2 s and 500000 us. A limit of 0 would mean no time-out at all.
  tv.tv_sec = static_cast<time_t>(io_limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((io_limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
    throw std::runtime_error("failed to create socket: " + errno_text(errno));

  int rc = platform::retry_eintr(
      [&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)); });
  if (rc != 0)
    throw std::runtime_error("failed to connect socket: " + errno_text(errno) + " at path \"" + path +
                             "\"");

  ucred cred;
  socklen_t cred_len = sizeof(cred);
  // A peer exists only after connect, so the check comes here. For this side the kernel reports
  // the credentials the listener had when it called listen.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
    throw std::runtime_error("failed to read the listener's credentials: " + errno_text(errno) +
                             " at path \"" + path + "\"");
  if (subscriber_uid != 0 && cred.uid != subscriber_uid)
    throw std::runtime_error("socket at path \"" + path + "\" belongs to uid " +
                             std::to_string(cred.uid) + ", not to the subscriber's uid " +
                             std::to_string(subscriber_uid));

  // Given up only after the last check: a constructor that throws gets no destructor call, so
  // until here owner must do the closing.
  fd_ = owner.release();
  KERN_LOG(LL_DEBUG2, "Subscription %s opened", path_.c_str());
}

subscription_t::~subscription_t() {
  int fd = fd_.exchange(-1);
  if (fd != -1) ::close(fd);
  KERN_LOG(LL_DEBUG2, "Subscription %s closed", path_.c_str());
}

void subscription_t::add_event(event_type_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A set, so repeats merge: 3, 1, 3 is sent as 1, 3.
  events_.insert(code);
}

void subscription_t::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = fd_.load();
  // Returns before the clear, so codes added after the link closed stay in pending().
  if (fd == -1) return;
  for (event_type_t code : events_) {
    KERN_LOG(LL_DEBUG2, "Subscription notification: socket %s, event %d", path_.c_str(),
             static_cast<int>(code));
    std::uint32_t word = htonl(static_cast<std::uint32_t>(code));
    ssize_t n = platform::retry_eintr([&] { return ::send(fd, &word, sizeof(word), MSG_NOSIGNAL); });
    if (n != static_cast<ssize_t>(sizeof(word))) {
      // Taken before close can change errno. A short write sets none, so EPIPE is used; it too
      // ends the link, because the reader could no longer tell where a code begins.
      int e = n < 0 ? errno : EPIPE;
      // A time-out reports EAGAIN: the component stopped reading.
      ::close(fd);
      fd_ = -1;
      KERN_LOG(LL_DEBUG2, "Socket %s is dead (%s). Subscription is closed", path_.c_str(),
               errno_text(e).c_str());
      path_.clear();
      break;
    }
  }
  events_.clear();
}

std::string subscription_t::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

std::set<subscription_t::event_type_t> subscription_t::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}
