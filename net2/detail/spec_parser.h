// The pieces of the endpoint spec grammar, for the parsers that share them.
#pragma once

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/range/iterator_range.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "net2/spec_parser.h"

namespace net2 {
namespace detail {

typedef boost::iterator_range<std::string::const_iterator> text_range;

// The unix endpoint of a "unx" or "udx" token; any other prefix raises
// "unknown protocol name %s".
endpoint_variant parse_local_spec(const std::string& prefix, const std::string& rest);

// One property of a server spec and how its value is applied.
struct prop_applicator {
  const char* name;
  boost::function<void(const std::string&)> apply;
  bool is_equal(const text_range& text) const;
};

namespace ip {
namespace detail {

// Host and port of a text that begins with '['.
void split_ipv6_spec(const text_range& text, text_range& host, text_range& port);
void split_ipv6_spec(const char* text, text_range& host, text_range& port);

// Endpoints of host and service (a port number or a service name); ipv6
// chooses the address family asked for.
template <class E>
std::vector<E> resolve(const std::string& host, const std::string& service, bool ipv6);

// The address part of a "tcp/" or "udp/" token (or of a token without a
// prefix) with the protocol's defaults.
template <class E>
std::vector<E> parse_client_spec(const text_range& text);
template <class E>
std::vector<E> parse_client_spec(const std::string& text) {
  return parse_client_spec<E>(text_range(text.begin(), text.end()));
}

// The properties of an IP server spec before the descriptor is built.
struct preparsed_server {
  preparsed_server() : name("vxlcs"), port(2193), ipv6(false), discovery(false) {}
  void set_ip(const std::string& v);
  void set_port(const std::string& v);
  void set_name(const std::string& v);
  void set_discovery(const std::string& v);
  void set_multicast(const std::string& v);

  boost::optional<std::string> multicast;
  std::string ip;
  std::string name;
  std::uint16_t port;
  bool ipv6;
  bool discovery;
};

}  // namespace detail
}  // namespace ip

}  // namespace detail
}  // namespace net2
