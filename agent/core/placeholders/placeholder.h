// What a subsystem that is not part of this build yet does in its place:
// it says so once, at WARNING, when it is first configured, and nothing
// else; none of them pretends to work. Each stand-in is one unit of this
// folder that defines only its subsystem's factory: the unit is deleted when
// the subsystem's own library defines that factory (see README).
#pragma once

#include <atomic>

#include "agent/core/subsystem.h"
#include "kern/logger.h"

template <class X>
class placeholder_t : public X {
 public:
  explicit placeholder_t(agent_t& agent) : agent_(&agent), warned_(false) {}
  void configure(config_t&) override {
    if (warned_.exchange(true)) return;
    if (root_log_enabled(LL_WARNING))
      if_logger_t::Log->warning("[Agent] %s is not part of this build yet", this->name());
  }

 protected:
  agent_t* agent_;

 private:
  std::atomic<bool> warned_;
};
