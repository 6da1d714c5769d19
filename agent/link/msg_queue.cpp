#include "agent/interfaces/msg_queue.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "agent/core/cache.h"
#include "agent/core/log_mgr.h"
#include "agent/core/utils.h"
#include "agent/interfaces/connector.h"
#include "agent/link/queue_journal.h"
#include "agent/link/report_cmds.h"
#include "kern/logger.h"
#include "kern/runnable.h"
#include "net2/proto/client.h"
#include "net2/proto/cmd_parser.h"

namespace {

namespace a2s = net2::proto::a2s;

enum queue_kind_t { STAT_QUEUE = 0, CONF_QUEUE = 1, JOBX_QUEUE = 2, QUEUE_KINDS = 3 };
const char* const entry_names[QUEUE_KINDS] = {"stat-queue", "conf-queue", "jobx-queue"};

// An account invalidation is no state of the queue: the reports are this
// host's records, kept until a server accepts them.
enum queue_state_t { ST_RUNNING = 0, ST_STOPPING = 2, ST_STOPPED = 3 };

// Why a report was not taken; each kind is logged once per burst.
enum refusal_t { REFUSED_STOPPING = 0, REFUSED_FULL = 1, REFUSED_BOUND = 2, REFUSALS = 3 };

const char* const report_names[QUEUE_KINDS] = {"Statistics", "SAVECONFIG", "JOBEXECUTED"};

// The most bytes of conf and jobx reports with the client at once (always
// one, however large): a backlog of reports goes out in bounded batches,
// each after the answers to the one before, so that the connection's send
// queue holds only what the server has yet to take.
const std::size_t handover_batch = std::size_t(1) << 20;

const char* result_text(bool ok) { return ok ? "OK" : "FAIL"; }

// A queue is stored as its cache entry, written whole, and the entry's
// journal of the changes since, so that a report costs one small synced
// append however long the queue is. A report is taken only once it is
// stored: one that did not reach the file leaves the queue again and the
// caller hears "not taken", as at the queue's bounds. A report the server
// accepted leaves the journal as soon as the queue's remover gets to it (a
// thread of the queue's own, so that the network's thread never waits for
// the disk): that append is not synced, since a write the kernel has
// outlives the process. The queue hands its next report over only once
// that removal is written, so after a crash only the reports whose answers
// were on their way go out again (after a power loss, a few more may). The
// entry is
// written whole again when the journal has grown past it (past
// journal_floor for a small queue: a few hundred reports; each removal
// adds some 45 bytes, so a large queue delivered report by report is
// written whole once per tens of thousands of them, not per report), when
// the queue is empty at a write that adds reports (the cheapest moment),
// after loading, after a failed append, and at stop. The journal never
// grows past journal_limit: a group of changes that would take it there is
// stored with the whole queue instead.
const std::size_t journal_floor = std::size_t(64) << 10;
const std::size_t journal_limit = std::size_t(8) << 20;

// After a store failed (a full disk, a folder gone or read-only) no write
// is tried for a while (options' store_backoff, doubling with each failure
// in a row up to this many times it): reports are refused at once
// meanwhile, and removals are not written (the file keeps them, so they
// would go out again after a crash, never be lost).
const int store_backoff_growth = 16;

// The shortest wait before the queue itself tries again to store a report
// it kept unstored (keep_unstored), whatever the pause.
const std::chrono::milliseconds kept_retry_floor{10};

// A stored entry that is not there: the first start, or a queue that was
// empty when the agent stopped before it was ever written.
bool entry_absent(const std::exception& e) { return std::string(e.what()).rfind("No such file: ", 0) == 0; }

// The reason a stored queue did not load, for the log: the archive's own
// word for a damaged text is "input stream error".
std::string load_failure(const std::exception& e) {
  const std::string what = e.what();
  if (what.rfind("input stream error", 0) == 0)
    return "the stored text is damaged or cut short (" + what + ")";
  return what;
}

class msg_queue_impl_t : public msg_queue_t {
 public:
  typedef boost::unique_lock<boost::recursive_mutex> lock_t;

  msg_queue_impl_t(agent_t& agent, const msg_queue_options_t& options)
      : agent_(&agent),
        options_(options),
        report_limit_(options.report_limit ? options.report_limit : net2::proto::cmd_parser::max_header_size),
        state_(ST_RUNNING),
        backoff_(options.store_backoff) {}

  ~msg_queue_impl_t() override {
    for (boost::signals2::connection& c : connections_) c.disconnect();
    end_remover();
  }

  void init() override {
    connector_t* connector = agent_->holder<connector_t>().get();
    if (!connector) return;
    connections_.push_back(connector->on_connected.connect(0, [this] { send_pending(); }));
    connections_.push_back(connector->on_account_invalidated.connect(0, [this] { account_invalidated(); }));
    client_ = connector->client();
  }

  void configure(config_t&) override {
    if (started) return;
    load_queues();
    store_loaded();
  }

  void stop() override {
    // The answers and the last write share the stop's limit.
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + options_.stop_limit;
    {
      lock_t l(lock_);
      state_ = ST_STOPPING;
      // Waits only for answers that can still come: a report that is really
      // with the client, on a session that is up. A server that keeps the
      // session but never answers cannot hold the stop: the reports stay
      // stored either way.
      while (outstanding() && client_ready()) {
        if (stop_cond_.wait_until(l, deadline) == std::cv_status::timeout) {
          if (outstanding() && client_ready())
            KERN_LOG(LL_WARNING, "[Msg queue] No answer from the server in time; unanswered reports are kept");
          break;
        }
      }
      state_ = ST_STOPPED;
    }
    end_remover();
    store_queues(deadline);
  }

  bool begin(const std::string& uuid, d_uint32_t app_id, const std::string& user, d_uint32_t engine_version,
             d_uint32_t virus_records) override {
    return add_stat(stat_cmd_ptr(new begin_cmd_t(uuid, app_id, user, engine_version, virus_records)), false);
  }

  bool end(const std::string& uuid, d_uint32_t app_id, d_uint32_t code) override {
    return add_stats(std::vector<stat_cmd_ptr>(1, stat_cmd_ptr(new end_cmd_t(uuid, app_id, code))), false, "END");
  }

  bool virus(const std::string& uuid, d_uint32_t app_id, d_uint32_t object_code, d_uint32_t infection_type,
             d_uint32_t result_flags, const std::string& infection, const std::string& object,
             const std::string& object_info, const std::string& user) override {
    return add_stat(stat_cmd_ptr(new virus_cmd_t(uuid, app_id, object_code, infection_type, result_flags,
                                                 infection, object, object_info, user)),
                    false);
  }

  bool viruses(const std::string& uuid, d_uint32_t app_id, const std::string& user,
               const std::vector<virus_record_t>& records) override {
    std::vector<stat_cmd_ptr> reports;
    reports.reserve(records.size());
    std::size_t bytes = 0;
    for (const virus_record_t& r : records) {
      reports.push_back(stat_cmd_ptr(new virus_cmd_t(uuid, app_id, r.object_code, r.infection_type, r.result_flags,
                                                     r.infection, r.object, r.object_info, user)));
      // A request the stat queue has no room for is refused as soon as that
      // shows, before the rest of its texts are converted: a queue near its
      // bound would otherwise hold a whole large request's reports beside
      // it only to drop them.
      bytes += reports.back()->stored_size();
      lock_t l(lock_);
      if (!fits(STAT_QUEUE, 0, 0, bytes, 0)) return false;
    }
    return add_stats(reports, false);
  }

