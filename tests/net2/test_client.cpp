// The agent protocol client against the KS server double: the initial
// requests on every connection, one awaited reply at a time with held-back
// commands in arrival order, reports the server does not track, losses,
// the smart disconnect, and many senders at once.
#include "net2/proto/client.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net2/proto/a2s_commands.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace client_test {

namespace cmds = net2::proto::a2s::commands;
using net2::proto::a2s::async_cmd;
using net2::proto::a2s::client;
using net2::proto::a2s::connection_errors;
using net2::proto::a2s::session_layer;
typedef boost::property_tree::ptree ptree;

// Stands in for the reply handlers: completes the awaited command.
#define CLIENT_TEST_REPLY(name, word)                                             \
  class name : public net2::proto::cmd_handler_base<name, client> {               \
   public:                                                                        \
    static constexpr const char* command_word = word;                            \
    void execute() {                                                              \
      if (layer()->get_cur_cmd<async_cmd>()) layer()->fire_got_reply();           \
    }                                                                             \
  };
CLIENT_TEST_REPLY(ct_rights_t, "RIGHTS")
CLIENT_TEST_REPLY(ct_config_t, "CONFIG")
CLIENT_TEST_REPLY(ct_install_t, "INSTALLLIST")
CLIENT_TEST_REPLY(ct_schedule_t, "SCHEDULE")
CLIENT_TEST_REPLY(ct_accepted_t, "ACCEPTED")
CLIENT_TEST_REPLY(ct_time_t, "TIME")
#undef CLIENT_TEST_REPLY

// Callbacks of reports by name, waited for.
class ct_results_t {
 public:
  cmds::callback_t cb(const std::string& name) {
    return [this, name](bool ok) {
      std::lock_guard<std::mutex> l(m_);
      got_[name].push_back(ok);
      ++count_;
      cv_.notify_all();
    };
  }
  bool wait_count(std::size_t n, int ms = 20000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return count_ >= n; });
  }
  std::vector<bool> of(const std::string& name) {
    std::lock_guard<std::mutex> l(m_);
    return got_[name];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<bool> > got_;
  std::size_t count_ = 0;
};

class client_test_t : public ::testing::Test {
 protected:
  void SetUp() override {
    ct_rights_t::register_handler();
    ct_config_t::register_handler();
    ct_install_t::register_handler();
    ct_schedule_t::register_handler();
    ct_accepted_t::register_handler();
    ct_time_t::register_handler();
    ASSERT_TRUE(ks.start(dir.path())) << ks.log();
    c = client::create(io.io, session_layer::default_settings(), 100000);
    c->on_connection_result.connect([this](connection_errors code, const char*) {
      std::lock_guard<std::mutex> l(m_);
      codes_.push_back(static_cast<int>(code));
      cv_.notify_all();
    });
  }
  void TearDown() override {
    if (c) c->lower()->disconnect();
    ks.stop();
    io.stop();
    c.reset();
    if (HasFailure()) std::cerr << "--- double's log\n" << ks.log() << "--- agent's log\n" << logger.text();
  }
  session_layer::connect_opts opts() {
    session_layer::connect_opts o;
    o.agent_id = "A1";
    o.agent_password = "pw one";
    o.host_name = "hostA";
    return o;
  }
  // Connects and logs in; waits for the connection result.
  void connect(const std::string& version, const std::string& caps = "AGENT,COMP,CRYPT") {
    std::size_t before;
    {
      std::lock_guard<std::mutex> l(m_);
      before = codes_.size();
    }
    c->async_connect("tcp/127.0.0.1:" + std::to_string(ks.port), opts());
    const ptree r = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}, "version": )" + version +
                            R"(, "capabilities": ")" + caps + "\"}");
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
    std::unique_lock<std::mutex> l(m_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [&] { return codes_.size() > before; }));
    EXPECT_EQ(0, codes_.back());
  }
  // The next agent command: "WORD params" (the time fields as they came).
  std::string next(double timeout = 10) {
    const ptree r = ks.step(R"({"do": "expect", "timeout": )" + std::to_string(timeout) + "}");
    if (r.get<std::string>("ok") != "true" && !r.get_child_optional("line")) return "<" + r.get<std::string>("error", "") + ">";
    const ptree& line = r.get_child("line");
    std::string errors;
    for (const std::string& e : vx_test::ks_strings(line, "errors")) errors += " !" + e;
    std::string text = line.get<std::string>("text");
    return text.substr(text.find(' ') + 1) + errors;
  }
  // Nothing more within the time.
  std::string nothing(double seconds = 0.3) {
    const ptree r = ks.step(R"({"do": "expect", "timeout": )" + std::to_string(seconds) + "}");
    if (r.get_child_optional("line")) return r.get<std::string>("line.text");
    return "";
  }

  vx_test::temp_dir_t dir{"vexil_client_"};
  vx_test::ks_double_t ks;
  net2_test::message_logger_t logger;
  net2_test::log_scope_t log_scope{&logger};
  net2_test::io_runner_t io;
  boost::shared_ptr<client> c;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> codes_;
};

