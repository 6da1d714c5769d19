// The agent's (state, code) pair and its readiness verdict over run modes,
// connector statuses, data and bases.
#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

#include "agent/interfaces/status_monitor.h"
#include "tests/agent/services/services_fakes.h"
#include "tests/support/log_capture.h"

namespace status_monitor_test {

using namespace services_test;

// Puts the fakes into the agent's holders before the monitor is created and initialised, so a new
// collaborator of the monitor has to be set here ahead of those two calls. Tests then steer the
// verdict by changing fields of the fakes or raising their signals.
struct monitor_rig_t {
  explicit monitor_rig_t(int mode = AGENT_MODE_DAEMON, bool enterprise = true) : agent(mode, enterprise) {
    agent.holder<connector_t>().set(&connector);
    agent.holder<data_holder_t>().set(&holder);
    agent.holder<bases_mgr_t>().set(&bases);
    agent.holder<amc_data_t>().set(&amc);
    monitor.reset(create_status_monitor(agent));
    monitor->init();
  }
  std::pair<unsigned, unsigned> status() {
    // 99 appears in no expected pair, so a get_status that left either value unset would show up
    // as a mismatch.
    unsigned state = 99, code = 99;
    monitor->get_status(state, code);
    return std::make_pair(state, code);
  }
  fake_agent_t agent;
  fake_connector_t connector;
  fake_data_holder_t holder;
  fake_bases_mgr_t bases;
  fake_amc_data_t amc;
  // Declared last, so this reference is dropped first, while the agent and the fakes still exist.
  boost::intrusive_ptr<status_monitor_t> monitor;
};

TEST(StatusMonitor, StatusPairForEveryConnectorStatus) {
  // The index is the connector status and the data are not ready: status 5, for example, must give
  // state 4 and code 2. Entries 11 and 14 share the fallback code 1024 and are logged as unknown,
  // while 13 has its own code 10 and must not be logged.
  const std::pair<unsigned, unsigned> expected[] = {{3, 1}, {3, 1}, {3, 6}, {3, 0}, {3, 1}, {4, 2}, {4, 3}, {4, 8},
                                                    {4, 4}, {4, 5}, {4, 7}, {4, 1024}, {4, 9}, {4, 10}, {4, 1024}};
  vx_test::capture_logger_t log;
  // The logger is declared before the guard and the rig, so it outlives both.
  vx_test::root_logger_guard_t guard(&log);
  monitor_rig_t rig;
  for (unsigned s = 0; s < sizeof(expected) / sizeof(expected[0]); ++s) {
    rig.connector.current = s;
    EXPECT_EQ(expected[s], rig.status()) << "connector status " << s;
  }
  EXPECT_TRUE(log.has(LL_ERROR, "Unknown connector status: 11"));
  EXPECT_TRUE(log.has(LL_ERROR, "Unknown connector status: 14"));
  EXPECT_FALSE(log.any_contains("Unknown connector status: 13"));

  // With the data there, only connected or not counts.
  rig.holder.is_ready = true;
  rig.connector.current = 2;
  EXPECT_EQ(std::make_pair(2u, 0u), rig.status());
  rig.connector.current = 1;
  EXPECT_EQ(std::make_pair(2u, 1u), rig.status());
  // Status 11 gave 1024 above; once the data are ready it gives plain code 1, like status 1.
  rig.connector.current = 11;
  EXPECT_EQ(std::make_pair(2u, 1u), rig.status());

  // Without the enterprise flag the connector has no say: status 9 gave (4, 5) above, here the
  // pair is (1, 0) and the agent is ready.
  monitor_rig_t standalone(AGENT_MODE_DAEMON, false);
  standalone.connector.current = 9;
  EXPECT_EQ(std::make_pair(1u, 0u), standalone.status());
  EXPECT_EQ(status_monitor_t::READY, standalone.monitor->check_ready(false));
}

TEST(StatusMonitor, ReadinessOverModesStatusesDataAndBases) {
  const int P = status_monitor_t::UNDECIDED, R = status_monitor_t::READY, F = status_monitor_t::FAILED;
  const int D = AGENT_MODE_DAEMON, C = AGENT_MODE_CHECK;
  // The first five fields are loaded into the rig; timed_out goes to check_ready as its argument.
  struct case_t {
    int mode;
    unsigned status;
    bool data, bases, monitor_apps, timed_out;
    int expected;
  } cases[] = {
      // Applications 7, 101 or 109 make a daemon ready at once, not a check.
      {D, 4, false, false, true, false, R},
      {C, 4, false, true, true, false, F},
      // A daemon waits for the bases, however long; a timeout fails it.
      {D, 2, true, false, false, false, P},
      {D, 2, true, false, false, true, F},
      // Check-only mode does not look at the bases.
      {C, 3, false, false, false, false, R},
      // Data there: ready.
      {D, 5, true, true, false, false, R},
      // Connected or not yet tried: pending until the data come.
      {D, 0, false, true, false, false, P},
      {D, 2, false, true, false, false, P},
      {D, 2, false, true, false, true, F},
      {C, 0, false, true, false, false, P},
      // Check-only: connecting or status 7 are good enough, others fail.
      {C, 3, false, true, false, false, R},
      {C, 7, false, true, false, false, R},
      {C, 4, false, true, false, false, F},
      // Daemon: connecting waits, any other status fails.
      {D, 3, false, true, false, false, P},
      {D, 7, false, true, false, false, F},
      {D, 4, false, true, false, false, F},
  };
  for (const case_t& c : cases) {
    // A new rig for each row keeps anything a monitor remembers, such as a failed connection, out
    // of the next row.
    monitor_rig_t rig(c.mode);
    rig.connector.current = c.status;
    rig.holder.is_ready = c.data;
    rig.bases.ready = c.bases;
    rig.amc.monitor_apps = c.monitor_apps;
    EXPECT_EQ(c.expected, rig.monitor->check_ready(c.timed_out))
        << "mode " << c.mode << " status " << c.status << " data " << c.data << " bases " << c.bases << " 7/101/109 "
        << c.monitor_apps << " timed out " << c.timed_out;
  }
}

// An expired account is not final until a connection attempt has failed.
TEST(StatusMonitor, ExpiredAccountWaitsForAFailedConnection) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  monitor_rig_t rig;
  rig.connector.current = 12;
  EXPECT_EQ(status_monitor_t::UNDECIDED, rig.monitor->check_ready(false));
  EXPECT_EQ(status_monitor_t::FAILED, rig.monitor->check_ready(true));
  // One undecided check and one timed-out check have run by now, and together they reported the
  // missing data once.
  EXPECT_EQ(1, rig.holder.missing_reports);
  // The status stays 12; only this signal turns the verdict from UNDECIDED to FAILED without a
  // timeout, so the monitor has to remember it.
  rig.connector.on_connection_failed();
  EXPECT_EQ(status_monitor_t::FAILED, rig.monitor->check_ready(false));

  monitor_rig_t bases_late;
  bases_late.bases.ready = false;
  EXPECT_EQ(status_monitor_t::FAILED, bases_late.monitor->check_ready(true));
  EXPECT_TRUE(log.has(LL_ERROR, "[Status monitor] Timed out while checking bases and engine"));
}

TEST(StatusMonitor, RaisesItsSignalOncePerChangeAndSetsUpMonitorsOnce) {
  monitor_rig_t rig;
  int raised = 0;
  rig.monitor->on_status_changed.connect([&] { ++raised; });
  rig.connector.on_status_changed(3);
  rig.connector.on_status_changed(2);
  rig.holder.on_data_ready();
  rig.connector.on_connection_failed();
  // Four signals were raised on the fakes but three notifications are expected, so one of the four
  // must not be passed on.
  EXPECT_EQ(3, raised);

  config_t config;
  rig.amc.monitor_apps = true;
  rig.monitor->configure(config);
  // One configure call runs before this flag is set and one after it; together they must lead to a
  // single monitor call.
  rig.monitor->started = true;
  rig.monitor->configure(config);
  EXPECT_EQ(1, rig.holder.monitor_calls);
}

}  // namespace status_monitor_test
