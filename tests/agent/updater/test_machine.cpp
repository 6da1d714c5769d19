// The updater's state machine against recording actions: the whole table of
// events and states, the order of the actions, events raised from inside an
// action, the deferred FATAL and errors escaping actions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/updater/machine.h"
#include "tests/support/log_capture.h"

namespace machine_test {

using namespace upd;
using upd::event_t;

// Records every action; hooks let a test raise events or throw from inside.
class recording_actions_t : public machine_actions_t {
 public:
  void set_alive(bool a) override {
    // Stored before the note, so a hook on "alive" or "dead" already sees the new value.
    alive = a;
    note(a ? "alive" : "dead");
  }
  void send_product_status() override { note("status"); }
  void gather_file_lists() override { note("gather"); }
  // The mode goes into the recorded text, which lets a test see that the event's mode reached the
  // action.
  void reset_product_state(int mode) override { note("reset " + std::to_string(mode)); }
  // Notes the call before judging, so a refusal still leaves "guard" in the list and a hook can
  // throw in place of a verdict. The default snf() has revision 5 and passes; snf(1) is refused.
  bool snf_accepted(const snf_t& snf) override {
    note("guard");
    return snf.revision > 1;
  }
  void run_update_script(const snf_t&) override { note("run"); }
  void notify_update_script() override { note("notify"); }
  void finish_update(bool ok) override { note(ok ? "finish ok" : "finish failed"); }
  void cleanup() override { note("cleanup"); }
  bool script_succeeded(const process::status_t& s) override { return s.state == 0 && s.code == 0; }

  // Records first and runs the hook second, so a call whose hook throws is still listed. Hooks are
  // found by the exact text, for example "reset 3".
  void note(const std::string& what) {
    calls.push_back(what);
    auto hook = hooks.find(what);
    if (hook != hooks.end()) hook->second();
  }
  // Empties the list as it reads it, so each expectation covers just the actions since the
  // previous take().
  std::string take() {
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : ", ") + c;
    calls.clear();
    return out;
  }

  // Starts true so that a false value after construction proves the machine itself called
  // set_alive(false).
  bool alive = true;
  std::vector<std::string> calls;
  std::map<std::string, std::function<void()>> hooks;
};

event_t snf(std::uint64_t revision = 5) {
  event_t e(ev_snf);
  auto s = std::make_shared<snf_t>();
  s->revision = revision;
  e.snf = s;
  return e;
}

event_t terminated(int state, int code) {
  event_t e(ev_terminated);
  e.status = {state, code};
  return e;
}

// An SNF must carry a payload because the guard reads its revision; the other kinds are sent bare.
event_t make(event_kind_t kind) { return kind == ev_snf ? snf() : event_t(kind); }

class UpdaterMachine : public ::testing::Test {
 protected:
  UpdaterMachine() : guard(&logs), machine(actions) {}
  // Drives a fresh machine into the state.
  void reach(int state) {
    // Relies on the numeric order dead, inactive, selecting, then fetching and updating. The last
    // two both branch off from selecting, hence the equality tests: reaching updating takes
    // RECOLLECT, SNF and EMPTY_REQ, with no fetch on the way. Calls and logs of the trip are
    // cleared at the end.
    if (state >= st_inactive) machine.process(event_t(ev_recollect));
    if (state >= st_selecting) machine.process(snf());
    if (state == st_fetching) machine.process(event_t(ev_need_fetch));
    if (state == st_updating) machine.process(event_t(ev_empty_req));
    ASSERT_EQ(state, machine.state());
    actions.calls.clear();
    logs.clear();
  }

  // The order of these members matters. The log guard is in place before the machine is built, so
  // the constructor's "Entering state DEAD" is captured, and the actions exist before that
  // constructor calls set_alive on them.
  vx_test::capture_logger_t logs;
  vx_test::root_logger_guard_t guard;
  recording_actions_t actions;
  machine_t machine;
};

TEST_F(UpdaterMachine, StartsDeadAndNotAlive) {
  EXPECT_EQ(st_dead, machine.state());
  EXPECT_FALSE(actions.alive);
  EXPECT_TRUE(logs.has(LL_DEBUG2, "[Updater] Entering state DEAD"));
}

