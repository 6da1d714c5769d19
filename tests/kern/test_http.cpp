// HTTP client against the statistics server double and the proxy double on
// loopback, through the real libcurl. No request leaves the machine.
#include "kern/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kern/curl.h"
#include "kern/exceptions.h"
#include "kern/http_impl.h"
#include "kern/http_string.h"
#include "kern/net_startup.h"
#include "kern/shown_text.h"
#include "kern/startup.h"
#include "kern/url.h"
#include "tests/kern/http_doubles.h"
#include "tests/support/log_capture.h"

namespace http_client_test {

using http_test::py_double_t;
using root_guard_t = vx_test::root_logger_guard_t;
using written_lines_logger_t = vx_test::capture_logger_t;

const char* const form = "id=77&total=3&list=Other,1,Test%20Virus,2&scanned=140";

class http_fixture_t : public vx_test::temp_dir_test_t {
 protected:
  http_fixture_t() : temp_dir_test_t("vxhttp") {}

  static void SetUpTestSuite() {
    // libcurl reads these when no proxy is set.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(v);
    kern_n::base_startup();
    net_n::net_startup();
  }

  void SetUp() override {
    temp_dir_test_t::SetUp();
    log.set_level(LL_DEBUG3);
  }

  // A server answering the JSON list of answers in turn.
  void serve(py_double_t& server, const std::string& answers, bool tls = false) {
    static int n = 0;
    const std::string file = path("script" + std::to_string(++n) + ".json");
    vx_test::write_file(file, answers);
    std::vector<std::string> args = {file};
    if (tls) {
      std::string out, err;
      ASSERT_EQ(vx_test::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                      "-subj", "/CN=localhost", "-keyout", path("key.pem"), "-out", path("cert.pem")},
                                     out, err),
                0)
          << err;
      args.insert(args.end(), {"--tls", path("cert.pem"), path("key.pem")});
    }
    ASSERT_TRUE(server.start("stat_server.py", args));
  }

  static std::string at(const py_double_t& s) { return "127.0.0.1:" + std::to_string(s.port); }

  // Lines of the log that contain text.
  std::vector<std::string> logged(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  written_lines_logger_t log{LL_INFO};
  net_n::http_t::stat_t stats;
};

// A loopback port that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 1;
  ::close(fd);
  return ntohs(a.sin_port);
}

net_n::http_t* uploader(net_n::http_t::stat_t* stats) {
  net_n::http_t* c = new net_n::http_t([] { return false; }, stats, nullptr);
  c->user_agent("vexil-agent/unix");
  c->use_cache(false);
  return c;
}

bool has(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }

}  // namespace http_client_test

using http_client_test::http_fixture_t;
using http_client_test::has;
using http_test::py_double_t;
using root_guard_t = vx_test::root_logger_guard_t;

TEST(HttpSettings, SettersKeepThePartsRules) {
  net_n::http_t c([] { return false; }, nullptr, nullptr);
  net_n::http_t::impl_t& im = c.impl();
  EXPECT_EQ(im.timeout, timegap_t(180, 0, 0, 0));
  EXPECT_STREQ(im.name, "HTTP");
  c.set_timeout(0);
  EXPECT_EQ(im.timeout, timegap_t(180, 0, 0, 0));
  c.set_timeout(-5);
  EXPECT_EQ(im.timeout, timegap_t(180, 0, 0, 0));
  c.set_timeout(7);
  EXPECT_EQ(im.timeout, timegap_t(7, 0, 0, 0));
  c.set_attempts(0);
  EXPECT_EQ(im.attempts, 5);

  c.use_proxy("proxyhost");
  EXPECT_EQ(im.proxy, "proxyhost:3128");
  c.use_proxy("proxyhost:8080");
  EXPECT_EQ(im.proxy, "proxyhost:8080");
  c.use_proxy("");
  EXPECT_EQ(im.proxy, "");

  c.server_auth("user", "");
  EXPECT_EQ(im.server_auth, "user:");
  c.server_auth("", "pw");
  EXPECT_EQ(im.server_auth, "");
  c.proxy_auth("u:p");
  EXPECT_EQ(im.proxy_auth, "u:p");

  const struct {
    unsigned long mode, bits;
  } modes[] = {{0, 0}, {16, CURLAUTH_ANY}, {32, CURLAUTH_ANYSAFE}, {19, 3}, {1, 1}, {0x1f0, 0}};
  for (const auto& m : modes) {
    c.proxy_auth_mode(m.mode);
    EXPECT_EQ(im.proxy_auth_mode, m.bits) << m.mode;
  }

  c.user_header("");
  EXPECT_TRUE(im.user_headers.empty());
  c.user_header("X-A: 1");
  c.clear_user_headers();
  EXPECT_TRUE(im.user_headers.empty());

  net_n::http_t empty_predicate(boost::function<bool()>(), nullptr, "Mine");
  EXPECT_THROW(empty_predicate.interrupted(), boost::bad_function_call);
}

