/*
 * Turns a wait list into one poll call and reports a single ready entry by its position. The
 * timeout is converted to milliseconds, and the events of the chosen entry are written back into
 * the list. An empty list and a failed poll throw, while a timeout returns kSelectNone.
 */
#include "ipc/vx_ready.h"

#include <cerrno>
#include <cstdio>

#include "ipc/vx_exception.h"
#include <boost/date_time/posix_time/posix_time.hpp>

#include "ipc/vx_log.h"
#include "platform/fd.h"

namespace vexil {
namespace ipc {

using base::LogClass;

std::size_t SelectReady(VxWaitList& list, const boost::posix_time::time_duration& timeout) {
  if (list.empty()) {
    VX_IPC_LOG(LogClass::kFatal, "::SelectReady: nothing for waiting - control fd is invalid and not IPC descriptors");
    throw base::VxParameterError("::SelectReady", "connections for waiting");
  }
  std::vector<struct pollfd> fdp;
  fdp.reserve(list.size());
  // Position i in this array stands for position i in the list; the result depends on that.
  for (const VxWaitEntry& e : list) fdp.push_back(e.fd);

  int msec = -1;
  if (!timeout.is_pos_infinity() && timeout != boost::posix_time::time_duration(boost::posix_time::pos_infin)) {
    const std::int64_t usec = timeout.total_microseconds();
    // The division drops the rest: 1500 microseconds wait 1 ms, and 999 wait 0, so poll returns at
    // once. A negative time is raised to 0, since poll takes a negative value as no limit.
    const std::int64_t ms = usec / 1000;
    msec = ms < 0 ? 0 : (ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
  }
  int rc = platform::retry_eintr([&] { return ::poll(fdp.data(), static_cast<nfds_t>(fdp.size()), msec); });

  if (rc == 0) {
    VX_IPC_LOG(LogClass::kDebug, "::SelectReady: waiting for " + std::to_string(list.size()) +
                                     " connections is timed out (timeout=" +
                                     boost::posix_time::to_simple_string(timeout) + ")");
    return kSelectNone;
  }
  if (rc < 0) {
    // Saved first, because building the message and logging may change errno.
    const int err = errno;
    VX_IPC_LOG(LogClass::kError, "multiplexor waiting for " + std::to_string(list.size()) +
                                     " connections was failed : " + base::ErrnoText(err));
    throw base::VxSystemError("multiplexor fails", err);
  }
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    // The lowest ready position wins; entries after it keep their old revents and are left for a
    // later call.
    if (fdp[i].revents == 0) continue;
    list[i].fd.revents = fdp[i].revents;
    if (base::GetIpcLog().IsDebug()) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(static_cast<unsigned short>(fdp[i].revents)));
      base::GetIpcLog().Write(LogClass::kDebug, std::string("::SelectReady: an event(0x") + buf +
                                              ") is occured for connection(fd=" + std::to_string(fdp[i].fd) + ")");
    }
    return i;
  }
  throw base::VxException("::SelectReady - poller method doesn't return ready connections");
}

}  // namespace ipc
}  // namespace vexil
