// Standalone mode's statistics: infections and scanned objects reported by
// local components are counted in memory and posted, once per period, as a
// form to the configured statistics server.
#include "agent/interfaces/http_stat_mgr.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/intrusive_ptr.hpp>

#include "agent/core/config.h"
#include "agent/core/config_getters.h"
#include "ipc/vx_req_stat.h"
#include "kern/http.h"
#include "kern/http_string.h"
#include "kern/logger.h"
#include "kern/lstr.h"
#include "kern/net_startup.h"
#include "kern/textutil.h"
#include "kern/url.h"

namespace {

const char* const server_key = "StandaloneMode/StatisticsServer";
const char* const period_key = "StandaloneMode/StatisticsUpdatePeriod";
const char* const proxy_key = "StandaloneMode/StatisticsProxy";
const char* const proxy_auth_key = "StandaloneMode/StatisticsProxyAuth";
const char* const uuid_key = "StandaloneMode/UUID";

const d_uint32_t default_period = 10;
const d_uint32_t min_period = 5;
// Also where doubling on the server's "too short" answer stops: the
// largest period that can be configured.
const d_uint32_t max_period = 1000000;

const int code_ok = 200;
const int code_too_short = 593;

typedef std::map<std::string, std::int32_t> counts_t;

// Counts saturate instead of wrapping: a count never turns negative.
void add_count(std::int32_t& to, d_int64_t n) {
  const d_int64_t sum = static_cast<d_int64_t>(to) + n;
  to = sum > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                    : static_cast<std::int32_t>(sum);
}

// The form body: the identifier as configured, the list percent-encoded so
// that no reported name can add or change a field.
std::string build_stat_query(const counts_t& counts, d_uint64_t scanned, const std::string& uuid) {
  d_int64_t total = 0;
  std::string list;
  for (const auto& c : counts) {
    total += c.second;
    if (!list.empty()) list += ',';
    list += c.first;
    list += ',';
    list += std::to_string(c.second);
  }
  std::string body = "id=" + uuid + "&total=" + std::to_string(total) + "&list=";
  net_n::url_encode(body, lstr_t(list));
  body += "&scanned=" + std::to_string(scanned);
  return body;
}

class http_stat_mgr_impl_t : public http_stat_mgr_t {
 public:
  http_stat_mgr_impl_t(agent_t& agent, std::chrono::microseconds period_unit)
      : period_unit_(period_unit), timer_(agent.get_io_service()) {}

  ~http_stat_mgr_impl_t() override {
    std::lock_guard<std::mutex> hold(timer_mutex_);
    cancel_timer();
  }

  void init() override {}

  void configure(config_t& config) override {
    std::string host, path;
    config_t::get_url(config, server_key, "", host, path);
    if (host.empty()) {
      KERN_LOG(LL_DEBUG2, "[HTTP stat mgr] Statistics server is not specified - will not send stat.");
      uploads_on_ = false;
      std::lock_guard<std::mutex> hold(timer_mutex_);
      settings_.server_host.clear();
      cancel_timer();
      return;
    }
    // Read before the lock: the warnings go to the configuration's callback.
    const d_uint32_t period =
        get_bounded_uint(config, period_key, default_period, min_period, max_period, absent_key_t::warn);
    settings_t next;
    next.server_host = host;
    next.server_path = path;
    get_with_default(config, proxy_key, next.proxy, "");
    get_with_default(config, proxy_auth_key, next.proxy_credentials, "");
    get_with_default(config, uuid_key, next.uuid, "");

    std::lock_guard<std::mutex> hold(timer_mutex_);
    settings_ = next;
    period_ = period;
    stopping_ = false;
    uploads_on_ = true;
    arm_timer();
  }

  void stop() override {
    // First: an upload in flight sees it from its progress callback and ends.
    stopping_ = true;
    std::lock_guard<std::mutex> hold(timer_mutex_);
    cancel_timer();
  }

  void add_infections(const std::vector<vexil::postd::ObjectInfoEx>& objects, const stat_source_t&) override {
    if (!uploads_on_) return;
    std::map<std::string, d_int64_t> local;
    for (const auto& o : objects) ++local[o.infection];
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& l : local) add_count(infections_[l.first], l.second);
  }

  void add_scanned(const stat_counters_t& counters, const stat_source_t&) override {
    if (!uploads_on_) return;
    const d_uint64_t n = counters.scanned();
    std::lock_guard<std::mutex> hold(mutex_);
    scanned_ += n;
  }

