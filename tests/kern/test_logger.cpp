/*
 * Tests the base logger through a subclass that keeps finished texts in memory, together with the
 * functions that turn level words, tags and facility names into numbers. A message passes from a
 * per-level member through the threshold test and the header formatter to write(), so its outcome
 * is read from the stored lines. The listener tests start at report() instead, and their listeners
 * log back through the logger that is calling them. The last test formats lines with no logger as
 * root and then with one.
 */
#include "kern/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kern/lstr.h"
#include "tests/support/log_capture.h"

namespace logger_test {

// Overrides write() alone, so that what these tests see is the base
// logger's own behaviour: it keeps every finished text.
class write_only_logger_t : public if_logger_t {
 public:
  std::size_t write(const char* text) override {
    lines.push_back(text);
    return lines.back().size();
  }
  // Raises a notification by hand, so listeners can be tested without a real write failure.
  void report(int level, const std::string& text) { notify_listeners(level, text); }
  std::vector<std::string> lines;
};

// Keeps each notification as "level:text", then logs back through its source and can throw. The
// entry is stored first, so a failing call leaves one too.
class recording_listener_t : public if_log_listener_t {
 public:
  void on_log(if_logger_t* source, int level, const std::string& text) override {
    seen.push_back(std::to_string(level) + ":" + text);
    // Anything logged back through the reporting logger is dropped.
    source->crit("from listener");
    if (fail) throw std::runtime_error("listener failed");
  }
  std::vector<std::string> seen;
  bool fail = false;
};



TEST(LogLevels, WordsAndTags) {
  struct case_t {
    const char* word;
    bool ok;
    int level;
  } cases[] = {{"all", true, 12},     {"DeBuG2", true, 11}, {"warning", true, 2},
               {"CRIT", true, 0},     {"trace1", true, 6},  {"WARN", false, 77},
               {"FATAL", false, 77},  {"", false, 77}};
  for (const case_t& c : cases) {
    // 77 is no level: a failed lookup has to leave it as it was, which the table expects for its
    // three failing words.
    int level = 77;
    EXPECT_EQ(log_level_by_name(c.word, &level), c.ok) << c.word;
    EXPECT_EQ(level, c.level) << c.word;
  }
  // Numbers outside the table, on either side, get the name "ALL" instead of reading past its
  // ends.
  EXPECT_STREQ(log_level_full_name(13), "ALL");
  EXPECT_STREQ(log_level_full_name(-1), "ALL");
  EXPECT_STREQ(log_level_full_name(3), "NOTICE");

  // Short tags are matched exactly, unlike the full words: "INF" and "inf " both fail. "unk"
  // yields 13, one above the highest real level.
  int level = -7;
  EXPECT_TRUE(log_level_by_short_name(lstr_t("unk"), &level));
  EXPECT_EQ(level, 13);
  EXPECT_TRUE(log_level_by_short_name(lstr_t("FTL"), &level));
  EXPECT_EQ(level, 0);
  level = -7;
  EXPECT_FALSE(log_level_by_short_name(lstr_t("INF"), &level));
  EXPECT_FALSE(log_level_by_short_name(lstr_t("inf "), &level));
  EXPECT_EQ(level, -7);
}

TEST(LogLevels, SyslogFacilities) {
  // Facilities come back already shifted left by three bits, ready to be combined with a priority:
  // local7 is 23, and 23 * 8 = 184. Since kern is a valid 0, failure has to be -1.
  EXPECT_EQ(syslog_facility_by_name("LOCAL7"), 184);
  EXPECT_EQ(syslog_facility_by_name("Console"), 112);
  EXPECT_EQ(syslog_facility_by_name("kern"), 0);
  EXPECT_EQ(syslog_facility_by_name("authpriv"), 80);
  EXPECT_EQ(syslog_facility_by_name(""), -1);
  EXPECT_EQ(syslog_facility_by_name("local8"), -1);
}

TEST(Logger, ThresholdAndTags) {
  write_only_logger_t log;
  // The threshold is inclusive: at 4, info (4) and crit (0) pass while trace (5) is dropped.
  EXPECT_EQ(log.get_level(), 4);
  log.trace("dropped %s", "x");
  log.info("kept %d", 4);
  log.crit("kept %d", 0);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find(" inf "), std::string::npos);
  EXPECT_NE(log.lines[1].find(" FTL "), std::string::npos);
  EXPECT_EQ(log.lines[0].substr(log.lines[0].size() - 6), "kept 4");

