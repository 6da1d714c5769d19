// A server session with its workers against clients that do their worst:
// requests begun and never finished, answers never read, requests past
// their bounds, large requests at once, and more connections than the
// process has descriptors. Honest clients are served meanwhile.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_config.h"
#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_session.h"
#include "tests/ipc/pool_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

using namespace vexil::ipc;
using namespace vexil::postd;
using vexil::base::LogClass;
using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

namespace pool_hostile_test {

VxTimeout hostile_ms(int v) { return VxTimeout(v, VxTimeout::kMilliseconds); }

std::string hex32(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof(buf), "%08x", v);
  return buf;
}

std::string hex_text(const std::string& text) {
  std::string out = hex32(static_cast<std::uint32_t>(text.size()));
  for (unsigned char c : text) {
    char buf[3];
    std::snprintf(buf, sizeof(buf), "%02x", c);
    out += buf;
  }
  return out;
}

// The request bytes a client class writes, its command id first, in hex.
std::string request_hex(VxClientProtocol& request) {
  VxDdpUnit unit;
  request.WriteRequest(unit);
  std::string out = hex32(static_cast<std::uint32_t>(request.GetId()));
  for (unsigned char c : unit.GetData()) {
    char buf[3];
    std::snprintf(buf, sizeof(buf), "%02x", c);
    out += buf;
  }
  return out;
}

const std::string kStatusRequest = hex32(0x2011);
const std::string kStatusAnswer = hex32(2) + hex32(1) + hex32(7) + hex32(0);

// A server session over a server pool with worker threads serving as the
// agent's do, and the requests below; the workers' errors are recorded.
class HostileServer {
 public:
  // With `tcp`, it listens on a loopback port too (tcp_path names it for
  // the peer); its local socket is open to every user.
  HostileServer(int workers, int timeout_ms, const VxRequestLimits& limits = VxRequestLimits(),
                std::uint64_t memory = 256u << 20, const ConnSettings& settings = ConnSettings(), bool tcp = false)
      : pool(new VxPersistentServerPoolManager(&VxIpcFactory::Instance())), session(pool) {
    for (VxServerProtocol* p : std::initializer_list<VxServerProtocol*>{&status, &iam, &config, &store, &virstat_ex})
      EXPECT_TRUE(session.Register(p));
    session.SetTimeout(hostile_ms(timeout_ms));
    session.SetRequestBounds(limits, memory);
    // Set before the pool runs: its threads read it unlocked.
    pool->SetConnectionHandler(&handler);
    VxAddressList addresses{"local:" + path};
    if (tcp) addresses.push_back("inet:0@127.0.0.1");
    const std::set<int> before = vx_test::listening_tcp_ports();
    EXPECT_TRUE(session.Open(addresses, settings));
    if (tcp) tcp_path = "tcp:127.0.0.1:" + std::to_string(vx_test::port_listening_since(before));
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([this] {
        for (;;) {
          try {
            session.Execute(nullptr, vexil::base::kDeadlineInfinite);
          } catch (const vexil::base::VxThreadCanceled&) {
            return;
          } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(e.what());
            changed.notify_all();
          }
        }
      });
  }
  ~HostileServer() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      changed.notify_all();
    }
    for (std::thread& t : threads) {
      session.CancelThread(t.native_handle());
      t.join();
    }
    session.Close();
  }

  // An honest component's AgentStatus within `ms`.
  bool StatusWithin(int ms) {
    std::unique_ptr<VxClientSession> client(CreateClientSession());
    ConnSettings cs;
    cs.idle = 30;
    if (!client->Open("local:" + path, cs)) return false;
    VxAgentStatusClient request;
    try {
      return client->Execute(&request, VxDeadline(hostile_ms(ms))) && request.GetState() == 7;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Waits (20 s at most) until `n` worker errors were recorded.
  std::vector<std::string> Errors(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return errors.size() >= n; });
    return errors;
  }

  // Blocks the ConfigStore handler until Release.
  void HoldStores() {
    std::lock_guard<std::mutex> lock(mutex);
    hold_stores = true;
  }
  void ReleaseStores() {
    std::lock_guard<std::mutex> lock(mutex);
    hold_stores = false;
    changed.notify_all();
  }
  // What the Config handler answers: its workers run already.
  void SetAnswer(std::string value) {
    std::lock_guard<std::mutex> lock(mutex);
    answer_value = std::move(value);
  }
  void SetAnswerSizes(std::map<unsigned, std::size_t> sizes) {
    std::lock_guard<std::mutex> lock(mutex);
    answer_sizes = std::move(sizes);
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex);
    return names;
  }
  bool WaitStoresSeen(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return stores_seen.size() >= n; });
  }

  vx_test::temp_dir_t dir{"vx_hostile_"};
  const std::string path = dir.file("s");
  std::string tcp_path;
  pool_test::RecordingHandler handler;
  VxPersistentServerPoolManager* const pool;
  VxServerSession session;
  std::string answer_value = "x";
  // The value's size by application, for those that answer otherwise.
  std::map<unsigned, std::size_t> answer_sizes;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> errors;
  std::vector<std::string> names;
  std::vector<std::size_t> stores_seen;
  bool hold_stores = false;
  bool stopping = false;
  std::vector<std::thread> threads;

  VxAgentStatusServer status{[] { return VxAgentStatusServer::result_t(7, 0); }};
  VxIAmServer iam{[this](const VxIAmServer::args_t& a) {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(a.get<2>());
    changed.notify_all();
    return true;
  }};
  // Config answers made, and how long making one takes.
  std::atomic<int> configs_made{0};
  std::atomic<int> making_ms{0};
  VxConfigServer config{[this](const VxConfigServer::args_t& a) {
    ++configs_made;
    if (making_ms.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(making_ms.load()));
    std::unique_lock<std::mutex> lock(mutex);
    const auto sized = answer_sizes.find(a.get<1>());
    if (sized != answer_sizes.end()) {
      const std::size_t size = sized->second;
      lock.unlock();
      return VxConfigServer::result_t(true, VxParamMap{{"Big/Value", std::string(size, 'a')}});
    }
    std::string value = answer_value;
    lock.unlock();
    return VxConfigServer::result_t(true, VxParamMap{{"Big/Value", std::move(value)}});
  }};
  VxConfigStoreServer store{[this](const VxConfigStoreServer::args_t& a) {
    std::unique_lock<std::mutex> lock(mutex);
    stores_seen.push_back(a.get<5>().empty() ? 0 : a.get<5>().begin()->second.size());
    changed.notify_all();
    changed.wait(lock, [this] { return !hold_stores || stopping; });
    return true;
  }};
  VxVirstatExServer virstat_ex{[](const VxVirstatExServer::args_t&) { return true; }};
};

std::size_t count_lines(const vx_test::ipc_log_capture_t& log, const std::string& part) {
  std::size_t n = 0;
  for (const std::string& m : log.messages(" ERROR ")) n += m.find(part) != std::string::npos;
  return n;
}

