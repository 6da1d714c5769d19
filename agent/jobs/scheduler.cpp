#include "agent/interfaces/scheduler.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/connection.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "agent/core/cache.h"
#include "agent/core/utils.h"
#include "agent/jobs/job.h"
#include "agent/jobs/schedule_archive.h"
#include "agent/jobs/schedule_text.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/msg_queue.h"
#include "kern/logger.h"
#include "kern/textutil.h"

namespace scheduler {

namespace bp = boost::posix_time;

namespace {

// Longest wait of the timer: the clock may be set while it runs.
const bp::seconds longest_wait(1800);

// The most runs posted to the agent's io_service at a time. Each run reports
// its end to the message queue, which stores it; a schedule of many at-start
// jobs started at once would queue all of them ahead of the agent's own
// work, its stop among it.
const std::size_t runs_per_slice = 16;

bp::ptime local_now() { return bp::second_clock::local_time(); }

}  // namespace

class impl_t : public scheduler_t {
 public:
  impl_t(agent_t& agent, const clock_t& clock, std::chrono::milliseconds stop_wait)
      : agent_(agent),
        clock_(clock),
        stop_wait_(stop_wait),
        timer_(agent.get_io_service()),
        timer_pending_(false),
        scheduling_started_(false),
        slice_posted_(false),
        stopping_(false),
        rejected_(false),
        link_(std::make_shared<link_t>(this)) {}

  ~impl_t() override {
    for (auto& c : connections_) c.disconnect();
    {
      std::lock_guard<std::mutex> g(link_->mutex);
      link_->impl = nullptr;
    }
    // Runs that never completed (their child was killed with its report)
    // would keep their job and task alive for ever.
    for (const job_ptr_t& job : running_jobs_) job->task->forget_completion();
  }

  void init() override {
    connector_t* connector = agent_.holder<connector_t>().get();
    if (!connector) return;
    // The connector may outlive this object: the connections end with it.
    connections_.push_back(connector->on_new_schedule.connect(
        boost::bind(&impl_t::new_schedule_hook, this, boost::placeholders::_1)));
    connections_.push_back(
        connector->on_connection_failed.connect(boost::bind(&impl_t::conn_failed_hook, this)));
    connections_.push_back(connector->on_account_invalidated.connect(
        boost::bind(&impl_t::account_invalidated_hook, this)));
  }

  void configure(config_t&) override {
    if (started) return;  // a reconfiguration changes nothing here
    load_schedule();
  }

  void stop() override {
    const bp::ptime deadline = clock_() + bp::milliseconds(stop_wait_.count());
    std::unique_lock<std::mutex> lock(mutex_);
    if (timer_pending_) {
      boost::system::error_code ignored;
      timer_.cancel(ignored);
      timer_pending_ = false;
    }
    stopping_ = true;
    // Runs not yet started stay unstarted: the stop would wait behind them.
    if (!waiting_runs_.empty()) {
      KERN_LOG(LL_WARNING, "[Scheduler] %zu jobs were not started before the stop", waiting_runs_.size());
      waiting_runs_.clear();
    }
    for (const job_ptr_t& job : running_jobs_) {
      KERN_LOG(LL_DEBUG2, "[Scheduler] Aborting task %s", log_field(job->name()).c_str());
      job->task->abort();
    }
    for (const end_job_ptr_t& job : sets_.end_jobs) run_job(job);
    while (!running_jobs_.empty()) {
      const bp::time_duration left = deadline - clock_();
      if (left.total_milliseconds() <= 0) {
        for (const job_ptr_t& job : running_jobs_) {
          KERN_LOG(LL_WARNING, "[Scheduler] Failed to wait for task %s to finish, will kill",
                   log_field(job->name()).c_str());
          job->task->abort();
        }
        break;
      }
      stopped_.wait_for(lock, std::chrono::milliseconds(left.total_milliseconds()));
    }
    // After a rejected schedule the cache keeps the last good one, which the
    // next start loads again.
    if (!rejected_) save();
  }

 private:
  typedef boost::intrusive_ptr<impl_t> self_ptr_t;

