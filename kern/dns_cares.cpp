/*
 * Turns host names into address lists and addresses into names by running each c-ares request to
 * completion before returning. The name lookups first try the text as a numeric address. Otherwise
 * a rez_ function builds a local cares_t, gives up if its set-up failed, and starts one request.
 * The request's callback writes the outcome into a context struct on the stack while do_query
 * polls the channel's sockets and feeds c-ares. The final status becomes a result_t, so c-ares
 * failures reach the caller as values, not exceptions.
 */
#include "kern/dns_cares.h"

#include <errno.h>
#include <netinet/in.h>
#include <netdb.h>
#include <poll.h>

#include <cstring>
#include <vector>

#include "kern/addr_text.h"
#include "kern/dns_settings.h"
#include "kern/logger.h"
#include "kern/sockid.h"

namespace dns {
namespace utils {

namespace {

// Links one host request to its caller's variables. It lives on the stack of lookup_host, so no
// callback may run after that function returns. status starts at -1, which no c-ares code uses, to
// mark a request without an answer.
template <class List>
struct host_ctx_t {
  List* list;
  int* family;
  int status;
  cares_t* owner;
  const char* version;
};

// The address list ends with a null pointer, and its entries are raw bytes without an alignment
// promise, hence memcpy instead of a cast. c-ares releases the hostent after the callback, so the
// addresses must be copied here.
void append_addresses(ip4_list_t& list, const hostent* h) {
  for (char** p = h->h_addr_list; p && *p; ++p) {
    in_addr a;
    std::memcpy(&a, *p, sizeof a);
    list.push_back(a);
  }
}

void append_addresses(ip6_list_t& list, const hostent* h) {
  for (char** p = h->h_addr_list; p && *p; ++p) {
    ip6pp_t a;
    std::memcpy(&a.addr, *p, sizeof a.addr);
    a.scope = 0;
    list.push_back(a);
  }
}

template <class List>
void host_callback(void* arg, int status, int, hostent* host) {
  host_ctx_t<List>* ctx = static_cast<host_ctx_t<List>*>(arg);
  if (debug::g_dns_debug)
    KERN_LOG(LL_DEBUG2, "[DNS] %p: gethostbyname %s c-ares CB status=%u (%s)", static_cast<void*>(ctx->owner),
             ctx->version, static_cast<unsigned>(status), ares_strerror(status));
  ctx->status = status;
  if (status == ARES_SUCCESS && host) {
    append_addresses(*ctx->list, host);
    *ctx->family = host->h_addrtype;
  }
}

struct name_ctx_t {
  char* name;
  int status;
  cares_t* owner;
};

void name_callback(void* arg, int status, int, char* node, char*) {
  name_ctx_t* ctx = static_cast<name_ctx_t*>(arg);
  if (debug::g_dns_debug)
    KERN_LOG(LL_DEBUG2, "[DNS] %p: getnameinfo c-ares CB status=%u (%s)", static_cast<void*>(ctx->owner),
             static_cast<unsigned>(status), ares_strerror(status));
  ctx->status = status;
  if (status == ARES_SUCCESS && node) {
    // strncpy writes no terminator when node fills the buffer, so the last byte is forced to 0. It
    // also pads short names with zeros up to the full size, so name must really have
    // name_buffer_size bytes.
    std::strncpy(ctx->name, node, name_buffer_size);
    ctx->name[name_buffer_size - 1] = 0;
  }
}

}  // namespace

// Two sockets give "2:<peer-local,peer-local>", an empty set "0:<>". An end whose name cannot be
// read shows as "unknown".
std::string fd_set_text(const ares_socket_t* fds, int count) {
  std::string out = std::to_string(count) + ":<";
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    if (iopid_sock_t::get_peer_name(fds[i], out) < 0) out += "unknown";
    out += '-';
    if (iopid_sock_t::get_my_name(fds[i], out) < 0) out += "unknown";
  }
  out += '>';
  return out;
}

cares_t::cares_t() : channel_(nullptr), channel_made_(false), status_(0) {
  unsigned tries = resolver::g_tries.get();
  unsigned seconds = resolver::g_seconds.get();
  if (tries == 0) tries = 3;
  if (seconds == 0) seconds = 5;
  std::string servers;
  std::vector<std::string> domains;
  resolver::get_channel_settings(servers, domains);

  ares_options opts;
  std::memset(&opts, 0, sizeof opts);
  opts.timeout = static_cast<int>(seconds);
  opts.tries = static_cast<int>(tries);
  char lookups[] = "fb";
  opts.lookups = lookups;
  int mask = ARES_OPT_TIMEOUT | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  std::vector<char*> domain_ptrs;
  // The pointers refer into domains, which must stay unchanged until ares_init_options has made
  // its own copies. An empty domain is allowed, as &d[0] then points at its terminator.
  for (std::string& d : domains) domain_ptrs.push_back(&d[0]);
  if (!domain_ptrs.empty()) {
    opts.domains = domain_ptrs.data();
    opts.ndomains = static_cast<int>(domain_ptrs.size());
    mask |= ARES_OPT_DOMAINS;
  }
  status_ = ares_init_options(&channel_, &opts, mask);
  // Kept apart from status_, which the server set-up below can overwrite with an error: the
  // channel exists by then and the destructor must still destroy it.
  channel_made_ = status_ == ARES_SUCCESS;
  if (status_ == ARES_SUCCESS && !servers.empty()) {
    // The ports form: the plain form ignores ":port" in this c-ares.
    status_ = ares_set_servers_ports_csv(channel_, servers.c_str());
    if (status_ == ARES_SUCCESS) {
      if (debug::g_dns_debug)
        KERN_LOG(LL_DEBUG2, "[DNS] %p: init c-ares DNS servers '%s'", static_cast<void*>(this),
                 servers.c_str());
      if (!domains.empty()) {
        std::string joined;
        for (const std::string& d : domains) {
          if (!joined.empty()) joined += ',';
          joined += d.c_str();
        }
        if (debug::g_dns_debug)
          KERN_LOG(LL_DEBUG2, "[DNS] %p: init c-ares DNS domains '%s'", static_cast<void*>(this),
                   joined.c_str());
      }
    }
  }
  if (debug::g_dns_debug)
    KERN_LOG(LL_DEBUG2, "[DNS] %p: init c-ares timeout=%us, tries=%u -> rc=%d", static_cast<void*>(this),
             seconds, tries, status_);
}

cares_t::~cares_t() {
  if (channel_made_) ares_destroy(channel_);
  if (debug::g_dns_debug) KERN_LOG(LL_DEBUG2, "[DNS] %p: die c-ares", static_cast<void*>(this));
}

// Each pass asks c-ares afresh which sockets it wants, since processing can open, close or replace
// them. Callbacks run inside ares_process_fd on this thread. The loop ends when c-ares wants no
// socket, which is when no request is pending.
void cares_t::do_query() {
  for (unsigned pass = 0;; ++pass) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    ares_socket_t rd[ARES_GETSOCK_MAXNUM];
    ares_socket_t wr[ARES_GETSOCK_MAXNUM];
    int n = 0, nr = 0, nw = 0;
    unsigned nfds = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits, i);
      const bool w = ARES_GETSOCK_WRITABLE(bits, i);
      if (!r && !w) break;
      fds[n].fd = socks[i];
      fds[n].events = static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0));
      fds[n].revents = 0;
      ++n;
      if (r) rd[nr++] = socks[i];
      if (w) wr[nw++] = socks[i];
      if (static_cast<unsigned>(socks[i]) + 1 > nfds) nfds = static_cast<unsigned>(socks[i]) + 1;
    }
    timeval tv = {0, 0};
    timeval* wait = ares_timeout(channel_, nullptr, &tv);
    if (debug::g_dns_debug && root_log_enabled(LL_DEBUG2)) {
      const unsigned long ms =
          static_cast<unsigned long>(tv.tv_sec * 1000000L + tv.tv_usec) / 1000UL;
      KERN_LOG(LL_DEBUG2, "[DNS] %p: loop #%u c-ares nfds=%u, timeut=%lums, r=%s, w=%s",
               static_cast<void*>(this), pass, nfds, ms, fd_set_text(rd, nr).c_str(),
               fd_set_text(wr, nw).c_str());
    }
    // Tested after the debug line, so the last, empty pass is logged too. Polling no descriptors
    // without a time limit would block for good.
    if (n == 0) break;
    // ares_timeout returns null when no request has a deadline, and poll then waits without limit.
    int timeout_ms = -1;
    if (wait) {
      // Rounded up: a wait cut short would only spin until the time-out.
      long ms = wait->tv_sec * 1000L + (wait->tv_usec + 999) / 1000;
      // For 1 s and 500 us, ms is 1000 + (500 + 999) / 1000 = 1001. The cap keeps a very long wait
      // within the int that poll takes.
      timeout_ms = ms > 2147483647L ? 2147483647 : static_cast<int>(ms);
    }
    const int rc = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (debug::g_dns_debug)
      KERN_LOG(LL_DEBUG2, "[DNS] %p: loop #%u c-ares select() rc=%d", static_cast<void*>(this), pass, rc);
    // A poll error such as EINTR takes this path as well: c-ares only checks its deadlines, and
    // the next pass polls again.
    if (rc <= 0) {
      // Time-outs and retries are c-ares' own business.
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const short ev = fds[i].revents;
      if (!ev) continue;
      // poll reports these conditions even when they were not requested. They are passed on as
      // readiness in the directions asked for, so that c-ares meets the error in its own read or
      // write; if ignored, they would make poll return at once on every pass.
      const bool failed = (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      const ares_socket_t r =
          (fds[i].events & POLLIN) && ((ev & POLLIN) || failed) ? fds[i].fd : ARES_SOCKET_BAD;
      const ares_socket_t w =
          (fds[i].events & POLLOUT) && ((ev & POLLOUT) || failed) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(channel_, r, w);
    }
  }
}

