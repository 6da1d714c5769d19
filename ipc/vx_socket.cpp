#include "ipc/vx_socket.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "ipc/asio_sync.h"

#include "ipc/vx_inet_socket.h"
#include "ipc/vx_log.h"
#include "ipc/vx_unix_socket.h"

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
boost::system::error_code connect_dup(boost::asio::posix::stream_descriptor& descriptor, int handle,
                                      const typename Protocol::endpoint& endpoint, const VxTimeout& timeout) {
  const int dup_fd = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  typename Protocol::socket socket(descriptor.get_executor());
  try {
    socket.assign(endpoint.protocol(), dup_fd);
  } catch (...) {
    ::close(dup_fd);
    throw;
  }
  asio_sync::op_connect<Protocol> op(endpoint);
  return asio_sync::run_op(socket, op, timeout.AsDuration());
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

VxSocket::VxSocket(const io_service_runner_ptr& runner) : VxIPC(runner), m_descriptor(runner->io_service) {}

VxSocket::~VxSocket() { VxSocket::Close(); }

std::int32_t VxSocket::GetHandle() const {
  return m_descriptor.is_open() ? const_cast<boost::asio::posix::stream_descriptor&>(m_descriptor).native_handle()
                                : -1;
}

VxSocketAddressPtr VxSocket::GetLocalAsSocketAddress() const {
  return boost::static_pointer_cast<VxSocketAddress>(GetLocalAddress());
}

VxSocketAddressPtr VxSocket::GetRemoteAsSocketAddress() const {
  return boost::static_pointer_cast<VxSocketAddress>(GetRemoteAddress());
}

void VxSocket::AssignHandle(std::int32_t handle) { m_descriptor.assign(handle); }

void VxSocket::OpenHandle(int family, int protocol, const char* place) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) throw VxSystemError(place, errno);
  try {
    AssignHandle(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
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

void VxSocket::SetNonBlocking() { m_descriptor.native_non_blocking(true); }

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

void VxSocket::Close() {
  if (GetHandle() == -1) return;
  boost::system::error_code ignored;
  m_descriptor.close(ignored);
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
    ec = connect_dup<boost::asio::local::stream_protocol>(m_descriptor, GetHandle(), ep, timeout);
  } else if (domain == kIpcDomainInet) {
    boost::asio::ip::tcp::endpoint ep;
    if (!to_endpoint(remote, ep)) throw VxIpcError(this, "Socket::Connect", "cannot get remote address");
    ec = connect_dup<boost::asio::ip::tcp>(m_descriptor, GetHandle(), ep, timeout);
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
  int fd;
  do {
    peer_len = sizeof(peer);
    std::memset(&peer, 0, sizeof(peer));
    fd = ::accept4(GetHandle(), reinterpret_cast<struct sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    VX_IPC_LOG(LogClass::kError, "accept at " + Describe() + " failed: " + ErrnoText(e));
    throw VxSystemError("Socket::Accept", e);
  }

  boost::shared_ptr<VxSocket> conn = boost::dynamic_pointer_cast<VxSocket>(Clone());
  try {
    conn->AssignHandle(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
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

void VxSocket::Send(const boost::asio::const_buffer& buffer, const VxTimeout& timeout) {
  try {
    asio_sync::op_write op(buffer);
    const boost::system::error_code ec = asio_sync::run_op(m_descriptor, op, timeout.AsDuration());
    check_result("VxSocket::Send", ec, timeout);
  } catch (...) {
    SetOpen(false);
    throw;
  }
}

void VxSocket::Receive(const boost::asio::mutable_buffer& buffer, const VxTimeout& timeout) {
  try {
    asio_sync::op_read op(buffer);
    const boost::system::error_code ec = asio_sync::run_op(m_descriptor, op, timeout.AsDuration());
    check_result("VxSocket::Receive", ec, timeout);
  } catch (...) {
    SetOpen(false);
    throw;
  }
}

void VxSocket::WaitReadable(const VxTimeout& timeout) {
  if (GetHandle() == -1) throw VxIpcErrorClosed(this, "Socket::WaitReadable for ", "- closed");
  try {
    asio_sync::op_wait_read op;
    const boost::system::error_code ec = asio_sync::run_op(m_descriptor, op, timeout.AsDuration());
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

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(errno));
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset - offset % page;
  const std::size_t map_len = static_cast<std::size_t>(offset - start + length);
  void* map = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  const int map_errno = errno;
  ::close(fd);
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
