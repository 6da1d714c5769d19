// Applies configuration to the local components (KS or standalone variant).
#pragma once

#include "agent/core/subsystem.h"

class backend_t : public subsystem_base_t<backend_name> {
 public:
};

// New, not yet configured; the caller takes the first reference.
backend_t* create_backend(agent_t& agent);
