// Owners of one ini file's configuration: re-read on request, with the
// command-line overrides applied again after every re-read.
#pragma once

#include <memory>
#include <string>

#include "agent/core/config.h"
#include "agent/core/subsystem.h"
#include "platform/paths.h"

class conf_mgr_impl_t;

class conf_mgr_t {
 public:
  explicit conf_mgr_t(const std::shared_ptr<conf_mgr_impl_t>& impl) : impl_(impl) {}

  void set_path(const std::string& path);
  // Parses the file into a fresh configuration, applies the overrides and
  // only then takes its parameters: a file that fails leaves the current
  // ones in force and the error reaches the caller.
  void reload();
  // Applied at once and again after every reload.
  void set_override(const std::string& name, const std::string& source, const std::string& value);
  // The same object for the manager's whole life.
  config_t& config();

 private:
  std::shared_ptr<conf_mgr_impl_t> impl_;
};

std::unique_ptr<conf_mgr_t> create_conf_mgr();

// Warning handler of managed configurations: WARNING through the root logger.
void log_config_warning(const std::string& text);

// The suite's common ini file, re-read at start and on every reconfiguration.
class common_config_mgr_t : public subsystem_base_t<ccmgr_name> {
 public:
  virtual config_t& config() = 0;
};

common_config_mgr_t* create_common_config_mgr(agent_t& agent,
                                              const std::string& path = paths::common_ini);