// One worker, three clients that begin a request and stop: half an IAm,
// half a command id, and a Config cut after its type. The worker serves an
// honest client at once each time, and each of the three connections is
// given up when the exchange timeout has passed since its first bytes,
// with the one line its request's failure has always had.
TEST(VxServerUnderHostileClients, RequestsBegunHoldNoWorker) {
  vx_test::ipc_log_capture_t log(LogClass::kError);
  HostileServer server(1, 4000);
  pool_test::PyPeer stalls({"clients", server.path, "3"});
  ASSERT_EQ("connected", stalls.Line());
  ASSERT_TRUE(stalls.Command("sendhex 0 " + hex32(0x2012) + hex32(7) + hex32(100) + "30313233343536373839"));
  ASSERT_TRUE(stalls.Command("sendhex 1 0000"));
  ASSERT_TRUE(stalls.Command("sendhex 2 " + hex32(0x2003) + hex32(1)));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.StatusWithin(2000)) << i;

  for (int i = 0; i < 3; ++i) EXPECT_EQ("hup", stalls.Ask("waithup " + std::to_string(i) + " 20")) << i;
  const std::vector<std::string> errors = server.Errors(3);
  EXPECT_EQ(std::vector<std::string>(3, "a waiting of VxSocket::Receive: timed out (timeout= 4 s)"), errors);
  EXPECT_EQ(3u, count_lines(log, "error for address(es) [local:" + server.path +
                                     "]: a waiting of VxSocket::Receive: timed out (timeout= 4 s)"));
  EXPECT_TRUE(server.Names().empty());
  EXPECT_EQ(0u, server.pool->GetHeldMemory());
}

// An answer larger than the sockets hold, to a client that never reads it:
// the worker serves the next client meanwhile, and the connection goes
// when the exchange timeout has passed with the answer still not taken.
TEST(VxServerUnderHostileClients, AnswersNotTakenHoldNoWorker) {
  vx_test::ipc_log_capture_t log(LogClass::kError);
  HostileServer server(1, 3000);
  server.SetAnswer(std::string(4u << 20, 'a'));
  pool_test::PyPeer deaf({"clients", server.path, "1"});
  ASSERT_EQ("connected", deaf.Line());
  VxConfigClient request(12, "deaf", 1, false);
  ASSERT_TRUE(deaf.Command("sendhex 0 " + request_hex(request)));

  EXPECT_TRUE(server.StatusWithin(2000));
  EXPECT_GT(server.pool->GetHeldMemory(), 0u);
  EXPECT_EQ("hup", deaf.Ask("waithup 0 20"));
  EXPECT_EQ(1u, count_lines(log, "error for address(es) [local:" + server.path +
                                     "]: a waiting of VxSocket::Send: timed out (timeout= 3 s)"));
  EXPECT_TRUE(server.Errors(0).empty());
  EXPECT_EQ(0u, server.pool->GetHeldMemory());
  EXPECT_TRUE(server.StatusWithin(2000));
}

// Requests past a bound fail in the worker as their reading fails, with
// their server's error, as soon as the bound is seen and whether or not
// the refused bytes have arrived; the handler never runs and the
// connection is closed. At the bounds, requests are served.
TEST(VxServerUnderHostileClients, RequestsPastABoundAreRefusedAtOnce) {
  VxRequestLimits limits;
  limits.request_size = 64u << 10;
  limits.text_size = 1024;
  limits.records = 100;
  HostileServer server(2, 60000, limits);
  const std::string name_1024(1024, 'n'), name_1025(1025, 'n');
  const struct {
    std::string request;
    std::string error;
  } rows[] = {
      {hex32(0x2012) + hex32(7) + hex32(2000) + "30313233", "IAmServer: the 'component name' parameter contains invalid value '2000'"},
      {hex32(0x2012) + hex32(7) + hex_text(name_1025) + hex32(1) + hex_text("") + hex_text(""),
       "IAmServer: the 'component name' parameter contains invalid value '1025'"},
      {hex32(0x2013) + hex32(101), "VirstatExServer: the 'count' parameter contains invalid value '101'"},
      {hex32(0x200e) + hex32(7) + hex_text("c") + hex32(1) + hex32(1) + hex_text("Key") + hex32(70000),
       "ConfigStoreServer: the 'value' parameter contains invalid value '70000'"},
  };
  pool_test::PyPeer peer({"clients", server.path, std::to_string(sizeof(rows) / sizeof(rows[0]) + 1)});
  ASSERT_EQ("connected", peer.Line());
  for (std::size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    ASSERT_TRUE(peer.Command("sendhex " + std::to_string(i) + " " + rows[i].request));
    EXPECT_EQ(rows[i].error, server.Errors(i + 1).at(i));
    EXPECT_EQ("hup", peer.Ask("waithup " + std::to_string(i) + " 20"));
  }
  // A name of exactly the bound is served.
  const std::size_t last = sizeof(rows) / sizeof(rows[0]);
  ASSERT_TRUE(peer.Command("sendhex " + std::to_string(last) + " " + hex32(0x2012) + hex32(7) + hex_text(name_1024) +
                           hex32(1) + hex_text("") + hex_text("")));
  EXPECT_EQ("ok " + hex32(2) + hex32(1), peer.Ask("read " + std::to_string(last) + " 8"));
  EXPECT_EQ(std::vector<std::string>{name_1024}, server.Names());
  EXPECT_EQ(last, server.Errors(0).size());
  EXPECT_EQ(0u, server.pool->GetHeldMemory());
}

// Requests beyond the usual read-ahead take a share of the memory bound
// until they are served: with room for one, a second large request waits
// (its sender held back by the socket) while the first is in its handler,
// the memory held never exceeds the bound, and all of it comes back.
TEST(VxServerUnderHostileClients, LargeRequestsShareTheMemoryBound) {
  VxRequestLimits limits;
  limits.request_size = 256u << 10;
  const std::uint64_t memory = VxPersistentServerPoolManager::share_of(limits);
  HostileServer server(2, 60000, limits, memory);
  server.HoldStores();
  const std::string value(200u << 10, 'v');
  VxConfigStoreClient big(7, "c", 1, VxParamMap{{"Key", value}});
  const std::string request = request_hex(big);
  pool_test::PyPeer senders({"clients", server.path, "2"});
  ASSERT_EQ("connected", senders.Line());
  ASSERT_TRUE(senders.Command("sendhex 0 " + request));
  ASSERT_TRUE(server.WaitStoresSeen(1));
  // The second sender's bytes fill its socket and wait: it sends what the
  // socket takes now and the rest below.
  const std::string sent = senders.Ask("trysend 1 " + request);
  ASSERT_EQ(0u, sent.rfind("ok ", 0)) << sent;
  const std::size_t first = std::stoul(sent.substr(3)) * 2;
  EXPECT_LE(server.pool->GetHeldMemory(), memory);
  EXPECT_EQ(1u, server.stores_seen.size());
  server.ReleaseStores();
  ASSERT_TRUE(senders.Command("sendhex 1 " + request.substr(first)));
  ASSERT_TRUE(server.WaitStoresSeen(2));
  EXPECT_EQ(std::vector<std::size_t>(2, value.size()), server.stores_seen);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ("ok " + hex32(2) + hex32(1), senders.Ask("read " + std::to_string(i) + " 8")) << i;
  // Given back once the worker has put the connection back, just after
  // the answer went.
  vx_test::eventually([&] { return server.pool->GetHeldMemory() == 0; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(5));
  EXPECT_EQ(0u, server.pool->GetHeldMemory());
  EXPECT_TRUE(server.Errors(0).empty());
}

// Lowers this process's descriptor limit, for the test's length, so that
// `room` more descriptors can be opened: new descriptors take the lowest
// free numbers, and the limit bounds the numbers.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int room) {
    ::getrlimit(RLIMIT_NOFILE, &m_old);
    std::set<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
      ::closedir(d);
    }
    int limit = 0;
    for (int free = 0;; ++limit) {
      if (open.count(limit)) continue;
      if (free++ == room) break;
    }
    struct rlimit low = m_old;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_old); }

 private:
  struct rlimit m_old;
};

