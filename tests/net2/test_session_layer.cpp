// The session layer and its handshake commands against the KS server double
// (testbed/ks_server.py): logins with and without registration, the channel
// switches at every protocol version that changes them, the refusals and
// their result codes, reconnection, and what the log may not hold.
#include "net2/proto/session_layer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

#include "kern/gost.h"
#include "kern/gost_sign.h"
#include "kern/quoting.h"
#include "net2/proto/cmd_builder.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"
#include "tests/support/test_locale.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (GCC ships no header
// for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace session_layer_test {

// Bytes the process holds on its heap now.
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

using net2::proto::a2s::connection_errors;
using net2::proto::a2s::session_layer;
typedef boost::property_tree::ptree ptree;

// Every signal of the layer as one text, in order.
class sl_events_t {
 public:
  explicit sl_events_t(session_layer& s) {
    s.on_connection_result.connect([this](connection_errors c, const char* t) {
      add("R" + std::to_string(static_cast<int>(c)) + " " + t);
    });
    s.on_connection_progress_event.connect(
        [this](net2::proto::a2s::connection_event e) { add("P" + std::to_string(static_cast<int>(e))); });
    s.on_protocol_violation.connect([this](const char* t) {
      // The hook runs before the event is seen, so a test may drop it then.
      if (violation_hook) violation_hook();
      add(std::string("V ") + t);
    });
    s.on_connection_lost.connect([this] { add("L"); });
    s.on_newbie_id.connect([this](const char* id) { add(std::string("N ") + id); });
    s.on_new_credentials.connect([this](const char* id, const char* pw) {
      add(std::string("C ") + id + " " + pw);
    });
    s.on_handshake_reply.connect([this](const std::string& raw) { add("H " + raw); });
    s.header_arrived.connect([this](unsigned n, const std::string& w, boost::optional<unsigned long> size,
                                    const boost::iterator_range<char*>& p) {
      add("U" + std::to_string(n) + " " + w + " " + (size ? std::to_string(*size) : "-") + " [" +
          std::string(p.begin(), p.end()) + "]");
    });
    s.all_arrived.connect([this](unsigned n, const std::string& w, boost::optional<unsigned long>,
                                 const boost::iterator_range<char*>& p, std::vector<char>& body) {
      add("A" + std::to_string(n) + " " + w + " [" + std::string(p.begin(), p.end()) + "] {" +
          std::string(body.begin(), body.end()) + "}");
    });
  }

  void add(const std::string& e) {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits for an event that starts with prefix; the first such event.
  std::string wait(const std::string& prefix, int ms = 15000) {
    std::unique_lock<std::mutex> l(m_);
    std::string found;
    cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (const std::string& e : events_)
        if (e.compare(0, prefix.size(), prefix) == 0) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> l(m_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  }

  std::function<void()> violation_hook;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class session_layer_test_t : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ks.start(dir.path())) << ks.log();
    session = session_layer::create(io.io);
    events.reset(new sl_events_t(*session));
  }
  void TearDown() override {
    if (session) session->disconnect();
    ks.stop();
    io.stop();
    session.reset();
    if (HasFailure()) std::cerr << "--- double's log\n" << ks.log() << "--- agent's log\n" << logger.text();
  }

  session_layer::connect_opts known(const std::string& id = "A1", const std::string& pw = "pw one") {
    session_layer::connect_opts o;
    o.agent_id = id;
    o.agent_password = pw;
    o.host_name = "hostA";
    return o;
  }
  void connect(const session_layer::connect_opts& o) {
    session->async_connect("tcp/127.0.0.1:" + std::to_string(ks.port), o);
  }
  // Connects and runs a handshake step on the new connection.
  ptree handshake(const session_layer::connect_opts& o, const std::string& args) {
    connect(o);
    return ks.step(R"({"do": "handshake", )" + args + "}");
  }
  // The agent's commands on the double's latest connection.
  std::vector<ptree> lines_of_last_connection() {
    std::vector<ptree> out;
    std::string last;
    for (const ptree& l : ks.lines) last = l.get<std::string>("conn");
    for (const ptree& l : ks.lines)
      if (l.get<std::string>("conn") == last) out.push_back(l);
    return out;
  }
  std::vector<std::string> texts_of_last_connection() {
    std::vector<std::string> out;
    for (const ptree& l : lines_of_last_connection()) out.push_back(l.get<std::string>("text"));
    return out;
  }
  // The text of the VIOLATION that ended the latest connection: the last
  // line the agent sent on it ("" when it sent none, "<not last>" when
  // another line followed). Waits until the double has seen the end.
  std::string violation_sent() {
    expect_ok(ks.step(R"({"do": "wait_closed"})"));
    std::vector<ptree> lines = lines_of_last_connection();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].get<std::string>("word") == "VIOLATION")
        return i + 1 == lines.size() ? vx_test::ks_strings(lines[i], "params").at(0) : "<not last>";
    return "";
  }
  void expect_ok(const ptree& r) {
    EXPECT_EQ("true", r.get<std::string>("ok")) << r.get<std::string>("error", "");
  }
  // Sends one command once the session is ready.
  void send_app(const char* word, const std::string& param) {
    net2::proto::cmd_builder b(word, false);
    b.reserve(1 + net2::proto::cmd_builder::param_size(param, net2::proto::quote_mode::quoted) + 2);
    b.append(' ');
    b.append(param, net2::proto::quote_mode::quoted);
    session->async_send(b.finish());
  }

  vx_test::temp_dir_t dir{"vexil_session_"};
  vx_test::ks_double_t ks;
  net2_test::message_logger_t logger;
  net2_test::log_scope_t log_scope{&logger};
  net2_test::io_runner_t io;
  boost::shared_ptr<session_layer> session;
  std::unique_ptr<sl_events_t> events;
};

