/*
 * Builds the scheduler's jobs from the server's text in two steps that fail differently.
 * parse_schedule_text turns the text into nested maps (item id, section, parameter) and throws on
 * a bad record, so a damaged text gives no items. apply_schedule_items then walks the items and
 * catches errors one item at a time, so a bad item costs only itself. For an enabled item,
 * parse_task builds the task from the Action section and parse_time_policy puts it into a job made
 * from the Time section. The functions share no state: the job sets and the current time come from
 * the caller.
 */
#include "agent/jobs/schedule_text.h"

#include <boost/lexical_cast.hpp>
#include <vector>

#include "kern/logger.h"
#include "kern/quoting.h"
#include "kern/textutil.h"

namespace scheduler {

namespace bp = boost::posix_time;

namespace {

// A blank ends a token wherever it stands, so two in a row give an empty token and a trailing one
// adds an empty token at the end: "1 a" gives two tokens, "1 a " three. Even an empty text gives
// one token, so the size minus one in parse_schedule_text cannot wrap.
std::vector<std::string> split_tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string::size_type from = 0;
  for (;;) {
    const std::string::size_type at = text.find(' ', from);
    tokens.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return tokens;
    from = at + 1;
  }
}

// Throws not_found_t for a missing key and boost::bad_get for a value of another type;
// apply_schedule_items turns either into a skipped item.
std::uint32_t number(const schedule_params_t& params, const char* key) {
  return boost::get<std::uint32_t>(find_item(params, key));
}

// The reference points into params, so it is valid only as long as that map keeps the value.
const std::string& text(const schedule_params_t& params, const char* key) {
  return boost::get<std::string>(find_item(params, key));
}

// Hour hours and Minute minutes, within the time of day a job may hold. The
// sum is counted in 64 bits first: two 32-bit numbers of hours and minutes
// fit there, not always in the date library's signed tick count.
time_duration hours_and_minutes(std::uint32_t hour, std::uint32_t minute) {
  const std::uint64_t per_minute = 60 * static_cast<std::uint64_t>(time_duration::ticks_per_second());
  // For 1 hour 30 minutes this is 60 + 30 = 90 times per_minute.
  return time_of_day_of_ticks(std::uint64_t{hour} * 60 * per_minute + minute * per_minute);
}

// Returns the concrete type, so that the caller can still set that type's own fields before the
// job becomes a periodic_job_ptr_t.
template <class Job>
boost::intrusive_ptr<Job> periodic(const task_ptr_t& task, bool run_missed) {
  boost::intrusive_ptr<Job> job(new Job);
  job->task = task;
  job->run_missed = run_missed;
  return job;
}

}  // namespace

schedule_items_t parse_schedule_text(const std::string& text) {
  // The count comes first, so that a text past the bound is refused before
  // its tokens take memory.
  const std::uint64_t count = boost::lexical_cast<std::uint64_t>(text.substr(0, text.find(' ')));
  if (count > max_schedule_records)
    throw std::runtime_error("too many records: " + std::to_string(count) + ", at most " +
                             std::to_string(max_schedule_records));
  const std::vector<std::string> tokens = split_tokens(text);
  // The first token is the count and the rest must be whole records: a count of 2 needs 13 tokens,
  // (13 - 1) / 6 = 2. This also keeps the reads up to i + 5 in the loop inside the vector.
  if ((tokens.size() - 1) % 6 != 0 || (tokens.size() - 1) / 6 != count)
    throw std::runtime_error("invalid number of tokens");
  schedule_items_t items;
  for (std::size_t i = 1; i < tokens.size(); i += 6) {
    const std::string& section = tokens[i];
    const std::string& param = tokens[i + 1];
    const std::string& id = tokens[i + 2];
    const std::string& type = tokens[i + 3];
    item_value_t value;
    // The type code picks the column: a text is taken from the fifth token of the record, a number
    // or bool from the sixth. The column not picked is ignored.
    if (type == "0") {
      std::string decoded;
      dequote_string(lstr_t(tokens[i + 4]), decoded);
      value = decoded;
    } else if (type == "1" || type == "3" || type == "4") {
      value = boost::lexical_cast<std::uint32_t>(tokens[i + 5]);
    } else if (type == "2") {
      if (tokens[i + 5] == "1")
        value = true;
      else if (tokens[i + 5] == "0")
        value = false;
      else
        throw std::runtime_error("bool format unrecognized: " + tokens[i + 5]);
    } else {
      throw std::runtime_error("format unrecognized: " + type);
    }
    // A repeated id, section and parameter overwrites the earlier value. The item is created
    // before the bound is checked, so the 1001st distinct id throws.
    items[id][section][param] = value;
    if (items.size() > max_schedule_jobs)
      throw std::runtime_error("too many items: more than " + std::to_string(max_schedule_jobs));
  }
  return items;
}

