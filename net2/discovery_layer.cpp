/*
 * Turns a list of endpoint specs into one connection. Stream endpoints are collected directly,
 * while datagram endpoints start explorations that add the servers they find. When no exploration
 * is left, connect_next tries the collected endpoints in order from current_, and a failed or
 * abandoned connect moves on to the next. Running out of endpoints is reported upward as
 * connection_refused. The endpoint list, the explorations and the connect state are guarded by
 * mutex_, which is not recursive, so events go up after it is released. Most other calls pass
 * straight to the transport.
 */
#include "net2/discovery_layer.h"

#include <boost/algorithm/string/finder.hpp>
#include <boost/algorithm/string/iter_find.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/error.hpp>

#include <vector>

#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "net2/detail/log.h"
#include "net2/detail/weak_binder.h"
#include "net2/spec_parser.h"

namespace net2 {

namespace {

using sys::detail::bind_weak;
typedef boost::system::error_code error_code;

const char* const no_endpoints_text = "there are no usable endpoints after parsing";

// Logs a caught failure at DEBUG3 as "<text> because of <cause>". The text
// may hold outside input, so it is never used as a format.
void log_ignored(const std::string& text) {
  std::string cause;
  // Rethrows the exception being handled to read its text, so log_ignored works only inside a
  // catch block.
  cause = detail::current_exception_text();
  const std::string line = text + " because of " + cause;
  pretty_print_exception(LL_DEBUG3, nullptr, line.c_str(), nullptr);
}

}  // namespace

discovery_layer::discovery_layer(boost::asio::io_service& io, const layer_settings& settings)
    : io_service_(io),
      explorer_settings_(settings.explorer_settings),
      transport_(transport_layer::create(io, settings)),
      current_(stream_endpoints_.end()),
      connecting_(false),
      requests_(0) {}

discovery_layer::~discovery_layer() {}

boost::shared_ptr<discovery_layer> discovery_layer::create(boost::asio::io_service& io,
                                                           const layer_settings& settings) {
  boost::shared_ptr<discovery_layer> layer(new discovery_layer(io, settings));
  // Done after construction because a weak reference needs an owning shared pointer first. Being
  // weak, it does not tie layer and transport into an ownership cycle.
  layer->transport_->set_events_handler(boost::weak_ptr<transport_layer_events>(layer));
  return layer;
}

void discovery_layer::set_events_handler(const boost::weak_ptr<discovery_layer_events>& events) { events_ = events; }

// The caller holds mutex_. Dropping the explorations stops them, since their handlers are bound
// weakly. current_ has to be reset because clearing the list invalidates it. spec_list_ is kept,
// so a later reconnect can parse it again.
void discovery_layer::clear() {
  explorers_.clear();
  stream_endpoints_.clear();
  current_ = stream_endpoints_.end();
}

// Call with mutex_ released: the receiver may start a new connect from inside this event.
void discovery_layer::report_refused() {
  bind_weak(&transport_layer_events::on_connected, events_)(error_code(boost::asio::error::connection_refused));
}

void discovery_layer::async_connect(const std::string& specs) {
  transport_->disconnect();
  boost::unique_lock<boost::mutex> lock(mutex_);
  // Lets async_reconnect notice a request that arrived while it was working without the lock.
  ++requests_;
  spec_list_ = specs;
  boost::algorithm::trim(spec_list_);
  // A blank list falls back to exploration: both tokens are datagram specs, the second in the
  // bracketed IPv6 form, and without an '@' their request payload is empty.
  if (spec_list_.empty()) spec_list_ = "udp/ udp/[]";
  try {
    parse_and_start();
  } catch (const no_usable_endpoints_shell_t& e) {
    KERN_LOG(LL_DEBUG, "[Layer/Discovery] Unable to connect because of %s", e.what());
    clear();
    connecting_ = false;
    // Posted instead of called, because mutex_ is held here and the caller is still inside
    // async_connect.
    get_strand()->post(bind_weak(&transport_layer_events::on_connected, events_,
                                 error_code(boost::asio::error::connection_refused)));
  } catch (...) {
    clear();
    throw;
  }
}

// Rebuilds everything from spec_list_ with mutex_ held. It returns with either explorations
// running or a connect under way, and raises no_usable_endpoints when neither is possible.
void discovery_layer::parse_and_start() {
  clear();
  KERN_LOG(LL_DEBUG3, "[Layer/Discovery] Parse <%s>", spec_list_.c_str());
  // Tokens are separated by single spaces: two spaces in a row give an
  // empty token between them.
  std::vector<std::string> tokens;
  boost::algorithm::iter_split(tokens, spec_list_, boost::algorithm::first_finder(" "));
  for (const std::string& token : tokens) {
    std::string spec = token;
    std::string::size_type at = token.find('@');
    if (at != std::string::npos) {
      // The text before the first '@' is the request payload: "hello@udp/" sends "hello" to the
      // endpoints of "udp/".
      explorer_settings_.m_request = token.substr(0, at);
      spec = token.substr(at + 1);
    } else {
      // Otherwise the payload of an earlier token, or one from set_discovery_settings, would be
      // sent for this token.
      explorer_settings_.m_request.clear();
    }
    // A bad token is logged and skipped so that the others still count. Endpoints it added before
    // failing stay in the lists.
    try {
      parse_token(spec);
    } catch (...) {
      log_ignored("[Layer/Discovery] Ignore invalid spec <" + spec + ">");
    }
  }
  // Stream endpoints already collected wait too; on_explorer_result starts connecting when the
  // last exploration ends.
  if (!explorers_.empty()) return;
  if (stream_endpoints_.empty()) KERN_THROW(no_usable_endpoints_shell_t, "%s", no_endpoints_text);
  current_ = stream_endpoints_.begin();
  connect_next(false);
}

void discovery_layer::parse_token(const std::string& spec) {
  std::vector<endpoint_variant> endpoints = parse_endpoint_spec(spec);
  for (const endpoint_variant& e : endpoints) {
    const std::string text = endpoint_text(e);
    // The case numbers follow the order of the types in endpoint_variant and must change with it.
    switch (e.which()) {
      case 0:
        stream_endpoints_.push_back(boost::get<boost::asio::ip::tcp::endpoint>(e));
        break;
      case 1:
        stream_endpoints_.push_back(boost::get<boost::asio::local::stream_protocol::endpoint>(e));
        break;
      default: {
        if (!explorer_settings_.m_request.empty())
          KERN_LOG(LL_DEBUG3, "[Layer/Discovery] Got datagram endpoint <%s@%s>, run server exploration",
                   explorer_settings_.m_request.c_str(), text.c_str());
        else
          KERN_LOG(LL_DEBUG3, "[Layer/Discovery] Got datagram endpoint <%s>, run server exploration",
                   text.c_str());
        datagram_endpoint d;
        if (e.which() == 2)
          d = boost::get<boost::asio::ip::udp::endpoint>(e);
        else
          d = boost::get<boost::asio::local::datagram_protocol::endpoint>(e);
        // The first request is sent before create returns. An answer handled on another thread
        // waits for mutex_ in on_explorer_result, so the exploration is already listed when it is
        // looked up there.
        explorers_.push_back(discovery::explorer::create(
            get_strand(), d, explorer_settings_,
            bind_weak<discovery_layer>(&discovery_layer::on_explorer_result, shared_from_this())));
        continue;
      }
    }
    KERN_LOG(LL_DEBUG3, "[Layer/Discovery] Got stream endpoint <%s>", text.c_str());
  }
}

// Starts a connect to the first endpoint from current_ on that the transport accepts, skipping
// those it rejects by an exception; the outcome arrives in on_connected. At the end of the list,
// reparse decides: true parses spec_list_ again, false raises no_usable_endpoints. parse_and_start
// passes false, so the two cannot call each other endlessly. The caller holds mutex_.
void discovery_layer::connect_next(bool reparse) {
  while (current_ != stream_endpoints_.end()) {
    try {
      transport_->async_connect(*current_);
      connecting_ = true;
      return;
    } catch (...) {
      log_ignored("[Layer/Discovery] Ignore invalid stream endpoint");
      ++current_;
    }
  }
  if (!reparse) KERN_THROW(no_usable_endpoints_shell_t, "%s", no_endpoints_text);
  parse_and_start();
}

void discovery_layer::on_explorer_result(const boost::optional<discovery::explorer::record>& record,
                                         const error_code&, const boost::shared_ptr<discovery::explorer>& which) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  // Matched by address; the reference in which keeps the exploration alive, so a newer one cannot
  // have the same address.
  std::list<boost::shared_ptr<discovery::explorer> >::iterator it = explorers_.begin();
  while (it != explorers_.end() && it->get() != which.get()) ++it;
  if (it == explorers_.end()) return;  // an exploration of an earlier parse
  // An answer only extends the list. Connecting waits for the end call, which comes without a
  // record.
  if (record) {
    stream_endpoints_.push_back(record->endpoint);
    return;
  }
  explorers_.erase(it);
  if (!explorers_.empty()) return;
  if (stream_endpoints_.empty()) {
    lock.unlock();
    report_refused();
    return;
  }
  current_ = stream_endpoints_.begin();
  try {
    connect_next(false);
  } catch (...) {
    lock.unlock();
    report_refused();
  }
}

