// MD5 and gzip save/restore throughput, side by side with OpenSSL's MD5 and
// the gzip tool on the same data. OpenSSL is loaded at run time, as the
// agent itself does, so nothing else links against it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kern/file_io.h"
#include "kern/lstr.h"
#include "kern/md5.h"

namespace {

// Text-like data (words from a small vocabulary, pseudo-random order) so that
// the compressors have realistic work.
const std::string& sample() {
  static const std::string data = [] {
    static const char* words[] = {"agent", "virus", "base", "update", "scan", "report", "server",
                                  "config", "right", "file", "engine", "record", "0x1f3a",
                                  "2012-09-12", "infected", "cured", "\n"};
    std::string s;
    s.reserve(8 << 20);
    unsigned x = 12345;
    while (s.size() < (8u << 20)) {
      x = x * 1103515245 + 12345;
      s += words[(x >> 16) % 17];
      s += ' ';
    }
    s.resize(8 << 20);
    return s;
  }();
  return data;
}

std::string temp_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vx_bench_files_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

void BM_md5_ours(benchmark::State& state) {
  const std::string& data = sample();
  for (auto _ : state) {
    md5_t h;
    h.update(data.size(), data.data());
    h.final();
    benchmark::DoNotOptimize(h.digest());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_md5_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

struct evp_t {
  void* lib = nullptr;
  void* (*ctx_new)() = nullptr;
  void (*ctx_free)(void*) = nullptr;
  const void* (*md5)() = nullptr;
  int (*init)(void*, const void*, void*) = nullptr;
  int (*update)(void*, const void*, size_t) = nullptr;
  int (*final)(void*, unsigned char*, unsigned*) = nullptr;

  evp_t() {
    lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    ctx_new = reinterpret_cast<void* (*)()>(dlsym(lib, "EVP_MD_CTX_new"));
    ctx_free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "EVP_MD_CTX_free"));
    md5 = reinterpret_cast<const void* (*)()>(dlsym(lib, "EVP_md5"));
    init = reinterpret_cast<int (*)(void*, const void*, void*)>(dlsym(lib, "EVP_DigestInit_ex"));
    update = reinterpret_cast<int (*)(void*, const void*, size_t)>(dlsym(lib, "EVP_DigestUpdate"));
    final = reinterpret_cast<int (*)(void*, unsigned char*, unsigned*)>(dlsym(lib, "EVP_DigestFinal_ex"));
  }
  bool ok() const { return ctx_new && ctx_free && md5 && init && update && final; }
};

void BM_md5_openssl(benchmark::State& state) {
  static evp_t evp;
  if (!evp.ok()) {
    state.SkipWithError("libcrypto.so.3 not available");
    return;
  }
  const std::string& data = sample();
  void* ctx = evp.ctx_new();
  unsigned char out[16];
  unsigned len = 0;
  for (auto _ : state) {
    evp.init(ctx, evp.md5(), nullptr);
    evp.update(ctx, data.data(), data.size());
    evp.final(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  evp.ctx_free(ctx);
  // Both give the same digest.
  md5_t h;
  h.update(data.size(), data.data());
  h.final();
  if (std::string(reinterpret_cast<const char*>(h.digest()), 16) !=
      std::string(reinterpret_cast<const char*>(out), 16))
    state.SkipWithError("digests differ");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_md5_openssl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_gzip_save_ours(benchmark::State& state) {
  const std::string& data = sample();
  const std::string path = temp_dir() + "/ours.gz";
  for (auto _ : state) file_io_t::save(path.c_str(), lstr_t(data), file_io_t::SAVE_GZIP);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_gzip_save_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void write_sample(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wbe");
  fwrite(sample().data(), 1, sample().size(), f);
  fclose(f);
}

void BM_gzip_save_tool(benchmark::State& state) {
  const std::string src = temp_dir() + "/plain";
  write_sample(src);
  const std::string cmd = "gzip -9 -c '" + src + "' > '" + temp_dir() + "/tool.gz'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_gzip_save_tool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_gzip_restore_ours(benchmark::State& state) {
  const std::string path = temp_dir() + "/ours.gz";
  file_io_t::save(path.c_str(), lstr_t(sample()), file_io_t::SAVE_GZIP);
  for (auto _ : state) {
    mbuf_t out;
    file_io_t::restore(path.c_str(), out, true);
    if (out.size() != sample().size()) state.SkipWithError("size differs");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_gzip_restore_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_gzip_restore_tool(benchmark::State& state) {
  const std::string path = temp_dir() + "/ours.gz";
  file_io_t::save(path.c_str(), lstr_t(sample()), file_io_t::SAVE_GZIP);
  const std::string cmd = "gzip -dc '" + path + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_gzip_restore_tool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + temp_dir() + "'").c_str());
  return 0;
}
