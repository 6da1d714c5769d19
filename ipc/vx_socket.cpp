#include "ipc/vx_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/asio/buffer.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "ipc/asio_sync.h"

#include "ipc/vx_inet_socket.h"
#include "ipc/vx_log.h"
#include "ipc/vx_unix_socket.h"
#include "platform/fd.h"

namespace vexil {
namespace ipc {

using base::ErrnoText;
using base::LogClass;
using base::VxSystemError;
using base::VxTimeout;

namespace {

// Connects through a duplicate of the connection's descriptor, so that the
// asio socket used for the connect can be dropped without closing ours.
template <class Protocol>
boost::system::error_code connect_dup(boost::asio::io_service& io_service, int handle,
                                      const typename Protocol::endpoint& endpoint, const VxTimeout& timeout) {
  platform::unique_fd_t dup_fd(::fcntl(handle, F_DUPFD_CLOEXEC, 0));
  if (!dup_fd) return boost::system::error_code(errno, boost::system::system_category());
  typename Protocol::socket socket(io_service);
  socket.assign(endpoint.protocol(), dup_fd.get());
  dup_fd.release();
  asio_sync::op_connect<Protocol> op(endpoint);
  return asio_sync::run_op(socket, op, timeout.AsDuration());
}

std::int64_t monotonic_usec() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

template <class Endpoint>
bool to_endpoint(const VxIpcAddressPtr& address, Endpoint& endpoint) {
  const VxSocketAddress* sa = dynamic_cast<const VxSocketAddress*>(address.get());
  if (!sa) return false;
  const std::size_t size = sa->GetNativeSize();
  if (size > endpoint.capacity()) return false;
  std::memcpy(endpoint.data(), sa->GetNative(), size);
  endpoint.resize(size);
  return true;
}

}  // namespace

VxSocket::VxSocket(const io_service_runner_ptr& runner) : VxIPC(runner) {}

VxSocket::~VxSocket() { VxSocket::Close(); }

std::int32_t VxSocket::GetHandle() const { return m_handle; }

bool VxSocket::WithOpenHandle(const std::function<void(int)>& use) {
  std::lock_guard<std::mutex> lock(m_io_mutex);
  if (m_handle == -1) return false;
  use(m_handle);
  return true;
}

VxSocketAddressPtr VxSocket::GetLocalAsSocketAddress() const {
  return boost::static_pointer_cast<VxSocketAddress>(GetLocalAddress());
}

VxSocketAddressPtr VxSocket::GetRemoteAsSocketAddress() const {
  return boost::static_pointer_cast<VxSocketAddress>(GetRemoteAddress());
}

void VxSocket::AssignHandle(std::int32_t handle) {
  if (m_handle != -1) throw boost::system::system_error(boost::asio::error::already_open, "assign");
  if (handle < 0 || ::fcntl(handle, F_GETFD) < 0)
    throw boost::system::system_error(boost::asio::error::bad_descriptor, "assign");
  m_handle = handle;
}

void VxSocket::OpenHandle(int family, int protocol, const char* place) {
  platform::unique_fd_t fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol));
  if (!fd) throw VxSystemError(place, errno);
  AssignHandle(fd.get());
  fd.release();
}

void VxSocket::PrepareAccepted(const VxSocket&) { ApplyOptions(); }

bool VxSocket::ApplyOptions() {
  if (GetHandle() == -1) {
    VX_IPC_LOG(LogClass::kDebug, "Socket::ApplyOptions - handle is invalid");
    return false;
  }
  SetOption(SO_REUSEADDR, 1);
  SetNonBlocking();
  return true;
}

void VxSocket::SetOption(std::int32_t option, std::int32_t value) {
  const int v = value;
  if (::setsockopt(GetHandle(), SOL_SOCKET, option, &v, sizeof(v)) != 0)
    throw VxSystemError("Socket::SetOption(" + std::to_string(option) + "," + std::to_string(value) +
                            ") setsockopt failed",
                        errno);
}

void VxSocket::SetNonBlocking() {
  if (m_handle == -1) throw boost::system::system_error(boost::asio::error::bad_descriptor, "native_non_blocking");
  const int flags = ::fcntl(m_handle, F_GETFL);
  if (flags < 0 || ::fcntl(m_handle, F_SETFL, flags | O_NONBLOCK) < 0)
    throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                      "native_non_blocking");
}

