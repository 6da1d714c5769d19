/*
 * Groups four lookup caches, names to addresses and back for IPv4 and IPv6, and keeps one such
 * group installed for the whole process. The functions in namespace cache take a counted reference
 * from the holder and work on that, so start() and stop() may swap the group meanwhile. Without an
 * installed group, gc() does nothing and stat() reports zeros.
 */
#include "kern/dns_cache.h"

namespace dns {

timestamp_t cache_system_clock() { return timestamp_t(); }

cache_t::cache_t(d_uint32_t ttl_ok, d_uint32_t ttl_failed, cache_clock_t clock)
    : name_ip4(ttl_ok, ttl_failed, "name -> ip4", clock),
      name_ip6(ttl_ok, ttl_failed, "name -> ip6", clock),
      ip4_name(ttl_ok, ttl_failed, "ip4 -> name", clock),
      ip6_name(ttl_ok, ttl_failed, "ip6 -> name", clock),
      clock_(clock ? clock : cache_system_clock) {}

void cache_t::gc(timestamp_t now) {
  name_ip4.gc(now);
  name_ip6.gc(now);
  ip4_name.gc(now);
  ip6_name.gc(now);
}

void cache_t::info() {
  name_ip4.info();
  name_ip6.info();
  ip4_name.info();
  ip6_name.info();
}

void cache_t::stat(d_uint64_t& hits, d_uint64_t& misses, d_uint64_t& items) {
  name_ip4.stat(hits, misses, items);
  name_ip6.stat(hits, misses, items);
  ip4_name.stat(hits, misses, items);
  ip6_name.stat(hits, misses, items);
}

sh_cache_t cache_holder_t::get() {
  // The lock covers only the copying of the pointer; work on the cache happens after it is
  // released.
  xlocker_t<fast_mutex_t> hold(lock_);
  return holder_;
}

void cache_holder_t::set(const sh_cache_t& c) {
  // After the swap, old holds the previous cache. Dropping its last reference clears four maps,
  // which would otherwise keep get() waiting.
  sh_cache_t old = c;
  {
    xlocker_t<fast_mutex_t> hold(lock_);
    holder_.swap(old);
  }
  // The previous cache is released here, outside the lock.
}

namespace {
cache_holder_t& make_holder() {
  // Never destroyed: lookups may still run while static objects go away.
  static cache_holder_t* h = new cache_holder_t;
  return *h;
}
}  // namespace

cache_holder_t& sh_cache = make_holder();

namespace cache {

void start(d_uint32_t ttl_ok, d_uint32_t ttl_failed, cache_clock_t clock) {
  sh_cache.set(sh_cache_t(new cache_t(ttl_ok, ttl_failed, clock)));
}

void stop() { sh_cache.set(sh_cache_t()); }

void gc() {
  sh_cache_t c = sh_cache.get();
  if (c) c->gc(c->now());
}

void info() {
  sh_cache_t c = sh_cache.get();
  if (c) {
    c->info();
  } else {
    KERN_LOG(LL_INFO, "[DNS] Cache was not enabled");
  }
}

void stat(d_uint64_t& hits, d_uint64_t& misses, d_uint64_t& items) {
  // Zeroed first because each of the four caches adds its counts to these totals.
  hits = misses = items = 0;
  sh_cache_t c = sh_cache.get();
  if (c) c->stat(hits, misses, items);
}

bool started() { return static_cast<bool>(sh_cache.get()); }

}  // namespace cache
}  // namespace dns
