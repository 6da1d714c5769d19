/*
 * Carries out scheduled tasks: starts a child process, writes a log line or starts a scan, and
 * reports the result through the callback given to run. Process and scan tasks keep it in done_
 * under mutex_; the path that ends the task swaps it out, so a later path finds it empty. It is
 * called with mutex_ released, because it takes the scheduler's lock, while the scheduler's stop
 * holds that lock when it calls run_task_t::abort, which takes mutex_. The scheduler sets agent
 * before it posts run.
 */
#include "agent/jobs/task.h"

#include <boost/bind/bind.hpp>
#include <set>
#include <stdexcept>

#include "agent/core/subsystem.h"
#include "agent/interfaces/scanner.h"
#include "kern/logger.h"
#include "kern/textutil.h"

namespace scheduler {

namespace {

// Throws for a null agent as for a missing manager, so that run's catch block reports both as a
// failed job.
process_mgr_t& process_manager(agent_t* agent) {
  process_mgr_t* pm = agent ? agent->holder<process_mgr_t>().get() : nullptr;
  if (!pm) throw std::runtime_error("no process manager");
  return *pm;
}

}  // namespace

// prefix is logged as it stands, so a caller passes names in it through log_field first, as run
// does.
void info_logger(const std::string& prefix, const std::string& line) {
  KERN_LOG(LL_INFO, "[Scheduler] %s: %s", prefix.c_str(), log_field(line).c_str());
}

void run_task_t::run(const done_callback_t& done) {
  {
    // Stored before the child exists, so that finished_handler finds it however early the exit is
    // reported.
    std::lock_guard<std::mutex> g(mutex_);
    done_ = done;
  }
  process::exit_callback_t on_exit;
  if (synchronous) {
    // The bound pointer keeps the task alive for the exit callback. An asynchronous task leaves
    // on_exit empty, so its child's exit status is not reported.
    on_exit = boost::bind(&run_task_t::finished_handler, boost::intrusive_ptr<run_task_t>(this),
                          boost::placeholders::_1);
    KERN_LOG(LL_DEBUG2, "[Process mgr] Sync run task %s is started", log_field(name).c_str());
  } else {
    KERN_LOG(LL_DEBUG2, "[Process mgr] Async run task %s is started", log_field(name).c_str());
  }
  try {
    process_mgr_t& pm = process_manager(agent);
    boost::shared_ptr<process::process_t> child = pm.create_process(
        path, args, {process::da_close, process::da_pipe, process::da_pipe}, on_exit);
    {
      std::lock_guard<std::mutex> g(mutex_);
      process_ = child;
    }
    pm.read_lines(child, std::set<int>{1, 2},
                  boost::bind(&info_logger, "Task " + log_field(name) + " output", boost::placeholders::_1));
  } catch (const std::exception& e) {
    KERN_LOG(LL_ERROR, "[Scheduler] Failed to start process: %s", e.what());
    // Reached when no child was started and also when read_lines failed after the start, hence the
    // reset of process_ below.
    done_callback_t call;
    {
      std::lock_guard<std::mutex> g(mutex_);
      process_.reset();
      call.swap(done_);
    }
    // A synchronous child that started but whose output cannot be read is
    // no longer ours: its exit must not complete the job a second time.
    if (call) call(false, e.what());
    return;
  }
  // The job of an asynchronous task ends here: success means only that its child was started.
  if (!synchronous) {
    done_callback_t call;
    {
      std::lock_guard<std::mutex> g(mutex_);
      process_.reset();
      call.swap(done_);
    }
    call(true, std::string());
  }
}

void run_task_t::finished_handler(const process::status_t& status) {
  KERN_LOG(LL_DEBUG2, "[Process mgr] Sync run task %s finished", log_field(name).c_str());
  const std::string text = process::to_string(status);
  // Only a normal exit with code 0 is a success; for other endings the status text tells the
  // reason.
  const bool ok = status.state == process::state_exited && status.code == 0;
  done_callback_t call;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The callback is taken, not kept: it holds the job and the scheduler.
    call.swap(done_);
  }
  if (call) call(ok, text);
  std::lock_guard<std::mutex> g(mutex_);
  process_.reset();
}

