#include "agent/core/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "agent/core/cache_file.h"
#include "agent/core/cache_journal.h"
#include "agent/core/config_getters.h"
#include "agent/core/utils.h"
#include "kern/fdio.h"
#include "kern/logger.h"
#include "platform/ascii.h"

const char cache_name[] = "Cache manager";

namespace {

namespace fs = boost::filesystem;

const char* const cache_dir_key = "EnterpriseMode/CacheDir";
const char* const credentials_key = "EnterpriseMode/CredentialsKey";
const char* const registry_key = "EnterpriseMode/RegistryKey";
// Defaults of the two fixed key texts: the ones existing entries were written
// with.
const char* const default_credentials_key = "9a7c41f0";
const char* const default_registry_key = "9a7c41f02";

bool ends_with_nocase(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && platform::ascii_iends_with(s, tail);
}

// A key text setting: never logged, so a problem with it is reported without
// the value, and a missing one (the usual case) silently takes the default.
std::string read_key_text(const config_t& config, const char* name, const char* default_text) {
  try {
    return config_t::get_single(config, name);
  } catch (const config_t::param_not_found&) {
  } catch (const std::exception& e) {
    config.warn(std::string(e.what()) + ". Default value used.");
  }
  return default_text;
}

// Anyone who can write into the cache directory can plant links there for
// the commands root runs on it, so such a directory is refused. Its owner is
// not checked: root's one-shot commands work in the agent account's
// directory by design.
void refuse_shared_dir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) throw std::runtime_error("No such file: " + dir);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    throw std::runtime_error("Cache directory " + dir +
                             " is writable by group or others; make it writable by its owner only");
}

// The replacement writes an entry through a temporary ".<entry>.XXXXXX"
// (six letters or digits); a writer killed before its rename leaves one.
bool is_entry_temporary(const std::string& name) {
  if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return false;
  for (std::size_t i = name.size() - 6; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Removes leftover temporaries of entries; called with the lock file held,
// so no writer of ours is half-way through one. Failures are only logged:
// a leftover costs disk space, not correctness.
void remove_temporaries(const std::string& dir) {
  boost::system::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_entry_temporary(it->path().filename().string())) found.push_back(it->path());
  for (const fs::path& p : found) {
    KERN_LOG(LL_DEBUG2, "[Cache] Remove leftover temporary \"%s\"", p.string().c_str());
    if (::unlink(p.string().c_str()) != 0 && errno != ENOENT)
      KERN_LOG(LL_WARNING, "[Cache] Cannot remove \"%s\": %s", p.string().c_str(), std::strerror(errno));
  }
}

const char journal_suffix[] = ".journal";

// A run of unsynced appends writes into room set aside at the journal's
// end: the file is made longer in one call, with its blocks allocated, so
// that an append within the room neither extends the file nor needs a
// block (where the file system allocates no blocks ahead, a full disk
// fails the write, never the process). The records are written with
// pwrite, never copied into a mapping of the file: the file is outside
// input as much as ours, and a copy into a mapped page that another
// process (or an administrator's "truncate") cut off would end the agent
// with SIGBUS, whatever was checked just before it. The file is then
// longer than the journal by the room's unwritten zeros, which read as
// the journal's clean end (cache_journal.h); a synced append cuts them off
// again before it syncs. A long journal takes more room at a time (a
// quarter of its size, up to journal_room_max).
const std::size_t journal_room = std::size_t(64) << 10;
const std::size_t journal_room_max = std::size_t(1) << 20;

// Room is set aside only for a run of unsynced appends this long: where
// synced and unsynced appends alternate (reports filed while others are
// accepted), it would be made, cut off and synced for one or two records,
// which costs more than extending the file by them.
const unsigned room_after = 8;

std::size_t room_for(std::size_t journal_size) {
  const std::size_t quarter = (journal_size / 4 + journal_room - 1) / journal_room * journal_room;
  return std::min(std::max(quarter, journal_room), journal_room_max);
}

// Writes all n bytes at offset; false with err set otherwise.
bool pwrite_all(int fd, const char* data, std::size_t n, off_t at, int& err) {
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, data, n, at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      err = done < 0 ? errno : ENOSPC;
      return false;
    }
    data += done;
    n -= static_cast<std::size_t>(done);
    at += done;
  }
  return true;
}

