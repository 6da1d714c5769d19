/*
 * Converts IPv4 and IPv6 addresses between binary form and text. The IPv4 reader tries strict
 * dotted notation before the looser forms; the IPv6 reader strips brackets and cuts off the scope
 * before parsing what is left. Printing goes the other way and puts back the brackets and scope,
 * so the result can be read again. The C entry points at the end reduce the readers' answer to 0
 * or -1.
 */
#include "kern/addr_text.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/lstr.h"

namespace dns {

bool is_link_local(const in6_addr& addr) {
  // Ten bits are compared: the 0xc0 mask keeps the top two bits of the second byte, so fe80 to
  // febf match and fec0 does not.
  return addr.s6_addr[0] == 0xfe && (addr.s6_addr[1] & 0xc0) == 0x80;
}

bool dinet_aton(const char* text, in_addr& out) {
  if (!text) return false;
  if (::inet_pton(AF_INET, text, &out) == 1) return true;
  // inet_addr also takes "10.1", "127.1" and hex or octal parts.
  in_addr_t v = ::inet_addr(text);
  if (v == INADDR_NONE) return false;
  out.s_addr = v;
  return true;
}

bool dinet6_aton(const char* text, in6_addr& out, int* scope) {
  if (!text) return false;
  const std::size_t n = std::strlen(text);
  lstr_t inner(n, text);
  if (n > 0 && text[0] == '[') {
    if (n < 2 || text[n - 1] != ']')
      KERN_THROW(network_exception_shell_t, "invalid IPv6 address format \"%.*s\"",
                 static_cast<int>(n), text);
    inner = lstr_t(n - 2, text + 1);
  }
  lstr_t address = inner;
  lstr_t scope_text;
  bool has_scope = false;
  // For "[fe80::1%eth0]" inner has 12 characters and pct is 7, leaving "fe80::1" as the address
  // and 12 - 7 - 1 = 4 characters, "eth0", as the scope.
  long pct = inner.find('%');
  if (pct >= 0) {
    has_scope = true;
    address = lstr_t(static_cast<std::size_t>(pct), inner.ptr);
    scope_text = lstr_t(inner.len - static_cast<std::size_t>(pct) - 1, inner.ptr + pct + 1);
  }
  // The longest address text is 45 characters; anything longer is no address.
  if (address.len > 45) return false;
  char buf[46];
  std::memcpy(buf, address.ptr, address.len);
  buf[address.len] = 0;
  if (::inet_pton(AF_INET6, buf, &out) != 1) return false;
  // Without a scope pointer a suffix is dropped unchecked.
  if (!scope) return true;
  *scope = 0;
  if (!has_scope) return true;
  std::string scope_str = scope_text.str();
  // if_nametoindex gives 0 for an unknown name, which sends the text on to be read as a decimal
  // number; addresses that are not link-local go straight there.
  if (is_link_local(out)) *scope = static_cast<int>(::if_nametoindex(scope_str.c_str()));
  if (*scope == 0) {
    try {
      *scope = static_cast<int>(scope_text.toul(10));
    } catch (const std::exception& e) {
      KERN_THROW(utils::invalid_scopedid_exception_shell_t,
                 "invalid interface/scoped ID in IPv6 address \"%s\" because of no such interface "
                 "and \"%s\" is not a number because of %s",
                 text, scope_str.c_str(), e.what());
    }
  }
  return true;
}

char* dinet_ntoa(in_addr addr, char* buffer) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
  // s_addr is in network order, so its bytes in memory are already in printing order.
  std::snprintf(buffer, ip4_text_size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buffer;
}

void dinet_ntoa(in_addr addr, std::string& out) {
  char buf[128];
  out += dinet_ntoa(addr, buf);
}

char* dinet6_ntoa(const in6_addr& addr, char* buffer, unsigned size, int scope) {
  // Printed in full into local room first, so that a short buffer is never
  // written past its end.
  char text[ip6_text_size];
  if (!::inet_ntop(AF_INET6, &addr, text + 1, INET6_ADDRSTRLEN)) return nullptr;
  text[0] = '[';
  std::size_t len = std::strlen(text);
  if (scope != 0) {
    char name[IF_NAMESIZE];
    // An index with no interface gives null here and is printed as a number instead.
    const char* named =
        is_link_local(addr) ? ::if_indextoname(static_cast<unsigned>(scope), name) : nullptr;
    if (named)
      len += static_cast<std::size_t>(std::snprintf(text + len, sizeof text - len, "%%%s", named));
    else
      len += static_cast<std::size_t>(std::snprintf(text + len, sizeof text - len, "%%%u",
                                                    static_cast<unsigned>(scope)));
  }
  text[len++] = ']';
  text[len] = 0;
  // len leaves out the NUL: "[::1]" has len 5 and needs a size of 6.
  if (!buffer || len + 1 > size) {
    errno = ENOSPC;
    return nullptr;
  }
  std::memcpy(buffer, text, len + 1);
  return buffer;
}

void dinet6_ntoa(const in6_addr& addr, int scope, std::string& out) {
  char buf[ip6_text_size];
  if (dinet6_ntoa(addr, buf, sizeof buf, scope)) {
    out += buf;
  } else {
    out += '[';
    out += get_last_error();
    out += ']';
  }
}

}  // namespace dns

extern "C" int dns_inet_aton(const char* text, in_addr* out) {
  return out && dns::dinet_aton(text, *out) ? 0 : -1;
}

extern "C" int dns_inet6_aton(const char* text, in6_addr* out, int* scope) {
  return out && dns::dinet6_aton(text, *out, scope) ? 0 : -1;
}
