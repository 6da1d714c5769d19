/*
 * Connects slots to the connector's signals and returns each connection. The slots keep a plain
 * reference to the cache or metaconfig data, so the caller must drop the connection before that
 * object is destroyed.
 */
#include "agent/assembly/hookups.h"

#include <exception>

#include "agent/core/amc_data.h"
#include "agent/core/cache.h"
#include "agent/interfaces/connector.h"
#include "kern/logger.h"

boost::signals2::connection hook_cache_to_link(agent_t& agent, cache_t& cache) {
  connector_t* connector = agent.holder<connector_t>().get();
  if (!connector) return boost::signals2::connection();
  return connector->on_account_invalidated.connect([&cache] {
    // The slots after this one (the scheduler's) still run.
    try {
      cache.drop_server_data();
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Cache] Failed to drop server data: %s", e.what());
    }
  });
}

boost::signals2::connection hook_metaconfig_to_link(agent_t& agent, amc_data_t& data) {
  connector_t* connector = agent.holder<connector_t>().get();
  if (agent.agent_mode() != AGENT_MODE_DAEMON || !connector) return boost::signals2::connection();
  agent_t* owner = &agent;
  // The slot keeps the agent, not the connector, and looks the connector up again when the event
  // comes.
  return connector->on_connected.connect([owner, &data] {
    if (connector_t* current = owner->holder<connector_t>().get())
      current->send_installed(data.installed_list());
  });
}
