/*
 * Answers lookups in both directions by the same sequence: try the cache, on a miss run one timed
 * query through dns::utils, store the outcome, then raise or return it. Because a failure is
 * stored before it is raised, a later cache hit raises the same error again. The address text
 * functions parse first and start a lookup only when the text is not numeric. Results leave as
 * shared lists, as single addresses or as text cut to fit the caller's buffer.
 */
#include "kern/dns_resolve.h"

#include <ares.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "kern/addr_text.h"
#include "kern/dns_cache.h"
#include "kern/dns_cares.h"
#include "kern/dns_settings.h"
#include "kern/exceptions.h"

namespace dns {

namespace {

const char* const forward_format = "cannot resolve address of host \"%s\"  because of %s";
const char* const reverse_format = "cannot resolve name of host \"%s\" because of %s";

// With size 4, "host" gives n = 3 and the buffer holds "hos" plus the terminator. Returning early
// on size 0 also keeps size - 1 from wrapping.
void copy_out(const std::string& text, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

sh_result_t query_name(const std::string& name, ip4_list_t& list) {
  return utils::rez_name_ip4(name.c_str(), list);
}

sh_result_t query_name(const std::string& name, ip6_list_t& list) {
  return utils::rez_name_ip6(name, list);
}

// Cache first; on a miss one timed query whose outcome, failed or not, is
// stored before it is raised.
template <class List>
kern_n::sh_ptr_t<List> forward(const char* host, name_cache_t<std::string, List> cache_t::*map) {
  const std::string name = host ? host : "";
  // Taken once, so the outcome is stored in the cache that was searched even if another is
  // installed during the query.
  sh_cache_t cache = sh_cache.get();
  if (cache) {
    typename name_cache_t<std::string, List>::sh_entry_t hit = ((*cache).*map).get(name);
    if (hit) {
      raise_if(hit->result, forward_format, name);
      return hit->value;
    }
  }
  kern_n::sh_ptr_t<List> list(new List);
  // Started only after a miss, so cache hits do not count in the statistics. It stops when the
  // function is left, by return or by exception.
  resolve_timer_t timer(name);
  sh_result_t result = query_name(name, *list);
  if (cache) ((*cache).*map).put(name, list, result);
  raise_if(result, forward_format, name);
  return list;
}

}  // namespace

void raise_if(const sh_result_t& result, const char* format, const std::string& host) {
  if (!result->failed()) return;
  // Checked first because a time-out result from retcode carries no text; the wording comes from
  // c-ares instead.
  if (result->timeout)
    KERN_THROW(utils::dns_timeout_exception_shell_t, format, host.c_str(),
               ares_strerror(ARES_ETIMEOUT));
  KERN_THROW(host_not_found_exception_shell_t, format, host.c_str(), result->text.c_str());
}

sh_ip4_list_t resolve_name0(const char* host) { return forward(host, &cache_t::name_ip4); }

sh_ip6_list_t resolve_name_ex0(const char* host) { return forward(host, &cache_t::name_ip6); }

in_addr resolve_name(const char* host) {
  sh_ip4_list_t list = resolve_name0(host);
  // A successful query may still bring no address, and front() on an empty vector is undefined.
  if (list->empty())
    KERN_THROW(utils::empty_answer_exception_shell_t, forward_format, host ? host : "",
               "empty answer received");
  return list->front();
}

in6_addr resolve_name_ex(const char* host, int* scope) {
  sh_ip6_list_t list = resolve_name_ex0(host);
  if (list->empty())
    KERN_THROW(utils::empty_answer_exception_shell_t, forward_format, host ? host : "",
               "empty answer received");
  if (scope) *scope = list->front().scope;
  return list->front().addr;
}

in_addr dinet_aton(const char* text) {
  in_addr a;
  if (dinet_aton(text, a)) return a;
  return resolve_name(text);
}

in6_addr dinet6_aton_ex(const char* text, int* scope) {
  in6_addr a;
  // Gives the caller a defined value even if the lookup below raises.
  if (scope) *scope = 0;
  if (dinet6_aton(text, a, scope)) return a;
  return resolve_name_ex(text, scope);
}

in6_addr dinet6_aton(const char* text) { return dinet6_aton_ex(text, nullptr); }

char* resolve_addr(in_addr addr, char* buffer, std::size_t size) {
  std::string host;
  dinet_ntoa(addr, host);
  sh_cache_t cache = sh_cache.get();
  if (cache) {
    ip4_name_cache_t::sh_entry_t hit = cache->ip4_name.get(addr);
    if (hit) {
      raise_if(hit->result, reverse_format, host);
      copy_out(*hit->value, buffer, size);
      return buffer;
    }
  }
  std::vector<char> name(utils::name_buffer_size, 0);
  resolve_timer_t timer(host);
  sh_result_t result = utils::rez_ip4_name(addr, name.data());
  // A failure is cached as an empty string beside its result; raise_if then leaves before the
  // buffer is written.
  kern_n::sh_ptr_t<std::string> answer(new std::string(result->failed() ? "" : name.data()));
  if (cache) cache->ip4_name.put(addr, answer, result);
  raise_if(result, reverse_format, host);
  copy_out(*answer, buffer, size);
  return buffer;
}

char* resolve_addr(in6_addr addr, char* buffer, std::size_t size, int scope) {
  char host[128];
  if (!dinet6_ntoa(addr, host, sizeof host, scope)) host[0] = 0;
  ip6pp_t key;
  key.addr = addr;
  // The scope is part of the key since the same link-local address can belong to different hosts
  // on different interfaces.
  key.scope = scope;
  sh_cache_t cache = sh_cache.get();
  if (cache) {
    ip6_name_cache_t::sh_entry_t hit = cache->ip6_name.get(key);
    if (hit) {
      raise_if(hit->result, reverse_format, host);
      copy_out(*hit->value, buffer, size);
      return buffer;
    }
  }
  std::string timed;
  dinet6_ntoa(addr, scope, timed);
  // One byte in front of the name is kept for the opening bracket.
  std::vector<char> work(utils::name_buffer_size + 2, 0);
  resolve_timer_t timer(timed);
  bool ip4_mapped = false;
  // The name is written from index 1. For an ordinary address "host" becomes "[host]"; for a
  // mapped one index 0 is skipped and it stays "host". The cached text already has its final form,
  // so a hit needs no ip4_mapped.
  sh_result_t result = utils::rez_ip6_name(addr, scope, work.data() + 1, ip4_mapped);
  std::string text;
  if (!result->failed()) {
    if (ip4_mapped) {
      text = work.data() + 1;
    } else {
      work[0] = '[';
      text = work.data();
      text += ']';
    }
  }
  kern_n::sh_ptr_t<std::string> answer(new std::string(text));
  if (cache) cache->ip6_name.put(key, answer, result);
  raise_if(result, reverse_format, host);
  copy_out(*answer, buffer, size);
  return buffer;
}

char* resolve_addr(const sockaddr_in& address, char* buffer, std::size_t size) {
  const sockaddr& generic = reinterpret_cast<const sockaddr&>(address);
  switch (generic.sa_family) {
    case AF_INET:
      return resolve_addr(address.sin_addr, buffer, size);
    case AF_INET6: {
      sockaddr_in6 a6;
      // Copies a whole sockaddr_in6, which is larger than the declared type, so the caller's
      // storage must really hold one when the family is AF_INET6.
      std::memcpy(&a6, &address, sizeof a6);
      return resolve_addr(a6.sin6_addr, buffer, size, 0);
    }
    default:
      KERN_THROW(network_exception_shell_t,
                 "cannot resolve address to host name because of unknown address family #%u",
                 static_cast<unsigned>(generic.sa_family));
  }
}

}  // namespace dns
