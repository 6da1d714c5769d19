// Framing of requests as a local peer may send them: the server session
// tells from the bytes received so far whether a request is whole, begun or
// past a bound, and its reader must agree. The first byte picks the bounds
// (the data unit's own, or small ones); the rest is the request, its command
// id first. What is framed whole is read to exactly its last byte, what is
// framed short runs past the bytes given, and what is refused fails at the
// field refused with the same error.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "fuzz/fuzz_target.h"
#include "fuzz/ipc_fuzz_conn.h"
#include "ipc/vx_exception.h"
#include "ipc/vx_pdu.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_config.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_req_rights.h"
#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_req_subscribe.h"
#include "ipc/vx_session.h"

using namespace vexil::ipc;
using namespace vexil::postd;

namespace {

bool ipc_frame_fuzz_reload(const std::list<int>&) { return true; }

// A server session serving every request the agent serves, and ReloadComp.
struct ipc_frame_fuzz_server_t {
  ipc_frame_fuzz_server_t() : session(new VxPersistentServerPoolManager(&VxIpcFactory::Instance())) {
    for (VxServerProtocol* p : std::initializer_list<VxServerProtocol*>{
             &config, &store, &rights, &virstat, &virstat_ex, &globalstat, &start, &stop, &subscribe, &status, &iam,
             &reload})
      session.Register(p);
  }
  VxServerProtocol* find(std::uint32_t id) {
    for (VxServerProtocol* p : std::initializer_list<VxServerProtocol*>{
             &config, &store, &rights, &virstat, &virstat_ex, &globalstat, &start, &stop, &subscribe, &status, &iam,
             &reload})
      if (static_cast<std::uint32_t>(p->GetId()) == id) return p;
    return nullptr;
  }

  VxServerSession session;
  VxConfigServer config{[](const VxConfigServer::args_t&) { return VxConfigServer::result_t(true, VxParamMap()); }};
  VxConfigStoreServer store{[](const VxConfigStoreServer::args_t&) { return true; }};
  VxRightsServer rights{[](const VxRightsServer::args_t&) { return VxRightsServer::result_t(true, VxRightValues()); }};
  VxVirstatServer virstat{[](const VxVirstatServer::args_t&) { return true; }};
  VxVirstatExServer virstat_ex{[](const VxVirstatExServer::args_t&) { return true; }};
  VxGlobalstatServer globalstat{[](const VxGlobalstatServer::args_t&) { return true; }};
  VxStartAppServer start{[](const VxStartAppServer::args_t&) {}};
  VxStopAppServer stop{[](const VxStopAppServer::args_t&) {}};
  VxSubscribeServer subscribe{[](const VxSubscribeServer::args_t&) { return true; }};
  VxAgentStatusServer status{[] { return VxAgentStatusServer::result_t(1, 0); }};
  VxIAmServer iam{[](const VxIAmServer::args_t&) { return true; }};
  VxReloadCompServer reload{&ipc_frame_fuzz_reload};
};

enum class ipc_frame_fuzz_end_t { kCompleted, kPastTheEnd, kError };

// Reads the request as a worker does, over the first `size` bytes: the
// command id, then the server's BuildResponse.
ipc_frame_fuzz_end_t ipc_frame_fuzz_read(ipc_frame_fuzz_server_t& server, const uint8_t* data, size_t size,
                                         size_t& consumed, std::string& error) {
  ipc_fuzz::fuzz_conn_ptr_t conn(new ipc_fuzz::fuzz_conn_t(data, size));
  VxDdpUnit in, out;
  in.SetConnection(conn);
  out.SetConnection(conn);
  ipc_frame_fuzz_end_t end = ipc_frame_fuzz_end_t::kCompleted;
  try {
    const std::uint32_t id = static_cast<std::uint32_t>(in.GetInt32());
    VxServerProtocol* protocol = server.find(id);
    if (protocol) protocol->BuildResponse(in, out);
  } catch (const VxIpcErrorClosedByPeer&) {
    end = ipc_frame_fuzz_end_t::kPastTheEnd;
  } catch (const vexil::base::VxException& e) {
    end = ipc_frame_fuzz_end_t::kError;
    error = e.what();
  }
  consumed = conn->pos();
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static ipc_frame_fuzz_server_t server;
  VxRequestLimits limits;
  if (data[0] % 2) {
    limits.request_size = 4096;
    limits.text_size = 64;
    limits.records = 16;
  }
  const uint8_t* request = data + 1;
  const size_t length = size - 1;
  const VxFrame frame = server.session.FrameRequest(reinterpret_cast<const char*>(request), length, limits);
  size_t consumed = 0;
  std::string error;
  switch (frame.kind) {
    case VxFrame::kWhole: {
      VX_FUZZ_CHECK(frame.size <= length);
      const ipc_frame_fuzz_end_t end = ipc_frame_fuzz_read(server, request, frame.size, consumed, error);
      VX_FUZZ_CHECK(end != ipc_frame_fuzz_end_t::kPastTheEnd);
      if (end == ipc_frame_fuzz_end_t::kCompleted) VX_FUZZ_CHECK(consumed == frame.size);
      break;
    }
    case VxFrame::kShort: {
      VX_FUZZ_CHECK(frame.needed > length);
      const ipc_frame_fuzz_end_t end = ipc_frame_fuzz_read(server, request, length, consumed, error);
      VX_FUZZ_CHECK(end != ipc_frame_fuzz_end_t::kCompleted);
      break;
    }
    case VxFrame::kRefused: {
      VX_FUZZ_CHECK(frame.size <= length);
      std::string refusal;
      try {
        std::rethrow_exception(frame.error);
      } catch (const vexil::base::VxParameterError& e) {
        refusal = e.what();
      }
      // The reader fails at the field refused: its own error for it, or,
      // reading past it, the refusal that the connection then raises.
      const ipc_frame_fuzz_end_t end = ipc_frame_fuzz_read(server, request, frame.size, consumed, error);
      VX_FUZZ_CHECK(end != ipc_frame_fuzz_end_t::kCompleted);
      if (end == ipc_frame_fuzz_end_t::kError) VX_FUZZ_CHECK(error == refusal);
      break;
    }
    case VxFrame::kUnknown:
      VX_FUZZ_CHECK(false);
  }
  return 0;
}
