// Stand-ins of the agent core tests: an agent with a chosen run mode, KS flag and no
// subsystems, a status monitor that is ready at once and a monitor client that
// reports nothing, and the account data a cache directory holds.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/core/subsystem.h"
#include "agent/core/utils.h"
#include "agent/interfaces/monitor_client.h"
#include "agent/interfaces/status_monitor.h"
#include "tests/support/support.h"

namespace core_test {

// An agent with no subsystems on an io_service that its test owns and runs.
class io_agent_t : public agent_t {
 public:
  explicit io_agent_t(boost::asio::io_service& io, int mode = AGENT_MODE_DAEMON, bool enterprise = true)
      : io(io), mode(mode), enterprise(enterprise) {}
  boost::asio::io_service& get_io_service() override { return io; }
  void run() override {}
  void drop_credentials() override {}
  void set_credentials(const std::string&, const std::string&) override {}
  void force_update_all() override {}
  void force_update_failed() override {}
  void export_config(const std::string&) override {}
  int agent_mode() override { return mode; }
  bool enterprise_mode() override { return enterprise; }

  boost::asio::io_service& io;
  int mode;
  bool enterprise;
};

// The same owning its io_service. The io_service is a member, not a base, so
// that it goes first: handlers still queued on it (and whatever they hold)
// are destroyed while the agent they may reach is still whole. The base only
// keeps a reference to it, so naming it before it is built is safe.
class fake_agent_t : public io_agent_t {
 public:
  explicit fake_agent_t(int mode = AGENT_MODE_DAEMON, bool enterprise = true)
      : io_agent_t(owned_io_, mode, enterprise) {}

 private:
  boost::asio::io_service owned_io_;
};

// Ready at once, for tests that do not look at the start report.
class ready_status_monitor_t : public status_monitor_t {
 public:
  void configure(config_t&) override {}
  void get_status(unsigned& state, unsigned& code) override {
    state = 1;
    code = 0;
  }
  int check_ready(bool) override { return READY; }
};

// Reports nothing to the component monitor.
class silent_monitor_client_t : public monitor_client_t {
 public:
  void configure(config_t&) override {}
  void report_started() override {}
  void report_error() override {}
  void reload_components(const std::set<int>&) override {}
};

// Passes every call on to a real cache; a test overrides the calls it
// watches.
class forwarding_cache_t : public cache_t {
 public:
  explicit forwarding_cache_t(cache_t& real) : real_(&real) {}
  void configure(config_t& config) override { real_->configure(config); }
  void drop_server_data() override { real_->drop_server_data(); }
  void drop(const std::string& name) override { real_->drop(name); }
  void load(const std::string& name, std::string& text) override { real_->load(name, text); }
  void load_journaled(const std::string& name, std::string& text, std::vector<std::string>& records) override {
    real_->load_journaled(name, text, records);
  }
  void store(const std::string& name, const std::string& text) override { real_->store(name, text); }
  bool append(const std::string& name, const std::vector<std::string>& records, std::size_t& size,
              bool sync = true) override {
    return real_->append(name, records, size, sync);
  }

 private:
  boost::intrusive_ptr<cache_t> real_;
};

// The cache of a directory, configured, with the agent it belongs to.
struct dir_cache_t {
  explicit dir_cache_t(const std::string& cache_dir) : cache(cache_t::create(agent, cache_dir, false)) {
    config_t config;
    cache->configure(config);
  }
  cache_t& operator*() const { return *cache; }
  cache_t* operator->() const { return cache.get(); }

  fake_agent_t agent;
  boost::intrusive_ptr<cache_t> cache;
};

template <class T>
std::string text_archive_of(const T& value) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    archive << value;
  }
  return out.str();
}

// Stores an account that the KS server with this key file knows, as the
// connector keeps it after a login: the server's data are then taken as the
// cached ones.
inline void store_known_account(cache_t& cache, const std::string& key_file, const std::string& id,
                                const std::string& password) {
  cache.store("pwd", text_archive_of(std::make_pair(id, password)));
  cache.store("expiration", text_archive_of(static_cast<d_uint64_t>(0)));
  cache.store("servers", text_archive_of(file_md5_hex(key_file)));
}

// The same in the cache of a directory.
inline void store_known_account(const std::string& cache_dir, const std::string& key_file, const std::string& id,
                                const std::string& password) {
  store_known_account(*dir_cache_t(cache_dir), key_file, id, password);
}

// Runs op on a cache directory that a running agent also uses: the agent
// takes the cache's lock for its own writes and a cache does not wait for
// another process's lock, so an op that meets it taken is tried again.
// False when the lock stayed taken for the whole of within.
inline bool while_unlocked(const std::function<void()>& op,
                           std::chrono::milliseconds within = std::chrono::seconds(30)) {
  return vx_test::eventually(
      [&] {
        try {
          op();
          return true;
        } catch (const std::exception& e) {
          if (std::string(e.what()).find("Failed to lock file") == std::string::npos) throw;
          return false;
        }
      },
      within, std::chrono::milliseconds(10));
}

// The (id, password) pair of the "pwd" entry of a cache directory.
inline std::pair<std::string, std::string> stored_credentials(const std::string& cache_dir) {
  std::string text;
  dir_cache_t(cache_dir)->load("pwd", text);
  std::istringstream in(text);
  boost::archive::text_iarchive archive(in);
  std::pair<std::string, std::string> pair;
  archive >> pair;
  return pair;
}

}  // namespace core_test