  // How a task's completion reaches the scheduler. A task that is still
  // running when the scheduler goes (its child outlived stop) holds this
  // rather than the scheduler, which holds the task: no cycle keeps either.
  struct link_t {
    explicit link_t(impl_t* i) : impl(i) {}
    std::mutex mutex;
    impl_t* impl;

    static void complete(const std::shared_ptr<link_t>& link, const job_ptr_t& job, bool ok,
                         const std::string& text) {
      std::lock_guard<std::mutex> g(link->mutex);
      if (link->impl) link->impl->job_complete_hook(job, ok, text);
    }
  };

  cache_t* cache() { return agent_.holder<cache_t>().get(); }

  void save() {
    if (cache_t* c = cache()) save_schedule(*c, sets_);
  }

  void load_schedule() {
    cache_t* c = cache();
    if (!c) return;
    load_set(*c, start_schedule_entry, sets_.start_jobs);
    load_set(*c, end_schedule_entry, sets_.end_jobs);
    load_set(*c, periodic_schedule_entry, sets_.periodic_jobs);
    const bp::ptime now = clock_();
    for (const periodic_job_ptr_t& job : sets_.periodic_jobs)
      if (job->run_missed && !job->next_run.is_not_a_date_time() && job->next_run < now)
        missed_jobs_.insert(job);
  }

  // An entry that does not load is left out on its own: the agent runs
  // without that set until the server sends a schedule again, and the next
  // store writes the entry afresh. Its file is kept aside, not read again,
  // so that it can be recovered and is not refused at every start. The
  // cache's one line about that names the entry, the reason and where the
  // file went; a line of our own would tell the same event twice.
  template <class Set>
  static void load_set(cache_t& cache, const char* entry, Set& set) {
    try {
      load_job_set(cache, entry, set);
    } catch (const std::exception& e) {
      cache.set_aside(entry, e.what());
    }
  }

