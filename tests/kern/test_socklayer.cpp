// Socket layer: descriptor sets, layers and their reports, engine entries,
// stream ports (send batches, receive, end of stream, idle time-out, the
// destruction hand-shake), stream servers, datagram servers and the facade.
// Peers are plain sockets of the test; the layers run their own threads.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/exceptions.h"
#include "kern/socklayer.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace socklayer_test {

// The tests reach into engines, entries and counters through these names, so they depend on the
// layer's internal members as well as on its port interface.
typedef iolayer_sock_t::impl_t sl_impl_t;
typedef sl_impl_t::engine_t sl_engine_t;
typedef sl_engine_t::entry_t sl_entry_t;

// Limit for one condition wait. A wait ends as soon as its condition holds, so the full time
// passes just in a failing run. Blocking recv and accept calls on test sockets are not covered by
// it.
constexpr auto sl_wait_limit = std::chrono::seconds(30);

// Received traffic of one port, with waits on what arrives.
class sl_app_t : public base_n::if_ioapp_t {
 public:
  // Collects the requests under m, but sends the echo and runs the hook after releasing it. The
  // written callbacks lock m as well, so a send that reported back on this thread while m was held
  // would deadlock.
  void receive(base_n::msg_queue_t& q) override {
    base_n::msg_queue_t echo;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(m);
      ++calls;
      // Counts the requests of this call, markers included, so that a marker can later be
      // recognised as having come alone.
      std::size_t in_queue = 0;
      bool had_eos = false;
      // The last message of a queue points to itself through Next, so the walk turns that into a
      // null. Testing for null alone would loop forever on the tail.
      for (base_n::msg_t* x = q.head; x; x = x->Next == x ? nullptr : x->Next) {
        auto* r = dynamic_cast<base_n::req_t*>(x);
        if (!r) continue;
        ++in_queue;
        tags.push_back(r->tag);
        // A request with null data and size 0 is the end-of-stream marker. Its tag has already
        // been recorded, but it adds no bytes and is not echoed.
        if (!r->data && r->size == 0) {
          had_eos = true;
          continue;
        }
        data.append(r->data, r->size);
        if (echo_on) echo.push(new base_n::req_t(r->text(), base_n::req_t::c_copy, 0));
      }
      // A call raises eos at most once. Data followed by a marker in one queue gives in_queue 2,
      // so eos rises and eos_alone does not; a lone marker raises both.
      if (had_eos) {
        ++eos;
        if (in_queue == 1) ++eos_alone;
      }
      // Copied under the lock and called outside it, because a hook may block for long, and the
      // test thread needs m to wait meanwhile.
      hook = on_receive;
    }
    cv.notify_all();
    if (echo_on && !echo.empty()) port->send(std::move(echo));
    // Runs last because a hook may destroy the port; nothing here touches the port afterwards.
    if (hook) hook();
  }
  // Keeps one element per call, in order, so tests can compare exactly how a message was cut into
  // pieces.
  void on_plain_written(std::size_t n) override {
    std::lock_guard<std::mutex> l(m);
    plain_written.push_back(n);
  }
  void on_raw_written(std::size_t n) override {
    std::lock_guard<std::mutex> l(m);
    raw_written += n;
  }

  // The condition runs with m held, so it may read the fields directly but must not call anything
  // that locks m again. The result is false when the condition still fails at the limit.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, sl_wait_limit, done);
  }
  bool wait_bytes(std::size_t n) {
    return wait([&] { return data.size() >= n; });
  }
  // Leaves data empty, so the next wait_bytes counts from zero. Without that, bytes of an earlier
  // round would satisfy the wait of the next one.
  std::string take() {
    std::lock_guard<std::mutex> l(m);
    std::string s;
    s.swap(data);
    return s;
  }

  std::mutex m;
  std::condition_variable cv;
  std::string data;
  // Holds one tag for each request, markers included, so a run that delivers nothing but a marker
  // leaves exactly one element.
  std::vector<int> tags;
  std::vector<std::size_t> plain_written;
  std::size_t raw_written = 0;
  int calls = 0, eos = 0, eos_alone = 0;
  // Set echo_on and port before binding: receive reads them again after it has released m.
  bool echo_on = false;
  base_n::if_ioport_t* port = nullptr;
  std::function<void()> on_receive;
};

// Takes accepted connections and binds each to an echoing application.
class sl_hub_t : public base_n::if_iohub_t {
 public:
  // The ports must go while the applications they are bound to still exist, so they are destroyed
  // here, before the members are.
  ~sl_hub_t() override { drop(); }
  // The application is complete before bind, since traffic may reach it from then on. It lives on
  // the heap, so its address stays the same when the vector grows.
  void accept(base_n::if_ioport_t* p) override {
    std::unique_ptr<sl_app_t> a(new sl_app_t);
    a->echo_on = echo;
    a->port = p;
    {
      std::lock_guard<std::mutex> l(m);
      ports.push_back(p);
      apps.push_back(std::move(a));
      // Binding under m means that a thread woken in wait_ports finds ports that are already
      // bound.
      p->bind(apps.back().get(), 0);
    }
    cv.notify_all();
  }
  bool wait_ports(std::size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, sl_wait_limit, [&] { return ports.size() >= n; });
  }
  // The list is emptied, so a second call, such as the one from the destructor after an explicit
  // drop, does nothing. The applications stay until the hub itself goes.
  void drop() {
    std::lock_guard<std::mutex> l(m);
    for (base_n::if_ioport_t* p : ports) p->destroy();
    ports.clear();
  }

  bool echo = true;
  std::mutex m;
  std::condition_variable cv;
  std::vector<base_n::if_ioport_t*> ports;
  std::vector<std::unique_ptr<sl_app_t>> apps;
};

// A port is given up through destroy() and not through delete, so a smart pointer to it needs this
// deleter.
struct sl_port_deleter_t {
  void operator()(base_n::if_ioport_t* p) const {
    if (p) p->destroy();
  }
};
typedef std::unique_ptr<base_n::if_ioport_t, sl_port_deleter_t> sl_port_ptr_t;

