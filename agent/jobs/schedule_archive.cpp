#include "agent/jobs/schedule_archive.h"

#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/gregorian/greg_serialize.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <initializer_list>
#include <limits>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "agent/core/archive_text_reader.h"
#include "agent/core/cache.h"
#include "agent/core/intrusive_serialization.h"
#include "agent/jobs/schedule_text.h"
#include "kern/logger.h"

namespace boost {
namespace serialization {

template <class Archive>
void serialize(Archive& ar, scheduler::task_t& t, const unsigned int) {
  ar& t.name;
}

template <class Archive>
void serialize(Archive& ar, scheduler::log_task_t& t, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::task_t>(t);
  ar& t.message;
}

template <class Archive>
void serialize(Archive& ar, scheduler::rozad_task_t& t, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::task_t>(t);
  ar& t.settings;
}

template <class Archive>
void serialize(Archive& ar, scheduler::run_task_t& t, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::task_t>(t);
  ar& t.synchronous;
  ar& t.path;
  ar& t.args;
}

template <class Archive>
void serialize(Archive& ar, scheduler::job_t& j, const unsigned int) {
  ar& j.task;
}

template <class Archive>
void serialize(Archive& ar, scheduler::at_start_job_t& j, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::job_t>(j);
}

template <class Archive>
void serialize(Archive& ar, scheduler::at_end_job_t& j, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::job_t>(j);
}

template <class Archive>
void serialize(Archive& ar, scheduler::periodic_job_t& j, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::job_t>(j);
  ar& j.run_missed;
  ar& j.last_run;
  ar& j.next_run;
}

template <class Archive>
void serialize(Archive& ar, scheduler::every_n_mins_job_t& j, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::periodic_job_t>(j);
  ar& j.minutes;
}

template <class Archive>
void serialize(Archive& ar, scheduler::hourly_job_t& j, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::periodic_job_t>(j);
  ar& j.minute;
}

template <class Archive>
void serialize(Archive& ar, scheduler::daily_job_t& j, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::periodic_job_t>(j);
  ar& j.time_of_day;
}

template <class Archive>
void serialize(Archive& ar, scheduler::weekly_job_t& j, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::periodic_job_t>(j);
  ar& j.time_of_day;
  ar& j.weekday;
}

template <class Archive>
void serialize(Archive& ar, scheduler::monthly_job_t& j, const unsigned int) {
  ar& boost::serialization::base_object<scheduler::periodic_job_t>(j);
  ar& j.time_of_day;
  ar& j.day;
}

}  // namespace serialization
}  // namespace boost

BOOST_SERIALIZATION_ASSUME_ABSTRACT(scheduler::task_t)
BOOST_SERIALIZATION_ASSUME_ABSTRACT(scheduler::job_t)
BOOST_SERIALIZATION_ASSUME_ABSTRACT(scheduler::periodic_job_t)

// Registered here, in the unit that reads and writes the archives, so that
// static linking always keeps them.
BOOST_CLASS_EXPORT_GUID(scheduler::log_task_t, "scheduler::log_task_t")
BOOST_CLASS_EXPORT_GUID(scheduler::rozad_task_t, "scheduler::rozad_task_t")
BOOST_CLASS_EXPORT_GUID(scheduler::run_task_t, "scheduler::run_task_t")
BOOST_CLASS_EXPORT_GUID(scheduler::at_start_job_t, "scheduler::at_start_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::at_end_job_t, "scheduler::at_end_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::every_n_mins_job_t, "scheduler::every_n_mins_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::hourly_job_t, "scheduler::hourly_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::daily_job_t, "scheduler::daily_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::weekly_job_t, "scheduler::weekly_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::monthly_job_t, "scheduler::monthly_job_t")

namespace scheduler {

const char start_schedule_entry[] = "start-schedule";
const char end_schedule_entry[] = "end-schedule";
const char periodic_schedule_entry[] = "periodic-schedule";

template <class Set>
std::string archive_text(const Set& set) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive ar(out);
    const Set copy(set);
    ar << copy;
  }
  return out.str();
}

