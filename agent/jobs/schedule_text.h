// The KS server's schedule text: a record count, then records of six
// blank-separated tokens (section, parameter, item id, type code, text
// value, number value). Records are grouped by item id; each enabled item
// becomes one task held by one job.
#pragma once

#include <boost/variant.hpp>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

#include "agent/jobs/job.h"

namespace scheduler {

typedef boost::variant<std::uint32_t, std::string, bool> item_value_t;
typedef std::map<std::string, item_value_t> schedule_params_t;
typedef std::map<std::string, schedule_params_t> schedule_sections_t;
typedef std::map<std::string, schedule_sections_t> schedule_items_t;

class not_found_t : public std::runtime_error {
 public:
  explicit not_found_t(const std::string& key)
      : std::runtime_error("cannot find item \"" + key + "\"") {}
};

// What one schedule may hold. A host runs a few dozen jobs at most; the
// bounds keep a schedule (and the sets stored from it, which are read back
// with the same bound) to what the agent starts, reports and stores within
// seconds. Records of sections the agent does not read count too.
const std::size_t max_schedule_jobs = 1000;
const std::uint64_t max_schedule_records = 64 * max_schedule_jobs;

// Converts the whole text or throws on the first bad record, and a text of
// more than max_schedule_records records or max_schedule_jobs items.
schedule_items_t parse_schedule_text(const std::string& text);

// Builds the jobs of the enabled items into sets, scheduling periodic jobs
// from now. An item that cannot be built is logged and skipped; never throws.
void apply_schedule_items(job_sets_t& sets, const schedule_items_t& items, const ptime& now);

// The task of an Action section; null for a class that is not supported.
task_ptr_t parse_task(const schedule_params_t& action);
// Builds the job of a Time section around task and adds it to its set.
void parse_time_policy(job_sets_t& sets, const schedule_params_t& time, bool run_missed,
                       const task_ptr_t& task, const ptime& now);

template <class Map>
const typename Map::mapped_type& find_item(const Map& map, const std::string& key) {
  typename Map::const_iterator it = map.find(key);
  if (it == map.end()) throw not_found_t(key);
  return it->second;
}

}  // namespace scheduler
