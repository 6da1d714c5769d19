// Stand-in until agent/services builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/services/backend.h"
#include "agent/core/placeholders/placeholder.h"

backend_t* create_backend(agent_t& a) { return new placeholder_t<backend_t>(a); }