// Out of descriptors with connections that never sent a request, the pool
// closes the one accepted first to make room for each new client, so an
// honest client connecting last is still served. The descriptors kept for
// the rest of the process stay free.
TEST(VxServerUnderHostileClients, OutOfDescriptorsIdleConnectionsMakeRoom) {
  vx_test::ipc_log_capture_t log(LogClass::kError);
  HostileServer server(1, 60000);
  server.pool->SetDescriptorReserve(4);
  pool_test::PyPeer idle({"clients", server.path, "0"});
  pool_test::PyPeer honest({"clients", server.path, "0"});
  ASSERT_EQ("connected", idle.Line());
  ASSERT_EQ("connected", honest.Line());
  {
    DescriptorLimit limit(10);
    for (int i = 0; i < 10; ++i) ASSERT_EQ("ok " + std::to_string(i), idle.Ask("connect"));
    ASSERT_TRUE(server.handler.WaitOpened(10));
    ASSERT_EQ("ok 0", honest.Ask("connect"));
    ASSERT_TRUE(honest.Command("sendhex 0 " + kStatusRequest));
    EXPECT_EQ("ok " + kStatusAnswer, honest.Ask("read 0 16"));
  }
  // The first ones went, the last ones stayed.
  EXPECT_EQ("hup", idle.Ask("waithup 0 20"));
  EXPECT_EQ("open", idle.Ask("waithup 9 0"));
  EXPECT_GE(count_lines(log, "Socket::Accept: [24] Too many open files"), 1u);
}

// Out of descriptors with every connection in service, nothing may go: a
// new connection is closed at once, and accepting stops for a moment at a
// time instead of going round in a loop. The log shows a line a second at
// most, counting the refusals in between. A client leaving makes room.
TEST(VxServerUnderHostileClients, OutOfDescriptorsNewConnectionsAreRefused) {
  vx_test::ipc_log_capture_t log(LogClass::kError);
  HostileServer server(1, 60000);
  server.pool->SetDescriptorReserve(4);
  pool_test::PyPeer served({"clients", server.path, "0"});
  ASSERT_EQ("connected", served.Line());
  DescriptorLimit limit(8);
  int connected = 0;
  // Connections that each had a request served, until one is refused.
  for (;;) {
    ASSERT_EQ("ok " + std::to_string(connected), served.Ask("connect"));
    const std::string i = std::to_string(connected++);
    const std::string sent = served.Ask("sendhex " + i + " " + kStatusRequest);
    const std::string got = sent == "ok" ? served.Ask("read " + i + " 16") : sent;
    if (got != "ok " + kStatusAnswer) {
      EXPECT_TRUE(got == "eof " || got == "closed") << got;
      break;
    }
    ASSERT_LT(connected, 20);
  }
  const int refused = 30;
  for (int i = 0; i < refused; ++i) ASSERT_EQ("ok " + std::to_string(connected + i), served.Ask("connect"));
  for (int i = 0; i < refused; ++i) EXPECT_EQ("hup", served.Ask("waithup " + std::to_string(connected + i) + " 20"));
  // Every refusal is on a line or counted on the next one. Refusals after
  // the last line are counted on a line still to come: more are made until
  // that line is written, so each one made so far is on the log.
  auto count_refusals = [&log](std::size_t& lines, std::size_t& held) {
    lines = held = 0;
    for (const std::string& m : log.messages(" ERROR ")) {
      if (m.rfind("can`t establishes new connection - Socket::Accept: [24] Too many open files by ", 0) != 0) continue;
      ++lines;
      const std::size_t at = m.rfind(" (");
      if (at != std::string::npos && m.compare(m.size() - 21, 21, " more since the last)") == 0)
        held += std::stoul(m.substr(at + 2));
    }
  };
  std::size_t lines = 0, held = 0;
  count_refusals(lines, held);
  const std::size_t lines_before = lines;
  int extra = 0;
  while (lines == lines_before) {
    ASSERT_LT(extra, 200);
    const std::string n = std::to_string(connected + refused + extra++);
    ASSERT_EQ("ok " + n, served.Ask("connect"));
    EXPECT_EQ("hup", served.Ask("waithup " + n + " 20"));
    count_refusals(lines, held);
  }
  EXPECT_GE(lines + held, static_cast<std::size_t>(refused + extra + 1));
  // Paced: the refusals took more than a second, and a line a second.
  EXPECT_GE(lines, 2u);
  EXPECT_LT(lines, 10u);

  ASSERT_TRUE(served.Command("close 0"));
  ASSERT_TRUE(server.handler.WaitClosed(1 + refused + extra + 1));
  const std::string last = std::to_string(connected + refused + extra);
  ASSERT_EQ("ok " + last, served.Ask("connect"));
  ASSERT_TRUE(served.Command("sendhex " + last + " " + kStatusRequest));
  EXPECT_EQ("ok " + kStatusAnswer, served.Ask("read " + last + " 16"));
}

// A ConfigStore of one or two values begun: the head, the count, the
// first name and the first value's announced length.
std::string store_head(std::uint32_t values, std::uint32_t first_value) {
  return hex32(0x200e) + hex32(7) + hex_text("c") + hex32(1) + hex32(values) + hex_text("A") + hex32(first_value);
}

