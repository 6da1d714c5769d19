#include "ipc/vx_time.h"

#include <atomic>

#include "ipc/vx_exception.h"

namespace vexil {
namespace base {

const VxTimeout kTimeoutInfinite(VxTimeout::kInfiniteCount, VxTimeout::RawCount());
const VxTimeout kTimeoutNowait(0, VxTimeout::RawCount());
const VxTimeout kTimeoutMax(VxTimeout::kMaxCount, VxTimeout::RawCount());
const VxDeadline kDeadlineInfinite(-1, -1, VxTime::Raw());

namespace {
const std::int64_t kNsecPerSec = 1000000000;

void system_clock(std::int64_t& sec, std::int64_t& usec) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  sec = tv.tv_sec;
  usec = tv.tv_usec;
}

std::atomic<VxClockFn> g_clock(&system_clock);
}  // namespace

VxClockFn SetVxClock(VxClockFn fn) {
  return g_clock.exchange(fn ? fn : &system_clock);
}

// ---- VxTimeout ----

void VxTimeout::Set(std::int32_t value, Unit unit) {
  if (unit != kSeconds && unit != kMilliseconds)
    throw VxParameterError("Timeout::Set", "Unit", std::to_string(static_cast<int>(unit)));
  if (value < 0) {
    m_msec = kInfiniteCount;
    return;
  }
  std::uint64_t ms = static_cast<std::uint64_t>(value);
  if (unit == kSeconds) ms *= 1000;
  m_msec = ms > kMaxCount ? kMaxCount : static_cast<std::uint32_t>(ms);
  Normalize();
}

std::int32_t VxTimeout::AsUnit(Unit unit) const {
  if (unit != kSeconds && unit != kMilliseconds)
    throw VxParameterError("Timeout::AsUnit", "Unit", std::to_string(static_cast<int>(unit)));
  if (IsInfinite()) return -1;
  return static_cast<std::int32_t>(unit == kSeconds ? m_msec / 1000 : m_msec);
}

struct timeval* VxTimeout::AsTimeval(struct timeval* tv) const {
  if (!tv) return nullptr;
  tv->tv_sec = -1;
  tv->tv_usec = -1;
  if (IsInfinite()) return nullptr;
  tv->tv_sec = m_msec / 1000;
  tv->tv_usec = (m_msec % 1000) * 1000;
  return tv;
}

std::string VxTimeout::ToString() const {
  if (IsInfinite()) return "inf";
  if (m_msec == 0) return "0 ms";
  std::uint32_t rest = m_msec;
  const std::uint32_t h = rest / 3600000;
  rest %= 3600000;
  const std::uint32_t m = rest / 60000;
  rest %= 60000;
  const std::uint32_t s = rest / 1000;
  const std::uint32_t ms = rest % 1000;
  std::string out;
  if (h) out += std::to_string(h) + " h ";
  if (m) out += " " + std::to_string(m) + " m";
  if (s) out += " " + std::to_string(s) + " s";
  if (ms) out += " " + std::to_string(ms) + " ms";
  return out;
}

VxTimeout& VxTimeout::operator+=(const VxTimeout& other) {
  // No caller adds to an infinite timeout; keep "no limit" rather than wrap.
  if (IsInfinite() || other.IsInfinite()) {
    m_msec = kInfiniteCount;
    return *this;
  }
  const std::uint64_t sum = static_cast<std::uint64_t>(m_msec) + other.m_msec;
  m_msec = sum > kMaxCount ? kMaxCount : static_cast<std::uint32_t>(sum);
  Normalize();
  return *this;
}

VxTimeout& VxTimeout::operator-=(const VxTimeout& other) {
  if (IsInfinite()) return *this;
  if (m_msec < other.m_msec) {
    m_msec = 0;
    return *this;
  }
  m_msec -= other.m_msec;
  Normalize();
  return *this;
}

void VxTimeout::Normalize() {
  if (!IsInfinite() && m_msec > kMaxCount) m_msec = kMaxCount;
}

boost::posix_time::time_duration VxTimeout::AsDuration() const {
  if (IsInfinite()) return boost::posix_time::pos_infin;
  return boost::posix_time::milliseconds(m_msec);
}

// ---- VxTime ----

VxTime::VxTime(const VxTimeout& timeout) : m_ts{-1, -1} {
  if (timeout.IsInfinite()) return;
  SetNow();
  *this += timeout;
}

VxTime::VxTime(std::int64_t sec, std::int32_t nsec) : m_ts{sec, nsec} { Normalize(); }

void VxTime::SetNow() {
  std::int64_t sec = 0, usec = 0;
  g_clock.load()(sec, usec);
  m_ts.tv_sec = sec;
  m_ts.tv_nsec = usec * 1000;
}

void VxTime::SetUndefined() {
  m_ts.tv_sec = -1;
  m_ts.tv_nsec = -1;
}

const struct timespec& VxTime::AsTimespec() const { return m_ts; }

void VxTime::Shift(const VxTimeout& t, int sign) {
  if (t.IsInfinite()) {
    SetUndefined();
    return;
  }
  const std::int64_t ms = t.AsUnit(VxTimeout::kMilliseconds);
  m_ts.tv_sec += sign * (ms / 1000);
  m_ts.tv_nsec += sign * (ms % 1000) * 1000000;
  Normalize();
}

VxTime& VxTime::operator+=(const VxTimeout& t) {
  Shift(t, 1);
  return *this;
}

VxTime& VxTime::operator-=(const VxTimeout& t) {
  Shift(t, -1);
  return *this;
}

void VxTime::Normalize() {
  if (IsUndefined()) return;
  std::int64_t carry = m_ts.tv_nsec / kNsecPerSec;
  std::int64_t ns = m_ts.tv_nsec % kNsecPerSec;
  if (ns < 0) {
    ns += kNsecPerSec;
    --carry;
  }
  m_ts.tv_sec += carry;
  m_ts.tv_nsec = ns;
}

VxTimeout VxTime::Difference(const VxTime& other) const {
  if (IsUndefined()) return kTimeoutInfinite;
  if (other.IsUndefined()) return kTimeoutNowait;
  const std::int64_t ms = (static_cast<std::int64_t>(m_ts.tv_sec) - other.m_ts.tv_sec) * 1000 +
                          (static_cast<std::int64_t>(m_ts.tv_nsec) - other.m_ts.tv_nsec) / 1000000;
  if (ms <= 0) return kTimeoutNowait;
  if (ms >= VxTimeout::kMaxCount) return kTimeoutMax;
  return VxTimeout(static_cast<std::int32_t>(ms), VxTimeout::kMilliseconds);
}

VxTimeout VxTime::Remaining() const {
  if (IsUndefined()) return kTimeoutInfinite;
  VxTime now(0, 0);
  now.SetNow();
  return Difference(now);
}

std::string VxTime::ToString() const {
  const std::time_t t = static_cast<std::time_t>(m_ts.tv_sec);
  struct tm tm;
  char buf[64];
  if (IsUndefined() || !::localtime_r(&t, &tm) || ::strftime(buf, sizeof(buf), "%F %H:%M:%S", &tm) == 0)
    return "undefined";
  return std::string(buf) + "." + std::to_string(m_ts.tv_nsec / 1000000);
}

bool VxTime::operator<(const VxTime& o) const {
  if (o.IsUndefined()) return !IsUndefined();
  if (IsUndefined()) return false;
  return m_ts.tv_sec < o.m_ts.tv_sec || (m_ts.tv_sec == o.m_ts.tv_sec && m_ts.tv_nsec < o.m_ts.tv_nsec);
}

bool VxTime::operator>(const VxTime& o) const {
  if (o.IsUndefined()) return false;
  if (IsUndefined()) return true;
  return m_ts.tv_sec > o.m_ts.tv_sec || (m_ts.tv_sec == o.m_ts.tv_sec && m_ts.tv_nsec > o.m_ts.tv_nsec);
}

bool VxTime::operator<=(const VxTime& o) const {
  if (o.IsUndefined()) return true;
  if (IsUndefined()) return false;
  return !(*this > o);
}

bool VxTime::operator>=(const VxTime& o) const {
  if (o.IsUndefined()) return IsUndefined();
  if (IsUndefined()) return true;
  return !(*this < o);
}

bool VxTime::operator==(const VxTime& o) const {
  return m_ts.tv_sec == o.m_ts.tv_sec && m_ts.tv_nsec == o.m_ts.tv_nsec;
}

bool VxTime::operator!=(const VxTime& o) const { return !(*this == o); }

VxTime operator+(const VxTime& time, const VxTimeout& timeout) {
  VxTime r(time);
  r += timeout;
  return r;
}

VxTime operator+(const VxTimeout& timeout, const VxTime& time) { return time + timeout; }

}  // namespace base
}  // namespace vexil
