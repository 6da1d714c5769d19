/*
 * Checks what process start-up leaves behind: settings taken from the environment, the command
 * line text, the platform record, the log reports, memory figures and the atomic backend. The two
 * death tests run the whole of base_startup in a child process, because it changes process-wide
 * state or ends the process. The other tests call the helpers directly with chosen input and
 * compare exact results. Where figures depend on the host, regular expressions check just their
 * shape. Tests that change the environment, the root logger or the backend do so for the whole
 * test process, so the order of their set and restore steps matters.
 */
#include "kern/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kern/atomic.h"
#include "kern/logger.h"
#include "kern/loggers.h"
#include "kern/runnable.h"
#include "kern/sync.h"
#include "platform/sysinfo.h"
#include "tests/support/log_capture.h"

namespace startup_test {

// Searches within each line, so a pattern need not describe the logger's header; a pattern ending
// in $ must still match up to the line's end.
bool has_line(const std::vector<std::string>& lines, const std::string& re) {
  std::regex r(re);
  for (const std::string& l : lines)
    if (std::regex_search(l, r)) return true;
  return false;
}


// Start-up reads the environment once; a fresh process shows its effect.
TEST(StartupDeathTest, ReadsEnvironmentOnce) {
  // The threadsafe style runs the test binary anew for the child, so settings left by earlier
  // tests in this process cannot reach base_startup.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation inside the child would not reach the parent, so the checks are folded
  // into ok and handed over as exit code 0 or 3. The banner goes to stderr because that is the
  // stream the last argument is matched against.
  EXPECT_EXIT(
      {
        setenv("VXLCS_RWLOCK_READPREFERED", "", 1);
        setenv("VXLCS_MIN_STACK_SIZE", "300000", 1);
        setenv("VXLCS_MAX_STACK_SIZE", "200000", 1);  // smaller: kept as it is
        kern_n::base_startup();
        kern_n::base_startup();
        bool ok = rwlock_t::write_prefered && kern_n::runnable_t::MIN_STACK_SIZE == 300000 &&
                  kern_n::runnable_t::MAX_STACK_SIZE == 200000 &&
                  std::string(the_atomic_type) == "x86 multiprocessor" &&
                  dynamic_cast<fd_logger_t*>(if_logger_t::Log) &&
                  dynamic_cast<fd_logger_t*>(if_logger_t::Log)->get_fd() == 2 &&
                  if_logger_t::Log->get_level() == LL_INFO &&
                  platform_t::base.code == 0x01800000u;
        std::fprintf(stderr, "banner=%s\n", kern_banner());
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      "banner=Vexil OS Abstraction Layer  Build 7.00.0.201209120 \\(Linux/x64\\)");
}

TEST(StartupDeathTest, ExceptionEngineFailureGoesToStderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The loop uses up the process's thread-specific keys, so base_startup can get none. Exit code 1
  // proves that base_startup ended the process itself: had it returned, the code would be 0.
  EXPECT_EXIT(
      {
        pthread_key_t k;
        while (pthread_key_create(&k, nullptr) == 0) {
        }
        kern_n::base_startup();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^Cannot initialize exception engine$");
}

TEST(Startup, EnvironmentRules) {
  // The lower limit is exclusive: 16384 gives the default 262144, while 16385 is taken. Trailing
  // text spoils the whole value, so 300000x is not read as 300000, and hexadecimal is refused as
  // well. A nullptr stands for an unset variable.
  struct case_t {
    const char* value;
    std::size_t expected;
  } cases[] = {{nullptr, 262144},   {"16384", 262144}, {"16385", 16385},  {"300000x", 262144},
               {"0x100000", 262144}, {"", 262144},     {"1048576", 1048576}};
  for (const case_t& c : cases) {
    if (c.value)
      setenv("VXLCS_TEST_STACK", c.value, 1);
    else
      unsetenv("VXLCS_TEST_STACK");
    EXPECT_EQ(kern_n::stack_size_from_env("VXLCS_TEST_STACK", 262144), c.expected)
        << (c.value ? c.value : "unset");
  }
  unsetenv("VXLCS_TEST_STACK");

  const char* saved = getenv("VXLCS_RWLOCK_READPREFERED");
  // Copied before the first setenv, since changing the environment may invalidate the pointer that
  // getenv returned. Later saved is just tested for null, never read through.
  std::string keep = saved ? saved : "";
  setenv("VXLCS_RWLOCK_READPREFERED", "", 1);
  // Being set gives true here and being unset gives false.
  EXPECT_TRUE(kern_n::rwlock_write_prefered_from_env());
  unsetenv("VXLCS_RWLOCK_READPREFERED");
  EXPECT_FALSE(kern_n::rwlock_write_prefered_from_env());
  // When the variable was absent at the start, the unsetenv above has already put that state back.
  if (saved) setenv("VXLCS_RWLOCK_READPREFERED", keep.c_str(), 1);
}

TEST(Startup, CommandLineText) {
  // Named strings give argv the writable characters it needs and keep them alive during the call.
  // A space, a tab or the byte 0x7F makes an argument quoted; quotes inside an argument neither
  // cause quoting nor get escaped, as a6 shows.
  std::string a0 = "prog", a1 = "a b", a2 = "ab", a3 = "", a4 = "x\x7f", a5 = "tab\there",
              a6 = "k=\"v\"";
  char* argv[] = {&a0[0], &a1[0], &a2[0], &a3[0], &a4[0], &a5[0], &a6[0]};
  EXPECT_EQ(kern_n::command_line_text(7, argv),
            "prog \"a b\" ab  \"x\x7f\" \"tab\there\" k=\"v\"");
  EXPECT_EQ(kern_n::command_line_text(0, argv), "");
}

TEST(Startup, PlatformRecord) {
  platform_t r;
  // The last word of the version text, 6.1.55-1, ends up in parentheses in the description.
  platform_t::fill_from(r, "Linux", "6.1.0-13-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1",
                        "x86_64");
  EXPECT_EQ(r.code, 0x01800000u);
  EXPECT_STREQ(r.description, "Linux 6.1.0-13-amd64 x86_64 (6.1.55-1)");
  EXPECT_STREQ(r.short_name, "fbsd-x86_64");
  EXPECT_STREQ(r.system_name, "Linux");
  EXPECT_STREQ(r.machine, "x86_64");

  // A version text without a blank adds no parenthesised part.
  platform_t::fill_from(r, "Sys", "1.0", "noblank", std::string(40, 'm').c_str());
  // The description still holds the 40 characters of the machine name, so it is built from the
  // argument and not from the shortened machine field.
  EXPECT_EQ(std::string(r.description), "Sys 1.0 " + std::string(40, 'm'));
  EXPECT_EQ(std::string(r.machine), std::string(31, 'm'));  // cut to the field

  // The 300 characters exceed the description field; 255 remain, which leaves the text terminated.
  std::string long_release(300, 'r');
  platform_t::fill_from(r, "Sys", long_release.c_str(), "a b", "m");
  EXPECT_EQ(std::string(r.description).size(), 255u);

  // Null arguments are accepted, and the fields then take fixed fallback texts.
  platform_t::fill_from(r, nullptr, nullptr, nullptr, nullptr);
  EXPECT_STREQ(r.short_name, "fbsd");
  EXPECT_STREQ(r.machine, "i386");
  EXPECT_STREQ(r.description, "");

  // Here the data comes from the running host, so just the system name can be known beforehand.
  platform_t::fill(r);
  EXPECT_EQ(std::string(r.system_name), "Linux");
}

TEST(Startup, PlatformNames) {
  // Codes without an entry of their own fall back to a name for their group: 0x01050900 gives
  // "Android Unknown" and 0x02020700 gives "Windows9x/unknown".
  struct case_t {
    unsigned code;
    const char* name;
  } cases[] = {{0x01800000, "FreeBSD"},          {0x01010000, "Linux"},
               {0x01000000, "Posix/unknown"},    {0x01050100, "Android Phone"},
               {0x01050200, "Android Tabblet"},  {0x01050000, "Android"},
               {0x01050900, "Android Unknown"},  {0x01830000, "MacOS "},
               {0x01810000, "NetBSD"},           {0x00800000, "unknown"},
               {0x03010000, "Netware"},          {0x02000000, "Windows/unknown"},
               {0x02010100, "Windows CE"},       {0x02010000, "Win32s"},
               {0x02020300, "Windows Me"},       {0x02020700, "Windows9x/unknown"},
               {0x01990000, " x86"},             {0x02230407, "Windows XP Professional x64"},
               {0x02130600, "Windows Vista IA64"}, {0x0203ff00, "Windows NT/unknown x86"}};
  for (const case_t& c : cases) {
    // The leading = shows that platform_name appends to the string and keeps what it held.
    std::string out = "=";
    platform_name(out, c.code);
    EXPECT_EQ(out, std::string("=") + c.name) << std::hex << c.code;
  }
}

TEST(Startup, Reports) {
  // Declared before the guard, so the logger outlives the time it is installed as root.
  vx_test::capture_logger_t log(LL_INFO);
  vx_test::root_logger_guard_t g(&log);
  log_system_info();
  // The day count is optional: a host up for less than a day prints just the clock part.
  EXPECT_TRUE(has_line(log.lines(), R"( ntc .*\[Linux\] System uptime is (\d+-)?\d\d:\d\d:\d\d$)"));
  EXPECT_TRUE(has_line(log.lines(), R"(\[Linux\] Load average: \d+\.\d\d \d+\.\d\d \d+\.\d\d$)"));
  EXPECT_TRUE(has_line(log.lines(), R"(\[Linux\] Physical memory: \d+MB in use, \d+MB free, \d+MB active, \d+MB shared$)"));
  EXPECT_TRUE(has_line(log.lines(), R"(\[Linux\] Virtual memory: \d+MB total, \d+MB committed, \d+MB swap used$)"));

  // Without this, lines of the first report could satisfy the searches below.
  log.clear();
  std::string a0 = "vexil-agent", a1 = "-c", a2 = "/etc/my agent.conf";
  char* argv[] = {&a0[0], &a1[0], &a2[0]};
  platform_t p;
  platform_t::fill_from(p, "Linux", "6.1", "#1 x", "x86_64");
  log_startup_info(p, 3, argv);
  // The delimiter re is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_TRUE(has_line(log.lines(), R"re(Running at "[^"]+" computer under "Linux 6\.1 x86_64 \(x\)" operating system$)re"));
  EXPECT_TRUE(has_line(log.lines(), R"(Running under ".+" account$)"));
  EXPECT_TRUE(has_line(log.lines(), R"(Using command line: vexil-agent -c "/etc/my agent\.conf"$)"));

  // Nothing is formatted when NOTICE is off.
  log.clear();
  log.set_level(LL_WARNING);
  log_system_info();
  log_startup_info(p, 3, argv);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Startup, MeminfoFile) {
  // A writable array, because mkstemp puts the chosen name in place of the X characters.
  char path[] = "/tmp/meminfoXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner scope closes the stream, which flushes the text to disk before read_meminfo opens
    // the file.
    std::ofstream out(path);
    out << "MemTotal:       16384000 kB\nMemFree:         1024000 kB\n"
           "MemAvailable:    8192000 kB\nBuffers:          10 kB\nActive:          4096000 kB\n"
           "Active(anon):    1 kB\nShmem:            204800 kB\nSwapTotal:       2048000 kB\n"
           "SwapFree:        1024000 kB\nCommitted_AS:    9000000 kB\n";
  }
  platform::meminfo_t m;
  ASSERT_TRUE(platform::read_meminfo(m, path));
  // Figures stay in the file's kB; nothing is converted to bytes.
  EXPECT_EQ(m.total, 16384000u);
  EXPECT_EQ(m.free, 1024000u);
  EXPECT_EQ(m.available, 8192000u);
  EXPECT_EQ(m.active, 4096000u);  // not "Active(anon)"
  EXPECT_EQ(m.shared, 204800u);
  EXPECT_EQ(m.swap_free, 1024000u);
  EXPECT_EQ(m.committed, 9000000u);
  {
    std::ofstream out(path);
    // A readable file with none of the known fields counts as a failure, just as the missing file
    // does below.
    out << "Nothing: 1 kB\n";
  }
  platform::meminfo_t none;
  EXPECT_FALSE(platform::read_meminfo(none, path));
  unlink(path);
  EXPECT_FALSE(platform::read_meminfo(none, path));
  EXPECT_GT(platform::page_size(), 0);
}

TEST(Startup, AtomicBackends) {
  // The order matters: the loop ends with false, so the multiprocessor backend serves the counting
  // below and stays selected afterwards.
  for (bool giant : {true, false}) {
    select_atomic_backend(giant);
    EXPECT_STREQ(the_atomic_type, giant ? "giant locked" : "x86 multiprocessor");
    atomic32_t a(5);
    // cas returns the value it found, whether or not it stored: 5 is not 4, so 5 comes back and
    // stays.
    EXPECT_EQ(a.cas(4, 9), 5u);
    EXPECT_EQ(a.get(), 5u);
    EXPECT_EQ(a.cas(5, 9), 5u);
    EXPECT_EQ(a.get(), 9u);
    EXPECT_EQ(a.exchange(1), 9u);
    // The value goes from 1 to 3, then 2, 1 and 0; decrement gives false on reaching zero.
    EXPECT_EQ(a.fetch_add(2), 1u);
    EXPECT_TRUE(a.decrement());
    EXPECT_TRUE(a.decrement());
    EXPECT_FALSE(a.decrement());
    // Starting at the largest 32-bit value makes the addition carry into the upper half, which a
    // 32-bit operation would lose.
    atomic64_t b(0xFFFFFFFFull);
    EXPECT_EQ(b.fetch_add(1), 0xFFFFFFFFull);
    EXPECT_EQ(b.get(), 0x100000000ull);
    // Adding the negated value brings the sum to zero, and add_test reports that as false.
    EXPECT_FALSE(b.add_test(static_cast<d_uint64_t>(-0x100000000ll)));
    int x = 1, y = 2;
    void* p = &x;
    EXPECT_EQ(atomic64_t::exchange_pointer(&p, &y), &x);
    EXPECT_EQ(p, &y);
  }
  // Concurrent counting stays exact.
  atomic32_t counter(0);
  // Four threads with 10000 increments each must give 40000; a lost update would leave less.
  std::vector<pthread_t> threads(4);
  for (pthread_t& t : threads)
    pthread_create(&t, nullptr, [](void* c) -> void* {
      for (int i = 0; i < 10000; ++i) static_cast<atomic32_t*>(c)->increment();
      return nullptr;
    }, &counter);
  // The joins must come first, or the total would be read while threads still count.
  for (pthread_t& t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(counter.get(), 40000u);
}

}  // namespace startup_test
