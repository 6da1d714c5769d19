/*
 * Carries out two exchanges: one in which a component introduces itself, and one that fetches two
 * numbers about the agent. The client half appends its fields in WriteRequest and reads the answer
 * in ParseResponse. The server half reads the fields in BuildResponse, calls its handler and
 * writes the answer. WriteRequest, BuildResponse and ScanRequest of an exchange must keep the same
 * field order. Standard exceptions raised while an answer is parsed or built are logged and then
 * rethrown.
 */
#include "ipc/vx_req_status.h"

#include <unistd.h>

#include "ipc/vx_exception.h"
#include "ipc/vx_request.h"

namespace vexil {
namespace postd {

VxIAmClient::VxIAmClient(std::int32_t app_id, const std::string& name, const std::string& user,
                         const std::string& cmdline, pid_t pid)
    : m_app_id(app_id), m_name(name), m_pid(pid == 0 ? ::getpid() : pid), m_user(user), m_cmdline(cmdline) {}

bool VxIAmClient::WriteRequest(ipc::VxDdpUnit& u) {
  return u.AddInt32(m_app_id) && u.AddString(m_name) && u.AddInt32(m_pid) && u.AddString(m_user) &&
         u.AddString(m_cmdline);
}

// A refusal arrives as an exception, not as false: when the server's handler returned false the
// code is 2, which is stored in m_result before the throw.
bool VxIAmClient::ParseResponse(ipc::VxDdpUnit& u) {
  try {
    ReadAnswerHeader(u, "IAmClient::invalid response type ->", "IAmClient::ParseResponse - invalid response code",
                     m_result);
    return true;
  } catch (const std::exception& e) {
    LogParseError(e);
    throw;
  }
}

bool VxIAmServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit& out) {
  try {
    const ipc::VxIfIPCPtr connection = in.GetConnection();
    const int fd = connection ? connection->GetHandle() : -1;
    // One budget covers all three texts, so a name, a user name and a command line that would each
    // fit alone can still be refused together.
    VxRequestBudget budget("IAmServer");
    const unsigned app_id = static_cast<unsigned>(in.GetInt32());
    const std::string name = budget.ReadText(in, "component name");
    const unsigned pid = static_cast<unsigned>(in.GetInt32());
    const std::string user = budget.ReadText(in, "user name");
    const std::string cmdline = budget.ReadText(in, "command line");
    // The answer is begun only after the handler has returned, so an exception up to here leaves
    // no half-written header in `out`.
    const bool ok = m_handler(args_t(fd, app_id, name, pid, user, cmdline));
    WriteAnswerHeader(out, ok, "IAmServer::BuildResponse - error on header");
    return true;
  } catch (const std::exception& e) {
    LogBuildError(e);
    throw;
  }
}

bool VxAgentStatusClient::ParseResponse(ipc::VxDdpUnit& u) {
  try {
    ReadAnswerHeader(u, "AgentStatusClient::invalid response type ->",
                     "AgentStatusClient::ParseResponse - invalid response code", m_result);
    // Read after the header has been checked, so on a refused or malformed answer both numbers
    // keep their former values.
    m_state = static_cast<std::uint32_t>(u.GetInt32());
    m_code = static_cast<std::uint32_t>(u.GetInt32());
    return true;
  } catch (const std::exception& e) {
    LogParseError(e);
    throw;
  }
}

bool VxAgentStatusServer::BuildResponse(ipc::VxDdpUnit&, ipc::VxDdpUnit& out) {
  try {
    const result_t status = m_handler();
    const char* header = "AgentStatusServer::BuildResponse - error on header";
    // The success code is fixed: a handler that cannot give a status has to throw.
    WriteAnswerHeader(out, true, header);
    if (!out.AddInt32(static_cast<std::int32_t>(status.get<0>())) ||
        !out.AddInt32(static_cast<std::int32_t>(status.get<1>())))
      throw base::VxException(header);
    return true;
  } catch (const std::exception& e) {
    LogBuildError(e);
    throw;
  }
}

// Walks the fields in the order BuildResponse reads them, which lets the session find the end of a
// request before anyone decodes it.
bool VxIAmServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("IAmServer");
  s.Int32();
  s.Text("component name");
  s.Int32();
  s.Text("user name");
  s.Text("command line");
  return true;
}

// The request has no fields, so it is whole as soon as its id has arrived.
bool VxAgentStatusServer::ScanRequest(ipc::VxRequestScan&) { return true; }

}  // namespace postd
}  // namespace vexil
