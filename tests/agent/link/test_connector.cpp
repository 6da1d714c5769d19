// The KS connector against the KS server double: what every connection
// result makes of the status, the signals it posts and the next delay; the
// attempt limit and the wait for the server's approval; what configure reads
// and what it does with the cache; credentials granted by the server; a
// deactivated connector.
#include "agent/interfaces/connector.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <regex>
#include <thread>
#include <vector>

#include "agent/core/app_config_serialization.h"
#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/core/log_mgr.h"
#include "agent/core/utils.h"
#include "agent/link/cache_archive.h"
#include "kern/gost.h"
#include "kern/quoting.h"
#include "kern/rights_serialization.h"
#include "net2/proto/client.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"
#include "tests/support/test_locale.h"
#include "tests/agent/core/core_fakes.h"

namespace connector_test {

namespace a2s = net2::proto::a2s;
typedef boost::property_tree::ptree ptree;

typedef core_test::io_agent_t ct_agent_t;

// The connector's link signals, in the order their listeners ran.
class ct_signals_t {
 public:
  void attach(connector_t& c) {
    c.on_status_changed.connect([this](connector_t::status_code s) { add("status " + std::to_string(s)); });
    c.on_account_invalidated.connect([this] { add("invalidated"); });
    c.on_connection_failed.connect([this] { add("failed"); });
    c.on_connected.connect([this] { add("connected"); });
  }
  void add(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    seen_.push_back(s);
    cv_.notify_all();
  }
  // Waits until the last signal is `last`.
  bool wait_last(const std::string& last, int ms = 30000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return !seen_.empty() && seen_.back() == last; });
  }
  std::string text() {
    std::lock_guard<std::mutex> l(m_);
    std::string out;
    for (const std::string& s : seen_) out += (out.empty() ? "" : ", ") + s;
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    seen_.clear();
  }
  void drop_last() {
    std::lock_guard<std::mutex> l(m_);
    if (!seen_.empty()) seen_.pop_back();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

typedef net2_test::message_logger_t ct_logger_t;

// One connector with its own double, cache and event loop.
class ct_env_t {
 public:
  explicit ct_env_t(const connector_delays_t& delays, int mode = AGENT_MODE_DAEMON, bool start_double = true)
      : delays(delays), agent(runner.io, mode) {
    if (start_double) started = ks.start(dir.path());
    ::mkdir((dir / "cache").c_str(), 0700);
    cache.reset(cache_t::create(agent, dir / "cache", false));
    config_t empty;
    cache->configure(empty);
    agent.holder<cache_t>().set(cache.get());
    conn.reset(connector_t::create(agent, delays));
    agent.holder<connector_t>().set(conn.get());
    sig.attach(*conn);
  }
  ~ct_env_t() {
    conn->deactivate();
    conn->stop();
    ks.stop();
    runner.stop();
  }

  void settings(config_t& config, int port) {
    config.set("EnterpriseMode/PublicKeyFile", "test", ks.key_file);
    config.set("EnterpriseMode/ServerHost", "test", "127.0.0.1");
    config.set("EnterpriseMode/ServerPort", "test", std::to_string(port));
  }
  void configure(int port = -1) {
    config_t config;
    settings(config, port < 0 ? ks.port : port);
    conn->configure(config);
  }
  void store_pair(const std::string& id, const std::string& pw) {
    std::ostringstream out;
    {
      boost::archive::text_oarchive a(out);
      a << std::make_pair(id, pw);
    }
    cache->store("pwd", out.str());
  }
  void store_expiration(d_uint64_t ticks) {
    std::ostringstream out;
    {
      boost::archive::text_oarchive a(out);
      a << ticks;
    }
    cache->store("expiration", out.str());
  }
  // An account the cache already knows with this server: no invalidation.
  void known_account() {
    store_pair("A1", "pw one");
    store_expiration(0);
    cache_store_string(*cache, "servers", file_md5_hex(ks.key_file));
  }
  std::pair<std::string, std::string> stored_pwd() {
    std::string text;
    cache->load("pwd", text);
    std::istringstream in(text);
    boost::archive::text_iarchive a(in);
    std::pair<std::string, std::string> p;
    a >> p;
    return p;
  }
  ptree step(const std::string& json) { return ks.step(json); }
  boost::shared_ptr<a2s::client> client() { return boost::dynamic_pointer_cast<a2s::client>(conn->client()); }
  bool wait_status(unsigned s, int ms = 30000) {
    return vx_test::eventually([&] { return conn->status() == s; }, std::chrono::milliseconds(ms),
                               std::chrono::milliseconds(10));
  }
  // Waits until every handler posted so far has run.
  bool drain() {
    runner.io.post([this] { sig.add("end"); });
    const bool ok = sig.wait_last("end");
    sig.drop_last();
    return ok;
  }

  connector_delays_t delays;
  vx_test::temp_dir_t dir{"vexil_connector_"};
  vx_test::ks_double_t ks;
  bool started = false;
  // One worker: posted handlers run in the order they were posted.
  net2_test::io_runner_t runner{1};
  ct_agent_t agent;
  boost::intrusive_ptr<cache_t> cache;
  boost::intrusive_ptr<connector_t> conn;
  ct_signals_t sig;
};

int ct_closed_port() {
  int port = 0;
  const int fd = net2_test::bound_socket(SOCK_STREAM, &port);
  ::close(fd);
  return port;
}

class connector_test_t : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time is a millisecond per "second", but an attempt may take long: the
    // double signs in Python.
    delays.second = std::chrono::milliseconds(1);
    delays.attempt_limit = 60000;
  }
  void TearDown() override {
    if (HasFailure() && env) std::cerr << "--- double's log\n" << env->ks.log() << "--- agent's log\n" << logger.text();
    env.reset();
  }
  ct_env_t& make(int mode = AGENT_MODE_DAEMON) {
    env.reset();
    env.reset(new ct_env_t(delays, mode));
    EXPECT_TRUE(env->started) << env->ks.log();
    return *env;
  }
  // The delay of the last "Will reconnect" line, -1 without one.
  int last_delay() {
    const std::string t = logger.text();
    const std::string mark = "[Connector] Will reconnect in ";
    const std::size_t p = t.rfind(mark);
    if (p == std::string::npos) return -1;
    return std::stoi(t.substr(p + mark.size()));
  }
  // The signals of a login to a server listed after others that were
  // passed over (`passed_limits` of them at the attempt's limit): those
  // show no failure. The last server may still run out its own limit on a
  // loaded machine, as any single server may.
  std::string login_signals(std::size_t passed_limits) {
    return logger.count("[Connector] Connection attempt timed out") > passed_limits
               ? "failed, status 4, status 2, connected"
               : "status 2, connected";
  }

  ct_logger_t logger;
  net2_test::log_scope_t log_scope{&logger};
  connector_delays_t delays;
  std::unique_ptr<ct_env_t> env;
};

