// One-way requests about the life of suite applications: StartApp and
// StopApp tell the agent what the component monitor saw, ReloadComp asks the
// monitor to reload the configuration of running components.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>

#include "ipc/vx_protocol.h"

namespace vexil {
namespace postd {

class VxStartAppClient : public ipc::VxClientProtocol {
 public:
  VxStartAppClient(const std::string& app, std::int32_t pid, const std::string& user, const std::string& argv)
      : m_app(app), m_pid(pid), m_user(user), m_argv(argv) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2009; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit&) override { return true; }

 private:
  std::string m_app;
  std::int32_t m_pid;
  std::string m_user;
  std::string m_argv;
};

class VxStopAppClient : public ipc::VxClientProtocol {
 public:
  VxStopAppClient(const std::string& app, std::int32_t pid) : m_app(app), m_pid(pid) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x200a; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit&) override { return true; }

 private:
  std::string m_app;
  std::int32_t m_pid;
};

class VxReloadCompClient : public ipc::VxClientProtocol {
 public:
  explicit VxReloadCompClient(const std::list<int>& ids) : m_ids(ids) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2008; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit&) override { return true; }

 private:
  std::list<int> m_ids;
};

// The handlers also get the descriptor of the connection, so that they can
// check who sent the request.
class VxStartAppServer : public ipc::VxServerProtocol {
 public:
  // (peer address, application, pid, user, command line, connection descriptor)
  typedef boost::tuple<const std::string, const std::string, std::int32_t, const std::string, const std::string, int>
      args_t;
  typedef boost::function<void(const args_t&)> handler_t;

  explicit VxStartAppServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2009; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

class VxStopAppServer : public ipc::VxServerProtocol {
 public:
  // (peer address, application, pid, connection descriptor)
  typedef boost::tuple<const std::string, const std::string, std::int32_t, int> args_t;
  typedef boost::function<void(const args_t&)> handler_t;

  explicit VxStopAppServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x200a; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

class VxReloadCompServer : public ipc::VxServerProtocol {
 public:
  typedef boost::function<bool(const std::list<int>&)> handler_t;

  // Wraps the function in a function object of its own.
  explicit VxReloadCompServer(bool (*fn)(const std::list<int>&)) : m_handler(new handler_t(fn)), m_owned(true) {}
  // Borrows the function object: the caller keeps it alive while the server lives.
  explicit VxReloadCompServer(handler_t* handler) : m_handler(handler), m_owned(false) {}
  ~VxReloadCompServer() override {
    if (m_owned) delete m_handler;
  }
  VxReloadCompServer(const VxReloadCompServer&) = delete;
  VxReloadCompServer& operator=(const VxReloadCompServer&) = delete;
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2008; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t* m_handler;
  bool m_owned;
};

}  // namespace postd
}  // namespace vexil
