// The KS connector: owns the agent's one protocol client and through it the
// server link. It connects, reconnects after every failure on fixed delays,
// keeps one connection status, watches the account's expiration time, turns
// the server's data commands into agent events and sends the agent's status
// reports.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "agent/core/amc_data.h"
#include "agent/core/app_config.h"
#include "agent/core/subsystem.h"
#include "kern/rights.h"
#include "kern/timestamp.h"

// Named only: the link's users need none of the protocol stack's headers.
namespace net2 {
namespace proto {
namespace a2s {
class client_iface;
}  // namespace a2s
}  // namespace proto
}  // namespace net2

// The waits of the connection cycle, in "seconds" whose length is second:
// the agent runs with the defaults; tests shorten the second.
struct connector_delays_t {
  int after_loss = 1;
  int after_failure = 30;   // statuses 4 and 7
  int after_refusal = 3600; // the server refused the account or the agent
  int attempt_limit = 30;
  std::chrono::milliseconds second{1000};
  // The clock of the account's expiration time; empty: the system's.
  std::function<timestamp_t()> clock;
};

class connector_t : public subsystem_base_t<conn_name> {
 public:
  // A new connector with reference count 0; it starts connecting in configure.
  static connector_t* create(agent_t& agent);
  static connector_t* create(agent_t& agent, const connector_delays_t& delays);

  // Asks the server for the configuration of one application; the answer
  // comes back through on_new_config. Returns at once.
  virtual void request_config(unsigned app_id) = 0;
  // The protocol client of the link (the real client in KS mode); valid for
  // the connector's whole life.
  virtual boost::shared_ptr<net2::proto::a2s::client_iface> client() = 0;
  typedef unsigned status_code;
  // 0 before the first result, 1 after a lost connection, 2 connected,
  // 3 waiting for the server's approval of a new agent, 4 after a failed
  // attempt or an outcome it does not know, 5 when the server key does not
  // load, 6 authorization failed, 7 already logged in, 9 registration
  // rejected, 10 invalid server signature, 12 account expired, 13 blocked.
  virtual status_code status() = 0;
  // No reconnection starts any more: clears the active flag and cancels the
  // reconnect and account-expiry timers. Returns at once.
  virtual void deactivate() = 0;
  // Hand one report to the client; each returns at once.
  virtual void send_installed(const std::string& text) = 0;
  virtual void send_virus_bases(const std::string& text) = 0;
  virtual void send_base_status(const std::string& text) = 0;
  virtual void send_agent_status(const std::string& text) = 0;

  // Link signals: posted to the agent's io_service (the signals of one
  // status change together, in a fixed order).
  boost::signals2::signal<void(status_code)> on_status_changed;
  // The account is no longer valid: server data must go.
  boost::signals2::signal<void()> on_account_invalidated;
  // The first failed attempt of the connector's life.
  boost::signals2::signal<void()> on_connection_failed;
  // Every established connection.
  boost::signals2::signal<void()> on_connected;
  // Data signals: called on the server connection's thread.
  boost::signals2::signal<void(const std::set<app_comp_id_t>&, const app_config_t&)> on_new_config;
  boost::signals2::signal<void(const rights_t&)> on_new_rights;
  // The schedule text of the server's schedule reply, still %-quoted.
  boost::signals2::signal<void(const std::string&)> on_new_schedule;
  // The KS server's Unix enterprise scan request, with its settings text.
  boost::signals2::signal<void(const std::string&)> on_unix_rozad;
  // The KS server's interrupt-scan command, with the process id it names.
  boost::signals2::signal<void(unsigned)> on_interrupt_scan;
};
