/*
 * Walks the bytes of one request without copying or decoding its texts. Int32, Bytes and Count all
 * advance through Take, which throws Short when the received bytes run out; limits are checked as
 * soon as a length or count is read, so an excessive one is refused before its content arrives.
 */
#include "ipc/vx_frame.h"

#include <algorithm>
#include <string>

#include "ipc/vx_exception.h"

namespace vexil {
namespace ipc {

VxRequestScan::VxRequestScan(const char* data, std::size_t size, const VxRequestLimits& limits)
    : m_data(data), m_size(size), m_limits(limits) {}

void VxRequestScan::Take(std::size_t bytes) {
  // Subtracting cannot wrap, as m_pos never passes m_size; adding a huge `bytes` to m_pos could.
  if (m_size - m_pos < bytes) {
    m_needed = static_cast<std::size_t>(std::max<std::uint64_t>(m_floor, std::uint64_t(m_pos) + bytes));
    throw Short();
  }
  m_pos += bytes;
}

void VxRequestScan::Refuse(const char* field, std::uint64_t announced) const {
  throw base::VxParameterError(m_owner, field, std::to_string(announced));
}

std::int32_t VxRequestScan::Int32() {
  const std::size_t at = m_pos;
  Take(4);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(m_data + at);
  const std::uint32_t v = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
                          (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
  return static_cast<std::int32_t>(v);
}

// Charged as the server's own reading charges: the text's bytes and a fixed
// part per text and per element.
void VxRequestScan::Charge(std::uint64_t bytes, const char* field, std::uint64_t announced) {
  m_decoded += bytes + kElementCharge;
  if (m_decoded > m_limits.request_size) Refuse(field, announced);
}

void VxRequestScan::Bytes(const char* field, bool name) {
  const std::uint32_t n = static_cast<std::uint32_t>(Int32());
  if (name && n > m_limits.text_size) Refuse(field, n);
  Charge(n, field, n);
  Take(n);
}

std::uint32_t VxRequestScan::Count(const char* field, std::size_t min_bytes) {
  const std::uint32_t n = static_cast<std::uint32_t>(Int32());
  if (n > m_limits.records) Refuse(field, n);
  Charge(std::uint64_t(n) * kElementCharge, field, n);
  // Raises what a later Short reports: with m_pos at 8, ten elements of at least 4 bytes give a
  // floor of 48.
  m_floor = std::max<std::uint64_t>(m_floor, std::uint64_t(m_pos) + std::uint64_t(n) * min_bytes);
  return n;
}

}  // namespace ipc
}  // namespace vexil
