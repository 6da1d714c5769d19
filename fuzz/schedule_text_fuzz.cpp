// The server's schedule text: any text either converts or is refused at its
// first bad record with a runtime_error or out_of_range, the number
// conversion's bad_lexical_cast or the %-decoding error; converted items
// are then built into jobs, which never throws. What is built is what the
// scheduler stores: each of the three sets loads back from its archive, as
// many jobs, each written back to the bytes it was stored as.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "agent/jobs/schedule_archive.h"
#include "agent/jobs/schedule_text.h"
#include "fuzz/fuzz_target.h"
#include "kern/exceptions.h"

namespace {

// Each job's archive of its own, sorted: a set keeps its jobs in the order
// of their addresses, which a reload changes.
template <class Set>
std::vector<std::string> schedule_text_fuzz_each(const Set& set) {
  std::vector<std::string> each;
  for (const typename Set::value_type& job : set) each.push_back(scheduler::archive_text(Set{job}));
  std::sort(each.begin(), each.end());
  return each;
}

template <class Set>
void schedule_text_fuzz_stored(const Set& set) {
  Set loaded;
  bool loads = true;
  try {
    scheduler::from_archive_text(scheduler::archive_text(set), loaded);
  } catch (const std::exception&) {
    loads = false;
  }
  VX_FUZZ_CHECK(loads);
  VX_FUZZ_CHECK(schedule_text_fuzz_each(loaded) == schedule_text_fuzz_each(set));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  scheduler::schedule_items_t items;
  try {
    items = scheduler::parse_schedule_text(text);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (const std::logic_error&) {
    return 0;
  } catch (const boost::bad_lexical_cast&) {
    return 0;
  } catch (const quoted_format_exception_shell_t&) {
    return 0;
  }
  static const scheduler::ptime now = boost::posix_time::time_from_string("2024-04-02 10:00:00");
  scheduler::job_sets_t sets;
  try {
    scheduler::apply_schedule_items(sets, items, now);
  } catch (...) {
    VX_FUZZ_CHECK(!"building the schedule threw");
  }
  schedule_text_fuzz_stored(sets.start_jobs);
  schedule_text_fuzz_stored(sets.end_jobs);
  schedule_text_fuzz_stored(sets.periodic_jobs);
  return 0;
}
