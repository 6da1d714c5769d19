/*
 * Runs one exploration as two loops over a datagram socket: the timer loop resends the request
 * until the retries are used up, and the receive loop reports each new sender. The create
 * functions choose the implementation by endpoint type and start both loops. Handlers go through
 * the strand, so they never overlap and share their state without a lock. They hold weak
 * references, so the caller must keep the returned pointer for the exploration to go on. Its end
 * is told by a callback without a record.
 */
#include "net2/discovery/explorer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include <type_traits>
#include <vector>

#include "kern/exceptions.h"
#include "net2/detail/log.h"
#include "net2/detail/weak_binder.h"

namespace net2 {
namespace discovery {

namespace {

using sys::detail::bind_weak;
typedef boost::system::error_code error_code;

// The port comes from the datagram's source, not from its content: an answer sent from UDP port
// 2193 is reported as TCP port 2193 at the same address.
stream_endpoint answer_endpoint(const boost::asio::ip::udp::endpoint& sender) {
  return boost::asio::ip::tcp::endpoint(sender.address(), sender.port());
}

stream_endpoint answer_endpoint(const boost::asio::local::datagram_protocol::endpoint& sender) {
  return boost::asio::local::stream_protocol::endpoint(sender.path());
}

template <class Protocol>
class explorer_impl : public explorer, public boost::enable_shared_from_this<explorer_impl<Protocol> > {
 public:
  typedef typename Protocol::endpoint endpoint_t;
  typedef typename Protocol::socket socket_t;

  // Target of one asynchronous receive. The handler owns it through a shared pointer, so the
  // memory stays valid while a receive is pending, even if the exploration itself is gone.
  struct incoming_data {
    endpoint_t sender;
    char buffer[answer_limit];
  };

  explorer_impl(const boost::shared_ptr<boost::asio::io_service::strand>& strand, const endpoint_t& destination,
                const settings& s, const callback_t& callback)
      : strand_(strand),
        destination_(destination),
        socket_(strand->context()),
        timer_(strand->context()),
        settings_(s),
        callback_(callback),
        ended_(false) {
    const Protocol protocol = destination.protocol();
    // Opened by hand to set close-on-exec at creation, so that a program started by this process
    // does not inherit the descriptor.
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) throw boost::system::system_error(error_code(errno, boost::system::system_category()), "open");
    error_code ec;
    socket_.assign(protocol, fd, ec);
    // Until assign succeeds nothing owns fd, so it has to be closed here. After that a throw from
    // this constructor destroys socket_, which closes it.
    if (ec) {
      ::close(fd);
      throw boost::system::system_error(ec, "open");
    }
    // Without this option the system refuses to send to a UDP broadcast address.
    socket_.set_option(boost::asio::socket_base::broadcast(true), ec);
    if (ec) throw boost::system::system_error(ec, "set_option");
    // send_request lowers the count before sending, so a zero would wrap to 4294967295 further
    // requests.
    if (settings_.m_retries == 0) KERN_THROW(BUG_exception_shell_t, "retries count in settings cannot be zero");
    if constexpr (std::is_same<Protocol, boost::asio::local::datagram_protocol>::value) {
      // An unbound unix datagram socket cannot be answered: let the kernel
      // give it an abstract name of its own.
      sockaddr_un a;
      a.sun_family = AF_UNIX;
      // The length covers the address family alone, which is how Linux is asked to choose the
      // name; the path field is not read.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t)) != 0)
        throw boost::system::system_error(error_code(errno, boost::system::system_category()), "bind");
    }
  }

  void start() {
    start_time_ = boost::posix_time::microsec_clock::local_time();
    send_request();
    start_timer();
    start_receive(boost::make_shared<incoming_data>());
  }

 private:
  // m_retries counts the requests still to send, in this object's own copy of the settings. The
  // send is synchronous, and a failure of the first one leaves create as an exception.
  void send_request() {
    --settings_.m_retries;
    KERN_LOG(LL_TRACE, "[Discovery/Explorer] Send request to %s, %u attemps left",
             endpoint_text(destination_).c_str(), static_cast<unsigned>(settings_.m_retries));
    socket_.send_to(boost::asio::buffer(settings_.m_request), destination_);
  }

  void start_timer() {
    error_code ignored;
    // A wait still pending completes with operation_aborted, which timeout_occurs ignores.
    timer_.cancel(ignored);
    timer_.expires_from_now(settings_.m_timeout);
    timer_.async_wait(strand_->wrap(bind_weak<explorer_impl>(&explorer_impl::timeout_occurs, this->shared_from_this())));
  }

  void start_receive(const boost::shared_ptr<incoming_data>& data) {
    socket_.async_receive_from(
        boost::asio::buffer(data->buffer, sizeof data->buffer), data->sender,
        strand_->wrap(bind_weak<explorer_impl>(&explorer_impl::answer_arrived, this->shared_from_this(), data)));
  }

