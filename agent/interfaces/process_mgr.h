// Runs the agent's child programs: every child is forked and reaped by one
// subsystem, which hands the user a handle for talking to the child over
// UNIX stream sockets, signalling it and reading its status, and which can
// read the child's output line by line.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/core/subsystem.h"

namespace process {

// What becomes of one standard descriptor of the child.
enum desc_action_t : std::int32_t {
  da_close = 0,    // closed before exec
  da_pipe = 1,     // a socket whose other end the handle offers
  da_inherit = 2,  // the agent's own descriptor (any other value too)
};

enum { state_exited = 0, state_killed = 1, state_running = 2 };

struct status_t {
  std::int32_t state;
  // Exit status, signal number, or 0 while running.
  std::int32_t code;
};

inline bool operator==(const status_t& a, const status_t& b) {
  return a.state == b.state && a.code == b.code;
}

// The status of a raw wait status word.
status_t decode_wait_status(int raw);
// "exited with code N", "killed by signal N" or "running"; any other state
// throws std::logic_error.
std::string to_string(const status_t& status);

typedef boost::asio::local::stream_protocol::socket stream_t;
typedef boost::function<void(const status_t&)> exit_callback_t;
typedef boost::function<void(const std::string&)> line_callback_t;

// A started child. The last handle going away kills a child that still
// runs, and its exit is then not reported.
class process_t : private boost::noncopyable {
 public:
  // The parent's ends of descriptors launched with da_pipe; asking for any
  // other descriptor throws std::logic_error.
  virtual stream_t& in_stream() = 0;
  virtual stream_t& out_stream() = 0;
  virtual stream_t& err_stream() = 0;
  virtual stream_t& descriptor(int index) = 0;
  // SIGKILL while running; drop_callback: the exit goes unreported.
  virtual void terminate(bool drop_callback) = 0;
  // Sends signal while running; nothing once the exit has been reaped.
  virtual void kill(int signal) = 0;
  virtual int pid() = 0;
  virtual status_t status() = 0;
  virtual ~process_t() {}
};

}  // namespace process

class process_mgr_t : public subsystem_base_t<pm_name> {
 public:
  // New, not yet configured; the caller takes the first reference.
  static process_mgr_t* create(agent_t& agent);

  // Starts path (searched in PATH when it has no slash) with args after
  // it, one action per standard descriptor (exactly three). Returns once
  // the child is forked; on_exit later runs once on a worker of the agent's
  // io_service with the final status. A program that cannot be executed
  // exits with the errno of the failure ({0, 2} when it does not exist).
  // Valid between configure and stop, never on the launcher thread.
  virtual boost::shared_ptr<process::process_t> create_process(
      const std::string& path, const std::vector<std::string>& args,
      const std::vector<process::desc_action_t>& desc_actions,
      const process::exit_callback_t& on_exit) = 0;

  // Reads the given descriptors (each launched with da_pipe) and calls
  // on_line on a worker for every line, without its "\n"; a run of more
  // than 64 KiB without one comes in 64 KiB pieces, an unterminated last
  // line is dropped. The manager keeps the process while it reads.
  virtual void read_lines(const boost::shared_ptr<process::process_t>& process,
                          const std::set<int>& descriptors,
                          const process::line_callback_t& on_line) = 0;
};
