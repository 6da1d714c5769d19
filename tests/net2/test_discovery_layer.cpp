// The discovery layer: spec lists to one connection, through exploration
// of datagram endpoints and connects in order, with one result reported.
#include "net2/discovery_layer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "kern/net_startup.h"
#include "kern/startup.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/support.h"

namespace discovery_layer_test {

using net2_test::datagram_responder_t;
using net2_test::listener_t;
using net2_test::recorder_t;

// Fixture with the layer running on the runner's io_service. The tests call it from their own
// thread and read its events back through rec, and its messages through log.
class discovery_test_t : public vx_test::temp_dir_test_t {
 protected:
  discovery_test_t() : vx_test::temp_dir_test_t("vx_discovery_"), guard(&log) {
    settings.explorer_settings.m_timeout = boost::posix_time::milliseconds(100);
    settings.explorer_settings.m_retries = 3;
  }
  static void SetUpTestSuite() {
    kern_n::base_startup();
    net_n::net_startup();
  }
  // rec has to exist before make_layer, which hands it to the layer as the events handler.
  void SetUp() override {
    vx_test::temp_dir_test_t::SetUp();
    rec = boost::make_shared<recorder_t>();
    layer = make_layer(runner.io);
  }
  // The layer goes first, then the runner stops. Only after that is the error count final, since
  // no handler can add to it any more.
  void TearDown() override {
    layer.reset();
    runner.stop();
    EXPECT_EQ(0, runner.handler_errors.load());
    vx_test::temp_dir_test_t::TearDown();
  }
  // The settings are read at the moment of the call, so a test that changes them must make its
  // layer anew. The layer gets only a weak pointer to rec; the fixture keeps the recorder alive.
  boost::shared_ptr<net2::discovery_layer> make_layer(boost::asio::io_service& io) {
    boost::shared_ptr<net2::discovery_layer> l = net2::discovery_layer::create(io, settings);
    l->set_events_handler(boost::weak_ptr<net2::discovery_layer_events>(rec));
    return l;
  }
  // Binds a stream socket just to learn a free port, then closes it. Nothing listens there, so a
  // connect is refused at once instead of hanging.
  static int refused_port() {
    int port = 0;
    ::close(net2_test::bound_socket(SOCK_STREAM, &port));
    return port;
  }

