// Stand-in until agent/services builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/services/status_monitor.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

// Standalone mode needs nothing to be ready. In KS mode readiness depends on
// the server link and the bases, which this build does not have: it fails.
class status_monitor_placeholder_t : public placeholder_t<status_monitor_t> {
 public:
  using placeholder_t::placeholder_t;
  void get_status(unsigned& state, unsigned& code) override {
    state = agent_->enterprise_mode() ? 4 : 1;
    code = agent_->enterprise_mode() ? 1024 : 0;
  }
  int check_ready(bool) override { return agent_->enterprise_mode() ? FAILED : READY; }
};

}  // namespace

status_monitor_t* create_status_monitor(agent_t& a) { return new status_monitor_placeholder_t(a); }
