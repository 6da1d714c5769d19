// vexil-agent: parses the command line, sets up start-up logging, creates the
// agent for the selected run mode and performs that mode's one operation.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_service.hpp>

#include "agent/assembly/agent.h"
#include "agent/core/cmdline.h"
#include "agent/core/log_mgr.h"
#include "agent/core/utils.h"
#include "kern/logger.h"
#include "kern/net_startup.h"
#include "kern/startup.h"

namespace {

void log_error(const char* fmt, const char* text) {
  KERN_LOG(LL_ERROR, fmt, text);
}

// The operation of the run mode; false when it failed.
bool run_operation(agent_t& agent, const cmdline_options_t& options) {
  try {
    if (options.update_all) {
      agent.force_update_all();
    } else if (options.update_failed) {
      agent.force_update_failed();
    } else if (options.export_) {
      agent.export_config(options.export_application);
    } else if (options.newpwd) {
      std::pair<std::string, std::string> credentials =
          read_credentials(std::cin, std::cout, ::isatty(0) == 1);
      agent.set_credentials(credentials.first, credentials.second);
    } else if (options.droppwd) {
      agent.drop_credentials();
    } else {
      agent.run();
    }
    return true;
  } catch (const std::exception& e) {
    log_error("[Main] Operation failed: %s", e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  kern_n::base_startup();
  net_n::net_startup();

  cmdline_options_t options;
  parse_command_line(argc, argv, options, std::cout, std::cerr);

  // A one-shot run copies its lines to the console anyway; a daemon copies
  // its start errors there, as the log alone may be nowhere near whoever
  // starts it.
  copy_start_errors(select_mode(options) == AGENT_MODE_DAEMON);
  try {
    setup_loggers(logger_t::SYSLOG, "Info", "daemon", "error", one_shot_requested(options));
  } catch (const std::exception& e) {
    std::cerr << "vexil-agent: cannot set up logging: " << e.what() << "\n";
    return 1;
  }
  set_thread_log_name("main");
  if (root_log_enabled(LL_INFO)) {
    KERN_LOG(LL_INFO, "[Main] Starting kestrel agent");
    std::string line;
    for (int i = 0; i < argc; ++i) {
      if (!line.empty()) line += ' ';
      line += shell_escape(argv[i]);
    }
    KERN_LOG(LL_INFO, "[Main] Command line: %s", line.c_str());
  }
  if (options.rejected) return 1;
  if (options.version || options.help) return 0;

  std::unique_ptr<boost::asio::io_service> io(new boost::asio::io_service);
  std::shared_ptr<agent_t> agent;
  try {
    agent = create_agent(*io, select_mode(options), options.conf_path, options.socket_address,
                         options.pid_file);
  } catch (const std::exception& e) {
    log_error("[Main] Error creating agent: %s", e.what());
    io.reset();
    return 1;
  }
  const bool ok = run_operation(*agent, options);
  agent.reset();
  io.reset();
  return ok ? 0 : 1;
}
