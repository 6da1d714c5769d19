#include "ipc/vx_pool_persistent.h"

#include <cxxabi.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <boost/any.hpp>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"

namespace vexil {
namespace ipc {

using base::LogClass;
using base::VxEventValue;
using base::VxException;
using base::VxThreadCanceled;
using base::VxTimedOut;
using base::VxTimeout;

const std::set<std::int32_t> VxPersistentPoolManager::m_sleep_ids = {kEventWakeup, kEventConnectionReady,
                                                                     kEventConnectionClosed, kEventCancelThread};
const std::set<std::int32_t> VxPersistentPoolManager::m_cancel_ids = {kEventCancelAck};

namespace {

std::string hex_value(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%x", value);
  return buf;
}

std::string thread_text(pthread_t id) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", reinterpret_cast<void*>(id));
  return buf;
}

}  // namespace

VxPersistentPoolManager::VxPersistentPoolManager(VxIpcFactory* factory)
    : VxSessionPoolManager(factory),
      m_ack("PP-Manager::CancelationAcknowledge"),
      m_cancel_ack_timeout(3, VxTimeout::kSeconds),
      m_broken_pause(500, VxTimeout::kMilliseconds) {}

VxPersistentPoolManager::~VxPersistentPoolManager() {
  StopLoop();
  ClearPools();
}

void VxPersistentPoolManager::SetTimings(const VxTimeout& cancel_ack, const VxTimeout& broken_pause) {
  m_cancel_ack_timeout = cancel_ack;
  m_broken_pause = broken_pause;
}

std::shared_ptr<VxControl> VxPersistentPoolManager::GetControl() {
  std::lock_guard<std::mutex> lock(m_keeper_mutex);
  return m_keeper_ctl;
}

bool VxPersistentPoolManager::IsMaintained() {
  std::lock_guard<std::mutex> lock(m_keeper_mutex);
  return m_keeper != nullptr;
}

void VxPersistentPoolManager::SendControl(std::uint32_t code) {
  std::shared_ptr<VxControl> ctl = GetControl();
  if (!ctl) return;
  // Every code but the stop only makes the loop pass over the lists again.
  // While one is still unread, that pass has yet to come and will see this
  // caller's change: another byte would only cost the loop an empty pass.
  if (code != kCtlStop && ctl->QueueSize() != 0) return;
  ctl->SendCommand(code);
}

void VxPersistentPoolManager::BrokenPause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(m_broken_pause.AsUnit(VxTimeout::kMilliseconds)));
}

void VxPersistentPoolManager::StopLoop() {
  std::unique_ptr<VxMaintainThread> keeper;
  std::shared_ptr<VxControl> ctl;
  {
    std::lock_guard<std::mutex> lock(m_keeper_mutex);
    keeper = std::move(m_keeper);
    ctl = m_keeper_ctl;
  }
  if (ctl) {
    Cancel();
    ctl->Clear();
    ctl->SendCommand(kCtlStop);
  }
  keeper.reset();  // joins the loop
  std::lock_guard<std::mutex> lock(m_keeper_mutex);
  m_keeper_ctl.reset();
}

bool VxPersistentPoolManager::RunMaintainer() {
  std::lock_guard<std::mutex> lock(m_keeper_mutex);
  if (m_keeper_ctl || m_keeper) throw VxException("RunMaintainer - the maintainer is already running");
  m_down.store(false);
  m_keeper_ctl = std::make_shared<VxControl>(m_name + " PoolManager::GControl");
  m_keeper.reset(new VxMaintainThread(this, m_name));
  return true;
}

bool VxPersistentPoolManager::StopMaintainer() {
  StopLoop();
  return true;
}

void VxPersistentPoolManager::Shutdown() {
  VxSessionPoolManager::Shutdown();
  // Sleepers leave on the stop code; wake a WakeUpAll waiting for them too.
  boost::lock_guard<boost::mutex> lock(m_sleep_mutex);
  m_sleep_cond.notify_all();
}

void VxPersistentPoolManager::MaintainEnded() {
  VX_IPC_LOG(LogClass::kError, m_name + " the maintenance loop has ended: the pool is out of service");
  MarkDown();
}

bool VxPersistentPoolManager::Resume() {
  VxSessionPoolManager::Resume();
  SendControl(kCtlWakeUp);
  return true;
}

void VxPersistentPoolManager::NotifyMaintainer() { SendControl(kCtlWakeUp); }

