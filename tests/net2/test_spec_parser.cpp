// Endpoint specs: client tokens, server specs and datagram server specs.
// Host names go to the DNS server double on loopback.
#include "net2/spec_parser.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kern/dns_cache.h"
#include "kern/dns_settings.h"
#include "kern/net_startup.h"
#include "kern/startup.h"
#include "platform/paths.h"
#include "tests/kern/dns_double.h"
#include "tests/support/support.h"

namespace spec_parser_test {

// Turns endpoint spec strings into short text lines and compares them with tables of expected
// results, refusals included. parse handles client tokens; server and datagram_server run their
// parser under guarded and print the descriptor through describe_visitor and the describe
// overloads. The fixture starts one DNS server for the suite from these records and points the
// resolver at it before each test. The record named tcp shows that a bare token tcp means a host,
// not a protocol.
const char* const records =
    "host.test A 192.0.2.10\n"
    "host.test A 192.0.2.11\n"
    "v6.test AAAA 2001:db8::1\n"
    "tcp A 192.0.2.50\n"
    "grp.test A 231.0.0.5\n"
    "bind.test A 192.0.2.40\n";

const std::string vxlcsd = paths::discovery_socket;

// Texts of the endpoints, each prefixed with its kind, or the error's text.
std::string parse(const std::string& token) {
  try {
    std::string out;
    // which() is the variant's index: in the expected texts 0 is TCP, 1 a unix stream socket, 2
    // UDP and 3 a unix datagram socket. Several endpoints are joined with a space, in the order
    // returned.
    for (const net2::endpoint_variant& e : net2::parse_endpoint_spec(token))
      out += (out.empty() ? "" : " ") + std::to_string(e.which()) + ":" + net2::endpoint_text(e);
    return out;
  } catch (const net2::spec_parse_error_shell_t& e) {
    return std::string("error: ") + e.what();
  } catch (const boost::system::system_error& e) {
    // name_too_long becomes a fixed word so that the expected text does not depend on the system's
    // message.
    return std::string("system: ") + (e.code() == boost::asio::error::name_too_long ? "name_too_long" : e.what());
  }
}

std::string describe(const net2::ip_server_descriptor& d) {
  std::string out = "ip " + d.name + " " + net2::endpoint_text(d.endpoint);
  // Discovery is optional and the multicast group is optional within it, so a line carries one,
  // two or three endpoints.
  if (d.discovery) {
    out += " " + net2::endpoint_text(d.discovery->endpoint);
    if (d.discovery->group) out += " group " + net2::endpoint_text(*d.discovery->group);
  }
  return out;
}

std::string describe(const net2::local_server_descriptor& d) {
  std::string out = "unix " + d.name + " " + net2::endpoint_text(d.endpoint);
  if (d.discovery) out += " " + net2::endpoint_text(d.discovery->endpoint);
  return out;
}

std::string describe(const net2::udp_datagram_descriptor& d) {
  std::string out = net2::endpoint_text(d.endpoint);
  if (d.group) out += " group " + net2::endpoint_text(*d.group);
  return out;
}

std::string describe(const net2::local_datagram_descriptor& d) { return net2::endpoint_text(d.endpoint); }

// Overload resolution on the held type picks the describe function, so each alternative of the
// visited variants needs an overload above.
struct describe_visitor : boost::static_visitor<std::string> {
  template <class D>
  std::string operator()(const D& d) const {
    return describe(d);
  }
};

// Turns the two expected kinds of failure into text. Other exceptions pass through, which is why
// the overlong udx path is checked by calling the parser directly.
std::string guarded(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const net2::spec_parse_error_shell_t& e) {
    return std::string("error: ") + e.what();
  } catch (const boost::bad_lexical_cast&) {
    return "bad_lexical_cast";
  }
}

std::string server(const std::string& spec) {
  return guarded([&] { return boost::apply_visitor(describe_visitor(), net2::parse_server_spec(spec)); });
}

std::string datagram_server(const std::string& spec) {
  return guarded([&] { return boost::apply_visitor(describe_visitor(), net2::parse_datagram_server_spec(spec)); });
}

class spec_parser_test_t : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kern_n::base_startup();
    net_n::net_startup();
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array.
    char dir[] = "/tmp/vx_spec_dns_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    table_dir = dir;
    vx_test::write_file(table_dir + "/records", records);
    server_ = new kern_test::dns_double_t;
    // A failed start leaves server_ null; SetUp then fails each test with a clear message instead
    // of using a dead server.
    if (!server_->start(table_dir + "/records")) {
      server_->stop();
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (server_) server_->stop();
    delete server_;
    server_ = nullptr;
    std::string out, err;
    vx_test::run_program({"/usr/bin/rm", "-rf", table_dir}, out, err);
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the DNS server double did not start";
    dns::resolver::set_servers("127.0.0.1:" + std::to_string(server_->port));
    dns::resolver::set_timeout(0, 0);
    dns::cache::stop();
  }

  static kern_test::dns_double_t* server_;
  static std::string table_dir;
};

