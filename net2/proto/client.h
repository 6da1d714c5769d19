// The agent's end of the server protocol, and the only object of the stack
// the rest of the agent sees: it owns the session layer, dispatches the
// server's commands to its handlers, sends the agent's requests and reports
// with at most one reply-awaiting command on the wire, issues the initial
// requests on every connection and says goodbye before it disconnects.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <memory>
#include <string>
#include <vector>

#include "kern/rights.h"
#include "net2/proto/a2s_client.h"
#include "net2/proto/a2s_commands.h"
#include "net2/proto/app_layer_base.h"
#include "net2/proto/async_cmd.h"
#include "net2/proto/client_machine.h"
#include "net2/proto/cln_cmd_orders.h"
#include "net2/proto/listeners.h"
#include "net2/proto/session_layer.h"

class rozad_settings_t;

namespace net2 {
namespace proto {

// The session layer names its signals after the session.
template <>
struct lower_layer_signals<a2s::session_layer> {
  static auto& header(a2s::session_layer& l) { return l.header_arrived; }
  static auto& body_piece(a2s::session_layer& l) { return l.body_piece_arrived; }
  static auto& all_arrived(a2s::session_layer& l) { return l.all_arrived; }
  static auto& disconnected(a2s::session_layer& l) { return l.on_connection_lost; }
  static void violation(a2s::session_layer& l, const char* text) { l.on_violation(text); }
};

namespace a2s {

class client : public app_layer_base<client, session_layer>,
               public boost::enable_shared_from_this<client>,
               public client_iface,
               private client_machine_layer_iface {
  friend class app_layer_base<client, session_layer>;

 public:
  typedef client_machine_t machine_fe_t;
  typedef boost::shared_ptr<async_cmd> cmd_ptr;

  // stop_deadline_microseconds: how long a goodbye may wait behind an
  // awaited reply before the connection is closed anyway.
  static boost::shared_ptr<client> create(boost::asio::io_service& io);
  static boost::shared_ptr<client> create(boost::asio::io_service& io, const layer_settings& settings,
                                          long stop_deadline_microseconds = 5000000);
  ~client() override;

  // What the client raises and calls, in four groups: the connection, the
  // server's replies, its notices and its orders. Everything is raised or
  // called on the connection's strand; connect slots and set callbacks
  // before connecting.

  // The connection: the outcome of each attempt, and, on a smart
  // disconnect, the moment before the goodbye.
  boost::signals2::signal<void(connection_errors, const char*)> on_connection_result;
  boost::signals2::signal<void()> on_before_disconnect;

  // What the server's replies carry, raised once the reply has completed
  // its request.
  listener_signal_t<void(unsigned int, unsigned int, const std::vector<std::string>&)> on_config;
  listener_signal_t<void(std::vector<std::string>&)> on_install_list;
  listener_signal_t<void(const rights_t&)> on_rights;
  listener_signal_t<void(const std::string&)> on_schedule;
  // The agent's clock minus the server's, in 10 ns ticks, when the time
  // exchange finds them at least a second and at least half the round trip
  // apart. The clock itself is left alone.
  listener_signal_t<void(long)> on_time_offset;
  // The detail of a refused environment report; unset unless an owner
  // installs one.
  listener_function_t<void(const std::string&)> on_options_check_failed;

  // The server's notices: quarantine, message and grouping commands. Unset,
  // those commands end after their checks.
  typedef listener_function_t<void(const std::string&, const std::string&, unsigned long)> quarantine_file_cb_t;
  typedef listener_function_t<void(const std::string&, const std::string&, const std::string&)> three_texts_cb_t;
  quarantine_file_cb_t on_qclean;
  quarantine_file_cb_t on_qrescan;
  quarantine_file_cb_t on_qsendfile;
  three_texts_cb_t on_qrestore;
  listener_function_t<void(const std::string&, const std::string&)> on_qchange_ack;
  listener_function_t<void()> on_qsync_request;
  listener_function_t<void(const std::string&, bool)> on_rate_group;
  listener_function_t<void()> on_netinst_id_resync;
  three_texts_cb_t on_message;
  // How often the agent tells the server it is still receiving update file
  // data while a body arrives. Set before connecting.
  boost::posix_time::time_duration update_keepalive_period = boost::posix_time::seconds(20);

  // The server's orders, raised as they arrive; none of them is answered on
  // the wire.
  listener_signal_t<void(const std::string&)> on_admin_message;
  // Ticks of the account's expiration time; 0: none.
  listener_signal_t<void(unsigned long)> on_expiration;
  listener_signal_t<void(const std::string&)> on_scan;
  listener_signal_t<void(const boost::shared_ptr<rozad_settings_t>&)> on_rozad;
  listener_signal_t<void(const std::string&)> on_unix_rozad;
  listener_signal_t<void(const std::string&)> on_mac_rozad;
  listener_signal_t<void(child_type_t)> on_break_scan;
  // The process id the server names.
  listener_signal_t<void(unsigned int)> on_interrupt_scan;
  listener_signal_t<void(const std::string&)> on_uninstall;
  listener_signal_t<void()> on_primary_group_changed;
  listener_signal_t<void(update_mode_)> on_force_update;
  listener_signal_t<void(const std::string&, int)> on_reboot_system;
  // Product id, revision, the number to hand back, the files (a listener
  // may take them).
  listener_signal_t<void(const std::string&, unsigned long, int, std::vector<file_state_t>&)> on_snf_update;

  bool is_ready() const { return lower()->is_ready(); }
  void async_connect(const std::string& server_spec, const session_layer::connect_opts& opts) {
    lower()->async_connect(server_spec, opts);
  }
  void reconnect() { lower()->reconnect(); }
  void set_discovery_settings(const discovery::explorer::settings& settings) {
    lower()->set_discovery_settings(settings);
  }
  void set_send_queue_limit(std::uint64_t bytes) { lower()->set_send_queue_limit(bytes); }
  void inject_cmd(const std::string& line) { lower()->inject_cmd(line); }
  bool server_proto_ge(unsigned major, unsigned minor) const {
    return lower()->server_proto_ge(static_cast<int>(major), static_cast<int>(minor));
  }
  int server_proto_major() const override { return lower()->server_proto_major(); }
  int server_proto_minor() const override { return lower()->server_proto_minor(); }
  void async_send(access_tag_t, request_queue& queue) { lower()->async_send(queue); }
  void set_body_writer(access_tag_t, const boost::shared_ptr<writer_iface>& writer) {
    lower()->set_body_writer(writer);
  }

  // Any thread. The outcome reaches the caller through the command's
  // completion callback.
  void process_async_cmd(const cmd_ptr& cmd) override;
  // Goodbye, then close, on the connection's strand; returns at once.
  void smart_disconnect();
  void reread_all_agent_configurations(access_tag_t);
  void sync_time_with_srv();

  // For reply handlers: the awaited command when it is a T, else empty.
  template <class T>
  boost::shared_ptr<T> get_cur_cmd() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    return boost::dynamic_pointer_cast<T>(machine_->op());
  }
  // For reply handlers: the awaited command is answered.
  void fire_got_reply();

  // The machine's state (tests).
  machine_fe_t::state_t machine_state();

 private:
  client(boost::asio::io_service& io, const layer_settings& settings, long stop_deadline_microseconds);
  void derived_postconstruct() override;
  void on_connected(connection_errors code, const char* text);
  void on_disconnected();
  void internal_disconnect();
  void send_built(request_queue& queue) override { lower()->async_send(queue); }
  // Feeds one event under the mutex; what the machine lets go is released
  // after unlocking, so completion callbacks may call back into the client.
  template <class Ev>
  void feed(const Ev& ev) {
    machine_fe_t::released_t released;
    {
      boost::recursive_mutex::scoped_lock lock(mutex_);
      machine_->process_event(ev, released);
    }
  }

  boost::asio::io_service& io_;
  const long stop_deadline_;
  std::unique_ptr<machine_fe_t> machine_;
  boost::recursive_mutex mutex_;
  std::vector<cmd_ptr> initial_requests_;
  std::vector<boost::signals2::connection> own_connections_;
};

}  // namespace a2s
}  // namespace proto
}  // namespace net2
