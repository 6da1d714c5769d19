/*
 * Turns address specs into address objects, and those into unconnected connections. The CreateIpc
 * overloads that take specs or references first obtain address pointers and end in the pointer
 * overload, which checks the pair and picks the socket class by domain. The connections share the
 * runner held by the single factory that Instance builds on first use. A refused pair comes back
 * as a null pointer with an error logged.
 */
#include "ipc/vx_factory.h"

#include <memory>
#include <mutex>

#include "ipc/vx_inet_socket.h"
#include "ipc/asio_sync.h"
#include "ipc/vx_log.h"
#include "ipc/vx_unix_socket.h"

namespace vexil {
namespace ipc {

using base::LogClass;

namespace {

// Concurrent first callers of Instance wait on this flag until one of them has finished Make.
std::once_flag g_factory_once;

}  // namespace

void VxIpcFactory::Make() {
  // The private constructor rules out std::make_unique. The unique_ptr frees the factory if
  // creating the runner throws, and the instance pointer is set only once the runner is in place.
  std::unique_ptr<VxIpcFactory> factory(new VxIpcFactory);
  io_service_runner_t* runner = io_service_runner_t::create();
  // shared_ptr's constructor calls the deleter itself when it cannot allocate.
  factory->m_runner = io_service_runner_ptr(runner, &io_service_runner_t::destroy);
  VxSingleton<VxIpcFactory>::m_instance = factory.release();
}

VxIpcFactory& VxIpcFactory::Instance() {
  // A failed first call leaves the flag unset, so the next call tries again.
  std::call_once(g_factory_once, &VxIpcFactory::Make);
  return *VxSingleton<VxIpcFactory>::m_instance;
}

// Null stands both for no address and for a spec that neither class parses, so callers cannot tell
// the two apart.
VxIpcAddressPtr VxIpcFactory::CreateAddress(const std::string& spec) const {
  if (spec.empty() || spec == "*") return VxIpcAddressPtr();
  VX_IPC_LOG(LogClass::kDebug, "CreateAddress: creating ipc address by spec=" + spec + " ...");
  {
    VxIpcAddressPtr a(new VxUnixSocketAddress(spec));
    if (a->Parse()) return a;
  }
  VX_IPC_LOG(LogClass::kDebug, "CreateAddress:   this is not an unix address");
  {
    VxIpcAddressPtr a(new VxInetSocketAddress(spec));
    if (a->Parse()) return a;
  }
  VX_IPC_LOG(LogClass::kDebug, "CreateAddress: this is not an inet address");
  return VxIpcAddressPtr();
}

VxIPCPtr VxIpcFactory::CreateIpc(const std::string& local_spec, const std::string& remote_spec) const {
  VX_IPC_LOG(LogClass::kDebug,
             "IPC factory: creating ipc by spec { local=" + local_spec + ", remote=" + remote_spec + " }");
  VxIpcAddressPtr remote = CreateAddress(remote_spec);
  VxIpcAddressPtr local = CreateAddress(local_spec);
  return CreateIpc(local, remote);
}

VxIPCPtr VxIpcFactory::CreateIpc(const VxIpcAddress& local, const VxIpcAddress& remote) const {
  VX_IPC_LOG(LogClass::kDebug,
             "IPC factory: creating ipc by addr { local=" + local.ToString() + ", remote=" + remote.ToString() + " }");
  // Cloned so that the connection gets address objects separate from the caller's.
  return CreateIpc(VxIpcAddressPtr(local.Clone()), VxIpcAddressPtr(remote.Clone()));
}

VxIPCPtr VxIpcFactory::CreateIpc(VxIpcAddressPtr local, VxIpcAddressPtr remote) const {
  try {
    int domain;
    if (!local && !remote) throw base::VxParameterError("local and remote addresses", "not defined");
    if (local && remote && local->GetDomain() != remote->GetDomain())
      throw base::VxException("local and remote address have different protocols families");
    domain = remote ? remote->GetDomain() : local->GetDomain();

    VxIPCPtr conn;
    if (domain == kIpcDomainUnix) {
      conn.reset(new VxUnixSocket(m_runner));
      // The missing side gets an empty address of the same domain, so both setters below receive
      // an object.
      if (!local) local.reset(new VxUnixSocketAddress(std::string()));
      if (!remote) remote.reset(new VxUnixSocketAddress(std::string()));
    } else if (domain == kIpcDomainInet) {
      conn.reset(new VxInetSocket(m_runner));
      if (!local) local.reset(new VxInetSocketAddress(std::string()));
      if (!remote) remote.reset(new VxInetSocketAddress(std::string()));
    } else {
      throw base::VxException("Unknown address domain");
    }
    conn->SetLocalAddress(local);
    conn->SetRemoteAddress(remote);
    return conn;
  } catch (base::VxException& e) {
    // VxException and its subclasses end here as a null result, which callers must check; others,
    // such as std::bad_alloc, propagate.
    VX_IPC_LOG(LogClass::kError, std::string("IPC factory: ") + e.what());
    return VxIPCPtr();
  }
}

}  // namespace ipc
}  // namespace vexil
