// The client's handlers of the server's notices, OFFLINE, update file data
// and quarantine, message and grouping words, over the wire against the KS
// server double: what the agent sends back, which callback it raises, what
// it logs, and which malformed commands end the connection (with VIOLATION
// or without).
#include "net2/proto/client.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net2/proto/a2s_commands.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace notices_test {

namespace cmds = net2::proto::a2s::commands;
using net2::proto::a2s::client;
using net2::proto::a2s::connection_errors;
using net2::proto::a2s::session_layer;
// Holds the answers of the double's steps, read by path, such as "line.text" for a field inside
// the object "line".
typedef boost::property_tree::ptree ptree;

// A protocol text as it travels (blanks quoted).
std::string nt_quoted(std::string text) {
  // Each blank becomes two characters that contain no blank, so searching again from the same
  // position moves on and the loop ends: "nested OFFLINE command" becomes
  // "nested%SOFFLINE%Scommand".
  for (std::size_t p = text.find(' '); p != std::string::npos; p = text.find(' ', p)) text.replace(p, 1, "%S");
  return text;
}

// Keeps what the update data brings, piece by piece.
class nt_writer_t : public net2::proto::writer_iface {
 public:
  // Appending keeps arrival order, so data() is the concatenation of all pieces so far. The lock
  // is the one data() takes, because a test may read while a download is still being written.
  void append_impl(const char* data, std::size_t n) override {
    std::lock_guard<std::mutex> l(m_);
    data_.append(data, n);
  }
  // Returns a copy made under the lock, so the caller can compare it while further pieces arrive.
  std::string data() {
    std::lock_guard<std::mutex> l(m_);
    return data_;
  }

 private:
  std::mutex m_;
  std::string data_;
};

