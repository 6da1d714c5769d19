// The command handler framework on a real text protocol layer, fed with
// received bytes: handler choice and reuse, the handler stack through
// failures, disconnects and injected commands, and transfer progress.
#include "net2/proto/app_layer_base.h"

#include <gtest/gtest.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "kern/exceptions.h"
#include "kern/net_startup.h"
#include "kern/startup.h"
#include "net2/proto/listeners.h"
#include "net2/proto/text_protocol_layer.h"

namespace app_layer_test {

using net2::proto::text_protocol_layer;

// Layer under test. It adds a trace, a clock set by hand and hooks, through which a test can act
// from inside a handler's header or action call.
class test_layer_t : public boost::enable_shared_from_this<test_layer_t>,
                     public net2::proto::app_layer_base<test_layer_t, text_protocol_layer> {
 public:
  static boost::shared_ptr<test_layer_t> create(boost::asio::io_service& io) { return create_layer(io); }

  // Runs only for its handlers.
  void note(access_tag_t, const std::string& s) { trace.push_back(s); }
  // What the handlers saw, one line per call.
  std::vector<std::string> trace;
  // Texts of the protocol violations that the lower layer reported, oldest first.
  std::vector<std::string> violations;
  // Seconds as the framework sees them. Tests move this on by hand, so transfer rates come out
  // exact.
  std::int64_t now = 1000;
  // Added by a handler at its header, and just for commands that announce a body.
  boost::shared_ptr<net2::proto::progress_watcher_iface> watcher;
  // Fed through the header listener of a command word.
  std::function<void(const std::string&)> on_header_hook;
  // Run by a command's action with the parameters "hook".
  std::function<void()> on_execute_hook;

 private:
  // The constructor is private, so the base needs this to make the object in create_layer().
  friend class net2::proto::app_layer_base<test_layer_t, text_protocol_layer>;
  explicit test_layer_t(boost::asio::io_service& io)
      : app_layer_base(text_protocol_layer::create(io, net2::layer_settings())) {
    // The clock reads the member at each call, so a test can change the time between two
    // deliveries.
    set_seconds_clock([this] { return now; });
    lower()->violation_signal.connect([this](const char* t) { violations.push_back(t); });
  }
};

std::string ptr_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Records its calls; the object address shows which handler served.
template <class Cmd, bool IsUnknown = false>
class recording_base_t : public net2::proto::cmd_handler_base<Cmd, test_layer_t, IsUnknown> {
  typedef net2::proto::cmd_handler_base<Cmd, test_layer_t, IsUnknown> base_t;

