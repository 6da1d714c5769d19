/*
 * Turns texts such as "tcp/host:port" or "unx/path" into a remote and a local socket address, and
 * opens client and server sockets from them. Parsing writes the defaults into the address areas
 * first and the given text over them, so that a part the text leaves out can keep its default.
 * Both areas are addr_len bytes long, while local_len and remote_len tell how much of them counts
 * when printed. Printed forms are cached on first use; create_client_socket changes addresses and
 * clears the caches this outdates.
 */
#include "kern/sockid.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "kern/addr_text.h"
#include "kern/conv.h"
#include "kern/dns_resolve.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "platform/fd.h"

namespace {

void print_ip_addr(const sockaddr_in& a, std::string& out) {
  dns::dinet_ntoa(a.sin_addr, out);
  out += ':';
  // The port is stored in network order: 2193 lies there as the bytes 08 91, which a little-endian
  // machine would print as 37128 without ntohs.
  out += std::to_string(ntohs(a.sin_port));
}

void print_ip6_addr(const sockaddr_in6& a, std::string& out) {
  dns::dinet6_ntoa(a.sin6_addr, static_cast<int>(a.sin6_scope_id), out);
  out += ':';
  out += std::to_string(ntohs(a.sin6_port));
}

// The length matters as much as the bytes. One that ends before sun_path means a socket without a
// name (":unn:"); a leading NUL, as in a Linux abstract name or an empty path, gives ":lnx:".
// Anything else is a path.
void print_unx_addr(const char* sa, int len, std::string& out) {
  const int path_at = static_cast<int>(offsetof(sockaddr_un, sun_path));
  if (len <= path_at) {
    out += ":unn:";
    return;
  }
  const char* path = sa + path_at;
  if (path[0] == 0) {
    out += ":lnx:";
    return;
  }
  std::size_t room = static_cast<std::size_t>(len - path_at);
  if (room > sizeof(sockaddr_un::sun_path)) room = sizeof(sockaddr_un::sun_path);
  // A path that fills its field has no closing NUL, so the search stops at room and the whole of
  // it is then taken.
  const void* nul = std::memchr(path, 0, room);
  out.append(path, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - path) : room);
}

typedef int (*name_call_t)(int, sockaddr*, socklen_t*);

// The common part of get_my_name and get_peer_name, which differ only in the system call. Returns
// the address family, or -1 when the call fails.
int get_name(SOCKET fd, std::string& out, name_call_t call) {
  // Aligned for every address type read from it below.
  sockaddr_storage buf[2];
  static_assert(sizeof buf >= 256, "address buffer");
  socklen_t len = 256;
  int rc = platform::retry_eintr([&] { return call(fd, reinterpret_cast<sockaddr*>(buf), &len); });
  if (rc != 0) return -1;
  // The system reports the full length of an address even when it cut it to fit, so the length is
  // brought back to the buffer's size.
  if (len > 256) len = 256;
  return iopid_sock_t::decode_name(reinterpret_cast<char*>(buf), static_cast<int>(len), out);
}

// Copies the family out, since the area is a plain char array. A null area gives AF_UNSPEC, which
// the callers refuse as unsupported or treat as not IPv4.
sa_family_t family_of(const char* area) {
  sa_family_t f = AF_UNSPEC;
  if (area) std::memcpy(&f, area, sizeof f);
  return f;
}

// In quiet mode throws the bare code. Otherwise it returns, so each call is followed by a throw
// that carries the full error.
void raise_quiet(bool quiet, network_address_parse_errors_t code) {
  if (quiet) throw code;
}

unsigned short scan_port(const char* p, std::size_t n, bool quiet) {
  d_uint32_t v = 0;
  try {
    v = string_to_num(p, n);
  } catch (number_format_exception_shell_t& e) {
    raise_quiet(quiet, nape_port_not_number);
    KERN_RETHROW(e, network_exception_shell_t, "invalid internet port number");
  }
  // More digits than a 32-bit number holds would wrap in the parser.
  std::size_t digits = 0;
  // Leading zeros do not count, so "00080" has two digits and passes. "4294967297" would wrap to 1
  // and look valid, but its ten digits give it away.
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] >= '0' && p[i] <= '9' && (digits || p[i] != '0')) ++digits;
  if (v > 65535 || digits > 5) {
    raise_quiet(quiet, nape_port_too_big);
    KERN_THROW(network_exception_shell_t, "too big internet port number");
  }
  return static_cast<unsigned short>(v);
}

