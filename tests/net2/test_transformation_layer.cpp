// The transformation layer over a real loopback connection: batching and
// cutting of requests, the filter chains in both directions, and what a
// disconnect releases.
#include "net2/transformation_layer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "kern/net_startup.h"
#include "kern/startup.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/support.h"

namespace transformation_layer_test {

using net2_test::listener_t;

class events_t : public net2::transformation_layer_events {
 public:
  void on_connected(const boost::system::error_code& ec) override {
    std::lock_guard<std::mutex> l(m_);
    connected.push_back(ec);
    cv_.notify_all();
  }
  void on_disconnected() override {
    std::lock_guard<std::mutex> l(m_);
    ++disconnected;
    cv_.notify_all();
  }
  void on_data_arrived(net2::request_queue& q) override {
    std::lock_guard<std::mutex> l(m_);
    for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
      boost::asio::const_buffer b = r->const_buffer();
      data.append(static_cast<const char*>(b.data()), b.size());
    }
    cv_.notify_all();
  }
  void on_violation(const char* text) override {
    std::lock_guard<std::mutex> l(m_);
    violations.push_back(text);
    cv_.notify_all();
  }
  void on_incoming_traffic(unsigned long received, unsigned long decoded) override {
    std::lock_guard<std::mutex> l(m_);
    incoming.emplace_back(received, decoded);
    cv_.notify_all();
  }
  void on_outcoming_traffic(unsigned long in, unsigned long out) override {
    std::lock_guard<std::mutex> l(m_);
    batches.emplace_back(in, out);
    cv_.notify_all();
  }
  void poke() {
    std::lock_guard<std::mutex> l(m_);
    cv_.notify_all();
  }
  bool wait(const std::function<bool()>& done, int ms = 10000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), done);
  }
  template <class T>
  T get(const T& field) {
    std::lock_guard<std::mutex> l(m_);
    return field;
  }

  std::vector<boost::system::error_code> connected;
  int disconnected = 0;
  std::string data;
  std::vector<std::string> violations;
  std::vector<std::pair<unsigned long, unsigned long>> incoming, batches;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// Holds every thread of the io_service in a handler, so no completion can
// run until open(). The state is shared with the handlers, which may still
// be waking up when the gate is gone.
class io_gate_t {
 public:
  io_gate_t(boost::asio::io_service& io, int threads) : s_(std::make_shared<state_t>()) {
    std::shared_ptr<state_t> s = s_;
    for (int i = 0; i < threads; ++i)
      io.post([s] {
        std::unique_lock<std::mutex> l(s->m);
        ++s->inside;
        s->cv.notify_all();
        s->cv.wait(l, [&] { return s->open; });
      });
    std::unique_lock<std::mutex> l(s_->m);
    s_->cv.wait(l, [&] { return s_->inside == threads; });
  }
  ~io_gate_t() { open(); }
  void open() {
    std::lock_guard<std::mutex> l(s_->m);
    s_->open = true;
    s_->cv.notify_all();
  }

 private:
  struct state_t {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
  };
  std::shared_ptr<state_t> s_;
};

// Records the outcome of a request's callback.
struct outcome_t {
  std::atomic<int> calls{0};
  std::atomic<int> trues{0};
  net2::request_queue::callback_t callback(events_t* ev) {
    return [this, ev](bool ok) {
      ++calls;
      if (ok) ++trues;
      ev->poke();
    };
  }
};

std::string bytes_of(const net2::request_queue& q) {
  std::string s;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  return s;
}

net2::request_queue request_of(const std::string& s, const net2::request_queue::callback_t& cb = {}) {
  return net2::make_cloned_request(s.data(), s.size(), cb);
}

typedef std::pair<unsigned long, unsigned long> counts_t;

