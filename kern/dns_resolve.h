// Synchronous name service: host names to address lists, addresses back to
// host names, and address texts to addresses with a lookup as fallback.
// Every call blocks its caller, may run on any thread, consults the
// installed DNS cache and reports failures by exceptions.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "kern/dns_types.h"

namespace dns {

// Addresses in the order the server gave them, possibly none. The list may
// be shared with the cache: treat it as read-only.
sh_ip4_list_t resolve_name0(const char* host);
// IPv6 form; the text may be bracketed and, when numeric, carry a scope.
sh_ip6_list_t resolve_name_ex0(const char* host);
// First address; an empty answer raises dns::utils::empty_answer_exception.
in_addr resolve_name(const char* host);
in6_addr resolve_name_ex(const char* host, int* scope);

// The numeric text, else the first address of a lookup.
in_addr dinet_aton(const char* text);
in6_addr dinet6_aton_ex(const char* text, int* scope);
in6_addr dinet6_aton(const char* text);

// Host name of an address into buffer (cut to size - 1 characters and
// always terminated; a size of 0 receives nothing). Returns buffer.
char* resolve_addr(in_addr addr, char* buffer, std::size_t size);
// "[name]" for an IPv6 address, the bare name for an IPv4-mapped one.
char* resolve_addr(in6_addr addr, char* buffer, std::size_t size, int scope);
// By the family of a generic socket address (AF_INET or AF_INET6 with the
// matching layout); other families raise network_exception.
char* resolve_addr(const sockaddr_in& address, char* buffer, std::size_t size);

// Returns when result is a success; else raises a time-out or a
// host-not-found error whose text is format filled with host and the cause.
void raise_if(const sh_result_t& result, const char* format, const std::string& host);

}  // namespace dns
