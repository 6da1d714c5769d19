// Whole-file operations, file objects and mapped files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <functional>
#include <thread>

#include "kern/exceptions.h"
#include "kern/file.h"
#include "kern/fileops.h"
#include "kern/mmap.h"
#include "kern/products.h"
#include "kern/users.h"
#include "tests/support/support.h"

namespace files_test {

// The entries of a directory whose names begin with a dot (temporaries), as
// ls -A lists them.
std::string hidden_entries(const std::string& dir) {
  std::string out, err;
  // The -A option leaves out "." and "..", so a directory with no dot names gives an empty string
  // instead of two fixed lines that each caller would have to discount.
  EXPECT_EQ(vx_test::run_program({"/usr/bin/ls", "-A", dir}, out, err), 0) << err;
  std::string hidden;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] == '.') hidden += line + "\n";
  return hidden;
}

// The path, put, get and dir names that the tests use bare come from the base class. This class
// adds only the directory prefix and a mode helper.
class FilesTest : public vx_test::temp_dir_test_t {
 protected:
  FilesTest() : temp_dir_test_t("vx_files_") {}

  static mode_t mode_of(const std::string& p) {
    struct stat st;
    // lstat reports a symbolic link itself, not its target. EXPECT is used because the ASSERT
    // macros can return only from a void function.
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
    // regular file with st_mode 0100644 gives 0644.
    return st.st_mode & 07777;
  }
};

// Counts extend calls to show that a read fills the sink in one piece.
class counting_reader_t : public if_memreader_t {
 public:
  explicit counting_reader_t(std::string& s) : inner(s) {}
  // The interface declares extend const, so the counters it changes have to be mutable. The call
  // is counted before it is passed on, so a call that throws is counted too.
  char* extend(size_t n) const override {
    ++calls;
    last = n;
    return inner.extend(n);
  }
  str_memreader_t inner;
  mutable int calls = 0;
  mutable size_t last = 0;
};

TEST_F(FilesTest, ReadFileRanges) {
  put("empty", "");
  std::string out = "x";
  counting_reader_t r(out);
  // A size of size_t(-1) at offset 0 reads the whole file. For an empty file the sink is still
  // asked once, for 0 bytes, and the "x" already there stays because reading appends.
  read_file(r, path("empty").c_str(), 0, size_t(-1));
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.last, 0u);
  EXPECT_EQ(out, "x");

  std::string hundred(100, 'a');
  hundred[99] = 'z';
  put("h", hundred);
  const std::string p = path("h");
  out.clear();
  read_file(str_memreader_t(out), p.c_str(), 0, size_t(-1));
  EXPECT_EQ(out, hundred);
  out.clear();
  // Offset 99 plus size 1 ends exactly at byte 100, the last range that a file of 100 bytes
  // accepts.
  read_file(str_memreader_t(out), p.c_str(), 99, 1);
  EXPECT_EQ(out, "z");

  // size_t(-1) stands for the whole file only at offset 0. From offset 10 it is taken as a size
  // and refused, not cut to the 90 bytes left.
  EXPECT_EQ(vx_test::error_of<invalid_io_range_exception_shell_t>(
                [&] { read_file(str_memreader_t(out), p.c_str(), 10, size_t(-1)); }),
            "cannot read after end of file \"" + p + "\"");
  // Valid offsets here are 0 to 99. An offset equal to the file size is already outside, and gets
  // a different message from a range that starts inside and ends too far.
  EXPECT_EQ(vx_test::error_of<invalid_io_range_exception_shell_t>(
                [&] { read_file(str_memreader_t(out), p.c_str(), 100, 1); }),
            "read start point is out of file \"" + p + "\"");
  // Even a huge size cannot wrap the range check around.
  EXPECT_EQ(vx_test::error_of<invalid_io_range_exception_shell_t>(
                [&] { read_file(str_memreader_t(out), p.c_str(), 50, size_t(-2)); }),
            "cannot read after end of file \"" + p + "\"");

  const std::string missing = path("missing");
  EXPECT_EQ(vx_test::error_of<noent_exception_shell_t>(
                [&] { read_file(str_memreader_t(out), missing.c_str(), 0, size_t(-1)); }),
            "cannot open file \"" + missing +
                "\" because of No such file or directory (errno=2)");
  std::string s;
  EXPECT_EQ(file2str(s, p.c_str()), hundred);
}