// Each cell: S dropped silently, - logged as ignored, D deferred, or the
// letter of the state the transition ends in (d, I, L selecting, W, U).
TEST_F(UpdaterMachine, EveryEventInEveryState) {
  // The five cells of a row stand for the starting states dead, inactive, selecting, fetching and
  // updating, in that order. ERROR, "S - I I -", thus ends a run from selecting or fetching, but
  // is ignored in inactive and updating.
  const std::map<event_kind_t, std::string> matrix = {
      {ev_connected, "S I - - -"}, {ev_force_update, "S I - - -"}, {ev_snf, "S L - - -"},
      {ev_need_fetch, "S - W - -"}, {ev_empty_req, "S - U - -"},   {ev_srs_ok, "S - - U -"},
      {ev_srs_fail, "S - - I -"},  {ev_error, "S - I I -"},       {ev_timeout, "S - I - I"},
      {ev_terminated, "S - I - I"}, {ev_fatal, "S d D D D"},       {ev_recollect, "I I - - -"},
  };
  // A letter's position is the number of its state, so this string must follow the order of the
  // state constants.
  const std::string letters = "dILWU";
  // An event kind added without a row in the table fails here.
  ASSERT_EQ(static_cast<std::size_t>(event_count), matrix.size());
  for (const auto& row : matrix) {
    std::istringstream cells(row.second);
    for (int from = st_dead; from <= st_updating; ++from) {
      std::string cell;
      cells >> cell;
      SCOPED_TRACE(std::string(event_name(row.first)) + " in " + state_name(from) + ": " + cell);
      // Each cell gets its own machine, so an event deferred in one cell cannot fire in another.
      recording_actions_t fresh_actions;
      machine_t m(fresh_actions);
      vx_test::capture_logger_t cell_logs;
      {
        vx_test::root_logger_guard_t g(&cell_logs);
        if (from >= st_inactive) m.process(event_t(ev_recollect));
        if (from >= st_selecting) m.process(snf());
        if (from == st_fetching) m.process(event_t(ev_need_fetch));
        if (from == st_updating) m.process(event_t(ev_empty_req));
        ASSERT_EQ(from, m.state());
        cell_logs.clear();
        m.process(make(row.first));
      }
      const std::string ignored = std::string("[Updater] Event ") + event_name(row.first) + " has no transition, ignored";
      const std::string leaving = std::string("[Updater] Leaving state ") + state_name(from) + " on event " +
                                  event_name(row.first);
      // Dropped and deferred look the same at this point: no message and no change of state. That
      // a deferred FATAL does fire later is shown by FatalDuringARunWaitsForItsEnd.
      if (cell == "S" || cell == "D") {
        EXPECT_TRUE(cell_logs.messages().empty());
        EXPECT_EQ(from, m.state());
      } else if (cell == "-") {
        EXPECT_EQ(1u, cell_logs.messages().size());
        EXPECT_TRUE(cell_logs.has(LL_DEBUG2, ignored));
        EXPECT_EQ(from, m.state());
      } else {
        // Cell "L" gives index 2, selecting. A cell that names its own starting state, such as
        // CONNECTED in inactive, still has to log both leaving and entering.
        const int target = static_cast<int>(letters.find(cell[0]));
        EXPECT_TRUE(cell_logs.has(LL_DEBUG2, leaving));
        EXPECT_TRUE(cell_logs.has(LL_DEBUG2, std::string("[Updater] Entering state ") + state_name(target) +
                                                 " on event " + event_name(row.first)));
        EXPECT_EQ(target, m.state());
      }
    }
  }
}

TEST_F(UpdaterMachine, OrderOfActionsInEachTransition) {
  EXPECT_EQ("dead", actions.take());
  machine.process(event_t(ev_recollect));
  EXPECT_EQ("alive, status, gather", actions.take());
  int entering = logs.find("Entering state INACTIVE on event RECOLLECT");
  EXPECT_GE(entering, 0);
  // From inactive a recollection only gathers; coming alive and sending the status belong to the
  // way out of DEAD.
  machine.process(event_t(ev_recollect));
  EXPECT_EQ("gather", actions.take());
  machine.process(event_t(ev_connected));
  EXPECT_EQ("status", actions.take());
  event_t force(ev_force_update);
  force.mode = 3;
  machine.process(force);
  EXPECT_EQ("reset 3, status", actions.take());

  // A refused announcement leaves no transition behind.
  logs.clear();
  machine.process(snf(1));
  EXPECT_EQ("guard", actions.take());
  EXPECT_EQ(st_inactive, machine.state());
  EXPECT_FALSE(logs.any_contains("Leaving state"));
  EXPECT_FALSE(logs.any_contains("no transition"));

  machine.process(snf());
  EXPECT_EQ("guard, run", actions.take());
  // With nothing to fetch, the script is notified at once. On the path through NEED_FETCH the
  // notification waits for SRS_OK, which is why the SRS_FAIL run below shows no "notify".
  machine.process(event_t(ev_empty_req));
  EXPECT_EQ("notify", actions.take());
  machine.process(terminated(process::state_exited, 0));
  EXPECT_EQ("finish ok, cleanup", actions.take());
  machine.process(snf());
  machine.process(event_t(ev_need_fetch));
  machine.process(event_t(ev_srs_fail));
  EXPECT_EQ("guard, run, cleanup", actions.take());  // nothing recorded
  machine.process(snf());
  machine.process(event_t(ev_need_fetch));
  machine.process(event_t(ev_srs_ok));
  // Being killed counts as failure, so the result is recorded as failed; cleanup follows in either
  // case.
  machine.process(terminated(process::state_killed, 9));
  EXPECT_EQ("guard, run, notify, finish failed, cleanup", actions.take());
  machine.process(event_t(ev_fatal));
  EXPECT_EQ("dead", actions.take());
  EXPECT_FALSE(actions.alive);
}

