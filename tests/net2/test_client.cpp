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
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net2/proto/a2s_commands.h"
#include "net2/proto/cmd_builder.h"
#include "tests/net2/client_test_fixture.h"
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

typedef client_fixture::cf_results_t ct_results_t;

class client_test_t : public client_fixture::client_fixture_t {};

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

// The STOP line's deadline outlasts the test.
class client_long_stop_test_t : public client_test_t {
 protected:
  long stop_deadline_us() const override { return 600L * 1000 * 1000; }
};

TEST_F(client_long_stop_test_t, a_stop_left_unwritten_when_the_io_service_stops_holds_nothing) {
  std::atomic<int> before{0};
  c->on_before_disconnect.connect([&] { ++before; });
  connect("[2, 18]");
  for (int i = 0; i < 5; ++i) next();
  // The server stops reading: a large write stays under way and the STOP
  // line waits behind it in the transport.
  ks.step(R"({"do": "reading", "state": "off"})");
  net2::proto::cmd_builder bulk("BULK", true);
  bulk.reserve(2);
  bulk.body(std::string(16 << 20, 'b'));
  c->lower()->send_raw(bulk.finish());
  c->smart_disconnect();
  std::promise<void> passed;
  c->lower()->get_strand()->post([&] { passed.set_value(); });
  ASSERT_EQ(std::future_status::ready, passed.get_future().wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(1, before.load());
  // The agent shuts down with the line unwritten: once its owner lets the
  // client go, the layers go with it.
  io.stop();
  const boost::weak_ptr<session_layer> session = c->lower();
  c.reset();
  EXPECT_TRUE(session.expired());
}

TEST_F(client_test_t, released_client_ignores_its_posted_disconnect) {
  std::atomic<int> before{0};
  c->on_before_disconnect.connect([&] { ++before; });
  connect("[2, 18]");
  for (int i = 0; i < 5; ++i) next();
  // Hold the strand so the posted step runs after the client is gone. The
  // gate outlives this test: on a loaded machine the held handler may run
  // only after the checks below.
  const auto gate = std::make_shared<std::mutex>();
  const auto passed = std::make_shared<std::promise<void> >();
  std::future<void> gate_passed = passed->get_future();
  std::unique_lock<std::mutex> hold(*gate);
  c->lower()->get_strand()->post([gate, passed] {
    std::lock_guard<std::mutex> l(*gate);
    passed->set_value();
  });
  c->smart_disconnect();
  c.reset();
  hold.unlock();
  EXPECT_EQ(std::future_status::ready, gate_passed.wait_for(std::chrono::seconds(60)));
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

namespace client_test {

// The client's send decisions over the wire: "up"/"down" connect and drop,
// "reply" lets the double answer the awaited command, any other name hands
// in a command: "s1".."s9" notices, "cfg" a SAVECONFIG the server refuses
// ("CONFIGACCEPTED FAILED"), "bad" a report that cannot be built, other
// names reports awaiting ACCEPTED. A row ends with the connection dropped.
TEST_F(client_test_t, send_order_done_flags_and_callbacks_per_command) {
  struct case_t {
    const char* what;
    std::vector<std::string> script;
    const char* wire;
    // Per command, in order of hand-over: its done flag (notices) or its
    // callback's value (reports).
    const char* outcome;
  };
  const case_t cases[] = {
      {"awaiting command then its reply", {"up", "A", "reply"}, "A", "A1"},
      {"refused acceptance still answers", {"up", "cfg", "reply", "B"}, "cfg,B", "cfg1 B0"},
      {"notice sent at once, done", {"up", "s1"}, "s1", "s11"},
      {"one awaited at a time", {"up", "P", "A", "B"}, "P", "P0 A0 B0"},
      {"A then B behind P", {"up", "P", "A", "B", "reply", "reply"}, "P,A,B", "P1 A1 B0"},
      {"A, B, C behind P in arrival order",
       {"up", "P", "A", "B", "C", "reply", "reply", "reply"},
       "P,A,B,C",
       "P1 A1 B1 C0"},
      {"s1 A s2 B behind P: s1 A after the first reply",
       {"up", "P", "s1", "A", "s2", "B", "reply"},
       "P,s1,A",
       "P1 s11 A0 s20 B0"},
      {"s1 A s2 B behind P: s2 B after the second",
       {"up", "P", "s1", "A", "s2", "B", "reply", "reply"},
       "P,s1,A,s2,B",
       "P1 s11 A1 s21 B0"},
      {"nothing while disconnected", {"A", "s1", "up", "B", "reply"}, "B", "A0 s10 B1"},
      {"a loss lets go of the awaited and the held back; none later",
       {"up", "P", "A", "s1", "down", "up", "B", "reply"},
       "P,B",
       "P0 A0 s10 B1"},
      {"a command that cannot be built blocks nothing",
       {"up", "bad", "A", "reply", "B", "reply"},
       "A,B",
       "bad0 A1 B1"},
  };
  // Answers only where the row says so.
  ks.step(R"({"do": "replies", "table": {"STATISTICS": [], "SAVECONFIG": []}})");
  for (const case_t& row : cases) {
    SCOPED_TRACE(row.what);
    ct_results_t res;
    std::vector<std::string> order;
    std::vector<boost::shared_ptr<async_cmd> > notices;
    std::vector<std::string> wire;
    std::vector<std::string> awaited;  // reply-awaiting lines seen, in order
    std::size_t replies = 0;
    std::size_t reports = 0;
    bool up = false;
    int lost = losses();
    // Takes one agent line into the row's wire.
    auto take = [&](double timeout) {
      const std::string line = next(timeout);
      if (line.empty() || line[0] == '<') return false;
      EXPECT_EQ(std::string::npos, line.find(" !")) << line;
      const std::string name = line.substr(line.rfind(' ') + 1);
      wire.push_back(name);
      if (line.compare(0, 11, "OFFLINEDONE") != 0) awaited.push_back(line);
      return true;
    };
    for (const std::string& step : row.script) {
      if (step == "up") {
        connect("[2, 18]");
        settle();
        up = true;
      } else if (step == "down") {
        while (take(0.3)) {
        }
        ks.step(R"({"do": "close", "how": "fin"})");
        ASSERT_TRUE(wait_losses(++lost));
        up = false;
      } else if (step == "reply") {
        // The double answers what the agent awaits once it is on the wire.
        while (awaited.size() <= replies) ASSERT_TRUE(take(10));
        const std::string& line = awaited[replies++];
        send(line.compare(0, 10, "SAVECONFIG") == 0 ? "CONFIGACCEPTED FAILED" : "ACCEPTED");
      } else {
        order.push_back(step);
        boost::shared_ptr<async_cmd> cmd;
        if (step[0] == 's') {
          cmd = cmds::offline_done(step);
          notices.push_back(cmd);
        } else {
          ++reports;
          if (step == "bad")
            cmd = cmds::statistics("x\ny", res.cb(step));
          else if (step == "cfg")
            cmd = cmds::save_config(1, step, res.cb(step));
          else
            cmd = cmds::statistics(step, res.cb(step));
        }
        c->process_async_cmd(cmd);
      }
    }
    while (take(0.3)) {
    }
    if (up) {
      ks.step(R"({"do": "close", "how": "fin"})");
      ASSERT_TRUE(wait_losses(++lost));
    }
    ASSERT_TRUE(res.wait_count(reports));
    std::string wire_text;
    for (const std::string& w : wire) wire_text += (wire_text.empty() ? "" : ",") + w;
    EXPECT_EQ(row.wire, wire_text);
    std::string outcome;
    std::size_t notice = 0;
    for (const std::string& name : order) {
      const bool ok = name[0] == 's' ? notices[notice++]->done : (res.of(name).size() == 1 && res.of(name)[0]);
      if (name[0] != 's') {
        EXPECT_EQ(1u, res.of(name).size()) << name;
      }
      outcome += (outcome.empty() ? "" : " ") + name + (ok ? "1" : "0");
    }
    EXPECT_EQ(row.outcome, outcome);
  }
}

// A new connection attempt drops the live connection inside the call; the
// awaited report it releases has a callback that sends another report,
// whose not-tracked word the client looks up in the session. The attempt
// returns, the second report is let go undone, and the new connection logs
// in.
TEST_F(client_test_t, connect_whose_dropped_connection_makes_a_callback_send_returns) {
  ct_results_t res;
  connect("[2, 18]");
  settle();
  ks.step(R"({"do": "hold", "word": "BEGIN"})");
  const std::string now = timestamp_t().str17();
  c->process_async_cmd(cmds::begin(now, "u", 1, "c", 2, 3, [&](bool ok) {
    res.cb("begin")(ok);
    c->process_async_cmd(cmds::end(now, "u", 1, 2, res.cb("end")));
  }));
  EXPECT_EQ("BEGIN " + now + " u 1 c 2 3", next());

  const auto returned = std::make_shared<std::promise<void> >();
  std::future<void> done = returned->get_future();
  std::thread other([this, returned] {
    c->async_connect("tcp/127.0.0.1:" + std::to_string(ks.port), opts());
    returned->set_value();
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The caller is stuck for good: nothing can end this process cleanly.
    std::cerr << "async_connect did not return\n" << logger.text();
    std::_Exit(1);
  }
  other.join();
  ASSERT_TRUE(res.wait_count(2));
  EXPECT_EQ(res.of("begin"), std::vector<bool>{false});
  EXPECT_EQ(res.of("end"), std::vector<bool>{false});

  ks.step(R"({"do": "release"})");
  const ptree r = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  EXPECT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
  settle();
  EXPECT_EQ("", nothing());
}

// A report whose text cannot go on a line (a status text holding CR LF) is
// dropped with a log line that names the command and the reason; the next
// one goes out.
TEST_F(client_test_t, dropped_command_is_named_in_the_log) {
  connect("[2, 18]");
  settle();
  const boost::shared_ptr<async_cmd> bad = cmds::agent_status("1\r\n0 STOP");
  c->process_async_cmd(bad);
  c->process_async_cmd(cmds::base_status("2"));
  EXPECT_EQ("BASESTATUS 2", next());
  EXPECT_FALSE(bad->done);
  EXPECT_EQ(1u, logger.count("[Client] Command dropped because of "));
  EXPECT_EQ(1u, logger.count("AGENTSTATUS: command parameter holds a line break or NUL"));
  EXPECT_EQ("", nothing());
}

}  // namespace client_test