  // With the lock held. Marks the job run at now and schedules its next run;
  // a job whose next run cannot be computed is logged and dropped, so that
  // it stops neither the others nor the store of the schedule. False when
  // it was dropped.
  bool trigger(const periodic_job_ptr_t& job, const ptime& now) {
    try {
      job->mark_run(now);
      job->schedule(now);
      return true;
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Scheduler] Job \"%s\" dropped: %s", log_field(job->name()).c_str(), e.what());
      sets_.periodic_jobs.erase(job);
      missed_jobs_.erase(job);
      return false;
    }
  }

  // With the lock held.
  void run_job(const job_ptr_t& job) {
    const done_callback_t done = boost::bind(&link_t::complete, link_, job, boost::placeholders::_1,
                                             boost::placeholders::_2);
    running_jobs_.insert(job);
    const task_ptr_t task = job->task;
    task->agent = &agent_;
    agent_.get_io_service().post([task, done] { task->run(done); });
  }

  // With the lock held. The at-start and missed jobs are started in slices
  // (start_slice), not all at once.
  void start_scheduling() {
    KERN_LOG(LL_DEBUG2, "[Scheduler] Starting scheduling");
    if (!scheduling_started_) {
      waiting_runs_.insert(waiting_runs_.end(), sets_.start_jobs.begin(), sets_.start_jobs.end());
      const std::set<periodic_job_ptr_t> missed(missed_jobs_);
      missed_jobs_.clear();
      for (const periodic_job_ptr_t& job : missed)
        if (trigger(job, clock_())) waiting_runs_.push_back(job);
      post_slice();
    }
    scheduling_started_ = true;
    arm_timer();
  }

  // With the lock held. The next slice of waiting runs goes behind what the
  // io_service holds now, the runs of the slice before included.
  void post_slice() {
    if (slice_posted_ || waiting_runs_.empty() || stopping_) return;
    slice_posted_ = true;
    agent_.get_io_service().post(boost::bind(&impl_t::start_slice, self_ptr_t(this)));
  }

  void start_slice() {
    std::lock_guard<std::mutex> lock(mutex_);
    slice_posted_ = false;
    if (stopping_) return;
    for (std::size_t n = 0; n < runs_per_slice && !waiting_runs_.empty(); ++n) {
      run_job(waiting_runs_.front());
      waiting_runs_.pop_front();
    }
    post_slice();
  }

  // With the lock held.
  void arm_timer() {
    if (sets_.periodic_jobs.empty() || stopping_) return;
    const bp::ptime now = clock_();
    bp::ptime deadline = now + longest_wait;
    for (const periodic_job_ptr_t& job : sets_.periodic_jobs)
      if (!job->next_run.is_not_a_date_time() && job->next_run < deadline) deadline = job->next_run;
    boost::system::error_code ignored;
    if (timer_pending_) timer_.cancel(ignored);
    timer_.expires_at(bp::microsec_clock::universal_time() + (deadline - now), ignored);
    timer_.async_wait(boost::bind(&impl_t::timer_hook, self_ptr_t(this), boost::placeholders::_1));
    timer_pending_ = true;
  }

  void timer_hook(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    std::lock_guard<std::mutex> lock(mutex_);
    timer_pending_ = false;
    if (stopping_) return;
    KERN_LOG(LL_DEBUG2, "[Scheduler] Timer expired, will check jobs");
    const bp::ptime now = clock_();
    // A copy: a job that cannot be scheduled again leaves the set.
    const std::set<periodic_job_ptr_t> jobs(sets_.periodic_jobs);
    for (const periodic_job_ptr_t& job : jobs) {
      if (!job->is_due(now)) continue;
      if (running_jobs_.find(job) == running_jobs_.end()) {
        KERN_LOG(LL_DEBUG2, "[Scheduler] Job \"%s\" has to be run now", log_field(job->name()).c_str());
        if (trigger(job, clock_())) run_job(job);
      } else {
        KERN_LOG(LL_WARNING, "[Scheduler] Job \"%s\" is still running, skipping", log_field(job->name()).c_str());
        trigger(job, clock_());
        report(false, job->name(), "Job is still running");
      }
    }
    arm_timer();
  }

  // Nothing is done with the queue's answer: the queue keeps a report of
  // this kind whose store failed until one works, and what it refuses (a
  // stop, a bound) it logs.
  void report(bool ok, const std::string& name, const std::string& text) {
    if (msg_queue_t* queue = agent_.holder<msg_queue_t>().get())
      queue->job_executed(ok, name, text);
  }

  void job_complete_hook(const job_ptr_t& job, bool ok, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_jobs_.erase(job);
    report(ok, job->name(), text);
    arm_timer();
    if (stopping_ && running_jobs_.empty()) stopped_.notify_all();
  }

  void new_schedule_hook(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    sets_.clear();
    try {
      apply_schedule_items(sets_, parse_schedule_text(text), clock_());
    } catch (const std::exception& e) {
      // The parser's texts name the server's tokens.
      KERN_LOG(LL_ERROR, "[Scheduler] Schedule parse failed: %s", log_field(e.what()).c_str());
      rejected_ = true;
      return;
    }
    rejected_ = false;
    save();
    start_scheduling();
  }

  void conn_failed_hook() {
    std::lock_guard<std::mutex> lock(mutex_);
    start_scheduling();
  }

  void account_invalidated_hook() {
    std::lock_guard<std::mutex> lock(mutex_);
    sets_.clear();
    rejected_ = false;
  }

  agent_t& agent_;
  const clock_t clock_;
  const std::chrono::milliseconds stop_wait_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  boost::asio::deadline_timer timer_;
  bool timer_pending_;
  bool scheduling_started_;
  // A start_slice is posted and has not run yet.
  bool slice_posted_;
  bool stopping_;
  // The last schedule text was rejected: the sets are empty for now only.
  bool rejected_;
  job_sets_t sets_;
  std::set<periodic_job_ptr_t> missed_jobs_;
  // At-start and missed jobs whose runs wait for their slice, in order.
  std::deque<job_ptr_t> waiting_runs_;
  std::set<job_ptr_t> running_jobs_;
  std::vector<boost::signals2::connection> connections_;
  const std::shared_ptr<link_t> link_;
};

}  // namespace scheduler

scheduler_t* scheduler_t::create(agent_t& agent) {
  return new scheduler::impl_t(agent, &scheduler::local_now, std::chrono::seconds(10));
}

scheduler_t* scheduler_t::create(agent_t& agent, const clock_t& clock,
                                 std::chrono::milliseconds stop_wait) {
  return new scheduler::impl_t(agent, clock, stop_wait);
}