// One connection result as the double produces it.
struct result_row_t {
  const char* name;
  bool credentials;
  // Steps of the double after configure; "refused": no listener at all.
  std::vector<std::string> steps;
  unsigned status;
  const char* signals;  // after configure
  int delay;            // of the next attempt; -1: none
};

TEST_F(connector_test_t, every_connection_result_sets_its_status_signals_and_delay) {
  const std::vector<result_row_t> rows = {
      {"connected", true, {R"({"do": "handshake", "accounts": {"A1": "pw one"}})"}, 2, "status 2, connected", -1},
      {"refused", true, {"refused"}, 4, "failed, status 4", 30},
      {"violation before ready",
       true,
       {R"({"do": "handshake", "until": "signature"})", R"({"do": "send", "text": "VIOLATION not%Snow"})"},
       4,
       "failed, status 4",
       30},
      {"bad signature", true, {R"({"do": "handshake", "signature": "bad"})"}, 10, "status 10", 3600},
      {"registration refused",
       false,
       {R"({"do": "handshake", "gotit": ["goaway"]})"},
       9,
       "status 3, invalidated, invalidated, status 9",
       3600},
      {"expired",
       true,
       {R"({"do": "handshake", "accounts": {"A1": "pw one"}, "authorize": ["goaway Expired"]})"},
       12,
       "invalidated, status 12",
       3600},
      {"blocked",
       true,
       {R"({"do": "handshake", "accounts": {"A1": "pw one"}, "authorize": ["goaway Blocked from 10.0.0.1"]})"},
       13,
       "invalidated, status 13",
       3600},
      {"already logged in",
       true,
       {R"({"do": "handshake", "accounts": {"A1": "pw one"}, "authorize": ["goaway Already logged in"]})"},
       7,
       "status 7",
       30},
      {"authorization failed",
       true,
       {R"({"do": "handshake", "accounts": {"A1": "pw one"}, "authorize": ["goaway Authorization failed"]})"},
       6,
       "invalidated, status 6",
       3600},
  };
  for (const result_row_t& row : rows) {
    SCOPED_TRACE(row.name);
    ct_env_t& e = make();
    if (row.credentials) e.known_account();
    const bool refused = row.steps[0] == "refused";
    e.configure(refused ? ct_closed_port() : e.ks.port);
    // Newbie mode's invalidation at configure. A known account raises none,
    // and a refused attempt may already have been announced by now.
    if (!row.credentials) e.sig.clear();
    // Unanswered requests keep the connection up for the row.
    e.step(R"({"do": "replies", "table": {"GETRIGHTS": []}})");
    if (!refused)
      for (const std::string& s : row.steps) e.step(s);
    const std::string all = row.signals;
    const std::size_t comma = all.rfind(", ");
    ASSERT_TRUE(e.sig.wait_last(comma == std::string::npos ? all : all.substr(comma + 2))) << e.sig.text();
    if (row.delay >= 0) {
      ASSERT_TRUE(logger.wait_for("[Connector] Will reconnect in " + std::to_string(row.delay) + " seconds."));
    }
    ASSERT_TRUE(e.drain());
    EXPECT_EQ(row.signals, e.sig.text());
    EXPECT_EQ(row.status, e.conn->status());
    EXPECT_EQ(row.delay, last_delay());
    env.reset();
    logger.clear();
  }
}

TEST_F(connector_test_t, an_unknown_result_is_a_failure_and_the_first_failure_is_announced_once) {
  delays.after_failure = 100;
  ct_env_t& e = make();
  e.known_account();
  // Before any attempt: the client reports a code it does not know.
  e.client()->on_connection_result(static_cast<a2s::connection_errors>(12), "strange");
  ASSERT_TRUE(e.sig.wait_last("status 4")) << e.sig.text();
  EXPECT_EQ("failed, status 4", e.sig.text());
  EXPECT_TRUE(logger.wait_for("[Connector] Unknown connection status"));
  EXPECT_EQ(100, last_delay());
  EXPECT_EQ(4u, e.conn->status());

  // Connected, lost, failed again: the loss is announced, the failure no more.
  e.sig.clear();
  e.configure();
  e.step(R"({"do": "replies", "table": {"GETRIGHTS": []}})");
  e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
  e.step(R"({"do": "close", "how": "fin"})");
  ASSERT_TRUE(e.sig.wait_last("status 1")) << e.sig.text();
  EXPECT_EQ(1, last_delay());
  e.step(R"({"do": "handshake", "until": "signature"})");
  e.step(R"({"do": "send", "text": "VIOLATION again"})");
  ASSERT_TRUE(e.sig.wait_last("status 4")) << e.sig.text();
  EXPECT_EQ("status 2, connected, status 1, status 4", e.sig.text());
}

TEST_F(connector_test_t, the_attempt_limit_fails_the_status_and_the_late_result_schedules_the_retry) {
  delays.attempt_limit = 300;
  ct_env_t& e = make();
  e.known_account();
  e.configure();
  // The double accepts and stays silent.
  e.step(R"({"do": "accept"})");
  ASSERT_TRUE(e.sig.wait_last("status 4")) << e.sig.text();
  EXPECT_EQ("failed, status 4", e.sig.text());
  EXPECT_TRUE(logger.wait_for("[Connector] Connection attempt timed out"));
  EXPECT_EQ(-1, last_delay());
  e.step(R"({"do": "close", "how": "fin"})");
  ASSERT_TRUE(logger.wait_for("[Connector] Will reconnect in 30 seconds."));
  ASSERT_TRUE(e.drain());
  EXPECT_EQ("failed, status 4", e.sig.text());
}

// A listed server that never answers the connect is given up at the
// attempt limit: the next one listed is tried at once, within the same
// attempt; with none left the attempt ends as a refused connect does.
TEST_F(connector_test_t, an_unanswering_server_is_given_up_at_the_attempt_limit) {
  delays.second = std::chrono::milliseconds(10);
  delays.attempt_limit = 30;  // 0.3 s
  net2_test::unanswered_port_t dead;
  ASSERT_TRUE(dead.filled);
  const std::string dead_spec = "tcp/127.0.0.1:" + std::to_string(dead.port());
  {
    ct_env_t& e = make();
    e.known_account();
    config_t config;
    e.settings(config, e.ks.port);
    config.set("EnterpriseMode/ServerHost", "test", dead_spec + " tcp/127.0.0.1");
    const auto start = std::chrono::steady_clock::now();
    e.conn->configure(config);
    const ptree r = e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
    ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
    std::cout << "logged in to the second server after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms (attempt limit 300 ms)\n";
    EXPECT_EQ(login_signals(1), e.sig.text()) << "no failure while the next server is tried";
    EXPECT_EQ(1u, logger.count("[Connector] Connecting...")) << "one attempt";
    EXPECT_EQ(1u, logger.count("[Layer/Discovery] Give up connecting to <" + dead_spec + ">"));
    EXPECT_EQ(-1, last_delay());
  }
  env.reset();
  logger.clear();
  // The next attempt well after the test.
  delays.after_failure = 3000;
  {
    ct_env_t& e = make();
    e.known_account();
    config_t config;
    e.settings(config, dead.port());
    e.conn->configure(config);
    ASSERT_TRUE(logger.wait_for("[Connector] Will reconnect in 3000 seconds."));
    ASSERT_TRUE(e.drain());
    EXPECT_EQ("failed, status 4", e.sig.text());
    EXPECT_EQ(4u, e.conn->status());
    EXPECT_EQ(1u, logger.count("[Connector] Connection attempt timed out"));
  }
}

