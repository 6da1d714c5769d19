// Shared pieces of the jobs tests: an agent whose io_service runs on three
// worker threads, a root logger that keeps messages and lets a test wait for
// one, a connector that raises its signals on a worker, an IPC server with a
// chosen address, and a collector of exit statuses.
#pragma once

#include <gtest/gtest.h>
#include <stdarg.h>

#include <boost/asio/io_service.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/config.h"
#include "agent/core/subsystem.h"
#include "agent/interfaces/process_mgr.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/server.h"
#include "kern/conv.h"
#include "kern/logger.h"
#include "kern/startup.h"
#include "tests/agent/core/core_fakes.h"

namespace jobs_test {

// Generous bound for events that normally take milliseconds: a run of the
// update script (a Python program) can take more than 20 s on a machine
// loaded several times over by a parallel test run.
const std::chrono::seconds event_wait(60);

// Keeps (level, message) of every line and wakes waiters on each.
class log_t : public if_logger_t {
 public:
  log_t() { set_level(LL_DEBUG3); }
  void log(int level, const char* fmt, va_list args) override {
    std::string text;
    vformat(text, fmt, args);
    std::lock_guard<std::mutex> g(mutex_);
    lines_.emplace_back(level, text);
    changed_.notify_all();
  }
  std::size_t write(const char*) override { return 0; }

  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
  }
  std::vector<std::pair<int, std::string> > lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  // Index of the first line equal to text at level, or -1.
  int index(int level, const std::string& text) {
    auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].first == level && all[i].second == text) return static_cast<int>(i);
    return -1;
  }
  bool has(int level, const std::string& text) { return index(level, text) >= 0; }
  int count(const std::string& text) {
    int n = 0;
    for (const auto& l : lines()) n += l.second == text;
    return n;
  }
  bool any_contains(const std::string& part) {
    for (const auto& l : lines())
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }
  bool wait_for_part(int level, const std::string& part) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, event_wait, [&] {
      for (const auto& l : lines_)
        if (l.first == level && l.second.find(part) != std::string::npos) return true;
      return false;
    });
  }
  bool wait_for(int level, const std::string& text) { return wait_for_any(level, {text}); }
  // Waits for a line at level equal to one of texts (for events whose line
  // depends on which of two threads comes first).
  bool wait_for_any(int level, const std::vector<std::string>& texts) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, event_wait, [&] {
      for (const auto& l : lines_)
        if (l.first == level)
          for (const auto& t : texts)
            if (l.second == t) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, std::string> > lines_;
};

// Installs a log_t as the root logger for one scope.
struct log_guard_t {
  log_guard_t() {
    kern_n::base_startup();
    saved = if_logger_t::Log;
    if_logger_t::Log = &log;
  }
  ~log_guard_t() { if_logger_t::Log = saved; }
  log_t log;
  if_logger_t* saved;
};

// The agent as the jobs subsystems see it: its io_service runs on three
// worker threads from start() until stop().
class agent_double_t : public core_test::fake_agent_t {
 public:
  ~agent_double_t() override { stop(); }
  void start() {
    work_.reset(new boost::asio::io_service::work(io));
    for (int i = 0; i < 3; ++i)
      threads_.emplace_back([this] {
        {
          std::lock_guard<std::mutex> g(mutex_);
          worker_ids_.insert(std::this_thread::get_id());
        }
        io.run();
      });
  }
  void stop() {
    work_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  bool on_worker() {
    std::lock_guard<std::mutex> g(mutex_);
    return worker_ids_.count(std::this_thread::get_id()) != 0;
  }
  // Runs f on a worker and waits for it: everything posted before has run
  // or is running.
  void on_io(const std::function<void()>& f) {
    std::promise<void> done;
    io.post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }


 private:
  std::unique_ptr<boost::asio::io_service::work> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::set<std::thread::id> worker_ids_;
};

// Raises the connector's signals on a worker of the agent.
class connector_double_t : public connector_t {
 public:
  explicit connector_double_t(agent_double_t& agent) : agent_(agent) {}
  void configure(config_t&) override {}
  void deactivate() override {}
  status_code status() override { return 2; }
  void send_virus_bases(const std::string&) override {}
  void send_base_status(const std::string&) override {}
  void send_agent_status(const std::string&) override {}
  void request_config(unsigned) override {}
  boost::shared_ptr<net2::proto::a2s::client_iface> client() override { return nullptr; }
  void send_installed(const std::string&) override {}
  void raise_rozad(const std::string& settings) {
    agent_.on_io([&] { on_unix_rozad(settings); });
  }
  void raise_interrupt(unsigned pid) {
    agent_.on_io([&] { on_interrupt_scan(pid); });
  }
  void raise_schedule(const std::string& text) {
    agent_.on_io([&] { on_new_schedule(text); });
  }
  void raise_connection_failed() {
    agent_.on_io([&] { on_connection_failed(); });
  }
  void raise_account_invalidated() {
    agent_.on_io([&] { on_account_invalidated(); });
  }

 private:
  agent_double_t& agent_;
};

class server_double_t : public server_t {
 public:
  explicit server_double_t(const std::string& address) : address_(address) {}
  void configure(config_t&) override {}
  void pause() override {}
  void resume() override {}
  std::string address() override { return address_; }

 private:
  std::string address_;
};

// Collects the exit statuses a process manager reports.
class exits_t {
 public:
  explicit exits_t(agent_double_t& agent) : agent_(agent) {}
  process::exit_callback_t callback(int id = 0) {
    return [this, id](const process::status_t& s) {
      std::lock_guard<std::mutex> g(mutex_);
      calls.push_back(std::make_pair(id, s));
      if (!agent_.on_worker()) off_worker = true;
      changed_.notify_all();
    };
  }
  bool wait_count(std::size_t n) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, event_wait, [&] { return calls.size() >= n; });
  }
  std::vector<std::pair<int, process::status_t> > get() {
    std::lock_guard<std::mutex> g(mutex_);
    return calls;
  }
  bool off_worker = false;

 private:
  agent_double_t& agent_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, process::status_t> > calls;
};

inline std::vector<process::desc_action_t> actions(int in, int out, int err) {
  return {static_cast<process::desc_action_t>(in), static_cast<process::desc_action_t>(out),
          static_cast<process::desc_action_t>(err)};
}

}  // namespace jobs_test
