// Connection records, runs of applications, configuration delivery and the
// notifications of the client keeper, with recording stand-ins around it
// and real subscriber sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/interfaces/scanner.h"
#include "agent/interfaces/backend.h"
#include "agent/interfaces/client_keeper.h"
#include "agent/interfaces/monitor_client.h"
#include "agent/interfaces/status_monitor.h"
#include "agent/interfaces/updater.h"
#include "tests/agent/services/services_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace client_keeper_test {

using namespace services_test;

// "begin pid app kind", "cstart pid app kind", "end pid app" and "cend pid
// app" (the process ended, the run's end not reported), in order.
class ck_backend_t : public backend_t {
 public:
  void configure(config_t&) override {}
  void check_config(int, const std::string&) override {}
  bool save_config(int, const app_config_t&) override { return true; }
  bool report_infections(const std::vector<vexil::postd::ObjectInfoEx>&, const stat_source_t&) override { return true; }
  bool report_statistics(const stat_counters_t&, const stat_source_t&) override { return true; }
  bool client_started(int pid, const std::string& uuid, int app_id, const std::string& user, const std::string&,
                      bool send_begin, int kind) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (send_begin) events.push_back("begin " + std::to_string(pid) + " " + std::to_string(app_id));
    events.push_back("cstart " + std::to_string(pid) + " " + std::to_string(app_id) + " " + std::to_string(kind));
    uuids[pid] = uuid;
    users[pid] = user;
    return !send_begin || !refuse_begin;
  }
  // The queue refuses every BEGIN.
  bool refuse_begin = false;
  void client_stopped(int pid, const std::string&, int app_id, int, bool send_end) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back((send_end ? "end " : "cend ") + std::to_string(pid) + " " + std::to_string(app_id));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::map<int, std::string> uuids, users;
};

class ck_holder_t : public fake_data_holder_t {
 public:
  boost::shared_ptr<app_config_t> get_config(d_uint32_t app, const ci_string& comp) override {
    return boost::make_shared<app_config_t>(configs[key(app, comp)]);
  }
  void set_config(d_uint32_t app, const ci_string& comp, const app_config_t& c) override { configs[key(app, comp)] = c; }
  boost::shared_ptr<rights_t> rights() override { return boost::make_shared<rights_t>(current_rights); }
  static app_comp_id_t key(d_uint32_t app, const ci_string& comp) {
    app_comp_id_t k;
    k.app_id = app;
    k.component = comp;
    return k;
  }
  std::map<app_comp_id_t, app_config_t> configs;
  rights_t current_rights;
};

class ck_amc_t : public fake_amc_data_t {
 public:
  bool has_component(d_uint32_t id, const ci_string&) const override { return id != 999; }
};

class ck_monitor_t : public monitor_client_t {
 public:
  void configure(config_t&) override {}
  void report_started() override {}
  void report_error() override {}
  void reload_components(const std::set<int>& pids) override { reloads.push_back(pids); }
  std::vector<std::set<int>> reloads;
};

class ck_status_t : public status_monitor_t {
 public:
  void configure(config_t&) override {}
  void get_status(unsigned&, unsigned&) override {}
  int check_ready(bool) override { return READY; }
};

