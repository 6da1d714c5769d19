// The client's decision for every outgoing command: send it now, hold it
// back behind the one reply the client awaits, or drop it. Never more than
// one reply-awaiting command is on the wire.
//
// The machine has no lock of its own: its owner feeds every event under
// one mutex. Commands the machine lets go (answered, sent without reply,
// dropped) are moved to the caller's released list, which the owner clears
// after unlocking, so no completion callback runs under the owner's mutex.
#pragma once

#include <boost/shared_ptr.hpp>

#include <deque>
#include <vector>

#include "net2/proto/async_cmd.h"
#include "net2/request_queue.h"

namespace net2 {
namespace proto {
namespace a2s {

// What the machine needs of its owner.
class client_machine_layer_iface {
 public:
  virtual int server_proto_major() const = 0;
  virtual int server_proto_minor() const = 0;
  virtual void send_built(request_queue& queue) = 0;

 protected:
  ~client_machine_layer_iface() {}
};

class client_machine_t {
 public:
  typedef boost::shared_ptr<async_cmd> cmd_ptr;
  typedef std::vector<cmd_ptr> released_t;

  struct ev_connected {};
  struct ev_disconnected {};
  struct ev_async_send_simple_cmd {
    cmd_ptr cmd;
  };
  struct ev_async_send_cmd_with_reply {
    cmd_ptr cmd;
  };
  struct ev_async_got_reply {};

  enum state_t { st_disconnected, st_ready, st_busy };

  explicit client_machine_t(client_machine_layer_iface* layer) : layer_(layer) {}
  client_machine_t(const client_machine_t&) = delete;
  client_machine_t& operator=(const client_machine_t&) = delete;

  void process_event(const ev_connected&, released_t& released);
  // The awaited command and every held-back one are let go undone: they
  // belong to the lost connection, and the next one starts afresh.
  void process_event(const ev_disconnected&, released_t& released);
  void process_event(const ev_async_send_simple_cmd& ev, released_t& released) { send(ev.cmd, false, released); }
  void process_event(const ev_async_send_cmd_with_reply& ev, released_t& released) { send(ev.cmd, true, released); }
  // The awaited command is done; then the oldest held-back commands go out
  // until one of them awaits a reply.
  void process_event(const ev_async_got_reply&, released_t& released);

  // Moves every command the machine holds to released (the owner's end).
  void release_all(released_t& released);

  state_t state() const { return state_; }
  // The command whose reply is awaited; empty when none is.
  const cmd_ptr& op() const { return op_; }
  std::size_t held_back() const { return deferred_.size(); }

 private:
  struct deferred_t {
    cmd_ptr cmd;
    bool with_reply;
  };

  void send(const cmd_ptr& cmd, bool with_reply, released_t& released);
  void send_now(const cmd_ptr& cmd, bool with_reply, released_t& released);
  void drain(released_t& released);

  client_machine_layer_iface* const layer_;
  state_t state_ = st_disconnected;
  cmd_ptr op_;
  std::deque<deferred_t> deferred_;
};

}  // namespace a2s
}  // namespace proto
}  // namespace net2