// A request's share is what its length fields announce, taken as they
// arrive: stallers announcing 100 KiB each hold about three times that
// (bytes, decoded, copy), not the share of the size bound, so a larger
// honest request is served beside them; a staller announcing a second
// value has its share grow to it.
TEST(VxServerUnderHostileClients, RequestSharesFollowWhatTheyAnnounce) {
  VxRequestLimits limits;
  limits.request_size = 1u << 20;
  const std::uint64_t memory = 4u << 20;
  // Shares of the size bound would let only one of the stallers in.
  ASSERT_GT(2 * VxPersistentServerPoolManager::share_of(limits), memory);
  HostileServer server(1, 60000, limits, memory);
  pool_test::PyPeer peers({"clients", server.path, "4"});
  ASSERT_EQ("connected", peers.Line());
  const std::uint64_t kib = 1024;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(peers.Command("sendhex " + std::to_string(i) + " " + store_head(2, 100 * kib) + "00000000"));
  auto held_between = [&](std::uint64_t low, std::uint64_t high) {
    return vx_test::eventually(
        [&] {
          const std::uint64_t held = server.pool->GetHeldMemory();
          return held >= low && held <= high;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
  };
  EXPECT_TRUE(held_between(3 * 300 * kib, 3 * 301 * kib)) << server.pool->GetHeldMemory();
  // Staller 0 sends its first value whole and announces a second of 500 KiB.
  const std::string rest = std::string(2 * (100 * kib - 4), '0') + hex_text("B") + hex32(500 * kib);
  ASSERT_TRUE(peers.Command("sendhex 0 " + rest));
  EXPECT_TRUE(held_between(2 * 300 * kib + 1800 * kib, 2 * 300 * kib + 1805 * kib)) << server.pool->GetHeldMemory();
  // An honest request of 200 KiB fits beside them and is served.
  VxConfigStoreClient honest(7, "c", 1, VxParamMap{{"Key", std::string(200 * kib, 'v')}});
  ASSERT_TRUE(peers.Command("sendhex 3 " + request_hex(honest)));
  ASSERT_TRUE(server.WaitStoresSeen(1));
  EXPECT_EQ(200 * kib, server.stores_seen.at(0));
  EXPECT_EQ("ok " + hex32(2) + hex32(1), peers.Ask("read 3 8"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peers.Command("close " + std::to_string(i)));
  EXPECT_TRUE(held_between(0, 0)) << server.pool->GetHeldMemory();
}

// A request whose time ran out gives its bytes and its share back at once,
// not when a worker gets round to failing it: here both workers are held
// in handlers meanwhile.
TEST(VxServerUnderHostileClients, ARequestTimedOutGivesItsMemoryBackAtOnce) {
  HostileServer server(2, 2000);
  server.HoldStores();
  pool_test::PyPeer peers({"clients", server.path, "3"});
  ASSERT_EQ("connected", peers.Line());
  VxConfigStoreClient held_store(7, "c", 1, VxParamMap{{"Key", std::string(20u << 10, 'v')}});
  ASSERT_TRUE(peers.Command("sendhex 0 " + request_hex(held_store)));
  ASSERT_TRUE(server.WaitStoresSeen(1));
  ASSERT_TRUE(peers.Command("sendhex 1 " + store_head(1, 500u << 10) + std::string(2 * (100u << 10), '0')));
  EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetHeldMemory() > (1u << 20); },
                                  std::chrono::seconds(10), std::chrono::milliseconds(5)));
  ASSERT_TRUE(peers.Command("sendhex 2 " + request_hex(held_store)));
  ASSERT_TRUE(server.WaitStoresSeen(2));
  EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetHeldMemory() < (256u << 10); },
                                  std::chrono::seconds(20), std::chrono::milliseconds(5)))
      << server.pool->GetHeldMemory();
  EXPECT_EQ("open", peers.Ask("waithup 1 0"));  // its failure waits for the worker
  server.ReleaseStores();
  EXPECT_EQ("hup", peers.Ask("waithup 1 20"));
  EXPECT_EQ(std::vector<std::string>{"a waiting of VxSocket::Receive: timed out (timeout= 2 s)"}, server.Errors(1));
}

// Answers wait for their clients within the memory bound. A client that
// asks again for what was left unread before waits for room rather than
// take another's (no answer is made only to be left in turn); a client that
// reads gets its whole answer, which closes the connection whose client has
// taken nothing of its answer for longest. The one that waited has its
// answer once there is room.
TEST(VxServerUnderHostileClients, AnswersNotTakenMakeRoomForTheOthers) {
  vx_test::ipc_log_capture_t log(LogClass::kError);
  HostileServer server(1, 60000, VxRequestLimits(), 6u << 20);
  server.SetAnswer(std::string(4u << 20, 'a'));
  pool_test::PyPeer deaf({"clients", server.path, "2"});
  ASSERT_EQ("connected", deaf.Line());
  VxConfigClient request(12, "deaf", 1, false);
  ASSERT_TRUE(deaf.Command("sendhex 0 " + request_hex(request)));
  // Its answer waits (the sockets hold only a part of it).
  ASSERT_TRUE(vx_test::eventually([&] { return server.pool->GetHeldMemory() > (2u << 20); },
                                  std::chrono::seconds(10), std::chrono::milliseconds(5)));
  const std::uint64_t first = server.pool->GetHeldMemory();
  ASSERT_TRUE(deaf.Command("sendhex 1 " + request_hex(request)));
  EXPECT_EQ("open", deaf.Ask("waithup 0 1"));
  EXPECT_EQ(first, server.pool->GetHeldMemory());
  // A client that reads is given its whole answer.
  std::unique_ptr<VxClientSession> client(CreateClientSession());
  ASSERT_TRUE(client->Open("local:" + server.path, ConnSettings()));
  VxConfigClient reader(12, "reader", 1, false);
  ASSERT_TRUE(client->Execute(&reader, VxDeadline(hostile_ms(20000))));
  EXPECT_EQ(4u << 20, reader.GetParameters().at("Big/Value").size());
  EXPECT_EQ("hup", deaf.Ask("waithup 0 20"));
  // The second deaf one's answer is made once the reader's is gone.
  EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetHeldMemory() > (2u << 20); },
                                  std::chrono::seconds(20), std::chrono::milliseconds(5)));
  EXPECT_LE(server.pool->GetHeldMemory(), 6u << 20);
  EXPECT_EQ("open", deaf.Ask("waithup 1 0"));
  EXPECT_GE(count_lines(log, "an answer of "), 1u);
  EXPECT_TRUE(server.Errors(0).empty());
}

// Out of descriptors, connections that sent a part of a unit are closed
// too, the one that has gone longest without completing a request first,
// so an honest client that sends its request at once is served each time.
TEST(VxServerUnderHostileClients, OutOfDescriptorsRequestsBegunMakeRoomOldestFirst) {
  HostileServer server(1, 60000);
  server.pool->SetDescriptorReserve(4);
  pool_test::PyPeer stalls({"clients", server.path, "0"});
  pool_test::PyPeer honest({"clients", server.path, "0"});
  ASSERT_EQ("connected", stalls.Line());
  ASSERT_EQ("connected", honest.Line());
  {
    DescriptorLimit limit(10);
    // Each sends the first byte of a unit (the first ones may already be
    // closed to make room for the last ones).
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ("ok " + std::to_string(i), stalls.Ask("connect"));
      ASSERT_TRUE(server.handler.WaitOpened(static_cast<std::size_t>(i + 1)));
      stalls.Ask("sendhex " + std::to_string(i) + " 20");
    }
    // The last goes on with its unit, but completes none.
    ASSERT_TRUE(stalls.Command("sendhex 9 12"));
    for (int round = 0; round < 2; ++round) {
      const std::string n = std::to_string(round);
      ASSERT_EQ("ok " + n, honest.Ask("connect"));
      ASSERT_TRUE(honest.Command("sendhex " + n + " " + kStatusRequest));
      EXPECT_EQ("ok " + kStatusAnswer, honest.Ask("read " + n + " 16")) << round;
      ASSERT_TRUE(honest.Command("close " + n));
    }
  }
  EXPECT_EQ("hup", stalls.Ask("waithup 0 20"));
  EXPECT_EQ("open", stalls.Ask("waithup 9 0"));
}

