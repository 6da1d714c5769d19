// Keeps the products up to date.
#pragma once

#include "agent/core/subsystem.h"

class updater_t : public subsystem_base_t<upd_name> {
 public:
  // 1: products whose state is not normal; 2: every product. They are
  // fetched again at the next update run.
  virtual void force_update(int kind) = 0;
  // New, not yet configured; the caller takes the first reference.
  static updater_t* create(agent_t& agent);
};
