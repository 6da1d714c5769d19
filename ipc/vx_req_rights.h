// Rights: a component asks which of its rights are granted; the answer
// carries one truth value per right id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>

#include "ipc/vx_protocol.h"

namespace vexil {
namespace postd {

typedef std::vector<unsigned> VxRightIds;
typedef std::map<unsigned, bool> VxRightValues;

class VxRightsClient : public ipc::VxClientProtocol {
 public:
  // A process id of 0 stands for the calling process; ids go out in the
  // given order, repeats included.
  VxRightsClient(std::int32_t app_id, const std::string& component, const VxRightIds& ids, pid_t pid = 0);
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x200f; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit& response) override;

  // The received value of a right; an id the answer did not carry throws.
  bool HaveRight(unsigned id) const;
  std::int32_t GetResult() const { return m_result; }
  const VxRightValues& GetRights() const { return m_rights; }

 private:
  std::int32_t m_result = 0;
  std::int32_t m_app_id;
  std::string m_component;
  std::int32_t m_pid;
  VxRightValues m_rights;
  VxRightIds m_ids;
};

class VxRightsServer : public ipc::VxServerProtocol {
 public:
  // (connection descriptor, application id, component, pid, peer address, right ids in request order)
  typedef boost::tuple<int, unsigned, const std::string, unsigned, const std::string, const VxRightIds> args_t;
  // (ok, value per right id); the values are sent whether ok or not
  typedef boost::tuple<bool, VxRightValues> result_t;
  typedef boost::function<result_t(const args_t&)> handler_t;

  explicit VxRightsServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x200f; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

}  // namespace postd
}  // namespace vexil