// One account other than root holds only its part of the connections and
// of the memory: past its part of connections, its own oldest connection
// without a request makes room, over the local socket and over TCP alike
// (its TCP peers are told by their sockets' owner); past its part of
// memory its large request waits while root's is read.
TEST(VxServerUnderHostileClients, OneAccountHoldsItsPartOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const int kNobody = 65534;
  ConnSettings settings;
  settings.max = 12;  // one account's half: 6
  HostileServer server(1, 60000, VxRequestLimits(), 4u << 20, settings, true);
  pool_test::PyPeer local({"clients", server.path, "0"}, kNobody);
  pool_test::PyPeer tcp({"clients", server.tcp_path, "0"}, kNobody);
  ASSERT_EQ("connected", local.Line());
  ASSERT_EQ("connected", tcp.Line());
  std::size_t opened = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ("ok " + std::to_string(i), local.Ask("connect"));
    ASSERT_TRUE(server.handler.WaitOpened(++opened));
    ASSERT_TRUE(local.Command("sendhex " + std::to_string(i) + " 20"));
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ("ok " + std::to_string(i), tcp.Ask("connect"));
    ASSERT_TRUE(server.handler.WaitOpened(++opened));
  }
  // Eight of one account: its two oldest went.
  EXPECT_EQ("hup", local.Ask("waithup 0 20"));
  EXPECT_EQ("hup", local.Ask("waithup 1 20"));
  EXPECT_EQ("open", local.Ask("waithup 2 0"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ("open", tcp.Ask("waithup " + std::to_string(i) + " 0")) << i;
  // Root is not held to the part: its client is served beside them.
  EXPECT_TRUE(server.StatusWithin(5000));
  // Memory: the account's first large request is read, its second waits,
  // root's is read meanwhile.
  const std::uint64_t kib = 1024;
  ASSERT_TRUE(tcp.Command("sendhex 0 " + store_head(1, 400 * kib) + "00000000"));
  EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetAccountMemory(kNobody) > 1000 * kib; },
                                  std::chrono::seconds(10), std::chrono::milliseconds(5)));
  const std::uint64_t first = server.pool->GetAccountMemory(kNobody);
  ASSERT_TRUE(tcp.Command("sendhex 1 " + store_head(1, 400 * kib) + "00000000"));
  pool_test::PyPeer root({"clients", server.path, "1"});
  ASSERT_EQ("connected", root.Line());
  ASSERT_TRUE(root.Command("sendhex 0 " + store_head(1, 400 * kib) + "00000000"));
  EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetAccountMemory(0) > 1000 * kib; },
                                  std::chrono::seconds(10), std::chrono::milliseconds(5)));
  EXPECT_EQ(first, server.pool->GetAccountMemory(kNobody));
  // Its first one gone, the second has its share.
  ASSERT_TRUE(tcp.Command("close 0"));
  EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetAccountMemory(kNobody) == first; },
                                  std::chrono::seconds(10), std::chrono::milliseconds(5)));
  EXPECT_EQ(server.pool->GetHeldMemory(), first + server.pool->GetAccountMemory(0));
}


// Clients at rest (each completed its request and sent nothing since) are
// candidates too. At its part, an account's own oldest at rest makes room
// for its new connection; another account still gets in and is served. Out
// of descriptors, the account holding most gives way to root: one of its
// clients at rest goes, and root's client is served.
TEST(VxServerUnderHostileClients, ClientsAtRestMakeRoomForOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const int kNobody = 65534;
  ConnSettings settings;
  settings.max = 12;  // one account's half: 6
  HostileServer server(1, 60000, VxRequestLimits(), 4u << 20, settings);
  server.pool->SetDescriptorReserve(4);
  pool_test::PyPeer rest({"clients", server.path, "0"}, kNobody);
  pool_test::PyPeer other({"clients", server.path, "0"}, kNobody - 1);
  pool_test::PyPeer root({"clients", server.path, "0"});
  ASSERT_EQ("connected", rest.Line());
  ASSERT_EQ("connected", other.Line());
  ASSERT_EQ("connected", root.Line());
  const auto served = [](pool_test::PyPeer& peer, int i) {
    const std::string n = std::to_string(i);
    return peer.Ask("sendhex " + n + " " + kStatusRequest) == "ok" &&
           peer.Ask("read " + n + " 16 20") == "ok " + kStatusAnswer;
  };
  std::size_t opened = 0;
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ("ok " + std::to_string(i), rest.Ask("connect"));
    ASSERT_TRUE(server.handler.WaitOpened(++opened));
    ASSERT_TRUE(served(rest, i)) << i;
  }
  // The seventh took the place of the first, which had rested longest.
  EXPECT_EQ("hup", rest.Ask("waithup 0 20"));
  EXPECT_EQ("open", rest.Ask("waithup 1 0"));
  ASSERT_EQ("ok 0", other.Ask("connect"));
  EXPECT_TRUE(served(other, 0));
  {
    DescriptorLimit limit(1);
    ASSERT_EQ("ok 0", root.Ask("connect"));
    EXPECT_TRUE(served(root, 0));
  }
  // The account holding six paid, not the one holding one.
  EXPECT_EQ("hup", rest.Ask("waithup 1 20"));
  EXPECT_EQ("open", other.Ask("waithup 0 0"));
  EXPECT_EQ("open", rest.Ask("waithup 6 0"));
}


// Past the memory bound, the answer of a client that reads it takes the
// memory of a stalled request of the account holding more: uid nobody's
// one large request (past its part, as it holds nothing else) gives way,
// not root's answer.
TEST(VxServerUnderHostileClients, AStalledRequestGivesWayToAnAnswerRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const int kNobody = 65534;
  const std::uint64_t kib = 1024;
  VxRequestLimits limits;
  limits.request_size = 2u << 20;
  HostileServer server(1, 60000, limits, 3584 * kib);
  // Within what an answer may leave with its connection (the request's
  // size bound), and so much more than the sockets take, even with its
  // reader draining them on a busy machine, that what is left of it can
  // only fit in the room of the stalled request.
  server.SetAnswer(std::string(1900 * kib, 'a'));
  pool_test::PyPeer staller({"clients", server.path, "1"}, kNobody);
  ASSERT_EQ("connected", staller.Line());
  ASSERT_TRUE(staller.Command("sendhex 0 " + store_head(1, 1000 * kib)));
  ASSERT_TRUE(vx_test::eventually([&] { return server.pool->GetAccountMemory(kNobody) > 2500 * kib; },
                                  std::chrono::seconds(10), std::chrono::milliseconds(5)))
      << server.pool->GetAccountMemory(kNobody);
  std::unique_ptr<VxClientSession> client(CreateClientSession());
  ASSERT_TRUE(client->Open("local:" + server.path, ConnSettings()));
  VxConfigClient reader(12, "reader", 1, false);
  ASSERT_TRUE(client->Execute(&reader, VxDeadline(hostile_ms(20000))));
  EXPECT_EQ(1900 * kib, reader.GetParameters().at("Big/Value").size());
  EXPECT_EQ("hup", staller.Ask("waithup 0 20"));
  EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetHeldMemory() == 0; }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(5)))
      << server.pool->GetHeldMemory();
}

