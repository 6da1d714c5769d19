// IPv4 and IPv6 address texts. IPv6 addresses are printed in brackets with
// an optional "%scope" suffix ("[fe80::1%eth0]", "[2001:db8::1%7]") and read
// with or without the brackets. Parsing is numeric only: a host name gives
// false and the resolver then looks it up.
#pragma once

#include <netinet/in.h>

#include <string>

namespace dns {

// Room for the longest printed IPv6 text: brackets, 45-character address,
// "%", an interface name (IFNAMSIZ - 1) or ten digits, and the NUL.
constexpr unsigned ip6_text_size = 64;
// Room for a dotted IPv4 text and its NUL.
constexpr unsigned ip4_text_size = 16;

// true when text is a numeric IPv4 address (also the short and radix forms
// such as "10.1" or "0x7f.1"); out is set then.
bool dinet_aton(const char* text, in_addr& out);
// true when text is a numeric IPv6 address, bracketed or not, optionally
// with a scope suffix; out and *scope (when scope is not null) are set then.
// A malformed bracket raises network_exception_shell_t, an unusable scope
// dns::utils::invalid_scopedid_exception_shell_t.
bool dinet6_aton(const char* text, in6_addr& out, int* scope);

// Dotted text into buffer (at least ip4_text_size bytes); returns buffer.
char* dinet_ntoa(in_addr addr, char* buffer);
void dinet_ntoa(in_addr addr, std::string& out);
// Bracketed text into a buffer of size bytes; null when the address cannot
// be printed or the text does not fit (errno ENOSPC then).
char* dinet6_ntoa(const in6_addr& addr, char* buffer, unsigned size, int scope);
// Appends the bracketed text, or the system error text in brackets.
void dinet6_ntoa(const in6_addr& addr, int scope, std::string& out);

// true for fe80::/10.
bool is_link_local(const in6_addr& addr);

}  // namespace dns

// C-callable forms: 0 when numeric, -1 otherwise.
extern "C" int dns_inet_aton(const char* text, in_addr* out);
extern "C" int dns_inet6_aton(const char* text, in6_addr* out, int* scope);
