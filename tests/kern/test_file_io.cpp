// Sequential file I/O (plain and gzip) and whole-file save/restore.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kern/exceptions.h"
#include "kern/file_io.h"
#include "tests/support/support.h"

namespace file_io_test {

// Adds to the temporary-directory base ways to look at a saved file from outside file_io_t as well
// as through it: real tools, permission bits and restore.
class FileIoTest : public vx_test::temp_dir_test_t {
 protected:
  FileIoTest() : temp_dir_test_t("vx_fileio_") {}

  // The standard output of a program run to its end (input on its standard
  // input).
  static std::string run(const std::vector<std::string>& args, const std::string& input = std::string()) {
    std::string out, err;
    vx_test::run_program(args, out, err, input);
    return out;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Starts from an empty buffer, since restore appends; an exception from restore passes through
  // to the tests that expect it.
  static std::string restored(const std::string& p, bool compressed) {
    mbuf_t out;
    file_io_t::restore(p.c_str(), out, compressed);
    return out.str();
  }
};

// The pattern is 44 characters long with its newline, so sample(46) is one whole line followed by
// "th"; text this repetitive compresses well.
std::string sample(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = "the quick brown fox jumps over the lazy dog\n"[i % 44];
  return s;
}

TEST_F(FileIoTest, SaveGzipDecompressesWithGzipTool) {
  const std::string data = sample(100000);
  const std::string p = path("a/b/key.gz");
  file_io_t::save(p.c_str(), data, file_io_t::SAVE_PRIVATE | file_io_t::SAVE_GZIP | file_io_t::SAVE_MKDIRS);
  // An independent gzip reads the file, so a format that just file_io_t understands would not
  // pass.
  EXPECT_EQ(run({"/usr/bin/gzip", "-dc", p}), data);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(path("a")) & 0077, 0u);
  EXPECT_EQ(mode_of(path("a/b")) & 0077, 0u);
  // Level 9: about what gzip -9 makes of the same data.
  EXPECT_LE(get(p).size(), run({"/usr/bin/gzip", "-9nc"}, run({"/usr/bin/gzip", "-dc", p})).size() + 32);
  EXPECT_EQ(restored(p, true), data);

