// Stand-in until agent/jobs builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/jobs/q_mgr.h"
#include "agent/core/placeholders/placeholder.h"

q_mgr_t* q_mgr_t::create(agent_t& a) { return new placeholder_t<q_mgr_t>(a); }
