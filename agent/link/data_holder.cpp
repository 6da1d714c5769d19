// The data holder: the configuration each local component is served, the
// rights set, and when all of it is present. In KS mode the server's data
// arrives through the connector and a copy goes to the cache, which fills
// the gaps when the server cannot be reached; in standalone mode the config
// file reader is the only source.
#include "agent/interfaces/data_holder.h"

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/serialization/map.hpp>

#include "agent/core/app_config_serialization.h"
#include "agent/core/cache.h"
#include "agent/core/file_reader.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/backend.h"
#include "kern/logger.h"
#include "kern/rights_serialization.h"

namespace {

std::string text_of(const ci_string& s) { return std::string(s.data(), s.size()); }

// Standalone mode has no source for these applications' configurations:
// their components are not waited for.
bool skipped_in_standalone(d_uint32_t id) {
  return id == 7 || id == 46 || id == 61 || id == 62 || id == 101 || id == 107;
}

template <class T>
std::string archive_text(const T& value) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    archive << value;
  }
  return out.str();
}

template <class T>
void read_archive(const std::string& text, T& value) {
  std::istringstream in(text);
  boost::archive::text_iarchive archive(in);
  archive >> value;
}

typedef std::set<app_comp_id_t> pairs_t;
typedef boost::shared_ptr<app_config_t> config_ptr_t;

class data_holder_impl_t : public data_holder_t {
 public:
  explicit data_holder_impl_t(agent_t& agent) : agent_(&agent), ready_flag_(false) {}

  ~data_holder_impl_t() override {
    for (auto& c : connections_) c.disconnect();
  }

  void init() override {
    if (file_reader_t* reader = agent_->holder<file_reader_t>().get())
      connections_.push_back(reader->on_new_config.connect(
          [this](const pairs_t& pairs, const app_config_t& config) { new_config_hook(pairs, config); }));
    connector_t* connector = agent_->holder<connector_t>().get();
    if (agent_->agent_mode() == AGENT_MODE_EXPORT || !connector) return;
    // Group 1: the message queue hands over what is unsent first (group 0),
    // so pending reports reach the server before the configuration requests.
    connections_.push_back(connector->on_connected.connect(1, [this] { connected_hook(); }));
    connections_.push_back(connector->on_new_config.connect(
        [this](const pairs_t& pairs, const app_config_t& config) { new_config_hook(pairs, config); }));
    connections_.push_back(connector->on_connection_failed.connect([this] { load_from_cache(); }));
    connections_.push_back(connector->on_new_rights.connect([this](const rights_t& r) { new_rights_hook(r); }));
    connections_.push_back(connector->on_account_invalidated.connect([this] { clear(); }));
  }

  // The expected entries are built at start only: a reconfiguration keeps
  // what is held.
  void configure(config_t&) override {
    if (started) return;
    std::lock_guard<std::mutex> lock(mutex_);
    build_entries();
  }

  config_ptr_t get_config(d_uint32_t app_id, const ci_string& component) override {
    // In standalone mode this re-reads the component's files, which comes
    // back into new_config_hook on this thread: the lock is not held yet.
    if (backend_t* backend = agent_->holder<backend_t>().get())
      backend->check_config(static_cast<int>(app_id), text_of(component));
    // Only pairs the registry knows become entries: made-up pairs would grow
    // the map without bound and keep the holder from ever being ready. The
    // registry does not change while requests are served.
    amc_data_t* amc = agent_->holder<amc_data_t>().get();
    const bool known = amc && amc->has_component(app_id, component);
    const bool ks = agent_->enterprise_mode();
    std::lock_guard<std::mutex> lock(mutex_);
    const app_comp_id_t key{app_id, component};
    auto it = comp_configs_.find(key);
    if (it == comp_configs_.end() && known) it = comp_configs_.emplace(key, config_ptr_t()).first;
    if (it != comp_configs_.end() && it->second) return it->second;
    if (app_id == 46 && !ks)
      KERN_LOG(LL_ERROR, "[Data holder] ATTENTION! Monitor is configured for KS mode while agent is not.");
    throw std::runtime_error("No config for app " + std::to_string(app_id) + " and comp \"" +
                             text_of(component) + "\"");
  }

