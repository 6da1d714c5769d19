// Keeps files that the scanner put aside; on this system it has nothing to
// do and only takes part in the agent's life cycle.
#pragma once

#include "agent/core/subsystem.h"

class q_mgr_t : public subsystem_base_t<q_mgr_name> {
 public:
  // New, not yet configured; the caller takes the first reference.
  static q_mgr_t* create(agent_t& agent);
};