// A server listed before the double that takes the connection and then
// fails the handshake its own way: it stays silent, trickles a first line
// that never ends (a byte every 20 ms, so no idle limit ends it), or closes
// at once. Connections are served one at a time, as the agent makes them.
class ct_first_server_t {
 public:
  enum mode_t { silent, trickling, closing };
  explicit ct_first_server_t(mode_t mode) : mode_(mode), thread_([this] { run(); }) {}
  ~ct_first_server_t() {
    stop_ = true;
    thread_.join();
  }
  std::string spec() const { return "tcp/127.0.0.1:" + std::to_string(listener_.port); }
  // Connections accepted, and those of them the agent closed.
  int accepted() const { return accepted_; }
  int dropped() const { return dropped_; }

 private:
  void run() {
    while (!stop_) {
      const int fd = listener_.accept(20);
      if (fd < 0) continue;
      ++accepted_;
      if (mode_ != closing) serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    const std::string line = "0 PROTOCOL 2 18 AGENT,COMP,CRYPT";
    for (std::size_t sent = 0; !stop_;) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        char buffer[512];
        if (::read(fd, buffer, sizeof buffer) <= 0) {
          ++dropped_;
          return;
        }
      }
      if (mode_ == trickling && ::send(fd, &line[sent++ % line.size()], 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  const mode_t mode_;
  net2_test::listener_t listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// Two servers listed, the first fails the handshake: the agent is logged in
// to the second within the same round, with no delay, and once that session
// ends it tries the first again first.
TEST_F(connector_test_t, a_server_that_fails_the_handshake_is_passed_over_for_the_next) {
  delays.second = std::chrono::milliseconds(10);
  delays.attempt_limit = 30;  // 0.3 s
  delays.after_loss = 5;
  struct row_t {
    const char* name;
    ct_first_server_t::mode_t mode;
    bool dropped_at_limit;
  };
  const std::vector<row_t> rows = {
      {"silent after accept", ct_first_server_t::silent, true},
      {"trickling its first line", ct_first_server_t::trickling, true},
      {"closing at once", ct_first_server_t::closing, false},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    ct_first_server_t first(row.mode);
    ct_env_t& e = make();
    e.known_account();
    config_t config;
    e.settings(config, e.ks.port);
    config.set("EnterpriseMode/ServerHost", "test", first.spec() + " tcp/127.0.0.1");
    e.conn->configure(config);
    ptree r = e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
    ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
    // The attempt had no outcome before the second server's: a first start
    // reports no error to the monitor meanwhile.
    EXPECT_EQ(login_signals(row.dropped_at_limit ? 1 : 0), e.sig.text());
    EXPECT_EQ(1, first.accepted());
    if (row.dropped_at_limit) {
      EXPECT_TRUE(vx_test::eventually([&] { return first.dropped() == 1; }, std::chrono::seconds(10)));
      EXPECT_EQ(1u, logger.count("[Connector] No login from <" + first.spec() + "> within the attempt's limit"));
    }
    EXPECT_EQ(1u, logger.count("[Connector] Server <" + first.spec() + "> passed over"));
    EXPECT_EQ(2u, logger.count("[Connector] Connecting..."));
    EXPECT_EQ(-1, last_delay()) << "the second server is tried at once";

    // The session ends: the next round begins with the first server again.
    // Had it begun with the second, the double (given no step) would have
    // held that attempt to its limit and ended the round with a delay.
    e.step(R"({"do": "close", "how": "fin"})");
    ASSERT_TRUE(vx_test::eventually([&] { return first.accepted() == 2; }, std::chrono::seconds(10)));
    r = e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
    ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
    EXPECT_EQ(2u, logger.count("[Connector] Server <" + first.spec() + "> passed over"));
    EXPECT_EQ(5, last_delay()) << "only the loss's delay";
    env.reset();
    logger.clear();
  }
}

// The server whose signature does not check out is passed over as well.
TEST_F(connector_test_t, a_server_with_an_invalid_signature_is_passed_over) {
  delays.second = std::chrono::milliseconds(10);
  ct_env_t& e = make();
  e.known_account();
  vx_test::temp_dir_t other_dir{"vexil_connector_other_"};
  vx_test::ks_double_t other;
  ASSERT_TRUE(other.start(other_dir.path())) << other.log();
  config_t config;
  e.settings(config, e.ks.port);
  config.set("EnterpriseMode/ServerHost", "test", "tcp/127.0.0.1:" + std::to_string(other.port) + " tcp/127.0.0.1");
  e.conn->configure(config);
  // The other double signs with its own key, which is not the agent's.
  other.post(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  const ptree r = e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "") << other.log();
  ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
  EXPECT_EQ(login_signals(0), e.sig.text());
  EXPECT_EQ(-1, last_delay());
  other.reply();
}

// Once the last server listed has failed its handshake too, the round ends
// with the failure's delay and the next begins with the first listed; a
// server's verdict on the account is no failed handshake and keeps its
// delay, the next server untried.
TEST_F(connector_test_t, the_round_ends_at_the_last_server_and_a_verdict_on_the_account_keeps_its_delay) {
  delays.second = std::chrono::milliseconds(10);
  delays.attempt_limit = 30;  // 0.3 s
  delays.after_failure = 20;
  {
    ct_first_server_t first(ct_first_server_t::silent);
    ct_first_server_t last(ct_first_server_t::closing);
    ct_env_t& e = make();
    e.known_account();
    config_t config;
    e.settings(config, e.ks.port);
    config.set("EnterpriseMode/ServerHost", "test", first.spec() + " " + last.spec());
    e.conn->configure(config);
    ASSERT_TRUE(logger.wait_for("[Connector] Will reconnect in 20 seconds."));
    EXPECT_LE(1u, logger.count("[Connector] Server <" + first.spec() + "> passed over"));
    EXPECT_EQ(0u, logger.count("[Connector] Server <" + last.spec() + "> passed over"));
    // The next round begins with the first one again.
    ASSERT_TRUE(vx_test::eventually([&] { return first.accepted() == 2; }, std::chrono::seconds(10)));
  }
  env.reset();
  logger.clear();
  // The next attempt well after the test; no attempt limit to run out
  // while the double answers on a loaded machine.
  delays.after_failure = 3000;
  delays.attempt_limit = 60000;
  {
    ct_first_server_t second(ct_first_server_t::silent);
    ct_env_t& e = make();
    e.known_account();
    config_t config;
    e.settings(config, e.ks.port);
    config.set("EnterpriseMode/ServerHost", "test", "tcp/127.0.0.1:" + std::to_string(e.ks.port) + " " +
                                                        second.spec());
    e.conn->configure(config);
    e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}, "authorize": ["goaway Already logged in"]})");
    ASSERT_TRUE(logger.wait_for("[Connector] Will reconnect in 3000 seconds."));
    ASSERT_TRUE(e.drain());
    EXPECT_EQ("status 7", e.sig.text());
    EXPECT_EQ(0, second.accepted());
  }
}

TEST_F(connector_test_t, waiting_for_approval_has_no_time_limit) {
  delays.second = std::chrono::milliseconds(20);
  // Long enough for the double to reach its GOTIT on a loaded machine.
  delays.attempt_limit = 250;  // 5 s
  ct_env_t& e = make();
  e.configure();
  ASSERT_TRUE(e.drain());
  EXPECT_EQ("invalidated", e.sig.text()) << "no credentials: newbie mode";
  e.sig.clear();
  const ptree r = e.step(R"({"do": "handshake", "gotit": ["wait"]})");
  ASSERT_EQ("gotit", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
  ASSERT_TRUE(e.sig.wait_last("invalidated")) << e.sig.text();
  EXPECT_EQ("status 3, invalidated", e.sig.text());
  // Well past the attempt limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  EXPECT_EQ(3u, e.conn->status());
  EXPECT_EQ(0u, logger.count("timed out"));
  EXPECT_EQ("status 3, invalidated", e.sig.text());
}

TEST_F(connector_test_t, granted_credentials_are_kept_and_used_for_the_next_login) {
  ct_env_t& e = make();
  {
    e.configure();
    std::string newbie;
    cache_load_archived(*e.cache, "newbie-id", newbie);
    EXPECT_EQ(36u, newbie.size());
    e.sig.clear();
    e.step(R"({"do": "replies", "table": {"GETRIGHTS": []}})");
    const ptree r =
        e.step(R"({"do": "handshake", "gotit": ["OK"], "register": {"id": "N7", "password": "granted pw"}})");
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
    ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
    EXPECT_EQ("status 3, invalidated, status 2, connected", e.sig.text());
    EXPECT_EQ(std::make_pair(std::string("N7"), std::string("granted pw")), e.stored_pwd());
    EXPECT_TRUE(logger.wait_for("[Connector] Got new credentials from KS server, id: N7"));
    // The next connection logs in with them (the double checks the HMAC).
    e.step(R"({"do": "close", "how": "fin"})");
    const ptree again = e.step(R"({"do": "handshake", "accounts": {"N7": "granted pw"}})");
    EXPECT_EQ("ready", again.get<std::string>("phase", "")) << again.get<std::string>("error", "");
    EXPECT_EQ(0u, logger.count("granted pw"));
    EXPECT_EQ(0u, logger.count("granted%Spw"));
  }
}

// A server that no longer knows the account gets the registration
// identifier the agent keeps, not the old account id.
TEST_F(connector_test_t, a_forgotten_account_registers_again_with_the_kept_identifier) {
  ct_env_t& e = make();
  e.known_account();
  e.configure();
  std::string newbie;
  cache_load_archived(*e.cache, "newbie-id", newbie);
  ASSERT_EQ(36u, newbie.size());
  e.step(R"({"do": "replies", "table": {"GETRIGHTS": []}})");
  std::ostringstream step;
  step << R"({"do": "handshake", "accounts": {"A1": "pw one"}, "authorize": ["newbie", "OK"], "gotit": ["OK"],)"
       << R"( "register": {"id": "N8", "password": "new pw"}, "newbie_id": ")" << newbie << R"("})";
  const ptree r = e.step(step.str());
  ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
  ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
  EXPECT_EQ(std::make_pair(std::string("N8"), std::string("new pw")), e.stored_pwd());
}

TEST_F(connector_test_t, a_body_size_that_is_no_number_ends_the_connection_and_the_link_comes_back) {
  ct_env_t& e = make();
  e.known_account();
  e.configure();
  e.step(R"({"do": "replies", "table": {"GETRIGHTS": []}})");
  e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
  e.step(R"({"do": "send", "text": "SCHEDULE T12x abc"})");
  ASSERT_TRUE(e.sig.wait_last("status 1")) << e.sig.text();
  // A violation like any other: told to the server and logged once, and
  // nothing reaches the loop's error handling.
  const ptree closed = e.step(R"({"do": "wait_closed"})");
  EXPECT_EQ("true", closed.get<std::string>("ok", "true")) << closed.get<std::string>("error", "");
  bool told = false;
  for (const ptree& l : e.ks.lines) told = told || l.get<std::string>("text", "").find("VIOLATION") != std::string::npos;
  EXPECT_TRUE(told);
  EXPECT_EQ(1u, logger.count("Will disconnect due to violation invalid command body size"));
  EXPECT_EQ(0, e.runner.handler_errors.load());
  const ptree again = e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  EXPECT_EQ("ready", again.get<std::string>("phase", "")) << again.get<std::string>("error", "");
  ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
  EXPECT_EQ("status 2, connected, status 1, status 2, connected", e.sig.text());
}

TEST_F(connector_test_t, after_deactivate_results_change_nothing_and_a_loss_is_silent) {
  ct_env_t& e = make();
  e.known_account();
  e.configure();
  e.step(R"({"do": "replies", "table": {"GETRIGHTS": []}})");
  e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
  e.conn->deactivate();
  e.sig.clear();
  e.step(R"({"do": "close", "how": "fin"})");
  ASSERT_TRUE(e.wait_status(1));
  e.client()->on_connection_result(a2s::connection_errors::authorization_failed, "late");
  ASSERT_TRUE(e.drain());
  EXPECT_EQ("", e.sig.text());
  EXPECT_EQ(1u, e.conn->status());
  EXPECT_EQ(-1, last_delay());
}

// What configure does with the cache entries: when the account is dropped,
// the status an expired account gives, and that the attempt is made anyway.
// The comma-separated items of a signal record, in sorted order.
std::vector<std::string> ct_sorted_items(const std::string& text) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  while (!text.empty()) {
    const std::string::size_type comma = text.find(", ", start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  std::sort(items.begin(), items.end());
  return items;
}

TEST_F(connector_test_t, configure_invalidates_the_account_only_when_something_changed) {
  struct row_t {
    const char* name;
    bool same_server, has_pwd;
    int expiration;  // -1 none, 0 stored 0, 1 an hour ahead, 2 passed
    const char* signals;
    unsigned status;
  };
  const std::vector<row_t> rows = {
      {"unchanged", true, true, 1, "", 0},
      {"unchanged, no expiry", true, true, 0, "", 0},
      {"other key file", false, true, 0, "invalidated", 0},
      {"no expiration entry", true, true, -1, "invalidated", 0},
      {"no credentials", true, false, 0, "invalidated", 0},
      {"expired", true, true, 2, "invalidated, status 12", 12},
  };
  delays.after_failure = 1000000;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    env.reset(new ct_env_t(delays, AGENT_MODE_DAEMON, false));
    ct_env_t& e = *env;
    e.ks.key_file = e.dir / "ks_public.key";
    {
      // Any valid key file: the double's own.
      vx_test::ks_double_t other;
      vx_test::temp_dir_t d{"vexil_connector_key_"};
      ASSERT_TRUE(other.start(d.path()));
      std::ifstream in(other.key_file);
      std::ofstream(e.ks.key_file) << in.rdbuf();
    }
    cache_store_string(*e.cache, "servers", row.same_server ? file_md5_hex(e.ks.key_file) : std::string(32, '0'));
    if (row.has_pwd) e.store_pair("A1", "pw one");
    const d_int64_t hour = 3600LL * 100000000LL;
    if (row.expiration == 0) e.store_expiration(0);
    if (row.expiration == 1) e.store_expiration(timestamp_t().ticks() + hour);
    if (row.expiration == 2) e.store_expiration(timestamp_t().ticks() - hour);
    // A listener that never answers: the attempt starts and stays open.
    int port = 0;
    const int silent = net2_test::bound_socket(SOCK_STREAM, &port);
    ASSERT_EQ(0, ::listen(silent, 4));
    e.configure(port);
    ASSERT_TRUE(logger.wait_for("[Connector] Connecting...")) << "the attempt is made in every row";
    ASSERT_TRUE(e.drain());
    // The invalidation and the expiry are posted by configure and by the
    // expiration timer: their order across the worker threads is not fixed.
    EXPECT_EQ(ct_sorted_items(row.signals), ct_sorted_items(e.sig.text()));
    EXPECT_EQ(row.status, e.conn->status());
    std::string digest;
    cache_load_archived(*e.cache, "servers", digest);
    EXPECT_EQ(file_md5_hex(e.ks.key_file), digest);
    env.reset();
    ::close(silent);
    logger.clear();
  }
}

TEST_F(connector_test_t, configure_reads_the_port_and_requires_a_loadable_key) {
  ct_env_t& e = make(AGENT_MODE_CHECK);
  e.known_account();
  // A bad number names the file and the parameter and keeps the default: a
  // sign never wraps into a large value (a send bound of 4 GiB is none).
  const std::string port_default = ". Default value (2193) used.";
  const std::string limit_default = ". Default value (33554432) used.";
  const std::string at_port = "in test at parameter \"EnterpriseMode/ServerPort\": ";
  const std::string at_limit = "in test at parameter \"EnterpriseMode/SendQueueLimit\": ";
  auto not_a_number = [](const std::string& value) {
    return "Value \"" + value + "\" is not a number, an unsigned number is expected";
  };
  struct row_t {
    const char* key;
    const char* value;    // nullptr: not set
    std::string warning;  // the whole warning, "" none
  };
  const std::vector<row_t> rows = {
      {"ServerPort", "0", at_port + "Value \"0\" out of range" + port_default},
      {"ServerPort", "65536", at_port + "Value \"65536\" out of range" + port_default},
      {"ServerPort", "-1", at_port + "Value \"-1\" has a sign, an unsigned number is expected" + port_default},
      {"ServerPort", "abc", at_port + not_a_number("abc") + port_default},
      {"ServerPort", "1,2", at_port + "Multiple values are not allowed" + port_default},
      {"ServerPort", nullptr, "Parameter not found: EnterpriseMode/ServerPort" + port_default},
      {"ServerPort", "65535", ""},
      {"SendQueueLimit", "-1", at_limit + "Value \"-1\" has a sign, an unsigned number is expected" + limit_default},
      {"SendQueueLimit", "-8388608",
       at_limit + "Value \"-8388608\" has a sign, an unsigned number is expected" + limit_default},
      {"SendQueueLimit", "4294967295", at_limit + "Value \"4294967295\" out of range" + limit_default},
      {"SendQueueLimit", "4294967296", at_limit + "Value \"4294967296\" out of range" + limit_default},
      {"SendQueueLimit", "1073741825", at_limit + "Value \"1073741825\" out of range" + limit_default},
      {"SendQueueLimit", "8388607", at_limit + "Value \"8388607\" out of range" + limit_default},
      {"SendQueueLimit", "16M", at_limit + not_a_number("16M") + limit_default},
      {"SendQueueLimit", "1e20", at_limit + not_a_number("1e20") + limit_default},
      {"SendQueueLimit", "", at_limit + not_a_number("") + limit_default},
      {"SendQueueLimit", nullptr, ""},
      {"SendQueueLimit", "8388608", ""},
      {"SendQueueLimit", "1073741824", ""},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " = " + (row.value ? row.value : "(none)"));
    config_t config;
    std::vector<std::string> warnings;
    config.set_warning_handler([&](const std::string& w) { warnings.push_back(w); });
    config.set("EnterpriseMode/PublicKeyFile", "test", e.ks.key_file);
    config.set("EnterpriseMode/ServerHost", "test", "127.0.0.1");
    config.set("EnterpriseMode/CryptTraffic", "test", "possible");
    config.set("EnterpriseMode/CompressTraffic", "test", "no");
    if (std::string(row.key) != "ServerPort") config.set("EnterpriseMode/ServerPort", "test", "2193");
    if (row.value) config.set(std::string("EnterpriseMode/") + row.key, "test", row.value);
    e.conn->configure(config);
    EXPECT_EQ(row.warning.empty() ? std::vector<std::string>() : std::vector<std::string>{row.warning}, warnings);
  }

  config_t no_key;
  no_key.set("EnterpriseMode/ServerHost", "test", "127.0.0.1");
  EXPECT_EQ("Parameter not found: EnterpriseMode/PublicKeyFile", vx_test::error_of([&] { e.conn->configure(no_key); }));

  // A key that does not load: status 5 and no attempt (check-only mode). A
  // fresh connector: the attempts above may still be under way.
  ct_env_t& f = make(AGENT_MODE_CHECK);
  f.known_account();
  logger.clear();
  std::ofstream(f.dir / "bad.key") << "not a key\n";
  config_t bad;
  f.settings(bad, f.ks.port);
  bad.set("EnterpriseMode/PublicKeyFile", "test", f.dir / "bad.key");
  EXPECT_EQ("<no error>", vx_test::error_of([&] { f.conn->configure(bad); }));
  ASSERT_TRUE(f.sig.wait_last("status 5")) << f.sig.text();
  EXPECT_EQ(5u, f.conn->status());
  EXPECT_TRUE(logger.wait_for("[Connector] Failed to load public key (" + f.dir / "bad.key" + "): "));
  ASSERT_TRUE(f.drain());
  EXPECT_EQ(0u, logger.count("[Connector] Connecting..."));
}

TEST_F(connector_test_t, configure_fails_where_the_agent_cannot_go_on) {
  {
    // Daemon mode without applications that could run on their own.
    ct_env_t& e = make(AGENT_MODE_DAEMON);
    std::ofstream(e.dir / "bad.key") << "not a key\n";
    config_t config;
    e.settings(config, e.ks.port);
    config.set("EnterpriseMode/PublicKeyFile", "test", e.dir / "bad.key");
    EXPECT_EQ(0u, vx_test::error_of([&] { e.conn->configure(config); })
                      .find("Failed to load public key (" + e.dir / "bad.key" + "): "));
  }
  {
    ct_env_t& e = make(AGENT_MODE_EXPORT);
    EXPECT_EQ("Cannot read id and password, config export is impossible in newbie mode",
              vx_test::error_of([&] { e.configure(); }));
  }
}

}  // namespace connector_test

