// Runs the KS server's scheduled jobs.
#pragma once

#include "agent/core/subsystem.h"

class scheduler_t : public subsystem_base_t<sch_name> {
 public:
  // New, not yet configured; the caller takes the first reference.
  static scheduler_t* create(agent_t& agent);
};
