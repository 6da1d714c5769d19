// Name and address resolution through c-ares against the DNS server double
// on 127.0.0.1 (testbed/dns_server.py), which reports every query it gets.
// Every test points the resolver at the double or at a loopback port of its
// own; no query leaves the machine.
#include "kern/dns_resolve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kern/dns_cache.h"
#include "kern/dns_settings.h"
#include "kern/exceptions.h"
#include "kern/net_startup.h"
#include "kern/startup.h"
#include "tests/kern/dns_double.h"
#include "tests/support/log_capture.h"

namespace dns_resolve_test {

using root_guard_t = vx_test::root_logger_guard_t;
using written_lines_logger_t = vx_test::capture_logger_t;

// One record per line: name, type, value. host.test has three addresses so that their order can be
// checked. v6.test and v4only.test each lack the other address type, which yields a "no data"
// answer instead of "not found".
const char* const records =
    "host.test A 192.0.2.10\n"
    "host.test A 192.0.2.11\n"
    "host.test A 192.0.2.12\n"
    "v6.test AAAA 2001:db8::1\n"
    "v4only.test A 192.0.2.20\n"
    "192.0.2.1 PTR name.test\n"
    "2001:db8::1 PTR v6name.test\n"
    "::ffff:192.0.2.1 PTR mapped.test\n";

using kern_test::dns_double_t;

// A UDP port on loopback: kept open and never read (silence), or closed
// again at once (refusal).
struct udp_port_t {
  // The port in the zeroed address is 0, so the kernel picks a free one at bind and getsockname
  // reads it back. The number stays in port after an early close, so a test can still aim the
  // resolver at it.
  explicit udp_port_t(bool keep_open) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    port = ntohs(a.sin_port);
    if (!keep_open) close_now();
  }
  ~udp_port_t() { close_now(); }
  // Runs again from the destructor after an early close. Setting fd to -1 keeps that second call
  // from closing a descriptor number that may since belong to something else.
  void close_now() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
  int port;
};

// The returned string copies the text before the local buffer goes away.
std::string text4(in_addr a) {
  char b[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, b, sizeof b);
}
std::string text6(const in6_addr& a) {
  char b[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &a, b, sizeof b);
}
in_addr addr4(const char* t) {
  in_addr a;
  ::inet_pton(AF_INET, t, &a);
  return a;
}
in6_addr addr6(const char* t) {
  in6_addr a;
  ::inet_pton(AF_INET6, t, &a);
  return a;
}

// Keeps the order of the list, which lets tests compare against the order of the server's answer.
std::vector<std::string> texts(const dns::sh_ip4_list_t& l) {
  std::vector<std::string> out;
  for (const in_addr& a : *l) out.push_back(text4(a));
  return out;
}


class dns_resolve_test_t : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The library startups come first, then the record table is
  // written, because the double is started with that file's path. mkdtemp replaces the X
  // characters in place, so dir has to be a writable array.
  static void SetUpTestSuite() {
    kern_n::base_startup();
    net_n::net_startup();
    char dir[] = "/tmp/vx_dns_double_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    table_dir = dir;
    vx_test::write_file(table_dir + "/records", records);
    server = new dns_double_t;
    if (!server->start(table_dir + "/records")) {
      // A failed start leaves the pointer null. SetUp then fails each test at its first assertion,
      // and TearDownTestSuite has nothing to stop.
      server->stop();
      delete server;
      server = nullptr;
      FAIL() << "the DNS server double did not start";
    }
  }
  static void TearDownTestSuite() {
    if (server) server->stop();
    delete server;
    server = nullptr;
    std::string out, err;
    vx_test::run_program({"/usr/bin/rm", "-rf", table_dir}, out, err);
  }
  // Resolver settings, debug flag and cache are process-wide, so each test sets them afresh. The
  // null root logger keeps the setters' lines out of the output. Taking the queries last throws
  // away what an earlier test left behind, so queries() reports this test's traffic alone.
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    root_guard_t quiet(nullptr);
    dns::resolver::set_servers("127.0.0.1:" + std::to_string(server->port));
    dns::resolver::set_timeout(0, 0);
    dns::debug::g_dns_debug = false;
    dns::cache::stop();
    server->take_queries();
  }
  // Puts back the default timeout and switches off debug and cache, so that a test which changed
  // them does not affect the next. The server list is left as it is, since SetUp sets it each
  // time.
  void TearDown() override {
    root_guard_t quiet(nullptr);
    dns::debug::g_dns_debug = false;
    dns::cache::stop();
    dns::resolver::set_timeout(0, 0);
  }
  // Taking the queries also empties the double's list, so each call returns what arrived since the
  // call before.
  std::vector<std::string> queries() { return server->take_queries(); }

  static dns_double_t* server;
  static std::string table_dir;
};

