#include "agent/interfaces/q_mgr.h"


namespace {

// Files the scanner puts aside stay where the scan launcher puts them: the
// agent has nothing to do for them on this system, and the subsystem only
// takes part in the agent's life cycle.
class q_mgr_impl_t : public q_mgr_t {
 public:
  explicit q_mgr_impl_t(agent_t& agent) : agent_(agent) {}
  void configure(config_t&) override {}

 private:
  agent_t& agent_;
};

}  // namespace

q_mgr_t* q_mgr_t::create(agent_t& agent) { return new q_mgr_impl_t(agent); }
