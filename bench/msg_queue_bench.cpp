// Reports per second through the message queue with a flush after each
// report (what a component's answer waits for), at 10, 1,000, 20,000 and
// 100,000 queued, each beside the fsync floor measured right before it in
// the same folder: a small file written, fsynced, renamed over its target
// and the folder fsynced.
//
// The server is away, so the queue only grows; every ten reports it is
// rebuilt at its length outside the timed region (its stored queues are
// dropped first, so that the rebuilt queue holds exactly that many). A
// queue stores each report before it takes it, so the rebuilt queue is
// stored as one entry and loaded, and one report filed to write it whole.
//
// A queue that keeps a journal beside its entry writes the entry whole now
// and then (when the journal has outgrown the entry, at least 64 KiB and at
// most 8 MiB of it); the reports timed here mostly append. BM_store_whole/N
// times that whole write at each length, and the summary spreads it over
// the reports between two such writes (that journal size over one report's
// journal record) to give the cost of a report in the long run.
//
// BM_report_4_components/N: four components reporting at once, each
// waiting for its own report's flush, as concurrent callers share writes.
//
// BM_report_accepted: a report filed and flushed, as BM_report_flushed, on
// a queue whose server accepts every report as soon as it comes (from a
// thread of its own, as a connection would): what a component waits for
// while the queue also stores the removal of what the server accepted.
// BM_backlog_delivered/N: N reports filed while the server is away, then
// delivered report by report to a server that accepts each at once, and
// the queue flushed; the time per report delivered, which must not grow
// with N.
// BM_paced_delivery/R: reports filed at R a second (four components, each
// at a quarter of it, for two seconds) on a queue whose server accepts
// each at once; the time from the first report filed to the last one
// accepted, and the counters filed_per_s and delivered_per_s.
// BM_startup_second_report/N: a queue started over N stored reports (no
// report filed since), connected to a server that accepts each at once:
// the time from the first report's acceptance to the second's, which the
// first removal's write may hold up. The counter start_ms is the queue's
// configure (the load, and what it stores), outside the timed region.
//   msg_queue_bench   (from a Release build with VEXIL_BENCH=ON)
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/msg_queue.h"
#include "agent/link/report_cmds.h"
#include "bench/ratio_reporter.h"
#include "kern/fdio.h"
#include "net2/proto/a2s_client.h"
// The tests' agent stand-in: plain C++, no test framework behind it.
#include "tests/agent/core/core_fakes.h"
#include "tests/agent/link/link_fakes.h"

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
const long lengths[] = {10, 1000, 20000, 100000};

// The stored stat queue of n reports, as a queue that took them stores it.
void store_reports(cache_t& cache, long n) {
  stat_queue_t reports;
  for (long i = 0; i < n; ++i) reports.push_back(stat_cmd_ptr(new statistics_cmd_t(line)));
  cache.store("stat-queue", queue_archive(reports));
}

struct bench_queue_t {
  bench_queue_t() {
    cache.reset(cache_t::create(agent, cache_dir(), false));
    config_t empty;
    cache->configure(empty);
    agent.holder<cache_t>().set(cache.get());
  }
  // A new queue holding exactly length reports, stored.
  void rebuild(long length) {
    queue.reset();
    for (const char* entry : {"stat-queue", "conf-queue", "jobx-queue"}) cache->drop(entry);
    msg_queue_options_t options;
    options.stat_limit = static_cast<std::size_t>(length) + 100;
    queue.reset(msg_queue_t::create(agent, options));
    agent.holder<msg_queue_t>().set(queue.get());
    if (length > 1) store_reports(*cache, length - 1);
    config_t empty;
    queue->configure(empty);
    if (length > 0) queue->statistics(line);
    queue->flush();
  }
  core_test::fake_agent_t agent;
  boost::intrusive_ptr<cache_t> cache;
  boost::intrusive_ptr<msg_queue_t> queue;
};

namespace a2s = net2::proto::a2s;