bool VxSocket::GetLocalSocketAddress() {
  const int h = GetHandle();
  if (h == -1) {
    VX_IPC_LOG(LogClass::kError, "GetLocalSocketAddress: handle is invalid");
    return false;
  }
  VxIpcAddressPtr local = GetLocalAddress();
  return local && local->GetLocalSocketAddress(h);
}

bool VxSocket::GetRemoteSocketAddress() {
  const int h = GetHandle();
  if (h == -1) {
    VX_IPC_LOG(LogClass::kError, "GetRemoteSocketAddress: handle is invalid");
    return false;
  }
  VxIpcAddressPtr remote = GetRemoteAddress();
  if (!remote || !remote->GetRemoteSocketAddress(h)) return false;
  if (!IsOpen()) SetOpen(true);
  return true;
}

// Registers a caller of Send or Receive for the length of the call, so that
// Close can wake it and waits for it before the descriptor number is freed
// (a number freed under a waiting caller could be reused by another file).
class VxSocket::io_scope_t {
 public:
  explicit io_scope_t(VxSocket& socket) : m_socket(socket) {
    std::lock_guard<std::mutex> lock(socket.m_io_mutex);
    if (socket.m_handle == -1) {
      m_refused = boost::system::error_code(EBADF, boost::system::system_category());
      return;
    }
    if (socket.m_closing.load()) {
      m_refused = boost::asio::error::operation_aborted;
      return;
    }
    m_fd = socket.m_handle;
    ++socket.m_io_callers;
  }
  ~io_scope_t() {
    if (m_fd < 0) return;
    std::lock_guard<std::mutex> lock(m_socket.m_io_mutex);
    // Only Close waits for callers to leave, and only while it is closing.
    if (--m_socket.m_io_callers == 0 && m_socket.m_closing.load()) m_socket.m_io_left.notify_all();
  }
  io_scope_t(const io_scope_t&) = delete;
  io_scope_t& operator=(const io_scope_t&) = delete;

  int fd() const { return m_fd; }
  const boost::system::error_code& refused() const { return m_refused; }

 private:
  VxSocket& m_socket;
  int m_fd = -1;
  boost::system::error_code m_refused;
};

void VxSocket::Close() {
  std::unique_lock<std::mutex> lock(m_io_mutex);
  if (m_handle == -1) return;
  if (m_io_callers > 0) {
    // A caller waits in Send, Receive or WaitReadable on another thread: shutting the
    // socket down makes its poll report at once (the hang-up is reported
    // whatever events were asked for); the flag tells it the connection was
    // closed under it rather than by the peer.
    m_closing.store(true);
    ::shutdown(m_handle, SHUT_RDWR);
    m_io_left.wait(lock, [this] { return m_io_callers == 0; });
    m_closing.store(false);
  }
  ::close(m_handle);  // an error of close is of no use here: the number is free either way
  m_handle = -1;
  // What was read ahead, or waits to be sent, belongs to this stream only.
  m_ahead.reset();
  m_ahead_cap = m_ahead_pos = m_ahead_end = 0;
  m_input_error = nullptr;
  std::string().swap(m_out);
  m_out_pos = 0;
  m_out_deadline = -1;
  SetOpen(false);
}

void VxSocket::check_result(const std::string& place, const boost::system::error_code& ec,
                            const VxTimeout& timeout) {
  if (!ec) return;
  if (ec == boost::system::error_code(ETIMEDOUT, boost::system::system_category()))
    throw base::VxTimedOut(place, timeout);
  if (ec == boost::asio::error::eof)
    throw VxSystemError(place, ECONNRESET, "end of stream: the peer closed the connection");
  if (ec.category() != boost::system::system_category()) throw VxSystemError(place, EIO, ec.message());
  throw VxSystemError(place, ec.value());
}

