// The keep-alive sender on an io_service run by the test's own thread: the
// run ends only when no wait is left, so "nothing after the release" is
// shown without waiting for time to pass.
#include "net2/proto/alive_sender.h"

#include <gtest/gtest.h>

#include <boost/function/function_base.hpp>

namespace alive_sender_test {

// Owning pointer to a sender. Resetting it is how these tests stop the sending; there is no
// separate stop call.
typedef boost::shared_ptr<net2::proto::alive_sender> sender_ptr;

std::string bytes_of(const net2::request_queue& q) {
  std::string s;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  return s;
}

TEST(alive_sender_test, sends_the_latest_values_each_period_until_released) {
  boost::asio::io_service io;
  const boost::posix_time::milliseconds period(50);
  std::vector<std::string> sent, quoted;
  // Declared outside the callbacks, which change and release the senders through these variables.
  sender_ptr s, q;
  s = net2::proto::alive_sender::create(
      io, "update",
      [&](net2::request_queue cmd) {
        sent.push_back(bytes_of(cmd));
        switch (sent.size()) {
          case 1:
            s->set_received(1048576);
            s->set_rate(52428);
            break;
          case 3:
            // 4294967296 is 2^32 and appears as 0 in the fourth line, while the rate keeps its
            // 52428.
            s->set_received(4294967296ul);
            break;
          case 4:
            // Released from inside its own callback, which the sender has to survive.
            s.reset();
            break;
        }
      },
      period);
  q = net2::proto::alive_sender::create(
      io, "my update",
      [&](net2::request_queue cmd) {
        quoted.push_back(bytes_of(cmd));
        q.reset();
      },
      period);
  // Returns once both senders are gone and no wait is left; a forgotten timer would keep it
  // running.
  io.run();
  EXPECT_EQ((std::vector<std::string>{"ALIVE 0 0 update\r\n", "ALIVE 1048576 52428 update\r\n",
                                      "ALIVE 1048576 52428 update\r\n", "ALIVE 0 52428 update\r\n"}),
            sent);
  EXPECT_EQ(std::vector<std::string>{"ALIVE 0 0 my%Supdate\r\n"}, quoted);
}

TEST(alive_sender_test, failing_send_leaves_the_next_period_to_try_again) {
  boost::asio::io_service io;
  // An empty function makes the send itself throw.
  sender_ptr s = net2::proto::alive_sender::create(io, "update", net2::proto::alive_sender::send_function_t(),
                                                   boost::posix_time::milliseconds(1));
  EXPECT_THROW(io.run(), boost::bad_function_call);
  // Throws again only because the failed send left another wait behind.
  EXPECT_THROW(io.run(), boost::bad_function_call);
  s.reset();
  io.run();
}

}  // namespace alive_sender_test