  void set_config(d_uint32_t app_id, const ci_string&, const app_config_t& config) override {
    if (!agent_->enterprise_mode()) return;
    amc_data_t& amc = registry();
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued for the server before it comes into force here: a
    // configuration the queue refuses (past its bounds) changes nothing, or
    // every later store, merged with it, would be refused as well.
    app_config_t candidate;
    const auto known = app_configs_.find(app_id);
    if (known != app_configs_.end()) candidate = known->second;
    candidate.assign(config);
    if (backend_t* backend = agent_->holder<backend_t>().get())
      if (!backend->save_config(static_cast<int>(app_id), candidate)) throw not_queued(app_id);
    app_config_t& merged = app_configs_[app_id];
    merged.swap(candidate);
    // Every component of the application is told, whether its part changed
    // or not: the stored configuration may move keys between components.
    pairs_t changed;
    for (auto it = comp_configs_.lower_bound(app_comp_id_t{app_id, ci_string()});
         it != comp_configs_.end() && it->first.app_id == app_id; ++it) {
      config_ptr_t fresh = boost::make_shared<app_config_t>();
      amc.filter_config(app_id, it->first.component, merged, *fresh);
      it->second = fresh;
      changed.insert(it->first);
    }
    if (!changed.empty()) post_configs_changed(changed);
  }

