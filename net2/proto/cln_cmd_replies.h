// What the client makes of the server's clock once a time exchange has its
// three answers.
#pragma once

#include <cstdint>
#include <string>

namespace net2 {
namespace proto {
namespace a2s {

enum class time_verdict_t {
  // The clocks differ by less than the measured one-way delay.
  within_half_rtt,
  // Less than a second apart.
  too_small,
  // Far enough apart to tell the owner.
  report,
};

// half: the mean half round trip, offset: agent clock minus server clock,
// both in 10 ns ticks.
time_verdict_t judge_time_offset(std::int64_t half, std::int64_t offset);

// Ticks as whole microseconds for the log: truncated toward zero, but a
// non-zero span shorter than a microsecond shows as 1 or -1.
std::string ticks_as_micros(std::int64_t ticks);

}  // namespace a2s
}  // namespace proto
}  // namespace net2
