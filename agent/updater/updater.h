// Keeps the products up to date.
#pragma once

#include <boost/signals2/signal.hpp>

#include "agent/core/subsystem.h"

class updater_t : public subsystem_base_t<upd_name> {
 public:
  // 1: products whose state is not normal; 2: every product. They are
  // fetched again at the next update run.
  virtual void force_update(int kind) = 0;
  // True until the updater has died.
  virtual bool is_alive() { return false; }
  // Posted at the end of every update run: (finished, succeeded).
  boost::signals2::signal<void(bool, bool)> update_finished;
  // New, not yet configured; the caller takes the first reference.
  static updater_t* create(agent_t& agent);
};
