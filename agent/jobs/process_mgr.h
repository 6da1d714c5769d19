// Runs the agent's child programs.
#pragma once

#include "agent/core/subsystem.h"

class process_mgr_t : public subsystem_base_t<pm_name> {
 public:
  // New, not yet configured; the caller takes the first reference.
  static process_mgr_t* create(agent_t& agent);
};
