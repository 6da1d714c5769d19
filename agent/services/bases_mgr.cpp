/*
 * Checks the virus bases and the engine in daemon mode, keeps the resulting version and record
 * count for callers, and sends the outcome through the connector. Configuration and each
 * successful update queue a full verification, while a new connection queues only a resend of the
 * last outcome. Both jobs run on one strand, so they never overlap and share the report texts
 * without a lock. The numbers and the ready flag are read from other threads and go through the
 * mutex or an atomic.
 */
#include "agent/interfaces/bases_mgr.h"

#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "agent/core/conf_mgr.h"
#include "agent/core/config.h"
#include "agent/core/config_getters.h"
#include "agent/interfaces/connector.h"
#include "agent/services/bases_check.h"
#include "agent/interfaces/updater.h"
#include "kern/logger.h"
#include "platform/paths.h"

namespace {

class bases_mgr_impl_t : public bases_mgr_t {
 public:
  bases_mgr_impl_t(agent_t& agent, const std::function<timestamp_t()>& clock)
      : agent_(agent),
        strand_(agent.get_io_service()),
        clock_(clock),
        ready_(0),
        engine_version_(0),
        records_(0) {}

  void init() override {
    if (agent_.agent_mode() != AGENT_MODE_DAEMON) return;
    // Scoped: a connector or updater that outlives this manager never calls
    // into it.
    if (connector_t* connector = agent_.holder<connector_t>().get())
      connected_ = connector->on_connected.connect([this] { on_connected(); });
    if (updater_t* updater = agent_.holder<updater_t>().get())
      update_finished_ = updater->update_finished.connect(
          [this](bool finished, bool succeeded) { on_update_finished(finished, succeeded); });
  }

  // Runs while no work of the io_service runs (start, or a reconfiguration
  // that holds the workers), so the settings and texts need no lock here.
  void configure(config_t&) override {
    if (agent_.agent_mode() != AGENT_MODE_DAEMON) return;
    virus_bases_.clear();
    base_status_.clear();

    // Stands in when there is no common configuration manager, so the lookups below fall back to
    // their defaults. The section read first prefixes the later keys: with "Daemon" the masks come
    // from "Daemon/VirusBase".
    config_t defaults;
    common_config_mgr_t* common = agent_.holder<common_config_mgr_t>().get();
    const config_t& config = common ? common->config() : defaults;
    std::string section;
    get_with_default(config, "Updater/Section", section, "Daemon");
    std::list<std::string> masks;
    get_with_default(config, section + "/VirusBase", masks, paths::vdb_glob);
    // A mask that is refused never reaches a scan: the ones in force stay.
    for (const auto& mask : masks)
      if (mask.empty() || mask[0] != '/')
        throw std::runtime_error("Relative virus bases path are not allowed");
    // Reached only when every mask is absolute. One entry such as "bases/x" throws above, which
    // also leaves the engine path as it was and queues no verification.
    masks_.assign(masks.begin(), masks.end());
    get_with_default(config, section + "/EnginePath", engine_path_, paths::engine_file);
    post_verification();
  }

  void bases_info(unsigned& engine_version, unsigned& records) override {
    // One lock for both values, so they come from the same verification. While a new one runs, the
    // previous numbers are still returned.
    std::lock_guard<std::mutex> lock(mutex_);
    engine_version = engine_version_;
    records = records_;
  }

  // True means that a verification has ended, not that it succeeded: after a failure this is true
  // and bases_info gives 0 and 0.
  bool is_ready() override { return ready_.load() == 1; }

 private:
  typedef boost::intrusive_ptr<bases_mgr_impl_t> self_t;

  void post_verification() {
    // The queued handler holds its own reference, so the manager cannot be destroyed before the
    // handler has run.
    self_t self(this);
    strand_.post([self] { self->verify_bases(); });
  }

  void post_send() {
    self_t self(this);
    strand_.post([self] { self->send_bases_status(); });
  }

  // While a verification runs the flag is 0 and it sends when it ends.
  void on_connected() {
    if (ready_.load() == 1) post_send();
  }

  void on_update_finished(bool finished, bool succeeded) {
    if (finished && succeeded) post_verification();
  }

  void set_result(d_uint32_t engine_version, d_uint32_t records) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_version_ = engine_version;
    records_ = records;
    // Raised in the same locked section as the numbers: a thread that sees 1 and then calls
    // bases_info does not get those of an earlier verification.
    ready_ = 1;
  }

  // On the strand only.
  void verify_bases() {
    KERN_LOG(LL_DEBUG, "[Bases mgr] Verifying virus bases");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = 0;
    }
    // Emptied before the check, so that a failed one leaves no texts of the previous bases to be
    // sent on the next connection.
    virus_bases_.clear();
    base_status_.clear();
    bases_report_t report;
    try {
      report = check_bases(masks_, engine_path_, clock_);
    } catch (const std::exception& e) {
      // The agent's start waits for the flag: it is set whatever happens.
      KERN_LOG(LL_ERROR, "[Bases mgr] Failed to verify virus bases: %s", e.what());
      set_result(0, 0);
      return;
    }
    virus_bases_.swap(report.virus_bases);
    base_status_.swap(report.base_status);
    // Without an engine nothing is sent now, but the texts stay for the next connection. With a
    // usable engine the flag goes up before the send, so a connection made meanwhile queues a send
    // of its own.
    if (!report.engine_found) {
      set_result(0, 0);
    } else if (report.engine_version == 0) {
      send_bases_status();
      set_result(0, 0);
    } else {
      set_result(report.engine_version, report.records);
      send_bases_status();
    }
  }

  // On the strand only.
  void send_bases_status() {
    connector_t* connector = agent_.holder<connector_t>().get();
    if (!connector) return;
    if (!virus_bases_.empty() || !base_status_.empty()) {
      connector->send_virus_bases(virus_bases_);
      connector->send_base_status(base_status_);
    }
    // Sent even when both texts are empty. A missing updater counts the same as one that is not
    // alive.
    updater_t* updater = agent_.holder<updater_t>().get();
    connector->send_agent_status(updater && updater->is_alive() ? "SUJ" : "SuJ");
  }

  agent_t& agent_;
  boost::asio::io_service::strand strand_;
  // A copy, because the one-argument create_bases_mgr passes a temporary function object.
  const std::function<timestamp_t()> clock_;
  std::mutex mutex_;
  // Written under the mutex; read without it by is_ready and on_connected.
  std::atomic<int> ready_;
  d_uint32_t engine_version_;
  d_uint32_t records_;
  std::string virus_bases_;
  std::string base_status_;
  std::vector<std::string> masks_;
  std::string engine_path_;
  // Declared last and so destroyed first: the signals are disconnected while the other members
  // still exist.
  boost::signals2::scoped_connection connected_;
  boost::signals2::scoped_connection update_finished_;
};

timestamp_t current_time() { return timestamp_t(); }

}  // namespace

bases_mgr_t* create_bases_mgr(agent_t& agent) { return create_bases_mgr(agent, &current_time); }

bases_mgr_t* create_bases_mgr(agent_t& agent, const std::function<timestamp_t()>& clock) {
  return new bases_mgr_impl_t(agent, clock);
}
