/*
 * Lets a component hand over a path together with its application id, name and process id. The
 * server reads these into one argument tuple, adds what it knows of the connection, and answers
 * with the handler's verdict. Both halves and the scan must agree on the field order.
 */
#include "ipc/vx_req_subscribe.h"

#include <unistd.h>

#include "ipc/vx_request.h"

namespace vexil {
namespace postd {

VxSubscribeClient::VxSubscribeClient(std::int32_t app_id, const std::string& component, const std::string& path,
                                     pid_t pid)
    : m_app_id(app_id), m_component(component), m_path(path), m_pid(pid == 0 ? ::getpid() : pid) {}

// The first three fields are the head that ReadComponentHead and ScanComponentHead expect, so the
// path has to stay last.
bool VxSubscribeClient::WriteRequest(ipc::VxDdpUnit& u) {
  return u.AddInt32(m_app_id) && u.AddString(m_component) && u.AddInt32(m_pid) && u.AddString(m_path);
}

bool VxSubscribeClient::ParseResponse(ipc::VxDdpUnit& u) {
  try {
    ReadAnswerHeader(u, "SubscribeClient::invalid response type ->",
                     "SubscribeClient::ParseResponse - invalid response code", m_result);
    return true;
  } catch (const std::exception& e) {
    LogParseError(e);
    throw;
  }
}

bool VxSubscribeServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit& out) {
  try {
    const int fd = DescriptorOf(in);
    // Shared by the component name and the path, whose sizes are added up.
    VxRequestBudget budget("SubscribeServer");
    const VxComponentHead head = ReadComponentHead(in, budget);
    const std::string path = budget.ReadText(in, "path");
    // The descriptor and the peer address come from the unit, not from anything the component
    // wrote in its request.
    const bool ok = m_handler(args_t(fd, head.app_id, head.component, head.pid, in.GetRemoteAddressAsString(), path));
    WriteAnswerHeader(out, ok, "SubscribeServer::BuildResponse - error on header");
    return true;
  } catch (const std::exception& e) {
    LogBuildError(e);
    throw;
  }
}

bool VxSubscribeServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("SubscribeServer");
  ScanComponentHead(s);
  s.Text("path");
  return true;
}

}  // namespace postd
}  // namespace vexil
