// Stand-in until agent/link builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/link/http_stat_mgr.h"
#include "agent/core/placeholders/placeholder.h"

http_stat_mgr_t* http_stat_mgr_t::create(agent_t& a) { return new placeholder_t<http_stat_mgr_t>(a); }
