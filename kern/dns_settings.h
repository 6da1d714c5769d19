// Process-wide resolver settings, the DNS debug switch and the call
// statistics. The settings are read by every new query channel; a changed
// setting applies from the next query on.
#pragma once

#include <string>
#include <vector>

#include "kern/atomic.h"
#include "kern/timestamp.h"

namespace dns {

namespace debug {
// Enables the query wrapper's debug lines; set by the network start-up.
extern bool g_dns_debug;
}  // namespace debug

namespace resolver {

// First-try time-out in seconds (later tries are longer) and try count.
extern atomic32_t g_seconds;
extern atomic32_t g_tries;
// Number of timed queries and their total duration in milliseconds.
extern atomic64_t g_count;
extern atomic64_t g_ms;

// Comma-separated servers ("host[:port],..."); empty: the system's resolver
// configuration. Copied and stored under a lock.
void set_servers(const std::string& list);
std::string get_servers();
// 0 means the default (5 seconds, 3 tries).
void set_timeout(unsigned seconds, unsigned tries);
// Search domains; the array is copied. A null array or a count of 0 clears.
void set_domains(char** domains, int count);
std::vector<std::string> get_domains();
// Server list and domains read together, as a channel set-up needs them.
void get_channel_settings(std::string& servers, std::vector<std::string>& domains);
// NOTICE line with the call count and the average duration.
void log_stat(timegap_t unused);
void add_stat(d_uint64_t ms);

}  // namespace resolver

// Times one query: logs its duration at DEBUG3 and counts it when it ends,
// also when the query leaves by an exception.
class resolve_timer_t {
 public:
  explicit resolve_timer_t(const std::string& host);
  ~resolve_timer_t();
  resolve_timer_t(const resolve_timer_t&) = delete;
  resolve_timer_t& operator=(const resolve_timer_t&) = delete;

 private:
  std::string host_;
  timestamp_t start_;
};

}  // namespace dns