// Scanners: each sets the family, then what the text gives. from_default
// ignores a host that cannot be found.
void scan_ip4(char* area, const char* p, std::size_t n, bool quiet, bool from_default) {
  sockaddr_in a;
  // Starts from what the area already holds, so that whatever the text leaves out keeps its
  // earlier value.
  std::memcpy(&a, area, sizeof a);
  a.sin_family = AF_INET;
  if (p && n) {
    const char* colon = static_cast<const char*>(std::memchr(p, ':', n));
    std::size_t host_n = colon ? static_cast<std::size_t>(colon - p) : n;
    if (colon) a.sin_port = htons(scan_port(colon + 1, n - host_n - 1, quiet));
    if (host_n) {
      std::string host(p, host_n);
      try {
        a.sin_addr = dns::dinet_aton(host.c_str());
      } catch (host_not_found_exception_shell_t&) {
        // A default whose host is not found leaves the address as it was. In a quiet scan of the
        // given text, INADDR_NONE marks the failed lookup and nothing is thrown.
        if (from_default) {
        } else if (quiet) {
          a.sin_addr.s_addr = INADDR_NONE;
        } else {
          throw;
        }
      } catch (std::bad_alloc&) {
        // Lack of memory is passed on as it is, so that quiet mode does not report it as a failed
        // lookup.
        throw;
      } catch (...) {
        raise_quiet(quiet, nape_ip4_lookup);
        throw;
      }
    }
  }
  // The copy goes back only at the end, so a scan that throws leaves the area unchanged.
  std::memcpy(area, &a, sizeof a);
}

// The IPv6 counterpart of scan_ip4. An address holds colons itself, so the port is found from the
// end of the text.
void scan_ip6(char* area, const char* p, std::size_t n, bool quiet, bool from_default) {
  sockaddr_in6 a;
  std::memcpy(&a, area, sizeof a);
  a.sin6_family = AF_INET6;
  if (p && n) {
    std::size_t cut = n;
    // The last ':' or ']' decides. In "[::1]:80" it is the colon at index 5, so the host is
    // "[::1]" and the port 80; in "[::1]" it is the bracket, so there is no port.
    for (std::size_t i = n; i-- > 0;)
      if (p[i] == ']' || p[i] == ':') {
        cut = i;
        break;
      }
    std::size_t host_n = n;
    if (cut < n && p[cut] == ':') {
      host_n = cut;
      a.sin6_port = htons(scan_port(p + cut + 1, n - cut - 1, quiet));
    } else {
      // Without a port in the text 2193 is set, whereas scan_ip4 leaves the port as it was.
      a.sin6_port = htons(2193);
    }
    std::string host(p, host_n);
    // Empty brackets stand for the any address, so "[]:80" means port 80 on every interface when
    // it is bound.
    if (host == "[]") {
      a.sin6_addr = in6addr_any;
      a.sin6_scope_id = 0;
    } else if (!host.empty()) {
      try {
        int scope = 0;
        a.sin6_addr = dns::dinet6_aton_ex(host.c_str(), &scope);
        a.sin6_scope_id = static_cast<d_uint32_t>(scope);
      } catch (host_not_found_exception_shell_t&) {
        if (from_default) {
        } else if (quiet) {
          // All ones mark a host that was not found, as INADDR_NONE does for IPv4.
          std::memset(&a.sin6_addr, 0xff, sizeof a.sin6_addr);
        } else {
          throw;
        }
      } catch (std::bad_alloc&) {
        throw;
      } catch (...) {
        raise_quiet(quiet, nape_ip6_lookup);
        throw;
      }
    }
  }
  std::memcpy(area, &a, sizeof a);
}

void scan_unix(char* area, const char* p, std::size_t n, bool quiet) {
  sockaddr_un* a = reinterpret_cast<sockaddr_un*>(area);
  a->sun_family = AF_UNIX;
  // An empty text sets the family and leaves the path that a default may have put there.
  if (!p || !n) return;
  if (n > iopid_sock_t::max_unix_path) {
    raise_quiet(quiet, nape_unix_path_too_long);
    KERN_THROW(network_exception_shell_t, "too long UNIX socket path length");
  }
  // Clears the old path first: without this "/tmp/a" over a default of "/run/long" would read
  // "/tmp/aong". It also keeps the bytes after a path equal for the comparison operators.
  std::memset(a->sun_path, 0, iopid_sock_t::max_unix_path);
  std::memcpy(a->sun_path, p, n);
}