// The server: away (a report handed over fails at once), or accepting
// every report as it comes, from a thread of its own.
class accepting_client_t : public a2s::client_iface {
 public:
  accepting_client_t() : thread_([this] { run(); }) {}
  ~accepting_client_t() override {
    {
      std::lock_guard<std::mutex> l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void process_async_cmd(const a2s::async_cmd_ptr& cmd) override {
    std::lock_guard<std::mutex> l(m_);
    if (!online) return;
    held_.push_back(cmd);
    cv_.notify_all();
  }
  // When the first and the second report were accepted.
  std::chrono::steady_clock::duration second_gap() {
    std::lock_guard<std::mutex> l(m_);
    return accepted_ >= 2 ? second_at_ - first_at_ : std::chrono::steady_clock::duration::zero();
  }
  // Waits until count reports in all were accepted.
  void wait_accepted(std::uint64_t count) {
    std::unique_lock<std::mutex> l(m_);
    awaited_ = count;
    waiting_cv_.wait(l, [&] { return accepted_ >= count; });
    awaited_ = 0;
  }
  std::uint64_t accepted() {
    std::lock_guard<std::mutex> l(m_);
    return accepted_;
  }
  std::atomic<bool> online{false};

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [&] { return quit_ || !held_.empty(); });
      if (quit_) return;
      a2s::async_cmd_ptr c = held_.front();
      held_.pop_front();
      l.unlock();
      // The answer reaches the queue as the command goes.
      c->done = true;
      c.reset();
      l.lock();
      ++accepted_;
      if (accepted_ == 1) first_at_ = std::chrono::steady_clock::now();
      if (accepted_ == 2) second_at_ = std::chrono::steady_clock::now();
      if (awaited_ && accepted_ >= awaited_) waiting_cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  // The thread in wait_accepted, woken only once its count is reached: a
  // wake per acceptance would put a thread switch into every report.
  std::condition_variable waiting_cv_;
  std::uint64_t awaited_ = 0;
  std::deque<a2s::async_cmd_ptr> held_;
  std::uint64_t accepted_ = 0;
  std::chrono::steady_clock::time_point first_at_, second_at_;
  bool quit_ = false;
  std::thread thread_;
};

// A queue over the cache wired to the server double.
struct served_queue_t {
  // backlog: reports the queue holds (stored) as it starts, the last
  // filed after the start unless all are stored.
  explicit served_queue_t(long backlog = 0, bool all_stored = false) {
    for (const char* entry : {"stat-queue", "conf-queue", "jobx-queue"}) b.cache->drop(entry);
    if (backlog > 1 || all_stored) store_reports(*b.cache, all_stored ? backlog : backlog - 1);
    conn.reset(new link_test::client_connector_t(client));
    b.agent.holder<connector_t>().set(conn.get());
    msg_queue_options_t options;
    options.ready = [](a2s::client_iface&) { return true; };
    queue.reset(msg_queue_t::create(b.agent, options));
    b.agent.holder<msg_queue_t>().set(queue.get());
    queue->init();
    config_t empty;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    queue->configure(empty);
    configure_time = std::chrono::steady_clock::now() - start;
    if (backlog > 0 && !all_stored) queue->statistics(line);
  }
  ~served_queue_t() {
    queue->stop();
    b.agent.holder<msg_queue_t>().set(nullptr);
    queue.reset();
    b.agent.holder<connector_t>().set(nullptr);
  }
  bench_queue_t b;
  boost::shared_ptr<accepting_client_t> client{new accepting_client_t};
  boost::intrusive_ptr<link_test::client_connector_t> conn;
  boost::intrusive_ptr<msg_queue_t> queue;
  std::chrono::steady_clock::duration configure_time{};
};

void BM_fsync_floor(benchmark::State& state) {
  const std::string path = cache_dir() + "/floor";
  const std::string data(200, 'f');
  for (auto _ : state)
    if (!kern_n::replace_whole_file(path, data.data(), data.size(), 0600, nullptr)) state.SkipWithError("write");
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_report_flushed(benchmark::State& state) {
  bench_queue_t b;
  int since = 0;
  b.rebuild(state.range(0));
  for (auto _ : state) {
    if (since == 10) {
      state.PauseTiming();
      b.rebuild(state.range(0));
      since = 0;
      state.ResumeTiming();
    }
    if (!b.queue->statistics(line)) state.SkipWithError("report refused");
    b.queue->flush();
    ++since;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_report_accepted(benchmark::State& state) {
  served_queue_t s;
  s.client->online = true;
  s.conn->on_connected();
  std::uint64_t filed = 0;
  for (auto _ : state) {
    if (!s.queue->statistics(line)) state.SkipWithError("report refused");
    s.queue->flush();
    ++filed;
  }
  // Outside the timed loop: the queue drained before it stops.
  s.client->wait_accepted(filed);
  state.SetItemsProcessed(state.iterations());
}

void BM_backlog_delivered(benchmark::State& state) {
  const long backlog = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    {
      served_queue_t s(backlog);
      s.queue->flush();
      s.client->online = true;
      state.ResumeTiming();
      s.conn->on_connected();
      s.client->wait_accepted(static_cast<std::uint64_t>(backlog));
      s.queue->flush();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * backlog);
}

void BM_paced_delivery(benchmark::State& state) {
  const long rate = state.range(0);
  const int components = 4;
  const long each = rate * 2 / components;
  double filed_per_s = 0, delivered_per_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      served_queue_t s;
      s.client->online = true;
      s.conn->on_connected();
      std::atomic<std::uint64_t> taken{0};
      state.ResumeTiming();
      const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      const std::chrono::duration<double> gap(static_cast<double>(components) / static_cast<double>(rate));
      std::vector<std::thread> threads;
      for (int c = 0; c < components; ++c)
        threads.emplace_back([&] {
          for (long i = 0; i < each; ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      gap * static_cast<double>(i)));
            if (s.queue->statistics(line)) taken.fetch_add(1);
          }
        });
      for (std::thread& t : threads) t.join();
      const double filing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      s.client->wait_accepted(taken.load());
      const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.PauseTiming();
      filed_per_s += static_cast<double>(taken.load()) / filing;
      delivered_per_s += static_cast<double>(taken.load()) / all;
    }
    state.ResumeTiming();
  }
  state.counters["filed_per_s"] = filed_per_s / static_cast<double>(state.iterations());
  state.counters["delivered_per_s"] = delivered_per_s / static_cast<double>(state.iterations());
}

