#include "agent/assembly/agent.h"

#include <cxxabi.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/thread/barrier.hpp>
#include <boost/thread/thread.hpp>

#include "agent/assembly/hookups.h"
#include "agent/core/amc_data.h"
#include "agent/core/cache.h"
#include "agent/core/conf_mgr.h"
#include "agent/core/file_reader.h"
#include "agent/core/log_mgr.h"
#include "agent/core/pid_file.h"
#include "agent/core/utils.h"
#include "agent/interfaces/process_mgr.h"
#include "agent/interfaces/q_mgr.h"
#include "agent/interfaces/scanner.h"
#include "agent/interfaces/scheduler.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/data_holder.h"
#include "agent/interfaces/http_stat_mgr.h"
#include "agent/interfaces/msg_queue.h"
#include "agent/interfaces/backend.h"
#include "agent/interfaces/bases_mgr.h"
#include "agent/interfaces/client_keeper.h"
#include "agent/interfaces/monitor_client.h"
#include "agent/interfaces/server.h"
#include "agent/interfaces/status_monitor.h"
#include "agent/interfaces/updater.h"
#include "kern/logger.h"
#include "kern/runnable.h"
#include "platform/paths.h"

namespace {

const char* const mode_key = "EnterpriseMode/UseEnterpriseMode";

template <class T>
void store_in_cache(cache_t& cache, const std::string& entry, const T& value) {
  std::ostringstream stream;
  {
    boost::archive::text_oarchive archive(stream);
    archive << value;
  }
  cache.store(entry, stream.str());
}

// Registers an event-loop thread under its log name, so that base log lines
// name it too.
class worker_runnable_t : public kern_n::runnable_t {
 public:
  explicit worker_runnable_t(const std::string& thread_name) {
    name = thread_name;
    handle = ::pthread_self();
    pid = ::getpid();
    set_self(this);
  }
  ~worker_runnable_t() override { set_self(nullptr); }
  const char* kind_tag() const override { return "thr"; }
};

// The mode key is the one every agent configuration must set: its absence
// names the file, and says when the file set nothing at all (an empty file,
// or one of comments only, as an unfinished installation leaves).
bool read_mode_flag(const config_t& config, const std::string& path) {
  if (!config.has(mode_key)) {
    bool any = false;
    for (const auto& p : config.params()) any = any || p.second.source == path;
    throw config_t::param_not_found(mode_key, any ? "in " + path : "in " + path + ", which sets no parameter at all");
  }
  const config_t::param_t& param = config.get(mode_key);
  if (param.values.size() > 1) config.throw_error("Multiple values are not allowed", mode_key);
  return config.to_bool(param.values.front(), mode_key);
}

agent_t* g_instance = nullptr;

common_config_mgr_t* default_common_config_mgr(agent_t& agent) {
  return create_common_config_mgr(agent);
}

class impl_t : public agent_t {
 public:
  impl_t(boost::asio::io_service& io, int mode, const std::string& conf_path,
         const std::string& server_address, const std::string& pid_file,
         const agent_options_t& options);
  ~impl_t() override;

  boost::asio::io_service& get_io_service() override { return io_; }
  void run() override;
  void drop_credentials() override;
  void set_credentials(const std::string& id, const std::string& password) override;
  void force_update_all() override;
  void force_update_failed() override;
  void export_config(const std::string& application) override;
  int agent_mode() override { return mode_; }
  bool enterprise_mode() override { return enterprise_; }

 private:
  template <class X>
  void add_subsystem(X* subsystem) {
    subsystems_.push_back(boost::intrusive_ptr<subsystem_t>(subsystem));
    holder<X>().set(subsystem);
  }
  template <class X>
  void add_subsystem(const std::function<X*(agent_t&)>& replacement, X* (*factory)(agent_t&)) {
    add_subsystem<X>(replacement ? replacement(*this) : factory(*this));
  }
  void create_subsystems();

  void start_subsystems();
  void raise_descriptors();
  void stop_subsystems();
  void join_workers();
  void worker_loop(int index);
  void arm_signals();
  void handle_signal(const boost::system::error_code& error, int signal_number);
  void reconfigure();
  void monitor_report_timer();
  void on_monitor_report_timer(const boost::system::error_code& error);
  template <class F>
  void one_shot(F job);

  std::chrono::steady_clock::time_point now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
  }