  boost::shared_ptr<rights_t> rights() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cur_rights_) throw std::runtime_error("No rights available");
    return cur_rights_;
  }

  // No signal: the holder is simply empty until the server delivers again.
  void clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    comp_configs_.clear();
    app_configs_.clear();
    cur_rights_.reset();
    ready_flag_ = false;
    build_entries();
  }

  bool ready() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_flag_;
  }

  void report_missing() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cur_rights_) KERN_LOG(LL_WARNING, "[Data Holder] Rights are not available");
    std::string missing;
    for (const auto& entry : comp_configs_)
      if (!entry.second)
        missing += std::to_string(entry.first.app_id) + "/" + text_of(entry.first.component) + " ";
    if (!missing.empty()) KERN_LOG(LL_WARNING, "[Data holder] Have no configs for apps: %s", missing.c_str());
  }

  // Runs once per agent run, at the connector's first failed attempt. Only
  // what is still missing is read; nothing is written back.
  void load_from_cache() override {
    if (!agent_->enterprise_mode()) return;
    cache_t* cache = agent_->holder<cache_t>().get();
    amc_data_t* amc = agent_->holder<amc_data_t>().get();
    if (!cache || !amc) return;
    KERN_LOG(LL_DEBUG2, "[Data holder] Will try to read data from cache.");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cur_rights_) {
      try {
        std::string text;
        cache->load("rights", text);
        boost::shared_ptr<rights_t> loaded = boost::make_shared<rights_t>();
        read_archive(text, *loaded);
        cur_rights_ = loaded;
        post_signal(on_rights_changed);
      } catch (const std::exception& e) {
        KERN_LOG(LL_WARNING, "[Data holder] Cannot load rights from cache: %s", e.what());
      }
    }
    std::vector<d_uint32_t> apps;
    for (const auto& entry : comp_configs_)
      if (!entry.second && (apps.empty() || apps.back() != entry.first.app_id)) apps.push_back(entry.first.app_id);
    for (d_uint32_t app : apps) {
      try {
        pairs_t pairs;
        for (const ci_string& component : amc->components_of_app(app)) pairs.insert(app_comp_id_t{app, component});
        std::string text;
        cache->load(config_file_name(app), text);
        app_config_t config;
        read_archive(text, config);
        apply_config(pairs, config);
      } catch (const std::exception& e) {
        KERN_LOG(LL_WARNING, "[Data holder] Cannot load config for app %u from cache: %s", app, e.what());
      }
    }
    update_ready();
  }

  void monitor_components() override {
    amc_data_t& amc = registry();
    std::lock_guard<std::mutex> lock(mutex_);
    const app_config_t empty;
    for (d_uint32_t app : amc.app_ids())
      for (const ci_string& component : amc.components_of_app(app))
        if (component == "vexil-monitor") apply_config(pairs_t{app_comp_id_t{app, component}}, empty);
  }

  void check_export(unsigned app_id) override {
    amc_data_t& amc = registry();
    std::lock_guard<std::mutex> lock(mutex_);
    app_config_t merged;
    for (auto it = comp_configs_.lower_bound(app_comp_id_t{app_id, ci_string()});
         it != comp_configs_.end() && it->first.app_id == app_id; ++it) {
      if (!it->second) {
        if (!amc.component_sections(app_id, it->first.component).empty())
          throw std::runtime_error("app " + std::to_string(app_id) + "/" + text_of(it->first.component) +
                                   " has no config, export is impossible");
        continue;
      }
      for (const auto& entry : *it->second) merged[entry.first] = entry.second;
    }
    if (merged.empty())
      throw std::runtime_error("app " + std::to_string(app_id) +
                               " has no components with standalone config or it is completely empty");
    backend_t* backend = agent_->holder<backend_t>().get();
    if (!backend) throw std::runtime_error("app " + std::to_string(app_id) + " cannot be exported: no backend");
    if (!backend->save_config(static_cast<int>(app_id), merged)) throw not_queued(app_id);
  }

 private:
  // The storing component, or the export, must not be told the server will
  // hear of a configuration that was not queued for it.
  static std::runtime_error not_queued(d_uint32_t app_id) {
    return std::runtime_error("config of app " + std::to_string(app_id) + " was not queued for the KS server");
  }

  // The server is asked for every application's configuration, the ones
  // standalone mode skips included.
  void connected_hook() {
    amc_data_t* amc = agent_->holder<amc_data_t>().get();
    connector_t* connector = agent_->holder<connector_t>().get();
    if (!amc || !connector) return;
    for (d_uint32_t app : amc->app_ids()) connector->request_config(app);
  }

  void new_config_hook(const pairs_t& pairs, const app_config_t& config) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      apply_config(pairs, config);
      update_ready();
    }
    if (!agent_->enterprise_mode() || pairs.empty()) return;
    store(config_file_name(pairs.begin()->app_id), config);
  }

  void new_rights_hook(const rights_t& received) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!cur_rights_ || !(*cur_rights_ == received)) {
        cur_rights_ = boost::make_shared<rights_t>(received);
        post_signal(on_rights_changed);
      }
      update_ready();
    }
    // Stored on every delivery, unchanged rights too.
    if (agent_->enterprise_mode()) store("rights", received);
  }

  // A local disk fault must not reach the emitter, the server connection's
  // handler, which would close the link: memory and listeners are already
  // up to date, and the next delivery stores again.
  template <class T>
  void store(const std::string& entry, const T& value) {
    cache_t* cache = agent_->holder<cache_t>().get();
    if (!cache) return;
    try {
      cache->store(entry, archive_text(value));
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Data holder] Cannot store %s in cache: %s", entry.c_str(), e.what());
    }
  }

  // Under the lock.
  void build_entries() {
    amc_data_t* amc = agent_->holder<amc_data_t>().get();
    if (!amc) return;
    const bool ks = agent_->enterprise_mode();
    for (d_uint32_t app : amc->app_ids()) {
      if (!ks && skipped_in_standalone(app)) continue;
      for (const ci_string& component : amc->components_of_app(app)) {
        const config_ptr_t& slot = comp_configs_[app_comp_id_t{app, component}];
        if (!slot) ready_flag_ = false;
      }
    }
  }

  // Under the lock. pairs: components of one application; config: that
  // application's whole configuration. A pair whose derived configuration
  // equals the held one keeps its object.
  void apply_config(const pairs_t& pairs, const app_config_t& config) {
    if (pairs.empty()) return;
    amc_data_t& amc = registry();
    const bool ks = agent_->enterprise_mode();
    if (ks) app_configs_[pairs.begin()->app_id] = config;
    pairs_t changed;
    for (const app_comp_id_t& pair : pairs) {
      config_ptr_t fresh = boost::make_shared<app_config_t>();
      amc.filter_config(pair.app_id, pair.component, config, *fresh);
      config_ptr_t& slot = comp_configs_[pair];
      if (slot && *slot == *fresh) continue;
      KERN_LOG(LL_DEBUG2, "[Data holder] Set config for %lu/%s", static_cast<unsigned long>(pair.app_id),
               text_of(pair.component).c_str());
      slot = fresh;
      changed.insert(pair);
    }
    if (!changed.empty() && ks) post_configs_changed(changed);
  }

  // Under the lock.
  void update_ready() {
    bool all = static_cast<bool>(cur_rights_);
    for (auto it = comp_configs_.begin(); all && it != comp_configs_.end(); ++it) all = static_cast<bool>(it->second);
    if (!all) {
      ready_flag_ = false;
      return;
    }
    if (ready_flag_) return;
    ready_flag_ = true;
    post_signal(on_data_ready);
  }

  // Listeners run later on a worker, never under the lock, and may call
  // back into the holder. The posted call keeps the holder alive.
  void post_signal(boost::signals2::signal<void()>& signal) {
    boost::intrusive_ptr<data_holder_impl_t> self(this);
    boost::signals2::signal<void()>* s = &signal;
    agent_->get_io_service().post([self, s] { (*s)(); });
  }

  void post_configs_changed(const pairs_t& changed) {
    boost::intrusive_ptr<data_holder_impl_t> self(this);
    agent_->get_io_service().post([self, changed] { self->on_configs_changed(changed); });
  }

  amc_data_t& registry() {
    amc_data_t* amc = agent_->holder<amc_data_t>().get();
    if (!amc) throw std::runtime_error("no metaconfig registry");
    return *amc;
  }

  agent_t* agent_;
  std::mutex mutex_;
  std::map<app_comp_id_t, config_ptr_t> comp_configs_;
  // KS mode: each application's whole configuration as last received or
  // stored, from which set_config derives the components' parts.
  std::map<d_uint32_t, app_config_t> app_configs_;
  boost::shared_ptr<rights_t> cur_rights_;
  bool ready_flag_;
  std::vector<boost::signals2::connection> connections_;
};

}  // namespace

data_holder_t* data_holder_t::create(agent_t& agent) { return new data_holder_impl_t(agent); }
