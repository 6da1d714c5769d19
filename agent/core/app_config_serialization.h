// How a component's configuration goes into an archive (the cache's entries,
// the queued reports): included where such an archive is built or read, so
// that the users of the configuration need none of Boost.Serialization.
#pragma once

#include <boost/serialization/map.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "agent/core/app_config.h"

namespace boost {
namespace serialization {

// Stored as its map part alone, by value: stored archives carry no
// base-class record.
template <class Archive>
void serialize(Archive& ar, app_config_t& config, const unsigned int /*version*/) {
  ar& static_cast<app_config_map_t&>(config);
}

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
