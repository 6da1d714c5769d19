// HTTP client of the base library: one transaction at a time through a
// libcurl easy handle, with attempts, the HTTP/1.1 to HTTP/1.0 fallback, the
// suite's content-delivery redirects (204 with "X-Vexil-Location"), traffic
// counters and the final response in a record the caller reads.
//
//   net_n::http_t client([] { return false; }, &stats, nullptr);
//   client.user_agent("vexil-agent/unix");
//   net_n::http_string_writer_t body;
//   client.talk(body, "stat.example:8080", "/stat", nullptr, form, net_n::lstr_form_urlencoded);
//   int code = client.response().code;
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "kern/amtypes.h"
#include "kern/atomic.h"
#include "kern/lstr.h"
#include "kern/sync.h"
#include "kern/timestamp.h"

namespace net_n {

class http_t : public virtual if_root_t {
 public:
  // Counters shared by any number of clients; changed only atomically.
  struct stat_t {
    atomic64_t sent;
    atomic64_t received;
    atomic64_t success;
    atomic64_t failed;
  };

  // Progress of a transaction for another thread; every update is made
  // under an exclusive hold of *lock.
  struct info_t {
    rwlock_t* lock = nullptr;
    std::string resource;  // without its query
    std::string server;
    std::string location;  // the last redirect target
    int code = -1;
    std::size_t content_length = 0;
    std::size_t received = 0;
    timestamp_t start = timestamp_t::unset();
    timegap_t elapsed;
    int attempts = 0;  // 0 means 1
  };

  // Sink of a response body.
  class if_writer_t : public virtual if_root_t {
   public:
    ~if_writer_t() override {}
    virtual void restart_at(std::size_t n);
    virtual void set_pos(std::size_t n);
    // A buffer of n bytes to fill.
    virtual lstr_t buf_get(std::size_t n);
    // Hands the filled buffer back.
    virtual void buf_free(lstr_t piece);
    virtual void complete();

    // Bodies of answers outside 200-299 are not written.
    bool only_ok_body = false;
    // Where the next attempt starts; 0 from scratch.
    std::size_t restart_pos = 0;
    // Where the current body begins.
    std::size_t pos = 0;
    // Bytes written since the last set_pos (the client zeroes it first).
    std::size_t written = 0;
  };

  struct response_t {
    int code = -1;
    std::string text;
    // Names and values are slices into header lines the client keeps for
    // its own lifetime; names compare byte-wise.
    std::map<lstr_t, std::vector<lstr_t>> headers;
    d_int64_t content_length = -1;
    d_int64_t received = 0;
  };

  class impl_t;

  http_t(boost::function<bool()> interrupted, stat_t* stats, const char* name);
  ~http_t() override;
  http_t(const http_t&) = delete;
  http_t& operator=(const http_t&) = delete;

  // Below 1: 180 s.
  void set_timeout(int seconds);
  // Below 1: 5.
  void set_attempts(int attempts);
  void use_http_one(bool on);
  bool is_http_one() const;
  // false: every request carries "Pragma: no-cache" and "Cache-Control: no-cache".
  void use_cache(bool on);
  // Not copied: the caller keeps the text alive.
  void set_dns_servers(const char* servers);
  // 0 none, 16 any method, 32 any safe method, else bits 1, 2, 4 and 8.
  void server_auth_mode(unsigned long mode);
  void proxy_auth_mode(unsigned long mode);
  // "User-Agent: " + text; empty restores the built-in line.
  void user_agent(lstr_t text);
  // "user:password"; empty clears.
  void server_auth(lstr_t credentials);
  // An empty user clears; the colon stays with an empty password.
  void server_auth(lstr_t user, lstr_t password);
  void proxy_auth(lstr_t credentials);
  void proxy_auth(lstr_t user, lstr_t password);
  void accept_content(lstr_t text);
  void if_modified_since(lstr_t text);
  // "host[:port]", ":3128" added when the text has no colon; empty clears.
  void use_proxy(lstr_t proxy);
  void user_header(lstr_t line);
  void clear_user_headers();

  bool interrupted();

  // One transaction; an empty post makes a GET. The outcome is in
  // response(), the writer, info and the statistics record.
  void talk(if_writer_t& writer, lstr_t server, lstr_t resource, info_t* info, lstr_t post,
            lstr_t content_type);

  // The last completed transaction.
  const response_t& response() const { return response_; }
  impl_t& impl() { return *impl_; }

  static void init() {}
  static void free() {}
  struct init_t {
    init_t() { init(); }
    ~init_t() { free(); }
  };

 private:
  std::unique_ptr<impl_t> impl_;
  response_t response_;
};

// libcurl's authentication bits for a client mode value.
unsigned long http_auth_bits(unsigned long mode);

}  // namespace net_n
