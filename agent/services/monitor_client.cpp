// The start report for the component monitor: one byte on standard output.
#include "agent/services/monitor_client.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

class monitor_client_impl_t : public monitor_client_t {
 public:
  explicit monitor_client_impl_t(agent_t&) {}
  void configure(config_t&) override {}
  void report_started() override { report(0x20); }
  void report_error() override { report(0x45); }
  // No connection to the monitor's reload service yet: the components learn
  // of changes through their subscriptions.
  void reload_components(const std::set<int>&) override {}

 private:
  static void report(char byte) {
    for (;;) {
      ssize_t n = ::write(1, &byte, 1);
      if (n == 1) return;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      throw std::domain_error(std::string("error incommunicate with monitor: ") +
                              ::strerror(n < 0 ? errno : EIO));
    }
  }
};

}  // namespace

monitor_client_t* create_monitor_client(agent_t& a) { return new monitor_client_impl_t(a); }
