// Commands the agent sends to the server on its own initiative. Each one
// renders itself for the server's protocol version, says whether it waits
// for a reply, which reply word it waits for and which capability word
// tells that the server does not track it.
#pragma once

#include <boost/function.hpp>

#include <string>

#include "net2/request_queue.h"

namespace net2 {
namespace proto {
namespace a2s {

class async_cmd {
 public:
  virtual ~async_cmd() {}
  // The whole command, line and optional body, for server_major.minor.
  // Leaves the command unchanged: one object may be sent several times.
  virtual request_queue build() const = 0;
  virtual bool wants_reply() const = 0;
  virtual std::string expected_reply_word() const { return std::string(); }
  virtual std::string not_tracked_word() const { return std::string(); }

  // Handed to the session (no reply), answered, or not tracked.
  bool done = false;
  // Stamped by the client just before build; 10.10 takes the newest form.
  int server_major = 10;
  int server_minor = 10;

 protected:
  async_cmd() {}
  async_cmd(const async_cmd&) = delete;
  async_cmd& operator=(const async_cmd&) = delete;
};

// A report whose sender learns, exactly once when the last reference goes,
// whether the server got it (done).
class reported_async_cmd : public async_cmd {
 public:
  typedef boost::function<void(bool)> callback_t;
  ~reported_async_cmd() override;

 protected:
  reported_async_cmd(const char* log_name, const callback_t& on_complete)
      : log_name_(log_name), on_complete(on_complete) {}

 private:
  const char* log_name_;

 public:
  callback_t on_complete;
};

}  // namespace a2s

// A notice that never waits for a reply: the word and one raw parameter.
class simple_async_cmd : public a2s::async_cmd {
 public:
  simple_async_cmd(const char* word, const std::string& param, const char* not_tracked = "")
      : word(word), param(param), not_tracked_(not_tracked) {}
  request_queue build() const override;
  bool wants_reply() const override { return false; }
  std::string not_tracked_word() const override { return not_tracked_; }

  std::string word;
  std::string param;

 private:
  const char* not_tracked_;
};

}  // namespace proto
}  // namespace net2
