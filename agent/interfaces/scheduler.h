// Runs the KS server's scheduled jobs: keeps the current schedule, starts
// each job's task when it is due, reports every finished or skipped job to
// the message queue and keeps the schedule in the cache across restarts.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <functional>

#include "agent/core/subsystem.h"

class scheduler_t : public subsystem_base_t<sch_name> {
 public:
  // Local wall-clock time at whole seconds.
  typedef std::function<boost::posix_time::ptime()> clock_t;

  // New, not yet configured; the caller takes the first reference.
  static scheduler_t* create(agent_t& agent);
  // The same with another clock and another bound on stop's wait for the
  // running tasks (tests).
  static scheduler_t* create(agent_t& agent, const clock_t& clock,
                             std::chrono::milliseconds stop_wait);
};
