// Stand-in until agent/link builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/link/http_stat_mgr.h"
#include "agent/core/placeholders/placeholder.h"

namespace {

// Statistics are dropped.
class http_stat_mgr_placeholder_t : public placeholder_t<http_stat_mgr_t> {
 public:
  using placeholder_t::placeholder_t;
  void add_infections(const std::vector<vexil::postd::ObjectInfoEx>&, const stat_source_t&) override {}
  void add_scanned(const stat_counters_t&, const stat_source_t&) override {}
};

}  // namespace

http_stat_mgr_t* http_stat_mgr_t::create(agent_t& a) { return new http_stat_mgr_placeholder_t(a); }