// An account whose unread answer made room for another's holds nothing
// afterwards, and nothing holds its requests back: its small requests are
// answered at once on a connection it kept and on a new one, and so are
// thousands sent back to back on one connection. While it still leaves a
// large answer unread, its small requests go on too.
TEST(VxServerUnderHostileClients, AnAccountWhoseAnswerWentIsNotHeldBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const int kNobody = 65534;
  const std::uint64_t kMiB = 1u << 20;
  const int kTimeoutMs = 20000;
  HostileServer server(2, kTimeoutMs, VxRequestLimits(), 8 * kMiB);
  server.SetAnswerSizes({{21, 8 * kMiB}, {20, kMiB}});
  pool_test::PyPeer peer({"clients", server.path, "2"}, kNobody);
  ASSERT_EQ("connected", peer.Line());
  const auto status = [&peer](int i, int seconds) {
    const std::string n = std::to_string(i);
    return peer.Ask("sendhex " + n + " " + kStatusRequest) == "ok" &&
           peer.Ask("read " + n + " 16 " + std::to_string(seconds)) == "ok " + kStatusAnswer;
  };
  EXPECT_TRUE(status(0, 20));
  EXPECT_TRUE(status(1, 20));
  VxConfigClient huge(21, "huge", 1, false);
  ASSERT_EQ("ok 2", peer.Ask("connect"));
  ASSERT_TRUE(peer.Command("sendhex 2 " + request_hex(huge)));
  ASSERT_TRUE(vx_test::eventually([&] { return server.pool->GetAccountMemory(kNobody) > 4 * kMiB; },
                                  std::chrono::seconds(20), std::chrono::milliseconds(5)));
  // While its answer waits unread, small requests of the account go on.
  EXPECT_TRUE(status(0, 15));
  // Root reads one that takes the room of the unread one.
  std::unique_ptr<VxClientSession> client(CreateClientSession());
  ASSERT_TRUE(client->Open("local:" + server.path, ConnSettings()));
  VxConfigClient reader(20, "reader", 1, false);
  ASSERT_TRUE(client->Execute(&reader, VxDeadline(hostile_ms(20000))));
  EXPECT_EQ(kMiB, reader.GetParameters().at("Big/Value").size());
  EXPECT_EQ("hup", peer.Ask("waithup 2 20"));
  ASSERT_TRUE(vx_test::eventually([&] { return server.pool->GetAccountMemory(kNobody) == 0; },
                                  std::chrono::seconds(20), std::chrono::milliseconds(5)));
  // Answered well within the timeout, on an old connection and a new one.
  EXPECT_TRUE(status(0, 10));
  ASSERT_EQ("ok 3", peer.Ask("connect"));
  EXPECT_TRUE(status(3, 10));
  // Back to back on one connection, all answered.
  const int kPipelined = 5000, kPerRead = 100;
  std::string many, answers;
  for (int i = 0; i < kPipelined; ++i) many += kStatusRequest;
  for (int i = 0; i < kPerRead; ++i) answers += kStatusAnswer;
  ASSERT_EQ("ok", peer.Ask("sendhex 1 " + many));
  int answered = 0;
  while (answered < kPipelined &&
         peer.Ask("read 1 " + std::to_string(16 * kPerRead) + " 60") == "ok " + answers)
    answered += kPerRead;
  EXPECT_EQ(kPipelined, answered);
}
}  // namespace pool_hostile_test


namespace pool_hostile_test {

// An answer larger than the memory bound, read whole, leaves nothing held
// for its request: asked again with another connection of the account
// open, it is made and answered each time, well before the timeout.
TEST(VxServerUnderHostileClients, AnAnswerPastTheBoundReadWholeIsAnsweredAgain) {
  const std::uint64_t kMiB = 1u << 20;
  const std::size_t kAnswer = 10500000;
  HostileServer server(2, 60000, VxRequestLimits(), 8 * kMiB);
  server.SetAnswerSizes({{30, kAnswer}});
  std::unique_ptr<VxClientSession> other(CreateClientSession());
  ASSERT_TRUE(other->Open("local:" + server.path, ConnSettings()));
  VxAgentStatusClient status;
  ASSERT_TRUE(other->Execute(&status, VxDeadline(hostile_ms(20000))));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<VxClientSession> client(CreateClientSession());
    ASSERT_TRUE(client->Open("local:" + server.path, ConnSettings()));
    VxConfigClient request(30, "large", 1, false);
    ASSERT_TRUE(client->Execute(&request, VxDeadline(hostile_ms(20000))));
    EXPECT_EQ(kAnswer, request.GetParameters().at("Big/Value").size());
    EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetHeldMemory() == 0; }, std::chrono::seconds(20),
                                    std::chrono::milliseconds(5)));
  }
  EXPECT_TRUE(server.Errors(0).empty());
}

// With the bound of each answer known before it is made, clients that ask
// for large answers and never read them have only as many made as the
// memory holds: none is made to be dropped, and the workers stay free for
// the others.
TEST(VxServerUnderHostileClients, AnswersAreMadeOnlyIntoRoomReservedForThem) {
  vx_test::ipc_log_capture_t log(LogClass::kError);
  const std::uint64_t kMiB = 1u << 20;
  const int kDeaf = 10;
  HostileServer server(2, 60000, VxRequestLimits(), 32 * kMiB);
  server.SetAnswerSizes({{40, 4 * kMiB}});
  server.pool->SetAnswerBound([](const char* data, std::size_t size, std::uint64_t* parameters) -> std::uint64_t {
    *parameters = 1;
    // A Config request of application 40: its id, its type, the application.
    const std::string app40("\0\0\x20\x03", 4);
    return size >= 12 && std::string(data, 4) == app40 && static_cast<unsigned char>(data[11]) == 40
               ? 4 * kMiB + 4096
               : 0;
  });
  pool_test::PyPeer deaf({"clients", server.path, std::to_string(kDeaf)});
  ASSERT_EQ("connected", deaf.Line());
  for (int i = 0; i < kDeaf; ++i) {
    // Each asks in other bytes (its pid).
    VxConfigClient request(40, "deaf", 100 + i, false);
    ASSERT_TRUE(deaf.Command("sendhex " + std::to_string(i) + " " + request_hex(request)));
  }
  ASSERT_TRUE(vx_test::eventually([&] { return server.configs_made >= 2 && server.pool->GetHeldMemory() >= 8 * kMiB; },
                                  std::chrono::seconds(20), std::chrono::milliseconds(5)));
  EXPECT_TRUE(server.StatusWithin(10000));
  EXPECT_TRUE(server.StatusWithin(10000));
  EXPECT_LT(server.configs_made, kDeaf);
  EXPECT_LE(server.pool->GetHeldMemory(), 32 * kMiB);
  EXPECT_EQ(0u, count_lines(log, "an answer of "));
  EXPECT_TRUE(server.Errors(0).empty());
}

}  // namespace pool_hostile_test

