// Address texts: numeric IPv4/IPv6 parsing with brackets and scopes, the
// bracketed printing into short and long buffers, and the texts of socket
// addresses of open sockets.
#include "kern/addr_text.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "kern/exceptions.h"
#include "kern/sockid.h"

namespace addr_text_test {

// Parses with the system's inet_pton instead of the code under test, so the expected bytes do not
// depend on dinet6_aton. The text must have no brackets or scope.
in6_addr v6(const char* text) {
  in6_addr a;
  EXPECT_EQ(1, ::inet_pton(AF_INET6, text, &a)) << text;
  return a;
}

std::string v6_text(const in6_addr& a) {
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its NUL, so the call cannot run out of
  // space.
  char buf[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

TEST(AddrText, Ip4Texts) {
  struct case_t {
    const char* text;
    const char* address;  // null: not numeric
  } cases[] = {{"192.0.2.1", "192.0.2.1"}, {"10.1", "10.0.0.1"},
               {"255.255.255.255", "255.255.255.255"}, {"0x7f.1", "127.0.0.1"},
               {"host.example", nullptr}, {"", nullptr}};
  for (const case_t& c : cases) {
    in_addr a;
    a.s_addr = 0;
    ASSERT_EQ(dns::dinet_aton(c.text, a), c.address != nullptr) << c.text;
    EXPECT_EQ(dns_inet_aton(c.text, &a), c.address ? 0 : -1) << c.text;
    if (!c.address) continue;
    char buf[dns::ip4_text_size];
    EXPECT_STREQ(dns::dinet_ntoa(a, buf), c.address);
    // The string overload must append, so the text already there has to survive.
    std::string appended = "at ";
    dns::dinet_ntoa(a, appended);
    EXPECT_EQ(appended, std::string("at ") + c.address);
  }
}

TEST(AddrText, Ip6TextsWithBracketsAndScopes) {
  // The index of lo differs between systems in principle, so the expected scope is looked up
  // rather than written as a number.
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct case_t {
    const char* text;
    bool numeric;
    const char* address;
    int scope;
  } cases[] = {
      {"::1", true, "::1", 0},
      {"[::1]", true, "::1", 0},
      {"[2001:db8::1%7]", true, "2001:db8::1", 7},
      {"fe80::1%lo", true, "fe80::1", static_cast<int>(lo)},
      {"[fe80::1%lo]", true, "fe80::1", static_cast<int>(lo)},
      {"[fe80::1%3]", true, "fe80::1", 3},
      {"host.example", false, nullptr, 0},
      {"[host.example]", false, nullptr, 0},
      {"[]", false, nullptr, 0},
      {"192.0.2.1", false, nullptr, 0},
  };
  for (const case_t& c : cases) {
    in6_addr a;
    // -5 is no expected scope, so a text without a suffix passes only if the parser itself stores
    // 0.
    int scope = -5;
    ASSERT_EQ(dns::dinet6_aton(c.text, a, &scope), c.numeric) << c.text;
    EXPECT_EQ(dns_inet6_aton(c.text, &a, &scope), c.numeric ? 0 : -1) << c.text;
    if (!c.numeric) continue;
    EXPECT_EQ(v6_text(a), c.address) << c.text;
    EXPECT_EQ(scope, c.scope) << c.text;
  }
}

TEST(AddrText, MalformedIp6TextsRaise) {
  in6_addr a;
  int scope = 0;
  // A bracket left open or followed by more text raises, unlike "[]" and "[host.example]" above,
  // which are merely reported as not numeric.
  for (const char* text : {"[", "[::1", "[::1]x"}) {
    try {
      dns::dinet6_aton(text, a, &scope);
      ADD_FAILURE() << text;
    } catch (const network_exception_shell_t& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid IPv6 address format \"") + text + "\"");
    }
  }

  // A global address takes only a number as scope.
  try {
    dns::dinet6_aton("[2001:db8::1%lo]", a, &scope);
    ADD_FAILURE() << "no error";
  } catch (const dns::utils::invalid_scopedid_exception_shell_t& e) {
    // Position 0 means the message starts with this text. The system's reason after the last
    // "because of" is left unchecked.
    EXPECT_EQ(std::string(e.what()).find("invalid interface/scoped ID in IPv6 address "
                                         "\"[2001:db8::1%lo]\" because of no such interface and "
                                         "\"lo\" is not a number because of "),
              0u)
        << e.what();
  }
  // An empty scope raises too, even on a link-local address.
  EXPECT_THROW(dns::dinet6_aton("fe80::1%", a, &scope), dns::utils::invalid_scopedid_exception_shell_t);
  // Without a scope pointer the suffix is not looked at.
  EXPECT_TRUE(dns::dinet6_aton("[2001:db8::1%lo]", a, nullptr));
}

TEST(AddrText, Ip6PrintingFitsOrFails) {
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  struct case_t {
    const char* address;
    // A link-local scope prints as an interface name if the index has one, otherwise as its
    // number: 999999 stays %999999. A global address keeps the number, as in %7, and -1 prints as
    // unsigned 4294967295.
    int scope;
    const char* text;
  } cases[] = {
      {"2001:db8::1", 0, "[2001:db8::1]"},
      {"fe80::1", lo, "[fe80::1%lo]"},
      {"2001:db8::1", 7, "[2001:db8::1%7]"},
      {"fe80::1", 999999, "[fe80::1%999999]"},
      {"::ffff:192.0.2.1", 0, "[::ffff:192.0.2.1]"},
      // Longer than 47 bytes with its NUL.
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", -1,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]"},
  };
  for (const case_t& c : cases) {
    const in6_addr a = v6(c.address);
    // The length leaves out the NUL: "[2001:db8::1]" has 13 characters, so a size of 14 succeeds
    // and 13 must fail.
    const std::size_t len = std::strlen(c.text);
    std::string appended;
    dns::dinet6_ntoa(a, c.scope, appended);
    EXPECT_EQ(appended, c.text);

    // Exactly enough room, then one byte short: nothing is written then.
    std::string exact(len + 1, 'x');
    EXPECT_EQ(dns::dinet6_ntoa(a, &exact[0], static_cast<unsigned>(len + 1), c.scope), &exact[0]);
    EXPECT_STREQ(exact.c_str(), c.text);
    std::string shorter(len, 'x');
    // Cleared so that ENOSPC can only come from the call below.
    errno = 0;
    EXPECT_EQ(dns::dinet6_ntoa(a, &shorter[0], static_cast<unsigned>(len), c.scope), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(shorter, std::string(len, 'x'));
  }
}

// ---- socket address texts ----

TEST(SockNames, FailuresLeaveTheTextAlone) {
  int p[2];
  // A pipe is a valid descriptor but not a socket, so asking for its name fails; after the close
  // the same number fails as a bad descriptor.
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
  std::string out = "keep";
  EXPECT_EQ(iopid_sock_t::get_my_name(p[0], out), -1);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(iopid_sock_t::get_my_name(p[0], out), -1);

  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket was never connected, so it has no peer to name.
  EXPECT_EQ(iopid_sock_t::get_peer_name(s, out), -1);
  ::close(s);
  EXPECT_EQ(out, "keep");
}

TEST(SockNames, InternetAddresses) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // The bind used port 0, which lets the kernel pick a free port; reading the address back gives
  // the number to expect.
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len));
  std::string out = "me=";
  EXPECT_EQ(iopid_sock_t::get_my_name(s, out), AF_INET);
  EXPECT_EQ(out, "me=127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ::close(s);

  // IPv6 without a scope id prints no suffix.
  sockaddr_in6 b;
  std::memset(&b, 0, sizeof b);
  b.sin6_family = AF_INET6;
  b.sin6_addr = v6("2001:db8::5");
  b.sin6_port = htons(53);
  out.clear();
  // decode_name works on the raw address bytes, so this part needs no IPv6 socket or configured
  // address.
  EXPECT_EQ(iopid_sock_t::decode_name(reinterpret_cast<char*>(&b), sizeof b, out), AF_INET6);
  EXPECT_EQ(out, "[2001:db8::5]:53");
  b.sin6_scope_id = 4;
  out.clear();
  iopid_sock_t::decode_name(reinterpret_cast<char*>(&b), sizeof b, out);
  EXPECT_EQ(out, "[2001:db8::5%4]:53");
}

