// The server's orders over the wire: the real client against the KS server
// double, each order's signal and arguments, the wrong-count lines, the
// violations and the connections closed without one; the reading of update
// announcements as a table of bodies.
#include "net2/proto/cln_cmd_orders.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kern/exceptions.h"
#include "kern/rozad_settings.h"
#include "net2/proto/client.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace orders_test {

using net2::proto::a2s::client;
using net2::proto::a2s::connection_errors;
using net2::proto::a2s::file_state_t;
using net2::proto::a2s::session_layer;
typedef boost::property_tree::ptree ptree;

std::string ord_files_text(const std::vector<file_state_t>& files) {
  std::string out;
  for (const file_state_t& f : files) {
    if (!out.empty()) out += ";";
    out += std::to_string(f.size) + " " + f.digest + " " + f.name;
  }
  return "[" + out + "]";
}

// Every order signal of the client as one line of text per raise; the
// listener named in `thrower` fails after recording.
class ord_recorder_t {
 public:
  void attach(client& c) {
    c.on_admin_message.connect([this](const std::string& t) { add("admin_message", t); });
    c.on_expiration.connect([this](unsigned long v) { add("expiration", std::to_string(v)); });
    c.on_scan.connect([this](const std::string& t) { add("scan", t); });
    c.on_rozad.connect([this](const boost::shared_ptr<rozad_settings_t>& s) {
      std::string text;
      s->store(text);
      add("rozad", text);
    });
    c.on_unix_rozad.connect([this](const std::string& t) { add("unix_rozad", t); });
    c.on_mac_rozad.connect([this](const std::string& t) { add("mac_rozad", t); });
    c.on_break_scan.connect([this](net2::proto::a2s::child_type_t t) { add("break_scan", std::to_string(t)); });
    c.on_interrupt_scan.connect([this](unsigned int pid) { add("interrupt_scan", std::to_string(pid)); });
    c.on_uninstall.connect([this](const std::string& t) { add("uninstall", t); });
    c.on_primary_group_changed.connect([this] { add("primary_group_changed", ""); });
    c.on_force_update.connect([this](net2::proto::a2s::update_mode_ m) { add("force_update", std::to_string(m)); });
    c.on_reboot_system.connect([this](const std::string& t, int n) { add("reboot_system", t + "," + std::to_string(n)); });
    c.on_snf_update.connect([this](const std::string& p, unsigned long rev, int n, std::vector<file_state_t>& files) {
      last_files = files;
      add("snf_update", p + "," + std::to_string(rev) + "," + std::to_string(n) + "," +
                            (files.size() > 4 ? std::to_string(files.size()) + " files" : ord_files_text(files)));
    });
  }

