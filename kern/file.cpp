/*
 * Splits a path into directory, name and extension, and runs stat queries, hashing, link
 * following, creation, moves and removal on it. The file operations go by fullpath; the other
 * parts are worked out once, at construction. The stat queries share one buffer that fill() loads
 * and stat_invalid guards, so they may answer from an earlier look at the file, while exists()
 * always looks again. A move tries rename first and otherwise copies through file_replacement_t
 * before it removes the source.
 */
#include "kern/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/fdio.h"
#include "kern/md5.h"
#include "kern/users.h"

// Returns the start of the n new bytes, which the caller fills in place. The pointer holds only
// until the string is next resized.
char* str_memreader_t::extend(size_t n) const {
  const size_t old = out_.size();
  out_.resize(old + n);
  return &out_[0] + old;
}

// A null path becomes an empty one, so it ends in the exception of split_full_path().
file_t::file_t(const char* path)
    : fullpath(path ? path : ""), ext_pos(std::string::npos), stat_invalid(true) {
  split_full_path();
}

file_t::file_t(const std::string& path)
    : fullpath(path), ext_pos(std::string::npos), stat_invalid(true) {
  split_full_path();
}

file_t::file_t(lstr_t path)
    : fullpath(path.data() ? std::string(path.data(), path.size()) : std::string()),
      ext_pos(std::string::npos),
      stat_invalid(true) {
  split_full_path();
}

// Both parts are kept as given, so a slash inside name_ stays in name. With both empty, fullpath
// is empty and nothing is raised, unlike in the other constructors.
file_t::file_t(const std::string& name_, const std::string& dir_)
    : name(name_), dir(dir_), ext_pos(std::string::npos), stat_invalid(true) {
  if (dir.empty())
    fullpath = name;
  else if (name.empty())
    fullpath = dir;
  else if (dir[dir.size() - 1] == '/')
    fullpath = dir + name;
  else
    fullpath = dir + "/" + name;
  fill_ext();
}

// "/etc/rc.conf" gives dir "/etc" and name "rc.conf". Both "/x" and a bare "x" leave dir empty, so
// code that must tell them apart has to look at fullpath, as resolve_link() does.
void file_t::split_full_path() {
  if (fullpath.empty()) KERN_THROW(BUG_exception_shell_t, "empty fullpath");
  const size_t pos = fullpath.rfind('/');
  if (pos != std::string::npos) {
    name = fullpath.substr(pos + 1);
    dir = fullpath.substr(0, pos);
  } else {
    name = fullpath;
  }
  fill_ext();
}

// ext_pos counts from the start of name, not of fullpath. A leading dot counts too: ".profile"
// gives ext_pos 0 and ext "profile".
void file_t::fill_ext() {
  ext_pos = name.rfind('.');
  if (ext_pos != std::string::npos) ext = name.substr(ext_pos + 1);
}

// stat follows links, so the cached data describes a link's target; that is why is_link() makes
// its own lstat.
void file_t::fill() const { stat_invalid = ::stat(fullpath.c_str(), &stat_data) != 0; }

bool file_t::exists() const {
  fill();
  return !stat_invalid;
}

// A cached size other than zero is returned without a new stat, so growth since then shows only
// after fill() or exists(). A cached zero is asked again on each call.
size_t file_t::size() const {
  if (!stat_invalid && stat_data.st_size != 0) return static_cast<size_t>(stat_data.st_size);
  fill();
  return stat_invalid ? 0 : static_cast<size_t>(stat_data.st_size);
}

bool file_t::is_dir() const {
  if (stat_invalid) fill();
  return !stat_invalid && S_ISDIR(stat_data.st_mode);
}

bool file_t::is_file() const {
  if (stat_invalid) fill();
  return !stat_invalid && S_ISREG(stat_data.st_mode);
}

time_t file_t::ctime() const {
  if (stat_invalid) fill();
  return stat_invalid ? 0 : stat_data.st_ctime;
}

