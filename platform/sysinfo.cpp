/*
 * Collects system figures through libc calls and /proc text. Failure shows in the return value,
 * except in page_size(), which falls back to a fixed size. read_meminfo() matches line keys
 * against a table of pointers into the caller's structure.
 */
#include "platform/sysinfo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform {

bool uptime_seconds(std::int64_t* out) {
  struct sysinfo si;
  if (sysinfo(&si) == 0) {
    *out = static_cast<std::int64_t>(si.uptime);
    return true;
  }
  // Second source when sysinfo() fails: the cast drops the fraction, so 12.97 gives 12.
  FILE* f = std::fopen("/proc/uptime", "re");
  if (!f) return false;
  double up = 0;
  bool ok = std::fscanf(f, "%lf", &up) == 1;
  std::fclose(f);
  if (ok) *out = static_cast<std::int64_t>(up);
  return ok;
}

// getloadavg() may give fewer than three samples, which counts as failure.
bool load_average(double out[3]) { return getloadavg(out, 3) == 3; }

long page_size() {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? n : 4096;
}

bool read_meminfo(meminfo_t& out, const char* path) {
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  struct field_t {
    const char* name;
    std::uint64_t* value;
  };
  const field_t fields[] = {{"MemTotal", &out.total},       {"MemFree", &out.free},
                            {"MemAvailable", &out.available}, {"Active", &out.active},
                            {"Shmem", &out.shared},         {"SwapTotal", &out.swap_total},
                            {"SwapFree", &out.swap_free},   {"Committed_AS", &out.committed}};
  // Only MemTotal is required; a field whose line is absent keeps the value the caller passed in.
  bool have_total = false;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    const char* colon = std::strchr(line, ':');
    if (!colon) continue;
    std::size_t len = static_cast<std::size_t>(colon - line);
    for (const field_t& fd : fields) {
      // Length and text must both match, so "Active(anon)" is not taken for "Active".
      if (std::strlen(fd.name) == len && std::strncmp(line, fd.name, len) == 0) {
        unsigned long long v = 0;
        if (std::sscanf(colon + 1, "%llu", &v) == 1) {
          *fd.value = v;
          if (fd.value == &out.total) have_total = true;
        }
      }
    }
  }
  std::fclose(f);
  return have_total;
}

bool read_uname(uname_info_t& out) {
  struct utsname u;
  if (uname(&u) != 0) return false;
  out.sysname = u.sysname;
  out.release = u.release;
  out.version = u.version;
  out.machine = u.machine;
  return true;
}

}  // namespace platform