// Shared body of both overloads. List and af must match, because the callback copies as many bytes
// per address as the list element holds. c-ares may answer inside ares_gethostbyname, for instance
// from the hosts file; do_query then finds no socket and returns.
template <class List>
int cares_t::lookup_host(const char* name, List& list, int& family, int af) {
  const char* version = af == AF_INET ? "V4" : "V6";
  if (debug::g_dns_debug)
    KERN_LOG(LL_DEBUG2, "[DNS] %p: gethostbyname %s c-ares '%s'", static_cast<void*>(this), version, name);
  host_ctx_t<List> ctx = {&list, &family, -1, this, version};
  ares_gethostbyname(channel_, name, af, host_callback<List>, &ctx);
  do_query();
  // A request still open here would call back into a dead context later.
  if (ctx.status == -1) ares_cancel(channel_);
  // ares_cancel runs the callback with ARES_ECANCELLED, so either branch yields that code after a
  // cancel.
  return ctx.status == -1 ? ARES_ECANCELLED : ctx.status;
}

int cares_t::gethostbyname(const char* name, ip4_list_t& list, int& family) {
  return lookup_host(name, list, family, AF_INET);
}

int cares_t::gethostbyname(const char* name, ip6_list_t& list, int& family) {
  return lookup_host(name, list, family, AF_INET6);
}