// Runs a real client against the server double. The test body drives the double through ks.step(),
// while the client's callbacks append to codes_, calls_ and done_ under m_ and wake cv_. Code that
// reads these lists must hold m_, and code that expects an entry must wait for it or first see a
// later command from the agent.
class notices_test_t : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ks.start(dir.path())) << ks.log();
    c = client::create(io.io, session_layer::default_settings(), 100000);
    // Results are appended rather than overwritten, so connect() can tell the answer to its own
    // attempt from those of earlier connections by the length of the list.
    c->on_connection_result.connect([this](connection_errors code, const char*) {
      std::lock_guard<std::mutex> l(m_);
      codes_.push_back(static_cast<int>(code));
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The pointer is still null when the assertion on the double's start left SetUp() early, since
    // TearDown() runs in that case too.
    if (c) c->lower()->disconnect();
    ks.stop();
    io.stop();
    // The callbacks capture this fixture and use m_, cv_ and the lists, which are declared after
    // io and c and so are destroyed before them. Stopping io and releasing the client here keeps
    // that from depending on the destructors.
    c.reset();
    if (HasFailure()) std::cerr << "--- double's log\n" << ks.log() << "--- agent's log\n" << logger.text();
  }

  // Every callback records one line: its name and arguments.
  void set_callbacks() {
    // Arguments are joined by single blanks, so an empty one shows as two blanks in a row:
    // "QSENDFILE a %Z 0" is recorded as "qsendfile a  0".
    c->on_qclean = [this](const std::string& a, const std::string& b, unsigned long n) {
      record("qclean " + a + " " + b + " " + std::to_string(n));
    };
    c->on_qrescan = [this](const std::string& a, const std::string& b, unsigned long n) {
      record("qrescan " + a + " " + b + " " + std::to_string(n));
    };
    c->on_qsendfile = [this](const std::string& a, const std::string& b, unsigned long n) {
      record("qsendfile " + a + " " + b + " " + std::to_string(n));
    };
    // Only three strings reach this callback although the command carries four: "QRESTORE a b c d"
    // arrives as a, b and d, without the third.
    c->on_qrestore = [this](const std::string& a, const std::string& b, const std::string& d) {
      record("qrestore " + a + " " + b + " " + d);
    };
    c->on_qchange_ack = [this](const std::string& a, const std::string& b) { record("qchangeack " + a + " " + b); };
    c->on_qsync_request = [this] { record("qsyncreq"); };
    c->on_rate_group = [this](const std::string& g, bool on) { record("rategroup " + g + (on ? " 1" : " 0")); };
    c->on_netinst_id_resync = [this] { record("netinstidresync"); };
    c->on_message = [this](const std::string& a, const std::string& b, const std::string& t) {
      record("message " + a + " " + b + " " + t);
    };
  }
  void record(const std::string& call) {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back(call);
    cv_.notify_all();
  }
  // Swapping empties the list, so each caller sees just the calls since the last take. It doesn't
  // wait: call it only after a later answer from the agent proves that the earlier lines were
  // handled.
  std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

  session_layer::connect_opts opts() {
    session_layer::connect_opts o;
    o.agent_id = "A1";
    o.agent_password = "pw one";
    o.host_name = "hostA";
    return o;
  }
  // Logs in and takes the initial requests off the double's queue.
  void connect(const std::string& version = "[2, 18]") {
    // Taken before the attempt starts; the wait below needs a result beyond this count, so one
    // left from an earlier connection cannot satisfy it.
    std::size_t before;
    {
      std::lock_guard<std::mutex> l(m_);
      before = codes_.size();
    }
    // Returns without waiting for the login, which lets this thread go on to play the server's
    // side with the handshake step.
    c->async_connect("tcp/127.0.0.1:" + std::to_string(ks.port), opts());
    // Plain channel: compression and encryption are not what these tests
    // look at.
    const ptree r = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}, "capabilities": "AGENT", "version": )" +
                            version + "}");
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
    {
      std::unique_lock<std::mutex> l(m_);
      // The double may report ready before the client's own callback has run, so the result is
      // awaited separately, and the newest one must be 0.
      ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [&] { return codes_.size() > before; }));
      ASSERT_EQ(0, codes_.back());
    }
    // A text comparison that fits the versions used here. "[2, 8]" sorts after "[2, 4]" and passes
    // at once; "[2, 18]" sorts before it, because '1' is less than '4', and passes through its
    // length of 7.
    const bool offline_done = version >= "[2, 4]" || version.size() > 6;
    std::vector<std::string> want = {"GETRIGHTS", "GETCONFIG 30", "GETINSTALL", "GETMYSCHEDULE"};
    // When expected, this acknowledgement comes ahead of the four requests. Its %Z is how an empty
    // parameter travels.
    if (offline_done) want.insert(want.begin(), "OFFLINEDONE %Z");
    // Reading these lines also removes them, so the next line a test takes is a reaction to what
    // the test itself did.
    for (const std::string& w : want) ASSERT_EQ(w, next());
  }
  void send(const std::string& text, const char* body = nullptr) {
    std::string step = R"({"do": "send", "text": )" + vx_test::ks_json(text);
    // A null body adds no "body" member, while an empty string adds an empty one. The rows on
    // SRS_UPDATE without a body use both.
    if (body) step += R"(, "body": )" + vx_test::ks_json(body);
    const ptree r = ks.step(step + "}");
    ASSERT_EQ("true", r.get<std::string>("ok")) << r.get<std::string>("error", "");
  }
  // The next agent command as the double decoded it.
  ptree next_line(double timeout = 10) {
    const ptree r = ks.step(R"({"do": "expect", "timeout": )" + std::to_string(timeout) + "}");
    // The optional refers into r, which ends with this function, so the line is returned as a
    // copy.
    if (const boost::optional<const ptree&> line = r.get_child_optional("line")) return *line;
    ptree none;
    // The leading "0 " stands where a real line has its number, so next() strips it the same way:
    // a closed connection reads as "<closed>" and fails any comparison with a command.
    none.put("text", "0 <" + r.get<std::string>("error", "") + ">");
    return none;
  }
  // "WORD params" as sent, with the double's findings.
  std::string next(double timeout = 10) {
    const ptree line = next_line(timeout);
    std::string text = line.get<std::string>("text");
    // Findings are added to the text, so a command the double objects to never equals the plain
    // text a test expects.
    for (const std::string& e : vx_test::ks_strings(line, "errors")) text += " !" + e;
    // Cuts the number in front: "12 GETCONFIG 5" gives "GETCONFIG 5".
    return text.substr(text.find(' ') + 1);
  }
  // Waits out the whole time when no line comes, so keep it short. If one does come, its text is
  // returned, and a failed comparison with "" shows which command was not expected.
  std::string nothing(double seconds = 0.3) {
    const ptree r = ks.step(R"({"do": "expect", "timeout": )" + std::to_string(seconds) + "}");
    if (r.get_child_optional("line")) return r.get<std::string>("line.text");
    return "";
  }
  std::string wait_closed() {
    // The default stands in when the answer has no "how", so tests compare against "<not closed>"
    // and need not know how the connection ended.
    return ks.step(R"({"do": "wait_closed", "timeout": 10})").get<std::string>("how", "<not closed>");
  }
  // Returns "" on success, otherwise the double's error and the line it met instead, so that a
  // failed comparison explains itself.
  std::string expect_ack() {
    const ptree r = ks.step(R"({"do": "expect_ack"})");
    if (r.get<std::string>("ok") == "true") return "";
    return r.get<std::string>("error", "") + ": " + r.get<std::string>("line.text", "");
  }
  // Sends an update download; its completion lands in done_.
  boost::shared_ptr<nt_writer_t> start_download(const std::string& mask = "1") {
    const boost::shared_ptr<nt_writer_t> writer(new nt_writer_t);
    // Each character of the mask becomes one element of the vector: "101" asks for the first and
    // third of three files.
    c->process_async_cmd(cmds::update_download::create("10-vxlbases", 5, 3, std::vector<char>(mask.begin(), mask.end()),
                                                       writer, [this](bool ok) {
                                                         std::lock_guard<std::mutex> l(m_);
                                                         done_.push_back(ok);
                                                         cv_.notify_all();
                                                       }));
    // Taking the request off the queue here leaves the next line read to be about the data, and
    // shows that the download really went out and was not held back.
    const std::string line = next();
    EXPECT_EQ(0u, line.find("ARQ_UPDATE T")) << line;
    return writer;
  }
  // With n left at 0 the condition holds at once and this is a snapshot. Otherwise it waits up to
  // ten seconds and returns whatever is there, so the caller must still compare the result.
  std::vector<bool> downloads_done(std::size_t n = 0) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return done_.size() >= n; });
    return done_;
  }

  vx_test::temp_dir_t dir{"vexil_notices_"};
  vx_test::ks_double_t ks;
  // Declared before log_scope, which keeps its address, and before io and c, so it outlives them
  // and can still take what they log while being destroyed.
  net2_test::message_logger_t logger;
  net2_test::log_scope_t log_scope{&logger};
  net2_test::io_runner_t io;
  boost::shared_ptr<client> c;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> codes_;
  std::vector<std::string> calls_;
  // Accumulates over all connections of one test, in order of completion; nothing clears it.
  std::vector<bool> done_;
};