TEST_F(FilesTest, ReadFileOutOfMemoryInSink) {
  struct failing_t : if_memreader_t {
    char* extend(size_t) const override { throw std::bad_alloc(); }
  } sink;
  put("f", "abc");
  const std::string p = path("f");
  // The bad_alloc thrown by the sink reaches the caller as an io_error with its own text, and with
  // no errno part, since no system call failed.
  EXPECT_EQ(vx_test::error_of<io_error_exception_shell_t>([&] { read_file(sink, p.c_str(), 0, size_t(-1)); }),
            "cannot open file \"" + p + "\" because of no enough memory to store entire file");
}

TEST_F(FilesTest, Lstr2fileModesAndDirectories) {
  const std::string deep = path("a/b/c/file");
  // Without LSTR2FILE_MKDIRS the missing directories are an error. This call has to come first,
  // because the next one creates a, b and c and would make it succeed.
  EXPECT_EQ(vx_test::error_of<io_error_exception_shell_t>([&] { lstr2file(deep, "x", 0); }),
            "cannot open file \"" + deep + "\" because of No such file or directory (errno=2)");
  lstr2file(deep, "data", LSTR2FILE_MKDIRS);
  EXPECT_EQ(get(deep), "data");
  EXPECT_EQ(mode_of(path("a")), 0755u);
  EXPECT_EQ(mode_of(path("a/b/c")), 0755u);
  EXPECT_EQ(mode_of(deep), 0644u);

  // The umask belongs to the whole process, so it is put back before the checks. With 077 in force
  // a plain create with 0644 would give 0600, so finding 0644 on "pub" shows that the mode was set
  // explicitly.
  mode_t old = umask(077);  // the mode is exact, whatever the umask
  lstr2file(path("pub"), "", 0);
  lstr2file(path("priv"), "", LSTR2FILE_PRIVATE | LSTR2FILE_SYNC);
  umask(old);
  EXPECT_EQ(get(path("pub")), "");
  EXPECT_EQ(mode_of(path("pub")), 0644u);
  EXPECT_EQ(mode_of(path("priv")), 0600u);

  // A read-only file is replaced, and keeps its mode.
  put("ro", "old");
  // An ordinary user cannot open a 0400 file for writing. Replacing its directory entry needs only
  // write permission on the directory, so the new content can still get in.
  chmod(path("ro").c_str(), 0400);
  lstr2file(path("ro"), "new", 0);
  EXPECT_EQ(get(path("ro")), "new");
  EXPECT_EQ(mode_of(path("ro")), 0400u);

  // No temporary files are left behind.
  EXPECT_EQ(hidden_entries(dir), "");
}

