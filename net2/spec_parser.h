// Endpoint specs: the texts that name where a server is reached (client
// side) and where a server listens and answers discovery (server side).
#pragma once

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <string>
#include <vector>

#include "kern/exceptions.h"
#include "net2/endpoints.h"

namespace net2 {

// One token of a server spec list (without its name@ prefix) as endpoints
// of one kind, in resolver order. Raises spec_parse_error_shell_t.
std::vector<endpoint_variant> parse_endpoint_spec(const std::string& token);

// A datagram endpoint to bind and the multicast group to join, if any.
template <class D>
struct datagram_descriptor {
  datagram_descriptor() {}
  explicit datagram_descriptor(const D& e) : endpoint(e) {}
  D endpoint;
  boost::optional<D> group;
};

// The listening side of a server: its name, the stream endpoint it accepts
// on and, when it answers discovery, its datagram endpoint.
template <class S, class D>
class server_descriptor {
 public:
  server_descriptor() : name("vxlcs") {}
  virtual ~server_descriptor() {}
  virtual void set_dummy_name() { name = "dummy"; }
  // Replaces the name unless text is empty.
  void set_name(const std::string& text) {
    if (!text.empty()) name = text;
  }

  std::string name;
  S endpoint;
  boost::optional<datagram_descriptor<D> > discovery;
};

typedef server_descriptor<boost::asio::ip::tcp::endpoint, boost::asio::ip::udp::endpoint>
    ip_server_descriptor;
typedef server_descriptor<boost::asio::local::stream_protocol::endpoint,
                          boost::asio::local::datagram_protocol::endpoint>
    local_server_descriptor;
typedef boost::variant<ip_server_descriptor, local_server_descriptor> server_descriptor_variant;

typedef datagram_descriptor<boost::asio::ip::udp::endpoint> udp_datagram_descriptor;
typedef datagram_descriptor<boost::asio::local::datagram_protocol::endpoint> local_datagram_descriptor;
typedef boost::variant<udp_datagram_descriptor, local_datagram_descriptor> datagram_descriptor_variant;

// "ip(...), port(...), name(...), discovery(...), multicast(...)" or
// "unix(...), name(...), discovery(...)". Names are not resolved.
server_descriptor_variant parse_server_spec(const std::string& spec);

// "udp/group-bind", "group", "udx/path".
datagram_descriptor_variant parse_datagram_server_spec(const std::string& spec);

}  // namespace net2
