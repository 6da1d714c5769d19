// Blocking calls with a time limit over asynchronous asio operations that
// the library's single runner thread completes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "ipc/io_runner_fwd.h"
#include "platform/fd.h"

namespace vexil {
namespace ipc {

// The library's io_service, the guard that keeps it running and its thread.
struct io_service_runner_t {
  boost::asio::io_service io_service;
  std::unique_ptr<boost::asio::io_service::work> work;
  std::unique_ptr<boost::thread> thread;

  io_service_runner_t() = default;
  io_service_runner_t(const io_service_runner_t&) = delete;
  io_service_runner_t& operator=(const io_service_runner_t&) = delete;

  // Makes a runner with its thread started; the caller owns it and releases
  // it through destroy().
  static io_service_runner_t* create();
  static void destroy(io_service_runner_t* runner);
};

// Wakes the caller of run_op once the last completion handler copy is gone.
class zero_ref_notifier_t : public boost::enable_shared_from_this<zero_ref_notifier_t> {
 public:
  struct notify_data_t {
    boost::mutex mutex;
    boost::condition_variable cond;
    bool notified = false;
    static void notify(notify_data_t* data);
  };

  zero_ref_notifier_t() : m_own(&m_data, &notify_data_t::notify) {}
  boost::shared_ptr<notify_data_t> own_ref() const { return m_own; }
  // Releases the caller's own reference and sleeps until every holder is gone.
  void wait();

 private:
  notify_data_t m_data;
  boost::shared_ptr<notify_data_t> m_own;
};

namespace asio_sync {

typedef boost::optional<boost::system::error_code> ec_slot_t;
typedef std::pair<boost::shared_ptr<zero_ref_notifier_t>, boost::shared_ptr<zero_ref_notifier_t::notify_data_t>>
    handler_refs_t;

inline void set_ec(ec_slot_t& slot, const boost::system::error_code& ec, const handler_refs_t&) { slot = ec; }

template <class Item>
void set_ec_and_cancel_item(ec_slot_t& slot, const boost::system::error_code& ec, Item& other,
                            const handler_refs_t&) {
  slot = ec;
  boost::system::error_code ignored;
  other.cancel(ignored);
}

namespace detail {
void run_2_func(const boost::function<void()>& first, const boost::function<void()>& second);
}  // namespace detail

// ---- operations ----

template <class Protocol>
struct op_connect {
  typename Protocol::endpoint endpoint;
  explicit op_connect(const typename Protocol::endpoint& ep) : endpoint(ep) {}

  template <class Handler>
  void async_start(typename Protocol::socket& socket, Handler handler) {
    if (!socket.is_open()) {
      // Opened by hand so that the descriptor is close-on-exec from the start.
      boost::system::error_code ec;
      const int fd = ::socket(endpoint.protocol().family(), endpoint.protocol().type() | SOCK_CLOEXEC,
                              endpoint.protocol().protocol());
      if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
      } else {
        socket.assign(endpoint.protocol(), fd, ec);
        if (ec) ::close(fd);
      }
      if (ec) {
        boost::asio::post(socket.get_executor(), boost::bind<void>(handler, ec));
        return;
      }
    }
    socket.async_connect(endpoint, handler);
  }
};

// Writes the whole buffer with send(MSG_NOSIGNAL), so that a peer that went
// away gives EPIPE and never a SIGPIPE; waits for writability in between.
template <class Handler>
struct send_all_op {
  boost::asio::posix::stream_descriptor* descriptor;
  const char* data;
  std::size_t size;
  std::size_t done;
  Handler handler;

  // Returns true when finished (ec holds the result), false when it has
  // started an asynchronous wait that continues the operation.
  bool step(boost::system::error_code& ec) {
    while (done < size) {
      const ssize_t n = platform::retry_eintr([&] {
        return ::send(descriptor->native_handle(), data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      });
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        descriptor->async_wait(boost::asio::posix::descriptor_base::wait_write, std::move(*this));
        return false;
      }
      ec = boost::system::error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
      return true;
    }
    ec = boost::system::error_code();
    return true;
  }

  void operator()(const boost::system::error_code& wait_ec) {
    boost::system::error_code ec = wait_ec;
    if (!ec && !step(ec)) return;
    handler(ec, done);
  }
};

struct op_write {
  boost::asio::const_buffer buffer;
  explicit op_write(const boost::asio::const_buffer& b) : buffer(b) {}

  template <class Handler>
  void async_start(boost::asio::posix::stream_descriptor& descriptor, Handler handler) {
    send_all_op<Handler> op{&descriptor, static_cast<const char*>(buffer.data()), buffer.size(), 0, handler};
    boost::system::error_code ec;
    if (op.step(ec)) {
      // Completed at once: the handler must still run on the runner thread.
      boost::asio::post(descriptor.get_executor(), boost::bind<void>(op.handler, ec, op.done));
    }
  }
};

struct op_read {
  boost::asio::mutable_buffer buffer;
  explicit op_read(const boost::asio::mutable_buffer& b) : buffer(b) {}

  template <class Handler>
  void async_start(boost::asio::posix::stream_descriptor& descriptor, Handler handler) {
    boost::asio::async_read(descriptor, buffer, handler);
  }
};

struct op_wait_read {
  template <class Handler>
  void async_start(boost::asio::posix::stream_descriptor& descriptor, Handler handler) {
    descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read, handler);
  }
};

// Runs one operation on `item` within `duration` (a special value: no
// limit) and blocks until every handler of the call has finished. Must not
// be called on the runner thread.
template <class Item, class Op>
boost::system::error_code run_op(Item& item, Op& op, const boost::posix_time::time_duration& duration) {
  using boost::placeholders::_1;
  boost::shared_ptr<zero_ref_notifier_t> notifier = boost::make_shared<zero_ref_notifier_t>();
  ec_slot_t ec_op, ec_tm;
  boost::asio::deadline_timer timer(item.get_executor());
  const bool use_timer = !duration.is_special();
  std::exception_ptr failure;
  try {
    handler_refs_t refs(notifier, notifier->own_ref());
    if (!use_timer) {
      op.async_start(item, boost::bind(&set_ec, boost::ref(ec_op), _1, refs));
    } else {
      timer.expires_from_now(duration);
      auto tm_handler = boost::bind(&set_ec_and_cancel_item<Item>, boost::ref(ec_tm), _1, boost::ref(item), refs);
      auto op_handler = boost::bind(&set_ec_and_cancel_item<boost::asio::deadline_timer>, boost::ref(ec_op), _1,
                                    boost::ref(timer), refs);
      boost::function<void()> start_timer = [&timer, tm_handler]() { timer.async_wait(tm_handler); };
      boost::function<void()> start_op = [&op, &item, op_handler]() { op.async_start(item, op_handler); };
      boost::asio::post(item.get_executor(), boost::bind(&detail::run_2_func, start_timer, start_op));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  notifier->wait();
  if (failure) std::rethrow_exception(failure);

  if (!use_timer) return *ec_op;
  if (*ec_op == boost::asio::error::operation_aborted) {
    if (!*ec_tm) return boost::system::error_code(ETIMEDOUT, boost::system::system_category());
    return *ec_tm;
  }
  return *ec_op;
}

}  // namespace asio_sync
}  // namespace ipc
}  // namespace vexil