TEST_F(notices_test_t, notices_and_callback_words_keep_the_connection) {
  // What one server line must lead to: the agent's commands in order, the callbacks raised, and a
  // log text that must appear exactly once more. A null error means the log is not checked.
  struct row_t {
    const char* server;
    std::vector<std::string> agent;
    std::vector<std::string> calls;
    const char* error;
  };
  // Several rows pin down leniency: extra words after CONFIGCHANGED's siblings are ignored, only
  // the exact text "1" switches a rate group on, and 18446744073709551615, the largest 64-bit
  // value, is accepted. In the OFFLINE rows the replayed line acts first and OFFLINEDONE follows.
  const row_t rows[] = {
      {"CONFIGCHANGED 5", {"GETCONFIG 5"}, {}, nullptr},
      {"CONFIGCHANGED +5", {"GETCONFIG 5"}, {}, nullptr},
      {"RIGHTSCHANGED x y", {"GETRIGHTS"}, {}, nullptr},
      {"INSTALLCHANGED", {"GETINSTALL"}, {}, nullptr},
      {"SCHEDULECHANGED", {"GETMYSCHEDULE"}, {}, nullptr},
      {"SETAGENTSTARTUP 1", {}, {}, nullptr},
      {"QCLEAN a%Sb c 7", {}, {"qclean a b c 7"}, nullptr},
      {"QRESCAN a b 18446744073709551615", {}, {"qrescan a b 18446744073709551615"}, nullptr},
      {"QSENDFILE a %Z 0", {}, {"qsendfile a  0"}, nullptr},
      {"QCLEAN a b", {}, {}, "[A2SClient] Wrong params number in command QCLEAN"},
      {"QRESCAN a b c d", {}, {}, "[A2SClient] Wrong params number in command QRESCAN"},
      {"QSENDFILE", {}, {}, "[A2SClient] Wrong params number in command QSENDFILE"},
      {"QRESTORE a b c d", {}, {"qrestore a b d"}, nullptr},
      {"QRESTORE a b c", {}, {}, "[A2SClient] Wrong params number in command QRESTORE"},
      {"RATEGROUP g 1", {}, {"rategroup g 1"}, nullptr},
      {"RATEGROUP g 01", {}, {"rategroup g 0"}, nullptr},
      {"RATEGROUP g yes", {}, {"rategroup g 0"}, nullptr},
      {"RATEGROUP g", {}, {}, "[A2SClient] Wrong params number in command RATEGROUP: expected 2, received: 1"},
      {"MESSAGE a b c", {}, {"message a b c"}, nullptr},
      {"MESSAGE a b", {}, {}, "[A2SClient] Wrong params number in command MESSAGE (3 required got 2)"},
      {"QSYNCREQ x", {}, {"qsyncreq"}, nullptr},
      {"NETINSTIDRESYNC", {}, {"netinstidresync"}, nullptr},
      // A malformed or incomplete pair after a good one raises nothing.
      {"QCHANGEACK a b", {}, {"qchangeack a b"}, nullptr},
      {"QCHANGEACK a", {}, {}, nullptr},
      {"QCHANGEACK a %Z", {}, {}, nullptr},
      {"QCHANGEACK a b c", {}, {}, nullptr},
      {"OFFLINE 7 SCHEDULECHANGED", {"GETMYSCHEDULE", "OFFLINEDONE 7"}, {}, nullptr},
      {"OFFLINE 8 QRESTORE%Sa%Sb%Sc%Sd extra", {"OFFLINEDONE 8"}, {"qrestore a b d"}, nullptr},
  };
  set_callbacks();
  connect();
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.server);
    // Counted per row and compared as a difference, so messages logged by earlier rows do not
    // matter.
    const std::size_t errors_before = row.error ? logger.count(row.error) : 0;
    send(row.server);
    // A probe behind the row: everything before its request is the row's.
    send("CONFIGCHANGED 99");
    for (const std::string& want : row.agent) EXPECT_EQ(want, next());
    ASSERT_EQ("GETCONFIG 99", next());
    // Checked after the probe's GETCONFIG 99 was seen: the agent handles lines in order, so the
    // row's callbacks have run by then.
    EXPECT_EQ(row.calls, take_calls());
    if (row.error) {
      EXPECT_EQ(errors_before + 1, logger.count(row.error));
    }
  }

  // A notice while a request awaits its reply: its request waits too.
  ks.step(R"({"do": "hold", "word": "GETCONFIG"})");
  // The double now withholds its reply to this request, which keeps the client waiting. The
  // GETRIGHTS caused by the next notice must stay back until the release.
  send("CONFIGCHANGED 5");
  EXPECT_EQ("GETCONFIG 5", next());
  send("RIGHTSCHANGED");
  EXPECT_EQ("", nothing());
  ks.step(R"({"do": "release"})");
  EXPECT_EQ("GETRIGHTS", next());
}