bool VxSocket::Connect(const VxTimeout& timeout) {
  VxIpcAddressPtr remote = GetRemoteAddress();
  if (!remote) {
    VX_IPC_LOG(LogClass::kDebug, "Socket::Connect failed because cannot get remote address");
    throw VxIpcError(this, "Socket::Connect", "cannot get remote address");
  }
  SetServerSide(false);
  if (!Create()) {
    Close();
    return false;
  }
  VxIpcAddressPtr local = GetLocalAddress();
  const int domain = local ? local->GetDomain() : kIpcDomainNone;
  boost::system::error_code ec;
  if (domain == kIpcDomainUnix) {
    boost::asio::local::stream_protocol::endpoint ep;
    if (!to_endpoint(remote, ep)) throw VxIpcError(this, "Socket::Connect", "cannot get remote address");
    ec = connect_dup<boost::asio::local::stream_protocol>(GetRunner()->io_service, GetHandle(), ep, timeout);
  } else if (domain == kIpcDomainInet) {
    boost::asio::ip::tcp::endpoint ep;
    if (!to_endpoint(remote, ep)) throw VxIpcError(this, "Socket::Connect", "cannot get remote address");
    ec = connect_dup<boost::asio::ip::tcp>(GetRunner()->io_service, GetHandle(), ep, timeout);
  } else {
    throw std::domain_error("VxSocket::Connect: unknown domain: " + std::to_string(domain));
  }
  check_result("VxSocket::Connect", ec, timeout);
  GetLocalSocketAddress();
  SetOpen(true);
  VX_IPC_LOG(LogClass::kDebug, "Socket::Connect done for " + Describe());
  return true;
}

void VxSocket::Listen(std::uint32_t backlog) {
  if (::listen(GetHandle(), static_cast<int>(backlog)) != 0) {
    const int e = errno;
    VX_IPC_LOG(LogClass::kError,
               "listen error for " + Describe() + "/" + std::to_string(backlog) + ": " + ErrnoText(e));
    throw VxSystemError("Socket::Listen", e);
  }
  SetListening(true);
}

