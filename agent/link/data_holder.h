// Configuration of the local components, as received or read.
#pragma once

#include "agent/core/subsystem.h"

class data_holder_t : public subsystem_base_t<dh_name> {
 public:
  // Queues one configuration report of the application for the KS server;
  // throws std::runtime_error when there is nothing to export.
  virtual void check_export(unsigned app_id) = 0;
  // New, not yet configured; the caller takes the first reference.
  static data_holder_t* create(agent_t& agent);
};
