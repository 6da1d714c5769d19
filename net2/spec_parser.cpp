/*
 * Turns text specs into socket endpoints and server descriptors. Client specs are cut into host
 * and port, gaps are filled from defaults for the protocol, and the result goes through name
 * resolution, so one spec can give several endpoints. Server specs are lists of name(value)
 * clauses, run through a table of setters in the order written; an IP server's addresses must be
 * numeric. Datagram server specs reuse the client path for UDP and take the first endpoint of each
 * field.
 */
#include "net2/spec_parser.h"

#include <netdb.h>
#include <arpa/inet.h>

#include <boost/algorithm/string/finder.hpp>
#include <boost/algorithm/string/iter_find.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <cstdint>
#include <cstring>

#include "kern/dns_resolve.h"
#include "net2/detail/spec_parser.h"
#include "platform/paths.h"

namespace net2 {
namespace detail {

namespace {

std::string str(const text_range& r) { return std::string(r.begin(), r.end()); }

// Fields of text between every occurrence of sep; at least one field.
std::vector<std::string> split_at(const std::string& text, const char* sep) {
  std::vector<std::string> out;
  boost::algorithm::iter_split(out, text, boost::algorithm::first_finder(sep));
  // Callers read the first field without a check, so the result must not be empty.
  if (out.empty()) out.push_back(std::string());
  return out;
}

// A port number in decimal (leading zeros allowed) after an optional '+' or
// '-'; a '-' gives the 16-bit two's complement ("-1" is 65535), as the
// stream conversion to unsigned short does. Anything else, or a value past
// 65535, is refused with that conversion's error, which the callers expect.
// Written out because that conversion overflows a signed int inside on some
// five-digit texts.
std::uint16_t port_number(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string::size_type i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) throw boost::bad_lexical_cast();
  unsigned long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw boost::bad_lexical_cast();
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    // Checking after each digit keeps value at 655359 or less (65535 * 10 + 9), so it cannot
    // overflow however long the text is.
    if (value > 65535) throw boost::bad_lexical_cast();
  }
  // For "-1" this is 65536 - 1 = 65535; for "-0" it is 65536, which the cast turns into 0.
  return static_cast<std::uint16_t>(negative ? 65536 - value : value);
}

std::string trim_blanks(const std::string& s) {
  std::string::size_type b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  std::string::size_type e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// The general template has no body, so using another endpoint type fails to compile. Each default
// text must carry both a host and a port, or parse_client_spec throws, and the IPv6 ones need
// their brackets for split_ipv6_spec.
template <class E>
struct ip_defaults;
template <>
struct ip_defaults<boost::asio::ip::tcp::endpoint> {
  static const char* v4() { return "127.0.0.1:2193"; }
  static const char* v6() { return "[::1]:2193"; }
  static const char* proto() { return "tcp"; }
};
template <>
struct ip_defaults<boost::asio::ip::udp::endpoint> {
  static const char* v4() { return "231.0.0.1:2193"; }
  static const char* v6() { return "[ff18::231.0.0.1]:2193"; }
  static const char* proto() { return "udp"; }
};

void split_ipv4_spec(const std::string& text, std::string& host, std::string& port) {
  std::vector<std::string> fields = split_at(text, ":");
  host = fields[0];
  port = fields.size() > 1 ? fields[1] : std::string();
}

// The port of a service name through the reentrant services lookup.
std::uint16_t service_port(const std::string& service, const char* proto) {
  servent entry;
  servent* found = nullptr;
  char buffer[4096];
  // The lookup can return 0 and still find nothing, which it shows by a null found, so both are
  // tested.
  if (::getservbyname_r(service.c_str(), proto, &entry, buffer, sizeof buffer, &found) != 0 || !found)
    KERN_THROW(spec_parse_error_shell_t, "unable to resolve service name \"%s\"", service.c_str());
  // s_port holds the port in network byte order: on a little-endian machine port 80 arrives as
  // 0x5000, and ntohs turns it back into 80.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace

bool prop_applicator::is_equal(const text_range& text) const {
  std::size_t n = std::strlen(name);
  return static_cast<std::size_t>(text.size()) == n && std::equal(text.begin(), text.end(), name);
}

endpoint_variant parse_local_spec(const std::string& prefix, const std::string& rest) {
  const std::string path = rest.empty() ? std::string(paths::discovery_socket) : rest;
  if (prefix == "unx") return make_local_endpoint<boost::asio::local::stream_protocol::endpoint>(path);
  if (prefix == "udx") return make_local_endpoint<boost::asio::local::datagram_protocol::endpoint>(path);
  KERN_THROW(spec_parse_error_shell_t, "unknown protocol name %s", prefix.c_str());
}

namespace ip {
namespace detail {

// The text must start with '[', since its first character is skipped without a look;
// parse_client_spec checks this before it calls. "[::1]:80" gives host "::1" and port "80", while
// "[::1]" and "[::1]:" both give an empty port. The results point into the string behind text and
// live no longer than it does.
void split_ipv6_spec(const text_range& text, text_range& host, text_range& port) {
  std::string::const_iterator open = text.begin();
  std::string::const_iterator close = std::find(open, text.end(), ']');
  if (close == text.end())
    KERN_THROW(spec_parse_error_shell_t, "there is no trailing bracket in ipv6 spec");
  host = text_range(open + 1, close);
  std::string::const_iterator after = close + 1;
  if (after == text.end()) {
    port = text_range(text.end(), text.end());
    return;
  }
  if (*after != ':')
    KERN_THROW(spec_parse_error_shell_t, "there is no separator between name and port in ipv6 spec");
  port = text_range(after + 1, text.end());
}

// A later call on the same thread overwrites held and invalidates the earlier ranges, so copy them
// out first, as parse_client_spec does.
void split_ipv6_spec(const char* text, text_range& host, text_range& port) {
  // The ranges must outlive this call: keep the text in storage that lives
  // as long as the program's built-in defaults do.
  static thread_local std::string held;
  held = text;
  split_ipv6_spec(text_range(held.begin(), held.end()), host, port);
}

// Gives one endpoint for each address the name lookup returns, in its order, all with the same
// port. Anything derived from std::exception that is thrown on the way comes out as a parse error
// naming host and service.
template <class E>
std::vector<E> resolve(const std::string& host, const std::string& service, bool ipv6) {
  std::vector<E> out;
  try {
    std::uint16_t port;
    try {
      port = port_number(service);
    } catch (const boost::bad_lexical_cast&) {
      // A text that is no valid port number is tried as a service name, so "http" works where the
      // services database lists it; "70000" also lands here, as it is out of range.
      port = service_port(service, ip_defaults<E>::proto());
    }
    if (ipv6) {
      dns::sh_ip6_list_t list = dns::resolve_name_ex0(host.c_str());
      for (const dns::ip6pp_t& a : *list) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &a.addr, bytes.size());
        out.push_back(E(boost::asio::ip::address_v6(bytes, static_cast<unsigned long>(a.scope)), port));
      }
    } else {
      dns::sh_ip4_list_t list = dns::resolve_name0(host.c_str());
      for (const in_addr& a : *list)
        out.push_back(E(boost::asio::ip::address_v4(ntohl(a.s_addr)), port));
    }
  } catch (const std::exception& e) {
    KERN_THROW(spec_parse_error_shell_t, "unable to resolve resolve \"%s:%s\" because of %s", host.c_str(),
               service.c_str(), e.what());
  }
  return out;
}

template <class E>
std::vector<E> parse_client_spec(const text_range& text) {
  std::string host, port, def_host, def_port;
  const bool ipv6 = !text.empty() && *text.begin() == '[';
  if (ipv6) {
    text_range h, p;
    split_ipv6_spec(text, h, p);
    host = str(h);
    port = str(p);
    split_ipv6_spec(ip_defaults<E>::v6(), h, p);
    def_host = str(h);
    def_port = str(p);
  } else {
    split_ipv4_spec(str(text), host, port);
    split_ipv4_spec(ip_defaults<E>::v4(), def_host, def_port);
  }
  if (def_host.empty() || def_port.empty())
    KERN_THROW(BUG_exception_shell_t, "default spec has no host or no port");
  if (host.empty()) host = def_host;
  if (port.empty()) port = def_port;
  return resolve<E>(host, port, ipv6);
}

template std::vector<boost::asio::ip::tcp::endpoint> resolve<boost::asio::ip::tcp::endpoint>(
    const std::string&, const std::string&, bool);
template std::vector<boost::asio::ip::udp::endpoint> resolve<boost::asio::ip::udp::endpoint>(
    const std::string&, const std::string&, bool);
template std::vector<boost::asio::ip::tcp::endpoint> parse_client_spec<boost::asio::ip::tcp::endpoint>(
    const text_range&);
template std::vector<boost::asio::ip::udp::endpoint> parse_client_spec<boost::asio::ip::udp::endpoint>(
    const text_range&);

// ------------------------------------------------------------ server specs

void preparsed_server::set_ip(const std::string& v) {
  if (v.empty()) {
    ip.clear();
  } else if (v.size() >= 2 && v.front() == '[' && v.back() == ']') {
    ipv6 = true;
    ip = v.substr(1, v.size() - 2);
  } else {
    // After an IPv6 clause the flag stays set and the text is later read as
    // an IPv6 address, which fails unless it is one.
    ip = v;
  }
}

// Takes numbers only, unlike client specs, which also accept service names; a bad text raises
// boost::bad_lexical_cast.
void preparsed_server::set_port(const std::string& v) { port = port_number(v); }

void preparsed_server::set_name(const std::string& v) {
  if (!v.empty()) name = v;
}

void preparsed_server::set_discovery(const std::string&) { discovery = true; }

// Unset means no group, while set but empty means the default group, which build_ip fills in. The
// brackets are judged by the ipv6 flag, so the ip clause has to be applied first;
// parse_server_spec sees to that, as it builds an IP server only when the first clause is named
// "ip".
void preparsed_server::set_multicast(const std::string& v) {
  if (ipv6) {
    if (v.empty()) {
      multicast = std::string();
    } else if (v.size() >= 2 && v.front() == '[' && v.back() == ']') {
      multicast = v.substr(1, v.size() - 2);
    } else {
      KERN_THROW(spec_parse_error_shell_t,
                 "discovery property specify ipv4 address, and ip property has ipv6 address");
    }
  } else {
    multicast = v;
  }
}

}  // namespace detail
}  // namespace ip

namespace {

struct clause_t {
  std::string name;
  std::string value;
};

std::vector<clause_t> split_clauses(const std::string& spec) {
  std::vector<clause_t> out;
  // The cut at commas comes before the search for braces, so a value cannot contain a comma. An
  // empty spec still gives one field, which is then refused for its missing brace.
  for (const std::string& c : split_at(spec, ",")) {
    std::string::size_type open = c.find('(');
    std::string::size_type close = open == std::string::npos ? open : c.find(')', open + 1);
    if (close == std::string::npos)
      KERN_THROW(spec_parse_error_shell_t, "there is no opening or closing brace in clause '%s'", c.c_str());
    out.push_back(clause_t{trim_blanks(c.substr(0, open)), trim_blanks(c.substr(open + 1, close - open - 1))});
  }
  return out;
}

void apply_properties(const std::vector<clause_t>& clauses, const std::vector<prop_applicator>& table) {
  // Clauses take effect in spec order, which lets a setter rely on earlier ones; when a property
  // such as port is repeated, the last one stands.
  for (const clause_t& c : clauses) {
    const prop_applicator* row = nullptr;
    for (const prop_applicator& p : table)
      if (p.is_equal(text_range(c.name.begin(), c.name.end()))) {
        row = &p;
        break;
      }
    if (!row) KERN_THROW(spec_parse_error_shell_t, "unknown property %s in server spec", c.name.c_str());
    row->apply(c.value);
  }
}

boost::asio::ip::address parse_address(const std::string& text, bool ipv6) {
  // Only numeric addresses pass, with no name lookup. The error code lets a failure be reported as
  // a parse error.
  boost::system::error_code ec;
  boost::asio::ip::address a;
  if (ipv6)
    a = boost::asio::ip::make_address_v6(text, ec);
  else
    a = boost::asio::ip::make_address_v4(text, ec);
  if (ec) KERN_THROW(spec_parse_error_shell_t, "cannot parse %s, because of %s", text.c_str(), ec.message().c_str());
  return a;
}

boost::asio::ip::address stream_address(const ip::detail::preparsed_server& p) {
  if (p.ip.empty())
    return p.ipv6 ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                  : boost::asio::ip::address(boost::asio::ip::address_v4::any());
  return parse_address(p.ip, p.ipv6);
}

ip_server_descriptor build_ip(const std::vector<clause_t>& clauses) {
  ip::detail::preparsed_server p;
  std::vector<prop_applicator> table;
  table.push_back(prop_applicator{"ip", [&p](const std::string& v) { p.set_ip(v); }});
  table.push_back(prop_applicator{"port", [&p](const std::string& v) { p.set_port(v); }});
  table.push_back(prop_applicator{"name", [&p](const std::string& v) { p.set_name(v); }});
  table.push_back(prop_applicator{"discovery", [&p](const std::string& v) { p.set_discovery(v); }});
  table.push_back(prop_applicator{"multicast", [&p](const std::string& v) { p.set_multicast(v); }});
  apply_properties(clauses, table);

  ip_server_descriptor d;
  d.name = p.name;
  const boost::asio::ip::address a = stream_address(p);
  d.endpoint = boost::asio::ip::tcp::endpoint(a, p.port);
  if (p.discovery || p.multicast) {
    udp_datagram_descriptor dd(boost::asio::ip::udp::endpoint(a, p.port));
    if (p.multicast) {
      std::string group = *p.multicast;
      if (group.empty()) group = p.ipv6 ? "ff18::231.0.0.1" : "231.0.0.1";
      dd.group = boost::asio::ip::udp::endpoint(parse_address(group, p.ipv6), p.port);
    }
    d.discovery = dd;
  }
  return d;
}

local_server_descriptor build_local(const std::vector<clause_t>& clauses) {
  typedef boost::asio::local::stream_protocol::endpoint stream_ep;
  typedef boost::asio::local::datagram_protocol::endpoint dgram_ep;
  local_server_descriptor d;
  std::vector<prop_applicator> table;
  table.push_back(prop_applicator{"unix", [&d](const std::string& v) {
                                    d.endpoint = make_local_endpoint<stream_ep>(
                                        v.empty() ? std::string(paths::discovery_socket) : v);
                                  }});
  table.push_back(prop_applicator{"name", [&d](const std::string& v) { d.set_name(v); }});
  // An empty value takes over the path of d.endpoint as it stands at this moment, so the unix
  // clause has to come earlier; parse_server_spec ensures that by requiring it as the first
  // clause.
  table.push_back(prop_applicator{"discovery", [&d](const std::string& v) {
                                    d.discovery = local_datagram_descriptor(
                                        make_local_endpoint<dgram_ep>(v.empty() ? d.endpoint.path() : v));
                                  }});
  apply_properties(clauses, table);
  return d;
}

// The first endpoint of one field of a datagram server spec.
boost::asio::ip::udp::endpoint first_udp(const std::string& field) {
  std::vector<boost::asio::ip::udp::endpoint> v =
      ip::detail::parse_client_spec<boost::asio::ip::udp::endpoint>(field);
  if (v.empty()) KERN_THROW(spec_parse_error_shell_t, "no address found for \"%s\"", field.c_str());
  return v.front();
}

}  // namespace

}  // namespace detail

