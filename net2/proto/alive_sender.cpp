#include "net2/proto/alive_sender.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "net2/detail/weak_binder.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {

alive_sender::alive_sender(boost::asio::io_service& io, const std::string& text, const send_function_t& send,
                           const boost::posix_time::time_duration& period)
    : timer_(io), text_(text), send_(send), period_(period), received_(0), rate_(0) {}

boost::shared_ptr<alive_sender> alive_sender::create(boost::asio::io_service& io, const std::string& text,
                                                     const send_function_t& send,
                                                     const boost::posix_time::time_duration& period) {
  boost::shared_ptr<alive_sender> s(new alive_sender(io, text, send, period));
  s->start_timer();
  return s;
}

// Destroying the timer cancels the wait; a completion already queued finds
// the sender gone.
alive_sender::~alive_sender() {}

void alive_sender::set_received(unsigned long received) { received_.store(received); }
void alive_sender::set_rate(unsigned long rate) { rate_.store(rate); }

void alive_sender::start_timer() {
  timer_.expires_at(boost::posix_time::microsec_clock::universal_time() + period_);
  timer_.async_wait(sys::detail::bind_weak<alive_sender>(&alive_sender::on_timer, shared_from_this()));
}

void alive_sender::on_timer(const boost::system::error_code& ec) {
  if (ec) return;
  // Restarted first: a failing send leaves the next period to try again.
  start_timer();
  const std::uint64_t rate = rate_.load();
  const std::uint64_t received = received_.load();
  cmd_builder b("ALIVE", false);
  // Three blanks, two numbers of at most ten digits, CR LF.
  b.reserve(cmd_builder::param_size(text_, quote_mode::quoted) + 25);
  b.append(' ');
  b.append(static_cast<std::uint32_t>(received));
  b.append(' ');
  b.append(static_cast<std::uint32_t>(rate));
  b.append(' ');
  b.append(text_, quote_mode::quoted);
  send_(b.finish());
}

}  // namespace proto
}  // namespace net2
