// The schedule's three job sets in the agent's cache, as text archives, so
// that a schedule survives restarts and periods without a server.
#pragma once

#include <string>

#include "agent/jobs/job.h"

class cache_t;

namespace scheduler {

extern const char start_schedule_entry[];     // "start-schedule"
extern const char end_schedule_entry[];       // "end-schedule"
extern const char periodic_schedule_entry[];  // "periodic-schedule"

// Stores the three sets; a failure is logged and ends the store. Never throws.
void save_schedule(cache_t& cache, const job_sets_t& sets);

// Replaces the set with the entry's content. A missing entry gives an empty
// set; an entry whose file cannot be read throws the cache's error, and an
// archive other than the writer's exact form the archive's exception, both
// leaving the set empty.
void load_job_set(cache_t& cache, const std::string& entry, std::set<start_job_ptr_t>& set);
void load_job_set(cache_t& cache, const std::string& entry, std::set<end_job_ptr_t>& set);
void load_job_set(cache_t& cache, const std::string& entry, std::set<periodic_job_ptr_t>& set);

// The archive text of one set, and the set of an archive text. Only the
// exact form the writer makes loads; any other text throws the archive's
// exception (derived from std::exception) and leaves the set as it was.
template <class Set>
std::string archive_text(const Set& set);
template <class Set>
void from_archive_text(const std::string& text, Set& set);

}  // namespace scheduler
