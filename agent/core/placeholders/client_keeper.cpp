// Stand-in until agent/services builds this subsystem. Delete this file when
// that library defines the factory below: both together fail the link.
#include "agent/services/client_keeper.h"
#include "agent/core/placeholders/placeholder.h"

client_keeper_t* create_client_keeper(agent_t& a) { return new placeholder_t<client_keeper_t>(a); }
