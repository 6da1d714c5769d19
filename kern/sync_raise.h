// Internal helpers of the lock classes: raising and deadline arithmetic.
#pragma once

#include <time.h>

#include <cstdint>

#include "kern/exceptions.h"
#include "kern/timestamp.h"

#define SYNC_RAISE(cls, ...) KERN_THROW(cls, __VA_ARGS__)

namespace sync_detail {

inline std::int64_t ticks_of(const timestamp_t& t) { return t.ticks(); }
inline std::int64_t ticks_of(const timegap_t& g) { return g.ticks(); }

// Absolute time on the condition's clock (the system clock): seconds since
// 1970 clamped to 0..2147483647, nanoseconds from the sub-second ticks.
inline void deadline_to_timespec(std::int64_t ticks, struct timespec& ts) {
  const std::int64_t per_second = 100000000LL;
  std::int64_t sub = ticks % per_second;
  if (sub < 0) sub += per_second;
  std::int64_t seconds = 0;
  if (ticks >= timestamp_t::epoch_ticks) seconds = (ticks - timestamp_t::epoch_ticks) / per_second;
  if (seconds > 2147483647LL) seconds = 2147483647LL;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(sub * 10);
}

// Now plus the interval; an interval that would run past the largest
// instant means no deadline.
inline timestamp_t deadline_after(const timegap_t& interval) {
  timestamp_t now;
  std::int64_t n = now.ticks();
  std::int64_t g = interval.ticks();
  if (g > 0 && n > INT64_MAX - g) return timestamp_t::never();
  return now + interval;
}

}  // namespace sync_detail
