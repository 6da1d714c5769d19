// The received-command parser fed whole and split at every byte boundary.
#include "net2/proto/cmd_parser.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include <syslog.h>

#include <algorithm>
#include <cctype>

#include "ipc/vx_log.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "kern/lstr.h"
#include "kern/textutil.h"
#include "net2/proto/cmd_builder.h"
#include "platform/ascii.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/test_locale.h"

namespace cmd_parser_test {

// Records every report as one line of text.
class owner_t : public net2::proto::cmd_parser_owner {
 public:
  std::string name() override { return "tcp/peer"; }
  std::uint32_t& receive_counter() override { return counter; }
  static std::string size_text(const net2::proto::body_size_t& s) { return s ? std::to_string(*s) : "-"; }
  void on_header(std::uint32_t n, const std::string& w, const net2::proto::body_size_t& s,
                 const net2::proto::param_range_t& p) override {
    events.push_back("H" + std::to_string(n) + " " + w + " " + size_text(s) + " [" +
                     std::string(p.begin(), p.end()) + "]");
    if (header_hook) header_hook();
  }
  void on_body_piece(std::uint64_t expected, std::uint64_t received) override {
    pieces.push_back(std::to_string(expected) + "/" + std::to_string(received));
  }
  void on_all_arrived(std::uint32_t n, const std::string& w, const net2::proto::body_size_t& s,
                      const net2::proto::param_range_t& p, std::vector<char>& body) override {
    events.push_back("A" + std::to_string(n) + " " + w + " " + size_text(s) + " [" +
                     std::string(p.begin(), p.end()) + "] {" + std::string(body.begin(), body.end()) + "}");
  }
  void on_violation(const char* text) override { events.push_back(std::string("V") + text); }

