// The status monitor: the agent's (state, code) pair for local components
// and the readiness verdict the agent polls after start-up.
#include "agent/interfaces/status_monitor.h"

#include <atomic>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "agent/core/amc_data.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/data_holder.h"
#include "agent/interfaces/bases_mgr.h"
#include "kern/logger.h"

namespace {

struct status_row_t {
  unsigned state;
  unsigned code;
};

// Pair for each connector status while the data holder has no data; the
// statuses it lacks (11 and everything above 13) are unknown.
bool status_row(connector_t::status_code s, status_row_t& row) {
  // Indexed by status: 5 gives (4, 2). Row 11 is filler that keeps 12 and 13 in place, and is
  // rejected below.
  static const status_row_t rows[] = {
      {3, 1}, {3, 1}, {3, 6}, {3, 0}, {3, 1}, {4, 2}, {4, 3}, {4, 8}, {4, 4}, {4, 5}, {4, 7}, {0, 0}, {4, 9}, {4, 10},
  };
  if (s >= sizeof(rows) / sizeof(rows[0]) || s == 11) return false;
  row = rows[s];
  return true;
}

// Keeps no copy of the agent's state: the connector and the data holder are read afresh on each
// call. Only a connection failure is remembered, and nothing clears it.
class impl_t : public status_monitor_t {
 public:
  explicit impl_t(agent_t& agent) : agent_(agent), connection_failed_seen_(false) {}

  void init() override {
    if (connector_t* connector = agent_.holder<connector_t>().get()) {
      connector->on_status_changed.connect([this](connector_t::status_code) { on_status_changed(); });
      connector->on_connection_failed.connect([this] { connection_failed_seen_ = true; });
    }
    if (data_holder_t* holder = agent_.holder<data_holder_t>().get())
      holder->on_data_ready.connect([this] { on_status_changed(); });
  }

  void configure(config_t&) override {
    // monitor_components is requested only before the start; a later configure changes nothing.
    if (started) return;
    amc_data_t* amc = agent_.holder<amc_data_t>().get();
    data_holder_t* holder = agent_.holder<data_holder_t>().get();
    if (amc && holder && amc->has_any_app_7_101_109()) holder->monitor_components();
  }

  void get_status(unsigned& state, unsigned& code) override {
    if (!agent_.enterprise_mode()) {
      state = 1;
      code = 0;
      return;
    }
    connector_t* connector = agent_.holder<connector_t>().get();
    data_holder_t* holder = agent_.holder<data_holder_t>().get();
    // A missing connector counts as status 4, which the table turns into (3, 1).
    const connector_t::status_code s = connector ? connector->status() : 4;
    // Ready data outranks the table: status 3 gives (2, 1) with data and (3, 0) without. Only
    // status 2 with data gives (2, 0).
    if (holder && holder->ready()) {
      state = 2;
      code = s == 2 ? 0 : 1;
      return;
    }
    status_row_t row;
    if (status_row(s, row)) {
      state = row.state;
      code = row.code;
      return;
    }
    KERN_LOG(LL_ERROR, "Unknown connector status: %u", s);
    state = 4;
    code = 1024;
  }

  // UNDECIDED asks the caller to poll again. The order of the checks matters: outside enterprise
  // mode, or when has_any_app_7_101_109 holds outside AGENT_MODE_CHECK, the answer is READY before
  // bases, data or connector are looked at.
  int check_ready(bool timed_out) override {
    if (!agent_.enterprise_mode()) return READY;
    const int mode = agent_.agent_mode();
    amc_data_t* amc = agent_.holder<amc_data_t>().get();
    if (amc && amc->has_any_app_7_101_109() && mode != AGENT_MODE_CHECK) return READY;
    if (mode == AGENT_MODE_DAEMON) {
      bases_mgr_t* bases = agent_.holder<bases_mgr_t>().get();
      // A missing manager counts as not ready, so the daemon waits for it until the time-out.
      if (!bases || !bases->is_ready()) {
        if (!timed_out) return UNDECIDED;
        KERN_LOG(LL_ERROR, "[Status monitor] Timed out while checking bases and engine");
        return FAILED;
      }
    }
    boost::lock_guard<boost::mutex> lock(mutex_);
    data_holder_t* holder = agent_.holder<data_holder_t>().get();
    if (holder && holder->ready()) return READY;
    connector_t* connector = agent_.holder<connector_t>().get();
    const connector_t::status_code s = connector ? connector->status() : 4;
    // Statuses worth waiting on. Status 12 is one only until a connection has failed; after that
    // it falls through and gives FAILED in either mode below, timed out or not.
    if (s == 0 || s == 2 || (s == 12 && !connection_failed_seen_)) {
      if (!timed_out) return UNDECIDED;
      if (holder) holder->report_missing();
      return FAILED;
    }
    // No data is ready at this point. Outside daemon mode statuses 3 and 7 are still enough for
    // READY, while a missing connector, status 4, fails without waiting.
    if (mode != AGENT_MODE_DAEMON) return s == 3 || s == 7 ? READY : FAILED;
    return s == 3 ? UNDECIDED : FAILED;
  }

 private:
  agent_t& agent_;
  boost::mutex mutex_;
  // Set by the connector's thread, read by the readiness poll.
  std::atomic<bool> connection_failed_seen_;
};

}  // namespace

status_monitor_t* create_status_monitor(agent_t& agent) { return new impl_t(agent); }
