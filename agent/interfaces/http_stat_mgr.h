// Sends statistics over HTTP in standalone mode.
#pragma once

#include <chrono>
#include <vector>

#include "agent/core/subsystem.h"
#include "agent/interfaces/stat_counters.h"
#include "agent/interfaces/stat_source.h"

namespace vexil {
namespace postd {
struct ObjectInfoEx;
}  // namespace postd
}  // namespace vexil

class http_stat_mgr_t : public subsystem_base_t<hsm_name> {
 public:
  // Counts the infected objects by name for the next upload.
  virtual void add_infections(const std::vector<vexil::postd::ObjectInfoEx>& objects,
                              const stat_source_t& source) = 0;
  // Adds the record's scanned count to the total of the next upload.
  virtual void add_scanned(const stat_counters_t& counters, const stat_source_t& source) = 0;
  // New, not yet configured; the caller takes the first reference.
  static http_stat_mgr_t* create(agent_t& agent);
  // The same, with the length of one unit of the configured period (a
  // minute in the agent; tests shorten it).
  static http_stat_mgr_t* create(agent_t& agent, std::chrono::microseconds period_unit);
};
