// The updater's state machine: five states, twelve events, run to
// completion. Events raised while one is being handled wait in a queue;
// FATAL during an update run waits in the deferred queue until the run is
// over. The work of each transition is done by an actions object.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "agent/interfaces/process_mgr.h"
#include "agent/updater/registry.h"

namespace upd {

enum state_t { st_dead = 0, st_inactive = 1, st_selecting = 2, st_fetching = 3, st_updating = 4 };

enum event_kind_t {
  ev_connected,
  ev_force_update,
  ev_snf,
  ev_need_fetch,
  ev_empty_req,
  ev_srs_ok,
  ev_srs_fail,
  ev_error,
  ev_timeout,
  ev_terminated,
  ev_fatal,
  ev_recollect,
};
constexpr int event_count = ev_recollect + 1;

// An announcement of a product revision.
struct snf_t {
  product_ptr product;
  std::uint64_t revision = 0;
  int value = 0;
  std::vector<file_state_t> files;
};

struct event_t {
  event_kind_t kind;
  int mode = 0;                       // ev_force_update
  std::shared_ptr<const snf_t> snf;   // ev_snf
  process::status_t status{0, 0};     // ev_terminated

  explicit event_t(event_kind_t k) : kind(k) {}
};

const char* state_name(int state);
const char* event_name(event_kind_t kind);

// What the transitions do. Every operation may throw: the machine logs the
// error and, during an update run, ends the run with ERROR.
class machine_actions_t {
 public:
  virtual ~machine_actions_t() {}
  virtual void set_alive(bool alive) = 0;
  virtual void send_product_status() = 0;
  virtual void gather_file_lists() = 0;
  virtual void reset_product_state(int mode) = 0;
  // Whether the announced revision is newer than the stored one (logs why
  // not).
  virtual bool snf_accepted(const snf_t& snf) = 0;
  virtual void run_update_script(const snf_t& snf) = 0;
  // Tells the script to go on and starts the wait for its exit.
  virtual void notify_update_script() = 0;
  virtual void finish_update(bool ok) = 0;
  virtual void cleanup() = 0;
  virtual bool script_succeeded(const process::status_t& status) = 0;
};

class machine_t {
 public:
  // Enters DEAD.
  explicit machine_t(machine_actions_t& actions);

  // Handles the event and everything it raises before returning; an event
  // given while another is handled (from inside an action) is queued.
  void process(const event_t& event);

  int state() const { return state_; }

 private:
  enum outcome_t { handled, no_transition, deferred };

  outcome_t transition(const event_t& event);
  // Runs one action; its error is logged and, during a run, raises ERROR.
  template <class F>
  void act(const event_t& event, bool in_run, F f);
  void leave(const event_t& event);
  void enter(int target, const event_t& event);

  machine_actions_t& actions_;
  int state_;
  bool processing_;
  std::deque<event_t> queue_;
  std::deque<event_t> deferred_;
};

}  // namespace upd