// A failed replacement leaves the old file whole and no temporary behind.
// A file-size limit makes the write fail (EFBIG) as a full disk would.
TEST_F(FilesTest, Lstr2fileFailureKeepsOldContent) {
  put("keep", "precious");
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
  // limit returns EFBIG, which the code under test can report.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old, small = {4096, RLIM_INFINITY};
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again, so
  // lowering that as well would make the later restore fail.
  small.rlim_max = old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string big(100000, 'n');
  // The text is kept and checked only after the limit is lifted, because a failure message written
  // to a log file would itself be subject to the 4096-byte limit.
  std::string text = vx_test::error_of<io_error_exception_shell_t>([&] { lstr2file(path("keep"), big, 0); });
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  // rfind with position 0 looks only at the start, so a result of 0 means that the text begins
  // with this prefix. The rest of the message is left open.
  EXPECT_EQ(text.rfind("cannot write into file \"" + path("keep") + "\" because of File too large", 0), 0u)
      << text;
  EXPECT_EQ(get(path("keep")), "precious");

  // A file may not replace a directory: refused at the rename.
  ASSERT_EQ(mkdir(path("isdir").c_str(), 0755), 0);
  // Only the part up to "because of" is compared, so the test does not depend on which error the
  // system reports for the refused rename.
  EXPECT_EQ(vx_test::error_of<io_error_exception_shell_t>([&] { lstr2file(path("isdir"), "x", 0); })
                .rfind("cannot replace file \"" + path("isdir") + "\" because of ", 0),
            0u);
  struct stat st;
  ASSERT_EQ(stat(path("isdir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(hidden_entries(dir), "");
}

TEST_F(FilesTest, Lstr2fileNoSlashToCut) {
  // A relative path without '/' whose open fails with ENOENT cannot be cut
  // into directories; a dangling symlink as the current directory is not
  // practical, so use a missing directory path built without a slash.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(mkdir(path("gone").c_str(), 0755), 0);
  ASSERT_EQ(chdir(path("gone").c_str()), 0);
  // Removing the current directory leaves the process in a directory that has no entry any more.
  // Creating "f" there fails with ENOENT, although the path names no missing directory.
  ASSERT_EQ(rmdir(path("gone").c_str()), 0);
  std::string text = vx_test::error_of<io_error_exception_shell_t>([&] { lstr2file("f", "x", LSTR2FILE_MKDIRS); });
  // The process returns to its old directory before the text is checked, so a wrong text does not
  // leave later tests in a removed directory.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(text, "cannot open file \"f\" because of cannot create path because of parse failed");
}

TEST_F(FilesTest, PathSplitting) {
  struct {
    const char* path;
    const char* name;
    const char* dir;
    const char* ext;
  } cases[] = {
      {"/etc/passwd", "passwd", "/etc", ""},
      {"/x", "x", "", ""},
      {"a/b/", "", "a/b", ""},
      {"archive.tar.gz", "archive.tar.gz", "", "gz"},
      {"dir/name.", "name.", "dir", ""},
  };
  // The extension is what follows the last dot, so "archive.tar.gz" gives "gz". "/x" and a bare
  // name both give an empty dir, so dir alone cannot tell the root from the current directory;
  // fullpath still can.
  for (const auto& c : cases) {
    file_t f(c.path);
    EXPECT_EQ(f.name, c.name) << c.path;
    EXPECT_EQ(f.dir, c.dir) << c.path;
    EXPECT_EQ(f.ext, c.ext) << c.path;
    EXPECT_EQ(f.fullpath, c.path);
  }
  EXPECT_EQ(file_t("/etc/passwd").ext_pos, std::string::npos);
  // ext_pos counts from the start of the name, not of the full path: the dot of "name." is at 4,
  // while in "dir/name." it is at 8. A final dot has a position although the extension is empty,
  // unlike npos for no dot at all.
  EXPECT_EQ(file_t("dir/name.").ext_pos, 4u);
  // The three joins show the slash rule: one is added when the directory lacks it, none is
  // doubled, and an empty directory gives the bare name, not a path at the root.
  EXPECT_EQ(file_t(std::string("k.pub"), std::string("/var/keys/")).fullpath, "/var/keys/k.pub");
  EXPECT_EQ(file_t(std::string("k.pub"), std::string("/var/keys")).fullpath, "/var/keys/k.pub");
  EXPECT_EQ(file_t(std::string("k.pub"), std::string("")).fullpath, "k.pub");
  EXPECT_EQ(file_t(std::string("k.pub"), std::string("")).ext, "pub");
  EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([] { file_t f(""); }), "empty fullpath");

  std::string p = "a/b/c.txt";
  // The string is edited in place: everything up to and including the last slash goes. A path that
  // ends in a slash therefore becomes empty, and one without a slash is unchanged.
  file_t::retrieve_file_name(p);
  EXPECT_EQ(p, "c.txt");
  p = "a/b/";
  file_t::retrieve_file_name(p);
  EXPECT_EQ(p, "");
  p = "plain";
  file_t::retrieve_file_name(p);
  EXPECT_EQ(p, "plain");
}

TEST_F(FilesTest, StatCaching) {
  put("f", "");
  file_t f(path("f"));
  EXPECT_EQ(f.size(), 0u);
  put("f", "abc");
  EXPECT_EQ(f.size(), 3u);  // an empty size is asked again
  put("f", "abcdef");
  EXPECT_EQ(f.size(), 3u);  // a non-zero size is served from the cache
  EXPECT_TRUE(f.is_file());
  EXPECT_FALSE(f.is_dir());

  file_t d(path("d"));
  // The failed lookup is not remembered: the same object sees the directory as soon as it has been
  // made.
  EXPECT_FALSE(d.exists());
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  EXPECT_TRUE(d.exists());
  EXPECT_TRUE(d.is_dir());
  // A missing file is not an error for these getters. The time is 0 and the owner is "Unknown", so
  // a caller that must tell the cases apart has to ask exists().
  EXPECT_EQ(file_t(path("nothing")).mtime(), 0);
  EXPECT_GT(f.mtime(), 0);
  EXPECT_EQ(file_t(path("nothing")).real_owner(), "Unknown");
  std::string me;
  // The expected owner is looked up from the ids of the running process, so the test holds for
  // whichever user runs it.
  account_name(getuid(), getgid(), me);
  EXPECT_EQ(f.owner(), me);
}

TEST_F(FilesTest, Md5OfFile) {
  put("f", "abc");
  file_t f(path("f"));
  // This is the well-known MD5 digest of "abc", so the expected value does not come from the code
  // under test.
  EXPECT_EQ(f.md5(), "900150983cd24fb0d6963f7d28e17f72");
  put("f", "changed");
  EXPECT_EQ(f.md5(), "900150983cd24fb0d6963f7d28e17f72");  // cached
  const std::string missing = path("missing");
  // Each error case builds a new file_t, because an object that has already computed a digest
  // would answer from its cache.
  EXPECT_EQ(vx_test::error_of<open_io_error_exception_shell_t>([&] { file_t(missing).md5(); }),
            "unable to open file \"" + missing + "\" because of No such file or directory (errno=2)");
  // A directory opens as a stream but cannot be read.
  EXPECT_EQ(vx_test::error_of<read_io_error_exception_shell_t>([&] { file_t(dir).md5(); }),
            "unable to read file \"" + dir + "\" because of Is a directory (errno=21)");
}

TEST_F(FilesTest, LinksAndResolving) {
  put("target", "t");
  file_t plain(path("target"));
  // For a file that is not a link, read_link gives the file's own path instead of failing, and
  // resolve_link gives the file itself.
  EXPECT_EQ(plain.read_link(), path("target"));
  EXPECT_EQ(plain.resolve_link().fullpath, path("target"));

  // l1 -> l2 -> ... -> l15 -> target (relative targets): resolves.
  for (int i = 1; i <= 15; ++i) {
    // Link 14 points to "l15" and link 15 to "target", which makes fifteen links in the chain.
    std::string to = i == 15 ? "target" : "l" + std::to_string(i + 1);
    ASSERT_EQ(symlink(to.c_str(), path("l" + std::to_string(i)).c_str()), 0);
  }
  file_t l1(path("l1"));
  EXPECT_TRUE(l1.is_link());
  // read_link returns the stored text of one link, here the relative "l2". resolve_link follows
  // the whole chain and puts the directory of the link in front of relative targets.
  EXPECT_EQ(l1.read_link(), "l2");
  EXPECT_EQ(l1.resolve_link().fullpath, path("target"));

  // m1 -> l1 gives sixteen links: too many.
  ASSERT_EQ(symlink("l1", path("m1").c_str()), 0);
  // Fifteen links were accepted above, so the sixteenth is the first one refused. The message
  // names the path that was asked for, not the link at which the walk stopped.
  EXPECT_EQ(vx_test::error_of<BUG_exception_shell_t>([&] { file_t(path("m1")).resolve_link(); }),
            "too many levels of symbolic links on \"" + path("m1") + "\"");

  // A relative link given without a directory part resolves in the current
  // directory, not at the root.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // Two steps are followed here, l14 to l15 to target. The result must stay "target"; joining the
  // empty directory part with a slash would give "/target".
  file_t rel = file_t("l14").resolve_link();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(rel.fullpath, "target");
}

TEST_F(FilesTest, AbsolutePaths) {
  put("f", "");
  // Given a null buffer, realpath allocates the result, so it has to be freed. The expected paths
  // start from the resolved directory because the temporary directory may itself be reached
  // through a link.
  char* real = realpath(dir.c_str(), nullptr);
  std::string rdir = real;
  free(real);
  EXPECT_EQ(file_t::get_absolute_path(path("f")), rdir + "/f");
  // A path that cannot be resolved comes back as it was given, so an absolute-looking result does
  // not prove that the file exists.
  EXPECT_EQ(file_t::get_absolute_path(path("missing")), path("missing"));
  EXPECT_EQ(file_t(path("f")).get_abspath(), rdir + "/f");
  EXPECT_EQ(file_t::get_absolute_dir(path("f").c_str()), rdir);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // A name without a slash takes the current directory, which is why the process moves into the
  // test directory for this one call and back before the check.
  std::string bare = file_t::get_absolute_dir("f");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(bare, rdir);

  // Paths longer than 1024 bytes resolve.
  std::string longp = dir;
  while (longp.size() < 1500) {
    longp += "/dddddddddddddddddddddddddddddddddddddddddddddddddd";
    // Each level is made as the path grows, because mkdir creates only the last component. The
    // loop ends at the first length of 1500 or more, above 1024 and still within the usual Linux
    // limit of 4096.
    ASSERT_EQ(mkdir(longp.c_str(), 0755), 0);
  }
  // Only the test directory can contain links, so the expected path is its resolved form followed
  // by the part added in the loop.
  std::string expect = rdir + longp.substr(dir.size());
  EXPECT_EQ(file_t::get_absolute_path(longp), expect);
}

TEST_F(FilesTest, CreatePathToFile) {
  const std::string p = path("a/b/file");
  // What follows the last slash is taken as a file name and not created, so a and b are made and
  // "file" is not.
  EXPECT_EQ(file_t::create_path_to_file(p, 0700), 0);
  EXPECT_EQ(mode_of(path("a")), 0700u);
  EXPECT_EQ(mode_of(path("a/b")), 0700u);
  EXPECT_FALSE(file_t(p).exists());
  EXPECT_EQ(file_t::create_path_to_file(path("a//b//c/"), 0755), 0);  // trailing '/': c is dropped
  EXPECT_FALSE(file_t(path("a/b/c")).exists());
  // With no directory to create, both "/" and the empty path count as success.
  EXPECT_EQ(file_t::create_path_to_file("/", 0755), 0);
  EXPECT_EQ(file_t::create_path_to_file("", 0755), 0);
  put("plain", "");
  // A regular file stands where a directory is needed. The function returns -1 and leaves the
  // reason in errno, which is checked next, before another call can change it.
  EXPECT_EQ(file_t::create_path_to_file(path("plain/x/y"), 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(FilesTest, RemoveNeverFollowsLinks) {
  // Removing something that does not exist counts as success, so true means that the path is gone,
  // not that something was deleted.
  EXPECT_TRUE(file_t(path("missing")).remove());
  put("target", "t");
  // The unusual mode 0400 is a marker: had removal of the link changed permissions through it, the
  // later mode check on the target would show it.
  chmod(path("target").c_str(), 0400);
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_TRUE(file_t(path("link")).remove());
  EXPECT_FALSE(file_t(path("link")).is_link());
  EXPECT_EQ(get(path("target")), "t");
  EXPECT_EQ(mode_of(path("target")), 0400u);  // not chmod'ed through the link

  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  // Following a dangling link finds nothing, so a removal that tested existence that way would
  // report success and leave the link. The is_link check rules that out.
  EXPECT_TRUE(file_t(path("dangling")).remove());
  EXPECT_FALSE(file_t(path("dangling")).is_link());

  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  // An empty directory is removed by the same call as a file.
  EXPECT_TRUE(file_t(path("d")).remove());
  EXPECT_FALSE(file_t(path("d")).exists());
  EXPECT_TRUE(file_t(path("target")).remove());
  EXPECT_FALSE(file_t(path("target")).exists());
}

TEST_F(FilesTest, CreateLinkMoveRename) {
  file_t f(path("x/y/new"));
  // Neither x nor x/y exists yet, so create has to make the missing directories before it writes
  // the file.
  EXPECT_TRUE(f.create("content"));
  EXPECT_EQ(get(path("x/y/new")), "content");
  EXPECT_TRUE(f.link(path("hard")));
  EXPECT_EQ(get(path("hard")), "content");

  // The directory m is missing as well, so move prepares the path of its target.
  EXPECT_TRUE(file_t(path("hard")).move(path("m/moved").c_str()));
  EXPECT_EQ(get(path("m/moved")), "content");
  EXPECT_FALSE(file_t(path("hard")).exists());

  mbuf_t from, to;
  std::string a = path("m/moved"), b = path("r/renamed");
  from.append(a.size(), a.data());
  to.append(b.size(), b.data());
  // The directory r does not exist before this call, so rename creates the path of its target too.
  // Unlike move, which returns a bool, it reports failure by throwing.
  file_t::rename(from, to);
  EXPECT_EQ(get(b), "content");

  mbuf_t nf, nt;
  std::string m = path("missing"), t = path("t2");
  nf.append(m.size(), m.data());
  nt.append(t.size(), t.data());
  EXPECT_EQ(vx_test::error_of<rename_io_error_exception_shell_t>([&] { file_t::rename(nf, nt); }),
            "cannot rename \"" + m + "\" to \"" + t + "\" because of No such file or directory (errno=2)");
}

// Across file systems rename fails and move copies; /dev/shm is a tmpfs.
TEST_F(FilesTest, MoveAcrossFileSystemsCopies) {
  struct stat a, b;
  // On a single device a plain rename would succeed and the copying path would never run, so the
  // test is skipped.
  if (stat("/dev/shm", &b) != 0 || stat(dir.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  std::string big(100000, 'b');
  put("src", big);
  // The process id keeps test runs at the same time from using one name. The file lies outside the
  // temporary directory, so the test has to unlink it itself.
  std::string dst = "/dev/shm/vx_move_test_" + std::to_string(getpid());
  EXPECT_TRUE(file_t(path("src")).move(dst.c_str()));
  EXPECT_EQ(get(dst), big);
  EXPECT_FALSE(file_t(path("src")).exists());
  unlink(dst.c_str());
}

// The copy across file systems keeps the source's mode (not the umask's),
// replaces an existing target whole, and a failure keeps source and target.
TEST_F(FilesTest, MoveAcrossFileSystemsKeepsModeAndOldTarget) {
  struct stat a, b;
  if (stat("/dev/shm", &b) != 0 || stat(dir.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  const std::string src = "/dev/shm/vx_move_key_" + std::to_string(getpid());
  vx_test::write_file(src, "secret key");
  ASSERT_EQ(chmod(src.c_str(), 0600), 0);
  put("key", "old key");
  ASSERT_EQ(chmod(path("key").c_str(), 0644), 0);
  // With umask 022 a default create would give 0644, which is also the mode of the old target.
  // Finding 0600 afterwards therefore shows that the mode came from the source.
  mode_t old_mask = umask(022);
  EXPECT_TRUE(file_t(src).move(path("key").c_str()));
  umask(old_mask);
  EXPECT_EQ(get(path("key")), "secret key");
  EXPECT_EQ(mode_of(path("key")), 0600u);
  EXPECT_NE(access(src.c_str(), F_OK), 0);
  EXPECT_EQ(hidden_entries(dir), "");

  // A copy that fails half-way (a file-size limit, as a full disk) keeps
  // the old target whole and the source.
  std::string big(100000, 'k');
  // The source is written before the limit is lowered, since at 100000 bytes it would itself
  // exceed 4096.
  vx_test::write_file(src, big);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old, small = {4096, RLIM_INFINITY};
  getrlimit(RLIMIT_FSIZE, &old);
  small.rlim_max = old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool moved = file_t(src).move(path("key").c_str());
  // errno is saved at once, because setrlimit and signal may overwrite it before the check.
  int err = errno;
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(moved);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(get(path("key")), "secret key");
  EXPECT_EQ(get(src), big);
  EXPECT_EQ(hidden_entries(dir), "");

  // A non-empty directory in the way: the final rename fails.
  vx_test::write_file(src, "another key");
  ASSERT_EQ(mkdir(path("busy").c_str(), 0700), 0);
  put("busy/inside", "kept");
  // rename cannot replace a directory that has entries. The copy is complete by then, so the
  // unchanged source and the empty list of hidden entries show that only the temporary was thrown
  // away.
  EXPECT_FALSE(file_t(src).move(path("busy").c_str()));
  EXPECT_EQ(get(src), "another key");
  EXPECT_EQ(get(path("busy/inside")), "kept");
  EXPECT_EQ(hidden_entries(dir), "");
  unlink(src.c_str());
}

TEST_F(FilesTest, FileRead) {
  put("f", "0123456789");
  std::string out = ">";
  // Offset 3 and size 4 select bytes 3 to 6, "3456", and the result is appended after the ">"
  // already in the string.
  file_t(path("f")).read(out, 3, 4);
  EXPECT_EQ(out, ">3456");
}

TEST_F(FilesTest, MappedFiles) {
  put("empty", "");
  {
    // The arguments are the path, whether the mapping is read-only, and how many bytes to add.
    // mmap refuses a length of 0, so an empty file leaves the address at MAP_FAILED, and callers
    // must look at the length before using it.
    kmmap_t m(path("empty").c_str(), true, 0);
    EXPECT_EQ(m.length, 0u);
    EXPECT_EQ(m.address, MAP_FAILED);
  }
  put("ten", "0123456789");
  {
    kmmap_t m(path("ten").c_str(), false, 108);
    // The ten bytes of the file plus 108 added give 118. ASSERT is needed because the lines below
    // read up to that length.
    ASSERT_EQ(m.length, 118u);
    const char* p = static_cast<const char*>(m.address);
    EXPECT_EQ(std::string(p, 10), "0123456789");
    EXPECT_EQ(std::string(p + 10, 108), std::string(108, '\0'));
    static_cast<char*>(m.address)[0] = 'X';  // shared with the file
  }
  // The mapping was closed at the end of the block above. The file now shows the changed first
  // byte and keeps its extended size of 118.
  EXPECT_EQ(get(path("ten")).substr(0, 2), "X1");
  EXPECT_EQ(get(path("ten")).size(), 118u);
  {
    kmmap_t m(path("ten").c_str(), true, 0);
    EXPECT_EQ(m.length, 118u);
  }
  const std::string missing = path("missing");
  // noent is an io_error too.
  EXPECT_EQ(vx_test::error_of<io_error_exception_shell_t>([&] { kmmap_t m(missing.c_str(), true, 0); }),
            "cannot open file \"" + missing + "\" because of No such file or directory (errno=2)");
  EXPECT_EQ(vx_test::error_of<noent_exception_shell_t>([&] { kmmap_t m(missing.c_str(), false, 0); }),
            "cannot open file \"" + missing + "\" because of No such file or directory (errno=2)");
  // The file is missing here too, yet the message is about extending, so this check comes before
  // the attempt to open.
  EXPECT_EQ(vx_test::error_of<io_error_exception_shell_t>([&] { kmmap_t m(missing.c_str(), true, 1); }),
            "cannot extend read only file " + missing);
}

TEST(CreateUuidBuffer, ConcurrentCallsGiveDistinctTexts) {
  char a[37], b[37];
  // Each thread has its own buffer of 36 characters and a terminating zero. Working state shared
  // inside create_uuid could make the two texts alike.
  std::thread t([&] { create_uuid(a); });
  create_uuid(b);
  // The join has to come before a is read, because the other thread writes into it.
  t.join();
  EXPECT_EQ(std::strlen(a), 36u);
  EXPECT_EQ(std::strlen(b), 36u);
  EXPECT_STRNE(a, b);
}

// Every descriptor opened here is close-on-exec: none leak across the calls.
TEST_F(FilesTest, NoDescriptorLeaks) {
  // open returns the lowest free descriptor number. If every call in between closes what it
  // opened, the second open gets the same number as this one; a descriptor left open would
  // normally raise it.
  int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  put("f", "abc");
  std::string out;
  file2str(out, path("f").c_str());
  lstr2file(path("g"), "x", LSTR2FILE_SYNC);
  file_t(path("f")).md5();
  { kmmap_t m(path("f").c_str(), true, 0); }
  int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(after);
  EXPECT_EQ(before, after);
}

}  // namespace files_test