iopid_sock_t sl_id(const std::string& text) {
  return iopid_sock_t(text.data(), text.size(), nullptr, false);
}

// Servers here bind to port 0 and let the kernel choose, so the real number has to be read back.
// The result is in host byte order, and the socket must be an IPv4 one.
unsigned short sl_port_of(int fd) {
  sockaddr_in a;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A plain listening socket of the test.
struct sl_listener_t {
  // An empty path gives a TCP listener on the loopback address, any other path a unix one. In both
  // cases text ends up as an identifier that sl_id accepts.
  explicit sl_listener_t(const std::string& unix_path = std::string()) {
    if (unix_path.empty()) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The port is still 0 from the initialiser, so the kernel picks a free one and parallel runs
      // do not collide.
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      text = "tcp/127.0.0.1:";
    } else {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      // Copies at most one byte less than the array holds, so the zeroed last byte ends the
      // string; a longer path would be cut.
      std::strncpy(a.sun_path, unix_path.c_str(), sizeof a.sun_path - 1);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      text = "unx/" + unix_path;
    }
    listen(fd, 16);
    if (unix_path.empty()) text += std::to_string(sl_port_of(fd));
  }
  // Closes just the listening socket. Descriptors from accept_one belong to the caller.
  ~sl_listener_t() { close(fd); }
  int accept_one() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  int fd;
  std::string text;
};

// Asks for no more than is still missing, so later bytes stay in the socket for the next read. The
// result is shorter than n if the peer closes or an error occurs first.
std::string sl_read_exact(int fd, std::size_t n) {
  std::string s;
  char buf[65536];
  while (s.size() < n) {
    ssize_t k = recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
    if (k <= 0) break;
    s.append(buf, static_cast<std::size_t>(k));
  }
  return s;
}

// Returns when the other side has closed or on an error, so it doubles as a wait for the layer to
// close its socket.
std::string sl_read_to_end(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    s.append(buf, static_cast<std::size_t>(k));
  }
  return s;
}

// The same length and seed give the same text, so failures can be repeated. With seed 1 the first
// x is 1103527590; shifted right by 16 it is 16838, which modulo 11 is 8, hence 'i'. The shift
// skips the low bits, which repeat with short periods in such a generator.
std::string sl_sample(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Letters with some repetition: compressible, but not trivially.
    s[i] = static_cast<char>('a' + ((x >> 16) % 11));
  }
  return s;
}

// Puts the whole text into one request, so each call adds exactly one request and any further
// splitting is the layer's work.
base_n::msg_queue_t sl_queue(const std::string& s) {
  base_n::msg_queue_t q;
  q.push(new base_n::req_t(lstr_t(s), base_n::req_t::c_copy, 0));
  return q;
}

class SockLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    sl_impl_t::socket_t::so_init();
    // Peers that go away must never raise SIGPIPE in the layer.
    signal(SIGPIPE, SIG_DFL);
  }
};

TEST_F(SockLayer, DescriptorSetsGrowByPagesAndHoldHighDescriptors) {
  // Descriptor 32767 has its bit in byte 4095, so 4096 bytes would just hold it. A size that fills
  // its pages exactly still gets another page, hence 8192.
  EXPECT_EQ(8192u, net_n::fd_set_t::bytes_for(32767, 4096));
  EXPECT_EQ(4096u, net_n::fd_set_t::bytes_for(0, 4096));
  EXPECT_EQ(8192u, net_n::fd_set_t::bytes_for(32760, 4096));  // exact page: one more
  net_n::fd_set_t s;
  EXPECT_EQ(net_n::fd_set_t::page_size, s.len);
  // Descriptors 0 to 40000 need 40001 bits, which is what the length is checked against.
  s.reset(40000);
  EXPECT_GE(s.len * 8, 40001u);
  // 63 and 64 lie on either side of a 64-bit word border, 1500 is above the 1024 descriptors of a
  // standard fd_set, and the bit of 40000 lies in byte 5000, beyond a 4096-byte page.
  for (int fd : {0, 63, 64, 1500, 40000}) {
    EXPECT_FALSE(s.is_set(fd));
    s.set(fd);
    EXPECT_TRUE(s.is_set(fd)) << fd;
  }
  EXPECT_FALSE(s.is_set(1501));
  s.clear(1500);
  EXPECT_FALSE(s.is_set(1500));
  EXPECT_TRUE(s.is_set(40000));
  // A reset for a small descriptor also has to forget the old bits: asking about 40000 must give
  // false whatever length the set keeps.
  s.reset(10);
  EXPECT_FALSE(s.is_set(40000));
}

TEST_F(SockLayer, HelpersLeaveErrnoAndNameTheHost) {
  // An arbitrary value that socket_error must leave in place, even while it answers EINVAL for a
  // null port.
  errno = 1234;
  EXPECT_EQ(EINVAL, net_n::socket_error(static_cast<base_n::if_ioport_t*>(nullptr)));
  EXPECT_EQ(1234, errno);
  EXPECT_FALSE(net_n::my_host_name().empty());
  net_n::set_errno(EINPROGRESS);
  EXPECT_TRUE(net_n::in_progress());
}

