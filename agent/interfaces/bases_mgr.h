// Keeps the virus bases and the engine in step with the components: checks
// them after every configuration and update and reports them to the KS
// server.
#pragma once

#include <functional>

#include "agent/core/subsystem.h"
#include "kern/timestamp.h"

class bases_mgr_t : public subsystem_base_t<bm_name> {
 public:
  // The engine's version (major x 100 + minor) and the record total of the
  // valid bases found by the last finished check; 0 and 0 before the first
  // one has finished or when the engine is missing or unreadable.
  virtual void bases_info(unsigned& engine_version, unsigned& records) = 0;
  // True once the last check started has finished.
  virtual bool is_ready() = 0;
};

// New, not yet configured; the caller takes the first reference.
bases_mgr_t* create_bases_mgr(agent_t& agent);
// The same with the clock that dates the age checks.
bases_mgr_t* create_bases_mgr(agent_t& agent, const std::function<timestamp_t()>& clock);
