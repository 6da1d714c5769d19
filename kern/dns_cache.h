// Cache of lookup outcomes, successful and failed alike, so that repeated
// lookups are answered without a query and a failure is reported again
// without another wait. Entries live until a gc after their expiry time.
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "kern/atomic.h"
#include "kern/dns_types.h"
#include "kern/logger.h"
#include "kern/sync.h"
#include "kern/timestamp.h"

namespace dns {

// Source of the current time (tests step it by hand).
typedef timestamp_t (*cache_clock_t)();
timestamp_t cache_system_clock();

// Addresses ordered byte by byte, first byte first; IPv6 ties by scope id.
struct cmp4 {
  bool operator()(const in_addr& a, const in_addr& b) const {
    return std::memcmp(&a.s_addr, &b.s_addr, sizeof a.s_addr) < 0;
  }
};
struct cmp6 {
  bool operator()(const ip6pp_t& a, const ip6pp_t& b) const {
    int c = std::memcmp(a.addr.s6_addr, b.addr.s6_addr, sizeof a.addr.s6_addr);
    return c != 0 ? c < 0 : a.scope < b.scope;
  }
};

template <class Key, class Value, class Cmp = std::less<Key>>
class name_cache_t {
 public:
  typedef kern_n::sh_ptr_t<Value> sh_value_t;
  struct entry_t {
    timestamp_t expires;
    sh_value_t value;
    sh_result_t result;
  };
  typedef kern_n::sh_ptr_t<entry_t> sh_entry_t;

  // Lifetimes in minutes; 0 stores no entry of that kind.
  name_cache_t(d_uint32_t ttl_ok, d_uint32_t ttl_failed, const char* name,
               cache_clock_t clock = cache_system_clock)
      : hits_(0), misses_(0), ttl_ok_(ttl_ok), ttl_failed_(ttl_failed), name_(name),
        clock_(clock ? clock : cache_system_clock) {}
  ~name_cache_t() { clear(); }
  name_cache_t(const name_cache_t&) = delete;
  name_cache_t& operator=(const name_cache_t&) = delete;

  // The entry of key (its pointer is null when the key is absent). Expiry
  // is not examined: an entry stays visible until gc removes it.
  sh_entry_t get(const Key& key) {
    slocker_t<rwlock_t> hold(lock_);
    typename map_t::const_iterator it = map_.find(key);
    if (it == map_.end()) {
      misses_.fetch_add(1);
      return sh_entry_t();
    }
    hits_.fetch_add(1);
    return it->second;
  }

  // Stores an outcome unless its lifetime is 0; a key that is present keeps
  // its first entry and expiry time.
  void put(const Key& key, const sh_value_t& value, const sh_result_t& result) {
    const d_uint32_t ttl = result->failed() ? ttl_failed_ : ttl_ok_;
    if (ttl == 0) return;
    entry_t* e = new entry_t;
    sh_entry_t entry(e);
    e->expires = clock_() + timegap_t(static_cast<long>(ttl), timegap_t::minute);
    e->value = value;
    e->result = result;
    xlocker_t<rwlock_t> hold(lock_);
    std::pair<typename map_t::iterator, bool> ins = map_.insert(std::make_pair(key, entry));
    if (ins.second) {
      try {
        expiry_index_.insert(std::make_pair(e->expires, ins.first));
      } catch (...) {
        map_.erase(ins.first);  // every entry stays reachable by gc
        throw;
      }
    }
  }

  // Removes every entry whose expiry time is not later than now.
  void gc(timestamp_t now) {
    xlocker_t<rwlock_t> hold(lock_);
    typename index_t::iterator it = expiry_index_.begin();
    while (it != expiry_index_.end() && it->first <= now) {
      map_.erase(it->second);
      it = expiry_index_.erase(it);
    }
  }
  void clear() { gc(timestamp_t::never()); }

  void stat(d_uint64_t& hits, d_uint64_t& misses, d_uint64_t& items) {
    slocker_t<rwlock_t> hold(lock_);
    hits += hits_.get();
    misses += misses_.get();
    items += map_.size();
  }

  void info() {
    d_uint64_t items, hits, misses;
    {
      slocker_t<rwlock_t> hold(lock_);
      items = map_.size();
      hits = hits_.get();
      misses = misses_.get();
    }
    if (!root_log_enabled(LL_INFO)) return;
    KERN_LOG(LL_INFO, "[DNS] Now there %s %s item%s (%s hits, %s missed) in cache \"%s\"",
             items == 1 ? "is" : "are", std::to_string(items).c_str(), items == 1 ? "" : "s",
             std::to_string(hits).c_str(), std::to_string(misses).c_str(), name_);
  }

  const char* name() const { return name_; }

 private:
  typedef std::map<Key, sh_entry_t, Cmp> map_t;
  // Every entry is indexed, also several with one expiry time.
  typedef std::multimap<timestamp_t, typename map_t::iterator> index_t;

  rwlock_t lock_;
  map_t map_;
  index_t expiry_index_;
  atomic64_t hits_;
  atomic64_t misses_;
  const d_uint32_t ttl_ok_;
  const d_uint32_t ttl_failed_;
  const char* name_;
  cache_clock_t clock_;
};

typedef name_cache_t<std::string, ip4_list_t> name_ip4_cache_t;
typedef name_cache_t<std::string, ip6_list_t> name_ip6_cache_t;
typedef name_cache_t<in_addr, std::string, cmp4> ip4_name_cache_t;
typedef name_cache_t<ip6pp_t, std::string, cmp6> ip6_name_cache_t;

class cache_t {
 public:
  cache_t(d_uint32_t ttl_ok, d_uint32_t ttl_failed, cache_clock_t clock = cache_system_clock);
  cache_t(const cache_t&) = delete;
  cache_t& operator=(const cache_t&) = delete;

  void gc(timestamp_t now);
  void info();
  void stat(d_uint64_t& hits, d_uint64_t& misses, d_uint64_t& items);
  timestamp_t now() const { return clock_(); }

  name_ip4_cache_t name_ip4;
  name_ip6_cache_t name_ip6;
  ip4_name_cache_t ip4_name;
  ip6_name_cache_t ip6_name;

 private:
  cache_clock_t clock_;
};

typedef kern_n::sh_ptr_t<cache_t> sh_cache_t;

// The process-wide holder of the installed cache. Readers take their own
// reference, so a cache replaced meanwhile stays valid for them.
class cache_holder_t {
 public:
  sh_cache_t get();
  void set(const sh_cache_t& c);

 private:
  fast_mutex_t lock_;
  sh_cache_t holder_;
};

extern cache_holder_t& sh_cache;

namespace cache {
// Installs a new empty cache with lifetimes in minutes.
void start(d_uint32_t ttl_ok, d_uint32_t ttl_failed, cache_clock_t clock = nullptr);
// Installs a holder without a cache.
void stop();
void gc();
void info();
void stat(d_uint64_t& hits, d_uint64_t& misses, d_uint64_t& items);
bool started();
}  // namespace cache

}  // namespace dns