TEST_F(SockLayer, FacadeNamesLayersAndReports) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  {
    iolayer_sock_t one(1);
    EXPECT_TRUE(log.has(LL_TRACE, "[Socket] Using of single CPUs I/O implementation"));
    EXPECT_EQ(1u, one.clients.size());
  }
  // Two client layers and the one server layer make the three engines of the message.
  iolayer_sock_t f(2);
  EXPECT_TRUE(log.has(LL_TRACE, "[Socket] Using of SMP I/O implementation (3 engines)"));
  ASSERT_EQ(2u, f.clients.size());
  const std::string first = f.clients[0]->get_name(), second = f.clients[1]->get_name();
  ASSERT_EQ(0u, first.find("cln:"));
  // The test takes the first number from the name instead of assuming it, and requires the next
  // layer to follow: after "cln:5" comes "cln:6".
  EXPECT_EQ("cln:" + std::to_string(std::stoul(first.substr(4)) + 1), second);
  EXPECT_EQ(0u, f.server->get_name().find("srv:"));

  log.clear();
  f.log_stat("P", 0);
  EXPECT_TRUE(log.has(LL_NOTICE, "P Now there are 3 layers running"));
  EXPECT_TRUE(log.has(LL_NOTICE, "P Now there are 0 opened network sockets"));
  EXPECT_TRUE(log.any_contains("P [" + second + "] Total 0 sockets by their states:"));

  // The report's own texts, for one socket and a period of 0.
  log.clear();
  // The counters are 1 to 11, all different, so two swapped values would show in the texts. The
  // period of 0 must give 0% although there is 1 second of work, since there is nothing to divide
  // by.
  sl_impl_t::log_stat("", "Q", 0, 1, timegap_t(2, timegap_t::second),
                      timegap_t(1, timegap_t::second), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, nullptr);
  EXPECT_TRUE(log.has(LL_NOTICE, "Q Now there is 1 opened network socket"));
  EXPECT_TRUE(log.has(LL_NOTICE, "Q Sleep time 00:00:02.000 and work time 00:00:01.000 (0%)"));
  EXPECT_TRUE(log.has(LL_NOTICE, "Q Total 1 server, 2 client, 3 dg-server sockets created"));
  EXPECT_TRUE(log.has(LL_NOTICE, "Q Total 4 reads, 5 end-of-stream"));
  EXPECT_TRUE(log.has(LL_NOTICE, "Q Total 6 writes, 7 delayed"));
  EXPECT_TRUE(log.has(LL_NOTICE, "Q Total 8 accepted, 9 closed sockets"));
  EXPECT_TRUE(log.has(LL_NOTICE, "Q Total 10 read and 11 write errors"));
  log.clear();
  // One second of work in a period of four gives 25%. The two sockets also bring out the plural
  // form of the first line.
  sl_impl_t::log_stat("", "Q", timegap_t(4, timegap_t::second).ticks(), 2, timegap_t(),
                      timegap_t(1, timegap_t::second), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
  EXPECT_TRUE(log.has(LL_NOTICE, "Q Now there are 2 opened network sockets"));
  EXPECT_TRUE(log.has(LL_NOTICE, "Q Sleep time 00:00:00.000 and work time 00:00:01.000 (25%)"));
}

TEST_F(SockLayer, EntriesAreMappedWithAClampedChunkAndCounted) {
  iolayer_sock_t f(1);
  sl_engine_t* e = f.clients[0]->engine;
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  // A requested chunk is kept within 64 to 4096: 10 is raised to 64, 64 and 65 stay, and 5000 is
  // lowered to 4096.
  struct row_t {
    int chunk, expected;
  } rows[] = {{10, 64}, {64, 64}, {65, 65}, {5000, 4096}};
  for (const row_t& r : rows) {
    sl_entry_t entry(-1, r.chunk, 0, "x", sl_impl_t::sock_client_t::io, e);
    entry.fd = sv[0];
    // Besides settling the chunk, port_map enters the entry in the engine's set. The entry is a
    // local of the loop, so it must be taken out again, under the engine's mutex, before it goes
    // out of scope.
    e->port_map(&entry);
    EXPECT_EQ(r.expected, entry.chunk);
    {
      xlocker_t<fast_mutex_t> g(e->mutex);
      e->entries.erase(&entry);
    }
    // The descriptor stays with the test, which uses it for the next entry and closes it at the
    // end, so the entry must not hold it when it is destroyed.
    entry.fd = -1;
  }
  // With a chunk of -1 the size comes from the socket's send buffer, kept within 65 to 4096. A
  // buffer of 212992 bytes, for example, gives 4096.
  sl_entry_t sized(-1, -1, 0, "x", sl_impl_t::sock_client_t::io, e);
  sized.fd = sv[0];
  e->port_map(&sized);
  int sndbuf = 0;
  socklen_t n = sizeof sndbuf;
  getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &n);
  EXPECT_EQ(std::min(std::max(sndbuf, 65), 4096), sized.chunk);
  // The entries of the loop were erased again, so just this one is counted.
  EXPECT_EQ(1u, f.clients[0]->used_socks());
  {
    // The census counts an entry without State bits as free.
    vx_test::capture_logger_t log;
    vx_test::root_logger_guard_t guard(&log);
    f.clients[0]->log_stat("C", 0);
    EXPECT_TRUE(log.any_contains("   st_srv: 0, st_free: 1, st_read: 0, st_write: 0, st_eos: 0"));
    EXPECT_TRUE(log.any_contains("   st_r_err: 0, st_w_err: 0, st_del: 0, st_nofd: 1"));
  }
  {
    xlocker_t<fast_mutex_t> g(e->mutex);
    e->entries.erase(&sized);
  }
  sized.fd = -1;

  // An entry may be mapped just while its State is 0. Here one bit is already set, and the message
  // shows the State as eight hexadecimal digits.
  sl_entry_t reading(-1, 100, sl_engine_t::st_read, "x", sl_impl_t::sock_client_t::io, e);
  EXPECT_EQ("assertion failed: entry->State=00000001",
            vx_test::error_of<BUG_exception_shell_t>([&] { e->port_map(&reading); }));
  EXPECT_EQ("assertion failed: !entry",
            vx_test::error_of<BUG_exception_shell_t>([&] { e->port_map(nullptr); }));
  close(sv[0]);
  close(sv[1]);

  // After a reset the layer refuses new clients until init is called, and a second init without a
  // reset in between is refused too.
  f.clients[0]->reset();
  EXPECT_EQ(0u, f.clients[0]->used_socks());
  EXPECT_EQ("socket layer has not been initialized",
            vx_test::error_of<BUG_exception_shell_t>([&] {
              f.clients[0]->new_client(sl_id("tcp/127.0.0.1:1"), true);
            }));
  f.clients[0]->init();
  EXPECT_EQ("already initialized",
            vx_test::error_of<BUG_exception_shell_t>([&] { f.clients[0]->init(); }));
}