// A component's notification socket, with the codes it received so far.
class ck_listener_t {
 public:
  explicit ck_listener_t(const std::string& path) : path(path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a;
    std::memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 4);
  }
  ~ck_listener_t() {
    for (int p : peers) ::close(p);
    ::close(fd);
  }
  // Codes written to any accepted link up to now, as decimal words.
  std::string codes() {
    for (;;) {
      int p = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (p < 0) break;
      peers.push_back(p);
    }
    std::string out;
    for (int p : peers) {
      unsigned char b[4];
      while (::recv(p, b, 4, MSG_DONTWAIT) == 4)
        out += (out.empty() ? "" : " ") + std::to_string((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
    }
    return out;
  }
  std::string path;
  int fd = -1;
  std::vector<int> peers;
};

// A connection's descriptor for the keeper: one end of a socket pair, so
// the subscriber's credentials can be read from it.
struct ck_conn_t {
  ck_conn_t() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~ck_conn_t() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fd() const { return fds[0]; }
  int fds[2];
};

struct ck_rig_t {
  explicit ck_rig_t(bool enterprise = true) : agent(AGENT_MODE_DAEMON, enterprise) {
    // The runs hold the backend counted; it lives in the rig.
    intrusive_ptr_add_ref(&backend);
    agent.holder<data_holder_t>().set(&holder);
    agent.holder<amc_data_t>().set(&amc);
    agent.holder<backend_t>().set(&backend);
    agent.holder<monitor_client_t>().set(&monitor);
    agent.holder<status_monitor_t>().set(&status);
    agent.holder<connector_t>().set(&connector);
    keeper.reset(create_client_keeper(agent));
    keeper->init();
    backend.take();
  }
  fake_agent_t agent;
  ck_holder_t holder;
  ck_amc_t amc;
  ck_backend_t backend;
  ck_monitor_t monitor;
  ck_status_t status;
  fake_connector_t connector;
  boost::intrusive_ptr<client_keeper_t> keeper;
};

typedef std::vector<std::string> ck_events_t;

class ClientKeeper : public vx_test::temp_dir_test_t {
 protected:
  ClientKeeper() : temp_dir_test_t("vexil_ck_") {}
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard{&log};
};

TEST_F(ClientKeeper, RunsOfIdentifiedConnectionsAndMonitorReports) {
  ck_rig_t rig;
  client_keeper_t& k = *rig.keeper;
  for (int fd = 10; fd <= 19; ++fd) k.client_connected(fd);

  // ICAP main process before the monitor's report: unidentified until then,
  // and the report binds it without a second start.
  k.client_identified(10, 50, 100, "root", "icapd");
  EXPECT_EQ(ck_events_t(), rig.backend.take());
  k.app_started(50, 200, "root", "icapd -d");
  EXPECT_EQ(ck_events_t({"begin 200 50", "cstart 200 50 2"}), rig.backend.take());
  EXPECT_TRUE(log.has(LL_DEBUG2, "[Client keeper] Component  with pid 0 assumed as started by monitor"));
  stat_source_t s;
  k.stat_source(10, s);
  EXPECT_EQ(rig.backend.uuids[200], s.uuid);
  // A child after the report joins the monitor's run.
  k.client_identified(11, 50, 101, "root", "icapd");
  EXPECT_EQ(ck_events_t(), rig.backend.take());
  EXPECT_TRUE(log.has(LL_DEBUG2, "[Client keeper] seems that ICAPD child process connected"));

  // File monitor: one run per user, ended with its last connection.
  k.client_identified(12, 61, 300, "alice", "fm");
  k.client_identified(13, 61, 301, "alice", "fm");
  k.client_identified(14, 61, 302, "bob", "fm");
  EXPECT_EQ(ck_events_t({"begin 300 61", "cstart 300 61 2", "begin 302 61", "cstart 302 61 2"}), rig.backend.take());
  k.client_disconnected(12);
  EXPECT_EQ(ck_events_t(), rig.backend.take());
  k.client_disconnected(13);
  EXPECT_EQ(ck_events_t({"end 300 61"}), rig.backend.take());

  // Samba: one run per application id, whatever the user.
  k.client_identified(15, 110, 400, "alice", "smbd");
  k.client_identified(16, 110, 401, "bob", "smbd");
  EXPECT_EQ(ck_events_t({"begin 400 110", "cstart 400 110 2"}), rig.backend.take());

  // Two IAm on one connection: the first run ends at the second.
  k.client_identified(17, 5, 500, "root", "c");
  k.client_identified(17, 5, 501, "root", "c");
  EXPECT_EQ(ck_events_t({"begin 500 5", "cstart 500 5 0", "begin 501 5", "cstart 501 5 0", "end 500 5"}),
            rig.backend.take());
  // The scanner without a scanner manager is an "other scan".
  k.client_identified(18, 62, 600, "root", "scan");
  EXPECT_EQ(ck_events_t({"begin 600 62", "cstart 600 62 3"}), rig.backend.take());

  // StartApp twice: the first run ends unless a connection holds it.
  k.app_started(7, 700, "root", "a");
  k.app_started(7, 701, "root", "a");
  EXPECT_EQ(ck_events_t({"begin 700 7", "cstart 700 7 2", "begin 701 7", "cstart 701 7 2", "end 700 7"}),
            rig.backend.take());
  k.app_stopped(7, 0);
  EXPECT_EQ(ck_events_t({"end 701 7"}), rig.backend.take());
  k.app_stopped(9, 0);
  EXPECT_TRUE(log.has(LL_WARNING, "[Client keeper] Monitor reported application stop but no previous run was reported"));
  EXPECT_EQ(ck_events_t(), rig.backend.take());

  // Unknown descriptors change nothing.
  EXPECT_EQ("Invalid client ID requested", vx_test::error_of([&] { k.client_identified(99, 5, 1, "u", "c"); }));
  EXPECT_TRUE(log.has(LL_ERROR, "Internal error: invalid client ID"));
}

// An IAm is answered as taken only when the run's start was queued for the
// server; joining a run that already started needs no new report. The run
// is kept either way: its reports carry its identifier.
TEST_F(ClientKeeper, AnIdentificationWhoseStartWasNotTakenFails) {
  ck_rig_t rig;
  client_keeper_t& k = *rig.keeper;
  for (int fd = 1; fd <= 3; ++fd) k.client_connected(fd);
  EXPECT_TRUE(k.client_identified(1, 61, 300, "alice", "fm"));
  rig.backend.refuse_begin = true;
  EXPECT_TRUE(k.client_identified(2, 61, 301, "alice", "fm"));  // the same run
  EXPECT_FALSE(k.client_identified(3, 5, 500, "root", "c"));
  EXPECT_EQ(ck_events_t({"begin 300 61", "cstart 300 61 2", "begin 500 5", "cstart 500 5 0"}), rig.backend.take());
  stat_source_t s;
  k.stat_source(3, s);
  EXPECT_EQ(rig.backend.uuids[500], s.uuid);

  // The refused component says IAm again, then once more when the queue
  // takes it, and goes: only the run whose start was taken is reported
  // ended. A refused file-monitor run is not joined by its next IAm, whose
  // start is asked for anew.
  EXPECT_FALSE(k.client_identified(3, 5, 500, "root", "c"));
  k.client_connected(4);
  EXPECT_FALSE(k.client_identified(4, 61, 400, "bob", "fm"));
  rig.backend.refuse_begin = false;
  EXPECT_TRUE(k.client_identified(4, 61, 400, "bob", "fm"));
  EXPECT_TRUE(k.client_identified(3, 5, 500, "root", "c"));
  k.client_disconnected(3);
  k.client_disconnected(4);
  EXPECT_EQ(ck_events_t({"begin 500 5", "cstart 500 5 0", "cend 500 5", "begin 400 61", "cstart 400 61 2",
                         "begin 400 61", "cstart 400 61 2", "cend 400 61", "begin 500 5", "cstart 500 5 0",
                         "cend 500 5", "end 500 5", "end 400 61"}),
            rig.backend.take());
}

TEST_F(ClientKeeper, StatisticsSourceOfAConnection) {
  ck_rig_t rig;
  client_keeper_t& k = *rig.keeper;
  k.client_connected(3);
  k.client_connected(4);
  k.client_connected(5);
  k.client_identified(3, 20, 77, "carol", "x");
  k.get_config(4, 30, "a", false, 0);
  k.get_config(4, 12, "b", false, 0);
  struct {
    int fd;
    int app;
    std::string uuid, user;
  } const cases[] = {{3, 20, rig.backend.uuids[77], "carol"}, {4, 12, "0", "Unknown"}, {5, 0, "0", "Unknown"}};
  for (const auto& c : cases) {
    stat_source_t s;
    k.stat_source(c.fd, s);
    EXPECT_EQ(c.app, s.app_id) << c.fd;
    EXPECT_EQ(c.uuid, s.uuid) << c.fd;
    EXPECT_EQ(c.user, s.user) << c.fd;
  }
  EXPECT_TRUE(log.has(LL_WARNING, "No information about statistics source."));
}

TEST_F(ClientKeeper, KsReconnectionRepeatsEachRunOnceAndStopEndsThemAll) {
  ck_rig_t rig;
  client_keeper_t& k = *rig.keeper;
  for (int fd = 1; fd <= 3; ++fd) k.client_connected(fd);
  k.app_started(50, 10, "root", "icapd");
  for (int fd = 1; fd <= 3; ++fd) k.client_identified(fd, 50, 11, "root", "icapd");
  k.app_started(8, 20, "root", "other");
  rig.backend.take();
  rig.connector.on_connected();
  ck_events_t again = rig.backend.take();
  std::sort(again.begin(), again.end());
  EXPECT_EQ(ck_events_t({"cstart 10 50 2", "cstart 20 8 2"}), again);
  k.stop();
  ck_events_t ended = rig.backend.take();
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ck_events_t({"end 10 50", "end 20 8"}), ended);

  // Standalone: stop leaves the runs alone.
  ck_rig_t sa(false);
  sa.keeper->app_started(8, 20, "root", "other");
  sa.backend.take();
  sa.keeper->stop();
  EXPECT_EQ(ck_events_t(), sa.backend.take());
}

