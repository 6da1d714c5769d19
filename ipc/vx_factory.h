// Makes addresses and unconnected connections from address specs:
// "local:PATH", "unix:PATH", "inet:PORT@HOST"; "" and "*" mean no address.
#pragma once

#include <string>

#include "ipc/vx_ipc.h"

namespace vexil {
namespace ipc {

template <class T>
struct VxSingleton {
  static T* m_instance;
};
template <class T>
T* VxSingleton<T>::m_instance = nullptr;

class VxIpcFactory {
 public:
  // Created on first use together with the library's runner thread.
  static VxIpcFactory& Instance();

  VxIpcAddressPtr CreateAddress(const std::string& spec) const;
  VxIPCPtr CreateIpc(const std::string& local_spec, const std::string& remote_spec) const;
  VxIPCPtr CreateIpc(const VxIpcAddress& local, const VxIpcAddress& remote) const;
  VxIPCPtr CreateIpc(VxIpcAddressPtr local, VxIpcAddressPtr remote) const;

  const io_service_runner_ptr& GetRunner() const { return m_runner; }

 private:
  VxIpcFactory() = default;
  static void Make();
  io_service_runner_ptr m_runner;
};

}  // namespace ipc
}  // namespace vexil
