// The transport layer and its stream and loop connections against plain
// sockets on loopback and unix sockets in a temporary directory.
#include "net2/transport_layer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <map>
#include <sstream>
#include <thread>

#include "kern/exceptions.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/support.h"

namespace transport_layer_test {

using net2_test::listener_t;
using net2_test::recorder_t;
namespace ip = boost::asio::ip;
typedef boost::asio::local::stream_protocol::endpoint unix_ep;

// The value of TCP_NODELAY on our own end of the connection whose accepted
// side is peer: the socket whose local address is peer's remote one.
int no_delay_of_client(int peer) {
  // The accepted socket's remote address is the local address of the socket the layer opened, and
  // both ends live in this process. So the layer's descriptor, which it does not expose, can be
  // found by comparing local addresses.
  sockaddr_storage want;
  socklen_t want_len = sizeof want;
  ::getpeername(peer, reinterpret_cast<sockaddr*>(&want), &want_len);
  // Descriptors 0 to 2 are the standard streams and are skipped; one numbered 4096 or above would
  // not be found.
  for (int fd = 3; fd < 4096; ++fd) {
    if (fd == peer) continue;
    sockaddr_storage a;
    socklen_t len = sizeof a;
    // getsockname fails on closed numbers and on descriptors that are no sockets, which passes
    // over them. The length test comes before memcmp, so an address of another family, such as
    // sockaddr_in6 against sockaddr_in, is rejected by its size.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || len != want_len) continue;
    if (std::memcmp(&a, &want, len) != 0) continue;
    // Stays -1 if getsockopt fails, the same value as when no descriptor matches, so neither can
    // pass for an option that is off (0) or on (1).
    int v = -1;
    socklen_t vl = sizeof v;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &vl);
    return v;
  }
  return -1;
}

// Fixture with a recorder, a layer on a running io_service and a captured log. Tests start a
// connection through the layer, take the other end from a listener as a plain descriptor, and then
// wait on the recorder, because events arrive on the runner's threads. The recorder's counts grow
// over the whole test, so a second connect is awaited as wait_connected(2).
class transport_test_t : public vx_test::temp_dir_test_t {
 protected:
  transport_test_t() : vx_test::temp_dir_test_t("vx_transport_"), guard(&log) {}
  void SetUp() override {
    vx_test::temp_dir_test_t::SetUp();
    // The recorder has to exist before make_layer, which hands the layer a weak pointer to it.
    rec = boost::make_shared<recorder_t>();
    layer = make_layer(settings);
  }
  void TearDown() override {
    // The layer goes first, then the runner stops, and only then are errors compared, so one
    // raised by a late handler still counts. A test that provokes an error must set the counter
    // back to zero itself.
    layer.reset();
    runner.stop();
    EXPECT_EQ(0, runner.handler_errors.load());
    vx_test::temp_dir_test_t::TearDown();
  }
  // The layer gets only a weak pointer, so the fixture's rec is what keeps the recorder alive.
  // SetUp has already built a layer from the default settings; a test that changes settings must
  // call this again for them to take effect.
  boost::shared_ptr<net2::transport_layer> make_layer(const net2::layer_settings& s) {
    boost::shared_ptr<net2::transport_layer> l = net2::transport_layer::create(runner.io, s);
    l->set_events_handler(boost::weak_ptr<net2::transport_layer_events>(rec));
    return l;
  }
  // The slots, as the tests below use them: 0 counts reads delivered, 1 counts queues sent, 2
  // counts failed reads. Slot 3 is expected to be zero wherever it is checked.
  void stats(unsigned out[4]) { layer->get_statistics(out[0], out[1], out[2], out[3]); }
  // Sends text as one queue; done counts in dones.
  void send(const std::string& text) {
    net2::request_queue q = net2::make_cloned_request(text.data(), text.size(), net2::request_queue::callback_t());
    layer->async_send(q, [this] {
      // Counted before the poke, so a waiter woken by it already sees the new value.
      ++dones;
      rec->poke();
    });
  }

  // Declaration order matters: guard is built from the address of log, and layer uses runner.io.
  // Members are destroyed in reverse, so each user goes before what it uses.
  net2_test::message_logger_t log;
  net2_test::log_scope_t guard;
  net2_test::io_runner_t runner;
  net2::layer_settings settings;
  boost::shared_ptr<recorder_t> rec;
  boost::shared_ptr<net2::transport_layer> layer;
  std::atomic<int> dones{0};
};