  bool statistics(const std::string& text) override {
    // The line goes out raw: a line break or a NUL would end the command
    // early (or let a component add one of its own), and the builder would
    // refuse the report at the head of the stat queue for ever.
    if (!raw_text_ok(text)) {
      KERN_LOG(LL_ERROR, "[Msg queue] Invalid statistics line dropped");
      return false;
    }
    return add_stat(stat_cmd_ptr(new statistics_cmd_t(text)), true);
  }

  bool save_config(d_uint32_t config_id, const app_config_t& config) override {
    // Quoting only lengthens the line: a configuration whose bare texts
    // pass the bound is refused before its line is made.
    const std::size_t floor = config_line_floor(config);
    if (floor > report_limit_) {
      lock_t l(lock_);
      refuse_oversized(CONF_QUEUE, config_id, floor, true);
      return false;
    }
    const conf_cmd_ptr report(new conf_cmd_t(config_id, config));
    const std::size_t line = report->line_size();
    conf_cmd_ptr replaced_report;
    std::uint64_t wanted;
    {
      lock_t l(lock_);
      if (!taking(false) || backing_off(1)) return false;
      // The report under the id is replaced, so its bytes make room.
      const conf_queue_t::const_iterator old = conf_queue_.find(config_id);
      const std::size_t replaced = old == conf_queue_.end() ? 0 : old->second->stored_size();
      if (!fits(CONF_QUEUE, config_id, line, report->stored_size(), replaced)) return false;
      took();
      if (old != conf_queue_.end()) replaced_report = old->second;
      // A report still with the client is released too: its answer then
      // finds another report under the id and removes nothing.
      conf_queue_[config_id] = report;
      queue_bytes_[CONF_QUEUE] += report->stored_size() - replaced;
      note_added(CONF_QUEUE, report);
      to_hand_over_.push_back(report);
      wanted = generation_;
    }
    write_queues(wanted, false);
    lock_t l(lock_);
    if (report->unstored) {
      // Not stored: the report it replaced (which the file still holds)
      // stands again.
      const std::vector<boost::intrusive_ptr<cmd_t>> reports(1, report);
      const conf_queue_t::iterator it = conf_queue_.find(config_id);
      bool left = false;
      if (it != conf_queue_.end() && it->second == report) {
        queue_bytes_[CONF_QUEUE] -= report->stored_size();
        // One the server accepted meanwhile is done with: standing again,
        // it would count as with the client for ever (a stop would wait
        // for its answer) and go out again after a restart.
        if (replaced_report && !replaced_report->accepted) {
          it->second = replaced_report;
          queue_bytes_[CONF_QUEUE] += replaced_report->stored_size();
          if (!replaced_report->sent) to_hand_over_.push_back(replaced_report);
        } else {
          conf_queue_.erase(it);
          left = replaced_report != nullptr;
        }
      }
      not_stored(CONF_QUEUE, reports);
      if (left) {
        // Stored whole next (not_stored), without it.
        removal_noted(CONF_QUEUE);
        write_removal_now();
      }
      return false;
    }
    if (state_ == ST_RUNNING) pump_reports();
    return true;
  }

  bool job_executed(bool ok, const std::string& job, const std::string& result) override {
    const jobx_cmd_ptr report(new jobx_cmd_t(ok, job, result));
    const std::size_t line = report->line_size();
    std::uint64_t wanted;
    {
      lock_t l(lock_);
      if (!taking(false)) return false;
      if (!fits(JOBX_QUEUE, 0, line, report->stored_size(), 0)) return false;
      took();
      jobx_queue_.insert(report);
      queue_bytes_[JOBX_QUEUE] += report->stored_size();
      note_added(JOBX_QUEUE, report);
      to_hand_over_.push_back(report);
      wanted = generation_;
    }
    write_queues(wanted, false);
    lock_t l(lock_);
    if (report->unstored) {
      keep_unstored(report, "JOBEXECUTED");
      return true;
    }
    if (state_ == ST_RUNNING) pump_reports();
    return true;
  }

  bool empty() override {
    lock_t l(lock_);
    return conf_queue_.empty();
  }

  void flush() override {
    std::uint64_t wanted;
    {
      lock_t l(lock_);
      wanted = generation_;
      if (written_ >= wanted) return;
    }
    write_queues(wanted, false);
  }

 private:
  struct result_t {
    queue_kind_t kind;
    boost::intrusive_ptr<cmd_t> report;
    bool ok;
    std::uint64_t connection;
  };

  // One change, or a run of changes of one kind: reports added (any
  // queue), reports that left the stat queue's head, the report under a
  // conf id that left, jobx reports that left.
  struct change_t {
    bool added;
    std::vector<boost::intrusive_ptr<cmd_t>> reports;
    std::size_t left_head;
    unsigned int left_id;
  };

  // Copies that share the reports, taken under the lock.
  struct snapshot_t {
    bool taken[QUEUE_KINDS] = {false, false, false};
    stat_queue_t stat;
    conf_queue_t conf;
    jobx_queue_t jobx;
    std::uint64_t generation = 0;
    // The reports this write stores for the first time, per queue.
    std::vector<boost::intrusive_ptr<cmd_t>> storing[QUEUE_KINDS];
  };

  // Caller holds the lock.
  void touch(queue_kind_t kind) {
    dirty_[kind] = true;
    ++generation_;
  }

  // Caller holds the lock. Each change is kept for the journal in the order
  // it was made, runs of one kind together, unless the next write stores
  // the queue whole anyway.
  void note_added(queue_kind_t kind, const boost::intrusive_ptr<cmd_t>& report) {
    touch(kind);
    report->unstored = true;
    unstored_[kind].push_back(report);
    if (whole_[kind]) return;
    std::vector<change_t>& c = changes_[kind];
    if (c.empty() || !c.back().added) c.push_back(change_t{true, {}, 0, 0});
    c.back().reports.push_back(report);
  }

  void note_left_head() {
    touch(STAT_QUEUE);
    removal_noted(STAT_QUEUE);
    if (whole_[STAT_QUEUE]) return;
    std::vector<change_t>& c = changes_[STAT_QUEUE];
    if (c.empty() || c.back().added) c.push_back(change_t{false, {}, 0, 0});
    ++c.back().left_head;
  }

  void note_left_conf(unsigned int id) {
    touch(CONF_QUEUE);
    removal_noted(CONF_QUEUE);
    if (whole_[CONF_QUEUE]) return;
    changes_[CONF_QUEUE].push_back(change_t{false, {}, 0, id});
  }

  void note_left_jobx(const jobx_cmd_ptr& report) {
    touch(JOBX_QUEUE);
    removal_noted(JOBX_QUEUE);
    if (whole_[JOBX_QUEUE]) return;
    std::vector<change_t>& c = changes_[JOBX_QUEUE];
    if (c.empty() || c.back().added) c.push_back(change_t{false, {}, 0, 0});
    c.back().reports.push_back(report);
  }

  // Caller holds the lock. A report left a queue: the remover writes that
  // (started with the first one; should it not start, the removal goes with
  // the next write, as the stop's), and the queue hands its next report
  // over once it has.
  void removal_noted(queue_kind_t kind) {
    removals_ = true;
    ++removed_;
    if (!start_remover()) return;
    // A result that came back during its own hand-over (a kind the server
    // does not answer) was never with the server: the next report follows
    // at once.
    if (!remover_ended_ && !handing_deferred_) removal_at_[kind] = generation_;
  }

