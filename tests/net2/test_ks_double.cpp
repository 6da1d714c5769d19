// The KS server double against known bytes and against the agent's own
// crypto primitives: its Python self-check, and one handshake played by a
// plain socket in which the double's key file, signature and challenge are
// read with the agent's key loader, signature check, dequoting and HMAC.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kern/conv.h"
#include "kern/gost_sign.h"
#include "kern/md5.h"
#include "kern/quoting.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace ks_double_test {

using vx_test::ks_double_t;

// One CR LF line from the socket, without the CR LF.
std::string ks_line(int fd) {
  std::string line;
  // The size test comes first because size() - 2 would wrap around on a shorter line.
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    // Reads one byte at a time so that nothing of the next line is taken from the socket and lost.
    std::string c = net2_test::read_bytes(fd, 1);
    // An empty read would otherwise repeat forever. The marker keeps the partial line visible in
    // the failed comparison that follows.
    if (c.empty()) return line + "<closed>";
    line += c;
  }
  return line.substr(0, line.size() - 2);
}

// Splits at runs of blanks, so empty words vanish. Word 0 is the command's number and word 1 its
// name; parameters start at index 2.
std::vector<std::string> ks_words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Returns a connected loopback socket that the caller must close, or -1 when the connection fails.
int ks_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ks_double_test, python_self_check_passes) {
  std::string out, err;
  int rc = vx_test::run_program({"/usr/bin/python3", std::string(VEXIL_TEST_SOURCE_DIR) + "/net2/ks_server_check.py"},
                                out, err);
  EXPECT_EQ(0, rc) << out << err;
  // Asks for the closing message as well as exit code 0, so a script that stops early without an
  // error does not pass.
  EXPECT_NE(std::string::npos, out.find("ks_server checks passed")) << out << err;
}

TEST(ks_double_test, handshake_reads_with_the_agents_primitives) {
  vx_test::temp_dir_t dir("vexil_ks_");
  ks_double_t ks;
  ASSERT_TRUE(ks.start(dir.path())) << ks.log();
  gost_signature_t key;
  key.load_pub(ks.key_file.c_str());
  EXPECT_EQ(ks.key_id, std::string(key.id));

  // Posted without waiting, because the double can answer only after the handshake that this
  // thread plays itself. The answer is collected by reply() further down.
  ks.post(R"({"do": "handshake", "version": [2, 9], "capabilities": "AGENT", "accounts": {"A1": "pw 1"}})");
  int fd = ks_connect(ks.port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ("0 PROTOCOL 2 9 AGENT", ks_line(fd));
  net2_test::write_all(fd, "0 PROTOCOL 2 18 AGENT\r\n");

  std::vector<std::string> sig = ks_words(ks_line(fd));
  // The number, the word and three values of eight 32-bit words: 2 + 3 * 8 = 26.
  ASSERT_EQ(26u, sig.size());
  EXPECT_EQ("SIGNATURE", sig[1]);
  unsigned int value[8], r[8], s[8];
  for (int i = 0; i < 8; ++i) {
    // The three values lie one after another: indexes 2 to 9, 10 to 17 and 18 to 25.
    value[i] = hex_string_to_num(sig[2 + i]);
    r[i] = hex_string_to_num(sig[10 + i]);
    s[i] = hex_string_to_num(sig[18 + i]);
  }
  EXPECT_EQ(0, key.check(value, r, s));
  // One changed bit in the signed value must turn the result from 0 to 1, which shows that the
  // check depends on the data.
  value[0] ^= 1;
  EXPECT_EQ(1, key.check(value, r, s));
  net2_test::write_all(fd, "1 START\r\n");

  std::vector<std::string> ch = ks_words(ks_line(fd));
  ASSERT_EQ(3u, ch.size());
  EXPECT_EQ("CHALLENGE", ch[1]);
  std::string challenge;
  // The HMAC is taken over the raw challenge bytes, so the quoting has to be undone first.
  dequote_string(ch[2], challenge);
  hmac_md5_t mac;
  // The password is the key, and its length of 4 counts the blank.
  mac.set_key("pw 1", 4);
  std::string hex = mac.calc(challenge.data(), static_cast<long>(challenge.size())).hex_digest();
  // Four parameters at 2.9: no empty trailing ones yet.
  net2_test::write_all(fd, "2 LOGIN 25165824 A1 " + hex + " host\r\n");
  std::vector<std::string> auth = ks_words(ks_line(fd));
  // The number, AUTHORIZE, OK and two more parameters.
  ASSERT_EQ(5u, auth.size());
  EXPECT_EQ("AUTHORIZE", auth[1]);
  EXPECT_EQ("OK", auth[2]);

  ks_double_t::ptree reply = ks.reply();
  EXPECT_EQ("true", reply.get<std::string>("ok")) << reply.get("error", "") << ks.log();
  EXPECT_EQ("ready", reply.get<std::string>("phase"));
  EXPECT_EQ("false", reply.get<std::string>("compression"));
  // Our lines only, numbered 0 to 2: PROTOCOL, START and LOGIN.
  ASSERT_EQ(3u, ks.lines.size());
  EXPECT_EQ("2 LOGIN 25165824 A1 " + hex + " host", ks.lines[2].get<std::string>("text"));

  // A wrong HMAC and a wrong count are refused, with the reason.
  ::close(fd);
  // Ends the double's side of the first connection before the next handshake is posted.
  ks.step(R"({"do": "close"})");
  ks.post(R"({"do": "handshake", "version": [2, 14], "capabilities": "AGENT", "accounts": {"A1": "pw 1"}})");
  fd = ks_connect(ks.port);
  ASSERT_GE(fd, 0);
  // The server's lines are read and dropped here and below, only to answer each in its turn.
  ks_line(fd);
  net2_test::write_all(fd, "0 PROTOCOL 2 18 AGENT\r\n");
  ks_line(fd);
  net2_test::write_all(fd, "1 START\r\n");
  ks_line(fd);
  // Version 2.14 expects six parameters and this line has five: the code, A1, 00, host and %Z. The
  // error names the count although the HMAC is wrong too.
  net2_test::write_all(fd, "2 LOGIN 25165824 A1 00 host %Z\r\n");
  reply = ks.reply();
  EXPECT_EQ("false", reply.get<std::string>("ok"));
  EXPECT_NE(std::string::npos, reply.get<std::string>("error").find("LOGIN has 5 parameters, expected 6"))
      << reply.get<std::string>("error");
  ::close(fd);
  ks.stop();
  EXPECT_NE(std::string::npos, ks.log().find("end of input"));
}

}  // namespace ks_double_test