TEST_F(UpdaterMachine, FatalDuringARunWaitsForItsEnd) {
  reach(st_updating);
  machine.process(event_t(ev_fatal));
  machine.process(event_t(ev_connected));  // no transition; the FATAL is retried and stays deferred
  EXPECT_EQ(st_updating, machine.state());
  EXPECT_TRUE(actions.calls.empty());
  machine.process(terminated(process::state_exited, 0));
  // A single TERMINATED causes two transitions: the run ends in INACTIVE with its result recorded,
  // then the deferred FATAL is retried there and leads to DEAD.
  EXPECT_EQ("finish ok, cleanup, dead", actions.take());
  EXPECT_EQ(st_dead, machine.state());
  EXPECT_FALSE(actions.alive);
  machine.process(event_t(ev_connected));
  EXPECT_TRUE(actions.calls.empty());
}

TEST_F(UpdaterMachine, EventsRaisedInsideAnActionRunAfterTheTransition) {
  reach(st_inactive);
  // The script cannot be started: ERROR is handled in SELECTING.
  actions.hooks["run"] = [&] {
    // A nested process() call only queues the event, so the state is unchanged when it returns.
    // The ERROR is taken once SELECTING has been entered, and there it records the failure and
    // cleans up.
    machine.process(event_t(ev_error));
    EXPECT_EQ(st_inactive, machine.state());  // still inside the transition
  };
  machine.process(snf());
  EXPECT_EQ("guard, run, finish failed, cleanup", actions.take());
  EXPECT_EQ(st_inactive, machine.state());

  // The proceed signal fails: ERROR reaches UPDATING, where it is ignored.
  actions.hooks.clear();
  actions.hooks["notify"] = [&] { machine.process(event_t(ev_error)); };
  machine.process(snf());
  logs.clear();
  machine.process(event_t(ev_empty_req));
  EXPECT_EQ(st_updating, machine.state());
  EXPECT_TRUE(logs.has(LL_DEBUG2, "[Updater] Event ERROR has no transition, ignored"));
}

TEST_F(UpdaterMachine, ErrorsEscapingActions) {
  reach(st_inactive);
  // A std::exception in a run's action is logged and ends the run.
  actions.hooks["run"] = [] { throw std::runtime_error("boom"); };
  machine.process(snf());
  // The message names the state the transition started from, INACTIVE, although the run is then
  // ended the way an ERROR in SELECTING would end it.
  EXPECT_TRUE(logs.has(LL_ERROR, "[Updater] Failed to handle event SNF in state INACTIVE: boom"));
  EXPECT_EQ("guard, run, finish failed, cleanup", actions.take());
  EXPECT_EQ(st_inactive, machine.state());

  // A failing guard refuses the announcement.
  actions.hooks.clear();
  // The guard throws before any transition has begun, so there is no run to finish and the state
  // stays as it was.
  actions.hooks["guard"] = [] { throw std::runtime_error("no record"); };
  machine.process(snf());
  EXPECT_EQ(st_inactive, machine.state());

  // Anything else escapes, but the machine still takes the next event.
  actions.hooks.clear();
  // An int is not a std::exception, so it passes through process() to the caller.
  actions.hooks["status"] = [] { throw 42; };
  EXPECT_ANY_THROW(machine.process(event_t(ev_connected)));
  actions.hooks.clear();
  actions.take();
  // Were the machine still marked as busy after the throw, this event would only be queued and
  // "status" would not be recorded.
  machine.process(event_t(ev_connected));
  EXPECT_EQ("status", actions.take());
}

}  // namespace machine_test