// The entry of defaults that starts with want ("tcp/", "udp/[", ...), with
// the prefix cut off and up to the next space; an IPv4 search skips IPv6
// entries. False when there is none.
bool default_entry(const char* defaults, const char* want, bool ip4, const char*& p,
                   std::size_t& n) {
  if (!defaults) return false;
  const std::size_t want_n = std::strlen(want);
  const char* at = defaults;
  for (;;) {
    at = std::strstr(at, want);
    if (!at) return false;
    // With defaults "tcp/[::1]:80 tcp/h:90" and want "tcp/", the first match is passed over
    // because a bracket follows it, and the second gives "h:90" with n = 4.
    if (ip4 && at[want_n] == '[') {
      at += want_n;
      continue;
    }
    break;
  }
  p = at + want_n;
  const char* end = std::strchr(p, ' ');
  n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
  return true;
}

// Only brackets make a text IPv6: "[::1]:80" is, a bare "::1" is not and goes to the IPv4 scanner.
bool is_ip6_text(const char* p, std::size_t n) {
  return n > 0 && p[0] == '[' && std::memchr(p, ']', n) != nullptr;
}

}  // namespace

// A null text counts as empty whatever len says. An empty text means tcp over IPv4, filled from
// the defaults if they have such an entry.
iopid_sock_t::iopid_sock_t(const char* text, std::size_t len, const char* defaults, bool quiet)
    : remote(nullptr), local(nullptr), addr_len(0), stream(0), chunk(-1), local_len(0),
      remote_len(0) {
  try {
    parse(text ? text : "", text ? len : 0, defaults, quiet);
  } catch (...) {
    // parse() may throw with one or both areas allocated, and the destructor does not run for an
    // object whose constructor throws.
    delete[] remote;
    delete[] local;
    throw;
  }
}

// Makes an address with both areas zeroed, to be filled later. Until then the family is AF_UNSPEC
// and the print methods throw.
iopid_sock_t::iopid_sock_t(bool is_stream, d_uint32_t area, int chunk_size)
    : remote(new char[area]()), local(nullptr), addr_len(area), stream(is_stream ? 1 : 0),
      chunk(chunk_size), local_len(area), remote_len(area) {
  try {
    local = new char[area]();
  } catch (...) {
    delete[] remote;
    throw;
  }
}

// Copies both areas, so that each object frees its own. The cached texts are copied too, as they
// describe the same addresses.
iopid_sock_t::iopid_sock_t(const iopid_sock_t& o)
    : base_n::iopid_static_t(o), remote(nullptr), local(nullptr), addr_len(o.addr_len),
      stream(o.stream), chunk(o.chunk), local_len(o.local_len), remote_len(o.remote_len),
      c_l_addr_(o.c_l_addr_), c_r_addr_(o.c_r_addr_), c_l_host_(o.c_l_host_),
      c_r_host_(o.c_r_host_), c_l_full_(o.c_l_full_), c_r_full_(o.c_r_full_) {
  try {
    if (o.remote) {
      remote = new char[addr_len];
      std::memcpy(remote, o.remote, addr_len);
    }
    if (o.local) {
      local = new char[addr_len];
      std::memcpy(local, o.local, addr_len);
    }
  } catch (...) {
    // Only remote can exist at this point, since the allocation of local is the last step that can
    // throw.
    delete[] remote;
    throw;
  }
}

iopid_sock_t& iopid_sock_t::operator=(const iopid_sock_t& o) {
  if (this == &o) return *this;
  char* r = nullptr;
  char* l = nullptr;
  // Both new areas are built before the old ones are freed, so a failed allocation leaves this
  // object as it was.
  try {
    if (o.remote) {
      r = new char[o.addr_len];
      std::memcpy(r, o.remote, o.addr_len);
    }
    if (o.local) {
      l = new char[o.addr_len];
      std::memcpy(l, o.local, o.addr_len);
    }
  } catch (...) {
    delete[] r;
    throw;
  }
  delete[] remote;
  delete[] local;
  remote = r;
  local = l;
  stream = o.stream;
  addr_len = o.addr_len;
  chunk = o.chunk;
  local_len = o.local_len;
  remote_len = o.remote_len;
  return *this;
}

iopid_sock_t::~iopid_sock_t() {
  delete[] remote;
  delete[] local;
}

