// The text protocol layer: numbering per connection, the sent-command log,
// received bytes split anywhere, listener errors, injected commands, and a
// large announced body that must not make the agent reserve it.
#include "net2/proto/text_protocol_layer.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/make_shared.hpp>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
#endif

#include "kern/exceptions.h"
#include "kern/net_startup.h"
#include "kern/startup.h"
#include "net2/proto/cmd_builder.h"
#include "tests/net2/net2_test_util.h"

namespace text_layer_test {

// Feeds received bytes to the text protocol layer and compares the signals it raises, written as
// text lines by signal_log_t, with an expected sequence. Most tests need no socket: deliver hands
// byte strings straight to on_data_arrived, feed marks an exception that escapes, and connection
// events are called by hand to reset the state. The last fixture uses a real loopback connection
// whose signals come from io threads, so the log is locked and the test waits for a line before it
// reads on.
typedef boost::shared_ptr<net2::proto::text_protocol_layer> layer_ptr;

// Every signal of a layer as one line of text, in order.
class signal_log_t {
 public:
  // The handlers capture this, so the log must stay in place and alive for as long as the layer
  // can raise signals.
  explicit signal_log_t(net2::proto::text_protocol_layer& l) {
    l.connected_signal.connect([this](const boost::system::error_code& ec) { add(ec ? "C!" : "C"); });
    l.disconnected_signal.connect([this] { add("D"); });
    l.header_signal.connect([this](unsigned n, const std::string& w, boost::optional<unsigned long> s,
                                   const boost::iterator_range<char*>& p) {
      add("H" + std::to_string(n) + " " + w + " " + size_text(s) + " [" + std::string(p.begin(), p.end()) + "]");
      // Runs after the line is logged and with the mutex released, so a hook may inject a command
      // that logs again. What it throws travels back through the signal into the layer.
      if (header_hook) header_hook(w);
    });
    l.all_arrived_signal.connect([this](unsigned n, const std::string& w, boost::optional<unsigned long> s,
                                        const boost::iterator_range<char*>& p, std::vector<char>& b) {
      add("A" + std::to_string(n) + " " + w + " " + size_text(s) + " [" + std::string(p.begin(), p.end()) +
          "] {" + std::string(b.begin(), b.end()) + "}");
    });
    // Kept apart from events, because pieces depend on how the input was split and the event lists
    // must not. No waiter is notified, so wait_for cannot see a piece.
    l.body_piece_signal.connect([this](unsigned long e, unsigned long r) {
      std::lock_guard<std::mutex> g(m_);
      pieces.push_back(std::to_string(e) + "/" + std::to_string(r));
    });
    l.violation_signal.connect([this](const char* t) { add(std::string("V") + t); });
  }
  static std::string size_text(const boost::optional<unsigned long>& s) { return s ? std::to_string(*s) : "-"; }
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(m_);
    events.push_back(s);
    cv_.notify_all();
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    // The pieces are emptied too, so a test that checks them has to read them before calling take.
    out.swap(events);
    pieces.clear();
    return out;
  }
  bool wait_for(const std::string& event, int ms = 10000) {
    std::unique_lock<std::mutex> l(m_);
    // Looks for a whole line anywhere in the log and leaves it there, so an event that came before
    // the call counts.
    return cv_.wait_for(l, std::chrono::milliseconds(ms),
                        [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }

  std::vector<std::string> events, pieces;
  std::function<void(const std::string&)> header_hook;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// Hands the parts to the layer as one received queue of several requests.
void deliver(net2::proto::text_protocol_layer& l, const std::vector<std::string>& parts) {
  net2::request_queue q;
  for (const std::string& p : parts) q.append(net2::make_cloned_request(p.data(), p.size(), {}));
  l.on_data_arrived(q);
}

// Delivers each group in turn; an exception that leaves the layer is noted
// and ends the feed.
void feed(net2::proto::text_protocol_layer& l, signal_log_t& log, const std::vector<std::vector<std::string>>& groups) {
  // No expected list contains either mark, so an escaping parser error fails the comparison. A BUG
  // exception is not caught and reaches the caller, as injected_commands needs.
  try {
    for (const std::vector<std::string>& g : groups) deliver(l, g);
  } catch (const net2::proto::internal_parser_violation&) {
    log.add("!violation");
  } catch (const boost::bad_lexical_cast&) {
    log.add("!cast");
  }
}

class text_layer_test_t : public ::testing::Test {
 protected:
  text_layer_test_t() : guard(&log) {}
  static void SetUpTestSuite() {
    kern_n::base_startup();
    net_n::net_startup();
  }

  net2_test::message_logger_t log;
  net2_test::log_scope_t guard;
  boost::asio::io_service io;
};

TEST_F(text_layer_test_t, received_bytes_give_the_same_signals_however_they_are_split) {
  struct case_t {
    std::string input;
    std::vector<std::string> events;
  };
  // T5 announces a five-byte body, N an empty one, and the first number of a connection must be 0.
  // T67108865 is one above 64 MiB (67108864): its header is still reported before the refusal,
  // while the ten-digit T1000000000 is refused without one.
  const case_t cases[] = {
      {"0 PING\r\n", {"H0 PING - []", "A0 PING - [] {}"}},
      {"0 A\r\n1 B N\r\n", {"H0 A - []", "A0 A - [] {}", "H1 B 0 []", "A1 B 0 [] {}"}},
      {"1 PING\r\n", {"Vinvalid sequence number 1, must be 0"}},
      {"0 PUT T5 a b\r\nhello\r\n", {"H0 PUT 5 [a b]", "A0 PUT 5 [a b] {hello}"}},
      {"0 PUT T5\r\nhelloXY", {"H0 PUT 5 []", "Vdidn`t got \r after command body"}},
      {"0 PUT T5\r\nhello\rY", {"H0 PUT 5 []", "Vdidn`t got \n after command body"}},
      {"0 X\rY", {"Vdidn`t got \n symbol after \r"}},
      {" 0 X\r\n", {"Vcannot convert sequence number \"\" to uint"}},
      {"0 \t TEST a  b \t\r\n", {"H0 TEST - [a  b]", "A0 TEST - [a  b] {}"}},
      {"0 TEST Tabc\r\n", {"Vinvalid command body size"}},
      {"0 TEST T1000000000\r\n", {"Vcommand body exceed maximum body size"}},
      {"0 TEST T67108865\r\n", {"H0 TEST 67108865 []", "Vcommand body exceed maximum body size"}},
      {"0 \r\n", {"Vempty request without even command name"}},
  };
  layer_ptr l = net2::proto::text_protocol_layer::create(io, net2::layer_settings());
  signal_log_t sig(*l);
  for (const case_t& c : cases) {
    for (std::size_t cut = 0; cut < c.input.size(); ++cut) {
      const std::string a = c.input.substr(0, cut), b = c.input.substr(cut);
      // Split inside one received queue, then across two deliveries.
      feed(*l, sig, {{a, b}});
      ASSERT_EQ(c.events, sig.take()) << c.input << " in one queue, cut at " << cut;
      // Resets the parser and the expected number; otherwise the second feed, which starts at 0
      // again, would be refused as out of sequence.
      l->on_disconnected();
      EXPECT_EQ(std::vector<std::string>{"D"}, sig.take());
      feed(*l, sig, {{a}, {b}});
      ASSERT_EQ(c.events, sig.take()) << c.input << " in two deliveries, cut at " << cut;
      l->on_disconnected();
      sig.take();
    }
  }

  // Body pieces follow the deliveries; CR LF may come with the last byte.
  feed(*l, sig, {{"0 PUT T5\r\nhe"}, {"llo\r\n"}});
  // The line end is not counted: "he" gives 2 of 5, and "llo" with its CR LF gives 5 of 5, not 7.
  EXPECT_EQ((std::vector<std::string>{"5/2", "5/5"}), sig.pieces);
}

TEST_F(text_layer_test_t, header_size_cap_counts_the_trimmed_line) {
  layer_ptr l = net2::proto::text_protocol_layer::create(io, net2::layer_settings());
  signal_log_t sig(*l);
  // 0x400000 is 4194304, the longest header accepted here. The number, the space after it and the
  // line end do not count: the first line is 4194308 bytes long and passes, and one more letter is
  // refused.
  const std::string word(0x400000, 'W');
  feed(*l, sig, {{"0 " + word + "\r\n"}});
  EXPECT_EQ(2u, sig.take().size());
  feed(*l, sig, {{"1 " + word + "X\r\n"}});
  EXPECT_EQ((std::vector<std::string>{"Vcommand header exceed maximum header size"}), sig.take());
}

TEST_F(text_layer_test_t, listener_protocol_error_drops_the_rest_of_the_delivery) {
  layer_ptr l = net2::proto::text_protocol_layer::create(io, net2::layer_settings());
  signal_log_t sig(*l);
  sig.header_hook = [](const std::string& w) {
    if (w == "BAD") KERN_THROW(net2::proto::text_protocol_error_shell_t, "%s", "out of turn BAD");
  };
  // Neither LOST is seen, though the second lies in a separate request of the queue, and BAD gets
  // no arrival signal. BAD has still used up number 0, so the next command is 1.
  feed(*l, sig, {{"0 BAD\r\n1 LOST\r\n", "2 LOST\r\n"}});
  EXPECT_EQ((std::vector<std::string>{"H0 BAD - []", "Vout of turn BAD"}), sig.take());
  // The next delivery is parsed again; the dropped command was never counted.
  feed(*l, sig, {{"1 NEXT\r\n"}});
  EXPECT_EQ((std::vector<std::string>{"H1 NEXT - []", "A1 NEXT - [] {}"}), sig.take());
}

TEST_F(text_layer_test_t, connection_events_reset_parser_and_counters) {
  layer_ptr l = net2::proto::text_protocol_layer::create(io, net2::layer_settings());
  signal_log_t sig(*l);
  // No connection: the commands stay with the lower layer and report false.
  EXPECT_EQ(0u, l->async_send(net2::make_cloned_request("PING\r\n", {})));
  EXPECT_EQ(1u, l->async_send(net2::make_cloned_request("PING\r\n", {})));
  // Leaves a lone 1 in the parser. If the failed attempt did not drop it, the next input would
  // read as 11 B.
  feed(*l, sig, {{"0 A\r\n1"}});
  // A failed attempt drops the half command but keeps both counters.
  l->on_connected(boost::asio::error::connection_refused);
  EXPECT_EQ(2u, l->async_send(net2::make_cloned_request("PING\r\n", {})));
  feed(*l, sig, {{"1 B\r\n"}});
  l->on_disconnected();
  EXPECT_EQ(0u, l->async_send(net2::make_cloned_request("PING\r\n", {})));
  feed(*l, sig, {{"0 C\r\n"}});
  EXPECT_EQ((std::vector<std::string>{"H0 A - []", "A0 A - [] {}", "C!", "H1 B - []", "A1 B - [] {}", "D",
                                      "H0 C - []", "A0 C - [] {}"}),
            sig.take());
  EXPECT_THROW(l->async_send(net2::request_queue()), BUG_exception_shell_t);

  net2::layer_settings plain;
  plain.numbered_lines = false;
  layer_ptr u = net2::proto::text_protocol_layer::create(io, plain);
  signal_log_t usig(*u);
  EXPECT_EQ(0u, u->async_send(net2::make_cloned_request("PING\r\n", {})));
  EXPECT_EQ(0u, u->async_send(net2::make_cloned_request("PING\r\n", {})));
  feed(*u, usig, {{"PING\r\n"}});
  // 4294967295 is the largest 32-bit unsigned value, reported where a command has no number.
  EXPECT_EQ((std::vector<std::string>{"H4294967295 PING - []", "A4294967295 PING - [] {}"}), usig.take());
  // A numbered send has its number inside the angle brackets, so just the two plain ones match.
  EXPECT_EQ(2u, log.count("snd <PING>"));
}

TEST_F(text_layer_test_t, injected_commands) {
  layer_ptr l = net2::proto::text_protocol_layer::create(io, net2::layer_settings());
  signal_log_t sig(*l);
  // Nothing has been received yet, hence the no-number value. Later an injected command takes the
  // number of the latest received one: 0 while PUT is open, 1 after NEXT.
  l->inject_cmd("GETCONFIG a");
  EXPECT_EQ((std::vector<std::string>{"H4294967295 GETCONFIG - [a]", "A4294967295 GETCONFIG - [a] {}"}), sig.take());

  // Between the pieces of a received command: that command goes on
  // unaffected, the injected one carries its number.
  feed(*l, sig, {{"0 PUT T5\r\nhe"}});
  l->inject_cmd("GETCONFIG");
  feed(*l, sig, {{"llo\r\n1 NEXT\r\n"}});
  EXPECT_EQ((std::vector<std::string>{"H0 PUT 5 []", "H0 GETCONFIG - []", "A0 GETCONFIG - [] {}",
                                      "A0 PUT 5 [] {hello}", "H1 NEXT - []", "A1 NEXT - [] {}"}),
            sig.take());
  EXPECT_TRUE(log.count("inj <GETCONFIG>"));

  // A body cannot come this way: only the header is reported.
  l->inject_cmd("UPD T5");
  EXPECT_EQ(std::vector<std::string>{"H1 UPD 5 []"}, sig.take());

  // From a received command's handling, once; not from an injected one's.
  sig.header_hook = [&](const std::string& w) {
    if (w == "OUTER") l->inject_cmd("INNER x");
    if (w == "INNER") l->inject_cmd("DEEPER");
  };
  // OUTER's hook may inject INNER, but INNER's own injection throws a BUG exception, which feed
  // does not catch. It unwinds both commands, so neither gets an arrival line.
  EXPECT_THROW(feed(*l, sig, {{"2 OUTER\r\n"}}), BUG_exception_shell_t);
  EXPECT_EQ((std::vector<std::string>{"H2 OUTER - []", "H2 INNER - [x]"}), sig.take());
  sig.header_hook = nullptr;
  // Shows that the exception did not leave the layer stuck in an injection.
  l->inject_cmd("AGAIN");
  EXPECT_EQ((std::vector<std::string>{"H2 AGAIN - []", "A2 AGAIN - [] {}"}), sig.take());

  // A malformed injected line is reported once and ends the injection.
  l->inject_cmd(" \t");
  EXPECT_EQ(std::vector<std::string>{"Vempty request without even command name"}, sig.take());
}

#if defined(__SANITIZE_ADDRESS__)
// The largest single allocation while armed.
std::atomic<bool> g_alloc_armed{false};
std::atomic<std::size_t> g_alloc_largest{0};
void alloc_hook(const volatile void*, std::size_t n) {
  if (!g_alloc_armed.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_alloc_largest.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads seen when it fails, so the loop ends once n is stored or another
  // thread has recorded something at least as large.
  while (n > seen && !g_alloc_largest.compare_exchange_weak(seen, n)) {
  }
}
void free_hook(const volatile void*) {}
#endif

TEST_F(text_layer_test_t, announced_body_in_memory_grows_only_with_what_arrives) {
  layer_ptr l = net2::proto::text_protocol_layer::create(io, net2::layer_settings());
  signal_log_t sig(*l);
#if defined(__SANITIZE_ADDRESS__)
  // Static, so a repeated run in one process does not install the hooks again; the armed flag
  // limits what they record.
  static const int installed = __sanitizer_install_malloc_and_free_hooks(alloc_hook, free_hook);
  ASSERT_NE(0, installed);
  g_alloc_armed = true;
#endif
  // 60000000 is below the 67108864 limit, so the header is accepted, yet ten bytes of the body
  // arrive.
  feed(*l, sig, {{"0 MEM T60000000\r\n"}, {"0123456789"}});
#if defined(__SANITIZE_ADDRESS__)
  g_alloc_armed = false;
  // Above zero proves that the hook ran; below 1 MiB proves that no buffer of the announced size
  // was asked for.
  EXPECT_GT(g_alloc_largest.load(), 0u);
  EXPECT_LT(g_alloc_largest.load(), std::size_t(1) << 20);
#endif
  EXPECT_EQ(std::vector<std::string>{"60000000/10"}, sig.pieces);
  EXPECT_EQ(std::vector<std::string>{"H0 MEM 60000000 []"}, sig.take());
}

// A plain socket peer on loopback, the io_service run by three threads.
class text_layer_link_test_t : public text_layer_test_t {
 protected:
  // The fixture's reference to the layer is dropped before the runner stops, and the error count
  // is read last so that it covers the shutdown as well.
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    layer.reset();
    runner.stop();
    EXPECT_EQ(0, runner.handler_errors.load());
  }
  void connect() {
    layer->async_connect("tcp/127.0.0.1:" + std::to_string(srv.port));
    peer = srv.accept();
    ASSERT_GE(peer, 0);
    // accept can return before the layer has raised its signal, so the signal is awaited
    // separately.
    ASSERT_TRUE(sig->wait_for("C"));
  }

  net2_test::io_runner_t runner{3};
  net2_test::listener_t srv;
  int peer = -1;
  // Built on the runner's io_service, not the inherited one, so runner has to be declared first.
  layer_ptr layer = net2::proto::text_protocol_layer::create(runner.io, net2::layer_settings());
  std::unique_ptr<signal_log_t> sig{new signal_log_t(*layer)};
};

TEST_F(text_layer_link_test_t, numbers_restart_with_every_connection) {
  connect();
  EXPECT_EQ(0u, layer->async_send(net2::make_cloned_request("PING\r\n", {})));
  net2::proto::cmd_builder b("PUT", true);
  b.reserve(4);
  b.append(' ');
  b.append("a", net2::proto::quote_mode::raw);
  b.body(std::string("0123456789"));
  EXPECT_EQ(1u, layer->async_send(b.finish()));
  const std::string wire = "0 PING\r\n1 PUT T10 a\r\n0123456789\r\n";
  EXPECT_EQ(wire, net2_test::read_bytes(peer, wire.size()));
  EXPECT_EQ(1u, log.count("snd <0 PING>"));
  EXPECT_EQ(1u, log.count("snd <1 PUT T10 a>"));
  EXPECT_EQ(0u, log.count("0123456789"));

  // Received numbers are counted apart from sent ones: two commands have gone out, yet the first
  // one in is 0.
  net2_test::write_all(peer, "0 HELLO\r\n");
  ASSERT_TRUE(sig->wait_for("A0 HELLO - [] {}"));
  ::close(peer);
  // TearDown closes a peer that is not negative, so this prevents a second close.
  peer = -1;
  ASSERT_TRUE(sig->wait_for("D"));
  // Clears the first C, which would otherwise satisfy the wait inside the next connect at once.
  sig->take();

  connect();
  EXPECT_EQ(0u, layer->async_send(net2::make_cloned_request("AGAIN\r\n", {})));
  EXPECT_EQ("0 AGAIN\r\n", net2_test::read_bytes(peer, 9));
  net2_test::write_all(peer, "0 BACK\r\n");
  ASSERT_TRUE(sig->wait_for("A0 BACK - [] {}"));
  EXPECT_EQ((std::vector<std::string>{"C", "H0 BACK - []", "A0 BACK - [] {}"}), sig->take());
}

}  // namespace text_layer_test