TEST_F(ClientKeeper, ConfigurationsDiffsAndTheIcapForm) {
  ck_rig_t rig;
  client_keeper_t& k = *rig.keeper;
  k.client_connected(4);
  app_config_t c;
  c["A"] = "1";
  c["B"] = "2";
  rig.holder.configs[ck_holder_t::key(5, "comp")] = c;
  EXPECT_EQ(c, *k.get_config(4, 5, "comp", true, 0));
  EXPECT_TRUE(k.get_config(4, 5, "COMP", true, 0)->empty());
  rig.holder.configs[ck_holder_t::key(5, "comp")].erase("A");
  app_config_t d = *k.get_config(4, 5, "comp", true, 0);
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ("", d["a"]);

  app_config_t icap;
  icap["Icapd/LogLevel"] = "debug";
  icap["Port"] = "80";
  icap["SysLog/Facility"] = "local0";
  icap["_ignored"] = "x";
  icap["_defs"] = "D";
  rig.holder.configs[ck_holder_t::key(50, "vexil-icapd")] = icap;
  app_config_t got = *k.get_config(4, 50, "Vexil-Icapd", false, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("[Icapd]\nLogLevel = debug\nSysLog/Facility = local0\nPort = 80\nD\n", got["_I"]);

  EXPECT_EQ("Unknown application 999 or component \"x\"", vx_test::error_of([&] { k.get_config(4, 999, "x", false, 0); }));
  EXPECT_EQ("Unknown application 999 or component \"x\"",
            vx_test::error_of([&] { k.set_config(4, 999, "x", app_config_t()); }));
}

TEST_F(ClientKeeper, ConfigChangesNotifyOnlyOutdatedConnections) {
  ck_rig_t rig;
  client_keeper_t& k = *rig.keeper;
  ck_conn_t storer, fetcher;
  ck_listener_t ls(path("s.sock")), lf(path("f.sock"));
  k.client_connected(storer.fd());
  k.client_connected(fetcher.fd());
  k.subscribe(storer.fd(), ls.path);
  k.subscribe(fetcher.fd(), lf.path);
  k.get_config(fetcher.fd(), 5, "comp", false, 812);
  k.get_config(fetcher.fd(), 5, "other", false, 0);
  app_config_t stored;
  stored["K"] = "v";
  k.set_config(storer.fd(), 5, "comp", stored);
  rig.holder.configs[ck_holder_t::key(5, "other")]["X"] = "y";
  rig.holder.on_configs_changed({ck_holder_t::key(5, "comp"), ck_holder_t::key(5, "other")});
  EXPECT_EQ("", ls.codes());
  EXPECT_EQ("1", lf.codes());  // two outdated components, one word
  EXPECT_EQ(std::vector<std::set<int>>({{812}}), rig.monitor.reloads);

  // A connection up to date gets nothing.
  k.get_config(fetcher.fd(), 5, "comp", false, 812);
  k.get_config(fetcher.fd(), 5, "other", false, 0);
  rig.holder.on_configs_changed({ck_holder_t::key(5, "comp")});
  EXPECT_EQ("", lf.codes());
}

TEST_F(ClientKeeper, RightsStatusUpdatesAndSubscriptions) {
  ck_rig_t rig;
  client_keeper_t& k = *rig.keeper;
  ck_conn_t conn;
  ck_listener_t l(path("r.sock"));
  k.client_connected(conn.fd());
  k.subscribe(conn.fd(), l.path);
  k.subscribe(conn.fd(), l.path);
  EXPECT_TRUE(log.has(LL_DEBUG2, "[Client keeper] Requested subscription on the sameaddress: \"" + l.path + "\", ignoring"));

  rig.holder.current_rights.insert(3, 1);
  rig.holder.current_rights.insert(9, 1);
  rights_t out;
  k.get_rights(conn.fd(), {3, 9, 4}, out);
  EXPECT_EQ(2u, out.size());
  rig.holder.current_rights.insert(9, 2);
  rig.holder.on_rights_changed();
  EXPECT_EQ("2", l.codes());
  rig.holder.current_rights.erase(3);
  rig.holder.current_rights.insert(9, 1);
  rig.holder.on_rights_changed();
  EXPECT_EQ("", l.codes());

  rig.status.on_status_changed();
  EXPECT_EQ("3", l.codes());

  // A subscription whose peer went is dropped by the next notification, and
  // the same path can be subscribed again.
  for (int p : l.peers) ::close(p);
  l.peers.clear();
  rig.status.on_status_changed();
  log.clear();
  rig.status.on_status_changed();
  EXPECT_TRUE(log.has(LL_DEBUG2, "[Client keeper] Have 0 subscriptions to notify"));
  k.subscribe(conn.fd(), l.path);
  rig.status.on_status_changed();
  EXPECT_EQ("3", l.codes());

  std::string e = vx_test::error_of([&] { k.subscribe(conn.fd(), path("none.sock")); });
  EXPECT_EQ(0u, e.find("failed to connect socket: ")) << e;
  rig.status.on_status_changed();
  EXPECT_EQ("3", l.codes());  // the old link stays
}

}  // namespace client_keeper_test
