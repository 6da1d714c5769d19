// Keeps the products up to date.
#pragma once

#include <boost/signals2/signal.hpp>

#include "agent/core/subsystem.h"

class updater_t : public subsystem_base_t<upd_name> {
 public:
  // 1: products whose state is not normal; 2: every product. They are
  // fetched again at the next update run.
  virtual void force_update(int kind) = 0;
  // True until the updater has given up for good.
  virtual bool is_alive() = 0;
  // Posted to the io_service at the end of every update run; the second
  // flag tells whether the run succeeded.
  boost::signals2::signal<void(bool, bool)> update_finished;
  // New, not yet configured; the caller takes the first reference.
  static updater_t* create(agent_t& agent);
};