dns_double_t* dns_resolve_test_t::server = nullptr;
std::string dns_resolve_test_t::table_dir;

TEST_F(dns_resolve_test_t, ForwardLookupsKeepTheServersOrder) {
  EXPECT_EQ(texts(dns::resolve_name0("host.test")),
            (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "192.0.2.12"}));
  // One lookup sends a single A query and no AAAA query beside it.
  EXPECT_EQ(queries(), (std::vector<std::string>{"A host.test"}));
  EXPECT_EQ(text4(dns::resolve_name("host.test")), "192.0.2.10");
  EXPECT_EQ(text4(dns::dinet_aton("host.test")), "192.0.2.10");
  // Drops the A queries of the two calls above, so the loop below sees just its own.
  queries();

  // The brackets are removed before the name goes out, so both spellings send the same query.
  for (const char* name : {"[v6.test]", "v6.test"}) {
    dns::sh_ip6_list_t l = dns::resolve_name_ex0(name);
    ASSERT_EQ(l->size(), 1u) << name;
    EXPECT_EQ(text6((*l)[0].addr), "2001:db8::1");
    EXPECT_EQ((*l)[0].scope, 0);
    EXPECT_EQ(queries(), (std::vector<std::string>{"AAAA v6.test"})) << name;
  }
  // Starting at -1 shows that the call really stores 0 for an address without a scope.
  int scope = -1;
  EXPECT_EQ(text6(dns::resolve_name_ex("v6.test", &scope)), "2001:db8::1");
  EXPECT_EQ(scope, 0);
  EXPECT_EQ(text6(dns::dinet6_aton("[v6.test]")), "2001:db8::1");
}

TEST_F(dns_resolve_test_t, NumericTextsAndHostsFileNeedNoQuery) {
  struct case_t {
    const char* text;
    // "10.1" is the short inet_aton form: the last part fills the remaining three bytes, which
    // gives 10.0.0.1.
    const char* address;
  } cases[] = {{"10.0.0.1", "10.0.0.1"}, {"10.1", "10.0.0.1"}, {"localhost", "127.0.0.1"}};
  for (const case_t& c : cases) {
    // The call counter goes up by one for each lookup, even when the answer comes from the text
    // itself or the hosts file and no query is sent.
    const d_uint64_t count = dns::resolver::g_count.get();
    EXPECT_EQ(texts(dns::resolve_name0(c.text)), (std::vector<std::string>{c.address}));
    EXPECT_EQ(dns::resolver::g_count.get(), count + 1) << c.text;
  }
  // The number after the percent sign ends up in scope, apart from the address.
  dns::sh_ip6_list_t l = dns::resolve_name_ex0("[2001:db8::7%9]");
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(text6((*l)[0].addr), "2001:db8::7");
  EXPECT_EQ((*l)[0].scope, 9);
  int scope = 0;
  EXPECT_EQ(text6(dns::dinet6_aton_ex("[2001:db8::7%9]", &scope)), "2001:db8::7");
  EXPECT_EQ(scope, 9);
  // An opening bracket without its closing one is rejected before any query goes out, as the empty
  // list below confirms.
  EXPECT_THROW(dns::resolve_name_ex0("[::1"), network_exception_shell_t);
  EXPECT_TRUE(queries().empty());
}