namespace connector_test {

// The connector's data signals, recorded as text.
class ct_data_t {
 public:
  void attach(connector_t& c) {
    c.on_new_config.connect([this](const std::set<app_comp_id_t>& targets, const app_config_t& config) {
      std::string s = "config";
      for (const app_comp_id_t& t : targets) s += " " + std::to_string(t.app_id) + "/" + t.component.c_str();
      s += " {";
      for (const auto& kv : config) s += std::string(kv.first.c_str()) + "=" + kv.second + ";";
      add(s + "}");
    });
    c.on_new_rights.connect([this](const rights_t& r) { add("rights " + std::to_string(r.size())); });
    c.on_new_schedule.connect([this](const std::string& t) { add("schedule " + t); });
    c.on_unix_rozad.connect([this](const std::string& t) { add("rozad " + t); });
    c.on_interrupt_scan.connect([this](unsigned pid) { add("interrupt " + std::to_string(pid)); });
  }
  void add(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    seen_ += (seen_.empty() ? "" : " | ") + s;
  }
  std::string take() {
    std::lock_guard<std::mutex> l(m_);
    std::string out;
    out.swap(seen_);
    return out;
  }

 private:
  std::mutex m_;
  std::string seen_;
};

class connector_events_test_t : public connector_test_t {
 protected:
  void SetUp() override {
    connector_test_t::SetUp();
    env.reset(new ct_env_t(delays, AGENT_MODE_DAEMON, false));
    ::mkdir((env->dir / "amc").c_str(), 0700);
    std::ofstream(env->dir / "amc/mail.amc") << "Application \"Mail daemon\" Id 44\n"
                                                "    ConfFile " << (env->dir / "maild.conf") << "\n"
                                                "    Components\n        maild Main\n        milter Main\n"
                                                "    EndComponents\nEndApplication\n";
    amc.reset(create_amc_data(env->agent, env->dir / "amc"));
    config_t empty;
    amc->configure(empty);
    env->agent.holder<amc_data_t>().set(amc.get());
    data.attach(*env->conn);
  }
  void TearDown() override {
    connector_test_t::TearDown();
    amc.reset();
  }
  boost::intrusive_ptr<amc_data_t> amc;
  ct_data_t data;
};

TEST_F(connector_events_test_t, configuration_replies_become_per_component_configurations) {
  struct row_t {
    unsigned app;
    std::vector<std::string> strings;
    const char* raised;
    const char* logged;
  };
  const std::vector<row_t> rows = {
      {44, {"A", "1", "a", "2"}, "config 44/maild 44/milter {A=2;}", ""},
      {44, {}, "config 44/maild 44/milter {}", ""},
      {44, {"A", "1", "B"}, "", "[Connector] Invalid number of strings int config."},
      {30, {"A", "1"}, "", ""},
      {45, {"A", "1"}, "", "[Connector] Failed to apply new config: "},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.app);
    logger.clear();
    env->client()->on_config(5, row.app, row.strings);
    EXPECT_EQ(row.raised, data.take());
    EXPECT_EQ(1u, logger.count("[Connector] Got new config for app " + std::to_string(row.app) + "."));
    if (*row.logged) {
      EXPECT_EQ(1u, logger.count(row.logged)) << logger.text();
    }
  }
  // A listener's failure is logged; the connector goes on.
  boost::signals2::scoped_connection failing =
      env->conn->on_new_config.connect([](const std::set<app_comp_id_t>&, const app_config_t&) {
        throw std::runtime_error("listener failed");
      });
  env->client()->on_config(5, 44, {});
  EXPECT_EQ(1u, logger.count("[Connector] Failed to apply new config: listener failed"));
  data.take();
}

