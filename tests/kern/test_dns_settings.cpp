// Resolver settings: the setters' stored values and TRACE lines, the
// statistics line and the timer that counts every query.
#include "kern/dns_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace dns_settings_test {

using root_guard_t = vx_test::root_logger_guard_t;
using written_lines_logger_t = vx_test::capture_logger_t;

// The message part of a logged line (after the header) without its newline.
std::string message_of(const std::string& line, const char* from) {
  // Cuts at the first occurrence of the marker, so a header followed by "[DNS] x" and a newline
  // becomes "[DNS] x". A line without the marker comes back whole, which makes a failed comparison
  // show what was logged.
  std::string::size_type at = line.find(from);
  if (at == std::string::npos) return line;
  std::string m = line.substr(at);
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

class dns_settings_test_t : public ::testing::Test {
 protected:
  void SetUp() override { log.set_level(LL_DEBUG3); }
  // Clears the process-wide settings for the next test. The guard in a test body is gone by now,
  // so a null root logger is set here to keep these calls quiet.
  void TearDown() override {
    root_guard_t g(nullptr);
    dns::resolver::set_timeout(0, 0);
    dns::resolver::set_servers("");
    dns::resolver::set_domains(nullptr, 0);
  }
  // Empties the log as well, so each call returns the lines written since the one before.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const std::string& l : log.lines()) out.push_back(message_of(l, "[DNS]"));
    log.clear();
    return out;
  }
  written_lines_logger_t log{LL_INFO};
};

TEST_F(dns_settings_test_t, TimeoutAndTriesWithTheirDefaults) {
  root_guard_t g(&log);
  // Each row pairs the given values with the stored ones and the two lines. A 0 selects the
  // default, 5 seconds or 3 tries. Passing the default explicitly gives the same text as passing
  // 0, and a single second is written in the singular.
  struct case_t {
    unsigned seconds, tries;
    unsigned stored_seconds, stored_tries;
    const char* first;
    const char* second;
  } cases[] = {
      {1, 0, 1, 3, "[DNS] Resolver timeout set to 1 second",
       "[DNS] Resolver retry count set to it's default value 3"},
      {0, 0, 5, 3, "[DNS] Resolver timeout set to it's default value (5 seconds)",
       "[DNS] Resolver retry count set to it's default value 3"},
      {5, 3, 5, 3, "[DNS] Resolver timeout set to it's default value (5 seconds)",
       "[DNS] Resolver retry count set to it's default value 3"},
      {30, 7, 30, 7, "[DNS] Resolver timeout set to 30 seconds",
       "[DNS] Resolver retry count set to 7"},
  };
  for (const case_t& c : cases) {
    dns::resolver::set_timeout(c.seconds, c.tries);
    EXPECT_EQ(dns::resolver::g_seconds.get(), c.stored_seconds);
    EXPECT_EQ(dns::resolver::g_tries.get(), c.stored_tries);
    EXPECT_EQ(messages(), (std::vector<std::string>{c.first, c.second}));
  }
}

TEST_F(dns_settings_test_t, ServersAndDomainsAreCopied) {
  root_guard_t g(&log);
  std::string list = "127.0.0.1:5353,192.0.2.1";
  dns::resolver::set_servers(list);
  // Changing the caller's string after the call shows that the setter kept its own copy.
  list[0] = 'X';
  EXPECT_EQ(dns::resolver::get_servers(), "127.0.0.1:5353,192.0.2.1");
  dns::resolver::set_servers("");
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "[DNS] Resolver DNS server list set to \"127.0.0.1:5353,192.0.2.1\"",
                            "[DNS] Resolver DNS server list cleared"}));

  char a[] = "one.test", b[] = "two.test";
  char* domains[] = {a, b};
  dns::resolver::set_domains(domains, 2);
  a[0] = 'X';  // the caller's array may change or go away
  EXPECT_EQ(dns::resolver::get_domains(), (std::vector<std::string>{"one.test", "two.test"}));
  // A count of 0 clears the list even though the array is there.
  dns::resolver::set_domains(domains, 0);
  EXPECT_TRUE(dns::resolver::get_domains().empty());
  // A null array clears the list too, whatever the count says; the 3 must not lead to a read.
  dns::resolver::set_domains(nullptr, 3);
  EXPECT_TRUE(dns::resolver::get_domains().empty());
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "[DNS] Resolver DNS domains list set to \"one.test,two.test\"",
                            "[DNS] Resolver DNS domains list cleared",
                            "[DNS] Resolver DNS domains list cleared"}));
}

TEST_F(dns_settings_test_t, StatisticsAndTimer) {
  root_guard_t g(&log);
  const d_uint64_t count = dns::resolver::g_count.get();
  // The counter covers the whole process, so the line for zero calls can be checked just when no
  // lookup has run before. It also shows that an average over zero calls gives 0 instead of a
  // division by zero.
  if (count == 0) {
    dns::resolver::log_stat(timegap_t());
    EXPECT_EQ(messages(), (std::vector<std::string>{"[DNS] Total 0 calls, 0 ms average time"}));
  }
  try {
    // The timer lives inside the try block, so unwinding destroys it before the handler runs. Its
    // destructor does the counting and logging, which is how a failed query is included.
    dns::resolve_timer_t timer("a.test");
    throw std::runtime_error("query failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(dns::resolver::g_count.get(), count + 1);
  std::vector<std::string> lines = messages();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the line is compared, because the measured time differs from run to run.
  EXPECT_EQ(lines[0].find("[DNS] Resolve \"a.test\" time is "), 0u) << lines[0];

  // Average of whole milliseconds, remainder dropped.
  const d_uint64_t ms = dns::resolver::g_ms.get();
  dns::resolver::add_stat(1000);
  dns::resolver::add_stat(1001);
  // Three calls were added since count was read: the timer and the two add_stat calls. ms was read
  // after the timer, so it already includes that share. With count 0 and ms 1 the average is 2002
  // / 3 = 667, and the remainder of 1 is dropped.
  const d_uint64_t n = count + 3, avg = (ms + 2001) / n;
  dns::resolver::log_stat(timegap_t());
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"[DNS] Total " + std::to_string(n) + " calls, " +
                                      std::to_string(avg) + " ms average time"}));
}

}  // namespace dns_settings_test
