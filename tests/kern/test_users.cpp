/*
 * Checks translation between ids and account names, the one-entry name caches, and running
 * external programs. The name tests use the host's own account database and skip where the
 * supposedly free ids exist. The cache variables are global, so tests that depend on them call
 * reset_caches first. The program tests write small shell scripts into a scratch directory, run
 * them through execute_command and judge them by result code or by a file the script leaves there.
 */
#include "kern/users.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kern/sync.h"
#include "tests/support/support.h"

namespace users_test {

// A scratch directory with small shell scripts.
class UsersExec : public vx_test::temp_dir_test_t {
 protected:
  UsersExec() : temp_dir_test_t("users_test_") {}
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body << "\n";
    // Closing flushes the text to disk before the script is run; Linux also refuses to execute a
    // file that is still open for writing.
    f.close();
    chmod(path.c_str(), 0755);
    return path;
  }
  // A file that was never written reads as an empty string, so a script that did not run shows up
  // as a mismatch.
  std::string read(const std::string& name) {
    std::ifstream f(dir + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

void reset_caches() {
  unxs_n::unx_sec_uid = 4294967295u;
  unxs_n::unx_sec_user.clear();
  unxs_n::unx_sec_gid = 4294967295u;
  unxs_n::unx_sec_group.clear();
}

// The tests need ids that no account or group holds; a host that has them
// cannot run them.
bool users_free_ids() { return !getpwuid(54321) && !getgrgid(54322); }

TEST(Users, AccountNames) {
  if (!users_free_ids()) GTEST_SKIP() << "uid 54321 or gid 54322 exists on this host";
  reset_caches();
  struct passwd* pw = getpwuid(0);
  struct group* gr = getgrgid(0);
  ASSERT_TRUE(pw && gr);
  std::string expect = std::string(pw->pw_name) + ":" + gr->gr_name;
  std::string out = "x=";
  account_name(0, 0, out);
  EXPECT_EQ(out, "x=" + expect);
  out.clear();
  // An id without an account or group is written as its decimal number.
  account_name(54321, 54322, out);
  EXPECT_EQ(out, "54321:54322");
  out.clear();
  user_name_of(54321, out);
  group_name_of(0, out);
  EXPECT_EQ(out, std::string("54321") + gr->gr_name);
}

TEST(Users, CacheServesTheLastId) {
  if (!users_free_ids()) GTEST_SKIP() << "uid 54321 exists on this host";
  reset_caches();
  std::string out;
  // Before any lookup the cached id is 4294967295 with the empty name.
  cached_user_name(4294967295u, out);
  EXPECT_EQ(out, "");
  // A planted entry shows that a repeated id is not looked up again...
  unxs_n::unx_sec_uid = 0;
  unxs_n::unx_sec_user = "planted";
  out.clear();
  cached_user_name(0, out);
  cached_user_name(0, out);
  EXPECT_EQ(out, "plantedplanted");
  // ...and that another id in between replaces it.
  out.clear();
  cached_user_name(54321, out);
  cached_user_name(0, out);
  // The real name instead of "planted" shows that the cache holds one entry: looking up 54321
  // displaced id 0.
  EXPECT_EQ(out, std::string("54321") + getpwuid(0)->pw_name);
  unxs_n::unx_sec_gid = 7;
  unxs_n::unx_sec_group = "seven";
  out.clear();
  cached_group_name(7, out);
  EXPECT_EQ(out, "seven");
  // Without this the invented group name for id 7 would stay in the global cache for later tests.
  reset_caches();
}

TEST(Users, IdsOfNames) {
  // 777 is a marker: a failed lookup must return false and leave the caller's variable as it was.
  uid_t uid = 777;
  gid_t gid = 777;
  EXPECT_TRUE(uid_of_name("root", uid));
  EXPECT_EQ(uid, 0u);
  EXPECT_TRUE(gid_of_name("root", gid));
  EXPECT_EQ(gid, 0u);
  uid = 777;
  gid = 777;
  EXPECT_FALSE(uid_of_name("no-such-user-here", uid));
  EXPECT_FALSE(gid_of_name("no-such-group-here", gid));
  EXPECT_EQ(uid, 777u);
  EXPECT_EQ(gid, 777u);
}

// An exit status comes back unchanged, and a program that cannot be found gives 255. Death by
// SIGTERM gives the negated signal number, but SIGKILL gives -1 with errno set to ENOENT.
TEST_F(UsersExec, ResultCodes) {
  EXPECT_EQ(execute_command("/bin/true", "", true), 0);
  EXPECT_EQ(execute_command("true", " ", true), 0);  // looked up on PATH
  EXPECT_EQ(execute_command("/bin/false", "", true), 1);
  EXPECT_EQ(execute_command("false", "", true), 1);
  EXPECT_EQ(execute_command("/no/such/program", "", true), 255);
  EXPECT_EQ(execute_command("no-such-program-anywhere", "a b", true), 255);
  EXPECT_EQ(execute_command(script("exit7", "exit 7").c_str(), "", true), 7);
  EXPECT_EQ(execute_command(script("term", "kill -TERM $$").c_str(), "", true), -SIGTERM);
  // Cleared first, so that the ENOENT checked below must come from this call.
  errno = 0;
  EXPECT_EQ(execute_command(script("kill", "kill -KILL $$").c_str(), "", true), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(UsersExec, ArgumentsAreSplitAtWhiteSpace) {
  // The script writes each argument in brackets on its own line and exits with the argument count,
  // so the result code doubles as the count.
  std::string prog = script("args", "n=$#; for a; do echo \"[$a]\"; done > \"$(dirname \"$0\")/out\"; exit $n");
  EXPECT_EQ(execute_command(prog.c_str(), "a  b", true), 2);
  EXPECT_EQ(read("out"), "[a]\n[b]\n");
  EXPECT_EQ(execute_command(prog.c_str(), "\t x\ny  z ", true), 3);
  EXPECT_EQ(read("out"), "[x]\n[y]\n[z]\n");
  // Quotes are ordinary characters here: 'q r' is split at the space into two arguments that keep
  // their quote marks.
  EXPECT_EQ(execute_command(prog.c_str(), "'q r'", true), 2);
  EXPECT_EQ(read("out"), "['q]\n[r']\n");
}

TEST_F(UsersExec, AsynchronousGivesThePid) {
  std::string prog = script("async", "exit 3");
  int pid = execute_command(prog.c_str(), "", false);
  // Must hold before waitpid, which for zero or a negative value would wait for other children.
  // The caller has to collect the child itself in this mode.
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(UsersExec, ChildKeepsNoDescriptorOfOurs) {
  // Descriptors opened close-on-exec stay with us.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string prog = script("fds", "ls /proc/$$/fd > \"$(dirname \"$0\")/fds\"");
  EXPECT_EQ(execute_command(prog.c_str(), "", true), 0);
  // The added newline lets each number be searched with a newline on both sides, so descriptor 5
  // is not found inside 15.
  std::string listed = "\n" + read("fds");
  EXPECT_EQ(listed.find("\n" + std::to_string(fds[0]) + "\n"), std::string::npos) << listed;
  close(fds[0]);
  close(fds[1]);
}

}  // namespace users_test