TEST_F(connector_events_test_t, after_deactivate_only_scan_requests_go_on) {
  rights_t rights;
  rights[1] = 2;
  const auto raise_all = [&] {
    env->client()->on_config(5, 44, {"A", "1"});
    env->client()->on_rights(rights);
    env->client()->on_schedule("sch%Stext");
    env->client()->on_unix_rozad("{}");
    env->client()->on_interrupt_scan(4294967295u);
  };
  raise_all();
  EXPECT_EQ("config 44/maild 44/milter {A=1;} | rights 1 | schedule sch%Stext | rozad {} | interrupt 4294967295",
            data.take());
  env->conn->deactivate();
  raise_all();
  EXPECT_EQ("rozad {} | interrupt 4294967295", data.take());
}

TEST_F(connector_events_test_t, expiration_times_are_stored_and_watched) {
  const timestamp_t now = timestamp_t();
  const d_int64_t hour = 3600LL * 100000000LL;
  // The connector's clock stands still for the test.
  delays.clock = [now] { return now; };
  env.reset();
  SetUp();
  const auto stored = [&] {
    std::string text;
    env->cache->load("expiration", text);
    std::istringstream in(text);
    boost::archive::text_iarchive a(in);
    d_uint64_t v = 0;
    a >> v;
    return v;
  };
  env->client()->on_expiration(0);
  EXPECT_EQ(0u, stored());
  EXPECT_EQ(0u, logger.count("[Connector] Expires "));

  env->client()->on_expiration(static_cast<unsigned long>(now.ticks() + hour));
  EXPECT_EQ(static_cast<d_uint64_t>(now.ticks() + hour), stored());
  EXPECT_EQ(1u, logger.count("[Connector] Expires 3600 seconds"));

  // Already passed: the expiry check runs at once and, before any
  // connection, ends the account (directly, in this order).
  env->client()->on_expiration(static_cast<unsigned long>(now.ticks() - hour));
  ASSERT_TRUE(env->sig.wait_last("status 12")) << env->sig.text();
  EXPECT_EQ("invalidated, status 12", env->sig.text());
  EXPECT_EQ(12u, env->conn->status());
  EXPECT_TRUE(logger.wait_for("[Connector] Account expired."));
}

