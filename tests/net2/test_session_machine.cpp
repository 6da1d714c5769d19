// The handshake's state machine: every event in every state against the
// transition table, the exact texts of refused events, the flags and
// reconnection.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kern/exceptions.h"
#include "net2/proto/session_layer.h"
#include "tests/support/support.h"

namespace session_machine_test {

// Drives the session handshake machine through all pairs of eight states and thirteen events and
// compares the outcome with a hand-written table. sm_paths tells how to bring a new machine to a
// state, sm_events how to fire an event by its name, and sm_state_of where the machine then
// stands. The first test joins the three for accepted and refused events alike. The other two pin
// literal error texts, the flags and what a dropped connection leaves behind.
typedef net2::proto::a2s::session_layer::machine_fe_t fsm_t;

// A state: outer, inner (inner ignored while disconnected).
typedef std::pair<int, int> sm_state_t;
const sm_state_t sm_disconnected(0, 0);
sm_state_t sm_inner(int n) { return sm_state_t(1, n); }

struct sm_event_t {
  const char* name;
  std::function<void(fsm_t&)> fire;
};

template <class E>
sm_event_t sm_ev(const char* name) {
  // The event is default-constructed on each call, so one entry can be fired at many machines.
  return {name, [](fsm_t& m) { m.process_event(E()); }};
}

const std::vector<sm_event_t>& sm_events() {
  // The table test walks this whole list, so an event left out here is never checked by it.
  static const std::vector<sm_event_t> all = {
      sm_ev<fsm_t::ev_connected>("ev_connected"),
      sm_ev<fsm_t::ev_disconnected>("ev_disconnected"),
      sm_ev<fsm_t::ev_protocol>("ev_protocol"),
      sm_ev<fsm_t::ev_signature_arrived>("ev_signature_arrived"),
      sm_ev<fsm_t::ev_signature>("ev_signature"),
      sm_ev<fsm_t::ev_goto_newbie>("ev_goto_newbie"),
      sm_ev<fsm_t::ev_gotit_arrived>("ev_gotit_arrived"),
      sm_ev<fsm_t::ev_approving>("ev_approving"),
      sm_ev<fsm_t::ev_gotit>("ev_gotit"),
      sm_ev<fsm_t::ev_challenge>("ev_challenge"),
      sm_ev<fsm_t::ev_authorize_arrived>("ev_authorize_arrived"),
      sm_ev<fsm_t::ev_ready>("ev_ready"),
      sm_ev<fsm_t::ev_unknown_cmd>("ev_unknown_cmd"),
  };
  return all;
}

void sm_fire(fsm_t& m, const char* name) {
  for (const sm_event_t& e : sm_events())
    if (std::string(e.name) == name) return e.fire(m);
  // Reached when the name is not in sm_events. It records a failure but does not stop the caller,
  // which goes on with the machine unmoved.
  FAIL() << name;
}

// A path of events from a fresh machine to each state.
std::vector<std::pair<sm_state_t, std::vector<const char*>>> sm_paths() {
  // The paths are made of accepted events, so they rely on the same rows the table test checks.
  // State 4 is reached through ev_signature, although ev_gotit leads there too.
  return {
      {sm_disconnected, {}},
      {sm_inner(0), {"ev_connected"}},
      {sm_inner(1), {"ev_connected", "ev_protocol"}},
      {sm_inner(2), {"ev_connected", "ev_protocol", "ev_goto_newbie"}},
      {sm_inner(3), {"ev_connected", "ev_protocol", "ev_goto_newbie", "ev_approving"}},
      {sm_inner(4), {"ev_connected", "ev_protocol", "ev_signature"}},
      {sm_inner(5), {"ev_connected", "ev_protocol", "ev_signature", "ev_challenge"}},
      {sm_inner(6), {"ev_connected", "ev_protocol", "ev_signature", "ev_challenge", "ev_ready"}},
  };
}

sm_state_t sm_state_of(const fsm_t& m) {
  // The fixed pair 0/0 keeps comparisons free of whatever inner number the last connection may
  // have left.
  if (m.outer_state() == fsm_t::st_disconnected) return sm_disconnected;
  return sm_inner(m.inner_state());
}

TEST(session_machine_test, every_event_in_every_state_follows_the_table) {
  // The accepted rows: (state, event) -> state. Everything else is refused.
  std::map<std::pair<sm_state_t, std::string>, sm_state_t> rows = {
      {{sm_disconnected, "ev_connected"}, sm_inner(0)},
      {{sm_inner(0), "ev_protocol"}, sm_inner(1)},
      {{sm_inner(1), "ev_signature_arrived"}, sm_inner(1)},
      {{sm_inner(1), "ev_signature"}, sm_inner(4)},
      {{sm_inner(1), "ev_goto_newbie"}, sm_inner(2)},
      {{sm_inner(2), "ev_gotit_arrived"}, sm_inner(2)},
      {{sm_inner(2), "ev_approving"}, sm_inner(3)},
      {{sm_inner(2), "ev_gotit"}, sm_inner(4)},
      {{sm_inner(3), "ev_gotit_arrived"}, sm_inner(3)},
      {{sm_inner(3), "ev_gotit"}, sm_inner(4)},
      {{sm_inner(4), "ev_challenge"}, sm_inner(5)},
      {{sm_inner(5), "ev_authorize_arrived"}, sm_inner(5)},
      {{sm_inner(5), "ev_goto_newbie"}, sm_inner(2)},
      {{sm_inner(5), "ev_ready"}, sm_inner(6)},
      {{sm_inner(6), "ev_unknown_cmd"}, sm_inner(6)},
  };
  // Adds seven rows to the fifteen above, 22 in all. ev_disconnected stays refused while the
  // machine is already disconnected.
  for (int s = 0; s <= 6; ++s) rows[{sm_inner(s), "ev_disconnected"}] = sm_disconnected;

  int accepted = 0;
  for (const auto& path : sm_paths()) {
    for (const sm_event_t& e : sm_events()) {
      fsm_t m(nullptr);
      for (const char* p : path.second) sm_fire(m, p);
      // Stops the test if the path did not arrive, since the checks below would then blame the
      // wrong state.
      ASSERT_EQ(path.first, sm_state_of(m));
      auto row = rows.find({path.first, e.name});
      std::string error = vx_test::error_of<net2::proto::text_protocol_error_shell_t>([&] { e.fire(m); });
      std::string where = std::string(e.name) + " in " + std::to_string(path.first.first) + "/" +
                          std::to_string(path.first.second);
      if (row != rows.end()) {
        ++accepted;
        EXPECT_EQ("<no error>", error) << where;
        EXPECT_EQ(row->second, sm_state_of(m)) << where;
      } else {
        // Itanium ABI form of the type's name, each part preceded by its length: ev_ready has 8
        // characters, so the text ends in 8ev_readyE.
        std::string mangled = std::string("N4net25proto3a2s13session_layer12machine_fe_t") +
                              std::to_string(std::string(e.name).size()) + e.name + "E";
        std::string text = "Unexpected transition. Event: " + mangled +
                           " State: " + std::to_string(path.first.first);
        // A refusal while disconnected has no substate and ends after "State: 0".
        if (path.first.first == 1) text += " Substate: " + std::to_string(path.first.second);
        EXPECT_EQ(text, error) << where;
        EXPECT_EQ(path.first, sm_state_of(m)) << where << ": a refused event changes nothing";
      }
    }
  }
  // 22 of the 104 pairs must have been accepted. A row whose state or event name matches no pair
  // is never looked up and shows here as a shortfall.
  EXPECT_EQ(static_cast<int>(rows.size()), accepted);
}

TEST(session_machine_test, refusals_read_as_the_protocol_logs_them) {
  fsm_t m(nullptr);
  m.process_event(fsm_t::ev_connected());
  m.process_event(fsm_t::ev_protocol());
  EXPECT_EQ("Unexpected transition. Event: N4net25proto3a2s13session_layer12machine_fe_t11ev_protocolE State: 1 "
            "Substate: 1",
            vx_test::error_of([&] { m.process_event(fsm_t::ev_protocol()); }));
  // The refusal above left the machine in inner state 1, so ev_signature is still accepted and
  // leads to 4.
  m.process_event(fsm_t::ev_signature());
  EXPECT_EQ("Unexpected transition. Event: N4net25proto3a2s13session_layer12machine_fe_t14ev_unknown_cmdE State: 1 "
            "Substate: 4",
            vx_test::error_of([&] { m.process_event(fsm_t::ev_unknown_cmd()); }));
  fsm_t idle(nullptr);
  EXPECT_EQ("Unexpected transition. Event: N4net25proto3a2s13session_layer12machine_fe_t8ev_readyE State: 0",
            vx_test::error_of([&] { idle.process_event(fsm_t::ev_ready()); }));
}

TEST(session_machine_test, flags_reasons_and_reconnection) {
  for (const auto& path : sm_paths()) {
    fsm_t m(nullptr);
    for (const char* p : path.second) sm_fire(m, p);
    // Each flag is compared in all eight states, so it must be off everywhere but in its own one.
    EXPECT_EQ(path.first == sm_inner(6), m.is_flag_active<fsm_t::fl_ready>());
    EXPECT_EQ(path.first == sm_inner(3), m.is_flag_active<fsm_t::fl_waiting_for_approval>());
  }

  // A rejected registration waits in st_wait_approval until the drop; the
  // reason fields survive every transition; the next connection starts at
  // the beginning and is not ready until ev_ready.
  fsm_t m(nullptr);
  m.reason_code = net2::proto::a2s::connection_errors::newbie_rejected;
  m.reason_text = "newbie request has been rejected";
  // The last ev_gotit_arrived loops in inner state 3, so the waiting flag must still be set after
  // it.
  for (const char* p : {"ev_connected", "ev_protocol", "ev_goto_newbie", "ev_gotit_arrived", "ev_approving",
                        "ev_gotit_arrived"})
    sm_fire(m, p);
  EXPECT_TRUE(m.is_flag_active<fsm_t::fl_waiting_for_approval>());
  m.process_event(fsm_t::ev_disconnected());
  EXPECT_FALSE(m.is_flag_active<fsm_t::fl_waiting_for_approval>());
  EXPECT_EQ(net2::proto::a2s::connection_errors::newbie_rejected, m.reason_code);
  EXPECT_EQ("newbie request has been rejected", m.reason_text);

  for (const char* p : {"ev_connected", "ev_protocol", "ev_signature", "ev_challenge", "ev_ready"}) sm_fire(m, p);
  m.process_event(fsm_t::ev_disconnected());
  m.process_event(fsm_t::ev_connected());
  // The machine was in inner state 6 before the drop; the new connection must not resume there.
  EXPECT_EQ(fsm_t::st_wait_protocol, m.inner_state());
  EXPECT_FALSE(m.is_flag_active<fsm_t::fl_ready>());
  EXPECT_THROW(m.process_event(fsm_t::ev_ready()), net2::proto::text_protocol_error_shell_t);
}

}  // namespace session_machine_test