  // The order of these members matters: log is built before the guard that points to it, and
  // runner outlives the layer, which uses its io_service.
  net2_test::message_logger_t log;
  net2_test::log_scope_t guard;
  net2_test::io_runner_t runner;
  net2::layer_settings settings;
  boost::shared_ptr<recorder_t> rec;
  boost::shared_ptr<net2::discovery_layer> layer;
};

TEST_F(discovery_test_t, explored_server_is_reached_after_the_refused_stream_endpoints) {
  listener_t srv;
  int port = srv.port;
  // The responder takes the same number for datagrams as the listener has for streams, because the
  // port an answer comes from is the port the layer then connects to.
  datagram_responder_t responder(net2_test::bound_socket(SOCK_DGRAM, &port));
  ASSERT_EQ(srv.port, port);
  responder.start();
  // Only the explored endpoint can succeed: the tcp port refuses and the unix path does not exist.
  // A connection therefore proves that the answer was used.
  const std::string specs = "srv@udp/127.0.0.1:" + std::to_string(srv.port) + " tcp/127.0.0.1:" +
                            std::to_string(refused_port()) + " unx/" + path("none");
  layer->async_connect(specs);
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  EXPECT_FALSE(rec->wait_connected(2, 300)) << "exactly one result";
  EXPECT_FALSE(rec->get(rec->connected)[0]);
  EXPECT_EQ("tcp/127.0.0.1:" + std::to_string(srv.port), layer->name());
  // One request per attempt, and m_retries is 3. Each carries "srv", the part of the token before
  // the @.
  EXPECT_EQ(std::vector<std::string>(3, "srv"), responder.requests()) << "the token's name is the request";
  EXPECT_EQ(0u, layer->get_explorers_count());
  ::close(peer);
}

TEST_F(discovery_test_t, nothing_listening_gives_one_refusal) {
  layer->async_connect("tcp/127.0.0.1:" + std::to_string(refused_port()) + " tcp/127.0.0.1:" +
                       std::to_string(refused_port()));
  ASSERT_TRUE(rec->wait_connected());
  EXPECT_FALSE(rec->wait_connected(2, 300));
  EXPECT_EQ(boost::asio::error::connection_refused, rec->get(rec->connected)[0]);
  // Endpoints that never connected must not show up as a disconnect.
  EXPECT_EQ(0, rec->get(rec->disconnected));
}

TEST_F(discovery_test_t, invalid_token_is_logged_and_skipped) {
  listener_t srv;
  // The %s checks that the token reaches the log as plain text and is not taken for a format
  // directive.
  layer->async_connect("bogus/x%s tcp/127.0.0.1:" + std::to_string(srv.port));
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  EXPECT_FALSE(rec->get(rec->connected)[0]);
  EXPECT_NE(std::string::npos,
            log.text().find("[Layer/Discovery] Ignore invalid spec <bogus/x%s> because of \n"
                            "  unknown protocol name bogus\n"))
      << log.text();
  ::close(peer);
}

TEST_F(discovery_test_t, list_yielding_nothing_refuses_after_returning) {
  boost::asio::io_service io;  // run by hand, so "after returning" is visible
  boost::shared_ptr<net2::discovery_layer> l = make_layer(io);
  l->async_connect("bogus/1 other/2");
  EXPECT_TRUE(rec->connected.empty());
  // A wait of 0 ms: the message must already be there when async_connect returns, while the result
  // itself waits for io.poll().
  EXPECT_TRUE(log.wait_for(
      "[Layer/Discovery] Unable to connect because of there are no usable endpoints after parsing", 0));
  io.poll();
  ASSERT_EQ(1u, rec->connected.size());
  EXPECT_EQ(boost::asio::error::connection_refused, rec->connected[0]);
  EXPECT_EQ("<unbounded>", l->name());

  // Without a connection a send takes the requests and drops them.
  bool done = false;
  std::vector<bool> released;
  // The callback is told whether the request was sent. A dropped one must still be released,
  // exactly once and with false.
  net2::request_queue q = net2::make_const_request("x", [&](bool s) { released.push_back(s); });
  l->async_send(q, [&] { done = true; });
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(done);
  EXPECT_EQ(std::vector<bool>{false}, released);
}

TEST_F(discovery_test_t, new_connect_silences_old_explorations_and_drops_the_connection) {
  listener_t srv;
  int silent_port = 0;
  int silent = net2_test::bound_socket(SOCK_DGRAM, &silent_port);
  // Three attempts of 300 ms add up to 900 ms, so the 1200 ms wait below outlasts the exploration
  // and would catch a late result from it.
  settings.explorer_settings.m_timeout = boost::posix_time::milliseconds(300);
  layer = make_layer(runner.io);
  layer->async_connect("udp/127.0.0.1:" + std::to_string(silent_port));
  EXPECT_EQ(1u, layer->get_explorers_count());
  layer->async_connect("tcp/127.0.0.1:" + std::to_string(srv.port));
  EXPECT_EQ(0u, layer->get_explorers_count());
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  EXPECT_FALSE(rec->wait_connected(2, 1200)) << "the stopped exploration reports nothing";

  // A new connect while connected: on_disconnected first, then the result.
  layer->async_connect("tcp/127.0.0.1:" + std::to_string(srv.port));
  EXPECT_TRUE(rec->wait_disconnected());
  int peer2 = srv.accept();
  ASSERT_GE(peer2, 0);
  // The recorder counts results over the whole test, so the second connect is awaited as number 2
  // and read at index 1.
  ASSERT_TRUE(rec->wait_connected(2));
  EXPECT_FALSE(rec->get(rec->connected)[1]);
  ::close(peer);
  ::close(peer2);
  ::close(silent);
}

// Runs f on the layer's strand, where connect results run, and returns its
// result.
template <class F>
auto on_strand(net2::discovery_layer& l, F f) -> decltype(f()) {
  // Blocks until the strand has run f, so it must not be called from a handler on that strand,
  // which would wait for itself. f has to return a value.
  std::promise<decltype(f())> result;
  l.get_strand()->post([&] { result.set_value(f()); });
  return result.get_future().get();
}

TEST_F(discovery_test_t, unanswered_endpoint_is_given_up_for_the_next_or_refused) {
  net2_test::unanswered_port_t dead;
  ASSERT_TRUE(dead.filled);
  listener_t srv;
  const std::string dead_spec = "tcp/127.0.0.1:" + std::to_string(dead.port());
  auto give_up = [this] { return on_strand(*layer, [this] { return layer->give_up_connect(); }); };
  EXPECT_FALSE(give_up()) << "no connect under way";

  layer->async_connect(dead_spec + " tcp/127.0.0.1:" + std::to_string(srv.port));
  EXPECT_EQ(dead_spec, layer->name());
  // True means that another endpoint was left and its connect is now under way, here the one to
  // srv.
  EXPECT_TRUE(give_up());
  const int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  EXPECT_FALSE(rec->get(rec->connected)[0]);
  EXPECT_FALSE(give_up()) << "connected: the handshake has its own limit";
  EXPECT_EQ(1u, log.count("[Layer/Discovery] Give up connecting to <" + dead_spec + ">"));

  // The last endpoint given up: one refusal, no connection left.
  layer->async_connect(dead_spec);
  ASSERT_TRUE(rec->wait_disconnected());
  // False although a connect was given up: no endpoint was left to go on with. The receiver gets
  // the refusal instead, with the same code as for a port that really refused.
  EXPECT_FALSE(give_up());
  ASSERT_TRUE(rec->wait_connected(2));
  EXPECT_EQ(boost::asio::error::connection_refused, rec->get(rec->connected)[1]);
  EXPECT_EQ("<unbounded>", layer->name());
  EXPECT_FALSE(give_up());
  EXPECT_EQ(2u, rec->get(rec->connected).size());
  ::close(peer);
}

// The end of the connection that async_reconnect drops reaches the receiver
// without the layer's lock held: the receiver may start a new connect from
// it, which then stands.
TEST_F(discovery_test_t, receiver_may_connect_anew_from_the_end_a_reconnect_causes) {
  listener_t srv;
  const std::string spec = "tcp/127.0.0.1:" + std::to_string(srv.port);
  layer->async_connect(spec);
  const int first = srv.accept();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(rec->wait_connected());
  std::atomic<int> hooks{0};
  rec->on_disconnect_hook = [&] {
    // Only the first end starts a connect. Without the count, each further disconnect would start
    // another.
    if (hooks++ == 0) layer->async_connect(spec);
  };
  auto returned = std::make_shared<std::promise<void> >();
  std::future<void> done = returned->get_future();
  // Runs on its own thread so that a deadlock shows up as a timeout here instead of hanging the
  // test. The thread shares ownership of the promise.
  std::thread other([this, returned] {
    layer->async_reconnect();
    returned->set_value();
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The caller is stuck for good: nothing can end this process cleanly.
    std::cerr << "async_reconnect did not return\n" << log.text();
    std::_Exit(1);
  }
  other.join();
  const int second = srv.accept();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(rec->wait_connected(2));
  EXPECT_FALSE(rec->get(rec->connected)[1]);
  // async_reconnect must not add its own connect to the one the receiver started, so no third
  // connection may arrive within 300 ms.
  EXPECT_EQ(-1, srv.accept(300)) << "one new connection: the receiver's";
  EXPECT_EQ(1, hooks.load());
  // The hook refers to locals of this test, while rec lives on until the fixture is gone.
  rec->on_disconnect_hook = nullptr;
  ::close(first);
  ::close(second);
}

}  // namespace discovery_layer_test
