// Error family of the IPC library: every failure is thrown, never returned.
// Each message is composed once, in the constructor.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vexil {
namespace base {

class VxTimeout;
class VxTime;

class VxException : public std::logic_error {
 public:
  explicit VxException(const std::string& text) : std::logic_error(text) {}
};

// The system's text of an errno value.
std::string ErrnoText(int error_number);

class VxParameterError : public VxException {
 public:
  VxParameterError(const std::string& place, const std::string& parameter);
  VxParameterError(const std::string& place, const std::string& parameter, const std::string& value);
};

class VxSystemError : public VxException {
 public:
  // place + ": [" + number + "] " + strerror(number)
  VxSystemError(const std::string& place, int error_number);
  // The same shape with a text of our own where strerror has nothing that
  // fits (an orderly end of stream is not a system error).
  VxSystemError(const std::string& place, int error_number, const std::string& text);
  virtual int GetErrno() const { return m_errno; }

 private:
  int m_errno;
};

class VxTimedOut : public VxException {
 public:
  VxTimedOut(const std::string& what, const VxTimeout& timeout);
  VxTimedOut(const std::string& what, const VxTime& deadline);
  VxTimedOut(const std::string& what, const boost::posix_time::time_duration& duration);
};

class VxThreadCanceled : public VxException {
 public:
  VxThreadCanceled() : VxException("thread has been canceled") {}
  // place + ": thread has been canceled"
  explicit VxThreadCanceled(const std::string& place) : VxException(place + ": thread has been canceled") {}
};

class VxSessionClosed : public VxThreadCanceled {
 public:
  VxSessionClosed() : VxThreadCanceled("session has been closed") {}
};

class VxSessionDestroyed : public VxThreadCanceled {
 public:
  explicit VxSessionDestroyed(const std::string& place) : VxThreadCanceled(place + "session has been deleted") {}
};

class VxNeedRecall : public VxException {
 public:
  VxNeedRecall() : VxException("function should be recalled") {}
};

}  // namespace base
}  // namespace vexil