TEST_F(transport_test_t, names_peer_texts_and_no_delay) {
  listener_t v4;
  listener_t v6(AF_INET6);
  const std::string path = this->path("srv.sock");
  listener_t local(path);
  struct case_t {
    net2::stream_endpoint endpoint;
    listener_t* peer;
    std::string name;
    std::string bare;
    // Expected TCP_NODELAY value; -1 marks a unix socket, which has no such option, and skips the
    // check.
    int no_delay;
  };
  std::vector<case_t> cases = {
      {ip::tcp::endpoint(ip::make_address("127.0.0.1"), v4.port), &v4, "tcp/127.0.0.1:" + std::to_string(v4.port),
       "127.0.0.1", 1},
      {unix_ep(path), &local, "unx/" + path, path, -1},
  };
  // On a host without IPv6 the listener has no descriptor and the case is left out.
  if (v6.fd >= 0)
    cases.push_back({ip::tcp::endpoint(ip::make_address("::1"), v6.port), &v6, "tcp/::1:" + std::to_string(v6.port),
                     "::1", 1});
  // The socket path is absolute, so the prefix "unx/" is followed by the path's own slash and the
  // name starts with two.
  ASSERT_EQ("unx//", cases[1].name.substr(0, 5));
  std::size_t n = 0;
  for (const case_t& c : cases) {
    layer->async_connect(c.endpoint);
    int peer = c.peer->accept();
    ASSERT_GE(peer, 0) << c.name;
    // Each round connects on the same layer, so the previous connection is replaced and the
    // recorder's count of connects keeps rising by one.
    ASSERT_TRUE(rec->wait_connected(++n)) << c.name;
    EXPECT_FALSE(rec->get(rec->connected).back()) << c.name;
    EXPECT_EQ(c.name, layer->name());
    EXPECT_EQ(c.name, layer->remote_endpoint(true, false, true));
    EXPECT_EQ(c.bare, layer->remote_endpoint(false, false, false));
    if (c.no_delay >= 0) {
      EXPECT_EQ(c.no_delay, no_delay_of_client(peer)) << c.name;
    }
    ::close(peer);
  }
}

TEST_F(transport_test_t, one_queue_per_read_and_peer_close) {
  listener_t srv;
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  std::string payload(20000, 'a');
  // The 26-letter cycle does not divide the read size: 8192 % 26 is 2, so a second full read
  // starts with 'c', not 'a'. Swapped or repeated reads therefore change the text.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  net2_test::write_all(peer, payload);
  ASSERT_TRUE(rec->wait_data(payload.size()));
  EXPECT_EQ(payload, rec->get(rec->data));
  std::vector<std::size_t> chunks = rec->get(rec->chunks);
  // With at most 8192 bytes a read, 20000 bytes need at least three reads, for example 8192 + 8192
  // + 3616. The exact number depends on how TCP hands the bytes over, so only the upper bound is
  // checked.
  for (std::size_t c : chunks) EXPECT_LE(c, 8192u);
  for (std::size_t r : rec->get(rec->chunk_requests)) EXPECT_EQ(1u, r);

  ::close(peer);
  ASSERT_TRUE(rec->wait_disconnected());
  const std::string name = "tcp/127.0.0.1:" + std::to_string(srv.port);
  // The 2 is the value of boost::asio::error::eof in asio's own category, not an errno.
  EXPECT_TRUE(log.wait_for(name + ": Read operation failed because of End of file (2)"));
  unsigned s[4];
  stats(s);
  EXPECT_EQ(chunks.size(), s[0]);
  EXPECT_EQ(0u, s[2]) << "the end of the stream is no failure";
  // Waits 200 ms for a second report that must not come: one connection ends once, even though
  // both the read and the drop see its end.
  EXPECT_FALSE(rec->wait_disconnected(2, 200));
  EXPECT_EQ("<unbounded>", layer->name());
}

TEST_F(transport_test_t, reset_counts_one_read_failure) {
  listener_t srv;
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  // A reset makes the read fail with an error instead of the end of the stream, and so it is
  // counted in slot 2, unlike the orderly close in the test before.
  net2_test::reset_close(peer);
  ASSERT_TRUE(rec->wait_disconnected());
  unsigned s[4];
  stats(s);
  EXPECT_EQ(1u, s[2]);
  EXPECT_EQ(1, rec->get(rec->disconnected));
}

