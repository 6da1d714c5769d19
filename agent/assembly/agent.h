// The agent object: builds the subsystems of a run mode, runs the event loop
// on three workers, handles signals and reconfiguration, reports its start to
// the component monitor and performs the one-shot operations.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/core/subsystem.h"

class status_monitor_t;
class monitor_client_t;
class cache_t;
class common_config_mgr_t;
class server_t;
class updater_t;

// Replacements for a few parts of the agent, for tests. An empty member
// leaves the normal one in place.
struct agent_options_t {
  std::function<status_monitor_t*(agent_t&)> status_monitor;
  std::function<monitor_client_t*(agent_t&)> monitor_client;
  std::function<cache_t*(agent_t&)> cache;
  std::function<common_config_mgr_t*(agent_t&)> common_config;
  std::function<server_t*(agent_t&)> server;
  std::function<http_stat_mgr_t*(agent_t&)> http_stat_mgr;
  std::function<updater_t*(agent_t&)> updater;
  // Clock of the check-only time limit.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Pause after a successful reconfiguration before the next signal is taken.
  std::chrono::milliseconds reconfig_pause{1000};
};

std::shared_ptr<agent_t> create_agent(boost::asio::io_service& io, int mode,
                                      const std::string& conf_path,
                                      const std::string& server_address,
                                      const std::string& pid_file,
                                      const agent_options_t& options = agent_options_t());

// The agent made by the last create_agent.
agent_t* agent_instance();