std::vector<endpoint_variant> parse_endpoint_spec(const std::string& token) {
  typedef boost::asio::ip::tcp::endpoint tcp_ep;
  typedef boost::asio::ip::udp::endpoint udp_ep;
  std::vector<endpoint_variant> out;
  // Only the first slash ends the prefix, so "unx//tmp/s" gives the path "/tmp/s". Without a slash
  // the whole token is a TCP spec.
  std::string::size_type slash = token.find('/');
  if (slash == std::string::npos) {
    for (const tcp_ep& e : detail::ip::detail::parse_client_spec<tcp_ep>(token)) out.push_back(e);
    return out;
  }
  const std::string prefix = token.substr(0, slash);
  const std::string rest = token.substr(slash + 1);
  if (prefix == "tcp") {
    for (const tcp_ep& e : detail::ip::detail::parse_client_spec<tcp_ep>(rest)) out.push_back(e);
  } else if (prefix == "udp") {
    for (const udp_ep& e : detail::ip::detail::parse_client_spec<udp_ep>(rest)) out.push_back(e);
  } else {
    out.push_back(detail::parse_local_spec(prefix, rest));
  }
  return out;
}

server_descriptor_variant parse_server_spec(const std::string& spec) {
  std::vector<detail::clause_t> clauses = detail::split_clauses(spec);
  // The first clause decides the family and is then applied like the others; front() is valid
  // because split_clauses returns at least one clause.
  const std::string& family = clauses.front().name;
  if (family == "ip") return detail::build_ip(clauses);
  if (family == "unix") return detail::build_local(clauses);
  KERN_THROW(spec_parse_error_shell_t, "unknown protocol family name %s", family.c_str());
}