// Splits the protocol from the address and fills both areas. "tcp" and "unx" are streams, "udp"
// and "udx" datagrams, and a text without a slash is tcp. Only udp can name a local address of its
// own; the others copy the remote one.
void iopid_sock_t::parse(const char* text, std::size_t len, const char* defaults, bool quiet) {
  const char* slash = static_cast<const char*>(std::memchr(text, '/', len));
  char proto = 't';
  const char* body = text;
  std::size_t body_n = len;
  if (slash) {
    std::size_t at = static_cast<std::size_t>(slash - text);
    std::size_t shown = at + 1;
    // A slash at index 3 also guarantees the four bytes that the comparisons read.
    if (at == 3) {
      if (std::memcmp(text, "tcp/", 4) == 0)
        proto = 't';
      else if (std::memcmp(text, "udp/", 4) == 0)
        proto = 'u';
      else if (std::memcmp(text, "unx/", 4) == 0)
        proto = 'x';
      else if (std::memcmp(text, "udx/", 4) == 0)
        proto = 'd';
      else
        proto = 0;
    } else {
      proto = 0;
    }
    if (!proto) {
      raise_quiet(quiet, nape_unknown_protocol);
      KERN_THROW(network_exception_shell_t, "unknown protocol \"%.*s\"", static_cast<int>(shown),
                 text);
    }
    body = text + 4;
    body_n = len - 4;
  }

  if (proto == 't') {
    stream = 1;
    // The given text alone chooses the family, and the defaults are then searched for an entry of
    // that same family. The area is thus never filled with an address of another size.
    const bool v6 = is_ip6_text(body, body_n);
    addr_len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    remote = new char[addr_len]();
    const char* dp;
    std::size_t dn;
    if (default_entry(defaults, v6 ? "tcp/[" : "tcp/", !v6, dp, dn)) {
      if (v6) {
        dp -= 1;  // the '[' belongs to the address
        dn += 1;
        scan_ip6(remote, dp, dn, quiet, true);
      } else {
        scan_ip4(remote, dp, dn, quiet, true);
      }
    }
    if (v6)
      scan_ip6(remote, body, body_n, quiet, false);
    else
      scan_ip4(remote, body, body_n, quiet, false);
    // For a server this copy is the address to bind. For a client create_client_socket overwrites
    // it with the address the system chose.
    local = new char[addr_len];
    std::memcpy(local, remote, addr_len);
  } else if (proto == 'u') {
    stream = 0;
    chunk = 556;
    const bool v6 = is_ip6_text(body, body_n);
    addr_len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const char* dash = static_cast<const char*>(std::memchr(body, '-', body_n));
    std::size_t rn = dash ? static_cast<std::size_t>(dash - body) : body_n;
    const char* lp = dash ? dash + 1 : nullptr;
    std::size_t ln = dash ? body_n - rn - 1 : 0;
    remote = new char[addr_len]();
    local = new char[addr_len]();
    const char* dp = nullptr;
    std::size_t dn = 0;
    const char* dlp = nullptr;
    std::size_t dln = 0;
    if (default_entry(defaults, v6 ? "udp/[" : "udp/", !v6, dp, dn)) {
      if (v6) {
        dp -= 1;
        dn += 1;
      }
      // A default without '-' gives its remote part only.
      const char* ddash = static_cast<const char*>(std::memchr(dp, '-', dn));
      if (ddash) {
        dlp = ddash + 1;
        // dln is worked out from the full length of the default, so it must come before dn is cut
        // to the remote part.
        dln = dn - static_cast<std::size_t>(ddash - dp) - 1;
        dn = static_cast<std::size_t>(ddash - dp);
      }
      if (v6)
        scan_ip6(remote, dp, dn, quiet, true);
      else
        scan_ip4(remote, dp, dn, quiet, true);
    }
    // Each area takes its default first and the given text second. A missing part comes in as a
    // null pointer with length 0, so that an IPv4 area still gets its family.
    if (v6) {
      scan_ip6(remote, body, rn, quiet, false);
      scan_ip6(local, dlp, dln, quiet, true);
      scan_ip6(local, lp, ln, quiet, false);
    } else {
      scan_ip4(remote, body, rn, quiet, false);
      scan_ip4(local, dlp, dln, quiet, true);
      scan_ip4(local, lp, ln, quiet, false);
    }
  } else {
    stream = proto == 'x' ? 1 : 0;
    addr_len = sizeof(sockaddr_un);
    chunk = 65535;
    remote = new char[addr_len]();
    const char* dp;
    std::size_t dn;
    // If there is no such entry the path stays all zero, and an empty text then leaves it empty.
    if (default_entry(defaults, proto == 'x' ? "unx/" : "udx/", false, dp, dn))
      scan_unix(remote, dp, dn, quiet);
    scan_unix(remote, body, body_n, quiet);
    local = new char[addr_len];
    std::memcpy(local, remote, addr_len);
  }
  local_len = remote_len = addr_len;
}

int iopid_sock_t::remote_family() const { return family_of(remote); }
int iopid_sock_t::local_family() const { return family_of(local); }

const char* iopid_sock_t::prefix(int family) const {
  if (family == AF_UNIX) return stream ? "unx/" : "udx/";
  return stream ? "tcp/" : "udp/";
}

