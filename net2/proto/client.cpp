#include "net2/proto/client.h"

#include <boost/bind/bind.hpp>
#include <boost/weak_ptr.hpp>

#include <mutex>

#include "net2/detail/log.h"
#include "net2/proto/client_cmd_handlers.h"

namespace net2 {
namespace proto {
namespace a2s {

boost::shared_ptr<client> client::create(boost::asio::io_service& io) {
  return create(io, session_layer::default_settings());
}

boost::shared_ptr<client> client::create(boost::asio::io_service& io, const layer_settings& settings,
                                         long stop_deadline_microseconds) {
  // The server's vocabulary joins the framework once, before the first
  // client takes its handlers from it.
  static std::once_flag registered;
  std::call_once(registered, register_client_cmd_handlers);
  return create_layer(io, settings, stop_deadline_microseconds);
}

client::client(boost::asio::io_service& io, const layer_settings& settings, long stop_deadline_microseconds)
    : app_layer_base<client, session_layer>(session_layer::create(io, settings)),
      io_(io),
      stop_deadline_(stop_deadline_microseconds),
      machine_(new machine_fe_t(this)) {
  reuse_handlers = true;
}

client::~client() {
  for (boost::signals2::connection& c : own_connections_) c.disconnect();
  // Held commands are let go undone, after the lock.
  machine_fe_t::released_t released;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    machine_->release_all(released);
  }
}

void client::derived_postconstruct() {
  const boost::weak_ptr<client> self = shared_from_this();
  session_layer& s = *lower();
  own_connections_.push_back(s.on_connection_result.connect([self](connection_errors code, const char* text) {
    if (const boost::shared_ptr<client> c = self.lock()) c->on_connected(code, text);
  }));
  own_connections_.push_back(s.on_connection_lost.connect([self] {
    if (const boost::shared_ptr<client> c = self.lock()) c->on_disconnected();
  }));
  // The rights come first on every connection, then the owner's group-1
  // listener runs, then the other initial requests.
  struct initial_t {
    cmd_ptr cmd;
    int group;
  };
  const initial_t initial[] = {{commands::get_rights(), 0},
                               {commands::get_config(30), 2},
                               {commands::get_install_list(), 2},
                               {commands::get_schedule(), 2}};
  for (const initial_t& i : initial) {
    initial_requests_.push_back(i.cmd);
    const boost::weak_ptr<async_cmd> cmd = i.cmd;
    own_connections_.push_back(on_connection_result.connect(i.group, [self, cmd](connection_errors, const char*) {
      const boost::shared_ptr<client> c = self.lock();
      const cmd_ptr command = cmd.lock();
      if (c && command) c->process_async_cmd(command);
    }));
  }
}

void client::on_connected(connection_errors code, const char* text) {
  if (code == connection_errors::connected) feed(machine_fe_t::ev_connected());
  if (server_proto_ge(2, 4)) process_async_cmd(commands::offline_done("%Z"));
  on_connection_result(code, text);
}

void client::on_disconnected() { feed(machine_fe_t::ev_disconnected()); }

void client::process_async_cmd(const cmd_ptr& cmd) {
  const std::string nt = cmd->not_tracked_word();
  if (!nt.empty() && lower()->has_server_capability(nt)) {
    cmd->done = true;
    return;
  }
  if (cmd->wants_reply())
    feed(machine_fe_t::ev_async_send_cmd_with_reply{cmd});
  else
    feed(machine_fe_t::ev_async_send_simple_cmd{cmd});
}

void client::fire_got_reply() { feed(machine_fe_t::ev_async_got_reply()); }

client::machine_fe_t::state_t client::machine_state() {
  boost::recursive_mutex::scoped_lock lock(mutex_);
  return machine_->state();
}

void client::smart_disconnect() {
  const boost::weak_ptr<client> self = shared_from_this();
  lower()->get_strand()->post([self] {
    if (const boost::shared_ptr<client> c = self.lock()) c->internal_disconnect();
  });
}

void client::internal_disconnect() {
  if (!is_ready()) {
    lower()->disconnect();
    return;
  }
  KERN_LOG(LL_TRACE3, "[Client] Smart disconnect: raise on_before_disconnect signal");
  on_before_disconnect();
  KERN_LOG(LL_TRACE3, "[Client] Smart disconnect: process STOP command");
  // The session's disconnect may run twice (written line and deadline).
  // The line's callback travels down to the transport, which the session
  // owns: it holds the session weakly, or a STOP still queued when the
  // io_service stops would keep the whole stack alive for ever.
  const boost::weak_ptr<session_layer> session = lower();
  feed(machine_fe_t::ev_async_send_simple_cmd{commands::stop(
      io_,
      [session] {
        if (const boost::shared_ptr<session_layer> s = session.lock()) s->disconnect();
      },
      stop_deadline_)});
}

void client::reread_all_agent_configurations(access_tag_t) {
  process_async_cmd(commands::get_rights());
  process_async_cmd(commands::get_config(30));
  process_async_cmd(commands::get_install_list());
  process_async_cmd(commands::get_schedule());
}

void client::sync_time_with_srv() {
  if (server_proto_ge(2, 7)) process_async_cmd(commands::time_sync::create());
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
