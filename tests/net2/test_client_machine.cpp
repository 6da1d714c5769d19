// The client's send decisions by hand: one reply-awaiting command on the
// wire, held-back commands in arrival order, everything let go at a loss,
// and commands that cannot be built dropped without blocking the rest.
#include "net2/proto/client_machine.h"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <map>
#include <string>
#include <vector>

#include "net2/proto/a2s_commands.h"
#include "net2_test_util.h"

namespace client_machine_test {

namespace cmds = net2::proto::a2s::commands;
using net2::proto::a2s::async_cmd;
using machine_t = net2::proto::a2s::client_machine_t;

class fake_layer_t : public net2::proto::a2s::client_machine_layer_iface {
 public:
  int server_proto_major() const override { return major; }
  int server_proto_minor() const override { return minor; }
  void send_built(net2::request_queue& q) override {
    std::string s;
    for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
      boost::asio::const_buffer b = r->const_buffer();
      s.append(static_cast<const char*>(b.data()), b.size());
    }
    q.clear();
    // One token per line: the word, and the parameter when there is one.
    s.erase(s.size() - 2);
    wire.push_back(s);
  }
  int major = 2, minor = 18;
  std::vector<std::string> wire;
};

struct fixture_t {
  // Outlives the machine, whose held commands report into it.
  std::map<std::string, std::vector<bool> > results;
  fake_layer_t layer;
  machine_t m{&layer};

  // "A".."Z": reply-awaiting reports; "s1".."s9": notices; "bad": a report
  // that cannot be built.
  boost::shared_ptr<async_cmd> make(const std::string& name) {
    const cmds::callback_t cb = [this, name](bool ok) { results[name].push_back(ok); };
    if (name == "bad") return cmds::statistics("x\ny", cb);
    if (name[0] == 's') return cmds::offline_done(name);
    return cmds::statistics(name, cb);
  }
  void send(const std::string& name) {
    machine_t::released_t released;
    boost::shared_ptr<async_cmd> c = make(name);
    if (c->wants_reply())
      m.process_event(machine_t::ev_async_send_cmd_with_reply{c}, released);
    else
      m.process_event(machine_t::ev_async_send_simple_cmd{c}, released);
  }
  template <class Ev>
  void event(const Ev& ev) {
    machine_t::released_t released;
    m.process_event(ev, released);
  }
  // The parameters of the lines written so far.
  std::string written() {
    std::string out;
    for (const std::string& w : layer.wire) out += (out.empty() ? "" : ",") + w.substr(w.find(' ') + 1);
    return out;
  }
};