VxIfIPCPtr VxSocket::Accept(std::uint32_t backlog, const VxTimeout& timeout) {
  if (!IsServerSide()) {
    if (!GetLocalAddress()) {
      VX_IPC_LOG(LogClass::kDebug, "Socket::Accept failed because cannot get local address");
      throw VxIpcError(this, "Socket::Accept", "cannot get local address");
    }
    SetServerSide(true);
    if (!Create()) {
      Close();
      return VxIfIPCPtr();
    }
    Listen(backlog);
  }
  WaitReadable(timeout);

  // sockaddr_storage holds any peer address whole (IPv6, named UNIX sockets).
  struct sockaddr_storage peer;
  socklen_t peer_len;
  const int fd = platform::retry_eintr([&] {
    peer_len = sizeof(peer);
    std::memset(&peer, 0, sizeof(peer));
    return ::accept4(GetHandle(), reinterpret_cast<struct sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  });
  if (fd < 0) {
    const int e = errno;
    if (base::IsResourceShortage(e)) {
      // Out of descriptors or memory, the listener stays readable: the
      // caller backs off, and the line is written once a second at most.
      static base::VxLogThrottle throttle;
      std::string held;
      if (base::GetIpcLog().IsError() && throttle.Allow(held))
        base::GetIpcLog().Write(LogClass::kError, "accept at " + Describe() + " failed: " + ErrnoText(e) + held);
    } else {
      VX_IPC_LOG(LogClass::kError, "accept at " + Describe() + " failed: " + ErrnoText(e));
    }
    throw VxSystemError("Socket::Accept", e);
  }

  platform::unique_fd_t owner(fd);
  boost::shared_ptr<VxSocket> conn = boost::dynamic_pointer_cast<VxSocket>(Clone());
  conn->AssignHandle(fd);
  owner.release();
  conn->SetOpen(true);
  conn->SetListening(false);
  conn->PrepareAccepted(*this);

  // A copy of the listener's address: accepted connections go to other
  // threads and must not share a mutable object with the listener.
  VxIpcAddressPtr local = GetLocalAddress();
  if (local) {
    VxIpcAddressPtr copy(local->Clone());
    copy->RebuildText();
    conn->SetLocalAddress(copy);
  }
  VxIpcAddressPtr remote = conn->GetRemoteAddress();
  if (remote) remote->SetNative(&peer, std::min<std::size_t>(peer_len, sizeof(peer)));
  return conn;
}

// The system calls run on the caller's thread without blocking; only when
// the socket has no room or no bytes does the caller wait in ppoll, for what
// is left of its time, and try again. Handing each call to the runner thread
// would cost two thread switches per call even when the bytes are already
// there. A zero or spent timeout makes one attempt and no wait.
//
// A receive first takes what was read ahead, and each system call also
// fills the read-ahead buffer past the caller's bytes: a data unit's fields
// then cost one system call together instead of one each.
boost::system::error_code VxSocket::transfer(const io_scope_t& scope, const char* out, char* in, std::size_t size,
                                             const VxTimeout& timeout) {
  const bool sending = out != nullptr;
  if (size == 0) return boost::system::error_code();
  if (scope.refused()) return scope.refused();
  std::size_t done = 0;
  if (!sending) {
    done = std::min(size, m_ahead_end - m_ahead_pos);
    if (done) {
      std::memcpy(in, m_ahead.get() + m_ahead_pos, done);
      m_ahead_pos += done;
      m_sent_last = false;
      if (done == size) return boost::system::error_code();
    }
  }
  const int fd = scope.fd();
  const bool bounded = !timeout.IsInfinite();
  // The clock is read only once the call has to wait: an attempt that does
  // not block takes no time worth counting.
  std::int64_t deadline = -1;
  const auto wait = [&](short events) {
    if (bounded && deadline < 0) deadline = monotonic_usec() + timeout.AsDuration().total_microseconds();
    return wait_ready(fd, events, bounded, deadline);
  };
  // Right after a send, the answer is seldom there yet: waiting first spares
  // the read that would only find the socket empty.
  if (!sending && m_sent_last) {
    m_sent_last = false;
    const boost::system::error_code ec = wait(POLLIN);
    if (ec) return ec;
  }
  m_sent_last = sending;
  while (done < size) {
    if (m_closing.load(std::memory_order_acquire)) return boost::asio::error::operation_aborted;
    const ssize_t n = platform::retry_eintr([&] {
      return sending ? ::send(fd, out + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                     : receive_some(fd, in + done, size - done);
    });
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      if (!sending) return boost::asio::error::eof;
      return boost::system::error_code(EPIPE, boost::system::system_category());
    }
    const int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK) return boost::system::error_code(e, boost::system::system_category());

    const boost::system::error_code ec = wait(sending ? POLLOUT : POLLIN);
    if (ec) return ec;
  }
  return boost::system::error_code();
}

ssize_t VxSocket::receive_some(int fd, char* in, std::size_t size) {
  // Called only with the read-ahead buffer empty: the caller took it first.
  if (!m_ahead) resize_ahead(kReadAhead);
  struct iovec iov[2];
  iov[0].iov_base = in;
  iov[0].iov_len = size;
  iov[1].iov_base = m_ahead.get();
  iov[1].iov_len = m_ahead_cap;
  struct msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n <= 0 || static_cast<std::size_t>(n) <= size) return n;
  m_ahead_pos = 0;
  m_ahead_end = static_cast<std::size_t>(n) - size;
  return static_cast<ssize_t>(size);
}

void VxSocket::resize_ahead(std::size_t capacity) {
  const std::size_t held = m_ahead_end - m_ahead_pos;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  if (held) std::memcpy(buffer.get(), m_ahead.get() + m_ahead_pos, held);
  m_ahead = std::move(buffer);
  m_ahead_cap = capacity;
  m_ahead_pos = 0;
  m_ahead_end = held;
}

