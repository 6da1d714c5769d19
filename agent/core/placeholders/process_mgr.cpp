// Stand-in until agent/jobs builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/jobs/process_mgr.h"
#include "agent/core/placeholders/placeholder.h"

process_mgr_t* process_mgr_t::create(agent_t& a) { return new placeholder_t<process_mgr_t>(a); }
