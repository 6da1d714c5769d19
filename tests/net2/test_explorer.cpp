// Datagram exploration against responders on loopback and on abstract unix
// names.
#include "net2/discovery/explorer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <map>

#include "kern/exceptions.h"
#include "tests/net2/net2_test_util.h"

namespace explorer_test {

using net2::discovery::explorer;
using net2_test::datagram_responder_t;

// Collects the calls of one exploration.
struct results_t {
  // Guards the fields below, which the callback fills on the runner's side. Tests read them
  // without the lock once wait_end has returned, relying on no call following the end.
  std::mutex m;
  std::condition_variable cv;
  std::vector<explorer::record> records;
  std::vector<boost::system::error_code> ends;
  int calls = 0;

  // A call with a record reports one found server; a call without one is the end and carries the
  // error code, if any. The lambda keeps a bare this, so the object must outlive the exploration.
  explorer::callback_t callback() {
    return [this](const boost::optional<explorer::record>& r, const boost::system::error_code& ec,
                  const boost::shared_ptr<explorer>& self) {
      std::lock_guard<std::mutex> l(m);
      EXPECT_TRUE(self);
      ++calls;
      if (r) {
        EXPECT_FALSE(ec);
        EXPECT_TRUE(ends.empty()) << "no call after the end";
        records.push_back(*r);
      } else {
        ends.push_back(ec);
      }
      cv.notify_all();
    };
  }
  bool wait_end(int ms = 10000) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return !ends.empty(); });
  }
  // Counts records and ends alike. Tests also use it the other way round: asking for one call more
  // than expected and getting false shows that nothing else came.
  bool wait_calls(int n, int ms) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return calls >= n; });
  }
};

class explorer_test_t : public ::testing::Test {
 protected:
  explorer_test_t() : guard(&log), strand(boost::make_shared<boost::asio::io_service::strand>(runner.io)) {
    s.m_timeout = boost::posix_time::milliseconds(100);
    s.m_retries = 3;
    s.m_request = "who";
  }
  // Stopping the runner first ensures that no callback reaches results while the fixture is being
  // destroyed.
  void TearDown() override {
    runner.stop();
    EXPECT_EQ(0, runner.handler_errors.load());
  }
  // Sets *port to 0 before the bind, so callers may pass an uninitialised int and get the chosen
  // port back.
  int udp_socket(int* port) {
    *port = 0;
    return net2_test::bound_socket(SOCK_DGRAM, port);
  }
  boost::asio::ip::udp::endpoint loopback(int port) {
    return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  }

  net2_test::message_logger_t log;
  net2_test::log_scope_t guard;
  net2_test::io_runner_t runner;
  boost::shared_ptr<boost::asio::io_service::strand> strand;
  explorer::settings s;
  results_t results;
};

TEST_F(explorer_test_t, every_request_answered_gives_one_record) {
  int port;
  datagram_responder_t responder(udp_socket(&port));
  responder.answers_from_first("here");
  responder.start();
  // e has to stay in scope: dropping the last reference ends the exploration without any further
  // call.
  boost::shared_ptr<explorer> e = explorer::create(strand, loopback(port), s, results.callback());
  ASSERT_TRUE(results.wait_end());
  responder.stop();
  EXPECT_EQ((std::vector<std::string>{"who", "who", "who"}), responder.requests());
  // Three answers came, but all from one address, and a sender is recorded once.
  ASSERT_EQ(1u, results.records.size());
  EXPECT_EQ("tcp/127.0.0.1:" + std::to_string(port), net2::endpoint_text(results.records[0].endpoint));
  EXPECT_EQ("here", results.records[0].answer);
  EXPECT_FALSE(results.ends[0]);
  EXPECT_EQ(1u, results.ends.size());
  const std::string dest = "udp/127.0.0.1:" + std::to_string(port);
  // The number logged is what remains after this send, so three attempts read 2, 1, 0.
  for (const char* left : {"2", "1", "0"})
    EXPECT_EQ(1u, log.count("[Discovery/Explorer] Send request to " + dest + ", " + left + " attemps left"));
  EXPECT_EQ(3u, log.count("[Discovery/Explorer] Recieved answer from " + dest));
}

TEST_F(explorer_test_t, distinct_source_ports_and_long_answers) {
  int port, other_port;
  datagram_responder_t responder(udp_socket(&port));
  responder.answers_from_first("short");
  // A second socket answers the same request from another port, which makes it a server of its
  // own. Its 300 bytes are cut to 256 in the record.
  responder.answerers.push_back({udp_socket(&other_port), std::string(300, 'x')});
  responder.start();
  boost::shared_ptr<explorer> e = explorer::create(strand, loopback(port), s, results.callback());
  ASSERT_TRUE(results.wait_end());
  ASSERT_EQ(2u, results.records.size());
  // Keyed by endpoint because the two answers may arrive in either order.
  std::map<std::string, std::string> by_endpoint;
  for (const explorer::record& r : results.records) by_endpoint[net2::endpoint_text(r.endpoint)] = r.answer;
  EXPECT_EQ("short", by_endpoint["tcp/127.0.0.1:" + std::to_string(port)]);
  EXPECT_EQ(std::string(256, 'x'), by_endpoint["tcp/127.0.0.1:" + std::to_string(other_port)]);
}

