/*
 * Drives an update as a state machine: process takes one event, transition picks the step for the
 * current state, and the real work goes out through machine_actions_t. A run goes from INACTIVE
 * through SELECTING, possibly WAITING_SRS, and UPDATING back to INACTIVE; DEAD accepts only
 * RECOLLECT. Events that arrive while a transition runs wait in queue_, and a FATAL during a run
 * waits in deferred_ until the run is over. Nothing here locks, so calls must come from one thread
 * at a time.
 */
#include "agent/updater/machine.h"

#include <exception>

#include "kern/logger.h"

namespace upd {

const char* state_name(int state) {
  static const char* const names[] = {"DEAD", "INACTIVE", "SELECTING", "WAITING_SRS", "UPDATING"};
  return state >= 0 && state < 5 ? names[state] : "?";
}

const char* event_name(event_kind_t kind) {
  static const char* const names[] = {"CONNECTED", "FORCE_UPDATE", "SNF",     "NEED_FETCH",
                                      "EMPTY_REQ", "SRS_OK",       "SRS_FAIL", "ERROR",
                                      "TIMEOUT",   "UPDATER_TERMINATED", "FATAL", "RECOLLECT"};
  // event_count must not exceed the twelve names above, or this would read past the table.
  return kind >= 0 && kind < event_count ? names[kind] : "?";
}

machine_t::machine_t(machine_actions_t& actions) : actions_(actions), state_(st_dead), processing_(false) {
  KERN_LOG(LL_DEBUG2, "[Updater] Entering state %s", state_name(state_));
  actions_.set_alive(false);
}

namespace {

// Clears the processing flag however the transition ends, so that an error
// escaping an action never leaves the machine deaf to later events.
struct processing_guard_t {
  explicit processing_guard_t(bool& flag) : flag_(flag) { flag_ = true; }
  ~processing_guard_t() { flag_ = false; }
  bool& flag_;
};

}  // namespace

// Offers the oldest deferred event again after each event that is not itself deferred. With FATAL
// waiting in SELECTING, UPDATER_TERMINATED first ends the run in INACTIVE and the held FATAL then
// moves the machine to DEAD; NEED_FETCH instead leads to WAITING_SRS, where FATAL is deferred
// again.
void machine_t::process(const event_t& event) {
  if (state_ == st_dead && event.kind != ev_recollect) return;
  // An action called from transition has raised this event; it must wait until state_ has settled.
  if (processing_) {
    queue_.push_back(event);
    return;
  }
  bool have_held = false;
  // Filler value, read only when have_held is true.
  event_t held(ev_fatal);
  if (!deferred_.empty()) {
    held = deferred_.front();
    deferred_.pop_front();
    have_held = true;
  }
  outcome_t outcome;
  {
    processing_guard_t guard(processing_);
    try {
      outcome = transition(event);
    } catch (...) {
      // Only what act does not catch arrives here; the held event goes back to the front so that
      // it is not lost.
      if (have_held) deferred_.push_front(held);
      throw;
    }
  }
  if (outcome == no_transition)
    KERN_LOG(LL_DEBUG2, "[Updater] Event %s has no transition, ignored", event_name(event.kind));
  if (outcome == deferred) {
    if (have_held) deferred_.push_front(held);
  } else if (have_held) {
    process(held);
  }
  while (!queue_.empty() && !processing_) {
    event_t next = queue_.front();
    queue_.pop_front();
    process(next);
  }
}

// Runs one action and keeps its std::exception from stopping the transition, so the next actions
// still run. With in_run set, the failure is queued as ERROR and handled once the new state is in
// place: if run_update_script throws, SELECTING receives ERROR and ends the run as failed.
template <class F>
void machine_t::act(const event_t& event, bool in_run, F f) {
  try {
    f();
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Updater] Failed to handle event %s in state %s: %s", event_name(event.kind),
             state_name(state_), e.what());
    if (in_run) queue_.push_back(event_t(ev_error));
  }
}

