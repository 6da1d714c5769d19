// The component start and end notices as they go on the wire.
#include "net2/proto/a2s_client.h"

#include <gtest/gtest.h>

#include <regex>

namespace a2s_commands_test {

namespace commands = net2::proto::a2s::commands;
using net2::proto::a2s::child_type_t;

std::string a2s_wire_of(const net2::request_queue& q) {
  std::string s;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  return s;
}

TEST(A2sCommands, CEndIsANoticeWithThePid) {
  net2::proto::a2s::async_cmd_ptr cmd = commands::c_end(4242);
  EXPECT_FALSE(cmd->wants_reply());
  EXPECT_EQ("NORUN", cmd->not_tracked_word());
  EXPECT_EQ("", cmd->expected_reply_word());
  EXPECT_FALSE(cmd->done);
  EXPECT_EQ("CEND 4242\r\n", a2s_wire_of(cmd->build()));
}

// Servers before protocol 2.7 get child types above 4 as 4; the texts are
// quoted, so a blank in the command line cannot split it.
TEST(A2sCommands, CStartStampsTimeAndClampsTheTypeForOldServers) {
  struct case_t {
    int major, minor;
    unsigned type;
    const char* sent;
  } cases[] = {{2, 6, 7, "4"}, {2, 7, 7, "7"}, {2, 6, 3, "3"}, {10, 10, 9, "9"}, {1, 99, 5, "4"}};
  for (const case_t& c : cases) {
    net2::proto::a2s::async_cmd_ptr cmd = commands::c_start(17, child_type_t(c.type), 44, "root", "scan -r /");
    cmd->server_major = c.major;
    cmd->server_minor = c.minor;
    const std::string line = a2s_wire_of(cmd->build());
    const std::regex expected(std::string("CSTART \\d{17} 17 ") + c.sent + " 44 root scan%S-r%S/\r\n");
    EXPECT_TRUE(std::regex_match(line, expected)) << line << " for " << c.major << "." << c.minor;
    EXPECT_FALSE(cmd->wants_reply());
    EXPECT_EQ("NORUN", cmd->not_tracked_word());
  }
}

}  // namespace a2s_commands_test
