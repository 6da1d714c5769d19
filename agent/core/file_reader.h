// Reads the components' configuration files in standalone mode: every file
// the metaconfig registry names is parsed, each component's files are merged
// into one configuration, and the result is published to the listeners.
#pragma once

#include <set>
#include <string>

#include <boost/signals2/signal.hpp>

#include "agent/core/amc_data.h"
#include "agent/core/app_config.h"
#include "agent/core/subsystem.h"

class file_reader_t : public subsystem_base_t<fr_name> {
 public:
  typedef boost::signals2::signal<void(const std::set<app_comp_id_t>&, const app_config_t&)>
      new_config_signal_t;

  // configure: forgets what it read before, then reads and publishes every
  // component file the registry names.

  // Reads the component's files again where their modification time changed
  // and publishes the groups that contain a changed file. Files that cannot
  // be read or parsed are logged; a component the registry lacks throws.
  virtual void reread(unsigned app_id, const std::string& component) = 0;

  // The components that share one set of files, and their merged
  // configuration. Listeners run on the thread that configures or rereads,
  // with the reader's lock held, one publication after another: a listener
  // must not call reread (it would deadlock).
  new_config_signal_t on_new_config;
};

// New, not yet configured; the caller takes the first reference.
file_reader_t* create_file_reader(agent_t& agent);
