// Stand-in until agent/services builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/services/bases_mgr.h"
#include "agent/core/placeholders/placeholder.h"

bases_mgr_t* create_bases_mgr(agent_t& a) { return new placeholder_t<bases_mgr_t>(a); }
