// Socket identifiers: the text forms, defaults, errors (loud and quiet),
// comparisons and the sockets made from them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kern/dns_cache.h"
#include "kern/dns_settings.h"
#include "kern/exceptions.h"
#include "kern/net_startup.h"
#include "kern/sockid.h"
#include "kern/startup.h"
#include "tests/kern/dns_double.h"
#include "tests/support/support.h"

namespace sockid_test {

// With quiet set, a bad text makes the constructor throw a bare code instead of an exception
// carrying a message. A null defaults means that missing parts get built-in values.
iopid_sock_t make_id(const std::string& text, const char* defaults = nullptr, bool quiet = false) {
  return iopid_sock_t(text.data(), text.size(), defaults, quiet);
}

std::string r_text(const iopid_sock_t& id) {
  std::string s;
  id.r_addr(s);
  return s;
}

std::string l_text(const iopid_sock_t& id) {
  std::string s;
  id.l_addr(s);
  return s;
}

// The quiet code a parse throws, 0 when it throws none.
int quiet_code(const std::string& text) {
  try {
    make_id(text, nullptr, true);
  } catch (network_address_parse_errors_t code) {
    return code;
  }
  return 0;
}

// Finds the port the kernel picked after a bind to port 0. It suits IPv4 sockets only, as the
// buffer is a sockaddr_in.
unsigned short local_port(int fd) {
  sockaddr_in a;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

TEST(SockId, TextFormsGiveProtocolAddressesAndChunk) {
  // 104 characters is the longest unix path accepted; the error table below shows 105 being
  // refused.
  const std::string path104(104, 'p');
  struct row_t {
    std::string text;
    const char* defaults;
    std::string remote, local;
    int stream, chunk;
    // The size of the system's address structure: 16 for IPv4, 28 for IPv6 and 110 for unix paths.
    unsigned addr_len;
  } rows[] = {
      {"127.0.0.1:2193", nullptr, "tcp/127.0.0.1:2193", "tcp/127.0.0.1:2193", 1, -1, 16},
      {"[::1]:2193", nullptr, "tcp/[::1]:2193", "tcp/[::1]:2193", 1, -1, 28},
      {"tcp/[::1]", nullptr, "tcp/[::1]:2193", "tcp/[::1]:2193", 1, -1, 28},
      {"tcp/10.0.0.1", nullptr, "tcp/10.0.0.1:0", "tcp/10.0.0.1:0", 1, -1, 16},
      {"tcp/[]:80", nullptr, "tcp/[::]:80", "tcp/[::]:80", 1, -1, 28},
      {"udp/231.0.0.1:2193-0.0.0.0:2193", nullptr, "udp/231.0.0.1:2193", "udp/0.0.0.0:2193", 0,
       556, 16},
      {"udp/127.0.0.1:7", nullptr, "udp/127.0.0.1:7", "udp/0.0.0.0:0", 0, 556, 16},
      {"unx/" + path104, nullptr, "unx/" + path104, "unx/" + path104, 1, 65535, 110},
      {"udx/d.sock", nullptr, "udx/d.sock", "udx/d.sock", 0, 65535, 110},
      // Defaults: the entry of the same protocol and IP version first.
      {"tcp/:80", "tcp/[::1]:2193 tcp/127.0.0.1:2193", "tcp/127.0.0.1:80", "tcp/127.0.0.1:80", 1,
       -1, 16},
      {"tcp/10.0.0.1", "tcp/127.0.0.1:2193", "tcp/10.0.0.1:2193", "tcp/10.0.0.1:2193", 1, -1, 16},
      {"tcp/[::2]", "tcp/127.0.0.1:5 tcp/[::1]:81", "tcp/[::2]:2193", "tcp/[::2]:2193", 1, -1, 28},
      {"tcp/:80", "tcp/[::1]:2193", "tcp/0.0.0.0:80", "tcp/0.0.0.0:80", 1, -1, 16},
      {"udp/:99", "udp/127.0.0.1:5-0.0.0.0:6 tcp/1.1.1.1:1", "udp/127.0.0.1:99", "udp/0.0.0.0:6", 0,
       556, 16},
      {"udp/:99-:7", "udp/127.0.0.1:5-10.0.0.1:6", "udp/127.0.0.1:99", "udp/10.0.0.1:7", 0, 556, 16},
      // A default without '-' gives the remote part only.
      {"udp/", "udp/127.0.0.1:5", "udp/127.0.0.1:5", "udp/0.0.0.0:0", 0, 556, 16},
      {"unx/", "tcp/1.1.1.1:1 unx/def.sock udx/x", "unx/def.sock", "unx/def.sock", 1, 65535, 110},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.text);
    iopid_sock_t id = make_id(r.text, r.defaults);
    EXPECT_EQ(r.remote, r_text(id));
    EXPECT_EQ(r.local, l_text(id));
    EXPECT_EQ(r.stream, id.stream);
    EXPECT_EQ(r.chunk, id.chunk);
    EXPECT_EQ(r.addr_len, id.addr_len);
    EXPECT_EQ(r.addr_len, id.local_len);
    EXPECT_EQ(r.addr_len, id.remote_len);
  }
  // Only len bytes of the text count.
  iopid_sock_t cut("tcp/127.0.0.1:21930", 18, nullptr, false);
  EXPECT_EQ("tcp/127.0.0.1:2193", r_text(cut));
}

TEST(SockId, ErrorsAreTextsOrQuietCodes) {
  // Each text is parsed twice, once quietly for the code and once loudly for the message. Protocol
  // names are case-sensitive, so "TCP/" is unknown, and 99999999999 must be reported as too big
  // rather than wrap round to a valid port.
  struct row_t {
    std::string text;
    int code;
    std::string message;
  } rows[] = {
      {"xyz/1", 1, "unknown protocol \"xyz/\""},
      {"proto/1", 1, "unknown protocol \"proto/\""},
      {"ab/x", 1, "unknown protocol \"ab/\""},
      {"TCP/1.2.3.4:1", 1, "unknown protocol \"TCP/\""},
      {"tcp/1.2.3.4:65536", 4, "too big internet port number"},
      {"tcp/1.2.3.4:99999999999", 4, "too big internet port number"},
      {"tcp/[::1]:70000", 4, "too big internet port number"},
      {"tcp/1.2.3.4:abc", 3, "invalid internet port number"},
      {"udp/1.2.3.4:1-0.0.0.0:x", 3, "invalid internet port number"},
      {"unx/" + std::string(105, 'p'), 7, "too long UNIX socket path length"},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.code, quiet_code(r.text));
    EXPECT_EQ(r.message, vx_test::error_of<network_exception_shell_t>([&] { make_id(r.text); }));
  }
  // The largest valid port; 65536 in the table is the first one refused.
  EXPECT_EQ(0, quiet_code("tcp/1.2.3.4:65535"));
}

