// The configuration of one application component as the agent hands it
// around: setting key -> text value. Keys ("Section/Name" as a rule) compare
// without regard to letter case; values are stored and compared byte for byte.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <boost/serialization/map.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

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

  // Stored as its map part alone, by value: stored archives carry no
  // base-class record.
  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar& static_cast<app_config_map_t&>(*this);
  }
};

namespace boost {
namespace serialization {

// A key travels as the std::string of its characters up to the first NUL.
template <class Archive>
void save(Archive& ar, const ci_string& key, const unsigned int /*version*/) {
  const std::string text(key.c_str());
  ar << text;
}

template <class Archive>
void load(Archive& ar, ci_string& key, const unsigned int /*version*/) {
  std::string text;
  ar >> text;
  key = text.c_str();
}

template <class Archive>
void serialize(Archive& ar, ci_string& key, const unsigned int version) {
  split_free(ar, key, version);
}

}  // namespace serialization
}  // namespace boost
