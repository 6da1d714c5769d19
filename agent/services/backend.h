// Where everything local components report leaves the agent: run starts and
// ends, infections, statistics and locally stored configurations (KS or
// standalone variant).
#pragma once

#include <string>

#include "agent/core/subsystem.h"

class backend_t : public subsystem_base_t<backend_name> {
 public:
  // A run of an application began; send_begin also reports the run itself
  // (not only the process) to the server. kind: the run's start kind.
  virtual void client_started(int pid, const std::string& uuid, int app_id, const std::string& user,
                              const std::string& cmdline, bool send_begin, int kind) = 0;
  // The run ended.
  virtual void client_stopped(int pid, const std::string& uuid, int app_id, int number) = 0;
};

// New, not yet configured; the caller takes the first reference.
backend_t* create_backend(agent_t& agent);