// A journal is read as an entry is: a regular file, never through a link,
// never blocking on a FIFO, up to a bound. False with the reason when there
// is a file that cannot be read; true with no bytes when there is none.
bool read_journal_file(const std::string& path, std::string& bytes, std::string& why) {
  bytes.clear();
  platform::unique_fd_t fd = kern_n::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (errno == ENOENT) return true;
    why = errno == ELOOP ? "not a regular file" : std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > max_journal_size) {
    why = "too big";
    return false;
  }
  bytes.resize(static_cast<std::size_t>(st.st_size));
  int err = 0;
  bytes.resize(platform::read_full(fd.get(), &bytes[0], bytes.size(), &err));
  if (err) {
    why = std::strerror(err);
    return false;
  }
  return true;
}

class impl_t : public cache_t {
 public:
  impl_t(agent_t& agent, const std::string& default_dir, bool running_as_root)
      : agent_(&agent), running_as_root_(running_as_root), default_dir_(default_dir) {
    key_texts_["pwd"] = default_credentials_key;
    key_texts_["registry"] = default_registry_key;
  }

  // Everything is checked on locals first: a setting that fails leaves the
  // cache on its previous directory, and loads and stores in flight never
  // see a half-changed one.
  void configure(config_t& config) override {
    std::string dir;
    get_with_default(config, cache_dir_key, dir, default_dir_);
    if (dir.empty()) config.throw_error("parameter shoud contain path", cache_dir_key);
    if (dir[dir.size() - 1] != '/') dir += '/';
    check_path(dir, 7, true);
    refuse_shared_dir(dir);
    KERN_LOG(LL_DEBUG2, "[Cache] Cache directory: %s", dir.c_str());
    const std::string lock_path = dir + "lock";
    {
      std::lock_guard<std::mutex> in_process(file_mutex_);
      lock_file_t probe(lock_path, lock_file_t::CREATE);
      if (agent_->agent_mode() != AGENT_MODE_CHECK) remove_temporaries(dir);
    }
    const std::string dir_key = std::to_string(file_inode(dir));
    const std::string pwd_key = read_key_text(config, credentials_key, default_credentials_key);
    const std::string reg_key = read_key_text(config, registry_key, default_registry_key);
    boost::unique_lock<boost::shared_mutex> access(access_);
    // A journal is kept only for an entry stored in this directory under
    // this key.
    if (dir != cache_dir_ || dir_key != dir_key_) journals_.clear();
    cache_dir_ = dir;
    lock_path_ = lock_path;
    dir_key_ = dir_key;
    key_texts_["pwd"] = pwd_key;
    key_texts_["registry"] = reg_key;
  }

  void load(const std::string& name, std::string& text) override { load_entry(name, text, nullptr); }

  void load_journaled(const std::string& name, std::string& text, std::vector<std::string>& records) override {
    records.clear();
    load_entry(name, text, &records);
  }

  void store(const std::string& name, const std::string& text) override {
    store_entry(name, [&](const std::string& path, const std::string& key, std::string& digest) {
      store_encrypted(path, key, text, digest);
      return text.size();
    });
  }

  void store_from(const std::string& name, const payload_writer_t& write, std::size_t& size) override {
    size = 0;
    store_entry(name, [&](const std::string& path, const std::string& key, std::string& digest) {
      store_encrypted(path, key, write, digest, size);
      return size;
    });
  }

