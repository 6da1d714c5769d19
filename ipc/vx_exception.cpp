/*
 * Composes the messages of the IPC exceptions: the constructors build the full text in their
 * initializers and hand it to VxException, so what() has nothing left to format. System errors
 * also keep the number apart from the text, for GetErrno.
 */
#include "ipc/vx_exception.h"

#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ipc/vx_time.h"

namespace vexil {
namespace base {

std::string ErrnoText(int error_number) {
  char buf[256];
  // The GNU call may return a static string and leave buf untouched, so its result is used, not
  // buf. The std::string copy is made before buf goes out of scope.
  return ::strerror_r(error_number, buf, sizeof(buf));  // GNU form
}

VxParameterError::VxParameterError(const std::string& place, const std::string& parameter)
    : VxException(place + ": the '" + parameter + "' parameter is invalid") {}

VxParameterError::VxParameterError(const std::string& place, const std::string& parameter,
                                   const std::string& value)
    : VxException(place + ": the '" + parameter + "' parameter contains invalid value '" + value + "'") {}

// Place "pipe" with error 2 gives "pipe: [2] No such file or directory" on Linux in the C locale.
VxSystemError::VxSystemError(const std::string& place, int error_number)
    : VxException(place + ": [" + std::to_string(error_number) + "] " + ErrnoText(error_number)),
      m_errno(error_number) {}

VxSystemError::VxSystemError(const std::string& place, int error_number, const std::string& text)
    : VxException(place + ": [" + std::to_string(error_number) + "] " + text), m_errno(error_number) {}

VxTimedOut::VxTimedOut(const std::string& what, const VxTimeout& timeout)
    : VxException("a waiting of " + what + ": timed out (timeout=" + timeout.ToString() + ")") {}

VxTimedOut::VxTimedOut(const std::string& what, const VxTime& deadline)
    : VxException(what + ": timed out (deadline=" + deadline.ToString() + ")") {}

VxTimedOut::VxTimedOut(const std::string& what, const boost::posix_time::time_duration& duration)
    : VxException("a waiting of " + what + ": timed out (timeout=" +
                  boost::posix_time::to_simple_string(duration) + ")") {}

}  // namespace base
}  // namespace vexil
