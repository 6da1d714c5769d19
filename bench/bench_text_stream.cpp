// Receiving update files from the server: 64 MiB of command bodies, built,
// compressed and enciphered before any timed region the way the sending
// side does it (8192-byte pieces, a flush after each), go in 8192-byte reads
// through the transformation layer's incoming chain (decipher, inflate) and
// the text protocol layer's parser into a body writer. Beside it, the same
// reads through a plain CFB decrypt and zlib inflate loop: the ratio is the
// price of the layers.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kern/gost.h"
#include "kern/startup.h"
#include "net2/filters.h"
#include "net2/proto/text_protocol_layer.h"
#include "net2/transformation_layer.h"

namespace {

const std::size_t body_size = 1u << 20;
const int bodies = 64;
const std::size_t read_size = 8192;
const char* const key_text = "agent-password";
const unsigned int sync_words[2] = {0x01234567u, 0x89abcdefu};

struct stream_t {
  std::string wire;
  std::size_t plain_size = 0;
};

void append_bytes(std::string& out, const net2::request_queue& q) {
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    const boost::asio::const_buffer b = r->const_buffer();
    out.append(static_cast<const char*>(b.data()), b.size());
  }
}

const stream_t& stream() {
  static const stream_t s = [] {
    stream_t out;
    std::string plain;
    std::mt19937 g(7);
    // Compressible about two to one, like a mix of text and binaries.
    static const char alphabet[] = "abcdefghijklmnop";
    for (int i = 0; i < bodies; ++i) {
      plain += std::to_string(i) + " UPD T" + std::to_string(body_size) + " file" + std::to_string(i) + "\r\n";
      for (std::size_t j = 0; j < body_size; ++j) plain += alphabet[g() % 16];
      plain += "\r\n";
    }
    out.plain_size = plain.size();
    net2::zlib_deflate_filter deflate;
    unsigned int words[2] = {sync_words[0], sync_words[1]};
    net2::gost_encrypt_filter encrypt(key_text, words, false);
    for (std::size_t off = 0; off < plain.size(); off += read_size) {
      const std::size_t n = std::min(read_size, plain.size() - off);
      net2::request_queue piece = net2::make_cloned_request(plain.data() + off, n, {});
      net2::request_queue packed = deflate.process(piece);
      packed.append(deflate.flush());
      append_bytes(out.wire, encrypt.process(packed));
    }
    return out;
  }();
  return s;
}

// Counts what it is given, as a writer that stores a file would be.
class counting_writer_t : public net2::proto::writer_iface {
 public:
  void append_impl(const char* data, std::size_t n) override {
    if (n) last = data[n - 1];
    total += n;
  }
  std::size_t total = 0;
  char last = 0;
};

void BM_layers(benchmark::State& state) {
  const stream_t& s = stream();
  boost::asio::io_service io;
  std::vector<char> read_buffer(read_size);
  for (auto _ : state) {
    boost::shared_ptr<net2::proto::text_protocol_layer> text =
        net2::proto::text_protocol_layer::create(io, net2::layer_settings());
    boost::shared_ptr<net2::transformation_layer> lower =
        net2::transformation_layer::create(io, net2::layer_settings());
    lower->set_events_handler(boost::weak_ptr<net2::transformation_layer_events>(text));
    unsigned int words[2] = {sync_words[0], sync_words[1]};
    lower->add_incoming_filter(boost::make_shared<net2::zlib_inflate_filter>());
    lower->add_incoming_filter(boost::make_shared<net2::gost_decrypt_filter>(key_text, words, false));
    boost::shared_ptr<counting_writer_t> writer = boost::make_shared<counting_writer_t>();
    int complete = 0;
    text->header_signal.connect(
        [&](unsigned, const std::string&, boost::optional<unsigned long>, const boost::iterator_range<char*>&) {
          text->set_body_writer(writer);
        });
    text->all_arrived_signal.connect([&](unsigned, const std::string&, boost::optional<unsigned long>,
                                         const boost::iterator_range<char*>&, std::vector<char>&) { ++complete; });
    for (std::size_t off = 0; off < s.wire.size(); off += read_size) {
      const std::size_t n = std::min(read_size, s.wire.size() - off);
      // A read lands in the connection's buffer, which is deciphered in place.
      std::memcpy(read_buffer.data(), s.wire.data() + off, n);
      net2::request_queue q = net2::make_mutable_request(read_buffer.data(), n, {});
      lower->on_data_arrived(q);
    }
    if (complete != bodies || writer->total != std::size_t(bodies) * body_size) {
      state.SkipWithError("stream not received whole");
      break;
    }
    benchmark::DoNotOptimize(writer->last);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bodies) * int64_t(body_size));
}
BENCHMARK(BM_layers)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

void BM_plain_decrypt_inflate(benchmark::State& state) {
  const stream_t& s = stream();
  std::vector<unsigned char> read_buffer(read_size), out(read_size);
  for (auto _ : state) {
    gost_crypto_t crypto;
    crypto.random_sync();
    crypto.set_key(key_text, std::strlen(key_text));
    unsigned int words[2] = {sync_words[0], sync_words[1]};
    crypto.exchange_sync(words, false);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) {
      state.SkipWithError("inflateInit");
      break;
    }
    std::size_t produced = 0;
    for (std::size_t off = 0; off < s.wire.size(); off += read_size) {
      const std::size_t n = std::min(read_size, s.wire.size() - off);
      std::memcpy(read_buffer.data(), s.wire.data() + off, n);
      crypto.cfb_b_decrypt(read_buffer.data(), read_buffer.data(), n);
      z.next_in = read_buffer.data();
      z.avail_in = static_cast<uInt>(n);
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
          state.SkipWithError("inflate");
          break;
        }
        produced += out.size() - z.avail_out;
      } while (z.avail_out == 0);
      benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&z);
    if (produced != s.plain_size) {
      state.SkipWithError("stream not inflated whole");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bodies) * int64_t(body_size));
}
BENCHMARK(BM_plain_decrypt_inflate)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  kern_n::base_startup();
  stream();  // built, compressed and enciphered outside every timed region
  return bench_ratio::run(argc, argv,
                          {{"layers / plain decrypt + inflate", "BM_layers", "BM_plain_decrypt_inflate"}});
}