TEST(SockId, BroadcastComparisonAndCopies) {
  iopid_sock_t id = make_id("udp/192.168.1.5:2193");
  // The bits after the prefix are set to one: 24 leaves the last 8, so 5 becomes 255. At the ends,
  // 32 changes nothing and 0 sets all the bits.
  EXPECT_EQ("udp/192.168.1.255:2193", id.broadcast(24));
  EXPECT_EQ("udp/192.168.1.5:2193", id.broadcast(32));
  EXPECT_EQ("udp/255.255.255.255:2193", id.broadcast(0));
  // Unix and IPv6 identifiers have no broadcast form and give an empty string, not an error.
  EXPECT_EQ("", make_id("unx/a").broadcast(24));
  EXPECT_EQ("", make_id("tcp/[::1]:1").broadcast(8));

  iopid_sock_t a = make_id("tcp/127.0.0.1:1"), b = make_id("tcp/127.0.0.1:2");
  iopid_sock_t v6 = make_id("tcp/[::1]:1"), dg = make_id("udp/127.0.0.1:1");
  // A text without a protocol means tcp.
  EXPECT_TRUE(a == make_id("127.0.0.1:1"));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == dg);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a < v6);   // shorter addresses first
  EXPECT_TRUE(dg < a);   // datagram before stream
  // An identifier must not sort before itself, or ordered containers would break.
  EXPECT_FALSE(a < a);
  base_n::iopid_static_t other;
  // Equality casts its argument to a socket identifier, so another kind of identifier throws
  // instead of comparing unequal.
  EXPECT_THROW(a.operator==(other), std::bad_cast);

  // The caller owns the clone, hence the unique_ptr.
  std::unique_ptr<base_n::if_iopid_t> c(a.clone());
  EXPECT_TRUE(*c == a);
  iopid_sock_t assigned = make_id("unx/x");
  // Replaces a unix identifier with an IPv4 one, so the address, its lengths and its kind all have
  // to change together.
  assigned = b;
  EXPECT_TRUE(assigned == b);
  EXPECT_EQ("tcp/127.0.0.1:2", r_text(assigned));

  // Host texts: unix identifiers print their address; IP ones the number
  // when the reverse lookup has nothing.
  std::string h;
  make_id("unx/h.sock").r_host(h, true);
  EXPECT_EQ("unx/h.sock", h);
}

