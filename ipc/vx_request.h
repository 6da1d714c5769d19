// Shared pieces of the request classes: the answering frame both halves
// speak, and the reading of peer-announced texts and counts within bounds.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/vx_pdu.h"
#include "ipc/vx_protocol.h"

namespace vexil {
namespace postd {

// Response type of every answering frame and its two result codes.
const std::int32_t kResponseType = 2;
const std::int32_t kResultOk = 1;
const std::int32_t kResultFailed = 2;

// The decoded size of one request or answer as a peer announces it. Any
// local user can reach the agent's socket, so texts and lists are charged
// before anything is read for them, and one request may not decode into
// more than one unit's string limit.
class VxRequestBudget {
 public:
  // What one element costs besides its text bytes.
  static constexpr std::uint64_t kElementCharge = ipc::VxRequestScan::kElementCharge;
  // Entries reserved up front at most; the rest grows as it arrives.
  static constexpr std::uint32_t kMaxReserve = 1024;

  explicit VxRequestBudget(const char* owner) : m_owner(owner) {}

  // A text: its count, charged, then its bytes.
  std::string ReadText(ipc::VxDdpUnit& unit, const char* field);
  // A list count taken as unsigned, bounded and charged per element.
  std::uint32_t ReadCount(ipc::VxDdpUnit& unit, const char* field);
  // How many entries a list of `count` may reserve before it is read.
  static std::uint32_t Reserve(std::uint32_t count) { return count < kMaxReserve ? count : kMaxReserve; }

 private:
  void Charge(std::uint64_t bytes, const char* field, std::uint32_t announced);

  const char* m_owner;
  std::uint64_t m_used = 0;
};

// The descriptor of the connection a request came on, -1 without one.
int DescriptorOf(const ipc::VxDdpUnit& unit);

// What a component's request starts with: its application, its component
// name (charged to the budget) and its process id, in that order.
struct VxComponentHead {
  unsigned app_id;
  std::string component;
  unsigned pid;
};
VxComponentHead ReadComponentHead(ipc::VxDdpUnit& unit, VxRequestBudget& budget);
// The same head walked over the bytes received so far.
void ScanComponentHead(ipc::VxRequestScan& scan);

// Reads type and code of an answering frame, storing the code before it is
// checked; throws the client's texts.
void ReadAnswerHeader(ipc::VxDdpUnit& unit, const char* type_text, const char* code_text, std::int32_t& code);
// Appends type and code; throws the server's header text when it cannot.
void WriteAnswerHeader(ipc::VxDdpUnit& unit, bool ok, const char* header_text);
// Logs an error of a client's ParseResponse or a server's BuildResponse.
void LogParseError(const std::exception& e);
void LogBuildError(const std::exception& e);

}  // namespace postd
}  // namespace vexil
