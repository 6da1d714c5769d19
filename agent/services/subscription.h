// The agent's outgoing link to a component's notification socket: the
// component listens on a unix stream socket of its own and the agent writes
// bare 4-byte event codes to it. Nothing is ever read back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

class subscription_t {
 public:
  typedef std::int32_t event_type_t;
  enum : event_type_t {
    EV_CONFIG_CHANGED = 1,
    EV_RIGHTS_CHANGED = 2,
    EV_STATUS_CHANGED = 3,
    EV_UPDATE_FINISHED = 5,
  };

  // How long the connect and each write may block: a component that stops
  // reading must not hold a worker (or the keeper's mutex) for long.
  static constexpr std::chrono::milliseconds default_io_limit{2000};

  // Connects to path. The agent runs as root and a component names the
  // path, so the listener must belong to the subscribing user (any listener
  // for a subscriber of uid 0). Throws std::runtime_error on failure.
  subscription_t(const std::string& path, uid_t subscriber_uid,
                 std::chrono::milliseconds io_limit = default_io_limit);
  ~subscription_t();
  subscription_t(const subscription_t&) = delete;
  subscription_t& operator=(const subscription_t&) = delete;

  // Queues a code; codes queued on a closed link are never written.
  void add_event(event_type_t code);
  // Writes the queued codes in ascending order; a failed, short or timed-out
  // write closes the link.
  void flush();

  bool is_open() const { return fd_.load() != -1; }
  // Empty once a failed write closed the link.
  std::string path() const;
  // Codes waiting (for tests and diagnostics).
  std::set<event_type_t> pending() const;

 private:
  std::atomic<int> fd_;
  std::set<event_type_t> events_;
  std::string path_;
  mutable std::mutex mutex_;
};
