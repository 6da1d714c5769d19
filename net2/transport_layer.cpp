#include "net2/transport_layer.h"

#include <errno.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_array.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <deque>
#include <type_traits>
#include <vector>

#include "kern/atomic.h"
#include "kern/dns_resolve.h"
#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "net2/detail/log.h"
#include "net2/detail/weak_binder.h"

namespace net2 {

namespace {

using sys::detail::bind_weak;
typedef boost::system::error_code error_code;

// Reports on_disconnected; the receiver's failures are logged, never passed
// on, since this runs while a connection is destroyed.
void report_disconnected(const boost::weak_ptr<transport_layer_events>& events) {
  try {
    bind_weak(&transport_layer_events::on_disconnected, events)();
  } catch (...) {
    detail::log_swallowed_failure("[Layer/Transport] User on disconnect callback failed because of %s");
  }
}

std::string endpoint_name(const boost::asio::ip::tcp::endpoint& e, bool prefix, bool resolve, bool port) {
  std::string out = prefix ? "tcp/" : "";
  const boost::asio::ip::address a = e.address();
  if (resolve) {
    char buffer[1026];
    if (a.is_v4()) {
      in_addr in;
      in.s_addr = htonl(a.to_v4().to_ulong());
      out += dns::resolve_addr(in, buffer, sizeof buffer);
    } else if (a.is_v6()) {
      int scope = 0;
      in6_addr in6 = dns::dinet6_aton_ex(a.to_v6().to_string().c_str(), &scope);
      out += dns::resolve_addr(in6, buffer, sizeof buffer, scope);
    } else {
      KERN_THROW(BUG_exception_shell_t, "unknown endpoint address type");
    }
  } else {
    out += a.to_string();
  }
  if (port) out += ":" + std::to_string(e.port());
  return out;
}

std::string endpoint_name(const boost::asio::local::stream_protocol::endpoint& e, bool prefix, bool, bool) {
  return (prefix ? "unx/" : "") + detail::local_path_text(e.path());
}

}  // namespace

// ------------------------------------------------------ stream connection
//
// Every completion handler of a connection holds the connection itself, so
// its socket, timer and buffers outlive each operation started on them; a
// connection the layer lets go of is shut down (socket closed, timer
// cancelled), its pending operations end as aborted, and the last of them
// releases it. Calls on the socket and the timer come from the caller's
// thread, the strand and, for writes, any io thread: io_mutex_ keeps them
// apart, and a write goes out in steps of our own so that each step is
// started under it too. While a handler runs it also holds the layer's own
// hold on the connection, when there still is one: a connection dropped by
// what the handler does reports its end once the handler is over, never
// from inside it.

template <class Protocol>
class transport_layer::impl : public transport_layer::impl_iface,
                              public boost::enable_shared_from_this<transport_layer::impl<Protocol> >,
                              boost::noncopyable {
 public:
  typedef typename Protocol::socket socket_t;
  typedef typename Protocol::endpoint endpoint_t;

  impl(const boost::weak_ptr<transport_layer>& layer, boost::asio::io_service& io, const strand_ptr& strand,
       const boost::weak_ptr<transport_layer_events>& events, std::uint64_t buffer_size,
       const boost::posix_time::time_duration& idle_timeout, bool send_via_strand)
      : layer_(layer),
        io_service_(io),
        strand_(strand),
        events_(events),
        read_buffer_(new char[buffer_size ? buffer_size : 1]),
        read_buffer_size_(buffer_size ? buffer_size : 1),
        idle_timeout_(idle_timeout),
        send_via_strand_(send_via_strand),
        idle_timer_(io),
        timer_pending_(false),
        closed_(false),
        shut_down_(false),
        connected_(false),
        connect_reported_(false),
        unhooked_(false),
        writing_(false),
        failed_(false) {}

  ~impl() override {
    // Nothing refers to the connection any more: no operation is pending.
    if (socket_ && socket_->is_open()) close_socket();
    KERN_LOG(LL_DEBUG3, "[Layer/Transport] %s: dead", name_.c_str());
  }

  void async_connect(const endpoint_t& endpoint) {
    name_ = endpoint_name(endpoint, true, false, true);
    boost::mutex::scoped_lock lock(io_mutex_);
    if (!socket_) socket_ = boost::make_shared<socket_t>(io_service_);
    if (!socket_->is_open()) {
      error_code ec = open_socket(endpoint.protocol());
      if (ec) {
        strand_->post(boost::bind(&impl::connect_done, this->shared_from_this(), ec));
        return;
      }
    }
    socket_->async_connect(endpoint,
                           strand_->wrap(boost::bind(&impl::connect_done, this->shared_from_this(),
                                                     boost::placeholders::_1)));
  }

  void attach(const boost::shared_ptr<socket_t>& socket) {
    {
      boost::mutex::scoped_lock lock(io_mutex_);
      socket_ = socket;
      name_ = endpoint_name(socket_->remote_endpoint(), true, false, true);
    }
    connect_reported_ = true;
    connected_ = true;
    restart_idle_timer();
    start_read();
  }

  // The layer has let go of the connection for good: it reports its end
  // when it was connected, and closes its socket so that every pending
  // operation ends and releases it.
  void shut_down() {
    unhooked_ = true;
    if (shut_down_.exchange(true)) return;
    if (connected_) report_disconnected(events_);
    boost::mutex::scoped_lock lock(io_mutex_);
    closed_ = true;
    if (timer_pending_) {
      error_code ignored;
      idle_timer_.cancel(ignored);
      timer_pending_ = false;
    }
    if (socket_ && socket_->is_open()) close_socket();
  }

  void async_send(request_queue& queue, boost::function<void()> done) override {
    boost::shared_ptr<write_t> w = boost::make_shared<write_t>();
    w->queue = boost::make_shared<request_queue>(std::move(queue));
    w->done = done;
    {
      boost::mutex::scoped_lock lock(send_mutex_);
      // One write at a time keeps the bytes of different sends apart on
      // the stream; later sends wait their turn in order.
      if (failed_) return;
      if (writing_) {
        waiting_.push_back(w);
        return;
      }
      writing_ = true;
    }
    start_write(w);
  }

  std::string name() override { return name_; }

  std::string remote_endpoint(bool prefix, bool resolve, bool port) override {
    endpoint_t e;
    {
      boost::mutex::scoped_lock lock(io_mutex_);
      if (!socket_) throw boost::system::system_error(boost::asio::error::bad_descriptor, "remote_endpoint");
      e = socket_->remote_endpoint();
    }
    return endpoint_name(e, prefix, resolve, port);
  }

  void set_idle_timeout(const boost::posix_time::time_duration& timeout) override {
    strand_->post(boost::bind(&impl::set_idle_timeout_int, this->shared_from_this(), timeout));
  }

  void take_counters(unsigned& reads, unsigned& sends, unsigned& read_failures, unsigned& send_failures) override {
    reads = reads_.exchange(0);
    sends = sends_.exchange(0);
    read_failures = read_failures_.exchange(0);
    send_failures = send_failures_.exchange(0);
  }

  void unhook() override { unhooked_ = true; }

  void set_owner(const boost::shared_ptr<impl_iface>& owner) { owner_ = owner; }
  // The layer's number of this connection.
  void set_number(std::uint64_t number) { number_ = number; }

 private:
  // One send: its queue, what runs once it is written, and the part of its
  // bytes still to go.
  struct write_t {
    boost::shared_ptr<request_queue> queue;
    boost::function<void()> done;
    std::vector<boost::asio::const_buffer> rest;
  };

  // Under io_mutex_.
  error_code open_socket(const Protocol& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return error_code(errno, boost::system::system_category());
    error_code ec;
    socket_->assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
  }

  // Under io_mutex_ (or with no operation left).
  void close_socket() {
    error_code ignored;
    socket_->shutdown(socket_t::shutdown_both, ignored);
    socket_->close(ignored);
  }

  void connect_done(const error_code& ec) {
    const boost::shared_ptr<impl_iface> held = owner_.lock();
    // A connection the layer has let go of, or whose idle timer already
    // reported the attempt as timed out, reports nothing more.
    if (unhooked_ || connect_reported_.exchange(true)) return;
    error_code result = ec;
    if (result) {
      KERN_LOG(LL_DEBUG3, "[Layer/Transport] %s: Async connect failed because of %s", name_.c_str(),
               result.message().c_str());
    } else {
      {
        boost::mutex::scoped_lock lock(io_mutex_);
        result = closed_ ? error_code(boost::asio::error::operation_aborted) : set_no_delay();
        if (result && !closed_) close_socket();
      }
      if (result) {
        KERN_LOG(LL_DEBUG3, "[Layer/Transport] %s: Unable to set TCP_NODELAY because of %s", name_.c_str(),
                 result.message().c_str());
      } else {
        connected_ = true;
        restart_idle_timer();
        start_read();
      }
    }
    bind_weak(&transport_layer_events::on_connected, events_)(result);
  }

  error_code set_no_delay() {
    error_code ec;
    if constexpr (std::is_same<Protocol, boost::asio::ip::tcp>::value)
      socket_->set_option(boost::asio::ip::tcp::no_delay(true), ec);
    return ec;
  }

  void start_read() {
    boost::mutex::scoped_lock lock(io_mutex_);
    if (closed_) return;
    socket_->async_read_some(boost::asio::buffer(read_buffer_.get(), read_buffer_size_),
                             strand_->wrap(boost::bind(&impl::read_done, this->shared_from_this(),
                                                       boost::placeholders::_1, boost::placeholders::_2)));
  }

  void read_done(const error_code& ec, std::size_t n) {
    const boost::shared_ptr<impl_iface> held = owner_.lock();
    if (unhooked_) return;
    if (ec) {
      KERN_LOG(LL_DEBUG3, "[Layer/Transport] %s: Read operation failed because of %s (%d)", name_.c_str(),
               ec.message().c_str(), ec.value());
      if (ec != boost::asio::error::eof) read_failures_.fetch_add(1);
      disconnect_owner();
      return;
    }
    request_queue queue = make_cloned_request(read_buffer_.get(), n, request_queue::callback_t());
    restart_idle_timer();
    start_read();
    reads_.fetch_add(1);
    try {
      bind_weak(&transport_layer_events::on_data_arrived, events_)(queue);
    } catch (...) {
      KERN_LOG(
          LL_TRACE3,
          "[Layer/Transport] %s: Init disconnect because user`s on_data_arrived handler raised exception",
          name_.c_str());
      disconnect_owner();
      throw;
    }
  }

  void start_write(const boost::shared_ptr<write_t>& w) {
    for (request_queue::request* r = w->queue->first(); r; r = r->next())
      if (r->const_buffer().size()) w->rest.push_back(r->const_buffer());
    if (w->rest.empty()) {
      // Nothing to write: it completes as a write would, never inside the
      // caller's own call.
      complete_later(w, error_code());
      return;
    }
    write_step(w);
  }

  // Starts the next step of w; a connection already shut down fails it.
  void write_step(const boost::shared_ptr<write_t>& w) {
    {
      boost::mutex::scoped_lock lock(io_mutex_);
      if (!closed_) {
        boost::function<void(const error_code&, std::size_t)> handler = boost::bind(
            &impl::write_step_done, this->shared_from_this(), w, boost::placeholders::_1, boost::placeholders::_2);
        if (send_via_strand_)
          socket_->async_write_some(w->rest, strand_->wrap(handler));
        else
          socket_->async_write_some(w->rest, handler);
        return;
      }
    }
    complete_later(w, error_code(boost::asio::error::operation_aborted));
  }

  void complete_later(const boost::shared_ptr<write_t>& w, const error_code& ec) {
    boost::function<void()> f = boost::bind(&impl::send_done, this->shared_from_this(), w, ec);
    if (send_via_strand_)
      strand_->post(f);
    else
      io_service_.post(f);
  }

  void write_step_done(boost::shared_ptr<write_t> w, const error_code& ec, std::size_t n) {
    const boost::shared_ptr<impl_iface> held = owner_.lock();
    if (ec) {
      send_done(w, ec);
      return;
    }
    std::size_t left = n;
    std::size_t whole = 0;
    while (whole < w->rest.size() && left >= w->rest[whole].size()) left -= w->rest[whole++].size();
    w->rest.erase(w->rest.begin(), w->rest.begin() + static_cast<std::ptrdiff_t>(whole));
    if (!w->rest.empty()) w->rest.front() += left;
    if (w->rest.empty()) {
      send_done(w, ec);
    } else if (n == 0) {
      // A stream that takes nothing of a non-empty write is broken.
      send_done(w, error_code(boost::asio::error::broken_pipe));
    } else {
      write_step(w);
    }
  }

  void send_done(boost::shared_ptr<write_t> w, const error_code& ec) {
    const boost::shared_ptr<impl_iface> held = owner_.lock();
    if (ec) {
      KERN_LOG(LL_DEBUG3, "[Layer/Transport] %s: Send operation failed because of %s (%d)", name_.c_str(),
               ec.message().c_str(), ec.value());
      send_failures_.fetch_add(1);
      std::deque<boost::shared_ptr<write_t> > dropped;
      {
        boost::mutex::scoped_lock lock(send_mutex_);
        failed_ = true;
        writing_ = false;
        dropped.swap(waiting_);
      }
      dropped.clear();  // released unsent
      w->queue->clear();
      disconnect_owner();
      return;
    }
    w->queue->mark_all_sent();
    w->queue->clear();
    sends_.fetch_add(1);
    boost::shared_ptr<write_t> next;
    {
      boost::mutex::scoped_lock lock(send_mutex_);
      if (waiting_.empty()) {
        writing_ = false;
      } else {
        next = waiting_.front();
        waiting_.pop_front();
      }
    }
    if (next) start_write(next);
    if (w->done) w->done();
  }

  void restart_idle_timer() {
    boost::mutex::scoped_lock lock(io_mutex_);
    if (idle_timeout_.is_pos_infinity() || closed_) return;
    idle_timer_.expires_from_now(idle_timeout_);
    idle_timer_.async_wait(boost::bind(&impl::timeout_occurs, this->shared_from_this(), boost::placeholders::_1));
    timer_pending_ = true;
  }

  void timeout_occurs(const error_code& ec) {
    const boost::shared_ptr<impl_iface> held = owner_.lock();
    if (ec == boost::asio::error::operation_aborted) return;
    if (unhooked_) return;
    if (ec) {
      KERN_LOG(LL_DEBUG3, "[Layer/Transport] %s: Timer operation failed because of %s", name_.c_str(),
               ec.message().c_str());
      disconnect_owner();
      return;
    }
    KERN_LOG(LL_DEBUG3, "[Layer/Transport] %s: Timeout occurred, disconnect", name_.c_str());
    // A connect still pending when the time is up ends as timed out, so the
    // layer above is not left waiting for a result that never comes.
    const bool report = !connected_ && !connect_reported_.exchange(true);
    disconnect_owner();
    if (!report) return;
    // The result waits its turn on the strand; by then a newer connection
    // may have been started, whose own result it must not pass for.
    const boost::weak_ptr<transport_layer> layer = layer_;
    const boost::weak_ptr<transport_layer_events> events = events_;
    const std::uint64_t number = number_;
    strand_->post([layer, events, number] {
      const boost::shared_ptr<transport_layer> l = layer.lock();
      if (!l || l->connection_id() != number) return;
      bind_weak(&transport_layer_events::on_connected, events)(error_code(boost::asio::error::timed_out));
    });
  }

  void set_idle_timeout_int(boost::posix_time::time_duration timeout) {
    const boost::shared_ptr<impl_iface> held = owner_.lock();
    bool restart = false;
    {
      boost::mutex::scoped_lock lock(io_mutex_);
      error_code ignored;
      const std::size_t cancelled = timer_pending_ ? idle_timer_.cancel(ignored) : 0;
      if (cancelled) timer_pending_ = false;
      const bool was_infinite = idle_timeout_.is_pos_infinity();
      idle_timeout_ = timeout;
      restart = cancelled || !was_infinite;
    }
    if (restart) restart_idle_timer();
    KERN_LOG(LL_TRACE3, "[Layer/Transport] %s: New idle timeout set to %s", name_.c_str(),
             boost::posix_time::to_simple_string(timeout).c_str());
  }

  void disconnect_owner() {
    boost::shared_ptr<transport_layer> layer = layer_.lock();
    if (layer) layer->disconnect_impl(this);
  }

  boost::weak_ptr<transport_layer> layer_;
  // The layer's hold on this connection (see hold_connection).
  boost::weak_ptr<impl_iface> owner_;
  std::uint64_t number_ = 0;
  boost::asio::io_service& io_service_;
  boost::shared_ptr<socket_t> socket_;
  strand_ptr strand_;
  boost::weak_ptr<transport_layer_events> events_;
  // Each connection reads into its own buffer: a dying connection's last
  // read must never land in a newer connection's data.
  boost::shared_array<char> read_buffer_;
  std::size_t read_buffer_size_;
  boost::posix_time::time_duration idle_timeout_;
  bool send_via_strand_;
  std::string name_;
  boost::asio::deadline_timer idle_timer_;
  // Guards socket_'s and idle_timer_'s calls, timer_pending_, idle_timeout_
  // and closed_.
  boost::mutex io_mutex_;
  bool timer_pending_;
  bool closed_;
  std::atomic<bool> shut_down_;
  std::atomic<bool> connected_;
  std::atomic<bool> connect_reported_;
  std::atomic<bool> unhooked_;
  atomic32_t reads_;
  atomic32_t sends_;
  atomic32_t read_failures_;
  atomic32_t send_failures_;
  boost::mutex send_mutex_;
  bool writing_;
  bool failed_;
  std::deque<boost::shared_ptr<write_t> > waiting_;
};

// The layer's own hold on a stream connection: when the last copy of it goes
// (the layer replaced or dropped the connection, and no sender still uses
// it), the connection is shut down; its pending operations keep it alive
// until they have ended.
template <class Protocol>
boost::shared_ptr<transport_layer::impl_iface> hold_connection(
    const boost::shared_ptr<transport_layer::impl<Protocol> >& c) {
  // The deleter lets go of the connection once it has run: it stays in the
  // hold's control block as long as the connection's own weak reference to
  // the hold does.
  struct release_t {
    mutable boost::shared_ptr<transport_layer::impl<Protocol> > c;
    void operator()(transport_layer::impl_iface*) const {
      boost::shared_ptr<transport_layer::impl<Protocol> > last;
      last.swap(c);
      last->shut_down();
    }
  };
  boost::shared_ptr<transport_layer::impl_iface> owner(c.get(), release_t{c});
  c->set_owner(owner);
  return owner;
}

// --------------------------------------------------------- loop connection

class transport_layer::loop_impl : public transport_layer::impl_iface,
                                   public boost::enable_shared_from_this<transport_layer::loop_impl> {
 public:
  loop_impl(boost::asio::io_service& io, const boost::weak_ptr<transport_layer_events>& events)
      : io_service_(io), events_(events), unhooked_(false) {}
  ~loop_impl() override { report_disconnected(events_); }

  void async_send(request_queue& queue, boost::function<void()> done) override {
    boost::shared_ptr<request_queue> copy = boost::make_shared<request_queue>(clone_request_queue(queue));
    queue.mark_all_sent();
    io_service_.post(boost::bind(&loop_impl::post_handler, shared_from_this(), copy));
    queue.clear();
    if (done) done();
  }

  std::string name() override { return "loop"; }
  std::string remote_endpoint(bool, bool, bool) override { return name(); }

  void set_idle_timeout(const boost::posix_time::time_duration&) override {
    KERN_THROW(BUG_exception_shell_t, "Timeout feature is not implemented for application loop");
  }

  void take_counters(unsigned& reads, unsigned& sends, unsigned& read_failures, unsigned& send_failures) override {
    reads = sends = delivered_.exchange(0);
    read_failures = send_failures = 0;
  }

  void unhook() override { unhooked_ = true; }

  void post_handler(boost::shared_ptr<request_queue> copy) {
    if (unhooked_) return;
    delivered_.fetch_add(1);
    bind_weak(&transport_layer_events::on_data_arrived, events_)(*copy);
  }

 private:
  boost::asio::io_service& io_service_;
  boost::weak_ptr<transport_layer_events> events_;
  atomic32_t delivered_;
  std::atomic<bool> unhooked_;
};

// ------------------------------------------------------------------- layer

struct transport_layer::connect_visitor : boost::static_visitor<void> {
  explicit connect_visitor(transport_layer* l) : layer(l) {}
  void operator()(const boost::asio::ip::tcp::endpoint& e) const {
    layer->connect_stream<boost::asio::ip::tcp>(e);
  }
  void operator()(const boost::asio::local::stream_protocol::endpoint& e) const {
    layer->connect_stream<boost::asio::local::stream_protocol>(e);
  }
  transport_layer* layer;
};

struct transport_layer::attach_visitor : boost::static_visitor<void> {
  explicit attach_visitor(transport_layer* l) : layer(l) {}
  void operator()(const boost::shared_ptr<boost::asio::ip::tcp::socket>& s) const {
    layer->attach_stream<boost::asio::ip::tcp>(s);
  }
  void operator()(const boost::shared_ptr<boost::asio::local::stream_protocol::socket>& s) const {
    layer->attach_stream<boost::asio::local::stream_protocol>(s);
  }
  transport_layer* layer;
};

transport_layer::transport_layer(boost::asio::io_service& io, const layer_settings& settings)
    : io_service_(io),
      strand_(boost::make_shared<boost::asio::io_service::strand>(io)),
      idle_timeout_(settings.idle_timeout),
      read_buffer_size_(settings.read_buffer_size),
      send_via_strand_(settings.send_via_strand),
      impl_id_(0),
      reads_(0),
      sends_(0),
      read_failures_(0),
      send_failures_(0) {}

transport_layer::~transport_layer() {}

boost::shared_ptr<transport_layer> transport_layer::create(boost::asio::io_service& io,
                                                           const layer_settings& settings) {
  return boost::shared_ptr<transport_layer>(new transport_layer(io, settings));
}

void transport_layer::set_events_handler(const boost::weak_ptr<transport_layer_events>& events) {
  events_ = events;
}

boost::shared_ptr<transport_layer::impl_iface> transport_layer::unhook_current(bool fold) {
  if (fold) fold_counters();
  boost::shared_ptr<impl_iface> old;
  old.swap(impl_);
  if (old) old->unhook();
  return old;
}

void transport_layer::install(const boost::shared_ptr<impl_iface>& c) {
  impl_ = c;
  ++impl_id_;
}

void transport_layer::fold_counters() {
  if (!impl_) return;
  unsigned r = 0, s = 0, rf = 0, sf = 0;
  impl_->take_counters(r, s, rf, sf);
  reads_ += r;
  sends_ += s;
  read_failures_ += rf;
  send_failures_ += sf;
}

template <class Protocol>
void transport_layer::connect_stream(const typename Protocol::endpoint& endpoint) {
  boost::shared_ptr<transport_layer> self = shared_from_this();
  boost::shared_ptr<impl_iface> old;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    old = unhook_current(false);
  }
  // The replaced connection reports on_disconnected here, before the new
  // connect starts and without our lock held: its receiver may take locks
  // of its own that a sender holds while it waits for ours.
  old.reset();
  boost::shared_ptr<impl<Protocol> > c;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    old = unhook_current(false);
    c = boost::make_shared<impl<Protocol> >(self, io_service_, strand_, events_, read_buffer_size_, idle_timeout_,
                                            send_via_strand_);
    install(hold_connection<Protocol>(c));
    c->set_number(impl_id_);
    c->async_connect(endpoint);
  }
}

