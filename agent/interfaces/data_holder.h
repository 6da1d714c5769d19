// Configuration of the local components and the rights, as received or read.
#pragma once

#include <set>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "agent/core/amc_data.h"
#include "agent/core/app_config.h"
#include "agent/core/subsystem.h"
#include "kern/amtypes.h"
#include "kern/rights.h"
#include "kern/textutil.h"

class data_holder_t : public subsystem_base_t<dh_name> {
 public:
  // The component's current configuration (a snapshot that never changes);
  // throws std::runtime_error when none is held.
  virtual boost::shared_ptr<app_config_t> get_config(d_uint32_t app_id, const ci_string& component) = 0;
  // A configuration a component stores; listeners hear of it through
  // on_configs_changed, never synchronously.
  virtual void set_config(d_uint32_t app_id, const ci_string& component, const app_config_t& config) = 0;
  // The current rights; throws std::runtime_error "No rights available"
  // while none are held.
  virtual boost::shared_ptr<rights_t> rights() = 0;
  // Forgets every configuration and the rights (the account is no longer
  // valid); the expected entries are built again, all of them missing.
  virtual void clear() = 0;
  // True once a configuration of every expected component and the rights
  // are held.
  virtual bool ready() = 0;
  // Logs at WARNING what is still missing for ready().
  virtual void report_missing() = 0;
  // Fills what is still missing from what the last run stored in the cache
  // (the server cannot be reached).
  virtual void load_from_cache() = 0;
  // Gives every application with a "vexil-monitor" component a
  // configuration for that component.
  virtual void monitor_components() = 0;
  // Queues one configuration report of the application for the KS server;
  // throws std::runtime_error when there is nothing to export.
  virtual void check_export(unsigned app_id) = 0;

  // The data became available.
  boost::signals2::signal<void()> on_data_ready;
  // Configurations changed; posted to the io_service.
  boost::signals2::signal<void(const std::set<app_comp_id_t>&)> on_configs_changed;
  // The rights changed; posted to the io_service.
  boost::signals2::signal<void()> on_rights_changed;

  // New, not yet configured; the caller takes the first reference.
  static data_holder_t* create(agent_t& agent);
};