  // Caller holds the lock. Starts the remover once; false when it cannot
  // run.
  bool start_remover() {
    if (remover_.joinable()) return true;
    if (remover_ended_) return false;
    try {
      const std::shared_ptr<bool> gone = remover_gone_;
      remover_ = std::thread([this, gone] { remove_loop(gone); });
    } catch (const std::system_error& e) {
      remover_ended_ = true;
      KERN_LOG(LL_WARNING, "[Msg queue] Cannot start the writer of accepted reports: %s", e.what());
      return false;
    }
    return true;
  }

  // Caller holds the lock. A report nobody is answered for whose store
  // failed or was put off: refused, it would be lost (its caller never
  // sends it again), so it stays in its place in the queue, unstored and
  // so not handed over. Any write that works stores it; should none come,
  // the remover tries once the pause is over.
  void keep_unstored(const boost::intrusive_ptr<cmd_t>& report, const char* what) {
    kept_.push_back(report);
    if (++kept_unstored_ == 1)
      KERN_LOG(LL_WARNING, "[Msg queue] %s report kept unstored until the message queues can be stored", what);
    if (start_remover()) remover_cond_.notify_one();
  }

  // Caller holds the lock. Whether a kept report still waits for a write.
  bool keeping() {
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                               [](const boost::intrusive_ptr<cmd_t>& r) { return !r->unstored; }),
                kept_.end());
    return !kept_.empty();
  }

  // Caller holds the lock. When the remover tries to store kept reports: at
  // the end of the pause, yet never in a busy loop.
  std::chrono::steady_clock::time_point kept_retry_at() const {
    return std::max(retry_at_, failed_at_ + kept_retry_floor);
  }

  // Caller holds the lock. Whether the last removal from the queue was
  // written (or its write was tried and failed, or put off after a failed
  // one): only then does the queue hand its next report over.
  bool removal_settled(queue_kind_t kind) const { return removal_at_[kind] <= attempted_; }

  // Caller holds the lock. A write was tried for every change up to
  // generation: the queues whose last removal it settles are noted, to hand
  // over again as soon as the writer lets go of the writer's mutex
  // (resume_settled). Whoever's write settles a removal resumes its queue:
  // a writer that files or answers for another queue would otherwise leave
  // it waiting for a report or an answer of its own kind.
  void tried_up_to(std::uint64_t generation) {
    if (generation <= attempted_) return;
    for (int k = 0; k < QUEUE_KINDS; ++k)
      if (removal_at_[k] > attempted_ && removal_at_[k] <= generation) resume_[k] = true;
    attempted_ = generation;
  }

  // Caller holds the lock, not write_mutex_. Hands over the next reports of
  // the queues whose removal a write settled.
  void resume_settled() {
    const bool stat = resume_[STAT_QUEUE], others = resume_[CONF_QUEUE] || resume_[JOBX_QUEUE];
    // Within a hand-over (a result that came back during it), the flags
    // wait for the next writer: the remover, woken for that result.
    if ((!stat && !others) || handing_over_ || handing_deferred_) return;
    for (bool& r : resume_) r = false;
    if (state_ != ST_RUNNING || remover_ended_) return;
    try {
      if (stat) send_next();
      if (others) pump_reports();
    } catch (const std::exception& e) {
      KERN_LOG(LL_WARNING, "[Msg queue] Failed to hand reports over: %s", e.what());
    }
  }

  // The remover: writes every change made until its turn came, as any
  // writer does; one that only removes reports is not synced. It then hands
  // over the reports that waited for those removals.
  //
  // It holds a reference to the queue only while it works: a queue dropped
  // meanwhile goes when the remover lets go, and a result's callback that
  // dies in its hands never holds the last one. Should the remover's own
  // reference be the last, the queue is destroyed on this thread, which
  // then ends without touching it again (gone says so).
  void remove_loop(const std::shared_ptr<bool>& gone) {
    struct tls_cleanup_t {
      ~tls_cleanup_t() { kern_n::runnable_t::cleanup_tls(); }
    } tls_cleanup;
    set_thread_log_name("msg-queue");
    for (;;) {
      boost::intrusive_ptr<msg_queue_impl_t> self;
      {
        lock_t l(lock_);
        // Woken for removals, or for reports kept unstored once the pause
        // after a failed store is over.
        for (;;) {
          if (options_.remover_looks) {
            l.unlock();
            options_.remover_looks();
            l.lock();
          }
          if (remover_ended_ || removals_) break;
          if (!keeping()) {
            remover_cond_.wait(l);
            continue;
          }
          const std::chrono::steady_clock::time_point at = kept_retry_at();
          if (std::chrono::steady_clock::now() >= at) break;
          remover_cond_.wait_until(l, at);
        }
        // Ended, or the last reference is already gone and the queue is on
        // its way out (its destructor ends the remover).
        if (remover_ended_ || !try_add_ref()) return;
        self.reset(this, false);
        removals_ = false;
        const std::uint64_t wanted = generation_;
        l.unlock();
        if (options_.remover_holds) options_.remover_holds();
        try {
          write_queues(wanted, false);
        } catch (const std::exception& e) {
          KERN_LOG(LL_WARNING, "[Msg queue] Failed to store message queues to cache: %s", e.what());
        }
        l.lock();
        // Ended (the queue may be going away): nothing more is handed over.
        if (!remover_ended_ && state_ == ST_RUNNING) {
          try {
            send_next();
            pump_reports();
          } catch (const std::exception& e) {
            KERN_LOG(LL_WARNING, "[Msg queue] Failed to hand reports over: %s", e.what());
          }
        }
      }
      self.reset();
      if (*gone) return;
    }
  }

  // Ends the remover, for good; what it has not written goes with the next
  // write (the stop's).
  void end_remover() {
    {
      lock_t l(lock_);
      remover_ended_ = true;
      remover_cond_.notify_all();
    }
    if (!remover_.joinable()) return;
    // The remover let go of the last reference: it ends on its own.
    if (remover_.get_id() == std::this_thread::get_id()) {
      *remover_gone_ = true;
      remover_.detach();
      return;
    }
    remover_.join();
  }

  // while_stopping: statistics are still taken while the queue stops (the
  // stop stores them), the other kinds only while it runs.
  bool add_stat(const stat_cmd_ptr& report, bool while_stopping) {
    return add_stats(std::vector<stat_cmd_ptr>(1, report), while_stopping);
  }

  // The reports of one request, all or none: a component answered "not
  // taken" sends the whole request again. kept: the name of a kind nobody
  // is answered for (one report), kept when its store fails.
  bool add_stats(const std::vector<stat_cmd_ptr>& reports, bool while_stopping, const char* kept = nullptr) {
    if (reports.empty()) return true;
    std::uint64_t wanted;
    {
      lock_t l(lock_);
      if (!take_stats(reports, while_stopping, kept != nullptr)) return false;
      wanted = generation_;
    }
    write_queues(wanted, false);
    lock_t l(lock_);
    std::vector<boost::intrusive_ptr<cmd_t>> left;
    for (const stat_cmd_ptr& report : reports)
      if (report->unstored) left.push_back(report);
    if (!left.empty() && kept) {
      keep_unstored(left.front(), kept);
      return true;
    }
    if (!left.empty()) {
      // All or none: the ones stored leave with the others.
      const std::set<boost::intrusive_ptr<cmd_t>> gone(reports.begin(), reports.end());
      std::size_t bytes = 0;
      const stat_queue_t::iterator end =
          std::remove_if(stat_queue_.begin(), stat_queue_.end(), [&](const stat_cmd_ptr& r) {
            if (!gone.count(r)) return false;
            bytes += r->stored_size();
            return true;
          });
      stat_queue_.erase(end, stat_queue_.end());
      queue_bytes_[STAT_QUEUE] -= bytes;
      not_stored(STAT_QUEUE, std::vector<boost::intrusive_ptr<cmd_t>>(reports.begin(), reports.end()));
      return false;
    }
    if (state_ == ST_RUNNING || state_ == ST_STOPPING) send_next();
    return true;
  }

  // Caller holds the lock. Puts the reports in the stat queue if they fit;
  // kept ones also while stores are put off.
  bool take_stats(const std::vector<stat_cmd_ptr>& reports, bool while_stopping, bool kept) {
    if (!taking(while_stopping) || (!kept && backing_off(reports.size()))) return false;
    // A local process must not exhaust memory or disk while the server is
    // away.
    if (stat_queue_.size() >= options_.stat_limit || reports.size() > options_.stat_limit - stat_queue_.size()) {
      refuse(REFUSED_FULL);
      return false;
    }
    std::size_t bytes = 0;
    for (const stat_cmd_ptr& report : reports) {
      const std::size_t line = report->line_size();
      if (line > report_limit_) {
        refuse_oversized(STAT_QUEUE, 0, line);
        return false;
      }
      bytes += report->stored_size();
    }
    if (!fits(STAT_QUEUE, 0, 0, bytes, 0)) return false;
    took();
    for (const stat_cmd_ptr& report : reports) {
      stat_queue_.push_back(report);
      note_added(STAT_QUEUE, report);
    }
    queue_bytes_[STAT_QUEUE] += bytes;
    return true;
  }

  // Caller holds the lock. Whether stores are put off after a failed one:
  // the reports of a request are then refused at once (and counted).
  bool backing_off(std::size_t reports) {
    if (!store_failures_ || std::chrono::steady_clock::now() >= retry_at_) return false;
    refused_unstored_ += reports;
    return true;
  }

  // Caller holds the lock. Reports of one request that did not reach the
  // file and have left their queue (a conf report's predecessor is back):
  // the file may hold them after all (a write that took them ended after
  // the check), so the queue is stored whole next, without them.
  void not_stored(queue_kind_t kind, const std::vector<boost::intrusive_ptr<cmd_t>>& reports) {
    const std::set<boost::intrusive_ptr<cmd_t>> gone(reports.begin(), reports.end());
    std::vector<boost::intrusive_ptr<cmd_t>>& u = unstored_[kind];
    u.erase(std::remove_if(u.begin(), u.end(), [&](const boost::intrusive_ptr<cmd_t>& r) { return gone.count(r) != 0; }),
            u.end());
    refused_unstored_ += reports.size();
    touch(kind);
    whole_[kind] = true;
    changes_[kind].clear();
    stop_cond_.notify_all();
  }

  // Caller holds the lock. Whether the state lets a report in.
  bool taking(bool while_stopping) {
    if (state_ == ST_RUNNING || (while_stopping && state_ == ST_STOPPING)) return true;
    refuse(REFUSED_STOPPING);
    return false;
  }

  // Caller holds the lock. A report taken ends every burst of refusals.
  void took() {
    for (std::uint64_t& r : refused_) r = 0;
  }

  // Caller holds the lock. The first refusal of a burst is logged, then one
  // in 10,000: a component that keeps reporting cannot flood the log.
  void refuse(refusal_t why) {
    const std::uint64_t n = ++refused_[why];
    if (n != 1 && n % 10000 != 0) return;
    if (why == REFUSED_FULL)
      KERN_LOG(LL_ERROR, "[Msg queue] Stat queue is full, report dropped");
    else
      KERN_LOG(LL_WARNING, "[Msg queue] Message queue is stopping, report dropped");
  }

  // Caller holds the lock. Whether a report whose command line has line
  // bytes, stored in size bytes (in place of one of replaced bytes), stays
  // within the bounds of one report and of its queue; a refusal is logged
  // with the bound it passes.
  bool fits(queue_kind_t kind, d_uint32_t id, std::size_t line, std::size_t size, std::size_t replaced) {
    if (line > report_limit_) {
      refuse_oversized(kind, id, line);
      return false;
    }
    if (queue_bytes_[kind] - replaced + size <= options_.queue_limit) return true;
    if (++refused_[REFUSED_BOUND] == 1 || refused_[REFUSED_BOUND] % 10000 == 0)
      KERN_LOG(LL_ERROR, "[Msg queue] %s report of %zu bytes refused: %s holds %zu bytes, its bound is %zu bytes",
               report_names[kind], size, entry_names[kind], queue_bytes_[kind] - replaced, options_.queue_limit);
    return false;
  }

  // Caller holds the lock. A report whose line no server could take: each
  // is logged (a component pays megabytes for a line of the log).
  void refuse_oversized(queue_kind_t kind, d_uint32_t id, std::size_t size, bool at_least = false) {
    if (kind == CONF_QUEUE)
      KERN_LOG(LL_ERROR,
               "[Msg queue] SAVECONFIG report of application %u refused: its line has %s%zu bytes, above the "
               "bound of %zu bytes for one report",
               static_cast<unsigned>(id), at_least ? "at least " : "", size, report_limit_);
    else
      KERN_LOG(LL_ERROR,
               "[Msg queue] %s report refused: its line has %zu bytes, above the bound of %zu bytes for one report",
               report_names[kind], size, report_limit_);
  }

  // Caller holds the lock.
  cmd_t::callback_t callback(queue_kind_t kind, const boost::intrusive_ptr<cmd_t>& report) {
    // The client may let go of the command after the agent dropped the
    // queue: the callback keeps it alive. It also names the connection the
    // report was handed over on.
    const boost::intrusive_ptr<msg_queue_impl_t> self(this);
    const std::uint64_t connection = connections_begun_;
    return [self, kind, report, connection](bool ok) { self->on_result(kind, report, ok, connection); };
  }

  // Caller holds the lock. Hands the head of the stat queue over, and the
  // next one after every result that arrives during its own hand-over (no
  // connection, a kind the server does not track), in a loop: the stack
  // stays flat however long the queue.
  void send_next() {
    if (pumping_) return;
    pumping_ = true;
    try {
      while (!stat_in_flight_ && !stat_queue_.empty() && removal_settled(STAT_QUEUE) &&
             !stat_queue_.front()->unstored) {
        const stat_cmd_ptr head = stat_queue_.front();
        stat_in_flight_ = true;
        in_flight_ = head;
        hand_over(*head, callback(STAT_QUEUE, head));
        // Still the head: with the client, or refused by this connection;
        // a refused head stands until the next report or connection.
        if (!stat_queue_.empty() && stat_queue_.front() == head) break;
      }
    } catch (...) {
      if (in_flight_ == stat_queue_.front()) {
        stat_in_flight_ = false;
        in_flight_.reset();
      }
      pumping_ = false;
      throw;
    }
    pumping_ = false;
  }

  // Caller holds the lock. Hands the conf and jobx reports waiting for it
  // over in turn while the bytes with the client on this connection stay
  // within a batch, at least one. One the client did not take (the
  // hand-over threw) is not with it, so the next connection hands it over
  // again.
  void pump_reports() {
    if (pumping_reports_) return;
    pumping_reports_ = true;
    try {
      while (!to_hand_over_.empty()) {
        const boost::intrusive_ptr<cmd_t> report = to_hand_over_.front();
        queue_kind_t kind;
        if (!waiting_hand_over(report, kind)) {
          to_hand_over_.pop_front();
          continue;
        }
        // Not stored yet, or the last removal not written: its turn comes
        // after that write.
        if (report->unstored || !removal_settled(kind)) break;
        const std::size_t size = report->stored_size();
        if (!with_client_.empty() && with_client_bytes_ + size > handover_batch) break;
        to_hand_over_.pop_front();
        report->sent = true;
        with_client_.insert(report);
        with_client_bytes_ += size;
        try {
          hand_over(*report, callback(kind, report));
        } catch (...) {
          report->sent = false;
          if (with_client_.erase(report)) with_client_bytes_ -= size;
          throw;
        }
      }
    } catch (...) {
      pumping_reports_ = false;
      throw;
    }
    pumping_reports_ = false;
  }

  // Caller holds the lock. Whether a report picked for the client is still
  // queued and not with it.
  bool waiting_hand_over(const boost::intrusive_ptr<cmd_t>& report, queue_kind_t& kind) const {
    if (report->sent) return false;
    if (const conf_cmd_t* conf = dynamic_cast<const conf_cmd_t*>(report.get())) {
      kind = CONF_QUEUE;
      const conf_queue_t::const_iterator it = conf_queue_.find(conf->config_id);
      return it != conf_queue_.end() && it->second.get() == conf;
    }
    kind = JOBX_QUEUE;
    return jobx_queue_.count(boost::static_pointer_cast<jobx_cmd_t>(report)) != 0;
  }

  // Caller holds the lock. A conf or jobx report's answer frees its bytes
  // in the batch on the connection it was handed over on.
  void left_client(const boost::intrusive_ptr<cmd_t>& report) {
    if (with_client_.erase(report)) with_client_bytes_ -= report->stored_size();
  }

  // Caller holds the lock. A result that comes back before the client
  // returns (or when the command goes at the end of this call) is recorded
  // by on_result and handled here, after the call.
  void hand_over(const cmd_t& report, const cmd_t::callback_t& on_complete) {
    KERN_LOG(LL_DEBUG2, "[Msg queue] command sent to client-server layer.");
    const boost::shared_ptr<a2s::client_iface> client = client_.lock();
    ++handing_over_;
    try {
      cmd_t::command_ptr command = report.make_command(on_complete);
      if (client) client->process_async_cmd(command);
    } catch (...) {
      --handing_over_;
      handle_deferred();
      throw;
    }
    --handing_over_;
    handle_deferred();
  }

  void handle_deferred() {
    if (handing_over_) return;
    while (!deferred_.empty()) {
      const result_t r = deferred_.front();
      deferred_.pop_front();
      const bool outer = handing_deferred_;
      handing_deferred_ = true;
      try {
        handle_result(r.kind, r.report, r.ok, r.connection);
      } catch (...) {
        handing_deferred_ = outer;
        throw;
      }
      handing_deferred_ = outer;
    }
  }

  void on_result(queue_kind_t kind, const boost::intrusive_ptr<cmd_t>& report, bool ok, std::uint64_t connection) {
    static const char* const formats[QUEUE_KINDS] = {"[Msg queue] Last statistic command result: %s",
                                                     "[Msg queue] SAVECONFIG command result: %s",
                                                     "[Msg queue] JOBEXECUTED command result: %s"};
    KERN_LOG(LL_DEBUG2, formats[kind], result_text(ok));
    lock_t l(lock_);
    // Holding the lock while a hand-over is under way means that hand-over
    // is this thread's: the result waits until the client has returned.
    if (handing_over_) {
      deferred_.push_back(result_t{kind, report, ok, connection});
      return;
    }
    handle_result(kind, report, ok, connection);
  }

  // Caller holds the lock. A report that comes back not accepted after a
  // newer connection began was passed over by that connection's hand-over
  // (it was still with the client): it goes out again now, or it would
  // wait for yet another connection while the link is up. One refused on
  // the current connection waits for the next one (or, at the stat
  // queue's head, for the next report).
  void handle_result(queue_kind_t kind, const boost::intrusive_ptr<cmd_t>& report, bool ok,
                     std::uint64_t connection) {
    if (state_ == ST_STOPPED) return;
    const bool passed_over = !ok && connection != connections_begun_;
    switch (kind) {
      case STAT_QUEUE: {
        // Only the answer to the report in flight frees the line: one that
        // was with the client when the queues were emptied must not let a
        // second report out beside the one now in flight.
        const bool was_in_flight = report == in_flight_;
        if (was_in_flight) {
          stat_in_flight_ = false;
          in_flight_.reset();
        }
        if (ok) {
          if (!stat_queue_.empty() && stat_queue_.front() == report) {
            stat_queue_.pop_front();
            queue_bytes_[STAT_QUEUE] -= report->stored_size();
            note_left_head();
            write_removal_now();
          }
          if (state_ == ST_RUNNING) send_next();
        } else if (was_in_flight && passed_over && state_ == ST_RUNNING) {
          send_next();
        }
        break;
      }
      case CONF_QUEUE: {
        const conf_cmd_ptr conf(static_cast<conf_cmd_t*>(report.get()));
        left_client(conf);
        if (ok) {
          conf_queue_t::iterator it = conf_queue_.find(conf->config_id);
          if (it != conf_queue_.end() && it->second == conf) {
            conf_queue_.erase(it);
            queue_bytes_[CONF_QUEUE] -= conf->stored_size();
            note_left_conf(conf->config_id);
            write_removal_now();
          } else {
            conf->sent = false;
            conf->accepted = true;
          }
        } else {
          conf->sent = false;
          if (passed_over) to_hand_over_.push_back(conf);
        }
        if (state_ == ST_RUNNING) pump_reports();
        break;
      }
      case JOBX_QUEUE: {
        const jobx_cmd_ptr jobx(static_cast<jobx_cmd_t*>(report.get()));
        left_client(jobx);
        if (ok) {
          if (jobx_queue_.erase(jobx)) {
            queue_bytes_[JOBX_QUEUE] -= jobx->stored_size();
            note_left_jobx(jobx);
            write_removal_now();
          }
        } else {
          jobx->sent = false;
          if (passed_over) to_hand_over_.push_back(jobx);
        }
        if (state_ == ST_RUNNING) pump_reports();
        break;
      }
      default:
        break;
    }
    stop_cond_.notify_all();
  }

  // Caller holds the lock: whether stop still has an answer to wait for.
  bool outstanding() const {
    if (stat_in_flight_) return true;
    for (const conf_queue_t::value_type& c : conf_queue_)
      if (c.second->sent) return true;
    for (const jobx_cmd_ptr& j : jobx_queue_)
      if (j->sent) return true;
    return false;
  }

  bool client_ready() {
    const boost::shared_ptr<a2s::client_iface> client = client_.lock();
    if (!client) return false;
    if (options_.ready) return options_.ready(*client);
    const a2s::client* real = dynamic_cast<const a2s::client*>(client.get());
    return real && real->is_ready();
  }

  void send_pending() {
    KERN_LOG(LL_DEBUG2, "[Msg queue] Sending pending commands to server");
    lock_t l(lock_);
    ++connections_begun_;
    // Reports still with the client belong to the connection before: they
    // come back unanswered and wait again. The ones to send are picked
    // first, as results handled during the hand-overs change the queues.
    with_client_.clear();
    with_client_bytes_ = 0;
    to_hand_over_.clear();
    for (const conf_queue_t::value_type& c : conf_queue_)
      if (!c.second->sent) to_hand_over_.push_back(c.second);
    for (const jobx_cmd_ptr& j : jobx_queue_)
      if (!j->sent) to_hand_over_.push_back(j);
    pump_reports();
    send_next();
  }

  // The server's data goes with the account; the reports stay, in memory
  // and in the cache, and go out after the next login under whatever
  // account logs in. A report with the client now comes back unanswered
  // when its connection ends and goes out again after that login.
  void account_invalidated() {
    KERN_LOG(LL_DEBUG2, "[Msg queue] Account invalidated; the queued reports are kept");
  }

  // The last write, of every queue whole. Should it fail while END or
  // JOBEXECUTED reports are kept unstored (nobody would send them again),
  // it is tried again after each pause until the stop's limit; what still
  // is not stored then is lost, and the log says how many of each kind.
  void store_queues(std::chrono::steady_clock::time_point deadline) {
    write_queues(0, true);
    lock_t l(lock_);
    while (keeping()) {
      const std::chrono::steady_clock::time_point at = kept_retry_at();
      if (at > deadline) {
        std::size_t ends = 0, jobs = 0;
        for (const boost::intrusive_ptr<cmd_t>& r : kept_) {
          if (dynamic_cast<const jobx_cmd_t*>(r.get()))
            ++jobs;
          else
            ++ends;
        }
        KERN_LOG(LL_ERROR,
                 "[Msg queue] The message queues could not be stored at stop (%s): %zu END and %zu JOBEXECUTED "
                 "reports kept unstored are lost",
                 last_failure_.c_str(), ends, jobs);
        break;
      }
      // Nothing wakes this wait but the time: the queue takes no more.
      while (std::chrono::steady_clock::now() < at) stop_cond_.wait_until(l, at);
      l.unlock();
      write_queues(0, true);
      l.lock();
    }
    KERN_LOG(LL_DEBUG2, "[Msg queue] Clearing all queues");
    stat_queue_.clear();
    conf_queue_.clear();
    jobx_queue_.clear();
    stat_in_flight_ = false;
    in_flight_.reset();
    to_hand_over_.clear();
    kept_.clear();
    with_client_.clear();
    with_client_bytes_ = 0;
    for (std::size_t& b : queue_bytes_) b = 0;
    for (bool& d : dirty_) d = false;
    for (std::vector<change_t>& c : changes_) c.clear();
    written_ = generation_;
  }

  // Caller holds the lock. The queue's image for a write of the whole
  // entry; the changes it holds no longer go to the journal, and the ones
  // after it do.
  void take_whole(queue_kind_t kind, snapshot_t& snap) {
    switch (kind) {
      case STAT_QUEUE: snap.stat = stat_queue_; break;
      case CONF_QUEUE: snap.conf = conf_queue_; break;
      default: snap.jobx = jobx_queue_; break;
    }
    snap.taken[kind] = true;
    changes_[kind].clear();
    whole_[kind] = false;
    dirty_[kind] = false;
    take_unstored(kind, snap);
  }

  // Caller holds the lock. The reports added so far are stored by this
  // write, if it succeeds.
  void take_unstored(queue_kind_t kind, snapshot_t& snap) {
    std::vector<boost::intrusive_ptr<cmd_t>>& u = unstored_[kind];
    snap.storing[kind].insert(snap.storing[kind].end(), u.begin(), u.end());
    u.clear();
  }

  // Caller holds the lock.
  bool queue_empty(queue_kind_t kind) const {
    switch (kind) {
      case STAT_QUEUE: return stat_queue_.empty();
      case CONF_QUEUE: return conf_queue_.empty();
      default: return jobx_queue_.empty();
    }
  }

  // The journal records of a queue's changes; built without the lock, as
  // the reports never change once made (only their sent flag, which is not
  // stored).
  static std::vector<std::string> records_of(queue_kind_t kind, const std::vector<change_t>& changes) {
    std::vector<std::string> records;
    for (const change_t& c : changes) {
      switch (kind) {
        case STAT_QUEUE:
          if (c.added) {
            stat_queue_t added;
            for (const boost::intrusive_ptr<cmd_t>& r : c.reports)
              added.push_back(boost::static_pointer_cast<stat_cmd_t>(r));
            records.push_back(journal_added(added));
          } else {
            records.push_back(journal_left_head(c.left_head));
          }
          break;
        case CONF_QUEUE:
          if (c.added) {
            conf_queue_t added;
            for (const boost::intrusive_ptr<cmd_t>& r : c.reports) {
              const conf_cmd_ptr conf = boost::static_pointer_cast<conf_cmd_t>(r);
              added[conf->config_id] = conf;
            }
            records.push_back(journal_added(added));
          } else {
            records.push_back(journal_left_id(c.left_id));
          }
          break;
        default: {
          jobx_queue_t reports;
          for (const boost::intrusive_ptr<cmd_t>& r : c.reports)
            reports.insert(boost::static_pointer_cast<jobx_cmd_t>(r));
          records.push_back(c.added ? journal_added(reports) : journal_left(reports));
          break;
        }
      }
    }
    return records;
  }

  static bool adds_reports(const std::vector<change_t>& changes) {
    for (const change_t& c : changes)
      if (c.added) return true;
    return false;
  }

  // The fewest bytes the journal records of the changes take: the texts of
  // the reports added.
  static std::size_t texts_of(const std::vector<change_t>& changes) {
    std::size_t bytes = 0;
    for (const change_t& c : changes)
      if (c.added)
        for (const boost::intrusive_ptr<cmd_t>& r : c.reports) bytes += r->stored_floor();
    return bytes;
  }

  static void write_archive(std::ostream& out, queue_kind_t kind, const snapshot_t& snap) {
    switch (kind) {
      case STAT_QUEUE: write_queue_archive(out, snap.stat); break;
      case CONF_QUEUE: write_queue_archive(out, snap.conf); break;
      default: write_queue_archive(out, snap.jobx); break;
    }
  }

  // One writer at a time (group commit): a writer takes every change made
  // until its turn came, so the callers that queued behind it find their
  // reports written when they get the turn. all: every queue whole, at stop.
  void write_queues(std::uint64_t wanted, bool all) {
    {
      std::lock_guard<std::mutex> writer(write_mutex_);
      write_held(wanted, all);
    }
    lock_t l(lock_);
    resume_settled();
  }

  // Caller holds lock_. The removal just noted, written here when that is
  // a short unsynced append of removals that no other writer is making:
  // the next report then goes without waiting for the remover. Otherwise
  // (a writer at work, reports added and not yet stored, a whole write
  // due, stores put off) the remover writes it.
  // The remover is woken only when this did not write everything: waking
  // it for nothing would have it take write_mutex_ under the next answer,
  // which then waits for the remover's hand-over.
  void write_removal_now() {
    const bool written = removal_written_now();
    resume_settled();
    if (written) {
      removals_ = false;
      return;
    }
    remover_cond_.notify_one();
  }

  // Caller holds lock_. Whether every change up to now was written here.
  bool removal_written_now() {
    if (handing_deferred_ || remover_ended_ || store_failures_) return false;
    std::unique_lock<std::mutex> writer(write_mutex_, std::try_to_lock);
    if (!writer.owns_lock()) return false;
    for (int k = 0; k < QUEUE_KINDS; ++k)
      if (dirty_[k] && (whole_[k] || adds_reports(changes_[k]) ||
                        journal_bytes_[k] >= std::max(entry_bytes_[k], journal_floor)))
        return false;
    write_held(generation_, false);
    return written_ >= generation_ && !store_failures_;
  }

  // write_queues with write_mutex_ held.
  void write_held(std::uint64_t wanted, bool all) {
    cache_t* cache = agent_->holder<cache_t>().get();
    snapshot_t snap;
    bool planned[QUEUE_KINDS] = {false, false, false};
    // Whether a queue's changes add reports: only then is the append synced.
    bool adds[QUEUE_KINDS] = {false, false, false};
    std::vector<change_t> changes[QUEUE_KINDS];
    // The reports this write takes out of the stored queues.
    std::size_t removed = 0;
    {
      lock_t l(lock_);
      if (!all && written_ >= wanted) return;
      // Nowhere to store: kept in memory only.
      if (!cache) {
        removed_ = 0;
        for (int k = 0; k < QUEUE_KINDS; ++k) {
          dirty_[k] = false;
          whole_[k] = true;
          changes_[k].clear();
          for (const boost::intrusive_ptr<cmd_t>& r : unstored_[k]) r->unstored = false;
          unstored_[k].clear();
        }
        written_ = generation_;
        tried_up_to(generation_);
        return;
      }
      // Stopped: the image stored at stop stands (what it did not store
      // stays unstored).
      if (!all && state_ == ST_STOPPED) {
        removed_ = 0;
        for (bool& d : dirty_) d = false;
        for (std::vector<change_t>& c : changes_) c.clear();
        written_ = generation_;
        tried_up_to(generation_);
        return;
      }
      // Put off after a failed store: nothing is tried (the caller's
      // reports stay unstored), and the removals waiting count as settled.
      if (!all && store_failures_ && std::chrono::steady_clock::now() < retry_at_) {
        tried_up_to(generation_);
        return;
      }
      snap.generation = generation_;
      removed = removed_;
      removed_ = 0;
      for (int k = 0; k < QUEUE_KINDS; ++k) {
        const queue_kind_t kind = static_cast<queue_kind_t>(k);
        if (!all && !dirty_[k]) continue;
        planned[k] = true;
        adds[k] = adds_reports(changes_[k]);
        if (all || whole_[k] || (adds[k] && queue_empty(kind)) ||
            journal_bytes_[k] >= std::max(entry_bytes_[k], journal_floor)) {
          take_whole(kind, snap);
        } else {
          changes[k].swap(changes_[k]);
          dirty_[k] = false;
          take_unstored(kind, snap);
        }
      }
    }
    int k = 0;
    try {
      for (; k < QUEUE_KINDS; ++k) {
        const queue_kind_t kind = static_cast<queue_kind_t>(k);
        if (!planned[k]) continue;
        if (!snap.taken[k]) {
          // Changes whose texts alone would take the journal past its bound
          // are not made into records at all: beside the reports of a
          // large request, their archive would hold them twice more.
          if (journal_bytes_[k] + texts_of(changes[k]) <= journal_limit) {
            const std::vector<std::string> records = records_of(kind, changes[k]);
            std::size_t bytes = 0;
            for (const std::string& r : records) bytes += r.size();
            std::size_t size = 0;
            if (journal_bytes_[k] + bytes <= journal_limit &&
                cache->append(entry_names[k], records, size, adds[k])) {
              journal_bytes_[k] = size;
              continue;
            }
          }
          // Stored whole after all, with whatever changed meanwhile.
          lock_t l(lock_);
          take_whole(kind, snap);
        }
        // Written as it is made: a full queue's text is never held
        // beside the queue.
        std::size_t size = 0;
        cache->store_from(entry_names[k], [&](std::ostream& out) { write_archive(out, kind, snap); }, size);
        entry_bytes_[k] = size;
        journal_bytes_[k] = 0;
      }
    } catch (const std::exception& e) {
      // What this write did not store goes whole with the next one: its
      // changes are no longer kept, and the reports it would have stored
      // for the first time are still unstored (their callers refuse them).
      lock_t l(lock_);
      for (int j = 0; j < k; ++j) stored(snap, j);
      removed_ += removed;
      for (; k < QUEUE_KINDS; ++k) {
        if (!planned[k]) continue;
        dirty_[k] = true;
        whole_[k] = true;
        changes_[k].clear();
        std::vector<boost::intrusive_ptr<cmd_t>>& u = unstored_[k];
        u.insert(u.begin(), snap.storing[k].begin(), snap.storing[k].end());
      }
      tried_up_to(snap.generation);
      store_failed(e.what());
      return;
    }
    // With the count since the start, each line differs from the one before
    // (the logger folds repeated lines into one).
    removed_total_ += removed;
    if (removed)
      KERN_LOG(LL_DEBUG2, "[Msg queue] %zu accepted reports left the stored queues, %llu since the start", removed,
               static_cast<unsigned long long>(removed_total_));
    lock_t l(lock_);
    for (int j = 0; j < QUEUE_KINDS; ++j) stored(snap, j);
    if (snap.generation > written_) written_ = snap.generation;
    tried_up_to(snap.generation);
    // Kept reports this write stored are handed over by the remover: this
    // writer may be one that hands nothing over, or of the other queue.
    const std::size_t kept = kept_.size();
    if (kept && (keeping(), kept_.size() < kept)) {
      removals_ = true;
      remover_cond_.notify_one();
    }
    if (store_failures_) {
      KERN_LOG(LL_WARNING,
               "[Msg queue] Message queues stored again after %llu failed stores; %llu reports were refused meanwhile",
               static_cast<unsigned long long>(store_failures_), static_cast<unsigned long long>(refused_unstored_));
      if (kept_unstored_)
        KERN_LOG(LL_WARNING, "[Msg queue] %llu END and JOBEXECUTED reports kept unstored meanwhile are stored now",
                 static_cast<unsigned long long>(kept_unstored_));
      store_failures_ = 0;
      refused_unstored_ = 0;
      kept_unstored_ = 0;
      backoff_ = options_.store_backoff;
    }
  }

  // Caller holds the lock. The reports a write stored for the first time.
  static void stored(snapshot_t& snap, int kind) {
    for (const boost::intrusive_ptr<cmd_t>& r : snap.storing[kind]) r->unstored = false;
    snap.storing[kind].clear();
  }

  // Caller holds the lock. The first failure of a burst is logged with its
  // reason, then one in 10,000; the next store is tried only after a pause
  // that doubles with each failure (up to store_backoff_growth times the
  // first).
  void store_failed(const char* why) {
    last_failure_ = why;
    const std::uint64_t n = ++store_failures_;
    if (n == 1 || n % 10000 == 0)
      KERN_LOG(LL_ERROR,
               "[Msg queue] Failed to store message queues to cache (%llu time%s in a row): %s; reports are refused "
               "until a store succeeds",
               static_cast<unsigned long long>(n), n == 1 ? "" : "s", why);
    failed_at_ = std::chrono::steady_clock::now();
    retry_at_ = failed_at_ + backoff_;
    backoff_ = std::min(backoff_ * 2, options_.store_backoff * store_backoff_growth);
  }

  // The entries stay: they are the queues' live image, replaced by every
  // flush. Each loads on its own; a damaged one is replaced by the next
  // flush.
  void load_queues() {
    cache_t* cache = agent_->holder<cache_t>().get();
    if (!cache) return;
    lock_t l(lock_);
    load_entry(*cache, STAT_QUEUE, stat_queue_);
    load_entry(*cache, CONF_QUEUE, conf_queue_);
    load_entry(*cache, JOBX_QUEUE, jobx_queue_);
    // What no report of this agent can hold is not sent.
    std::size_t bad_lines = 0;
    if (keep_sendable(stat_queue_, bad_lines)) touch(STAT_QUEUE);
    for (std::size_t i = 0; i < bad_lines; ++i) KERN_LOG(LL_ERROR, "[Msg queue] Invalid statistics line dropped");
    if (keep_sendable(conf_queue_)) touch(CONF_QUEUE);
    if (keep_sendable(jobx_queue_)) touch(JOBX_QUEUE);
    queue_bytes_[STAT_QUEUE] = 0;
    for (const stat_cmd_ptr& r : stat_queue_) queue_bytes_[STAT_QUEUE] += r->stored_size();
    queue_bytes_[CONF_QUEUE] = 0;
    for (const conf_queue_t::value_type& c : conf_queue_) queue_bytes_[CONF_QUEUE] += c.second->stored_size();
    queue_bytes_[JOBX_QUEUE] = 0;
    for (const jobx_cmd_ptr& j : jobx_queue_) queue_bytes_[JOBX_QUEUE] += j->stored_size();
  }

  // The first write after loading stores each queue whole (appends belong
  // after the journal's last good record, and only an entry this process
  // wrote takes them): made here at start-up for every queue that holds
  // reports, so that the first hand-over's removal is a short append, and
  // the second report does not wait for the whole of a large queue.
  void store_loaded() {
    std::uint64_t wanted;
    {
      lock_t l(lock_);
      for (int k = 0; k < QUEUE_KINDS; ++k)
        if (!queue_empty(static_cast<queue_kind_t>(k))) touch(static_cast<queue_kind_t>(k));
      wanted = generation_;
    }
    if (wanted) write_queues(wanted, false);
  }

  template <class Queue>
  void load_entry(cache_t& cache, queue_kind_t kind, Queue& queue) {
    // The first write after loading stores the queue whole: the journal may
    // end in a damaged record, and appends belong after the last good one.
    whole_[kind] = true;
    std::string text;
    std::vector<std::string> records;
    // An entry that does not load is kept aside under a name nothing reads,
    // for an operator to recover: the queue starts empty, and the next
    // write stores it afresh instead of over the reports it could not read.
    try {
      cache.load_journaled(entry_names[kind], text, records);
    } catch (const std::exception& e) {
      queue.clear();
      if (!entry_absent(e)) {
        cache.set_aside(entry_names[kind], load_failure(e));
        touch(kind);
      }
      return;
    }
    try {
      const stored_queue_t stored = replay_stored_queue(text, records, queue);
      entry_bytes_[kind] = stored.entry_bytes;
      if (stored.refused) {
        KERN_LOG(LL_WARNING, "[Msg queue] %zu stored changes of %s do not apply and are dropped", stored.refused,
                 entry_names[kind]);
        touch(kind);
      }
    } catch (const std::exception& e) {
      queue.clear();
      cache.set_aside(entry_names[kind], load_failure(e));
      touch(kind);
    }
  }

  agent_t* agent_;
  const msg_queue_options_t options_;
  const std::size_t report_limit_;
  // Under lock_.
  int state_;
  boost::recursive_mutex lock_;
  std::condition_variable_any stop_cond_;
  stat_queue_t stat_queue_;
  bool stat_in_flight_ = false;
  // The report whose answer frees the stat line.
  stat_cmd_ptr in_flight_;
  conf_queue_t conf_queue_;
  jobx_queue_t jobx_queue_;
  boost::weak_ptr<a2s::client_iface> client_;
  std::vector<boost::signals2::connection> connections_;

  // Hand-overs under way on the thread that holds the lock, and the results
  // that came back during them.
  int handing_over_ = 0;
  // Whether the results being handled came back during their hand-over.
  bool handing_deferred_ = false;
  // Connections begun (send_pending runs), for the results of reports that
  // were handed over on an earlier one.
  std::uint64_t connections_begun_ = 0;
  bool pumping_ = false;
  bool pumping_reports_ = false;
  // Conf and jobx reports to hand over, oldest first (some may have left
  // the queue or be with the client since: they are passed over), and the
  // ones handed over on this connection and not answered yet.
  std::deque<boost::intrusive_ptr<cmd_t>> to_hand_over_;
  std::set<boost::intrusive_ptr<cmd_t>> with_client_;
  std::size_t with_client_bytes_ = 0;
  // The stored size of each queue's reports, which its bound counts.
  std::size_t queue_bytes_[QUEUE_KINDS] = {0, 0, 0};
  std::deque<result_t> deferred_;
  std::uint64_t refused_[REFUSALS] = {0, 0, 0};

  // Every change of a queue counts one generation; written_ is the newest
  // generation on disk.
  bool dirty_[QUEUE_KINDS] = {false, false, false};
  // The changes not yet written, for the journal; none are kept while the
  // next write stores the queue whole.
  std::vector<change_t> changes_[QUEUE_KINDS];
  bool whole_[QUEUE_KINDS] = {true, true, true};
  // The writer's own (under write_mutex_): the size of each entry's text as
  // last written or loaded, and of its journal since.
  std::size_t entry_bytes_[QUEUE_KINDS] = {0, 0, 0};
  std::size_t journal_bytes_[QUEUE_KINDS] = {0, 0, 0};
  std::uint64_t removed_total_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t written_ = 0;
  std::mutex write_mutex_;
  // The remover (removal_noted), and under lock_ whether a removal waits
  // for it and whether it has ended.
  std::thread remover_;
  const std::shared_ptr<bool> remover_gone_ = std::make_shared<bool>(false);
  std::condition_variable_any remover_cond_;
  bool removals_ = false;
  bool remover_ended_ = false;
  // Reports that left a queue since the last write began, for the log.
  std::size_t removed_ = 0;
  // Under lock_: the reports each queue took and no write has stored yet.
  std::vector<boost::intrusive_ptr<cmd_t>> unstored_[QUEUE_KINDS];
  // The newest generation a write was tried for (stored, failed or put
  // off), and the generation of each queue's last removal: the queue hands
  // its next report over once that removal's write was tried.
  std::uint64_t attempted_ = 0;
  std::uint64_t removal_at_[QUEUE_KINDS] = {0, 0, 0};
  // Failed stores in a row, the reports refused since the first, when the
  // next store may be tried and the pause after the next failure.
  std::uint64_t store_failures_ = 0;
  std::uint64_t refused_unstored_ = 0;
  std::chrono::steady_clock::time_point retry_at_;
  std::chrono::steady_clock::time_point failed_at_;
  // Under lock_: reports nobody is answered for that were kept unstored
  // (keep_unstored), and how many were kept since the last store worked.
  std::vector<boost::intrusive_ptr<cmd_t>> kept_;
  std::uint64_t kept_unstored_ = 0;
  std::chrono::milliseconds backoff_;
  // Under lock_: the reason the last store failed, for the stop's log.
  std::string last_failure_;
  // Under lock_: the queues whose last removal a write settled since they
  // last resumed handing over (resume_settled).
  bool resume_[QUEUE_KINDS] = {false, false, false};
};

}  // namespace

bool msg_queue_t::viruses(const std::string& uuid, d_uint32_t app_id, const std::string& user,
                          const std::vector<virus_record_t>& records) {
  bool taken = true;
  for (const virus_record_t& r : records)
    if (!virus(uuid, app_id, r.object_code, r.infection_type, r.result_flags, r.infection, r.object, r.object_info,
               user))
      taken = false;
  return taken;
}

msg_queue_t* msg_queue_t::create(agent_t& agent) { return create(agent, msg_queue_options_t()); }

msg_queue_t* msg_queue_t::create(agent_t& agent, const msg_queue_options_t& options) {
  return new msg_queue_impl_t(agent, options);
}
