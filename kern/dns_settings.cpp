/*
 * Keeps the resolver configuration and the query counters for the whole process. One mutex guards
 * the server and domain lists, while time-out, tries and statistics are atomics used without it.
 * Setters store first and log after the lock is released. A resolve_timer_t feeds the counters
 * when it is destroyed, and log_stat turns them into an average.
 */
#include "kern/dns_settings.h"

#include <mutex>

#include "kern/logger.h"

namespace dns {

namespace debug {
bool g_dns_debug = false;
}  // namespace debug

namespace resolver {

atomic32_t g_seconds(5);
atomic32_t g_tries(3);
atomic64_t g_count(0);
atomic64_t g_ms(0);

namespace {

std::mutex& settings_lock() {
  static std::mutex* m = new std::mutex;  // never destroyed: queries may run at exit
  return *m;
}
// Callers must hold settings_lock() while they use the reference; the same goes for
// domains_value().
std::string& servers_value() {
  static std::string* s = new std::string;
  return *s;
}
std::vector<std::string>& domains_value() {
  static std::vector<std::string>* d = new std::vector<std::string>;
  return *d;
}

void store32(atomic32_t& a, d_uint32_t v) { a.exchange(v); }

}  // namespace

void set_servers(const std::string& list) {
  {
    std::lock_guard<std::mutex> g(settings_lock());
    servers_value() = list;
  }
  if (!root_log_enabled(LL_TRACE)) return;
  if (list.empty())
    KERN_LOG(LL_TRACE, "[DNS] Resolver DNS server list cleared");
  else
    KERN_LOG(LL_TRACE, "[DNS] Resolver DNS server list set to \"%s\"", list.c_str());
}

std::string get_servers() {
  std::lock_guard<std::mutex> g(settings_lock());
  return servers_value();
}

void set_timeout(unsigned seconds, unsigned tries) {
  // 0 and 5 both store 5, so set_timeout(0, 4) yields 5 seconds and 4 tries.
  if (seconds == 0 || seconds == 5) {
    store32(g_seconds, 5);
    KERN_LOG(LL_TRACE, "[DNS] Resolver timeout set to it's default value (%u second%s)", 5u, "s");
  } else {
    store32(g_seconds, seconds);
    KERN_LOG(LL_TRACE, "[DNS] Resolver timeout set to %u second%s", seconds, seconds == 1 ? "" : "s");
  }
  if (tries == 0 || tries == 3) {
    store32(g_tries, 3);
    KERN_LOG(LL_TRACE, "[DNS] Resolver retry count set to it's default value %u", 3u);
  } else {
    store32(g_tries, tries);
    KERN_LOG(LL_TRACE, "[DNS] Resolver retry count set to %u", tries);
  }
}

void set_domains(char** domains, int count) {
  std::vector<std::string> copy;
  if (domains && count > 0) {
    for (int i = 0; i < count; ++i) copy.push_back(domains[i] ? domains[i] : "");
  }
  std::string joined;
  for (const std::string& d : copy) {
    if (!joined.empty()) joined += ',';
    joined += d;
  }
  // Noted before the swap, after which copy holds the previous list. That list is freed when the
  // function ends, outside the lock.
  const bool cleared = copy.empty();
  {
    std::lock_guard<std::mutex> g(settings_lock());
    domains_value().swap(copy);
  }
  if (!root_log_enabled(LL_TRACE)) return;
  if (cleared)
    KERN_LOG(LL_TRACE, "[DNS] Resolver DNS domains list cleared");
  else
    KERN_LOG(LL_TRACE, "[DNS] Resolver DNS domains list set to \"%s\"", joined.c_str());
}

std::vector<std::string> get_domains() {
  std::lock_guard<std::mutex> g(settings_lock());
  return domains_value();
}

void get_channel_settings(std::string& servers, std::vector<std::string>& domains) {
  // One lock covers both copies, so no setter can run between them. The mutex is not recursive:
  // get_servers() and get_domains() must not be called here.
  std::lock_guard<std::mutex> g(settings_lock());
  servers = servers_value();
  domains = domains_value();
}

void log_stat(timegap_t) {
  if (!root_log_enabled(LL_NOTICE)) return;
  // Adding 0 reads the counter atomically. For 3 calls and 250 ms the average is 83; without calls
  // the divisor 1 avoids a division by zero.
  d_uint64_t count = g_count.fetch_add(0);
  d_uint64_t total = g_ms.fetch_add(0);
  d_uint64_t avg = total / (count ? count : 1);
  KERN_LOG(LL_NOTICE, "[DNS] Total %s calls, %s ms average time", std::to_string(count).c_str(),
           std::to_string(avg).c_str());
}

void add_stat(d_uint64_t ms) {
  g_count.fetch_add(1);
  g_ms.fetch_add(ms);
}

}  // namespace resolver

resolve_timer_t::resolve_timer_t(const std::string& host) : host_(host) {}

resolve_timer_t::~resolve_timer_t() {
  try {
    timegap_t took = timestamp_t() - start_;
    KERN_LOG(LL_DEBUG3, "[DNS] Resolve \"%s\" time is %s", host_.c_str(), elapsed_time(took).c_str());
    long ms = took.get(timegap_t::msec, 0);
    // A negative duration would turn into a huge unsigned number and spoil the total, so it counts
    // as 0.
    resolver::add_stat(ms > 0 ? static_cast<d_uint64_t>(ms) : 0);
  } catch (...) {
    // A timer never turns a finished query into a failure.
  }
}

}  // namespace dns
