// How a server is explored over a datagram endpoint.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

namespace net2 {
namespace discovery {

struct explorer_settings {
  explorer_settings() : m_timeout(boost::posix_time::seconds(3)), m_retries(3), m_stop_when_found(false) {}

  // Wait after each request datagram.
  boost::posix_time::time_duration m_timeout;
  // Request datagrams to send; never zero.
  std::uint32_t m_retries;
  // End at the first answer instead of collecting answers to the end.
  bool m_stop_when_found;
  // Payload of every request datagram.
  std::string m_request;
};

}  // namespace discovery
}  // namespace net2