int cares_t::getnameinfo(const sockaddr* sa, char* name) {
  // With ARES_NI_NAMEREQD a missing name is an error; without it c-ares would return the numeric
  // text as if it were a name.
  const int flags = ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD;
  ares_socklen_t len = 0;
  if (sa->sa_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, sa, sizeof a);
    char text[ip4_text_size];
    dinet_ntoa(a.sin_addr, text);
    if (debug::g_dns_debug)
      KERN_LOG(LL_DEBUG2, "[DNS] %p: getnameinfo c-ares V4 addr=%u (%s)", static_cast<void*>(this),
               static_cast<unsigned>(a.sin_addr.s_addr), text);
    // The all-zero address is answered as "0" without starting a request.
    if (a.sin_addr.s_addr == 0) {
      std::strcpy(name, "0");
      return ARES_SUCCESS;
    }
    if (debug::g_dns_debug)
      KERN_LOG(LL_DEBUG2, "[DNS] %p: getnameinfo V4 flags=%04x c-ares '%s'", static_cast<void*>(this), flags,
               text);
    len = sizeof(sockaddr_in);
  } else if (sa->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    char text[128];
    if (!dinet6_ntoa(a.sin6_addr, text, sizeof text, static_cast<int>(a.sin6_scope_id)))
      text[0] = 0;
    if (debug::g_dns_debug)
      KERN_LOG(LL_DEBUG2, "[DNS] %p: getnameinfo c-ares V6 (%s)", static_cast<void*>(this), text);
    if (debug::g_dns_debug)
      KERN_LOG(LL_DEBUG2, "[DNS] %p: getnameinfo V6 flags=%04x c-ares '%s'", static_cast<void*>(this), flags,
               text);
    len = sizeof(sockaddr_in6);
  } else {
    // len stays 0 for other families, and c-ares refuses the request through the callback.
    if (debug::g_dns_debug)
      KERN_LOG(LL_DEBUG2, "[DNS] %p: getnameinfo AF=%u flags=%04x c-ares", static_cast<void*>(this),
               static_cast<unsigned>(sa->sa_family), flags);
  }
  name_ctx_t ctx = {name, -1, this};
  ares_getnameinfo(channel_, sa, len, flags, name_callback, &ctx);
  do_query();
  if (ctx.status == -1) ares_cancel(channel_);
  return ctx.status == -1 ? ARES_ECANCELLED : ctx.status;
}

