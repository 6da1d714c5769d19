/*
 * Checks how schedule text becomes jobs. The text, a record count followed by six tokens per
 * record, goes through parse_schedule_text, which yields items keyed by id, then section and
 * parameter; apply_schedule_items turns those into jobs in the start, end and periodic sets of a
 * job_sets_t, scheduled from a given time. Errors in the text as a whole are thrown by the parser,
 * while a fault in one item is logged and that item is skipped. The tests therefore look at
 * exceptions for the first step, and at the sets and the captured log for the second.
 */
#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>
#include <vector>

#include "agent/jobs/schedule_text.h"
#include "tests/agent/jobs/jobs_test_util.h"

namespace schedule_text_test {

namespace bp = boost::posix_time;
using namespace scheduler;

// A Tuesday at 10:00. The expected runs depend on it: 03:30 has already passed that day, and the
// next Monday is April 8.
const ptime now = bp::time_from_string("2024-04-02 10:00:00");

// One record of the schedule text.
struct rec_t {
  // The type picks the value that counts: "0" takes text, "1" takes number as an unsigned 32-bit
  // value and "2" takes number as a bool. All fields are strings so that tests can also write
  // malformed values.
  std::string section, param, id, type, text, number;
};

// Joins with single spaces and adds none at the end, because an extra space would count as another
// token. Fields are written as they are, so a space inside a value has to be given as %S. An empty
// vector gives "0", the empty schedule.
std::string records(const std::vector<rec_t>& recs) {
  std::string s = std::to_string(recs.size());
  for (const auto& r : recs)
    s +=
        " " + r.section + " " + r.param + " " + r.id + " " + r.type + " " + r.text + " " + r.number;
  return s;
}

// The text slot is still filled, with %Z, because a record needs all six tokens even when only the
// number is used.
rec_t num(const std::string& section, const std::string& param, const std::string& value,
          const std::string& id = "12") {
  return {section, param, id, "1", "%Z", value};
}
rec_t txt(const std::string& section, const std::string& param, const std::string& value,
          const std::string& id = "12") {
  return {section, param, id, "0", value, "0"};
}

// A log item with the given time records.
std::vector<rec_t> log_item(const std::vector<rec_t>& time, const std::string& state = "1",
                            const std::string& id = "12") {
  // The State record must stay first: tests replace element 0 to send a State of the wrong kind.
  std::vector<rec_t> r = {num("Job", "State", state, id), txt("Action", "Class", "log_job_t", id),
                          txt("Action", "Name", "nightly", id),
                          txt("Action", "Log", "good%Smorning", id)};
  for (auto t : time) {
    // num and txt default to id 12, so the copy gets the id of this item; otherwise the time
    // records would form a second item under another id.
    t.id = id;
    r.push_back(t);
  }
  return r;
}

// 7 records of 6 tokens plus the count make 43 tokens. State, the three Action records and the
// three Time records share id 12 and so form one item.
const std::string worked_example =
    "7 Job State 12 1 %Z 1 Action Class 12 0 log_job_t 0 Action Name 12 0 nightly 0 Action Log 12 "
    "0 good%Smorning 0 Time Class 12 0 daily_job_t 0 Time Hour 12 1 %Z 3 Time Minute 12 1 %Z 30";

TEST(ScheduleText, WorkedExample) {
  jobs_test::log_guard_t logs;
  job_sets_t sets;
  apply_schedule_items(sets, parse_schedule_text(worked_example), now);
  ASSERT_EQ(1u, sets.periodic_jobs.size());
  EXPECT_TRUE(sets.start_jobs.empty());
  // The cast gives null for any other kind of job, and the assertion then ends the test before the
  // pointer is used.
  auto* job = dynamic_cast<daily_job_t*>(sets.periodic_jobs.begin()->get());
  ASSERT_NE(nullptr, job);
  EXPECT_EQ(bp::hours(3) + bp::minutes(30), job->time_of_day);
  // State 1 enables the job without catching up on missed runs; State 3, tested further down, sets
  // run_missed.
  EXPECT_FALSE(job->run_missed);
  // 03:30 on April 2 is already past at 10:00, so the first run falls on April 3.
  EXPECT_EQ(bp::time_from_string("2024-04-03 03:30:00"), job->next_run);
  auto* task = dynamic_cast<log_task_t*>(job->task.get());
  ASSERT_NE(nullptr, task);
  EXPECT_EQ("nightly", task->name);
  EXPECT_EQ("good morning", task->message);
  EXPECT_TRUE(logs.log.has(
      LL_DEBUG2,
      "[Scheduler] Task scheduled for 2024-Apr-03 03:30:00, now = 2024-Apr-02 10:00:00"));
}

TEST(ScheduleText, WholeTextErrors) {
  const std::string lexical =
      "bad lexical cast: source type value could not be interpreted as target";
  // The count is read as unsigned, so "-1" wraps to 2^64 - 1 and fails the limit of 64000. "64000"
  // itself passes that limit but then lacks its 384000 record tokens. A space after the worked
  // example adds a 44th, empty token, whereas a newline becomes part of the last number, "30\n",
  // which does not convert. The State value 4294967296 is 2^32, one more than 32 bits hold.
  struct row_t {
    std::string text;
    std::string error;  // empty: accepted
  } rows[] = {
      {"0", ""},
      {"+0", ""},
      {"", lexical},
      {" 0", lexical},
      {"x", lexical},
      {"0 ", "invalid number of tokens"},
      {"1", "invalid number of tokens"},
      {"-1 a b c 1 %Z 1", "too many records: 18446744073709551615, at most 64000"},
      {"18446744073709551615", "too many records: 18446744073709551615, at most 64000"},
      {"64001", "too many records: 64001, at most 64000"},
      {"64000", "invalid number of tokens"},
      {worked_example + " ", "invalid number of tokens"},
      {worked_example + "\n", lexical},
      {"1 Job State 12 2 %Z x", "bool format unrecognized: x"},
      {"1 Job State 12 7 %Z 1", "format unrecognized: 7"},
      {"1 Job State 12 1 %Z 4294967296", lexical},
      {"1 Job State 12 1 %Z 1x", lexical},
      {"1 Job State 12 1 %Z -1", ""},
      {"1 Action Name 12 0 a% 0", "single % at end: \"a%\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Stays empty when nothing is thrown, which is what the accepted rows expect.
    std::string error;
    try {
      parse_schedule_text(row.text);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(row.error, error);
  }
  // At most max_schedule_jobs items, disabled ones and those skipped
  // included: the sets stored from a schedule are read back with that bound.
  for (std::size_t n : {max_schedule_jobs, max_schedule_jobs + 1}) {
    std::vector<rec_t> recs;
    // A distinct id per record makes each record an item of its own. With 1001 records the text is
    // far below the limit of 64000 records, so it is the item limit that is hit.
    for (std::size_t id = 1; id <= n; ++id) recs.push_back(num("Job", "State", "0", std::to_string(id)));
    std::string error;
    try {
      EXPECT_EQ(n, parse_schedule_text(records(recs)).size());
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(n > max_schedule_jobs ? "too many items: more than 1000" : "", error) << n;
  }
  // The empty schedule builds nothing.
  job_sets_t sets;
  apply_schedule_items(sets, parse_schedule_text("0"), now);
  EXPECT_TRUE(sets.start_jobs.empty() && sets.end_jobs.empty() && sets.periodic_jobs.empty());
  // A later record replaces an earlier one, kind included; the number takes
  // its two's complement.
  auto items = parse_schedule_text("2 Job State 12 0 a 0 Job State 12 1 %Z -1");
  // -1 becomes 2^32 - 1. boost::get throws if the value still holds the text of the first record,
  // so this line also checks that the kind was replaced.
  EXPECT_EQ(4294967295u, boost::get<std::uint32_t>(items["12"]["Job"]["State"]));
}

// The server's words and ids are logged escaped and cut to the field bound.
TEST(ScheduleText, ServerFieldsAreBoundedInTheLog) {
  // The log keeps 1024 bytes of the field, counted before escaping: "yearly" and the newline from
  // %N take 7, leaving room for 1017 of the 1500 letters, and 483 are reported as cut. The newline
  // itself is written as %0A.
  const std::string long_word(1500, 'w');
  std::vector<rec_t> state_as_text = log_item({txt("Time", "Class", "at_start_job_t")}, "1", "7\r");
  // Sends State as text, so reading it as a number throws boost::bad_get and the item is skipped.
  // The carriage return in the id must appear as %0D in that message.
  state_as_text[0] = txt("Job", "State", "1", "7\r");
  struct row_t {
    std::vector<rec_t> recs;
    int level;
    std::string line;
  } rows[] = {
      {log_item({txt("Time", "Class", "yearly%N" + long_word)}), LL_ERROR,
       "scheduling policy \"yearly%0A" + long_word.substr(0, 1017) + "...(483 bytes more)\" is not supported"},
      {log_item({txt("Time", "Class", "at_start_job_t")}, "0", "1\x1b[2J"), LL_DEBUG2,
       "Skipping disabled job with id 1%1B[2J"},
      {state_as_text, LL_ERROR,
       "Skipping unparsable item with id 7%0D: boost::bad_get: failed value get using boost::get"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    jobs_test::log_guard_t logs;
    job_sets_t sets;
    apply_schedule_items(sets, parse_schedule_text(records(row.recs)), now);
    EXPECT_TRUE(logs.log.has(row.level, row.line));
  }
}

TEST(ScheduleText, ItemsBuiltAndSkipped) {
  jobs_test::log_guard_t logs;
  const std::string bad_get = "boost::bad_get: failed value get using boost::get";
  // The hour rows lie around this limit. Hour -1 arrives as 4294967295 and is out of range, as is
  // 1000000000. The minute 4294967295 is only about 71582788 hours, so it passes this check but
  // leads past the year 9999 and fails later, with the calendar error.
  const std::string time_of_day_range = "Time of day is out of range 0..75386039:59:59.999999";
  const rec_t daily = txt("Time", "Class", "daily_job_t");
  // Each row is one schedule with a single item. An empty error together with a null job_class
  // means the item is dropped without the "unparsable" message, as for disabled jobs, unusable ids
  // and unknown policies or tasks.
  struct row_t {
    const char* what;
    std::vector<rec_t> recs;
    std::string error;      // the skip's reason, or empty
    const char* job_class;  // the job built, or null
    std::function<void(job_sets_t&)> check;
  } rows[] = {
      {"worked example", log_item({daily, num("Time", "Hour", "3"), num("Time", "Minute", "30")}),
       "", "daily", nullptr},
      {"disabled 0", log_item({daily, num("Time", "Hour", "3"), num("Time", "Minute", "30")}, "0"),
       "", nullptr, nullptr},
      {"disabled 2", log_item({daily, num("Time", "Hour", "3"), num("Time", "Minute", "30")}, "2"),
       "", nullptr, nullptr},
      {"state 3", log_item({daily, num("Time", "Hour", "3"), num("Time", "Minute", "30")}, "3"), "",
       "daily", [](job_sets_t& s) { EXPECT_TRUE((*s.periodic_jobs.begin())->run_missed); }},
      {"id 0", log_item({txt("Time", "Class", "at_start_job_t")}, "1", "0"), "", nullptr, nullptr},
      {"id %Z", log_item({txt("Time", "Class", "at_start_job_t")}, "1", "%Z"), "", nullptr,
       nullptr},
      {"at start", log_item({txt("Time", "Class", "at_start_job_t")}), "", "start", nullptr},
      {"at end", log_item({txt("Time", "Class", "at_end_job_t")}), "", "end", nullptr},
      {"no action",
       {num("Job", "State", "1"), daily, num("Time", "Hour", "3"), num("Time", "Minute", "3")},
       "cannot find item \"Action\"",
       nullptr,
       nullptr},
      {"no hour", log_item({daily, num("Time", "Minute", "30")}), "cannot find item \"Hour\"",
       nullptr, nullptr},
      {"state as text", log_item({daily}, "1"), "", nullptr, nullptr},  // replaced below
      {"every 0", log_item({txt("Time", "Class", "every_N_mins_job_t"), num("Time", "Every", "0")}),
       "", "every",
       [](job_sets_t& s) {
         auto* j = dynamic_cast<every_n_mins_job_t*>(s.periodic_jobs.begin()->get());
         // An interval of 0 is raised to 1 minute, so the job does not come due again at the same
         // instant; from 10:00 the next run is 10:01.
         EXPECT_EQ(1u, j->minutes);
         EXPECT_EQ(bp::time_from_string("2024-04-02 10:01:00"), j->next_run);
       }},
      {"weekly day 0 is Monday",
       log_item({txt("Time", "Class", "weekly_job_t"), num("Time", "Day", "0"),
                 num("Time", "Hour", "8"), num("Time", "Minute", "0")}),
       "", "weekly",
       [](job_sets_t& s) {
         auto* j = dynamic_cast<weekly_job_t*>(s.periodic_jobs.begin()->get());
         // The schedule counts days from Monday as 0, while Boost counts from Sunday as 0, so day
         // 0 is stored as 1.
         EXPECT_EQ(1, j->weekday.as_number());
         EXPECT_EQ(bp::time_from_string("2024-04-08 08:00:00"), j->next_run);
       }},
      {"weekly day 6 is Sunday",
       log_item({txt("Time", "Class", "weekly_job_t"), num("Time", "Day", "6"),
                 num("Time", "Hour", "8"), num("Time", "Minute", "0")}),
       "", "weekly",
       [](job_sets_t& s) {
         // The other end of the same shift: 6 + 1 wraps around to 0, Boost's Sunday.
         EXPECT_EQ(
             0, dynamic_cast<weekly_job_t*>(s.periodic_jobs.begin()->get())->weekday.as_number());
       }},
      {"weekly day 7",
       log_item({txt("Time", "Class", "weekly_job_t"), num("Time", "Day", "7"),
                 num("Time", "Hour", "8"), num("Time", "Minute", "0")}),
       "Weekday is out of range 0..6", nullptr, nullptr},
      {"monthly day 31 in April",
       log_item({txt("Time", "Class", "monthly_job_t"), num("Time", "Day", "31"),
                 num("Time", "Hour", "12"), num("Time", "Minute", "0")}),
       "", "monthly",
       [](job_sets_t& s) {
         // April has no day 31, so the run falls on its last day, the 30th.
         EXPECT_EQ(bp::time_from_string("2024-04-30 12:00:00"),
                   (*s.periodic_jobs.begin())->next_run);
       }},
      {"monthly day 0",
       log_item({txt("Time", "Class", "monthly_job_t"), num("Time", "Day", "0"),
                 num("Time", "Hour", "12"), num("Time", "Minute", "0")}),
       "Day of month value is out of range 1..31", nullptr, nullptr},
      {"monthly day 65567 keeps its low 16 bits",
       log_item({txt("Time", "Class", "monthly_job_t"), num("Time", "Day", "65567"),
                 num("Time", "Hour", "12"), num("Time", "Minute", "0")}),
       "", "monthly",
       [](job_sets_t& s) {
         // 65567 is 65536 + 31. The value is cut to 16 bits before the range check, which
         // therefore sees 31 and accepts it.
         EXPECT_EQ(31, dynamic_cast<monthly_job_t*>(s.periodic_jobs.begin()->get())->day);
       }},
      {"hour 25", log_item({daily, num("Time", "Hour", "25"), num("Time", "Minute", "0")}), "",
       "daily",
       [](job_sets_t& s) {
         // 25 hours after midnight of April 2 is April 3 at 01:00, which is still ahead of now.
         EXPECT_EQ(bp::time_from_string("2024-04-03 01:00:00"),
                   (*s.periodic_jobs.begin())->next_run);
       }},
      {"hour -1", log_item({daily, num("Time", "Hour", "-1"), num("Time", "Minute", "0")}),
       time_of_day_range, nullptr, nullptr},
      {"huge hour",
       log_item({daily, num("Time", "Hour", "1000000000"), num("Time", "Minute", "0")}),
       time_of_day_range, nullptr, nullptr},
      {"largest hour with the largest minute",
       log_item({daily, num("Time", "Hour", "4294967295"), num("Time", "Minute", "4294967295")}),
       time_of_day_range, nullptr, nullptr},
      {"hour 35000001, the run after the first past the calendar",
       log_item({daily, num("Time", "Hour", "35000001"), num("Time", "Minute", "0")}), "", "daily",
       [](job_sets_t& s) { EXPECT_EQ(6017, (*s.periodic_jobs.begin())->next_run.date().year()); }},
      {"huge minute",
       log_item({daily, num("Time", "Hour", "0"), num("Time", "Minute", "4294967295")}),
       "next run past the end of the calendar", nullptr, nullptr},
      {"huge every",
       log_item({txt("Time", "Class", "every_N_mins_job_t"), num("Time", "Every", "4294967295")}),
       "next run past the end of the calendar", nullptr, nullptr},
      {"unknown policy", log_item({txt("Time", "Class", "yearly_job_t")}), "", nullptr, nullptr},
      {"unknown task",
       {num("Job", "State", "1"), txt("Action", "Class", "mail_job_t"), txt("Action", "Name", "m"),
        txt("Time", "Class", "at_start_job_t")},
       "",
       nullptr,
       nullptr},
      {"run task",
       {num("Job", "State", "1"),
        txt("Action", "Class", "run_job_t"),
        txt("Action", "Name", "r"),
        {"Action", "Synchronous", "12", "2", "%Z", "1"},
        txt("Action", "Path", "/bin/echo"),
        txt("Action", "Args", "a%S\"b%Sc\""),
        txt("Time", "Class", "at_end_job_t"),
        txt("Other", "Thing", "ignored")},
       "",
       "end",
       [](job_sets_t& s) {
         auto* t = dynamic_cast<run_task_t*>((*s.end_jobs.begin())->task.get());
         EXPECT_TRUE(t->synchronous);
         EXPECT_EQ("/bin/echo", t->path);
         // %S is decoded before the arguments are split, giving a "b c". The quotes then keep the
         // second space inside one argument and are removed themselves.
         EXPECT_EQ((std::vector<std::string>{"a", "b c"}), t->args);
       }},
      {"unterminated args",
       {num("Job", "State", "1"),
        txt("Action", "Class", "run_job_t"),
        txt("Action", "Name", "r"),
        {"Action", "Synchronous", "12", "2", "%Z", "0"},
        txt("Action", "Path", "/bin/echo"),
        txt("Action", "Args", "\"a"),
        txt("Time", "Class", "at_end_job_t")},
       "Unterminated quote or backslash in command parameters",
       nullptr,
       nullptr},
      {"rozad task",
       {num("Job", "State", "1"), txt("Action", "Class", "unix_rozad_job_t"),
        txt("Action", "Name", "scan"), txt("Action", "ScanMode", "1%Ssettings"),
        txt("Time", "Class", "at_start_job_t")},
       "",
       "start",
       [](job_sets_t& s) {
         auto* t = dynamic_cast<rozad_task_t*>((*s.start_jobs.begin())->task.get());
         EXPECT_EQ("1 settings", t->settings);
       }},
  };
  // A State sent as text.
  rows[10].recs[0] = txt("Job", "State", "1");
  // Index 10 is the "state as text" row. Adding or removing a row above it shifts the index, and
  // this patch would then change a different case.
  rows[10].error = bad_get;

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new guard for each row, since some checks below require that a line is absent and must not
    // see what earlier rows logged.
    jobs_test::log_guard_t item_logs;
    job_sets_t sets;
    apply_schedule_items(sets, parse_schedule_text(records(row.recs)), now);
    const std::size_t built =
        sets.start_jobs.size() + sets.end_jobs.size() + sets.periodic_jobs.size();
    // Only whether job_class is null matters here; its text is not compared. The details of a job
    // are left to the row's check.
    EXPECT_EQ(row.job_class ? 1u : 0u, built);
    const std::string id = row.recs.back().id;
    if (row.error.empty()) {
      EXPECT_FALSE(item_logs.log.any_contains("Skipping unparsable item"));
    } else {
      EXPECT_TRUE(
          item_logs.log.has(LL_ERROR, "Skipping unparsable item with id " + id + ": " + row.error));
    }
    // The checks dereference begin() of a set, so they run only if something was built. A missing
    // job has already been reported by the count above.
    if (row.check && built) row.check(sets);
    // The row names select the extra log checks below, by prefix for "disabled" and "id " and by
    // the whole name for the others. Renaming a row can silently drop its check.
    const std::string what = row.what;
    if (what.find("disabled") == 0) {
      EXPECT_TRUE(item_logs.log.has(LL_DEBUG2, "Skipping disabled job with id 12"));
    }
    if (what == "unknown policy") {
      EXPECT_TRUE(
          item_logs.log.has(LL_ERROR, "scheduling policy \"yearly_job_t\" is not supported"));
    }
    if (what == "unknown task") {
      EXPECT_TRUE(
          item_logs.log.has(LL_DEBUG2, "[Scheduler] task_class \"mail_job_t\" is not supported"));
    }
    // Items with id 0 or %Z are dropped without any log line, unlike disabled ones, which leave a
    // debug message.
    if (what.find("id ") == 0) {
      EXPECT_TRUE(item_logs.log.lines().empty());
    }
  }
}

}  // namespace schedule_text_test
