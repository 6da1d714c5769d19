/*
 * Reads and writes the parts that requests and answers have in common, and bounds what one request
 * may decode into. ReadText and ReadCount take the announced number and charge it before memory is
 * set aside. The charges add up over the life of a budget, so each request needs a fresh one.
 */
#include "ipc/vx_request.h"

#include <algorithm>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"

namespace vexil {
namespace postd {

using base::LogClass;

// The total is raised before the check and never lowered, so a budget that has thrown refuses
// further charges too. An empty text still costs kElementCharge, which also bounds requests made
// of many empty texts.
void VxRequestBudget::Charge(std::uint64_t bytes, const char* field, std::uint32_t announced) {
  m_used += bytes + kElementCharge;
  if (m_used > ipc::VxDdpUnit::kMaxStringLength)
    throw base::VxParameterError(m_owner, field, std::to_string(announced));
}

std::string VxRequestBudget::ReadText(ipc::VxDdpUnit& unit, const char* field) {
  const std::uint32_t n = static_cast<std::uint32_t>(unit.GetInt32());
  Charge(n, field, n);
  std::string out;
  // Bytes already received are taken whole: the text is made once, at its
  // size, rather than grown as it would be while it arrives.
  const ipc::VxIfIPCPtr connection = unit.GetConnection();
  if (n > 0 && connection && connection->BufferedInput() >= n) {
    out.resize(n);
    unit.GetBuffer(&out[0], n);
    return out;
  }
  std::size_t got = 0;
  // A text that is still arriving is lengthened by at most kReadChunk at a time, so a large
  // announced length does not by itself make the string that large.
  while (got < n) {
    const std::size_t chunk = std::min<std::size_t>(n - got, ipc::VxDdpUnit::kReadChunk);
    out.resize(got + chunk);
    unit.GetBuffer(&out[got], chunk);
    got += chunk;
  }
  return out;
}

std::uint32_t VxRequestBudget::ReadCount(ipc::VxDdpUnit& unit, const char* field) {
  const std::uint32_t n = static_cast<std::uint32_t>(unit.GetInt32());
  // Taken as unsigned, -1 reads as 4294967295, which leaves only an upper bound to check.
  if (n > ipc::VxDdpUnit::kMaxVectorCount) throw base::VxParameterError(m_owner, field, std::to_string(n));
  // Charge adds one element of its own, so a list of 3 entries costs 4 element charges.
  Charge(static_cast<std::uint64_t>(n) * kElementCharge, field, n);
  return n;
}

int DescriptorOf(const ipc::VxDdpUnit& unit) {
  const ipc::VxIfIPCPtr connection = unit.GetConnection();
  return connection ? connection->GetHandle() : -1;
}

VxComponentHead ReadComponentHead(ipc::VxDdpUnit& unit, VxRequestBudget& budget) {
  VxComponentHead head;
  head.app_id = static_cast<unsigned>(unit.GetInt32());
  head.component = budget.ReadText(unit, "component");
  head.pid = static_cast<unsigned>(unit.GetInt32());
  return head;
}

void ScanComponentHead(ipc::VxRequestScan& scan) {
  scan.Int32();
  scan.Text("component");
  scan.Int32();
}

// On a wrong type the caller's code stays untouched, since it is read only after the type has
// matched.
void ReadAnswerHeader(ipc::VxDdpUnit& unit, const char* type_text, const char* code_text, std::int32_t& code) {
  const std::int32_t type = unit.GetInt32();
  if (type != kResponseType) throw base::VxException(type_text + std::to_string(type));
  code = unit.GetInt32();
  if (code != kResultOk) throw base::VxException(code_text);
}

void WriteAnswerHeader(ipc::VxDdpUnit& unit, bool ok, const char* header_text) {
  if (!unit.AddInt32(kResponseType) || !unit.AddInt32(ok ? kResultOk : kResultFailed))
    throw base::VxException(header_text);
}

void LogParseError(const std::exception& e) {
  VX_IPC_LOG(LogClass::kError, std::string("in parse client response: ") + e.what());
}

void LogBuildError(const std::exception& e) {
  VX_IPC_LOG(LogClass::kError, std::string("in build response to client: ") + e.what());
}

}  // namespace postd
}  // namespace vexil
