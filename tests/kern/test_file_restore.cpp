// Whole-file restore of gzip files: the buffer is sized from the size the
// file announces, but what the file really holds decides.
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/exceptions.h"
#include "kern/file_io.h"
#include "kern/lstr.h"
#include "tests/support/support.h"

namespace file_restore_test {

class FileRestoreTest : public vx_test::temp_dir_test_t {
 protected:
  FileRestoreTest() : temp_dir_test_t("vx_restore_") {}

  // Appends one gzip member holding `data` to the file.
  static void add_member(const std::string& p, const std::string& data) {
    gzFile f = gzopen(p.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
      EXPECT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())), int(data.size()));
    }
    ASSERT_EQ(gzclose(f), Z_OK);
  }
  static std::string restored(const std::string& p) {
    mbuf_t out;
    file_io_t::restore(p.c_str(), out, true);
    return out.str();
  }
  static std::string text(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed = seed * 1103515245 + 12345) % 26);
    return s;
  }
};

TEST_F(FileRestoreTest, WholeContentWhateverTheTrailerSays) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"empty", {""}},
      {"one small member", {"hello"}},
      {"one member over the first read", {text(300000, 1)}},
      // The trailer holds the last member's size only: far less than the whole.
      {"a large member then a small one", {text(500000, 2), "tail"}},
      {"a small member then a large one", {"head", text(200000, 3)}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path("f" + std::to_string(i++) + ".gz");
    std::string all;
    for (const std::string& m : c.members) {
      add_member(p, m);
      all += m;
    }
    EXPECT_EQ(restored(p), all);
  }
}

TEST_F(FileRestoreTest, AppendsToWhatTheBufferHolds) {
  const std::string p = path("x.gz");
  add_member(p, text(100000, 4));
  mbuf_t out;
  out.append(3, "pre");
  file_io_t::restore(p.c_str(), out, true);
  EXPECT_EQ(out.str(), "pre" + text(100000, 4));
}

// A limit stops the read and the inflating one byte past it: a small gzip
// of zeros never grows into gigabytes, and a file exactly at the limit is
// taken whole. Plain files are refused from their size.
TEST_F(FileRestoreTest, LimitStopsInflatingEarly) {
  const std::string bomb = path("bomb.gz");
  add_member(bomb, std::string(4 << 20, '\0'));
  const std::string exact = path("exact.gz");
  add_member(exact, text(1000, 7));
  put("plain", text(1001, 3));
  struct {
    std::string file;
    bool compressed;
    bool too_big;
  } rows[] = {{bomb, true, true}, {exact, true, false}, {path("plain"), true, true},
              {path("plain"), false, true}};
  for (const auto& r : rows) {
    mbuf_t out;
    bool refused = false;
    try {
      file_io_t::restore(r.file.c_str(), out, r.compressed, 1000);
    } catch (io_error_exception_shell_t& e) {
      refused = true;
      EXPECT_NE(std::string(e.what()).find("is too big"), std::string::npos) << e.what();
    }
    EXPECT_EQ(r.too_big, refused) << r.file << " " << r.compressed;
    EXPECT_LE(out.size(), 1001u) << r.file;
    if (!refused) {
      EXPECT_EQ(text(1000, 7), out.str());
    }
  }
}

// Only a gzip file's trailer is a size: a small plain file ending in bytes
// that read as a huge size is not given a buffer of that size.
TEST_F(FileRestoreTest, PlainFileTrailerIsNoSizeHint) {
  const std::string content = "plain text whose last four bytes read as ~2 GB: zzzz";
  put("plain", content);
  mbuf_t out;
  file_io_t::restore(path("plain").c_str(), out, true);
  EXPECT_EQ(out.str(), content);
  EXPECT_LE(out.capacity(), size_t(1) << 20);
}

}  // namespace file_restore_test