TEST_F(session_layer_test_t, known_agent_logs_in_and_talks_compressed_and_enciphered) {
  session_layer::connect_opts o = known();
  o.server_key = boost::make_shared<gost_signature_t>();
  o.server_key->load_pub(ks.key_file.c_str());
  ptree r = handshake(o, R"("accounts": {"A1": "pw one"})");
  expect_ok(r);
  EXPECT_EQ("ready", r.get<std::string>("phase"));
  EXPECT_EQ("R0 connected successfully", events->wait("R"));
  std::vector<std::string> texts = texts_of_last_connection();
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ("0 PROTOCOL 2 18 AGENT,COMP,CRYPT", texts[0]);
  EXPECT_EQ("1 START", texts[1]);
  EXPECT_EQ(0u, texts[2].find("2 LOGIN 25165824 A1 ")) << texts[2];
  EXPECT_EQ(" hostA %Z %Z", texts[2].substr(texts[2].size() - 12));
  EXPECT_TRUE(logger.wait_for("New idle timeout set to 00:02:00"));
  EXPECT_TRUE(session->is_ready());
  EXPECT_TRUE(session->server_proto_ge(2, 18));
  EXPECT_FALSE(session->server_proto_ge(2, 19));
  EXPECT_EQ(1u, session->server_capabilities().count("crypt"));

  // A command sent now goes out compressed (zlib header first, a sync
  // flush per batch) and then enciphered.
  send_app("HELLO", "x y");
  r = ks.step(R"({"do": "expect", "word": "HELLO", "params": ["x y"]})");
  expect_ok(r);
  EXPECT_EQ("3", r.get<std::string>("line.n"));
  r = ks.step(R"({"do": "filters"})");
  EXPECT_EQ((std::vector<std::string>{"gost", "zlib"}), vx_test::ks_strings(r, "in"));
  EXPECT_EQ("789c", r.get<std::string>("inflate_head"));
  EXPECT_EQ("0000ffff", r.get<std::string>("inflate_tail"));
  EXPECT_NE("789c", r.get<std::string>("raw_head"));

  // PING is answered with the echo and the current ticks (checked by the
  // double against its clock); any other word reaches the upper layer.
  expect_ok(ks.step(R"({"do": "send", "word": "PING", "params": ["e 1", "more"]})"));
  expect_ok(ks.step(R"({"do": "expect", "word": "PONG", "params": ["e 1", null]})"));
  expect_ok(ks.step(R"({"do": "send", "word": "CONFIG", "params": ["a b"], "body": "body bytes"})"));
  EXPECT_EQ("A5 CONFIG [a%Sb] {body bytes}", events->wait("A"));
  EXPECT_EQ("U5 CONFIG 10 [a%Sb]", events->wait("U"));
  EXPECT_EQ(0u, events->count("R2"));

  // Lines written a few bytes at a time, and bytes given exactly, read the
  // same.
  expect_ok(ks.step(R"({"do": "chunk", "n": 3})"));
  expect_ok(ks.step(R"({"do": "send", "word": "NEWS", "params": ["split up"]})"));
  EXPECT_EQ("A6 NEWS [split%Sup] {}", events->wait("A6"));
  expect_ok(ks.step(R"({"do": "send_bytes", "hex": "37204259450d0a"})"));
  EXPECT_EQ("A7 BYE [] {}", events->wait("A7"));

  // The server drops the session: lost, no result; a second disconnect
  // changes nothing.
  expect_ok(ks.step(R"({"do": "close", "how": "rst"})"));
  EXPECT_EQ("L", events->wait("L"));
  EXPECT_EQ("P3", events->wait("P3"));
  session->disconnect();
  session->disconnect();
  std::vector<std::string> all = events->take();
  ASSERT_LE(4u, all.size());
  EXPECT_EQ((std::vector<std::string>{"P0", "P2", "R0 connected successfully"}),
            std::vector<std::string>(all.begin(), all.begin() + 3))
      << ::testing::PrintToString(all);
  EXPECT_EQ(0u, all[3].find("H OK ")) << all[3];
  EXPECT_EQ(1, std::count(all.begin(), all.end(), "L"));
  EXPECT_EQ(0u, logger.count("not verified"));
}

TEST_F(session_layer_test_t, second_connection_starts_numbering_filters_and_synchro_afresh) {
  for (int round = 0; round < 2; ++round) {
    ptree r = handshake(known(), R"("accounts": {"A1": "pw one"})");
    expect_ok(r);
    EXPECT_EQ("R0 connected successfully", events->wait("R0"));
    send_app("HELLO", "round");
    r = ks.step(R"({"do": "expect", "word": "HELLO"})");
    expect_ok(r);
    EXPECT_EQ("3", r.get<std::string>("line.n"));
    EXPECT_EQ("0 PROTOCOL 2 18 AGENT,COMP,CRYPT", texts_of_last_connection().at(0));
    expect_ok(ks.step(R"({"do": "send", "word": "PING", "params": ["p"]})"));
    expect_ok(ks.step(R"({"do": "expect", "word": "PONG"})"));
    session->disconnect();
    EXPECT_EQ("L", events->wait("L"));
    events->take();
  }
  // Without a server key each connection says once that the server is not
  // verified.
  EXPECT_EQ(2u, logger.count("the server is not verified"));
}

TEST_F(session_layer_test_t, registration_waits_then_gets_credentials) {
  session_layer::connect_opts o = known("", "");
  ptree r = handshake(o, R"("version": [2, 15], "gotit": ["WAIT"])");
  expect_ok(r);
  EXPECT_EQ("gotit", r.get<std::string>("phase"));
  std::vector<ptree> lines = lines_of_last_connection();
  ASSERT_EQ(2u, lines.size());
  std::vector<std::string> newbie = vx_test::ks_strings(lines[1], "params");
  ASSERT_EQ(3u, newbie.size());
  EXPECT_EQ("hostA", newbie[0]);
  EXPECT_EQ("25165824", newbie[1]);
  EXPECT_EQ(36u, newbie[2].size());
  EXPECT_EQ("N " + newbie[2], events->wait("N"));
  EXPECT_EQ("P1", events->wait("P1"));
  EXPECT_TRUE(logger.wait_for("New idle timeout set to +infinity"));
  EXPECT_EQ("H WAIT", events->wait("H"));

  // Accepted after the wait: the password the double enciphered arrives
  // deciphered, START follows, and the login goes on with it.
  r = ks.step(R"({"do": "handshake", "continue": true, "gotit": ["Ok"],
                  "register": {"id": "NEW-7", "password": "s3cret pass"}})");
  expect_ok(r);
  EXPECT_EQ("ready", r.get<std::string>("phase"));
  EXPECT_EQ("C NEW-7 s3cret pass", events->wait("C"));
  EXPECT_EQ("R0 connected successfully", events->wait("R0"));
  EXPECT_TRUE(logger.wait_for("New idle timeout set to 00:01:00"));
  EXPECT_EQ(1u, events->count("N "));
  EXPECT_EQ("NEW-7", session->get_connect_opts().agent_id);

  // Neither the password nor its enciphered word reaches the log, even at
  // the most verbose level.
  std::string gotit = events->wait("H Ok");
  std::string cipher_word = gotit.substr(gotit.rfind(' ') + 1);
  std::string log = logger.text();
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  EXPECT_EQ(std::string::npos, log.find(cipher_word)) << cipher_word;
  EXPECT_NE(std::string::npos, log.find("Registered newbie [NEW-7]"));
}