TEST(HttpSettings, SecretsAreMaskedForTheLog) {
  EXPECT_EQ(net_n::header_for_log("Authorization: Basic dTpzZWNyZXQ="), "Authorization: <hidden>");
  EXPECT_EQ(net_n::header_for_log("proxy-authorization: Basic xyz"), "proxy-authorization: <hidden>");
  EXPECT_EQ(net_n::header_for_log("Host: a"), "Host: a");
  // A URL's user part, wherever the agent echoes one.
  const struct {
    const char* url;
    const char* shown;
  } urls[] = {
      {"u:secret@proxy:3128", "***@proxy:3128"},
      {"http://u:se@cret@proxy:3128", "http://***@proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"https://admin:S3cr3tPW@stats.example/up", "https://***@stats.example/up"},
      {"ftp://admin:S3cr3tPW@files.example", "ftp://***@files.example"},
      {"https://stats.example/users/me?by=a#x", "https://stats.example/users/me?by=a#x"},
      {"http://[::1]:8080/up", "http://[::1]:8080/up"},
      {"http://u:p@[::1]:8080/up", "http://***@[::1]:8080/up"},
      // A user part may hold '/', '?', '#', '@' and "://": what follows the
      // last '@' that a host follows is all that is kept, so an '@' in a path
      // or a query hides the host as well.
      {"https://admin:S3cr#3tPW@stats.example/up", "https://***@stats.example/up"},
      {"https://admin:S3cr?3tPW@stats.example/up", "https://***@stats.example/up"},
      {"https://admin:S3cr/3tPW@stats.example/up", "https://***@stats.example/up"},
      {"https://admin:1234/5678@stats.example/up", "https://***@stats.example/up"},
      {"https://to/ken@stats.example", "https://***@stats.example"},
      {"u:pa://ss@proxy:3128", "***@proxy:3128"},
      {"https://u:p@h?q=@", "https://***@h?q=@"},
      {"https://stats.example/users/@me?by=a@b#x@y", "https://***@y"},
      // Not a URL: nothing of what could be a user part is shown. A value cut
      // short at a '#' in its password leaves no host where one must be.
      {"https://admin:S3cr", "https://***"},
      {"admin:S3cr", "***"},
      {"u:pa://ss", "***"},
      {"https://admin:S3cr3tPW@", "https://***"},
      {"https://admin:S3cr3tPW@/up", "https://***"},
      {"https://admin:S3cr3tPW@h:x", "https://***"},
      {"https://", "https://"},
      {"", ""},
  };
  for (const auto& u : urls) EXPECT_EQ(u.shown, shown_url(u.url)) << u.url;
}

TEST(HttpCurl, ErrorTexts) {
  try {
    net_n::curl_t::raise_error("Plain", -1);
  } catch (http_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "[HTTP] Plain");
  }
  net_n::curl_t c;
  try {
    c.set_opt(static_cast<CURLoption>(99999), 0x1234L);
    FAIL();
  } catch (http_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "[HTTP] Failed to set http client option #99999 to '0000000000001234'");
  }
  long v;
  try {
    c.get_info(static_cast<CURLINFO>(CURLINFO_LONG + 999), &v);
    FAIL();
  } catch (http_exception_shell_t& e) {
    EXPECT_EQ(std::string(e.what()), "[HTTP] Failed to get http client info #" + std::to_string(CURLINFO_LONG + 999));
  }
}

