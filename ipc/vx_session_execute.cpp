// Running one request on a session. Placeholder bodies until request
// execution lands: every call fails plainly instead of doing half the work.
#include "ipc/vx_exception.h"
#include "ipc/vx_session.h"

namespace vexil {
namespace ipc {

namespace {
[[noreturn]] void not_available() { throw base::VxException("Session::Execute - request execution is not available"); }
}  // namespace

bool VxSession::Execute(VxProtocol*, const base::VxDeadline&) { not_available(); }
bool VxSession::Execute(VxProtocol*, std::int32_t) { not_available(); }
bool VxClientSession::_Execute(VxProtocol*, const VxIfIPCPtr&, const base::VxDeadline&) { not_available(); }
void VxClientSession::process(VxProtocol*) { not_available(); }
const base::VxTimeout& VxClientSession::GetExecuteTimeout() { return base::kTimeoutInfinite; }
void VxClientSession::OnTimedOut(const base::VxTimedOut& error) { throw error; }
bool VxServerSession::_Execute(VxProtocol*, const VxIfIPCPtr&, const base::VxDeadline&) { not_available(); }
void VxServerSession::process(VxProtocol*) { not_available(); }
void VxServerSession::OnTimedOut(const base::VxTimedOut& error) { throw error; }

}  // namespace ipc
}  // namespace vexil
