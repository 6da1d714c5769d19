// Decides when the agent is ready to report its start.
#pragma once

#include "agent/core/subsystem.h"

class status_monitor_t : public subsystem_base_t<sm_name> {
 public:
  enum { UNDECIDED = 0, READY = 1, FAILED = 2 };
  // Whether the agent is ready; timed_out turns an undecided answer into FAILED.
  virtual int check_bases(bool timed_out) = 0;
};

// New, not yet configured; the caller takes the first reference.
status_monitor_t* create_status_monitor(agent_t& agent);
