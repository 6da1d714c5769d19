// What a scheduled job does: run a command, write a log message or start an
// enterprise scan. A task reports the end of each run exactly once through
// the callback handed to run.
#pragma once

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/ref_counted.h"
#include "agent/interfaces/process_mgr.h"

class agent_t;

namespace scheduler {

// (success, result text); the text is empty on success except for a
// synchronous command, where it tells how the child ended.
typedef boost::function<void(bool, const std::string&)> done_callback_t;

class task_t : public ref_counted_t {
 public:
  // Called on a worker of the agent's io_service, never under the
  // scheduler's lock: the task may complete from inside run.
  virtual void run(const done_callback_t& done) = 0;
  // Called under the scheduler's lock, possibly while the task completes on
  // another thread.
  virtual void abort() = 0;
  // Drops the completion callback of a run that will never be reported
  // (the scheduler is going away); the callback holds the job, which holds
  // the task.
  virtual void forget_completion() {}

  // The Action's name; names the job in logs and reports.
  std::string name;
  // Reaches the process and scan managers. Not stored: the scheduler sets it
  // before every run.
  agent_t* agent = nullptr;
};

typedef boost::intrusive_ptr<task_t> task_ptr_t;

class run_task_t : public task_t {
 public:
  void run(const done_callback_t& done) override;
  void abort() override;
  void forget_completion() override;
  // A synchronous child has ended.
  void finished_handler(const process::status_t& status);

  bool synchronous = false;
  std::string path;
  std::vector<std::string> args;

 private:
  std::mutex mutex_;
  boost::shared_ptr<process::process_t> process_;
  done_callback_t done_;
};

class log_task_t : public task_t {
 public:
  void run(const done_callback_t& done) override;
  void abort() override {}

  std::string message;
};

class rozad_task_t : public task_t {
 public:
  void run(const done_callback_t& done) override;
  void abort() override;
  void forget_completion() override;
  // The scan has ended; an empty result means success.
  void finished_handler(const std::string& result);

  std::string settings;

 private:
  std::mutex mutex_;
  done_callback_t done_;
};

// Writes "[Scheduler] <prefix>: <line>" at INFO.
void info_logger(const std::string& prefix, const std::string& line);

// Splits a command's argument text as a shell would split plain words,
// quotes and backslashes (no expansions), appending to out. Throws
// std::runtime_error on an unterminated quote or a trailing backslash.
void split_command_line(const std::string& text, std::vector<std::string>& out);

}  // namespace scheduler