TEST_F(dns_resolve_test_t, FailedLookupsRaiseWithTheServersAnswer) {
  const d_uint64_t count = dns::resolver::g_count.get();
  // The two spaces before "because" belong to the message and have to match exactly.
  EXPECT_EQ(vx_test::error_of<host_not_found_exception_shell_t>([] { dns::resolve_name0("nx.test"); }),
            "cannot resolve address of host \"nx.test\"  because of Domain name not found");
  EXPECT_EQ(dns::resolver::g_count.get(), count + 1);
  EXPECT_EQ(queries(), (std::vector<std::string>{"A nx.test"}));
  // A known name without an address of the asked type.
  EXPECT_EQ(
      vx_test::error_of<host_not_found_exception_shell_t>([] { dns::resolve_name_ex("v4only.test", nullptr); }),
      "cannot resolve address of host \"v4only.test\"  because of DNS server returned answer with "
      "no data");
  // v6.test has just an AAAA record, so an A lookup finds the name but no address.
  EXPECT_EQ(vx_test::error_of<network_exception_shell_t>([] { dns::resolve_name("v6.test"); }),
            "cannot resolve address of host \"v6.test\"  because of DNS server returned answer with "
            "no data");
}

TEST_F(dns_resolve_test_t, RefusedServerFailsAtOnce) {
  // The port was bound a moment ago and closed again, so nothing listens there and the datagram is
  // refused instead of ignored.
  udp_port_t closed(false);
  dns::resolver::set_servers("127.0.0.1:" + std::to_string(closed.port));
  EXPECT_EQ(vx_test::error_of<host_not_found_exception_shell_t>([] { dns::resolve_name0("host.test"); }),
            "cannot resolve address of host \"host.test\"  because of Could not contact DNS servers");
}

TEST_F(dns_resolve_test_t, SilentServerTimesOutWithDebugLines) {
  // This socket stays open and unread for the whole test, so queries arrive but get no answer and
  // no refusal.
  udp_port_t silent(true);
  written_lines_logger_t log{LL_INFO};
  log.set_level(LL_DEBUG3);
  {
    root_guard_t g(&log);
    dns::resolver::set_servers("127.0.0.1:" + std::to_string(silent.port));
    // One second and a single try keep the wait short and make the count of expected lines
    // predictable.
    dns::resolver::set_timeout(1, 1);
    dns::debug::g_dns_debug = true;
    EXPECT_EQ(
        vx_test::error_of<dns::utils::dns_timeout_exception_shell_t>([] { dns::resolve_name0("slow.test"); }),
        "cannot resolve address of host \"slow.test\"  because of Timeout while contacting DNS "
        "servers");
  }
  // One counter per kind of debug line. They are filled after the inner block has ended, when the
  // guard is gone and no further lines reach the log.
  int loops = 0, selects = 0, callbacks = 0, outcomes = 0, inits = 0, ends = 0, timing = 0;
  bool named_socket = false;
  // The descriptor line shows the server's address and port, then the local end. The local port is
  // picked by the system, so the pattern stops before it.
  const std::string server_text = "r=1:<127.0.0.1:" + std::to_string(silent.port) + "-127.0.0.1:";
  for (const std::string& l : log.lines()) {
    if (l.find("c-ares nfds=") != std::string::npos) ++loops;
    if (l.find(server_text) != std::string::npos) named_socket = true;
    if (l.find("c-ares select() rc=") != std::string::npos) ++selects;
    if (l.find("gethostbyname V4 c-ares CB status=12 (Timeout while contacting DNS servers)") !=
        std::string::npos)
      ++callbacks;
    if (l.find("c-ares gethostbyname rc=12 (Timeout while contacting DNS servers)") !=
        std::string::npos)
      ++outcomes;
    if (l.find("init c-ares timeout=1s, tries=1 -> rc=0") != std::string::npos) ++inits;
    if (l.find(": die c-ares") != std::string::npos) ++ends;
    if (l.find("[DNS] Resolve \"slow.test\" time is ") != std::string::npos) ++timing;
  }
  EXPECT_GE(selects, 1);
  // Each pass of the wait loop logs its descriptor count, but select runs just when there is
  // something to wait for. With one select there are thus two loop lines.
  EXPECT_EQ(loops, selects + 1);  // the last pass finds no descriptor
  EXPECT_TRUE(named_socket);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(outcomes, 1);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(timing, 1);
}