template <class Protocol>
void transport_layer::attach_stream(const boost::shared_ptr<typename Protocol::socket>& socket) {
  boost::shared_ptr<transport_layer> self = shared_from_this();
  boost::shared_ptr<impl_iface> old;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    old = unhook_current(false);
  }
  old.reset();
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    old = unhook_current(false);
    boost::shared_ptr<impl<Protocol> > c = boost::make_shared<impl<Protocol> >(
        self, io_service_, strand_, events_, read_buffer_size_, idle_timeout_, send_via_strand_);
    install(hold_connection<Protocol>(c));
    c->set_number(impl_id_);
    c->attach(socket);
  }
}

void transport_layer::async_connect(const stream_endpoint& endpoint) {
  boost::apply_visitor(connect_visitor(this), endpoint);
}

void transport_layer::attach_socket(const stream_socket& socket) {
  boost::apply_visitor(attach_visitor(this), socket);
}

void transport_layer::connect_loop() {
  boost::shared_ptr<transport_layer> self = shared_from_this();
  boost::shared_ptr<loop_impl> loop = boost::make_shared<loop_impl>(io_service_, events_);
  boost::shared_ptr<impl_iface> old;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    old = unhook_current(false);
    install(loop);
  }
  old.reset();
  io_service_.post(bind_weak(&transport_layer_events::on_connected, events_, error_code()));
}

