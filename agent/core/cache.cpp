#include "agent/core/cache.h"

#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "agent/core/cache_file.h"
#include "agent/core/config_getters.h"
#include "agent/core/utils.h"
#include "agent/link/connector.h"
#include "kern/logger.h"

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
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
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

class impl_t : public cache_t {
 public:
  impl_t(agent_t& agent, const std::string& default_dir, bool running_as_root)
      : agent_(&agent), running_as_root_(running_as_root), default_dir_(default_dir) {
    key_texts_["pwd"] = default_credentials_key;
    key_texts_["registry"] = default_registry_key;
  }

  ~impl_t() override { account_connection_.disconnect(); }

  // Everything that came from the KS server goes when the server invalidates
  // the account.
  void init() override {
    connector_t* connector = agent_->holder<connector_t>().get();
    if (!connector) return;
    account_connection_ = connector->on_account_invalidated.connect([this] {
      // The slots after this one (the scheduler's) still run.
      try {
        drop_server_data();
      } catch (const std::exception& e) {
        KERN_LOG(LL_ERROR, "[Cache] Failed to drop server data: %s", e.what());
      }
    });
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
    cache_dir_ = dir;
    lock_path_ = lock_path;
    dir_key_ = dir_key;
    key_texts_["pwd"] = pwd_key;
    key_texts_["registry"] = reg_key;
  }

  void load(const std::string& name, std::string& text) override {
    boost::shared_lock<boost::shared_mutex> access(access_);
    const std::string path = cache_dir_ + name;
    KERN_LOG(LL_DEBUG2, "[Cache] Load \"%s\"", path.c_str());
    std::lock_guard<std::mutex> in_process(file_mutex_);
    lock_file_t lock(lock_path_, lock_file_t::CREATE);
    check_path(path, 6, false);
    text = load_encrypted(path, key_text(name));
  }

  void store(const std::string& name, const std::string& text) override {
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
    store_encrypted(path, key_text(name), text);
  }

  void drop(const std::string& name) override {
    boost::unique_lock<boost::shared_mutex> access(access_);
    std::lock_guard<std::mutex> in_process(file_mutex_);
    lock_file_t lock(lock_path_, lock_file_t::CREATE);
    remove_entry(name);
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
  const std::string& key_text(const std::string& name) const {
    std::map<std::string, std::string>::const_iterator it = key_texts_.find(name);
    return it != key_texts_.end() ? it->second : dir_key_;
  }

  // Called with both locks held.
  void remove_entry(const std::string& name) {
    if (agent_->agent_mode() == AGENT_MODE_CHECK) return;
    KERN_LOG(LL_DEBUG2, "[Cache] Drop \"%s\"", name.c_str());
    const fs::path path(cache_dir_ + name);
    if (fs::exists(path)) fs::remove(path);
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
  boost::signals2::connection account_connection_;
  std::map<std::string, std::string> key_texts_;
  // Entries whose creation as root was refused and logged; under access_.
  std::set<std::string> refusal_logged_;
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