TEST_F(connector_events_test_t, a_refused_registration_is_no_credential) {
  env->client()->lower()->on_new_credentials("goaway", "REJECTED");
  EXPECT_EQ(0u, logger.count("[Connector] Got new credentials"));
  EXPECT_THROW(env->stored_pwd(), std::exception);
}

}  // namespace connector_test

namespace connector_test {

// The agent's own file logger on a file of the test, so the lines are those
// the agent's log gets; what it writes is also kept to wait on.
class ct_file_log_t : public agnt_file_logger_t {
 public:
  explicit ct_file_log_t(const std::string& path) : path_(path) {
    set_rotation(path.c_str(), "NONE");
    set_level(LL_DEBUG3);
  }
  std::size_t write(const char* text) override {
    const std::size_t n = agnt_file_logger_t::write(text);
    std::lock_guard<std::mutex> l(m_);
    written_ += text;
    cv_.notify_all();
    return n;
  }
  bool wait_for(const std::string& part) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return written_.find(part) != std::string::npos; });
  }
 private:
  const std::string path_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string written_;
};

// A file's lines, split at its line feeds.
std::vector<std::string> ct_file_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A hostile server's bytes (before the handshake, in its replies, as a
// command word after the login, in lines the parser refuses) reach the
// agent's log escaped: every line of the file is a line the logger began,
// no control byte of the server's gets through, and each event is on exactly
// one line. A failed handshake is told twice, by the session and by the
// connector, each on its own single line.
TEST_F(connector_test_t, a_hostile_servers_bytes_reach_the_log_escaped_one_line_per_event) {
  struct row_t {
    const char* name;
    bool account;  // the agent has an account the server knows
    bool login;    // and is logged in with it before the steps
    std::vector<std::string> steps;
    std::vector<std::string> events;  // each in exactly one line
  };
  const std::string session = "Will disconnect due to violation ";
  const std::string connector = "ERROR [Connector]: Connect error: ";
  const row_t rows[] = {
      {"bytes before the handshake",
       false,
       false,
       {R"({"do": "send_bytes", "hex": "0a464f52474544201b5b324a0d0a", "raw": true})"},
       {session + "cannot convert sequence number \"%0AFORGED\" to uint",
        connector + "cannot convert sequence number \"%0AFORGED\" to uint."}},
      {"a line the parser refuses before the handshake",
       false,
       false,
       {R"({"do": "send_bytes", "hex": "3020580d464f524745440d0a", "raw": true})"},
       {session + "didn`t got %0A symbol after %0D", connector + "didn`t got %0A symbol after %0D."}},
      {"the server's VIOLATION before the handshake",
       false,
       false,
       {R"({"do": "send", "text": "VIOLATION bad\nFORGED \u001b[2J"})"},
       {connector + "bad%0AFORGED %1B[2J."}},
      {"the server's refusal of the login",
       true,
       false,
       {R"({"do": "handshake", "accounts": {"A1": "pw one"}, "authorize": ["goaway Go\nFORGED\u001b[2J"]})"},
       {connector + "Go%0AFORGED%1B[2J."}},
      {"a granted id",
       false,
       false,
       {R"({"do": "handshake", "gotit": ["OK"], "register": {"id": "N\nFORGED\u001b", "password": "pw"}})"},
       {"Registered newbie [N<hidden>]", "[Connector] Got new credentials from KS server, id: N<hidden>"}},
      {"a command word after the login",
       true,
       true,
       {R"({"do": "send", "text": "FOO\nFORGED\u001b[2J"})"},
       {session + "unknown command FOO%0AFORGED%1B[2J", "FOO%0AFORGED%1B[2J>"}},
      {"a line the parser refuses after the login",
       true,
       true,
       {R"({"do": "send", "text": "X\rFORGED"})"},
       {session + "didn`t got %0A symbol after %0D"}},
      {"a sequence number of control bytes after the login",
       true,
       true,
       {R"({"do": "send_bytes", "hex": "0a351b2050494e470d0a"})"},
       {session + "cannot convert sequence number \"%0A5%1B\" to uint"}},
  };
  const std::regex begun(R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} \[[0-9a-f]+\] agent\S* [A-Z0-9]+ .*)");
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    vx_test::temp_dir_t dir("vexil_connector_log_");
    const std::string path = dir / "agent.log";
    {
      ct_file_log_t file_log(path);
      net2_test::log_scope_t scope(&file_log);
      ct_env_t& e = make();
      if (row.account) e.known_account();
      e.configure();
      e.step(R"({"do": "replies", "table": {"GETRIGHTS": []}})");
      if (row.login) {
        const ptree r = e.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
        ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
        ASSERT_TRUE(e.sig.wait_last("connected")) << e.sig.text();
      }
      for (const std::string& step : row.steps) e.step(step);
      // Waited for up to the server's bytes; the checks below see how those
      // came out.
      for (const std::string& event : row.events) EXPECT_TRUE(file_log.wait_for(event.substr(0, event.find('%'))));
      // Stopped, nothing more is logged of these events.
      env.reset();
    }
    const std::vector<std::string> lines = ct_file_lines(path);
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_match(line, begun)) << line;
      for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
    }
    for (const std::string& event : row.events) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(event) == std::string::npos) continue;
        ++n;
        if (i + 1 < lines.size()) {
          EXPECT_EQ(std::string::npos, lines[i + 1].find("Last message repeated")) << event;
        }
      }
      EXPECT_EQ(1u, n) << event << "\n" << all;
    }
  }
}

}  // namespace connector_test

