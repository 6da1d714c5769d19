// The server's replies and unknown words through the protocol client, on the
// wire against the KS server double: which request a reply completes, what
// reaches the client's signals, and which replies end the connection with a
// VIOLATION line or without one. Also the time exchange's verdict.
#include <gtest/gtest.h>

#include <boost/core/demangle.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "net2/proto/a2s_commands.h"
#include "net2/proto/client.h"
#include "net2/proto/client_cmd_handlers.h"
#include "net2/proto/cln_cmd_replies.h"
#include "tests/net2/client_test_fixture.h"

namespace cln_replies_test {

namespace cmds = net2::proto::a2s::commands;
using net2::proto::a2s::async_cmd;
using net2::proto::a2s::time_verdict_t;

// The text as the agent quotes it on a VIOLATION line.
std::string crt_quoted(const std::string& text) {
  std::string out;
  for (char ch : text) out += ch == ' ' ? std::string("%S") : std::string(1, ch);
  return out;
}

class cln_replies_test_t : public client_fixture::client_fixture_t {
 protected:
  // The double's own answer to each request word, put back after a row.
  static std::string crt_default_reply(const std::string& word) {
    if (word == "GETCONFIG") return R"(["CONFIG 0 {p0}"])";
    if (word == "GETRIGHTS") return R"(["RIGHTS 0"])";
    if (word == "GETINSTALL") return R"(["INSTALLLIST"])";
    if (word == "GETMYSCHEDULE") return R"(["SCHEDULE 0"])";
    if (word == "SAVECONFIG") return R"(["CONFIGACCEPTED OK"])";
    if (word == "ENVIRONMENT") return R"(["ENVIRONMENTACCEPTED OK"])";
    return R"(["TIME {p0} {ticks}"])";
  }
  void set_reply(const std::string& word, const std::string& lines) {
    ks.step(R"({"do": "replies", "table": {")" + word + R"(": )" + lines + "}}");
  }
};

// The request a row leaves pending before the server's lines, by name.
struct crt_request_t {
  boost::shared_ptr<async_cmd> cmd;
  std::string word;  // its word on the wire
};

crt_request_t crt_make_request(const std::string& name, const cmds::callback_t& cb) {
  if (name == "config") return {cmds::get_config(30), "GETCONFIG"};
  if (name == "rights") return {cmds::get_rights(), "GETRIGHTS"};
  if (name == "install") return {cmds::get_install_list(), "GETINSTALL"};
  if (name == "schedule") return {cmds::get_schedule(), "GETMYSCHEDULE"};
  if (name == "save") return {cmds::save_config(1, "text", cb), "SAVECONFIG"};
  if (name == "env" || name == "env-unheard") return {cmds::environment("a", "b", cb), "ENVIRONMENT"};
  if (name == "time") return {cmds::time_sync::create(), "GETTIME"};
  return {};
}

TEST_F(cln_replies_test_t, replies_complete_their_request_and_reach_the_signals) {
  struct case_t {
    const char* what;
    const char* request;  // "" for none
    const char* line;
    const char* body;     // sent with the line when not null
    const char* events;   // what reached the signals
    // "done" (the connection goes on), "closed" (no VIOLATION line), or the
    // VIOLATION text.
    const char* outcome;
    bool request_done;
  };
  const case_t cases[] = {
      {"CONFIG completes GETCONFIG", "config", "CONFIG 5 30 Key Value", nullptr, "config 5 30 Key|Value", "done",
       true},
      {"CONFIG -1 wraps around", "config", "CONFIG -1 30", nullptr, "config 4294967295 30 ", "done", true},
      {"CONFIG with one parameter", "config", "CONFIG 5", nullptr, "",
       "invalid number of parameters in CONFIG command", false},
      {"CONFIG with one parameter, nothing pending", "", "CONFIG 5", nullptr, "",
       "invalid number of parameters in CONFIG command", false},
      {"CONFIG x 30", "config", "CONFIG x 30", nullptr, "", "cannot convert first two CONFIG parameters to numbers",
       false},
      {"CONFIG with two blanks: an empty second number", "config", "CONFIG 5  30", nullptr, "",
       "cannot convert first two CONFIG parameters to numbers", false},
      {"CONFIG above 32 bits", "config", "CONFIG 4294967296 30", nullptr, "",
       "cannot convert first two CONFIG parameters to numbers", false},
      {"CONFIG while GETRIGHTS is pending", "rights", "CONFIG 0 30", nullptr, "", "unexpected CONFIG", false},
      {"RIGHTS", "rights", "RIGHTS 2 1 1 5 0", nullptr, "rights 1:1,5:0", "done", true},
      // Refused after the request was completed.
      {"RIGHTS x", "rights", "RIGHTS x", nullptr, "", "invalid parameters in RIGHTS command", true},
      {"RIGHTS with a pair short", "rights", "RIGHTS 2 1 1", nullptr, "", "invalid parameters in RIGHTS command", true},
      {"RIGHTS with a token left over", "rights", "RIGHTS 1 1 1 9", nullptr, "", "invalid parameters in RIGHTS command",
       true},
      {"RIGHTS with a value badly quoted", "rights", "RIGHTS 1 1 1%", nullptr, "", "invalid parameters in RIGHTS command",
       true},
      {"RIGHTS with a listener that fails", "rights", "RIGHTS 1 7 1", nullptr, "rights 7:1", "closed", true},
      {"SCHEDULE passes its text raw", "schedule", "SCHEDULE a%Sb  c", nullptr, "schedule a%Sb  c", "done", true},
      {"INSTALLLIST decodes each item", "install", "INSTALLLIST a%Sb c", nullptr, "install a b|c", "done", true},
      {"INSTALLLIST a  b: three items", "install", "INSTALLLIST a  b", nullptr, "install a||b", "done", true},
      {"INSTALLLIST without items", "install", "INSTALLLIST", nullptr, "install ", "done", true},
      {"INSTALLLIST with bad quoting", "install", "INSTALLLIST a%", nullptr, "", "invalid quoting in parameter 1", false},
      {"SCHEDULE while GETINSTALL is pending", "install", "SCHEDULE 0", nullptr, "", "unexpected SCHEDULE", false},
      {"ACCEPTED completes GETCONFIG, nothing to its signal", "config", "ACCEPTED", nullptr, "", "done", true},
      {"ACCEPTED with a body", "config", "ACCEPTED", "junk", "", "done", true},
      {"CONFIGACCEPTED FAILED is an answer", "save", "CONFIGACCEPTED FAILED", nullptr, "", "done", true},
      {"CONFIGACCEPTED without parameters", "save", "CONFIGACCEPTED", nullptr, "", "done", true},
      {"ENVIRONMENTACCEPTED FAILED alone", "env", "ENVIRONMENTACCEPTED FAILED", nullptr, "options ", "done", true},
      {"ENVIRONMENTACCEPTED FAILED with detail", "env", "ENVIRONMENTACCEPTED FAILED no%Sroom", nullptr,
       "options no room", "done", true},
      {"ENVIRONMENTACCEPTED OK", "env", "ENVIRONMENTACCEPTED OK", nullptr, "", "done", true},
      {"ENVIRONMENTACCEPTED FAILED, no callback", "env-unheard", "ENVIRONMENTACCEPTED FAILED x", nullptr, "", "done",
       true},
      {"ACCEPTED, nothing pending", "", "ACCEPTED", nullptr, "", "unexpected ACCEPTED", false},
      {"CONFIGACCEPTED, nothing pending", "", "CONFIGACCEPTED OK", nullptr, "", "unexpected CONFIGACCEPTED", false},
      {"ENVIRONMENTACCEPTED, nothing pending", "", "ENVIRONMENTACCEPTED OK", nullptr, "",
       "unexpected ENVIRONMENTACCEPTED", false},
      {"RIGHTS, nothing pending", "", "RIGHTS 0", nullptr, "", "unexpected RIGHTS", false},
      {"INSTALLLIST, nothing pending", "", "INSTALLLIST", nullptr, "", "unexpected INSTALLLIST", false},
      {"SCHEDULE, nothing pending", "", "SCHEDULE 0", nullptr, "", "unexpected SCHEDULE", false},
      {"TIME unasked", "", "TIME 1 2", nullptr, "", "unexpected TIME", false},
      {"TIME while GETCONFIG is pending", "config", "TIME 1 2", nullptr, "", "unexpected TIME", false},
      {"TIME with one parameter", "time", "TIME 1", nullptr, "", "invalid number of parameters in TIME command",
       false},
      {"TIME with a number and a word", "time", "TIME 5 x", nullptr, "", "bad TIME command params", false},
  };
  // A listener's failure is the agent's own, whatever its kind.
  std::atomic<bool> failing_rights{false};
  c->on_rights.connect([&](const rights_t&) {
    if (failing_rights) throw boost::bad_lexical_cast();
  });
  int lost = 0;
  for (const case_t& row : cases) {
    SCOPED_TRACE(row.what);
    client_fixture::cf_results_t res;
    connect("[2, 18]");
    settle();
    const std::string request_name = row.request;
    if (request_name == "env-unheard") c->on_options_check_failed.clear();
    const std::size_t violations = logger.count("Will disconnect due to violation");
    const int errors = io.handler_errors.load();
    crt_request_t req = crt_make_request(request_name, res.cb("request"));
    bool probe = false;
    if (req.cmd) {
      set_reply(req.word, "[]");
      c->process_async_cmd(req.cmd);
      const std::string line = next();
      EXPECT_EQ(0u, line.find(req.word)) << line;
      EXPECT_EQ(std::string::npos, line.find(" !")) << line;
      // Goes out only once the request is answered.
      c->process_async_cmd(cmds::statistics("probe", res.cb("probe")));
      probe = true;
    }
    failing_rights = std::string(row.what).find("listener that fails") != std::string::npos;
    if (row.body)
      ks.step(R"({"do": "send", "text": )" + vx_test::ks_json(row.line) + R"(, "body": )" +
              vx_test::ks_json(row.body) + "}");
    else
      send(row.line);
    const std::string outcome = row.outcome;
    if (outcome == "done") {
      EXPECT_EQ("STATISTICS probe", next());
      ASSERT_TRUE(res.wait_count(1));
      EXPECT_EQ(res.of("probe"), std::vector<bool>{true});
      ks.step(R"({"do": "close", "how": "fin"})");
    } else if (outcome == "closed") {
      // A request completed before the failure lets the probe out first.
      std::string line = next();
      if (line == "STATISTICS probe") line = next();
      EXPECT_EQ("<closed>", line);
      ks.step(R"({"do": "close", "how": "fin"})");
      EXPECT_TRUE(io.wait_errors(errors + 1));
    } else {
      // The line goes out whole, and it is the connection's last, even
      // while an earlier write is still completing; it is logged once and
      // nothing leaves the event loop.
      std::string line = next();
      if (row.request_done && line == "STATISTICS probe") line = next();
      EXPECT_EQ("VIOLATION " + crt_quoted(outcome), line);
      EXPECT_EQ("<closed>", next());
      EXPECT_TRUE(closed_by_agent());
      ks.step(R"({"do": "close", "how": "fin"})");
      EXPECT_EQ(errors, io.handler_errors.load());
    }
    EXPECT_EQ(violations + (outcome == "done" || outcome == "closed" ? 0 : 1),
              logger.count("Will disconnect due to violation"));
    ASSERT_TRUE(wait_losses(++lost));
    failing_rights = false;
    EXPECT_EQ(row.events, events.take());
    if (req.cmd) {
      EXPECT_EQ(row.request_done, req.cmd->done);
      req.cmd.reset();
      set_reply(req.word, crt_default_reply(req.word));
    }
    if (probe) {
      ASSERT_TRUE(res.wait_count(request_name == "save" || request_name.compare(0, 3, "env") == 0 ? 2 : 1));
      if (outcome != "done" && outcome != "closed") {
        EXPECT_EQ(res.of("probe"), std::vector<bool>{false});
      }
      if (request_name == "save" || request_name.compare(0, 3, "env") == 0) {
        EXPECT_EQ(res.of("request"), std::vector<bool>{row.request_done});
      }
    }
    if (request_name == "env-unheard")
      c->on_options_check_failed = [this](const std::string& s) { events.add("options " + s); };
  }
}

// Words the client does not know: a violation at the header, and nothing
// after the word in the same data is dispatched.
TEST_F(cln_replies_test_t, unknown_words_are_violations_and_stop_their_block) {
  connect("[2, 18]");
  settle();
  set_reply("GETCONFIG", "[]");
  boost::shared_ptr<async_cmd> pending = cmds::get_config(30);
  c->process_async_cmd(pending);
  EXPECT_EQ("GETCONFIG 30", next());
  ks.step(R"({"do": "send_batch", "texts": ["scan", "CONFIG 0 30"]})");
  EXPECT_EQ("VIOLATION unknown%Scommand%Sscan", next());
  EXPECT_TRUE(closed_by_agent());
  ks.step(R"({"do": "close", "how": "fin"})");
  ASSERT_TRUE(wait_losses(1));
  EXPECT_EQ("", events.take());
  EXPECT_FALSE(pending->done);

  // Letter case matters; a body announced with an unknown word is never
  // waited for.
  set_reply("GETCONFIG", R"(["CONFIG 0 {p0}"])");
  connect("[2, 18]");
  settle();
  ks.step(R"({"do": "send", "text": "Accepted"})");
  EXPECT_EQ("VIOLATION unknown%Scommand%SAccepted", next());
  ks.step(R"({"do": "close", "how": "fin"})");
  ASSERT_TRUE(wait_losses(2));
  connect("[2, 18]");
  settle();
  ks.step(R"({"do": "send", "text": "QUUX", "body": "abc"})");
  EXPECT_EQ("VIOLATION unknown%Scommand%SQUUX", next());
}

// The vocabulary: each of the server's words reaches its own handler class,
// and every other text, a known word in other letter case too, reaches the
// handler of unknown words.
TEST_F(cln_replies_test_t, every_word_reaches_its_class_and_every_other_the_unknown_handler) {
  const std::vector<std::pair<std::string, std::string> > words = {
      // replies
      {"ACCEPTED", "cmd_accepted"},
      {"CONFIGACCEPTED", "cmd_config_accepted"},
      {"CONFIG", "cmd_config"},
      {"INSTALLLIST", "cmd_install_list"},
      {"RIGHTS", "cmd_rights"},
      {"SCHEDULE", "cmd_schedule"},
      {"TIME", "cmd_time"},
      {"ENVIRONMENTACCEPTED", "cmd_environment_accepted"},
      // notices
      {"CONFIGCHANGED", "cmd_config_changed"},
      {"RIGHTSCHANGED", "cmd_rights_changed"},
      {"INSTALLCHANGED", "cmd_install_list_changed"},
      {"SCHEDULECHANGED", "cmd_schedule_changed"},
      {"SETAGENTSTARTUP", "cmd_set_agent_startup"},
      {"OFFLINE", "cmd_offline"},
      {"SRS_UPDATE", "cmd_srs_update_t"},
      {"QCLEAN", "cmd_qclean"},
      {"QRESCAN", "cmd_qrescan"},
      {"QSENDFILE", "cmd_qsendfile"},
      {"QRESTORE", "cmd_qrestore"},
      {"QCHANGEACK", "cmd_qchange_ack"},
      {"QSYNCREQ", "cmd_qsyncreq"},
      {"RATEGROUP", "cmd_rate_group"},
      {"NETINSTIDRESYNC", "cmd_netinst_id_resync"},
      {"MESSAGE", "cmd_message"},
      // orders
      {"ADMINMESSAGE", "cmd_admin_message"},
      {"EXPIRATION", "cmd_expiration"},
      {"SCAN", "cmd_scan"},
      {"ROZAD", "cmd_rozad"},
      {"UNIXESCAN", "cmd_unixescan"},
      {"MACESCAN", "cmd_macescan"},
      {"BREAKSCAN", "cmd_break_scan"},
      {"INTERRUPTSCAN", "cmd_interrupt_scan"},
      {"UNINSTALL", "cmd_uninstall"},
      {"PGROUPCHANGED", "cmd_primary_group_changed"},
      {"SNF_UPDATE", "cmd_on_snf_update"},
      {"FORCEUPDATE", "cmd_force_update"},
      {"WRONGBASES", "cmd_wrong_bases"},
      {"REBOOTSYSTEM", "cmd_reboot_system"},
  };
  ASSERT_EQ(38u, words.size());
  const std::string ns = "net2::proto::a2s::cln_cmd::";
  const net2::proto::a2s::client::handler_ctors_t& table = net2::proto::a2s::client::get_handler_ctors();
  // The class of the handler a constructor makes.
  auto class_of = [this](net2::proto::a2s::client::handler_ctor_t ctor) {
    const boost::shared_ptr<net2::proto::cmd_handler_iface> h = ctor(c.get());
    return boost::core::demangle(typeid(*h).name());
  };
  EXPECT_EQ(words.size(), table.size());
  for (const auto& w : words) {
    const auto it = table.find(w.first);
    ASSERT_NE(table.end(), it) << w.first;
    EXPECT_EQ(ns + w.second, class_of(it->second)) << w.first;
  }
  ASSERT_TRUE(net2::proto::a2s::client::unknown_handler_ctor());
  EXPECT_EQ(ns + "cmd_unknown_t", class_of(net2::proto::a2s::client::unknown_handler_ctor()));
  for (const char* other : {"", "scan", "Accepted", "Config", "srs_update", "QUUX", "CONFIG ", "GETCONFIG", "VIOLATION",
                            "OFFLINEDONE", "ACK_RANGE", "ALIVE"})
    EXPECT_EQ(0u, table.count(other)) << other;
}

// An error that is no protocol violation closes the connection without a
// VIOLATION line; the handlers serve the next connection as before.
TEST_F(cln_replies_test_t, after_a_handler_error_the_next_connection_dispatches_normally) {
  bool throwing = true;
  c->on_config.connect([&](unsigned, unsigned, const std::vector<std::string>&) {
    if (throwing) throw std::runtime_error("listener failed");
  });
  connect("[2, 18]");
  EXPECT_EQ("OFFLINEDONE %Z", next());
  EXPECT_EQ("GETRIGHTS", next());
  EXPECT_EQ("GETCONFIG 30", next());
  // The answer's listener throws: closed without a VIOLATION line.
  for (std::string line = next(); line != "<closed>"; line = next()) {
    ASSERT_EQ(0u, line.find("GET")) << line;
  }
  ASSERT_TRUE(wait_losses(1));
  EXPECT_TRUE(io.wait_errors(1));
  throwing = false;
  events.take();

  connect("[2, 18]");
  settle();
  set_reply("GETCONFIG", "[]");
  c->process_async_cmd(cmds::get_config(7));
  EXPECT_EQ("GETCONFIG 7", next());
  send("CONFIG 1 7 k v");
  EXPECT_TRUE(events.wait_for("config "));
  EXPECT_EQ("config 1 7 k|v", events.take());
  // And after a violation too.
  send("ACCEPTED");
  EXPECT_EQ("VIOLATION unexpected%SACCEPTED", next());
  ks.step(R"({"do": "close", "how": "fin"})");
  ASSERT_TRUE(wait_losses(2));
  set_reply("GETCONFIG", R"(["CONFIG 0 {p0}"])");
  connect("[2, 18]");
  settle();
  c->process_async_cmd(cmds::get_config(8));
  EXPECT_EQ("GETCONFIG 8", next());
  EXPECT_TRUE(events.wait_for("config 0 8"));
}

// The handlers' protocol error: its text, long ones whole, and its source.
TEST(cln_replies_violation_test, text_and_source) {
  for (const std::string& word : {std::string("TIME"), std::string(300, 'W')}) {
    try {
      CLN_CMD_VIOLATION("unexpected %s", word.c_str());
      ADD_FAILURE() << "nothing raised";
    } catch (const net2::proto::text_protocol_error_shell_t& e) {
      EXPECT_EQ("unexpected " + word, e.what());
      ASSERT_TRUE(e.get_reason());
      EXPECT_STREQ("client_cmd_handlers", e.get_reason()->get_file());
    }
  }
}

TEST(cln_replies_time_test, verdict_by_half_round_trip_and_offset) {
  const std::int64_t ms = 100000, second = 100000000;
  struct case_t {
    std::int64_t half, offset;
    time_verdict_t verdict;
  };
  const case_t cases[] = {
      {15 * ms, -12 * ms, time_verdict_t::within_half_rtt},
      {15 * ms, 500 * ms, time_verdict_t::too_small},
      {15 * ms, -2 * second, time_verdict_t::report},
      // Equal to half: on to the one-second test.
      {15 * ms, 15 * ms, time_verdict_t::too_small},
      {15 * ms, -15 * ms, time_verdict_t::too_small},
      {15 * ms, second - 1, time_verdict_t::too_small},
      {15 * ms, second, time_verdict_t::report},
      {15 * ms, -second, time_verdict_t::report},
      {2 * second, second + 1, time_verdict_t::within_half_rtt},
      {2 * second, 2 * second, time_verdict_t::report},
      {0, 0, time_verdict_t::too_small},
      {15 * ms, INT64_MIN, time_verdict_t::report},
      {15 * ms, INT64_MAX, time_verdict_t::report},
  };
  for (const case_t& c : cases)
    EXPECT_EQ(c.verdict, net2::proto::a2s::judge_time_offset(c.half, c.offset)) << c.half << " " << c.offset;

  struct micros_t {
    std::int64_t ticks;
    const char* text;
  };
  const micros_t micros[] = {{0, "0"},           {99, "1"},       {-99, "-1"},          {100, "1"},
                             {199, "1"},         {-250, "-2"},    {15 * ms, "15000"},   {-2 * second, "-2000000"}};
  for (const micros_t& m : micros) EXPECT_EQ(m.text, net2::proto::a2s::ticks_as_micros(m.ticks)) << m.ticks;
}

TEST(cln_replies_time_test, mean_half_round_trip_of_three_answers) {
  std::int64_t now = 1000 * 100000000LL;
  const boost::shared_ptr<cmds::time_sync> t =
      cmds::time_sync::create([&] { return timestamp_t::from_ticks(now); });
  // Round trips of 20, 40 and 30 ms.
  const std::int64_t ms = 100000;
  for (std::int64_t rtt : {20 * ms, 40 * ms, 30 * ms}) {
    EXPECT_FALSE(t->is_complete());
    t->add_sample(now - rtt);
  }
  EXPECT_TRUE(t->is_complete());
  EXPECT_EQ(15 * ms, t->average_half_rtt());
  // A wild echoed time from the server stays within range.
  const boost::shared_ptr<cmds::time_sync> wild =
      cmds::time_sync::create([&] { return timestamp_t::from_ticks(now); });
  for (int i = 0; i < 3; ++i) wild->add_sample(INT64_MIN);
  EXPECT_GT(wild->average_half_rtt(), 0);
}

// Three GETTIME lines of one exchange; the double's clock two seconds ahead.
TEST_F(cln_replies_test_t, time_exchange_over_the_wire_reports_the_offset) {
  connect("[2, 7]");
  settle();
  ks.step(R"({"do": "skew", "seconds": 2})");
  c->sync_time_with_srv();
  for (int i = 0; i < 3; ++i) {
    const std::string line = next();
    EXPECT_EQ(0u, line.find("GETTIME ")) << line;
    EXPECT_EQ(std::string::npos, line.find(" !")) << line;
  }
  ASSERT_TRUE(events.wait_for("time "));
  const std::string e = events.take();
  const long offset = std::strtol(e.c_str() + 5, nullptr, 10);
  EXPECT_NEAR(-200000000.0, static_cast<double>(offset), 50000000.0) << e;
  EXPECT_EQ(1u, logger.count("[A2sClient] Timesync. Server UTC time is "));
  EXPECT_EQ(1u, logger.count("[A2SClient] Timesync. RTT is "));
  EXPECT_EQ(1u, logger.count(" mks, offset is -"));
  // The exchange is over: nothing more asked, the next request goes at once.
  EXPECT_EQ("", nothing());
  c->process_async_cmd(cmds::get_config(5));
  EXPECT_EQ("GETCONFIG 5", next());
}

// The double's own answers: configuration pairs for any GETCONFIG, and a
// reply of the wrong word.
TEST_F(cln_replies_test_t, answers_from_the_double_reply_table) {
  set_reply("GETCONFIG", R"(["CONFIG 0 {p0} Key Value%Sone"])");
  connect("[2, 18]");
  settle();
  c->process_async_cmd(cmds::get_config(12));
  EXPECT_EQ("GETCONFIG 12", next());
  ASSERT_TRUE(events.wait_for("config 0 12"));
  EXPECT_EQ("config 0 12 Key|Value one", events.take());
  set_reply("GETRIGHTS", R"(["SCHEDULE 0"])");
  c->process_async_cmd(cmds::get_rights());
  EXPECT_EQ("GETRIGHTS", next());
  EXPECT_EQ("VIOLATION unexpected%SSCHEDULE", next());
  EXPECT_TRUE(closed_by_agent());
  EXPECT_EQ("", events.take());
}

// Echoed and server times at the ends of the range: the exchange still
// ends with a verdict, and nothing overflows on the way.
TEST_F(cln_replies_test_t, wild_times_from_the_server_stay_in_range) {
  connect("[2, 7]");
  settle();
  set_reply("GETTIME", "[]");
  c->sync_time_with_srv();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0u, next().find("GETTIME "));
    send("TIME -9223372036854775808 9223372036854775807");
  }
  // The echoed time makes the round trip as long as it gets.
  EXPECT_TRUE(logger.wait_for("Timesync. Offset is less than half of RTT, keep time as is"));
  EXPECT_EQ(1u, logger.count("Timesync. RTT is "));
  EXPECT_EQ("", events.take());
}

}  // namespace cln_replies_test