class transformation_test_t : public ::testing::Test {
 protected:
  transformation_test_t() : guard(&log) {}
  static void SetUpTestSuite() {
    kern_n::base_startup();
    net_n::net_startup();
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    layer.reset();
    runner.stop();
    EXPECT_EQ(0, runner.handler_errors.load());
  }
  void connect(std::size_t limit = 8192) {
    settings.piece_size = limit;
    if (!layer) {
      layer = net2::transformation_layer::create(runner.io, settings);
      layer->set_events_handler(boost::weak_ptr<net2::transformation_layer_events>(ev));
    }
    const std::size_t before = ev->get(ev->connected).size();
    layer->async_connect("tcp/127.0.0.1:" + std::to_string(srv.port));
    peer = srv.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(ev->wait([&] { return ev->connected.size() > before; }));
    ASSERT_FALSE(ev->get(ev->connected).back());
  }
  void add_out_filters(const std::string& key, unsigned int pair[2]) {
    layer->add_outcoming_filter(boost::make_shared<net2::zlib_deflate_filter>());
    layer->add_outcoming_filter(boost::make_shared<net2::gost_encrypt_filter>(key, pair, false));
  }

  net2_test::message_logger_t log;
  net2_test::log_scope_t guard;
  net2_test::io_runner_t runner{3};
  net2::layer_settings settings;
  listener_t srv;
  int peer = -1;
  boost::shared_ptr<events_t> ev = boost::make_shared<events_t>();
  boost::shared_ptr<net2::transformation_layer> layer;
};