// Builds the text once and appends it from the cache afterwards. It is made aside and swapped in,
// so an error leaves the cache empty rather than half filled.
void iopid_sock_t::print(const char* area, d_uint32_t len, std::string& cache,
                         std::string& out) const {
  if (cache.empty()) {
    if (!area) KERN_THROW(BUG_exception_shell_t, "attempt to print uninitialized iopid_sock_t");
    const int family = family_of(area);
    if (family != AF_INET && family != AF_INET6 && family != AF_UNIX)
      KERN_THROW(BUG_exception_shell_t, "attempt to print unsupported iopid_sock_t");
    std::string text = prefix(family);
    // The valid length may be shorter than the area: on Linux a UNIX client that was never bound
    // reports just the two bytes of its family, which prints as "unx/:unn:".
    decode_name(const_cast<char*>(area), static_cast<int>(len < addr_len ? len : addr_len), text);
    cache.swap(text);
  }
  out += cache;
}

// Like print(), but with the host's name in place of its number where a lookup gives one. The
// short and the full form have separate caches, which l_host and r_host choose.
void iopid_sock_t::print_host(const char* area, d_uint32_t len, bool full, std::string& cache,
                              std::string& out) const {
  if (!cache.empty()) {
    out += cache;
    return;
  }
  if (!area) KERN_THROW(BUG_exception_shell_t, "attempt to print uninitialized iopid_sock_t");
  const int family = family_of(area);
  if (family == AF_UNIX) {
    // A UNIX address has no host, so its plain form is printed. It goes into the address cache of
    // the same side, which is why area is compared with local.
    print(area, len, area == local ? c_l_addr_ : c_r_addr_, out);
    return;
  }
  if (family != AF_INET && family != AF_INET6)
    KERN_THROW(BUG_exception_shell_t, "attempt to print unsupported iopid_sock_t");
  std::string host;
  unsigned short port;
  char buf[1152];
  if (family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, area, sizeof a);
    port = ntohs(a.sin_port);
    try {
      host = dns::resolve_addr(a.sin_addr, buf, sizeof buf);
    } catch (...) {
      // A failed lookup is no error here: the numeric address takes the place of the name.
      host.clear();
      dns::dinet_ntoa(a.sin_addr, host);
    }
  } else {
    sockaddr_in6 a;
    std::memcpy(&a, area, sizeof a);
    port = ntohs(a.sin6_port);
    try {
      host = dns::resolve_addr(a.sin6_addr, buf, sizeof buf, static_cast<int>(a.sin6_scope_id));
    } catch (...) {
      host.clear();
      dns::dinet6_ntoa(a.sin6_addr, static_cast<int>(a.sin6_scope_id), host);
    }
  }
  // The full form reads like the text parse() takes, such as "tcp/host:80"; the short form is the
  // host alone.
  if (full) host = prefix(family) + host + ":" + std::to_string(port);
  if (host.empty()) {
    // An empty cache means "not built yet", so an empty name is not stored.
    out += host;
    return;
  }
  cache = host;
  out += cache;
}

void iopid_sock_t::l_addr(std::string& out) const { print(local, local_len, c_l_addr_, out); }
void iopid_sock_t::r_addr(std::string& out) const { print(remote, remote_len, c_r_addr_, out); }
void iopid_sock_t::l_host(std::string& out, bool full) const {
  print_host(local, local_len, full, full ? c_l_full_ : c_l_host_, out);
}
void iopid_sock_t::r_host(std::string& out, bool full) const {
  print_host(remote, remote_len, full, full ? c_r_full_ : c_r_host_, out);
}

// Compares the raw bytes of both areas over their whole length, which works because unused bytes
// were zeroed when the areas were made. An object of another class makes the cast throw.
bool iopid_sock_t::operator==(const base_n::if_iopid_t& other) const {
  const iopid_sock_t& o = dynamic_cast<const iopid_sock_t&>(other);
  if (addr_len != o.addr_len || stream != o.stream) return false;
  if (addr_len == 0) return true;
  if (!remote || !local || !o.remote || !o.local)
    KERN_THROW(BUG_exception_shell_t, "invalid iopid_sock_t structure");
  return std::memcmp(remote, o.remote, addr_len) == 0 && std::memcmp(local, o.local, addr_len) == 0;
}