void BM_startup_second_report(benchmark::State& state) {
  const long stored = state.range(0);
  double start_seconds = 0;
  for (auto _ : state) {
    served_queue_t s(stored, true);
    start_seconds += std::chrono::duration<double>(s.configure_time).count();
    s.client->online = true;
    s.conn->on_connected();
    s.client->wait_accepted(2);
    state.SetIterationTime(std::chrono::duration<double>(s.client->second_gap()).count());
  }
  state.counters["start_ms"] = start_seconds * 1e3 / static_cast<double>(state.iterations());
}

// The bytes of a queue's entry and of one report's change as the queue's
// journal records it (the tag, the report's own archive, the record's
// length and digest).
std::map<long, std::size_t>& entry_bytes() {
  static std::map<long, std::size_t> bytes;
  return bytes;
}
std::size_t record_bytes() {
  stat_queue_t one;
  one.push_back(stat_cmd_ptr(new statistics_cmd_t(line)));
  return 2 + queue_archive(one).size() + 40;
}

void BM_report_4_components(benchmark::State& state) {
  bench_queue_t b;
  const int components = 4, each = 10;
  for (auto _ : state) {
    state.PauseTiming();
    b.rebuild(state.range(0));
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int c = 0; c < components; ++c)
      threads.emplace_back([&b] {
        for (int i = 0; i < each; ++i) {
          b.queue->statistics(line);
          b.queue->flush();
        }
      });
    for (std::thread& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * components * each);
}

// What the queue does when it writes its stat entry whole: the archive of a
// copy of the queue, enciphered, written and synced.
void BM_store_whole(benchmark::State& state) {
  bench_queue_t b;
  stat_queue_t queue;
  for (long i = 0; i < state.range(0); ++i) queue.push_back(stat_cmd_ptr(new statistics_cmd_t(line)));
  for (auto _ : state) {
    const stat_queue_t copy = queue;
    const std::string text = queue_archive(copy);
    b.cache->store("stat-queue", text);
    entry_bytes()[state.range(0)] = text.size();
  }
  b.cache->drop("stat-queue");
}

// Fixed counts: a length's run takes seconds, not minutes, where every
// report rewrites the whole queue.
int report_iterations(long length) { return length >= 100000 ? 40 : length >= 20000 ? 100 : 300; }

