// Values shared by the resolver, its query wrapper and its cache.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "kern/sh_ptr.h"

namespace dns {

// An IPv6 address with its scope id (interface index; 0 = none).
struct ip6pp_t {
  in6_addr addr;
  int scope;
};

// Outcome of one query: a failure when timeout is set or text is not empty.
struct result_t {
  result_t() : timeout(false) {}
  std::string text;
  bool timeout;

  bool failed() const { return timeout || !text.empty(); }
};

typedef kern_n::sh_ptr_t<result_t> sh_result_t;
typedef std::vector<in_addr> ip4_list_t;
typedef std::vector<ip6pp_t> ip6_list_t;
typedef kern_n::sh_ptr_t<ip4_list_t> sh_ip4_list_t;
typedef kern_n::sh_ptr_t<ip6_list_t> sh_ip6_list_t;

}  // namespace dns
