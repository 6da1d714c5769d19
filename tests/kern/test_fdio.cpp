// Descriptor primitives: the owner, whole writes, the whole-file reader and
// the atomic replacement (what survives each failure).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "kern/fdio.h"
#include "tests/support/support.h"

namespace fdio_test {

using kern_n::file_failure_t;
using kern_n::file_step_t;

class Fdio : public vx_test::temp_dir_test_t {
 protected:
  Fdio() : temp_dir_test_t("fdio") {}
  std::set<std::string> names() const {
    std::set<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    ::closedir(d);
    return out;
  }
};

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(Fdio, OwnerClosesOnceAndKeepsErrno) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    platform::unique_fd_t a(raw);
    platform::unique_fd_t b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(raw, b.get());
    errno = ENOSPC;
  }
  EXPECT_EQ(ENOSPC, errno);  // the close did not overwrite the failure
  EXPECT_FALSE(is_open(raw));
  platform::unique_fd_t c = kern_n::open_fd("/dev/null", O_RDONLY);
  ASSERT_TRUE(c);
  EXPECT_TRUE(::fcntl(c.get(), F_GETFD) & FD_CLOEXEC);
  const int kept = c.release();
  EXPECT_TRUE(is_open(kept));
  EXPECT_EQ(0, platform::unique_fd_t(kept).close());
  EXPECT_FALSE(kern_n::open_fd((dir + "/missing").c_str(), O_RDONLY));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(Fdio, WriteAllInChunksAndReadFull) {
  int p[2];
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
  platform::unique_fd_t r(p[0]), w(p[1]);
  int err = -1;
  EXPECT_EQ(10u, platform::write_all(w.get(), "0123456789", 10, &err, 3));
  EXPECT_EQ(0, err);
  w.reset();
  char buf[16];
  EXPECT_EQ(10u, platform::read_full(r.get(), buf, sizeof buf, &err));  // stops at the end
  EXPECT_EQ(0, err);
  EXPECT_EQ("0123456789", std::string(buf, 10));
  EXPECT_EQ(0u, platform::write_all(r.get(), "x", 1, &err));  // read end: EBADF
  EXPECT_EQ(EBADF, err);
}

TEST_F(Fdio, WholeFileReaderTakesRegularFilesWithinBounds) {
  put("text", "abc");
  put("empty", "");
  ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
  std::string out = "x";
  file_failure_t why;
  ASSERT_TRUE(kern_n::read_regular_file(path("text").c_str(), out, SIZE_MAX, &why));
  EXPECT_EQ("xabc", out);  // appends
  ASSERT_TRUE(kern_n::read_regular_file(path("empty").c_str(), out, 0, &why));
  EXPECT_EQ("xabc", out);
  // Files that report size 0 are read up to the margin.
  std::string status;
  ASSERT_TRUE(kern_n::read_regular_file("/proc/self/status", status, SIZE_MAX, &why));
  EXPECT_NE(std::string::npos, status.find("Pid:"));

  struct {
    std::string path;
    std::size_t limit;
    file_step_t step;
    int err;
  } refused[] = {
      {path("missing"), SIZE_MAX, file_step_t::open, ENOENT},
      {dir, SIZE_MAX, file_step_t::not_regular, EISDIR},
      {path("fifo"), SIZE_MAX, file_step_t::not_regular, EINVAL},  // does not block
      {"/dev/zero", SIZE_MAX, file_step_t::not_regular, EINVAL},
      {path("text"), 2, file_step_t::too_big, EFBIG},
  };
  for (const auto& c : refused) {
    std::string got;
    file_failure_t w;
    EXPECT_FALSE(kern_n::read_regular_file(c.path.c_str(), got, c.limit, &w)) << c.path;
    EXPECT_EQ(c.step, w.step) << c.path;
    EXPECT_EQ(c.err, w.err) << c.path;
    EXPECT_EQ("", got) << c.path;
  }
}