// Class and Name are both read before the class is compared, so an action that lacks either
// throws, even one whose class would only have given null.
task_ptr_t parse_task(const schedule_params_t& action) {
  const std::string task_class = text(action, "Class");
  const std::string name = text(action, "Name");
  task_ptr_t task;
  if (task_class == "log_job_t") {
    boost::intrusive_ptr<log_task_t> t(new log_task_t);
    t->message = text(action, "Log");
    task = t;
  } else if (task_class == "unix_rozad_job_t") {
    boost::intrusive_ptr<rozad_task_t> t(new rozad_task_t);
    t->settings = text(action, "ScanMode");
    KERN_LOG(LL_DEBUG2, "[Scheduler] Rozad settings: %s", log_field(t->settings).c_str());
    task = t;
  } else if (task_class == "run_job_t") {
    boost::intrusive_ptr<run_task_t> t(new run_task_t);
    t->synchronous = boost::get<bool>(find_item(action, "Synchronous"));
    t->path = text(action, "Path");
    // Throws on an open quote or a final backslash, so such an item is dropped while the schedule
    // is parsed, not when the job is due.
    split_command_line(text(action, "Args"), t->args);
    task = t;
  } else {
    KERN_LOG(LL_DEBUG2, "[Scheduler] task_class \"%s\" is not supported", log_field(task_class).c_str());
    return task_ptr_t();
  }
  task->name = name;
  return task;
}

// At-start and at-end jobs go straight into their sets and return. run_missed and now matter to
// periodic jobs alone, which all meet again at the checks after the last branch.
void parse_time_policy(job_sets_t& sets, const schedule_params_t& time, bool run_missed,
                       const task_ptr_t& task, const ptime& now) {
  const std::string policy = text(time, "Class");
  periodic_job_ptr_t job;
  if (policy == "at_start_job_t") {
    start_job_ptr_t j(new at_start_job_t);
    j->task = task;
    sets.start_jobs.insert(j);
    return;
  } else if (policy == "at_end_job_t") {
    end_job_ptr_t j(new at_end_job_t);
    j->task = task;
    sets.end_jobs.insert(j);
    return;
  } else if (policy == "every_N_mins_job_t") {
    const std::uint32_t every = number(time, "Every");
    auto j = periodic<every_n_mins_job_t>(task, run_missed);
    // An interval of 0 is taken as 1 minute.
    j->minutes = every ? every : 1;
    job = j;
  } else if (policy == "hourly_job_t") {
    auto j = periodic<hourly_job_t>(task, run_missed);
    j->minute = number(time, "Minute");
    job = j;
  } else if (policy == "daily_job_t") {
    const std::uint32_t hour = number(time, "Hour");
    const std::uint32_t minute = number(time, "Minute");
    auto j = periodic<daily_job_t>(task, run_missed);
    j->time_of_day = hours_and_minutes(hour, minute);
    job = j;
  } else if (policy == "weekly_job_t") {
    const std::uint32_t day = number(time, "Day");
    const std::uint32_t hour = number(time, "Hour");
    const std::uint32_t minute = number(time, "Minute");
    // Checked before the shift to Boost's numbering, where Sunday is 0: Monday goes from 0 to 1,
    // Saturday from 5 to 6, Sunday from 6 to 0.
    if (day > 6) throw std::out_of_range("Weekday is out of range 0..6");
    auto j = periodic<weekly_job_t>(task, run_missed);
    // The server counts from Monday (0) to Sunday (6).
    j->weekday = boost::gregorian::greg_weekday(day == 6 ? 0 : day + 1);
    j->time_of_day = hours_and_minutes(hour, minute);
    job = j;
  } else if (policy == "monthly_job_t") {
    const std::uint32_t day = number(time, "Day");
    const std::uint32_t hour = number(time, "Hour");
    const std::uint32_t minute = number(time, "Minute");
    auto j = periodic<monthly_job_t>(task, run_missed);
    j->day = static_cast<std::uint16_t>(day);
    j->time_of_day = hours_and_minutes(hour, minute);
    job = j;
  } else {
    KERN_LOG(LL_ERROR, "scheduling policy \"%s\" is not supported", log_field(policy).c_str());
    return;
  }
  // What the reader of the stored sets checks, so that the set stored from
  // this schedule loads again; then the first run within the calendar.
  job->check_fields();
  job->schedule(now);
  // Inserted last, so a throw from check_fields or schedule leaves the sets as they were.
  sets.periodic_jobs.insert(job);
}

void apply_schedule_items(job_sets_t& sets, const schedule_items_t& items, const ptime& now) {
  for (const auto& item : items) {
    const std::string& id = item.first;
    if (id == "%Z" || id == "0") continue;
    try {
      // Bit 0 of State enables the item and bit 1 becomes run_missed: 3 sets both, 1 enables
      // without run_missed, and 2 is skipped as disabled.
      const std::uint32_t state = number(find_item(item.second, "Job"), "State");
      if (!(state & 1)) {
        KERN_LOG(LL_DEBUG2, "Skipping disabled job with id %s", log_field(id).c_str());
        continue;
      }
      const task_ptr_t task = parse_task(find_item(item.second, "Action"));
      // Null means an unsupported class, which parse_task has already logged.
      if (!task) continue;
      parse_time_policy(sets, find_item(item.second, "Time"), (state & 2) != 0, task, now);
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "Skipping unparsable item with id %s: %s", log_field(id).c_str(), log_field(e.what()).c_str());
    }
  }
}

}  // namespace scheduler
