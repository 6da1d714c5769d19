// Round trip of a small request/response over a UNIX socket: through the
// IPC library's data unit (every read and write completed on its runner
// thread with a deadline) beside a plain blocking-socket ping-pong of the
// same bytes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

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
  // Argument 1: every call bounded by a deadline (a timer per call);
  // 0: no deadline (operations started straight from the caller).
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
BENCHMARK(BM_DdpUnitRoundTrip)->Arg(1)->Arg(0)->UseRealTime();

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

void BM_PlainSocketPingPong(benchmark::State& state) {
  const std::string path = temp_socket_path("plain");
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, 5);
  // The same bytes the data unit puts on the wire: command, length, payload.
  std::string message(8 + kPayload.size(), '\0');
  const std::uint32_t cmd = htonl(kCommand), len = htonl(static_cast<std::uint32_t>(kPayload.size()));
  std::memcpy(&message[0], &cmd, 4);
  std::memcpy(&message[4], &len, 4);
  std::memcpy(&message[8], kPayload.data(), kPayload.size());

  std::thread peer([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buf(message.size(), '\0');
    while (read_all(fd, &buf[0], buf.size()) && write_all(fd, buf.data(), buf.size())) {
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  std::string in(message.size(), '\0');
  for (auto _ : state) {
    write_all(fd, message.data(), message.size());
    read_all(fd, &in[0], in.size());
    benchmark::DoNotOptimize(in.data());
  }
  ::close(fd);
  peer.join();
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}
BENCHMARK(BM_PlainSocketPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