kern_test::dns_double_t* spec_parser_test_t::server_ = nullptr;
std::string spec_parser_test_t::table_dir;

TEST_F(spec_parser_test_t, client_tokens) {
  struct case_t {
    std::string token;
    std::string expected;
  };
  const case_t cases[] = {
      {"", "0:tcp/127.0.0.1:2193"},
      {"host.test", "0:tcp/192.0.2.10:2193 0:tcp/192.0.2.11:2193"},
      {":5000", "0:tcp/127.0.0.1:5000"},
      {"host.test:", "0:tcp/192.0.2.10:2193 0:tcp/192.0.2.11:2193"},
      {"tcp/[::1]", "0:tcp/::1:2193"},
      {"[::1]", "0:tcp/::1:2193"},
      {"[]", "0:tcp/::1:2193"},
      {"tcp/[v6.test]:7", "0:tcp/2001:db8::1:7"},
      {"tcp/::1", "0:tcp/127.0.0.1:2193"},
      {"udp/", "2:udp/231.0.0.1:2193"},
      {"udp/[]", "2:udp/ff18::e700:1:2193"},
      {"unx/", "1:unx/" + vxlcsd},
      {"unx//var/run/s", "1:unx//var/run/s"},
      {"unx/rel/path", "1:unx/rel/path"},
      {"udx/", "3:udx/" + vxlcsd},
      {"tcp", "0:tcp/192.0.2.50:2193"},
      {"/tmp/s", "error: unknown protocol name "},
      {"TCP/host", "error: unknown protocol name TCP"},
      {"tcpx/host", "error: unknown protocol name tcpx"},
      {"127.0.0.1:1:2", "0:tcp/127.0.0.1:1"},
      {"[::1]:1:2", "error: unable to resolve resolve \"::1:1:2\" because of unable to resolve service name \"1:2\""},
      {"tcp/[::1", "error: there is no trailing bracket in ipv6 spec"},
      {"tcp/[::1]2193", "error: there is no separator between name and port in ipv6 spec"},
      {"127.0.0.1:65535", "0:tcp/127.0.0.1:65535"},
      {"127.0.0.1:65536",
       "error: unable to resolve resolve \"127.0.0.1:65536\" because of unable to resolve service name \"65536\""},
      {"127.0.0.1:+80", "0:tcp/127.0.0.1:80"},
      {"127.0.0.1:-1", "0:tcp/127.0.0.1:65535"},
      {"127.0.0.1:0080", "0:tcp/127.0.0.1:80"},
      {"127.0.0.1:ssh", "0:tcp/127.0.0.1:22"},
      {"udp/127.0.0.1:domain", "2:udp/127.0.0.1:53"},
      {"udp/127.0.0.1:ssh",
       "error: unable to resolve resolve \"127.0.0.1:ssh\" because of unable to resolve service name \"ssh\""},
      {"unx/" + std::string(103, 'p'), "1:unx/" + std::string(103, 'p')},
      {"udx/" + std::string(104, 'p'), "system: name_too_long"},
  };
  for (const case_t& c : cases) EXPECT_EQ(c.expected, parse(c.token)) << "token <" << c.token << ">";

  // The DNS table has no such name. The message quotes the host with the default port 2193 already
  // appended, although the token had none.
  EXPECT_EQ(
      "error: unable to resolve resolve \"nohost.test:2193\" because of cannot resolve address of host "
      "\"nohost.test\"  because of Domain name not found",
      parse("nohost.test"));
}

