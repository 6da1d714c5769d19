// What the agent's subsystems see of the KS protocol client: outgoing
// commands and the one entry through which they are handed over.
#pragma once

#include <boost/shared_ptr.hpp>

#include "net2/proto/a2s_commands.h"
#include "net2/proto/async_cmd.h"

namespace net2 {
namespace proto {
namespace a2s {

typedef boost::shared_ptr<async_cmd> async_cmd_ptr;

// The protocol client of the server link as its users see it.
class client_iface {
 public:
  virtual ~client_iface() {}
  // Sends the command in order once the link is ready, or marks it done
  // without sending when the server does not track its kind; returns at
  // once and may be called from any thread.
  virtual void process_async_cmd(const async_cmd_ptr& cmd) = 0;
};

}  // namespace a2s
}  // namespace proto
}  // namespace net2
