// Typed readings of single settings. The getters with a default never fail on
// what the file says: they report the problem through the configuration's
// warning handler ("... Default value (x) used.") and keep the default.
#pragma once

#include <list>
#include <string>

#include "agent/core/config.h"
#include "kern/amtypes.h"

void get_with_default(const config_t& config, const std::string& name, std::string& out,
                      const std::string& default_value);
// Decimal with an optional sign; inclusive bounds.
void get_with_default(const config_t& config, const std::string& name, d_uint32_t& out,
                      d_uint32_t default_value, d_uint32_t minimum, d_uint32_t maximum);
void get_with_default(const config_t& config, const std::string& name, bool& out,
                      bool default_value);
// Every value in order; on a problem a list of the default text alone.
void get_with_default(const config_t& config, const std::string& name,
                      std::list<std::string>& out, const std::string& default_value);

// The value of a setting that must have exactly one.
inline std::string get_single(const config_t& config, const std::string& name) {
  return config_t::get_single(config, name);
}