// Gives up the process handle but leaves done_ in place, so an exit reported afterwards still
// completes the job.
void run_task_t::abort() {
  boost::shared_ptr<process::process_t> released;
  std::lock_guard<std::mutex> g(mutex_);
  // Dropped outside the task's lock.
  released.swap(process_);
}

// Breaks the ring of job, task and stored callback, which holds the job. dropped is declared
// before the guard, so the callback is destroyed after the lock is released.
void run_task_t::forget_completion() {
  done_callback_t dropped;
  std::lock_guard<std::mutex> g(mutex_);
  dropped.swap(done_);
}

void log_task_t::run(const done_callback_t& done) {
  KERN_LOG(LL_INFO, "[Scheduler] Sheduled log message: %s", log_field(message).c_str());
  done(true, std::string());
}

void rozad_task_t::run(const done_callback_t& done) {
  KERN_LOG(LL_DEBUG2, "[Scheduler] Starting enterprise scan:");
  // Stored before the start: the scan may end before start returns.
  {
    std::lock_guard<std::mutex> g(mutex_);
    done_ = done;
  }
  try {
    scanner_t* scanner = agent ? agent->holder<scanner_t>().get() : nullptr;
    if (!scanner) throw std::runtime_error("no enterprise scan manager");
    // The bound pointer keeps the task alive until the scanner lets go of the callback.
    scanner->start(settings,
                   boost::bind(&rozad_task_t::finished_handler,
                               boost::intrusive_ptr<rozad_task_t>(this), boost::placeholders::_1));
  } catch (const std::exception& e) {
    done_callback_t call;
    {
      std::lock_guard<std::mutex> g(mutex_);
      call.swap(done_);
    }
    if (call) call(false, e.what());
  }
}

void rozad_task_t::abort() {
  scanner_t* scanner = agent ? agent->holder<scanner_t>().get() : nullptr;
  if (scanner) scanner->abort();
}

void rozad_task_t::forget_completion() {
  done_callback_t dropped;
  std::lock_guard<std::mutex> g(mutex_);
  dropped.swap(done_);
}

void rozad_task_t::finished_handler(const std::string& result) {
  done_callback_t call;
  {
    std::lock_guard<std::mutex> g(mutex_);
    call.swap(done_);
  }
  // An empty result means success; any other text is the failure reported for the job.
  if (call) call(result.empty(), result);
}

// Splits at blanks and tabs outside quotes and appends to out. Quotes do not end an argument, so
// a"b c"d gives the single argument ab cd. A backslash takes the next character as it is, except
// in single quotes, where it is an ordinary character.
void split_command_line(const std::string& text, std::vector<std::string>& out) {
  enum {
    plain,
    single_quoted,
    double_quoted,
    after_backslash,
    after_backslash_in_quotes
  } state = plain;
  std::string arg;
  for (char c : text) {
    switch (state) {
      case plain:
        if (c == ' ' || c == '\t') {
          // A run of blanks adds no empty arguments.
          if (!arg.empty()) out.push_back(arg);
          arg.clear();
        } else if (c == '"') {
          state = double_quoted;
        } else if (c == '\'') {
          state = single_quoted;
        } else if (c == '\\') {
          state = after_backslash;
        } else {
          arg += c;
        }
        break;
      case single_quoted:
        if (c == '\'')
          state = plain;
        else
          arg += c;
        break;
      case double_quoted:
        if (c == '"')
          state = plain;
        else if (c == '\\')
          state = after_backslash_in_quotes;
        else
          arg += c;
        break;
      case after_backslash:
        arg += c;
        state = plain;
        break;
      case after_backslash_in_quotes:
        arg += c;
        state = double_quoted;
        break;
    }
  }
  // Thrown after earlier arguments were appended, so out may hold part of the line.
  if (state != plain)
    throw std::runtime_error("Unterminated quote or backslash in command parameters");
  // The last argument has no blank after it to push it.
  if (!arg.empty()) out.push_back(arg);
}

}  // namespace scheduler
