// Stand-in until agent/link builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include <atomic>
#include <string>

#include <boost/make_shared.hpp>

#include "agent/link/connector.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

// Reports and commands of other subsystems go nowhere: the first one says
// so once, the rest are dropped quietly.
class drop_warning_t {
 public:
  void dropped(const char* what) {
    if (warned_.exchange(true)) return;
    if (root_log_enabled(LL_WARNING))
      if_logger_t::Log->warning("[Agent] KS connector is not part of this build yet: %s dropped", what);
  }

 private:
  std::atomic<bool> warned_{false};
};

class client_placeholder_t : public net2::proto::a2s::client_iface {
 public:
  explicit client_placeholder_t(drop_warning_t& warning) : warning_(warning) {}
  void process_async_cmd(const net2::proto::a2s::async_cmd_ptr&) override { warning_.dropped("a command"); }

 private:
  drop_warning_t& warning_;
};

class connector_placeholder_t : public placeholder_t<connector_t> {
 public:
  explicit connector_placeholder_t(agent_t& a)
      : placeholder_t(a), client_(boost::make_shared<client_placeholder_t>(warning_)) {}
  void deactivate() override {}
  // Never connects: the status of a failed attempt.
  status_code status() override { return 4; }
  void send_installed(const std::string&) override { warning_.dropped("a report"); }
  void send_virus_bases(const std::string&) override { warning_.dropped("a report"); }
  void send_base_status(const std::string&) override { warning_.dropped("a report"); }
  void send_agent_status(const std::string&) override { warning_.dropped("a report"); }
  boost::shared_ptr<net2::proto::a2s::client_iface> client() override { return client_; }

 private:
  drop_warning_t warning_;
  boost::shared_ptr<client_placeholder_t> client_;
};

}  // namespace

connector_t* connector_t::create(agent_t& a) { return new connector_placeholder_t(a); }
