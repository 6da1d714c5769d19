// A payload sent as 20000-byte messages and echoed back through one
// socket-layer facade over a unix stream connection: plain, compressed, and
// GOST with compression. Beside it, a blocking socket pair does the same work
// by hand in the same modes: a writer on one end, an echo thread on the
// other, a reader back on the first end. With compression on, both sides run
// zlib at the layer's level (9) on the same pieces: the stream is cut into
// batches of at most 8192 bytes, each ending on a sync flush, deflated on the
// way out and inflated on the way in, in both directions; with GOST, both
// encipher the compressed bytes with the same cipher in CFB mode. So each
// "facade / socket pair" ratio is the cost of the facade's own machinery
// (threads, queues, polling) over the same computation.
//
// Every byte that comes back is compared with what was sent, on both sides.
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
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
#include "kern/gost.h"
#include "kern/socklayer.h"

namespace {

// Bytes sent and echoed per iteration.
constexpr std::size_t kTotal = 2u << 20;
constexpr std::size_t kMessage = 20000;
// The layer's batch: at most this many plain bytes end on one sync flush.
constexpr std::size_t kBatch = 8192;
constexpr int kLevel = 9;
const char kKey[] = "bench key";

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

enum mode_t { plain = 0, compressed = 1, gost_compressed = 2 };

// Compares the bytes that come back with the payload, in order, and wakes
// the sender's thread once all of them came back (or a wrong one did).
class echo_check_t {
 public:
  void expect(std::size_t n) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_got = 0;
    m_want = n;
  }
  void add(const char* p, std::size_t n) {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_got + n > m_want || std::memcmp(p, payload().data() + m_got, n) != 0) m_wrong = true;
    m_got += n;
    if (m_got >= m_want || m_wrong) m_cv.notify_all();
  }
  // The far end or the reader gave up: nothing more will come back.
  void fail() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_wrong = true;
    m_cv.notify_all();
  }
  // Empty when every byte came back as it was sent.
  std::string wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::minutes(5), [&] { return m_got >= m_want || m_wrong; }))
      return "echo did not come back";
    return m_wrong ? "echoed bytes differ from those sent, or the echo failed" : "";
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::size_t m_got = 0, m_want = 0;
  bool m_wrong = false;
};

// ---------------------------------------------------------------------------
// The facade.
// ---------------------------------------------------------------------------

