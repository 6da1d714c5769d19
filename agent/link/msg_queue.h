// Reports waiting to be sent to the KS server.
#pragma once

#include <string>

#include "agent/core/subsystem.h"

class msg_queue_t : public subsystem_base_t<msgq_name> {
 public:
  // True when no configuration report waits to be sent.
  virtual bool empty() = 0;
  // Queues a JOBEXECUTED report; may be called from any thread.
  virtual void job_executed(bool ok, const std::string& job, const std::string& result) = 0;
  // New, not yet configured; the caller takes the first reference.
  static msg_queue_t* create(agent_t& agent);
};