// The agent takes its locale from its environment: under a Turkish one,
// whose 'I' and 'i' fold to other letters, the registration's words (WAIT,
// Ok, GOTIT) are still read, and the reply still hidden, as under any other.
TEST_F(session_layer_test_t, registration_under_a_turkish_locale) {
  vx_test::test_locale_t turkish("tr_TR.UTF-8");
  if (!turkish.ok()) GTEST_SKIP() << "no run under tr_TR.UTF-8: " << turkish.why();
  session_layer::connect_opts o = known("", "");
  ptree r = handshake(o, R"("version": [2, 15], "gotit": ["WAIT"])");
  expect_ok(r);
  EXPECT_EQ("gotit", r.get<std::string>("phase"));
  EXPECT_EQ("H WAIT", events->wait("H"));
  r = ks.step(R"({"do": "handshake", "continue": true, "gotit": ["Ok"],
                  "register": {"id": "NEW-7", "password": "s3cret pass"}})");
  expect_ok(r);
  EXPECT_EQ("ready", r.get<std::string>("phase"));
  EXPECT_EQ("C NEW-7 s3cret pass", events->wait("C"));
  EXPECT_EQ("R0 connected successfully", events->wait("R0"));
  std::string gotit = events->wait("H Ok");
  std::string cipher_word = gotit.substr(gotit.rfind(' ') + 1);
  std::string log = logger.text();
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  EXPECT_EQ(std::string::npos, log.find(cipher_word)) << cipher_word;
  EXPECT_NE(std::string::npos, log.find("Registered newbie [NEW-7]"));
}

TEST_F(session_layer_test_t, registration_wait_twice_and_goaway) {
  session_layer::connect_opts o = known("", "");
  expect_ok(handshake(o, R"("gotit": ["wait"])"));
  expect_ok(ks.step(R"({"do": "send", "text": "GOTIT wait"})"));
  EXPECT_EQ("R2 Unexpected transition. Event: N4net25proto3a2s13session_layer12machine_fe_t12ev_approvingE "
            "State: 1 Substate: 3",
            events->wait("R"));
  EXPECT_EQ("Unexpected transition. Event: N4net25proto3a2s13session_layer12machine_fe_t12ev_approvingE "
            "State: 1 Substate: 3",
            violation_sent());
  events->take();

  // Refused right after NEWBIE, and after a wait.
  for (const char* answers : {R"(["goaway"])", R"(["wait", "goaway"])"}) {
    ptree r = handshake(o, std::string(R"("gotit": )") + answers);
    expect_ok(r);
    EXPECT_EQ("closed", r.get<std::string>("phase"));
    EXPECT_EQ("R4 newbie request has been rejected", events->wait("R"));
    EXPECT_EQ("C GOAWAY REJECTED", events->wait("C"));
    events->take();
  }
  EXPECT_EQ(1u, logger.count("Server do not accept unknown agents"));
  EXPECT_EQ(1u, logger.count("Administrator rejected us"));
}

TEST_F(session_layer_test_t, authorize_newbie_registers_with_the_old_id) {
  ptree r = handshake(known("A1", "pw one"), R"("accounts": {"A1": "pw one"}, "authorize": ["newbie"])");
  expect_ok(r);
  EXPECT_EQ("gotit", r.get<std::string>("phase"));
  // The old credentials are gone once NEWBIE is out.
  EXPECT_EQ("P1", events->wait("P1"));
  EXPECT_EQ("", session->get_connect_opts().agent_id);
  EXPECT_EQ("", session->get_connect_opts().agent_password);
  EXPECT_EQ("A1", session->get_connect_opts().newbie_id);
  r = ks.step(R"({"do": "handshake", "continue": true, "gotit": ["OK"], "authorize": ["OK"],
                  "register": {"id": "A2", "password": "pw two"}})");
  expect_ok(r);
  EXPECT_EQ("ready", r.get<std::string>("phase"));
  std::vector<std::string> texts = texts_of_last_connection();
  ASSERT_EQ(6u, texts.size());
  EXPECT_EQ("3 NEWBIE hostA 25165824 A1", texts[3]);
  EXPECT_EQ("N A1", events->wait("N"));
  EXPECT_EQ("C A2 pw two", events->wait("C"));
  EXPECT_EQ(0u, texts[5].find("5 LOGIN 25165824 A2 ")) << texts[5];
  EXPECT_EQ("R0 connected successfully", events->wait("R0"));
  EXPECT_EQ("H newbie", events->wait("H newbie"));
}

TEST_F(session_layer_test_t, goaway_texts_give_their_codes) {
  const struct {
    const char* answer;
    const char* result;
  } cases[] = {
      {"goaway Blocked from 10.1.2.3", "R6 Blocked from 10.1.2.3"},
      {"goaway Expired", "R5 Expired"},
      {"goaway Already logged in", "R7 Already logged in"},
      {"goaway Authorization failed", "R8 Authorization failed"},
      {"goaway Blocked", "R2 Blocked"},
  };
  for (const auto& c : cases) {
    ptree r = handshake(known(), std::string(R"("accounts": {"A1": "pw one"}, "authorize": [")") + c.answer + "\"]");
    expect_ok(r);
    EXPECT_EQ("closed", r.get<std::string>("phase")) << c.answer;
    EXPECT_EQ(c.result, events->wait("R")) << c.answer;
    events->take();
  }
}

TEST_F(session_layer_test_t, server_signature_is_checked_with_a_key) {
  session_layer::connect_opts o = known();
  o.server_key = boost::make_shared<gost_signature_t>();
  o.server_key->load_pub(ks.key_file.c_str());
  ptree r = handshake(o, R"("signature": "bad")");
  expect_ok(r);
  EXPECT_EQ("R3 invalid server signature", events->wait("R"));
  EXPECT_EQ("invalid server signature", violation_sent());
  EXPECT_TRUE(logger.wait_for("Invalid server signature, rejecting it"));
  events->take();

  // Without a key the same signature passes (the double, expecting a
  // refusal, gets START instead), with a warning.
  r = handshake(known(), R"("signature": "bad", "accounts": {"A1": "pw one"})");
  EXPECT_NE(std::string::npos, r.get<std::string>("error").find("<1 START>")) << r.get<std::string>("error");
  EXPECT_EQ(1u, logger.count("the server is not verified"));
}