class counter_app_t : public base_n::if_ioapp_t {
 public:
  explicit counter_app_t(echo_check_t& c) : check(c) {}
  void receive(base_n::msg_queue_t& q) override {
    for (base_n::msg_t* m = q.head; m; m = m->Next == m ? nullptr : m->Next) {
      auto* r = dynamic_cast<base_n::req_t*>(m);
      if (r && r->data && r->size) check.add(r->data, r->size);
    }
  }
  echo_check_t& check;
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

void BM_FacadeEcho(benchmark::State& state) {
  const mode_t mode = static_cast<mode_t>(state.range(0));
  iolayer_sock_t::impl_t::socket_t::so_init();
  char dir_tmpl[] = "/tmp/vx_bench_XXXXXX";
  const std::string dir = ::mkdtemp(dir_tmpl) ? dir_tmpl : "/tmp";
  const std::string text = "unx/" + dir + "/echo.sock";
  iolayer_sock_t facade(2);
  facade.start();
  echo_hub_t hub;
  echo_check_t check;
  counter_app_t counter(check);
  const iopid_sock_t id(text.data(), text.size(), nullptr, false);
  base_n::if_ioport_t* server = facade.new_server(hub, id);
  base_n::if_ioport_t* client = facade.new_client(id, true);
  client->bind(&counter, 0);
  base_n::if_ioport_t* served = hub.wait();
  if (mode != plain) {
    if (mode == gost_compressed) {
      d_uint32_t words[2];
      client->do_crypt(true, words, kKey, true);
      served->do_crypt(true, words, kKey, false);
    }
    client->do_compress(true, kBatch);
    served->do_compress(true, kBatch);
    served->send_activate(base_n::msg_queue_t());
    client->send_activate(base_n::msg_queue_t());
  }
  const std::string& data = payload();
  for (auto _ : state) {
    check.expect(kTotal);
    for (std::size_t at = 0; at < kTotal; at += kMessage) {
      base_n::msg_queue_t q;
      q.push(new base_n::req_t(lstr_t(std::min(kMessage, kTotal - at), data.data() + at),
                               base_n::req_t::c_ref, 0));
      if (!client->send(std::move(q))) state.SkipWithError("send refused");
    }
    const std::string failure = check.wait();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  client->destroy();
  served->destroy();
  server->destroy();
  facade.stop();
  ::unlink((dir + "/echo.sock").c_str());
  ::rmdir(dir.c_str());
}

// ---------------------------------------------------------------------------
// The socket pair: the same work without the facade.
// ---------------------------------------------------------------------------

// A growing byte buffer that keeps its storage between uses.
struct bytes_t {
  char* room(std::size_t n) {
    if (v.size() < used + n) v.resize(std::max(2 * v.size(), used + n));
    return v.data() + used;
  }
  std::vector<char> v;
  std::size_t used = 0;
};

// One direction's sending side: deflate in batches of kBatch plain bytes of
// the stream, each ending on a sync flush, then (with a cipher) encipher.
class encoder_t {
 public:
  explicit encoder_t(const gost_crypto_t* cipher) : m_cipher(cipher ? new gost_crypto_t(*cipher) : nullptr) {
    std::memset(&m_z, 0, sizeof m_z);
    m_ok = deflateInit(&m_z, kLevel) == Z_OK;
  }
  ~encoder_t() { deflateEnd(&m_z); }
  // Appends to `wire` the form of n plain bytes; with `flush`, a batch left
  // open at the end is flushed too (the sender has nothing more for now).
  bool encode(const char* p, std::size_t n, bool flush, bytes_t& wire) {
    const std::size_t start = wire.used;
    while (m_ok && n) {
      const std::size_t take = std::min(n, kBatch - m_open);
      m_open += take;
      n -= take;
      const bool sync = m_open == kBatch || (flush && n == 0);
      m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
      m_z.avail_in = static_cast<uInt>(take);
      p += take;
      do {
        const std::size_t room = kBatch + kBatch / 8;
        m_z.next_out = reinterpret_cast<Bytef*>(wire.room(room));
        m_z.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&m_z, sync ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        m_ok = rc == Z_OK || (rc == Z_BUF_ERROR && m_z.avail_in == 0);
        wire.used += room - m_z.avail_out;
      } while (m_ok && m_z.avail_out == 0);
      if (sync) m_open = 0;
    }
    if (m_cipher && wire.used > start) {
      auto* b = reinterpret_cast<unsigned char*>(wire.v.data() + start);
      m_cipher->cfb_b_encrypt(b, b, wire.used - start);
    }
    return m_ok;
  }

 private:
  z_stream m_z;
  bool m_ok;
  std::size_t m_open = 0;  // plain bytes of the batch not yet flushed
  std::unique_ptr<gost_crypto_t> m_cipher;
};

// One direction's receiving side: decipher in place, inflate all there is.
class decoder_t {
 public:
  explicit decoder_t(const gost_crypto_t* cipher) : m_cipher(cipher ? new gost_crypto_t(*cipher) : nullptr) {
    std::memset(&m_z, 0, sizeof m_z);
    m_ok = inflateInit(&m_z) == Z_OK;
  }
  ~decoder_t() { inflateEnd(&m_z); }
  bool decode(char* p, std::size_t n, bytes_t& out) {
    if (m_cipher) m_cipher->cfb_b_decrypt(reinterpret_cast<unsigned char*>(p), reinterpret_cast<unsigned char*>(p), n);
    m_z.next_in = reinterpret_cast<Bytef*>(p);
    m_z.avail_in = static_cast<uInt>(n);
    while (m_ok) {
      const std::size_t room = 65536;
      m_z.next_out = reinterpret_cast<Bytef*>(out.room(room));
      m_z.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&m_z, Z_SYNC_FLUSH);
      m_ok = rc == Z_OK || (rc == Z_BUF_ERROR && m_z.avail_in == 0);
      out.used += room - m_z.avail_out;
      if (m_z.avail_in == 0 && m_z.avail_out != 0) break;
    }
    return m_ok;
  }

 private:
  z_stream m_z;
  bool m_ok;
  std::unique_ptr<gost_crypto_t> m_cipher;
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void BM_BlockingSocketPair(benchmark::State& state) {
  const mode_t mode = static_cast<mode_t>(state.range(0));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // One context keyed and synchronised as the facade's ports are; each
  // direction's two ends start from a copy of it.
  gost_crypto_t key;
  key.set_key(kKey, std::strlen(kKey));
  key.random_sync();
  const gost_crypto_t* cipher = mode == gost_compressed ? &key : nullptr;
  echo_check_t check;
  // The far end: sends back what it gets, as the facade's echo does.
  std::thread echo([&] {
    decoder_t in(cipher);
    encoder_t out(cipher);
    std::vector<char> buf(65536);
    bytes_t got, back;
    for (;;) {
      const ssize_t k = ::read(sv[1], buf.data(), buf.size());
      if (k <= 0) break;
      if (mode == plain) {
        if (write_all(sv[1], buf.data(), static_cast<std::size_t>(k))) continue;
        check.fail();
        break;
      }
      got.used = back.used = 0;
      if (!in.decode(buf.data(), static_cast<std::size_t>(k), got) || !out.encode(got.v.data(), got.used, true, back) ||
          !write_all(sv[1], back.v.data(), back.used)) {
        check.fail();
        ::shutdown(sv[1], SHUT_RDWR);  // the writer must not block on a reader that left
        break;
      }
    }
  });
  std::thread reader([&] {
    decoder_t in(cipher);
    std::vector<char> buf(65536);
    bytes_t got;
    for (;;) {
      const ssize_t k = ::read(sv[0], buf.data(), buf.size());
      if (k <= 0) break;
      if (mode == plain) {
        check.add(buf.data(), static_cast<std::size_t>(k));
        continue;
      }
      got.used = 0;
      if (!in.decode(buf.data(), static_cast<std::size_t>(k), got)) {
        check.fail();
        break;
      }
      check.add(got.v.data(), got.used);
    }
  });
  encoder_t out(cipher);
  bytes_t wire;
  const std::string& data = payload();
  for (auto _ : state) {
    check.expect(kTotal);
    for (std::size_t at = 0; at < kTotal; at += kMessage) {
      const std::size_t n = std::min(kMessage, kTotal - at);
      bool sent;
      if (mode == plain) {
        sent = write_all(sv[0], data.data() + at, n);
      } else {
        wire.used = 0;
        sent = out.encode(data.data() + at, n, at + n == kTotal, wire) && write_all(sv[0], wire.v.data(), wire.used);
      }
      if (!sent) {
        check.fail();
        break;
      }
    }
    const std::string failure = check.wait();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  // Both threads see the end of the stream (and an echo still sending fails).
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
}

// Enough iterations for a steady figure, however fast the mode is.
void modes(benchmark::internal::Benchmark* b) {
  b->ArgName("mode")->Arg(plain)->Arg(compressed)->Arg(gost_compressed);
  b->MinTime(3.0)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_FacadeEcho)->Apply(modes);
BENCHMARK(BM_BlockingSocketPair)->Apply(modes);

}  // namespace

int main(int argc, char** argv) {
  payload();  // built outside every timed region
  return bench_ratio::run(
      argc, argv,
      {{"facade plain / socket pair plain", "BM_FacadeEcho/mode:0", "BM_BlockingSocketPair/mode:0"},
       {"facade compressed / socket pair zlib", "BM_FacadeEcho/mode:1", "BM_BlockingSocketPair/mode:1"},
       {"facade GOST+compressed / socket pair zlib+GOST", "BM_FacadeEcho/mode:2", "BM_BlockingSocketPair/mode:2"},
       {"facade compressed / facade plain", "BM_FacadeEcho/mode:1", "BM_FacadeEcho/mode:0"},
       {"facade GOST+compressed / facade compressed", "BM_FacadeEcho/mode:2", "BM_FacadeEcho/mode:1"},
       {"socket pair zlib / socket pair plain", "BM_BlockingSocketPair/mode:1", "BM_BlockingSocketPair/mode:0"},
       {"socket pair zlib+GOST / socket pair zlib", "BM_BlockingSocketPair/mode:2",
        "BM_BlockingSocketPair/mode:1"}});
}