TEST_F(http_fixture_t, StatsPostAndStatusTexts) {
  py_double_t server;
  serve(server,
        R"([{"code": 200, "reason": "OK"}, {"code": 593, "reason": "Slow Down"}, {"code": 593, "reason": "Slow Down"},)"
        R"( {"code": 404, "reason": "Not Found", "body": "missing"}, {"code": 404, "reason": ""}])");
  root_guard_t g(&log);
  std::unique_ptr<net_n::http_t> c(http_client_test::uploader(&stats));
  // This libcurl takes no DNS server list: only logged, the request goes on.
  c->set_dns_servers("127.0.0.1");
  net_n::http_string_writer_t w;
  c->talk(w, at(server), "stat", nullptr, http_client_test::form, net_n::lstr_form_urlencoded);
  EXPECT_EQ(c->response().code, 200);
  EXPECT_EQ(logged("[HTTP] Unable to set DNS server list set to '127.0.0.1' (libcurl is ").size(), 1u);
  EXPECT_EQ(c->response().text, "OK");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string req = server.requests()[0];
  EXPECT_TRUE(has(req, R"("method": "POST", "path": "/stat", "version": "HTTP/1.1")")) << req;
  EXPECT_TRUE(has(req, std::string(R"("body": ")") + http_client_test::form + "\"")) << req;
  const std::size_t ua = req.find(R"(["User-Agent", "vexil-agent/unix"])");
  const std::size_t pragma = req.find(R"(["Pragma", "no-cache"])");
  const std::size_t cache = req.find(R"(["Cache-Control", "no-cache"])");
  const std::size_t type = req.find(R"(["Content-Type", "application/x-www-form-urlencoded"])");
  ASSERT_NE(type, std::string::npos) << req;
  EXPECT_LT(ua, pragma);
  EXPECT_LT(pragma, cache);
  EXPECT_LT(cache, type);

  c.reset(http_client_test::uploader(&stats));
  c->talk(w, at(server), "/stat", nullptr, http_client_test::form, net_n::lstr_form_urlencoded);
  // 593 lies among the server errors: asked once more as HTTP/1.0.
  EXPECT_EQ(c->response().code, 593);
  EXPECT_EQ(c->response().text, "Slow Down");
  EXPECT_TRUE(has(server.requests()[2], R"("version": "HTTP/1.0")"));

  c->talk(w, at(server), "/stat", nullptr, "", "");
  EXPECT_EQ(c->response().code, 404);
  EXPECT_EQ(c->impl().formatted, "(404 Not Found)");
  EXPECT_EQ(w.str(), "");  // only bodies of good answers are collected
  c->talk(w, "HTTP://" + at(server), "/stat", nullptr, "", "");
  EXPECT_EQ(c->impl().formatted, "(404 NO MESSAGE)");
  EXPECT_EQ(c->impl().url, "HTTP://" + at(server) + "/stat");
  EXPECT_TRUE(has(server.requests()[3], R"("method": "GET")"));
  EXPECT_EQ(stats.success.get(), 1u);
  EXPECT_EQ(stats.failed.get(), 4u);
  EXPECT_GT(stats.sent.get(), 0u);
  EXPECT_GT(stats.received.get(), 0u);
  EXPECT_EQ(logged("CPS for \"http://" + at(server) + "/stat\"").size(), 1u);
}

