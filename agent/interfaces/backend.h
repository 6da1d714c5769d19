// Where everything local components report leaves the agent: run starts and
// ends, infections, statistics and locally stored configurations (KS or
// standalone variant).
#pragma once

#include <string>
#include <vector>

#include "agent/core/app_config.h"
#include "agent/core/subsystem.h"
#include "agent/interfaces/stat_counters.h"
#include "agent/interfaces/stat_source.h"
#include "ipc/vx_req_stat.h"

class backend_t : public subsystem_base_t<backend_name> {
 public:
  // Before a component's configuration is read (standalone: re-reads its files).
  virtual void check_config(int app_id, const std::string& component) = 0;
  // The report operations return whether the reports they make for the
  // server were all taken (kept until it accepts them): a component must
  // not be told a refused report was taken.

  // A configuration stored locally, for the server.
  virtual bool save_config(int app_id, const app_config_t& config) = 0;
  virtual bool report_infections(const std::vector<vexil::postd::ObjectInfoEx>& objects,
                                 const stat_source_t& source) = 0;
  virtual bool report_statistics(const stat_counters_t& counters, const stat_source_t& source) = 0;
  // A run of an application began; send_begin also reports the run itself
  // (not only the process) to the server. kind: the run's start kind.
  virtual bool client_started(int pid, const std::string& uuid, int app_id, const std::string& user,
                              const std::string& cmdline, bool send_begin, int kind) = 0;
  // The run ended; send_end also reports the end of the run itself (not
  // only of the process), which is done only for a run whose start was
  // taken.
  virtual void client_stopped(int pid, const std::string& uuid, int app_id, int number, bool send_end) = 0;
};

// New, not yet configured; the caller takes the first reference.
backend_t* create_backend(agent_t& agent);

// The STATISTICS report's line for these counters and source.
std::string statistics_line(const stat_counters_t& counters, const stat_source_t& source);