TEST_F(transport_test_t, refused_connect_reports_the_error_and_never_disconnects) {
  int port = 0;
  ::close(net2_test::bound_socket(SOCK_STREAM, &port));
  // The port was bound only to learn a free number and closed again, so nothing listens there and
  // the connect is refused.
  const std::string name = "tcp/127.0.0.1:" + std::to_string(port);
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  ASSERT_TRUE(rec->wait_connected());
  boost::system::error_code ec = rec->get(rec->connected)[0];
  EXPECT_EQ(ECONNREFUSED, ec.value());
  EXPECT_EQ(boost::system::system_category(), ec.category());
  EXPECT_EQ(name, layer->name()) << "the failed connection stays until dropped";
  // The name is kept from the connect call, but the remote endpoint is asked of a socket that
  // never got a peer, and that throws.
  EXPECT_THROW(layer->remote_endpoint(true, false, true), boost::system::system_error);
  unsigned s[4];
  stats(s);
  // A failed connect is neither a read nor a send, so no counter moves.
  EXPECT_EQ(0u, s[0] + s[1] + s[2] + s[3]);
  layer->disconnect();
  EXPECT_EQ("<unbounded>", layer->name());
  EXPECT_EQ(0, rec->get(rec->disconnected));
  EXPECT_TRUE(log.wait_for(name + ": Async connect failed because of Connection refused"));
}

TEST_F(transport_test_t, idle_timeout_drops_a_silent_peer_while_sends_succeed) {
  listener_t srv;
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  // The peer reads all it is sent but never writes. Without this thread the sends could stall on
  // full buffers, and the test would no longer show that successful sends do not keep the
  // connection alive.
  vx_test::guarded_thread_t drain([peer] { net2_test::read_bytes(peer, SIZE_MAX, 10000); },
                                 [peer] { ::shutdown(peer, SHUT_RDWR); });
  layer->set_idle_timeout(boost::posix_time::milliseconds(200));
  while (rec->get(rec->disconnected) == 0) {
    const int before = dones;
    send(std::string(100, 's'));
    // The send that meets the drop may never complete, so waiting for its completion alone could
    // hang; the disconnect ends the wait too.
    ASSERT_TRUE(rec->wait([&] { return dones > before || rec->disconnected > 0; }));
  }
  EXPECT_GE(dones.load(), 1);
  EXPECT_TRUE(log.wait_for("Timeout occurred, disconnect"));
  unsigned s[4];
  stats(s);
  // A send that completes while the connection is dropped may count after
  // the last fold.
  EXPECT_LE(static_cast<unsigned>(dones.load()) - 1, s[1]);
  // With 10 completions seen by the test the counter may therefore read 9 or 10, but never 11.
  EXPECT_GE(static_cast<unsigned>(dones.load()), s[1]);
  EXPECT_EQ(0u, s[3]);
  ::shutdown(peer, SHUT_RDWR);
  drain.join();
  ::close(peer);
}

TEST_F(transport_test_t, idle_timeout_edges) {
  // Infinite cancels the pending wait; 120 s after it is only stored.
  settings.idle_timeout = boost::posix_time::milliseconds(200);
  layer = make_layer(settings);
  listener_t srv;
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  layer->set_idle_timeout(boost::posix_time::pos_infin);
  layer->set_idle_timeout(boost::posix_time::seconds(120));
  ASSERT_TRUE(log.wait_for("New idle timeout set to +infinity"));
  ASSERT_TRUE(log.wait_for("New idle timeout set to 00:02:00"));
  // 600 ms is three times the first limit, so a 200 ms wait that was not cancelled would have
  // dropped the connection by now.
  EXPECT_FALSE(rec->wait_disconnected(1, 600));

  // A finite timeout set while the connect is pending ends it as timed out.
  listener_t full(AF_INET, 0);
  std::vector<int> fillers;
  // Nobody accepts on this listener, so these connects use up its queue and the layer's own
  // connect stays pending. They are non-blocking because a connect that finds the queue full would
  // otherwise hang the test.
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), full.port));
  ASSERT_TRUE(rec->wait_disconnected()) << "the replaced connection reports its end";
  layer->set_idle_timeout(boost::posix_time::milliseconds(200));
  ASSERT_TRUE(rec->wait_connected(2));
  // Entry 0 is the first connect, which succeeded; entry 1 is the one ended by the limit. The
  // single disconnect counted below belongs to the replaced connection.
  EXPECT_EQ(boost::asio::error::timed_out, rec->get(rec->connected)[1]);
  EXPECT_EQ(1, rec->get(rec->disconnected)) << "a connection that never connected does not disconnect";
  for (int fd : fillers) ::close(fd);
  ::close(peer);
}