// The echo application: a stream server (TCP and unix) whose accepted
// connections echo, clients on the least loaded layers, 20000-byte messages
// before and after switching GOST and compression on at both ends.
TEST_F(SockLayer, EchoRoundTripsBeforeAndAfterTheHandOver) {
  vx_test::temp_dir_t dir("vexil_socklayer_");
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  iolayer_sock_t f(2);
  EXPECT_TRUE(log.has(LL_TRACE, "[Socket] Using of SMP I/O implementation (3 engines)"));
  // Ports go before the layers, and applications after their ports.
  sl_hub_t hub;
  // Locals are destroyed in reverse order. If an assertion leaves the test early, clients and
  // servers go first, then the applications, the hub and at last the layers.
  sl_app_t apps[3];
  f.start();
  sl_port_ptr_t tcp_srv(f.new_server(hub, sl_id("tcp/127.0.0.1:0")));
  sl_port_ptr_t unx_srv(f.new_server(hub, sl_id("unx/" + dir / "echo.sock")));
  // The server was asked for port 0, so clients need the number that the kernel chose.
  const std::string tcp_text = "tcp/127.0.0.1:" + std::to_string(sl_port_of(tcp_srv->get_socket()));
  EXPECT_EQ("cannot create stream server for datagram protocol",
            vx_test::error_of<network_exception_shell_t>([&] {
              f.new_server(hub, sl_id("udp/127.0.0.1:0"));
            }));

  sl_port_ptr_t clients[3];
  const std::string targets[3] = {tcp_text, "unx/" + dir / "echo.sock", tcp_text};
  for (int i = 0; i < 3; ++i) {
    // Every new client goes to a layer with no more sockets than any other.
    std::size_t least = SIZE_MAX;
    for (sl_impl_t* l : f.clients) least = std::min(least, l->used_socks());
    // The least count is worked out before the new client exists, since creating it changes the
    // counts.
    sl_impl_t* chosen = f.find_least_loaded(nullptr);
    EXPECT_EQ(least, chosen->used_socks());
    clients[i].reset(f.new_client(sl_id(targets[i]), i != 1));
    apps[i].port = clients[i].get();
    clients[i]->bind(&apps[i], 7);
    // The refused second bind must not replace the first tag; the check for tag 7 at the end of
    // the test relies on that.
    EXPECT_EQ("already bound port", vx_test::error_of<BUG_exception_shell_t>([&] {
                clients[i]->bind(&apps[i], 8);
              }));
    EXPECT_TRUE(clients[i]->is_alive());
  }
  // A connect can finish before the server thread has accepted, so the counters are read only
  // after all three ports have reached the hub.
  ASSERT_TRUE(hub.wait_ports(3));
  EXPECT_EQ(3u, f.server->accepted.load());
  EXPECT_EQ(2u, f.server->srv_created.load());
  std::size_t cln = 0;
  for (sl_impl_t* l : f.clients) cln += l->cln_created;
  EXPECT_EQ(3u, cln);  // accepted connections are not counted as created clients
  // Two servers, three clients and three accepted connections make eight sockets.
  EXPECT_EQ(8u, f.used_socks());

  const std::string msg = sl_sample(20000, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clients[i]->send(sl_queue(msg)));
    ASSERT_TRUE(apps[i].wait_bytes(msg.size())) << i;
    EXPECT_EQ(msg, apps[i].take());
    std::lock_guard<std::mutex> l(apps[i].m);
    // The message is written in pieces of at most 8192 bytes: 8192 + 8192 + 3616 = 20000.
    EXPECT_EQ((std::vector<std::size_t>{8192, 8192, 3616}), apps[i].plain_written);
    // Cleared so that the sum taken after the hand-over covers the transformed rounds alone.
    apps[i].plain_written.clear();
  }

  // Hand-over: the accepted side answers the exchanged words, both switch
  // compression on and activate; traffic after that is transformed.
  for (int i = 0; i < 3; ++i) {
    base_n::if_ioport_t* srv_side;
    {
      std::lock_guard<std::mutex> l(hub.m);
      // The server side of client i: the one whose peer is client i's local address.
      srv_side = nullptr;
      std::string mine;
      // Connections from two servers may be accepted in any order, so the position in hub.ports
      // says nothing. The client's own address is looked up among the peers' addresses instead.
      clients[i]->id(0)->l_addr(mine);
      for (base_n::if_ioport_t* p : hub.ports) {
        std::string peer;
        p->id(0)->r_addr(peer);
        if (peer == mine) srv_side = p;
      }
    }
    ASSERT_NE(nullptr, srv_side) << i;
    d_uint32_t words[2];
    // The client's call comes first: it fills words, which the accepted side then reads to start
    // from the same synchro.
    clients[i]->do_crypt(true, words, "echo key", true);
    srv_side->do_crypt(true, words, "echo key", false);
    srv_side->do_compress(true, 8192);
    // Both ends activate while no data is under way, since the earlier echo has been taken in
    // full. Bytes sent across the switch by one side would be read in the wrong form by the other.
    ASSERT_TRUE(srv_side->send_activate(base_n::msg_queue_t()));
    clients[i]->do_compress(true, 8192);
    ASSERT_TRUE(clients[i]->send_activate(base_n::msg_queue_t()));
    EXPECT_TRUE(clients[i]->do_crypt());
    EXPECT_TRUE(clients[i]->do_compress());
    // Two rounds, because cipher and compressor carry their state from one message to the next; a
    // fault in that would show in the second.
    for (int round = 0; round < 2; ++round) {
      const std::string m2 = sl_sample(20000, 10 + round + i);
      ASSERT_TRUE(clients[i]->send(sl_queue(m2)));
      ASSERT_TRUE(apps[i].wait_bytes(m2.size()));
      EXPECT_EQ(m2, apps[i].take());
    }
    std::lock_guard<std::mutex> l(apps[i].m);
    std::size_t plain = 0;
    for (std::size_t n : apps[i].plain_written) plain += n;
    EXPECT_EQ(40000u, plain);
    // raw_written was not cleared, so it still holds the 20000 plain bytes of the first message.
    // The limit of 60000 therefore means that the two later messages together took fewer than
    // 40000.
    EXPECT_LT(apps[i].raw_written, 3u * 20000u);  // compressed on the wire
    for (int tag : apps[i].tags) EXPECT_EQ(7, tag);
  }
  // Clients, accepted ports and servers are all gone before the layers stop.
  for (auto& c : clients) c.reset();
  hub.drop();
  tcp_srv.reset();
  unx_srv.reset();
  f.stop();
  EXPECT_TRUE(clients[0] == nullptr);
}