// A time-out sets only the flag, another error only the text, and success neither, which is what
// result_t::failed() tests. The separate flag lets raise_if choose the time-out exception.
sh_result_t cares_t::retcode(int status, const char* step) {
  if (debug::g_dns_debug)
    KERN_LOG(LL_DEBUG2, "[DNS] %p: c-ares %s rc=%d (%s)", static_cast<void*>(this), step, status,
             ares_strerror(status));
  sh_result_t r(new result_t);
  if (status == ARES_ETIMEOUT)
    r->timeout = true;
  else if (status != ARES_SUCCESS)
    r->text = ares_strerror(status);
  return r;
}

namespace {

sh_result_t failed_setup(int status) {
  sh_result_t r(new result_t);
  r->text = ares_strerror(status);
  return r;
}

sh_result_t failure(const char* text) {
  sh_result_t r(new result_t);
  r->text = text;
  return r;
}

}  // namespace

sh_result_t rez_name_ip4(const char* name, ip4_list_t& list) {
  in_addr a;
  if (dinet_aton(name, a)) {
    list.push_back(a);
    return sh_result_t(new result_t);
  }
  cares_t c;
  if (c.status() != ARES_SUCCESS) return failed_setup(c.status());
  int family = 0;
  int status = c.gethostbyname(name, list, family);
  if (status != ARES_SUCCESS) return c.retcode(status, "gethostbyname");
  if (family != AF_INET) return failure("Returned address is not IPv4 one");
  return sh_result_t(new result_t);
}

sh_result_t rez_name_ip6(const std::string& name, ip6_list_t& list) {
  ip6pp_t a;
  a.scope = 0;
  if (dinet6_aton(name.c_str(), a.addr, &a.scope)) {
    list.push_back(a);
    return sh_result_t(new result_t);
  }
  std::string query = name;
  // The brackets are not part of the name: "[host]" has size 6 and becomes substr(1, 4), "host".
  // The size test keeps front() and back() off an empty string.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    query = name.substr(1, name.size() - 2);
  cares_t c;
  if (c.status() != ARES_SUCCESS) return failed_setup(c.status());
  int family = 0;
  int status = c.gethostbyname(query.c_str(), list, family);
  if (status != ARES_SUCCESS) return c.retcode(status, "gethostbyname6");
  if (family != AF_INET6) return failure("Returned address is not IPv6 one");
  return sh_result_t(new result_t);
}

sh_result_t rez_ip4_name(in_addr addr, char* name) {
  cares_t c;
  if (c.status() != ARES_SUCCESS) return failed_setup(c.status());
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  int status = c.getnameinfo(reinterpret_cast<const sockaddr*>(&sa), name);
  return c.retcode(status, "getnameinfo");
}

sh_result_t rez_ip6_name(const in6_addr& addr, int scope, char* name, bool& ip4_mapped) {
  cares_t c;
  if (c.status() != ARES_SUCCESS) return failed_setup(c.status());
  static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // True when bytes 0 to 9 are zero and bytes 10 and 11 are 0xff. It is set before the query and
  // so holds even if that fails, but a failed channel set-up returns earlier: the caller must
  // initialise it.
  ip4_mapped = std::memcmp(addr.s6_addr, mapped_prefix, sizeof mapped_prefix) == 0;
  sockaddr_in6 sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = addr;
  sa.sin6_scope_id = static_cast<uint32_t>(scope);
  int status = c.getnameinfo(reinterpret_cast<const sockaddr*>(&sa), name);
  return c.retcode(status, "getnameinfo6");
}

}  // namespace utils
}  // namespace dns