  // A threshold of -1 silences even crit, because 0 is above it, but -5 still passes the
  // comparison.
  log.set_level(-1);
  log.crit("nothing");
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.is_enabled(-5));
  EXPECT_FALSE(log.is_enabled(0));
  log.set_level(12);
  EXPECT_FALSE(log.is_enabled(13));
  EXPECT_STREQ(log.level_name(13), "db3");
  EXPECT_STREQ(log.level_name(-1), "db3");
  EXPECT_STREQ(log.level_name(2), "wrn");

  // Every per-level member logs at its own level.
  typedef void (if_logger_t::*member_t)(const char*, ...);
  // The order matters: the index of each member is the level it must log at, and the loop uses it
  // to look up the expected tag.
  member_t members[] = {&if_logger_t::crit,   &if_logger_t::error,  &if_logger_t::warning,
                        &if_logger_t::notice, &if_logger_t::info,   &if_logger_t::trace,
                        &if_logger_t::trace1, &if_logger_t::trace2, &if_logger_t::trace3,
                        &if_logger_t::debug,  &if_logger_t::debug1, &if_logger_t::debug2,
                        &if_logger_t::debug3};
  for (int i = 0; i <= 12; ++i) {
    log.lines.clear();
    (log.*members[i])("m%d", i);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(std::string(" ") + log_level_tags[i] + " "), std::string::npos);
    std::string tail = " m" + std::to_string(i);
    EXPECT_EQ(log.lines[0].substr(log.lines[0].size() - tail.size()), tail);
  }
  log.lines.clear();
  log_printf(&log, 30, "unchecked");  // log() itself filters: above the threshold
  EXPECT_TRUE(log.lines.empty());
}

TEST(Logger, HeaderLayout) {
  write_only_logger_t log;
  log.info("hello %s", "world");
  ASSERT_EQ(log.lines.size(), 1u);
  // Thread without a registered runnable: "noname" fills the six columns.
  std::regex re(R"(^\d{8}\.\d{6}\.\d{2} inf \[ *(\d+)\] noname hello world$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log.lines[0], m, re)) << log.lines[0];
  // The number in brackets is the process id, right-aligned with blanks.
  EXPECT_EQ(std::stoul(m[1]), static_cast<unsigned long>(getpid()));

  std::string out;
  // The process id is padded to five columns and the name to six, followed by one blank, so "main"
  // is followed by three. 999 / 10 gives 99, the largest value for the two digits of hundredths.
  format_log_header_at(out, "ntc", 2026, 1, 2, 12, 0, 59, 999 / 10, 42, "main");
  EXPECT_EQ(out, "20260102.120059.99 ntc [   42] main   ");
  // Values wider than their columns are kept whole, and the year 999 gains a leading zero. The
  // same string is passed again, so its old content has to be replaced.
  format_log_header_at(out, "FTL", 999, 12, 31, 3, 4, 5, 0, 1234567, "a-long-name");
  EXPECT_EQ(out, "09991231.030405.00 FTL [1234567] a-long-name ");
}

TEST(Logger, Listeners) {
  write_only_logger_t log;
  recording_listener_t a;
  // Null is ignored, and adding the same listener twice registers it once, so one report gives one
  // entry.
  log.add_listener(nullptr);
  EXPECT_EQ(log.listener_count(), 0u);
  log.add_listener(&a);
  log.add_listener(&a);
  EXPECT_EQ(log.listener_count(), 1u);

  log.report(1, "disk full");
  ASSERT_EQ(a.seen.size(), 1u);
  EXPECT_EQ(a.seen[0], "1:disk full");
  EXPECT_TRUE(log.lines.empty());  // the listener's own message was dropped
  EXPECT_EQ(log.get_level(), 4);   // and the threshold is back

  // An exception from a listener reaches the caller of report(), and the threshold still has to be
  // 4 afterwards.
  a.fail = true;
  EXPECT_THROW(log.report(0, "again"), std::runtime_error);
  EXPECT_EQ(log.get_level(), 4);

  log.remove_listener(&a);
  // Removing a listener that is no longer registered does nothing.
  log.remove_listener(&a);
  EXPECT_EQ(log.listener_count(), 0u);
}

// While one thread tells the listeners, another thread's lines go out, and
// a level it sets meanwhile (a reconfiguration) stays.
TEST(Logger, ListenersHoldBackOnlyTheirThread) {
  struct other_thread_listener_t : if_log_listener_t {
    void on_log(if_logger_t* source, int, const std::string&) override {
      source->crit("from listener");
      std::thread other([source] {
        source->error("from another thread");
        source->set_level(LL_DEBUG);
      });
      // The join happens inside the notification, so the test would hang if the logger held a lock
      // that the other thread's calls need.
      other.join();
      source->crit("from listener again");
    }
  };
  write_only_logger_t log;
  other_thread_listener_t listener;
  log.add_listener(&listener);
  log.report(LL_CRIT, "disk full");
  // Both messages from the notifying thread are dropped, before and after the other thread ran;
  // only that thread's line is stored.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("from another thread"), std::string::npos);
  EXPECT_EQ(log.get_level(), LL_DEBUG);
  // Once report() has returned, the thread that made it can log again.
  log.crit("after");
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST(Logger, FormatLogLine) {
  std::string out;
  {
    // With a null root the line is still built. Its tag comes from the level argument, so 2 gives
    // "wrn" whatever the text says.
    vx_test::root_logger_guard_t g(nullptr);
    format_log_line(out, 2, "notice %d", 7);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(^\d{8}\.\d{6}\.\d{2} wrn \[ *\d+\] \S+ +notice 7\n$)")))
        << out;
  }
  write_only_logger_t root;
  vx_test::root_logger_guard_t g(&root);
  const char* text = format_log_line(out, 4, "via %s", "root");
  // The returned pointer refers to the buffer of out, so it is valid only until out is changed or
  // destroyed.
  EXPECT_EQ(text, out.c_str());
  EXPECT_NE(out.find(" inf "), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 9), "via root\n");
  EXPECT_TRUE(root.lines.empty());  // formatting only, nothing written
}

}  // namespace logger_test