TEST_F(transport_test_t, concurrent_sends_arrive_whole_and_in_order) {
  listener_t srv;
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  const int per_thread = 1000;
  const std::string pad(300, 'p');
  auto sender = [&](char tag) {
    for (int i = 0; i < per_thread; ++i) {
      char head[16];
      std::snprintf(head, sizeof head, "%c%04d:", tag, i);
      // Three pieces per send, so that one send is a gather write.
      net2::request_queue q = net2::make_cloned_request(head, net2::request_queue::callback_t());
      // head is overwritten on each pass and gone when the thread ends, so its request must be a
      // clone. The newline is a literal that lives as long as the program and can be sent from
      // where it is.
      q.append(net2::make_cloned_request(pad.c_str(), net2::request_queue::callback_t()));
      q.append(net2::make_const_request("\n", net2::request_queue::callback_t()));
      layer->async_send(q, [this] {
        ++dones;
        rec->poke();
      });
    }
  };
  // One letter, four digits and a colon make 6 bytes, as in "A0007:", then 300 of padding and the
  // newline: 307 a record, 614000 for both senders.
  const std::size_t record = 6 + pad.size() + 1;
  std::string got;
  std::thread reader([&] { got = net2_test::read_bytes(peer, 2 * per_thread * record); });
  std::thread a(sender, 'A'), b(sender, 'B');
  a.join();
  b.join();
  reader.join();
  // The peer may have read the last bytes before the completion of that send has run, so the count
  // needs its own wait.
  ASSERT_TRUE(rec->wait([&] { return dones == 2 * per_thread; }));
  ASSERT_EQ(2 * per_thread * record, got.size());
  std::map<char, int> next;
  std::istringstream lines(got);
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_EQ(record - 1, line.size());
    ASSERT_EQ(pad, line.substr(6));
    // The map starts each letter at 0. Numbers must rise by one within a letter, while the two
    // senders may interleave in any way; a record split by the other sender would already have
    // failed the length or padding check.
    ASSERT_EQ(next[line[0]], std::stoi(line.substr(1, 4)));
    ++next[line[0]];
  }
  EXPECT_EQ(per_thread, next['A']);
  EXPECT_EQ(per_thread, next['B']);
  unsigned s[4];
  stats(s);
  // One count per async_send, although each queue holds three requests.
  EXPECT_EQ(2u * per_thread, s[1]);
  ::close(peer);
}

TEST_F(transport_test_t, sends_in_flight_and_waiting_are_released_unsent_when_the_peer_fails) {
  listener_t srv;
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  std::mutex m;
  std::vector<bool> released;
  auto cb = [&](bool sent) {
    {
      std::lock_guard<std::mutex> l(m);
      released.push_back(sent);
    }
    // Called after the inner block has released m. The predicate below locks m from inside
    // rec->wait, so holding m while entering the recorder would take the two locks in opposite
    // orders and risk a deadlock.
    rec->poke();
  };
  // More than the loopback buffers hold while the peer reads nothing: the
  // first write stays in flight and the later sends wait behind it.
  const std::string big(16 << 20, 'b');
  for (int i = 0; i < 4; ++i) {
    net2::request_queue q = i == 0 ? net2::make_const_request(big.data(), big.size(), cb)
                                   : net2::make_const_request("small", cb);
    layer->async_send(q, [this] { ++dones; });
    // The layer takes the queue over at once, even when the send only waits behind another.
    EXPECT_TRUE(q.empty());
  }
  net2_test::reset_close(peer);
  ASSERT_TRUE(rec->wait_disconnected());
  // Besides the check itself, this wait keeps big, m and released alive until the last callback
  // has used them.
  ASSERT_TRUE(rec->wait([&] {
    std::lock_guard<std::mutex> l(m);
    return released.size() == 4;
  }));
  EXPECT_EQ(std::vector<bool>(4, false), released);
  EXPECT_EQ(0, dones.load());
}

