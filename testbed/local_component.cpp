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
//   config[=APP:COMP]   Config for the component ("7:maild"), whole
//   store[=APP:COMP]    ConfigStore of {"Key": "value"} for it
//   rights[=ID,...]     Rights for the right ids ("1,2")
//   subscribe[=SECONDS] Subscribe with a UNIX socket of the double's own;
//                       after the last request it prints "event: CODE" for
//                       every 4-byte code written to it, for SECONDS (5)
//   virstat             Virstat with one blocked object
//   virstatex           VirstatEx with one infected object
//   globalstat          Globalstat with counter 0 at 10
//
// After one-way requests (StartApp, StopApp) the double asks for the
// agent's status on the same connection without printing it: the agent
// serves one connection's requests in order, so the answer proves they were
// read before the double closes the connection.
#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "ipc/vx_req_config.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_req_rights.h"
#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_req_subscribe.h"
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
               "  REQUEST: iam[=APP_ID] status startapp[=NAME] stopapp[=NAME] config[=APP:COMP]\n"
               "           store[=APP:COMP] rights[=ID,...] subscribe[=SECONDS] virstat virstatex\n"
               "           globalstat\n");
  return 2;
}

// "APP:COMP" with defaults.
void app_comp(const std::string& value, bool has_value, std::int32_t& app, std::string& comp) {
  app = 7;
  comp = "maild";
  if (!has_value) return;
  const std::size_t colon = value.find(':');
  app = std::atoi(value.substr(0, colon).c_str());
  if (colon != std::string::npos) comp = value.substr(colon + 1);
}

// The listener's socket and folder, for a signal handler: a component ended
// by SIGTERM, SIGINT or SIGHUP (a demo or a test stopping it) leaves neither
// behind. Written before the handler is set.
char g_socket_path[128];
char g_socket_dir[128];

extern "C" void remove_listener_and_exit(int signum) {
  if (g_socket_path[0]) ::unlink(g_socket_path);
  if (g_socket_dir[0]) ::rmdir(g_socket_dir);
  ::_exit(128 + signum);
}

void remove_listener_on_signals(const std::string& dir, const std::string& path) {
  if (dir.size() >= sizeof g_socket_dir || path.size() >= sizeof g_socket_path) return;
  std::snprintf(g_socket_dir, sizeof g_socket_dir, "%s", dir.c_str());
  std::snprintf(g_socket_path, sizeof g_socket_path, "%s", path.c_str());
  struct sigaction sa{};
  sa.sa_handler = remove_listener_and_exit;
  sigemptyset(&sa.sa_mask);
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signum, &sa, nullptr);
}

// A UNIX socket in a private directory on which the agent writes event codes.
class listener_t {
 public:
  listener_t() {
    char dir[] = "/tmp/vx_component_XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    // The agent may run as another user than the component.
    ::chmod(dir, 0755);
    path_ = dir_ + "/events";
    remove_listener_on_signals(dir_, path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof(a.sun_path)) return;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::chmod(path_.c_str(), 0666);
  }
  ~listener_t() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Prints every code that arrives within the time, on any connection.
  void print_events(int seconds) {
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<pollfd> fds(1, pollfd{fd_, POLLIN, 0});
    std::vector<std::string> pending(1);
    for (;;) {
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long left = seconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
      if (left <= 0) break;
      if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds.push_back(pollfd{c, POLLIN, 0});
          pending.emplace_back();
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[256];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          continue;
        }
        pending[i].append(buf, static_cast<std::size_t>(n));
        while (pending[i].size() >= 4) {
          std::uint32_t code;
          std::memcpy(&code, pending[i].data(), 4);
          pending[i].erase(0, 4);
          std::printf("event: %u\n", ntohl(code));
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].fd >= 0) ::close(fds[i].fd);
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

std::string user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : std::to_string(::geteuid());
}

