// What the base's subsystems do on the server link's events. The base knows
// nothing of the link, so the agent makes these connections, each right
// after the subsystem's init: slots then run in the order the subsystems
// were created, as if each had connected itself.
#pragma once

#include <boost/signals2/connection.hpp>

#include "agent/core/subsystem.h"

// Everything that came from the KS server leaves the cache when the server
// invalidates the account. An empty connection without a connector.
boost::signals2::connection hook_cache_to_link(agent_t& agent, cache_t& cache);

// The daemon sends the INSTALLED report on every established connection.
// An empty connection without a connector or in another run mode.
boost::signals2::connection hook_metaconfig_to_link(agent_t& agent, amc_data_t& data);