  // Ends the exploration once: handlers that were already queued see ended_ and return, and
  // callback_ is emptied so that it cannot be called again. With a last record the callback runs
  // twice, first with the record and then with none for the end.
  void finish(const boost::optional<record>& last, const error_code& ec) {
    ended_ = true;
    callback_t cb;
    cb.swap(callback_);
    if (!cb) return;
    boost::shared_ptr<explorer> self = this->shared_from_this();
    if (last) cb(last, error_code(), self);
    cb(boost::none, ec, self);
  }

  // With 3 retries and a 3 second timeout, requests go out at 0, 3 and 6 seconds and the end is
  // reported at 9, so the last request gets its full wait too. An end by timeout carries a success
  // code.
  void timeout_occurs(const error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || ended_) return;
    if (!ec && settings_.m_retries > 0) {
      start_timer();
      send_request();
      return;
    }
    // Closing aborts the pending receive, whose handler then returns without reporting anything.
    if (socket_.is_open()) socket_.close();
    finish(boost::none, ec);
  }

  void answer_arrived(boost::shared_ptr<incoming_data> data, const error_code& ec, std::size_t bytes) {
    // A completion queued before the cancel or close keeps its own code instead of
    // operation_aborted; ended_ catches that case.
    if (ec == boost::asio::error::operation_aborted || ended_) return;
    if (ec) {
      KERN_LOG(LL_DEBUG, "[Discovery/Explorer] Stopped listening because of %s", ec.message().c_str());
      error_code ignored;
      // A receive error ends the exploration even with retries left, so the timer must not send
      // again.
      timer_.cancel(ignored);
      finish(boost::none, ec);
      return;
    }
    const std::string from = endpoint_text(data->sender);
    KERN_LOG(LL_TRACE, "[Discovery/Explorer] Recieved answer from %s", from.c_str());
    // A server may answer each repeated request; only its first answer is reported. The scan is
    // short because senders_ holds at most sender_limit entries.
    for (const endpoint_t& s : senders_)
      if (s == data->sender) {
        start_receive(data);
        return;
      }
    if (senders_.size() >= sender_limit) {
      KERN_LOG(LL_DEBUG, "[Discovery/Explorer] Too many answering servers, ignore answer from %s",
               from.c_str());
      start_receive(data);
      return;
    }
    senders_.push_back(data->sender);
    // The record copies the sender and the bytes out of data, because the next start_receive
    // reuses the same buffer and sender field.
    record r;
    r.endpoint = answer_endpoint(data->sender);
    r.elapsed = boost::posix_time::microsec_clock::local_time() - start_time_;
    r.answer.assign(data->buffer, bytes);
    if (settings_.m_stop_when_found) {
      KERN_LOG(LL_DEBUG, "[Discovery/Explorer] Stopped listening because server has found");
      error_code ignored;
      timer_.cancel(ignored);
      socket_.close();
      finish(r, error_code());
      return;
    }
    start_receive(data);
    callback_t cb = callback_;
    if (cb) cb(r, error_code(), this->shared_from_this());
  }

  boost::shared_ptr<boost::asio::io_service::strand> strand_;
  endpoint_t destination_;
  socket_t socket_;
  boost::asio::deadline_timer timer_;
  boost::posix_time::ptime start_time_;
  settings settings_;
  std::vector<endpoint_t> senders_;
  callback_t callback_;
  bool ended_;
};

// Keeps references to the arguments of create, so it may live only for the duration of that call.
struct create_visitor : boost::static_visitor<boost::shared_ptr<explorer> > {
  create_visitor(const boost::shared_ptr<boost::asio::io_service::strand>& st, const explorer::settings& se,
                 const explorer::callback_t& cb)
      : strand(st), s(se), callback(cb) {}
  template <class E>
  boost::shared_ptr<explorer> operator()(const E& e) const {
    typedef explorer_impl<typename E::protocol_type> impl_t;
    boost::shared_ptr<impl_t> p = boost::make_shared<impl_t>(strand, e, s, callback);
    // Not part of the constructor, because shared_from_this needs the shared pointer that
    // make_shared has yet to return.
    p->start();
    return p;
  }
  const boost::shared_ptr<boost::asio::io_service::strand>& strand;
  const explorer::settings& s;
  const explorer::callback_t& callback;
};

}  // namespace

boost::shared_ptr<explorer> explorer::create(const boost::shared_ptr<boost::asio::io_service::strand>& strand,
                                             const datagram_endpoint& endpoint, const settings& s,
                                             const callback_t& callback) {
  return boost::apply_visitor(create_visitor(strand, s, callback), endpoint);
}

// The new strand belongs to this exploration alone, so its callback is not serialised with the
// caller's other handlers.
boost::shared_ptr<explorer> explorer::create(boost::asio::io_service& io, const datagram_endpoint& endpoint,
                                             const settings& s, const callback_t& callback) {
  return create(boost::make_shared<boost::asio::io_service::strand>(io), endpoint, s, callback);
}

}  // namespace discovery
}  // namespace net2