  // Waits for the event and returns those recorded before it, dropping all.
  bool take_until(const std::string& event, std::vector<std::string>& before, int ms = 20000) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
          for (const std::string& e : events_)
            if (e == event) return true;
          return false;
        }))
      return false;
    before.clear();
    for (const std::string& e : events_) {
      if (e == event) break;
      before.push_back(e);
    }
    events_.clear();
    return true;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

  std::string thrower;
  bool throw_cast = false;
  std::vector<file_state_t> last_files;

 private:
  void add(const std::string& name, const std::string& args) {
    {
      std::lock_guard<std::mutex> l(m_);
      events_.push_back(name + "(" + args + ")");
      cv_.notify_all();
    }
    if (name != thrower) return;
    if (throw_cast) throw boost::bad_lexical_cast();
    throw std::runtime_error("listener failed");
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class orders_test_t : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ks.start(dir.path())) << ks.log();
    // The initial requests stay unanswered: the orders need no reply
    // handler, and nothing waiting must keep them back.
    expect_ok(ks.step(
        R"({"do": "replies", "table": {"GETRIGHTS": [], "GETCONFIG": [], "GETINSTALL": [], "GETMYSCHEDULE": []}})"));
    c = client::create(io.io, session_layer::default_settings(), 100000);
    c->on_connection_result.connect([this](connection_errors code, const char*) {
      std::lock_guard<std::mutex> l(m_);
      codes_.push_back(static_cast<int>(code));
      cv_.notify_all();
    });
    rec.attach(*c);
  }
  void TearDown() override {
    if (c) c->lower()->disconnect();
    ks.stop();
    io.stop();
    c.reset();
    if (HasFailure()) std::cerr << "--- double's log\n" << ks.log() << "--- agent's log\n" << logger.text();
  }
  void expect_ok(const ptree& r) { EXPECT_EQ("true", r.get<std::string>("ok", "")) << r.get<std::string>("error", ""); }

  // Logs in and takes the first two lines: OFFLINEDONE, then the rights
  // request that stays awaited.
  void connect() {
    std::size_t before;
    {
      std::lock_guard<std::mutex> l(m_);
      before = codes_.size();
    }
    session_layer::connect_opts o;
    o.agent_id = "A1";
    o.agent_password = "pw one";
    o.host_name = "hostA";
    c->async_connect("tcp/127.0.0.1:" + std::to_string(ks.port), o);
    const ptree r = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}, "version": [2, 18]})");
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
    {
      std::unique_lock<std::mutex> l(m_);
      ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [&] { return codes_.size() > before; }));
      ASSERT_EQ(0, codes_.back());
    }
    ASSERT_EQ("OFFLINEDONE %Z", next());
    ASSERT_EQ("GETRIGHTS", next());
  }
  // The next agent line without its number, "<closed>" and the like when
  // none came, with " !error" for what the double found wrong.
  std::string next(double timeout = 10) {
    const ptree r = ks.step(R"({"do": "expect", "timeout": )" + std::to_string(timeout) + "}");
    if (!r.get_child_optional("line")) return "<" + r.get<std::string>("error", "") + ">";
    const ptree& line = r.get_child("line");
    std::string text = line.get<std::string>("text");
    text = text.substr(text.find(' ') + 1);
    for (const std::string& e : vx_test::ks_strings(line, "errors")) text += " !" + e;
    return text;
  }
  void send(const std::string& text, const std::string* body = nullptr) {
    std::string step = R"({"do": "send", "text": )" + vx_test::ks_json(text);
    if (body) step += R"(, "body": )" + vx_test::ks_json(*body);
    expect_ok(ks.step(step + "}"));
  }
  // Sends a harmless order and waits until it was handled: everything sent
  // before it was handled too. Returns the events before it.
  std::vector<std::string> sync() {
    std::vector<std::string> before;
    const std::string mark = "mark" + std::to_string(++marks_);
    send("ADMINMESSAGE " + mark);
    EXPECT_TRUE(rec.take_until("admin_message(" + mark + ")", before)) << mark;
    return before;
  }

  vx_test::temp_dir_t dir{"vexil_orders_"};
  vx_test::ks_double_t ks;
  net2_test::message_logger_t logger;
  net2_test::log_scope_t log_scope{&logger};
  net2_test::io_runner_t io;
  boost::shared_ptr<client> c;
  ord_recorder_t rec;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> codes_;
  int marks_ = 0;
};

const char* const ord_settings = "1TTTTFTTTFTFFF1220100400 1%S/home 0";
const char* const ord_settings_quoted = "1TTTTFTTTFTFFF1220100400%S1%PS/home%S0";

std::string ord_many_files(std::size_t n) {
  std::string body = "7 0";
  for (std::size_t i = 0; i < n; ++i) body += "\n1 d f";
  return body + "\n";
}