void transport_layer::disconnect() {
  boost::shared_ptr<impl_iface> old;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    old = unhook_current(true);
  }
}

std::uint64_t transport_layer::connection_id() {
  boost::recursive_mutex::scoped_lock lock(mutex_);
  return impl_id_;
}

void transport_layer::disconnect_connection(std::uint64_t id) {
  boost::shared_ptr<impl_iface> old;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (!impl_ || impl_id_ != id) return;
    old = unhook_current(true);
  }
}

void transport_layer::disconnect_impl(const impl_iface* which) {
  boost::shared_ptr<impl_iface> old;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (impl_.get() != which) return;
    old = unhook_current(true);
  }
}

void transport_layer::async_send(request_queue& queue, const boost::function<void()>& done) {
  boost::shared_ptr<impl_iface> c;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    c = impl_;
  }
  if (c) c->async_send(queue, done);
}

void transport_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  boost::shared_ptr<impl_iface> c;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    c = impl_;
    idle_timeout_ = timeout;
  }
  if (c) c->set_idle_timeout(timeout);
}

std::string transport_layer::name() {
  boost::shared_ptr<impl_iface> c;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    c = impl_;
  }
  return c ? c->name() : std::string("<unbounded>");
}

std::string transport_layer::remote_endpoint(bool prefix, bool resolve, bool port) {
  boost::shared_ptr<impl_iface> c;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    c = impl_;
  }
  return c ? c->remote_endpoint(prefix, resolve, port) : std::string("<unbounded>");
}

void transport_layer::get_statistics(unsigned& reads, unsigned& sends, unsigned& read_failures,
                                     unsigned& send_failures) {
  boost::recursive_mutex::scoped_lock lock(mutex_);
  fold_counters();
  reads = reads_;
  sends = sends_;
  read_failures = read_failures_;
  send_failures = send_failures_;
}

}  // namespace net2
