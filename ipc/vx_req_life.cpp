/*
 * Handles one-way requests: the clients write their fields, the servers read them and call a
 * handler, and nothing is written to the response unit. StartApp and StopApp carry texts and a
 * pid, ReloadComp a count and its ids. ScanRequest repeats the field order of BuildResponse.
 */
#include "ipc/vx_req_life.h"

#include <boost/function/function_base.hpp>

#include "ipc/vx_exception.h"
#include "ipc/vx_request.h"

namespace vexil {
namespace postd {

namespace {
// Gives -1 for a unit without a connection; the handler is called all the same and has to expect
// it.
int descriptor_of(const ipc::VxDdpUnit& unit) {
  const ipc::VxIfIPCPtr connection = unit.GetConnection();
  return connection ? connection->GetHandle() : -1;
}
}  // namespace

bool VxStartAppClient::WriteRequest(ipc::VxDdpUnit& u) {
  return u.AddString(m_app) && u.AddInt32(m_pid) && u.AddString(m_user) && u.AddString(m_argv);
}

bool VxStopAppClient::WriteRequest(ipc::VxDdpUnit& u) { return u.AddString(m_app) && u.AddInt32(m_pid); }

bool VxReloadCompClient::WriteRequest(ipc::VxDdpUnit& u) {
  if (!u.AddInt32(static_cast<std::int32_t>(m_ids.size()))) return false;
  for (int id : m_ids)
    if (!u.AddInt32(id)) return false;
  return true;
}

bool VxStartAppServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit&) {
  VxRequestBudget budget("StartAppServer");
  // The fields go into locals first: the order in which call arguments are evaluated is not fixed,
  // and the reads must follow the wire order.
  const std::string app = budget.ReadText(in, "application");
  const std::int32_t pid = in.GetInt32();
  const std::string user = budget.ReadText(in, "user");
  const std::string argv = budget.ReadText(in, "argv");
  m_handler(args_t(in.GetRemoteAddressAsString(), app, pid, user, argv, descriptor_of(in)));
  return true;
}

bool VxStopAppServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit&) {
  VxRequestBudget budget("StopAppServer");
  const std::string app = budget.ReadText(in, "application");
  const std::int32_t pid = in.GetInt32();
  m_handler(args_t(in.GetRemoteAddressAsString(), app, pid, descriptor_of(in)));
  return true;
}

bool VxReloadCompServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit&) {
  const std::int32_t count = in.GetInt32();
  // Tested above zero first, so the cast cannot turn -1 into 4294967295; a negative count skips
  // the loop and yields an empty list.
  if (count > 0 && static_cast<std::uint32_t>(count) > ipc::VxDdpUnit::kMaxVectorCount)
    throw base::VxParameterError("ReloadCompServer", "count", std::to_string(count));
  std::list<int> ids;
  for (std::int32_t i = 0; i < count; ++i) ids.push_back(in.GetInt32());
  // Covers both a null pointer and an empty function object.
  if (!m_handler || !*m_handler) throw boost::bad_function_call();
  // The handler's result becomes the return value, while the StartApp and StopApp servers return
  // true once their handler is done.
  return (*m_handler)(ids);
}

bool VxStartAppServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("StartAppServer");
  s.Text("application");
  s.Int32();
  s.Text("user");
  s.Text("argv");
  return true;
}

bool VxStopAppServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("StopAppServer");
  s.Text("application");
  s.Int32();
  return true;
}

bool VxReloadCompServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("ReloadCompServer");
  // The count is signed here: none or less reads as an empty list.
  const std::int32_t count = s.Int32();
  // BuildResponse throws on such a count without reading an id, so the scan ends here too.
  if (count > 0 && static_cast<std::uint32_t>(count) > ipc::VxDdpUnit::kMaxVectorCount) return true;
  for (std::int32_t i = 0; i < count; ++i) s.Int32();
  return true;
}

}  // namespace postd
}  // namespace vexil
