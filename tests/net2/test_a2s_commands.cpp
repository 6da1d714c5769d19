// Outgoing commands as they go on the wire for every server version, their
// reply and not-tracked words, and their completion callbacks.
#include "net2/proto/a2s_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <functional>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kern/logger.h"
#include "net2_test_util.h"

namespace a2s_commands_test {

namespace cmds = net2::proto::a2s::commands;
using net2::proto::a2s::async_cmd;
using net2::proto::a2s::product_state_t;

// Joins the buffers of the linked requests in order, so a command spread over several of them is
// compared as one text. An empty queue gives "".
std::string wire_of_cmd(const net2::request_queue& q) {
  std::string s;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    // The size is passed because the data need not end in a NUL, and a NUL inside it must show up
    // in the comparison.
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  return s;
}

// Times are the only fields that change between builds.
std::string masked(const std::string& s) {
  // The inner pass runs first and takes runs of exactly 17 digits, so the 20-digit
  // 18446744073709551615 of the product row stays readable. The GETTIME pattern therefore relies
  // on a tick count that is not 17 digits long; such a count would come out as <stamp>.
  return std::regex_replace(std::regex_replace(s, std::regex("\\b[0-9]{17}\\b"), "<stamp>"),
                            std::regex("^GETTIME [0-9]+"), "GETTIME <ticks>");
}

std::string built(const boost::shared_ptr<async_cmd>& c, int major, int minor) {
  // Major 0 leaves the version that the factory put in the command. Otherwise both numbers must be
  // set before build(), which picks the form of the line from them.
  if (major) {
    c->server_major = major;
    c->server_minor = minor;
  }
  return masked(wire_of_cmd(c->build()));
}

// The table of versions below has a pair on each side of a change in the wire form: 2.6 and 2.7,
// 2.9 and 2.10, 2.17 and 2.18. A boundary moved by one minor version therefore fails a row.
struct version_t {
  int major, minor;
};
// 0.0: never stamped.
const version_t versions[] = {{2, 3}, {2, 6}, {2, 7}, {2, 9}, {2, 10}, {2, 17}, {2, 18}, {0, 0}};

bool at_least(version_t v, int major, int minor) {
  // A command without a stamped version keeps its default of 10.10, which lies past each boundary
  // used here, so the newest form is expected.
  if (!v.major) return true;
  // The parts are compared as numbers, major first: 2.9 against 2.10 gives 9 >= 10, which is
  // false, where a comparison as text or as a decimal fraction would say the opposite.
  return v.major > major || (v.major == major && v.minor >= minor);
}

TEST(a2s_commands_test, wire_forms_over_server_versions) {
  // The values cover three cases. With 'S' the last number is not written (42 S 20-vxlagntd), with
  // 'F' it is (7 F 9 10-vxlupgrade), and the third product has a name to be quoted and the largest
  // 64-bit value.
  const std::vector<product_state_t> products = {
      {"20-vxlagntd", 42, 'S', 42}, {"10-vxlupgrade", 7, 'F', 9}, {"a b", 18446744073709551615ull, 'S', 1}};
  const cmds::callback_t none;
  // A row holds a factory, not a command, because built() writes the version into the object: a
  // shared one would carry the version of the previous round into the 0.0 round, which sets
  // nothing.
  struct row_t {
    const char* what;
    std::function<boost::shared_ptr<async_cmd>()> make;
    std::function<std::string(version_t)> wire;
  };
  // For lines that do not depend on the version. The text is captured by value, since the returned
  // function outlives the parameter.
  auto same = [](const std::string& w) { return [w](version_t) { return w; }; };
  // Quoted parameters show a space as %S and an empty text as %Z, while raw texts go out
  // untouched, as in NETINSTIDCHECK a b. The number after T is the body length: "7 -1 0110" has 9
  // characters, hence T9, and the QFILE text of 6 bytes is cut at its NUL, hence T3.
  const row_t rows[] = {
      {"GETCONFIG", [] { return cmds::get_config(30); }, same("GETCONFIG 30\r\n")},
      {"GETRIGHTS", [] { return cmds::get_rights(); }, same("GETRIGHTS\r\n")},
      {"GETINSTALL", [] { return cmds::get_install_list(); }, same("GETINSTALL\r\n")},
      {"GETMYSCHEDULE", [] { return cmds::get_schedule(); }, same("GETMYSCHEDULE\r\n")},
      {"GETTIME", [] { return cmds::time_sync::create(); }, same("GETTIME <ticks>\r\n")},
      {"ENVIRONMENTCLEAN", [] { return cmds::environment_clean(); }, same("ENVIRONMENTCLEAN \r\n")},
      {"NETINSTID", [] { return cmds::netinst_id("a b"); }, same("NETINSTID a%Sb\r\n")},
      {"NETINSTIDCHECK", [] { return cmds::netinst_id_check("a b"); }, same("NETINSTIDCHECK a b\r\n")},
      {"QFILE empty", [] { return cmds::q_file("x y", ""); }, same("QFILE x y\r\n")},
      {"QFILE NUL", [] { return cmds::q_file("x", std::string("abc\0de", 6)); }, same("QFILE T3 x\r\nabc\r\n")},
      {"ANF_STATE bare", [] { return cmds::product_state("unix-freebsd-64", {}, true, true, false); },
       [](version_t v) {
         // From 2.18 on two digits stand between the word and the product name; an older server
         // gets the name directly after the word.
         return at_least(v, 2, 18) ? "ANF_STATE 1 0 unix-freebsd-64\r\n" : "ANF_STATE unix-freebsd-64\r\n";
       }},
      {"PRODUCTSTATUS products", [&] { return cmds::product_state("p", products, false, false, false); },
       [](version_t v) {
         // Put together in wire order. At 2.9 the result is "PRODUCTSTATUS p 18446744073709551615
         // S a%Sb": no digits before the name, and one product instead of three.
         std::string w = "PRODUCTSTATUS";
         if (at_least(v, 2, 18)) w += " 0 0";
         w += " p";
         // The two vxl products are left out below 2.10, while the third one is listed for each
         // version.
         if (at_least(v, 2, 10)) w += " 42 S 20-vxlagntd 7 F 9 10-vxlupgrade";
         return w + " 18446744073709551615 S a%Sb\r\n";
       }},
      {"CSTART 7", [] { return cmds::c_start(1, net2::proto::a2s::child_type_t(7), 2, "", "b c"); },
       [](version_t v) {
         // Child type 7 is sent as 4 to a server older than 2.7. The next row shows that type 3
         // needs no such replacement.
         return std::string("CSTART <stamp> 1 ") + (at_least(v, 2, 7) ? "7" : "4") + " 2 %Z b%Sc\r\n";
       }},
      {"CSTART 3", [] { return cmds::c_start(1, net2::proto::a2s::child_type_t(3), 2, "a", "b"); },
       same("CSTART <stamp> 1 3 2 a b\r\n")},
      {"VIRUS", [&] { return cmds::virus("t", "u u", 14, 2, 3, 0x600000, "", "d", "e", "f", none); },
       same("VIRUS t u%Su 14 2 3 6291456 %Z d e f\r\n")},
      {"STATISTICS", [&] { return cmds::statistics("20261214000000000 a b", none); },
       same("STATISTICS <stamp> a b\r\n")},
      {"BEGIN", [&] { return cmds::begin("a", "", 4, "c d", 5, 6, none); }, same("BEGIN a %Z 4 c%Sd 5 6\r\n")},
      {"END", [&] { return cmds::end("a", "b", 4294967295u, 0, none); }, same("END a b 4294967295 0\r\n")},
      {"JOBEXECUTED", [&] { return cmds::job_executed(1, "t", "s", "m m", none); },
       same("JOBEXECUTED 1 t s m%Sm\r\n")},
      {"SAVECONFIG", [&] { return cmds::save_config(30, "k = v", none); }, same("SAVECONFIG 30 k = v\r\n")},
      {"SAVESKNTREG", [&] { return cmds::save_sknt_reg("r s", none); }, same("SAVESKNTREG w r%Ss\r\n")},
      {"ENVIRONMENT", [&] { return cmds::environment("a b", "c d", none); }, same("ENVIRONMENT a b c%Sd\r\n")},
      {"ARQ_UPDATE", [&] { return cmds::update_download::create("p q", 7, -1, {'0', '1', '1', '0'}, nullptr, none); },
       same("ARQ_UPDATE T9 p%Sq\r\n7 -1 0110\r\n")},
      {"USERLOGON", [] { return cmds::user_logon("a", 1, timestamp_t(0, 86400), 2, "b", true); },
       same("USERLOGON 1 a 1 <stamp> 2 b\r\n")},
      {"ISCANSTATE", [] { return cmds::iscan_state("a", "b", ""); }, same("ISCANSTATE a b %Z\r\n")},
      {"ISCANSTAT", [] { return cmds::iscan_stat("a", "b"); }, same("ISCANSTAT a b\r\n")},
      {"DEINSTALLED", [] { return cmds::deinstalled("a", "b"); }, same("DEINSTALLED a b\r\n")},
      {"CEND", [] { return cmds::c_end(4294967295u); }, same("CEND 4294967295\r\n")},
      {"QSYNCCHECK", [] { return cmds::q_sync_check(0); }, same("QSYNCCHECK 0\r\n")},
      {"OFFLINEDONE", [] { return cmds::offline_done("%Z"); }, same("OFFLINEDONE %Z\r\n")},
      {"AGENTSTATUS", [] { return cmds::agent_status("1 2 x"); }, same("AGENTSTATUS 1 2 x\r\n")},
  };
  for (const row_t& r : rows)
    for (const version_t v : versions) {
      SCOPED_TRACE(std::string(r.what) + " at " + std::to_string(v.major) + "." + std::to_string(v.minor));
      // One object serves both builds below, so a build that used up or changed the command's own
      // data would show in the second comparison.
      const boost::shared_ptr<async_cmd> c = r.make();
      EXPECT_EQ(built(c, v.major, v.minor), r.wire(v));
      // Building twice gives the same command: GETTIME is sent three times.
      EXPECT_EQ(built(c, v.major, v.minor), r.wire(v));
    }
}

TEST(a2s_commands_test, time_fields_are_current) {
  // The table above masks the times, so their values are checked here. "CSTART " has 7 characters,
  // which is why the stamp is read from position 7.
  const std::string line = wire_of_cmd(cmds::c_start(1, net2::proto::a2s::child_type_t(0), 2, "a", "b")->build());
  const std::string now = timestamp_t().str17();
  // Same UTC day and hour as now (the command was built a moment ago).
  EXPECT_EQ(line.substr(7, 10), now.substr(0, 10)) << line;
  const boost::shared_ptr<cmds::time_sync> t = cmds::time_sync::create();
  const std::string g = wire_of_cmd(t->build());
  // "GETTIME " has 8 characters; stoll stops at the CR behind the digits.
  const long long ticks = std::stoll(g.substr(8));
  // The absolute difference is taken because the command's clock reading and this one are
  // separate; they may lie less than 100000000 ticks apart.
  EXPECT_LT(std::llabs(ticks - timestamp_t().ticks()), 10LL * 10000000) << g;
}

TEST(a2s_commands_test, reply_and_not_tracked_words) {
  const cmds::callback_t none;
  struct row_t {
    boost::shared_ptr<async_cmd> cmd;
    // Kept apart from the reply word: JOBEXECUTED and ARQ_UPDATE want a reply although their
    // expected word is empty.
    bool wants_reply;
    const char* reply;
    // The word with which a server says that it does not track this kind of report; "" where the
    // command has none. A command that awaits no reply can still have one, as CSTART has NORUN.
    const char* not_tracked;
  };
  // The two VIRUS rows differ in the third argument alone: 14 gives NOSCANERROR and 1 gives
  // NOINFECTION, so this word comes from the command's data and not just from its kind.
  const row_t rows[] = {
      {cmds::get_config(30), true, "CONFIG", ""},
      {cmds::get_rights(), true, "RIGHTS", ""},
      {cmds::get_install_list(), true, "INSTALLLIST", ""},
      {cmds::get_schedule(), true, "SCHEDULE", ""},
      {cmds::time_sync::create(), true, "TIME", ""},
      {cmds::virus("a", "b", 14, 0, 0, 0x600000, "", "", "", "", none), true, "ACCEPTED", "NOSCANERROR"},
      {cmds::virus("a", "b", 1, 0, 0, 0x600000, "", "", "", "", none), true, "ACCEPTED", "NOINFECTION"},
      {cmds::statistics("s", none), true, "ACCEPTED", ""},
      {cmds::begin("a", "b", 1, "c", 2, 3, none), true, "ACCEPTED", "NORUN"},
      {cmds::end("a", "b", 1, 2, none), true, "ACCEPTED", "NORUN"},
      {cmds::job_executed(1, "a", "b", "c", none), true, "", "NOAJOBTRACK"},
      {cmds::save_config(1, "t", none), true, "CONFIGACCEPTED", ""},
      {cmds::save_sknt_reg("t", none), true, "CONFIGACCEPTED", ""},
      {cmds::environment("a", "b", none), true, "ENVIRONMENTACCEPTED", "NOENVIRONMENT"},
      {cmds::update_download::create("p", 1, 1, {}, nullptr, none), true, "", ""},
      {cmds::c_start(1, net2::proto::a2s::child_type_t(0), 2, "a", "b"), false, "", "NORUN"},
      {cmds::user_logon("a", 1, timestamp_t(), 2, "b", false), false, "", "NOUSERLOGON"},
      {cmds::iscan_state("a", "b", "c"), false, "", "NOISCAN"},
      {cmds::iscan_stat("a", "b"), false, "", "NOISCAN"},
      {cmds::product_state("p", {}, true, false, false), false, "", ""},
      {cmds::agent_status("x"), false, "", "NOSTATUSTRACK"},
      {cmds::base_status("x"), false, "", "NOVDBTRACK"},
      {cmds::virus_bases("x"), false, "", "NOVDBTRACK"},
      {cmds::installed("x"), false, "", "NOCOMPONENTS"},
      {cmds::modules("x"), false, "", "NOMODULES"},
      {cmds::c_end(1), false, "", "NORUN"},
      {cmds::environment_clean(), false, "", "NOENVIRONMENT"},
      {cmds::q_change("x"), false, "", ""},
  };
  for (const row_t& r : rows) {
    // Built before the checks, so they also show that building neither marks the command done nor
    // changes its version.
    const std::string line = wire_of_cmd(r.cmd->build());
    SCOPED_TRACE(line);
    EXPECT_EQ(r.cmd->wants_reply(), r.wants_reply);
    EXPECT_EQ(r.cmd->expected_reply_word(), r.reply);
    EXPECT_EQ(r.cmd->not_tracked_word(), r.not_tracked);
    EXPECT_FALSE(r.cmd->done);
    // These defaults are what a command built without a stamped version goes by.
    EXPECT_EQ(r.cmd->server_major, 10);
    EXPECT_EQ(r.cmd->server_minor, 10);
  }
}

TEST(a2s_commands_test, raw_text_with_a_line_break_is_refused_with_its_word) {
  // Declared before the command, because the command's destructor runs the callback, which writes
  // to this counter.
  int calls = 0;
  // Sent as it stands, this text would put a second line, STOP, on the wire.
  const boost::shared_ptr<async_cmd> c = cmds::statistics("a\r\nSTOP", [&](bool) { ++calls; });
  try {
    c->build();
    FAIL() << "built";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("STATISTICS"), std::string::npos) << e.what();
  }
  // A refused build does not complete the command. Its callback is still due when c is destroyed,
  // after this check.
  EXPECT_EQ(calls, 0);
}