TEST_F(notices_test_t, unset_callbacks_leave_the_numbers_unread) {
  // Guards the premise of the test: a fresh client has none of these callbacks set.
  EXPECT_FALSE(c->on_qclean || c->on_qrescan || c->on_qsendfile || c->on_qrestore || c->on_qchange_ack ||
               c->on_qsync_request || c->on_rate_group || c->on_netinst_id_resync || c->on_message);
  connect();
  // The first three lines carry "x", "-" and an empty text where a number belongs. With callbacks
  // set, such values end the connection; here they must pass unnoticed.
  for (const char* line : {"QCLEAN a b x", "QRESCAN a b -", "QSENDFILE a b %Z", "QRESTORE a b c d", "MESSAGE a b c",
                           "RATEGROUP g 1", "QCHANGEACK a b", "QSYNCREQ", "NETINSTIDRESYNC"})
    send(line);
  // A single answer proves two things: the connection survived all the lines, and none of them
  // made the agent send a command.
  send("CONFIGCHANGED 99");
  EXPECT_EQ("GETCONFIG 99", next());
}

// Each row on a connection of its own: the agent ends it, with VIOLATION
// and the text, logged once, or (empty text: a listener failed) without a
// word. A download is pending where the row says so, and ends undone.
TEST_F(notices_test_t, malformed_commands_end_the_connection) {
  // The body may be null for none, and an empty violation means the agent closes without sending
  // one.
  struct row_t {
    bool download;
    const char* server;
    const char* body;
    const char* violation;
  };
  // The limits differ by command: CONFIGCHANGED refuses 4294967296, which is 2^32, and the total
  // in SRS_UPDATE refuses 18446744073709551616, which is 2^64. In "?0:3 ?3" the first parameter is
  // the range of the data and the second the total, matching the three bytes of "abc".
  const row_t rows[] = {
      {false, "CONFIGCHANGED", nullptr, "invalid number of parameters in CONFIGCHANGED command"},
      {false, "CONFIGCHANGED x", nullptr, "invalid parameters in CONFIGCHANGED command"},
      {false, "CONFIGCHANGED -", nullptr, "invalid parameters in CONFIGCHANGED command"},
      {false, "CONFIGCHANGED 4294967296", nullptr, "invalid parameters in CONFIGCHANGED command"},
      {false, "QCLEAN a b x", nullptr, "invalid parameters in QCLEAN command"},
      {false, "QRESCAN a b -", nullptr, "invalid parameters in QRESCAN command"},
      {false, "QSENDFILE a b %Z", nullptr, "invalid parameters in QSENDFILE command"},
      // The callback's own failure, even of a number it could not read, is
      // not the server's.
      {false, "QCLEAN fail b 7", nullptr, ""},
      {false, "OFFLINE 7", nullptr, "invalid number of parameters in OFFLINE command"},
      {false, "OFFLINE 7 OFFLINE%S8%SRIGHTSCHANGED", nullptr, "nested OFFLINE command"},
      {false, "OFFLINE 7 RIGHTSCHANGED%LQSYNCREQ", nullptr, "invalid OFFLINE command"},
      {false, "OFFLINE 7 RIGHTSCHANGED%R", nullptr, "invalid OFFLINE command"},
      {false, "OFFLINE 7%N RIGHTSCHANGED", nullptr, "invalid OFFLINE command"},
      {false, "OFFLINE 7 RIGHTSCHANGED%00", nullptr, "invalid OFFLINE command"},
      {false, "OFFLINE 7 SETAGENTSTARTUP%ST5%Sx", nullptr, "invalid OFFLINE command"},
      {false, "OFFLINE 7 %S", nullptr, "invalid OFFLINE command"},
      // Replayed as received: the replayed command's own violation.
      {false, "OFFLINE 7 scan", nullptr, "unknown command scan"},
      {false, "OFFLINE 7 CONFIGCHANGED%Sx", nullptr, "invalid parameters in CONFIGCHANGED command"},
      {false, "SRS_UPDATE p ?0:3 ?3", "abc", "unexpected SRS_UPDATE"},
      {true, "SRS_UPDATE p ?3", "abc", "invalid number of parameters in SRS_UPDATE command"},
      {true, "SRS_UPDATE p %Z ?3", "abc", "invalid number of parameters in SRS_UPDATE command"},
      {true, "SRS_UPDATE p ?0:3 %Z", "abc", "invalid number of parameters in SRS_UPDATE command"},
      {true, "SRS_UPDATE p ?0:0 ?0", "", "SRS_UPDATE without body"},
      {true, "SRS_UPDATE p ?0:3 ?3", nullptr, "SRS_UPDATE without body"},
      {true, "SRS_UPDATE p ?5 ?5", "abcde", "invalid parameters in SRS_UPDATE command"},
      {true, "SRS_UPDATE p ?0:x ?5", "abcde", "invalid parameters in SRS_UPDATE command"},
      {true, "SRS_UPDATE p ?x:5 ?5", "abcde", "invalid parameters in SRS_UPDATE command"},
      {true, "SRS_UPDATE p ?0:5 ?5x", "abcde", "invalid parameters in SRS_UPDATE command"},
      {true, "SRS_UPDATE p ?0:5 ?18446744073709551616", "abcde", "invalid parameters in SRS_UPDATE command"},
  };
  set_callbacks();
  // Replaces the callback from set_callbacks(), so it must come after that call. It throws the
  // exception that a failed number conversion throws, to show that the client does not take a
  // callback's failure for a bad parameter.
  c->on_qclean = [this](const std::string& a, const std::string& b, unsigned long n) {
    if (a == "fail") throw boost::bad_lexical_cast();
    record("qclean " + a + " " + b + " " + std::to_string(n));
  };
  // Counts downloads over all rows, because done_ is never cleared between connections.
  std::size_t downloads = 0;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.server);
    connect();
    // Both baselines are taken after the login, so only what this row causes is counted.
    const std::size_t logged = logger.count("Will disconnect due to violation");
    const int errors = io.handler_errors.load();
    if (row.download) {
      start_download();
      ++downloads;
    }
    send(row.server, row.body);
    // With a violation this is the agent's last command; without one the double has nothing to
    // deliver but the closing, which next() turns into "<closed>".
    const std::string first = next();
    if (*row.violation)
      EXPECT_EQ("VIOLATION " + nt_quoted(row.violation), first);
    else
      EXPECT_EQ("<closed>", first);
    EXPECT_NE("<not closed>", wait_closed());
    if (*row.violation) {
      EXPECT_EQ(logged + 1, logger.count("Will disconnect due to violation"));
      EXPECT_EQ(errors, io.handler_errors.load());
    } else {
      EXPECT_EQ(logged, logger.count("Will disconnect due to violation"));
      // The failure is counted on the client's side and may come later than the double's view of
      // the closing, so it is awaited rather than read.
      EXPECT_TRUE(io.wait_errors(errors + 1));
    }
    if (row.download) {
      // Waiting here makes sure that the lost download has reported before the next row connects
      // and starts another.
      EXPECT_EQ(downloads, downloads_done(downloads).size());
    }
  }
  EXPECT_EQ(std::vector<bool>(downloads, false), downloads_done(downloads));
  // Holds for the throwing row as well, since its callback throws before it records anything.
  EXPECT_EQ(std::vector<std::string>(), take_calls());

  // The next connection dispatches as before, OFFLINE included.
  connect();
  ks.step(R"({"do": "offline", "id": "9", "line": "RIGHTSCHANGED"})");
  EXPECT_EQ("GETRIGHTS", next());
  EXPECT_EQ("OFFLINEDONE 9", next());
}