namespace {

namespace bg = boost::gregorian;
namespace bp = boost::posix_time;

// The stored sets are read by a reader of exactly the text the writer above
// makes (agent/core/archive_text_reader.h), not by the library's own
// reader: a forged class or object id made that one hand out a null job or
// task, a job as its own task, or an object of a class no pointer of the set
// may hold, or index past its tables. Besides the tokens, this reader checks:
//  - class ids given in the order the writer hands them out: it numbers every
//    class when it first meets it, those it writes no id for included (the
//    set, the pointer wrappers, the bases, the date library's classes, the
//    argument list); a class's tracking flag and version follow its first
//    use and hold the values the writer gives;
//  - each pointer as a new object of one of the classes its place may hold:
//    the element class of the set (at start, at end, or one of the five
//    periodic ones), a task class under a job. The scheduler's sets never
//    hold a null job or a job without a task, and every job has a task of
//    its own: a null tag or a reference to an object read before is refused
//    (the library would load a null the writer wrote, and fail later);
//  - the values within what the writer can store: a time unset or a date of
//    the calendar and a time within its day, a weekday, and a periodic job's
//    fields as the job checks them (check_fields), the one check the
//    schedule's parser applies to every job it builds;
//  - no more jobs than one schedule holds (max_schedule_jobs): a larger set
//    could only keep the agent busy starting and reporting them.
// Whether a periodic job has a run after its next one within the calendar
// is not asked here: a job the parser took (its first run within the
// calendar) may have none, and the set it is stored in must load whole. The
// scheduler drops such a job alone once it is due.
// An object is created only once its class is known, and is held from then
// on, so that a refusal frees everything read so far.
enum schedule_class_t {
  SET_CLASS,
  JOB_POINTER_CLASS,
  TASK_POINTER_CLASS,
  PERIODIC_BASE,
  JOB_BASE,
  TASK_BASE,
  PTIME_CLASS,
  DATE_CLASS,
  DURATION_CLASS,
  ARGS_CLASS,
  WEEKDAY_CLASS,
  // Written through pointers.
  AT_START_JOB,
  AT_END_JOB,
  EVERY_N_MINS_JOB,
  HOURLY_JOB,
  DAILY_JOB,
  WEEKLY_JOB,
  MONTHLY_JOB,
  LOG_TASK,
  ROZAD_TASK,
  RUN_TASK,
  SCHEDULE_CLASSES
};

const char* export_key(schedule_class_t c) {
  using boost::serialization::guid;
  switch (c) {
    case AT_START_JOB: return guid<at_start_job_t>();
    case AT_END_JOB: return guid<at_end_job_t>();
    case EVERY_N_MINS_JOB: return guid<every_n_mins_job_t>();
    case HOURLY_JOB: return guid<hourly_job_t>();
    case DAILY_JOB: return guid<daily_job_t>();
    case WEEKLY_JOB: return guid<weekly_job_t>();
    case MONTHLY_JOB: return guid<monthly_job_t>();
    case LOG_TASK: return guid<log_task_t>();
    case ROZAD_TASK: return guid<rozad_task_t>();
    case RUN_TASK: return guid<run_task_t>();
    default: return "";
  }
}

// The last tick of a day, the longest time of day of a time point.
const unsigned long long last_tick_of_day = 24ULL * 3600 * bp::time_duration::ticks_per_second() - 1;

class schedule_archive_reader_t : public archive_text_reader_t {
 public:
  explicit schedule_archive_reader_t(const std::string& text) : archive_text_reader_t(text) {
    for (int& id : ids_) id = -1;
  }

  // The header and the set's own preamble; the element count.
  std::size_t container() {
    header();
    object_class(SET_CLASS);
    const std::size_t count = number(' ', std::numeric_limits<std::size_t>::max());
    // Every job takes many more bytes than a blank and a digit.
    if (count > left() / 2) damaged("more jobs than the text holds");
    if (count > max_schedule_jobs)
      damaged(("more jobs than a schedule holds: " + std::to_string(count) + ", at most " +
               std::to_string(max_schedule_jobs))
                  .c_str());
    // The elements' class version.
    if (number(' ', 0) != 0) damaged();
    return count;
  }

  void element(start_job_ptr_t& job) {
    object_class(JOB_POINTER_CLASS);
    // The set's element class is concrete: the writer registers it before
    // it looks at the pointer, without its key.
    registered(AT_START_JOB);
    pointer({AT_START_JOB}, "a job");
    job = new at_start_job_t;
    job_base(*job);
  }

  void element(end_job_ptr_t& job) {
    object_class(JOB_POINTER_CLASS);
    registered(AT_END_JOB);
    pointer({AT_END_JOB}, "a job");
    job = new at_end_job_t;
    job_base(*job);
  }

  void element(periodic_job_ptr_t& job) {
    periodic_job(job);
    try {
      job->check_fields();
    } catch (const std::out_of_range& e) {
      damaged(e.what());
    }
  }

