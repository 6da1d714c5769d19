// The session level of the link to the KS server: runs the handshake up to
// a logged-in session (its own command handlers answer the server's
// handshake words), switches compression and encryption on, reports
// violations to the server, and passes every other command up once the
// session is ready.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/optional.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "kern/amtypes.h"
#include "net2/proto/app_layer_base.h"
#include "net2/proto/cmd_builder.h"
#include "net2/proto/listeners.h"
#include "net2/proto/text_protocol_layer.h"

class gost_signature_t;

namespace net2 {
namespace proto {
namespace a2s {

// Outcome of one connection attempt.
enum class connection_errors {
  connected = 0,             // "connected successfully"
  transport_failed = 1,      // the system's message
  negotiation_error = 2,     // "negotiation error" or the violation's text
  invalid_signature = 3,     // "invalid server signature"
  newbie_rejected = 4,       // "newbie request has been rejected"
  expired = 5,               // the server's text
  blocked = 6,               // the server's text
  already_logged_in = 7,     // the server's text
  authorization_failed = 8,  // the server's text
};

// Progress of one connection.
enum class connection_event {
  transport_connected = 0,
  registration_requested = 1,
  authorized = 2,
  disconnected = 3,
};

// When not 0, LOGIN sends this platform code instead of the built-in one.
extern int cmd_challenge_platform;

// The platform code as a server of version major.minor expects it: servers
// older than 2.2 know the family numbers 0x213 and 0x223 as 0x203.
d_uint32_t platform_code_for_server(d_uint32_t code, int major, int minor);

class session_layer : public app_layer_base<session_layer, text_protocol_layer>,
                      public boost::enable_shared_from_this<session_layer> {
  friend class app_layer_base<session_layer, text_protocol_layer>;

 public:
  // The handshake's state machine. It has no actions and no guards: it
  // records how far the handshake has come, tells whether the session is
  // ready or waits for approval, and throws text_protocol_error_shell_t for
  // every event that comes out of turn, naming the event's type (hence the
  // nesting: the texts read ...session_layer12machine_fe_t11ev_protocolE).
  class machine_fe_t {
   public:
    struct ev_connected {};
    struct ev_disconnected {};
    struct ev_protocol {};
    struct ev_signature_arrived {};
    struct ev_signature {};
    struct ev_goto_newbie {};
    struct ev_gotit_arrived {};
    struct ev_approving {};
    struct ev_gotit {};
    struct ev_challenge {};
    struct ev_authorize_arrived {};
    struct ev_ready {};
    struct ev_unknown_cmd {};

    struct fl_ready {};
    struct fl_waiting_for_approval {};

    // States with the numbers the error texts show: the outer machine, and
    // the states of the handshake inside st_connected_.
    enum outer_state_t { st_disconnected = 0, st_connected_ = 1 };
    enum inner_state_t {
      st_wait_protocol = 0,
      st_wait_signature = 1,
      st_wait_gotit = 2,
      st_wait_approval = 3,
      st_wait_challenge = 4,
      st_wait_authorize = 5,
      st_ready = 6
    };

    explicit machine_fe_t(session_layer* owner) : session(owner) {}
    machine_fe_t(const machine_fe_t&) = delete;
    machine_fe_t& operator=(const machine_fe_t&) = delete;

    // Each runs its transition, or throws "Unexpected transition. Event:
    // <type name> State: n[ Substate: m]" and changes nothing.
    void process_event(const ev_connected&);
    void process_event(const ev_disconnected&);
    void process_event(const ev_protocol& e) { step(e, st_wait_protocol, st_wait_signature); }
    void process_event(const ev_signature_arrived& e) { step(e, st_wait_signature, st_wait_signature); }
    void process_event(const ev_signature& e) { step(e, st_wait_signature, st_wait_challenge); }
    void process_event(const ev_goto_newbie&);
    void process_event(const ev_gotit_arrived&);
    void process_event(const ev_approving& e) { step(e, st_wait_gotit, st_wait_approval); }
    void process_event(const ev_gotit&);
    void process_event(const ev_challenge& e) { step(e, st_wait_challenge, st_wait_authorize); }
    void process_event(const ev_authorize_arrived& e) { step(e, st_wait_authorize, st_wait_authorize); }
    void process_event(const ev_ready& e) { step(e, st_wait_authorize, st_ready); }
    void process_event(const ev_unknown_cmd& e) { step(e, st_ready, st_ready); }

    template <class Flag>
    bool is_flag_active() const;

    outer_state_t outer_state() const { return outer_; }
    inner_state_t inner_state() const { return inner_; }

    session_layer* session;
    // Reported when a connection attempt ends before the session is ready.
    std::string reason_text;
    connection_errors reason_code = connection_errors::negotiation_error;

   private:
    template <class Event>
    void step(const Event&, inner_state_t from, inner_state_t to) {
      if (outer_ != st_connected_ || inner_ != from) no_transition(typeid(Event));
      inner_ = to;
    }
    [[noreturn]] void no_transition(const std::type_info& event) const;

    // Written on the connection's strand; read from senders' threads too.
    std::atomic<outer_state_t> outer_{st_disconnected};
    std::atomic<inner_state_t> inner_{st_wait_protocol};
  };

  static const int IMPL_PROTO_MAJOR = 2;
  static const int IMPL_PROTO_MINOR = 18;

  // One connection attempt's options; the layer keeps its own copy.
  struct connect_opts {
    // Checks the server's signature; empty: not checked.
    boost::shared_ptr<gost_signature_t> server_key;
    std::string agent_id;
    // The login secret and the key text of the encryption filters.
    std::string agent_password;
    std::string newbie_id;
    // false: never; true: required; indeterminate: as the server offers.
    boost::logic::tribool compression = boost::logic::indeterminate;
    boost::logic::tribool crypting = boost::logic::indeterminate;
    // Sent in the handshake; empty: the machine's own name.
    std::string host_name;
  };

  typedef boost::iterator_range<char*> params_t;

  listener_signal_t<void(connection_errors, const char*)> on_connection_result;
  listener_signal_t<void(connection_event)> on_connection_progress_event;
  listener_signal_t<void(const char*)> on_protocol_violation;
  listener_signal_t<void()> on_connection_lost;
  listener_signal_t<void(const char*)> on_newbie_id;
  listener_signal_t<void(const char*, const char*)> on_new_credentials;
  listener_signal_t<void(const std::string&)> on_handshake_reply;
  // Every command outside the handshake, once the session is ready.
  boost::signals2::signal<void(unsigned, const std::string&, boost::optional<unsigned long>, const params_t&)>
      header_arrived;
  boost::signals2::signal<void(unsigned, const std::string&, boost::optional<unsigned long>, const params_t&,
                               std::vector<char>&)>
      all_arrived;
  boost::signals2::signal<void(unsigned long, unsigned long)> body_piece_arrived;

  static boost::shared_ptr<session_layer> create(boost::asio::io_service& io);
  // The same with other lower-layer settings (tests: shorter explorations).
  static boost::shared_ptr<session_layer> create(boost::asio::io_service& io, const layer_settings& settings);
  // The settings the layer hands down by default.
  static layer_settings default_settings();
  ~session_layer() override;

  // Starts a connection attempt with a copy of opts; spec errors reach the
  // caller.
  void async_connect(const std::string& server_spec, const connect_opts& opts);
  // Drops the connection; the end comes back as a disconnect when there was
  // one. Calling it again changes nothing.
  void disconnect();
  // How long a VIOLATION line may take to go out before its connection is
  // closed anyway (5 s unless set).
  void set_violation_deadline(const boost::posix_time::time_duration& deadline);
  void reconnect();
  // Gives up the server whose connect is under way and tries the next one
  // listed; with none left the attempt ends as a transport failure. True
  // when another server's connect has started. On the link's strand.
  bool give_up_connect();
  // Application data: sent only once the session is ready and compression
  // and encryption are on as agreed, else dropped.
  void async_send(request_queue& queue);
  void async_send(request_queue&& queue) { async_send(queue); }
  bool is_ready() const;

  int server_proto_major() const { return server_major_; }
  int server_proto_minor() const { return server_minor_; }
  // The server's version is at least major.minor.
  bool server_proto_ge(int major, int minor) const;
  // The words of the server's capability list; changed only by PROTOCOL,
  // on the connection's strand.
  const ci_string_set& server_capabilities() const { return capabilities_; }
  // The same for senders on any thread.
  bool has_server_capability(const std::string& word);

  void inject_cmd(const std::string& line);
  void set_body_writer(const boost::shared_ptr<writer_iface>& writer);
  void set_discovery_settings(const discovery::explorer::settings& settings);
  void set_send_queue_limit(std::uint64_t bytes);
  transport_layer::strand_ptr get_strand();

  // For the session's command handlers.
  machine_fe_t& get_fsm() { return fsm_; }
  // The current options (a copy taken under the mutex).
  connect_opts get_connect_opts();
  // Sends without the readiness check: handshake replies, VIOLATION.
  void send_raw(request_queue& queue);
  void send_raw(request_queue&& queue) { send_raw(queue); }
  void set_server_proto(int major, int minor);
  bool compression_on() const { return compression_on_; }
  bool crypting_on() const { return crypting_on_; }
  void set_credentials(const std::string& id, const std::string& password);
  void set_idle_timeout(access_tag_t, const boost::posix_time::time_duration& timeout);
  ci_string_set& capabilities(access_tag_t) { return capabilities_; }
  void set_capabilities(access_tag_t, const ci_string_set& words);
  void check_proto(access_tag_t);
  void set_crypting(access_tag_t, bool server_offers);
  void set_compression(access_tag_t, bool server_offers);
  void start_compression(access_tag_t);
  void start_crypting(access_tag_t, const d_uint32_t* sync);
  void emit_on_connection_progress_event_and_catch_all(access_tag_t, connection_event event);
  void set_newbie_id_and_emit_event(access_tag_t, const std::string& id);
  // The channel is switched as agreed: application data may go out.
  void open_application_channel(access_tag_t) { channel_open_ = true; }
  // Tells the server, closes the connection once that line is written (or
  // its deadline has passed) and reports the violation.
  void on_violation(const char* text);
  // The code the server expects for this connection.
  d_uint32_t platform_code_for_server(d_uint32_t code) const;

 private:
  session_layer(boost::asio::io_service& io, const layer_settings& settings);
  void derived_postconstruct() override;
  void on_connected(const boost::system::error_code& ec);
  void on_disconnected_event();
  // Sends the VIOLATION line of the current connection and arms the
  // deadline of its close.
  void close_after_violation(const std::string& reason);
  // The VIOLATION line of that connection is written, lost or late.
  void end_violated_connection(std::uint64_t connection);
  // Listeners' exceptions are logged and go no further.
  void emit_progress(connection_event event);
  // Decides a channel switch under the mutex; the refusal text, if any.
  std::string decide(const boost::logic::tribool connect_opts::*setting, bool server_offers,
                     std::atomic<bool>& on, const char* refusal, const char* what);

  std::atomic<int> server_minor_;
  std::atomic<int> server_major_;
  std::atomic<bool> compression_on_;
  std::atomic<bool> crypting_on_;
  // Set once the login's channel switch is done: between the ready state
  // and the filters' insertion a sender's bytes would go out in clear.
  std::atomic<bool> channel_open_;
  // The current connection has reported a violation: it carries nothing
  // after the VIOLATION line and is closed once that is written.
  std::atomic<bool> violated_;
  ci_string_set capabilities_;
  boost::shared_ptr<connect_opts> connect_opts_;
  boost::mutex mutex_;
  machine_fe_t fsm_;
  std::vector<boost::signals2::connection> own_connections_;
  boost::asio::io_service& io_;
  // Guards the three below.
  boost::mutex violation_mutex_;
  boost::posix_time::time_duration violation_deadline_;
  // The deadline of the latest violated connection, and its number.
  boost::shared_ptr<boost::asio::deadline_timer> violation_timer_;
  std::uint64_t violation_connection_;
  // The idle limit every connection starts its handshake with: what the
  // handshake changes (no limit while the server's approval is awaited)
  // belongs to that connection only.
  const boost::posix_time::time_duration handshake_idle_timeout_;
};

template <>
inline bool session_layer::machine_fe_t::is_flag_active<session_layer::machine_fe_t::fl_ready>() const {
  return outer_ == st_connected_ && inner_ == st_ready;
}

template <>
inline bool
session_layer::machine_fe_t::is_flag_active<session_layer::machine_fe_t::fl_waiting_for_approval>() const {
  return outer_ == st_connected_ && inner_ == st_wait_approval;
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
