// Command line of vexil-agent: modes, outputs, refusals, credentials entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/core/cmdline.h"
#include "agent/core/subsystem.h"
#include "platform/host.h"
#include "platform/paths.h"

namespace cmdline_test {

// What one parse leaves behind. The two streams are kept apart so that a test can check that
// accepted options print nothing and that error lines go to err rather than out.
struct parsed_t {
  cmdline_options_t options;
  std::string out, err;
};

// Takes the arguments without the program name, which is put in front as argv[0]; args is a copy,
// so the caller's list stays as it was. Whether the line was accepted is read from
// options.rejected.
parsed_t parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vexil-agent");
  parsed_t p;
  std::ostringstream out, err;
  parse_command_line(static_cast<int>(args.size()), args.data(), p.options, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Closes every refusal checked here. The tests compare it exactly, newline included, so err must
// end with it.
const char* const refusal_tail = "Try 'vexil-agent --help' for more options\n";

TEST(Cmdline, ModesFromOptions) {
  struct {
    std::vector<const char*> args;
    int mode;
  } cases[] = {
      {{}, AGENT_MODE_DAEMON},
      {{"-C"}, AGENT_MODE_CHECK},
      {{"--check-only"}, AGENT_MODE_CHECK},
      {{"-u"}, AGENT_MODE_UPDATE},
      {{"--update-failed"}, AGENT_MODE_UPDATE},
      {{"-p"}, AGENT_MODE_CREDENTIALS},
      {{"--droppwd"}, AGENT_MODE_CREDENTIALS},
      {{"-e", "Mail daemon"}, AGENT_MODE_EXPORT},
      {{"--export-config=x"}, AGENT_MODE_EXPORT},
      // An empty application name is no export.
      {{"-e", ""}, AGENT_MODE_DAEMON},
  };
  for (const auto& c : cases) {
    parsed_t p = parse(c.args);
    // The first case has no arguments, so args[0] may not be touched there.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_FALSE(p.options.rejected) << p.err;
    EXPECT_EQ(c.mode, select_mode(p.options));
    EXPECT_EQ("", p.out);
    EXPECT_EQ("", p.err);
  }
}

TEST(Cmdline, ValuesAndDefaults) {
  parsed_t p = parse({});
  EXPECT_EQ(paths::agent_conf, p.options.conf_path);
  EXPECT_EQ("", p.options.socket_address);
  EXPECT_EQ("", p.options.pid_file);
  EXPECT_FALSE(one_shot_requested(p.options));

  p = parse({"-c", "/x/a.conf", "-s", "local:/tmp/s", "--pid-file=/x/p.pid"});
  EXPECT_EQ("/x/a.conf", p.options.conf_path);
  EXPECT_EQ("local:/tmp/s", p.options.socket_address);
  EXPECT_EQ("/x/p.pid", p.options.pid_file);

  // Empty values leave the settings to the configuration file.
  p = parse({"-s", "", "-P", ""});
  // An empty value is accepted and leaves the same empty string as an option not given at all, as
  // the defaults above show.
  EXPECT_FALSE(p.options.rejected);
  EXPECT_EQ("", p.options.socket_address);
  EXPECT_EQ("", p.options.pid_file);

  EXPECT_TRUE(one_shot_requested(parse({"-C"}).options));
  EXPECT_TRUE(one_shot_requested(parse({"-d"}).options));
  // Help ends up outside the one-shot requests, unlike -C and -d.
  EXPECT_FALSE(one_shot_requested(parse({"-h"}).options));
}

TEST(Cmdline, HelpAndVersionOutput) {
  parsed_t p = parse({"--help"});
  EXPECT_TRUE(p.options.help);
  EXPECT_FALSE(p.options.rejected);
  // Position 0 means the output starts with this line, not merely that it contains it.
  EXPECT_EQ(0u, p.out.find("Use: vexil-agent [OPTION]:\n"));
  for (const char* text : {"--update-failed", "-C [ --check-only ]", "perform configuration check and exit",
                           "use alternative socket", paths::agent_conf, "for server products only."})
    EXPECT_NE(std::string::npos, p.out.find(text)) << text;
  EXPECT_EQ("", p.err);

  p = parse({"-v"});
  EXPECT_TRUE(p.options.version);
  // The whole line is compared, so a new version string has to be changed here too; the system
  // name is taken from the host at run time.
  EXPECT_EQ("vexil-agent for " + platform::system_name() + ", version 6.0.2.2.1209112330\n", p.out);
}

TEST(Cmdline, RefusedCommandLines) {
  // Unknown option: the two error lines only, no help table.
  parsed_t p = parse({"--bogus"});
  EXPECT_TRUE(p.options.rejected);
  // A refusal sets help as well, yet out stays empty: the flag alone does not mean the table was
  // printed.
  EXPECT_TRUE(p.options.help);
  EXPECT_EQ("", p.out);
  EXPECT_EQ(0u, p.err.find("vexil-agent: "));
  EXPECT_NE(std::string::npos, p.err.find("bogus"));
  // Everything after the first newline must be the tail, which holds err to two lines while
  // leaving the wording of the first one open.
  EXPECT_EQ(refusal_tail, p.err.substr(p.err.find('\n') + 1));

  // Help and version together: both printed, then the exclusivity error.
  p = parse({"-h", "-v"});
  EXPECT_TRUE(p.options.rejected);
  EXPECT_NE(std::string::npos, p.out.find("Use: vexil-agent [OPTION]"));
  EXPECT_NE(std::string::npos, p.out.find(", version "));
  EXPECT_EQ(std::string("vexil-agent: mutually exclusive options used\n") + refusal_tail, p.err);

  for (std::vector<const char*> args : std::vector<std::vector<const char*> >{
           {"-h", "-u"}, {"-u", "-f"}, {"-p", "-d"}, {"-C", "-e", "app"}, {"-v", "-p"}}) {
    p = parse(args);
    EXPECT_TRUE(p.options.rejected) << args[0] << " " << args[1];
    // Only err is compared: as the case above shows, -h and -v may already have printed to out
    // when the conflict is reported.
    EXPECT_EQ(std::string("vexil-agent: mutually exclusive options used\n") + refusal_tail, p.err);
  }
  // A missing argument and a repeated option.
  EXPECT_TRUE(parse({"-c"}).options.rejected);
  EXPECT_TRUE(parse({"-c", "a", "-c", "b"}).options.rejected);

  // No operand is taken, also after "--"; one is shown escaped.
  for (std::vector<const char*> args : std::vector<std::vector<const char*> >{
           {"extra"}, {"-C", "extra"}, {"-c", "a.conf", "extra", "-u"}, {"--", "extra"}}) {
    p = parse(args);
    EXPECT_TRUE(p.options.rejected) << args[0];
    // The operand named is 'extra' in each case: "a.conf" is taken as the value of -c, and "--"
    // itself is not counted as an operand.
    EXPECT_EQ(std::string("vexil-agent: unexpected operand 'extra'\n") + refusal_tail, p.err);
  }
  // The newline in the operand becomes %0A, so the message still fits on one line.
  EXPECT_EQ(std::string("vexil-agent: unexpected operand 'a%0Ab'\n") + refusal_tail, parse({"a\nb"}).err);
}

TEST(Cmdline, CredentialsWithoutTerminal) {
  // Two blanks between the words and a newline at the end: neither may end up in the id or the
  // password.
  std::istringstream in("agent-7  secret\n");
  std::ostringstream out;
  auto c = read_credentials(in, out, false);
  EXPECT_EQ("agent-7", c.first);
  EXPECT_EQ("secret", c.second);
  EXPECT_EQ("", out.str());  // no prompts

  // Input that ends before both words is a failure, not empty credentials.
  for (const char* text : {"", "only-id", "  \n"}) {
    std::istringstream short_in(text);
    EXPECT_THROW(read_credentials(short_in, out, false), std::runtime_error) << text;
  }
}

// A pseudo-terminal whose echo flag the entry switches.
class pty_t {
 public:
  // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps the pair from becoming
  // the test process's controlling terminal. The checks are EXPECT because ASSERT macros return a
  // value expression, which a constructor cannot do.
  pty_t() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(0, ::grantpt(master_));
    EXPECT_EQ(0, ::unlockpt(master_));
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
  }
  ~pty_t() {
    ::close(slave_);
    ::close(master_);
  }
  // Asks the terminal afresh on each call, so a change made through the same descriptor by the
  // code under test is seen.
  bool echo() const {
    struct termios t;
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // The descriptor stays owned by this object and is closed with it.
  int slave() const { return slave_; }

 private:
  int master_ = -1, slave_ = -1;
};

TEST(Cmdline, CredentialsOnTerminal) {
  pty_t pty;
  // Echo has to be on at the start, or finding it on afterwards would not show that it was
  // restored.
  ASSERT_TRUE(pty.echo());
  {
    // The words come from this stream; the pseudo-terminal only supplies the echo flag.
    std::istringstream in("me pw pw");
    std::ostringstream out;
    auto c = read_credentials(in, out, true, pty.slave());
    EXPECT_EQ("me", c.first);
    EXPECT_EQ("pw", c.second);
    // A newline follows each password prompt but not the id prompt: with echo off, the Enter typed
    // by a user would not move the cursor to the next line.
    EXPECT_EQ("Enter new id: Enter new password: \nReenter new password: \n", out.str());
    EXPECT_TRUE(pty.echo());
  }
  // Mismatch, a blank inside the password, and input ending early: each
  // fails and leaves echo on.
  for (const char* text : {"me pw1 pw2", "me two words", "me pw", "me"}) {
    // Words are split at blanks, so "two" and "words" are taken as the password and its
    // repetition, which differ; "me pw" ends before the repetition and "me" before the password.
    std::istringstream in(text);
    std::ostringstream out;
    EXPECT_THROW(read_credentials(in, out, true, pty.slave()), std::runtime_error) << text;
    EXPECT_TRUE(pty.echo()) << text;
  }
  // EXPECT_THROW in the loop checks the exception's type; the catch here checks its exact text.
  try {
    std::istringstream in("me a b");
    std::ostringstream out;
    read_credentials(in, out, true, pty.slave());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("passwords do not match.", e.what());
  }
}

TEST(Cmdline, EchoSwitchErrors) {
  // The null device opens normally but is no terminal, so the descriptor is valid and it is
  // tcgetattr that fails.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    set_tty_echo(true, fd);
    FAIL() << "no error on a non-terminal";
  } catch (const std::runtime_error& e) {
    // Only the start of the message is compared, up to the errno value, whose number is left open.
    EXPECT_EQ(0u, std::string(e.what()).find("tcgetattr failed on fd " + std::to_string(fd) + ", errno = "));
  }
  ::close(fd);
}

}  // namespace cmdline_test
