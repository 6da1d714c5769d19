/*
 * Holds the operations of a component's configuration that go beyond the plain map: merging,
 * comparing and printing. Because the class's own find returns a copied value and hides the map's
 * lookup, code here that needs an iterator names app_config_map_t::find explicitly. Keys match
 * without regard to case throughout, while values differ on a single byte.
 */
#include "agent/core/app_config.h"

#include <stdexcept>

#include "agent/core/secret_keys.h"
#include "kern/logger.h"
#include "kern/textutil.h"

namespace {

// Built from data and length, so a NUL inside the key does not cut the text short.
std::string key_text(const ci_string& key) { return std::string(key.data(), key.size()); }

}  // namespace

std::optional<std::string> app_config_t::find(const std::string& key) const {
  const const_iterator it = app_config_map_t::find(ci_string(key.data(), key.size()));
  if (it == end()) return std::nullopt;
  return it->second;
}

void app_config_t::dump() const {
  // Leaves before any line is built, so a disabled level costs no formatting.
  if (!root_log_enabled(LL_DEBUG2)) return;
  KERN_LOG(LL_DEBUG2, "%s", "app_config_t:");
  for (const auto& entry : *this) {
    const std::string key = key_text(entry.first);
    // Keys and values come from the server or a local client.
    const std::string line = log_field(key) + " --> " + log_field(value_for_display(key, entry.second));
    KERN_LOG(LL_DEBUG2, "%s", line.c_str());
  }
}

void app_config_t::copy_to(std::map<std::string, std::string>& out) const {
  for (const auto& entry : *this) out[key_text(entry.first)] = entry.second;
}

app_config_t& app_config_t::assign(const app_config_map_t& source) {
  for (const auto& entry : source) (*this)[entry.first] = entry.second;
  return *this;
}

app_config_t& app_config_t::assign_unique(const app_config_map_t& source) {
  for (const auto& entry : source) {
    if (!insert(entry).second)
      throw std::logic_error("repeating parameter \"" + key_text(entry.first) + "\"");
  }
  return *this;
}

// Here {A=1} and incoming {a=2, B=3} end as {A=2} and {B=3}, with true returned; the key keeps the
// spelling it has here.
bool app_config_t::update(app_config_t& incoming) {
  bool changed = false;
  for (iterator in = incoming.begin(); in != incoming.end();) {
    const iterator here = app_config_map_t::find(in->first);
    if (here == end()) {
      ++in;
      continue;
    }
    if (here->second != in->second) {
      here->second = in->second;
      changed = true;
    }
    in = incoming.erase(in);
  }
  return changed;
}

app_config_t app_config_t::diff(const app_config_t& old_config, const app_config_t& new_config) {
  app_config_t out;
  for (const auto& entry : new_config) {
    const const_iterator old = old_config.app_config_map_t::find(entry.first);
    if (old == old_config.end() || old->second != entry.second) out.insert(entry);
  }
  // These keys are absent from new_config, so the inserts cannot collide with those above. Old
  // {A=1, B=2} against new {A=1, C=3} gives {B="", C=3}.
  for (const auto& entry : old_config)
    if (new_config.app_config_map_t::find(entry.first) == new_config.end())
      out.insert(value_type(entry.first, std::string()));
  return out;
}

std::string app_config_t::to_text() const {
  std::string out;
  for (const auto& entry : *this) {
    out.append(entry.first.data(), entry.first.size());
    out += " = ";
    out += entry.second;
    out += '\n';
  }
  return out;
}

bool app_config_t::operator==(const app_config_t& other) const {
  if (size() != other.size()) return false;
  // Both maps sort by the same key order, so equal ones pair up entry by entry.
  for (const_iterator a = begin(), b = other.begin(); a != end(); ++a, ++b)
    if (a->first != b->first || a->second != b->second) return false;
  return true;
}
