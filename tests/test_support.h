// Helpers shared by the test programs of every folder: whole-file reads and
// writes, hex text of bytes, and a fixture that owns a scratch directory.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace vx_test {

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces the file's content by data.
inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Lower-case hex text of n bytes.
inline std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Fixture with a fresh directory under /tmp for every test, removed with
// everything in it afterwards. prefix names the directory for a person
// looking at /tmp while a test hangs.
class temp_dir_test_t : public ::testing::Test {
 protected:
  explicit temp_dir_test_t(const char* prefix) : prefix_(prefix) {}

  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + "XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }
  void put(const std::string& name, const std::string& data) const { write_file(path(name), data); }
  static std::string get(const std::string& p) { return read_file(p); }

  std::string dir;

 private:
  std::string prefix_;
};

}  // namespace vx_test