// Orders by size, then stream, then the bytes of remote and of local, the same fields that
// operator== compares. It is a byte order, fit for keys, and says nothing about which address is
// numerically lower.
bool iopid_sock_t::operator<(const base_n::if_iopid_t& other) const {
  const iopid_sock_t& o = dynamic_cast<const iopid_sock_t&>(other);
  if (addr_len != o.addr_len) return addr_len < o.addr_len;
  if (stream != o.stream) return stream < o.stream;
  if (addr_len == 0) return false;
  if (!remote || !local || !o.remote || !o.local)
    KERN_THROW(BUG_exception_shell_t, "invalid iopid_sock_t structure");
  const int r = std::memcmp(remote, o.remote, addr_len);
  if (r != 0) return r < 0;
  return std::memcmp(local, o.local, addr_len) < 0;
}

// The copy is made with new, so the caller has to delete it.
base_n::if_iopid_t* iopid_sock_t::clone() const { return new iopid_sock_t(*this); }

// Gives the broadcast address of the remote's network, where bits is the length of the network
// prefix. An address that is not IPv4 gives an empty text.
std::string iopid_sock_t::broadcast(d_uint32_t bits) const {
  if (remote_family() != AF_INET) return std::string();
  sockaddr_in a;
  std::memcpy(&a, remote, sizeof a);
  if (bits < 32) {
    d_uint32_t host_mask = bits == 0 ? 0xffffffffu : (0xffffffffu >> bits);
    a.sin_addr.s_addr = htonl(ntohl(a.sin_addr.s_addr) | host_mask);
  }
  std::string out = "udp/";
  print_ip_addr(a, out);
  return out;
}

// Opens a socket that fits the remote address and sets its options, but does not connect it. The
// caller owns the descriptor.
SOCKET iopid_sock_t::create_client_socket_fd() const {
  const int family = remote_family();
  const bool ip = family == AF_INET || family == AF_INET6;
  int type = stream ? SOCK_STREAM : SOCK_DGRAM;
  if (!ip && family != AF_UNIX) type = 0;
  SOCKET fd = platform::retry_eintr([&] { return ::socket(family, type | SOCK_CLOEXEC, 0); });
  if (fd < 0)
    KERN_THROW(network_exception_shell_t, "unable to create client socket because of %s",
               get_last_error().c_str());
  // Closes the descriptor if an option below fails and throws; release() hands it to the caller at
  // the end.
  platform::unique_fd_t guard(fd);
  if (ip && stream) {
    net_n::set_nodelay(fd);
  } else if (ip) {
    int on = 1, rc;
    // Without this option the system refuses to send a datagram to a broadcast address.
    rc = platform::retry_eintr([&] { return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on); });
    if (rc != 0)
      KERN_THROW(network_exception_shell_t, "cannot set BROADCAST socket option because of %s",
                 get_last_error().c_str());
  }
  return guard.release();
}

namespace {

int connect_to(SOCKET fd, const char* area, d_uint32_t len) {
  int rc = platform::retry_eintr([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(area), len); });
  return rc;
}

void set_nonblock_or_throw(SOCKET fd) {
  if (!net_n::set_nonblock(fd, nullptr))
    KERN_THROW(network_exception_shell_t, "unnable to set socket FIONBIO flag because of %s",
               get_last_error().c_str());
}

}  // namespace