class component_t {
 public:
  explicit component_t(const std::string& address) : session_(CreateClientSession()) {
    // One connection for the whole run, as a component keeps it: the agent
    // knows the component by its connection.
    ConnSettings settings;
    settings.min = 1;
    settings.max = 1;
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
    std::int32_t app;
    std::string comp;
    if (verb == "config") {
      app_comp(value, has_value, app, comp);
      VxConfigClient req(app, comp, static_cast<std::int32_t>(::getpid()), false);
      return answered("config", req, [&] {
        std::printf("config: result %d\n", req.GetResult());
        for (const auto& kv : req.GetParameters()) std::printf("  %s = %s\n", kv.first.c_str(), kv.second.c_str());
      }, [&] { return req.GetResult(); });
    }
    if (verb == "store") {
      app_comp(value, has_value, app, comp);
      VxParamMap params;
      params["Key"] = "value";
      VxConfigStoreClient req(app, comp, ::getpid(), params);
      return answered("store", req, [&] { std::printf("store: result %d\n", req.GetResult()); },
                      [&] { return req.GetResult(); });
    }
    if (verb == "rights") {
      VxRightIds ids;
      std::string list = has_value ? value : "1,2";
      for (std::size_t p = 0; p <= list.size();) {
        const std::size_t comma = std::min(list.find(',', p), list.size());
        if (comma > p) ids.push_back(static_cast<unsigned>(std::strtoul(list.substr(p, comma - p).c_str(), nullptr, 10)));
        p = comma + 1;
      }
      VxRightsClient req(7, "maild", ids);
      return answered("rights", req, [&] {
        std::printf("rights: result %d\n", req.GetResult());
        for (const auto& kv : req.GetRights()) std::printf("  %u = %d\n", kv.first, kv.second ? 1 : 0);
      }, [&] { return req.GetResult(); });
    }
    if (verb == "subscribe") {
      if (!listener_) listener_.reset(new listener_t);
      if (!listener_->ok()) {
        std::printf("subscribe: failed: no socket of its own\n");
        return false;
      }
      listen_seconds_ = has_value ? std::atoi(value.c_str()) : 5;
      VxSubscribeClient req(7, "maild", listener_->path());
      return answered("subscribe", req, [&] { std::printf("subscribe: result %d\n", req.GetResult()); },
                      [&] { return req.GetResult(); });
    }
    // The statistics requests are answered with one number; 0 makes the
    // client's exchange fail, so a false exchange is read as that answer.
    if (verb == "virstat") {
      ObjectInfoList objects(1);
      objects[0].infection = "EICAR-Test-File";
      objects[0].type = 1;
      UrlInfoList urls;
      VxVirstatClient req("testbed", objects, urls);
      return counted("virstat", req);
    }
    if (verb == "virstatex") {
      ObjectInfoExList objects(1);
      objects[0].object = "/tmp/eicar.com";
      objects[0].infection = "EICAR-Test-File";
      objects[0].type = 1;
      VxVirstatExClient req(objects);
      return counted("virstatex", req);
    }
    if (verb == "globalstat") {
      StatInfoList stats(1);
      stats[0].key = 0;
      stats[0].value = 10;
      VxGlobalstatClient req(stats);
      try {
        if (!session_->Execute(&req, VxDeadline(kExchangeLimit))) {
          std::printf("globalstat: failed: no answer\n");
          return false;
        }
        std::printf("globalstat: result %d\n", req.GetResult() ? 1 : 0);
        return true;
      } catch (const std::exception& e) {
        std::printf("globalstat: failed: %s\n", e.what());
        return false;
      }
    }
    std::fprintf(stderr, "unknown request: %s\n", verb.c_str());
    return false;
  }

  // Waits for the events of a subscription, if there is one.
  void listen() {
    if (listener_ && listener_->ok()) listener_->print_events(listen_seconds_);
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
  template <class Request>
  bool counted(const char* name, Request& req) {
    try {
      std::printf("%s: result %d\n", name, session_->Execute(&req, VxDeadline(kExchangeLimit)) ? 1 : 0);
      return true;
    } catch (const std::exception& e) {
      std::printf("%s: failed: %s\n", name, e.what());
      return false;
    }
  }

  std::unique_ptr<VxClientSession> session_;
  bool one_way_ = false;
  std::unique_ptr<listener_t> listener_;
  int listen_seconds_ = 5;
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
    component.listen();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("connect: failed: %s\n", e.what());
    return 1;
  }
}
