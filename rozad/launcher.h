// The scan launcher: reads one scan order's settings on standard input, writes
// the command-line scanner's configuration file, starts the scanner with the
// agent's address and waits for it, passing on the agent's abort.
#pragma once

#include <string>

struct rozad_paths_t {
  std::string common_ini;   // the suite's common ini file
  std::string config_file;  // where the scanner's configuration is written
  std::string scanner;      // the command-line scanner
};

// The installed locations.
rozad_paths_t default_rozad_paths();

// The whole program: argv[1] is the agent's address (or "-v", "--version",
// "-V"). Returns the exit status: 0 after the version or once the scanner was
// started and the wait ended (whatever the scanner's own status), 255 when
// anything before the start failed, the start of the scanner included.
// Installs signal handlers and forks; meant to run once, as a process's body.
int rozad_main(int argc, char** argv, const rozad_paths_t& paths);