TEST_F(explorer_test_t, stop_when_found_reports_one_record_then_the_end) {
  int port;
  datagram_responder_t responder(udp_socket(&port));
  responder.start();
  s.m_stop_when_found = true;
  boost::shared_ptr<explorer> e = explorer::create(strand, loopback(port), s, results.callback());
  ASSERT_TRUE(results.wait_end());
  // One record and the end make two calls, so waiting for a third has to time out.
  EXPECT_FALSE(results.wait_calls(3, 400)) << "nothing after the end";
  EXPECT_EQ(1u, results.records.size());
  EXPECT_EQ(2, results.calls);
  EXPECT_TRUE(log.wait_for("[Discovery/Explorer] Stopped listening because server has found"));
}

TEST_F(explorer_test_t, release_zero_retries_and_silence) {
  int port;
  int silent = udp_socket(&port);
  {
    boost::shared_ptr<explorer> e = explorer::create(strand, loopback(port), s, results.callback());
  }
  // 500 ms is longer than three attempts of 100 ms, so even the call for the end would have shown
  // up by now.
  EXPECT_FALSE(results.wait_calls(1, 500)) << "a released exploration never calls";

  s.m_retries = 0;
  // With no attempts there is nothing to run, and create itself throws instead of reporting
  // through the callback.
  try {
    explorer::create(strand, loopback(port), s, results.callback());
    ADD_FAILURE() << "no error";
  } catch (const BUG_exception_shell_t& e) {
    EXPECT_STREQ("retries count in settings cannot be zero", e.what());
  }

  s.m_retries = 2;
  s.m_request.clear();
  boost::shared_ptr<explorer> e = explorer::create(strand, loopback(port), s, results.callback());
  ASSERT_TRUE(results.wait_end());
  EXPECT_TRUE(results.records.empty());
  EXPECT_FALSE(results.ends[0]);
  char buf[16];
  int datagrams = 0;
  // Drains the socket until recv finds nothing and returns -1. Only empty datagrams count, since
  // "who" requests from the released exploration may still be queued here.
  for (ssize_t n; (n = ::recv(silent, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
    if (n == 0) ++datagrams;
  EXPECT_EQ(2, datagrams) << "empty requests still count as attempts";
  ::close(silent);
}

TEST_F(explorer_test_t, senders_are_bounded) {
  int port;
  datagram_responder_t responder(udp_socket(&port));
  // 99 extra sockets and the responder's own make 100 senders, more than sender_limit allows.
  for (int i = 0; i < 99; ++i) {
    int p;
    responder.answerers.push_back({udp_socket(&p), "me"});
  }
  responder.start();
  // A single request is enough, as every sender answers it; the longer timeout leaves time for all
  // the answers.
  s.m_retries = 1;
  s.m_timeout = boost::posix_time::milliseconds(500);
  boost::shared_ptr<explorer> e = explorer::create(strand, loopback(port), s, results.callback());
  ASSERT_TRUE(results.wait_end());
  EXPECT_EQ(explorer::sender_limit, results.records.size());
  // The text stops before the port because which senders come too late is not fixed.
  EXPECT_TRUE(log.wait_for("[Discovery/Explorer] Too many answering servers, ignore answer from udp/127.0.0.1:"));
}

// The sender names itself: a name with control bytes is shown escaped, in
// the log and in the stream endpoint's text, and still leads to the listener.
TEST_F(explorer_test_t, unix_datagram_answer_leads_to_the_stream_listener) {
  // Abstract names are shared between processes, so the pid keeps parallel test runs apart.
  const std::string pid = std::to_string(::getpid());
  const struct {
    std::string name;  // after the abstract name's NUL
    std::string shown;
  } rows[] = {
      {"vx-explorer-" + pid, "vx-explorer-" + pid},
      {"vx-explorer-" + pid + "\nFORGED\x1b[2J", "vx-explorer-" + pid + "%0AFORGED%1B[2J"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    const std::string name = std::string(1, '\0') + row.name;
    // Linux keeps socket types apart on one name: the server answers
    // discovery on a datagram socket and listens for streams on the same name.
    net2_test::listener_t streams(name);
    net2_test::listener_t datagrams(name, SOCK_DGRAM);
    const int dfd = datagrams.fd;
    // The descriptor now belongs to the responder; -1 keeps datagrams from holding it too.
    datagrams.fd = -1;
    datagram_responder_t responder(dfd);
    responder.start();
    results_t got;
    boost::shared_ptr<explorer> e = explorer::create(
        strand, boost::asio::local::datagram_protocol::endpoint(name), s, got.callback());
    ASSERT_TRUE(got.wait_end());
    ASSERT_EQ(1u, got.records.size());
    // The leading NUL of an abstract name is shown as @.
    EXPECT_EQ("unx/@" + row.shown, net2::endpoint_text(got.records[0].endpoint));
    // Each request's answer is logged; a raw line feed would start a line.
    EXPECT_LE(1u, log.count("[Discovery/Explorer] Recieved answer from udx/@" + row.shown + "\n"));
    EXPECT_EQ(0u, log.count("\nFORGED"));
    const auto& ep = boost::get<boost::asio::local::stream_protocol::endpoint>(got.records[0].endpoint);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connects with the raw bytes of the endpoint, which shows that escaping changes only the text
    // and not the address.
    ASSERT_EQ(0, ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())));
    int accepted = streams.accept();
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    ::close(fd);
  }
}

}  // namespace explorer_test