void machine_t::leave(const event_t& event) {
  KERN_LOG(LL_DEBUG2, "[Updater] Leaving state %s on event %s", state_name(state_), event_name(event.kind));
}

void machine_t::enter(int target, const event_t& event) {
  KERN_LOG(LL_DEBUG2, "[Updater] Entering state %s on event %s", state_name(target), event_name(event.kind));
}

machine_t::outcome_t machine_t::transition(const event_t& e) {
  machine_actions_t& a = actions_;
  // The common end of a run that returns to INACTIVE.
  auto end_run = [&](bool finish, bool ok) {
    leave(e);
    // Skipped for SRS_FAIL, where only the cleanup runs.
    if (finish) act(e, false, [&] { a.finish_update(ok); });
    act(e, false, [&] { a.cleanup(); });
    enter(st_inactive, e);
    state_ = st_inactive;
    return handled;
  };
  // SELECTING on EMPTY_REQ and WAITING_SRS on SRS_OK.
  auto go_on = [&] {
    leave(e);
    act(e, true, [&] { a.notify_update_script(); });
    enter(st_updating, e);
    state_ = st_updating;
    return handled;
  };

  switch (state_) {
    case st_dead:
      if (e.kind != ev_recollect) return no_transition;
      leave(e);
      act(e, false, [&] { a.set_alive(true); });
      act(e, false, [&] { a.send_product_status(); });
      enter(st_inactive, e);
      act(e, false, [&] { a.gather_file_lists(); });
      state_ = st_inactive;
      return handled;

    case st_inactive:
      switch (e.kind) {
        case ev_recollect:
          leave(e);
          enter(st_inactive, e);
          act(e, false, [&] { a.gather_file_lists(); });
          return handled;
        case ev_connected:
          leave(e);
          act(e, false, [&] { a.send_product_status(); });
          enter(st_inactive, e);
          return handled;
        case ev_force_update:
          leave(e);
          // Each act stands alone: a failed reset is logged and the status is still sent.
          act(e, false, [&] { a.reset_product_state(e.mode); });
          act(e, false, [&] { a.send_product_status(); });
          enter(st_inactive, e);
          return handled;
        case ev_snf: {
          // An SNF that carries nothing, is refused, or whose check throws counts as handled and
          // leaves the state alone.
          if (!e.snf) return handled;
          bool accepted = false;
          act(e, false, [&] { accepted = a.snf_accepted(*e.snf); });
          if (!accepted) return handled;
          leave(e);
          enter(st_selecting, e);
          act(e, true, [&] { a.run_update_script(*e.snf); });
          state_ = st_selecting;
          return handled;
        }
        case ev_fatal:
          leave(e);
          enter(st_dead, e);
          act(e, false, [&] { a.set_alive(false); });
          state_ = st_dead;
          return handled;
        default:
          return no_transition;
      }

    case st_selecting:
      switch (e.kind) {
        case ev_need_fetch:
          leave(e);
          enter(st_fetching, e);
          state_ = st_fetching;
          return handled;
        case ev_empty_req:
          return go_on();
        case ev_error:
        case ev_timeout:
        case ev_terminated:
          return end_run(true, false);
        case ev_fatal:
          deferred_.push_back(e);
          return deferred;
        default:
          return no_transition;
      }

    case st_fetching:
      switch (e.kind) {
        case ev_srs_ok:
          return go_on();
        case ev_srs_fail:
          return end_run(false, false);
        case ev_error:
          return end_run(true, false);
        case ev_fatal:
          deferred_.push_back(e);
          return deferred;
        default:
          return no_transition;
      }

    case st_updating:
      switch (e.kind) {
        case ev_timeout:
          return end_run(true, false);
        case ev_terminated: {
          bool ok = false;
          // A throw leaves ok false, so the run then finishes as failed.
          act(e, false, [&] { ok = a.script_succeeded(e.status); });
          return end_run(true, ok);
        }
        case ev_fatal:
          deferred_.push_back(e);
          return deferred;
        default:
          return no_transition;
      }
  }
  return no_transition;
}

}  // namespace upd
