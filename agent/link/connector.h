// The KS connector as the other subsystems see it: its connection status,
// the signals of every established connection, of failed attempts, of status
// changes, of the server's schedule, account and scan commands, the status
// reports, and the protocol client that carries commands of other subsystems.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "agent/core/subsystem.h"
#include "net2/proto/a2s_client.h"

class connector_t : public subsystem_base_t<conn_name> {
 public:
  // A new connector with reference count 0; it starts connecting in configure.
  static connector_t* create(agent_t& agent);

  // No reconnection starts any more: clears the active flag and cancels the
  // reconnect and account-expiry timers. Returns at once.
  virtual void deactivate() = 0;
  typedef unsigned status_code;
  // 0 before the first attempt, 1 after a disconnection, 2 connected, 3 while
  // an attempt is in progress, 4 after a failed attempt or an outcome it does
  // not know, 12 when the account has expired, and 5, 6, 7, 9, 10 and 13 for
  // the other outcomes of an attempt.
  virtual status_code status() = 0;
  // Queues the INSTALLED report with text as its single parameter; delivery
  // and its failures stay inside the connector.
  virtual void send_installed(const std::string& text) = 0;
  // The VIRUSBASES, BASESTATUS and AGENTSTATUS reports carrying text;
  // each returns at once.
  virtual void send_virus_bases(const std::string& text) = 0;
  virtual void send_base_status(const std::string& text) = 0;
  virtual void send_agent_status(const std::string& text) = 0;
  // The protocol client of the link; present in KS mode.
  virtual boost::shared_ptr<net2::proto::a2s::client_iface> client() = 0;

  // Raised with the new status whenever the status changes.
  boost::signals2::signal<void(status_code)> on_status_changed;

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
