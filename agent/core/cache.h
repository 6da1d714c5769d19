// The agent's persistent state between runs: named entries, one encrypted
// file each in the cache directory.
#pragma once

#include <string>

#include "agent/core/subsystem.h"
#include "kern/amtypes.h"
#include "platform/paths.h"

class cache_t : public subsystem_base_t<cache_name> {
 public:
  // Removes every entry that came from the KS server (rights, schedules,
  // configurations); the reports queued for it stay.
  virtual void drop_server_data() = 0;
  // A missing entry is no error.
  virtual void drop(const std::string& name) = 0;
  virtual void load(const std::string& name, std::string& text) = 0;
  virtual void store(const std::string& name, const std::string& text) = 0;

  static cache_t* create(agent_t& agent);
  // For tests: the default directory and whether the process counts as root.
  static cache_t* create(agent_t& agent, const std::string& default_dir, bool running_as_root);
};

cache_t* create_cache(agent_t& agent);

// Entry name of one application's configuration: "44.conf".
std::string config_file_name(d_uint32_t app_id);