TEST_F(Fdio, ReplacementIsExactAndLeavesNoTemporary) {
  const mode_t old_mask = ::umask(077);
  file_failure_t why;
  ASSERT_TRUE(kern_n::replace_whole_file(path("f"), "new", 3, 0644, &why));
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(0, ::stat(path("f").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);  // whatever the umask
  EXPECT_EQ("new", get(path("f")));
  EXPECT_EQ(std::set<std::string>{"f"}, names());

  // A link in place of the target is replaced, its target is not touched.
  put("victim", "precious");
  ASSERT_EQ(0, ::symlink(path("victim").c_str(), path("link").c_str()));
  ASSERT_TRUE(kern_n::replace_whole_file(path("link"), "x", 1, 0600, &why));
  EXPECT_EQ("precious", get(path("victim")));
  EXPECT_EQ("x", get(path("link")));
}

// Replacements synced and closed early wait for their commit without a
// descriptor each, under temporaries that carry the caller's suffix; the
// target changes only at the commit, and a discarded one leaves nothing.
TEST_F(Fdio, FinishedReplacementsWaitForTheirCommit) {
  put("a", "old a");
  kern_n::file_replacement_t a(path("a"), 0640, ".tmp"), b(path("b"), 0600, ".tmp");
  ASSERT_TRUE(a.create() && a.write("new a", 5) && a.finish());
  ASSERT_TRUE(b.create() && b.write("b", 1) && b.finish());
  EXPECT_EQ(-1, a.fd());
  EXPECT_EQ(-1, b.fd());
  for (const kern_n::file_replacement_t* r : {&a, &b}) {
    const std::string name = r->temp_path().substr(dir.size() + 1);
    EXPECT_EQ(13u, name.size()) << name;  // ".a.XXXXXX.tmp"
    EXPECT_EQ("." + r->path().substr(dir.size() + 1) + ".", name.substr(0, 3)) << name;
    EXPECT_EQ(".tmp", name.substr(9)) << name;
  }
  EXPECT_EQ(3u, names().size());
  EXPECT_EQ("old a", get(path("a")));
  EXPECT_EQ("new a", get(a.temp_path()));

  ASSERT_TRUE(a.commit());
  EXPECT_EQ("new a", get(path("a")));
  struct stat st;
  ASSERT_EQ(0, ::stat(path("a").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ("", a.temp_path());
  const std::string b_temp = b.temp_path();
  EXPECT_TRUE(b.discard());
  EXPECT_NE(0, ::access(b_temp.c_str(), F_OK));
  EXPECT_EQ(std::set<std::string>{"a"}, names());
}

TEST_F(Fdio, FailedReplacementKeepsTheOldFileAndRemovesTheTemporary) {
  // Rename fails: the target is a directory that is not empty.
  ASSERT_EQ(0, ::mkdir(path("d").c_str(), 0700));
  put("d/inside", "kept");
  file_failure_t why;
  EXPECT_FALSE(kern_n::replace_whole_file(path("d"), "x", 1, 0600, &why));
  EXPECT_EQ(file_step_t::rename, why.step);
  EXPECT_EQ("kept", get(path("d/inside")));

  // Write fails (a file size limit stands in for a full disk).
  put("old", "old content");
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  sighandler_t prev = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  const std::string big(8192, 'b');
  const bool ok = kern_n::replace_whole_file(path("old"), big.data(), big.size(), 0600, &why);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, prev);
  EXPECT_FALSE(ok);
  EXPECT_EQ(file_step_t::write, why.step);
  EXPECT_EQ(EFBIG, why.err);
  EXPECT_EQ("old content", get(path("old")));

  // Create fails: the directory is missing.
  EXPECT_FALSE(kern_n::replace_whole_file(path("no/f"), "x", 1, 0600, &why));
  EXPECT_EQ(file_step_t::create, why.step);
  EXPECT_EQ(ENOENT, why.err);
  EXPECT_EQ((std::set<std::string>{"d", "old"}), names());
}

// A rewrite keeps the owner and the permission bits of the file it replaces:
// root's one-shot commands rewrite the entries of the account the agent
// runs as, which must read them afterwards. The bits are never wider than
// the writer's own (private data stays private). Only root can give a file
// away: the account's own rewrite of a file root left it makes the file its
// own. Only a file no other account could have put at its name is kept so:
// in a folder every account may write into (sticky, as /tmp) or one a group
// may write into, a file of another account is one it may have planted,
// and root's new content is root's own with exactly the mode it asks.
TEST_F(Fdio, ReplacementKeepsTheOwnerAndModeOfTheFileItReplaces) {
  VX_SKIP_UNLESS_ROOT();
  const uid_t nobody = vx_test::nobody_uid;
  const gid_t nogroup = vx_test::nobody_gid;
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
  struct folder_t {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  for (const folder_t& f : {folder_t{"acct", nobody, nogroup, 0700}, folder_t{"tmp", 0, 0, 01777},
                            folder_t{"group", 0, nogroup, 0775}, folder_t{"open", nobody, nogroup, 0777}}) {
    ASSERT_EQ(0, ::mkdir(path(f.name).c_str(), 0700));
    ASSERT_EQ(0, ::chown(path(f.name).c_str(), f.uid, f.gid));
    ASSERT_EQ(0, ::chmod(path(f.name).c_str(), f.mode));
  }
  struct row_t {
    const char* name;  // folder/file
    uid_t uid;         // the old file's owner; none: no old file
    gid_t gid;
    mode_t mode;
    mode_t asked;    // the writer's mode for a new file
    bool by_nobody;  // written by the account, else by root
    uid_t want_uid;
    gid_t want_gid;
    mode_t want_mode;
  };
  const uid_t none = static_cast<uid_t>(-1);
  const row_t rows[] = {
      {"acct/registry", nobody, nogroup, 0600, 0600, false, nobody, nogroup, 0600},
      {"acct/shared", nobody, 0, 0640, 0644, false, nobody, 0, 0640},
      {"acct/engine", nobody, nogroup, 0600, 0644, false, nobody, nogroup, 0600},
      {"acct/private", nobody, nogroup, 0644, 0600, false, nobody, nogroup, 0600},
      {"acct/new", none, 0, 0, 0644, false, 0, 0, 0644},
      {"acct/roots", 0, 0, 0644, 0644, true, nobody, nogroup, 0644},
      {"acct/own", nobody, nogroup, 0640, 0644, true, nobody, nogroup, 0640},
      // Planted where anyone may write: root's settings stay root's.
      {"tmp/planted", nobody, nogroup, 0600, 0600, false, 0, 0, 0600},
      {"tmp/narrow", nobody, nogroup, 0400, 0640, false, 0, 0, 0640},
      {"group/planted", nobody, nogroup, 0644, 0644, false, 0, 0, 0644},
      // Root's own file in the shared folder, whose owner root is.
      {"tmp/roots", 0, 0, 0640, 0644, false, 0, 0, 0640},
      // The account's own folder, however open: nobody else's plant.
      {"open/acct", nobody, nogroup, 0640, 0644, false, nobody, nogroup, 0640},
  };
  for (const row_t& r : rows) {
    const std::string p = path(r.name);
    if (r.uid != none) {
      put(r.name, "old");
      ASSERT_EQ(0, ::chown(p.c_str(), r.uid, r.gid));
      ASSERT_EQ(0, ::chmod(p.c_str(), r.mode));
    }
    if (r.by_nobody) {
      const pid_t pid = ::fork();
      ASSERT_NE(-1, pid);
      if (pid == 0) {
        file_failure_t why;
        ::_exit(vx_test::become_nobody() && kern_n::replace_whole_file(p, "new", 3, r.asked, &why) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.name;
    } else {
      file_failure_t why;
      ASSERT_TRUE(kern_n::replace_whole_file(p, "new", 3, r.asked, &why)) << r.name;
    }
    struct stat st;
    ASSERT_EQ(0, ::lstat(p.c_str(), &st)) << r.name;
    EXPECT_EQ(r.want_uid, st.st_uid) << r.name;
    EXPECT_EQ(r.want_gid, st.st_gid) << r.name;
    EXPECT_EQ(r.want_mode, st.st_mode & 07777) << r.name << " " << std::oct << (st.st_mode & 07777);
    EXPECT_EQ("new", get(p)) << r.name;
  }

  // A hard link to the account's own file, made where anyone may write: the
  // rewrite is root's own file at the name, and the account's file is as it
  // was.
  put("acct/mine", "the account's");
  ASSERT_EQ(0, ::chown(path("acct/mine").c_str(), nobody, nogroup));
  ASSERT_EQ(0, ::chmod(path("acct/mine").c_str(), 0644));
  ASSERT_EQ(0, ::link(path("acct/mine").c_str(), path("tmp/linked").c_str()));
  file_failure_t why;
  ASSERT_TRUE(kern_n::replace_whole_file(path("tmp/linked"), "root's", 6, 0600, &why));
  struct stat st;
  ASSERT_EQ(0, ::lstat(path("tmp/linked").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_gid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("root's", get(path("tmp/linked")));
  ASSERT_EQ(0, ::lstat(path("acct/mine").c_str(), &st));
  EXPECT_EQ(nobody, st.st_uid);
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_EQ("the account's", get(path("acct/mine")));
}

}  // namespace fdio_test