void discovery_layer::on_connected(const error_code& ec) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  connecting_ = false;
  if (ec) {
    // On success current_ stays at the working endpoint, so a later reconnect tries that one
    // first. After the last failure it stands at the end, which makes the next reconnect parse the
    // specs again.
    if (current_ != stream_endpoints_.end()) ++current_;
    try {
      connect_next(false);
    } catch (...) {
      lock.unlock();
      report_refused();
    }
    return;
  }
  lock.unlock();
  bind_weak(&transport_layer_events::on_connected, events_)(ec);
}

// Abandons the connect in progress for the next endpoint. True means that another connect was
// started; false means that none was pending, or that the endpoints ran out and the refusal has
// been reported.
bool discovery_layer::give_up_connect() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (!connecting_) return false;
  connecting_ = false;
  KERN_LOG(LL_DEBUG3, "[Layer/Discovery] Give up connecting to <%s>", transport_->name().c_str());
  // The next endpoint's connect replaces the unfinished one, which reports
  // nothing more.
  if (current_ != stream_endpoints_.end()) ++current_;
  try {
    connect_next(false);
    return true;
  } catch (...) {
    // No further connect replaces the unfinished one, so it has to be ended explicitly.
    transport_->disconnect();
    lock.unlock();
    report_refused();
    return false;
  }
}