// Refusals found in the server's lines: the VIOLATION text (quoted on the
// wire) and the result that ends the attempt.
TEST_F(session_layer_test_t, malformed_handshake_lines_are_violations) {
  std::string zeros;
  for (int i = 0; i < 22; ++i) zeros += " 0";
  const std::string not_hex = "SIGNATURE" + zeros + " 0 x", empty_word = "SIGNATURE" + zeros + "  0";
  const struct {
    const char* until;
    const char* line;
    const char* text;
  } cases[] = {
      {"protocol", "PROTOCOL 2 18", "invalid parameters in PROTOCOL command"},
      {"protocol", "PROTOCOL x 18 AGENT", "error during processing protocol version"},
      {"protocol", "PROTOCOL 2 18 COMP,CRYPT", "this server does not support \"AGENT\" protocol"},
      {"protocol", "PROTOCOL 2 0 AGENT", "server protocol is too ancient"},
      {"protocol", "PROTOCOL 1 9 AGENT", "server protocol is too ancient"},
      {"signature", "SIGNATURE 1 2 3", "need 24 words in signature"},
      // Words that are no hexadecimal numbers.
      {"signature", not_hex.c_str(), "invalid parameters in SIGNATURE command"},
      {"signature", empty_word.c_str(), "invalid parameters in SIGNATURE command"},
      {"signature", "PROTOCOL 2 18 AGENT",
       "Unexpected transition. Event: N4net25proto3a2s13session_layer12machine_fe_t11ev_protocolE State: 1 "
       "Substate: 1"},
      {"challenge", "CHALLENGE a b", "unknown parameters in CHALLENGE command"},
      {"challenge", "CONFIG x",
       "Unexpected transition. Event: N4net25proto3a2s13session_layer12machine_fe_t14ev_unknown_cmdE State: 1 "
       "Substate: 4"},
      {"authorize", "AUTHORIZE", "expected authorization response code"},
      {"authorize", "AUTHORIZE goaway", "not enough params for AUTHORIZE goaway"},
      {"authorize", "AUTHORIZE ok 1 2", "invalid server response, expected OK, newbie or goaway"},
      {"gotit", "GOTIT maybe", "unknown parameters in GOTIT command"},
      {"protocol", "PING", "invalid parameters in PING command"},
  };
  for (const auto& c : cases) {
    const bool newbie = std::string(c.until) == "gotit";
    ptree r = handshake(newbie ? known("", "") : known(),
                        std::string(R"("accounts": {"A1": "pw one"}, "until": ")") + c.until + "\"");
    expect_ok(r);
    expect_ok(ks.step(std::string(R"({"do": "send", "text": )") + vx_test::ks_json(c.line) + "}"));
    EXPECT_EQ(std::string("R2 ") + c.text, events->wait("R")) << c.line;
    EXPECT_EQ(std::string("V ") + c.text, events->wait("V")) << c.line;
    // The line is the connection's last: the PROTOCOL answer that follows
    // a too ancient version never goes out.
    EXPECT_EQ(c.text, violation_sent()) << c.line;
    events->take();
  }
}

TEST_F(session_layer_test_t, channel_settings_the_server_cannot_meet) {
  // Crypting demanded from a server without CRYPT; a listener that calls
  // back into the layer from the violation does not deadlock.
  session_layer::connect_opts o = known();
  o.crypting = true;
  events->violation_hook = [this] {
    session_layer::connect_opts seen = session->get_connect_opts();
    session->set_credentials(seen.agent_id, seen.agent_password);
  };
  ptree r = handshake(o, R"("capabilities": "AGENT,COMP", "accounts": {"A1": "pw one"})");
  EXPECT_EQ("R2 incompatible crypting settings", events->wait("R"));
  EXPECT_EQ("V incompatible crypting settings", events->wait("V"));
  EXPECT_EQ("incompatible crypting settings", violation_sent());
  events->take();

  // Compression refused by the agent, server offering it: a plain channel.
  o = known();
  o.compression = false;
  r = handshake(o, R"("capabilities": "AGENT,COMP", "accounts": {"A1": "pw one"})");
  expect_ok(r);
  EXPECT_EQ("false", r.get<std::string>("compression"));
  EXPECT_EQ("0 PROTOCOL 2 18 AGENT", texts_of_last_connection().at(0));
  EXPECT_EQ("R0 connected successfully", events->wait("R0"));
}

TEST_F(session_layer_test_t, versions_change_login_newbie_compression_and_pong) {
  const struct {
    int minor;
    std::size_t login_params;
  } logins[] = {{1, 4}, {9, 4}, {10, 5}, {13, 5}, {14, 6}};
  for (const auto& c : logins) {
    // The double checks every count and fails the step on a wrong one;
    // compression at 2.1 starts right after the PROTOCOL answer.
    ptree r = handshake(known(), R"("version": [2, )" + std::to_string(c.minor) +
                                     R"(], "capabilities": "AGENT,COMP", "accounts": {"A1": "pw one"})");
    expect_ok(r);
    std::vector<ptree> lines = lines_of_last_connection();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(c.login_params, vx_test::ks_strings(lines[2], "params").size()) << c.minor;
    EXPECT_EQ("R0 connected successfully", events->wait("R0"));
    send_app("HELLO", "v");
    expect_ok(ks.step(R"({"do": "expect", "word": "HELLO"})"));
    // No ticks in PONG below 2.4 (the double checks the count).
    expect_ok(ks.step(R"({"do": "send", "word": "PING", "params": ["x"]})"));
    r = ks.step(R"({"do": "expect", "word": "PONG"})");
    expect_ok(r);
    EXPECT_EQ(c.minor < 4 ? 1u : 2u, vx_test::ks_strings(r.get_child("line"), "params").size());
    events->take();
  }

  // 2.14: NEWBIE without the newbie id.
  ptree r = handshake(known("", ""), R"("version": [2, 14], "until": "gotit")");
  expect_ok(r);
  EXPECT_EQ("1 NEWBIE hostA 25165824", texts_of_last_connection().at(1));
  EXPECT_EQ(0u, events->count("N "));
}

