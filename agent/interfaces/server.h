// The agent's local IPC server.
#pragma once

#include <string>

#include "agent/core/subsystem.h"

class server_t : public subsystem_base_t<server_name> {
 public:
  // Stop taking new requests on the server's own threads until resume.
  virtual void pause() = 0;
  virtual void resume() = 0;
  // The "local:" address the server listens on, or empty.
  virtual std::string address() = 0;
};

// New, not yet configured; the caller takes the first reference.
server_t* create_server(agent_t& agent);
