// Facts about the running system for the start-up report, read from the
// host's own sources (sysinfo, getloadavg, sysconf, /proc/meminfo, uname).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Tag put in front of the report lines that carry these figures.
constexpr const char* sysinfo_tag = "[Linux]";

// Seconds since boot; false when it cannot be learnt.
bool uptime_seconds(std::int64_t* out);
// The three load averages; false when unavailable.
bool load_average(double out[3]);
// Memory page size in bytes; 4096 when the query fails.
long page_size();

// Figures of /proc/meminfo, in kB.
struct meminfo_t {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t available = 0;
  std::uint64_t active = 0;
  std::uint64_t shared = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
  std::uint64_t committed = 0;
};
// Reads a meminfo text file; false when it cannot be read or lacks MemTotal.
bool read_meminfo(meminfo_t& out, const char* path = "/proc/meminfo");

// uname fields of the running kernel.
struct uname_info_t {
  std::string sysname;
  std::string release;
  std::string version;
  std::string machine;
};
bool read_uname(uname_info_t& out);

}  // namespace platform
