// The scheduler's stored job sets (text archives of jobs and their tasks), as
// a damaged disk or another process of the agent's account can leave them.
// Any text either loads as each of the three sets or is refused with an
// exception derived from std::exception, which the scheduler logs before it
// starts without that set. Only the writer's exact form loads: a loaded set
// of one job is written back to the very bytes it was read from, and any
// loaded set stores to a text that loads back to the same jobs. What loads
// is touched as the scheduler touches it: each job's name and task, the
// check for a run missed while the agent was down, and for a periodic job
// the timer's turn: due at its next run, then run and scheduled again (a
// next run past the calendar may be refused there, and the scheduler then
// logs and drops that job alone). A loaded periodic job passes the check of
// its fields that the schedule's parser applies. Reading allocates no more
// than a fixed factor of the text's size.
#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "agent/jobs/schedule_archive.h"
#include "fuzz/fuzz_target.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace {

using namespace scheduler;

// Bytes allocated while a load is measured.
std::atomic<bool> schedule_archive_fuzz_measuring{false};
std::atomic<std::size_t> schedule_archive_fuzz_allocated{0};

void schedule_archive_fuzz_malloc_hook(const volatile void*, std::size_t size) {
  if (schedule_archive_fuzz_measuring.load(std::memory_order_relaxed))
    schedule_archive_fuzz_allocated.fetch_add(size, std::memory_order_relaxed);
}
void schedule_archive_fuzz_free_hook(const volatile void*) {}

const bool schedule_archive_fuzz_hooked =
    __sanitizer_install_malloc_and_free_hooks != nullptr &&
    __sanitizer_install_malloc_and_free_hooks(schedule_archive_fuzz_malloc_hook, schedule_archive_fuzz_free_hook);

template <class Set>
bool schedule_archive_fuzz_load(const std::string& text, Set& set) {
  schedule_archive_fuzz_allocated = 0;
  schedule_archive_fuzz_measuring = true;
  bool loaded = true;
  try {
    from_archive_text(text, set);
  } catch (const std::exception&) {
    loaded = false;
  }
  schedule_archive_fuzz_measuring = false;
  // A job with its task and its place in the set takes a few hundred bytes,
  // its text at least a dozen.
  if (schedule_archive_fuzz_hooked) VX_FUZZ_CHECK(schedule_archive_fuzz_allocated.load() <= 64 * text.size() + 4096);
  if (!loaded) VX_FUZZ_CHECK(set.empty());
  return loaded;
}

// Each job's archive of its own, sorted: a set keeps its jobs in the order
// of their addresses, which a reload changes.
template <class Set>
std::vector<std::string> schedule_archive_fuzz_each(const Set& set) {
  std::vector<std::string> each;
  for (const typename Set::value_type& job : set) each.push_back(archive_text(Set{job}));
  std::sort(each.begin(), each.end());
  return each;
}

const ptime schedule_archive_fuzz_now(boost::gregorian::date(2026, 12, 15), boost::posix_time::hours(12));

void schedule_archive_fuzz_touch(const job_t& job) {
  VX_FUZZ_CHECK(job.task != nullptr);
  const task_t& task = *job.task;
  VX_FUZZ_CHECK(typeid(task) == typeid(log_task_t) || typeid(task) == typeid(rozad_task_t) ||
                typeid(task) == typeid(run_task_t));
  VX_FUZZ_CHECK(job.name().size() == task.name.size());
}

void schedule_archive_fuzz_touch(periodic_job_t& job) {
  schedule_archive_fuzz_touch(static_cast<const job_t&>(job));
  bool fields_pass = true;
  try {
    job.check_fields();
  } catch (const std::exception&) {
    fields_pass = false;
  }
  VX_FUZZ_CHECK(fields_pass);
  const ptime& now = schedule_archive_fuzz_now;
  try {
    if (job.run_missed && !job.next_run.is_not_a_date_time() && job.next_run < now) {
      job.mark_run(now);
      job.schedule(now);
    }
    if (job.next_run.is_not_a_date_time()) return;
    // The timer's turn: the job is due at its next run, and the next one
    // after that lies later.
    const ptime fired = job.next_run;
    VX_FUZZ_CHECK(job.is_due(fired));
    job.mark_run(fired);
    job.schedule(fired);
    VX_FUZZ_CHECK(job.next_run > fired);
  } catch (const std::exception&) {
  }
}

template <class Set>
void schedule_archive_fuzz_set(const std::string& text) {
  Set set;
  if (!schedule_archive_fuzz_load(text, set)) return;
  if (set.size() <= 1) VX_FUZZ_CHECK(archive_text(set) == text);
  const std::string stored = archive_text(set);
  Set again;
  VX_FUZZ_CHECK(schedule_archive_fuzz_load(stored, again));
  VX_FUZZ_CHECK(schedule_archive_fuzz_each(again) == schedule_archive_fuzz_each(set));
  for (const typename Set::value_type& job : set) schedule_archive_fuzz_touch(*job);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  schedule_archive_fuzz_set<std::set<start_job_ptr_t> >(text);
  schedule_archive_fuzz_set<std::set<end_job_ptr_t> >(text);
  schedule_archive_fuzz_set<std::set<periodic_job_ptr_t> >(text);
  return 0;
}