// What a server sends reaches the log escaped, one line an event: its
// reason phrase and header lines with control bytes among them.
TEST_F(http_fixture_t, ServersBytesAreLoggedEscaped) {
  py_double_t server;
  serve(server, R"([{"code": 404, "reason": "Gone\u001b[2J\u0007", "headers": [["X-Note", "a\u001bb\u0001c"]]}])");
  root_guard_t g(&log);
  net_n::http_t c([] { return false; }, &stats, "Up");
  net_n::http_string_writer_t w;
  c.talk(w, at(server), "/x", nullptr, "", "");
  EXPECT_EQ(c.response().code, 404);
  EXPECT_EQ(c.impl().formatted, "(404 Gone%1B[2J%07)");
  EXPECT_EQ(logged("'404' -> 'Gone%1B[2J%07'").size(), 1u);
  EXPECT_EQ(logged("X-Note: a%1Bb%01c").size(), 1u);
  for (const std::string& l : log.lines())
    for (const char ch : l) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\n') << l;
}

TEST_F(http_fixture_t, ServerErrorIsAskedOnceMoreAsHttp10) {
  py_double_t server;
  serve(server, R"([{"code": 500, "reason": "Oops"}, {"code": 200, "reason": "OK", "body": "fine"},)"
                R"( {"code": 500, "reason": "Oops"}])");
  root_guard_t g(&log);
  net_n::http_t c([] { return false; }, &stats, "Up");
  net_n::http_string_writer_t w;
  c.talk(w, at(server), "/x", nullptr, "", "");
  EXPECT_EQ(c.response().code, 200);
  EXPECT_EQ(w.str(), "fine");
  EXPECT_FALSE(c.is_http_one());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(has(server.requests()[0], R"("version": "HTTP/1.1")"));
  EXPECT_TRUE(has(server.requests()[1], R"("version": "HTTP/1.0")"));
  EXPECT_EQ(stats.failed.get(), 1u);
  EXPECT_EQ(stats.success.get(), 1u);
  EXPECT_EQ(logged("[Up] HTTP/1.1 response to http://" + at(server) + "/x is not OK (500 Oops), will try HTTP/1.0").size(), 1u);

  // Already on HTTP/1.0: the first 500 is final.
  c.use_http_one(true);
  c.talk(w, at(server), "/x", nullptr, "", "");
  EXPECT_EQ(c.response().code, 500);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(c.is_http_one());
}

TEST_F(http_fixture_t, ContentDeliveryRedirects) {
  py_double_t a, mirror;
  serve(mirror, R"([{"code": 200, "reason": "OK", "body": "mirrored"}])");
  const std::string to_mirror = "http://" + at(mirror) + "/files/a.bin";
  serve(a, R"([{"code": 204, "reason": "No Content", "headers": [["X-Vexil-Location", ")" + to_mirror +
               R"("]]}, {"code": 204, "reason": "No Content", "headers": [["X-Vexil-Location", ")" + to_mirror +
               R"(?own=2"]]}])");
  root_guard_t g(&log);
  net_n::http_t c([] { return false; }, &stats, nullptr);
  c.server_auth("u", "pw");
  c.server_auth_mode(1);
  net_n::http_string_writer_t w;
  net_n::http_t::info_t info;
  rwlock_t lock;
  info.lock = &lock;
  c.talk(w, at(a), "/files/a.bin?k=1", &info, "", "");
  EXPECT_EQ(c.response().code, 200);
  EXPECT_EQ(w.str(), "mirrored");
  EXPECT_EQ(info.location, to_mirror);
  EXPECT_EQ(info.resource, "/files/a.bin");
  EXPECT_EQ(info.server, at(a));
  EXPECT_EQ(info.code, 200);
  EXPECT_EQ(info.received, 8u);
  EXPECT_EQ(info.content_length, 8u);
  EXPECT_TRUE(info.start.is_set());
  EXPECT_EQ(lock.hold_state(), 0);
  // The current query goes along; a location with its own keeps that.
  ASSERT_EQ(mirror.requests().size(), 1u);
  EXPECT_TRUE(has(mirror.requests()[0], R"("path": "/files/a.bin?k=1")"));
  c.talk(w, at(a), "/files/a.bin?k=1", nullptr, "", "");
  ASSERT_EQ(mirror.requests().size(), 2u);
  EXPECT_TRUE(has(mirror.requests()[1], R"("path": "/files/a.bin?own=2")"));
  // Credentials went to the server they were given for, not to the mirror.
  EXPECT_TRUE(has(a.requests()[0], R"(["Authorization", "Basic dTpwdw=="])"));
  EXPECT_FALSE(has(mirror.requests()[0], "Authorization"));
  EXPECT_FALSE(has(mirror.requests()[1], "Authorization"));
  EXPECT_EQ(logged("Request http://" + at(a) + "/files/a.bin?k=1 redirected to " + at(mirror) + "//files/a.bin?k=1").size(), 1u);
}

