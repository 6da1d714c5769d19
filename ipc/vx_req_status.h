// Requests a component sends about itself and the agent: IAm names the
// component behind a connection, AgentStatus asks for the agent's state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>

#include "ipc/vx_protocol.h"

namespace vexil {
namespace postd {

// Keeps its own copies of the texts, so the caller's strings need not outlive the constructor.
class VxIAmClient : public ipc::VxClientProtocol {
 public:
  // A process id of 0 stands for the calling process.
  VxIAmClient(std::int32_t app_id, const std::string& name, const std::string& user, const std::string& cmdline,
              pid_t pid = 0);
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2012; }
  bool WriteRequest(ipc::VxDdpUnit& request) override;
  bool ParseResponse(ipc::VxDdpUnit& response) override;
  // 0 until an answer header of the right type has been read, then the code it carried: 1 for
  // accepted, 2 for refused. It can still be read after ParseResponse has thrown over the code.
  std::int32_t GetResult() const { return m_result; }

 private:
  std::int32_t m_result = 0;
  std::int32_t m_app_id;
  std::string m_name;
  // Settled in the constructor, where 0 is replaced by getpid(). A process that forks between
  // construction and WriteRequest would therefore send the parent's id.
  std::int32_t m_pid;
  std::string m_user;
  std::string m_cmdline;
};

class VxIAmServer : public ipc::VxServerProtocol {
 public:
  // (connection descriptor, application id, component name, process id, user name, command line)
  typedef boost::tuple<int, unsigned, const std::string, unsigned, const std::string, const std::string> args_t;
  // True is answered with code 1, false with code 2, which the client's ParseResponse turns into
  // an exception.
  typedef boost::function<bool(const args_t&)> handler_t;

  explicit VxIAmServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  // Has to equal the client's id, because the server session finds the protocol by the number a
  // request starts with.
  std::int32_t GetId() override { return 0x2012; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  handler_t m_handler;
};

// Sends no fields of its own; the answer is the common header followed by two numbers.
class VxAgentStatusClient : public ipc::VxClientProtocol {
 public:
  VxAgentStatusClient() {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2011; }
  // Nothing to append, so this cannot fail.
  bool WriteRequest(ipc::VxDdpUnit&) override { return true; }
  bool ParseResponse(ipc::VxDdpUnit& response) override;
  std::int32_t GetResult() const { return m_result; }
  // Like GetCode, meaningful only once ParseResponse has returned true; before that both give 0.
  std::uint32_t GetState() const { return m_state; }
  std::uint32_t GetCode() const { return m_code; }

 private:
  std::int32_t m_result = 0;
  std::uint32_t m_state = 0;
  std::uint32_t m_code = 0;
};

class VxAgentStatusServer : public ipc::VxServerProtocol {
 public:
  // (agent state, status code)
  typedef boost::tuple<unsigned, unsigned> result_t;
  // Takes no arguments and has no value for a refusal: whatever it returns is sent under the
  // success code.
  typedef boost::function<result_t()> handler_t;

  explicit VxAgentStatusServer(const handler_t& handler) : m_handler(handler) {}
  ipc::VxDdpUnit* CreateUnit() override { return new ipc::VxDdpUnit; }
  bool IsComplete() override { return true; }
  std::int32_t GetId() override { return 0x2011; }
  bool BuildResponse(ipc::VxDdpUnit& request, ipc::VxDdpUnit& response) override;
  bool ScanRequest(ipc::VxRequestScan& scan) override;

 private:
  // A copy of the caller's function; anything it refers to must live as long as this protocol can
  // be called.
  handler_t m_handler;
};

}  // namespace postd
}  // namespace vexil