  std::vector<boost::intrusive_ptr<subsystem_t> > subsystems_;
  // The base's hookups to the link; declared after the subsystems, so they
  // are dropped first and the connector never calls into a destroyed one.
  boost::signals2::scoped_connection cache_hookup_;
  boost::signals2::scoped_connection metaconfig_hookup_;
  boost::asio::io_service& io_;
  boost::asio::signal_set signals_;
  std::shared_ptr<boost::asio::io_service::work> work_;
  boost::asio::deadline_timer report_timer_;
  boost::thread_group workers_;
  boost::barrier reconfig_barrier_;
  std::atomic<bool> stop_requested_;
  // Set by the first stop: a second terminating event finds it set and
  // leaves the stop to the first.
  std::atomic<bool> stopping_;
  // A stop asked for while a reconfiguration holds the workers at the
  // barrier would let them leave instead of meeting there; it waits for the
  // end of the reconfiguration instead. Both flags are guarded by the mutex.
  std::mutex control_mutex_;
  bool reconfiguring_;
  bool stop_deferred_;
  // The report timer and the signal wait are armed again by handlers on one
  // worker while a stop may cancel them on another: arming and cancelling
  // take turns, and nothing is armed once the stop has begun (a wait armed
  // after it would keep the workers from ending).
  std::mutex wait_mutex_;
  bool enterprise_;
  agent_options_t options_;
  // The check-only time limit counts from the first arming of the report timer.
  bool report_timer_armed_once_;
  // The check-only verdict was "failed": run reports it to its caller.
  std::atomic<bool> check_failed_;
  std::atomic<bool> reconfig_failed_;
  std::chrono::steady_clock::time_point first_armed_at_;
  std::unique_ptr<conf_mgr_t> conf_mgr_;
  std::string conf_path_;  // the configuration file the agent reads
  int mode_;
};

impl_t::impl_t(boost::asio::io_service& io, int mode, const std::string& conf_path,
               const std::string& server_address, const std::string& pid_file,
               const agent_options_t& options)
    : io_(io),
      signals_(io, SIGALRM, SIGHUP, SIGTERM),
      report_timer_(io),
      reconfig_barrier_(3),
      stop_requested_(false),
      stopping_(false),
      reconfiguring_(false),
      stop_deferred_(false),
      enterprise_(false),
      options_(options),
      report_timer_armed_once_(false),
      check_failed_(false),
      reconfig_failed_(false),
      mode_(mode) {
  signals_.add(SIGINT);
  signals_.add(SIGPIPE);
  // Under a file-size limit a write past it would end the agent: it fails
  // with EFBIG instead, and each writer handles that as a failed write.
  ::signal(SIGXFSZ, SIG_IGN);
  conf_mgr_ = create_conf_mgr();
  conf_path_ = conf_path.empty() ? std::string(paths::agent_conf) : conf_path;
  conf_mgr_->set_path(conf_path_);
  conf_mgr_->reload();
  if (!server_address.empty())
    conf_mgr_->set_override("Server/Address", "command line", server_address);
  if (!pid_file.empty()) conf_mgr_->set_override("Agent/PidFile", "command line", pid_file);
  enterprise_ = read_mode_flag(conf_mgr_->config(), conf_path_);
  create_subsystems();
  for (auto& subsystem : subsystems_) {
    subsystem->init();
    if (subsystem.get() == holder<cache_t>().get())
      cache_hookup_ = hook_cache_to_link(*this, *holder<cache_t>().get());
    if (subsystem.get() == holder<amc_data_t>().get())
      metaconfig_hookup_ = hook_metaconfig_to_link(*this, *holder<amc_data_t>().get());
  }
}

impl_t::~impl_t() {
  // Handlers still pending on the timer and the signal set are dropped with
  // them; none is called.
  conf_mgr_.reset();
}

