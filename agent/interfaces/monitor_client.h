// Tells the component monitor whether the agent came up.
#pragma once

#include <set>

#include "agent/core/subsystem.h"

class monitor_client_t : public subsystem_base_t<mc_name> {
 public:
  // One byte on standard output for the component monitor: 0x20 ready.
  virtual void report_started() = 0;
  // The same with 0x45: the agent failed to come up.
  virtual void report_error() = 0;
  // Asks the component monitor to reload the processes with these ids: their
  // configuration changed.
  virtual void reload_components(const std::set<int>& pids) = 0;
};

// New, not yet configured; the caller takes the first reference.
monitor_client_t* create_monitor_client(agent_t& agent);
