/*
 * Turns "inet:" specs into TCP endpoints and opens the sockets that use them. Parse splits the
 * text and resolves the port, then the host, into one endpoint, whose native form later goes to
 * bind. In the other direction, the names the system reports for a descriptor pass through
 * SetNative, which fills the endpoint and rewrites the text from it. Create picks the address
 * family from that endpoint, so an address must be parsed before its socket is created.
 */
#include "ipc/vx_inet_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <locale>
#include <stdexcept>

#include "ipc/asio_sync.h"
#include "ipc/vx_log.h"

namespace vexil {
namespace ipc {

using base::ErrnoText;
using base::LogClass;
using base::VxSystemError;
using boost::asio::ip::tcp;

// ---- VxInetSocketAddress ----

VxInetSocketAddress::VxInetSocketAddress(const std::string& text)
    : VxSocketAddress(text, kIpcDomainInet), m_endpoint(tcp::v4(), 0) {}

bool VxInetSocketAddress::Parse() {
  if (m_text.compare(0, 5, "inet:") != 0) {
    VX_IPC_LOG(LogClass::kDebug, "InetSocketAddress::Parse(" + m_text + ") failed - specifier 'inet:' was not found");
    // Each failed step resets the domain to none, which makes Create ignore this address: it
    // neither takes its family nor binds to it.
    m_domain = kIpcDomainNone;
    return false;
  }
  const std::size_t at = m_text.find('@', 5);
  if (at == std::string::npos) {
    VX_IPC_LOG(LogClass::kError, "inet parser (" + m_text + ") failed - separator '@' was not found");
    m_domain = kIpcDomainNone;
    return false;
  }
  // For "inet:8080@localhost" the separator is at 9, so the port is the 4 characters from 5,
  // "8080", and the host is "localhost".
  const std::string port = m_text.substr(5, at - 5);
  const std::string host = m_text.substr(at + 1);
  if (!SetPort(port)) {
    VX_IPC_LOG(LogClass::kError, "inet parser (" + m_text + ") failed - cannot get port from " + port);
    m_domain = kIpcDomainNone;
    return false;
  }
  if (!SetHost(host, true)) {
    VX_IPC_LOG(LogClass::kError, "inet parser (" + m_text + ") failed - cannot get host from " + host);
    m_domain = kIpcDomainNone;
    return false;
  }
  m_domain = kIpcDomainInet;
  return true;
}

std::string VxInetSocketAddress::EndpointText() const {
  const boost::asio::ip::address a = m_endpoint.address();
  // An IPv6 address contains colons itself; the brackets keep the port apart, as in "[::1]:8080".
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(m_endpoint.port());
}

// Writes the numeric host:port form, not the port@host form that Parse reads.
bool VxInetSocketAddress::RebuildText() {
  m_text = "inet:" + EndpointText();
  return true;
}

std::size_t VxInetSocketAddress::GetNativeSize() const {
  return m_endpoint.protocol().family() == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

VxIpcAddress* VxInetSocketAddress::Clone() const { return new VxInetSocketAddress(*this); }

// Goes through the resolver, so a service name works as well as a number. The host is left empty
// because only the port of the first result is used; the endpoint keeps its address.
bool VxInetSocketAddress::SetPort(const std::string& port) {
  boost::asio::io_service io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  tcp::resolver::results_type results =
      resolver.resolve(std::string(), port, tcp::resolver::passive | tcp::resolver::address_configured, ec);
  if (!ec && results.empty()) ec = boost::asio::error::host_not_found;
  if (ec) {
    VX_IPC_LOG(LogClass::kError, "can`t resolve port number " + port + ": " + ec.message());
    return false;
  }
  m_endpoint.port(results.begin()->endpoint().port());
  return true;
}

bool VxInetSocketAddress::SetHost(const std::string& host, bool resolve) {
  const std::locale loc;
  // White space raises std::invalid_argument instead of returning false, and the exception passes
  // through Parse too. m_host is then still the previous host.
  for (char c : host)
    if (std::isspace(c, loc)) throw std::invalid_argument("wrong host name '" + host + "'");
  m_host = host;
  return Resolve(resolve);
}

bool VxInetSocketAddress::Resolve(bool resolve) {
  if (!resolve) {
    // Numeric hosts only: no resolver involved.
    boost::system::error_code ec;
    const boost::asio::ip::address a = boost::asio::ip::make_address(m_host, ec);
    if (ec) return false;
    // The endpoint is replaced whole to change its address, so the port set earlier has to be
    // carried over.
    m_endpoint = tcp::endpoint(a, m_endpoint.port());
    return true;
  }
  boost::asio::io_service io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // The service "0" only fills the argument: the first result gives the address, and the port
  // comes from the current endpoint. This lookup can block on the network.
  tcp::resolver::results_type results = resolver.resolve(m_host, "0", tcp::resolver::address_configured, ec);
  if (!ec && results.empty()) ec = boost::asio::error::host_not_found;
  if (ec) {
    VX_IPC_LOG(LogClass::kError, "resolve (" + m_host + ") failed: " + ec.message());
    return false;
  }
  m_endpoint = tcp::endpoint(results.begin()->endpoint().address(), m_endpoint.port());
  VX_IPC_LOG(LogClass::kDebug, "InetSocket::Resolve(" + m_host + ") done to " + EndpointText());
  return true;
}

bool VxInetSocketAddress::GetLocalSocketAddress(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    // Saved first, since building the log text may change errno.
    const int e = errno;
    VX_IPC_LOG(LogClass::kWarn, "GetLocalSocketAddress: cannot get local name: " + ErrnoText(e));
    return false;
  }
  return SetNative(&ss, len);
}

bool VxInetSocketAddress::GetRemoteSocketAddress(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    const int e = errno;
    if (e == ENOTCONN) {
      // A socket without a peer is no failure: the address text becomes empty and the call
      // succeeds.
      SetText(std::string());
      return true;
    }
    VX_IPC_LOG(LogClass::kWarn, "GetRemoteSocketAddress: can`t get remote name because socket does not connected");
    return false;
  }
  return SetNative(&ss, len);
}

bool VxInetSocketAddress::SetNative(const void* bytes, std::size_t length) {
  // Only whole IPv4 or IPv6 addresses fit the endpoint.
  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof(ss));
  // The copy gives aligned storage to read the family from, and the minimum keeps a long input
  // from overrunning it.
  std::memcpy(&ss, bytes, std::min(length, sizeof(ss)));
  const std::size_t need = ss.ss_family == AF_INET    ? sizeof(struct sockaddr_in)
                           : ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                      : 0;
  // Another family, or a length too small for the family's structure, is raised as EINVAL before
  // the endpoint is touched.
  if (need == 0 || length < need || length > m_endpoint.capacity())
    throw boost::system::system_error(boost::system::error_code(EINVAL, boost::system::system_category()));
  std::memcpy(m_endpoint.data(), &ss, need);
  // The endpoint's size must match the family just copied in, IPv4 or IPv6.
  m_endpoint.resize(need);
  return RebuildText();
}

