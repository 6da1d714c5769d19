// Round trip of a small request/response over a UNIX socket: through the
// IPC library's data unit, with a deadline on every call and without, beside
// plain ping-pongs of the same bytes: blocking sockets moving the whole
// message in one call, and non-blocking sockets waiting in ppoll, reading
// either field by field or the whole message in one call (the library's own
// mechanism: wait, then one read that takes what is there).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include "ipc/vx_factory.h"
#include "ipc/vx_log.h"
#include "ipc/vx_pdu.h"

using namespace vexil::base;
using namespace vexil::ipc;

namespace {

const std::string kPayload(64, 'p');
const std::int32_t kCommand = 0x2003;

std::string temp_socket_path(const char* name) {
  char tmpl[] = "/tmp/vx_bench_XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

VxTimeout seconds(int s) { return VxTimeout(s, VxTimeout::kSeconds); }

void BM_DdpUnitRoundTrip(benchmark::State& state) {
  GetIpcLog().SetLevel(LogClass::kOff);
  const std::string path = temp_socket_path("ddp");
  VxIPCPtr server = VxIpcFactory::Instance().CreateIpc("local:" + path, "");
  server->SetServerSide(true);
  server->Create();
  server->Listen(5);
  std::thread peer([&] {
    VxIfIPCPtr conn = server->Accept(5, seconds(10));
    VxDdpUnit in, out;
    in.SetConnection(conn);
    out.SetConnection(conn);
    for (;;) {
      in.SetDeadline(VxDeadline(seconds(10)));
      out.SetDeadline(VxDeadline(seconds(10)));
      const std::int32_t cmd = in.GetInt32();
      if (cmd == 0) break;
      const std::string body = in.GetString();
      out.AddInt32(cmd);
      out.AddString(body);
      out.Flush();
    }
  });
  VxIPCPtr client = VxIpcFactory::Instance().CreateIpc("", "local:" + path);
  client->Connect(seconds(10));
  VxDdpUnit req, resp;
  req.SetConnection(client);
  resp.SetConnection(client);
  // Argument 1: every call bounded by a deadline; 0: no deadline.
  const bool with_deadline = state.range(0) != 0;
  for (auto _ : state) {
    const VxDeadline deadline(with_deadline ? seconds(10) : kTimeoutInfinite);
    req.SetDeadline(deadline);
    resp.SetDeadline(deadline);
    req.AddInt32(kCommand);
    req.AddString(kPayload);
    req.Flush();
    benchmark::DoNotOptimize(resp.GetInt32());
    benchmark::DoNotOptimize(resp.GetString());
  }
  req.AddInt32(0);
  req.Flush();
  peer.join();
  client->Close();
  server->Close();
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}
BENCHMARK(BM_DdpUnitRoundTrip)->ArgName("deadline")->Arg(1)->Arg(0)->UseRealTime();

bool read_all(int fd, char* p, std::size_t n) {
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Waits for the descriptor as the library does when a call would block.
bool wait_for(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  return ::ppoll(&p, 1, nullptr, nullptr) >= 0;
}

bool nb_read_all(int fd, char* p, std::size_t n) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLIN)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool nb_write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The same bytes the data unit puts on the wire: command, length, payload.
std::string wire_message() {
  std::string message(8 + kPayload.size(), '\0');
  const std::uint32_t cmd = htonl(kCommand), len = htonl(static_cast<std::uint32_t>(kPayload.size()));
  std::memcpy(&message[0], &cmd, 4);
  std::memcpy(&message[4], &len, 4);
  std::memcpy(&message[8], kPayload.data(), kPayload.size());
  return message;
}

// A connected pair of UNIX stream sockets through a listener, as the
// library's connections are made; `echo` serves the far end on a thread.
template <class Echo>
void raw_ping_pong(benchmark::State& state, const char* name, Echo echo,
                   bool (*exchange)(int fd, const std::string& out, std::string& in)) {
  const std::string path = temp_socket_path(name);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, 5);
  const std::string message = wire_message();
  std::thread peer([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    echo(fd, message.size());
    ::close(fd);
  });
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  std::string in(message.size(), '\0');
  for (auto _ : state) {
    if (!exchange(fd, message, in)) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  ::close(fd);
  peer.join();
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

// Blocking sockets, the whole message in one call each way.
void BM_PlainSocketPingPong(benchmark::State& state) {
  raw_ping_pong(
      state, "plain",
      [](int fd, std::size_t size) {
        std::string buf(size, '\0');
        while (read_all(fd, &buf[0], buf.size()) && write_all(fd, buf.data(), buf.size())) {
        }
      },
      [](int fd, const std::string& out, std::string& in) {
        return write_all(fd, out.data(), out.size()) && read_all(fd, &in[0], in.size());
      });
}
BENCHMARK(BM_PlainSocketPingPong)->UseRealTime();

// Non-blocking sockets and ppoll, one send and three reads (command,
// length, body) per side, as the data unit exchanges a request.
bool nb_read_fields(int fd, std::string& in) {
  return nb_read_all(fd, &in[0], 4) && nb_read_all(fd, &in[4], 4) && nb_read_all(fd, &in[8], in.size() - 8);
}

void BM_NonBlockingPpollPingPong(benchmark::State& state) {
  raw_ping_pong(
      state, "nb",
      [](int fd, std::size_t size) {
        std::string buf(size, '\0');
        while (nb_read_fields(fd, buf) && nb_write_all(fd, buf.data(), buf.size())) {
        }
      },
      [](int fd, const std::string& out, std::string& in) {
        return nb_write_all(fd, out.data(), out.size()) && nb_read_fields(fd, in);
      });
}
BENCHMARK(BM_NonBlockingPpollPingPong)->UseRealTime();

// Non-blocking sockets and ppoll, the whole message in one read per side.
void BM_NonBlockingPpollWholePingPong(benchmark::State& state) {
  raw_ping_pong(
      state, "nbw",
      [](int fd, std::size_t size) {
        std::string buf(size, '\0');
        while (wait_for(fd, POLLIN) && nb_read_all(fd, &buf[0], buf.size()) &&
               nb_write_all(fd, buf.data(), buf.size())) {
        }
      },
      [](int fd, const std::string& out, std::string& in) {
        return nb_write_all(fd, out.data(), out.size()) && wait_for(fd, POLLIN) && nb_read_all(fd, &in[0], in.size());
      });
}
BENCHMARK(BM_NonBlockingPpollWholePingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(
      argc, argv,
      {{"data unit with deadline / plain blocking", "BM_DdpUnitRoundTrip/deadline:1", "BM_PlainSocketPingPong"},
       {"data unit without deadline / plain blocking", "BM_DdpUnitRoundTrip/deadline:0", "BM_PlainSocketPingPong"},
       {"data unit with deadline / non-blocking + ppoll", "BM_DdpUnitRoundTrip/deadline:1",
        "BM_NonBlockingPpollPingPong"},
       {"non-blocking + ppoll / plain blocking", "BM_NonBlockingPpollPingPong", "BM_PlainSocketPingPong"}});
}

// ---------------------------------------------------------------------------
// Requests through sessions: AgentStatus (4 bytes out, 16 back) and a Config
// answered with 10 parameters, from client sessions to a server session with
// a given number of worker threads, beside a plain blocking-socket server
// with as many threads exchanging the same bytes. Every case gives requests
// per second and the median and 99th percentile latency of one request
// (counters p50_us and p99_us). Each case runs for at least two seconds, many
// iterations of 2,000 requests, so that the percentiles rest on enough
// requests; the ratios between cases are those of the percentiles, which
// leave out the start and end of the client threads in every iteration.
// ---------------------------------------------------------------------------

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "ipc/vx_pool_client.h"
#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_config.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_session.h"

namespace request_bench {

using vexil::postd::VxAgentStatusClient;
using vexil::postd::VxAgentStatusServer;
using vexil::postd::VxConfigClient;
using vexil::postd::VxConfigServer;
using vexil::postd::VxParamMap;

enum Kind { kStatus = 0, kConfig = 1 };

VxParamMap ten_parameters() {
  VxParamMap m;
  for (int i = 0; i < 10; ++i) m["Section/Key" + std::to_string(i)] = "value-" + std::to_string(i);
  return m;
}

vexil::ipc::VxClientProtocol* make_request(Kind kind) {
  if (kind == kStatus) return new VxAgentStatusClient();
  return new VxConfigClient(17, "scanner", 4242, false);
}

// The bytes a request and its answer take on the wire.
std::string request_bytes(Kind kind) {
  std::unique_ptr<vexil::ipc::VxClientProtocol> req(make_request(kind));
  VxDdpUnit u;
  u.AddInt32(req->GetId());
  req->WriteRequest(u);
  return u.GetData();
}

std::string answer_bytes(Kind kind) {
  VxDdpUnit u;
  u.AddInt32(2);
  u.AddInt32(1);
  if (kind == kStatus) {
    u.AddInt32(2);
    u.AddInt32(1);
  } else {
    const VxParamMap m = ten_parameters();
    u.AddInt32(static_cast<std::int32_t>(m.size()));
    for (const auto& p : m) {
      u.AddString(p.first);
      u.AddString(p.second);
    }
  }
  return u.GetData();
}

VxAgentStatusServer::result_t status_handler() { return VxAgentStatusServer::result_t(2, 1); }
VxConfigServer::result_t config_handler(const VxConfigServer::args_t&) {
  return VxConfigServer::result_t(true, ten_parameters());
}

// A server session with its worker threads, serving both requests.
class SessionServer {
 public:
  SessionServer(const std::string& address, int workers)
      : m_status(&status_handler),
        m_config(&config_handler),
        m_session(new VxPersistentServerPoolManager(&VxIpcFactory::Instance())) {
    m_session.Register(&m_status);
    m_session.Register(&m_config);
    m_session.Open(address, ConnSettings());
    for (int i = 0; i < workers; ++i)
      m_threads.emplace_back([this] {
        while (!m_stop.load()) {
          try {
            m_session.Execute(nullptr, VxDeadline(seconds(1)));
          } catch (const std::exception&) {
          }
        }
      });
  }
  ~SessionServer() {
    m_stop = true;
    m_session.Close();
    for (std::thread& t : m_threads) t.join();
  }

 private:
  VxAgentStatusServer m_status;
  VxConfigServer m_config;
  VxServerSession m_session;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// Blocking sockets: each worker thread polls its share of the connections
// and answers a readable one with blocking reads and writes.
class RawServer {
 public:
  RawServer(const std::string& path, int workers, int clients, Kind kind)
      : m_request(request_bytes(kind)), m_answer(answer_bytes(kind)) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(m_listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    ::listen(m_listener, 128);
    m_shares.resize(workers);
    m_acceptor = std::thread([this, clients] {
      for (int i = 0; i < clients; ++i) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        m_shares[i % m_shares.size()].push_back(fd);
      }
    });
    m_workers_count = workers;
  }
  // Starts serving once every client has connected.
  void Start() {
    m_acceptor.join();
    for (int w = 0; w < m_workers_count; ++w)
      m_threads.emplace_back([this, w] {
        std::vector<struct pollfd> fds;
        for (int fd : m_shares[w]) fds.push_back({fd, POLLIN, 0});
        std::string buf(m_request.size(), '\0');
        while (!fds.empty()) {
          if (::poll(fds.data(), fds.size(), -1) < 0) break;
          for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            if (!read_all(fds[i].fd, &buf[0], buf.size()) || !write_all(fds[i].fd, m_answer.data(), m_answer.size())) {
              ::close(fds[i].fd);
              fds[i].fd = -1;
            }
          }
          fds.erase(std::remove_if(fds.begin(), fds.end(), [](const struct pollfd& p) { return p.fd < 0; }),
                    fds.end());
        }
      });
  }
  ~RawServer() {
    for (std::thread& t : m_threads) t.join();  // the clients close first
    ::close(m_listener);
  }

 private:
  std::string m_request, m_answer;
  int m_listener = -1;
  int m_workers_count = 0;
  std::vector<std::vector<int>> m_shares;
  std::thread m_acceptor;
  std::vector<std::thread> m_threads;
};

int raw_connect(const std::string& path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  return fd;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// One session of one kept connection for each client of the server at path.
std::vector<std::unique_ptr<VxClientSession>> open_sessions(const std::string& path, int clients) {
  std::vector<std::unique_ptr<VxClientSession>> sessions;
  ConnSettings cs;
  cs.min = 1;
  cs.max = 1;
  cs.idle = 600;
  for (int c = 0; c < clients; ++c) {
    sessions.emplace_back(CreateClientSession());
    sessions.back()->Open("local:" + path, cs);
  }
  return sessions;
}

// Each client thread runs `per_client` requests per iteration; their
// latencies in microseconds are gathered for the percentiles.
void run_clients(benchmark::State& state, int clients, const std::function<bool(int client)>& one_request) {
  const int per_client = std::max(20, 2000 / clients);
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        for (int i = 0; i < per_client && !failed.load(); ++i) {
          const auto start = std::chrono::steady_clock::now();
          if (!one_request(c)) failed = true;
          latencies[c].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
      });
    for (std::thread& t : threads) t.join();
    if (failed.load()) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * clients * per_client);
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
}

// Arguments: request kind, server workers, client threads.
void BM_RequestSessions(benchmark::State& state) {
  GetIpcLog().SetLevel(LogClass::kOff);
  const Kind kind = static_cast<Kind>(state.range(0));
  const int workers = static_cast<int>(state.range(1)), clients = static_cast<int>(state.range(2));
  const std::string path = temp_socket_path("req");
  {
    SessionServer server("local:" + path, workers);
    const std::vector<std::unique_ptr<VxClientSession>> sessions = open_sessions(path, clients);
    run_clients(state, clients, [&](int c) {
      std::unique_ptr<vexil::ipc::VxClientProtocol> req(make_request(kind));
      return sessions[c]->Execute(req.get(), VxDeadline(seconds(10)));
    });
    for (auto& s : sessions) s->Close();
  }
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

void BM_RequestRawSockets(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const int workers = static_cast<int>(state.range(1)), clients = static_cast<int>(state.range(2));
  const std::string path = temp_socket_path("rawreq");
  const std::string request = request_bytes(kind), answer = answer_bytes(kind);
  {
    RawServer server(path, workers, clients, kind);
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) fds.push_back(raw_connect(path));
    server.Start();
    std::vector<std::string> buffers(clients, std::string(answer.size(), '\0'));
    run_clients(state, clients, [&](int c) {
      return write_all(fds[c], request.data(), request.size()) && read_all(fds[c], &buffers[c][0], answer.size());
    });
    for (int fd : fds) ::close(fd);
  }
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

// Another account beside: a child process of uid 65534 (when run as root)
// asks AgentStatus on four connections of its own, each every 10 ms, while
// the clients of this process keep the workers busy. The busy account's
// rate is the case's; the other's latencies are counters other_p50_us and
// other_p99_us.
class OtherAccount {
 public:
  // To and from the child: pipes, not sockets.
  static bool pipe_write(int fd, const char* p, std::size_t n) {
    while (n) {
      const ssize_t r = ::write(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  OtherAccount() {
    if (::pipe2(m_go, O_CLOEXEC) != 0 || ::pipe2(m_result, O_CLOEXEC) != 0) return;
    // Forked before the server's threads start.
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(m_go[1]);
      ::close(m_result[0]);
      run(m_go[0], m_result[1]);
    }
    ::close(m_go[0]);
    ::close(m_result[1]);
  }
  // The server listens at `path` now.
  void Start(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    ::chmod(dir.c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    const std::string line = path + "\n";
    pipe_write(m_go[1], line.data(), line.size());
  }
  // Stops it; its median and 99th percentile latency.
  std::pair<double, double> Stop() {
    ::close(m_go[1]);
    double r[2] = {0, 0};
    read_all(m_result[0], reinterpret_cast<char*>(r), sizeof(r));
    ::close(m_result[0]);
    int status = 0;
    if (m_pid > 0) ::waitpid(m_pid, &status, 0);
    return {r[0], r[1]};
  }

 private:
  [[noreturn]] static void run(int go, int result) {
    char path[512] = {};
    std::size_t n = 0;
    while (n < sizeof(path) - 1 && ::read(go, path + n, 1) == 1 && path[n] != '\n') ++n;
    path[n] = 0;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(1);
    const std::string request = request_bytes(kStatus), answer = answer_bytes(kStatus);
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) fds.push_back(raw_connect(path));
    std::vector<double> latencies;
    std::string buf(answer.size(), '\0');
    for (;;) {
      struct pollfd p = {go, POLLIN, 0};
      if (::poll(&p, 1, 10) != 0) break;  // the parent closed its end
      for (int fd : fds) {
        const auto start = std::chrono::steady_clock::now();
        if (!write_all(fd, request.data(), request.size()) || !read_all(fd, &buf[0], buf.size())) ::_exit(2);
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
    }
    double r[2] = {percentile(latencies, 0.50), percentile(latencies, 0.99)};
    pipe_write(result, reinterpret_cast<const char*>(r), sizeof(r));
    ::_exit(0);
  }

  int m_go[2] = {-1, -1}, m_result[2] = {-1, -1};
  pid_t m_pid = -1;
};

// Arguments: server workers, client threads of the busy account.
void BM_RequestTwoAccounts(benchmark::State& state) {
  GetIpcLog().SetLevel(LogClass::kOff);
  const int workers = static_cast<int>(state.range(0)), clients = static_cast<int>(state.range(1));
  const std::string path = temp_socket_path("two");
  {
    OtherAccount other;
    SessionServer server("local:" + path, workers);
    other.Start(path);
    const std::vector<std::unique_ptr<VxClientSession>> sessions = open_sessions(path, clients);
    run_clients(state, clients, [&](int c) {
      VxAgentStatusClient req;
      return sessions[c]->Execute(&req, VxDeadline(seconds(10)));
    });
    for (auto& s : sessions) s->Close();
    const std::pair<double, double> o = other.Stop();
    state.counters["other_p50_us"] = o.first;
    state.counters["other_p99_us"] = o.second;
  }
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

BENCHMARK(BM_RequestTwoAccounts)
    ->ArgNames({"workers", "clients"})
    ->Args({2, 64})
    ->Args({8, 64})
    ->MinTime(2.0)
    ->UseRealTime();

void request_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "workers", "clients"});
  // Round trip: one client, two workers, both requests.
  b->Args({kStatus, 2, 1});
  b->Args({kConfig, 2, 1});
  // Concurrency: AgentStatus from 1, 8 and 64 clients against 1, 2 and 8 workers.
  for (int workers : {1, 2, 8})
    for (int clients : {1, 8, 64})
      if (workers != 2 || clients != 1) b->Args({kStatus, workers, clients});
}

BENCHMARK(BM_RequestSessions)->Apply(request_args)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RequestRawSockets)->Apply(request_args)->MinTime(2.0)->UseRealTime();

// Each pair gives two ratios: of the median latency and of the 99th
// percentile.
std::vector<bench_ratio::ratio_t> latency_ratios(const std::vector<bench_ratio::ratio_t>& pairs) {
  std::vector<bench_ratio::ratio_t> out;
  for (const bench_ratio::ratio_t& p : pairs)
    for (const char* counter : {"p50_us", "p99_us"})
      out.push_back({p.label + ", " + std::string(counter, 3), p.numerator, p.denominator, counter});
  return out;
}

const bool kRequestRatios = bench_ratio::add_ratios(latency_ratios({
    {"AgentStatus round trip: sessions / raw", "BM_RequestSessions/kind:0/workers:2/clients:1",
     "BM_RequestRawSockets/kind:0/workers:2/clients:1"},
    {"Config (10 entries) round trip: sessions / raw", "BM_RequestSessions/kind:1/workers:2/clients:1",
     "BM_RequestRawSockets/kind:1/workers:2/clients:1"},
    {"2 workers, 8 clients: sessions / raw", "BM_RequestSessions/kind:0/workers:2/clients:8/",
     "BM_RequestRawSockets/kind:0/workers:2/clients:8/"},
    {"2 workers, 64 clients: sessions / raw", "BM_RequestSessions/kind:0/workers:2/clients:64",
     "BM_RequestRawSockets/kind:0/workers:2/clients:64"},
    {"8 workers, 1 client: sessions / raw", "BM_RequestSessions/kind:0/workers:8/clients:1/",
     "BM_RequestRawSockets/kind:0/workers:8/clients:1/"},
    {"8 workers, 8 clients: sessions / raw", "BM_RequestSessions/kind:0/workers:8/clients:8/",
     "BM_RequestRawSockets/kind:0/workers:8/clients:8/"},
    {"8 workers, 64 clients: sessions / raw", "BM_RequestSessions/kind:0/workers:8/clients:64",
     "BM_RequestRawSockets/kind:0/workers:8/clients:64"},
    {"1 worker, 1 client: sessions / raw", "BM_RequestSessions/kind:0/workers:1/clients:1/",
     "BM_RequestRawSockets/kind:0/workers:1/clients:1/"},
    {"1 worker, 8 clients: sessions / raw", "BM_RequestSessions/kind:0/workers:1/clients:8/",
     "BM_RequestRawSockets/kind:0/workers:1/clients:8/"},
    {"1 worker, 64 clients: sessions / raw", "BM_RequestSessions/kind:0/workers:1/clients:64",
     "BM_RequestRawSockets/kind:0/workers:1/clients:64"},
    {"sessions, 64 clients: 2 workers / 1 worker", "BM_RequestSessions/kind:0/workers:2/clients:64",
     "BM_RequestSessions/kind:0/workers:1/clients:64"},
    {"sessions, 64 clients: 8 workers / 2 workers", "BM_RequestSessions/kind:0/workers:8/clients:64",
     "BM_RequestSessions/kind:0/workers:2/clients:64"},
    {"raw, 64 clients: 8 workers / 2 workers", "BM_RequestRawSockets/kind:0/workers:8/clients:64",
     "BM_RequestRawSockets/kind:0/workers:2/clients:64"},
}));

}  // namespace request_bench
