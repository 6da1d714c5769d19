#include "ipc/vx_unix_socket.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "ipc/asio_sync.h"
#include "ipc/vx_log.h"

namespace vexil {
namespace ipc {

using base::ErrnoText;
using base::LogClass;
using base::VxSystemError;

// ---- VxUnixSocketAddress ----

VxUnixSocketAddress::VxUnixSocketAddress(const std::string& text) : VxSocketAddress(text, kIpcDomainUnix) {}

VxUnixSocketAddress::VxUnixSocketAddress(const VxIpcAddress* other) : VxSocketAddress(std::string(), kIpcDomainNone) {
  const VxUnixSocketAddress* u = dynamic_cast<const VxUnixSocketAddress*>(other);
  if (u && u->GetDomain() == kIpcDomainUnix) {
    m_text = u->m_text;
    m_endpoint = u->m_endpoint;
    m_domain = kIpcDomainUnix;
  }
}

bool VxUnixSocketAddress::Parse() {
  std::size_t prefix;
  if (m_text.compare(0, 6, "local:") == 0) {
    prefix = 6;
  } else if (m_text.compare(0, 5, "unix:") == 0) {
    prefix = 5;
  } else {
    VX_IPC_LOG(LogClass::kDebug,
               "UnixSocketAddress::Parse(" + m_text + ") failed - specifiers 'unix:' or 'local:' were not found");
    return false;
  }
  std::string path = m_text.substr(prefix);
  const std::size_t nul = path.find('\0');
  if (nul != std::string::npos) path.resize(nul);
  m_endpoint.set_path(path);  // raises ENAMETOOLONG beyond 103 bytes
  m_domain = kIpcDomainUnix;
  return true;
}

bool VxUnixSocketAddress::RebuildText() {
  m_text = "local:" + m_endpoint.path();
  return true;
}

std::size_t VxUnixSocketAddress::GetNativeSize() const { return m_endpoint.native_size(); }

VxIpcAddress* VxUnixSocketAddress::Clone() const { return new VxUnixSocketAddress(*this); }

bool VxUnixSocketAddress::GetLocalSocketAddress(int fd) {
  // The whole structure is offered: a shorter buffer would leave the
  // reported length pointing past what the kernel wrote.
  socklen_t len = platform::unix_endpoint_t::capacity();
  if (::getsockname(fd, m_endpoint.native(), &len) != 0) {
    const int e = errno;
    VX_IPC_LOG(LogClass::kWarn, "GetLocalSocketAddress: cannot get local name: " + ErrnoText(e));
    return false;
  }
  m_endpoint.set_native_length(len);
  return RebuildText();
}

bool VxUnixSocketAddress::GetRemoteSocketAddress(int fd) {
  socklen_t len = platform::unix_endpoint_t::capacity();
  if (::getpeername(fd, m_endpoint.native(), &len) != 0) {
    const int e = errno;
    if (e == ENOTCONN) {
      m_endpoint.set_native_length(0);
      SetText(std::string());
      return true;
    }
    VX_IPC_LOG(LogClass::kWarn, "GetRemoteSocketAddress: can`t get remote name because socket does not connected");
    return false;
  }
  m_endpoint.set_native_length(len);
  return RebuildText();
}

bool VxUnixSocketAddress::SetNative(const void* bytes, std::size_t length) {
  m_endpoint.assign(bytes, length);
  return RebuildText();
}

const struct sockaddr* VxUnixSocketAddress::GetNative() const { return m_endpoint.native(); }

const char* VxUnixSocketAddress::GetPath() {
  if (m_path.empty()) m_path = m_endpoint.path();
  return m_path.c_str();
}

// ---- VxUnixSocket ----

VxUnixSocket::VxUnixSocket(const io_service_runner_ptr& runner)
    : VxSocket(runner), m_owns_file(false), m_mode(0770) {}

VxUnixSocket::~VxUnixSocket() { Unlink(); }

const char* VxUnixSocket::LocalPath() {
  VxUnixSocketAddress* a = dynamic_cast<VxUnixSocketAddress*>(GetLocalAddress().get());
  return a ? a->GetPath() : nullptr;
}

namespace {

// The socket's folder may be one that other accounts write (the agent's own
// account owns it while root runs the agent): by the time a call by name
// runs, anything may stand at the name. Only a socket is ever removed there:
// at close one of this process's user, at bind a stale one nobody listens on.
bool is_socket_file(const char* path, bool own) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && (!own || st.st_uid == ::geteuid());
}

// Binds fd with the socket file made at exactly mode. The mode is given to
// the socket before bind, which takes it over less the umask; the bind runs
// on a thread with a file-system context of its own, whose umask of 0 leaves
// the rest of the process alone. Where that context cannot be had the
// process's umask narrows the mode: never wider. Nothing is applied through
// the name afterwards: whatever stood at it by then would get the mode.
int bind_with_mode(int fd, const struct sockaddr* address, socklen_t length, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return errno;
  int result = 0;
  try {
    std::thread binder([&] {
      if (::unshare(CLONE_FS) == 0) ::umask(0);
      result = ::bind(fd, address, length) == 0 ? 0 : errno;
    });
    binder.join();
  } catch (const std::system_error&) {
    return EAGAIN;
  }
  return result;
}

}  // namespace

void VxUnixSocket::Unlink() {
  if (!m_owns_file || !GetLocalAddress()) return;
  const char* path = LocalPath();
  if (!path) return;
  m_owns_file = false;
  if (!is_socket_file(path, true)) return;  // gone, or not ours any more
  if (::unlink(path) == 0) return;
  const int e = errno;
  VX_IPC_LOG(LogClass::kError, std::string("unix-socket unlink(") + path + "): " + ErrnoText(e));
}

void VxUnixSocket::Close() {
  Unlink();
  VxSocket::Close();
}

bool VxUnixSocket::Create() {
  OpenHandle(AF_UNIX, 0, "UnixSocket::Create");
  try {
    ApplyOptions();
    VxIpcAddressPtr local = GetLocalAddress();
    if (!IsServerSide() || !local || local->GetDomain() != kIpcDomainUnix) return true;
    const VxSocketAddress& sa = static_cast<const VxSocketAddress&>(*local);
    const socklen_t length = static_cast<socklen_t>(sa.GetNativeSize());
    const int bind_errno = bind_with_mode(GetHandle(), sa.GetNative(), length, m_mode);
    if (bind_errno == 0) {
      m_owns_file = true;
      return true;
    }
    if (IsStalled()) {
      // Only a socket file nobody listens on is taken away, never what
      // else may stand at the name by now.
      const char* path = LocalPath();
      if (path && is_socket_file(path, false) && ::unlink(path) == 0 &&
          bind_with_mode(GetHandle(), sa.GetNative(), length, m_mode) == 0) {
        VX_IPC_LOG(LogClass::kWarn,
                   "UnixSocket::Create a listening " + Describe() + " stalled socket has been removed and binded");
        m_owns_file = true;
        return true;
      }
      throw VxSystemError("UnixSocket::Create", bind_errno);
    }
    VX_IPC_LOG(LogClass::kError, "unix-socket create " + Describe() + " - somebody uses this socket");
    throw VxSystemError("UnixSocket::Create", bind_errno);
  } catch (VxSystemError& e) {
    VX_IPC_LOG(LogClass::kError, "unix-socket create " + Describe() + " failed: " + e.what());
    Close();
    throw;
  }
}

bool VxUnixSocket::IsStalled() {
  boost::shared_ptr<VxUnixSocket> probe(new VxUnixSocket(m_runner));
  probe->SetLocalAddress(VxIpcAddressPtr(new VxUnixSocketAddress(std::string())));
  probe->SetRemoteAddress(VxIpcAddressPtr(new VxUnixSocketAddress(GetLocalAddress().get())));
  try {
    probe->Connect(base::VxTimeout(250, base::VxTimeout::kMilliseconds));
    VX_IPC_LOG(LogClass::kDebug,
               "UnixSocket::IsStalled " + Describe() + " successfully connected so somebody uses this socket");
    return false;
  } catch (base::VxTimedOut& e) {
    VX_IPC_LOG(LogClass::kWarn, "UnixSocket::IsStalled " + Describe() + " cannot connect to this socket (" +
                                    e.what() + ") - probably the socket is used");
    return false;
  } catch (VxSystemError& e) {
    // Only a refused connection (nobody listens) or a missing file proves
    // the file stale; other errors may hide a live or foreign socket.
    if (e.GetErrno() == ECONNREFUSED || e.GetErrno() == ENOENT) {
      VX_IPC_LOG(LogClass::kInfo,
                 "UnixSocket::IsStalled " + Describe() + " stalled socket has been detected (" + e.what() + ")");
      return true;
    }
    VX_IPC_LOG(LogClass::kWarn, "UnixSocket::IsStalled " + Describe() + " cannot connect to this socket (" +
                                    e.what() + ") - probably the socket is used");
    return false;
  } catch (base::VxException& e) {
    VX_IPC_LOG(LogClass::kWarn, "UnixSocket::IsStalled " + Describe() + " cannot connect to this socket (" +
                                    e.what() + ") - probably the socket is used");
    return false;
  }
}

VxIfIPCPtr VxUnixSocket::Clone() const { return CloneAs<VxUnixSocket, VxUnixSocketAddress>(); }

bool VxUnixSocket::GetLocalSocketAddress() { return GetLocalSocketAddressAs<VxUnixSocketAddress>(); }

bool VxUnixSocket::GetRemoteSocketAddress() { return GetRemoteSocketAddressAs<VxUnixSocketAddress>(); }

}  // namespace ipc
}  // namespace vexil
