/*
 * Runs a pool's Maintain loop on a thread of its own. The constructor returns with the thread
 * started or throws, and the destructor waits for it to end. MaintainEnded tells the pool that the
 * loop is gone, except after VxThreadCanceled, the ordinary stop.
 */
#include "ipc/vx_maintain.h"

#include <cxxabi.h>

#include <system_error>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"

namespace vexil {
namespace ipc {

using base::LogClass;

VxMaintainThread::VxMaintainThread(VxIfMaintainedPool* pool, const std::string& name) : m_pool(pool), m_name(name) {
  if (!pool) {
    VX_IPC_LOG(LogClass::kFatal, m_name + " MaintainThread::ctor - maintained pool doesn't specified");
    throw base::VxParameterError("MaintainThread::ctor", "PoolManager");
  }
  try {
    // Started in the body, once m_pool and m_name are set, since run reads both.
    m_thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
  }
  if (!m_thread.joinable()) {
    VX_IPC_LOG(LogClass::kFatal, m_name + " MaintainThread::ctor - cannot create thread");
    throw base::VxException("MaintainThread::ctor - cannot create thread");
  }
}

VxMaintainThread::~VxMaintainThread() {
  if (m_thread.joinable()) m_thread.join();
}

void VxMaintainThread::run() {
  // A failure of the loop ends this thread only; the pool is told so that
  // nobody keeps waiting for a loop that is gone.
  try {
    m_pool->Maintain();
  } catch (const base::VxThreadCanceled&) {
    VX_IPC_LOG(LogClass::kDebug, "VxMaintainThread: catch stop thread");
    return;
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kFatal, m_name + " MaintainThread::run exception(" + e.what() + ")");
  } catch (abi::__forced_unwind&) {
    // A forced unwind must be rethrown or the process is aborted, so the pool is told first.
    m_pool->MaintainEnded();
    throw;
  } catch (...) {
    VX_IPC_LOG(LogClass::kFatal, m_name + " MaintainThread::run exception(unknown)");
  }
  m_pool->MaintainEnded();
}

}  // namespace ipc
}  // namespace vexil