// A connection dropped while a long write is being drained: the write's
// next step must never run on a socket that is already gone, and what was
// in flight is released, unsent unless the whole of it went out first.
// Repeated, since the step that races the drop comes at a different moment
// each time.
TEST_F(transport_test_t, dropping_a_connection_while_a_write_drains_leaves_no_step_on_its_socket) {
  listener_t srv;
  const std::string big(16 << 20, 'd');
  int sent_whole = 0;
  for (int round = 0; round < 20; ++round) {
    layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
    int peer = srv.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(rec->wait_connected(static_cast<std::size_t>(round + 1)));
    std::atomic<std::size_t> drained{0};
    // Small reads keep the writer completing partial steps one after another.
    vx_test::guarded_thread_t drain(
        [&] {
          char buf[4096];
          for (;;) {
            // The 10 s limit lets the thread end by itself if the writer stalls.
            pollfd p = {peer, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            const ssize_t r = ::read(peer, buf, sizeof buf);
            if (r <= 0) break;
            drained += static_cast<std::size_t>(r);
          }
        },
        [peer] { ::shutdown(peer, SHUT_RDWR); });
    std::atomic<int> released{0};
    std::atomic<int> released_sent{0};
    net2::request_queue q = net2::make_const_request(big.data(), big.size(), [&](bool sent) {
      // Raised before released, so whoever sees released at 1 also reads the final value here.
      if (sent) ++released_sent;
      ++released;
      rec->poke();
    });
    layer->async_send(q, [this] {
      ++dones;
      rec->poke();
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One of 16 MiB has reached the peer, so the write is under way, most likely with much of it
    // still to go when the drop comes.
    while (drained < (std::size_t(1) << 20) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    ASSERT_GE(drained.load(), std::size_t(1) << 20);
    layer->disconnect();
    ASSERT_TRUE(rec->wait_disconnected(round + 1));
    // The callback refers to variables of this round, so the round must not end before it has run.
    EXPECT_TRUE(rec->wait([&] { return released == 1; }));
    sent_whole += released_sent;
    drain.join();
    ::close(peer);
  }
  // Done callbacks may lag behind the releases. Waiting for at least the expected number lets them
  // arrive, and the equality after it catches any extra one.
  EXPECT_TRUE(rec->wait([&] { return dones >= sent_whole; }));
  EXPECT_EQ(sent_whole, dones.load()) << "done runs exactly for the sends written whole";
  // At least one round must have cut a write short, or the race was never tried.
  EXPECT_LT(sent_whole, 20);
}

TEST_F(transport_test_t, throwing_data_receiver_drops_the_connection) {
  listener_t srv;
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  rec->on_data_hook = [] { throw std::runtime_error("receiver failed"); };
  net2_test::write_all(peer, "data");
  ASSERT_TRUE(rec->wait_disconnected());
  EXPECT_TRUE(log.wait_for("Init disconnect because user`s on_data_arrived handler raised exception"));
  ASSERT_TRUE(runner.wait_errors(1))
      << "the error goes on to the io_service loop";
  // Cleared only after the error has been counted, since TearDown expects zero.
  runner.handler_errors = 0;
  EXPECT_EQ("<unbounded>", layer->name());
  ::close(peer);
}

TEST_F(transport_test_t, statistics_fold_and_sends_without_a_connection) {
  unsigned s[4], again[4];
  stats(s);
  EXPECT_EQ(0u, s[0] + s[1] + s[2] + s[3]);
  EXPECT_EQ("<unbounded>", layer->name());
  EXPECT_EQ("<unbounded>", layer->remote_endpoint(true, true, true));
  net2::request_queue q = net2::make_const_request("kept", net2::request_queue::callback_t());
  layer->async_send(q, [this] { ++dones; });
  // Without a connection the layer leaves the queue with the caller and does not run done, unlike
  // a send on a live connection, which empties the queue.
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(0, dones.load());

  listener_t srv;
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
  int peer = srv.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rec->wait_connected());
  net2_test::write_all(peer, "abc");
  ASSERT_TRUE(rec->wait_data(3));
  send("xyz");
  ASSERT_TRUE(rec->wait([&] { return dones == 1; }));
  EXPECT_EQ("xyz", net2_test::read_bytes(peer, 3));
  stats(s);
  stats(again);
  EXPECT_EQ((std::vector<unsigned>{1, 1, 0, 0}), std::vector<unsigned>(s, s + 4));
  // Reading the statistics changes nothing: a second read neither resets the numbers nor adds the
  // live connection's share twice.
  EXPECT_EQ(std::vector<unsigned>(s, s + 4), std::vector<unsigned>(again, again + 4));
  layer->disconnect();
  // Reported here, or when a handler that still holds the connection ends.
  EXPECT_TRUE(rec->wait_disconnected());
  stats(again);
  // The ended connection's one read and one send stay in the layer's totals.
  EXPECT_EQ(std::vector<unsigned>(s, s + 4), std::vector<unsigned>(again, again + 4));
  ::close(peer);
}

TEST_F(transport_test_t, receiver_may_call_back_into_the_layer_from_on_disconnected) {
  listener_t first, second;
  struct case_t {
    const char* what;
    std::function<void(int)> end;
  };
  const case_t cases[] = {
      {"explicit disconnect", [this](int) { layer->disconnect(); }},
      {"peer closes", [](int peer) { ::shutdown(peer, SHUT_RDWR); }},
  };
  int round = 0;
  for (const case_t& c : cases) {
    layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), first.port));
    int peer = first.accept();
    ASSERT_GE(peer, 0) << c.what;
    // Each round makes two connects, so round 0 waits for 1 and then 2, round 1 for 3 and then 4.
    ASSERT_TRUE(rec->wait_connected(2 * round + 1)) << c.what;
    rec->on_disconnect_hook = [this, &second] {
      rec->on_disconnect_hook = nullptr;
      // These calls enter the layer from inside its own report. If it held a non-recursive lock
      // while reporting, they would deadlock here.
      layer->disconnect();
      layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), second.port));
      (void)layer->name();
    };
    c.end(peer);
    ASSERT_TRUE(rec->wait_connected(2 * round + 2)) << c.what;
    // The kernel completes the handshake from the listen queue, so the connect can be reported
    // before accept is called.
    int peer2 = second.accept();
    ASSERT_GE(peer2, 0);
    EXPECT_EQ("tcp/127.0.0.1:" + std::to_string(second.port), layer->name()) << c.what;
    layer->disconnect();
    ::close(peer);
    ::close(peer2);
    ++round;
  }
}