time_t file_t::mtime() const {
  if (stat_invalid) fill();
  return stat_invalid ? 0 : stat_data.st_mtime;
}

time_t file_t::atime() const {
  if (stat_invalid) fill();
  return stat_invalid ? 0 : stat_data.st_atime;
}

bool file_t::is_link() const {
  struct stat st;
  return ::lstat(fullpath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const std::string& file_t::owner() const {
  if (owner_text.empty()) owner_text = real_owner();
  return owner_text;
}

std::string file_t::real_owner() const {
  if (stat_invalid) fill();
  if (stat_invalid) return "Unknown";
  std::string out;
  account_name(stat_data.st_uid, stat_data.st_gid, out);
  return out;
}

// The digest is computed once per object; a later change of the content does not show in it.
const std::string& file_t::md5() const {
  KERN_POINT();
  if (!md5_text.empty()) return md5_text;
  FILE* f = ::fopen(fullpath.c_str(), "re");
  if (!f)
    KERN_THROW(open_io_error_exception_shell_t, "unable to open file \"%s\" because of %s",
               fullpath.c_str(), get_last_error().c_str());
  md5_t h;
  if_hash_t::update_from_stream(h, f);
  h.final();
  if (::ferror(f)) {
    // The error text is taken before fclose, which may overwrite errno.
    std::string why = get_last_error();
    ::fclose(f);
    KERN_THROW(read_io_error_exception_shell_t, "unable to read file \"%s\" because of %s",
               fullpath.c_str(), why.c_str());
  }
  ::fclose(f);
  md5_text = h.hex_digest();
  return md5_text;
}

const std::string& file_t::get_abspath() const {
  if (abspath.empty()) abspath = get_absolute_path(fullpath);
  return abspath;
}

const std::string& file_t::read_link() const {
  if (!is_link()) {
    link_target = fullpath;
    return link_target;
  }
  std::vector<char> buf(65536);
  const ssize_t n =
      platform::retry_eintr([&] { return ::readlink(fullpath.c_str(), buf.data(), buf.size()); });
  if (n >= 0) link_target.assign(buf.data(), static_cast<size_t>(n));
  return link_target;
}

file_t file_t::resolve_link() const {
  KERN_POINT();
  if (!is_link()) return *this;
  file_t cur(*this);
  for (int step = 0; step < 15; ++step) {
    // Copied, because read_link() returns a reference into cur, and cur is replaced below.
    const std::string target = cur.read_link();
    std::string next_path;
    if (!target.empty() && target[0] == '/') {
      next_path = target;
    } else {
      // A relative target is taken from the directory that holds the link:
      // "/x" lives in "/", a bare "x" in the current directory.
      const size_t pos = cur.fullpath.rfind('/');
      next_path = pos == std::string::npos ? target : cur.fullpath.substr(0, pos + 1) + target;
    }
    // A link "/a/cur" with the text "v2" leads to "/a/v2". A missing target ends the walk as well,
    // since is_link() is false for it; a cycle runs into the step limit and raises.
    cur = file_t(next_path);
    if (!cur.is_link()) return cur;
  }
  KERN_THROW(BUG_exception_shell_t, "too many levels of symbolic links on \"%s\"",
             fullpath.c_str());
}

void file_t::read(std::string& out, size_t offset, size_t size) const {
  // The copy keeps the path intact while out grows, even if out is this object's own fullpath.
  const std::string path(fullpath);
  read_file(str_memreader_t(out), path.c_str(), offset, size);
}

// Only I/O exceptions of the write turn into false; others, such as running out of memory, reach
// the caller.
bool file_t::create(const std::string& content) const {
  if (create_path_to_file(lstr_t(fullpath), 0755) != 0) return false;
  try {
    lstr2file(lstr_t(fullpath), lstr_t(content), 0);
  } catch (io_error_exception_shell_t&) {
    return false;
  }
  return true;
}

bool file_t::link(const std::string& to) const { return ::link(fullpath.c_str(), to.c_str()) == 0; }

bool file_t::remove() const {
  fill();
  // lstat: a symbolic link is removed itself, its target is never touched.
  struct stat st;
  if (::lstat(fullpath.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) return ::unlink(fullpath.c_str()) == 0;
  // No mode is set first: a removal needs none here, and a mode applied
  // through the name would land on whatever stood there by then.
  if (S_ISDIR(st.st_mode)) return ::rmdir(fullpath.c_str()) == 0;
  return ::unlink(fullpath.c_str()) == 0;
}

bool file_t::move(const char* to) const {
  if (create_path_to_file(lstr_t(to), 0755) != 0) return false;
  // A directory is only ever renamed: the copy below carries the content of a single file.
  if (is_dir()) return ::rename(fullpath.c_str(), to) == 0;
  if (::rename(fullpath.c_str(), to) == 0) return true;

  // Across file systems: copy through an atomic replacement of the target,
  // so a failed copy leaves the old target whole; the copy keeps the
  // source's permission bits (a 0600 key stays 0600).
  struct stat st;
  platform::unique_fd_t src = kern_n::open_fd(fullpath.c_str(), O_RDONLY | O_NOCTTY);
  if (!src || ::fstat(src.get(), &st) != 0) return false;
  kern_n::file_replacement_t copy(to, st.st_mode & 07777);
  if (!copy.create()) return false;
  std::vector<char> buf(65536);
  for (;;) {
    int err = 0;
    const size_t got = platform::read_full(src.get(), buf.data(), buf.size(), &err);
    if (err) {
      errno = err;
      return false;
    }
    if (got && !copy.write(buf.data(), got)) {
      if (errno == 0) errno = EIO;
      return false;
    }
    // A short block is taken as the end of the file. A source of 131072 bytes gives two full
    // blocks and then one of 0 bytes, which is not written.
    if (got < buf.size()) break;
  }
  // The source goes away next: the copy must be complete and on disk first.
  if (!copy.commit()) return false;
  // False here means that the copy is in place but the source could not be removed.
  return remove();
}

void file_t::rename(mbuf_t& from, mbuf_t& to) {
  file_t f(from.lstr());
  if (!f.move(to.c_str()))
    KERN_THROW(rename_io_error_exception_shell_t, "cannot rename \"%.*s\" to \"%.*s\" because of %s",
               int(from.size()), from.data(), int(to.size()), to.data(),
               get_last_error().c_str());
}

// "/a/b/c" makes "/a" and then "/a/b". Empty parts are dropped before the last one is taken off,
// so "a/b/" makes only "a". The umask still applies to mode.
int file_t::create_path_to_file(lstr_t path, int mode) {
  if (path.size() == 0) return 0;
  const std::string p(path.data(), path.size());
  if (p[0] == '/' && p.size() == 1) return 0;
  std::string prefix;
  std::string rest;
  if (p[0] == '/') {
    prefix = "/";
    rest = p.substr(1);
  } else {
    rest = p;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    if (end > start) parts.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return 0;
  parts.pop_back();  // the file itself
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) prefix += '/';
    prefix += parts[i];
    if (::access(prefix.c_str(), F_OK) != 0) {
      // EEXIST is accepted because another process may make the directory between access and
      // mkdir.
      if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}

// realpath also resolves links, and it fails for a missing file, whose path then comes back
// unchanged.
std::string file_t::get_absolute_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// "/etc/hosts" is cut to "/etc/", and the second resolution drops the trailing slash. A result
// without any slash stands for the current directory.
std::string file_t::get_absolute_dir(const char* path) {
  std::string abs = get_absolute_path(path);
  const size_t pos = abs.rfind('/');
  if (pos == std::string::npos)
    abs = "./";
  else
    abs.erase(pos + 1);
  return get_absolute_path(abs);
}

namespace {
void shorten(std::string& path, char sep) {
  const size_t pos = path.rfind(sep);
  if (pos != std::string::npos) path.erase(0, pos + 1);
}
}  // namespace

void file_t::retrieve_file_name(std::string& path) { shorten(path, '/'); }
