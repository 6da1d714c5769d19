/*
 * Runs a transaction in two nested loops. The outer one, http_t::talk(), makes a pass and then,
 * judging by the status code, repeats it as HTTP/1.0, follows a 204 to another server, or ends and
 * hands the response to the caller. The inner one, impl_t::talk(), sets the handle up once and
 * repeats the transfer after an exception or a refused range. During a transfer on_header() starts
 * a fresh response at each status line and on_message() feeds the writer. They share response, ok,
 * encoded and restart, so a client can serve only one transaction at a time.
 */
#include "kern/http.h"

#include <cctype>
#include <cstring>

#include "kern/exceptions.h"
#include "kern/http_impl.h"
#include "kern/logger.h"
#include "kern/net_startup.h"
#include "kern/shown_text.h"
#include "kern/startup.h"
#include "kern/textutil.h"
#include "kern/url.h"
#include "platform/ascii.h"

namespace net_n {

namespace {

// The length is passed, not measured, so it has to match the 16 characters of the literal.
const lstr_t redirect_header(16, "X-Vexil-Location");
const lstr_set_t lws_set(lstr_LWS);

// Exclusive hold of a progress record's lock for one update.
class info_lock_t {
 public:
  // A record without a lock is updated unguarded: lock_ stays null and the destructor then has
  // nothing to release.
  explicit info_lock_t(http_t::info_t* info) : lock_(info && info->lock ? info->lock : nullptr) {
    if (lock_) lock_->xlock();
  }
  ~info_lock_t() {
    if (lock_) lock_->unlock();
  }
  // A copy would release the same lock a second time.
  info_lock_t(const info_lock_t&) = delete;
  info_lock_t& operator=(const info_lock_t&) = delete;