TEST_F(orders_test_t, each_order_raises_its_signal_or_is_refused) {
  const std::string wrong = "[A2SClient] Wrong params number in command ";
  const std::string violation_log = "Will disconnect due to violation";
  const std::string rozad = std::string("ROZAD ") + ord_settings_quoted;
  struct row_t {
    std::string line;
    const char* body;  // nullptr: none
    std::vector<std::string> events;
    // "": the connection stays; "closed": closed without VIOLATION;
    // otherwise the VIOLATION line as sent, logged once, and nothing left
    // the event loop.
    std::string outcome;
    std::string logged;
    const char* thrower;
    bool throw_cast;
  };
  const std::string many = ord_many_files(65537);
  const row_t rows[] = {
      // Scan orders: the whole text decoded as one piece.
      {"UNIXESCAN {%22a%22:%S1,%S%22b%22:%S%22x%Sy%22}", nullptr, {"unix_rozad({\"a\": 1, \"b\": \"x y\"})"}, "", "",
       "", false},
      {"UNIXESCAN", nullptr, {"unix_rozad()"}, "", "", "", false},
      {"SCAN a%Sb c", nullptr, {"scan(a b c)"}, "", "", "", false},
      {"MACESCAN x%Ny", nullptr, {"mac_rozad(x\ny)"}, "", "", "", false},
      {"MACESCAN 100%", nullptr, {}, "VIOLATION invalid%Sparameters%Sin%SMACESCAN%Scommand", "", "", false},
      {"SCAN a%Q", nullptr, {}, "VIOLATION invalid%Sparameters%Sin%SSCAN%Scommand", "", "", false},
      {"ADMINMESSAGE hello%Sworld %P %Q", nullptr, {"admin_message(hello%Sworld %P %Q)"}, "", "", "", false},
      {rozad + " 7", nullptr, {std::string("rozad(") + ord_settings + ")"}, "", "", "", false},
      {rozad, nullptr, {}, "", wrong + "SCAN", "", false},
      {rozad + " 7 8", nullptr, {}, "", wrong + "SCAN", "", false},
      {"ROZAD 9TTT 7", nullptr, {}, "VIOLATION invalid%Sparameters%Sin%SROZAD%Scommand", "", "", false},
      // A listener's failure is the agent's own, of whatever kind.
      {rozad + " 7", nullptr, {std::string("rozad(") + ord_settings + ")"}, "closed", "", "rozad", true},
      // Scan stops.
      {"BREAKSCAN 2", nullptr, {"break_scan(2)"}, "", "", "", false},
      {"BREAKSCAN x", nullptr, {}, "VIOLATION error%Sduring%Sprocessing%Sbreakscan%Stype", "", "", false},
      {"BREAKSCAN 1 2", nullptr, {}, "", wrong + "BREAKSCAN", "", false},
      {"BREAKSCAN 3", nullptr, {"break_scan(3)"}, "VIOLATION error%Sduring%Sprocessing%Sbreakscan%Stype", "",
       "break_scan", true},
      {"INTERRUPTSCAN -1", nullptr, {"interrupt_scan(4294967295)"}, "", "", "", false},
      {"INTERRUPTSCAN +4294967295", nullptr, {"interrupt_scan(4294967295)"}, "", "", "", false},
      {"INTERRUPTSCAN 4294967296", nullptr, {}, "VIOLATION error%Sduring%Sprocessing%Sinterrupt%Sscan%Spid", "", "",
       false},
      // Every blank separates: an empty first parameter.
      {"INTERRUPTSCAN  5", nullptr, {}, "", wrong + "INTERRUPTSCAN", "", false},
      {"INTERRUPTSCAN 12", nullptr, {"interrupt_scan(12)"}, "closed", "", "interrupt_scan", false},
      // Expiration: ticks of 10 ns since 0001-01-01.
      {"EXPIRATION 0", nullptr, {"expiration(0)"}, "", "", "", false},
      {"EXPIRATION %Z", nullptr, {"expiration(0)"}, "", "", "", false},
      {"EXPIRATION 20270101000000123", nullptr, {"expiration(6393435840012300000)"}, "", "", "", false},
      {"EXPIRATION 0 0", nullptr, {}, "", wrong + "EXPIRATION", "", false},
      {"EXPIRATION 2027010100000000", nullptr, {}, "VIOLATION error%Sduring%Sprocessing%Sexpiration%Stime", "", "",
       false},
      {"EXPIRATION 20270101000000000", nullptr, {"expiration(6393435840000000000)"},
       "VIOLATION error%Sduring%Sprocessing%Sexpiration%Stime", "", "expiration", false},
      // Uninstall and reboot.
      {"UNINSTALL prod%S1", nullptr, {"uninstall(prod 1)"}, "", "", "", false},
      {"UNINSTALL", nullptr, {}, "", wrong + "UNINSTALL", "", false},
      {"UNINSTALL a b", nullptr, {}, "", wrong + "UNINSTALL", "", false},
      {"UNINSTALL %Q", nullptr, {}, "VIOLATION invalid%Squoting%Sin%Sparameter%S1", "", "", false},
      {"UNINSTALL x", nullptr, {"uninstall(x)"}, "closed", "", "uninstall", false},
      {"UNINSTALL y", nullptr, {"uninstall(y)"}, "closed", "", "uninstall", true},
      {"REBOOTSYSTEM now 30", nullptr, {"reboot_system(now,30)"}, "", "", "", false},
      {"REBOOTSYSTEM in%S5 -2147483648", nullptr, {"reboot_system(in 5,-2147483648)"}, "", "", "", false},
      {"REBOOTSYSTEM now", nullptr, {}, "", wrong + "REBOOTSYSTEM", "", false},
      {"REBOOTSYSTEM now x", nullptr, {}, "VIOLATION invalid%Sparameters%Sin%SREBOOTSYSTEM%Scommand", "", "", false},
      {"REBOOTSYSTEM now 2147483648", nullptr, {}, "VIOLATION invalid%Sparameters%Sin%SREBOOTSYSTEM%Scommand", "",
       "", false},
      {"REBOOTSYSTEM now 5", nullptr, {"reboot_system(now,5)"}, "closed", "", "reboot_system", true},
      // Forced updates: the letter case matters.
      {"FORCEUPDATE A", nullptr, {"force_update(2)"}, "", "", "", false},
      {"FORCEUPDATE F", nullptr, {"force_update(1)"}, "", "", "", false},
      {"FORCEUPDATE a", nullptr, {"force_update(0)"}, "", "", "", false},
      {"FORCEUPDATE", nullptr, {}, "", wrong + "FORCEUPDATE", "", false},
      {"FORCEUPDATE A F", nullptr, {}, "", wrong + "FORCEUPDATE", "", false},
      {"WRONGBASES", nullptr, {"force_update(3)"}, "", "", "", false},
      {"WRONGBASES x %Q", nullptr, {"force_update(3)"}, "", "", "", false},
      // Announcements.
      {"SNF_UPDATE 10-vxlbases", "7 0\n100 0123456789abcdef0123456789abcdef a.bin\n",
       {"snf_update(10-vxlbases,7,0,[100 0123456789abcdef0123456789abcdef a.bin])"}, "", "", "", false},
      {"SNF_UPDATE 20-vxlunix extra", "8 -1", {"snf_update(20-vxlunix,8,-1,[])"}, "", "", "", false},
      {"SNF_UPDATE", "7 0\n", {}, "VIOLATION invalid%Snumber%Sof%Sparameters%Sin%SSNF_UPDATE%Scommand", "", "",
       false},
      {"SNF_UPDATE 10-vxlbases", "7 0\n1 d f\n\n", {}, "VIOLATION invalid%Sparameters%Sin%SSNF_UPDATE%Scommand", "",
       "", false},
      {"SNF_UPDATE 10-vxlbases", nullptr, {}, "VIOLATION invalid%Sparameters%Sin%SSNF_UPDATE%Scommand", "", "",
       false},
      {"SNF_UPDATE 10-vxlbases", "x 0", {}, "VIOLATION invalid%Sparameters%Sin%SSNF_UPDATE%Scommand", "", "", false},
      {"SNF_UPDATE 10-vxlbases", "7 0\n1x d f", {}, "VIOLATION invalid%Sparameters%Sin%SSNF_UPDATE%Scommand", "",
       "", false},
      {"SNF_UPDATE 10-vxlbases", many.c_str(), {}, "VIOLATION too%Smany%Sfiles%Sin%SSNF_UPDATE%Scommand", "", "",
       false},
      {"SNF_UPDATE 10-vxlbases", "7 0 1 d f", {"snf_update(10-vxlbases,7,0,[1 d f])"}, "closed", "", "snf_update",
       false},
  };
  bool connected = false;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.line);
    if (!connected) {
      ASSERT_NO_FATAL_FAILURE(connect());
      connected = true;
    }
    rec.thrower = row.thrower;
    rec.throw_cast = row.throw_cast;
    const std::size_t wrong_before = logger.count(wrong);
    const std::size_t logged_before = row.logged.empty() ? 0 : logger.count(row.logged);
    const int errors_before = io.handler_errors.load();
    const std::size_t violations_before = logger.count(violation_log);
    if (row.body) {
      const std::string body = row.body;
      send(row.line, &body);
    } else {
      send(row.line);
    }
    if (row.outcome.empty()) {
      EXPECT_EQ(row.events, sync());
    } else {
      if (row.outcome != "closed") { EXPECT_EQ(row.outcome, next()); }
      EXPECT_EQ("fin", ks.step(R"({"do": "wait_closed"})").get<std::string>("how", ""));
      // Nothing more was sent, VIOLATION least of all.
      EXPECT_EQ("<closed>", next(0.2));
      if (row.outcome == "closed") {
        EXPECT_TRUE(io.wait_errors(errors_before + 1));
      } else {
        EXPECT_EQ(errors_before, io.handler_errors.load());
      }
      EXPECT_EQ(row.events, rec.take());
      connected = false;
    }
    EXPECT_EQ(wrong_before + (row.logged.empty() ? 0 : 1), logger.count(wrong));
    const bool violation = !row.outcome.empty() && row.outcome != "closed";
    EXPECT_EQ(violations_before + (violation ? 1 : 0), logger.count(violation_log));
    if (!row.logged.empty()) { EXPECT_EQ(logged_before + 1, logger.count(row.logged)); }
    rec.thrower.clear();
  }
  // The orders are never answered: a line of the agent's would have been
  // found in place of a VIOLATION or of the close above.
  if (connected) { EXPECT_EQ("<timeout>", next(0.3)); }
}

