// What the agent's subsystems see of the KS protocol client: outgoing
// commands and the one entry through which they are handed over.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "net2/request_queue.h"

namespace net2 {
namespace proto {
namespace a2s {

// Kind of a scanning child of a local component, sent as its number.
enum child_type_t : unsigned {};

// One request or report the agent sends to the KS server on its own
// initiative. A command renders itself for the server's protocol version,
// which the client stamps into it just before it builds it.
class async_cmd {
 public:
  async_cmd() : done(false), server_major(10), server_minor(10) {}
  virtual ~async_cmd() {}
  async_cmd(const async_cmd&) = delete;
  async_cmd& operator=(const async_cmd&) = delete;

  // The whole command, line and optional body; may be called again.
  virtual request_queue build() = 0;
  // True when the client waits for the server's reply before it sends the
  // next command that waits for one.
  virtual bool wants_reply() = 0;
  virtual std::string expected_reply_word() { return std::string(); }
  // The word with which a server says it does not track this kind of report.
  virtual std::string not_tracked_word() { return std::string(); }

  bool done;
  // Not yet stamped: newer than any version gate, so the newest form.
  int server_major;
  int server_minor;
};

typedef boost::shared_ptr<async_cmd> async_cmd_ptr;

// The protocol client of the server link.
class client {
 public:
  virtual ~client() {}
  // Sends the command in order once the link is ready, or marks it done
  // without sending when the server does not track its kind; returns at
  // once and may be called from any thread.
  virtual void process_async_cmd(const async_cmd_ptr& cmd) = 0;
};

namespace commands {

// CSTART: a local component started (process id, child type, application
// id, user, command line), stamped with the time it is built.
async_cmd_ptr c_start(unsigned pid, child_type_t type, unsigned app_id, const std::string& user,
                      const std::string& cmdline);
// CEND: the component with that process id ended.
async_cmd_ptr c_end(unsigned pid);

}  // namespace commands

}  // namespace a2s
}  // namespace proto
}  // namespace net2