// What goes on the wire decodes, outside this code, as GOST CFB with the
// exchanged synchro followed by a zlib stream.
TEST_F(SockLayer, WireBytesDecodeWithTheReferenceCipherAndZlib) {
  sl_listener_t peer_srv;
  iolayer_sock_t f(1);
  f.start();
  sl_app_t app;
  sl_port_ptr_t port(f.new_client(sl_id(peer_srv.text), true));
  int peer = peer_srv.accept_one();
  ASSERT_GE(peer, 0);
  port->bind(&app, 0);
  d_uint32_t words[2];
  port->do_crypt(true, words, "wire key", true);
  port->do_compress(true, 8192);
  // What was queued before the activation goes out as it is.
  ASSERT_TRUE(port->send_activate(sl_queue("PLAIN:")));
  const std::string plain = sl_sample(20000, 3) + sl_sample(5000, 4);
  // Two separate sends that have to decode as one continuous zlib stream and one cipher chain.
  ASSERT_TRUE(port->send(sl_queue(plain.substr(0, 20000))));
  ASSERT_TRUE(port->send(sl_queue(plain.substr(20000))));
  // Destroying the port closes the socket, which is what lets the read to the end below return.
  port.reset();
  std::string wire = sl_read_to_end(peer);
  close(peer);
  f.stop();
  ASSERT_EQ("PLAIN:", wire.substr(0, 6));
  wire.erase(0, 6);

  vx_test::temp_dir_t dir("vexil_socklayer_wire_");
  vx_test::write_file(dir / "wire", wire);
  vx_test::write_file(dir / "plain", plain);
  // The exchanged words are the low and high half of the encrypted synchro. The script decrypts
  // them with the round keys once forward and three times backward, then encrypts the result again
  // as a check. Each 8-byte block is combined with the encryption of the ciphertext block before
  // it, the first with that of the synchro; zip cuts the gamma for a short last block. A
  // decompressobj is used because it also accepts a stream that has no end mark.
  const std::string script =
      "import sys, zlib\n"
      "sys.path.insert(0, sys.argv[1]); import gost_ref as g\n"
      "sb = g.CRYPTOPRO_SBOX\n"
      "key = g.words(bytes.fromhex(g.gost_hash(sb, b'wire key')))\n"
      "def decrypt(block):\n"
      "    n1, n2 = block & g.M32, block >> 32\n"
      "    order = list(range(8)) + list(range(7, -1, -1)) * 3\n"
      "    for j, k in enumerate(order):\n"
      "        if j % 2 == 0: n2 ^= g.f(sb, (n1 + key[k]) & g.M32)\n"
      "        else: n1 ^= g.f(sb, (n2 + key[k]) & g.M32)\n"
      "    return n2 | (n1 << 32)\n"
      "exchanged = int(sys.argv[2]) | (int(sys.argv[3]) << 32)\n"
      "sync = decrypt(exchanged)\n"
      "assert g.encrypt(sb, key, sync) == exchanged\n"
      "data = open(sys.argv[4], 'rb').read()\n"
      "out = bytearray(); reg = sync\n"
      "for i in range(0, len(data), 8):\n"
      "    gamma = g.encrypt(sb, key, reg).to_bytes(8, 'little')\n"
      "    c = data[i:i + 8]\n"
      "    out += bytes(a ^ b for a, b in zip(c, gamma))\n"
      "    reg = int.from_bytes(c, 'little')\n"
      "z = zlib.decompressobj()\n"
      "got = z.decompress(bytes(out))\n"
      "print('ok' if got == open(sys.argv[5], 'rb').read() else 'differ %d' % len(got))\n";
  std::string out, err;
  // The arguments arrive in the script as sys.argv[1] to [5]: the directory of gost_ref, the two
  // words, the wire file and the plain file.
  const int rc = vx_test::run_program(
      {"/usr/bin/python3", "-c", script, std::string(VEXIL_TEST_SOURCE_DIR) + "/../testbed",
       std::to_string(words[0]), std::to_string(words[1]), dir / "wire", dir / "plain"},
      out, err);
  EXPECT_EQ(0, rc) << err;
  EXPECT_EQ("ok\n", out) << err;
  EXPECT_LT(wire.size(), plain.size());
}

TEST_F(SockLayer, PeerCloseDeliversTheMarkerAloneWithTheBoundTag) {
  sl_listener_t peer_srv;
  iolayer_sock_t f(1);
  f.start();
  sl_app_t app;
  sl_port_ptr_t port(f.new_client(sl_id(peer_srv.text), false));
  int peer = peer_srv.accept_one();
  // Not bound yet: a send is refused and the entry stays as it is.
  EXPECT_FALSE(port->send(sl_queue("early")));
  // A send refused for lack of a binding differs from one refused after the end of stream: the
  // port stays usable and can still be bound.
  EXPECT_TRUE(port->is_alive());
  app.port = port.get();
  port->bind(&app, 7);
  // The port is already bound here, so this text also shows that the null check comes before the
  // check for a second binding.
  EXPECT_EQ("binding to NULL",
            vx_test::error_of<BUG_exception_shell_t>([&] { port->bind(nullptr, 1); }));
  std::unique_ptr<base_n::if_iopid_t> a(port->id(1)->clone());
  EXPECT_TRUE(*a == *port->id(99));
  ASSERT_EQ(5, send(peer, "hello", 5, 0));
  // The bytes are awaited before the peer closes, so that the marker has to come in a later call
  // and can be alone there.
  ASSERT_TRUE(app.wait_bytes(5));
  close(peer);
  ASSERT_TRUE(app.wait([&] { return app.eos > 0; }));
  {
    std::lock_guard<std::mutex> l(app.m);
    EXPECT_EQ(1, app.eos_alone);
    EXPECT_EQ("hello", app.data);
    for (int tag : app.tags) EXPECT_EQ(7, tag);
  }
  EXPECT_FALSE(port->is_alive());
  EXPECT_FALSE(port->send(sl_queue("late")));
  EXPECT_EQ(1u, f.clients[0]->eos_count.load());
  port.reset();
  f.stop();
  // Checked again after the port is gone and the layer has stopped: neither step may deliver a
  // second marker.
  std::lock_guard<std::mutex> l(app.m);
  EXPECT_EQ(1, app.eos);
}

