// Recording stand-ins of the subsystems the local services use: an agent
// with a chosen run mode and KS flag, a connector with a settable status and
// fireable signals, a data holder, a bases manager, a metaconfig registry
// that only answers whether applications 7, 101 or 109 exist, and a client
// keeper that records connections.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "agent/core/amc_data.h"
#include "agent/core/config.h"
#include "agent/core/pid_file.h"
#include "agent/core/subsystem.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/data_holder.h"
#include "agent/interfaces/bases_mgr.h"
#include "agent/interfaces/client_keeper.h"
#include "tests/agent/core/core_fakes.h"

namespace services_test {

using core_test::fake_agent_t;

// Outgoing calls do nothing and leave no trace, so a test can steer this connector through current
// but cannot learn from it what was sent.
class fake_connector_t : public connector_t {
 public:
  void configure(config_t&) override {}
  void deactivate() override {}
  status_code status() override { return current; }
  void send_installed(const std::string&) override {}
  void send_virus_bases(const std::string&) override {}
  void send_base_status(const std::string&) override {}
  void send_agent_status(const std::string&) override {}
  void request_config(unsigned) override {}
  // The pointer is empty, so code under test has to check it before using the client.
  boost::shared_ptr<net2::proto::a2s::client_iface> client() override { return nullptr; }

  // Atomic so that a test may change the status while another thread is calling status(); it
  // starts at 0.
  std::atomic<status_code> current{0};
};

// Readiness is an input the test sets, and the two counters are outputs it reads back. No
// configuration is ever held: set_config() drops its argument and get_config() throws whatever was
// set before.
class fake_data_holder_t : public data_holder_t {
 public:
  void configure(config_t&) override {}
  void check_export(unsigned) override {}
  bool ready() override { return is_ready; }
  void report_missing() override { ++missing_reports; }
  void monitor_components() override { ++monitor_calls; }
  // Throws instead of returning an empty pointer, so callers go down their exception path;
  // rights() does the same.
  boost::shared_ptr<app_config_t> get_config(d_uint32_t, const ci_string&) override {
    throw std::runtime_error("no config");
  }
  void set_config(d_uint32_t, const ci_string&, const app_config_t&) override {}
  boost::shared_ptr<rights_t> rights() override { throw std::runtime_error("No rights available"); }
  void clear() override {}
  void load_from_cache() override {}

  std::atomic<bool> is_ready{false};
  // The counters are plain ints, unlike is_ready, so read them only once no other thread can still
  // be calling the methods that raise them.
  int missing_reports = 0;
  int monitor_calls = 0;
};

class fake_bases_mgr_t : public bases_mgr_t {
 public:
  void configure(config_t&) override {}
  // Both outputs are set to 0 whatever ready says, so a caller never sees them uninitialised.
  void bases_info(unsigned& engine, unsigned& records) override { engine = records = 0; }
  bool is_ready() override { return ready; }
  bool ready = true;
};

// Describes an empty registry: the set and list queries come back empty, and lookups that must
// yield a value throw. Only monitor_apps changes an answer.
class fake_amc_data_t : public amc_data_t {
 public:
  void configure(config_t&) override {}
  std::vector<d_uint32_t> app_ids() const override { return {}; }
  std::set<app_comp_id_t> components_of_file(const std::string&) const override { return {}; }
  std::set<ci_string> components_of_app(d_uint32_t) const override { return {}; }
  // Every path is unknown here, which agrees with the empty set from components_of_file().
  regex_map_t file_rules(const std::string& path) const override { throw unknown_file(path); }
  // Makes up a name for any id, but app_id() does not reverse it: 7 gives "app7", while
  // app_id("app7") throws.
  std::string app_name(d_uint32_t id) const override { return "app" + std::to_string(id); }
  d_uint32_t app_id(const std::string& name) const override {
    throw std::runtime_error("unknown application: " + name);
  }
  bool has_component(d_uint32_t, const ci_string&) const override { return false; }
  bool has_any_app_7_101_109() const override { return monitor_apps; }
  void filter_config(d_uint32_t, const ci_string&, const app_config_map_t&, app_config_map_t&) const override {}
  void component_files(d_uint32_t, const ci_string&, std::set<std::string>&) const override {}
  void all_files(std::set<std::string>&) const override {}
  bool has_any_app_7_10_62_101_109() const override { return monitor_apps; }
  bool has_app_51() const override { return false; }
  int spamfilter_flag() const override { return 0; }
  std::set<ci_string> component_sections(d_uint32_t, const ci_string&) const override { return {}; }

  // Drives both has_any_app queries at once, so a test cannot make them differ. app_ids() stays
  // empty even when this is true.
  bool monitor_apps = false;
};

// Records the descriptors it is told about, in order.
class recording_keeper_t : public client_keeper_t {
 public:
  void configure(config_t&) override {}
  void client_connected(int fd) override { add('+', fd); }
  void client_disconnected(int fd) override { add('-', fd); }
  // Accepts every client and adds no event, so identification does not show up in events().
  bool client_identified(int, int, int, const std::string&, const std::string&) override { return true; }
  boost::shared_ptr<app_config_t> get_config(int, int, const std::string&, bool, int) override {
    throw std::runtime_error("no config");
  }
  std::uint64_t config_answer_bound(int, const std::string&, bool, std::uint64_t* parameters) override {
    // The pointer is optional; when given, it is zeroed along with the returned bound.
    if (parameters) *parameters = 0;
    return 0;
  }
  void set_config(int, int, const std::string&, const app_config_t&) override {}
  void get_rights(int, const std::vector<unsigned>&, rights_t&) override {}
  void subscribe(int, const std::string&) override {}
  void app_started(int, int, const std::string&, const std::string&) override {}
  void app_stopped(int, int) override {}
  void stat_source(int, stat_source_t&) override {}
  // Returns a copy made under the lock, so a test can walk it while other threads go on adding.
  // Descriptor 5 connecting and then leaving gives ('+', 5), ('-', 5).
  std::vector<std::pair<char, int>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  // Takes the lock itself, so it must not be called with mutex_ already held.
  void add(char c, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(c, fd);
  }
  std::mutex mutex_;
  std::vector<std::pair<char, int>> events_;
};

// Keeps the last content it was given.
class recording_pid_file_t : public pid_file_t {
 public:
  void configure(config_t&) override {}
  // Each call replaces the previous text, so earlier contents cannot be recovered. Before the
  // first call content() is empty, just as after setting an empty text.
  void set_content(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    content_ = text;
  }
  // Copies under the same lock as set_content(), so a reader gets one whole text and never a
  // half-written one.
  std::string content() {
    std::lock_guard<std::mutex> lock(mutex_);
    return content_;
  }

 private:
  std::mutex mutex_;
  std::string content_;
};

}  // namespace services_test
