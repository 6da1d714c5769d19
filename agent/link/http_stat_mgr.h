// Sends statistics over HTTP in standalone mode.
#pragma once

#include "agent/core/subsystem.h"

class http_stat_mgr_t : public subsystem_base_t<hsm_name> {
 public:
  // New, not yet configured; the caller takes the first reference.
  static http_stat_mgr_t* create(agent_t& agent);
};