namespace pool_hostile_test {

// The answer bound the way the agent tells it: for a Config request, what
// the configuration it names takes (its size and a little more), so that
// three times that is reserved while the answer is made.
VxPersistentServerPoolManager::VxAnswerBound config_bound(const std::map<unsigned, std::size_t>& sizes) {
  return [sizes](const char* data, std::size_t size, std::uint64_t* parameters) -> std::uint64_t {
    *parameters = 1;
    const std::string config_id("\0\0\x20\x03", 4);
    if (size < 12 || std::string(data, 4) != config_id) return 0;
    const auto s = sizes.find(static_cast<unsigned char>(data[11]));
    return s == sizes.end() ? 0 : s->second + 4096;
  };
}

// The bytes of a Config answer whose one value takes `value` bytes: its
// header, the count, the name and the value, each with its length.
std::size_t config_answer_size(std::size_t value) { return 12 + 4 + std::string("Big/Value").size() + 4 + value; }

// Answers of a quarter, a half, one and one and a half times the memory
// for requests and answers, each made into room reserved for three times
// its bound, are answered every way their client asks: read late, whole,
// again, slowly, half then closed, and again; for root and for another
// account, with another connection of the account kept open throughout.
class VxAnswersOfAnySize : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(VxAnswersOfAnySize, AreAnsweredEveryWayTheyAreAsked) {
  const std::uint64_t budget = GetParam();
  const unsigned kApp = 50;
  const std::vector<std::uint64_t> sizes = {budget / 4, budget / 2, budget, budget + budget / 2};
  std::vector<int> users = {-1};
  if (::geteuid() == 0) users.push_back(65534);
  HostileServer server(2, 60000, VxRequestLimits(), budget);
  for (const std::uint64_t value : sizes) {
    SCOPED_TRACE("answer value " + std::to_string(value));
    server.SetAnswerSizes({{kApp, value}});
    server.pool->SetAnswerBound(config_bound(server.answer_sizes));
    const std::string whole = std::to_string(config_answer_size(value));
    VxConfigClient request(kApp, "component", 1, false);
    const std::string ask = request_hex(request);
    for (const int user : users) {
      SCOPED_TRACE("uid " + std::to_string(user));
      pool_test::PyPeer peer({"clients", server.path, "2"}, user);
      ASSERT_EQ("connected", peer.Line());
      // Connection 1 stays open, idle, all along.
      // Late: its answer is made before its client reads.
      const int made = server.configs_made;
      ASSERT_TRUE(peer.Command("sendhex 0 " + ask));
      EXPECT_TRUE(vx_test::eventually([&] { return server.configs_made > made; }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(5)));
      EXPECT_EQ("ok " + whole, peer.Ask("drain 0 " + whole + " 60"));
      for (int again = 0; again < 2; ++again) {
        ASSERT_TRUE(peer.Command("sendhex 0 " + ask));
        EXPECT_EQ("ok " + whole, peer.Ask("drain 0 " + whole + " 60")) << again;
      }
      ASSERT_TRUE(peer.Command("sendhex 0 " + ask));
      EXPECT_EQ("ok " + whole, peer.Ask("drain 0 " + whole + " 60 slow"));
      // Half read, then closed: the next connection asks again.
      const std::string half = std::to_string(config_answer_size(value) / 2);
      ASSERT_EQ("ok 2", peer.Ask("connect"));
      ASSERT_TRUE(peer.Command("sendhex 2 " + ask));
      EXPECT_EQ("ok " + half, peer.Ask("drain 2 " + half + " 60"));
      ASSERT_TRUE(peer.Command("close 2"));
      ASSERT_EQ("ok 3", peer.Ask("connect"));
      ASSERT_TRUE(peer.Command("sendhex 3 " + ask));
      EXPECT_EQ("ok " + whole, peer.Ask("drain 3 " + whole + " 60"));
      ASSERT_TRUE(peer.Command("sendhex 0 " + ask));
      EXPECT_EQ("ok " + whole, peer.Ask("drain 0 " + whole + " 60"));
      EXPECT_EQ("open", peer.Ask("waithup 1 0"));
      EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetHeldMemory() == 0; }, std::chrono::seconds(20),
                                      std::chrono::milliseconds(5)))
          << server.pool->GetHeldMemory();
    }
  }
  // A client that closes with half its answer unread may have its worker's
  // send fail; no request fails otherwise (none waits out its time).
  for (const std::string& e : server.Errors(0)) EXPECT_NE(std::string::npos, e.find("Send")) << e;
}

INSTANTIATE_TEST_SUITE_P(Budgets, VxAnswersOfAnySize,
                         ::testing::Values(std::uint64_t(1) << 20, std::uint64_t(4) << 20, std::uint64_t(8) << 20,
                                           std::uint64_t(16) << 20));

// An account that is not attacking has its answer while another keeps
// fifteen connections asking answers it never reads: past the bound, the
// account holding most gives way, one answer after another, until the
// room fits.
TEST(VxServerUnderHostileClients, AnAnswerAskedBesideNeverReadersIsAnsweredAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const int kNobody = 65534;
  const std::uint64_t kMiB = 1u << 20;
  const int kDeaf = 15;
  HostileServer server(2, 60000, VxRequestLimits(), 32 * kMiB);
  server.SetAnswerSizes({{51, 1000000}, {52, 10000000}});
  server.pool->SetAnswerBound(config_bound(server.answer_sizes));
  pool_test::PyPeer deaf({"clients", server.path, std::to_string(kDeaf)}, kNobody);
  ASSERT_EQ("connected", deaf.Line());
  for (int i = 0; i < kDeaf; ++i) {
    VxConfigClient request(51, "deaf", 100 + i, false);
    ASSERT_TRUE(deaf.Command("sendhex " + std::to_string(i) + " " + request_hex(request)));
  }
  ASSERT_TRUE(vx_test::eventually([&] { return server.pool->GetAccountMemory(kNobody) >= 8 * kMiB; },
                                  std::chrono::seconds(30), std::chrono::milliseconds(5)))
      << server.pool->GetAccountMemory(kNobody);
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<VxClientSession> client(CreateClientSession());
    ASSERT_TRUE(client->Open("local:" + server.path, ConnSettings()));
    VxConfigClient request(52, "reader", 1, false);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->Execute(&request, VxDeadline(hostile_ms(20000)))) << round;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("root's 10 MB answer beside %d never-readers: %.3f s\n", kDeaf, seconds);
    EXPECT_EQ(10000000u, request.GetParameters().at("Big/Value").size());
    EXPECT_LT(seconds, 10.0);
    EXPECT_LE(server.pool->GetHeldMemory(), 32 * kMiB);
  }
  EXPECT_TRUE(server.Errors(0).empty());
}

// A request of an account past its part, whose answer needs the whole
// budget, has the answers another account never reads give way once it
// has waited a second: the server's loop wakes for that second, though
// nothing else is due before the exchange timeout.
TEST(VxServerUnderHostileClients, AWaiterPastItsPartHasItsTurnWithinSecondsNotAtTheTimeout) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const int kTimeoutMs = 60000;
  // The never-read answers are held whole (what their sockets took
  // included) and fit their account's half of the budget together.
  HostileServer server(2, kTimeoutMs, VxRequestLimits(), (5u << 20) / 2);
  server.SetAnswerSizes({{51, 300000}, {52, 1000000}});
  server.pool->SetAnswerBound(config_bound(server.answer_sizes));
  pool_test::PyPeer deaf({"clients", server.path, "2"}, 65533);
  ASSERT_EQ("connected", deaf.Line());
  for (int i = 0; i < 2; ++i) {
    VxConfigClient request(51, "deaf", 100 + i, false);
    ASSERT_TRUE(deaf.Command("sendhex " + std::to_string(i) + " " + request_hex(request)));
  }
  ASSERT_TRUE(vx_test::eventually([&] { return server.configs_made.load() == 2; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(5)));
  ASSERT_GT(server.pool->GetAccountMemory(65533), 0u);
  pool_test::PyPeer asker({"clients", server.path, "1"}, 65534);
  ASSERT_EQ("connected", asker.Line());
  for (int round = 0; round < 2; ++round) {
    VxConfigClient request(52, "asker", 1 + round, false);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(asker.Command("sendhex 0 " + request_hex(request)));
    // Its first bytes come once there is room for its answer.
    const std::string first = asker.Ask("read 0 4 30");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("a 1 MB answer past its part beside 2 never read: first bytes after %.3f s\n", seconds);
    ASSERT_EQ(0u, first.rfind("ok ", 0)) << first;
    EXPECT_LT(seconds, 15.0);
    // The rest of it, so that the next round asks afresh.
    EXPECT_EQ(0u, asker.Ask("drain 0 100000000 2").rfind("timeout ", 0));
  }
  EXPECT_LE(server.pool->GetHeldMemory(), 3u << 20);
}

