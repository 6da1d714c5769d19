// The registry of the suite's applications, read from the metaconfig files
// of one directory at every configuration pass: application names and ids,
// their components with configuration files and sections, and per
// configuration file the rules that map key patterns to section names.
//
// The tables change only inside configure; the lookups only read, and none
// may run while a configuration pass is under way.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/core/app_config.h"
#include "agent/core/regex_map.h"
#include "agent/core/subsystem.h"
#include "kern/amtypes.h"
#include "kern/textutil.h"
#include "platform/paths.h"

// One component of one application.
struct app_comp_id_t {
  d_uint32_t app_id;
  ci_string component;

  bool operator<(const app_comp_id_t& o) const {
    if (app_id != o.app_id) return app_id < o.app_id;
    return component < o.component;
  }
  bool operator==(const app_comp_id_t& o) const {
    return app_id == o.app_id && component == o.component;
  }
};

// A configuration file that no metaconfig names.
class unknown_file : public std::logic_error {
 public:
  explicit unknown_file(const std::string& path)
      : std::logic_error("File not mentioned in AMC files: " + path) {}
};

class amc_data_t : public subsystem_base_t<amc_data_name> {
 public:
  void configure(config_t& config) override = 0;

  // Ascending.
  virtual std::vector<d_uint32_t> app_ids() const = 0;
  // Components whose configuration files hold exactly this path.
  virtual std::set<app_comp_id_t> components_of_file(const std::string& path) const = 0;
  virtual std::set<ci_string> components_of_app(d_uint32_t id) const = 0;
  // Section-name wildcard -> target key. Throws unknown_file for a path no
  // component names.
  virtual regex_map_t file_rules(const std::string& path) const = 0;
  // All names of the application joined by "/".
  virtual std::string app_name(d_uint32_t id) const = 0;
  // First application in id order that has the name; throws
  // std::runtime_error "unknown application: " + name.
  virtual d_uint32_t app_id(const std::string& name) const = 0;
  // Never throws.
  virtual bool has_component(d_uint32_t id, const ci_string& component) const = 0;
  virtual bool has_any_app_7_101_109() const = 0;
  // Writes the entries of in that belong to the component into out.
  virtual void filter_config(d_uint32_t id, const ci_string& component,
                             const app_config_map_t& in, app_config_map_t& out) const = 0;
  // Replaces out with the component's configuration files.
  virtual void component_files(d_uint32_t id, const ci_string& component,
                               std::set<std::string>& out) const = 0;
  // Adds every configuration file the metaconfig names.
  virtual void all_files(std::set<std::string>& out) const = 0;
  virtual bool has_any_app_7_10_62_101_109() const = 0;
  virtual bool has_app_51() const = 0;
  // 3 when application 44 has a "spamfilter" component, else 0.
  virtual int spamfilter_flag() const = 0;
  // The component's sections; throws std::runtime_error for an application
  // or component the registry lacks.
  virtual std::set<ci_string> component_sections(d_uint32_t id, const ci_string& component) const = 0;
  // The INSTALLED report's text: "<id> <stamp> local <quoted base dir>" per
  // application in id order, separated by spaces; the stamp is the time of
  // the metaconfig file read last for it. A registry that reads no files
  // lists nothing.
  virtual std::string installed_list() const { return std::string(); }
};

// default_dir: used when "Agent/MetaConfigDir" is missing or unusable.
amc_data_t* create_amc_data(agent_t& agent, const std::string& default_dir = paths::metaconfig_dir);
