// Round trip of a small request/response over a UNIX socket: through the
// IPC library's data unit, with a deadline on every call and without, beside
// plain ping-pongs of the same bytes: blocking sockets moving the whole
// message in one call, and non-blocking sockets waiting in ppoll, reading
// either field by field or the whole message in one call (the library's own
// mechanism: wait, then one read that takes what is there).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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