void VxPersistentPoolManager::AddAddresses(const VxAddressList&) { NotifyMaintainer(); }

void VxPersistentPoolManager::WakeUpAll() {
  boost::unique_lock<boost::mutex> lock(m_sleep_mutex);
  VX_IPC_LOG(LogClass::kDebug, "WakeUpAll: num of sleeping threads = " + std::to_string(m_sleep_num));
  VxSessionPoolManager::WakeUpAll();
  while (m_sleep_num != 0 && !IsDown()) {
    m_sleep_cond.wait(lock);
    VX_IPC_LOG(LogClass::kDebug,
               "WakeUpAll: some thread wake up: check it (m_sleep_num=" + std::to_string(m_sleep_num) + ")");
  }
}

void VxPersistentPoolManager::Maintain() {
  for (;;) {
    OnMaintainStep();
    std::shared_ptr<VxControl> ctl = GetControl();
    if (!ctl) throw VxThreadCanceled("VxPersistentPoolManager::Maintain");
    VxWaitList list;
    list.emplace_back(ctl->GetReadHandle(), POLLIN | POLLHUP);
    VxTimeout timeout = base::kTimeoutInfinite;
    {
      boost::lock_guard<boost::mutex> lock(m_ready_mutex);
      for (const VxIfIPCPtr& c : m_ready)
        if (c) list.emplace_back(c->GetHandle(), POLLIN | POLLHUP, c);
      SetPollTimeout(timeout);
    }
    const std::size_t n = list.size();
    const bool appended = AddPollEntries(list);
    // A connection may hold input it has already read from its socket, which
    // the poll cannot see: such a connection is readable now.
    std::size_t r = kSelectNone;
    for (std::size_t i = 1; i < n && r == kSelectNone; ++i) {
      if (list[i].connection && list[i].connection->BufferedInput() > 0) {
        list[i].fd.revents = POLLIN;
        r = i;
      }
    }
    if (r == kSelectNone) {
      try {
        r = SelectReady(list, timeout.AsDuration());
      } catch (const std::exception& e) {
        VX_IPC_LOG(LogClass::kWarn, std::string("Maintain: polling exception - ") + e.what());
        continue;
      }
    }
    if (r == kSelectNone) {
      if (!timeout.IsInfinite()) OnPollTimeout();
      continue;
    }
    if (r == 0) {
      try {
        if (list[0].fd.revents & POLLHUP) throw VxException("Maintain: hung up");
        const std::uint32_t code = ctl->ReadCommand();
        VX_IPC_LOG(LogClass::kDebug, "Maintain: got control command -> 0x" + hex_value(code));
        switch (code) {
          case kCtlStop:
            throw VxThreadCanceled("VxPersistentPoolManager::Maintain");
          case kCtlWakeUp:
          case kCtlConnReleased:
          case kCtlConnClosed:
            break;
          default:
            VX_IPC_LOG(LogClass::kError, "Maintain: unknown control command -> " + std::to_string(code));
        }
      } catch (const VxThreadCanceled&) {
        throw;
      } catch (const std::exception& e) {
        VX_IPC_LOG(LogClass::kFatal, std::string("Maintain: control is broken - ") + e.what());
        return;
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        VX_IPC_LOG(LogClass::kFatal, "Maintain: control is down");
        return;
      }
      continue;
    }
    if (r < n) {
      ProcessEstablishedPool(list[r]);
    } else if (appended) {
      OnEntryReady(list[r]);
    } else {
      VX_IPC_LOG(LogClass::kError, "Maintain: poller return position behind a waitlist");
    }
  }
}

