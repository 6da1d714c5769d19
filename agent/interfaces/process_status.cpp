// The child statuses the process manager's users read: here, beside the
// interface, so that a user needs nothing of the manager's own unit.
#include "agent/interfaces/process_mgr.h"

#include <stdexcept>
#include <string>

namespace process {

status_t decode_wait_status(int raw) {
  status_t s;
  if ((raw & 0x7f) == 0) {
    s.state = state_exited;
    s.code = raw >> 8;
  } else if ((raw & 0x7f) == 0x7f) {
    s.state = state_running;
    s.code = 0;
  } else {
    s.state = state_killed;
    s.code = raw & 0x7f;
  }
  return s;
}

std::string to_string(const status_t& status) {
  switch (status.state) {
    case state_exited:
      return "exited with code " + std::to_string(status.code);
    case state_killed:
      return "killed by signal " + std::to_string(status.code);
    case state_running:
      return "running";
    default:
      throw std::logic_error("invalid process state");
  }
}

}  // namespace process