// A drop asked for by connection number: a late one, about a connection
// already replaced, leaves the newer connection alone.
TEST_F(transport_test_t, drop_by_number_spares_a_newer_connection) {
  listener_t srv;
  const ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), srv.port);
  EXPECT_EQ(0u, layer->connection_id());
  // Before the first connect the number is 0, and a drop by that number with nothing connected
  // must do nothing.
  layer->disconnect_connection(0);
  layer->async_connect(ep);
  const int first = srv.accept();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(rec->wait_connected());
  const std::uint64_t one = layer->connection_id();
  layer->async_connect(ep);
  const int second = srv.accept();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(rec->wait_connected(2));
  ASSERT_TRUE(rec->wait_disconnected(1));
  const std::uint64_t two = layer->connection_id();
  EXPECT_LT(one, two);
  // The number belongs to the replaced connection, so the name below must still be that of the
  // live one.
  layer->disconnect_connection(one);
  EXPECT_EQ("tcp/127.0.0.1:" + std::to_string(srv.port), layer->name());
  layer->disconnect_connection(two);
  EXPECT_EQ("<unbounded>", layer->name());
  ASSERT_TRUE(rec->wait_disconnected(2));
  // The number stays the latest connection's until the next one.
  EXPECT_EQ(two, layer->connection_id());
  ::close(first);
  ::close(second);
}