void impl_t::create_subsystems() {
  add_subsystem<log_mgr_t>(create_log_mgr(*this));
  switch (mode_) {
    case AGENT_MODE_DAEMON:
    case AGENT_MODE_CHECK:
      add_subsystem<pid_file_t>(create_pid_file(*this));
      add_subsystem<amc_data_t>(create_amc_data(*this));
      add_subsystem<data_holder_t>(data_holder_t::create(*this));
      add_subsystem<monitor_client_t>(options_.monitor_client, &create_monitor_client);
      add_subsystem<status_monitor_t>(options_.status_monitor, &create_status_monitor);
      if (enterprise_) {
        add_subsystem<common_config_mgr_t>(options_.common_config, &default_common_config_mgr);
        add_subsystem<cache_t>(options_.cache, &create_cache);
        add_subsystem<process_mgr_t>(process_mgr_t::create(*this));
        add_subsystem<connector_t>(connector_t::create(*this));
        add_subsystem<msg_queue_t>(msg_queue_t::create(*this));
        add_subsystem<updater_t>(options_.updater, &updater_t::create);
        if (mode_ == AGENT_MODE_DAEMON) {
          add_subsystem<bases_mgr_t>(create_bases_mgr(*this));
          add_subsystem<scheduler_t>(scheduler_t::create(*this));
        }
        add_subsystem<scanner_t>(scanner_t::create(*this));
        add_subsystem<q_mgr_t>(q_mgr_t::create(*this));
      } else {
        add_subsystem<file_reader_t>(create_file_reader(*this));
        add_subsystem<http_stat_mgr_t>(options_.http_stat_mgr, &http_stat_mgr_t::create);
      }
      add_subsystem<client_keeper_t>(create_client_keeper(*this));
      add_subsystem<backend_t>(create_backend(*this));
      add_subsystem<server_t>(options_.server, &create_server);
      break;
    case AGENT_MODE_EXPORT:
      add_subsystem<amc_data_t>(create_amc_data(*this));
      add_subsystem<cache_t>(options_.cache, &create_cache);
      add_subsystem<data_holder_t>(data_holder_t::create(*this));
      add_subsystem<msg_queue_t>(msg_queue_t::create(*this));
      add_subsystem<backend_t>(create_backend(*this));
      add_subsystem<file_reader_t>(create_file_reader(*this));
      add_subsystem<connector_t>(connector_t::create(*this));
      break;
    case AGENT_MODE_UPDATE:
      add_subsystem<common_config_mgr_t>(options_.common_config, &default_common_config_mgr);
      add_subsystem<amc_data_t>(create_amc_data(*this));
      add_subsystem<cache_t>(options_.cache, &create_cache);
      add_subsystem<updater_t>(options_.updater, &updater_t::create);
      break;
    case AGENT_MODE_CREDENTIALS:
      add_subsystem<cache_t>(options_.cache, &create_cache);
      break;
    default:
      break;
  }
}

// ---- start and stop ----

void impl_t::start_subsystems() {
  KERN_LOG(LL_DEBUG2, "[Agent] Starging...");
  if (!enterprise_ && (mode_ == AGENT_MODE_EXPORT || mode_ == AGENT_MODE_UPDATE))
    throw std::runtime_error("Operation only possible in Enterprise Mode");
  work_.reset(new boost::asio::io_service::work(io_));
  config_t& config = conf_mgr_->config();
  bool failed = false;
  for (auto& subsystem : subsystems_) {
    KERN_LOG(LL_DEBUG2, "[Agent] Starting subsystem: %s", subsystem->name());
    try {
      subsystem->configure(config);
      subsystem->started = true;
      // Logging has its configured form from here on, and the subsystems
      // that follow hold the connections.
      if (subsystem.get() == holder<log_mgr_t>().get() && mode_ == AGENT_MODE_DAEMON) raise_descriptors();
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Agent] Failed to start subsystem %s: %s", subsystem->name(),
               e.what());
      failed = true;
      break;
    }
  }
  io_.reset();
  workers_.create_thread([this] { worker_loop(1); });
  workers_.create_thread([this] { worker_loop(2); });
  if (failed) {
    stop_subsystems();
    join_workers();
    throw std::runtime_error("Failed to start some subsystems");
  }
}

void impl_t::raise_descriptors() {
  int error = 0;
  const std::uint64_t limit = raise_descriptor_limit(error);
  if (error)
    KERN_LOG(LL_DEBUG, "[Agent] Descriptor limit %llu kept: %s", static_cast<unsigned long long>(limit),
             std::strerror(error));
  else
    KERN_LOG(LL_DEBUG, "[Agent] Descriptor limit: %llu", static_cast<unsigned long long>(limit));
}

void impl_t::stop_subsystems() {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (reconfiguring_) {
      stop_deferred_ = true;
      return;
    }
    if (stopping_.exchange(true)) return;
  }
  if (connector_t* connector = holder<connector_t>().get()) connector->deactivate();
  for (auto it = subsystems_.rbegin(); it != subsystems_.rend(); ++it) {
    KERN_LOG(LL_DEBUG2, "[Agent] Stopping subsystem: %s", (*it)->name());
    if ((*it)->started) {
      (*it)->stop();
      (*it)->started = false;
    }
  }
  stop_requested_ = true;
  work_.reset();
  std::lock_guard<std::mutex> wait_lock(wait_mutex_);
  signals_.cancel();
  boost::system::error_code ignored;
  report_timer_.cancel(ignored);
}

void impl_t::join_workers() { workers_.join_all(); }

