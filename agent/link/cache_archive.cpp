#include "agent/link/cache_archive.h"

#include <sstream>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>

#include "agent/core/cache.h"

void cache_load_archived(cache_t& cache, const std::string& name, std::string& out) {
  std::string text;
  cache.load(name, text);
  std::istringstream in(text);
  boost::archive::text_iarchive archive(in);
  std::string value;
  archive >> value;
  out.swap(value);
}

void cache_store_string(cache_t& cache, const std::string& name, const std::string& text) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    archive << text;
  }
  cache.store(name, out.str());
}
