// Subscribe: a component names the local socket on which it wants to hear
// about changes of its configuration and rights.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>

#include "ipc/vx_protocol.h"

namespace vexil {
namespace postd {

class VxSubscribeClient : public ipc::VxClientProtocol {
 public:
  // A process id of 0 stands for the calling process.
  VxSubscribeClient(std::int32_t app_id, const std::string& component, const std::string& path, pid_t pid = 0);
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2010; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit& response) override;
  std::int32_t GetResult() const { return m_result; }

 private:
  std::int32_t m_app_id;
  std::string m_component;
  std::string m_path;
  std::int32_t m_pid;
  std::int32_t m_result = 0;
};

class VxSubscribeServer : public ipc::VxServerProtocol {
 public:
  // (connection descriptor, application id, component, pid, peer address, socket path)
  typedef boost::tuple<int, unsigned, const std::string, unsigned, const std::string, const std::string> args_t;
  typedef boost::function<bool(const args_t&)> handler_t;

  explicit VxSubscribeServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2010; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

}  // namespace postd
}  // namespace vexil