TEST(session_layer_platform_test, platform_code_for_old_servers) {
  const struct {
    d_uint32_t code;
    int major, minor;
    d_uint32_t sent;
  } cases[] = {
      {0x02130000u, 2, 1, 0x02030000u},  {0x02230000u, 2, 1, 0x02030000u}, {0x02130000u, 2, 2, 0x02130000u},
      {0x82131234u, 2, 1, 0x82031234u},  {0x02330000u, 2, 1, 0x02330000u}, {0x01800000u, 2, 1, 0x01800000u},
      {0x01800000u, 2, 18, 0x01800000u}, {0x02130000u, 1, 9, 0x02030000u}, {0x02130000u, 3, 0, 0x02130000u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.sent, net2::proto::a2s::platform_code_for_server(c.code, c.major, c.minor))
        << std::hex << c.code << " " << std::dec << c.major << "." << c.minor;
}

TEST_F(session_layer_test_t, server_violations_and_late_refusals) {
  // The server's own VIOLATION before the session is ready becomes the
  // result's text.
  ptree r = handshake(known(), R"("until": "challenge")");
  expect_ok(r);
  expect_ok(ks.step(R"({"do": "send", "word": "VIOLATION", "params": ["you are late"]})"));
  EXPECT_EQ("R2 you%Sare%Slate", events->wait("R"));
  events->take();

  // AUTHORIZE OK with one synchro word: the session was already ready, so
  // the refusal goes out unfiltered and the session is lost.
  // Data offered while the layer is in its ready state but the channel
  // was never switched (here: from the violation's listener) stays home.
  r = handshake(known(), R"("accounts": {"A1": "pw one"}, "until": "authorize")");
  expect_ok(r);
  std::atomic<int> in_ready_state{0}, released_ok{-1};
  events->violation_hook = [&] {
    in_ready_state = session->is_ready() ? 1 : 0;
    net2::proto::cmd_builder b("EARLY", false, [&](bool ok) { released_ok = ok ? 1 : 0; });
    session->async_send(b.finish());
  };
  expect_ok(ks.step(R"({"do": "send", "text": "AUTHORIZE OK 1"})"));
  EXPECT_EQ("V AUTHORIZE: OK requires 2 parameters", events->wait("V"));
  EXPECT_EQ(1, in_ready_state.load());
  EXPECT_EQ(0, released_ok.load());
  events->violation_hook = nullptr;
  EXPECT_EQ("L", events->wait("L"));
  EXPECT_EQ("AUTHORIZE: OK requires 2 parameters", violation_sent());
  EXPECT_EQ(0u, events->count("R0"));
  events->take();

  // Synchro words that are no hexadecimal numbers: refused the same way.
  r = handshake(known(), R"("accounts": {"A1": "pw one"}, "until": "authorize")");
  expect_ok(r);
  expect_ok(ks.step(R"({"do": "send", "text": "AUTHORIZE OK 1 x"})"));
  EXPECT_EQ("V invalid parameters in AUTHORIZE command", events->wait("V"));
  EXPECT_EQ("L", events->wait("L"));
  EXPECT_EQ("invalid parameters in AUTHORIZE command", violation_sent());
  EXPECT_EQ(0u, events->count("R0"));
  EXPECT_EQ(0, io.handler_errors.load());
  events->take();

  // After the session is ready a server VIOLATION is reported as such.
  r = handshake(known(), R"("accounts": {"A1": "pw one"})");
  expect_ok(r);
  EXPECT_EQ("R0 connected successfully", events->wait("R0"));
  send_app("HELLO", "x");
  expect_ok(ks.step(R"({"do": "expect", "word": "HELLO"})"));
  expect_ok(ks.step(R"({"do": "send", "word": "VIOLATION", "params": ["bad"]})"));
  EXPECT_EQ("V bad", events->wait("V"));
  EXPECT_EQ("L", events->wait("L"));
}

TEST_F(session_layer_test_t, transport_failure_and_sending_before_ready) {
  // A spec list that yields no endpoint fails the transport.
  session->async_connect("no such spec", known());
  const std::string refused = boost::system::error_code(ECONNREFUSED, boost::system::system_category()).message();
  EXPECT_EQ("R1 " + refused, events->wait("R"));
  EXPECT_EQ(0u, events->count("P"));
  events->take();

  // Application data before the session is ready is dropped.
  ptree r = handshake(known(), R"("until": "challenge")");
  expect_ok(r);
  bool released = false, result = true;
  net2::proto::cmd_builder b("EARLY", false, [&](bool ok) {
    released = true;
    result = ok;
  });
  session->async_send(b.finish());
  EXPECT_TRUE(released);
  EXPECT_FALSE(result);
  EXPECT_TRUE(logger.wait_for("Attempt to send application data when layer is not ready"));
  expect_ok(ks.step(R"({"do": "handshake", "continue": true, "accounts": {"A1": "pw one"}})"));
  EXPECT_EQ("R0 connected successfully", events->wait("R0"));
  for (const std::string& t : texts_of_last_connection()) EXPECT_EQ(std::string::npos, t.find("EARLY"));
}

}  // namespace session_layer_test

namespace session_layer_test {

TEST_F(session_layer_test_t, server_found_by_discovery_answers_from_its_stream_port) {
  // A short exploration: one request, a quarter second.
  net2::layer_settings s = session_layer::default_settings();
  s.explorer_settings.m_timeout = boost::posix_time::milliseconds(250);
  s.explorer_settings.m_retries = 1;
  boost::shared_ptr<session_layer> found = session_layer::create(io.io, s);
  sl_events_t seen(*found);
  expect_ok(ks.step(R"({"do": "discovery", "mode": "answer", "answer": "KS here"})"));
  found->async_connect("udp/127.0.0.1:" + std::to_string(ks.port), known());
  ptree r = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  expect_ok(r);
  EXPECT_EQ("R0 connected successfully", seen.wait("R"));
  r = ks.step(R"({"do": "discovery"})");
  std::vector<ptree> requests = vx_test::ks_items(r, "requests");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("udp", requests[0].get<std::string>("via"));
  EXPECT_EQ("", requests[0].get<std::string>("data"));
  found->disconnect();
  EXPECT_EQ("L", seen.wait("L"));
}

}  // namespace session_layer_test