namespace connector_test {

// A registration reply in any shape, at the most verbose level, leaves
// neither the password nor its enciphered form in the agent's log: not as
// it came, not %-quoted and not in hex. The received line is logged with
// everything past the answer word and a plain id hidden; refused lines
// end the attempt with a violation, well-formed ones grant the id.
TEST_F(connector_test_t, no_form_of_a_registration_reply_logs_the_password) {
  const std::string id = "ks3178841", password = "Reg-Pa55word";
  // The password enciphered with key as the server does: raw and quoted.
  const auto encipher = [&password](const std::string& key, std::string& quoted) {
    std::string enc = password;
    gost_crypto_t cipher;
    cipher.set_key(key.data(), key.size());
    const unsigned int zero[2] = {0, 0};
    cipher.set_sync(zero);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&enc[0]);
    cipher.cfb_b_encrypt(bytes, bytes, enc.size());
    quoted.clear();
    quote_string(bytes, enc.size(), quoted);
    return enc;
  };
  std::string quoted;
  const std::string enc = encipher(id, quoted);
  // Sent as it is, the enciphered form must keep the shapes below.
  ASSERT_EQ(std::string::npos, enc.find_first_of(std::string(" \t\r\n\v\f\0%", 8))) << quoted;
  const auto hex = [](const std::string& t, const char* digits) {
    std::string out;
    for (unsigned char c : t) (out += digits[c >> 4]) += digits[c & 15];
    return out;
  };
  const std::string nul(1, '\0'), big(100 * 1024, 'x'), blanks(100 * 1024, ' ');
  const std::string ok = "OK " + id + " ";
  // An id holding a NUL, with the password enciphered under all of it: the
  // reply is refused, as the id could not be kept and sent whole.
  std::string nul_quoted;
  encipher(id + nul + "x", nul_quoted);
  // An id that holds the enciphered password after a control byte, granted:
  // the LOGIN that sends it back shows it as the reply's line did.
  const std::string carrying_id = id + "\x01" + enc;
  std::string carrying_quoted, carrying_id_quoted;
  encipher(carrying_id, carrying_quoted);
  quote_string(reinterpret_cast<const unsigned char*>(carrying_id.data()), carrying_id.size(), carrying_id_quoted);
  struct row_t {
    std::string line;    // after the number
    std::string logged;  // the received line as logged; "" when it is never whole
    bool granted;        // the id is taken, else the attempt ends in a violation
    std::string sent_id;  // when set, a CHALLENGE follows: the id as the LOGIN line shows it
    bool login() const { return !sent_id.empty(); }
  };
  const row_t rows[] = {
      {"GOTIT " + ok + quoted, "GOTIT OK ks3178841 <hidden>", true, " ks3178841 "},
      {"GOTIT ok " + id + " " + quoted, "GOTIT ok ks3178841 <hidden>", true, ""},
      {"GOTIT " + ok + enc, "GOTIT OK ks3178841 <hidden>", true, ""},
      {"GOTIT OK " + id + nul + enc, "GOTIT OK ks3178841<hidden>", false, ""},
      {"GOTIT OK " + id + nul + quoted, "GOTIT OK ks3178841<hidden>", false, ""},
      {"GOTIT N OK " + id + nul + enc, "GOTIT N OK ks3178841<hidden>", false, ""},
      {"GOTIT OK " + id + "%00" + quoted, "GOTIT OK ks3178841<hidden>", false, ""},
      {"GOTIT OK " + id + "%00x " + nul_quoted, "GOTIT OK ks3178841<hidden>", false, ""},
      {"GOTIT OK " + id + nul + "x " + nul_quoted, "GOTIT OK ks3178841<hidden>", false, ""},
      {"GOTIT OK " + carrying_id_quoted + " " + carrying_quoted, "GOTIT OK ks3178841<hidden>", true, " ks3178841<hidden>>"},
      {"GOTIT OK " + id + "\v" + quoted, "GOTIT OK ks3178841%0B<hidden>", false, ""},
      {"GOTIT OK " + id + "\f" + enc, "GOTIT OK ks3178841%0C<hidden>", false, ""},
      {"GOTIT\tOK\t" + id + "\t" + quoted, "GOTIT%09OK%09ks3178841%09<hidden>", false, ""},
      {"GOTIT OK " + id + "  " + quoted, "GOTIT OK ks3178841 <hidden>", false, ""},
      {"GOTIT   OK   " + id + "   " + quoted, "GOTIT   <hidden>", false, ""},
      {"gotit ok " + id + " " + quoted, "gotit ok ks3178841 <hidden>", false, ""},
      {"GOTITOK " + id + " " + quoted, "GOTIT<hidden>", false, ""},
      {"GOTIT OK" + id + " " + quoted, "GOTIT <hidden>", false, ""},
      {nul + "GOTIT " + ok + enc, "%00GOTIT<hidden>", false, ""},
      {"GOTIT " + ok + quoted + "%QQ", "GOTIT OK ks3178841 <hidden>", false, ""},
      {"GOTIT " + ok + "%Q" + quoted, "GOTIT OK ks3178841 <hidden>", false, ""},
      {"GOTIT OK " + id + "%zz " + quoted, "GOTIT OK ks3178841<hidden>", false, ""},
      {"GOTIT wait" + nul + enc, "GOTIT <hidden>", false, ""},
      {"GOTIT wait " + quoted, "GOTIT wait <hidden>", false, ""},
      {"GOTIT goaway " + enc, "GOTIT goaway <hidden>", false, ""},
      {"GOTIT " + ok + quoted + " " + big, "GOTIT OK ks3178841 <hidden>", false, ""},
      {"GOTIT " + ok + big + quoted, "GOTIT OK ks3178841 <hidden>", true, ""},
      {blanks + "GOTIT " + ok + quoted, "GOTIT OK ks3178841 <hidden>", true, ""},
      {"GOTIT " + blanks + ok + quoted, "GOTIT   <hidden>", false, ""},
      {"GOTIT OK " + id + "\n" + quoted, "GOTIT OK ks3178841%0A<hidden>", false, ""},
      {"GOTIT OK " + id + "\r" + quoted, "", false, ""},
  };
  const std::vector<std::string> secrets = {password,
                                            enc,
                                            quoted,
                                            log_escaped(enc),
                                            hex(enc, "0123456789abcdef"),
                                            hex(enc, "0123456789ABCDEF"),
                                            hex(password, "0123456789abcdef"),
                                            hex(password, "0123456789ABCDEF")};
  auto run_rows = [&](const char* locale) {
    for (const row_t& row : rows) {
      SCOPED_TRACE(std::string(locale) + " " + log_escaped(row.line.substr(0, 80)));
      vx_test::temp_dir_t dir("vexil_connector_gotit_");
      const std::string path = dir / "agent.log";
      {
        ct_file_log_t file_log(path);
        net2_test::log_scope_t scope(&file_log);
        ct_env_t& e = make();
        e.configure();
        const ptree r = e.step(R"({"do": "handshake", "until": "gotit"})");
        ASSERT_EQ("gotit", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
        e.step(std::string(R"({"do": "send", "text": )") + vx_test::ks_json(row.line) + "}");
        EXPECT_TRUE(file_log.wait_for(row.granted ? "[Connector] Got new credentials from KS server, id: ks3178841"
                                                  : "Will disconnect due to violation"));
        if (row.login()) {
          e.step(R"({"do": "send", "text": "CHALLENGE 0123456789abcdef"})");
          EXPECT_TRUE(file_log.wait_for(" LOGIN "));
        }
        env.reset();
      }
      std::ifstream in(path, std::ios::binary);
      const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const std::string& secret : secrets) EXPECT_EQ(std::string::npos, log.find(secret)) << secret << "\n" << log;
      if (!row.logged.empty()) {
        EXPECT_NE(std::string::npos, log.find(": rcv <2 " + row.logged + ">\n")) << log.substr(0, 20000);
      } else {
        EXPECT_EQ(std::string::npos, log.find(": rcv <2 ")) << log.substr(0, 20000);
      }
      if (row.login()) {
        // The id up to where the reply's line hid it, and nothing after it.
        const std::string::size_type at = log.find(": snd <");
        const std::string::size_type login = log.find(" LOGIN ", at);
        ASSERT_NE(std::string::npos, login) << log.substr(0, 20000);
        const std::string sent = log.substr(login, log.find('\n', login) - login);
        EXPECT_NE(std::string::npos, sent.find(row.sent_id)) << sent;
      }
    }
  };
  run_rows("");
  // The agent sets the locale of its environment at start; protocol words
  // are ASCII under every locale, also one whose 'I' folds to another 'i'.
  vx_test::test_locale_t turkish("tr_TR.UTF-8");
  if (!turkish.ok()) GTEST_SKIP() << "no run under tr_TR.UTF-8: " << turkish.why();
  run_rows("tr_TR.UTF-8");
}

}  // namespace connector_test
