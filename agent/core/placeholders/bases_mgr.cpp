// Stand-in until agent/services builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/services/bases_mgr.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

// Knows no engine and no base, and never keeps the agent's start waiting.
class bases_mgr_placeholder_t : public placeholder_t<bases_mgr_t> {
 public:
  using placeholder_t<bases_mgr_t>::placeholder_t;
  void bases_info(unsigned& engine_version, unsigned& records) override {
    engine_version = 0;
    records = 0;
  }
  bool is_ready() override { return true; }
};

}  // namespace

bases_mgr_t* create_bases_mgr(agent_t& a) { return new bases_mgr_placeholder_t(a); }
