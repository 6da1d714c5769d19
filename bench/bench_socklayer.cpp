// 64 MiB as 20000-byte messages echoed through one socket-layer facade over
// a unix stream connection: plain, compressed, and GOST with compression,
// beside a blocking socket pair echoing the same bytes (writer and reader
// threads on one end, an echo thread on the other).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "kern/socklayer.h"

namespace {

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kMessage = 20000;

// Letters with some repetition: compressible, but not trivially.
const std::string& payload() {
  static const std::string s = [] {
    std::string p(kTotal, '\0');
    unsigned x = 1;
    for (char& c : p) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>('a' + ((x >> 16) % 11));
    }
    return p;
  }();
  return s;
}

// Counts what comes back and wakes the sender's thread at the end.
class counter_app_t : public base_n::if_ioapp_t {
 public:
  void receive(base_n::msg_queue_t& q) override {
    const std::size_t n = net_n::msgs_size(q.head);
    std::lock_guard<std::mutex> l(m);
    got += n;
    if (got >= want) cv.notify_all();
  }
  void expect(std::size_t n) {
    std::lock_guard<std::mutex> l(m);
    got = 0;
    want = n;
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::minutes(5), [&] { return got >= want; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::size_t got = 0, want = 0;
};

// Sends back everything it receives, as it was received.
class echo_app_t : public base_n::if_ioapp_t {
 public:
  void receive(base_n::msg_queue_t& q) override {
    base_n::msg_queue_t back;
    while (base_n::msg_t* m = q.pop()) {
      auto* r = dynamic_cast<base_n::req_t*>(m);
      if (r && r->data && r->size) {
        back.push(m);
      } else {
        delete m;
      }
    }
    if (!back.empty()) port->send(std::move(back));
  }
  base_n::if_ioport_t* port = nullptr;
};

class echo_hub_t : public base_n::if_iohub_t {
 public:
  void accept(base_n::if_ioport_t* p) override {
    echo.port = p;
    p->bind(&echo, 0);
    std::lock_guard<std::mutex> l(m);
    port = p;
    cv.notify_all();
  }
  base_n::if_ioport_t* wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return port != nullptr; });
    return port;
  }
  echo_app_t echo;
  std::mutex m;
  std::condition_variable cv;
  base_n::if_ioport_t* port = nullptr;
};

enum mode_t { plain = 0, compressed = 1, gost_compressed = 2 };

void BM_FacadeEcho(benchmark::State& state) {
  const mode_t mode = static_cast<mode_t>(state.range(0));
  iolayer_sock_t::impl_t::socket_t::so_init();
  char dir_tmpl[] = "/tmp/vx_bench_XXXXXX";
  const std::string dir = ::mkdtemp(dir_tmpl) ? dir_tmpl : "/tmp";
  const std::string text = "unx/" + dir + "/echo.sock";
  iolayer_sock_t facade(2);
  facade.start();
  echo_hub_t hub;
  counter_app_t counter;
  const iopid_sock_t id(text.data(), text.size(), nullptr, false);
  base_n::if_ioport_t* server = facade.new_server(hub, id);
  base_n::if_ioport_t* client = facade.new_client(id, true);
  client->bind(&counter, 0);
  base_n::if_ioport_t* served = hub.wait();
  if (mode != plain) {
    if (mode == gost_compressed) {
      d_uint32_t words[2];
      client->do_crypt(true, words, "bench key", true);
      served->do_crypt(true, words, "bench key", false);
    }
    client->do_compress(true, 8192);
    served->do_compress(true, 8192);
    served->send_activate(base_n::msg_queue_t());
    client->send_activate(base_n::msg_queue_t());
  }
  const std::string& data = payload();
  for (auto _ : state) {
    counter.expect(kTotal);
    for (std::size_t at = 0; at < kTotal; at += kMessage) {
      base_n::msg_queue_t q;
      q.push(new base_n::req_t(lstr_t(std::min(kMessage, kTotal - at), data.data() + at),
                               base_n::req_t::c_ref, 0));
      if (!client->send(std::move(q))) state.SkipWithError("send refused");
    }
    if (!counter.wait()) state.SkipWithError("echo did not come back");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  client->destroy();
  served->destroy();
  server->destroy();
  facade.stop();
  ::unlink((dir + "/echo.sock").c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_FacadeEcho)
    ->ArgName("mode")
    ->Arg(plain)
    ->Arg(compressed)
    ->Arg(gost_compressed)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BlockingSocketPair(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([&] {
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t k = ::read(sv[1], buf.data(), buf.size());
      if (k <= 0) break;
      for (ssize_t off = 0; off < k;) {
        ssize_t w = ::write(sv[1], buf.data() + off, static_cast<std::size_t>(k - off));
        if (w <= 0) return;
        off += w;
      }
    }
  });
  const std::string& data = payload();
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<char> buf(65536);
      std::size_t got = 0;
      while (got < kTotal) {
        ssize_t k = ::read(sv[0], buf.data(), buf.size());
        if (k <= 0) break;
        got += static_cast<std::size_t>(k);
      }
    });
    for (std::size_t at = 0; at < kTotal; at += kMessage) {
      const std::size_t n = std::min(kMessage, kTotal - at);
      for (std::size_t off = 0; off < n;) {
        ssize_t w = ::write(sv[0], data.data() + at + off, n - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
    }
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_BlockingSocketPair)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(
      argc, argv,
      {{"facade plain / blocking socket pair", "BM_FacadeEcho/mode:0", "BM_BlockingSocketPair"},
       {"facade compressed / blocking socket pair", "BM_FacadeEcho/mode:1", "BM_BlockingSocketPair"},
       {"facade GOST+compressed / blocking socket pair", "BM_FacadeEcho/mode:2",
        "BM_BlockingSocketPair"},
       {"facade compressed / facade plain", "BM_FacadeEcho/mode:1", "BM_FacadeEcho/mode:0"},
       {"facade GOST+compressed / facade compressed", "BM_FacadeEcho/mode:2",
        "BM_FacadeEcho/mode:1"}});
}
