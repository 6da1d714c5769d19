// Keeps track of the local components connected to the agent.
#pragma once

#include "agent/core/subsystem.h"

class client_keeper_t : public subsystem_base_t<ck_name> {
 public:
  // A component connected on the descriptor: an empty record for it.
  virtual void client_connected(int fd) = 0;
  // The connection on the descriptor is being dropped: its record goes.
  virtual void client_disconnected(int fd) = 0;
};

// New, not yet configured; the caller takes the first reference.
client_keeper_t* create_client_keeper(agent_t& agent);
