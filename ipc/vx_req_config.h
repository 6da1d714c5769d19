// Configuration requests: a component fetches its parameters with Config
// and hands changed ones back with ConfigStore.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>

#include "ipc/vx_protocol.h"

namespace vexil {
namespace postd {

// Parameter name to value, compared byte by byte.
typedef std::map<std::string, std::string> VxParamMap;

class VxConfigClient : public ipc::VxClientProtocol {
 public:
  // `diff` asks only for what changed since the last answer to this component.
  VxConfigClient(std::int32_t app_id, const std::string& component, std::int32_t pid, bool diff);
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2003; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit& response) override;

  // The value of a received parameter; unknown names and empty values throw.
  std::string GetValue(const std::string& name) const;
  std::int32_t GetResult() const { return m_result; }
  const VxParamMap& GetParameters() const { return m_params; }

 private:
  std::int32_t m_app_id;
  std::string m_component;
  std::int32_t m_pid;
  bool m_diff;
  std::int32_t m_result = 0;
  VxParamMap m_params;
};

class VxConfigStoreClient : public ipc::VxClientProtocol {
 public:
  // A process id of 0 stands for the calling process.
  VxConfigStoreClient(std::int32_t app_id, const std::string& component, pid_t pid);
  VxConfigStoreClient(std::int32_t app_id, const std::string& component, pid_t pid, const VxParamMap& params);
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x200e; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit& response) override;
  std::int32_t GetResult() const { return m_result; }

 private:
  std::int32_t m_app_id;
  std::string m_component;
  std::int32_t m_pid;
  VxParamMap m_params;
  std::int32_t m_result = 0;
};

class VxConfigServer : public ipc::VxServerProtocol {
 public:
  // (connection descriptor, application id, component, pid, diff, peer address)
  typedef boost::tuple<int, unsigned, const std::string, unsigned, bool, const std::string> args_t;
  // (ok, parameters); the parameters are sent whether ok or not
  typedef boost::tuple<bool, VxParamMap> result_t;
  typedef boost::function<result_t(const args_t&)> handler_t;

  explicit VxConfigServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2003; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

class VxConfigStoreServer : public ipc::VxServerProtocol {
 public:
  // (connection descriptor, application id, component, pid, peer address, parameters)
  // The parameters are the handler's to take: a value may be as large as a
  // request, and a copy of it would hold that much again.
  typedef boost::tuple<int, unsigned, const std::string, unsigned, const std::string, VxParamMap> args_t;
  typedef boost::function<bool(args_t&)> handler_t;

  explicit VxConfigStoreServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x200e; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

}  // namespace postd
}  // namespace vexil