void impl_t::worker_loop(int index) {
  const std::string name = "worker-" + std::to_string(index);
  worker_runnable_t runnable(name);
  set_thread_log_name(name);
  for (;;) {
    try {
      io_.run();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Agent] Unhandled exception in worker thread: %s", e.what());
      continue;
    } catch (...) {
      KERN_LOG(LL_ERROR, "[Agent] Uncaught object (...) thrown by worker thread");
      continue;
    }
    if (stop_requested_) {
      KERN_LOG(LL_DEBUG2, "[Agent] Thread will terminate");
      return;
    }
    // The event loop was stopped for a reconfiguration: hold until it is done.
    reconfig_barrier_.wait();
    reconfig_barrier_.wait();
  }
}

void impl_t::run() {
  start_subsystems();
  // Started: what goes wrong from here on is for the log alone.
  copy_start_errors(false);
  arm_signals();
  monitor_report_timer();
  worker_loop(0);
  join_workers();
  // A failed check must not end the program as a success.
  if (check_failed_) throw std::runtime_error("Options check FAILED");
  // Nor may a daemon that ended because a new configuration could not be applied.
  if (reconfig_failed_) throw std::runtime_error("Reconfiguration failed");
}

// ---- signals and reconfiguration ----

void impl_t::arm_signals() {
  std::lock_guard<std::mutex> wait_lock(wait_mutex_);
  if (stopping_) return;
  signals_.async_wait([this](const boost::system::error_code& error, int signal_number) {
    handle_signal(error, signal_number);
  });
}

void impl_t::handle_signal(const boost::system::error_code& error, int signal_number) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    KERN_LOG(LL_ERROR, "[Agent] Error waiting for signals: %s.", error.message().c_str());
    arm_signals();
    return;
  }
  switch (signal_number) {
    case SIGINT:
    case SIGTERM:
      KERN_LOG(LL_INFO, "[Agent] Got %s, will terminate.",
               signal_number == SIGINT ? "SIGINT" : "SIGTERM");
      stop_subsystems();
      return;
    case SIGPIPE:
      KERN_LOG(LL_WARNING, "[Agent] SIGPIPE received");
      arm_signals();
      return;
    case SIGHUP:
      reconfigure();
      return;
    default:
      KERN_LOG(LL_ERROR, "[Agent] sigwait: unknown signal %d", signal_number);
      arm_signals();
      return;
  }
}

void impl_t::reconfigure() {
  KERN_LOG(LL_INFO, "[Agent] SIGHUP received");
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    // The other workers may already be leaving for good: nobody would meet
    // at the barrier.
    if (stopping_) return;
    reconfiguring_ = true;
  }
  io_.stop();
  reconfig_barrier_.wait();
  server_t* server = holder<server_t>().get();
  if (server) server->pause();

  // From here on the sequence always runs to its end: the other workers wait
  // at the barrier and the server is paused.
  bool failed = false;
  config_t& config = conf_mgr_->config();
  config_t previous(config);
  bool loaded = false;
  bool enterprise = enterprise_;
  try {
    conf_mgr_->reload();
    enterprise = read_mode_flag(config, conf_path_);
    loaded = true;
  } catch (const std::exception& e) {
    // A file the agent cannot use leaves it running on what it had.
    config.swap_params(previous);
    KERN_LOG(LL_ERROR, "[Agent] New configuration not loaded, keeping the previous one: %s",
             e.what());
  }
  if (loaded) {
    if (enterprise != enterprise_) {
      KERN_LOG(LL_ERROR, "[Agent] Cannot switch between Enterprise and Standalone modes on the fly.");
      failed = true;
    } else {
      for (auto& subsystem : subsystems_) {
        KERN_LOG(LL_DEBUG2, "Reconfiguring subsystem: %s", subsystem->name());
        try {
          subsystem->configure(config);
          subsystem->started = true;
        } catch (const std::exception& e) {
          KERN_LOG(LL_ERROR, "[Agent] Error while applying new configuration: %s",
                   e.what());
          failed = true;
          break;
        }
      }
    }
  }
  io_.reset();
  reconfig_barrier_.wait();
  if (server) server->resume();
  bool stop_deferred;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    reconfiguring_ = false;
    stop_deferred = stop_deferred_;
  }
  if (!failed && !stop_deferred) {
    std::this_thread::sleep_for(options_.reconfig_pause);
    arm_signals();
    return;
  }
  if (failed) {
    KERN_LOG(LL_INFO, "[Agent] Will terminate.");
    reconfig_failed_ = true;
  }
  stop_subsystems();
}

// ---- start report ----

