#include "agent/jobs/schedule_archive.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/gregorian/greg_serialize.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <sstream>

#include "agent/core/cache.h"
#include "agent/core/intrusive_serialization.h"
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

template <class Set>
void from_archive_text(const std::string& text, Set& set) {
  std::istringstream in(text);
  boost::archive::text_iarchive ar(in);
  ar >> set;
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

template <class Set>
void load_set(cache_t& cache, const std::string& entry, Set& set) {
  std::string text;
  try {
    cache.load(entry, text);
  } catch (const std::exception&) {
    set.clear();
    return;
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
