// Finds servers by datagram exploration: sends a request datagram to one
// datagram endpoint a number of times, listens for answers meanwhile and
// reports every distinct sender as a stream endpoint to connect to.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

#include "net2/discovery/explorer_settings.h"
#include "net2/endpoints.h"

namespace net2 {
namespace discovery {

class explorer {
 public:
  typedef explorer_settings settings;

  // One answer.
  struct record {
    // For a UDP answer the TCP endpoint of its source address and port; for
    // a unix datagram answer the unix stream endpoint of its sender's path.
    stream_endpoint endpoint;
    // From the first request to the handling of the answer.
    boost::posix_time::time_duration elapsed;
    // The answer's bytes (at most answer_limit).
    std::string answer;
  };

  // (record or none for the end, error code, the calling exploration).
  typedef boost::function<void(const boost::optional<record>&, const boost::system::error_code&,
                               const boost::shared_ptr<explorer>&)>
      callback_t;

  // Longest answer kept; longer datagrams are cut.
  static constexpr std::size_t answer_limit = 256;
  // Most distinct senders reported by one exploration; further ones are
  // ignored, so a flood of answers cannot grow the list without bound.
  static constexpr std::size_t sender_limit = 64;

  // Starts an exploration: the first request is sent before this returns.
  // Raises boost::system::system_error ("open", "set_option", "bind",
  // "send_to") and BUG_exception for zero retries.
  static boost::shared_ptr<explorer> create(const boost::shared_ptr<boost::asio::io_service::strand>& strand,
                                            const datagram_endpoint& endpoint, const settings& s,
                                            const callback_t& callback);
  static boost::shared_ptr<explorer> create(boost::asio::io_service& io, const datagram_endpoint& endpoint,
                                            const settings& s, const callback_t& callback);

  virtual ~explorer() {}
};

}  // namespace discovery
}  // namespace net2
