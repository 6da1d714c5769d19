// Runs one enterprise scan at a time: starts the scan launcher program as a
// child of the agent with the agent's own IPC server address as its only
// argument, writes the scan settings to its standard input and logs what it
// prints. Scans come from the KS server's requests and from scheduled tasks.
#pragma once

#include <boost/function.hpp>
#include <chrono>
#include <string>

#include "agent/core/subsystem.h"

class scanner_t : public subsystem_base_t<rozad_name> {
 public:
  typedef boost::function<void(const std::string&)> finished_callback_t;

  // New, not yet configured; the caller takes the first reference.
  static scanner_t* create(agent_t& agent);
  // The same with another launcher program and another wait for the scan's
  // end when the agent stops (tests).
  static scanner_t* create(agent_t& agent, const std::string& launcher_path,
                           std::chrono::milliseconds stop_wait);

  // 0 no scan runs, 1 a scheduled scan runs, 2 a scan the server asked for.
  virtual int state() = 0;
  // Starts a scheduled scan. on_finished is called once, with no lock of
  // the manager held, with "" when the launcher exited with code 0 after a
  // scan nobody interrupted, why the scan was cut short when the manager
  // interrupted it (the agent's stop, abort, the server's interrupt) and the
  // launcher exited with code 0, and the text of its status otherwise.
  // Throws when the scan cannot start (also once stop has run), and
  // on_finished is then never called.
  virtual void start(const std::string& settings, const finished_callback_t& on_finished) = 0;
  // Asks a running scan to end (SIGINT); its end is reported as usual.
  virtual void abort() = 0;
};
