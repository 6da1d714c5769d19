// The one poll of a pool's maintenance loop over its control pipe and its
// connections.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ipc/vx_ipc.h"

namespace vexil {
namespace ipc {

struct VxWaitEntry {
  struct pollfd fd;
  VxIfIPCPtr connection;
  int tag = 0;

  VxWaitEntry(int descriptor, short events, const VxIfIPCPtr& c = VxIfIPCPtr()) : connection(c) {
    fd.fd = descriptor;
    fd.events = events;
    fd.revents = 0;
  }
};

typedef std::vector<VxWaitEntry> VxWaitList;

// Tag of an entry whose reported events also say whether the peer has shut
// its side (POLLRDHUP): without that bit the peer has not.
static const int kWaitTagPeerHangup = 1;

static const std::size_t kSelectNone = static_cast<std::size_t>(-1);

// Waits until one entry is ready or the timeout passes (pos_infin: no
// limit). Returns the first ready position, its revents copied back, or
// kSelectNone on timeout.
std::size_t SelectReady(VxWaitList& list, const boost::posix_time::time_duration& timeout);

}  // namespace ipc
}  // namespace vexil
