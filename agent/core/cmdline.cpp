/*
 * Turns the command line into option flags, derives the run mode from them and reads the KS
 * credentials. parse_command_line reports its errors through the help and rejected flags instead
 * of throwing, and select_mode and one_shot_requested work from the flags it leaves.
 * read_credentials switches echo through a guard object, so that an error in the middle of the
 * password entry still restores the terminal.
 */
#include "agent/core/cmdline.h"

#include <errno.h>
#include <string.h>
#include <termios.h>

#include <iostream>
#include <stdexcept>

#include <boost/program_options.hpp>

#include "agent/core/log_mgr.h"
#include "agent/core/subsystem.h"
#include "agent/core/utils.h"
#include "kern/conv.h"
#include "kern/textutil.h"
#include "platform/host.h"
#include "platform/paths.h"

namespace po = boost::program_options;

void parse_command_line(int argc, const char* const* argv, cmdline_options_t& options,
                        std::ostream& out, std::ostream& err) {
  // Parsed into a local so that the empty default does not overwrite an address already in
  // options.
  std::string socket;
  try {
    po::options_description desc("Use: vexil-agent [OPTION]");
    desc.add_options()
      ("help,h", "display this message")
      ("version,v", "display version")
      ("update-all,u", "force update of all products")
      ("update-failed,f", "force update of failed products")
      ("check-only,C", po::bool_switch(&options.check_only), "perform configuration check and exit")
      ("newpwd,p", "enter and save new KS login and password")
      ("droppwd,d", "drop KS login and password")
      ("conf,c", po::value<std::string>(&options.conf_path)->default_value(paths::agent_conf),
       "use config file")
      ("socket,s", po::value<std::string>(&socket)->default_value(""), "use alternative socket")
      ("pid-file,P", po::value<std::string>(&options.pid_file)->default_value(""), "pid file")
      ("export-config,e", po::value<std::string>(&options.export_application),
       "export config to KS; arg is application name; for server products only.");

    const po::parsed_options parsed = po::command_line_parser(argc, argv).options(desc).run();
    // The program takes no operand: one is refused as an unknown option is,
    // rather than left out of what the command line does.
    for (const po::option& o : parsed.options)
      if (o.position_key >= 0)
        throw std::runtime_error("unexpected operand '" +
                                 log_escaped(o.original_tokens.empty() ? std::string() : o.original_tokens.front()) +
                                 "'");
    po::variables_map vm;
    po::store(parsed, vm);
    // Variables bound with po::value and po::bool_switch are filled here, not by store, so the
    // code that reads export_application and check_only has to come after it.
    po::notify(vm);

    // Neither help nor version returns early: given together, both print their text and the count
    // of modes below then refuses the line.
    if (vm.count("help")) {
      out << desc << "\n";
      options.help = true;
    }
    if (vm.count("version")) {
      out << logger_t::APP_NAME << " for " << platform::system_name() << ", version "
          << product_version() << "\n";
      options.version = true;
    }
    options.update_all = vm.count("update-all") != 0;
    options.update_failed = vm.count("update-failed") != 0;
    options.newpwd = vm.count("newpwd") != 0;
    options.droppwd = vm.count("droppwd") != 0;
    options.export_ = !options.export_application.empty();

    // Each flag adds 0 or 1. "-u" alone gives 1 and passes, "-u -f" gives 2 and is refused. The
    // conf, socket and pid-file options select no mode and are not counted.
    int modes = options.newpwd + options.droppwd + options.update_all + options.update_failed +
                options.version + options.help + options.check_only + options.export_;
    if (modes > 1) throw std::runtime_error("mutually exclusive options used");
  } catch (const std::exception& e) {
    err << "vexil-agent: " << e.what() << "\n"
        << "Try 'vexil-agent --help' for more options\n";
    options.help = true;
    options.rejected = true;
  }
  // Outside the try block, so an address that was parsed is stored even when the line is refused
  // for its modes.
  if (!socket.empty()) options.socket_address = socket;
}

// Does not look at help, version or rejected: a lone "--help" gives AGENT_MODE_DAEMON, so the
// caller has to test those flags itself.
int select_mode(const cmdline_options_t& o) {
  if (o.export_) return AGENT_MODE_EXPORT;
  if (o.check_only) return AGENT_MODE_CHECK;
  if (o.update_all || o.update_failed) return AGENT_MODE_UPDATE;
  if (o.droppwd || o.newpwd) return AGENT_MODE_CREDENTIALS;
  return AGENT_MODE_DAEMON;
}

// Covers the same flags that select_mode maps to a mode other than the daemon's; a new one-shot
// option has to be added to both.
bool one_shot_requested(const cmdline_options_t& o) {
  return o.check_only || o.export_ || o.newpwd || o.update_failed || o.update_all || o.droppwd;
}

void set_tty_echo(bool on, int fd) {
  // The current settings are read first so that only the ECHO bit changes. An fd that is no
  // terminal fails here and throws.
  struct termios t;
  if (::tcgetattr(fd, &t) != 0)
    throw std::runtime_error("tcgetattr failed on fd " + std::to_string(fd) + ", errno = " +
                             std::string(::strerror(errno)));
  if (on)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &t) != 0)
    throw std::runtime_error("tcsetattr failed on fd " + std::to_string(fd) + ", errno = " +
                             std::string(::strerror(errno)));
}

namespace {

// Turns echo back on when the password entry is left by an error.
class echo_guard_t {
 public:
  explicit echo_guard_t(int fd) : fd_(fd), off_(false) {}
  void off() {
    set_tty_echo(false, fd_);
    // Set only after the switch succeeded, so the destructor leaves a terminal alone that was
    // never changed.
    off_ = true;
  }
  void on() {
    set_tty_echo(true, fd_);
    // If switching on throws, off_ stays true and the destructor tries once more.
    off_ = false;
  }
  ~echo_guard_t() {
    if (!off_) return;
    // The destructor may run while another exception unwinds; one escaping from here would end the
    // program.
    try {
      set_tty_echo(true, fd_);
    } catch (...) {
    }
  }

 private:
  int fd_;
  bool off_;
};

void read_word(std::istream& in, std::string& word) {
  // A word ends at white space, so neither an id nor a password can contain a blank.
  if (!(in >> word)) throw std::runtime_error("no id or password given: input ended");
}

}  // namespace

std::pair<std::string, std::string> read_credentials(std::istream& in, std::ostream& out,
                                                     bool is_tty, int echo_fd) {
  std::string id, password;
  // Piped input gets no prompt and no confirmation, and echo_fd is not touched.
  if (!is_tty) {
    read_word(in, id);
    read_word(in, password);
    return std::make_pair(id, password);
  }
  std::string confirmation;
  out << "Enter new id: " << std::flush;
  read_word(in, id);
  {
    echo_guard_t echo(echo_fd);
    echo.off();
    out << "Enter new password: " << std::flush;
    read_word(in, password);
    out << "\nReenter new password: " << std::flush;
    read_word(in, confirmation);
    // Called explicitly because a failure here is reported, whereas the destructor swallows it.
    echo.on();
  }
  // The Enter typed with echo off did not move the cursor to a new line.
  out << "\n" << std::flush;
  if (password.size() != confirmation.size() || password != confirmation)
    throw std::runtime_error("passwords do not match.");
  return std::make_pair(id, password);
}
