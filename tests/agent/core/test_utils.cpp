#include "agent/core/utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>

#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"

namespace utils_test {

using vx_test::error_of;
using vx_test::flock_holder_t;
using vx_test::temp_dir_t;

void touch(const std::string& path, const std::string& text = "") {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

TEST(AgentUtils, FixedTextsAndHosts) {
  EXPECT_EQ("6.0.2.2.1209112330", product_version());
  struct utsname host;
  ASSERT_EQ(0, ::uname(&host));
  EXPECT_EQ(host.sysname, os_name());
  EXPECT_EQ(36u, new_uuid_string().size());
  EXPECT_NE(new_uuid_string(), new_uuid_string());
  EXPECT_EQ("h", host_part("u@h"));
  EXPECT_EQ("local", host_part("user"));
  EXPECT_EQ("b@c", host_part("a@b@c"));
  EXPECT_TRUE(is_local_host("x@local"));
  EXPECT_TRUE(is_local_host("nobody"));
  EXPECT_FALSE(is_local_host("x@Local"));
  EXPECT_FALSE(is_local("LOCAL"));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5_hex("abc"));
}

TEST(AgentUtils, StripQuotes) {
  struct {
    const char* in;
    const char* out;
  } rows[] = {{"\"ab\"", "ab"}, {"'ab'", "ab"}, {"\"\"", "\"\""}, {"\"ab'", "\"ab'"},
              {"\"a\"", "a"},   {"''", "''"},   {"ab", "ab"},     {"\"", "\""}};
  for (const auto& r : rows) {
    std::string s = r.in;
    strip_quotes(s);
    EXPECT_EQ(r.out, s) << r.in;
  }
}

TEST(AgentUtils, EscapingAndWildcards) {
  EXPECT_EQ("\\'\\ \\\"\\\\\\&\\*\\?\\!\\;\\<\\>", shell_escape("' \"\\&*?!;<>"));
  EXPECT_EQ("$|()`\n", shell_escape("$|()`\n"));
  struct {
    const char* wildcard;
    const char* re;
  } rows[] = {{"*.vdb", "^.*\\.vdb$"}, {"a?c", "^a.c$"},   {"a+b", "^a\\+b$"},
              {"a b", "^a\\ b$"},      {"(x)", "^\\(x\\)$"}, {"a\\b", "^a\\\\b$"},
              {"]}", "^]}$"},          {"[{|^$", "^\\[\\{\\|\\^\\$$"}};
  for (const auto& r : rows) EXPECT_EQ(r.re, wildcard_to_regex(r.wildcard)) << r.wildcard;
  EXPECT_TRUE(wildcard_match("ABC.VDB", "*.vdb"));
  EXPECT_FALSE(wildcard_match("abcXvdb", "*.vdb"));
  EXPECT_FALSE(wildcard_match("x.vdb.bak", "*.vdb"));
  EXPECT_TRUE(regex_full_match("ab", boost::regex("a|ab")));
}

// A pattern of many stars backtracks past the regex engine's limit: the
// answer is "no match" with a warning naming the pattern, never an error.
TEST(AgentUtils, WildcardTooComplexIsNoMatch) {
  vx_test::started_root_capture_t capture;
  const std::string wildcard = "*a*a*a*a*a*a*a*a*a*a*b";
  EXPECT_FALSE(wildcard_match(std::string(64, 'a'), wildcard));
  bool warned = false;
  for (const auto& m : capture->messages())
    warned |= m.first == LL_WARNING && m.second.find(wildcard) != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(wildcard_match(std::string(64, 'a') + "b", "*a*b"));
}

TEST(AgentUtils, ListMatchingAndGlob) {
  temp_dir_t dir;
  touch(dir / "x.vdb");
  touch(dir / "z.VDB");
  boost::filesystem::create_directory(dir / "y.vdb");
  ASSERT_EQ(0, ::symlink((dir / "x.vdb").c_str(), (dir / "l.vdb").c_str()));
  std::set<std::string> out;
  list_matching(dir.path(), "*.vdb", out);
  EXPECT_EQ((std::set<std::string>{dir / "l.vdb", dir / "x.vdb"}), out);
  out.clear();
  list_matching(dir.path(), "x*.vdb", out);  // the whole path is matched
  EXPECT_TRUE(out.empty());
  list_matching(dir.path(), "*.VDB", out);
  EXPECT_EQ(std::set<std::string>{dir / "z.VDB"}, out);
  out.clear();
  glob_paths(dir / "*.vdb", out);
  EXPECT_EQ(2u, out.size());

  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  out.clear();
  glob_paths("*.vdb", out);
  ASSERT_EQ(0, ::chdir(cwd));
  EXPECT_EQ((std::set<std::string>{"./l.vdb", "./x.vdb"}), out);
  EXPECT_THROW(list_matching(dir / "missing", "*", out), boost::filesystem::filesystem_error);
}

TEST(AgentUtils, FilesAndPaths) {
  temp_dir_t dir;
  const std::string f = dir / "f";
  touch(f);
  EXPECT_EQ("", read_whole_file(f));
  const std::string bytes("a\0b\r\n", 5);
  write_file(f, bytes);
  EXPECT_EQ(bytes, read_whole_file(f));
  std::vector<char> v;
  read_whole_file(f, v);
  EXPECT_EQ(5u, v.size());
  // Anything but a regular file is refused at once: no endless read from a
  // device, no wait on a FIFO without a writer. A file past the limit too.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (const std::string& odd : {dir.path(), std::string("/dev/zero"), fifo})
    EXPECT_EQ("not a regular file: " + odd, error_of([&] { read_whole_file(odd, max_config_file_size); }));
  EXPECT_EQ("File too big: " + f, error_of([&] { read_whole_file(f, 4); }));
  EXPECT_EQ(bytes, read_whole_file(f, 5));
  EXPECT_EQ("Failed to read file " + (dir / "nope") + ": No such file or directory",
            error_of([&] { read_whole_file(dir / "nope"); }));
  EXPECT_EQ("Failed to write file " + (dir / "no/x"), error_of([&] { write_file(dir / "no/x", "1"); }));

  replace_file(dir / "r", bytes, 0600);
  EXPECT_EQ(bytes, read_whole_file(dir / "r"));
  struct stat st;
  ASSERT_EQ(0, ::stat((dir / "r").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(3u, std::distance(boost::filesystem::directory_iterator(dir.path()),
                              boost::filesystem::directory_iterator()));  // no temporary left

  EXPECT_EQ("No such file: " + (dir / "nope"), error_of([&] { check_path(dir / "nope", 4, false); }));
  EXPECT_EQ("Is not a directory: " + f, error_of([&] { check_path(f, 4, true); }));
  EXPECT_EQ("Is a directory: " + dir.path(), error_of([&] { check_path(dir.path(), 4, false); }));
  EXPECT_NO_THROW(check_path(dir.path(), 7, true));
  EXPECT_NO_THROW(check_path(f, 6, false));
  ASSERT_EQ(0, ::stat(f.c_str(), &st));
  EXPECT_EQ(static_cast<d_uint32_t>(st.st_ino), path_inode(f));
  EXPECT_EQ("Failed to stat file/dir \"" + (dir / "nope") + "\": No such file or directory",
            error_of([&] { path_inode(dir / "nope"); }));

  const long now = ::time(nullptr);
  const long stamp = std::stol(utc_timestamp());
  EXPECT_LE(now, stamp);
  EXPECT_GE(now + 5, stamp);
}

// A failed replacement throws the known text and logs which step failed and
// the system's reason.
TEST(AgentUtils, FailedReplacementLogsItsCause) {
  temp_dir_t dir;
  ASSERT_EQ(0, ::mkdir((dir / "full").c_str(), 0700));
  touch(dir / "full/inside");
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {dir / "no/f", "Cannot create a temporary file for " + (dir / "no/f") + ": " + std::strerror(ENOENT)},
      {dir / "full", "Cannot rename a temporary file to " + (dir / "full") + ": " + std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    vx_test::capture_logger_t log;
    vx_test::root_logger_guard_t guard(&log);
    EXPECT_EQ("Failed to write file " + c.path, error_of([&] { replace_file(c.path, "x", 0600); }));
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{LL_ERROR, c.cause}}), log.messages());
  }
}