TEST_F(dns_resolve_test_t, ReverseLookups) {
  char buf[64];
  // The query carries the four numbers in reverse order under in-addr.arpa, as the next check
  // shows for 192.0.2.1.
  EXPECT_STREQ(dns::resolve_addr(addr4("192.0.2.1"), buf, sizeof buf), "name.test");
  EXPECT_EQ(queries(), (std::vector<std::string>{"PTR 1.2.0.192.in-addr.arpa"}));
  EXPECT_STREQ(dns::resolve_addr(addr6("2001:db8::1"), buf, sizeof buf, 0), "[v6name.test]");
  EXPECT_STREQ(dns::resolve_addr(addr6("::ffff:192.0.2.1"), buf, sizeof buf, 0), "mapped.test");
  queries();

  // The all-zero address is turned into "0" without asking the server.
  EXPECT_STREQ(dns::resolve_addr(addr4("0.0.0.0"), buf, sizeof buf), "0");
  EXPECT_TRUE(queries().empty());

  // Short buffers: cut and terminated; a size of 0 gets nothing.
  char small[6] = "xxxxx";
  // A size of 5 leaves room for four characters and the terminator, so "name.test" becomes "name".
  EXPECT_STREQ(dns::resolve_addr(addr4("192.0.2.1"), small, 5), "name");
  char none[2] = "x";
  dns::resolve_addr(addr4("192.0.2.1"), none, 0);
  EXPECT_EQ(none[0], 'x');

  sockaddr_in6 s6;
  std::memset(&s6, 0, sizeof s6);
  s6.sin6_family = AF_INET6;
  s6.sin6_addr = addr6("2001:db8::1");
  // This overload looks at the address family first, which sits at the same place in both
  // structures, and handles the data as IPv6 when it says so. That is why an IPv6 address can be
  // passed through the cast.
  EXPECT_STREQ(dns::resolve_addr(reinterpret_cast<const sockaddr_in&>(s6), buf, sizeof buf),
               "[v6name.test]");
  sockaddr_in s4;
  std::memset(&s4, 0, sizeof s4);
  s4.sin_family = AF_INET;
  s4.sin_addr = addr4("192.0.2.1");
  EXPECT_STREQ(dns::resolve_addr(s4, buf, sizeof buf), "name.test");
  // AF_UNIX has the value 1 on Linux, hence "#1" in the message.
  s4.sin_family = AF_UNIX;
  EXPECT_EQ(vx_test::error_of<network_exception_shell_t>([&] { dns::resolve_addr(s4, buf, sizeof buf); }),
            "cannot resolve address to host name because of unknown address family #1");

  // A failed reverse lookup names the numeric address, with brackets for IPv6 and without for
  // IPv4.
  EXPECT_EQ(vx_test::error_of<host_not_found_exception_shell_t>(
                [&] { dns::resolve_addr(addr4("192.0.2.99"), buf, sizeof buf); }),
            "cannot resolve name of host \"192.0.2.99\" because of Domain name not found");
  EXPECT_EQ(vx_test::error_of<host_not_found_exception_shell_t>(
                [&] { dns::resolve_addr(addr6("2001:db8::99"), buf, sizeof buf, 0); }),
            "cannot resolve name of host \"[2001:db8::99]\" because of Domain name not found");
}