void VxPersistentPoolManager::_WaitReady(const VxTimeout& timeout) {
  if (PassBeforeWait()) NotifyMaintainer();
  CheckCancelAndExitIfNeed();
  if (IsDown()) throw VxThreadCanceled("PP-Manager::GetReady - destroy");
  const bool sliced = IsSlicedWait();
  // A sliced wait without limit goes on one second at a time for as long as
  // it takes, poking the loop after every slice.
  const bool endless = sliced && timeout.IsInfinite();
  std::int32_t slices = 1;
  if (sliced && !timeout.IsInfinite() && timeout.AsUnit(VxTimeout::kSeconds) > 1)
    slices = timeout.AsUnit(VxTimeout::kSeconds);
  VX_IPC_LOG(LogClass::kDebug, "_WaitReady: num=" + std::to_string(slices) + " is infinite=" +
                                   (timeout.IsInfinite() ? "1" : "0") + " timeout=" + timeout.ToString());
  std::int32_t left = slices - 1;
  for (;;) {
    const base::VxDeadline deadline(sliced ? VxTimeout(1, VxTimeout::kSeconds) : timeout);
    VxEventValue value;
    try {
      value = m_event.Wait(deadline);
    } catch (const VxTimedOut&) {
      VX_IPC_LOG(LogClass::kDebug, "_WaitReady: timeout with num=" + std::to_string(left));
      if (IsDown()) throw VxThreadCanceled("PP-Manager::GetReady - destroy");
      if (left == 0 && !endless) throw;
      NotifyMaintainer();
      if (!endless) --left;
      continue;
    }
    switch (value.code) {
      case kEventStop:
        throw VxThreadCanceled("PP-Manager::GetReady - destroy");
      case kEventWakeup:
        VX_IPC_LOG(LogClass::kDebug, "PP-Manager::GetReady - a state is changed, recall is nessessary");
        throw base::VxNeedRecall();
      case kEventConnectionReady:
        VX_IPC_LOG(LogClass::kDebug, "PP-Manager::GetReady - a new connection is ready");
        return;
      case kEventConnectionClosed:
        VX_IPC_LOG(LogClass::kDebug, "PP-Manager::GetReady - one connection is closed");
        return;
      case kEventCancelThread: {
        pthread_t id = 0;
        if (const pthread_t* p = boost::any_cast<pthread_t>(&value.argument)) id = *p;
        VX_IPC_LOG(LogClass::kDebug, "PP-Manager::GetReady - got event for a cancelation of " + thread_text(id) +
                                         " thread");
        if (!pthread_equal(id, pthread_self())) return;
        {
          std::lock_guard<std::mutex> lock(m_cancel_mutex);
          m_cancel.remove_if([id](pthread_t t) { return pthread_equal(t, id); });
          m_ack.Set(VxEventValue(kEventCancelAck, base::kEventEmptyArg));
        }
        throw VxThreadCanceled("PP-Manager::GetReady");
      }
      default:
        throw VxException("PP-Manager::GetReady got unsupported event " + std::to_string(value.code));
    }
  }
}

bool VxPersistentPoolManager::Sleep(const base::VxDeadline& deadline, boost::unique_lock<boost::mutex>& lock) {
  VX_IPC_LOG(LogClass::kDebug, "VxPersistentPoolManager::Sleep: " + deadline.ToString());
  {
    boost::lock_guard<boost::mutex> sl(m_sleep_mutex);
    ++m_sleep_num;
  }
  struct leave_t {
    VxPersistentPoolManager* self;
    ~leave_t() {
      boost::lock_guard<boost::mutex> sl(self->m_sleep_mutex);
      --self->m_sleep_num;
      self->m_sleep_cond.notify_one();
    }
  } leave{this};
  VxEventValue value;
  for (;;) {
    CheckCancelAndExitIfNeed();
    if (IsDown()) {
      lock.unlock();
      throw VxThreadCanceled("VxPersistentPoolManager::Sleep");
    }
    lock.unlock();
    value = m_event.WaitFor(m_sleep_ids, deadline);
    if (value.code == kEventStop && IsDown()) throw VxThreadCanceled("VxPersistentPoolManager::Sleep");
    lock.lock();
    if (value.code != kEventCancelThread) break;
    pthread_t id = 0;
    if (const pthread_t* p = boost::any_cast<pthread_t>(&value.argument)) id = *p;
    VX_IPC_LOG(LogClass::kDebug,
               "VxPersistentPoolManager::Sleep - got event for a cancelation of " + thread_text(id) + " thread");
  }
  VX_IPC_LOG(LogClass::kDebug, "VxPersistentPoolManager::Sleep(): go out with signal " + std::to_string(value.code));
  return true;
}

bool VxPersistentPoolManager::_CancelThread(pthread_t thread) {
  if (thread == 0) return true;
  {
    std::lock_guard<std::mutex> lock(m_cancel_mutex);
    m_cancel.push_front(thread);
    m_event.Broadcast(VxEventValue(kEventCancelThread, boost::any(thread)));
  }
  VX_IPC_LOG(LogClass::kDebug, "request for cancelation of the thread " + thread_text(thread));
  try {
    m_ack.WaitFor(m_cancel_ids, base::VxDeadline(m_cancel_ack_timeout));
    return true;
  } catch (const VxTimedOut&) {
    VX_IPC_LOG(LogClass::kWarn,
               "a request for a cancelation of the " + thread_text(thread) + " thread is timed out");
    return false;
  }
}

