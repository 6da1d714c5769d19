// The KS connector as the other subsystems see it: its connection status,
// the signals of every established connection, of failed attempts, of
// the server's schedule, account and scan commands, and the INSTALLED report.
#pragma once

#include <string>

#include <boost/signals2/signal.hpp>

#include "agent/core/subsystem.h"

class connector_t : public subsystem_base_t<conn_name> {
 public:
  // A new connector with reference count 0; it starts connecting in configure.
  static connector_t* create(agent_t& agent);

  // No reconnection starts any more: clears the active flag and cancels the
  // reconnect and account-expiry timers. Returns at once.
  virtual void deactivate() = 0;
  // 0 before the first attempt has ended, 1 after a disconnection, 2 while
  // connected, other values for the failures of the last attempt.
  virtual int status() = 0;
  // Queues the INSTALLED report with text as its single parameter; delivery
  // and its failures stay inside the connector.
  virtual void send_installed(const std::string& text) = 0;
  // Queue the VIRUSBASES, BASESTATUS and AGENTSTATUS reports with text as
  // their parameter; they return at once.
  virtual void send_virus_bases(const std::string& text) {}
  virtual void send_base_status(const std::string& text) {}
  virtual void send_agent_status(const std::string& text) {}

  // Emitted on every established connection; handlers run on the emitting
  // thread in the order they were connected.
  boost::signals2::signal<void()> on_connected;
  // The KS server's Unix enterprise scan request, with its settings text.
  boost::signals2::signal<void(const std::string&)> on_unix_rozad;
  // The KS server's interrupt-scan command, with the process id it names.
  boost::signals2::signal<void(unsigned)> on_interrupt_scan;
  // The schedule text of the server's schedule reply, still %-quoted.
  boost::signals2::signal<void(const std::string&)> on_new_schedule;
  // The KS server could not be reached.
  boost::signals2::signal<void()> on_connection_failed;
  // The KS server reports the agent's account expired or no longer valid.
  boost::signals2::signal<void()> on_account_invalidated;
};
