// Condenses the state of the server link and of the received data: the
// agent's (state, code) pair for local components, and whether the agent
// is ready to report its start.
#pragma once

#include <boost/signals2/signal.hpp>

#include "agent/core/subsystem.h"

class status_monitor_t : public subsystem_base_t<sm_name> {
 public:
  enum { UNDECIDED = 0, READY = 1, FAILED = 2 };
  // The pair that AgentStatus answers; never fails.
  virtual void get_status(unsigned& state, unsigned& code) = 0;
  // Whether the agent is ready; timed_out turns an undecided answer into FAILED.
  virtual int check_ready(bool timed_out) = 0;

  // Raised on every change of the connector's status and when the data
  // holder's data become available.
  boost::signals2::signal<void()> on_status_changed;
};

// New, not yet configured; the caller takes the first reference.
status_monitor_t* create_status_monitor(agent_t& agent);