 private:
  struct settings_t {
    std::string server_host;
    std::string server_path;
    std::string proxy;
    std::string proxy_credentials;
    std::string uuid;
  };

  // Under timer_mutex_.
  void cancel_timer() {
    if (!timer_armed_) return;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    timer_armed_ = false;
  }

  // Under timer_mutex_.
  void arm_timer() {
    cancel_timer();
    timer_.expires_from_now(boost::posix_time::microseconds(static_cast<d_int64_t>(period_) * period_unit_.count()));
    boost::intrusive_ptr<http_stat_mgr_impl_t> self(this);
    timer_.async_wait([self](const boost::system::error_code& error) { self->on_timer(error); });
    timer_armed_ = true;
  }

  void on_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    // A wait that had already ended when stop cancelled it still comes here.
    if (stopping_) return;
    send_statistics();
    std::lock_guard<std::mutex> hold(timer_mutex_);
    // Once stop has run nothing is armed again: a pending wait would keep
    // the agent's event loop from ever ending.
    if (!stopping_ && uploads_on_) arm_timer();
  }

  void send_statistics() {
    counts_t counts;
    d_uint64_t scanned = 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (infections_.empty() && scanned_ == 0) return;
      counts.swap(infections_);
      scanned = scanned_;
      scanned_ = 0;
    }
    settings_t settings;
    {
      std::lock_guard<std::mutex> hold(timer_mutex_);
      settings = settings_;
    }
    try {
      net_n::http_t client([this] { return stopping_.load(); }, nullptr, nullptr);
      net_n::http_string_writer_t writer;
      if (!settings.proxy.empty()) client.use_proxy(lstr_t(settings.proxy));
      if (!settings.proxy_credentials.empty()) client.proxy_auth(lstr_t(settings.proxy_credentials));
      client.user_agent(lstr_t("vexil-agent/unix"));
      client.use_cache(false);
      const std::string body = build_stat_query(counts, scanned, settings.uuid);
      client.talk(writer, lstr_t(settings.server_host), lstr_t(settings.server_path), nullptr, lstr_t(body),
                  net_n::lstr_form_urlencoded);
      if (client.interrupted()) throw std::runtime_error("Upload interrupted: the agent is stopping");
      const net_n::http_t::response_t& response = client.response();
      if (response.code == code_ok) {
        KERN_LOG(LL_DEBUG2, "[HTTP stat mgr] http response is OK");
        return;
      }
      if (response.code == code_too_short) {
        d_uint32_t next;
        {
          std::lock_guard<std::mutex> hold(timer_mutex_);
          period_ = period_ > max_period / 2 ? max_period : period_ * 2;
          next = period_;
        }
        throw std::runtime_error("Update interval too short. New interval: " + std::to_string(next));
      }
      // The reason phrase is the server's: it is logged below.
      throw std::runtime_error("Server responded with code " + std::to_string(response.code) + ": " +
                               log_escaped(response.text));
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[HTTP stat mgr] Failed to send stat: %s", e.what());
      std::lock_guard<std::mutex> hold(mutex_);
      scanned_ += scanned;
      for (const auto& c : counts) add_count(infections_[c.first], c.second);
    }
  }

  const std::chrono::microseconds period_unit_;

  // Guards the counts only; never held during a transfer.
  std::mutex mutex_;
  counts_t infections_;
  d_uint64_t scanned_ = 0;

  // Read without a lock by the IPC threads that report.
  std::atomic<bool> uploads_on_{false};
  // Set by stop; the HTTP client's interruption test.
  std::atomic<bool> stopping_{false};

  // configure and stop run on the agent's main thread, the timer's handler
  // on a worker: the settings, the period and the timer are shared.
  std::mutex timer_mutex_;
  settings_t settings_;
  d_uint32_t period_ = default_period;
  bool timer_armed_ = false;
  boost::asio::deadline_timer timer_;
};

}  // namespace

http_stat_mgr_t* http_stat_mgr_t::create(agent_t& agent) {
  return create(agent, std::chrono::minutes(1));
}

http_stat_mgr_t* http_stat_mgr_t::create(agent_t& agent, std::chrono::microseconds period_unit) {
  return new http_stat_mgr_impl_t(agent, period_unit);
}
