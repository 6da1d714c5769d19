#include "agent/core/regex_map.h"

#include "agent/core/utils.h"

void regex_map_t::set(const std::string& pattern, const std::string& target) {
  (*this)[pattern] = target;
}

bool regex_map_t::lookup(const std::string& name, std::string& target) const {
  // One expression per pattern tried: lookups come once per section header
  // of a component file, too rarely to keep compiled expressions around.
  for (const auto& entry : *this) {
    if (wildcard_match(name, entry.first)) {
      target = entry.second;
      return true;
    }
  }
  return false;
}

bool regex_map_t::matches(const std::string& name) const {
  std::string target;
  return lookup(name, target);
}

bool regex_map_t::contains_value(const std::string& target) const {
  for (const auto& entry : *this)
    if (entry.second == target) return true;
  return false;
}

std::string regex_map_t::to_text() const {
  std::string out;
  for (const_iterator it = begin(); it != end(); ++it) {
    if (it != begin()) out += "; ";
    out += it->first;
    out += " ---> ";
    out += it->second;
  }
  return out;
}
