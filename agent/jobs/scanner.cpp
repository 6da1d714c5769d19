#include "agent/interfaces/scanner.h"

#include <signal.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "agent/core/utils.h"
#include "agent/interfaces/process_mgr.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/server.h"
#include "kern/logger.h"
#include "kern/textutil.h"
#include "platform/paths.h"


namespace {

class scanner_impl_t : public scanner_t {
 public:
  scanner_impl_t(agent_t& agent, const std::string& launcher_path,
                 std::chrono::milliseconds stop_wait)
      : agent_(agent),
        launcher_path_(launcher_path),
        stop_wait_(stop_wait),
        installed_(true),
        scheduled_(false),
        stopped_(false),
        scan_number_(0) {}

  void init() override {
    connector_t* connector = agent_.holder<connector_t>().get();
    if (!connector) return;
    // Scoped: a connector that outlives this manager never calls into it.
    rozad_conn_ =
        connector->on_unix_rozad.connect([this](const std::string& s) { on_scan_request(s); });
    interrupt_conn_ =
        connector->on_interrupt_scan.connect([this](unsigned pid) { on_interrupt_request(pid); });
  }

  void configure(config_t&) override {
    try {
      check_path(launcher_path_, 1, false);
      installed_ = true;
    } catch (const std::exception& e) {
      KERN_LOG(LL_INFO, "[Rozad mgr] Enterprise scan will be disabled: %s", e.what());
      KERN_LOG(LL_INFO, "[Rozad mgr] Possibly 'vexil-agent-ks' package is missing");
      installed_ = false;
    }
  }

  void stop() override {
    std::unique_lock<std::mutex> lock(mutex_);
    // A scheduled run posted before the stop must not start a scan now:
    // nothing would be left to hear the scanner or to end it.
    stopped_ = true;
    if (!scan_process_) return;
    interrupted_ = "Scan interrupted: the agent is stopping";
    scan_process_->kill(SIGINT);
    auto deadline = std::chrono::steady_clock::now() + stop_wait_;
    while (scan_process_) {
      if (finished_.wait_until(lock, deadline) == std::cv_status::timeout && scan_process_) {
        KERN_LOG(LL_ERROR, "[Rozad mgr] failed to wait for Enterprise scanner to finish, will kill");
        // The process manager's stop, which comes later, kills it.
        scan_process_.reset();
      }
    }
  }

