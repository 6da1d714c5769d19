// Request classes run by sessions: a client half writes a request and reads
// the answer, a server half reads a request and writes the answer.
#pragma once

#include <cstdint>

#include "ipc/vx_frame.h"
#include "ipc/vx_pdu.h"

namespace vexil {
namespace ipc {

class VxProtocol {
 public:
  virtual ~VxProtocol() {}
  // A new data unit with no connection and no deadline; the caller owns it.
  virtual VxDdpUnit* CreateUnit() = 0;
  virtual bool IsComplete() = 0;
  virtual std::int32_t GetId() = 0;
};

class VxClientProtocol : public VxProtocol {
 public:
  virtual bool WriteRequest(VxDdpUnit& request) = 0;
  virtual bool ParseResponse(VxDdpUnit& response) = 0;
};

class VxServerProtocol : public VxProtocol {
 public:
  virtual bool BuildResponse(VxDdpUnit& request, VxDdpUnit& response) = 0;
  // Walks the request's fields (after its command id) in the order
  // BuildResponse reads them, without keeping anything; false for a request
  // whose layout is not known, which is then served as its bytes come.
  virtual bool ScanRequest(VxRequestScan&) { return false; }
};

}  // namespace ipc
}  // namespace vexil