TEST_F(SockLayer, IdleEntryGetsTheMarkerWithoutReading) {
  // The layer's clock stands at base plus this shift, so time passes for it only when the test
  // says so. It is atomic because the engine's thread reads it.
  std::atomic<d_int64_t> shift(0);
  const timestamp_t base = timestamp_t();
  // The clock refers to shift and base, so both are declared before the layers and outlive them.
  iolayer_sock_t f(1, [&] { return base + timegap_t::from_ticks(shift.load()); });
  sl_listener_t peer_srv;
  f.start();
  sl_app_t app;
  sl_port_ptr_t port(f.new_client(sl_id(peer_srv.text), true));
  int peer = peer_srv.accept_one();
  app.port = port.get();
  port->bind(&app, 7);
  // A port not bound yet is not idle: it is the application's to bind later.
  sl_app_t later;
  sl_port_ptr_t unbound(f.new_client(sl_id(peer_srv.text), true));
  int peer2 = peer_srv.accept_one();
  // Past the general time-out; the wake-up makes the loop look again.
  shift = (sl_engine_t::GeneralTimeout + timegap_t(1, timegap_t::second)).ticks();
  // The loop may be asleep in its poll and would not notice that the clock has jumped, so it is
  // woken to compare the times again.
  f.clients[0]->engine->restart_poll("poll for test", 1);
  ASSERT_TRUE(app.wait([&] { return app.eos > 0; }));
  {
    std::lock_guard<std::mutex> l(app.m);
    EXPECT_EQ(1, app.eos_alone);
    EXPECT_EQ((std::vector<int>{7}), app.tags);
  }
  // A marker from the time-out counts neither as a read nor as an end of stream, which tells it
  // apart from a peer that closed.
  EXPECT_EQ(0u, f.clients[0]->reads.load());
  EXPECT_EQ(0u, f.clients[0]->eos_count.load());
  EXPECT_FALSE(port->is_alive());
  EXPECT_TRUE(unbound->is_alive());
  // Data that arrives before the binding waits, and is delivered once an application is bound.
  ASSERT_EQ(5, send(peer2, "later", 5, 0));
  unbound->bind(&later, 1);
  ASSERT_TRUE(later.wait_bytes(5));
  unbound.reset();
  port.reset();
  close(peer);
  close(peer2);
}

TEST_F(SockLayer, AGonePeerGivesAWarningAndRefusedSendsWithoutSigpipe) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  sl_listener_t peer_srv;
  // The layer is not started: every write happens on this thread.
  iolayer_sock_t f(1);
  sl_app_t app;
  sl_port_ptr_t port(f.new_client(sl_id(peer_srv.text), false));
  int peer = peer_srv.accept_one();
  port->bind(&app, 0);
  ASSERT_TRUE(port->send(sl_queue("flowing")));
  EXPECT_EQ("flowing", sl_read_exact(peer, 7));
  // Lingering with a time of 0 makes close send a reset instead of an orderly end, so later writes
  // to the connection fail.
  linger lg = {1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(peer);
  bool refused = false;
  // The first sends may still be taken before the failure shows, so the test keeps trying, up to
  // 100 times, until one is refused.
  for (int i = 0; i < 100 && !refused; ++i) refused = !port->send(sl_queue(sl_sample(1000, i)));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(port->send(sl_queue("again")));
  std::string name;
  port->id(0)->r_addr(name);
  EXPECT_TRUE(log.any_contains("[Socket] " + name + ": cannot send data because of "));
  // Still one error after the further send: once the entry has failed, a send is refused without
  // another write attempt.
  EXPECT_EQ(1u, f.clients[0]->write_errors.load());
  EXPECT_FALSE(port->is_alive());
}