TEST_F(transformation_test_t, large_request_goes_as_pieces_one_batch_at_a_time) {
  connect();
  outcome_t out;
  std::string data(20000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  layer->async_send(request_of(data, out.callback(ev.get())));
  EXPECT_EQ(data, net2_test::read_bytes(peer, data.size()));
  ASSERT_TRUE(ev->wait([&] { return out.calls > 0; }));
  EXPECT_EQ(1, out.trues.load());
  EXPECT_EQ((std::vector<counts_t>{{8192, 8192}, {8192, 8192}, {3616, 3616}}), ev->get(ev->batches));
}

TEST_F(transformation_test_t, requests_waiting_behind_a_batch_share_the_next_one) {
  struct case_t {
    std::size_t limit;
    std::vector<std::size_t> sizes;  // sent while the first batch is in flight
    counts_t next_batch;
  };
  const case_t cases[] = {
      {8192, {10, 20, 30}, {60, 60}},
      {0, {20000, 30000, 5}, {50005, 50005}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.limit);
    layer.reset();
    ev = boost::make_shared<events_t>();
    if (peer >= 0) ::close(peer);
    connect(c.limit);
    std::string expect = "first";
    {
      io_gate_t gate(runner.io, 3);
      layer->async_send(request_of("first"));
      for (std::size_t n : c.sizes) {
        expect += std::string(n, 'x');
        layer->async_send(request_of(std::string(n, 'x')));
      }
      EXPECT_EQ(1u, ev->get(ev->batches).size());
    }
    EXPECT_EQ(expect, net2_test::read_bytes(peer, expect.size()));
    ASSERT_TRUE(ev->wait([&] { return ev->batches.size() >= 2; }));
    EXPECT_EQ((std::vector<counts_t>{{5, 5}, c.next_batch}), ev->get(ev->batches));
  }
}

TEST_F(transformation_test_t, filters_apply_in_order_and_callbacks_wait_for_the_write) {
  connect();
  unsigned int pair[2] = {0x11223344, 0x55667788};
  add_out_filters("secret", pair);
  outcome_t out;
  std::string text = "hello filtered world";
  {
    io_gate_t gate(runner.io, 3);
    layer->async_send(request_of(text, out.callback(ev.get())));
    EXPECT_EQ(0, out.calls.load()) << "reported before the batch was written";
  }
  ASSERT_TRUE(ev->wait([&] { return out.calls > 0; }));
  EXPECT_EQ(1, out.trues.load());
  std::vector<counts_t> batches = ev->get(ev->batches);
  ASSERT_EQ(1u, batches.size());
  EXPECT_EQ(text.size(), batches[0].first);

  // The peer deciphers, then inflates.
  std::string wire = net2_test::read_bytes(peer, batches[0].second);
  unsigned int p[2] = {pair[0], pair[1]};
  net2::gost_decrypt_filter dec("secret", p, false);
  net2::zlib_inflate_filter inf;
  net2::request_queue q = request_of(wire);
  net2::request_queue plain = dec.process(q);
  EXPECT_EQ(text, bytes_of(inf.process(plain)));

  // Received bytes: deciphered first, decompressed second.
  layer->add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
  unsigned int p2[2] = {pair[0], pair[1]};
  layer->add_incoming_filter(boost::make_shared<net2::gost_decrypt_filter>("secret", p2, false));
  net2::zlib_deflate_filter def;
  unsigned int p3[2] = {pair[0], pair[1]};
  net2::gost_encrypt_filter enc("secret", p3, false);
  net2::request_queue back = request_of("from the peer");
  net2::request_queue packed = def.process(back);
  packed.append(def.flush());
  std::string reply = bytes_of(enc.process(packed));
  // The first byte alone decodes to nothing: no delivery, no counts.
  net2_test::write_all(peer, reply.substr(0, 1));
  net2_test::write_all(peer, reply.substr(1));
  // Counts follow the delivery: wait for them as well.
  ASSERT_TRUE(ev->wait([&] {
    unsigned long n = 0;
    for (const counts_t& c : ev->incoming) n += c.first;
    return ev->data.size() >= 13 && n + 1 >= reply.size();
  }));
  EXPECT_EQ("from the peer", ev->get(ev->data));
  unsigned long received = 0;
  for (const counts_t& c : ev->get(ev->incoming)) {
    received += c.first;
    EXPECT_NE(0u, c.second);
  }
  // A read of the first byte alone is not counted.
  EXPECT_TRUE(received == reply.size() || received == reply.size() - 1) << received;
}

TEST_F(transformation_test_t, undecodable_input_is_a_violation_and_ends_the_connection) {
  connect();
  layer->add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
  net2_test::write_all(peer, "not zlib at all");
  ASSERT_TRUE(ev->wait([&] { return ev->disconnected > 0; }));
  EXPECT_EQ(std::vector<std::string>{"incorrect header check"}, ev->get(ev->violations));
  EXPECT_EQ("", ev->get(ev->data));
}

TEST_F(transformation_test_t, disconnect_releases_waiting_requests_and_filters) {
  connect();
  unsigned int pair[2] = {1, 2};
  add_out_filters("k", pair);
  layer->add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
  outcome_t in_flight, waiting;
  {
    io_gate_t gate(runner.io, 3);
    layer->async_send(request_of("one", in_flight.callback(ev.get())));
    layer->async_send(request_of("two", waiting.callback(ev.get())));
    layer->disconnect();
  }
  ASSERT_TRUE(ev->wait([&] { return ev->disconnected > 0 && waiting.calls > 0; }));
  EXPECT_EQ(0, waiting.trues.load());
  EXPECT_TRUE(log.wait_for("All filter removed from incoming and outcoming streams"));
  ::close(peer);
  peer = -1;

  // The next connection starts plain and never sends what waited.
  connect();
  layer->async_send(request_of("plain"));
  EXPECT_EQ("plain", net2_test::read_bytes(peer, 5));
  net2_test::write_all(peer, "raw");
  ASSERT_TRUE(ev->wait([&] { return ev->data.size() >= 3; }));
  EXPECT_EQ("raw", ev->get(ev->data));
}

// A sender on another thread may hand a request down after the disconnect
// was handled: with no connection below, that batch is never completed. The
// next connection must not wait behind it.
TEST_F(transformation_test_t, a_send_between_connections_does_not_hold_up_the_next_one) {
  connect();
  layer->disconnect();
  ASSERT_TRUE(ev->wait([&] { return ev->disconnected > 0; }));
  ::close(peer);
  peer = -1;
  outcome_t late;
  layer->async_send(request_of("late", late.callback(ev.get())));

  connect();
  // What was handed down with no connection is released unsent.
  ASSERT_TRUE(ev->wait([&] { return late.calls > 0; }));
  EXPECT_EQ(0, late.trues.load());
  outcome_t next;
  layer->async_send(request_of("next", next.callback(ev.get())));
  EXPECT_EQ("next", net2_test::read_bytes(peer, 4));
  ASSERT_TRUE(ev->wait([&] { return next.calls > 0; }));
  EXPECT_EQ(1, next.trues.load());
}

TEST_F(transformation_test_t, disconnect_while_a_piece_is_on_the_wire_is_clean) {
  connect();
  outcome_t out;
  std::string big(4 << 20, 'b');
  {
    io_gate_t gate(runner.io, 3);
    layer->async_send(request_of(big, out.callback(ev.get())));
    layer->disconnect();
  }
  ASSERT_TRUE(ev->wait([&] { return ev->disconnected > 0 && out.calls > 0; }));
  EXPECT_EQ(0, out.trues.load());
}

// What waits behind a batch that makes no progress is bounded: the request
// that would take it past the limit ends the connection as a violation by
// the peer (reported once, on the strand, not from inside the send),
// everything that waited is released unsent at once, and later sends are
// dropped until the connection has ended. The next connection starts with
// nothing counted. (The stall limit of zero lets the batch held on the wire
// here count as stalled at once.)
TEST_F(transformation_test_t, send_queue_past_its_limit_ends_the_connection_as_a_violation) {
  const std::size_t each = 72;
  settings.send_queue_limit = 5 * (each + net2::layer_settings::send_request_overhead);
  settings.send_stall_limit = boost::posix_time::seconds(0);
  connect();
  outcome_t waited, over, later;
  {
    io_gate_t gate(runner.io, 3);
    layer->async_send(request_of("first"));
    for (int i = 0; i < 5; ++i) layer->async_send(request_of(std::string(each, 'w'), waited.callback(ev.get())));
    EXPECT_EQ(0, waited.calls.load()) << "released at the limit";
    layer->async_send(request_of(std::string(each, 'o'), over.callback(ev.get())));
    EXPECT_EQ(5, waited.calls.load());
    EXPECT_EQ(1, over.calls.load());
    layer->async_send(request_of("late", later.callback(ev.get())));
    EXPECT_EQ(1, later.calls.load());
    EXPECT_EQ(0, waited.trues + over.trues + later.trues);
    EXPECT_TRUE(ev->get(ev->violations).empty()) << "reported from inside a send";
  }
  ASSERT_TRUE(ev->wait([&] { return ev->disconnected == 1; }));
  EXPECT_EQ(std::vector<std::string>{"the peer does not read: more than 1000 bytes wait to be sent"},
            ev->get(ev->violations));
  EXPECT_EQ("first", net2_test::read_bytes(peer, std::string::npos));
  ::close(peer);
  peer = -1;

  connect();
  outcome_t again;
  for (int i = 0; i < 5; ++i) layer->async_send(request_of(std::string(each, 'a'), again.callback(ev.get())));
  EXPECT_EQ(std::string(5 * each, 'a'), net2_test::read_bytes(peer, 5 * each));
  ASSERT_TRUE(ev->wait([&] { return again.calls == 5; }));
  EXPECT_EQ(5, again.trues.load());
  EXPECT_EQ(1u, ev->get(ev->violations).size());
}

// The agent's own backlog is not the peer's fault: to a peer that reads,
// one request far larger than the limit goes out whole, and so do the small
// ones handed down while it drains; none is refused, nothing is cut.
TEST_F(transformation_test_t, a_request_past_the_limit_goes_out_to_a_peer_that_reads) {
  settings.send_queue_limit = 64 << 10;
  connect();
  const std::string big(4 << 20, 'b');
  outcome_t whole, behind;
  layer->async_send(request_of(big, whole.callback(ev.get())));
  std::string expected = big;
  for (int i = 0; i < 200; ++i) {
    const std::string small = "s" + std::to_string(i) + ";";
    expected += small;
    layer->async_send(request_of(small, behind.callback(ev.get())));
  }
  const std::string wire = net2_test::read_bytes(peer, expected.size());
  EXPECT_EQ(expected.size(), wire.size());
  EXPECT_TRUE(wire == expected) << "the bytes differ";
  ASSERT_TRUE(ev->wait([&] { return whole.calls == 1 && behind.calls == 200; }));
  EXPECT_EQ(1, whole.trues.load());
  EXPECT_EQ(200, behind.trues.load());
  EXPECT_TRUE(ev->get(ev->violations).empty());
  EXPECT_EQ(0, ev->get(ev->disconnected));
}

}  // namespace transformation_layer_test
