// Keeps track of the local components connected to the agent.
#pragma once

#include "agent/core/subsystem.h"

class client_keeper_t : public subsystem_base_t<ck_name> {
 public:
};

// New, not yet configured; the caller takes the first reference.
client_keeper_t* create_client_keeper(agent_t& agent);