 private:
  void periodic_job(periodic_job_ptr_t& job) {
    object_class(JOB_POINTER_CLASS);
    switch (pointer({EVERY_N_MINS_JOB, HOURLY_JOB, DAILY_JOB, WEEKLY_JOB, MONTHLY_JOB}, "a periodic job")) {
      case EVERY_N_MINS_JOB: {
        every_n_mins_job_t* j = new every_n_mins_job_t;
        job = j;
        periodic_base(*j);
        j->minutes = u32_field();
        return;
      }
      case HOURLY_JOB: {
        hourly_job_t* j = new hourly_job_t;
        job = j;
        periodic_base(*j);
        j->minute = u32_field();
        return;
      }
      case DAILY_JOB: {
        daily_job_t* j = new daily_job_t;
        job = j;
        periodic_base(*j);
        j->time_of_day = time_of_day_field();
        return;
      }
      case WEEKLY_JOB: {
        weekly_job_t* j = new weekly_job_t;
        job = j;
        periodic_base(*j);
        j->time_of_day = time_of_day_field();
        object_class(WEEKDAY_CLASS);
        j->weekday = bg::greg_weekday(static_cast<unsigned short>(number(' ', 6)));
        return;
      }
      default: {
        monthly_job_t* j = new monthly_job_t;
        job = j;
        periodic_base(*j);
        j->time_of_day = time_of_day_field();
        j->day = static_cast<std::uint16_t>(number(' ', 0xFFFF));
        return;
      }
    }
  }

  void periodic_base(periodic_job_t& job) {
    object_class(PERIODIC_BASE);
    job_base(job);
    job.run_missed = number(' ', 1) != 0;
    job.last_run = time_point();
    job.next_run = time_point();
  }

  void job_base(job_t& job) {
    object_class(JOB_BASE);
    object_class(TASK_POINTER_CLASS);
    switch (pointer({LOG_TASK, ROZAD_TASK, RUN_TASK}, "a task")) {
      case LOG_TASK: {
        log_task_t* t = new log_task_t;
        job.task = t;
        task_base(*t);
        t->message = string_field();
        return;
      }
      case ROZAD_TASK: {
        rozad_task_t* t = new rozad_task_t;
        job.task = t;
        task_base(*t);
        t->settings = string_field();
        return;
      }
      default: {
        run_task_t* t = new run_task_t;
        job.task = t;
        task_base(*t);
        t->synchronous = number(' ', 1) != 0;
        t->path = string_field();
        object_class(ARGS_CLASS);
        std::size_t count = number(' ', std::numeric_limits<std::size_t>::max());
        if (count > left() / 2) damaged("more arguments than the text holds");
        if (number(' ', 0) != 0) damaged();
        for (; count > 0; --count) t->args.push_back(string_field());
        return;
      }
    }
  }

  void task_base(task_t& task) {
    object_class(TASK_BASE);
    task.name = string_field();
  }

  // Unset, or a date and its time of day. The scheduler's times are the
  // clock's or made from them, never the date library's infinities.
  ptime time_point() {
    object_class(PTIME_CLASS);
    object_class(DATE_CLASS);
    const std::string date = string_field();
    if (date == "not-a-date-time") return ptime(bp::not_a_date_time);
    return ptime(calendar_day(date), duration(last_tick_of_day));
  }

  // YYYYMMDD, a day the calendar has.
  static bg::date calendar_day(const std::string& text) {
    if (text.size() != 8) damaged("not a date");
    for (char c : text)
      if (c < '0' || c > '9') damaged("not a date");
    try {
      return bg::date(static_cast<unsigned short>(std::stoi(text.substr(0, 4))),
                      static_cast<unsigned short>(std::stoi(text.substr(4, 2))),
                      static_cast<unsigned short>(std::stoi(text.substr(6, 2))));
    } catch (const std::out_of_range&) {
      damaged("no such date");
    }
  }

  // A time of at most max ticks, as the date library writes one that is not
  // special: hours, minutes, seconds and the fraction.
  bp::time_duration duration(unsigned long long max) {
    const unsigned long long ticks = duration_ticks(max / (3600 * bp::time_duration::ticks_per_second()));
    if (ticks > max) damaged("a time of day out of range");
    return bp::time_duration(0, 0, 0, static_cast<bp::time_duration::fractional_seconds_type>(ticks));
  }

  // A job's time of day, as duration writes it, within the bound the job
  // checks: the hours the library writes in 32 bits make a sum within 64.
  bp::time_duration time_of_day_field() {
    try {
      return time_of_day_of_ticks(duration_ticks(0xFFFFFFFFu));
    } catch (const std::out_of_range& e) {
      damaged(e.what());
    }
  }

  // The ticks of a time written as duration writes it, of at most max_hours
  // hours.
  unsigned long long duration_ticks(unsigned long long max_hours) {
    object_class(DURATION_CLASS);
    if (number(' ', 1) != 0) damaged("a special time where a time of day is expected");
    const unsigned long long ticks_per_second = bp::time_duration::ticks_per_second();
    const unsigned long long hours = number(' ', max_hours);
    const unsigned long long minutes = number(' ', 59);
    const unsigned long long seconds = number(' ', 59);
    const unsigned long long fraction = number(' ', ticks_per_second - 1);
    return ((hours * 60 + minutes) * 60 + seconds) * ticks_per_second + fraction;
  }

