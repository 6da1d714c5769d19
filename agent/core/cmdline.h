// Command line of vexil-agent: options, help and version output, the run mode
// they select, and reading the KS credentials from standard input.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>

struct cmdline_options_t {
  std::string conf_path;
  std::string export_application;
  std::string socket_address;
  std::string pid_file;
  bool version = false;
  bool help = false;
  bool update_all = false;
  bool update_failed = false;
  bool export_ = false;
  bool newpwd = false;
  bool droppwd = false;
  bool check_only = false;
  // The command line was refused (help is set as well).
  bool rejected = false;
};

// Fills options; help, version and errors go to out and err. Never throws.
void parse_command_line(int argc, const char* const* argv, cmdline_options_t& options,
                        std::ostream& out, std::ostream& err);

// Run mode of the agent (AGENT_MODE_*).
int select_mode(const cmdline_options_t& options);

// A one-shot option was given: log lines also go to the console.
bool one_shot_requested(const cmdline_options_t& options);

// Switches terminal echo of fd on or off at once.
void set_tty_echo(bool on, int fd = 0);

// Reads the id and the password. On a terminal (is_tty): prompts on out,
// password twice without echo (echo_fd), echo restored on every path. Input
// that ends before both are read, or two different passwords, throw
// std::runtime_error.
std::pair<std::string, std::string> read_credentials(std::istream& in, std::ostream& out,
                                                     bool is_tty, int echo_fd = 0);
