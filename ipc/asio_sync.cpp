/*
 * Runs a boost io_service on a thread of its own, and lets a caller block until a notification has
 * come. The runner's loop outlives exceptions from handlers and ends when run() returns normally.
 */
#include "ipc/asio_sync.h"

#include <cxxabi.h>

#include "ipc/vx_log.h"

namespace vexil {
namespace ipc {

namespace {

void run_loop(boost::asio::io_service* io) {
  for (;;) {
    try {
      io->run();
      return;
    } catch (abi::__forced_unwind&) {
      // Thread cancellation unwinds with this exception, and glibc aborts the process if a handler
      // swallows it, so it is caught ahead of catch (...).
      throw;
    } catch (std::exception& e) {
      base::LogClass& log = base::GetIpcLog();
      if (log.IsError()) log.Write(base::LogClass::kError, std::string("io_service runner: ") + e.what());
    } catch (...) {
      base::LogClass& log = base::GetIpcLog();
      if (log.IsError()) log.Write(base::LogClass::kError, "io_service runner: unknown error");
    }
  }
}

}  // namespace

io_service_runner_t* io_service_runner_t::create() {
  std::unique_ptr<io_service_runner_t> runner(new io_service_runner_t);
  // Without pending work run() would return at once and end the thread, so this comes before the
  // thread starts.
  runner->work.reset(new boost::asio::io_service::work(runner->io_service));
  runner->thread.reset(new boost::thread(&run_loop, &runner->io_service));
  return runner.release();
}

void io_service_runner_t::destroy(io_service_runner_t* runner) {
  if (!runner) return;
  // Must precede the join: while the work object lives, run() doesn't return.
  runner->work.reset();
  if (runner->thread) {
    if (runner->thread->joinable()) runner->thread->join();
    runner->thread.reset();
  }
  delete runner;
}

void zero_ref_notifier_t::notify_data_t::notify(notify_data_t* data) {
  boost::lock_guard<boost::mutex> lock(data->mutex);
  // The flag stays set, so a notification that comes before wait() is not lost.
  data->notified = true;
  data->cond.notify_all();
}

void zero_ref_notifier_t::wait() {
  // Dropped before locking: a notify() set off by it on this thread would deadlock on the held
  // mutex.
  m_own.reset();
  boost::unique_lock<boost::mutex> lock(m_data.mutex);
  while (!m_data.notified) m_data.cond.wait(lock);
}

namespace asio_sync {
namespace detail {

// If first throws, second is not run.
void run_2_func(const boost::function<void()>& first, const boost::function<void()>& second) {
  first();
  second();
}

}  // namespace detail
}  // namespace asio_sync
}  // namespace ipc
}  // namespace vexil