// A registration reply that reaches the ready session with its words parted
// by tabs is one unknown word: the violation names it without the words
// after the id and escaped, on the wire as in the log.
TEST_F(notices_test_t, unknown_registration_reply_is_named_masked) {
  set_callbacks();
  connect();
  // In this ordinary string literal \t is a real tab, so the line has no blank and the agent sees
  // a single word.
  send("GOTIT\tOK\tagent-7\ts3cret");
  const ptree line = next_line();
  EXPECT_EQ("VIOLATION", line.get<std::string>("word"));
  // The three tabs come back as %09, and the text after the last one as <hidden>.
  EXPECT_EQ((std::vector<std::string>{"unknown command GOTIT%09OK%09agent-7%09<hidden>"}),
            vx_test::ks_strings(line, "params"));
  EXPECT_NE("<not closed>", wait_closed());
}

TEST_F(notices_test_t, offline_replays_its_line_before_the_acknowledgement) {
  connect();
  ks.step(R"({"do": "offline", "id": 7, "line": "RIGHTSCHANGED"})");
  EXPECT_EQ("GETRIGHTS", next());
  EXPECT_EQ("OFFLINEDONE 7", next());
  // Neither the replayed request nor the acknowledgement may come a second time.
  EXPECT_EQ("", nothing());
}

