/*
 * Moves the session between connected and disconnected and through the registration steps. Each
 * handler checks the state first and throws through no_transition, so a refused event changes
 * nothing. outer_ tells whether there is a connection, and inner_, the handshake step, has a
 * meaning only while there is one.
 */
#include "kern/exceptions.h"
#include "net2/proto/session_layer.h"

namespace net2 {
namespace proto {
namespace a2s {

typedef session_layer::machine_fe_t machine_t;

void machine_t::process_event(const ev_connected&) {
  if (outer_ != st_disconnected) no_transition(typeid(ev_connected));
  // Every connection starts the handshake afresh.
  outer_ = st_connected_;
  inner_ = st_wait_protocol;
}

void machine_t::process_event(const ev_disconnected&) {
  if (outer_ != st_connected_) no_transition(typeid(ev_disconnected));
  outer_ = st_disconnected;
}

void machine_t::process_event(const ev_goto_newbie&) {
  // Registration is asked for after SIGNATURE and after AUTHORIZE.
  if (outer_ != st_connected_ || (inner_ != st_wait_signature && inner_ != st_wait_authorize))
    no_transition(typeid(ev_goto_newbie));
  inner_ = st_wait_gotit;
}

// Only checks that GOTIT may come now; its parameters decide the next state, through a second
// event.
void machine_t::process_event(const ev_gotit_arrived&) {
  if (outer_ != st_connected_ || (inner_ != st_wait_gotit && inner_ != st_wait_approval))
    no_transition(typeid(ev_gotit_arrived));
}

void machine_t::process_event(const ev_gotit&) {
  if (outer_ != st_connected_ || (inner_ != st_wait_gotit && inner_ != st_wait_approval))
    no_transition(typeid(ev_gotit));
  inner_ = st_wait_challenge;
}

void machine_t::no_transition(const std::type_info& event) const {
  std::string text = std::string("Unexpected transition. Event: ") + event.name() +
                     " State: " + std::to_string(static_cast<int>(outer_));
  // The substate is left over from the last connection when disconnected, so it is reported only
  // while connected.
  if (outer_ == st_connected_) text += " Substate: " + std::to_string(static_cast<int>(inner_));
  KERN_THROW(text_protocol_error_shell_t, "%s", text.c_str());
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
