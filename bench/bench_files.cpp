// MD5 and gzip save/restore throughput, side by side with OpenSSL's MD5 and
// with zlib used directly on the same data: restore against reading the
// file and inflating it in memory, save against writing the file through
// zlib at the same level with the same fsync and rename. OpenSSL is loaded
// at run time, as the agent itself does, so nothing else links against it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"

#include "kern/file_io.h"
#include "kern/lstr.h"
#include "kern/md5.h"

namespace {

// Text-like data (words from a small vocabulary, pseudo-random order) so that
// the compressors have realistic work.
const std::string& sample() {
  // Built once, on the first call, and shared by all benchmarks, so both sides of each ratio work
  // on identical bytes.
  static const std::string data = [] {
    static const char* words[] = {"agent", "virus", "base", "update", "scan", "report", "server",
                                  "config", "right", "file", "engine", "record", "0x1f3a",
                                  "2012-09-12", "infected", "cured", "\n"};
    std::string s;
    s.reserve(8 << 20);
    unsigned x = 12345;
    while (s.size() < (8u << 20)) {
      // The fixed seed gives the same text in each run, and unsigned overflow wraps by definition.
      // The upper bits choose the word because the low bits of such a generator repeat quickly.
      // First step: x becomes 3554416254, shifted right by 16 that is 54236, and modulo 17 it
      // gives 6, "server".
      x = x * 1103515245 + 12345;
      s += words[(x >> 16) % 17];
      s += ' ';
    }
    // The loop may overshoot by part of a word; this cuts the text to exactly 8388608 bytes.
    s.resize(8 << 20);
    return s;
  }();
  return data;
}

std::string temp_dir() {
  static std::string dir = [] {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vx_bench_files_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

void BM_md5_ours(benchmark::State& state) {
  const std::string& data = sample();
  for (auto _ : state) {
    // A fresh object for each pass, as the digest is finished by final() and the next pass must
    // start from the initial state.
    md5_t h;
    h.update(data.size(), data.data());
    h.final();
    benchmark::DoNotOptimize(h.digest());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_md5_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenSSL's digest functions, looked up by name. The pointer types are written by hand and no
// header checks them, so they must match the library's C signatures. If the library or a symbol is
// absent the pointer stays null and ok() returns false.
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
  // Static, so the library is loaded once although the framework may call this function several
  // times.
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
    // Initialising again resets the context, so one allocation serves all iterations and stays
    // outside the loop.
    evp.init(ctx, evp.md5(), nullptr);
    evp.update(ctx, data.data(), data.size());
    evp.final(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  evp.ctx_free(ctx);
  // Both give the same digest.
  md5_t h;
  // Compares the last iteration's digest with our own after the timed loop; a mismatch marks the
  // benchmark as failed, since a ratio between different results would mean nothing.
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
// Real time is used because waiting for the disk in fsync costs almost no CPU time and would
// otherwise be missing from the rate.
BENCHMARK(BM_gzip_save_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the agent's save does, with zlib alone: compress at level 9 into a
// temporary file beside the target, fsync it, rename it over the target.
bool zlib_save(const std::string& path, const std::string& data) {
  // The temporary file is in the target's own directory because rename cannot cross file systems.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // gzclose closes the descriptor it was given, so zlib gets a duplicate and fd stays open for the
  // fsync.
  const int gz_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  gzFile gz = gz_fd < 0 ? nullptr : gzdopen(gz_fd, "wb9");
  bool ok = gz && gzwrite(gz, data.data(), static_cast<unsigned>(data.size())) == int(data.size());
  // gzclose writes out what zlib still buffers, so it has to come before the fsync. Here and below
  // ok stands last in the condition, so that the closing calls run even after an earlier failure.
  ok = gz && gzclose(gz) == Z_OK && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // The target is replaced only if each step succeeded; otherwise its former content stays.
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

void BM_gzip_save_zlib(benchmark::State& state) {
  const std::string path = temp_dir() + "/zlib.gz";
  for (auto _ : state)
    if (!zlib_save(path, sample())) state.SkipWithError("zlib save failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_gzip_save_zlib)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_gzip_restore_ours(benchmark::State& state) {
  const std::string path = temp_dir() + "/ours.gz";
  // Writes its own input before timing, so this benchmark also works when a filter leaves out the
  // save benchmarks.
  file_io_t::save(path.c_str(), lstr_t(sample()), file_io_t::SAVE_GZIP);
  for (auto _ : state) {
    // Declared inside the loop, so each pass pays for its own buffer, as the zlib counterpart
    // does.
    mbuf_t out;
    file_io_t::restore(path.c_str(), out, true);
    if (out.size() != sample().size()) state.SkipWithError("size differs");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_gzip_restore_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the whole compressed file and inflates it in memory into a buffer
// sized once from the trailer: the least work a restore can do.
bool zlib_restore(const std::string& path, std::vector<char>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::vector<unsigned char> in;
  // 18 bytes are a gzip header of 10 and a trailer of 8; a shorter file cannot be valid, and the
  // check keeps the trailer access below in range.
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 18;
  if (ok) {
    in.resize(static_cast<std::size_t>(st.st_size));
    // One read must deliver the whole file; a short read counts as failure and is not continued.
    ok = ::read(fd, in.data(), in.size()) == static_cast<ssize_t>(in.size());
  }
  ::close(fd);
  if (!ok) return false;
  const unsigned char* t = &in[in.size() - 4];
  // The last four bytes hold the uncompressed size, low byte first, modulo 2^32. For the 8 MiB
  // sample they are 00 00 80 00, and 0x80 shifted left by 16 gives 8388608.
  out.resize(std::size_t(t[0]) | std::size_t(t[1]) << 8 | std::size_t(t[2]) << 16 | std::size_t(t[3]) << 24);
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH in a single call works because all the input is present and the output buffer already
  // has its final size.
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  // Succeeds only if the stream ended and filled the buffer exactly, so a trailer size larger than
  // the data is refused too.
  return rc == Z_STREAM_END && z.avail_out == 0;
}

void BM_gzip_restore_zlib(benchmark::State& state) {
  // Reads the file our own save produces, not zlib.gz, so both restore benchmarks inflate the same
  // compressed data.
  const std::string path = temp_dir() + "/ours.gz";
  file_io_t::save(path.c_str(), lstr_t(sample()), file_io_t::SAVE_GZIP);
  for (auto _ : state) {
    std::vector<char> out;
    if (!zlib_restore(path, out) || out.size() != sample().size()) state.SkipWithError("zlib restore failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_gzip_restore_zlib)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  sample();  // built outside every timed region
  // Each entry is a label followed by two benchmark names, which must match the registered
  // function names.
  const int rc = bench_ratio::run(argc, argv,
                                  {{"MD5 / OpenSSL MD5", "BM_md5_ours", "BM_md5_openssl"},
                                   {"gzip save / zlib save (both fsync)", "BM_gzip_save_ours", "BM_gzip_save_zlib"},
                                   {"gzip restore / zlib in-memory inflate", "BM_gzip_restore_ours",
                                    "BM_gzip_restore_zlib"}});
  // Runs after the last benchmark because they share this directory; if none has used it, the call
  // creates it just to be removed.
  std::system(("rm -rf '" + temp_dir() + "'").c_str());
  return rc;
}
