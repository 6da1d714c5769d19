// A connected pair over a UNIX socket in a temporary directory, for tests
// of what moves over one: `client` and the `conn` the listener accepted.
#pragma once

#include <string>

#include "ipc/vx_factory.h"
#include "ipc/vx_unix_socket.h"
#include "tests/support/support.h"

namespace ipc_link_test {

struct unix_link_t {
  explicit unix_link_t(const std::string& dir_prefix = "vexil_test_") : dir(dir_prefix) {
    using vexil::base::VxTimeout;
    const VxTimeout wait(2000, VxTimeout::kMilliseconds);
    server = boost::dynamic_pointer_cast<vexil::ipc::VxUnixSocket>(
        vexil::ipc::VxIpcFactory::Instance().CreateIpc("local:" + dir.file("s"), ""));
    server->SetServerSide(true);
    server->Create();
    server->Listen(5);
    client = vexil::ipc::VxIpcFactory::Instance().CreateIpc("", "local:" + dir.file("s"));
    client->Connect(wait);
    conn = server->Accept(5, wait);
  }

  vx_test::temp_dir_t dir;
  boost::shared_ptr<vexil::ipc::VxUnixSocket> server;
  vexil::ipc::VxIPCPtr client;
  vexil::ipc::VxIfIPCPtr conn;
};

}  // namespace ipc_link_test