namespace session_layer_test {

TEST_F(session_layer_test_t, login_secrets_platform_override_and_words_answered_anywhere) {
  // An empty password (a zero key) and one longer than a key block (hashed
  // first), each checked by the double's own HMAC.
  const std::string long_pw(70, 'k');
  for (const std::string& pw : {std::string(), long_pw}) {
    ptree r = handshake(known("A9", pw), R"("accounts": {"A9": )" + vx_test::ks_json(pw) + "}");
    expect_ok(r);
    EXPECT_EQ("R0 connected successfully", events->wait("R0")) << pw.size();
    events->take();
  }

  // STOP and PING are accepted while the handshake waits; a LOGIN to a 2.1
  // server carries the override code adapted to it, NEWBIE never does.
  net2::proto::a2s::cmd_challenge_platform = 0x02130000;
  ptree r = handshake(known(), R"("version": [2, 1], "accounts": {"A1": "pw one"}, "until": "challenge")");
  expect_ok(r);
  expect_ok(ks.step(R"({"do": "send", "text": "STOP now"})"));
  expect_ok(ks.step(R"({"do": "send", "text": "PING w"})"));
  r = ks.step(R"({"do": "expect", "word": "PONG", "params": ["w"]})");
  expect_ok(r);
  r = ks.step(R"({"do": "handshake", "continue": true})");
  net2::proto::a2s::cmd_challenge_platform = 0;
  expect_ok(r);
  std::vector<std::string> texts = texts_of_last_connection();
  ASSERT_EQ(4u, texts.size());
  EXPECT_EQ(0u, texts[3].find("3 LOGIN 33751040 A1 ")) << texts[3];
  EXPECT_EQ("R0 connected successfully", events->wait("R0"));
}

}  // namespace session_layer_test

namespace session_layer_test {

// The password as a registration reply carries it: enciphered with the id
// as key, and that %-quoted.
void encipher_password(const std::string& id, const std::string& password, std::string& enciphered,
                       std::string& quoted) {
  enciphered = password;
  gost_crypto_t cipher;
  cipher.set_key(id.data(), id.size());
  const unsigned int zero[2] = {0, 0};
  cipher.set_sync(zero);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&enciphered[0]);
  cipher.cfb_b_encrypt(bytes, bytes, enciphered.size());
  quoted.clear();
  quote_string(bytes, enciphered.size(), quoted);
}

// Malformed and badly quoted server lines, in the registration reply and
// after login: each is a violation, answered with VIOLATION whose text
// quotes nothing of the line, logged once, and no error leaves the layer's
// handlers for the worker's catch-all. Neither the password nor its
// enciphered form reaches the log, raw, %-quoted or in hex.
TEST_F(session_layer_test_t, malformed_and_badly_quoted_lines_are_violations_told_once) {
  const std::string id = "agent-7", password = "Pa55-word";
  std::string enciphered, quoted;
  encipher_password(id, password, enciphered, quoted);
  const auto hex = [](const std::string& s, const char* digits) {
    std::string out;
    for (unsigned char c : s) (out += digits[c >> 4]) += digits[c & 15];
    return out;
  };
  const std::string unexpected = "Unexpected transition. Event: ";
  const struct {
    bool registering;  // sent as the registration reply, else after login
    std::string line;
    std::string text;  // the VIOLATION's text, or its start
  } cases[] = {
      {true, "GOTIT OK " + id + " " + quoted + "%QQ", "invalid quoting in parameter 3"},
      {true, "GOTIT OK " + id + " " + quoted + "%", "invalid quoting in parameter 3"},
      {true, "GOTIT OK " + id + " " + quoted + "%4", "invalid quoting in parameter 3"},
      {true, "GOTIT OK " + id + " %QQ" + quoted, "invalid quoting in parameter 3"},
      {true, "GOTIT N OK " + id + "%zz " + quoted, "invalid quoting in parameter 2"},
      {true, "GOTIT OK " + id + " " + quoted + " %", "invalid quoting in parameter 4"},
      {true, "GOTIT T" + quoted + " OK " + id, "invalid command body size"},
      {true, "GOTITOK " + id + " " + quoted, unexpected},
      {true, "gotit_OK " + id + " " + quoted + "%QQ", unexpected},
      {true, "GOTIT%SOK%S" + id + "%S" + quoted, unexpected},
      {false, "PING a%QQ", "invalid quoting in parameter 1"},
      {false, "PING a%", "invalid quoting in parameter 1"},
      {false, "PING abc %4", "invalid quoting in parameter 2"},
      {false, "PING T1x", "invalid command body size"},
      {false, "PING T", "invalid command body size"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.registering) {
      expect_ok(handshake(known("", ""), R"("until": "gotit")"));
    } else {
      expect_ok(handshake(known(), R"("accounts": {"A1": "pw one"})"));
      EXPECT_EQ("R0 connected successfully", events->wait("R0"));
      // The double writes on a switched channel once the agent has.
      send_app("HELLO", "x");
      expect_ok(ks.step(R"({"do": "expect", "word": "HELLO"})"));
    }
    expect_ok(ks.step(std::string(R"({"do": "send", "text": )") + vx_test::ks_json(c.line) + "}"));
    const std::string reported = events->wait("V");
    EXPECT_EQ("V " + c.text, reported.substr(0, 2 + c.text.size()));
    const std::string sent = violation_sent();
    EXPECT_EQ(c.text, sent.substr(0, c.text.size()));
    EXPECT_EQ(1u, events->count("V "));
    events->take();
    ++n;
    EXPECT_EQ(n, logger.count("Will disconnect due to violation"));
  }
  EXPECT_EQ(0, io.handler_errors.load());
  const std::string log = logger.text();
  for (const std::string& secret : {password, enciphered, quoted, hex(enciphered, "0123456789abcdef"),
                                    hex(enciphered, "0123456789ABCDEF"), hex(password, "0123456789abcdef")})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret << "\n" << log;
}

}  // namespace session_layer_test