TEST(client_machine_test, held_back_commands_go_out_in_arrival_order) {
  struct case_t {
    const char* what;
    std::vector<std::string> script;  // "reply", "up", "down" or a command
    const char* wire;
  };
  const case_t cases[] = {
      {"reply-awaiting command then its reply", {"up", "A", "reply"}, "A"},
      {"notices go out at once", {"up", "s1", "s2"}, "s1,s2"},
      {"one awaited at a time", {"up", "P", "A", "B"}, "P"},
      {"A, B, C behind P", {"up", "P", "A", "B", "C", "reply", "reply", "reply"}, "P,A,B,C"},
      {"s1 A s2 B behind P: s1 A, then s2 B", {"up", "P", "s1", "A", "s2", "B", "reply"}, "P,s1,A"},
      {"s1 A s2 B behind P, two replies", {"up", "P", "s1", "A", "s2", "B", "reply", "reply"}, "P,s1,A,s2,B"},
      {"reply without awaited command", {"up", "reply", "s1"}, "s1"},
      {"nothing while disconnected", {"A", "s1", "up", "B"}, "B"},
      {"held back commands are not sent after a loss", {"up", "P", "A", "s1", "down", "up", "B"}, "P,B"},
      {"a command that cannot be built blocks nothing", {"up", "bad", "A", "reply", "B"}, "A,B"},
      {"held back and unbuildable", {"up", "P", "bad", "s1", "A", "reply"}, "P,s1,A"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    fixture_t f;
    for (const std::string& step : c.script) {
      if (step == "reply")
        f.event(machine_t::ev_async_got_reply{});
      else if (step == "up")
        f.event(machine_t::ev_connected{});
      else if (step == "down")
        f.event(machine_t::ev_disconnected{});
      else
        f.send(step);
    }
    EXPECT_EQ(f.written(), c.wire);
  }
}

TEST(client_machine_test, done_flags_and_callbacks) {
  fixture_t f;
  f.send("X");  // disconnected: dropped undone
  f.event(machine_t::ev_connected{});
  f.send("A");
  EXPECT_EQ(f.m.state(), machine_t::st_busy);
  ASSERT_TRUE(f.m.op());
  EXPECT_FALSE(f.m.op()->done);
  f.send("B");
  f.send("C");
  f.send("s1");
  EXPECT_EQ(f.m.held_back(), 3u);
  EXPECT_TRUE(f.results.empty() || f.results.count("X"));
  f.event(machine_t::ev_async_got_reply{});  // A answered, B goes out
  EXPECT_EQ(f.results["A"], std::vector<bool>{true});
  EXPECT_TRUE(f.results["B"].empty());
  f.send("bad");
  f.event(machine_t::ev_disconnected{});  // B awaited, C and bad held back
  EXPECT_EQ(f.m.state(), machine_t::st_disconnected);
  EXPECT_FALSE(f.m.op());
  EXPECT_EQ(f.m.held_back(), 0u);
  EXPECT_EQ(f.results["X"], std::vector<bool>{false});
  EXPECT_EQ(f.results["B"], std::vector<bool>{false});
  EXPECT_EQ(f.results["C"], std::vector<bool>{false});
  EXPECT_EQ(f.results["bad"], std::vector<bool>{false});
  f.event(machine_t::ev_connected{});
  EXPECT_EQ(f.m.state(), machine_t::st_ready);
  f.send("D");
  EXPECT_EQ(f.written(), "A,B,D");
}

TEST(client_machine_test, version_is_stamped_before_each_build) {
  fixture_t f;
  f.event(machine_t::ev_connected{});
  const boost::shared_ptr<async_cmd> c =
      cmds::c_start(1, net2::proto::a2s::child_type_t(7), 2, "a", "b");
  machine_t::released_t released;
  f.layer.minor = 6;
  f.m.process_event(machine_t::ev_async_send_simple_cmd{c}, released);
  f.layer.minor = 7;
  f.m.process_event(machine_t::ev_async_send_simple_cmd{c}, released);
  ASSERT_EQ(f.layer.wire.size(), 2u);
  EXPECT_EQ(f.layer.wire[0].substr(25), "1 4 2 a b");
  EXPECT_EQ(f.layer.wire[1].substr(25), "1 7 2 a b");
  EXPECT_EQ(c->server_minor, 7);
  EXPECT_TRUE(c->done);
}

TEST(client_machine_test, stop_runs_its_action_after_the_write_or_at_the_deadline) {
  boost::asio::io_service io;
  int runs = 0;
  {
    // Written: the action runs once, and the released command's timer
    // never fires.
    boost::shared_ptr<async_cmd> s = cmds::stop(io, [&] { ++runs; }, 60000000);
    net2::request_queue q = s->build();
    q.mark_all_sent();
    q.clear();
    EXPECT_EQ(runs, 1);
  }
  io.run();
  EXPECT_EQ(runs, 1);
  io.restart();
  // Kept alive past its deadline: the timer runs the action.
  boost::shared_ptr<async_cmd> held = cmds::stop(io, [&] { ++runs; }, 1000);
  io.run();
  EXPECT_EQ(runs, 2);
  // A write that failed runs nothing.
  net2::request_queue q = held->build();
  q.clear();
  EXPECT_EQ(runs, 2);
}

}  // namespace client_machine_test