  std::uint32_t counter = 0;
  std::vector<std::string> events, pieces;
  std::function<void()> header_hook;
};

// Feeds the parts in order; an exception that leaves the parser is noted.
std::vector<std::string> feed(const std::vector<std::string>& parts, std::uint32_t* counter = nullptr) {
  owner_t owner;
  net2::proto::cmd_parser parser(owner, true, "rcv");
  try {
    for (const std::string& p : parts) parser.process(p.data(), p.size());
  } catch (const net2::proto::internal_parser_violation&) {
    owner.events.push_back("!violation");
  } catch (const boost::bad_lexical_cast&) {
    owner.events.push_back("!cast");
  }
  if (counter) *counter = owner.counter;
  return owner.events;
}

struct writer_t : net2::proto::writer_iface {
  // Counts the bytes and keeps the last one.
  void append_impl(const char* d, std::size_t n) override {
    stored += n;
    if (n) last = d[n - 1];
  }
  std::uint64_t stored = 0;
  char last = 0;
};

TEST(cmd_parser_test, edge_cases_whole_and_split_anywhere) {
  struct case_t {
    std::string input;
    std::vector<std::string> events;
  };
  const case_t cases[] = {
      {"0 PING\r\n", {"H0 PING - []", "A0 PING - [] {}"}},
      {"0 A\r\n1 B N\r\n", {"H0 A - []", "A0 A - [] {}", "H1 B 0 []", "A1 B 0 [] {}"}},
      {"1 PING\r\n", {"Vinvalid sequence number 1, must be 0"}},
      {"x PING\r\n", {"Vcannot convert sequence number \"x\" to uint"}},
      {"4294967296 P\r\n", {"Vcannot convert sequence number \"4294967296\" to uint"}},
      {"123456789012 P", {"Vcannot convert sequence number \"123456789012\" to uint"}},
      // The peer's bytes in a violation are escaped: the text is logged.
      {"\nFORGED PING\r\n", {"Vcannot convert sequence number \"%0AFORGED\" to uint"}},
      {"\r\n\t\x1b%\x7f PING\r\n", {"Vcannot convert sequence number \"%0D%0A%09%1B%%7F\" to uint"}},
      {std::string("0\0 PING\r\n", 9), {"Vcannot convert sequence number \"0%00\" to uint"}},
      // Cut where the text can no longer be a number: 12 bytes, all of them shown.
      {std::string(12, '\n'), {"Vcannot convert sequence number \"%0A%0A%0A%0A%0A%0A%0A%0A%0A%0A%0A%0A\" to uint"}},
      {"-0 PING\r\n", {"H0 PING - []", "A0 PING - [] {}"}},
      {"0 PUT T5 a b\r\nhello\r\n", {"H0 PUT 5 [a b]", "A0 PUT 5 [a b] {hello}"}},
      {"0 PUT T5\r\nhelloXY", {"H0 PUT 5 []", "Vdidn`t got \r after command body"}},
      {"0 PUT T5\r\nhello\rY", {"H0 PUT 5 []", "Vdidn`t got \n after command body"}},
      {"0 X\rY", {"Vdidn`t got \n symbol after \r"}},
      {"0  \t TEST a  b \t\r\n", {"H0 TEST - [a  b]", "A0 TEST - [a  b] {}"}},
      {"0 TEST N p\r\n", {"H0 TEST 0 [p]", "A0 TEST 0 [p] {}"}},
      {"0 TEST T0\r\n", {"H0 TEST 0 []", "A0 TEST 0 [] {}"}},
      {"0 TEST Nx p\r\n", {"H0 TEST - [Nx p]", "A0 TEST - [Nx p] {}"}},
      {"0 TEST  p\r\n", {"H0 TEST - [ p]", "A0 TEST - [ p] {}"}},
      {"0 LF\nIN\r\n", {"H0 LF\nIN - []", "A0 LF\nIN - [] {}"}},
      {"0 TEST Tabc\r\n", {"Vinvalid command body size"}},
      {"0 TEST T\r\n", {"Vinvalid command body size"}},
      {"0 TEST T1000000000\r\n", {"Vcommand body exceed maximum body size"}},
      {"0 TEST T67108865\r\n", {"H0 TEST 67108865 []", "Vcommand body exceed maximum body size"}},
      {"0 \t\r\n", {"Vempty request without even command name"}},
  };
  for (const case_t& c : cases) {
    EXPECT_EQ(c.events, feed({c.input})) << c.input;
    for (std::size_t cut = 1; cut < c.input.size(); ++cut)
      ASSERT_EQ(c.events, feed({c.input.substr(0, cut), c.input.substr(cut)})) << c.input << " cut at " << cut;
  }
  std::uint32_t counter = 0;
  feed({"0 A\r\n1 B\r\n"}, &counter);
  EXPECT_EQ(2u, counter);
}

TEST(cmd_parser_test, header_size_cap) {
  const std::string word(0x400000, 'A');
  EXPECT_EQ(2u, feed({"0 " + word + "\r\n"}).size());
  EXPECT_EQ((std::vector<std::string>{"Vcommand header exceed maximum header size"}),
            feed({"0 " + word + "B\r\n"}));
}

// However a connection's input ends (a refused over-long header, a cut in
// a header at or below the cap, a cut in a body), the reset that ends the
// connection leaves nothing behind: the next connection's first command is
// parsed as on a fresh parser and the large buffers are given back.
TEST(cmd_parser_test, reset_after_any_end_serves_the_next_connection_afresh) {
  const std::string at_cap = "0 " + std::string(0x400000, 'A');
  struct case_t {
    const char* what;
    std::string input;
    bool refused;
  };
  const case_t cases[] = {
      {"header over the cap, refused at the next byte", at_cap + "AB", true},
      {"header over the cap, cut before the refusing byte", at_cap + "A", false},
      {"header of the cap, cut", at_cap, false},
      {"short header, cut", "0 PROTOCOL 2 1", false},
      {"number, cut", "12", false},
      {"memory body, cut", "0 PROTOCOL T3000000 2 18 AGENT\r\n" + std::string(2000000, 'b'), false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    owner_t owner;
    net2::proto::cmd_parser parser(owner, true, "rcv");
    EXPECT_EQ(c.refused, !parser.process(c.input.data(), c.input.size()));
    // The owner's connection ends.
    parser.reset();
    owner.counter = 0;
    owner.events.clear();
    EXPECT_LE(parser.header_capacity(), 4096u);
    EXPECT_EQ(0u, parser.body_capacity());
    const std::string next = "0 PROTOCOL 2 18 AGENT\r\n";
    parser.process(next.data(), next.size());
    EXPECT_EQ((std::vector<std::string>{"H0 PROTOCOL - [2 18 AGENT]", "A0 PROTOCOL - [2 18 AGENT] {}"}),
              owner.events);
  }
}

TEST(cmd_parser_test, body_pieces_and_writer) {
  owner_t owner;
  net2::proto::cmd_parser parser(owner, true, "rcv");
  for (const char* p : {"0 PUT T5\r\nhe", "llo\r\n"}) parser.process(p, std::strlen(p));
  EXPECT_EQ((std::vector<std::string>{"5/2", "5/5"}), owner.pieces);

  boost::shared_ptr<writer_t> w = boost::make_shared<writer_t>();
  owner.header_hook = [&] { parser.set_body_writer(w); };
  owner.events.clear();
  const std::string big = "1 UPD T70000000\r\n";
  parser.process(big.data(), big.size());
  std::string chunk(1 << 20, 'u');
  for (int i = 0; i < 66; ++i) parser.process(chunk.data(), chunk.size());
  std::string rest(70000000 - 66 * (1 << 20), 'v');
  rest += "\r\n";
  parser.process(rest.data(), rest.size());
  EXPECT_EQ(70000000u, w->bytes_written);
  EXPECT_EQ(70000000u, w->stored);
  EXPECT_EQ('v', w->last);
  EXPECT_EQ((std::vector<std::string>{"H1 UPD 70000000 []", "A1 UPD 70000000 [] {}"}), owner.events);
  EXPECT_THROW(parser.set_body_writer(w), BUG_exception_shell_t);

  // A large announced body in memory holds only what arrived.
  owner.header_hook = nullptr;
  const std::string h = "2 MEM T60000000\r\n0123456789";
  parser.process(h.data(), h.size());
  EXPECT_LT(parser.body_capacity(), 4096u);
}

TEST(cmd_parser_test, injected_and_logged_commands) {
  net2_test::message_logger_t log;
  net2_test::log_scope_t guard(&log);
  owner_t owner;
  {
    net2::proto::cmd_parser inj(owner, false, "inj");
    const std::string t = "GETCONFIG\r\n";
    inj.process(t.data(), t.size());
  }
  EXPECT_EQ((std::vector<std::string>{"H4294967295 GETCONFIG - []", "A4294967295 GETCONFIG - [] {}"}),
            owner.events);
  EXPECT_EQ(0u, owner.counter);
  EXPECT_NE(std::string::npos, log.text().find("[Layer/TextProto] tcp/peer: inj <GETCONFIG>"));

  net2::proto::cmd_parser rcv(owner, true, "rcv");
  const std::string t = "0 PING\r1\r\n";
  EXPECT_FALSE(rcv.process(t.data(), t.size()));
  const std::string g = "0 GOTIT OK agent-7 s3cret\r\n";
  rcv.reset();
  owner.counter = 0;
  rcv.process(g.data(), g.size());
  EXPECT_EQ(std::string::npos, log.text().find("s3cret"));
  EXPECT_NE(std::string::npos, log.text().find("rcv <0 GOTIT OK agent-7 <hidden>>"));
  EXPECT_EQ("A0 GOTIT - [OK agent-7 s3cret] {}", owner.events.back());

  // A line holding control bytes is taken as it came and logged escaped.
  rcv.reset();
  owner.counter = 0;
  const std::string c = "0 LF\nIN \x1b[1m%\r\n";
  rcv.process(c.data(), c.size());
  EXPECT_EQ("A0 LF\nIN - [\x1b[1m%] {}", owner.events.back());
  EXPECT_NE(std::string::npos, log.text().find("rcv <0 LF%0AIN %1B[1m%>\n")) << log.text();
}

}  // namespace cmd_parser_test

namespace cmd_parser_test {

// The registration reply's password never reaches the log, whatever size
// field, letter case or blanks come with it, from the received stream and
// from an injected line alike; what the listeners get is untouched.
TEST(cmd_parser_test, registration_password_is_hidden_in_every_form) {
  struct case_t {
    const char* line;    // after the number
    const char* params;  // as the listeners get them
    const char* logged;  // the header as logged
  };
  const case_t cases[] = {
      {"GOTIT OK agent-7 s3cret", "OK agent-7 s3cret", "GOTIT OK agent-7 <hidden>"},
      {"GOTIT N OK agent-7 s3cret", "OK agent-7 s3cret", "GOTIT N OK agent-7 <hidden>"},
      {"GOTIT T0 OK agent-7 s3cret", "OK agent-7 s3cret", "GOTIT T0 OK agent-7 <hidden>"},
      {"GOTIT ok agent-7 s3cret", "ok agent-7 s3cret", "GOTIT ok agent-7 <hidden>"},
      {"GOTIT N oK agent-7 s3cret", "oK agent-7 s3cret", "GOTIT N oK agent-7 <hidden>"},
      {" \t GOTIT OK agent-7 s3cret \t ", "OK agent-7 s3cret", "GOTIT OK agent-7 <hidden>"},
      {"GOTIT OK  agent-7 s3cret", "OK  agent-7 s3cret", "GOTIT OK  <hidden>"},
      {"GOTIT OK agent-7  s3cret", "OK agent-7  s3cret", "GOTIT OK agent-7 <hidden>"},
      {"GOTIT  OK agent-7 s3cret", " OK agent-7 s3cret", "GOTIT  OK <hidden>"},
      {"GOTIT OK agent-7 s3cret extra", "OK agent-7 s3cret extra", "GOTIT OK agent-7 <hidden>"},
      {"GOTIT wait", "wait", "GOTIT wait"},
      {"GOTIT OK agent-7", "OK agent-7", "GOTIT OK agent-7"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.line);
    for (const bool numbered : {true, false}) {
      net2_test::message_logger_t log;
      net2_test::log_scope_t guard(&log);
      owner_t owner;
      net2::proto::cmd_parser parser(owner, numbered, numbered ? "rcv" : "inj");
      const std::string input = (numbered ? "0 " : "") + std::string(c.line) + "\r\n";
      parser.process(input.data(), input.size());
      ASSERT_FALSE(owner.events.empty());
      const std::string a = owner.events.back();
      EXPECT_EQ(std::string(c.params), a.substr(a.find('[') + 1, a.rfind(']') - a.find('[') - 1));
      const std::string text = log.text();
      EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
      EXPECT_NE(std::string::npos,
                text.find(std::string(numbered ? "rcv <0 " : "inj <") + c.logged + ">\n"))
          << text;
    }
  }
}

}  // namespace cmd_parser_test

namespace cmd_parser_test {

// A line whose first word is GOTIT in any letter case, its words parted by
// any blanks (or run together with other separators), is logged without
// the words after the id, however the handler later refuses it, and the id
// only up to a byte that may join the password to it; a word cut out of
// such a line (the unknown-word violation quotes it) is masked the same
// way, and any other line that names GOTIT keeps nothing after the name.
// Other lines are logged whole. What is shown is escaped: blanks other
// than the space do not reach the log as they came.
TEST(cmd_parser_test, registration_reply_is_masked_in_every_malformed_form) {
  struct case_t {
    std::string line;
    std::string logged;
  };
  const case_t cases[] = {
      {"GOTIT\tOK\tagent-7\ts3cret", "GOTIT%09OK%09agent-7%09<hidden>"},
      {"gotit OK agent-7 s3cret", "gotit OK agent-7 <hidden>"},
      {"GoTiT\tok agent-7\vs3cret", "GoTiT%09ok agent-7%0B<hidden>"},
      {"GOTIT \tOK agent-7 s3cret", "GOTIT %09OK <hidden>"},
      {"GOTIT\fN\fOK\fagent-7\fs3cret", "GOTIT%0CN%0COK%0Cagent-7%0C<hidden>"},
      {"GOTIT agent-7 s3cret", "GOTIT <hidden>"},
      {"GOTIT s3cret", "GOTIT <hidden>"},
      {"GOTIT wait s3cret", "GOTIT wait <hidden>"},
      {"GOTIT  s3cret x", "GOTIT  <hidden>"},
      {"GOTIT OK\n s3cret", "GOTIT OK%0A <hidden>"},
      {"GOTIT,OK,agent-7,s3cret", "GOTIT<hidden>"},
      {"gotit%SOK%Sagent-7%Ss3cret", "gotit<hidden>"},
      {"GOTITS3CRET", "GOTIT<hidden>"},
      {"GOTITOK agent-7 s3cret", "GOTIT<hidden>"},
      {"gotit_OK agent-7 s3cret", "gotit<hidden>"},
      {std::string("GOTIT OK agent-7\0s3cret", 23), "GOTIT OK agent-7<hidden>"},
      {std::string("GOTIT N ok agent-7\0s3cret x", 27), "GOTIT N ok agent-7<hidden>"},
      {"GOTIT OK agent-7%00s3cret", "GOTIT OK agent-7<hidden>"},
      {"GOTIT OK agent-7\x01s3cret x", "GOTIT OK agent-7<hidden>"},
      {"GOTIT OK \xE2s3cret x", "GOTIT OK <hidden>"},
      {"GOTIT  %00 s3cret", "GOTIT  <hidden>"},
      {std::string("\0GOTIT OK agent-7 s3cret", 24), "%00GOTIT<hidden>"},
      {"X GoTiT OK agent-7 s3cret", "X GoTiT<hidden>"},
      {"CONFIG\tOK agent-7 s3cret", "CONFIG%09OK agent-7 s3cret"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(c.logged, net2::proto::loggable_line(c.line));
    net2_test::message_logger_t log;
    net2_test::log_scope_t guard(&log);
    owner_t owner;
    net2::proto::cmd_parser parser(owner, true, "rcv");
    const std::string input = "0 " + c.line + "\r\n";
    parser.process(input.data(), input.size());
    ASSERT_FALSE(owner.events.empty());
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("rcv <0 " + c.logged + ">\n")) << text;
    if (c.logged.find("s3cret") == std::string::npos) {
      EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
    }
  }
}

}  // namespace cmd_parser_test

namespace cmd_parser_test {

// A memory body is held in no more room than its announced size, however
// its pieces come: grown by doubling alone, a body at the cap would be
// held in twice its size (and in three times while it grew).
TEST(cmd_parser_test, memory_body_room_never_passes_its_size) {
  for (const std::size_t size : {std::size_t(3000), std::size_t(net2::proto::cmd_parser::max_memory_body)}) {
    SCOPED_TRACE(size);
    owner_t owner;
    net2::proto::cmd_parser parser(owner, true, "rcv");
    const std::string h = "0 MEM T" + std::to_string(size) + "\r\n";
    parser.process(h.data(), h.size());
    const std::string chunk(8000, 'm');
    std::size_t sent = 0;
    while (sent < size - 1) {
      const std::size_t n = std::min(chunk.size(), size - 1 - sent);
      parser.process(chunk.data(), n);
      sent += n;
      ASSERT_LE(parser.body_capacity(), size);
    }
    EXPECT_GE(parser.body_capacity(), size - 1);
  }
}

// A LOGIN line the agent sends shows the id the way the registration reply's
// line showed it: up to its first byte that needed quoting, the rest hidden.
TEST(cmd_parser_test, sent_login_shows_the_id_as_the_reply_did) {
  struct case_t {
    std::string line;
    std::string logged;
  };
  const case_t cases[] = {
      {"3 LOGIN 25165824 agent-7 0123abcd host", "3 LOGIN 25165824 agent-7 0123abcd host"},
      {"3 LOGIN 25165824 agent-7%01s3cret 0123abcd host", "3 LOGIN 25165824 agent-7<hidden>"},
      {"3 LOGIN 25165824 agent-7%Ss3cret 0123abcd", "3 LOGIN 25165824 agent-7<hidden>"},
      {"3 LOGIN 25165824 agent-7%00s3cret 0123abcd", "3 LOGIN 25165824 agent-7<hidden>"},
      {"3 LOGIN 25165824 agent-7%Ps3cret", "3 LOGIN 25165824 agent-7<hidden>"},
      {"3 LOGIN 25165824 %1Bs3cret 0123abcd", "3 LOGIN 25165824 <hidden>"},
      {"LOGIN 25165824 agent-7%01s3cret 0123abcd", "LOGIN 25165824 agent-7<hidden>"},
      {"3 LOGIN 25165824", "3 LOGIN 25165824"},
      {"3 START", "3 START"},
      {"3 NEWBIE host%01x 25165824", "3 NEWBIE host%01x 25165824"},
      {"3 IAM x\x01y", "3 IAM x%01y"},
  };
  for (const case_t& c : cases) EXPECT_EQ(c.logged, net2::proto::loggable_sent_line(c.line)) << c.line;
  const std::string big(5000, 'a');
  EXPECT_EQ("3 " + big.substr(0, 1022) + "...(" + std::to_string(5000 + 2 - 1024) + " bytes more)",
            net2::proto::loggable_sent_line("3 " + big));
}

// The words of the protocols are folded ASCII-only: under a Turkish locale,
// whose 'I' folds to a dotless i, the hider still knows GOTIT and LOGIN and
// every case-blind compare of the agent still matches.
TEST(cmd_parser_test, protocol_words_are_ascii_under_a_turkish_locale) {
  std::vector<std::string> not_made;
  for (const char* name : {"tr_TR.UTF-8", "tr_TR.ISO-8859-9"}) {
    SCOPED_TRACE(name);
    vx_test::test_locale_t locale(name);
    if (!locale.ok()) {
      not_made.push_back(locale.why());
      continue;
    }
    // The locale is in force: the C library folds 'I' its own way.
    EXPECT_NE('i', std::tolower('I'));
    const std::pair<const char*, const char*> hidden[] = {
        {"GOTIT OK agent-7 s3cret", "GOTIT OK agent-7 <hidden>"},
        {"gotit ok agent-7 s3cret", "gotit ok agent-7 <hidden>"},
        {"GoTiT WAIT s3cret", "GoTiT WAIT <hidden>"},
        {"X GOTIT OK agent-7 s3cret", "X GOTIT<hidden>"},
        {"GOTITOK agent-7 s3cret", "GOTIT<hidden>"},
    };
    for (const auto& c : hidden) EXPECT_EQ(c.second, net2::proto::loggable_line(c.first)) << c.first;
    EXPECT_EQ("2 LOGIN 1 agent-7<hidden>", net2::proto::loggable_sent_line("2 LOGIN 1 agent-7%01s3cret x"));
    EXPECT_EQ("2 login 1 agent-7<hidden>", net2::proto::loggable_sent_line("2 login 1 agent-7%01s3cret x"));

    EXPECT_TRUE(platform::ascii_iequals("GOTIT", "gotit"));
    EXPECT_FALSE(platform::ascii_iequals("GOT\xdd" "T", "got\xfd" "t"));
    EXPECT_EQ("violation wait i", platform::ascii_lower_copy("VIOLATION WAIT I"));
    EXPECT_EQ("VIOLATION WAIT I", platform::ascii_upper_copy("violation wait i"));
    EXPECT_TRUE(lstr_t("GOTIT").equals_nocase(lstr_t("gotit")));
    EXPECT_TRUE(lstr_t("Content-Type: TEXT").starts_with_nocase(lstr_t("content-type")));
    EXPECT_TRUE(ci_string("INFO") == "info");
    EXPECT_TRUE(net2::proto::ci_equal()("VIOLATION", "violation"));
    EXPECT_EQ(net2::proto::ci_hash()("VIOLATION"), net2::proto::ci_hash()("violation"));
    int level = -1;
    EXPECT_TRUE(log_level_by_name("info", &level));
    EXPECT_EQ(LL_INFO, level);
    EXPECT_EQ(LOG_MAIL, syslog_facility_by_name("MAIL"));
    EXPECT_EQ(vexil::base::LogClass::kInfo, vexil::base::LogClass::ParseLevel("INFO"));
  }
  if (!not_made.empty()) {
    std::string why;
    for (const std::string& w : not_made) why += w + "; ";
    if (not_made.size() == 2) GTEST_SKIP() << why;
    ADD_FAILURE() << "only some locales could be made: " << why;
  }
}

}  // namespace cmd_parser_test