  // Writes the entry with write(path, key text, digest), which gives the
  // payload's size, in place of its old content and journal.
  template <class Write>
  void store_entry(const std::string& name, const Write& write) {
    if (agent_->agent_mode() == AGENT_MODE_CHECK) return;
    boost::unique_lock<boost::shared_mutex> access(access_);
    const std::string path = cache_dir_ + name;
    if (running_as_root_ && !fs::exists(path)) {
      // Said once per entry: some entries are stored on every report.
      if (!refusal_logged_.insert(name).second) return;
      KERN_LOG(LL_ERROR,
               "[Cache] Will not create file \"%s\" under root to avoid access problems, run "
               "agent under appropriate user account",
               name.c_str());
      return;
    }
    KERN_LOG(LL_DEBUG2, "[Cache] Store \"%s\"", path.c_str());
    std::lock_guard<std::mutex> in_process(file_mutex_);
    lock_file_t lock(lock_path_, lock_file_t::CREATE);
    journals_.erase(name);
    std::string digest;
    const std::size_t payload = write(path, key_text(name), digest);
    // The journal followed the content just replaced. Should its removal
    // not reach the disk before a crash, its base no longer matches the
    // entry and the next load ignores it.
    remove_journal(name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      journal_state_t& j = journals_[name];
      j.base = digest;
      j.dev = st.st_dev;
      j.entry_ino = st.st_ino;
      // The size as written (the digest, then the payload enciphered byte
      // for byte), not as found: a cut made right after the rename would
      // otherwise pass for the entry.
      j.entry_size = static_cast<off_t>(digest.size() + payload);
    }
  }