VxReadAhead VxSocket::ReadAhead(std::size_t limit, std::size_t want) {
  VxReadAhead result;
  const io_scope_t scope(*this);
  if (scope.refused()) {
    result.closed = true;
    result.error = scope.refused().value();
    return result;
  }
  if (!m_ahead) resize_ahead(kReadAhead);
  if (m_ahead_pos == m_ahead_end) {
    m_ahead_pos = m_ahead_end = 0;
  } else if (m_ahead_pos > 0) {
    std::memmove(m_ahead.get(), m_ahead.get() + m_ahead_pos, m_ahead_end - m_ahead_pos);
    m_ahead_end -= m_ahead_pos;
    m_ahead_pos = 0;
  }
  for (;;) {
    if (m_ahead_end == m_ahead_cap) {
      if (m_ahead_cap >= limit) {
        result.full = true;
        return result;
      }
      resize_ahead(std::min(limit, std::max({m_ahead_cap * 2, kReadAhead, want})));
    }
    const std::size_t room = m_ahead_cap - m_ahead_end;
    const ssize_t n = platform::retry_eintr(
        [&] { return ::recv(scope.fd(), m_ahead.get() + m_ahead_end, room, MSG_DONTWAIT); });
    if (n > 0) {
      m_ahead_end += static_cast<std::size_t>(n);
      result.added += static_cast<std::size_t>(n);
      // Less than there was room for: the system holds nothing more now,
      // and asking again would only cost a call.
      if (static_cast<std::size_t>(n) < room) return result;
      continue;
    }
    if (n == 0) {
      result.closed = true;
      return result;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result.closed = true;
      result.error = errno;
      SetOpen(false);
    }
    return result;
  }
}

void VxSocket::FailInput(std::exception_ptr error, std::size_t keep) {
  m_input_error = error;
  if (keep < m_ahead_end - m_ahead_pos) m_ahead_end = m_ahead_pos + keep;
}

void VxSocket::TrimInput() {
  if (m_ahead_cap > kReadAhead && m_ahead_end - m_ahead_pos <= kReadAhead) resize_ahead(kReadAhead);
}

boost::system::error_code VxSocket::send_deferred(const io_scope_t& scope, const char* out, std::size_t size,
                                                  const VxTimeout& timeout, std::string* owner) {
  if (size == 0) return boost::system::error_code();
  if (scope.refused()) return scope.refused();
  m_sent_last = true;
  std::size_t done = 0;
  if (m_out_pos == m_out.size()) {
    m_out.clear();
    m_out_pos = 0;
    while (done < size) {
      // One send of all of it: a client waiting in its receive takes the
      // answer as it is written, where a small first piece would wake it to
      // go away with that piece while the rest filled the socket.
      const ssize_t n = platform::retry_eintr(
          [&] { return ::send(scope.fd(), out + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT); });
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return boost::system::error_code(errno, boost::system::system_category());
      break;
    }
    if (done == size) return boost::system::error_code();
    m_out_deadline =
        timeout.IsInfinite() ? -1 : monotonic_usec() + timeout.AsDuration().total_microseconds();
  }
  if (PendingOutput() + (size - done) > m_out_limit)
    return boost::system::error_code(ENOBUFS, boost::system::system_category());
  if (owner && m_out.empty()) {
    // Nothing else waits: the rest is kept where it already is.
    m_out.swap(*owner);
    m_out_pos = done;
    std::string().swap(*owner);
    return boost::system::error_code();
  }
  m_out.append(out + done, size - done);
  return boost::system::error_code();
}

