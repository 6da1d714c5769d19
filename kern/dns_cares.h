// One DNS query on a private c-ares channel, driven to its end on the
// calling thread. The channel is set up from the resolver settings.
#pragma once

#include <ares.h>
#include <sys/socket.h>

#include <string>

#include "kern/dns_types.h"

namespace dns {
namespace utils {

// Size of the name buffers of the reverse lookups.
constexpr unsigned name_buffer_size = 1025;

class cares_t {
 public:
  cares_t();
  ~cares_t();
  cares_t(const cares_t&) = delete;
  cares_t& operator=(const cares_t&) = delete;

  // 0 when the channel is ready, else the c-ares status of the set-up.
  int status() const { return status_; }

  // Host lookups; return the c-ares status (ARES_ECANCELLED when the
  // request never completed). family receives the answer's address type.
  int gethostbyname(const char* name, ip4_list_t& list, int& family);
  int gethostbyname(const char* name, ip6_list_t& list, int& family);
  // Host name of a socket address into name (name_buffer_size bytes).
  int getnameinfo(const sockaddr* sa, char* name);
  // Runs the channel until it has no descriptor left.
  void do_query();
  // Outcome of a status: success, time-out, or the c-ares error text.
  sh_result_t retcode(int status, const char* step);

 private:
  template <class List>
  int lookup_host(const char* name, List& list, int& family, int af);

  ares_channel channel_;
  bool channel_made_;
  int status_;
};

// Query steps. Numeric texts are answered without a query; failures come
// back as a failed result (only the IPv6 address parser raises).
sh_result_t rez_name_ip4(const char* name, ip4_list_t& list);
sh_result_t rez_name_ip6(const std::string& name, ip6_list_t& list);
sh_result_t rez_ip4_name(in_addr addr, char* name);
sh_result_t rez_ip6_name(const in6_addr& addr, int scope, char* name, bool& ip4_mapped);

// "N:<peer-local,...>" for the debug lines.
std::string fd_set_text(const ares_socket_t* fds, int count);

}  // namespace utils
}  // namespace dns