void discovery_layer::on_disconnected() { bind_weak(&transport_layer_events::on_disconnected, events_)(); }

void discovery_layer::on_data_arrived(request_queue& queue) {
  bind_weak(&transport_layer_events::on_data_arrived, events_)(queue);
}

void discovery_layer::async_reconnect() {
  std::uint64_t requests = 0;
  {
    boost::unique_lock<boost::mutex> lock(mutex_);
    // A connect or an exploration already under way will report its own outcome, so the request is
    // dropped.
    if (connecting_ || !explorers_.empty()) return;
    requests = requests_;
  }
  // As in async_connect: the end of the current connection goes up without
  // our lock held, so that its receiver may call back into this layer.
  transport_->disconnect();
  boost::unique_lock<boost::mutex> lock(mutex_);
  // A request made meanwhile (by that receiver, say) has taken over.
  if (requests != requests_ || connecting_ || !explorers_.empty()) return;
  try {
    // Starts at the endpoint used last and parses the specs again only if none from there on is
    // accepted.
    connect_next(true);
  } catch (const no_usable_endpoints_shell_t& e) {
    KERN_LOG(LL_DEBUG, "[Layer/Discovery] Unable to connect because of %s", e.what());
    clear();
    connecting_ = false;
    lock.unlock();
    report_refused();
  }
}

// The endpoint list and current_ stay as they are, so async_reconnect can resume from the same
// endpoint.
void discovery_layer::disconnect() { transport_->disconnect(); }

std::uint64_t discovery_layer::connection_id() { return transport_->connection_id(); }

void discovery_layer::disconnect_connection(std::uint64_t id) { transport_->disconnect_connection(id); }

void discovery_layer::async_send(request_queue& queue, const boost::function<void()>& done) {
  request_queue own(std::move(queue));
  transport_->async_send(own, done);
}

void discovery_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  transport_->set_idle_timeout(timeout);
}

std::string discovery_layer::name() { return transport_->name(); }

std::string discovery_layer::remote_endpoint(bool prefix, bool resolve, bool port) {
  return transport_->remote_endpoint(prefix, resolve, port);
}

void discovery_layer::get_statistics(unsigned& reads, unsigned& sends, unsigned& read_failures,
                                     unsigned& send_failures) {
  transport_->get_statistics(reads, sends, read_failures, send_failures);
}

transport_layer::strand_ptr discovery_layer::get_strand() { return transport_->get_strand(); }

// Running explorations keep their own copy; the new values apply to those started later, including
// the ones a reconnect starts.
void discovery_layer::set_discovery_settings(const discovery::explorer::settings& settings) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  explorer_settings_ = settings;
}

void discovery_layer::attach_socket(const stream_socket& socket) {
  {
    boost::unique_lock<boost::mutex> lock(mutex_);
    // Makes an async_reconnect that is between its two locked sections give way to the attached
    // socket.
    ++requests_;
    clear();
  }
  transport_->attach_socket(socket);
}

// Explorations leave the list when their end is handled or on clear, so a count above zero means
// that connecting still waits for them.
std::size_t discovery_layer::get_explorers_count() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  return explorers_.size();
}

}  // namespace net2