TEST_F(spec_parser_test_t, server_specs) {
  struct case_t {
    const char* spec;
    const char* expected;
  };
  const case_t cases[] = {
      {"ip()", "ip vxlcs tcp/0.0.0.0:2193"},
      {"ip([::1]), port(5000), discovery()", "ip vxlcs tcp/::1:5000 udp/::1:5000"},
      {"ip(10.0.0.1), multicast()", "ip vxlcs tcp/10.0.0.1:2193 udp/10.0.0.1:2193 group udp/231.0.0.1:2193"},
      {"ip([::]), multicast()", "ip vxlcs tcp/:::2193 udp/:::2193 group udp/ff18::e700:1:2193"},
      {" ip ( 10.0.0.1 ) , port ( 2193 ) ", "ip vxlcs tcp/10.0.0.1:2193"},
      {"ip(1.2.3.4)x, port(1)", "ip vxlcs tcp/1.2.3.4:1"},
      {"ip(1.2.3.4), name(srv), name()", "ip srv tcp/1.2.3.4:2193"},
      {"ip(1.2.3.4), multicast(231.0.0.9), port(7)", "ip vxlcs tcp/1.2.3.4:7 udp/1.2.3.4:7 group udp/231.0.0.9:7"},
      {"port(2193), ip(1.2.3.4)", "error: unknown protocol family name port"},
      {"ip(1.2.3.4), foo(1)", "error: unknown property foo in server spec"},
      {"ip([::1]), multicast(231.0.0.1)",
       "error: discovery property specify ipv4 address, and ip property has ipv6 address"},
      {"", "error: there is no opening or closing brace in clause ''"},
      {"ip(1.2.3.4", "error: there is no opening or closing brace in clause 'ip(1.2.3.4'"},
      {"ip(1.2.3.4), port(x)", "bad_lexical_cast"},
      // Port numbers: decimal up to 65535 after an optional sign; '-' wraps.
      {"ip(1.2.3.4), port(65535)", "ip vxlcs tcp/1.2.3.4:65535"},
      {"ip(1.2.3.4), port(50006)", "ip vxlcs tcp/1.2.3.4:50006"},
      {"ip(1.2.3.4), port(+7)", "ip vxlcs tcp/1.2.3.4:7"},
      {"ip(1.2.3.4), port(00080)", "ip vxlcs tcp/1.2.3.4:80"},
      {"ip(1.2.3.4), port(-1)", "ip vxlcs tcp/1.2.3.4:65535"},
      {"ip(1.2.3.4), port(-65535)", "ip vxlcs tcp/1.2.3.4:1"},
      {"ip(1.2.3.4), port(-0)", "ip vxlcs tcp/1.2.3.4:0"},
      {"ip(1.2.3.4), port(65536)", "bad_lexical_cast"},
      {"ip(1.2.3.4), port(-65536)", "bad_lexical_cast"},
      {"ip(1.2.3.4), port(99999999999999999999)", "bad_lexical_cast"},
      {"ip(1.2.3.4), port(+)", "bad_lexical_cast"},
      {"ip(1.2.3.4), port(+-1)", "bad_lexical_cast"},
      {"ip(1.2.3.4), port()", "bad_lexical_cast"},
      {"ip(1.4.3.4), port(xrt~(50006))", "bad_lexical_cast"},
      {"unix()", "unix vxlcs unx//tmp/vxlcsd"},
      {"unix(), discovery()", "unix vxlcs unx//tmp/vxlcsd udx//tmp/vxlcsd"},
      {"unix(/s), discovery(/d), name(n)", "unix n unx//s udx//d"},
  };
  for (const case_t& c : cases) {
    // Replaced in two passes through the placeholder byte 1. Each search starts at the front
    // again, so putting in a path that itself contains /tmp/vxlcsd would never end. The 11 is the
    // length of that literal.
    std::string expected = c.expected;
    // The built-in unix path may carry a build prefix.
    for (std::string::size_type p; (p = expected.find("/tmp/vxlcsd")) != std::string::npos;)
      expected.replace(p, 11, "\x01");
    for (std::string::size_type p; (p = expected.find('\x01')) != std::string::npos;) expected.replace(p, 1, vxlcsd);
    EXPECT_EQ(expected, server(c.spec)) << "spec <" << c.spec << ">";
  }
  // Addresses are not resolved; a later unbracketed ip after an IPv6 one is
  // read as IPv6.
  const char* unparsable[][2] = {{"ip(myhost)", "cannot parse myhost, because of "},
                                 {"ip(), multicast(231.0.0.1), ip([::1])", "cannot parse 231.0.0.1, because of "},
                                 {"ip([::1]), ip(1.2.3.4)", "cannot parse 1.2.3.4, because of "}};
  for (const auto& u : unparsable) {
    const std::string got = server(u[0]);
    // 7 is the length of "error: ". The comparison stops where the cause begins, leaving its
    // wording open; the next check asks just that there is one.
    EXPECT_EQ(std::string("error: ") + u[1], got.substr(0, 7 + std::strlen(u[1]))) << u[0];
    EXPECT_GT(got.size(), 7 + std::strlen(u[1])) << "the cause follows";
  }
}

TEST_F(spec_parser_test_t, datagram_server_specs) {
  struct case_t {
    std::string spec;
    std::string expected;
  };
  const case_t cases[] = {
      {"", "udp/0.0.0.0:2193 group udp/231.0.0.1:2193"},
      {"udp/", "udp/0.0.0.0:2193 group udp/231.0.0.1:2193"},
      {"udp/[]", "udp/0.0.0.0:2193 group udp/ff18::e700:1:2193"},
      {"udp/10.0.0.5:3000", "udp/10.0.0.5:3000"},
      {"udp/231.0.0.1:5000-10.0.0.1", "udp/10.0.0.1:5000 group udp/231.0.0.1:5000"},
      {"udp/grp.test-bind.test", "udp/192.0.2.40:2193 group udp/231.0.0.5:2193"},
      {"udx/", "udx/" + vxlcsd},
      {"udx//var/run/d", "udx//var/run/d"},
      {"tcp/1.2.3.4", "error: stream protocol tcp in datagram server spec"},
      {"unx/", "error: stream protocol unx in datagram server spec"},
      {"x/1", "error: unknown protocol name x"},
      {"/x", "error: unknown protocol name "},
  };
  for (const case_t& c : cases) EXPECT_EQ(c.expected, datagram_server(c.spec)) << "spec <" << c.spec << ">";
  // This is a system error, which guarded would let through to the test.
  EXPECT_THROW(net2::parse_datagram_server_spec("udx/" + std::string(104, 'd')), boost::system::system_error);
}

}  // namespace spec_parser_test