TEST(LockFile, ExcludesOtherProcessesAndRemovesItsFile) {
  temp_dir_t dir;
  const std::string path = dir / "lock";
  {
    lock_file_t lock(path, lock_file_t::CREATE);
    EXPECT_TRUE(boost::filesystem::exists(path));
    EXPECT_NE(0, vx_test::flock_status(path));  // another process cannot take it
    EXPECT_NE(-1, ::fcntl(lock.fd(), F_GETFD));
    EXPECT_TRUE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);
    // A second object of the same process fails at once as well.
    EXPECT_EQ("Failed to lock file \"" + path + "\": Resource temporarily unavailable",
              error_of([&] { lock_file_t again(path, lock_file_t::CREATE); }));
  }
  EXPECT_FALSE(boost::filesystem::exists(path));

  flock_holder_t holder(path);
  ASSERT_TRUE(holder.ready);
  EXPECT_EQ("Failed to lock file \"" + path + "\": Resource temporarily unavailable",
            error_of([&] { lock_file_t l(path, lock_file_t::CREATE); }));
  EXPECT_EQ("Failed to open file \"" + (dir / "no/lock") + "\": No such file or directory",
            error_of([&] { lock_file_t l(dir / "no/lock", lock_file_t::CREATE); }));
}

// Lock files left where other accounts can open them (by a holder that
// crashed while lock files were still readable, or planted by an account
// that is neither this user nor the folder's owner): a holder of that
// account keeps nobody out, a fresh private file takes the name. The
// folder owner's private file is shared with it, as a daemon of that
// account shares its lock files with root's one-shot commands.
TEST(LockFile, AFileOthersCanOpenIsReplacedNotLocked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const struct {
    const char* name;
    uid_t file_owner;
    mode_t mode;
    bool folder_of_nobody;
    bool replaced;
  } cases[] = {
      {"own file left readable", 0, 0644, false, true},
      {"another account's private file", vx_test::nobody_uid, 0600, false, true},
      {"another account's readable file in its own folder", vx_test::nobody_uid, 0644, true, true},
      {"the folder owner's private file", vx_test::nobody_uid, 0600, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    if (c.folder_of_nobody) {
      ASSERT_EQ(0, ::chown(dir.path().c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
    }
    const std::string path = dir / "agent.lock";
    vx_test::write_file(path, "");
    ASSERT_EQ(0, ::chown(path.c_str(), c.file_owner, c.file_owner));
    ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
    struct stat planted;
    ASSERT_EQ(0, ::stat(path.c_str(), &planted));
    flock_holder_t holder(path, true);  // uid 65534, through a read-only descriptor where need be
    ASSERT_TRUE(holder.ready);
    if (!c.replaced) {
      EXPECT_EQ("Failed to lock file \"" + path + "\": Resource temporarily unavailable",
                error_of([&] { lock_file_t l(path, lock_file_t::CREATE); }));
      continue;
    }
    {
      lock_file_t lock(path, lock_file_t::CREATE);
      struct stat now;
      ASSERT_EQ(0, ::lstat(path.c_str(), &now));
      EXPECT_TRUE(S_ISREG(now.st_mode));
      EXPECT_NE(planted.st_ino, now.st_ino);
      EXPECT_EQ(0u, now.st_uid);
      EXPECT_EQ(0600u, now.st_mode & 07777);
      EXPECT_NE(0, vx_test::flock_status(path));
      EXPECT_EQ(std::set<std::string>{"agent.lock"}, dir.names());  // no temporary left
    }
    EXPECT_FALSE(boost::filesystem::exists(path));
  }
}

// The holder's file was removed behind its back and a second holder took
// the path: releasing the first must not remove the second one's file, or a
// third could lock a new file next to the second.
TEST(LockFile, ReleaseLeavesAnotherHoldersFile) {
  temp_dir_t dir;
  const std::string path = dir / "agent.pid";
  std::unique_ptr<lock_file_t> first(new lock_file_t(path, lock_file_t::CREATE));
  ASSERT_EQ(0, ::unlink(path.c_str()));
  lock_file_t second(path, lock_file_t::CREATE);
  first.reset();
  EXPECT_TRUE(boost::filesystem::exists(path));
  EXPECT_NE(0, vx_test::flock_status(path));
}

TEST(LockFile, WaiterOnARemovedFileTakesTheNewOne) {
  temp_dir_t dir;
  const std::string path = dir / "lock";
  std::unique_ptr<lock_file_t> first(new lock_file_t(path, lock_file_t::CREATE));
  std::promise<void> got;
  std::promise<void> release;
  std::thread waiter([&] {
    lock_file_t second(path, lock_file_t::CREATE | lock_file_t::WAIT);
    got.set_value();
    release.get_future().wait();
  });
  // Give the first lock up only once the waiter has the file open (two
  // descriptors on it in this process): its file is then removed under it,
  // and it must settle on the file the path names afterwards.
  for (;;) {
    int count = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it) {
      boost::system::error_code ec;
      if (boost::filesystem::read_symlink(it->path(), ec).string() == path) ++count;
    }
    if (count >= 2) break;
    std::this_thread::yield();
  }
  first.reset();
  got.get_future().wait();
  // Exactly one holder, on the file that the path names now.
  EXPECT_TRUE(boost::filesystem::exists(path));
  EXPECT_NE(0, vx_test::flock_status(path));
  release.set_value();
  waiter.join();
  EXPECT_FALSE(boost::filesystem::exists(path));
}

}  // namespace utils_test