TEST(SockId, UnixServerSocketsReplaceOnlyTheirOwnFiles) {
  vx_test::temp_dir_t dir("vexil_sockid_");
  const std::string path = dir / "s";
  iopid_sock_t id = make_id("unx/" + path);
  int fd = id.create_server_socket();
  ASSERT_GE(fd, 0);
  // Close-on-exec keeps the descriptor out of programs started by this process.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  // A socket file left behind is replaced.
  fd = id.create_server_socket();
  ASSERT_GE(fd, 0);
  close(fd);

  vx_test::write_file(dir / "plain", "data");
  ASSERT_EQ(0, symlink((dir / "plain").c_str(), (dir / "link").c_str()));
  // The link leads to the plain file, so neither name is a socket and both are refused.
  for (const char* name : {"plain", "link"}) {
    iopid_sock_t bad = make_id("unx/" + dir / name);
    EXPECT_EQ("cannot create listening socket because of file exists and it is not socket",
              vx_test::error_of<network_exception_shell_t>([&] { bad.create_server_socket(); }))
        << name;
  }
  // The refusal has to come before anything is deleted.
  EXPECT_EQ("data", vx_test::read_file(dir / "plain"));
}

TEST(SockId, ClientSocketsConnectAndLearnTheirLocalAddress) {
  // Port 0 lets the kernel choose a free port, which local_port then reads back for the clients.
  iopid_sock_t srv_id = make_id("tcp/127.0.0.1:0");
  int srv = srv_id.create_server_socket();
  ASSERT_GE(srv, 0);
  const std::string where = "tcp/127.0.0.1:" + std::to_string(local_port(srv));
  for (bool nonblocking : {false, true}) {
    iopid_sock_t id = make_id(where);
    bool connected = false;
    int fd = id.create_client_socket(nonblocking, connected);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // The descriptor comes back non-blocking in both modes; the parameter decides only whether the
    // connect is waited for.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // A non-blocking connect may still be in progress on return, so connected is checked for the
    // blocking case alone.
    if (!nonblocking) {
      EXPECT_TRUE(connected);
    }
    int nodelay = 0;
    socklen_t n = sizeof nodelay;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &n);
    EXPECT_NE(0, nodelay);
    std::string local = l_text(id);
    EXPECT_EQ(0u, local.find("tcp/127.0.0.1:"));
    // The identifier was parsed with the server's address; after the connect its local part holds
    // the port the kernel gave this client.
    EXPECT_NE("tcp/127.0.0.1:0", local);
    close(fd);
  }
  close(srv);
  // Nothing listens there any more.
  iopid_sock_t gone = make_id(where);
  bool connected;
  // Position 0 means the message starts with this text; the system's reason after it is left open.
  EXPECT_EQ(0u, vx_test::error_of<network_exception_shell_t>([&] {
                  gone.create_client_socket(false, connected);
                }).find("unable to connect client socket because of "));
}

