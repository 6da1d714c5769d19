// A protocol client on an io_service of three threads, logged in to the KS
// server double on loopback, with every reply signal recorded as text.
//
//   class my_test_t : public client_fixture::client_fixture_t {};
//   TEST_F(my_test_t, x) {
//     connect("[2, 18]");
//     settle();                          // initial requests answered
//     ks.step(R"({"do": "send", "text": "CONFIG 0 30"})");
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net2/proto/a2s_commands.h"
#include "net2/proto/client.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace client_fixture {

// Completion callbacks of reports by name, waited for.
class cf_results_t {
 public:
  net2::proto::a2s::commands::callback_t cb(const std::string& name) {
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
  std::size_t count() {
    std::lock_guard<std::mutex> l(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<bool> > got_;
  std::size_t count_ = 0;
};

// What the client's reply signals carried, one text per raise:
// "config 5 30 Key|Value", "install a|b", "rights 1:1,5:0", "schedule x",
// "time -200000000", "options detail".
class cf_events_t {
 public:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits until an event starting with prefix has come.
  bool wait_for(const std::string& prefix, int ms = 20000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (const std::string& e : events_)
        if (e.compare(0, prefix.size(), prefix) == 0) return true;
      return false;
    });
  }
  // Every event so far joined by "; ", and forgotten.
  std::string take() {
    std::lock_guard<std::mutex> l(m_);
    std::string out;
    for (const std::string& e : events_) out += (out.empty() ? "" : "; ") + e;
    events_.clear();
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

inline std::string cf_join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out;
}

class client_fixture_t : public ::testing::Test {
 protected:
  typedef boost::property_tree::ptree ptree;
  typedef net2::proto::a2s::client client;

  void SetUp() override {
    ASSERT_TRUE(ks.start(dir.path())) << ks.log();
    c = client::create(io.io, net2::proto::a2s::session_layer::default_settings(), stop_deadline_us());
    c->on_connection_result.connect([this](net2::proto::a2s::connection_errors code, const char*) {
      std::lock_guard<std::mutex> l(m_);
      codes_.push_back(static_cast<int>(code));
      cv_.notify_all();
    });
    c->lower()->on_connection_lost.connect([this] {
      std::lock_guard<std::mutex> l(m_);
      ++losses_;
      cv_.notify_all();
    });
    c->on_config.connect([this](unsigned a, unsigned b, const std::vector<std::string>& v) {
      events.add("config " + std::to_string(a) + " " + std::to_string(b) + " " + cf_join(v));
    });
    c->on_install_list.connect([this](std::vector<std::string>& v) { events.add("install " + cf_join(v)); });
    c->on_rights.connect([this](const rights_t& r) {
      std::string s;
      for (const auto& kv : r) s += (s.empty() ? "" : ",") + std::to_string(kv.first) + ":" + std::to_string(kv.second);
      events.add("rights " + s);
    });
    c->on_schedule.connect([this](const std::string& s) { events.add("schedule " + s); });
    c->on_time_offset.connect([this](long offset) { events.add("time " + std::to_string(offset)); });
    c->on_options_check_failed = [this](const std::string& s) { events.add("options " + s); };
  }
  void TearDown() override {
    if (c) c->lower()->disconnect();
    ks.stop();
    io.stop();
    c.reset();
    if (HasFailure()) std::cerr << "--- double's log\n" << ks.log() << "--- agent's log\n" << logger.text();
  }
  // How long a smart disconnect waits for its STOP line to be written.
  virtual long stop_deadline_us() const { return 100000; }
  net2::proto::a2s::session_layer::connect_opts opts() {
    net2::proto::a2s::session_layer::connect_opts o;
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
  // After connect at 2.4 or later: the initial requests have gone out and
  // their answers have been handled; the recorded events are dropped.
  void settle() {
    EXPECT_EQ("OFFLINEDONE %Z", next());
    EXPECT_EQ("GETRIGHTS", next());
    EXPECT_EQ("GETCONFIG 30", next());
    EXPECT_EQ("GETINSTALL", next());
    EXPECT_EQ("GETMYSCHEDULE", next());
    EXPECT_TRUE(events.wait_for("schedule "));
    events.take();
  }
  // The next agent command: "WORD params" (the time fields as they came),
  // with " !error" for each fault the double found; "<closed>" or
  // "<timeout>"-like texts when none came.
  std::string next(double timeout = 10) {
    const ptree r = ks.step(R"({"do": "expect", "timeout": )" + std::to_string(timeout) + "}");
    if (r.get<std::string>("ok") != "true" && !r.get_child_optional("line"))
      return "<" + r.get<std::string>("error", "") + ">";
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
  // The double sends one raw command text, numbered by it.
  void send(const std::string& text) {
    const ptree r = ks.step(R"({"do": "send", "text": )" + vx_test::ks_json(text) + "}");
    EXPECT_EQ("true", r.get<std::string>("ok", "")) << text << ": " << r.get<std::string>("error", "");
  }
  // The connection ends from the agent's side (true), waited for.
  bool closed_by_agent() {
    const ptree r = ks.step(R"({"do": "wait_closed", "timeout": 10})");
    return r.get<std::string>("ok", "") == "true";
  }
  // Waits until the client has seen n connection losses in all.
  bool wait_losses(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return losses_ >= n; });
  }
  int losses() {
    std::lock_guard<std::mutex> l(m_);
    return losses_;
  }

  vx_test::temp_dir_t dir{"vexil_client_"};
  vx_test::ks_double_t ks;
  net2_test::message_logger_t logger;
  net2_test::log_scope_t log_scope{&logger};
  net2_test::io_runner_t io;
  cf_events_t events;
  boost::shared_ptr<client> c;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> codes_;
  int losses_ = 0;
};

}  // namespace client_fixture
