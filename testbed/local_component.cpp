// Stand-in for a suite component that talks to the agent over the local IPC
// protocol with the library's own client classes: it connects to an address
// ("local:PATH", "inet:PORT@HOST") or to the addresses of the agent's pid
// file ("pid:FILE"), runs the requests named on its command line in order,
// prints one line per answer and exits with 1 when an exchange failed (no
// valid answer came), 2 on a usage error.
//
//   testbed_local_component ADDRESS REQUEST...
//
// Requests (the value after '=' is optional):
//   iam[=APP_ID]        IAm as component "testbed" of the application (7)
//   status              AgentStatus
//   startapp[=NAME]     StartApp for the application name ("Mail daemon")
//   stopapp[=NAME]      StopApp for it
//
// After one-way requests (StartApp, StopApp) the double asks for the
// agent's status on the same connection without printing it: the agent
// serves one connection's requests in order, so the answer proves they were
// read before the double closes the connection.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "ipc/vx_req_life.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_session.h"

namespace {

using namespace vexil::ipc;
using namespace vexil::postd;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

const VxTimeout kExchangeLimit(20, VxTimeout::kSeconds);

int usage() {
  std::fprintf(stderr,
               "usage: testbed_local_component ADDRESS REQUEST...\n"
               "  ADDRESS: local:PATH, inet:PORT@HOST or pid:FILE\n"
               "  REQUEST: iam[=APP_ID] status startapp[=NAME] stopapp[=NAME]\n");
  return 2;
}

std::string user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : std::to_string(::geteuid());
}

class component_t {
 public:
  explicit component_t(const std::string& address) : session_(CreateClientSession()) {
    ConnSettings settings;
    settings.Check();
    session_->Open(address, settings);
  }

  // One request: true when a valid answer came (or, for the one-way
  // requests, when the request went out).
  bool run(const std::string& verb, const std::string& value, bool has_value) {
    if (verb == "iam") {
      const int app = has_value ? std::atoi(value.c_str()) : 7;
      VxIAmClient req(app, "testbed", user_name(), "testbed_local_component");
      return answered("iam", req, [&] { std::printf("iam: result %d\n", req.GetResult()); },
                      [&] { return req.GetResult(); });
    }
    if (verb == "status") {
      VxAgentStatusClient req;
      return answered("status", req, [&] {
        std::printf("status: result %d state %u code %u\n", req.GetResult(), req.GetState(), req.GetCode());
      }, [&] { return req.GetResult(); });
    }
    if (verb == "startapp") {
      VxStartAppClient req(has_value ? value : "Mail daemon", static_cast<std::int32_t>(::getpid()), user_name(),
                           "testbed_local_component");
      one_way_ = true;
      return answered("startapp", req, [] { std::printf("startapp: sent\n"); });
    }
    if (verb == "stopapp") {
      VxStopAppClient req(has_value ? value : "Mail daemon", static_cast<std::int32_t>(::getpid()));
      one_way_ = true;
      return answered("stopapp", req, [] { std::printf("stopapp: sent\n"); });
    }
    std::fprintf(stderr, "unknown request: %s\n", verb.c_str());
    return false;
  }

  // True when the one-way requests sent so far were read by the agent.
  bool settle() {
    if (!one_way_) return true;
    one_way_ = false;
    VxAgentStatusClient req;
    try {
      if (session_->Execute(&req, VxDeadline(kExchangeLimit))) return true;
    } catch (const std::exception& e) {
      std::printf("settle: failed: %s\n", e.what());
      return false;
    }
    std::printf("settle: failed: no answer\n");
    return false;
  }

 private:
  // A refusing answer (result 2) is an answer: the client classes report it
  // as an error after storing the code.
  template <class Request, class Print>
  bool answered(const char* name, Request& req, Print print, std::function<int()> result = [] { return 0; }) {
    try {
      if (!session_->Execute(&req, VxDeadline(kExchangeLimit))) {
        std::printf("%s: failed: no answer\n", name);
        return false;
      }
      print();
      return true;
    } catch (const std::exception& e) {
      if (result() == 2) {
        print();
        return true;
      }
      std::printf("%s: failed: %s\n", name, e.what());
      return false;
    }
  }
  std::unique_ptr<VxClientSession> session_;
  bool one_way_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    component_t component(argv[1]);
    bool ok = true;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      const std::size_t eq = arg.find('=');
      const std::string verb = arg.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
      if (!component.run(verb, value, eq != std::string::npos)) ok = false;
    }
    if (!component.settle()) ok = false;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("connect: failed: %s\n", e.what());
    return 1;
  }
}