void impl_t::monitor_report_timer() {
  std::lock_guard<std::mutex> wait_lock(wait_mutex_);
  if (stopping_) return;
  boost::system::error_code ignored;
  report_timer_.cancel(ignored);
  if (!report_timer_armed_once_) {
    report_timer_armed_once_ = true;
    first_armed_at_ = now();
  }
  report_timer_.expires_from_now(boost::posix_time::milliseconds(100));
  report_timer_.async_wait(
      [this](const boost::system::error_code& error) { on_monitor_report_timer(error); });
}

void impl_t::on_monitor_report_timer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    KERN_LOG(LL_ERROR, "[Agent] Error while waiting for monitor report timer: %s",
             error.message().c_str());
    return;
  }
  if (stopping_) return;
  const bool check_only = mode_ == AGENT_MODE_CHECK;
  const bool timed_out = check_only && now() - first_armed_at_ > std::chrono::seconds(10);
  status_monitor_t* monitor = holder<status_monitor_t>().get();
  const int result = monitor ? monitor->check_ready(timed_out) : status_monitor_t::FAILED;
  if (result == status_monitor_t::READY) {
    if (check_only) {
      std::cout << "Options OK" << std::endl;
      stop_subsystems();
    } else {
      KERN_LOG(LL_DEBUG2, "[Agent] Reporting start to monitor");
      holder<monitor_client_t>().get()->report_started();
    }
  } else if (result == status_monitor_t::FAILED) {
    if (check_only) {
      KERN_LOG(LL_ERROR, "[Agent] Options check FAILED");
      check_failed_ = true;
      stop_subsystems();
    } else {
      KERN_LOG(LL_DEBUG2, "[Agent] Reporting error to monitor");
      holder<monitor_client_t>().get()->report_error();
    }
  } else {
    monitor_report_timer();
  }
}

// ---- one-shot operations ----

template <class F>
void impl_t::one_shot(F job) {
  start_subsystems();
  try {
    job();
  } catch (...) {
    stop_subsystems();
    join_workers();
    throw;
  }
  stop_subsystems();
  join_workers();
}

void impl_t::set_credentials(const std::string& id, const std::string& password) {
  one_shot([&] {
    KERN_LOG(LL_INFO, "[Agent] Will set new KS credentials.");
    cache_t& cache = *holder<cache_t>().get();
    store_in_cache(cache, "pwd", std::make_pair(id, password));
    // The cache refuses to create an entry as root and only logs it: read the
    // entry back so that such a refusal is reported as the failure it is.
    std::ostringstream expected;
    {
      boost::archive::text_oarchive archive(expected);
      archive << std::make_pair(id, password);
    }
    std::string stored;
    try {
      cache.load("pwd", stored);
    } catch (const std::exception&) {
      stored.clear();
    }
    if (stored != expected.str()) throw std::runtime_error("KS credentials were not stored");
  });
}

void impl_t::drop_credentials() {
  KERN_LOG(LL_INFO, "[Agent] Will drop current KS credentials.");
  one_shot([&] { holder<cache_t>().get()->drop("pwd"); });
}

void impl_t::force_update_failed() {
  KERN_LOG(LL_INFO, "[Agent] Will force update of failed components at next launch");
  one_shot([&] { holder<updater_t>().get()->force_update(1); });
}

void impl_t::force_update_all() {
  one_shot([&] {
    KERN_LOG(LL_INFO, "[Agent] Will force update of all components at next launch");
    holder<updater_t>().get()->force_update(2);
  });
}

void impl_t::export_config(const std::string& application) {
  one_shot([&] {
    KERN_LOG(LL_INFO, "[Agent] Will export %s config to KS server.", application.c_str());
    const d_uint32_t id = holder<amc_data_t>().get()->app_id(application);
    holder<data_holder_t>().get()->check_export(id);
    msg_queue_t* queue = holder<msg_queue_t>().get();
    connector_t* connector = holder<connector_t>().get();
    for (int poll = 0; poll < 10; ++poll) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // The link first: a refused login ends the export at once, the
      // configuration still queued.
      const int status = connector->status();
      if (status != 0 && status != 2) throw std::runtime_error("connection wasn't established");
      if (queue->empty()) return;
    }
    throw std::runtime_error("timeout");
  });
}

}  // namespace

std::shared_ptr<agent_t> create_agent(boost::asio::io_service& io, int mode,
                                      const std::string& conf_path,
                                      const std::string& server_address,
                                      const std::string& pid_file,
                                      const agent_options_t& options) {
  std::shared_ptr<agent_t> agent(
      new impl_t(io, mode, conf_path, server_address, pid_file, options));
  g_instance = agent.get();
  return agent;
}

agent_t* agent_instance() { return g_instance; }