TEST_F(dns_resolve_test_t, CacheAnswersRepeatsWithoutQueries) {
  dns::cache::start(10, 10);
  dns::sh_ip4_list_t first = dns::resolve_name0("host.test");
  dns::sh_ip4_list_t second = dns::resolve_name0("host.test");
  // Both calls return the same list object, so callers share what the cache holds and must not
  // change it.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(queries(), (std::vector<std::string>{"A host.test"}));

  written_lines_logger_t log{LL_INFO};
  log.set_level(LL_DEBUG3);
  // The log is not installed yet, so the line of this real query is not captured. Just the repeat
  // inside the block below could write to it.
  EXPECT_THROW(dns::resolve_name0("nx.test"), host_not_found_exception_shell_t);
  EXPECT_EQ(queries().size(), 1u);
  {
    root_guard_t g(&log);
    // The failure itself was cached: the repeat raises the same exception text without a query.
    EXPECT_EQ(vx_test::error_of<host_not_found_exception_shell_t>([] { dns::resolve_name0("nx.test"); }),
              "cannot resolve address of host \"nx.test\"  because of Domain name not found");
  }
  EXPECT_TRUE(queries().empty());
  EXPECT_TRUE(log.lines().empty());  // no timing line for a cache hit

  char buf[64];
  dns::resolve_addr(addr4("192.0.2.1"), buf, sizeof buf);
  EXPECT_STREQ(dns::resolve_addr(addr4("192.0.2.1"), buf, sizeof buf), "name.test");
  EXPECT_EQ(queries().size(), 1u);

  d_uint64_t hits, misses, items;
  dns::cache::stat(hits, misses, items);
  // Three names were looked up twice each: host.test, nx.test and the address 192.0.2.1. The first
  // lookup of each is a miss that stores an entry, failure included, and the second is a hit, so
  // all three counts are 3.
  EXPECT_EQ(hits, 3u);
  EXPECT_EQ(misses, 3u);
  EXPECT_EQ(items, 3u);
}

TEST_F(dns_resolve_test_t, LookupWithManyOpenDescriptors) {
  // select with a plain fd_set handles descriptors below 1024 only. The test occupies the low
  // numbers so that the resolver's socket lands above that, and the limit of 1200 leaves room
  // beyond the 1100 held ones.
  rlimit lim;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
  const rlimit saved = lim;
  if (lim.rlim_cur < 1200) {
    lim.rlim_cur = lim.rlim_max < 1200 ? lim.rlim_max : 1200;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit below 1200";
  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    // Each call duplicates standard input onto the lowest free number, so the numbers fill up
    // without gaps.
    int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    held.push_back(fd);
  }
  ASSERT_FALSE(held.empty());
  EXPECT_GE(held.back(), 1024);
  EXPECT_EQ(texts(dns::resolve_name0("host.test")),
            (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "192.0.2.12"}));
  // The descriptors and the limit belong to the process, so both are given back for the tests that
  // follow.
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(dns_resolve_test_t, ConcurrentLookupsGetTheirOwnAnswers) {
  std::vector<std::thread> threads;
  // Each thread writes to its own element alone, so no lock is needed; the elements are read after
  // the join.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 5; ++i) {
        try {
          // The sum spreads the three kinds of lookup over the threads: thread 0 runs kinds 0, 1,
          // 2, 0, 1 while thread 1 starts with kind 1. Different kinds therefore overlap, and an
          // answer delivered to the wrong caller would show.
          if ((t + i) % 3 == 0) {
            if (texts(dns::resolve_name0("host.test")).size() != 3) ++wrong[t];
          } else if ((t + i) % 3 == 1) {
            if (text6((*dns::resolve_name_ex0("v6.test"))[0].addr) != "2001:db8::1") ++wrong[t];
          } else {
            char buf[64];
            if (std::string(dns::resolve_addr(addr4("192.0.2.1"), buf, sizeof buf)) != "name.test")
              ++wrong[t];
          }
        } catch (...) {
          // An exception leaving the thread function would end the whole process, so it is counted
          // as a wrong answer instead.
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  // Eight threads with five lookups each make 40 queries. SetUp stopped the cache, so no repeat is
  // answered locally.
  EXPECT_EQ(queries().size(), 40u);
}

}  // namespace dns_resolve_test
