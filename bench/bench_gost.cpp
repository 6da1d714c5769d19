// Throughput of CFB encryption and of the hash, side by side with Debian's
// OpenSSL GOST engine on the same data size (openssl enc -engine gost -gost89,
// openssl dgst -engine gost -md_gost94; package libengine-gost-openssl).
// The engine runs are whole openssl processes over a file of that size, so
// their figures include process start-up and reading the file from the page
// cache (a few ms against hundreds of ms of work). The input is built before
// any timed region.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kern/gost.h"
#include "kern/gost_hash.h"

namespace {

const size_t data_size = 64u << 20;

std::vector<unsigned char>& data() {
  static std::vector<unsigned char> d = [] {
    std::vector<unsigned char> v(data_size);
    std::mt19937 g(1);
    for (auto& b : v) b = static_cast<unsigned char>(g());
    return v;
  }();
  return d;
}

const std::string& data_file() {
  static std::string path = [] {
    std::string p = "/tmp/bench_gost_" + std::to_string(getpid()) + ".bin";
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data().data()), data().size());
    return p;
  }();
  return path;
}

void BM_cfb_encrypt(benchmark::State& state) {
  std::vector<unsigned char> out(data_size);
  gost_crypto_t c;
  c.set_key("benchmark key", 13);
  const unsigned int iv[2] = {0x03020100, 0x07060504};
  for (auto _ : state) {
    c.set_sync(iv);
    c.cfb_b_encrypt(data().data(), out.data(), data_size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * data_size);
}
BENCHMARK(BM_cfb_encrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_hash(benchmark::State& state) {
  for (auto _ : state) {
    gost_hash_t h;
    h.update(data().data(), data_size);
    unsigned int d[8];
    h.digest(d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * data_size);
}
BENCHMARK(BM_hash)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_engine(benchmark::State& state, const std::string& cmd) {
  const std::string& f = data_file();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system((cmd + " < '" + f + "' > /dev/null 2>&1").c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("openssl with the gost engine failed (libengine-gost-openssl missing?)");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * data_size);
}

void BM_engine_cfb(benchmark::State& state) {
  run_engine(state,
             "openssl enc -engine gost -gost89 "
             "-K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f "
             "-iv 0001020304050607");
}
BENCHMARK(BM_engine_cfb)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_engine_hash(benchmark::State& state) {
  run_engine(state, "openssl dgst -engine gost -md_gost94");
}
BENCHMARK(BM_engine_hash)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  data_file();  // builds the input and its file outside every timed region
  const int rc = bench_ratio::run(argc, argv,
                                  {{"CFB encryption / OpenSSL GOST engine", "BM_cfb_encrypt", "BM_engine_cfb"},
                                   {"hash / OpenSSL GOST engine", "BM_hash", "BM_engine_hash"}});
  std::remove(data_file().c_str());
  return rc;
}
