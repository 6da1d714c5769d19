// Stand-in until agent/jobs builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/jobs/scanner.h"
#include "agent/core/placeholders/placeholder.h"

scanner_t* scanner_t::create(agent_t& a) { return new placeholder_t<scanner_t>(a); }
