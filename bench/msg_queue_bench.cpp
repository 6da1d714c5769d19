// Reports per second through the message queue: stored after each report
// (flush) beside the same queue kept in memory only, at several queue
// lengths. The server is away, so the queue only grows; every ten reports
// it is rebuilt at its length outside the timed region.
//   msg_queue_bench   (from a Release build with VEXIL_BENCH=ON)
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdlib>
#include <string>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/link/msg_queue.h"
#include "bench/ratio_reporter.h"
// The tests' agent stand-in: plain C++, no test framework behind it.
#include "tests/agent/core/core_fakes.h"

namespace {

const std::string& cache_dir() {
  static const std::string dir = [] {
    char name[] = "/tmp/vexil_bench_msgq_XXXXXX";
    const char* made = ::mkdtemp(name);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

const std::string line = "0f8fad5b-d9cb-469f-a165-70867728950e 44 1520 3 0 0 0 0 0 0 0 0 12 0 4 root";

struct bench_queue_t {
  bench_queue_t() {
    cache.reset(cache_t::create(agent, cache_dir(), false));
    config_t empty;
    cache->configure(empty);
    agent.holder<cache_t>().set(cache.get());
  }
  // A new queue holding length reports, all stored when durable (the
  // memory-only queue has no cache to write to).
  void rebuild(long length, bool durable) {
    agent.holder<cache_t>().set(durable ? cache.get() : nullptr);
    queue.reset(msg_queue_t::create(agent));
    agent.holder<msg_queue_t>().set(queue.get());
    config_t empty;
    queue->configure(empty);
    for (long i = 0; i < length; ++i) queue->statistics(line);
    if (durable) queue->flush();
  }
  core_test::fake_agent_t agent;
  boost::intrusive_ptr<cache_t> cache;
  boost::intrusive_ptr<msg_queue_t> queue;
};

void run_reports(benchmark::State& state, bool durable) {
  bench_queue_t b;
  int since = 0;
  b.rebuild(state.range(0), durable);
  for (auto _ : state) {
    if (since == 10) {
      state.PauseTiming();
      b.rebuild(state.range(0), durable);
      since = 0;
      state.ResumeTiming();
    }
    b.queue->statistics(line);
    if (durable) b.queue->flush();
    ++since;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_report_flushed(benchmark::State& state) { run_reports(state, true); }
void BM_report_memory_only(benchmark::State& state) { run_reports(state, false); }

// Fixed counts: a rebuild every ten reports costs far more than a report.
BENCHMARK(BM_report_flushed)->Arg(10)->Arg(1000)->Arg(20000)->Iterations(30)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_report_memory_only)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench_ratio::run(argc, argv,
                                  {{"flushed / memory only, 10 queued", "BM_report_flushed/10",
                                    "BM_report_memory_only/10"},
                                   {"flushed / memory only, 1000 queued", "BM_report_flushed/1000",
                                    "BM_report_memory_only/1000"},
                                   {"flushed / memory only, 20000 queued", "BM_report_flushed/20000",
                                    "BM_report_memory_only/20000"}});
  std::system(("rm -rf '" + cache_dir() + "'").c_str());
  return rc;
}
