// The message queue's stored queues (text archives of report commands), as
// a damaged disk or a crash can leave them. Any text either loads as each of
// the three queues or is refused with an exception derived from
// std::exception, which the queue logs before the next flush replaces the
// entry. Only the writer's exact form loads: a loaded stat or conf queue
// (and a jobx queue of one report, whose order cannot differ) is written
// back to the very bytes it was read from. Every report kept after loading
// makes a command the builder accepts (a refused head would hold the stat
// queue for ever), and the queue stores to a text that loads back to the
// same queue.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "agent/link/report_cmds.h"
#include "fuzz/fuzz_target.h"

namespace {

void report_queues_fuzz_sendable(const cmd_t& report) {
  const cmd_t::command_ptr command = report.make_command(cmd_t::callback_t());
  VX_FUZZ_CHECK(command != nullptr);
  command->build();
}

template <class Queue>
bool report_queues_fuzz_load(const std::string& text, Queue& queue) {
  try {
    queue_from_archive(text, queue);
    return true;
  } catch (const std::exception&) {
    VX_FUZZ_CHECK(queue.empty());
    return false;
  }
}

template <class Queue>
void report_queues_fuzz_round_trip(const Queue& queue) {
  const std::string stored = queue_archive(queue);
  Queue again;
  VX_FUZZ_CHECK(report_queues_fuzz_load(stored, again));
  VX_FUZZ_CHECK(again.size() == queue.size());
  VX_FUZZ_CHECK(queue_archive(again) == stored);
}

// Each report's archive of its own, sorted.
std::vector<std::string> report_queues_fuzz_each(const jobx_queue_t& queue) {
  std::vector<std::string> each;
  for (const jobx_cmd_ptr& j : queue) each.push_back(queue_archive(jobx_queue_t{j}));
  std::sort(each.begin(), each.end());
  return each;
}

// A set keeps its reports in the order of their addresses, which a reload
// changes: the reports are compared one by one.
void report_queues_fuzz_round_trip(const jobx_queue_t& queue) {
  const std::string stored = queue_archive(queue);
  jobx_queue_t again;
  VX_FUZZ_CHECK(report_queues_fuzz_load(stored, again));
  VX_FUZZ_CHECK(again.size() == queue.size());
  VX_FUZZ_CHECK(report_queues_fuzz_each(again) == report_queues_fuzz_each(queue));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  stat_queue_t stat;
  if (report_queues_fuzz_load(text, stat)) {
    VX_FUZZ_CHECK(queue_archive(stat) == text);
    std::size_t bad_lines = 0;
    keep_sendable(stat, bad_lines);
    for (const stat_cmd_ptr& s : stat) report_queues_fuzz_sendable(*s);
    report_queues_fuzz_round_trip(stat);
  }

  conf_queue_t conf;
  if (report_queues_fuzz_load(text, conf)) {
    VX_FUZZ_CHECK(queue_archive(conf) == text);
    keep_sendable(conf);
    for (const conf_queue_t::value_type& c : conf) {
      VX_FUZZ_CHECK(c.second->config_id == c.first);
      report_queues_fuzz_sendable(*c.second);
    }
    report_queues_fuzz_round_trip(conf);
  }

  jobx_queue_t jobx;
  if (report_queues_fuzz_load(text, jobx)) {
    if (jobx.size() <= 1) VX_FUZZ_CHECK(queue_archive(jobx) == text);
    keep_sendable(jobx);
    for (const jobx_cmd_ptr& j : jobx) report_queues_fuzz_sendable(*j);
    report_queues_fuzz_round_trip(jobx);
  }
  return 0;
}
