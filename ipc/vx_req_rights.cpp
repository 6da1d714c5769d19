/*
 * Asks which rights a component has and brings back a truth value per id. The client sends the
 * component's identity and a list of ids; the server passes them to its handler and returns the
 * resulting map, which the client keeps for HaveRight. ParseResponse therefore has to run before
 * HaveRight can find an id. The field order must stay equal in the writer, the reader and
 * ScanRequest.
 */
#include "ipc/vx_req_rights.h"

#include <unistd.h>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "ipc/vx_request.h"

namespace vexil {
namespace postd {

using base::LogClass;

VxRightsClient::VxRightsClient(std::int32_t app_id, const std::string& component, const VxRightIds& ids, pid_t pid)
    : m_app_id(app_id), m_component(component), m_pid(pid == 0 ? ::getpid() : pid), m_ids(ids) {}

bool VxRightsClient::WriteRequest(ipc::VxDdpUnit& u) {
  if (!u.AddInt32(m_app_id) || !u.AddString(m_component) || !u.AddInt32(m_pid) ||
      !u.AddInt32(static_cast<std::int32_t>(m_ids.size())))
    return false;
  // Ids cross as signed 32-bit values and are cast back on the far side: 4294967295 travels as -1
  // and arrives unchanged.
  for (unsigned id : m_ids)
    if (!u.AddInt32(static_cast<std::int32_t>(id))) return false;
  return true;
}

bool VxRightsClient::ParseResponse(ipc::VxDdpUnit& u) {
  try {
    ReadAnswerHeader(u, "RightsClient::invalid response type ->", "RightsClient::ParseResponse - invalid response code",
                     m_result);
    VxRequestBudget budget("RightsClient");
    const std::uint32_t count = budget.ReadCount(u, "count");
    for (std::uint32_t i = 0; i < count; ++i) {
      // Read in its own statement before the value, which keeps the two reads in wire order. An id
      // that comes twice keeps the later value.
      const unsigned id = static_cast<unsigned>(u.GetInt32());
      m_rights[id] = u.GetBool();
    }
    return true;
  } catch (const std::exception& e) {
    LogParseError(e);
    throw;
  }
}

bool VxRightsClient::HaveRight(unsigned id) const {
  // Uses find and not operator[], so an unanswered id raises an error and is not taken for a
  // denied right.
  const VxRightValues::const_iterator it = m_rights.find(id);
  if (it == m_rights.end()) {
    const std::string text = "RightsClient::HaveRight(" + std::to_string(id) + ") - unknown right id";
    VX_IPC_LOG(LogClass::kError, text);
    throw base::VxException(text);
  }
  return it->second;
}

bool VxRightsServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit& out) {
  try {
    const int fd = DescriptorOf(in);
    VxRequestBudget budget("RightsServer");
    const VxComponentHead head = ReadComponentHead(in, budget);
    const std::uint32_t count = budget.ReadCount(in, "count");
    VxRightIds ids;
    // Only capacity is prepared here; the size grows with the ids really read.
    ids.reserve(VxRequestBudget::Reserve(count));
    for (std::uint32_t i = 0; i < count; ++i) ids.push_back(static_cast<unsigned>(in.GetInt32()));
    const result_t result =
        m_handler(args_t(fd, head.app_id, head.component, head.pid, in.GetRemoteAddressAsString(), ids));
    const VxRightValues& rights = result.get<1>();
    const char* header = "RightsServer::BuildResponse - error on header";
    WriteAnswerHeader(out, result.get<0>(), header);
    if (!out.AddInt32(static_cast<std::int32_t>(rights.size()))) throw base::VxException(header);
    // The map sends ids in ascending order and once each: a request for 7, 3, 7 whose handler
    // fills in both gives 3, then 7, under a count of 2.
    for (const auto& r : rights)
      if (!out.AddInt32(static_cast<std::int32_t>(r.first)) || !out.AddBool(r.second ? 1 : 0))
        throw base::VxException("RightsServer::BuildResponse - error on option '" + std::to_string(r.first) + "'");
    return true;
  } catch (const std::exception& e) {
    LogBuildError(e);
    throw;
  }
}

bool VxRightsServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("RightsServer");
  ScanComponentHead(s);
  // An entry is a single id, hence 4.
  const std::uint32_t count = s.Count("count", 4);
  for (std::uint32_t i = 0; i < count; ++i) s.Int32();
  return true;
}

}  // namespace postd
}  // namespace vexil