// The double announces files it made: sizes and MD5 digests reach the
// listener as the double computed them, in order, the list the listener's
// to keep.
TEST_F(orders_test_t, announcement_of_the_doubles_files) {
  connect();
  const ptree r = ks.step(
      R"({"do": "snf_update", "product": "10-vxlbases", "revision": 18446744073709551615, "number": 2147483647,)"
      R"( "files": [{"name": "daily.vdb", "size": 100000}, {"name": "empty.dat", "size": 0},)"
      R"( {"name": "x", "size": 1}]})");
  expect_ok(r);
  std::vector<file_state_t> want;
  for (const ptree& f : vx_test::ks_items(r, "files"))
    want.push_back({f.get<std::string>("name"), f.get<std::uint64_t>("size"), f.get<std::string>("digest")});
  ASSERT_EQ(3u, want.size());
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", want[1].digest);
  EXPECT_EQ(std::vector<std::string>{"snf_update(10-vxlbases,18446744073709551615,2147483647," +
                                     ord_files_text(want) + ")"},
            sync());
}

// The group's data are asked for again behind the awaited request, in the
// order of a new connection, while the signal comes at once. The reply
// handlers are not part of this test: it completes the awaited request
// itself, after a harmless order has told the double it was answered.
TEST_F(orders_test_t, group_change_requests_wait_behind_the_awaited_one) {
  connect();
  auto answered = [&] {
    sync();
    c->fire_got_reply();
  };
  answered();
  EXPECT_EQ("GETCONFIG 30", next());
  send("PGROUPCHANGED whatever %Q");
  EXPECT_EQ(std::vector<std::string>{"primary_group_changed()"}, sync());
  EXPECT_EQ("<timeout>", next(0.3));
  for (const char* want : {"GETINSTALL", "GETMYSCHEDULE", "GETRIGHTS", "GETCONFIG 30", "GETINSTALL", "GETMYSCHEDULE"}) {
    answered();
    EXPECT_EQ(want, next());
  }
  answered();
  EXPECT_EQ("<timeout>", next(0.3));
}

