// How a rights set goes into an archive: included where such an archive is
// built or read, so that the users of the rights need none of
// Boost.Serialization.
#pragma once

#include <map>

#include <boost/serialization/map.hpp>

#include "kern/rights.h"

namespace boost {
namespace serialization {

// Stored as its map alone, class version 0: entries written by earlier runs
// stay readable.
template <class Archive>
void serialize(Archive& ar, rights_t& rights, const unsigned int /*version*/) {
  ar& static_cast<std::map<unsigned long, unsigned long>&>(rights);
}

}  // namespace serialization
}  // namespace boost