namespace session_layer_test {

// A missing line end is told to the server in the words of the parser,
// which hold the CR and LF bytes they name: the VIOLATION carries them
// quoted, and the log shows them escaped within one line.
TEST_F(session_layer_test_t, line_end_violations_carry_the_bytes_they_name) {
  const struct {
    std::string bytes;
    std::string text;
    std::string wire;
  } cases[] = {
      {"0 X\rY", "didn`t got \n symbol after \r", "didn`t%Sgot%S%N%Ssymbol%Safter%S%R"},
      {"0 STOP T5\r\nhelloXY", "didn`t got \r after command body", "didn`t%Sgot%S%R%Safter%Scommand%Sbody"},
      {"0 STOP T5\r\nhello\rY", "didn`t got \n after command body", "didn`t%Sgot%S%N%Safter%Scommand%Sbody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    expect_ok(handshake(known(), R"("until": "protocol")"));
    std::string hex;
    for (unsigned char b : c.bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    expect_ok(ks.step(R"({"do": "send_bytes", "raw": true, "hex": ")" + hex + "\"}"));
    EXPECT_EQ("V " + c.text, events->wait("V"));
    EXPECT_EQ(c.text, violation_sent());
    const std::vector<std::string> texts = texts_of_last_connection();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(" VIOLATION " + c.wire, texts.back().substr(texts.back().find(' '))) << texts.back();
    std::string logged = c.text;
    for (std::string::size_type at; (at = logged.find_first_of("\r\n")) != std::string::npos;)
      logged.replace(at, 1, logged[at] == '\r' ? "%0D" : "%0A");
    EXPECT_TRUE(logger.wait_for("Will disconnect due to violation " + logged));
    EXPECT_NE(std::string::npos, logger.text().find("Will disconnect due to violation " + logged + "\n"));
    events->take();
  }
}

}  // namespace session_layer_test

namespace session_layer_test {

// A server of the test's own on loopback that writes the server's lines
// raw and reads the agent's bytes only when told to, so that a write of the
// agent can be kept under way while a violation comes.
class sl_raw_peer_test_t : public session_layer_test_t {
 protected:
  // Connects the layer to the peer; false when it did not come.
  bool connect_raw() { return connect_raw(known()); }
  bool connect_raw(const session_layer::connect_opts& o) {
    session->async_connect("tcp/127.0.0.1:" + std::to_string(peer.port), o);
    fd = peer.accept();
    return fd >= 0 && events->wait("P0") == "P0";
  }
  // The end of the peer's connection, and the agent's bytes up to its end.
  std::string close_raw() {
    ::shutdown(fd, SHUT_WR);
    const std::string rest = read_to_end();
    ::close(fd);
    fd = -1;
    return rest;
  }
  // A command with a body larger than the socket buffers take: its write
  // stays under way until the peer reads.
  void send_bulk() {
    net2::proto::cmd_builder b("BULK", true);
    b.reserve(2);
    b.body(bulk);
    session->send_raw(b.finish());
  }
  // The agent's bytes up to the end of its stream.
  std::string read_to_end() { return net2_test::read_bytes(fd, std::string::npos); }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
    session_layer_test_t::TearDown();
  }

