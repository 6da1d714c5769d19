// Reports waiting to be sent to the KS server.
#pragma once

#include <string>

#include "agent/core/app_config.h"
#include "agent/core/subsystem.h"
#include "kern/amtypes.h"

class msg_queue_t : public subsystem_base_t<msgq_name> {
 public:
  // True when no configuration report waits to be sent.
  virtual bool empty() = 0;
  // Queues a JOBEXECUTED report; may be called from any thread.
  virtual void job_executed(bool ok, const std::string& job, const std::string& result) = 0;
  // A run of an application began (BEGIN), stamped with the current time;
  // ignored once the queue is stopping.
  virtual void begin(const std::string& uuid, d_uint32_t app_id, const std::string& user,
                     d_uint32_t engine_version, d_uint32_t virus_records) = 0;
  // The run ended (END), stamped with the current time; ignored once the
  // queue is stopping.
  virtual void end(const std::string& uuid, d_uint32_t app_id, d_uint32_t code) = 0;
  // A configuration a component stored (SAVECONFIG).
  virtual void save_config(d_uint32_t config_id, const app_config_t& config) = 0;
  // One infected object (VIRUS), stamped with the current time; the texts
  // are in the local code page. Ignored once the queue is stopping.
  virtual void virus(const std::string& uuid, d_uint32_t app_id, d_uint32_t object_code,
                     d_uint32_t infection_type, d_uint32_t result_flags, const std::string& infection,
                     const std::string& object, const std::string& object_info,
                     const std::string& user) = 0;
  // A STATISTICS report carrying the statistics line.
  virtual void statistics(const std::string& text) = 0;
  // New, not yet configured; the caller takes the first reference.
  static msg_queue_t* create(agent_t& agent);
};
