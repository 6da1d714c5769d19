// The configuration of one application component as the agent hands it
// around: setting key -> text value. Keys ("Section/Name" as a rule) compare
// without regard to letter case; values are stored and compared byte for byte.
// How it goes into an archive: agent/core/app_config_serialization.h.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kern/textutil.h"

typedef std::map<ci_string, std::string> app_config_map_t;

class app_config_t : public app_config_map_t {
 public:
  app_config_t() {}
  app_config_t(const app_config_map_t& map) : app_config_map_t(map) {}

  // Hides the map's iterator lookup: an absent key is an empty optional,
  // never an empty text.
  std::optional<std::string> find(const std::string& key) const;

  // "app_config_t:" and "key --> value" per entry at DEBUG2; values of
  // secret-looking keys are masked.
  void dump() const;
  // Adds every entry under the key's text, replacing a value already there.
  void copy_to(std::map<std::string, std::string>& out) const;
  // Inserts every entry of source, replacing present values; removes nothing.
  app_config_t& assign(const app_config_map_t& source);
  // Like assign, but a key already present throws std::logic_error
  // "repeating parameter \"<key>\""; the entries taken before it stay.
  app_config_t& assign_unique(const app_config_map_t& source);
  // Takes the values of incoming's keys that are present here and leaves in
  // incoming only the keys that are not. True when a value here changed.
  bool update(app_config_t& incoming);
  // The keys of new_config that old_config lacks or holds with another value
  // (new value), and the keys that only old_config has (empty value).
  static app_config_t diff(const app_config_t& old_config, const app_config_t& new_config);
  // "key = value\n" per entry.
  std::string to_text() const;

  bool operator==(const app_config_t& other) const;
  bool operator!=(const app_config_t& other) const { return !(*this == other); }
};
