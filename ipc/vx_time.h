// Relative timeouts, absolute times and deadlines of the IPC library.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vexil {
namespace base {

// A relative limit in milliseconds; the all-ones count means "no limit".
class VxTimeout {
 public:
  enum Unit { kSeconds = 0, kMilliseconds = 1 };

  static constexpr std::uint32_t kInfiniteCount = 0xFFFFFFFFu;
  static constexpr std::uint32_t kMaxCount = 14400000u;  // 4 hours

  constexpr VxTimeout() : m_msec(kInfiniteCount) {}
  // A count taken as it is (no clamping); lets the constants be constant-initialised.
  struct RawCount {};
  constexpr VxTimeout(std::uint32_t msec, RawCount) : m_msec(msec) {}
  VxTimeout(std::int32_t value, Unit unit) : m_msec(kInfiniteCount) { Set(value, unit); }
  VxTimeout(const VxTimeout&) = default;
  VxTimeout& operator=(const VxTimeout&) = default;
  virtual ~VxTimeout() {}

  virtual void Set(std::int32_t value, Unit unit);
  virtual std::int32_t AsUnit(Unit unit) const;
  virtual struct timeval* AsTimeval(struct timeval* tv) const;
  virtual std::string ToString() const;
  virtual bool IsInfinite() const { return m_msec == kInfiniteCount; }
  virtual VxTimeout& operator+=(const VxTimeout& other);
  virtual VxTimeout& operator-=(const VxTimeout& other);
  virtual bool operator<(const VxTimeout& o) const { return m_msec < o.m_msec; }
  virtual bool operator>(const VxTimeout& o) const { return m_msec > o.m_msec; }
  virtual bool operator<=(const VxTimeout& o) const { return m_msec <= o.m_msec; }
  virtual bool operator>=(const VxTimeout& o) const { return m_msec >= o.m_msec; }
  virtual bool operator==(const VxTimeout& o) const { return m_msec == o.m_msec; }
  virtual bool operator!=(const VxTimeout& o) const { return m_msec != o.m_msec; }
  virtual void Normalize();

  // The limit for asio deadline timers: +infinity when there is none.
  boost::posix_time::time_duration AsDuration() const;

 private:
  std::uint32_t m_msec;
};

// Clock used by VxTime::SetNow: fills whole seconds since the epoch and the
// microseconds within the second. Replaceable so that tests need not sleep.
typedef void (*VxClockFn)(std::int64_t& sec, std::int64_t& usec);
// Installs a clock (null restores the system clock); returns the previous one.
VxClockFn SetVxClock(VxClockFn fn);

// An absolute UTC time with nanoseconds; {-1, -1} is undefined (never comes).
class VxTime {
 public:
  VxTime(const VxTimeout& timeout);  // now + timeout, undefined when infinite
  VxTime(std::int64_t sec, std::int32_t nsec);
  struct Raw {};
  constexpr VxTime(std::int64_t sec, std::int32_t nsec, Raw) : m_ts{sec, nsec} {}
  VxTime(const VxTime&) = default;
  VxTime& operator=(const VxTime&) = default;
  virtual ~VxTime() {}

  virtual VxTimeout Remaining() const;
  virtual std::string ToString() const;
  virtual const struct timespec& AsTimespec() const;
  virtual bool IsUndefined() const { return m_ts.tv_sec == -1 && m_ts.tv_nsec == -1; }
  virtual void SetNow();
  virtual VxTime& operator+=(const VxTimeout& t);
  virtual VxTime& operator-=(const VxTimeout& t);
  virtual VxTimeout Difference(const VxTime& other) const;
  virtual bool operator<(const VxTime& o) const;
  virtual bool operator>(const VxTime& o) const;
  virtual bool operator<=(const VxTime& o) const;
  virtual bool operator>=(const VxTime& o) const;
  virtual bool operator==(const VxTime& o) const;
  virtual bool operator!=(const VxTime& o) const;
  virtual void Normalize();
  virtual void SetUndefined();

  std::int64_t GetSeconds() const { return m_ts.tv_sec; }
  std::int32_t GetNanoseconds() const { return static_cast<std::int32_t>(m_ts.tv_nsec); }

 private:
  void Shift(const VxTimeout& t, int sign);
  struct timespec m_ts;
};

VxTime operator+(const VxTime& time, const VxTimeout& timeout);
VxTime operator+(const VxTimeout& timeout, const VxTime& time);

// The absolute end of a wait.
class VxDeadline : public VxTime {
 public:
  VxDeadline(const VxTimeout& timeout) : VxTime(timeout) {}
  VxDeadline(std::int64_t sec, std::int32_t nsec) : VxTime(sec, nsec) {}
  VxDeadline(const VxTime& t) : VxTime(t) {}
  constexpr VxDeadline(std::int64_t sec, std::int32_t nsec, Raw r) : VxTime(sec, nsec, r) {}
};

extern const VxTimeout kTimeoutInfinite;
extern const VxTimeout kTimeoutNowait;
extern const VxTimeout kTimeoutMax;
extern const VxDeadline kDeadlineInfinite;

}  // namespace base
}  // namespace vexil