// Connects to the remote address and then records the local one. On return connected is false only
// for a nonblocking connect still under way, and the caller must then wait until the socket turns
// writable to learn the result.
SOCKET iopid_sock_t::create_client_socket(bool nonblocking, bool& connected) {
  platform::unique_fd_t guard(create_client_socket_fd());
  if (nonblocking) {
    // Set before the connect so that it returns at once. The blocking branch sets the flag after
    // it, so that connect waits for the outcome.
    set_nonblock_or_throw(guard.get());
    if (connect_to(guard.get(), remote, addr_len) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      KERN_LOG(LL_DEBUG1, "[Socket] Nonblocking connect cannot complete immediatly");
      connected = false;
    } else {
      KERN_THROW(network_exception_shell_t, "unnable to connect client socket because of %s",
                 get_last_error().c_str());
    }
  } else {
    if (connect_to(guard.get(), remote, addr_len) != 0) {
      // Kept now, because building the address text and logging may change errno before the throw.
      const std::string why = get_last_error();
      std::string text;
      r_addr(text);
      KERN_LOG(LL_TRACE, "[Socket] Unable to connect client socket \"%s\" because of %s",
               text.c_str(), why.c_str());
      const int family = remote_family();
      unsigned short port = 0;
      // sin_port and sin6_port lie at the same offset, so one cast serves both families. A UNIX
      // address keeps port 0 and gets no second try.
      if (family == AF_INET || family == AF_INET6)
        port = ntohs(reinterpret_cast<sockaddr_in*>(remote)->sin_port);
      if (port != 2371)
        KERN_THROW(network_exception_shell_t, "unable to connect client socket because of %s",
                   why.c_str());
      // Servers of older installations listened on 2371; try the new port.
      reinterpret_cast<sockaddr_in*>(remote)->sin_port = htons(2193);
      KERN_LOG(LL_TRACE, "[Socket] Client socket \"%s\" uses old port, try new 2193", text.c_str());
      // The port in remote has changed, and these texts would still show 2371. The log line above
      // wants the old text and uses the copy made earlier.
      c_r_addr_.clear();
      c_r_host_.clear();
      c_r_full_.clear();
      // POSIX leaves the state of a socket undefined after a failed connect, so the second try
      // gets a new one.
      guard.reset(create_client_socket_fd());
      if (connect_to(guard.get(), remote, addr_len) != 0) {
        const std::string why2 = get_last_error();
        text.clear();
        r_addr(text);
        KERN_LOG(LL_TRACE, "[Socket] Unable to connect client socket \"%s\" to new port because of %s",
                 text.c_str(), why2.c_str());
        KERN_THROW(network_exception_shell_t, "unable to connect client socket because of %s",
                   why2.c_str());
      }
    }
    set_nonblock_or_throw(guard.get());
    connected = true;
  }
  // Only now is the local address known, as the system chose it during the connect. It replaces
  // what parse() had copied there.
  socklen_t len = addr_len;
  int rc = platform::retry_eintr(
      [&] { return ::getsockname(guard.get(), reinterpret_cast<sockaddr*>(local), &len); });
  if (rc != 0)
    KERN_THROW(network_exception_shell_t, "cannot get socket local address because of %s",
               get_last_error().c_str());
  // The system may report more than fits in the area, so the valid length is held to addr_len.
  local_len = len > addr_len ? addr_len : len;
  c_l_addr_.clear();
  c_l_host_.clear();
  c_l_full_.clear();
  return guard.release();
}

