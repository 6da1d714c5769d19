/*
 * Translates between ids and names of users and groups, and runs child programs. The four account
 * lookups share lookup_entry, which finds a buffer large enough for the reentrant library call;
 * the cached variants remember one id and name per kind, each kind under its own mutex.
 * execute_command splits the arguments and lists the candidate program paths before it forks,
 * which leaves the child little more to do than try execve on them in turn.
 */
#include "kern/users.h"

#include <ctype.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kern/logger.h"
#include "platform/fd.h"
#include "kern/sync.h"

extern char** environ;

namespace unxs_n {

d_uint32_t unx_sec_uid = 4294967295u;
std::string unx_sec_user;
d_uint32_t unx_sec_gid = 4294967295u;
std::string unx_sec_group;

mutex_t& unx_sec_user_guard() {
  static mutex_t* guard = new mutex_t;
  return *guard;
}

mutex_t& unx_sec_group_guard() {
  static mutex_t* guard = new mutex_t;
  return *guard;
}

}  // namespace unxs_n

namespace {

void append_decimal(std::string& out, unsigned id) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%u", id);
  out += buf;
}

// Runs a get*_r lookup, growing the buffer while the entry does not fit
// (a group with many members needs far more than the usual size). The growth
// stops at a bound so a broken name service cannot exhaust memory.
const size_t max_entry_buffer = 1048576;

// The strings of the filled entry point into buf, so the caller owns both and must copy what it
// needs before buf is destroyed or resized.
template <class Entry, class Lookup>
Entry* lookup_entry(int size_hint, Entry& entry, std::vector<char>& buf, Lookup lookup) {
  long hint = sysconf(size_hint);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  if (size > max_entry_buffer) size = max_entry_buffer;
  for (;;) {
    buf.resize(size);
    Entry* found = nullptr;
    int rc = lookup(&entry, buf.data(), buf.size(), &found);
    // A return of 0 with found still null means that no such entry exists; callers get the same
    // null pointer for that and for a failed lookup.
    if (rc == 0) return found;
    if (rc != ERANGE || size >= max_entry_buffer) return nullptr;
    size = size * 2 > max_entry_buffer ? max_entry_buffer : size * 2;
  }
}

}  // namespace

void user_name_of(uid_t uid, std::string& out) {
  struct passwd pw;
  std::vector<char> buf;
  struct passwd* found =
      lookup_entry(_SC_GETPW_R_SIZE_MAX, pw, buf, [uid](passwd* e, char* b, size_t n, passwd** r) {
        return getpwuid_r(uid, e, b, n, r);
      });
  if (found)
    out += found->pw_name;
  else
    append_decimal(out, uid);
}

void group_name_of(gid_t gid, std::string& out) {
  struct group gr;
  std::vector<char> buf;
  struct group* found =
      lookup_entry(_SC_GETGR_R_SIZE_MAX, gr, buf, [gid](group* e, char* b, size_t n, group** r) {
        return getgrgid_r(gid, e, b, n, r);
      });
  if (found)
    out += found->gr_name;
  else
    append_decimal(out, gid);
}

void cached_user_name(uid_t uid, std::string& out) {
  using namespace unxs_n;
  xlocker_t<mutex_t> guard(unx_sec_user_guard());
  // A repeated id is answered without a new lookup, so a changed account name shows up after a
  // different uid has been asked for in between.
  if (uid != unx_sec_uid) {
    std::string name;
    user_name_of(uid, name);
    // The name is resolved into a local string first, so an exception during the lookup leaves the
    // old id and name still matching.
    unx_sec_user.swap(name);
    unx_sec_uid = uid;
  }
  // Appended while the lock is held, since another thread could swap in the name of a different
  // uid.
  out += unx_sec_user;
}

void cached_group_name(gid_t gid, std::string& out) {
  using namespace unxs_n;
  xlocker_t<mutex_t> guard(unx_sec_group_guard());
  if (gid != unx_sec_gid) {
    std::string name;
    group_name_of(gid, name);
    unx_sec_group.swap(name);
    unx_sec_gid = gid;
  }
  out += unx_sec_group;
}

void account_name(uid_t uid, gid_t gid, std::string& out) {
  cached_user_name(uid, out);
  out += ":";
  cached_group_name(gid, out);
}

bool uid_of_name(const char* name, uid_t& uid) {
  struct passwd pw;
  std::vector<char> buf;
  struct passwd* found =
      lookup_entry(_SC_GETPW_R_SIZE_MAX, pw, buf, [name](passwd* e, char* b, size_t n, passwd** r) {
        return getpwnam_r(name, e, b, n, r);
      });
  if (!found) return false;
  uid = found->pw_uid;
  return true;
}

bool gid_of_name(const char* name, gid_t& gid) {
  struct group gr;
  std::vector<char> buf;
  struct group* found =
      lookup_entry(_SC_GETGR_R_SIZE_MAX, gr, buf, [name](group* e, char* b, size_t n, group** r) {
        return getgrnam_r(name, e, b, n, r);
      });
  if (!found) return false;
  gid = found->gr_gid;
  return true;
}

namespace {

// Where to look for the program, in execvp's order. Built before fork: the
// child may only call async-signal-safe functions, so it cannot search PATH
// itself with allocations.
std::vector<std::string> program_candidates(const char* path) {
  std::vector<std::string> out;
  if (!*path) return out;
  if (strchr(path, '/')) {
    out.push_back(path);
    return out;
  }
  const char* env = getenv("PATH");
  std::string dirs = env ? env : "/bin:/usr/bin";
  std::string::size_type start = 0;
  // PATH "/bin::/opt" and program "x" give "/bin/x", "x" and "/opt/x"; the last entry has no colon
  // after it and ends the loop.
  for (;;) {
    std::string::size_type colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory.
    out.push_back(dir.empty() ? path : dir + "/" + path);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

int execute_command(const char* path, const char* args, bool synchronous) {
  if (!args || (args[0] == ' ' && args[1] == '\0')) args = "";
  KERN_LOG(LL_TRACE3, "Executing \"%s%s%s\" %ssynchronously", path, *args ? " " : "", args,
           synchronous ? "" : "a");

  std::vector<std::string> words;
  for (const char* p = args; *p;) {
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    if (p != start) words.push_back(std::string(start, p));
  }
  // argv borrows its pointers from words, so it is filled after the last push_back there: a
  // growing vector may move its strings.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (size_t i = 0; i < words.size(); ++i) argv.push_back(const_cast<char*>(words[i].c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> candidates = program_candidates(path);
  std::vector<const char*> programs;
  for (size_t i = 0; i < candidates.size(); ++i) programs.push_back(candidates[i].c_str());
  programs.push_back(nullptr);
  char** env = environ;

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    for (const char* const* prog = programs.data(); *prog; ++prog) execve(*prog, argv.data(), env);
    // Reached when no execve succeeded, as a successful one does not return. _exit skips the exit
    // handlers and stdio buffers inherited from the parent, and the parent sees -1 as status 255.
    _exit(-1);
  }
  if (!synchronous) return pid;

  int status = 0;
  // A signal delivered to this thread must not lose the child's status.
  const pid_t rc = platform::retry_eintr([&] { return waitpid(pid, &status, 0); });
  // ECHILD can arise when the process ignores SIGCHLD: the system then discards the child's
  // status, and the run counts as 0.
  if (rc < 0) return errno == ECHILD ? 0 : -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) {
      errno = ENOENT;
      return -1;
    }
    // Exit statuses lie in 0 to 255, so a negated signal number cannot be mistaken for one:
    // SIGTERM (15) gives -15.
    return -sig;
  }
  return -1;
}
