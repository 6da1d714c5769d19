// Configuration, statistics, subscription and rights requests as a local
// peer may send them to the agent, and the answers its clients read: the
// first byte picks the reader. Only the library's own error family may
// escape, whatever counts and sizes the peer announces.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_target.h"
#include "fuzz/ipc_fuzz_conn.h"
#include "ipc/vx_exception.h"
#include "ipc/vx_pdu.h"
#include "ipc/vx_req_config.h"
#include "ipc/vx_req_rights.h"
#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_subscribe.h"

namespace {

// Runs one request or answer decoder over the input, chosen by the first byte modulo 9. Kinds 0 to
// 6 build a server whose handler returns a fixed result and call BuildResponse directly, so the
// bytes start after the command id, which is not read here; the other two parse an answer as a
// client would. The entry point wraps the bytes in a connection, attaches it to the incoming unit
// and then calls the reader.
void ipc_requests_fuzz_read(unsigned char kind, vexil::ipc::VxDdpUnit& in) {
  using namespace vexil::postd;
  vexil::ipc::VxDdpUnit out;
  switch (kind) {
    case 0: {
      VxConfigServer server([](const VxConfigServer::args_t&) { return VxConfigServer::result_t(true, VxParamMap()); });
      server.BuildResponse(in, out);
      break;
    }
    case 1: {
      VxConfigStoreServer server([](const VxConfigStoreServer::args_t&) { return true; });
      server.BuildResponse(in, out);
      break;
    }
    case 2: {
      VxVirstatServer server([](const VxVirstatServer::args_t&) { return true; });
      server.BuildResponse(in, out);
      break;
    }
    case 3: {
      VxVirstatExServer server([](const VxVirstatExServer::args_t&) { return true; });
      server.BuildResponse(in, out);
      break;
    }
    case 4: {
      VxGlobalstatServer server([](const VxGlobalstatServer::args_t&) { return true; });
      server.BuildResponse(in, out);
      break;
    }
    case 5: {
      VxSubscribeServer server([](const VxSubscribeServer::args_t&) { return true; });
      server.BuildResponse(in, out);
      break;
    }
    case 6: {
      VxRightsServer server([](const VxRightsServer::args_t& a) {
        // Bounds the list that reaches the handler at 1048576 entries. A failure aborts instead of
        // throwing, so the catch in the entry point cannot hide it.
        VX_FUZZ_CHECK(a.get<5>().size() <= (1u << 20));
        return VxRightsServer::result_t(true, VxRightValues());
      });
      server.BuildResponse(in, out);
      break;
    }
    case 7: {
      VxConfigClient client(1, "component", 1, false);
      client.ParseResponse(in);
      break;
    }
    // Only kind 8 arrives here. A new case also needs a larger modulus in the entry point, which
    // changes the reader that existing inputs pick: byte 9 picks kind 0 now, but would pick 9
    // under modulo 10.
    default: {
      VxRightsClient client(1, "component", VxRightIds{1, 2, 3}, 1);
      client.ParseResponse(in);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A one-byte input gives an empty connection, whose first non-empty receive throws.
  ipc_fuzz::fuzz_conn_ptr_t conn(new ipc_fuzz::fuzz_conn_t(data + 1, size - 1));
  vexil::ipc::VxDdpUnit in;
  in.SetConnection(conn);
  try {
    ipc_requests_fuzz_read(static_cast<unsigned char>(data[0] % 9), in);
  } catch (const vexil::base::VxException&) {
  }
  return 0;
}
