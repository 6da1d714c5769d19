// Keeps the server informed while the agent receives a long command body
// and has nothing of its own to send: ALIVE with the latest progress values
// once per period, for as long as its owner keeps it.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "net2/proto/app_layer_base.h"
#include "net2/request_queue.h"

namespace net2 {
namespace proto {

class alive_sender : public boost::enable_shared_from_this<alive_sender>, public progress_watcher_iface {
 public:
  typedef boost::function<void(request_queue)> send_function_t;

  // The first ALIVE goes out one period after creation.
  static boost::shared_ptr<alive_sender> create(boost::asio::io_service& io, const std::string& text,
                                                const send_function_t& send,
                                                const boost::posix_time::time_duration& period);
  ~alive_sender() override;

  // Each replaces the value sent with the next ALIVE.
  void set_received(unsigned long received) override;
  void set_rate(unsigned long rate) override;

 private:
  alive_sender(boost::asio::io_service& io, const std::string& text, const send_function_t& send,
               const boost::posix_time::time_duration& period);
  void start_timer();
  void on_timer(const boost::system::error_code& ec);

  boost::asio::deadline_timer timer_;
  std::string text_;
  send_function_t send_;
  boost::posix_time::time_duration period_;
  std::atomic<std::uint64_t> received_;
  std::atomic<std::uint64_t> rate_;
};

}  // namespace proto
}  // namespace net2