// Every notice of one raw text: its word on the wire, the word of a server
// that does not track it, and a text holding a line break refused with the
// notice's word (the client logs that refusal when it drops the notice).
TEST(a2s_commands_test, notices_word_not_tracked_word_and_refusal) {
  struct row_t {
    // A plain function pointer is enough, as the notices share one signature.
    boost::shared_ptr<async_cmd> (*make)(const std::string&);
    const char* word;
    const char* not_tracked;
  };
  const row_t rows[] = {
      {cmds::agent_status, "AGENTSTATUS", "NOSTATUSTRACK"},
      {cmds::base_status, "BASESTATUS", "NOVDBTRACK"},
      {cmds::virus_bases, "VIRUSBASES", "NOVDBTRACK"},
      {cmds::installed, "INSTALLED", "NOCOMPONENTS"},
      {cmds::modules, "MODULES", "NOMODULES"},
      {cmds::offline_done, "OFFLINEDONE", ""},
      {cmds::message_received, "MESSAGERECEIVED", ""},
      {cmds::netinst_id_check, "NETINSTIDCHECK", ""},
      {cmds::q_change, "QCHANGE", ""},
      {cmds::q_rescan_started, "QRESCANSTARTED", ""},
      {cmds::q_rescan_result, "QRESCANRESULT", ""},
      {cmds::q_rescan_finished, "QRESCANFINISHED", ""},
      {cmds::q_cleanack, "QCLEANACK", ""},
      {cmds::q_restoreack, "QRESTOREACK", ""},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.word);
    // The text holds spaces and a literal %Z to show that a notice neither quotes nor decodes what
    // it is given.
    const boost::shared_ptr<async_cmd> c = r.make("a b %Z");
    EXPECT_EQ(std::string(r.word) + " a b %Z\r\n", built(c, 2, 18));
    // An empty raw text leaves the separating space in place and is not written as %Z.
    EXPECT_EQ(std::string(r.word) + " \r\n", built(r.make(""), 0, 0));
    EXPECT_FALSE(c->wants_reply());
    EXPECT_EQ("", c->expected_reply_word());
    EXPECT_EQ(r.not_tracked, c->not_tracked_word());
    try {
      r.make("status\r\n1 STOP")->build();
      // ADD_FAILURE lets the loop go on to the other notices, where FAIL would leave the test.
      ADD_FAILURE() << "built";
    } catch (const std::exception& e) {
      // Compared in full, so the message is also shown not to repeat the refused text.
      EXPECT_EQ(std::string(r.word) + ": command parameter holds a line break or NUL", e.what());
    }
  }
}