  bool append(const std::string& name, const std::vector<std::string>& records, std::size_t& size,
              bool sync = true) override {
    size = 0;
    if (agent_->agent_mode() == AGENT_MODE_CHECK) return true;
    boost::unique_lock<boost::shared_mutex> access(access_);
    std::lock_guard<std::mutex> in_process(file_mutex_);
    std::map<std::string, journal_state_t>::iterator it = journals_.find(name);
    if (it == journals_.end()) return false;
    journal_state_t& j = it->second;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // The short way, for an unsynced append to the journal this object
    // made and checked a moment ago: the records are written into the
    // file's room (or at its end), with no look at the lock file or at the
    // names. It may thus pass over another writer who holds the
    // lock or replaced the entry or the journal since the check; the
    // records still go only to the file this object made, which nobody
    // else writes: replaced, it is no longer read (or lies aside where
    // nothing reads it), and a reader beside the copy takes the records
    // before a cut-off one. Only removals are appended unsynced, so what
    // such an append holds costs at most reports sent again. A synced
    // append (one that adds reports) always looks, and so does the append
    // after append_check_appends short ones or append_check_interval,
    // which bounds that cost.
    if (!sync && j.fd && j.unchecked < append_check_appends && now - j.checked_at < append_check_interval) {
      ++j.unchecked;
      return write_records(it, records, nullptr, false, size);
    }
    const std::string path = cache_dir_ + name;
    const std::string journal = path + journal_suffix;
    append_lock_t lock(*this);
    // Another writer (a second agent on this cache) may have replaced the
    // entry or its journal: appending would then extend a journal that
    // follows other content, so the caller writes its entry whole again.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != j.dev || st.st_ino != j.entry_ino) {
      journals_.erase(it);
      return false;
    }
    // The same file, cut or lengthened in place from outside: the journal
    // would follow content that no longer loads, and the records appended
    // so far would go down with it; the caller writes it whole again from
    // what it holds.
    if (st.st_size != j.entry_size) {
      KERN_LOG(LL_WARNING,
               "[Cache] Entry \"%s\" was cut or lengthened from outside (%lld bytes, %lld written); it is written "
               "whole",
               path.c_str(), static_cast<long long>(st.st_size), static_cast<long long>(j.entry_size));
      journals_.erase(it);
      return false;
    }
    std::string bytes;
    if (j.fd) {
      if (::stat(journal.c_str(), &st) != 0 || st.st_dev != j.dev || st.st_ino != j.journal_ino) {
        journals_.erase(it);
        return false;
      }
      // Cut or lengthened from outside: it may no longer hold what was
      // appended, so it is given up and the entry written whole, from what
      // the caller holds.
      if (!j.intact(st)) return journal_changed(it, journal);
    } else {
      if (running_as_root_) {
        if (refusal_logged_.insert(name + journal_suffix).second)
          KERN_LOG(LL_ERROR,
                   "[Cache] Will not create file \"%s\" under root to avoid access problems, run "
                   "agent under appropriate user account",
                   (name + journal_suffix).c_str());
        journals_.erase(it);
        return false;
      }
      // Whatever stands there followed other content.
      if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return journal_failed(it, journal, "remove", errno);
      try {
        j.fd = open_regular_for_writing(journal, O_CREAT | O_EXCL, 0600);
      } catch (const std::exception& e) {
        KERN_LOG(LL_WARNING, "[Cache] Cannot create journal \"%s\": %s", journal.c_str(), e.what());
        journals_.erase(it);
        return false;
      }
      if (::fchmod(j.fd.get(), 0600) != 0 || ::fstat(j.fd.get(), &st) != 0)
        return journal_failed(it, journal, "create", errno);
      j.journal_ino = st.st_ino;
      j.writer.reset(new journal_writer_t(key_text(name)));
      bytes = j.writer->start(j.base);
    }
    j.unchecked = 0;
    j.checked_at = now;
    if (!write_records(it, records, &bytes, sync, size)) return false;
    if (sync) {
      if (platform::retry_eintr([&] { return ::fdatasync(j.fd.get()); }) != 0)
        return journal_failed(it, journal, "sync", errno);
      // A new file's name must be on disk too.
      if (!j.name_synced) kern_n::sync_parent_dir(journal);
      j.name_synced = true;
    }
    return true;
  }

  ~impl_t() override {
    // The lock file appends kept is removed as lock_file_t removes its own:
    // under the lock, and only while the path still names it.
    if (append_lock_fd_ && ::flock(append_lock_fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      if (same_file(append_lock_fd_.get(), append_lock_path_)) ::unlink(append_lock_path_.c_str());
      ::flock(append_lock_fd_.get(), LOCK_UN);
    }
  }

  void drop(const std::string& name) override {
    boost::unique_lock<boost::shared_mutex> access(access_);
    std::lock_guard<std::mutex> in_process(file_mutex_);
    lock_file_t lock(lock_path_, lock_file_t::CREATE);
    remove_entry(name);
  }

  void set_aside(const std::string& name, const std::string& reason) override {
    if (agent_->agent_mode() == AGENT_MODE_CHECK) {
      KERN_LOG(LL_ERROR, "[Cache] Entry \"%s\" did not load: %s", name.c_str(), reason.c_str());
      return;
    }
    boost::unique_lock<boost::shared_mutex> access(access_);
    std::lock_guard<std::mutex> in_process(file_mutex_);
    lock_file_t lock(lock_path_, lock_file_t::CREATE);
    journals_.erase(name);
    const std::string path = cache_dir_ + name;
    const std::string aside = free_aside_name(name);
    std::string kept = "kept aside as \"" + aside + "\"";
    if (::rename(path.c_str(), (cache_dir_ + aside).c_str()) != 0) {
      if (errno == ENOENT)
        kept = "no file to keep";
      else
        kept = std::string("cannot keep it aside: ") + std::strerror(errno);
    }
    const std::string journal = path + journal_suffix;
    if (::rename(journal.c_str(), (cache_dir_ + aside + journal_suffix).c_str()) != 0 && errno != ENOENT)
      KERN_LOG(LL_WARNING, "[Cache] Cannot move \"%s\" aside: %s", journal.c_str(), std::strerror(errno));
    kern_n::sync_parent_dir(path);
    KERN_LOG(LL_ERROR, "[Cache] Entry \"%s\" did not load: %s; %s", name.c_str(), reason.c_str(), kept.c_str());
  }

  void drop_server_data() override {
    if (agent_->agent_mode() == AGENT_MODE_CHECK) return;
    KERN_LOG(LL_DEBUG2, "[Cache] Will drop server sensitive data.");
    boost::unique_lock<boost::shared_mutex> access(access_);
    std::lock_guard<std::mutex> in_process(file_mutex_);
    lock_file_t lock(lock_path_, lock_file_t::CREATE);
    // The message queue's entries are this host's reports, not the
    // server's data: they stay until a server accepts them.
    static const char* const server_entries[] = {"rights", "start-schedule", "end-schedule", "periodic-schedule"};
    for (const char* name : server_entries) remove_entry(name);
    remove_temporaries(cache_dir_);
    std::vector<fs::path> confs;
    for (fs::directory_iterator it(cache_dir_), end; it != end; ++it)
      if (ends_with_nocase(it->path().string(), ".conf")) confs.push_back(it->path());
    for (const fs::path& p : confs) {
      KERN_LOG(LL_DEBUG2, "[Cache] Drop \"%s\"", p.string().c_str());
      fs::remove(p);
    }
  }

 private:
  // The journal of an entry this object stored: the entry file it wrote,
  // the base digest of that content, and once the first append created the
  // journal, its descriptor and the cipher's state at its end.
  struct journal_state_t {
    std::string base;
    dev_t dev = 0;
    ino_t entry_ino = 0;
    // The entry file's size as written.
    off_t entry_size = 0;
    ino_t journal_ino = 0;
    platform::unique_fd_t fd;
    std::unique_ptr<journal_writer_t> writer;
    std::size_t size = 0;
    // Whether the journal's name is on disk (synced with its folder).
    bool name_synced = false;
    // Appends since the last one that checked the lock file, the entry and
    // the journal, and when that one ran.
    unsigned unchecked = 0;
    std::chrono::steady_clock::time_point checked_at;
    // How long the file is as this object made it (the journal, and the
    // zeros of the room after it), and whether room could not be set
    // aside (the appends then extend the file).
    std::size_t file_size = 0;
    bool no_room = false;
    // Unsynced appends since the last synced one.
    unsigned unsynced_run = 0;

    // Whether the file st describes is as long as this object made it.
    bool intact(const struct stat& st) const {
      return st.st_size >= 0 && static_cast<unsigned long long>(st.st_size) == file_size;
    }
  };

  // Writes records at the end of the journal kept in it (after head, the
  // new journal's first bytes, when given); size is then the journal's size.
  // Unsynced, they go into the room after the journal (set aside anew when
  // they do not fit); synced, the room's zeros are cut off the file, so
  // that the file is the journal when synced. Nothing is ever copied into a
  // mapping of the file: what another process does to the file costs a
  // failed append at most. Called with both locks held.
  bool write_records(std::map<std::string, journal_state_t>::iterator it, const std::vector<std::string>& records,
                     std::string* head, bool sync, std::size_t& size) {
    journal_state_t& j = it->second;
    const auto journal = [&] { return cache_dir_ + it->first + journal_suffix; };
    const std::size_t head_size = head ? head->size() : 0;
    const std::size_t n = head_size + journal_writer_t::size_of(records);
    j.unsynced_run = sync ? 0 : j.unsynced_run + 1;
    // A write that reaches the file's end would also make good a cut made
    // from outside since the last look, leaving zeros where records were,
    // so the file is looked at first. A write short of the end leaves a
    // cut file shorter than this object made it, for the next look to
    // find. (A cut between the look and the write is still made good: the
    // next load then finds the header or a record zeroed, and tells it.)
    if (j.size + n >= j.file_size && !head) {
      struct stat st;
      if (::fstat(j.fd.get(), &st) != 0) return journal_failed(it, journal(), "stat", errno);
      if (!j.intact(st)) return journal_changed(it, journal());
    }
    if (!sync && j.file_size < j.size + n && !j.no_room && j.unsynced_run >= room_after) {
      const std::size_t length = room_for(j.size);
      if (n <= length) {
        if (::fallocate(j.fd.get(), 0, static_cast<off_t>(j.size), static_cast<off_t>(length)) == 0) {
          j.file_size = std::max(j.file_size, j.size + length);
        } else {
          // Part of the room may have been made: the file is taken as it
          // is, and the next synced append cuts off whatever follows the
          // journal.
          j.no_room = true;
          struct stat st;
          if (::fstat(j.fd.get(), &st) != 0) return journal_failed(it, journal(), "stat", errno);
          j.file_size = std::max(j.file_size, static_cast<std::size_t>(st.st_size));
        }
      }
    }
    std::string bytes(n, '\0');
    if (head_size) std::memcpy(&bytes[0], head->data(), head_size);
    j.writer->append_to(records, &bytes[0] + head_size);
    int err = 0;
    if (!pwrite_all(j.fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(j.size), err))
      return journal_failed(it, journal(), "write", err);
    j.size += n;
    if (sync && j.file_size > j.size) {
      if (::ftruncate(j.fd.get(), static_cast<off_t>(j.size)) != 0)
        return journal_failed(it, journal(), "truncate", errno);
    }
    if (sync || j.file_size < j.size) j.file_size = j.size;
    size = j.size;
    return true;
  }

  // Called with both locks held: the journal was changed from outside; it
  // is given up, and the caller writes the entry whole.
  bool journal_changed(std::map<std::string, journal_state_t>::iterator it, const std::string& journal) {
    KERN_LOG(LL_WARNING, "[Cache] Journal \"%s\" was cut or lengthened from outside; the entry is written whole",
             journal.c_str());
    journals_.erase(it);
    return false;
  }

  // Whether fd is the file the path names now.
  static bool same_file(int fd, const std::string& path) {
    struct stat by_fd, by_path;
    if (::fstat(fd, &by_fd) != 0) return true;
    if (::stat(path.c_str(), &by_path) != 0) return errno != ENOENT;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
  }

  // The lock file for an append, taken as lock_file_t takes it (failing at
  // once while another process holds it) but through a descriptor kept
  // between appends, and given back without removing the file: an append
  // of a removal then costs a flock pair instead of creating and removing
  // the file. Another process may remove the file meanwhile (its
  // lock_file_t does on release); the descriptor is then opened again on
  // whatever the path names. Called with both locks held.
  class append_lock_t {
   public:
    explicit append_lock_t(impl_t& cache) : fd_(cache.append_lock_fd_) {
      if (cache.append_lock_path_ != cache.lock_path_) {
        fd_.reset();
        cache.append_lock_path_ = cache.lock_path_;
      }
      const std::string& path = cache.append_lock_path_;
      for (;;) {
        if (!fd_) fd_ = open_regular_for_writing(path, O_CREAT, 0600);
        if (platform::retry_eintr([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB); }) != 0) {
          const int err = errno;
          fd_.reset();
          throw std::runtime_error("Failed to lock file \"" + path + "\": " + std::strerror(err));
        }
        // The file stays linked until a holder removes it (lock_file_t
        // does, under the lock, and nothing renames it): a linked file is
        // the one the path names, with no lookup of the path.
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0 || st.st_nlink > 0) return;
        ::flock(fd_.get(), LOCK_UN);
        fd_.reset();
      }
    }
    ~append_lock_t() {
      if (fd_) ::flock(fd_.get(), LOCK_UN);
    }
    append_lock_t(const append_lock_t&) = delete;
    append_lock_t& operator=(const append_lock_t&) = delete;

   private:
    platform::unique_fd_t& fd_;
  };

  // Takes the access lock shared and the lock file; records: null for a
  // plain load.
  void load_entry(const std::string& name, std::string& text, std::vector<std::string>* records) {
    boost::shared_lock<boost::shared_mutex> access(access_);
    const std::string path = cache_dir_ + name;
    KERN_LOG(LL_DEBUG2, "[Cache] Load \"%s\"", path.c_str());
    std::lock_guard<std::mutex> in_process(file_mutex_);
    lock_file_t lock(lock_path_, lock_file_t::CREATE);
    check_path(path, 6, false);
    std::string digest;
    text = load_encrypted(path, key_text(name), digest);
    if (!records) return;
    const std::string journal = path + journal_suffix;
    std::string bytes, why;
    if (!read_journal_file(journal, bytes, why)) {
      KERN_LOG(LL_WARNING, "[Cache] Journal \"%s\" ignored: %s", journal.c_str(), why.c_str());
      return;
    }
    if (bytes.empty()) return;
    journal_content_t content = read_journal(key_text(name), bytes);
    // What does not read may hold records answered as taken: it is told
    // and kept where an operator finds it, and the next append starts a
    // new journal.
    if (!content.header) {
      KERN_LOG(LL_ERROR, "[Cache] Journal \"%s\" did not load: its header does not read; %zu bytes dropped, %s",
               journal.c_str(), content.dropped_bytes, keep_journal_aside(name).c_str());
      return;
    }
    // A journal of earlier content: the entry was written whole since.
    if (content.base != digest) return;
    if (content.dropped_bytes && !content.dropped_room)
      KERN_LOG(LL_WARNING, "[Cache] Journal \"%s\" ends in %zu damaged or cut-off bytes after %zu records; they are dropped",
               journal.c_str(), content.dropped_bytes, content.records.size());
    records->swap(content.records);
  }

  // Renames the journal of name to "<name>.journal.aside-<UTC stamp>",
  // which nothing reads or removes; says what became of it. Called with
  // the lock file held.
  std::string keep_journal_aside(const std::string& name) {
    if (agent_->agent_mode() == AGENT_MODE_CHECK) return "left in place (check only)";
    const std::string journal = cache_dir_ + name + journal_suffix;
    const std::string aside = free_aside_name(name + journal_suffix);
    if (::rename(journal.c_str(), (cache_dir_ + aside).c_str()) != 0)
      return std::string("cannot keep it aside: ") + std::strerror(errno);
    kern_n::sync_parent_dir(journal);
    return "kept aside as \"" + aside + "\"";
  }

  // Called with both locks held: the journal is given up, and the caller
  // writes the entry whole.
  bool journal_failed(std::map<std::string, journal_state_t>::iterator it, const std::string& journal,
                      const char* step, int err) {
    KERN_LOG(LL_WARNING, "[Cache] Journal \"%s\": %s failed: %s", journal.c_str(), step, std::strerror(err));
    journals_.erase(it);
    return false;
  }

  // Called with both locks held.
  void remove_journal(const std::string& name) {
    const std::string journal = cache_dir_ + name + journal_suffix;
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
      KERN_LOG(LL_WARNING, "[Cache] Cannot remove \"%s\": %s", journal.c_str(), std::strerror(errno));
  }

  const std::string& key_text(const std::string& name) const {
    std::map<std::string, std::string>::const_iterator it = key_texts_.find(name);
    return it != key_texts_.end() ? it->second : dir_key_;
  }

  // "<name>.aside-<UTC stamp>", with "-<n>" added while such a file exists.
  // Called with both locks held.
  std::string free_aside_name(const std::string& name) const {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    struct tm tm_utc;
    ::gmtime_r(&now, &tm_utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm_utc);
    const std::string base = name + ".aside-" + stamp;
    std::string candidate = base;
    struct stat st;
    for (int n = 1; ::lstat((cache_dir_ + candidate).c_str(), &st) == 0; ++n) candidate = base + "-" + std::to_string(n);
    return candidate;
  }

  // Called with both locks held.
  void remove_entry(const std::string& name) {
    if (agent_->agent_mode() == AGENT_MODE_CHECK) return;
    KERN_LOG(LL_DEBUG2, "[Cache] Drop \"%s\"", name.c_str());
    journals_.erase(name);
    const fs::path path(cache_dir_ + name);
    if (fs::exists(path)) fs::remove(path);
    // The entry's journal goes with it.
    const fs::path journal(cache_dir_ + name + journal_suffix);
    if (fs::exists(fs::symlink_status(journal))) fs::remove(journal);
  }

  agent_t* agent_;
  const bool running_as_root_;
  const std::string default_dir_;
  std::string cache_dir_;
  std::string lock_path_;
  std::string dir_key_;
  // Loads side by side, store and drops alone.
  boost::shared_mutex access_;
  // flock excludes per open file, so two operations of this process would
  // refuse each other; they queue here instead, and only another process
  // holding the lock file makes an operation fail.
  std::mutex file_mutex_;
  std::map<std::string, std::string> key_texts_;
  // Entries whose creation as root was refused and logged; under access_.
  std::set<std::string> refusal_logged_;
  // Under access_ held exclusively.
  std::map<std::string, journal_state_t> journals_;
  // The lock file's descriptor kept by appends, and its path; under
  // file_mutex_.
  platform::unique_fd_t append_lock_fd_;
  std::string append_lock_path_;
};

}  // namespace

cache_t* cache_t::create(agent_t& agent) {
  return new impl_t(agent, paths::cache_dir, ::geteuid() == 0);
}

cache_t* cache_t::create(agent_t& agent, const std::string& default_dir, bool running_as_root) {
  return new impl_t(agent, default_dir, running_as_root);
}

cache_t* create_cache(agent_t& agent) { return cache_t::create(agent); }

std::string config_file_name(d_uint32_t app_id) { return std::to_string(app_id) + ".conf"; }