TEST_F(notices_test_t, update_data_in_ranges_is_acknowledged_and_completes_at_the_total) {
  connect();
  std::string data;
  // The alphabet repeats every 26 bytes, which does not divide 100, so the pieces begin with 'a',
  // 'w' and 's'. A piece repeated or out of order would therefore change the result.
  for (int i = 0; i < 300; ++i) data += static_cast<char>('a' + i % 26);
  const boost::shared_ptr<nt_writer_t> writer = start_download();
  // Held back behind the download.
  c->process_async_cmd(cmds::get_schedule());
  std::vector<std::string> numbers;
  for (int end = 100; end <= 300; end += 100) {
    SCOPED_TRACE(end);
    // Sends one range per round: 0 to 100, 100 to 200, then 200 to 300, the last reaching the
    // total.
    const ptree r = ks.step(R"({"do": "srs_update", "data": )" + vx_test::ks_json(data) + R"(, "from": )" +
                            std::to_string(end - 100) + R"(, "to": )" + std::to_string(end) + "}");
    const std::vector<ptree> sent = vx_test::ks_items(r, "sent");
    ASSERT_EQ(1u, sent.size());
    numbers.push_back(sent[0].get<std::string>("n"));
    EXPECT_EQ("", expect_ack());
    // Read after the acknowledgement, and already complete up to this range's end.
    EXPECT_EQ(data.substr(0, static_cast<std::size_t>(end)), writer->data());
    if (end < 300) {
      // The pause gives a completion that comes too early time to show, either as the held-back
      // GETMYSCHEDULE or in done_, which is read next without waiting.
      EXPECT_EQ("", nothing());
      EXPECT_TRUE(downloads_done().empty());
    }
  }
  // Successive ranges must travel under different command numbers.
  EXPECT_NE(numbers[0], numbers[1]);
  EXPECT_NE(numbers[1], numbers[2]);
  EXPECT_EQ(std::vector<bool>{true}, downloads_done(1));
  // The held-back request goes out only once the download has completed.
  EXPECT_EQ("GETMYSCHEDULE", next());
  EXPECT_EQ("", nothing());
}

