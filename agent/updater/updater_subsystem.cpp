/*
 * Connects the update machinery to the agent around it. The constructor gathers the process
 * manager, the cache, the paths, the waits and a way to reach the server client into one
 * environment and builds the working part from it. Server orders and connection events are
 * subscribed in init, and only in daemon mode, whereas configure and force_update act in other
 * modes too. Stopping drops those subscriptions before it cleans up.
 */
#include "agent/updater/updater_subsystem.h"

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "agent/core/amc_data.h"
#include "agent/core/cache.h"
#include "agent/core/conf_mgr.h"
#include "agent/core/config.h"
#include "agent/interfaces/process_mgr.h"
#include "agent/interfaces/connector.h"
#include "platform/paths.h"

namespace upd {

updater_options_t::updater_options_t()
    : script_path(paths::update_script), ini_path(paths::common_ini), lock_default(paths::updater_lock) {}

namespace {

template <class X>
X& required(agent_t& agent, const char* what) {
  // An absent neighbour becomes an exception here, so callers get a reference and need no null
  // check.
  X* x = agent.holder<X>().get();
  if (!x) throw std::logic_error(std::string("the updater needs the ") + what);
  return *x;
}

}  // namespace

updater_subsystem_t::updater_subsystem_t(agent_t& agent, const updater_options_t& options)
    : agent_(agent), configurator_(options.script_path, options.lock_default), exists_(std::make_shared<bool>(true)) {
  impl_env_t env;
  env.io = &agent.get_io_service();
  env.process_mgr = agent.holder<process_mgr_t>().get();
  env.cache = agent.holder<cache_t>().get();
  // Looks the connector up on each call instead of keeping it; without one the client is null. The
  // agent is captured by reference and must outlive this function object.
  env.client = [&agent]() -> boost::shared_ptr<net2::proto::a2s::client_iface> {
    connector_t* connector = agent.holder<connector_t>().get();
    return connector ? connector->client() : nullptr;
  };
  // Listeners connect to this object's signal; the working part may outlive
  // it by a few handlers, so it reaches the signal only while it exists.
  boost::signals2::signal<void(bool, bool)>* signal = &update_finished;
  std::weak_ptr<bool> exists = exists_;
  env.on_finished = [signal, exists](bool bases, bool ok) {
    if (exists.lock()) (*signal)(bases, ok);
  };
  env.check_only = agent.agent_mode() == AGENT_MODE_CHECK;
  env.script_path = options.script_path;
  env.ini_path = options.ini_path;
  env.answer_wait = options.answer_wait;
  env.finish_wait = options.finish_wait;
  impl_ = boost::make_shared<impl_t>(env);
}

// exists_ is the last member declared and so the first destroyed; from then on on_finished finds
// the weak pointer expired.
updater_subsystem_t::~updater_subsystem_t() {}

void updater_subsystem_t::init() {
  if (agent_.agent_mode() != AGENT_MODE_DAEMON) return;
  if (connector_t* connector = agent_.holder<connector_t>().get()) {
    // The handlers hold a weak pointer, so a subscription does not keep the working part alive.
    boost::weak_ptr<impl_t> weak = impl_;
    for (const boost::signals2::connection& c : connect_client_orders(connector->client(), weak))
      orders_.emplace_back(c);
    connected_ = connector->on_connected.connect([weak] {
      if (boost::shared_ptr<impl_t> impl = weak.lock()) impl->on_connected();
    });
  }
}

void updater_subsystem_t::stop() {
  // A stopping agent starts no new run: orders that arrive from now on are
  // not taken.
  orders_.clear();
  connected_.disconnect();
  impl_->cleanup();
}

void updater_subsystem_t::configure(config_t& config) {
  managed_apps_t apps;
  if (amc_data_t* amc = agent_.holder<amc_data_t>().get()) {
    apps.has_bases = amc->has_any_app_7_10_62_101_109();
    apps.has_blacklist = amc->has_app_51();
    apps.spamfilter_kind = amc->spamfilter_flag();
  }
  common_config_mgr_t* common = agent_.holder<common_config_mgr_t>().get();
  // Stands in when there is no common configuration manager, so the configurator gets a
  // configuration either way.
  const config_t empty;
  configurator_.configure(*impl_, config, common ? common->config() : empty, apps,
                          agent_.agent_mode() == AGENT_MODE_DAEMON, required<cache_t>(agent_, "cache"));
}

void updater_subsystem_t::force_update(int mode) {
  configurator_.force_update(*impl_, mode, required<cache_t>(agent_, "cache"),
                             agent_.agent_mode() == AGENT_MODE_CHECK);
}

}  // namespace upd