  // Replacing keeps nothing of the old content and leaves no temporary; the
  // file keeps its mode (a rewrite never makes a private file public).
  file_io_t::save(p.c_str(), "short", file_io_t::SAVE_GZIP);
  EXPECT_EQ(run({"/usr/bin/gzip", "-dc", p}), "short");
  // This save did not ask for SAVE_PRIVATE, and a new file would then get 0644; the 0600 comes
  // from the file being replaced.
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(run({"/usr/bin/ls", "-A", path("a/b")}), "key.gz\n");
}

TEST_F(FileIoTest, SavePlainModes) {
  const std::string pub = path("pub/k.pub"), pri = path("pri/k.pri");
  EXPECT_THROW(file_io_t::save(pub.c_str(), "x", 0), io_error_exception_shell_t);
  file_io_t::save(pub.c_str(), "public", file_io_t::SAVE_MKDIRS);
  file_io_t::save(pri.c_str(), "private", file_io_t::SAVE_MKDIRS | file_io_t::SAVE_PRIVATE);
  EXPECT_EQ(get(pub), "public");
  EXPECT_EQ(get(pri), "private");
  EXPECT_EQ(mode_of(pub), 0644u);
  EXPECT_EQ(mode_of(path("pub")), 0755u);
  EXPECT_EQ(mode_of(pri), 0600u);
  EXPECT_EQ(mode_of(path("pri")) & 0077, 0u);  // key directories are private
  EXPECT_EQ(restored(pub, false), "public");
  // Asking for decompression on a file that is not gzip returns its bytes unchanged, so callers
  // need not know how it was saved.
  EXPECT_EQ(restored(pri, true), "private");
}

// A save whose write or final flush fails raises and leaves the old file
// whole (a file-size limit stands in for a full disk).
TEST_F(FileIoTest, FailedSaveRaisesAndKeepsOldFile) {
  const std::string p = path("k");
  file_io_t::save(p.c_str(), "old", file_io_t::SAVE_GZIP);
  std::string noise(300000, '\0');
  unsigned x = 1;
  // A fixed seed gives the same bytes on each run. Unsigned overflow wraps by definition, and the
  // shift drops the low bits, which in such a generator repeat quickly: the first x is 0x41C67EA6,
  // giving byte 0xC6.
  for (auto& c : noise) c = char((x = x * 1103515245 + 12345) >> 16);  // incompressible
  // By default this signal kills the process; when it is ignored, a write past the limit fails
  // with EFBIG instead.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old, small;
  getrlimit(RLIMIT_FSIZE, &old);
  small.rlim_cur = 4096;
  // The soft limit alone goes down. The hard limit stays, as an unprivileged process could not
  // raise it again afterwards.
  small.rlim_max = old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The three messages are collected first and checked once the limit is back, so that nothing
  // else the test writes runs into it.
  std::string gz_error = vx_test::error_of<io_error_exception_shell_t>(
      [&] { file_io_t::save(p.c_str(), noise, file_io_t::SAVE_GZIP); });
  // 7000 bytes are over the limit yet fit in zlib's buffer, so the write call succeeds and the
  // failure surfaces at close; the 300000 bytes above fail while writing.
  std::string small_error = vx_test::error_of<io_error_exception_shell_t>(
      [&] { file_io_t::save(p.c_str(), noise.substr(0, 7000), file_io_t::SAVE_GZIP); });
  std::string plain_error = vx_test::error_of<io_error_exception_shell_t>(
      [&] { file_io_t::save(p.c_str(), noise, 0); });
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(gz_error.rfind("deflate filesystem error (cannot write data into compresed file \"" + p, 0), 0u)
      << gz_error;
  // The stream's final flush failing is reported too.
  EXPECT_EQ(small_error.rfind("deflate filesystem error (cannot close compresed file \"" + p, 0), 0u)
      << small_error;
  EXPECT_EQ(plain_error, "cannot write into file \"" + p + "\" because of File too large (errno=27)");
  EXPECT_EQ(restored(p, true), "old");
  EXPECT_EQ(run({"/usr/bin/ls", "-A", dir}), "k\n");
}

TEST_F(FileIoTest, RestoreBlocksAndFormats) {
  // Lengths around 4096 and its multiple 12288 catch a lost or doubled byte at a block edge; 0
  // checks that an empty file restores to nothing.
  for (size_t n : {0, 1, 4095, 4096, 4097, 12288, 100000}) {
    const std::string data = sample(n);
    put("plain", data);
    EXPECT_EQ(restored(path("plain"), true), data) << n;
    EXPECT_EQ(restored(path("plain"), false), data) << n;
    file_io_t::save(path("gz").c_str(), data, file_io_t::SAVE_GZIP);
    EXPECT_EQ(restored(path("gz"), true), data) << n;
  }
  // restore appends.
  mbuf_t out;
  out.append(2, ">>");
  put("f", "abc");
  file_io_t::restore(path("f").c_str(), out, true);
  file_io_t::restore(path("f").c_str(), out, false);
  EXPECT_EQ(out.str(), ">>abcabc");

  const std::string missing = path("missing");
  EXPECT_EQ(vx_test::error_of<open_io_error_exception_shell_t>([&] { restored(missing, true); }),
            "cannot open file \"" + missing + "\" because of No such file or directory (errno=2)");
  EXPECT_THROW(restored(missing, false), noent_exception_shell_t);
}

TEST_F(FileIoTest, CorruptedGzipCarriesZlibMessage) {
  file_io_t::save(path("gz").c_str(), sample(50000), file_io_t::SAVE_GZIP);
  std::string bytes = get(path("gz"));
  // The gzip header's fixed part is 10 bytes, so the damage falls behind it; with the magic bytes
  // spoilt the file would be taken for plain data.
  for (size_t i = 20; i < 40; ++i) bytes[i] = char(0xff);
  put("bad", bytes);
  EXPECT_EQ(vx_test::error_of<io_error_exception_shell_t>([&] { restored(path("bad"), true); }),
            "cannot read data from file \"" + path("bad") + "\"");
  file_io_t io(path("bad"));
  io.open(true);
  char buf[100000];
  std::string text = vx_test::error_of<zstream_error_exception_shell_t>([&] { io.read_data(buf, sizeof buf); });
  EXPECT_EQ(text.rfind("inflate data stream error (cannot read data from compresed file \"" +
                           path("bad") + "\" because of ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("invalid"), std::string::npos) << text;  // zlib's own words

  // A truncated gzip file is an error, not a short success.
  put("cut", get(path("gz")).substr(0, 200));
  EXPECT_THROW(restored(path("cut"), true), io_error_exception_shell_t);
}

TEST_F(FileIoTest, TransfersAndStates) {
  const std::string p = path("f");
  {
    file_io_t io(p);
    io.create(false, 0640);
    io.write_data("hello world", 11);
    // Misuse of the object raises BUG_exception and leaves the open file as it was: the text
    // written before is intact below.
    EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([&] { char c; io.read_data(&c, 1); }),
              "attempt to read from write only file \"" + p + "\"");
    EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([&] { io.create(false, 0640); }),
              "file \"" + p + "\" is created already");
  }
  EXPECT_EQ(get(p), "hello world");
  EXPECT_EQ(mode_of(p), 0640u & ~0u & 0640u);

  file_io_t io(p);
  // An object not yet opened refuses close, unlike the one below that a short read has closed.
  EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([&] { io.close(); }),
            "cannot close file \"" + p + "\" because of it is closed already");
  EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([&] { io.write_data("x", 1); }),
            "attempt to write to closed file \"" + p + "\"");
  io.open(false);
  EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([&] { io.write_data("x", 1); }),
            "attempt to write to read only file \"" + p + "\"");
  char buf[32] = {0};
  io.seek(6, SEEK_SET);
  io.read_data(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  io.seek(0, SEEK_SET);
  size_t got = 0;
  // Passing a count makes reaching the end early an accepted result, 11 of 32 bytes here; without
  // it the same read raises, as with eof below.
  io.read_data(buf, sizeof buf, &got);  // short read: count, and the file is closed
  EXPECT_EQ(got, 11u);
  io.close();  // a second close does nothing
  EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([&] { io.read_data(buf, 1); }),
            "cannot read from closed plain file \"" + p + "\"");

  file_io_t eof(p);
  eof.open(false);
  EXPECT_EQ(vx_test::error_of<eof_io_exception_shell_t>([&] { eof.read_data(buf, sizeof buf); }),
            "unexpected end of plain file \"" + p + "\" during read");

  file_io_t::save(path("gz").c_str(), "compressed text", file_io_t::SAVE_GZIP);
  file_io_t gz(path("gz"));
  gz.open(true);
  // zlib's gzseek does not support SEEK_END, so the call is refused; the file stays open for the
  // reads below.
  EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([&] { gz.seek(0, SEEK_END); }),
            "cannot seek from SEEK_END on compresed file \"" + path("gz") + "\"");
  // Offsets count unpacked bytes: "compressed " is 11 long, so "text" follows.
  gz.seek(11, SEEK_SET);
  gz.read_data(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "text");
  // The 15 unpacked bytes are used up, so this read raises and also closes the file, which the
  // next message confirms.
  EXPECT_EQ(vx_test::error_of<eof_io_exception_shell_t>([&] { gz.read_data(buf, 1); }),
            "unexpected end of compresed file \"" + path("gz") + "\" during read");
  EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([&] { gz.read_data(buf, 1); }),
            "cannot read from closed compresed file \"" + path("gz") + "\"");

  // create makes no parent directories, unlike save with SAVE_MKDIRS.
  EXPECT_EQ(vx_test::error_of<creat_io_error_exception_shell_t>(
                [&] { file_io_t(path("no/such/dir")).create(true, 0644); }),
            "cannot create file \"" + path("no/such/dir") +
                "\" because of No such file or directory (errno=2)");
}

}  // namespace file_io_test