datagram_descriptor_variant parse_datagram_server_spec(const std::string& spec) {
  std::string text = spec;
  std::string::size_type slash = spec.find('/');
  if (slash != std::string::npos) {
    const std::string prefix = spec.substr(0, slash);
    const std::string rest = spec.substr(slash + 1);
    if (prefix == "tcp" || prefix == "unx")
      KERN_THROW(spec_parse_error_shell_t, "stream protocol %s in datagram server spec", prefix.c_str());
    if (prefix == "udx")
      return local_datagram_descriptor(detail::make_local_endpoint<boost::asio::local::datagram_protocol::endpoint>(
          rest.empty() ? std::string(paths::discovery_socket) : rest));
    if (prefix != "udp") KERN_THROW(spec_parse_error_shell_t, "unknown protocol name %s", prefix.c_str());
    text = rest;
  }
  std::vector<std::string> fields = detail::split_at(text, "-");
  const std::string a = fields[0];
  const std::string b = fields.size() > 1 ? fields[1] : std::string();
  udp_datagram_descriptor d;
  if (b.empty()) {
    boost::asio::ip::udp::endpoint e = detail::first_udp(a);
    if (e.address().is_multicast()) {
      d.group = e;
      d.endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), e.port());
    } else {
      d.endpoint = e;
    }
  } else {
    boost::asio::ip::udp::endpoint bind = detail::first_udp(b);
    boost::asio::ip::udp::endpoint group = detail::first_udp(a);
    // The group's port wins: a port written in the second field, or the default 2193 filled in for
    // it, is replaced.
    bind.port(group.port());
    d.endpoint = bind;
    d.group = group;
  }
  return d;
}

}  // namespace net2