// Binds a socket to the local address, adjusted for datagrams, and then listens on a stream or,
// for udp, joins a multicast group or allows broadcasts. The caller owns the descriptor.
SOCKET iopid_sock_t::create_server_socket() const {
  if (!local || !remote) KERN_THROW(BUG_exception_shell_t, "invalid iopid_sock_t structure");
  // The method is const, so the address is adjusted in this copy.
  std::string bind_area(local, addr_len);
  const int family = local_family();
  if (family == AF_INET && !stream) {
    sockaddr_in r, b;
    std::memcpy(&r, remote, sizeof r);
    std::memcpy(&b, bind_area.data(), sizeof b);
    const d_uint32_t first = ntohl(r.sin_addr.s_addr) >> 24;
    if (r.sin_addr.s_addr != 0 && (first < 224 || first > 239)) {
      b = r;
    } else {
      b.sin_port = r.sin_port;
    }
    std::memcpy(&bind_area[0], &b, sizeof b);
  } else if (family == AF_INET6 && !stream) {
    sockaddr_in6 r, b;
    std::memcpy(&r, remote, sizeof r);
    std::memcpy(&b, bind_area.data(), sizeof b);
    // With IPv6 the local address is kept in each case, and only the port comes from the remote.
    b.sin6_port = r.sin6_port;
    std::memcpy(&bind_area[0], &b, sizeof b);
  } else if (family == AF_UNIX) {
    const sockaddr_un* u = reinterpret_cast<const sockaddr_un*>(local);
    // A path of full length may have no closing NUL, hence the bounded length.
    std::string path(u->sun_path, strnlen(u->sun_path, max_unix_path));
    struct stat st;
    // A link is never followed: only a socket file of our own is replaced.
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0) {
      // A socket file left by an earlier run would make bind fail with "address in use", so it is
      // removed below. Any other kind of file is refused, so that a mistaken path does not delete
      // data.
      if (!S_ISSOCK(st.st_mode))
        KERN_THROW(network_exception_shell_t, "cannot create listening socket because of %s",
                   "file exists and it is not socket");
      if (::unlink(path.c_str()) != 0) {
        std::string why = "unable remove existing UNIX socket \"" + path + "\" because of " +
                          get_last_error();
        KERN_THROW(network_exception_shell_t, "cannot create listening socket because of %s",
                   why.c_str());
      }
    }
  } else if (family != AF_INET && family != AF_INET6) {
    KERN_THROW(network_exception_shell_t, "unknown address family #%u",
               static_cast<unsigned>(family));
  }

  SOCKET fd = platform::retry_eintr(
      [&] { return ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0); });
  if (fd < 0)
    KERN_THROW(network_exception_shell_t, "cannot create listening socket because of %s",
               get_last_error().c_str());
  platform::unique_fd_t guard(fd);
  int rc;
  if (family != AF_UNIX) {
    int on = 1;
    // Allows a restarted server to bind while old connections still linger on the port. A failure
    // is only logged, since bind may work without it.
    rc = platform::retry_eintr([&] { return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); });
    if (rc != 0)
      KERN_LOG(LL_NOTICE, "Cannot set REUSEADDR socket option because of %s",
               get_last_error().c_str());
  }
  rc = platform::retry_eintr(
      [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(bind_area.data()), addr_len); });
  if (rc != 0)
    KERN_THROW(network_exception_shell_t, "cannot bind socket because of %s",
               get_last_error().c_str());
  if (stream) {
    rc = platform::retry_eintr([&] { return ::listen(fd, 100); });
    if (rc != 0)
      KERN_THROW(network_exception_shell_t, "cannot listen socket because of %s",
                 get_last_error().c_str());
  } else if (family == AF_INET || family == AF_INET6) {
    // Datagram sockets take one of two ways: a multicast remote joins its group, any other gets
    // the right to broadcast.
    bool joined = false;
    std::string group_text;
    if (family == AF_INET) {
      sockaddr_in r, l;
      std::memcpy(&r, remote, sizeof r);
      std::memcpy(&l, local, sizeof l);
      const d_uint32_t first = ntohl(r.sin_addr.s_addr) >> 24;
      if (first >= 224 && first <= 239) {
        ip_mreq m;
        m.imr_multiaddr = r.sin_addr;
        m.imr_interface = l.sin_addr;
        rc = platform::retry_eintr(
            [&] { return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m); });
        joined = true;
      }
    } else {
      sockaddr_in6 r;
      std::memcpy(&r, remote, sizeof r);
      // An IPv6 multicast address begins with the byte 0xff. Its scope id serves as the interface
      // index, and 0 lets the system choose.
      if (r.sin6_addr.s6_addr[0] == 0xff) {
        ipv6_mreq m;
        m.ipv6mr_multiaddr = r.sin6_addr;
        m.ipv6mr_interface = r.sin6_scope_id;
        rc = platform::retry_eintr(
            [&] { return ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m); });
        joined = true;
      }
    }
    if (joined) {
      // Tests the result of whichever join was made above; rc belongs to that call only when
      // joined is set.
      if (rc != 0)
        KERN_THROW(network_exception_shell_t, "cannot join multicast group because of %s",
                   get_last_error().c_str());
      if (root_log_enabled(LL_DEBUG)) {
        std::string g, l;
        r_addr(g);
        l_addr(l);
        KERN_LOG(LL_DEBUG, "[Socket] Joined multicast group %s on %s", g.c_str(), l.c_str());
      }
    } else {
      int on = 1;
      rc = platform::retry_eintr([&] { return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on); });
      if (rc != 0)
        KERN_THROW(network_exception_shell_t, "cannot set BROADCAST socket option because of %s",
                   get_last_error().c_str());
    }
  }
  net_n::set_nonblock(fd, "[SrvSocket]");
  std::string name;
  // The name comes from the system and not from local, so that a port given as 0 is logged as the
  // one really assigned.
  if (get_my_name(fd, name) >= 0) {
    if (family == AF_UNIX)
      KERN_LOG(LL_TRACE2, "[Socket] Listening on %s/%s", stream ? "unx" : "udx", name.c_str());
    else
      KERN_LOG(LL_TRACE2, "[Socket] Listening on %s/%s", stream ? "tcp" : "udp", name.c_str());
  }
  return guard.release();
}

int iopid_sock_t::get_my_name(SOCKET fd, std::string& out) {
  return get_name(fd, out, ::getsockname);
}

int iopid_sock_t::get_peer_name(SOCKET fd, std::string& out) {
  return get_name(fd, out, ::getpeername);
}

// Appends the text of a raw address and returns its family. The bytes are copied into a typed
// struct first, so sa needs no special alignment for IPv4 and IPv6.
int iopid_sock_t::decode_name(char* sa, int len, std::string& out) {
  sa_family_t family = AF_UNSPEC;
  if (len >= static_cast<int>(sizeof family)) std::memcpy(&family, sa, sizeof family);
  // A length too short for the family's struct falls through to the last branch and is not read
  // beyond its end: an AF_INET address of 8 bytes prints as "family/#2" on Linux.
  if (family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
    sockaddr_in a;
    std::memcpy(&a, sa, sizeof a);
    print_ip_addr(a, out);
  } else if (family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    print_ip6_addr(a, out);
  } else if (family == AF_UNIX) {
    print_unx_addr(sa, len, out);
  } else {
    out += "family/#";
    out += std::to_string(family);
  }
  return family;
}