// A client that reads its answer slowly at first is seen taking it, though
// its socket has no room for more all the while: its answer, past its
// account's part, does not give way to another account's request a second
// after it was made.
TEST(VxServerUnderHostileClients, AnAnswerReadSlowlyAtFirstIsNotGivenWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  HostileServer server(2, 30000, VxRequestLimits(), 1u << 20);
  server.SetAnswerSizes({{51, 100000}, {52, 900000}});
  server.pool->SetAnswerBound(config_bound(server.answer_sizes));
  pool_test::PyPeer slow({"clients", server.path, "1"}, 65534);
  pool_test::PyPeer other({"clients", server.path, "1"}, 65533);
  ASSERT_EQ("connected", slow.Line());
  ASSERT_EQ("connected", other.Line());
  VxConfigClient asked(52, "slow", 1, false);
  ASSERT_TRUE(slow.Command("sendhex 0 " + request_hex(asked)));
  ASSERT_TRUE(vx_test::eventually([&] { return server.configs_made.load() == 1; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(5)));
  // 65533, holding nothing, asks within its part for room that 65534's
  // answer holds.
  VxConfigClient within(51, "other", 2, false);
  ASSERT_TRUE(other.Command("sendhex 0 " + request_hex(within)));
  // 15 KiB over 1.5 s, then the rest.
  const std::string whole = std::to_string(config_answer_size(900000));
  EXPECT_EQ("ok " + whole, slow.Ask("trickle 0 " + whole + " 15360 0.1"));
  // The other's answer comes once that one is taken.
  const std::string first = other.Ask("read 0 4 20");
  EXPECT_EQ(0u, first.rfind("ok ", 0)) << first;
  EXPECT_LE(server.pool->GetHeldMemory(), 2u << 20);
}

// Root's status is taken up before the requests of other accounts waiting
// for the one worker, whose answers each take a while to make: it waits
// for one answer in the making at most, not for a turn of every account.
TEST(VxServerUnderHostileClients, RootIsTakenUpBeforeOthersWaitingForAWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const int kAccounts = 8, kEach = 3, kMakingMs = 400;
  HostileServer server(1, 60000);
  server.answer_sizes = {{51, 1000}};
  server.pool->SetAnswerBound(config_bound(server.answer_sizes));
  server.making_ms = kMakingMs;
  std::vector<std::unique_ptr<pool_test::PyPeer>> askers;
  for (int a = 0; a < kAccounts; ++a) {
    askers.emplace_back(new pool_test::PyPeer({"clients", server.path, std::to_string(kEach)}, 65520 + a));
    ASSERT_EQ("connected", askers.back()->Line());
  }
  for (int i = 0; i < kEach; ++i)
    for (auto& asker : askers) {
      VxConfigClient request(51, "slow", 100 + i, false);
      ASSERT_TRUE(asker->Command("sendhex " + std::to_string(i) + " " + request_hex(request)));
    }
  ASSERT_TRUE(vx_test::eventually([&] { return server.configs_made.load() >= 1; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(5)));
  // A turn of every account would be kAccounts answers' making.
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.StatusWithin(30000)) << round;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("root's status beside %d accounts' answers of %d ms: %.3f s\n", kAccounts, kMakingMs, seconds);
    EXPECT_LT(seconds, 4 * kMakingMs / 1000.0) << round;
  }
  EXPECT_LT(server.configs_made.load(), kAccounts * kEach);
  EXPECT_TRUE(server.Errors(0).empty());
}

// A client that hangs up while its request waits for the worker has no
// answer made for it: the worker goes on to the next request, nothing is
// sent into a broken pipe, and what the request held comes back.
TEST(VxServerUnderHostileClients, NoAnswerIsMadeForAClientGone) {
  vx_test::ipc_log_capture_t log(LogClass::kError);
  HostileServer server(1, 60000);
  server.answer_sizes = {{51, 1000}, {52, 4000000}};
  server.pool->SetAnswerBound(config_bound(server.answer_sizes));
  server.making_ms = 500;
  pool_test::PyPeer peers({"clients", server.path, "2"});
  ASSERT_EQ("connected", peers.Line());
  VxConfigClient first(51, "first", 1, false), gone(52, "gone", 2, false);
  ASSERT_TRUE(peers.Command("sendhex 0 " + request_hex(first)));
  ASSERT_TRUE(vx_test::eventually([&] { return server.configs_made.load() == 1; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(5)));
  // Asked and gone while the worker makes the first answer.
  ASSERT_TRUE(peers.Command("sendhex 1 " + request_hex(gone)));
  ASSERT_TRUE(peers.Command("close 1"));
  // Served after the one gone, in the order they came.
  EXPECT_TRUE(server.StatusWithin(30000));
  EXPECT_EQ(1, server.configs_made.load());
  EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetHeldMemory() == 0; }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(5)))
      << server.pool->GetHeldMemory();
  EXPECT_EQ(0u, count_lines(log, "Send"));
  EXPECT_TRUE(server.Errors(0).empty());
}

// The bytes of a hex text.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A one-shot client as many tools are (nc -N, socat, scripts): it sends
// its whole request, shuts its sending side and then reads until the
// server closes. Returns the bytes it read (-1 when it could not ask).
class one_shot_t {
 public:
  one_shot_t(const std::string& address, const std::string& request) {
    const std::string tcp = "tcp:127.0.0.1:";
    if (address.compare(0, tcp.size(), tcp) == 0) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(tcp.size()))));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", address.c_str());
      if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    }
    const timeval t = {60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    asked_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
             ::shutdown(fd_, SHUT_WR) == 0;
  }
  ~one_shot_t() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until the end of the stream (or 60 s without a byte).
  long long ReadAll() {
    if (!asked_) return -1;
    long long total = 0;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return total;
      total += n;
    }
  }

 private:
  int fd_ = -1;
  bool asked_ = false;
};

// Clients that shut their sending side once their request is sent are
// answered whole, on the local socket and over TCP: an answer small and
// one many times a socket's buffer, asked while the one worker makes
// another answer (so their requests wait taken up, with room reserved for
// their answers), then read.
TEST(VxServerUnderHostileClients, AClientDoneSendingIsAnswered) {
  vx_test::ipc_log_capture_t log(LogClass::kError);
  HostileServer server(1, 60000, VxRequestLimits(), 256u << 20, ConnSettings(), true);
  server.SetAnswerSizes({{51, 1000}, {52, 4000000}});
  server.pool->SetAnswerBound(config_bound(server.answer_sizes));
  server.making_ms = 200;
  VxConfigClient small_request(51, "small", 1, false), large_request(52, "large", 2, false);
  const std::string small = unhex(request_hex(small_request)), large = unhex(request_hex(large_request));
  for (const std::string& address : {server.path, server.tcp_path}) {
    SCOPED_TRACE(address);
    // Takes the worker up first.
    one_shot_t busy(address, small);
    ASSERT_TRUE(vx_test::eventually([&] { return server.configs_made.load() > 0; }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(5)));
    std::vector<std::unique_ptr<one_shot_t>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back(new one_shot_t(address, small));
      clients.emplace_back(new one_shot_t(address, large));
    }
    EXPECT_EQ(static_cast<long long>(config_answer_size(1000)), busy.ReadAll());
    for (std::size_t i = 0; i < clients.size(); ++i)
      EXPECT_EQ(static_cast<long long>(config_answer_size(i % 2 ? 4000000 : 1000)), clients[i]->ReadAll()) << i;
    server.configs_made = 0;
  }
  EXPECT_TRUE(vx_test::eventually([&] { return server.pool->GetHeldMemory() == 0; }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(5)))
      << server.pool->GetHeldMemory();
  EXPECT_TRUE(server.Errors(0).empty());
}

}  // namespace pool_hostile_test