 public:
  recording_base_t() { ++created(); }
  // A static inside a class template exists once per command class, so PING and the unknown words
  // are counted apart. It is not reset between tests, which therefore compare with a value taken
  // at their start.
  static int& created() {
    static int n = 0;
    return n;
  }
  void on_header(unsigned seq, const std::string& word, boost::optional<unsigned long> size,
                 const boost::iterator_range<char*>& params) override {
    // The base goes first: the note below reads start_time_, which is set for commands with a body
    // and gives the " timed" mark.
    base_t::on_header(seq, word, size, params);
    this->layer()->note(this->access_tag(), "header " + word + " " + std::to_string(seq) + " " +
                                                 std::string(params.begin(), params.end()) +
                                                 (this->start_time_ ? " timed" : ""));
    if (size && this->layer()->watcher) this->add_progress_watcher(this->layer()->watcher);
    // Last, because the hook may throw or inject another command; the trace must already hold this
    // header by then.
    if (this->layer()->on_header_hook) this->layer()->on_header_hook(word);
  }
  void execute() {
    const std::string params(this->params_.begin(), this->params_.end());
    // Noted before the action can fail. With parameters of one word and a body without spaces the
    // address is field 4, counted from 0, which is what the tests take out with take_word().
    this->layer()->note(this->access_tag(), "execute " + params + " {" +
                                                 std::string(this->body_.begin(), this->body_.end()) + "} at " +
                                                 ptr_text(this) + " depth " +
                                                 std::to_string(this->layer()->handlers_in_progress()));
    if (params == "fail") throw std::runtime_error("execute failed");
    // A test that sends "hook" has to set the function first, since calling an empty one throws.
    if (params == "hook") this->layer()->on_execute_hook();
  }
};

class cmd_ping_t : public recording_base_t<cmd_ping_t> {
 public:
  static constexpr const char* command_word = "PING";
};

class cmd_put_t : public recording_base_t<cmd_put_t> {
 public:
  static constexpr const char* command_word = "PUT";
};

class cmd_boom_t : public recording_base_t<cmd_boom_t> {
 public:
  static constexpr const char* command_word = "BOOM";
  void on_header(unsigned seq, const std::string& word, boost::optional<unsigned long> size,
                 const boost::iterator_range<char*>& params) override {
    // Records the header first, so the failure comes from a handler that is already at work on its
    // command.
    recording_base_t::on_header(seq, word, size, params);
    KERN_THROW(net2::proto::text_protocol_error_shell_t, "%s", "BOOM out of turn");
  }
};

// Has no command word of its own: the true argument makes it the handler for words that nobody
// registered.
class cmd_other_t : public recording_base_t<cmd_other_t, true> {};

// Keeps every value it is told.
class watcher_t : public net2::proto::progress_watcher_iface {
 public:
  void set_received(unsigned long v) override { calls.push_back("r" + std::to_string(v)); }
  void set_rate(unsigned long v) override { calls.push_back("s" + std::to_string(v)); }
  std::vector<std::string> calls;
};

// Hands the bytes to the lower layer within the call, so handlers have run when it returns, and an
// error they pass on reaches the test.
void deliver(test_layer_t& l, const std::string& bytes) {
  net2::request_queue q = net2::make_cloned_request(bytes.data(), bytes.size(), {});
  l.lower()->on_data_arrived(q);
}

std::string take_word(std::string& line, std::size_t field) {
  std::size_t p = 0;
  for (std::size_t i = 0; i < field; ++i) p = line.find(' ', p) + 1;
  // For the last word find() gives npos; the length is then larger than the rest and substr() cuts
  // it at the end of the line.
  return line.substr(p, line.find(' ', p) - p);
}

class app_layer_test_t : public ::testing::Test {
 protected:
  // Runs once for the suite. Handlers are registered here because a layer makes its handlers for
  // the registered words at creation.
  static void SetUpTestSuite() {
    kern_n::base_startup();
    net_n::net_startup();
    // From the one start-up place, before any layer is made.
    cmd_ping_t::register_handler();
    cmd_put_t::register_handler();
    cmd_boom_t::register_handler();
    cmd_other_t::register_handler();
  }
  // Not run in these tests: the layers need it for their construction, and input comes through
  // deliver().
  boost::asio::io_service io;
};

TEST_F(app_layer_test_t, registered_words_keep_one_handler_per_layer_others_get_a_new_one) {
  // Counts so far; the checks below look at the difference, so earlier tests do not matter.
  const int pings = cmd_ping_t::created(), others = cmd_other_t::created();
  boost::shared_ptr<test_layer_t> a = test_layer_t::create(io);
  boost::shared_ptr<test_layer_t> b = test_layer_t::create(io);
  // Every registered word has its handler from the layer's creation on.
  EXPECT_EQ(pings + 2, cmd_ping_t::created());
  // The leading number is the command's sequence number, which starts at 0 for each layer. WHAT
  // and WHO have no registered handler.
  deliver(*a, "0 PING 1\r\n1 PING 2\r\n2 WHAT\r\n3 WHO\r\n");
  deliver(*b, "0 PING 3\r\n");
  EXPECT_EQ(pings + 2, cmd_ping_t::created());
  // Counted instead of compared by address, since a new handler may get the memory of one already
  // freed.
  EXPECT_EQ(others + 2, cmd_other_t::created());
  // Four commands with two entries each: headers at the even places, actions at the odd ones.
  ASSERT_EQ(8u, a->trace.size());
  EXPECT_EQ("header PING 0 1", a->trace[0]);
  EXPECT_EQ("header WHAT 2 ", a->trace[4]);
  EXPECT_EQ("header WHO 3 ", a->trace[6]);
  // Copies, because take_word() takes its line by non-const reference.
  std::string first = a->trace[1], second = a->trace[3], other = b->trace[1];
  EXPECT_EQ(take_word(first, 4), take_word(second, 4)) << "a registered word is served by one object";
  EXPECT_NE(take_word(first, 4), take_word(other, 4)) << "each layer has its own handlers";
  EXPECT_EQ(0u, a->handlers_in_progress());
}

TEST_F(app_layer_test_t, failures_leave_the_stack_as_before) {
  boost::shared_ptr<test_layer_t> l = test_layer_t::create(io);
  // The header's handler fails: a violation, the stack as it was.
  deliver(*l, "0 BOOM\r\n");
  // The error's text becomes the violation, and nothing is thrown out of deliver().
  EXPECT_EQ(std::vector<std::string>{"BOOM out of turn"}, l->violations);
  EXPECT_EQ(0u, l->handlers_in_progress());
  // The command's action fails: popped all the same.
  EXPECT_THROW(deliver(*l, "1 PING fail\r\n"), std::runtime_error);
  EXPECT_EQ(0u, l->handlers_in_progress());
  // Number 2 follows the two failed commands, so both were counted and the stream is still in
  // step. A result of 0 from find() means that the entry begins with this text.
  deliver(*l, "2 PING ok\r\n");
  EXPECT_EQ(0u, l->trace.back().find("execute ok {}"));
}

// A text of the server that did not decode, out of a handler at its header
// or its action, is a violation naming the command, none of the decoder's
// text in it; the same error out of one of the agent's listeners, and any
// other error, is passed on as it is.
TEST_F(app_layer_test_t, undecoded_parameters_are_violations_listener_failures_are_not) {
  boost::shared_ptr<test_layer_t> l = test_layer_t::create(io);
  std::string kind;
  // Holds kind by reference, so the one function throws whatever the loop has chosen last; the
  // copies kept in the callback and the hooks see the same variable.
  const std::function<void()> raise = [&kind] {
    if (kind == "cast") throw boost::bad_lexical_cast();
    if (kind == "parse") KERN_THROW(parse_exception_shell_t, "%s", "bad s3cret");
    if (kind == "settings") KERN_THROW(protocommand_exception_shell_t, "%s", "bad s3cret");
    if (kind == "number") KERN_THROW(number_format_exception_shell_t, "%s", "bad s3cret");
    if (kind == "quoting") KERN_THROW(quoted_format_exception_shell_t, "%s", "bad s3cret");
    if (kind == "time") KERN_THROW(timestamp_format_exception_shell_t, "%s", "bad s3cret");
    KERN_THROW(io_error_exception_shell_t, "%s", "disk full");
  };
  // The signal and the callback below are the two ways to reach a listener. Their types let the
  // framework tell a listener's error from one of the handler itself.
  net2::proto::listener_signal_t<void()> signal;
  signal.connect([&] { raise(); });
  const net2::proto::listener_function_t<void()> callback = raise;
  unsigned n = 0;
  for (const char* k : {"cast", "parse", "settings", "number", "quoting", "time", "io"}) {
    for (const std::string place : {"header", "action", "signal", "callback"}) {
      SCOPED_TRACE(std::string(k) + " at " + place);
      kind = k;
      // Both hooks are cleared first, or the one for "header" would still throw in the "action"
      // round and hide the place under test.
      l->on_header_hook = nullptr;
      l->on_execute_hook = nullptr;
      // The action hook can stay empty here: the header throws, so the command's action is not
      // reached.
      if (place == "header") l->on_header_hook = [&](const std::string&) { raise(); };
      if (place == "action") l->on_execute_hook = raise;
      if (place == "signal") l->on_execute_hook = [&] { signal(); };
      if (place == "callback") l->on_execute_hook = [&] { callback(); };
      const std::size_t violations = l->violations.size();
      std::string passed = "nothing";
      try {
        // One sequence number per round, 0 to 27 for seven kinds at four places; a failed command
        // uses up its number as well.
        deliver(*l, std::to_string(n++) + " PING hook\r\n");
      } catch (const boost::bad_lexical_cast&) {
        passed = "cast";
      } catch (const io_error_exception_shell_t&) {
        passed = "io";
      } catch (const d_exception_t_shell_t&) {
        passed = "decoder";
      }
      // For example, "parse" at the action is the server's fault and becomes a violation, while
      // "parse" in the signal is passed on. "io" is passed on from all four places.
      const bool server_fault = kind != "io" && (place == "header" || place == "action");
      if (server_fault) {
        EXPECT_EQ("nothing", passed);
        ASSERT_EQ(violations + 1, l->violations.size());
        // Names the command but holds nothing of "bad s3cret", the text that the error carried.
        EXPECT_EQ("invalid parameters in PING command", l->violations.back());
      } else {
        // bad_lexical_cast and the io error are caught under their own names; the other five kinds
        // arrive here as "decoder".
        EXPECT_EQ(kind == "cast" || kind == "io" ? kind : "decoder", passed);
        EXPECT_EQ(violations, l->violations.size());
      }
      EXPECT_EQ(0u, l->handlers_in_progress());
    }
  }
  l->on_header_hook = nullptr;
  l->on_execute_hook = nullptr;
  deliver(*l, std::to_string(n) + " PING ok\r\n");
  EXPECT_EQ(0u, l->trace.back().find("execute ok {}"));
}

TEST_F(app_layer_test_t, layer_released_by_a_command_lives_to_the_end_of_it) {
  boost::shared_ptr<test_layer_t> l = test_layer_t::create(io);
  // Kept separately, because the command releases the test's own pointer to the upper layer while
  // the lower one is still handling the data.
  const boost::shared_ptr<text_protocol_layer> lower = l->lower();
  boost::weak_ptr<test_layer_t> watch = l;
  // The hook is stored in the layer it releases. If the layer went at once, the running function
  // would be destroyed with it.
  l->on_execute_hook = [&] { l.reset(); };
  // Two commands in one piece: the second is still waiting when the first lets go of the layer.
  net2::request_queue q = net2::make_cloned_request("0 PING hook\r\n1 PING\r\n", {});
  lower->on_data_arrived(q);
  // Neither a handler nor a connected slot may keep the layer alive once the call is over.
  EXPECT_TRUE(watch.expired());
}

TEST_F(app_layer_test_t, disconnect_mid_body_releases_the_active_handler) {
  boost::shared_ptr<test_layer_t> l = test_layer_t::create(io);
  // Ten bytes are announced and five arrive, so the handler stays on the stack waiting for the
  // rest.
  deliver(*l, "0 NEWWORD T10\r\n01234");
  ASSERT_EQ(1u, l->handlers_in_progress());
  l->lower()->on_disconnected();
  EXPECT_EQ(0u, l->handlers_in_progress());
  // Numbering starts again at 0 after a disconnect. The body must be abc alone, without the 01234
  // left from the broken command.
  deliver(*l, "0 PUT T3\r\nabc\r\n");
  EXPECT_EQ(0u, l->trace.back().find("execute  {abc}"));
  EXPECT_EQ(0u, l->handlers_in_progress());
}

TEST_F(app_layer_test_t, injected_command_runs_on_top_of_the_active_one) {
  boost::shared_ptr<test_layer_t> l = test_layer_t::create(io);
  l->on_header_hook = [&](const std::string& w) {
    // Injected while PUT waits for its body. The check for the word matters, as the hook also runs
    // for the injected PING, which would otherwise inject itself without end.
    if (w == "PUT") l->lower()->inject_cmd("PING inner");
  };
  // Three of the five body bytes; the rest comes in the next delivery, after the injected command
  // has finished.
  deliver(*l, "0 PUT T5 outer\r\nhel");
  deliver(*l, "lo\r\n");
  ASSERT_EQ(4u, l->trace.size());
  EXPECT_EQ("header PUT 0 outer timed", l->trace[0]);
  EXPECT_EQ("header PING 0 inner", l->trace[1]);
  EXPECT_EQ(0u, l->trace[2].find("execute inner {}"));
  // PING runs above the waiting PUT, hence depth 2; PUT is alone again at depth 1, with its body
  // joined from both pieces.
  EXPECT_NE(std::string::npos, l->trace[2].find("depth 2"));
  EXPECT_EQ(0u, l->trace[3].find("execute outer {hello}"));
  EXPECT_NE(std::string::npos, l->trace[3].find("depth 1"));
}

TEST_F(app_layer_test_t, body_pieces_tell_watchers_bytes_and_rate) {
  boost::shared_ptr<test_layer_t> l = test_layer_t::create(io);
  boost::shared_ptr<watcher_t> w = boost::make_shared<watcher_t>();
  l->watcher = w;
  // No body: no start time, no watcher call.
  deliver(*l, "0 PING\r\n");
  EXPECT_EQ("header PING 0 ", l->trace[0]);
  EXPECT_TRUE(w->calls.empty());

  deliver(*l, "1 PUT T100\r\n");
  deliver(*l, std::string(10, 'x'));  // within the header's second
  l->now += 2;
  deliver(*l, std::string(30, 'x'));
  l->now += 2;
  deliver(*l, std::string(60, 'x') + "\r\n");
  // Totals since the header over the seconds since then: 10 bytes in 0 s give rate 0, 40 in 2 s
  // give 20, and 100 in 4 s give 25. The closing CR LF is not counted.
  EXPECT_EQ((std::vector<std::string>{"r10", "s0", "r40", "s20", "r100", "s25"}), w->calls);
}

// A layer whose class registered no handler for unknown words.
class bare_layer_t : public boost::enable_shared_from_this<bare_layer_t>,
                     public net2::proto::app_layer_base<bare_layer_t, text_protocol_layer> {
 public:
  static boost::shared_ptr<bare_layer_t> create(boost::asio::io_service& io) { return create_layer(io); }
  std::vector<std::string> violations;

 private:
  friend class net2::proto::app_layer_base<bare_layer_t, text_protocol_layer>;
  explicit bare_layer_t(boost::asio::io_service& io)
      : app_layer_base(text_protocol_layer::create(io, net2::layer_settings())) {}
  // Called while create_layer() sets the layer up, so the slot is connected before the test
  // delivers anything.
  void derived_postconstruct() override {
    lower()->violation_signal.connect([this](const char* t) { violations.push_back(t); });
  }
};

TEST_F(app_layer_test_t, unknown_word_without_a_handler_is_a_violation) {
  boost::shared_ptr<bare_layer_t> l = bare_layer_t::create(io);
  // Sent with a body to show that the two bytes of an unknown command are skipped too; otherwise
  // command 1 below would not be read from its start.
  net2::request_queue q = net2::make_cloned_request("0 FOO T2\r\nab\r\n", {});
  l->lower()->on_data_arrived(q);
  // One violation for the whole command, with none for its body. The handler registered for
  // unknown words of test_layer_t does not serve this class.
  EXPECT_EQ(std::vector<std::string>{"unknown command FOO"}, l->violations);
  EXPECT_EQ(0u, l->handlers_in_progress());

  // A registration reply parted by tabs is one word, named masked and
  // escaped.
  net2::request_queue g = net2::make_cloned_request("1 GOTIT\tOK\tagent-7\ts3cret\r\n", {});
  l->lower()->on_data_arrived(g);
  EXPECT_EQ("unknown command GOTIT%09OK%09agent-7%09<hidden>", l->violations.back());
}

}  // namespace app_layer_test