TEST_F(SockLayer, QueuedBytesSplitTheNextRequestAndNothingIsLost) {
  vx_test::temp_dir_t dir("vexil_socklayer_split_");
  sl_listener_t peer_srv(dir / "peer.sock");
  iolayer_sock_t f(1);
  f.start();
  sl_app_t app;
  sl_port_ptr_t port(f.new_client(sl_id(peer_srv.text), true));
  int peer = peer_srv.accept_one();
  port->bind(&app, 0);
  // Fill the socket: the next writes would block.
  std::string filler;
  const std::string block(4096, 'f');
  // Writes straight to the port's descriptor, past the layer, until the kernel takes no more.
  // filler keeps what was really accepted, as a send may be partial.
  for (;;) {
    ssize_t k = send(port->get_socket(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k < 0) break;
    filler.append(block.data(), static_cast<std::size_t>(k));
  }
  const std::string first = sl_sample(8000, 5), second = sl_sample(500, 6);
  const d_uint64_t delayed_before = f.clients[0]->delayed;
  ASSERT_TRUE(port->send(sl_queue(first)));
  ASSERT_TRUE(port->send(sl_queue(second)));
  // Neither send could be written at once, so each counts as delayed.
  EXPECT_EQ(delayed_before + 2, f.clients[0]->delayed.load());
  // Reading drains the socket and so lets the engine write on. The order must be the filler, then
  // the first request, then the second.
  EXPECT_EQ(filler + first + second, sl_read_exact(peer, filler.size() + 8500));
  ASSERT_TRUE(app.wait([&] { return app.plain_written.size() >= 3; }));
  {
    std::lock_guard<std::mutex> l(app.m);
    // The 8000 bytes already queued leave 8192 - 8000 = 192 in the piece, which the start of the
    // second request fills. Its other 308 bytes follow on their own.
    EXPECT_EQ((std::vector<std::size_t>{8000, 192, 308}), app.plain_written);
  }
  port.reset();
  close(peer);
}

TEST_F(SockLayer, PortsDestroyedDuringProcessing) {
  sl_listener_t peer_srv;
  iolayer_sock_t f(1);
  f.start();
  // In its own receive: returns at once, no further call.
  {
    sl_app_t app;
    // A raw pointer, because the hook destroys the port itself; a smart pointer would destroy it a
    // second time.
    base_n::if_ioport_t* port = f.new_client(sl_id(peer_srv.text), true);
    int peer = peer_srv.accept_one();
    app.port = port;
    std::atomic<bool> destroyed(false);
    // Here destroy is called from inside the port's own receive, so it must not wait for that
    // receive to end, or the engine's thread would wait for itself.
    app.on_receive = [&] {
      port->destroy();
      destroyed = true;
    };
    port->bind(&app, 0);
    ASSERT_EQ(3, send(peer, "one", 3, 0));
    ASSERT_TRUE(app.wait([&] { return app.calls > 0; }));
    // The engine unmaps the entry and closes the socket: the peer sees it.
    EXPECT_EQ("", sl_read_to_end(peer));
    EXPECT_TRUE(destroyed);
    std::lock_guard<std::mutex> l(app.m);
    EXPECT_EQ(1, app.calls);
    close(peer);
  }
  // From another thread while the engine runs its receive: waits for it.
  {
    sl_app_t app;
    base_n::if_ioport_t* port = f.new_client(sl_id(peer_srv.text), true);
    int peer = peer_srv.accept_one();
    // in_receive tells the test that the engine is inside the hook, and release keeps it there
    // until the test has seen the destroyer waiting.
    event_t in_receive(false, true), release(false, true);
    std::vector<std::string> order;
    std::mutex order_m;
    app.on_receive = [&] {
      in_receive.signal();
      release.wait(timegap_t::infinite());
      std::lock_guard<std::mutex> l(order_m);
      order.push_back("receive ended");
    };
    port->bind(&app, 0);
    ASSERT_EQ(3, send(peer, "two", 3, 0));
    ASSERT_TRUE(in_receive.wait(timegap_t(30, timegap_t::second)));
    std::thread destroyer([&] {
      port->destroy();
      std::lock_guard<std::mutex> l(order_m);
      order.push_back("destroy returned");
    });
    // Wait until the destructor is parked on the engine.
    auto* sp = dynamic_cast<sl_impl_t::socket_t*>(port);
    sl_engine_t* engine = f.clients[0]->engine;
    // Reads waiter under the engine's mutex until it is set. The port stays valid during this,
    // because destroy cannot finish while the hook is held back by release.
    for (;;) {
      xlocker_t<fast_mutex_t> g(engine->mutex);
      if (sp->waiter) break;
      std::this_thread::yield();
    }
    {
      std::lock_guard<std::mutex> l(order_m);
      EXPECT_TRUE(order.empty());
    }
    release.signal();
    // After the join no other thread adds to order, so it can be compared without its mutex.
    destroyer.join();
    EXPECT_EQ((std::vector<std::string>{"receive ended", "destroy returned"}), order);
    close(peer);
  }
  f.stop();
}

// Echoes every datagram back to its sender.
class sl_dg_echo_t : public base_n::if_ioapp_t {
 public:
  // Sends the received requests themselves back instead of copies: a datagram request carries its
  // remote address, so each one finds its own sender.
  void receive(base_n::msg_queue_t& q) override {
    base_n::msg_queue_t back(std::move(q));
    port.load()->send(std::move(back));
  }
  // Known only once the server runs: set while its thread may read it.
  std::atomic<base_n::if_ioport_t*> port{nullptr};
};

TEST_F(SockLayer, DatagramServerEchoesEachSenderAndKeepsOrderAfterEagain) {
  iolayer_sock_t f(1);
  f.start();
  sl_dg_echo_t echo;
  EXPECT_EQ("cannot create datagram server for stream protocol",
            vx_test::error_of<network_exception_shell_t>([&] {
              f.new_dg_server(echo, sl_id("tcp/127.0.0.1:0"));
            }));
  sl_port_ptr_t srv(f.new_dg_server(echo, sl_id("udp/127.0.0.1:0")));
  echo.port = srv.get();
  // A datagram server has no single peer to name, and its application is given at creation, so
  // both id and bind are refused.
  EXPECT_EQ("unimplemented id() of dg_server port",
            vx_test::error_of<BUG_exception_shell_t>([&] { srv->id(0); }));
  EXPECT_EQ("binding of dg_server port",
            vx_test::error_of<BUG_exception_shell_t>([&] { srv->bind(&echo, 0); }));
  EXPECT_EQ(556u, srv->get_chunk());
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sl_port_of(srv->get_socket()));
  int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The first sendto gives a and b a port of their own, to which the echo returns. Two senders in
  // two rounds make the four reads counted below.
  for (int round = 0; round < 2; ++round) {
    sendto(a, "from a", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sendto(b, "from b!", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[64];
    EXPECT_EQ(6, recv(a, buf, sizeof buf, 0));
    EXPECT_EQ("from a", std::string(buf, 6));
    EXPECT_EQ(7, recv(b, buf, sizeof buf, 0));
    EXPECT_EQ("from b!", std::string(buf, 7));
  }
  close(a);
  close(b);
  EXPECT_EQ(4u, f.server->reads.load());

  // A unix datagram peer that does not read: sends wait in order.
  vx_test::temp_dir_t dir("vexil_socklayer_dg_");
  sl_app_t quiet;
  sl_port_ptr_t usrv(f.new_dg_server(quiet, sl_id("udx/" + dir / "srv")));
  int peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un pa = {};
  pa.sun_family = AF_UNIX;
  std::strncpy(pa.sun_path, (dir / "peer").c_str(), sizeof pa.sun_path - 1);
  ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&pa), sizeof pa));
  const d_uint64_t delayed_before = f.server->delayed;
  int sent = 0;
  // Sends until the peer's full receive queue makes the layer hold one back. The limit of 10000
  // ends the loop if that never happens.
  while (f.server->delayed == delayed_before && sent < 10000) {
    // Each datagram carries its number, so both a loss and a change of order show when they are
    // read.
    const std::string text = std::to_string(sent++);
    auto* r = new sl_impl_t::dg_req_t(text.size(), 0);
    std::memcpy(r->data, text.data(), text.size());
    // The destination travels in the request itself, so address and length must be filled in
    // before it is sent.
    std::memcpy(r->remote, &pa, sizeof pa);
    r->remote_len = sizeof pa;
    base_n::msg_queue_t q;
    q.push(r);
    // The send succeeds even for a datagram that has to wait; the delay shows in the counter
    // alone.
    ASSERT_TRUE(usrv->send(std::move(q)));
  }
  ASSERT_GT(f.server->delayed, delayed_before);
  // Reading makes room, so the datagram that was held back goes out too, and must come last.
  for (int i = 0; i < sent; ++i) {
    char buf[32];
    ssize_t k = recv(peer, buf, sizeof buf, 0);
    ASSERT_GT(k, 0);
    EXPECT_EQ(std::to_string(i), std::string(buf, static_cast<std::size_t>(k)));
  }

  // A destination that is not there drops only its own datagram.
  auto datagram = [&](const std::string& text, const std::string& path) {
    auto* r = new sl_impl_t::dg_req_t(text.size(), 0);
    std::memcpy(r->data, text.data(), text.size());
    sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    std::memcpy(r->remote, &to, sizeof to);
    r->remote_len = sizeof to;
    return r;
  };
  const d_uint64_t errors_before = f.server->write_errors;
  base_n::msg_queue_t q;
  // The failing datagram stands first in the same queue, so "kept" arrives only if the layer goes
  // on after the error.
  q.push(datagram("lost", dir / "nobody"));
  q.push(datagram("kept", dir / "peer"));
  ASSERT_TRUE(usrv->send(std::move(q)));
  char buf[32];
  ssize_t k = recv(peer, buf, sizeof buf, 0);
  EXPECT_EQ("kept", std::string(buf, k > 0 ? static_cast<std::size_t>(k) : 0));
  EXPECT_EQ(errors_before + 1, f.server->write_errors.load());
  close(peer);
  usrv.reset();
  srv.reset();
  f.stop();
}

