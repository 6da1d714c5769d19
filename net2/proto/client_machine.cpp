/*
 * Sorts outgoing commands by connection state. send() hands a command back when disconnected,
 * queues it when busy and passes it to send_now() when ready. Only a command that awaits a reply
 * makes the machine busy; the reply event makes it ready again and lets drain() work through the
 * queue.
 */
#include "net2/proto/client_machine.h"

#include <string>

#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "net2/detail/log.h"

namespace net2 {
namespace proto {
namespace a2s {

void client_machine_t::process_event(const ev_connected&, released_t&) {
  // A repeated connect while ready or busy changes nothing, so an awaited command stays awaited.
  if (state_ == st_disconnected) state_ = st_ready;
}

void client_machine_t::process_event(const ev_disconnected&, released_t& released) {
  if (state_ == st_disconnected) return;
  state_ = st_disconnected;
  release_all(released);
}

void client_machine_t::process_event(const ev_async_got_reply&, released_t& released) {
  // op_ is set only while busy; without this check a stray reply event would dereference an empty
  // pointer.
  if (state_ != st_busy) return;
  op_->done = true;
  released.push_back(std::move(op_));
  op_.reset();
  state_ = st_ready;
  drain(released);
}

void client_machine_t::release_all(released_t& released) {
  if (op_) released.push_back(std::move(op_));
  op_.reset();
  for (deferred_t& d : deferred_) released.push_back(std::move(d.cmd));
  deferred_.clear();
}

void client_machine_t::send(const cmd_ptr& cmd, bool with_reply, released_t& released) {
  switch (state_) {
    case st_disconnected:
      // Undone: its sender keeps the report for the next connection.
      released.push_back(cmd);
      return;
    case st_busy:
      deferred_.push_back(deferred_t{cmd, with_reply});
      return;
    case st_ready:
      send_now(cmd, with_reply, released);
      return;
  }
}

// Built before it becomes the awaited command: a command that cannot be
// built is never written, and waiting for its reply would hold back
// everything after it for ever.
void client_machine_t::send_now(const cmd_ptr& cmd, bool with_reply, released_t& released) {
  if (!layer_) KERN_THROW(BUG_exception_shell_t, "%s", "layer_");
  // Stamped at the write, not when queued, so a held-back command is built for the version known
  // when it goes out.
  cmd->server_major = layer_->server_proto_major();
  cmd->server_minor = layer_->server_proto_minor();
  request_queue q;
  try {
    q = cmd->build();
  } catch (...) {
    std::string reason;
    try {
      reason = detail::current_exception_text();
    } catch (...) {
      reason = "general error";
    }
    pretty_print_exception(LL_ERROR, "[Client] Command dropped because of %s", reason.c_str(), nullptr);
    released.push_back(cmd);
    return;
  }
  if (with_reply) {
    // Busy is set before the write, so a command fed from within send_built() is queued, not sent.
    op_ = cmd;
    state_ = st_busy;
    layer_->send_built(q);
  } else {
    layer_->send_built(q);
    cmd->done = true;
    released.push_back(cmd);
  }
}

void client_machine_t::drain(released_t& released) {
  // With A (no reply), B (reply) and C queued, A and B go out and C stays. If B cannot be built,
  // the state stays ready and C is tried next.
  while (state_ == st_ready && !deferred_.empty()) {
    deferred_t d = std::move(deferred_.front());
    deferred_.pop_front();
    send_now(d.cmd, d.with_reply, released);
  }
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