  net2_test::listener_t peer;
  int fd = -1;
  const std::string bulk = std::string(16 << 20, 'b');
};

TEST_F(sl_raw_peer_test_t, violation_goes_out_after_an_earlier_write_and_ends_the_stream) {
  // Time enough for a loaded machine to read the bulk: the line must come
  // with it, not the deadline.
  session->set_violation_deadline(boost::posix_time::minutes(2));
  ASSERT_TRUE(connect_raw());
  send_bulk();
  // Too ancient: the PROTOCOL answer the handler goes on to and the word
  // behind it in the same data (out of turn, a violation of its own) are
  // neither sent nor acted on.
  net2_test::write_all(fd, "0 PROTOCOL 1 9 AGENT\r\n1 CONFIG x\r\n");
  EXPECT_EQ("V server protocol is too ancient", events->wait("V"));
  const std::string stream = read_to_end();
  const std::size_t head = stream.find("\r\n") + 2;
  EXPECT_EQ("0 BULK ", stream.substr(0, 7));
  ASSERT_LE(head + bulk.size() + 2, stream.size());
  EXPECT_EQ("\r\n1 VIOLATION server%Sprotocol%Sis%Stoo%Sancient\r\n", stream.substr(head + bulk.size()));
  EXPECT_EQ("R2 server protocol is too ancient", events->wait("R"));
  EXPECT_EQ("P3", events->wait("P3"));
  EXPECT_EQ(1u, events->count("V "));
  EXPECT_EQ(1u, logger.count("Will disconnect due to violation"));

  // The next connection is a fresh one: its violation is sent again.
  ::close(fd);
  events->take();
  ASSERT_TRUE(connect_raw());
  net2_test::write_all(fd, "0 PROTOCOL 2 0 AGENT\r\n");
  EXPECT_EQ("0 VIOLATION server%Sprotocol%Sis%Stoo%Sancient\r\n", read_to_end());
  EXPECT_EQ("R2 server protocol is too ancient", events->wait("R"));
}

TEST_F(sl_raw_peer_test_t, violation_not_taken_in_time_closes_the_connection_anyway) {
  session->set_violation_deadline(boost::posix_time::milliseconds(200));
  ASSERT_TRUE(connect_raw());
  send_bulk();
  net2_test::write_all(fd, "0 PROTOCOL 1 9 AGENT\r\n");
  EXPECT_EQ("V server protocol is too ancient", events->wait("V"));
  // The peer never reads: the connection ends at the deadline, without the
  // line and with the bulk cut short.
  EXPECT_EQ("R2 server protocol is too ancient", events->wait("R"));
  EXPECT_TRUE(logger.wait_for("VIOLATION not sent in time"));
  const std::string stream = read_to_end();
  EXPECT_GT(bulk.size(), stream.size());
  EXPECT_EQ(std::string::npos, stream.find("VIOLATION"));
}

// The server's side of a handshake up to the registration reply, in one
// write: an agent without an account answers PROTOCOL and sends NEWBIE.
const std::string sl_to_gotit = [] {
  std::string words;
  for (int i = 0; i < 24; ++i) words += " 1";
  return "0 PROTOCOL 2 18 AGENT\r\n1 SIGNATURE" + words + "\r\n";
}();

// However the first connection's input ends (a header of the cap taken, one
// over it refused, a header over the cap or a body cut by the server), the
// next connection is served from its first byte on, and the room the long
// header took is given back.
TEST_F(sl_raw_peer_test_t, long_refused_or_cut_input_leaves_the_next_connection_whole) {
  const std::size_t cap = 0x400000;
  // Words after the third of PROTOCOL are not kept: only the parser holds
  // the long header.
  const std::string head = "PROTOCOL 2 18 AGENT ";
  const std::string at_cap = "0 " + head + std::string(cap - head.size(), 'x');
  const struct {
    const char* what;
    std::string bytes;
    const char* answer;  // the agent's bytes on that connection
  } cases[] = {
      {"a header of the cap", at_cap + "\r\n", "0 PROTOCOL 2 18 AGENT\r\n"},
      {"a header over the cap", at_cap + "xy", "0 VIOLATION command%Sheader%Sexceed%Smaximum%Sheader%Ssize\r\n"},
      {"a header over the cap, cut", at_cap + "x", ""},
      {"a body, cut", "0 PROTOCOL T3000000 2 18 AGENT\r\n" + std::string(2000000, 'b'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = live_heap_bytes();
    ASSERT_TRUE(connect_raw());
    net2_test::write_all(fd, c.bytes);
    EXPECT_EQ(c.answer, close_raw());
    EXPECT_EQ("R2", events->wait("R2").substr(0, 2));
    const std::size_t after = live_heap_bytes();
    EXPECT_LT(after, before + (std::size_t(1) << 20)) << "live heap " << before << " before, " << after << " after";
    events->take();

    ptree r = handshake(known(), R"("accounts": {"A1": "pw one"})");
    expect_ok(r);
    EXPECT_EQ("ready", r.get<std::string>("phase", ""));
    EXPECT_EQ("R0 connected successfully", events->wait("R0"));
    EXPECT_EQ("0 PROTOCOL 2 18 AGENT,COMP,CRYPT", texts_of_last_connection().at(0));
    session->disconnect();
    EXPECT_EQ("L", events->wait("L"));
    events->take();
  }
}

// The registration reply in the forms a server may give it: each is taken
// or refused by the handler as its words say, and its password never
// reaches the log, even at the most verbose level.
TEST_F(sl_raw_peer_test_t, registration_reply_forms_keep_their_outcome_and_hide_the_password) {
  const struct {
    const char* form;
    bool taken;
  } cases[] = {
      {"GOTIT OK agent-7 s3cret", true},
      {"GOTIT N OK agent-7 s3cret", true},
      {"GOTIT T0 OK agent-7 s3cret", true},
      {"GOTIT ok agent-7 s3cret", true},
      {" \t GOTIT Ok agent-7 s3cret \t ", true},
      {"GOTIT OK agent-7  s3cret", false},
      {"GOTIT  OK agent-7 s3cret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    ASSERT_TRUE(connect_raw(known("", "")));
    net2_test::write_all(fd, sl_to_gotit);
    EXPECT_EQ("P1", events->wait("P1"));
    net2_test::write_all(fd, std::string("2 ") + c.form + "\r\n");
    if (c.taken)
      EXPECT_EQ("C agent-7 ", events->wait("C ").substr(0, 10));
    else
      EXPECT_EQ("V unknown parameters in GOTIT command", events->wait("V"));
    const std::string last =
        c.taken ? "2 START\r\n" : "2 VIOLATION unknown%Sparameters%Sin%SGOTIT%Scommand\r\n";
    // The answer goes out after the listeners have heard of the reply:
    // read up to it before the peer's end can overtake it.
    std::string got;
    while (got.size() < last.size() || got.compare(got.size() - last.size(), last.size(), last) != 0) {
      const std::string b = net2_test::read_bytes(fd, 1, 30000);
      if (b.empty()) break;
      got += b;
    }
    const std::string rest = got + close_raw();
    EXPECT_EQ(last, rest.substr(rest.size() < last.size() ? 0 : rest.size() - last.size()));
    EXPECT_EQ("R2", events->wait("R2").substr(0, 2));
    events->take();
  }
  const std::string log = logger.text();
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  EXPECT_EQ(7u, logger.count("<hidden>>"));
}

// The registration reply in forms the handler refuses (other blanks than
// spaces, the word in other letter case) as well as the forms it takes:
// at the most verbose level neither the password nor its enciphered form
// reaches the log, whichever log prints the received or refused line.
TEST_F(sl_raw_peer_test_t, registration_reply_never_logs_the_password_in_any_form) {
  const std::string id = "agent-7", password = "Pa55-word";
  std::string enciphered, quoted;
  encipher_password(id, password, enciphered, quoted);
  const std::string forms[] = {
      "GOTIT OK " + id + " " + quoted,
      "GOTIT\tOK\t" + id + "\t" + quoted,
      "gotit OK " + id + " " + quoted,
      "GoTiT\tok " + id + "\v" + quoted,
      "GOTIT \tOK " + id + " " + quoted,
      "GOTIT OK\t\t" + quoted,
      "GOTIT " + quoted,
      "GOTIT,OK," + id + "," + quoted,
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    ASSERT_TRUE(connect_raw(known("", "")));
    net2_test::write_all(fd, sl_to_gotit);
    EXPECT_EQ("P1", events->wait("P1"));
    net2_test::write_all(fd, "2 " + form + "\r\n");
    close_raw();
    EXPECT_EQ("R2", events->wait("R2").substr(0, 2));
    events->take();
  }
  const std::string log = logger.text();
  EXPECT_EQ(std::string::npos, log.find(password)) << log;
  EXPECT_EQ(std::string::npos, log.find(quoted)) << log;
  EXPECT_EQ(std::string::npos, log.find(enciphered)) << log;
  EXPECT_EQ(8u, logger.count("<hidden>>"));
}

// The handshake's changes to the idle limit (none while the server's
// approval is awaited) end with their connection: a server that accepts
// and then says nothing is left at the handshake's limit, on every later
// connection.
TEST_F(sl_raw_peer_test_t, every_connection_starts_with_the_handshake_idle_limit) {
  net2::layer_settings settings = session_layer::default_settings();
  settings.idle_timeout = boost::posix_time::seconds(1);
  session->disconnect();
  session = session_layer::create(io.io, settings);
  events.reset(new sl_events_t(*session));

  ASSERT_TRUE(connect_raw(known("", "")));
  net2_test::write_all(fd, sl_to_gotit + "2 GOTIT wait\r\n");
  EXPECT_EQ("H wait", events->wait("H"));
  EXPECT_TRUE(logger.wait_for("New idle timeout set to +infinity"));
  close_raw();
  EXPECT_EQ("R2 negotiation error", events->wait("R2"));
  events->take();

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(connect_raw(known("", "")));
    EXPECT_EQ("R2 negotiation error", events->wait("R2", 60000)) << "connection " << i;
    EXPECT_EQ("", close_raw());
    events->take();
  }
  EXPECT_EQ(2u, logger.count("Timeout occurred, disconnect"));
}

}  // namespace session_layer_test
