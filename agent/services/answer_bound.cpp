#include "agent/services/answer_bound.h"

#include <string>

#include "agent/interfaces/client_keeper.h"

namespace {

std::uint32_t word_at(const char* data, std::size_t at) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(data) + at;
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

// The request types of Config: the whole configuration, or what changed
// since the connection was last told it.
const std::uint32_t kWhole = 1;
const std::uint32_t kDifferences = 3;

}  // namespace

std::uint64_t request_answer_bound(client_keeper_t* keeper, std::uint32_t config_id, const char* data,
                                   std::size_t size, std::uint64_t* parameters) {
  if (parameters) *parameters = 0;
  // Its command id, its type, the application id, the component's length
  // and name, the pid.
  if (!keeper || size < 16 || word_at(data, 0) != config_id) return 0;
  const std::uint32_t type = word_at(data, 4);
  if (type != kWhole && type != kDifferences) return 0;
  const std::uint32_t length = word_at(data, 12);
  if (length > size - 16) return 0;
  return keeper->config_answer_bound(static_cast<int>(word_at(data, 8)), std::string(data + 16, length),
                                     type == kDifferences, parameters);
}
