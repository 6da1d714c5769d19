// Typed readings of single settings. The getters with a default never fail on
// what the file says: they report the problem through the configuration's
// warning handler ("... Default value (x) used.") and keep the default.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "agent/core/config.h"
#include "kern/amtypes.h"
#include "kern/shown_text.h"

void get_with_default(const config_t& config, const std::string& name, std::string& out,
                      const std::string& default_value);
void get_with_default(const config_t& config, const std::string& name, bool& out,
                      bool default_value);
// Every value in order; on a problem a list of the default text alone.
void get_with_default(const config_t& config, const std::string& name,
                      std::list<std::string>& out, const std::string& default_value);

// What an absent number setting means: a setting every configuration is
// expected to carry warns, one that is rarely set takes its default quietly.
enum class absent_key_t { warn, quiet };

// The one reading of a bounded number setting: unsigned decimal digits only,
// between minimum and maximum inclusive. Anything else (a sign, garbage, an
// empty value, a number past the bounds or past 32 bits) warns with the file
// and the parameter named, and gives the default.
d_uint32_t get_bounded_uint(const config_t& config, const std::string& name, d_uint32_t default_value,
                            d_uint32_t minimum, d_uint32_t maximum, absent_key_t when_absent);

// The value of a setting that must have exactly one.
inline std::string get_single(const config_t& config, const std::string& name) {
  return config_t::get_single(config, name);
}
