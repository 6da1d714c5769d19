// Shared by the fuzz targets: the entry point libFuzzer calls, and the
// check that fails loudly (abort, which both the fuzzer and the replay
// program report with the input that caused it).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define VX_FUZZ_CHECK(cond)                                                      \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

// A private directory for targets that read their input from a file, made
// once per process and removed with the files named through it. It lives in
// /dev/shm when there is one: rewriting a small file on a disk file system
// costs a flush per input and slows fuzzing a hundredfold.
class vx_fuzz_scratch_t {
 public:
  explicit vx_fuzz_scratch_t(const char* name) {
    struct stat st;
    std::string tmpl = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
                           ? "/dev/shm/"
                           : "/tmp/";
    tmpl += "vx-";
    tmpl += name;
    tmpl += "-fuzz.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    VX_FUZZ_CHECK(::mkdtemp(buf.data()) != nullptr);
    dir_ = buf.data();
  }
  ~vx_fuzz_scratch_t() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  vx_fuzz_scratch_t(const vx_fuzz_scratch_t&) = delete;
  vx_fuzz_scratch_t& operator=(const vx_fuzz_scratch_t&) = delete;

  // The path of a file in the directory; it is removed at exit.
  std::string path(const char* name) {
    const std::string p = dir_ + "/" + name;
    for (const std::string& f : files_)
      if (f == p) return p;
    files_.push_back(p);
    return p;
  }
  // Replaces the file's content by the bytes.
  static void write(const std::string& path, const void* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    VX_FUZZ_CHECK(f != nullptr);
    VX_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    VX_FUZZ_CHECK(std::fclose(f) == 0);
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};