  int state() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scan_process_) return 0;
    return scheduled_ ? 1 : 2;
  }

  void start(const std::string& settings, const finished_callback_t& on_finished) override {
    start_scan(settings, on_finished, true);
  }

  void abort() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scan_process_) return;
    KERN_LOG(LL_DEBUG2, "[Rozad mgr] Will abort Enterprise scan.");
    if (interrupted_.empty()) interrupted_ = "Scan aborted";
    scan_process_->kill(SIGINT);
  }

 private:
  void on_scan_request(const std::string& settings) {
    try {
      start_scan(settings, finished_callback_t(), false);
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Rozad mgr] Failed to start scan: %s", e.what());
    }
  }

  void on_interrupt_request(unsigned) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scan_process_) {
      KERN_LOG(LL_INFO, "[Rozad mgr] Will interrupt scanning.");
      if (interrupted_.empty()) interrupted_ = "Scan interrupted by the server";
      scan_process_->kill(SIGINT);
    } else {
      KERN_LOG(LL_WARNING, "[Rozad mgr] Scanner is not active.");
    }
  }

  static void on_scanner_output(const std::string& line) {
    KERN_LOG(LL_DEBUG2, "[Rozad mgr] Scanner: %s", log_field(line).c_str());
  }

  // The completion runs after unlocking: it may take locks of its own that
  // are held by someone calling into this manager (the scheduler aborts a
  // scan under its own lock, which its completion takes too).
  void on_scanner_exit(std::uint64_t scan, const process::status_t& status) {
    std::string text = process::to_string(status);
    KERN_LOG(LL_INFO, "[Rozad mgr] Scanner finished: %s", text.c_str());
    finished_callback_t done;
    boost::shared_ptr<process::process_t> ended;
    std::string interrupted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The exit of a child whose start failed is not the end of a scan
      // that was started after it.
      if (scan != scan_number_ || !scan_process_) return;
      done.swap(on_finished_);
      ended.swap(scan_process_);
      interrupted.swap(interrupted_);
      finished_.notify_all();
    }
    ended.reset();
    if (!done) return;
    if (status.state != process::state_exited || status.code != 0) {
      done(text);
    } else if (!interrupted.empty()) {
      // The launcher exits 0 once it has passed the interrupt on, whether
      // or not the scanner got as far as reporting: a scan cut short is not
      // a scan done.
      KERN_LOG(LL_INFO, "[Rozad mgr] %s", interrupted.c_str());
      done(interrupted);
    } else {
      done(std::string());
    }
  }

  void start_scan(const std::string& settings, const finished_callback_t& on_finished,
                  bool scheduled) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) throw std::runtime_error("The agent is stopping");
    if (scan_process_) throw std::runtime_error("Scanner is already running");
    if (!installed_) throw std::runtime_error("Rozad not installed");
    KERN_LOG(LL_INFO, "[Rozad mgr] Starting Unix Enterprise Scanner.");
    server_t* server = agent_.holder<server_t>().get();
    std::string address = server ? server->address() : std::string();
    if (address.empty()) throw std::runtime_error("Cannot find server socket");
    process_mgr_t* pm = agent_.holder<process_mgr_t>().get();
    if (!pm) throw std::runtime_error("Cannot start the scanner: no process manager");

    boost::intrusive_ptr<scanner_impl_t> self(this);
    std::uint64_t scan = ++scan_number_;
    boost::shared_ptr<process::process_t> p = pm->create_process(
        launcher_path_, {address}, {process::da_pipe, process::da_pipe, process::da_pipe},
        [self, scan](const process::status_t& s) { self->on_scanner_exit(scan, s); });
    try {
      pm->read_lines(p, {1, 2}, &scanner_impl_t::on_scanner_output);
      boost::system::error_code ec;
      boost::asio::write(p->in_stream(), boost::asio::buffer(settings), ec);
      if (ec) throw boost::system::system_error(ec, "write");
      p->in_stream().close(ec);
      if (ec) throw boost::system::system_error(ec, "close");
    } catch (...) {
      // A scan that is not recorded must not run unreported.
      p->terminate(true);
      throw;
    }
    scan_process_ = p;
    on_finished_ = on_finished;
    scheduled_ = scheduled;
    interrupted_.clear();
  }

  agent_t& agent_;
  const std::string launcher_path_;
  const std::chrono::milliseconds stop_wait_;
  std::atomic<bool> installed_;
  boost::signals2::scoped_connection rozad_conn_;
  boost::signals2::scoped_connection interrupt_conn_;

  std::mutex mutex_;
  bool scheduled_;
  bool stopped_;  // set by stop: no scan starts after it
  // Why the running scan was asked to end (the agent's stop, an abort, the
  // server's interrupt); empty while nobody asked.
  std::string interrupted_;
  // Counts start attempts; an exit callback knows the attempt it belongs to.
  std::uint64_t scan_number_;
  boost::shared_ptr<process::process_t> scan_process_;
  finished_callback_t on_finished_;
  std::condition_variable finished_;
};

}  // namespace

scanner_t* scanner_t::create(agent_t& agent) {
  return new scanner_impl_t(agent, paths::rozad, std::chrono::seconds(10));
}

scanner_t* scanner_t::create(agent_t& agent, const std::string& launcher_path,
                             std::chrono::milliseconds stop_wait) {
  return new scanner_impl_t(agent, launcher_path, stop_wait);
}