  std::uint32_t u32_field() { return static_cast<std::uint32_t>(number(' ', 0xFFFFFFFFu)); }

  // A class the text needs no id for: numbered on its first use, when its
  // tracking flag and version follow.
  void object_class(schedule_class_t c) {
    if (ids_[c] >= 0) return;
    ids_[c] = next_id_++;
    class_info(0, c == DURATION_CLASS ? boost::serialization::version<bp::time_duration>::value : 0);
  }

  void registered(schedule_class_t c) {
    if (ids_[c] < 0) ids_[c] = next_id_++;
  }

  // A pointer's class, one of those its place may hold (what: the place),
  // and the new object's id.
  schedule_class_t pointer(std::initializer_list<schedule_class_t> allowed, const char* what) {
    separator(' ');
    if (at("-1")) damaged((std::string("a null pointer where ") + what + " is expected").c_str());
    const unsigned long long id = number(0, static_cast<unsigned long long>(next_id_));
    schedule_class_t found = SCHEDULE_CLASSES;
    if (id == static_cast<unsigned long long>(next_id_)) {
      // A class met for the first time, named by its export key.
      const std::string key = string_field();
      for (schedule_class_t c : allowed)
        if (ids_[c] < 0 && key == export_key(c)) found = c;
      if (found == SCHEDULE_CLASSES) unknown_class((key.substr(0, 64) + " where " + what + " is expected").c_str());
      ids_[found] = next_id_++;
    } else {
      for (schedule_class_t c : allowed)
        if (ids_[c] >= 0 && static_cast<unsigned long long>(ids_[c]) == id) found = c;
      if (found == SCHEDULE_CLASSES)
        unknown_class(("class id " + std::to_string(id) + " where " + what + " is expected").c_str());
    }
    if (!ready_[found]) {
      class_info(1, 0);
      ready_[found] = true;
    }
    if (left() > 0 && text_[pos_] == ' ')
      damaged((std::string("an object read before where ") + what + " is expected").c_str());
    if (number('\n', objects_) != objects_) damaged();
    ++objects_;
    return found;
  }

  int next_id_ = 0;
  int ids_[SCHEDULE_CLASSES];
  bool ready_[SCHEDULE_CLASSES] = {};
  // The objects read so far, each job and task.
  unsigned long long objects_ = 0;
};

}  // namespace

// A set is replaced only by a whole archive.
template <class Set>
void from_archive_text(const std::string& text, Set& set) {
  schedule_archive_reader_t reader(text);
  Set read;
  for (std::size_t n = reader.container(); n > 0; --n) {
    typename Set::value_type job;
    reader.element(job);
    read.insert(job);
  }
  reader.end();
  set.swap(read);
}

template std::string archive_text(const std::set<start_job_ptr_t>&);
template std::string archive_text(const std::set<end_job_ptr_t>&);
template std::string archive_text(const std::set<periodic_job_ptr_t>&);
template void from_archive_text(const std::string&, std::set<start_job_ptr_t>&);
template void from_archive_text(const std::string&, std::set<end_job_ptr_t>&);
template void from_archive_text(const std::string&, std::set<periodic_job_ptr_t>&);

void save_schedule(cache_t& cache, const job_sets_t& sets) {
  try {
    cache.store(start_schedule_entry, archive_text(sets.start_jobs));
    cache.store(end_schedule_entry, archive_text(sets.end_jobs));
    cache.store(periodic_schedule_entry, archive_text(sets.periodic_jobs));
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Scheduler] Failed to save schedule: %s", e.what());
  }
}

namespace {

// The cache's word for an entry that was never stored (or was dropped):
// the file is not there.
bool missing_entry(const std::exception& e) {
  static const char no_file[] = "No such file: ";
  return std::strncmp(e.what(), no_file, sizeof no_file - 1) == 0;
}

template <class Set>
void load_set(cache_t& cache, const std::string& entry, Set& set) {
  set.clear();
  std::string text;
  try {
    cache.load(entry, text);
  } catch (const std::exception& e) {
    // No schedule yet is no fault. A file that is there and cannot be read
    // (a digest mismatch, a failed check of its path) is a schedule lost:
    // the caller says so and keeps the file aside.
    if (missing_entry(e)) return;
    throw;
  }
  from_archive_text(text, set);
}

}  // namespace

void load_job_set(cache_t& cache, const std::string& entry, std::set<start_job_ptr_t>& set) {
  load_set(cache, entry, set);
}
void load_job_set(cache_t& cache, const std::string& entry, std::set<end_job_ptr_t>& set) {
  load_set(cache, entry, set);
}
void load_job_set(cache_t& cache, const std::string& entry, std::set<periodic_job_ptr_t>& set) {
  load_set(cache, entry, set);
}

}  // namespace scheduler
