// Where a statistics report of a local component comes from.
#pragma once

#include <cstdint>
#include <string>

struct stat_source_t {
  std::int32_t app_id = 0;
  std::string uuid;
  std::string user;
};