int VxSocket::FlushOutput() {
  const io_scope_t scope(*this);
  if (scope.refused()) return scope.refused().value();
  while (m_out_pos < m_out.size()) {
    const ssize_t n = platform::retry_eintr([&] {
      return ::send(scope.fd(), m_out.data() + m_out_pos, m_out.size() - m_out_pos,
                    MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (n > 0) {
      m_out_pos += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return EAGAIN;
    const int e = n < 0 ? errno : EPIPE;
    SetOpen(false);
    return e;
  }
  std::string().swap(m_out);
  m_out_pos = 0;
  m_out_deadline = -1;
  return 0;
}

boost::system::error_code VxSocket::wait_ready(int fd, short events, bool bounded, std::int64_t deadline_usec) const {
  for (;;) {
    if (m_closing.load(std::memory_order_acquire)) return boost::asio::error::operation_aborted;
    struct timespec left;
    struct timespec* wait_for = nullptr;
    std::int64_t usec = 0;
    if (bounded) {
      usec = std::max<std::int64_t>(0, deadline_usec - monotonic_usec());
      left.tv_sec = static_cast<time_t>(usec / 1000000);
      left.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
      wait_for = &left;
    }
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    const int r = ::ppoll(&p, 1, wait_for, nullptr);
    if (r < 0 && errno != EINTR) return boost::system::error_code(errno, boost::system::system_category());
    // Closed under us: the hang-up of the shutdown is not the peer's.
    if (m_closing.load(std::memory_order_acquire)) return boost::asio::error::operation_aborted;
    if (r > 0) return boost::system::error_code();
    if (r == 0 && usec == 0) return boost::system::error_code(ETIMEDOUT, boost::system::system_category());
    // Interrupted, or woken a little early: wait for what is left.
  }
}

void VxSocket::Send(const boost::asio::const_buffer& buffer, const VxTimeout& timeout) {
  send_out(static_cast<const char*>(buffer.data()), buffer.size(), timeout, nullptr);
}

void VxSocket::SendBuffer(std::string& bytes, const VxTimeout& timeout) {
  send_out(bytes.data(), bytes.size(), timeout, &bytes);
}

void VxSocket::send_out(const char* data, std::size_t size, const VxTimeout& timeout, std::string* owner) {
  const io_scope_t scope(*this);
  try {
    const boost::system::error_code ec = m_out_limit ? send_deferred(scope, data, size, timeout, owner)
                                                     : transfer(scope, data, nullptr, size, timeout);
    check_result("VxSocket::Send", ec, timeout);
  } catch (...) {
    SetOpen(false);
    throw;
  }
}

void VxSocket::Receive(const boost::asio::mutable_buffer& buffer, const VxTimeout& timeout) {
  if (m_input_error && BufferedInput() < buffer.size()) {
    SetOpen(false);
    std::rethrow_exception(m_input_error);
  }
  const io_scope_t scope(*this);
  try {
    const boost::system::error_code ec =
        transfer(scope, nullptr, static_cast<char*>(buffer.data()), buffer.size(), timeout);
    check_result("VxSocket::Receive", ec, timeout);
  } catch (...) {
    SetOpen(false);
    throw;
  }
}

void VxSocket::WaitReadable(const VxTimeout& timeout) {
  if (GetHandle() == -1) throw VxIpcErrorClosed(this, "Socket::WaitReadable for ", "- closed");
  try {
    const io_scope_t scope(*this);
    boost::system::error_code ec = scope.refused();
    // Bytes read ahead are input waiting to be taken, though the descriptor
    // no longer shows them.
    if (!ec && BufferedInput() == 0) {
      const boost::posix_time::time_duration limit = timeout.AsDuration();
      const bool bounded = !limit.is_special();
      ec = wait_ready(scope.fd(), POLLIN, bounded, bounded ? monotonic_usec() + limit.total_microseconds() : 0);
    }
    check_result("VxSocket::WaitReadable", ec, timeout);
  } catch (std::exception& e) {
    VX_IPC_LOG(LogClass::kError, std::string("WaitReadable error: ") + e.what());
    throw;
  }
}

bool VxSocket::SendFile(const std::string& path, std::uint64_t offset, std::uint64_t length,
                        const VxTimeout& timeout) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw VxSystemError("VxSocket::SendFile::stat", errno);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Written so that offset + length cannot wrap around.
  if (offset > size || length > size - offset) {
    VX_IPC_LOG(LogClass::kError, "Error in VxSocket::SendFile(), requested start: " + std::to_string(offset) +
                                     " length: " + std::to_string(length) + " actual_size:" + std::to_string(size));
    return false;
  }
  if (length == 0) return true;  // an empty range sends nothing

  platform::unique_fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(errno));
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset - offset % page;
  const std::size_t map_len = static_cast<std::size_t>(offset - start + length);
  void* map = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd.get(), static_cast<off_t>(start));
  const int map_errno = errno;
  fd.reset();
  if (map == MAP_FAILED)
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(map_errno));
  try {
    Send(boost::asio::const_buffer(static_cast<const char*>(map) + (offset - start), static_cast<std::size_t>(length)),
         timeout);
  } catch (...) {
    ::munmap(map, map_len);
    throw;
  }
  ::munmap(map, map_len);
  return true;
}

}  // namespace ipc
}  // namespace vexil
