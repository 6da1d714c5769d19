/*
 * Carries component parameters in both directions: one request fetches them, the other stores
 * them. A client half writes application id, component and pid; the server half reads them in that
 * order, calls its handler and writes the answer. Parameters travel as a count followed by name
 * and value pairs. ScanRequest follows the field order of BuildResponse, so a layout change has to
 * be made in the writer, the reader and the scan together. Errors while parsing or building are
 * logged and thrown on.
 */
#include "ipc/vx_req_config.h"

#include <unistd.h>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "ipc/vx_request.h"

namespace vexil {
namespace postd {

using base::LogClass;

namespace {

// `count` name and value pairs into `params`; a repeated name keeps the
// later value.
void read_pairs(ipc::VxDdpUnit& unit, VxRequestBudget& budget, std::uint32_t count, VxParamMap& params) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // The name is read in a statement of its own: with both reads in one assignment, the value
    // could be taken from the unit first.
    std::string name = budget.ReadText(unit, "name");
    params[name] = budget.ReadText(unit, "value");
  }
}

// Writes the count, then the pairs in name order; on a false return the unit may already hold part
// of them.
bool write_pairs(ipc::VxDdpUnit& unit, const VxParamMap& params) {
  if (!unit.AddInt32(static_cast<std::int32_t>(params.size()))) return false;
  for (const auto& p : params)
    if (!unit.AddString(p.first) || !unit.AddString(p.second)) return false;
  return true;
}

}  // namespace

VxConfigClient::VxConfigClient(std::int32_t app_id, const std::string& component, std::int32_t pid, bool diff)
    : m_app_id(app_id), m_component(component), m_pid(pid), m_diff(diff) {}

bool VxConfigClient::WriteRequest(ipc::VxDdpUnit& u) {
  // 3 asks for the changes only and 1 for the full set; VxConfigServer refuses other types.
  return u.AddInt32(m_diff ? 3 : 1) && u.AddInt32(m_app_id) && u.AddString(m_component) && u.AddInt32(m_pid);
}

bool VxConfigClient::ParseResponse(ipc::VxDdpUnit& u) {
  try {
    ReadAnswerHeader(u, "ConfigClient::invalid response type ->", "ConfigClient::ParseResponse - invalid response code",
                     m_result);
    VxRequestBudget budget("ConfigClient");
    const std::uint32_t count = budget.ReadCount(u, "count");
    // Pairs are added to what m_params already holds, so a second answer read by the same object
    // overwrites equal names and leaves the others.
    read_pairs(u, budget, count, m_params);
    return true;
  } catch (const std::exception& e) {
    LogParseError(e);
    throw;
  }
}

std::string VxConfigClient::GetValue(const std::string& name) const {
  const VxParamMap::const_iterator it = m_params.find(name);
  if (it == m_params.end()) {
    VX_IPC_LOG(LogClass::kError, "ConfigClient::GetValue(" + name + ") - unknown parameter");
    throw base::VxException("ConfigClient::GetValue(" + name + ") error - unknown parameter");
  }
  // An empty value counts as undefined here; GetParameters still shows the entry.
  if (it->second.empty()) {
    VX_IPC_LOG(LogClass::kError, "ConfigClient::GetValue(" + name + ") - undefined value");
    throw base::VxException("ConfigClient::GetValue(" + name + ") error - value doesn't defined");
  }
  return it->second;
}

// The process id is fixed at construction: with a pid of 0, an object made before a fork still
// sends the parent's id.
VxConfigStoreClient::VxConfigStoreClient(std::int32_t app_id, const std::string& component, pid_t pid)
    : m_app_id(app_id), m_component(component), m_pid(pid == 0 ? ::getpid() : pid) {}

VxConfigStoreClient::VxConfigStoreClient(std::int32_t app_id, const std::string& component, pid_t pid,
                                         const VxParamMap& params)
    : m_app_id(app_id), m_component(component), m_pid(pid == 0 ? ::getpid() : pid), m_params(params) {}

bool VxConfigStoreClient::WriteRequest(ipc::VxDdpUnit& u) {
  return u.AddInt32(m_app_id) && u.AddString(m_component) && u.AddInt32(m_pid) && write_pairs(u, m_params);
}

bool VxConfigStoreClient::ParseResponse(ipc::VxDdpUnit& u) {
  try {
    ReadAnswerHeader(u, "ConfigStoreClient::invalid response type ->",
                     "ConfigStoreClient::ParseResponse - invalid response code", m_result);
    return true;
  } catch (const std::exception& e) {
    LogParseError(e);
    throw;
  }
}

bool VxConfigServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit& out) {
  try {
    const std::int32_t type = in.GetInt32();
    // Checked before the other fields are read; ScanRequest stops at the same point.
    if (type != 1 && type != 3) throw base::VxException("ConfigServer::invalid request type ->" + std::to_string(type));
    const int fd = DescriptorOf(in);
    VxRequestBudget budget("ConfigServer");
    const VxComponentHead head = ReadComponentHead(in, budget);
    const result_t result =
        m_handler(args_t(fd, head.app_id, head.component, head.pid, type == 3, in.GetRemoteAddressAsString()));
    WriteAnswerHeader(out, result.get<0>(), "ConfigServer::BuildResponse - error on header");
    const VxParamMap& params = result.get<1>();
    if (!out.AddInt32(static_cast<std::int32_t>(params.size())))
      throw base::VxException("ConfigServer::BuildResponse - error on header");
    // A throw in this loop can leave the response with its header, the count and some of the
    // pairs.
    for (const auto& p : params)
      if (!out.AddString(p.first) || !out.AddString(p.second))
        throw base::VxException("ConfigServer::BuildResponse - error on option '" + p.first + "'");
    return true;
  } catch (const std::exception& e) {
    LogBuildError(e);
    throw;
  }
}

bool VxConfigStoreServer::BuildResponse(ipc::VxDdpUnit& in, ipc::VxDdpUnit& out) {
  try {
    const int fd = DescriptorOf(in);
    VxRequestBudget budget("ConfigStoreServer");
    const VxComponentHead head = ReadComponentHead(in, budget);
    const std::uint32_t count = budget.ReadCount(in, "count");
    // Read straight into the handler's arguments: no copy of the values.
    args_t args(fd, head.app_id, head.component, head.pid, in.GetRemoteAddressAsString(), VxParamMap());
    // Element 5 is the parameter map inside args, filled before the handler sees it.
    read_pairs(in, budget, count, args.get<5>());
    const bool ok = m_handler(args);
    // The answer is the header alone, as VxConfigStoreClient::ParseResponse expects: no count or
    // pairs follow.
    WriteAnswerHeader(out, ok, "ConfigServer::BuildResponse - error on header");
    return true;
  } catch (const std::exception& e) {
    LogBuildError(e);
    throw;
  }
}

bool VxConfigServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("ConfigServer");
  const std::int32_t type = s.Int32();
  if (type != 1 && type != 3) return true;  // refused by BuildResponse after these bytes
  ScanComponentHead(s);
  return true;
}

bool VxConfigStoreServer::ScanRequest(ipc::VxRequestScan& s) {
  s.SetOwner("ConfigStoreServer");
  ScanComponentHead(s);
  // The 8 is 4 for each of the two fields of a pair, name and value.
  const std::uint32_t count = s.Count("count", 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    s.Text("name");
    s.Value("value");
  }
  return true;
}

}  // namespace postd
}  // namespace vexil