void VxPersistentPoolManager::CheckCancelAndExitIfNeed() {
  const pthread_t self = pthread_self();
  std::lock_guard<std::mutex> lock(m_cancel_mutex);
  bool found = false;
  for (pthread_t t : m_cancel) found = found || pthread_equal(t, self);
  if (!found) return;
  VX_IPC_LOG(LogClass::kDebug, "CheckCancelAndExitIfNeed - find request for my cancel");
  m_cancel.remove_if([self](pthread_t t) { return pthread_equal(t, self); });
  m_ack.Set(VxEventValue(kEventCancelAck, base::kEventEmptyArg));
  throw VxThreadCanceled("PP-Manager::GetReady");
}

void VxPersistentPoolManager::ReleaseConnection(const VxIfIPCPtr& connection) {
  if (!connection) return;
  if (connection->IsOpen()) {
    try {
      {
        boost::lock_guard<boost::mutex> lock(m_ready_mutex);
        m_ready.push_back(connection);
        m_active.Leave();
        if (ReleasedIsReady()) m_event.Set(VxEventValue(kEventConnectionReady, base::kEventEmptyArg));
      }
      SendControl(kCtlConnReleased);
      return;
    } catch (const std::exception& e) {
      VX_IPC_LOG(LogClass::kError, "can`t release " + connection->Describe() + ": " + e.what());
    }
  }
  CloseConnection(connection);
}

void VxPersistentPoolManager::CloseConnection(const VxIfIPCPtr& connection) {
  VxSessionPoolManager::CloseConnection(connection);
  try {
    if (m_settings.statistics && connection) {
      std::lock_guard<std::mutex> lock(m_closed_mutex);
      ++m_closed;
    }
    SendControl(kCtlConnClosed);
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError, std::string("can`t notify a manager about closing a connection: ") + e.what());
  }
}

void VxPersistentPoolManager::CloseIdle(const VxIfIPCPtr& connection) {
  if (!connection) return;
  try {
    ICloseConnection(connection, false);
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kWarn, std::string("Pool::CloseConnection - error ") + e.what());
  }
  try {
    if (m_settings.statistics) {
      std::lock_guard<std::mutex> lock(m_closed_mutex);
      ++m_closed;
    }
    SendControl(kCtlConnClosed);
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError, std::string("can`t notify a manager about closing a connection: ") + e.what());
  }
}

void VxPersistentPoolManager::ClearPools() {
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    for (const VxIfIPCPtr& c : m_ready)
      if (c) c->Close();
    m_ready.clear();
  }
  boost::lock_guard<boost::mutex> lock(m_second_mutex);
  for (const VxIfIPCPtr& c : m_second)
    if (c) c->Close();
  m_second.clear();
}

void VxPersistentPoolManager::CloseConnections(std::uint32_t count) {
  std::size_t second_size;
  {
    boost::lock_guard<boost::mutex> lock(m_second_mutex);
    const std::uint32_t n = std::min<std::size_t>(count, m_second.size());
    CloseFirst(m_second, n);
    count -= n;
    second_size = m_second.size();
  }
  (void)second_size;
  if (count > 0) {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    CloseFirst(m_ready, static_cast<std::uint32_t>(std::min<std::size_t>(count, m_ready.size())));
  }
}

void VxPersistentPoolManager::PrintStatistics(std::ostream& out, int period) {
  std::lock_guard<std::mutex> lock(m_closed_mutex);
  out << "closed: " << m_closed << " (" << static_cast<double>(m_closed) / period << " num/sec)\n";
  m_closed = 0;
}

bool VxPersistentPoolManager::IsPeerClosed(const VxIfIPCPtr& connection) {
  // Input already taken from the socket: the peer sent something.
  if (connection->BufferedInput() > 0) return false;
  // A look-ahead that does not wait answers both questions at once: nothing
  // to read yet (not closed), a byte (not closed), the end of the stream or
  // a failure (closed).
  const int fd = connection->GetHandle();
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  return n <= 0;
}

}  // namespace ipc
}  // namespace vexil
