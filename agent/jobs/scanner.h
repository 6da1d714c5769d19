// Starts enterprise scans requested by the KS server.
#pragma once

#include "agent/core/subsystem.h"

class scanner_t : public subsystem_base_t<rozad_name> {
 public:
  // New, not yet configured; the caller takes the first reference.
  static scanner_t* create(agent_t& agent);
};
