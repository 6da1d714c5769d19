// The rule every writer of the log file follows: when it looks whether the
// name still leads to its file, what counts as that file, and the count of
// lines it could not write.
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/fd.h"
#include "tests/support/support.h"

namespace log_file_test {

using platform::log_name_follower_t;

struct fixture_t {
  vx_test::temp_dir_t dir{"log_file"};
  std::string path = dir / "agent.log";
  std::int64_t now_ms = 5000;
  log_name_follower_t follow{[this] { return now_ms; }};
};

// Holding the file its name leads to, a writer looks once a second; a name
// that leads elsewhere (renamed away, removed, a link in its place, another
// file) is seen at the first look after the change, never between looks.
TEST(LogNameFollower, LooksAtMostOnceASecond) {
  struct row_t {
    const char* name;
    void (*change)(const std::string& path);
  };
  const row_t rows[] = {
      {"renamed", [](const std::string& p) { ASSERT_EQ(0, ::rename(p.c_str(), (p + ".1").c_str())); }},
      {"removed", [](const std::string& p) { ASSERT_EQ(0, ::unlink(p.c_str())); }},
      {"a link to itself", [](const std::string& p) {
         ASSERT_EQ(0, ::rename(p.c_str(), (p + ".1").c_str()));
         ASSERT_EQ(0, ::symlink((p + ".1").c_str(), p.c_str()));
       }},
      {"replaced", [](const std::string& p) { vx_test::write_file(p + ".new", "x");
                                              ASSERT_EQ(0, ::rename((p + ".new").c_str(), p.c_str())); }},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.name);
    fixture_t f;
    platform::unique_fd_t fd(platform::open_log_file(f.path.c_str(), false));
    ASSERT_TRUE(fd);
    f.follow.opened();
    EXPECT_FALSE(f.follow.must_reopen(fd.get(), f.path.c_str()));
    f.now_ms += 1000;
    EXPECT_FALSE(f.follow.must_reopen(fd.get(), f.path.c_str()));  // looked: still the file
    r.change(f.path);
    f.now_ms += 999;
    EXPECT_FALSE(f.follow.must_reopen(fd.get(), f.path.c_str()));  // not looked yet
    f.now_ms += 1;
    EXPECT_TRUE(f.follow.must_reopen(fd.get(), f.path.c_str()));
    // Refused or not, the next look is a second later.
    EXPECT_FALSE(f.follow.must_reopen(fd.get(), f.path.c_str()));
    f.now_ms += 1000;
    EXPECT_TRUE(f.follow.must_reopen(fd.get(), f.path.c_str()));
  }
}

// Holding no file, the open is tried at most once a second; a failed write
// or a close makes the next line look at once.
TEST(LogNameFollower, OpensAgainOnceASecondOrAtOnceAfterAFailure) {
  fixture_t f;
  EXPECT_TRUE(f.follow.must_reopen(-1, f.path.c_str()));  // never looked yet
  f.follow.opened();
  EXPECT_FALSE(f.follow.must_reopen(-1, f.path.c_str()));
  f.now_ms += 999;
  EXPECT_FALSE(f.follow.must_reopen(-1, f.path.c_str()));
  f.now_ms += 1;
  EXPECT_TRUE(f.follow.must_reopen(-1, f.path.c_str()));
  f.follow.opened();

  platform::unique_fd_t fd(platform::open_log_file(f.path.c_str(), false));
  ASSERT_TRUE(fd);
  f.follow.opened();
  f.follow.check_now();
  EXPECT_FALSE(f.follow.must_reopen(fd.get(), f.path.c_str()));  // looked at once: still the file
  ASSERT_EQ(0, ::unlink(f.path.c_str()));
  f.follow.check_now();
  EXPECT_TRUE(f.follow.must_reopen(fd.get(), f.path.c_str()));
  EXPECT_FALSE(platform::log_file_linked(fd.get()));
}

// Lines lost are counted until the file is back, and said once.
TEST(LogNameFollower, CountsLostLinesAndSaysThemOnce) {
  fixture_t f;
  EXPECT_EQ(0u, f.follow.take_lost());
  for (int i = 0; i < 57; ++i) f.follow.line_lost();
  EXPECT_EQ(57u, f.follow.take_lost());
  EXPECT_EQ(0u, f.follow.take_lost());
  EXPECT_EQ("57 lines could not be written to the log file", log_name_follower_t::lost_text(57));
  EXPECT_EQ("1 line could not be written to the log file", log_name_follower_t::lost_text(1));
}

// The file is opened only as a regular file at the name itself, for
// appending, and a link at the name is never the file.
TEST(LogNameFollower, OpensOnlyARegularFileAtTheName) {
  fixture_t f;
  vx_test::write_file(f.dir / "target", "kept\n");
  ASSERT_EQ(0, ::symlink((f.dir / "target").c_str(), f.path.c_str()));
  EXPECT_EQ(-1, platform::open_log_file(f.path.c_str(), false));
  EXPECT_EQ(ELOOP, errno);
  ASSERT_EQ(0, ::mkfifo((f.dir / "fifo").c_str(), 0600));
  EXPECT_EQ(-1, platform::open_log_file((f.dir / "fifo").c_str(), false));
  EXPECT_EQ(EINVAL, errno);

  platform::unique_fd_t fd(platform::open_log_file((f.dir / "target").c_str(), false));
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFL) & O_APPEND);
  EXPECT_TRUE(platform::names_log_file(fd.get(), (f.dir / "target").c_str()));
  EXPECT_FALSE(platform::names_log_file(fd.get(), f.path.c_str()));
  ASSERT_EQ(1, ::write(fd.get(), "+", 1));
  EXPECT_EQ("kept\n+", vx_test::read_file(f.dir / "target"));
}

}  // namespace log_file_test
