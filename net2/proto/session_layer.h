// The session level of the link to the KS server: the handshake up to a
// logged-in session, and its state machine.
#pragma once

#include <string>
#include <typeinfo>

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

class session_layer {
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

    outer_state_t outer_ = st_disconnected;
    inner_state_t inner_ = st_wait_protocol;
  };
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
