// The pid file: the agent's process id and the addresses of its local IPC
// server, held for as long as the agent lives under an exclusive lock on a
// private file beside it ("<pid file>.lock").
#pragma once

#include <string>

#include "agent/core/subsystem.h"
#include "platform/paths.h"

class pid_file_t : public subsystem_base_t<pf_name> {
 public:
  // Rewrites the file with the whole new content while one is held;
  // otherwise does nothing.
  virtual void set_content(const std::string& content) = 0;

  // default_path: the file used when "Agent/PidFile" is not set.
  static pid_file_t* create(agent_t& agent, const std::string& default_path = paths::pid_file);
};

pid_file_t* create_pid_file(agent_t& agent);
