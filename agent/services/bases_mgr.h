// Keeps the virus bases and the engine in step with the components.
#pragma once

#include "agent/core/subsystem.h"

class bases_mgr_t : public subsystem_base_t<bm_name> {
 public:
};

// New, not yet configured; the caller takes the first reference.
bases_mgr_t* create_bases_mgr(agent_t& agent);
