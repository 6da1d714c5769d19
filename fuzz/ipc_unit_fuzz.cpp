// IPC data units read from a buffer instead of a socket. The first byte
// picks what reads the rest: a script of single values (each byte of the
// script names the next value's kind), or one of the requests and answers
// the agent decodes. Only the library's own error family may escape; every
// value or request read writes back to exactly the bytes it was read from.
#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "fuzz/fuzz_target.h"
#include "ipc/vx_exception.h"
#include "ipc/vx_ipc.h"
#include "ipc/vx_pdu.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_request.h"
#include "fuzz/ipc_fuzz_conn.h"

using vexil::base::VxException;
using vexil::base::VxTime;
using vexil::base::VxTimeout;
using vexil::ipc::VxDdpUnit;
using vexil::ipc::VxIfIPC;
using vexil::ipc::VxIfIPCPtr;
using vexil::ipc::VxIpcErrorClosedByPeer;

namespace {

typedef ipc_fuzz::fuzz_conn_t ipc_unit_fuzz_conn_t;
typedef boost::shared_ptr<ipc_unit_fuzz_conn_t> ipc_unit_fuzz_conn_ptr_t;

// Single values, one script byte before each; returns on the first error.
void ipc_unit_fuzz_values(VxDdpUnit& in, ipc_unit_fuzz_conn_t& conn) {
  for (;;) {
    unsigned char op;
    in.GetBuffer(&op, 1);
    const size_t start = conn.pos();
    VxDdpUnit echo;
    switch (op % 6) {
      case 0:
        echo.AddInt32(in.GetInt32());
        break;
      case 1:
        echo.AddInt64(in.GetInt64());
        break;
      case 2: {
        const bool value = in.GetBool();
        VX_FUZZ_CHECK(value == (conn.consumed_since(start) != std::string(4, '\0')));
        continue;
      }
      case 3:
        echo.AddString(in.GetString());
        break;
      case 4: {
        std::vector<std::string> list;
        in.GetVector(list);
        echo.AddVector(list);
        break;
      }
      default: {
        std::string bytes(op >> 3, '\0');
        in.GetBuffer(bytes);
        echo.AddBuffer(bytes);
        break;
      }
    }
    VX_FUZZ_CHECK(echo.GetData() == conn.consumed_since(start));
  }
}

// Every request the agent serves and every answer it reads: what was read
// is written back by the peer's side of the request and compared.
void ipc_unit_fuzz_requests(unsigned char kind, VxDdpUnit& in, ipc_unit_fuzz_conn_t& conn) {
  using namespace vexil::postd;
  const size_t start = conn.pos();
  VxDdpUnit out;
  VxDdpUnit echo;
  switch (kind) {
    case 1: {
      VxStartAppServer server([&](const VxStartAppServer::args_t& a) {
        VX_FUZZ_CHECK(a.get<0>() == "local:peer");
        VxStartAppClient(a.get<1>(), a.get<2>(), a.get<3>(), a.get<4>()).WriteRequest(echo);
      });
      server.BuildResponse(in, out);
      break;
    }
    case 2: {
      VxStopAppServer server([&](const VxStopAppServer::args_t& a) {
        VxStopAppClient(a.get<1>(), a.get<2>()).WriteRequest(echo);
      });
      server.BuildResponse(in, out);
      break;
    }
    case 3: {
      VxReloadCompServer::handler_t handler = [&](const std::list<int>& ids) {
        VxReloadCompClient(ids).WriteRequest(echo);
        return true;
      };
      VxReloadCompServer server(&handler);
      VX_FUZZ_CHECK(server.BuildResponse(in, out));
      // A negative count reads as an empty list.
      const std::string count = conn.consumed_since(start).substr(0, 4);
      if (static_cast<signed char>(count[0]) < 0) return;
      break;
    }
    case 4: {
      bool zero_pid = false;
      VxIAmServer server([&](const VxIAmServer::args_t& a) {
        zero_pid = a.get<3>() == 0;  // the client side would put its own
        VxIAmClient(static_cast<std::int32_t>(a.get<1>()), a.get<2>(), a.get<4>(), a.get<5>(),
                    static_cast<pid_t>(a.get<3>()))
            .WriteRequest(echo);
        return true;
      });
      server.BuildResponse(in, out);
      VX_FUZZ_CHECK(out.GetData() == std::string("\0\0\0\2\0\0\0\1", 8));
      if (zero_pid) return;
      break;
    }
    case 5: {
      VxIAmClient client(1, "name", "user", "cmd", 1);
      client.ParseResponse(in);
      VX_FUZZ_CHECK(client.GetResult() == kResultOk);
      echo.AddInt32(kResponseType);
      echo.AddInt32(kResultOk);
      break;
    }
    default: {
      VxAgentStatusClient client;
      client.ParseResponse(in);
      echo.AddInt32(kResponseType);
      echo.AddInt32(kResultOk);
      echo.AddInt32(static_cast<std::int32_t>(client.GetState()));
      echo.AddInt32(static_cast<std::int32_t>(client.GetCode()));
      break;
    }
  }
  VX_FUZZ_CHECK(echo.GetData() == conn.consumed_since(start));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned char kind = data[0] % 7;
  ipc_unit_fuzz_conn_ptr_t conn(new ipc_unit_fuzz_conn_t(data + 1, size - 1));
  VxDdpUnit in;
  in.SetConnection(conn);
  try {
    if (kind == 0)
      ipc_unit_fuzz_values(in, *conn);
    else
      ipc_unit_fuzz_requests(kind, in, *conn);
  } catch (const VxException&) {
  }
  return 0;
}
