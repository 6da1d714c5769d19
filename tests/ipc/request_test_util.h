// Shared by the request tests: the Python peer in one of its request modes,
// read line by line, and a server session on a fresh local socket that
// serves one request at a time.
#pragma once

#include <cstdio>
#include <future>
#include <string>

#include "ipc/vx_pool_server.h"
#include "ipc/vx_session.h"
#include "tests/support/support.h"

namespace ipc_request_test {

class ddp_peer_t {
 public:
  explicit ddp_peer_t(const std::string& args) {
    const std::string cmd = std::string("python3 ") + VEXIL_TEST_SOURCE_DIR + "/ipc/ddp_peer.py " + args;
    m_out = ::popen(cmd.c_str(), "re");
  }
  ~ddp_peer_t() { Close(); }
  ddp_peer_t(const ddp_peer_t&) = delete;
  ddp_peer_t& operator=(const ddp_peer_t&) = delete;

  // The next line without its newline, or "<end>".
  std::string Line() {
    char buf[4096];
    if (!m_out || !std::fgets(buf, sizeof(buf), m_out)) return "<end>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Waits for the peer: its pclose status, or -1 when already closed.
  int Close() {
    int rc = -1;
    if (m_out) rc = ::pclose(m_out);
    m_out = nullptr;
    return rc;
  }

 private:
  FILE* m_out = nullptr;
};

struct server_t {
  explicit server_t(const char* prefix = "vx_reqs_") : dir(prefix) {
    session.Open("local:" + path, vexil::ipc::ConnSettings());
  }
  // Serves one request on another thread: "true", "false" or the error text.
  std::future<std::string> Serve() {
    return std::async(std::launch::async, [this] {
      try {
        const vexil::base::VxTimeout limit(30, vexil::base::VxTimeout::kSeconds);
        return std::string(session.Execute(nullptr, vexil::base::VxDeadline(limit)) ? "true" : "false");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  }

  vx_test::temp_dir_t dir;
  std::string path = dir.file("s");
  vexil::ipc::VxServerSession session{
      new vexil::ipc::VxPersistentServerPoolManager(&vexil::ipc::VxIpcFactory::Instance())};
};

}  // namespace ipc_request_test