TEST(a2s_commands_test, completion_callback_once_with_done) {
  std::vector<bool> got;
  {
    // Destroyed at the end of the block without having been marked done, so its callback gets
    // false.
    boost::shared_ptr<async_cmd> c = cmds::end("a", "b", 1, 2, [&](bool ok) { got.push_back(ok); });
  }
  {
    boost::shared_ptr<async_cmd> c = cmds::begin("a", "b", 1, "c", 2, 3, [&](bool ok) { got.push_back(ok); });
    // The flag is read when the command is destroyed; setting it does not call anything by itself.
    c->done = true;
  }
  // Two entries for two commands: a callback run twice, or not at all, would change the length.
  EXPECT_EQ(got, (std::vector<bool>{false, true}));
}

TEST(a2s_commands_test, throwing_callback_is_logged_on_two_lines) {
  net2_test::message_logger_t log;
  {
    // Declared before the commands and so destroyed after them: their callbacks throw while the
    // log is still in place. With the order turned round the messages would miss it.
    net2_test::log_scope_t scope(&log);
    boost::shared_ptr<async_cmd> c =
        cmds::virus("a", "b", 1, 0, 0, 0, "", "", "", "", [](bool) { throw std::bad_alloc(); });
    // An int is no std::exception, so it takes the path without a reason text and is logged as a
    // general error. Neither exception may leave the destructor, which would end the process.
    boost::shared_ptr<async_cmd> c2 = cmds::save_config(1, "t", [](bool) { throw 7; });
  }
  const std::string text = log.text();
  // The two messages are searched for separately because c2 is destroyed before c, so they are
  // logged in the reverse order of creation.
  EXPECT_NE(text.find("[Client] virus completion callback failed because of \n  no enough memory\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Client] save_config completion callback failed because of \n  general error\n"),
            std::string::npos)
      << text;
}

}  // namespace a2s_commands_test