bool registered = [] {
  for (long n : lengths) {
    benchmark::RegisterBenchmark("BM_fsync_floor", BM_fsync_floor)
        ->Arg(n)
        ->Iterations(200)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_report_flushed", BM_report_flushed)
        ->Arg(n)
        ->Iterations(report_iterations(n))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_report_accepted", BM_report_accepted)
      ->Iterations(300)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  for (long n : {1000L, 20000L, 100000L})
    benchmark::RegisterBenchmark("BM_backlog_delivered", BM_backlog_delivered)
        ->Arg(n)
        ->Iterations(n >= 100000 ? 1 : 3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark("BM_paced_delivery", BM_paced_delivery)
      ->Arg(10000)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_startup_second_report", BM_startup_second_report)
      ->Arg(60000)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  for (long n : {2000L, 20000L})
    benchmark::RegisterBenchmark("BM_report_4_components", BM_report_4_components)
        ->Arg(n)
        ->Iterations(n >= 20000 ? 5 : 20)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  for (long n : lengths)
    benchmark::RegisterBenchmark("BM_store_whole", BM_store_whole)
        ->Arg(n)
        ->Iterations(n >= 20000 ? 5 : 50)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench_ratio::ratio_t> ratios;
  for (long n : lengths) {
    const std::string q = std::to_string(n);
    ratios.push_back({"report / fsync floor, " + q + " queued", "BM_report_flushed/" + q + "/",
                      "BM_fsync_floor/" + q + "/"});
  }
  ratios.push_back({"report accepted at once / fsync floor", "BM_report_accepted", "BM_fsync_floor/10/"});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_ratio::reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print(ratios);
  // The long run: the whole write spread over the reports between two.
  std::printf("\nIn the long run, with the journal's whole writes spread over its reports:\n");
  std::printf("  %-12s %12s %12s %14s %12s %10s\n", "queued", "report us", "whole ms", "reports/whole",
              "long-run us", "x floor");
  for (long n : lengths) {
    const std::string q = std::to_string(n);
    const double report = reporter.median("BM_report_flushed/" + q + "/");
    const double whole = reporter.median("BM_store_whole/" + q + "/");
    const double floor = reporter.median("BM_fsync_floor/" + q + "/");
    if (report < 0 || whole < 0 || floor <= 0 || !entry_bytes().count(n)) continue;
    const std::size_t journal = std::min<std::size_t>(std::max<std::size_t>(entry_bytes()[n], 64 << 10), 8 << 20);
    const double per_whole = static_cast<double>(journal) / static_cast<double>(record_bytes());
    const double long_run = report + whole / per_whole;
    std::printf("  %-12ld %12.1f %12.2f %14.0f %12.1f %9.2fx\n", n, report * 1e6, whole * 1e3, per_whole,
                long_run * 1e6, long_run / floor);
  }
  std::printf("\nA backlog delivered report by report (the server accepting each at once), then flushed:\n");
  std::printf("  %-12s %14s\n", "backlog", "us per report");
  for (long n : {1000L, 20000L, 100000L}) {
    const double whole = reporter.median("BM_backlog_delivered/" + std::to_string(n) + "/");
    if (whole >= 0) std::printf("  %-12ld %14.2f\n", n, whole * 1e6 / static_cast<double>(n));
  }
  const double paced = reporter.median("BM_paced_delivery/10000/");
  if (paced >= 0)
    std::printf("\nFiled at 10000/s by four components for 2 s: %.0f filed/s, %.0f delivered/s (%.2f s to the "
                "last acceptance)\n",
                reporter.median("BM_paced_delivery/10000/", "filed_per_s"),
                reporter.median("BM_paced_delivery/10000/", "delivered_per_s"), paced);
  const double gap = reporter.median("BM_startup_second_report/60000/");
  if (gap >= 0)
    std::printf("\nStarted over 60000 stored reports: %.2f ms from the first report accepted to the second, "
                "start (configure) %.1f ms\n",
                gap * 1e3, reporter.median("BM_startup_second_report/60000/", "start_ms"));
  benchmark::Shutdown();
  std::system(("rm -rf '" + cache_dir() + "'").c_str());
  return 0;
}
