// The agent's side of the component monitor: the one-byte start report on
// standard output, and ReloadComp requests over the local IPC protocol for
// the processes whose configuration changed.
#include "agent/interfaces/monitor_client.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "agent/core/config.h"
#include "agent/core/config_getters.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_session.h"
#include "kern/logger.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace {

const char* const kUseMonitor = "Agent/UseMonitor";
const char* const kMonitorAddress = "Agent/MonitorAddress";
const char* const kResponseTime = "Agent/MonitorResponseTime";
const d_uint32_t kDefaultResponseTime = 5;

std::string default_monitor_address() { return std::string("local:") + paths::ipc_dir + "/.monitor"; }

class monitor_client_impl_t : public monitor_client_t {
 public:
  explicit monitor_client_impl_t(agent_t& agent) : agent_(agent) {}

  void configure(config_t& config) override {
    bool use = true;
    get_with_default(config, kUseMonitor, use, true);
    std::lock_guard<std::mutex> lock(mutex_);
    use_monitor_ = use;
    if (!use) {
      session_.reset();
      return;
    }
    get_with_default(config, kMonitorAddress, address_, default_monitor_address());
    response_time_ = get_bounded_uint(config, kResponseTime, kDefaultResponseTime, 1, 3600, absent_key_t::warn);
    // Every configuration starts a fresh session, even to the same address.
    connect_monitor();
  }

  void report_started() override { report(0x20); }
  void report_error() override { report(0x45); }

  void reload_components(const std::set<int>& pids) override {
    std::string text;
    for (int pid : pids) text += std::to_string(pid) + ", ";
    // The connection attempt and the session are under the lock: two
    // reloads at once would otherwise both connect and both replace it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (use_monitor_ && agent_.agent_mode() == AGENT_MODE_DAEMON && !session_) connect_monitor();
    if (!use_monitor_ || agent_.agent_mode() != AGENT_MODE_DAEMON || !session_) {
      KERN_LOG(LL_WARNING, "[Monitor client] Will not reload components, monitor support is disabled");
      return;
    }
    KERN_LOG(LL_DEBUG2, "[Monitor client] Will ask to reload pids: %s", text.c_str());
    try {
      const vexil::base::VxDeadline deadline(
          vexil::base::VxTimeout(static_cast<std::int32_t>(response_time_), vexil::base::VxTimeout::kSeconds));
      vexil::postd::VxReloadCompClient request(std::list<int>(pids.begin(), pids.end()));
      session_->Execute(&request, deadline);
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Monitor client] Failed to reload components: %s", e.what());
    }
  }

 private:
  // Called with the lock held. A failed attempt keeps the session held
  // before, if any.
  void connect_monitor() {
    try {
      std::shared_ptr<vexil::ipc::VxClientSession> session(vexil::ipc::CreateClientSession());
      vexil::ipc::ConnSettings settings;
      settings.min = 1;
      settings.max = 1;
      settings.idle = 0;
      settings.statistics = false;
      settings.Check();
      session->Open(address_, settings);
      session_ = session;
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Monitor client] Monitor connection error: %s", e.what());
    }
  }

  static void report(char byte) {
    for (;;) {
      ssize_t n = platform::retry_eintr([&] { return ::write(1, &byte, 1); });
      if (n == 1) return;
      if (n < 0 && errno == EAGAIN) continue;
      throw std::domain_error(std::string("error incommunicate with monitor: ") +
                              ::strerror(n < 0 ? errno : EIO));
    }
  }

  agent_t& agent_;
  std::shared_ptr<vexil::ipc::VxClientSession> session_;
  std::string address_;
  d_uint32_t response_time_ = kDefaultResponseTime;
  std::mutex mutex_;
  bool use_monitor_ = false;
};

}  // namespace

monitor_client_t* create_monitor_client(agent_t& a) { return new monitor_client_impl_t(a); }