TEST_F(client_test_t, initial_requests_one_per_answer_and_again_after_a_reconnect) {
  // The owner's group-1 listener runs while only the rights are on the wire.
  std::string seen_by_owner;
  c->on_connection_result.connect(1, [&](connection_errors, const char*) {
    const boost::shared_ptr<async_cmd> cur = c->get_cur_cmd<async_cmd>();
    seen_by_owner = cur ? cur->expected_reply_word() : "none";
  });
  connect("[2, 18]");
  EXPECT_EQ("OFFLINEDONE %Z", next());
  EXPECT_EQ("GETRIGHTS", next());
  EXPECT_EQ("GETCONFIG 30", next());
  EXPECT_EQ("GETINSTALL", next());
  EXPECT_EQ("GETMYSCHEDULE", next());
  EXPECT_EQ("", nothing());
  EXPECT_EQ("RIGHTS", seen_by_owner);

  // Lost, then a server of 2.3: no OFFLINEDONE, the rights first.
  ks.step(R"({"do": "close", "how": "fin"})");
  connect("[2, 3]");
  EXPECT_EQ("GETRIGHTS", next());
  EXPECT_EQ("GETCONFIG 30", next());
  EXPECT_EQ("GETINSTALL", next());
  EXPECT_EQ("GETMYSCHEDULE", next());
}

TEST_F(client_test_t, failed_attempt_sends_nothing_and_reports_its_code) {
  const int closed_port = [] {
    int port = 0;
    const int fd = net2_test::bound_socket(SOCK_STREAM, &port);
    ::close(fd);
    return port;
  }();
  c->async_connect("tcp/127.0.0.1:" + std::to_string(closed_port), opts());
  std::unique_lock<std::mutex> l(m_);
  ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [&] { return !codes_.empty(); }));
  EXPECT_EQ(1, codes_.back());
  boost::shared_ptr<async_cmd> r = cmds::get_rights();
  c->process_async_cmd(r);
  EXPECT_EQ(client::machine_fe_t::st_disconnected, c->machine_state());
  EXPECT_FALSE(r->done);
}

TEST_F(client_test_t, reports_flow_one_at_a_time_and_untracked_ones_stay_off_the_wire) {
  ct_results_t res;
  connect("[2, 18]", "AGENT,COMP,CRYPT,NOINFECTION");
  for (int i = 0; i < 5; ++i) next();
  const std::string now = timestamp_t().str17();
  // Not tracked: done at once, never sent.
  c->process_async_cmd(cmds::virus(now, "u", 1, 0, 0, 0, "", "", "", "", res.cb("untracked")));
  // A scan error is tracked all the same.
  c->process_async_cmd(cmds::virus(now, "u", 1, 0, 0, 0x20, "", "", "", "", res.cb("error")));
  // Cannot be built: dropped, the next one goes.
  c->process_async_cmd(cmds::statistics("a\r\nSTOP", res.cb("bad")));
  c->process_async_cmd(cmds::statistics(now + " s", res.cb("stat")));
  EXPECT_EQ("VIRUS " + now + " u 1 0 0 32 %Z %Z %Z %Z", next());
  EXPECT_EQ("STATISTICS " + now + " s", next());
  ASSERT_TRUE(res.wait_count(4));
  EXPECT_EQ(res.of("untracked"), std::vector<bool>{true});
  EXPECT_EQ(res.of("error"), std::vector<bool>{true});
  EXPECT_EQ(res.of("bad"), std::vector<bool>{false});
  EXPECT_EQ(res.of("stat"), std::vector<bool>{true});
  EXPECT_EQ("", nothing());
}