 private:
  rwlock_t* lock_;
};

// Host (lower case) and port of a server text, for telling servers apart.
std::pair<std::string, std::string> host_and_port(lstr_t server) {
  if (server.starts_with_nocase(lstr_Proto)) server.cut(lstr_Proto.size());
  std::string host, port = "80";
  long colon = server.rfind(':');
  // A colon inside an IPv6 literal is not a port separator.
  const long bracket = server.rfind(']');
  // "Example.com:8080" gives {"example.com", "8080"}. In "[::1]" the last colon is at 3 and the
  // bracket at 4, so the whole text is the host and the port stays "80"; in "[::1]:81" the colon
  // at 5 splits off "81".
  if (colon >= 0 && colon > bracket) {
    host.assign(server.data(), static_cast<std::size_t>(colon));
    port.assign(server.data() + colon + 1, server.size() - colon - 1);
  } else {
    host = server.str();
  }
  // Host names ignore case; without this a redirect to the same server spelled differently would
  // lose its credentials.
  for (char& c : host) c = platform::ascii_lower(c);
  return {host, port};
}

void set_credentials(std::string& out, lstr_t user, lstr_t password) {
  out.clear();
  if (user.empty()) return;
  out.append(user.data(), user.size());
  out += ':';
  if (!password.empty()) out.append(password.data(), password.size());
}

}  // namespace

// Modes outside the three special values keep only their low four bits: 19 becomes 3, while 48
// becomes 0, and reinit() then sends no credentials at all.
unsigned long http_auth_bits(unsigned long mode) {
  if (mode == 0) return 0;
  if (mode == 16) return static_cast<unsigned long>(CURLAUTH_ANY);
  if (mode == 32) return static_cast<unsigned long>(CURLAUTH_ANYSAFE);
  return mode & 15;
}

// The name is compared from the start of the text, so this works on a single line only;
// split_out() cuts a block into lines first.
std::string header_for_log(lstr_t line) {
  lstr_t rest = line;
  lstr_t name = rest.cut_token(':', true);
  if (!name.empty() &&
      (name.equals_nocase(lstr_t("Authorization")) || name.equals_nocase(lstr_t("Proxy-Authorization"))))
    return name.str() + ": <hidden>";
  return line.str();
}

// ---- writer interface ----

void http_t::if_writer_t::restart_at(std::size_t) {
  // These bodies let a sink compile without overriding everything; a method it left out raises
  // here once the client reaches it.
  KERN_THROW(BUG_exception_shell_t, "pure virtual call");
}
void http_t::if_writer_t::set_pos(std::size_t) { KERN_THROW(BUG_exception_shell_t, "pure virtual call"); }
lstr_t http_t::if_writer_t::buf_get(std::size_t) {
  KERN_THROW(BUG_exception_shell_t, "pure virtual call");
}
void http_t::if_writer_t::buf_free(lstr_t) { KERN_THROW(BUG_exception_shell_t, "pure virtual call"); }
void http_t::if_writer_t::complete() { KERN_THROW(BUG_exception_shell_t, "pure virtual call"); }

// ---- client ----

http_t::http_t(boost::function<bool()> interrupted, stat_t* stats, const char* name)
    : impl_(new impl_t(interrupted, stats, name)) {}

// Defined here because unique_ptr can delete impl_t only where that type is complete, and the
// public header merely declares it.
http_t::~http_t() {}

void http_t::set_timeout(int seconds) {
  impl_->timeout = timegap_t(seconds < 1 ? 180 : seconds, 0, 0, 0);
}
void http_t::set_attempts(int attempts) { impl_->attempts = attempts < 1 ? 5 : attempts; }
void http_t::use_http_one(bool on) { impl_->http_one = on; }
bool http_t::is_http_one() const { return impl_->http_one; }
void http_t::use_cache(bool on) { impl_->cache = on; }
void http_t::set_dns_servers(const char* servers) { impl_->dns_servers = servers; }
void http_t::server_auth_mode(unsigned long mode) { impl_->server_auth_mode = http_auth_bits(mode); }
void http_t::proxy_auth_mode(unsigned long mode) { impl_->proxy_auth_mode = http_auth_bits(mode); }

void http_t::user_agent(lstr_t text) {
  impl_->user_agent.clear();
  if (!text.empty()) impl_->user_agent = "User-Agent: " + text.str();
}
void http_t::server_auth(lstr_t credentials) { impl_->server_auth = credentials.str(); }
void http_t::server_auth(lstr_t user, lstr_t password) {
  set_credentials(impl_->server_auth, user, password);
}
void http_t::proxy_auth(lstr_t credentials) { impl_->proxy_auth = credentials.str(); }
void http_t::proxy_auth(lstr_t user, lstr_t password) {
  set_credentials(impl_->proxy_auth, user, password);
}
void http_t::accept_content(lstr_t text) {
  impl_->accept.clear();
  if (!text.empty()) impl_->accept = "Accept: " + text.str();
}
void http_t::if_modified_since(lstr_t text) {
  impl_->if_modified_since.clear();
  if (!text.empty()) impl_->if_modified_since = "If-Modified-Since: " + text.str();
}
void http_t::use_proxy(lstr_t proxy) {
  impl_->proxy = proxy.str();
  if (!proxy.empty() && !proxy.has_char(':')) impl_->proxy += ":3128";
}
// Lines pile up and go out with every later request until clear_user_headers().
void http_t::user_header(lstr_t line) {
  if (!line.empty()) impl_->user_headers.push_back(line.str());
}
void http_t::clear_user_headers() { impl_->user_headers.clear(); }

bool http_t::interrupted() { return impl_->interrupted(); }

void http_t::talk(if_writer_t& writer, lstr_t server, lstr_t resource, info_t* info, lstr_t post,
                  lstr_t content_type) {
  impl_t& im = *impl_;
  // The fallback below switches the client's own setting, so the caller's choice is put back on
  // both ways out.
  const bool saved_http_one = im.http_one;
  try {
    if (info) {
      info_lock_t hold(info);
      lstr_t path = resource;
      info->resource = path.cut_token('?', false).str();
      info->server = server.str();
      info->start = timestamp_t();
      info->location.clear();
    }
    // Own copies, because cdn_redirect() overwrites both with the next target.
    std::string cur_server = server.str(), cur_resource = resource.str();
    // Taken from the caller's server and not updated, so every hop is compared with the first
    // server and not with the previous one.
    const std::pair<std::string, std::string> origin = host_and_port(server);
    // A redirect in an earlier transaction may have cleared this. Within one transaction it is not
    // set again, even if a later hop returns to the origin.
    im.send_server_auth = true;
    int redirects = 0;
    timestamp_t pass_start;
    int c;
    for (;;) {
      pass_start = timestamp_t();
      im.talk(writer, cur_server, cur_resource, info, post, content_type);
      c = im.response.code;
      // Tried at most once per transaction, since http_one is then true and bars this branch.
      // Redirect targets reached afterwards are also asked with HTTP/1.0.
      if (!im.http_one && (c == 400 || (c >= 500 && c <= 599))) {
        if (im.stats) im.stats->failed.increment();
        KERN_LOG(LL_DEBUG1, "[%s] HTTP/1.1 response to %s is not OK %s, will try HTTP/1.0", im.name,
                 shown_url(im.url).c_str(), im.formatted.c_str());
        im.http_one = true;
        continue;
      }
      // A 204 is never passed on as a success: it either leads to another server or ends as 503.
      if (c == 204) {
        if (!im.cdn_redirect(cur_server, cur_resource, info)) {
          c = 503;
          break;
        }
        // Five redirects are followed; the sixth 204 makes the count 6 and ends the transaction.
        if (++redirects > 5) {
          KERN_LOG(LL_WARNING, "[%s] Too many CDN redirects for %s", im.name, shown_url(im.url).c_str());
          c = 503;
          break;
        }
        // Credentials were given for the first server only: a mirror on
        // another host or port gets none, as libcurl does for redirects.
        if (host_and_port(cur_server) != origin) im.send_server_auth = false;
        KERN_LOG(LL_TRACE3, "[%s] Request %s redirected to %s/%s", im.name, shown_url(im.url).c_str(),
                 log_escaped(shown_url(cur_server)).c_str(), log_escaped(cur_resource).c_str());
        continue;
      }
      break;
    }
    // No status line at all (an interrupted request) is no success.
    if (im.stats) {
      // Codes from 300 to 399 count as success too, for example a 304 to If-Modified-Since. The
      // failed counter also grows for each abandoned HTTP/1.1 pass, so it can exceed the number of
      // transactions.
      if (c >= 0 && c < 400)
        im.stats->success.increment();
      else
        im.stats->failed.increment();
    }
    // Carries a 503 set above into the record; its text and headers are still those of the 204.
    im.response.code = c;
    // Reached only without an exception, so after a throw response() still shows the previous
    // transaction. The old record swapped into im is dropped by the next reset().
    std::swap(response_, im.response);
    if (c >= 200 && c <= 299) {
      long s = static_cast<long>((timestamp_t() - pass_start).get(timegap_t::second, 0));
      // A pass shorter than a second would otherwise divide by zero; 5000 bytes in 0 s are logged
      // as 5000 CPS.
      if (s <= 0) s = 1;
      KERN_LOG(LL_TRACE3, "[%s] %llu CPS for \"%s\"", im.name,
               static_cast<unsigned long long>(response_.received) / static_cast<unsigned long long>(s),
               shown_url(im.url).c_str());
    }
  } catch (...) {
    if (im.stats) im.stats->failed.increment();
    im.http_one = saved_http_one;
    throw;
  }
  im.http_one = saved_http_one;
}

// ---- implementation ----

http_t::impl_t::impl_t(boost::function<bool()> interrupted, stat_t* st, const char* n)
    : stats(st),
      timeout(180, 0, 0, 0),
      server_auth_mode(static_cast<unsigned long>(CURLAUTH_ANY)),
      proxy_auth_mode(static_cast<unsigned long>(CURLAUTH_ANY)),
      predicate(interrupted),
      name(n ? n : "HTTP") {}

// The predicate is called without a test, so the client must be built with a non-empty function.
bool http_t::impl_t::interrupted() { return predicate(); }

// The lines list is left alone on purpose: the response the caller can still read points into it.
void http_t::impl_t::reset() {
  curl.reset();
  response = response_t();
  ok = false;
  encoded = false;
  url.clear();
  formatted.clear();
}

// Runs once per pass, before the attempts. reset() has to come first, or it would undo the options
// set below.
void http_t::impl_t::reinit() {
  reset();
  restart = 0;
  if (dns_servers && *dns_servers) {
    // A refusal is only logged and the request goes on: libcurl takes a server list only when
    // built with a resolver that supports it.
    if (curl.set_opt_opt(CURLOPT_DNS_SERVERS, dns_servers)) {
      KERN_LOG(LL_DEBUG3, "[%s] DNS server list set to '%s'", name, dns_servers);
    } else {
      KERN_LOG(LL_DEBUG3, "[%s] Unable to set DNS server list set to '%s' (libcurl is %s)", name, dns_servers,
               curl_version());
    }
  }
  if (!user_agent.empty())
    curl.add_header(user_agent);
  else
    curl.add_header(std::string("User-Agent: Vexil Brewlin/-7.00.0.201209120-") +
                    platform_t::base.description);
  if (!accept.empty()) curl.add_header(accept);
  if (!if_modified_since.empty()) curl.add_header(if_modified_since);
  if (!cache) {
    curl.add_header("Pragma: no-cache");
    curl.add_header("Cache-Control: no-cache");
  }
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl.set_opt(CURLOPT_NOSIGNAL, 1L);
  curl.set_opt(CURLOPT_TCP_NODELAY, 1L);
  // With -1 cached host addresses do not expire.
  curl.set_opt(CURLOPT_DNS_CACHE_TIMEOUT, -1L);
  if (send_server_auth && !server_auth.empty() && server_auth_mode) {
    curl.set_opt(CURLOPT_USERPWD, server_auth.c_str());
    curl.set_opt(CURLOPT_HTTPAUTH, static_cast<long>(server_auth_mode));
  }
  if (!proxy.empty()) curl.set_opt(CURLOPT_PROXY, proxy.c_str());
  if (!proxy_auth.empty() && proxy_auth_mode) {
    curl.set_opt(CURLOPT_PROXYUSERPWD, proxy_auth.c_str());
    curl.set_opt(CURLOPT_PROXYAUTH, static_cast<long>(proxy_auth_mode));
  }
  curl.set_opt(CURLOPT_HTTP_VERSION,
               static_cast<long>(http_one ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_NONE));
  // Error answers must arrive as ordinary responses: the HTTP/1.0 fallback and the 416 handling
  // both look at their codes.
  curl.set_opt(CURLOPT_FAILONERROR, 0L);
  // libcurl follows Location redirects by itself within one transfer; the 204 kind is resolved in
  // http_t::talk().
  curl.set_opt(CURLOPT_FOLLOWLOCATION, 1L);
  curl.set_opt(CURLOPT_MAXREDIRS, 5L);
  // The bits for 301 and 302: a POST stays a POST across these redirects instead of turning into a
  // GET.
  curl.set_opt(CURLOPT_POSTREDIR, 3L);
  // The timeout bounds connecting and stalling, not the whole transfer. With 180 s, a transfer is
  // given up after averaging under 1 byte per second for 180 s, while a slow but steady one may
  // last for hours.
  const long seconds = timeout.get_rounded(timegap_t::second, 0);
  curl.set_opt(CURLOPT_CONNECTTIMEOUT, seconds);
  curl.set_opt(CURLOPT_LOW_SPEED_TIME, seconds);
  curl.set_opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
  for (const std::string& h : user_headers) curl.add_header(h);
}

void http_t::impl_t::talk(if_writer_t& writer, lstr_t server, lstr_t resource, info_t* info,
                          lstr_t post, lstr_t content_type) {
  reinit();
  if (server.starts_with_nocase(lstr_Proto))
    url = server.str();
  else
    url = "http://" + server.str();
  if (!resource.empty()) {
    if (resource[0] != '/') url += '/';
    url.append(resource.data(), resource.size());
  }
  if (!post.empty()) {
    curl.set_opt(CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the data, so post must stay valid through all
    // attempts. The explicit size lets the data contain zero bytes.
    curl.set_opt(CURLOPT_POSTFIELDS, static_cast<const void*>(post.data()));
    curl.set_opt(CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
    curl.add_header("Content-Type: " +
                    (content_type.empty() ? std::string("application/octet-stream") : content_type.str()));
  }
  unsigned count;
  if (info) {
    info_lock_t hold(info);
    // With a record its own count replaces the one from set_attempts(), so a default record means
    // a single attempt, not five.
    count = info->attempts > 0 ? static_cast<unsigned>(info->attempts) : 1;
  } else {
    count = attempts > 0 ? static_cast<unsigned>(attempts) : 1;
  }
  // The whole URL is masked, not the server alone: a password with a '/'
  // in it runs on into the resource.
  const std::string shown_target = shown_url(url);
  const std::string shown_server = shown_url(server.str());
  const std::string shown_proxy = shown_url(proxy);
  // A slice into one of the two strings above, which therefore have to be named locals that
  // outlive the loop.
  const lstr_t via(proxy.empty() ? shown_server : shown_proxy);

  for (unsigned i = 0;;) {
    KERN_LOG(LL_DEBUG2, "[%s] Requesting #%u/%u %s (via %.*s as HTTP/1.%c)", name, i + 1, count,
             shown_target.c_str(), static_cast<int>(via.size()), via.data(), http_one ? '0' : '1');
    // Before the first attempt this leaves code at -1 from reset(), which http_t::talk() counts as
    // failed. complete() is not called.
    if (interrupted()) return;
    // Read anew for each attempt, because restart_at() may have moved it since the last one.
    restart = writer.restart_pos;
    if (info) {
      info_lock_t hold(info);
      // Both start at the bytes already held, so progress covers the whole body and not just the
      // resumed part.
      info->content_length = restart;
      info->received = restart;
      info->elapsed = timegap_t();
    }
    // A restart of 1000 asks for "1000-", everything from byte 1000 to the end.
    const std::string range = restart ? std::to_string(restart) + "-" : std::string();
    // The null pointer matters after a resumed attempt: the handle keeps its options between
    // attempts and would repeat the old range.
    curl.set_opt(CURLOPT_RANGE, restart ? range.c_str() : static_cast<const char*>(nullptr));
    try {
      curl.perform(
          url, [this, info, &writer](const char* p, std::size_t n) { return on_header(p, n, info, &writer); },
          [this, info, &writer](const char* p, std::size_t n) { return on_message(p, n, info, &writer); },
          [this](curl_infotype t, const char* p, std::size_t n) { return on_debug(t, p, n); },
          [this] { return interrupted(); });
    } catch (http_exception_shell_t& e) {
      // Counts failed attempts: with count 5 the fifth failure is rethrown. Exceptions of other
      // types leave at once without a retry.
      ++i;
      // An interrupted transfer is the caller's decision, never a reason
      // for another attempt: it fails as it is.
      if (i >= count || interrupted()) throw;
      KERN_LOG(LL_TRACE3, "[%s] Request %s #%u/%u (via %s) failed because of %s", name, shown_target.c_str(), i,
               count, shown_proxy.c_str(), e.what());
      writer.restart_at(0);
      continue;
    }
    // A 416 to a request without a range is the server's final word:
    // starting from scratch again would only repeat it.
    if (response.code != 416 || restart == 0) {
      // A writer that wants only good bodies is not completed after an error answer.
      if (ok || !writer.only_ok_body) writer.complete();
      format_response();
      return;
    }
    if (stats) stats->failed.increment();
    // Has to precede the log call, which prints formatted.
    format_response();
    KERN_LOG(LL_DEBUG2, "[%s] Response to %s is %s, will try from scratch", name, shown_url(url).c_str(),
             formatted.c_str());
    // Does not use up an attempt. It cannot go on forever as long as the writer sets restart_pos
    // to 0, since a second 416 then ends the loop above.
    writer.restart_at(0);
  }
}

std::size_t http_t::impl_t::on_header(const char* p, std::size_t n, info_t* info, if_writer_t* writer) {
  lstr_t raw(n, p);
  raw.ltrim(lstr_LWS);
  raw.rtrim(lstr_LWS);
  // A list keeps its elements in place as it grows, so slices into earlier lines stay valid. The
  // test avoids building a string from a null pointer.
  lines.emplace_front(raw.data() ? std::string(raw.data(), raw.size()) : std::string());
  lstr_t line(lines.front());
  lstr_t rest = line;
  lstr_t name_part = rest.cut_token(':', true);
  if (!name_part.empty()) {
    rest.ltrim(lstr_LWS);
    // With "chunked" encoded becomes true and update_content_length() counts bytes instead of
    // asking libcurl for a length.
    if (!encoded && name_part.equals_nocase(lstr_TrEnc)) {
      lstr_t value = rest;
      lstr_t word = value.cut_token(lws_set, false);
      if (!word.equals_nocase(lstr_Identity)) encoded = true;
    }
    // A repeated header keeps its values in order of arrival, so front() is the first one sent.
    response.headers[name_part].push_back(rest);
  } else if (line.starts_with(lstr_HTTP)) {
    // One transfer can bring several status lines, as when libcurl follows a redirect; headers and
    // counts of the earlier answer must not mix with the next.
    response = response_t();
    lstr_t words = line;
    // Drops the protocol and the code: "HTTP/1.1 404 Not Found" leaves "Not Found".
    words.cut_token(lws_set, false);
    words.cut_token(lws_set, false);
    response.text = words.str();
    response.code = curl.response_code();
    ok = response.code >= 200 && response.code <= 299;
    KERN_LOG(LL_DEBUG3, "[%s] HTTP response is %s ('%u' -> '%s')", name, ok ? "OK" : "ERROR",
             static_cast<unsigned>(response.code), log_escaped(response.text).c_str());
    if (info) {
      info_lock_t hold(info);
      info->code = response.code;
    }
    if (ok || !writer->only_ok_body) {
      // A new body begins at restart, so bytes written for an earlier answer or attempt are no
      // longer counted.
      writer->written = 0;
      writer->set_pos(restart);
    }
  }
  // Any count other than n makes libcurl abort the transfer.
  if (interrupted()) return 0;
  return n;
}

// Keeps content_length as a total that includes the bytes held before a restart, while received
// counts only this response.
void http_t::impl_t::update_content_length(std::size_t n) {
  if (encoded) {
    // The length grows with the data: from restart 0, pieces of 4096 and 1000 bytes give 5096.
    if (response.content_length == -1) response.content_length = static_cast<d_int64_t>(restart);
    response.content_length += static_cast<d_int64_t>(n);
  } else if (response.content_length == -1) {
    // An unannounced length stays unknown until one is announced.
    const d_int64_t announced = curl.content_length();
    // A restart at 1000 with 500 bytes announced gives 1500.
    if (announced >= 0) response.content_length = static_cast<d_int64_t>(restart) + announced;
  }
  response.received += static_cast<d_int64_t>(n);
}

std::size_t http_t::impl_t::on_message(const char* p, std::size_t n, info_t* info, if_writer_t* writer) {
  // Must run before the progress record is written, which reads the new length.
  update_content_length(n);
  if (response.content_length == 0) return 0;
  struct progress_t {
    info_t* info;
    impl_t* self;
    std::size_t n;
    // A destructor, so that progress is recorded after the writer has its data and on every way
    // out, including a throw from the writer. A length still unknown, -1, shows as the largest
    // size_t.
    ~progress_t() {
      if (!info) return;
      info_lock_t hold(info);
      info->elapsed = timestamp_t() - info->start;
      info->received += n;
      info->content_length = static_cast<std::size_t>(self->response.content_length);
    }
  } progress{info, this, n};
  // Error bodies still count in the progress and the statistics; they just do not reach the
  // writer.
  if (ok || !writer->only_ok_body) {
    lstr_t buf = writer->buf_get(n);
    if (buf.size() != n) curl_t::raise_error("Write-buffer allocated size does not match to requested size", -1);
    if (n) std::memcpy(const_cast<char*>(buf.data()), p, n);
    writer->buf_free(buf);
  }
  if (interrupted()) return 0;
  return n;
}

void http_t::impl_t::split_out(lstr_t block, const char* direction, bool mask) {
  block.ltrim(lstr_LWS);
  block.rtrim(lstr_LWS);
  if (block.empty()) {
    KERN_LOG(LL_DEBUG3, "[%s] %5u bytes %s ''", name, 0u, direction);
    return;
  }
  const lstr_set_t crlf(lstr_CRLF);
  while (!block.empty()) {
    // libcurl may pass a whole request header as one block; cutting it up gives each credential
    // line its own check by name.
    lstr_t line = block.cut_token(crlf, false);
    // A server's header line may hold any byte but the line ends.
    const std::string shown = log_escaped(mask ? header_for_log(line) : line.str());
    KERN_LOG(LL_DEBUG3, "[%s] %5lu bytes %s '%s'", name, static_cast<unsigned long>(line.size()), direction,
             shown.c_str());
  }
}

int http_t::impl_t::on_debug(curl_infotype type, const char* p, std::size_t n) {
  // Only the logging depends on this; the traffic counters below run at any log level.
  const bool show = root_log_enabled(LL_DEBUG3);
  switch (type) {
    case CURLINFO_TEXT:
      if (show) {
        lstr_t text(n, p);
        text.ltrim(lstr_LWS);
        text.rtrim(lstr_LWS);
        KERN_LOG(LL_DEBUG3, "[%s] %s", name, log_escaped(text.data(), text.size()).c_str());
      }
      break;
    case CURLINFO_HEADER_IN:
      if (show) split_out(lstr_t(n, p), "in", false);
      if (stats) stats->received.fetch_add(n);
      break;
    case CURLINFO_HEADER_OUT:
      // Outgoing headers may carry credentials: those lines are masked.
      if (show) split_out(lstr_t(n, p), "out", true);
      if (stats) stats->sent.fetch_add(n);
      break;
    case CURLINFO_DATA_IN:
      if (show)
        KERN_LOG(LL_DEBUG3, "[%s] %lu bytes of document body read", name, static_cast<unsigned long>(n));
      if (stats) stats->received.fetch_add(n);
      break;
    case CURLINFO_DATA_OUT:
      if (show)
        KERN_LOG(LL_DEBUG3, "[%s] %lu bytes of posting document written", name,
                 static_cast<unsigned long>(n));
      if (stats) stats->sent.fetch_add(n);
      break;
    default:
      break;
  }
  // libcurl requires 0 from a debug callback.
  return 0;
}

bool http_t::impl_t::cdn_redirect(std::string& server, std::string& resource, info_t* info) {
  auto it = response.headers.find(redirect_header);
  if (it == response.headers.end()) {
    KERN_LOG(LL_WARNING, "[%s] Response to %s is CDN redirect, but redirect location header missed", name,
             shown_url(url).c_str());
    return false;
  }
  if (it->second.empty() || it->second.front().empty()) {
    KERN_LOG(LL_WARNING, "[%s] Response to %s is CDN redirect, but redirect location is empty", name,
             shown_url(url).c_str());
    return false;
  }
  const url_t location(it->second.front());
  // The request just answered; its query is carried over when the target brings none of its own.
  const url_t current{lstr_t(server), lstr_t(resource)};
  std::string next_resource = location.resource().str();
  if (!location.resource_args().empty())
    next_resource += location.resource_args().str();
  else
    next_resource += current.resource_args().str();
  // Overwritten only after current has been read, as it was built from these same strings.
  server = location.server().str();
  resource = next_resource;
  if (info) {
    info_lock_t hold(info);
    info->location = location.url().str();
  }
  return true;
}

// Gives "(404 Not Found)", or "(200 NO MESSAGE)" without a reason text, which is escaped because
// the server chose it.
void http_t::impl_t::format_response() {
  formatted = "(" + std::to_string(response.code) + " " +
              (response.text.empty() ? "NO MESSAGE" : log_escaped(response.text)) + ")";
}

}  // namespace net_n