TEST(SockId, BlockingConnectToTheOldPortRetriesTheNewOne) {
  // 2371 is held without listening (connections are refused); 2193 listens.
  int old_port = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(2371);
  if (bind(old_port, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The skip returns from the test at once, so open descriptors are closed before it.
    close(old_port);
    GTEST_SKIP() << "port 2371 is in use here";
  }
  iopid_sock_t srv_id = make_id("tcp/127.0.0.1:2193");
  int srv = -1;
  try {
    srv = srv_id.create_server_socket();
  } catch (network_exception_shell_t&) {
    close(old_port);
    GTEST_SKIP() << "port 2193 is in use here";
  }
  iopid_sock_t id = make_id("tcp/127.0.0.1:2371");
  bool connected = false;
  int fd = id.create_client_socket(false, connected);
  EXPECT_TRUE(connected);
  // The retry also rewrites the identifier, so its remote address now names port 2193 instead of
  // the 2371 it was parsed with.
  EXPECT_EQ("tcp/127.0.0.1:2193", r_text(id));
  close(fd);
  close(srv);
  close(old_port);
}

// Names go through the resolver, here pointed at the DNS double.
class SockIdNames : public ::testing::Test {
 protected:
  void SetUp() override {
    kern_n::base_startup();
    net_n::net_startup();
    // The records are written before the server starts on them, and the server has to run before
    // its port can be given to the resolver.
    vx_test::write_file(dir_ / "records",
                        "host.test A 192.0.2.10\n"
                        "192.0.2.1 PTR name.test\n"
                        "2001:db8::1 PTR v6name.test\n");
    ASSERT_TRUE(server_.start(dir_ / "records"));
    dns::resolver::set_servers("127.0.0.1:" + std::to_string(server_.port));
    dns::resolver::set_timeout(0, 0);
    // With the cache stopped, answers kept from earlier lookups cannot hide what the double
    // returns.
    dns::cache::stop();
  }
  void TearDown() override { server_.stop(); }

  // Declared before server_, so the directory with the records is removed only after the server
  // object is gone.
  vx_test::temp_dir_t dir_{"vexil_sockid_dns_"};
  kern_test::dns_double_t server_;
};

TEST_F(SockIdNames, HostNamesInTextsAndPrintedHosts) {
  EXPECT_EQ("tcp/192.0.2.10:80", r_text(make_id("tcp/host.test:80")));
  // An unknown host: quiet parsing stores the all-ones address.
  EXPECT_EQ("tcp/255.255.255.255:80", r_text(make_id("tcp/nothing.test:80", nullptr, true)));
  // The same unknown name throws when parsing is loud; the wording of the message is not fixed
  // here.
  EXPECT_NE("<no error>", vx_test::error_of<host_not_found_exception_shell_t>([] {
              make_id("tcp/nothing.test:80");
            }));
  // An unknown name in the defaults is passed over.
  EXPECT_EQ("tcp/0.0.0.0:81", r_text(make_id("tcp/:81", "tcp/nothing.test:5")));

  struct row_t {
    std::string text, short_host, full_host;
  } rows[] = {
      {"tcp/192.0.2.1:2193", "name.test", "tcp/name.test:2193"},
      {"udp/192.0.2.1:53", "name.test", "udp/name.test:53"},
      {"tcp/192.0.2.99:7", "192.0.2.99", "tcp/192.0.2.99:7"},
      {"tcp/[2001:db8::1]:80", "[v6name.test]", "tcp/[v6name.test]:80"},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.text);
    iopid_sock_t id = make_id(r.text);
    std::string a, b, again;
    id.r_host(a, false);
    id.r_host(b, true);
    id.r_host(again, true);  // kept from the first time
    EXPECT_EQ(r.short_host, a);
    EXPECT_EQ(r.full_host, b);
    EXPECT_EQ(r.full_host, again);
  }
}

}  // namespace sockid_test