// A connect ended by the idle limit reports timed_out through the strand;
// when a newer connect has started before that report runs, the report is
// not the newer connect's and is dropped.
TEST_F(transport_test_t, late_timed_out_result_does_not_pass_for_a_newer_connect) {
  net2_test::unanswered_port_t dead;
  ASSERT_TRUE(dead.filled);
  listener_t srv;
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), dead.port()));
  // The limit is set on the strand; the strand is held right after, so the
  // timed-out report waits behind the holding handler.
  auto gate = std::make_shared<std::mutex>();
  std::unique_lock<std::mutex> hold(*gate);
  auto entered = std::make_shared<std::promise<void> >();
  layer->set_idle_timeout(boost::posix_time::milliseconds(100));
  layer->get_strand()->post([gate, entered] {
    entered->set_value();
    std::lock_guard<std::mutex> l(*gate);
  });
  // Once the holding handler runs, the limit posted before it has been applied, and whatever is
  // posted to the strand from now on waits for the gate.
  entered->get_future().wait();
  // The timer fires while the strand is held, so this wait needs an io_service thread other than
  // the blocked one.
  ASSERT_TRUE(log.wait_for("Timeout occurred, disconnect"));
  layer->async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), srv.port));
  const int peer = srv.accept();
  ASSERT_GE(peer, 0);
  // Only now can the stale report run, with the newer connect already started.
  hold.unlock();
  ASSERT_TRUE(rec->wait_connected());
  // Everything posted before has run once a later handler has.
  auto after = std::make_shared<std::promise<void> >();
  layer->get_strand()->post([after] { after->set_value(); });
  after->get_future().wait();
  // Exactly one entry, a success. A stale report let through would show up as a second entry,
  // timed_out.
  EXPECT_EQ(std::vector<boost::system::error_code>{boost::system::error_code()}, rec->get(rec->connected));
  EXPECT_EQ("tcp/127.0.0.1:" + std::to_string(srv.port), layer->name());
  ::close(peer);
}

TEST(transport_loop_test, loop_connection_edges) {
  net2_test::message_logger_t log;
  net2_test::log_scope_t guard(&log);
  boost::asio::io_service io;  // run by hand, so "later" is visible
  boost::shared_ptr<recorder_t> rec = boost::make_shared<recorder_t>();
  boost::shared_ptr<net2::transport_layer> layer = net2::transport_layer::create(io, net2::layer_settings());
  layer->set_events_handler(boost::weak_ptr<net2::transport_layer_events>(rec));

  layer->connect_loop();
  EXPECT_TRUE(rec->connected.empty()) << "on_connected comes from the io_service";
  // Runs the handlers that are ready, on this thread, and returns without blocking. The recorder's
  // fields can therefore be read directly in this test.
  io.poll();
  ASSERT_EQ(1u, rec->connected.size());
  EXPECT_FALSE(rec->connected[0]);
  EXPECT_EQ("loop", layer->name());
  EXPECT_EQ("loop", layer->remote_endpoint(true, true, true));

  std::vector<bool> sent;
  bool done = false;
  net2::request_queue q = net2::make_const_request("ab", [&](bool s) { sent.push_back(s); });
  q.append(net2::make_cloned_request("cd", [&](bool s) { sent.push_back(s); }));
  layer->async_send(q, [&] { done = true; });
  // A loop send completes inside async_send: both request callbacks and done have run before the
  // data is delivered by the io_service.
  EXPECT_TRUE(done);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ((std::vector<bool>{true, true}), sent);
  EXPECT_TRUE(rec->data.empty());
  // poll leaves the io_service stopped once it runs out of work, and a further poll would return
  // without running anything until restart.
  io.restart();
  io.poll();
  EXPECT_EQ("abcd", rec->data);
  // The queue arrives as it was sent, two requests in one delivery, and counts as one read and one
  // send.
  EXPECT_EQ((std::vector<std::size_t>{2}), rec->chunk_requests);
  unsigned s[4];
  layer->get_statistics(s[0], s[1], s[2], s[3]);
  EXPECT_EQ((std::vector<unsigned>{1, 1, 0, 0}), std::vector<unsigned>(s, s + 4));

  try {
    layer->set_idle_timeout(boost::posix_time::seconds(1));
    ADD_FAILURE() << "no error";
  } catch (const BUG_exception_shell_t& e) {
    EXPECT_STREQ("Timeout feature is not implemented for application loop", e.what());
  }
  layer->disconnect();
  EXPECT_EQ(1, rec->disconnected);

  // Dropped without any traffic, it still reports its end.
  layer->connect_loop();
  // Dropped before the io_service ran, so the disconnect is reported from inside this call, ahead
  // of anything the connect left queued.
  layer->disconnect();
  EXPECT_EQ(2, rec->disconnected);
  io.restart();
  // Runs what is still queued while the layer and the recorder exist.
  io.poll();
}

}  // namespace transport_layer_test
