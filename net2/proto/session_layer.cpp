#include "net2/proto/session_layer.h"

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <mutex>

#include "kern/logger.h"
#include "kern/textutil.h"
#include "net2/detail/log.h"
#include "net2/filters.h"

namespace net2 {
namespace proto {
namespace a2s {

void register_session_handlers();

namespace {

const char* const negotiation_error_text = "negotiation error";

}  // namespace

layer_settings session_layer::default_settings() {
  layer_settings s;
  s.idle_timeout = boost::posix_time::seconds(60);
  s.read_buffer_size = 8192;
  s.send_via_strand = false;
  s.explorer_settings.m_timeout = boost::posix_time::seconds(3);
  s.explorer_settings.m_retries = 3;
  s.explorer_settings.m_stop_when_found = false;
  s.explorer_settings.m_request.clear();
  s.piece_size = 8192;
  s.numbered_lines = true;
  // Far above a login's replies and the largest report (a component's text
  // is at most 2 MiB unless the IPC server's settings say otherwise).
  s.send_queue_limit = 32u << 20;
  return s;
}

boost::shared_ptr<session_layer> session_layer::create(boost::asio::io_service& io) {
  return create(io, default_settings());
}

boost::shared_ptr<session_layer> session_layer::create(boost::asio::io_service& io, const layer_settings& settings) {
  // The handshake vocabulary joins the framework once, before the first
  // layer takes its handlers from it.
  static std::once_flag registered;
  std::call_once(registered, register_session_handlers);
  return create_layer(io, settings);
}

session_layer::session_layer(boost::asio::io_service& io, const layer_settings& settings)
    : app_layer_base<session_layer, text_protocol_layer>(text_protocol_layer::create(io, settings)),
      server_minor_(IMPL_PROTO_MINOR),
      server_major_(IMPL_PROTO_MAJOR),
      compression_on_(false),
      crypting_on_(false),
      channel_open_(false),
      violated_(false),
      connect_opts_(boost::make_shared<connect_opts>()),
      fsm_(this),
      io_(io),
      violation_deadline_(boost::posix_time::seconds(5)),
      violation_connection_(0),
      handshake_idle_timeout_(settings.idle_timeout) {}

session_layer::~session_layer() {
  for (boost::signals2::connection& c : own_connections_) c.disconnect();
  boost::mutex::scoped_lock lock(violation_mutex_);
  if (violation_timer_) {
    boost::system::error_code ignored;
    violation_timer_->cancel(ignored);
  }
}

void session_layer::derived_postconstruct() {
  // Like the framework's slots: held weakly, kept alive for the call.
  text_protocol_layer& lo = *lower();
  const boost::weak_ptr<session_layer> self = shared_from_this();
  own_connections_.push_back(lo.connected_signal.connect([self](const boost::system::error_code& ec) {
    if (const boost::shared_ptr<session_layer> l = self.lock()) l->on_connected(ec);
  }));
  own_connections_.push_back(lo.violation_signal.connect([self](const char* text) {
    if (const boost::shared_ptr<session_layer> l = self.lock()) l->on_violation(text);
  }));
  own_connections_.push_back(lo.disconnected_signal.connect([self] {
    if (const boost::shared_ptr<session_layer> l = self.lock()) l->on_disconnected_event();
  }));
}

void session_layer::async_connect(const std::string& server_spec, const connect_opts& opts) {
  // Only the options are taken under the lock. The lower layers drop the
  // current connection inside the call below, and what that end releases
  // (a command's completion callback sending a report, say) may call back
  // into this layer on this very thread.
  const boost::shared_ptr<connect_opts> copy = boost::make_shared<connect_opts>(opts);
  {
    boost::mutex::scoped_lock lock(mutex_);
    connect_opts_ = copy;
  }
  fsm_.reason_text = negotiation_error_text;
  fsm_.reason_code = connection_errors::negotiation_error;
  lower()->set_idle_timeout(handshake_idle_timeout_);
  lower()->async_connect(server_spec);
}

void session_layer::disconnect() { lower()->disconnect(); }

void session_layer::set_violation_deadline(const boost::posix_time::time_duration& deadline) {
  boost::mutex::scoped_lock lock(violation_mutex_);
  violation_deadline_ = deadline;
}

void session_layer::reconnect() {
  lower()->set_idle_timeout(handshake_idle_timeout_);
  lower()->async_reconnect();
}

bool session_layer::give_up_connect() { return lower()->give_up_connect(); }

void session_layer::async_send(request_queue& queue) {
  if (!is_ready() || !channel_open_ || violated_) {
    KERN_LOG(LL_TRACE3, "[Layer/A2SSession] Attempt to send application data when layer is not ready");
    queue.clear();
    return;
  }
  lower()->async_send(queue);
}

bool session_layer::is_ready() const { return fsm_.is_flag_active<machine_fe_t::fl_ready>(); }

bool session_layer::server_proto_ge(int major, int minor) const {
  const int m = server_major_;
  return m > major || (m == major && server_minor_ >= minor);
}

void session_layer::inject_cmd(const std::string& line) { lower()->inject_cmd(line); }

void session_layer::set_body_writer(const boost::shared_ptr<writer_iface>& writer) {
  lower()->set_body_writer(writer);
}

void session_layer::set_discovery_settings(const discovery::explorer::settings& settings) {
  lower()->set_discovery_settings(settings);
}

void session_layer::set_send_queue_limit(std::uint64_t bytes) { lower()->set_send_queue_limit(bytes); }

transport_layer::strand_ptr session_layer::get_strand() { return lower()->get_strand(); }

session_layer::connect_opts session_layer::get_connect_opts() {
  boost::mutex::scoped_lock lock(mutex_);
  return *connect_opts_;
}

void session_layer::send_raw(request_queue& queue) {
  // What a handler still answers after a violation stays home: the
  // VIOLATION line is the connection's last.
  if (violated_) {
    queue.clear();
    return;
  }
  lower()->async_send(queue);
}

bool session_layer::has_server_capability(const std::string& word) {
  boost::mutex::scoped_lock lock(mutex_);
  return capabilities_.count(word) != 0;
}

void session_layer::set_capabilities(access_tag_t, const ci_string_set& words) {
  boost::mutex::scoped_lock lock(mutex_);
  capabilities_ = words;
}

void session_layer::set_server_proto(int major, int minor) {
  server_major_ = major;
  server_minor_ = minor;
}

void session_layer::set_credentials(const std::string& id, const std::string& password) {
  boost::mutex::scoped_lock lock(mutex_);
  connect_opts_->agent_id = id;
  connect_opts_->agent_password = password;
}

void session_layer::set_idle_timeout(access_tag_t, const boost::posix_time::time_duration& timeout) {
  lower()->set_idle_timeout(timeout);
}

void session_layer::check_proto(access_tag_t) {
  const int major = server_major_, minor = server_minor_;
  if (major < 2 || (major == 2 && minor == 0)) on_violation("server protocol is too ancient");
  const char* relation;
  if (major > IMPL_PROTO_MAJOR || (major == IMPL_PROTO_MAJOR && minor > IMPL_PROTO_MINOR))
    relation = "further protocol then agent";
  else if (major == IMPL_PROTO_MAJOR && minor == IMPL_PROTO_MINOR)
    relation = "the same protocol as agent";
  else
    relation = "older protocol then agent";
  KERN_LOG(LL_TRACE3, "[Layer/A2SSession] Proto: Agent - %d.%d Server - %d.%d. Server uses %s",
           IMPL_PROTO_MAJOR, IMPL_PROTO_MINOR, major, minor, relation);
}

std::string session_layer::decide(const boost::logic::tribool connect_opts::*setting, bool server_offers,
                                  std::atomic<bool>& on, const char* refusal, const char* what) {
  std::string violation;
  {
    boost::mutex::scoped_lock lock(mutex_);
    const boost::logic::tribool wanted = (*connect_opts_).*setting;
    if (wanted) {
      if (server_offers)
        on = true;
      else
        violation = refusal;  // the switch keeps its value
    } else if (!wanted) {
      on = false;
    } else {
      on = server_offers;
    }
    KERN_LOG(LL_TRACE3, "[Layer/A2SSession] Will use %s%s channel", on ? "" : "non-", what);
  }
  return violation;
}

void session_layer::set_crypting(access_tag_t, bool server_offers) {
  // The violation is reported after the mutex is released: its listeners
  // may call back into the layer.
  const std::string violation =
      decide(&connect_opts::crypting, server_offers, crypting_on_, "incompatible crypting settings", "crypted");
  if (!violation.empty()) on_violation(violation.c_str());
}

void session_layer::set_compression(access_tag_t, bool server_offers) {
  const std::string violation = decide(&connect_opts::compression, server_offers, compression_on_,
                                       "incompatible compression settings", "compressed");
  if (!violation.empty()) on_violation(violation.c_str());
}

void session_layer::start_compression(access_tag_t) {
  // A VIOLATION line that still waits for its turn goes out as it was
  // meant: the channel of a violated connection is never switched.
  if (violated_) return;
  lower()->add_incoming_filter(boost::make_shared<zlib_inflate_filter>());
  lower()->add_outcoming_filter(boost::make_shared<zlib_deflate_filter>());
}

void session_layer::start_crypting(access_tag_t, const d_uint32_t* sync) {
  if (violated_) return;
  boost::mutex::scoped_lock lock(mutex_);
  const std::string& key = connect_opts_->agent_password;
  unsigned int in_pair[2] = {sync[0], sync[1]};
  lower()->add_incoming_filter(boost::make_shared<gost_decrypt_filter>(key, in_pair, false));
  unsigned int out_pair[2] = {sync[0], sync[1]};
  lower()->add_outcoming_filter(boost::make_shared<gost_encrypt_filter>(key, out_pair, false));
}

void session_layer::emit_on_connection_progress_event_and_catch_all(access_tag_t, connection_event event) {
  emit_progress(event);
}

void session_layer::emit_progress(connection_event event) {
  try {
    on_connection_progress_event(event);
  } catch (...) {
    const std::string text = detail::current_exception_text();
    KERN_LOG(LL_ERROR, "[Layer/A2SSession] on_connection_state_changed raised exception %s", text.c_str());
  }
}

void session_layer::set_newbie_id_and_emit_event(access_tag_t, const std::string& id) {
  {
    boost::mutex::scoped_lock lock(mutex_);
    connect_opts_->newbie_id = id;
  }
  on_newbie_id(id.c_str());
}

void session_layer::on_violation(const char* text) {
  // The text may live in an exception that the calls below replace.
  const std::string reason(text ? text : "");
  KERN_LOG(LL_ERROR, "[Layer/A2SSession] %s: Will disconnect due to violation %s", lower()->name().c_str(),
           log_escaped(reason).c_str());
  fsm_.reason_text = reason;
  // The server hears of the first violation of a connection only; from
  // then on its commands are not acted on and nothing else goes out.
  if (!violated_.exchange(true)) {
    channel_open_ = false;
    lower()->ignore_input();
    close_after_violation(reason);
  }
  on_protocol_violation(reason.c_str());
}

void session_layer::close_after_violation(const std::string& reason) {
  // Closed only once the line has left, so that it is not cut off behind an
  // earlier write still under way; a peer that does not take it in time
  // does not keep the connection open.
  const std::uint64_t connection = lower()->connection_id();
  const boost::weak_ptr<session_layer> self = shared_from_this();
  const boost::function<void()> end = [self, connection] {
    if (const boost::shared_ptr<session_layer> l = self.lock()) l->end_violated_connection(connection);
  };
  const transport_layer::strand_ptr strand = get_strand();
  {
    boost::mutex::scoped_lock lock(violation_mutex_);
    boost::system::error_code ignored;
    if (violation_timer_) violation_timer_->cancel(ignored);
    violation_timer_ = boost::make_shared<boost::asio::deadline_timer>(io_);
    violation_connection_ = connection;
    violation_timer_->expires_from_now(violation_deadline_);
    violation_timer_->async_wait(strand->wrap([end](const boost::system::error_code& ec) {
      if (ec) return;
      KERN_LOG(LL_TRACE3, "[Layer/A2SSession] VIOLATION not sent in time, disconnect");
      end();
    }));
  }
  try {
    // Written or released unsent: either way the connection ends next.
    cmd_builder b("VIOLATION", false, [strand, end](bool) { strand->post(end); });
    b.reserve(1 + cmd_builder::param_size(reason, quote_mode::quoted) + 2);
    b.append(' ');
    b.append(reason, quote_mode::quoted);
    lower()->async_send(b.finish());
  } catch (...) {
    // The connection ends anyway; the report is lost with it.
    const std::string why = detail::current_exception_text();
    KERN_LOG(LL_DEBUG3, "[Layer/A2SSession] Cannot send VIOLATION: %s", why.c_str());
    end_violated_connection(connection);
  }
}

void session_layer::end_violated_connection(std::uint64_t connection) {
  {
    boost::mutex::scoped_lock lock(violation_mutex_);
    if (violation_timer_ && violation_connection_ == connection) {
      boost::system::error_code ignored;
      violation_timer_->cancel(ignored);
      violation_timer_.reset();
    }
  }
  lower()->disconnect_connection(connection);
}

void session_layer::on_connected(const boost::system::error_code& ec) {
  if (ec) {
    const std::string text = ec.message();
    on_connection_result(connection_errors::transport_failed, text.c_str());
    return;
  }
  channel_open_ = false;
  violated_ = false;
  fsm_.process_event(machine_fe_t::ev_connected());
  emit_progress(connection_event::transport_connected);
}

void session_layer::on_disconnected_event() {
  // Only a connection that was reported up can end.
  if (fsm_.outer_state() != machine_fe_t::st_connected_) return;
  const bool was_ready = is_ready();
  channel_open_ = false;
  fsm_.process_event(machine_fe_t::ev_disconnected());
  emit_progress(connection_event::disconnected);
  if (was_ready) {
    on_connection_lost();
  } else {
    const std::string text = fsm_.reason_text;
    on_connection_result(fsm_.reason_code, text.c_str());
  }
}

d_uint32_t session_layer::platform_code_for_server(d_uint32_t code) const {
  return a2s::platform_code_for_server(code, server_major_, server_minor_);
}

d_uint32_t platform_code_for_server(d_uint32_t code, int major, int minor) {
  if (major > 2 || (major == 2 && minor >= 2)) return code;
  const d_uint32_t family = code & 0x7FFF0000u;
  if (family == 0x2130000u || family == 0x2230000u) return (code & ~0x7FFF0000u) | 0x2030000u;
  return code;
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
