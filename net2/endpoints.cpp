/*
 * Turns endpoints into short texts for people to read. The concrete overloads write a kind prefix
 * and then the address with port or the path; the variant overloads unpack their value through one
 * visitor, which ends in a concrete overload again. Both unix kinds share one helper for their
 * paths.
 */
#include "net2/endpoints.h"

#include "kern/textutil.h"

namespace net2 {

namespace detail {

// The path of bytes NUL, 'a', 'b' gives "@" and the two bytes after the NUL, escaped.
std::string local_path_text(const std::string& path) {
  // A discovery answer's sender names itself, and the name stands in log
  // lines (the connection's name among them).
  if (!path.empty() && path[0] == '\0') return "@" + log_escaped(path.data() + 1, path.size() - 1);
  return log_escaped(path);
}

}  // namespace detail

namespace {

struct text_visitor : boost::static_visitor<std::string> {
  // One template serves the three variants; overload resolution on the held type picks the text.
  template <class E>
  std::string operator()(const E& e) const {
    return endpoint_text(e);
  }
};

}  // namespace

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e) {
  return "tcp/" + e.address().to_string() + ":" + std::to_string(e.port());
}

std::string endpoint_text(const boost::asio::local::stream_protocol::endpoint& e) {
  return "unx/" + detail::local_path_text(e.path());
}

std::string endpoint_text(const boost::asio::ip::udp::endpoint& e) {
  return "udp/" + e.address().to_string() + ":" + std::to_string(e.port());
}

std::string endpoint_text(const boost::asio::local::datagram_protocol::endpoint& e) {
  return "udx/" + detail::local_path_text(e.path());
}

std::string endpoint_text(const endpoint_variant& e) { return boost::apply_visitor(text_visitor(), e); }
std::string endpoint_text(const stream_endpoint& e) { return boost::apply_visitor(text_visitor(), e); }
std::string endpoint_text(const datagram_endpoint& e) { return boost::apply_visitor(text_visitor(), e); }

}  // namespace net2