const struct sockaddr* VxInetSocketAddress::GetNative() const { return m_endpoint.data(); }

// ---- VxInetSocket ----

VxInetSocket::VxInetSocket(const io_service_runner_ptr& runner) : VxSocket(runner) {}

VxInetSocket::~VxInetSocket() {}

bool VxInetSocket::Create() {
  // The socket takes the family of the endpoint it will be used with: the
  // peer's for a client, its own bound address for a server.
  int family = AF_INET;
  VxIpcAddressPtr which = IsServerSide() ? GetLocalAddress() : GetRemoteAddress();
  if (const VxInetSocketAddress* a = dynamic_cast<const VxInetSocketAddress*>(which.get()))
    if (a->GetDomain() == kIpcDomainInet) family = a->GetEndpoint().protocol().family();
  OpenHandle(family, IPPROTO_TCP, "InetSocket::Create");
  try {
    ApplyOptions();
    VxIpcAddressPtr local = GetLocalAddress();
    const int one = 1;
    // Has to precede bind to have effect: it lets a restarted server take its port while old
    // connections linger in TIME_WAIT.
    if (::setsockopt(GetHandle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
      throw VxSystemError("InetSocket::SetOption(REUSEADDR)", errno);
    // A client is not bound here, so the system chooses its local port when it connects.
    if (IsServerSide() && local && local->GetDomain() == kIpcDomainInet) {
      const VxSocketAddress& sa = static_cast<const VxSocketAddress&>(*local);
      if (::bind(GetHandle(), sa.GetNative(), static_cast<socklen_t>(sa.GetNativeSize())) != 0)
        throw VxSystemError("InetSocket::Bind", errno);
    }
    return true;
  } catch (VxSystemError& e) {
    // Logged before Close because the description includes the handle. The caller gets the error
    // with the socket already closed.
    VX_IPC_LOG(LogClass::kError, "inet create " + Describe() + " failed: " + e.what());
    Close();
    throw;
  }
}

VxIfIPCPtr VxInetSocket::Clone() const { return CloneAs<VxInetSocket, VxInetSocketAddress>(); }

// The handle already exists here, so only the option is set; a failure is thrown without closing
// the socket, unlike in Create.
void VxInetSocket::PrepareAccepted(const VxSocket&) {
  const int one = 1;
  if (::setsockopt(GetHandle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    throw VxSystemError("InetSocket::SetOption(REUSEADDR)", errno);
}

bool VxInetSocket::GetLocalSocketAddress() { return GetLocalSocketAddressAs<VxInetSocketAddress>(); }

bool VxInetSocket::GetRemoteSocketAddress() { return GetRemoteSocketAddressAs<VxInetSocketAddress>(); }

}  // namespace ipc
}  // namespace vexil