TEST_F(SockLayer, LeastLoadedLayerTakesNewClients) {
  sl_listener_t peer_srv;
  iolayer_sock_t f(3);
  std::vector<sl_port_ptr_t> ports;
  // The layers start with 3, 1 and 1 sockets. The tie goes to the earlier one, clients[1]; the new
  // client raises it to 2, which leaves clients[2] with the least and a total of 6.
  const int counts[3] = {3, 1, 1};
  for (int l = 0; l < 3; ++l)
    for (int i = 0; i < counts[l]; ++i)
      ports.emplace_back(f.clients[l]->new_client(sl_id(peer_srv.text), true));
  EXPECT_EQ(f.clients[1], f.find_least_loaded(nullptr));
  ports.emplace_back(f.new_client(sl_id(peer_srv.text), true));
  EXPECT_EQ(2u, f.clients[1]->used_socks());
  EXPECT_EQ(f.clients[2], f.find_least_loaded(nullptr));
  EXPECT_EQ(6u, f.used_socks());
  // When a locker is passed, the call returns with the lock still held, so the caller can act on
  // the choice before the counts change. It must then release the lock.
  late_locker_t<rwlock_t> locker;
  EXPECT_EQ(f.clients[2], f.find_least_loaded(&locker));
  EXPECT_TRUE(locker.holds());
  locker.release();
}

TEST_F(SockLayer, DescriptorsAboveTheSystemLimitWork) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // The test occupies descriptors up to about 1100 and needs some more for its sockets, so a hard
  // limit below 1300 leaves it nothing to run with.
  if (rl.rlim_max < 1300) GTEST_SKIP() << "the descriptor limit is below 1300 here";
  const rlimit saved = rl;
  if (rl.rlim_cur < 1300) {
    rl.rlim_cur = 1300;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
  }
  // Hold every low descriptor so that the layer's sockets come above 1100.
  std::vector<int> held;
  // Each duplicate takes the lowest free number, so the loop fills every gap below 1100 and new
  // sockets have to come above.
  int fd;
  while ((fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0 && fd < 1100) held.push_back(fd);
  // The duplicate that ended the loop is open as well, unless the call failed, and has to be
  // closed with the others.
  if (fd >= 0) held.push_back(fd);
  {
    sl_listener_t peer_srv;
    iolayer_sock_t f(1);
    f.start();
    sl_app_t app;
    sl_port_ptr_t port(f.new_client(sl_id(peer_srv.text), true));
    // Makes sure that the setup worked: the socket is above the 1024 descriptors that a standard
    // fd_set can hold.
    EXPECT_GT(port->get_socket(), 1024);
    int peer = peer_srv.accept_one();
    port->bind(&app, 0);
    ASSERT_EQ(4, send(peer, "high", 4, 0));
    ASSERT_TRUE(app.wait_bytes(4));
    EXPECT_TRUE(port->send(sl_queue("back")));
    EXPECT_EQ("back", sl_read_exact(peer, 4));
    port.reset();
    close(peer);
    f.stop();
  }
  // The held descriptors and the raised limit would carry over to later tests in the same process,
  // so both are undone.
  for (int h : held) close(h);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace socklayer_test
