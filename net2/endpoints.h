// Endpoint kinds that the spec parser, the discovery layer, the transport
// layer and the explorations hand to each other, and their texts.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include <string>

namespace net2 {

// Kinds 0 TCP, 1 unix stream, 2 UDP, 3 unix datagram.
typedef boost::variant<boost::asio::ip::tcp::endpoint, boost::asio::local::stream_protocol::endpoint,
                       boost::asio::ip::udp::endpoint, boost::asio::local::datagram_protocol::endpoint>
    endpoint_variant;
typedef boost::variant<boost::asio::ip::tcp::endpoint, boost::asio::local::stream_protocol::endpoint>
    stream_endpoint;
typedef boost::variant<boost::asio::ip::udp::endpoint, boost::asio::local::datagram_protocol::endpoint>
    datagram_endpoint;
typedef boost::variant<boost::shared_ptr<boost::asio::ip::tcp::socket>,
                       boost::shared_ptr<boost::asio::local::stream_protocol::socket> >
    stream_socket;

namespace detail {

// Longest unix socket path we accept: the 104-byte path field of the
// systems we talk to, less its terminating NUL.
const std::size_t max_local_path = 103;

// A unix endpoint of path; a longer path raises boost::system::system_error
// with name_too_long.
template <class E>
E make_local_endpoint(const std::string& path) {
  if (path.size() > max_local_path)
    throw boost::system::system_error(boost::asio::error::name_too_long);
  return E(path);
}

// A unix socket path for people to read: an abstract name's leading NUL is
// shown as '@', the rest as log_escaped shows it.
std::string local_path_text(const std::string& path);

}  // namespace detail

// "tcp/" address ":" port (IPv6 without brackets), "unx/" path, "udp/"
// address ":" port, "udx/" path.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e);
std::string endpoint_text(const boost::asio::local::stream_protocol::endpoint& e);
std::string endpoint_text(const boost::asio::ip::udp::endpoint& e);
std::string endpoint_text(const boost::asio::local::datagram_protocol::endpoint& e);
std::string endpoint_text(const endpoint_variant& e);
std::string endpoint_text(const stream_endpoint& e);
std::string endpoint_text(const datagram_endpoint& e);

}  // namespace net2