TEST(SockNames, UnixAndOtherAddresses) {
  // Sockets from socketpair are never bound, so their address has no path and prints as the
  // unnamed marker.
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  std::string out;
  EXPECT_EQ(iopid_sock_t::get_my_name(pair[0], out), AF_UNIX);
  EXPECT_EQ(out, ":unn:");
  ::close(pair[0]);
  ::close(pair[1]);

  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // A leading NUL puts the name in Linux's abstract namespace, with no file to remove. The 15
  // bytes are that NUL and 14 characters.
  std::memcpy(a.sun_path, "\0vx-sockid-test", 15);
  // The address length ends an abstract name, so it must stop after the 15 bytes; sizeof a would
  // make the trailing zeros part of the name.
  ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&a),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 15)));
  out.clear();
  EXPECT_EQ(iopid_sock_t::get_my_name(s, out), AF_UNIX);
  EXPECT_EQ(out, ":lnx:");
  ::close(s);

  // A path filling sun_path without a NUL stops at the end of the field.
  std::memset(a.sun_path, 'p', sizeof a.sun_path);
  out.clear();
  iopid_sock_t::decode_name(reinterpret_cast<char*>(&a), sizeof a, out);
  EXPECT_EQ(out, std::string(sizeof a.sun_path, 'p'));
  // Nine bytes: the six of "/tmp/x", a NUL and "zz". The rest of the field still holds 'p' from
  // above, so reading past the NUL would show.
  std::memcpy(a.sun_path, "/tmp/x\0zz", 9);
  out.clear();
  iopid_sock_t::decode_name(reinterpret_cast<char*>(&a), sizeof a, out);
  EXPECT_EQ(out, "/tmp/x");

  sockaddr other;
  std::memset(&other, 0, sizeof other);
  // A family without a text form of its own still returns its number and prints it after
  // "family/#".
  other.sa_family = AF_APPLETALK;
  out.clear();
  EXPECT_EQ(iopid_sock_t::decode_name(reinterpret_cast<char*>(&other), sizeof other, out),
            AF_APPLETALK);
  EXPECT_EQ(out, "family/#" + std::to_string(AF_APPLETALK));
}

}  // namespace addr_text_test