TEST_F(notices_test_t, update_data_before_ranges_comes_in_one_piece) {
  connect("[2, 8]");
  const boost::shared_ptr<nt_writer_t> writer = start_download();
  c->process_async_cmd(cmds::get_schedule());
  const ptree r = ks.step(R"({"do": "srs_update", "data": "0123456789", "piece": 3})");
  // Although pieces of 3 bytes are asked for, the double sends the ten bytes as one command at
  // this version.
  EXPECT_EQ(1u, vx_test::ks_items(r, "sent").size());
  EXPECT_EQ(std::vector<bool>{true}, downloads_done(1));
  EXPECT_EQ("GETMYSCHEDULE", next());
  EXPECT_EQ("0123456789", writer->data());
}

TEST_F(notices_test_t, update_request_answered_with_the_files_of_its_mask) {
  ks.step(R"({"do": "replies", "table": {"ARQ_UPDATE": {"files": ["aaa", "bbbbb", "cc"], "piece": 4}}})");
  connect();
  // The mask picks "aaa" and "cc" and skips "bbbbb", five bytes in all, which arrive in two
  // acknowledged sends.
  const boost::shared_ptr<nt_writer_t> writer = start_download("101");
  EXPECT_EQ("", expect_ack());
  EXPECT_EQ("", expect_ack());
  EXPECT_EQ(std::vector<bool>{true}, downloads_done(1));
  EXPECT_EQ("aaacc", writer->data());
}

TEST_F(notices_test_t, keepalive_only_while_a_body_arrives) {
  // Set before connecting and far shorter than the one-second pause below, so that about ten
  // periods pass while half of the body is outstanding.
  c->update_keepalive_period = boost::posix_time::milliseconds(100);
  connect("[2, 8]");
  start_download();
  // Half the body, a pause of several periods, the rest.
  ks.step(R"({"do": "srs_update", "data": "01234567890123456789", "pause": 1.0})");
  EXPECT_EQ(std::vector<bool>{true}, downloads_done(1));
  int alive = 0;
  for (ptree line = next_line(); line.get<std::string>("word", "") == "ALIVE"; line = next_line(0.5)) {
    ++alive;
    const std::vector<std::string> p = vx_test::ks_strings(line, "params");
    ASSERT_EQ(3u, p.size());
    // A tick may meet the rest of the body on a busy machine: then it counts
    // the whole of it.
    EXPECT_TRUE(p[0] == "10" || p[0] == "20") << p[0];
    EXPECT_EQ("update", p[2]);
  }
  // The pause has room for about ten ticks, but two are enough, so a slow machine does not fail
  // the test.
  EXPECT_LE(2, alive);

  // Lost in the middle of a body: nothing on the next connection.
  start_download();
  // Only four of the ten bytes are sent, so the body stays open and the keepalive must report 4.
  ks.step(R"({"do": "srs_update", "data": "0123456789", "cut": 4})");
  const std::string alive_line = next();
  EXPECT_EQ(0u, alive_line.find("ALIVE 4 ")) << alive_line;
  EXPECT_EQ(" update", alive_line.substr(alive_line.size() - 7)) << alive_line;
  ks.step(R"({"do": "close"})");
  // The first download completed and the second ended undone with its connection.
  EXPECT_EQ((std::vector<bool>{true, false}), downloads_done(2));
  connect("[2, 8]");
  // Half a second is five keepalive periods, so a timer surviving from the lost body would show
  // here.
  EXPECT_EQ("", nothing(0.5));
}

}  // namespace notices_test