TEST_F(http_fixture_t, RedirectsThatCannotBeFollowedEndIn503) {
  py_double_t loop, missing, lower;
  serve(missing, R"([{"code": 204, "reason": "No Content"}])");
  serve(lower, R"([{"code": 204, "reason": "No Content", "headers": [["x-vexil-location", "http://127.0.0.1:1/"]]}])");
  root_guard_t g(&log);
  net_n::http_t c([] { return false; }, &stats, nullptr);
  net_n::http_string_writer_t w;
  c.talk(w, at(missing), "/", nullptr, "", "");
  EXPECT_EQ(c.response().code, 503);
  c.talk(w, at(lower), "/", nullptr, "", "");
  EXPECT_EQ(c.response().code, 503);
  EXPECT_EQ(logged("is CDN redirect, but redirect location header missed").size(), 2u);
  EXPECT_EQ(stats.failed.get(), 2u);

  // A server whose every answer is another redirect to itself.
  serve(loop, R"([{"code": 204, "reason": "No Content", "headers": [["X-Vexil-Location", "http://{self}/again"]]}])");
  c.talk(w, at(loop), "/", nullptr, "", "");
  // Five redirects followed: the sixth 204 ends it.
  EXPECT_EQ(c.response().code, 503);
  EXPECT_EQ(loop.requests().size(), 6u);
  EXPECT_EQ(logged("Too many CDN redirects").size(), 1u);
}

TEST_F(http_fixture_t, HeadersLengthsAndBodies) {
  py_double_t server;
  serve(server,
        R"([{"code": 200, "reason": "OK", "mode": "chunked", "chunks": ["abc", "defg"],)"
        R"(   "headers": [["Set-Cookie", "a=1"], ["Set-Cookie", "b=2"]]},)"
        R"( {"code": 200, "reason": "OK", "mode": "close", "body": "whole", "headers": [["Transfer-Encoding", "Identity"]]},)"
        R"( {"code": 200, "reason": "OK", "mode": "short", "body": "half"},)"
        R"( {"code": 404, "reason": "Not Found", "body": "nope"}])");
  root_guard_t g(&log);
  net_n::http_t c([] { return false; }, &stats, nullptr);
  net_n::http_string_writer_t w;
  c.talk(w, at(server), "/", nullptr, "", "");
  EXPECT_EQ(w.str(), "abcdefg");
  EXPECT_EQ(c.response().content_length, 7);
  EXPECT_EQ(c.response().received, 7);
  auto cookies = c.response().headers.find(lstr_t("Set-Cookie"));
  ASSERT_NE(cookies, c.response().headers.end());
  ASSERT_EQ(cookies->second.size(), 2u);
  EXPECT_EQ(cookies->second[0].str(), "a=1");
  EXPECT_EQ(cookies->second[1].str(), "b=2");

  // Identity coding and no announced length: the length stays unknown.
  c.talk(w, at(server), "/", nullptr, "", "");
  EXPECT_EQ(w.str(), "whole");
  EXPECT_EQ(c.response().content_length, -1);
  EXPECT_EQ(c.response().received, 5);

  // A body shorter than announced returns normally with what came.
  c.talk(w, at(server), "/", nullptr, "", "");
  EXPECT_EQ(c.response().code, 200);
  EXPECT_EQ(w.str(), "half");
  EXPECT_EQ(c.response().content_length, 9);

  // With only_ok_body off, a 404 body is written too.
  net_n::http_string_writer_t all;
  all.only_ok_body = false;
  c.talk(all, at(server), "/", nullptr, "", "");
  EXPECT_EQ(c.response().code, 404);
  EXPECT_EQ(all.str(), "nope");
  // Debug lines of both directions are there.
  EXPECT_FALSE(logged("bytes in 'HTTP/1.1 404 Not Found'").empty());
  EXPECT_FALSE(logged("bytes out 'GET / HTTP/1.1'").empty());
}

TEST_F(http_fixture_t, RedirectFollowedByLibcurlLeavesOnlyTheLastBody) {
  py_double_t server;
  serve(server, R"([{"code": 302, "reason": "Found", "body": "first body", "headers": [["Location", "http://{self}/b"]]},)"
                R"( {"code": 200, "reason": "OK", "body": "second"}])");
  net_n::http_t c([] { return false; }, &stats, nullptr);
  net_n::http_string_writer_t w;
  w.only_ok_body = false;
  c.talk(w, at(server), "/a", nullptr, "k=v", "");
  EXPECT_EQ(c.response().code, 200);
  EXPECT_EQ(w.str(), "second");
  ASSERT_EQ(server.requests().size(), 2u);
  // A POST stays a POST after 302.
  EXPECT_TRUE(has(server.requests()[1], R"("method": "POST", "path": "/b")"));
}

TEST_F(http_fixture_t, RangeOnlyOnTheFirstAttemptAnd416Restarts) {
  py_double_t server;
  serve(server, R"([{"code": 200, "reason": "OK", "mode": "stall"}, {"code": 200, "reason": "OK", "body": "all"},)"
                R"( {"code": 416, "reason": "Range Not Satisfiable"}, {"code": 200, "reason": "OK", "body": "again"},)"
                R"( {"code": 416, "reason": "Range Not Satisfiable"}])");
  root_guard_t g(&log);
  net_n::http_t c([] { return false; }, &stats, nullptr);
  c.set_timeout(1);
  c.set_attempts(2);
  net_n::http_string_writer_t w;
  w.restart_pos = 1000;
  c.talk(w, at(server), "/f", nullptr, "", "");
  EXPECT_EQ(w.str(), "all");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(has(server.requests()[0], R"(["Range", "bytes=1000-"])"));
  EXPECT_FALSE(has(server.requests()[1], "Range"));

  // 416 to a Range: once more from scratch, without using an attempt.
  w.restart_pos = 1000;
  c.set_attempts(1);
  c.talk(w, at(server), "/f", nullptr, "", "");
  EXPECT_EQ(c.response().code, 200);
  EXPECT_EQ(w.str(), "again");
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(has(server.requests()[2], R"(["Range", "bytes=1000-"])"));
  EXPECT_FALSE(has(server.requests()[3], "Range"));
  EXPECT_EQ(logged("is (416 Range Not Satisfiable), will try from scratch").size(), 1u);

  // 416 without a Range is final.
  c.talk(w, at(server), "/f", nullptr, "", "");
  EXPECT_EQ(c.response().code, 416);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(http_fixture_t, FailuresRaiseTheLastAttemptsError) {
  root_guard_t g(&log);
  net_n::http_t c([] { return false; }, &stats, nullptr);
  net_n::http_string_writer_t w;
  c.set_attempts(3);
  const std::string closed = "127.0.0.1:" + std::to_string(http_client_test::closed_port());
  try {
    c.talk(w, closed, "/stat", nullptr, "x=1", "");
    FAIL();
  } catch (http_exception_shell_t& e) {
    EXPECT_EQ(std::string(e.what()), std::string("[HTTP] Failed to perform http client operation because of ") +
                                         curl_easy_strerror(CURLE_COULDNT_CONNECT) + " (error #7)");
  }
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(logged("Requesting #" + std::to_string(i) + "/3 http://" + closed + "/stat").size(), 1u);
  EXPECT_EQ(logged("] Request http://" + closed + "/stat #").size(), 2u);
  EXPECT_EQ(stats.failed.get(), 1u);
  EXPECT_EQ(stats.success.get(), 0u);
  EXPECT_EQ(c.response().code, -1);  // the previous transaction stays

  // A password with a '/' in it runs on into what reads as the resource:
  // the lines of every attempt show neither piece of it.
  EXPECT_THROW(c.talk(w, "admin:S3cr", "/3tPW@" + closed + "/stat", nullptr, "x=1", ""), http_exception_shell_t);
  EXPECT_EQ(logged("Requesting #1/3 http://***@" + closed + "/stat").size(), 1u);
  EXPECT_EQ(logged("] Request http://***@" + closed + "/stat #").size(), 2u);
  EXPECT_EQ(logged("S3cr"), std::vector<std::string>());
  EXPECT_EQ(logged("3tPW"), std::vector<std::string>());

  // A label of 64 characters: the resolver builds no query at all.
  c.set_attempts(1);
  try {
    c.talk(w, std::string(64, 'a') + ".invalid", "/", nullptr, "", "");
    FAIL();
  } catch (http_exception_shell_t& e) {
    EXPECT_TRUE(has(e.what(), "(error #6)")) << e.what();
  }

  py_double_t server;
  serve(server, R"([{"code": 200, "reason": "OK", "mode": "stall"}])");
  c.set_timeout(1);
  try {
    c.talk(w, at(server), "/", nullptr, "", "");
    FAIL();
  } catch (http_exception_shell_t& e) {
    EXPECT_TRUE(has(e.what(), "(error #28)")) << e.what();
  }
}

TEST_F(http_fixture_t, InterruptionEndsAStalledTransferWithoutAnotherAttempt) {
  // The server holds its answer on a FIFO nobody writes: no header comes,
  // so only the progress callback can see the interruption test (the 180 s
  // low-speed limit is far off).
  ASSERT_EQ(::mkfifo(path("gate").c_str(), 0600), 0);
  py_double_t server;
  serve(server, R"([{"code": 200, "reason": "OK", "gate": ")" + path("gate") + R"("}])");
  std::atomic<bool> stop{false};
  net_n::http_t c([&stop] { return stop.load(); }, &stats, nullptr);
  c.set_attempts(3);
  net_n::http_string_writer_t w;
  std::thread stopper([&] {
    if (server.wait_requests(1)) stop = true;
  });
  try {
    c.talk(w, at(server), "/stat", nullptr, "x=1", "");
    ADD_FAILURE() << "no error";
  } catch (http_exception_shell_t& e) {
    EXPECT_TRUE(has(e.what(), "(error #42)")) << e.what();
  }
  stopper.join();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(http_fixture_t, CallbackErrorsCrossLibcurlUnchanged) {
  py_double_t server;
  serve(server, R"([{"code": 200, "reason": "OK", "body": "0123456789"}])");
  struct short_writer_t : net_n::http_string_writer_t {
    lstr_t buf_get(std::size_t n) override { return http_string_writer_t::buf_get(n).cut(n / 2); }
  } bad;
  net_n::http_t c([] { return false; }, &stats, nullptr);
  c.set_attempts(2);
  try {
    c.talk(bad, at(server), "/", nullptr, "", "");
    FAIL();
  } catch (http_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "[HTTP] Write-buffer allocated size does not match to requested size");
  }
  EXPECT_EQ(server.requests().size(), 2u);  // retried like any failed attempt

  // An empty predicate is not retried.
  net_n::http_t none(boost::function<bool()>(), nullptr, nullptr);
  net_n::http_string_writer_t w;
  EXPECT_THROW(none.talk(w, at(server), "/", nullptr, "", ""), boost::bad_function_call);

  // Interrupted before the first attempt: nothing sent, no status line,
  // counted as a failure.
  net_n::http_t stopped([] { return true; }, &stats, nullptr);
  stats.failed = atomic64_t(0);
  stopped.talk(w, at(server), "/", nullptr, "", "");
  EXPECT_EQ(stopped.response().code, -1);
  EXPECT_EQ(stats.failed.get(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(http_fixture_t, ProxyCredentialsAreSentButNeverLogged) {
  py_double_t server, proxy;
  serve(server, R"([{"code": 200, "reason": "OK"}])");
  ASSERT_TRUE(proxy.start("http_proxy.py", {"u:secret"}));
  root_guard_t g(&log);
  std::unique_ptr<net_n::http_t> c(http_client_test::uploader(&stats));
  c->use_proxy("127.0.0.1:" + std::to_string(proxy.port));
  c->proxy_auth("u:secret");
  net_n::http_string_writer_t w;
  c->talk(w, at(server), "/stat", nullptr, http_client_test::form, net_n::lstr_form_urlencoded);
  EXPECT_EQ(c->response().code, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  bool saw = false;
  for (const std::string& r : proxy.requests()) saw |= has(r, "Basic dTpzZWNyZXQ=");
  EXPECT_TRUE(saw);
  EXPECT_FALSE(logged("Proxy-Authorization: <hidden>").empty());

  c.reset(http_client_test::uploader(&stats));
  c->use_proxy("127.0.0.1:" + std::to_string(proxy.port));
  c->proxy_auth("u", "wrong");
  c->talk(w, at(server), "/stat", nullptr, http_client_test::form, net_n::lstr_form_urlencoded);
  EXPECT_EQ(c->response().code, 407);
  EXPECT_EQ(server.requests().size(), 1u);

  // The proxy text itself may carry credentials.
  c->use_proxy("u:secret@127.0.0.1:" + std::to_string(proxy.port));
  c->proxy_auth("");
  c->talk(w, at(server), "/stat", nullptr, "", "");
  EXPECT_EQ(c->response().code, 200);

  for (const std::string& l : log.lines()) {
    EXPECT_FALSE(has(l, "secret")) << l;
    EXPECT_FALSE(has(l, "dTpzZWNyZXQ=")) << l;
  }
}

TEST_F(http_fixture_t, RedirectToTlsChecksThePeer) {
  py_double_t tls, plain;
  serve(tls, R"([{"code": 200, "reason": "OK"}])", true);
  serve(plain, R"([{"code": 302, "reason": "Found", "headers": [["Location", "https://)" + at(tls) + R"(/"]]}])");
  net_n::http_t c([] { return false; }, &stats, nullptr);
  c.set_attempts(1);
  net_n::http_string_writer_t w;
  try {
    c.talk(w, at(plain), "/", nullptr, "", "");
    FAIL();
  } catch (http_exception_shell_t& e) {
    EXPECT_TRUE(has(e.what(), "(error #60)")) << e.what();
  }
  EXPECT_EQ(plain.requests().size(), 1u);
}

TEST_F(http_fixture_t, FormValuesSurviveAStandardParser) {
  const std::vector<std::string> names = {"a&b", "c=d", "e+f", "g%h", "i j", "caf\xE9", "Test Virus"};
  std::string body = "id=77&list=";
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) list += (i ? "," : "") + names[i] + "," + std::to_string(i);
  net_n::url_encode(body, list);
  put("body", body);
  put("parse.py",
      "import sys, urllib.parse\n"
      "q = urllib.parse.parse_qs(open(sys.argv[1], 'rb').read().decode('ascii'), encoding='latin-1')\n"
      "items = q['list'][0].split(',')\n"
      "for n in items[0::2]:\n"
      "    print(n.encode('latin-1').hex())\n");
  std::string out, err;
  ASSERT_EQ(vx_test::run_program({"/usr/bin/python3", path("parse.py"), path("body")}, out, err), 0) << err;
  std::string expected;
  for (const std::string& name : names)
    expected += vx_test::to_hex(reinterpret_cast<const unsigned char*>(name.data()), name.size()) + "\n";
  EXPECT_EQ(out, expected);
}