TEST_F(client_test_t, loss_releases_the_awaited_and_held_commands_undone) {
  ct_results_t res;
  connect("[2, 18]");
  for (int i = 0; i < 5; ++i) next();
  ks.step(R"({"do": "hold", "word": "BEGIN"})");
  const std::string now = timestamp_t().str17();
  c->process_async_cmd(cmds::begin(now, "u", 1, "c", 2, 3, res.cb("begin")));
  // A callback may hand in another command itself.
  c->process_async_cmd(cmds::statistics(now + " a", [&](bool ok) {
    res.cb("a")(ok);
    c->process_async_cmd(cmds::statistics(now + " late", res.cb("late")));
  }));
  // Or wait for another thread that does.
  c->process_async_cmd(cmds::end(now, "u", 1, 2, [&](bool ok) {
    res.cb("end")(ok);
    std::thread other([&] { c->process_async_cmd(cmds::statistics(now + " other", res.cb("other"))); });
    other.join();
  }));
  EXPECT_EQ("BEGIN " + now + " u 1 c 2 3", next());
  ks.step(R"({"do": "close", "how": "fin"})");
  ASSERT_TRUE(res.wait_count(5));
  EXPECT_EQ(res.of("other"), std::vector<bool>{false});
  EXPECT_EQ(res.of("begin"), std::vector<bool>{false});
  EXPECT_EQ(res.of("a"), std::vector<bool>{false});
  EXPECT_EQ(res.of("end"), std::vector<bool>{false});
  EXPECT_EQ(res.of("late"), std::vector<bool>{false});
  ks.step(R"({"do": "release"})");
  connect("[2, 18]");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::string::npos, next().find("STATISTICS"));
  EXPECT_EQ("", nothing());
}

TEST_F(client_test_t, smart_disconnect_idle_and_behind_a_held_reply) {
  std::atomic<int> before{0};
  c->on_before_disconnect.connect([&] { ++before; });
  connect("[2, 18]");
  for (int i = 0; i < 5; ++i) next();
  c->smart_disconnect();
  EXPECT_EQ("STOP", next());
  EXPECT_EQ("fin", ks.step(R"({"do": "wait_closed"})").get<std::string>("how", ""));
  EXPECT_EQ(1, before.load());
  EXPECT_EQ(0u, logger.count("Timeout occured"));

  connect("[2, 18]");
  for (int i = 0; i < 5; ++i) next();
  ks.step(R"({"do": "hold", "word": "STATISTICS"})");
  c->process_async_cmd(cmds::statistics("s", cmds::callback_t()));
  EXPECT_EQ("STATISTICS s", next());
  c->smart_disconnect();
  // No STOP on the wire: the deadline closes the connection.
  EXPECT_EQ("fin", ks.step(R"({"do": "wait_closed"})").get<std::string>("how", ""));
  EXPECT_TRUE(logger.wait_for("Smart disconnect: Timeout occured, run disconnect function"));
  ks.step(R"({"do": "release"})");
  connect("[2, 18]");
  for (int i = 0; i < 5; ++i) EXPECT_NE("STOP", next());
  EXPECT_EQ("", nothing());
}

TEST_F(client_test_t, released_client_ignores_its_posted_disconnect) {
  std::atomic<int> before{0};
  c->on_before_disconnect.connect([&] { ++before; });
  connect("[2, 18]");
  for (int i = 0; i < 5; ++i) next();
  // Hold the strand so the posted step runs after the client is gone.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  c->lower()->get_strand()->post([&] { std::lock_guard<std::mutex> l(gate); });
  c->smart_disconnect();
  c.reset();
  hold.unlock();
  EXPECT_EQ("", nothing(0.5));
  EXPECT_EQ(0, before.load());
}

TEST_F(client_test_t, many_senders_each_callback_once_in_order) {
  connect("[2, 18]");
  for (int i = 0; i < 5; ++i) next();
  const int threads = 4, per_thread = 500;
  std::mutex m;
  std::vector<std::vector<int> > done(threads);
  std::condition_variable cv;
  int calls = 0, falses = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        c->process_async_cmd(cmds::statistics(std::to_string(t) + " " + std::to_string(i), [&, t, i](bool ok) {
          std::lock_guard<std::mutex> l(m);
          if (!ok) ++falses;
          done[t].push_back(i);
          ++calls;
          cv.notify_all();
        }));
    });
  for (std::thread& s : senders) s.join();
  for (int n = 0; n < threads * per_thread; ++n) {
    const std::string line = next();
    ASSERT_EQ(std::string::npos, line.find('!')) << line;
  }
  std::unique_lock<std::mutex> l(m);
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return calls == threads * per_thread; }));
  EXPECT_EQ(0, falses);
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(static_cast<std::size_t>(per_thread), done[t].size());
    for (int i = 0; i < per_thread; ++i) EXPECT_EQ(i, done[t][i]);
  }
}

TEST_F(client_test_t, time_request_only_from_2_7) {
  connect("[2, 6]");
  for (int i = 0; i < 5; ++i) next();
  c->sync_time_with_srv();
  EXPECT_EQ("", nothing());
  ks.step(R"({"do": "close", "how": "fin"})");
  connect("[2, 7]");
  for (int i = 0; i < 5; ++i) next();
  c->sync_time_with_srv();
  const std::string line = next();
  EXPECT_EQ(0u, line.find("GETTIME ")) << line;
  EXPECT_EQ(std::string::npos, line.find('!')) << line;
}

}  // namespace client_test
