// Inner workings of the HTTP client: settings, the request step with its
// attempts, libcurl's three callbacks and the redirect resolution.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "kern/curl.h"
#include "kern/http.h"

namespace net_n {

class http_t::impl_t {
 public:
  impl_t(boost::function<bool()> interrupted, stat_t* stats, const char* name);

  // One request with its attempts; leaves its result in response.
  void talk(if_writer_t& writer, lstr_t server, lstr_t resource, info_t* info, lstr_t post,
            lstr_t content_type);
  // On a 204: replaces server and resource by the redirect target; false
  // when the answer names none.
  bool cdn_redirect(std::string& server, std::string& resource, info_t* info);
  void format_response();
  bool interrupted();

  // Settings.
  const char* dns_servers = nullptr;
  stat_t* stats;
  bool http_one = false;
  std::size_t restart = 0;
  int attempts = 5;
  bool cache = true;
  timegap_t timeout;
  unsigned long server_auth_mode;
  unsigned long proxy_auth_mode;
  std::string user_agent;
  std::string server_auth;
  std::string proxy_auth;
  std::string accept;
  std::string if_modified_since;
  std::string proxy;
  std::vector<std::string> user_headers;

  // State of the current request.
  response_t response;
  bool ok = false;
  bool encoded = false;
  std::string url;
  std::string formatted;
  // Cleared for the rest of a transaction once a redirect leaves the
  // server the credentials were meant for.
  bool send_server_auth = true;

  boost::function<bool()> predicate;
  curl_t curl;
  const char* name;
  // Every header line received; never dropped while the client lives, since
  // the header maps point into them.
  std::list<std::string> lines;

 private:
  void reset();
  void reinit();
  std::size_t on_header(const char* p, std::size_t n, info_t* info, if_writer_t* writer);
  std::size_t on_message(const char* p, std::size_t n, info_t* info, if_writer_t* writer);
  int on_debug(curl_infotype type, const char* p, std::size_t n);
  void update_content_length(std::size_t n);
  void split_out(lstr_t block, const char* direction, bool mask);
};

// The header line as it may be logged: credentials hidden.
std::string header_for_log(lstr_t line);

}  // namespace net_n