// The announcement's body, token by token.
TEST(orders_body_test, announcement_bodies) {
  using net2::proto::a2s::parse_snf_update_body;
  using net2::proto::a2s::snf_update_body_t;
  struct row_t {
    std::string body;
    // "revision number [files]" or the error family: "cast", "violation".
    std::string want;
  };
  const row_t rows[] = {
      {"7 0\n100 abc a.bin\n5 def b\n", "7 0 [100 abc a.bin;5 def b]"},
      // Spaces and line feeds are interchangeable.
      {"7\n0 100\nabc a.bin 5 def\nb", "7 0 [100 abc a.bin;5 def b]"},
      {"7 0", "7 0 []"},
      {"7 0\n", "7 0 []"},
      // A second line feed at the end is an empty size token.
      {"7 0\n\n", "cast"},
      {"7 0\n1 d f\n\n", "cast"},
      {"7 0 ", "cast"},
      // Two separators make an empty token in between.
      {"7 0 1  f", "7 0 [1  f]"},
      {"7  0", "cast"},
      // A carriage return belongs to its token.
      {"7 0\r\n", "cast"},
      {"7 0\n1 d f\r\n", "7 0 [1 d f\r]"},
      // A group cut short: the missing tokens are empty.
      {"7 0\n100", "7 0 [100  ]"},
      {"7 0\n100 d", "7 0 [100 d ]"},
      {"", "cast"},
      {"\n", "cast"},
      {"7", "cast"},
      {"x 0", "cast"},
      {"7 2147483648", "cast"},
      {"7 -2147483648", "7 -2147483648 []"},
      {"18446744073709551615 0", "18446744073709551615 0 []"},
      {"18446744073709551616 0", "cast"},
      {"7 0 -1 d f", "7 0 [18446744073709551615 d f]"},
      {"7 0 1x d f", "cast"},
  };
  for (const row_t& row : rows) {
    std::string got;
    try {
      const snf_update_body_t b = parse_snf_update_body(std::vector<char>(row.body.begin(), row.body.end()));
      got = std::to_string(b.revision) + " " + std::to_string(b.number) + " " + ord_files_text(b.files);
    } catch (const boost::bad_lexical_cast&) {
      got = "cast";
    } catch (const net2::proto::text_protocol_error_shell_t& e) {
      got = std::string("violation: ") + e.what();
    }
    EXPECT_EQ(row.want, got) << "body \"" << row.body << "\"";
  }

  // The largest list, and one record more.
  const std::string largest = ord_many_files(net2::proto::a2s::max_snf_update_files);
  EXPECT_EQ(65536u, parse_snf_update_body(std::vector<char>(largest.begin(), largest.end())).files.size());
  const std::string over = ord_many_files(65537);
  EXPECT_EQ("too many files in SNF_UPDATE command",
            vx_test::error_of<net2::proto::text_protocol_error_shell_t>(
                [&] { parse_snf_update_body(std::vector<char>(over.begin(), over.end())); }));
}

}  // namespace orders_test
