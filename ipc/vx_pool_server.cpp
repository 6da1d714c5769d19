#include "ipc/vx_pool_server.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"

namespace vexil {
namespace ipc {

using base::LogClass;

namespace {

const short kBrokenMask = POLLERR | POLLHUP | POLLNVAL;

std::string revents_hex(short revents) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(static_cast<unsigned short>(revents)));
  return buf;
}

}  // namespace

VxPersistentServerPoolManager::VxPersistentServerPoolManager(VxIpcFactory* factory)
    : VxPersistentPoolManager(factory) {
  m_name = "(Server)";
}

VxPersistentServerPoolManager::~VxPersistentServerPoolManager() {
  StopLoop();
  ClearPools();
}

bool VxPersistentServerPoolManager::WaitForChange(const base::VxDeadline&) {
  boost::unique_lock<boost::mutex> lock(m_rpool_mutex);
  return Sleep(base::kDeadlineInfinite, lock);
}

VxIfIPCPtr VxPersistentServerPoolManager::GetReady(const base::VxDeadline& deadline) {
  if (IsDown()) throw base::VxThreadCanceled("PP-Manager::GetReady - destroy");
  boost::unique_lock<boost::mutex> lock(m_rpool_mutex);
  while (m_rpool.empty()) {
    lock.unlock();
    _WaitReady(deadline.Remaining());
    lock.lock();
  }
  if (!m_rpool.front()) throw base::VxException("PSP-Manager::GetReady - cannot detaches a connection from r-pool");
  VxIfIPCPtr c = m_rpool.front();
  m_rpool.pop_front();
  {
    boost::lock_guard<boost::mutex> cl(m_active.m_mutex);
    if (IsCanceled()) {
      m_rpool.push_front(c);
      throw base::VxThreadCanceled("RefCounter");
    }
    ++m_active.m_count;
  }
  // The event keeps one value however many connections became ready: the
  // taker passes the wake-up on while requests are still waiting.
  if (!m_rpool.empty()) m_event.Set(base::VxEventValue(kEventConnectionReady, base::kEventEmptyArg));
  return c;
}

void VxPersistentServerPoolManager::CreateListeners(VxAddressList::const_iterator first,
                                                    VxAddressList::const_iterator last) {
  for (; first != last; ++first) {
    const std::string& address = *first;
    VxIPCPtr c;
    try {
      c = m_factory->CreateIpc(address, std::string());
      if (!c) {
        VX_IPC_LOG(LogClass::kWarn, "can`t create a listening connection at " + address);
        continue;
      }
      c->SetServerSide(true);
      c->Create();
      c->Listen(static_cast<std::uint32_t>(m_listen_backlog));
      boost::lock_guard<boost::mutex> lock(m_second_mutex);
      m_second.push_back(c);
    } catch (const std::exception& e) {
      VX_IPC_LOG(LogClass::kError, "can`t create a listening connection at " + address + ": " + e.what());
      if (c) c->Close();
    }
  }
}

bool VxPersistentServerPoolManager::CreatePool(bool any, bool) {
  const VxAddressList addresses = GetAddresses();
  CreateListeners(addresses.begin(), addresses.end());
  boost::lock_guard<boost::mutex> lock(m_second_mutex);
  return any ? !m_second.empty() : m_second.size() == addresses.size();
}

void VxPersistentServerPoolManager::AddAddresses(const VxAddressList& addresses) {
  CreateListeners(addresses.begin(), addresses.end());
  VxPersistentPoolManager::AddAddresses(addresses);
}

void VxPersistentServerPoolManager::ClearPools() {
  VxPersistentPoolManager::ClearPools();
  boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
  for (const VxIfIPCPtr& c : m_rpool)
    if (c) c->Close();
  m_rpool.clear();
}

std::uint32_t VxPersistentServerPoolManager::GetConnectionsCount() {
  boost::lock_guard<boost::mutex> lock(m_second_mutex);
  return static_cast<std::uint32_t>(m_second.size());
}

void VxPersistentServerPoolManager::RemoveAddresses(const VxAddressList& addresses) {
  {
    boost::lock_guard<boost::mutex> lock(m_second_mutex);
    CloseByAddresses(m_second, addresses, true);
  }
  boost::lock_guard<boost::mutex> lock(m_ready_mutex);
  CloseByAddresses(m_ready, addresses, true);
}

void VxPersistentServerPoolManager::PrintStatistics(std::ostream& out, int period) {
  VxPersistentPoolManager::PrintStatistics(out, period);
  std::lock_guard<std::mutex> lock(m_stat_mutex);
  out << "total created = " << m_total << " (" << static_cast<double>(m_total) / period << " num/sec)\n";
  out << "max rea=" << m_rea << " est=" << m_est << " don=" << m_don << " act=" << m_act << "\n";
  m_total = m_est = m_don = m_act = m_rea = 0;
}

bool VxPersistentServerPoolManager::RemoveClose_(const VxIfIPCPtr& connection) {
  if (connection && connection->IsOpen()) return false;
  // Pooled connections are not in use: closing one leaves the count of
  // connections in use alone.
  VxIfIPCPtr copy = connection;
  CloseIdle(copy);
  return true;
}

void VxPersistentServerPoolManager::OnMaintainStep() {
  std::size_t r, e;
  {
    boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
    m_rpool.remove_if([this](const VxIfIPCPtr& c) { return RemoveClose_(c); });
    r = m_rpool.size();
  }
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    m_ready.remove_if([this](const VxIfIPCPtr& c) { return RemoveClose_(c); });
    e = m_ready.size();
  }
  const bool debug = base::GetIpcLog().IsDebug();
  if (!debug && !m_settings.statistics) return;
  std::size_t d;
  {
    boost::lock_guard<boost::mutex> lock(m_second_mutex);
    d = m_second.size();
  }
  if (debug) {
    const std::int32_t a = m_active.Count();
    base::GetIpcLog().Write(LogClass::kDebug, "has started for (d=" + std::to_string(d) + ", e=" + std::to_string(e) +
                                                  ", r=" + std::to_string(r) + ", a=" + std::to_string(a) +
                                                  ", min=" + std::to_string(m_settings.min) + ") connections ...");
  }
  if (m_settings.statistics) {
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    m_rea = std::max<std::uint32_t>(m_rea, static_cast<std::uint32_t>(r));
    m_don = std::max<std::uint32_t>(m_don, static_cast<std::uint32_t>(d));
    m_est = std::max<std::uint32_t>(m_est, static_cast<std::uint32_t>(e));
    m_act = std::max<std::uint32_t>(m_act, static_cast<std::uint32_t>(m_active.Count()));
  }
}

bool VxPersistentServerPoolManager::AddPollEntries(VxWaitList& list) {
  if (m_settings.max != 0) {
    std::size_t used;
    {
      boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
      used = m_rpool.size();
    }
    {
      boost::lock_guard<boost::mutex> lock(m_ready_mutex);
      used += m_ready.size();
    }
    used += static_cast<std::size_t>(m_active.Count());
    if (used >= m_settings.max) return false;
  }
  boost::lock_guard<boost::mutex> lock(m_second_mutex);
  for (const VxIfIPCPtr& c : m_second)
    if (c) list.emplace_back(c->GetHandle(), POLLIN | POLLHUP, c);
  return !m_second.empty();
}

void VxPersistentServerPoolManager::OnEntryReady(VxWaitEntry& entry) {
  const VxIfIPCPtr listener = entry.connection;
  if (!listener) return;
  if (entry.fd.revents & kBrokenMask) {
    VX_IPC_LOG(LogClass::kWarn,
               listener->Describe() + " has been closed (poll revent=0x" + revents_hex(entry.fd.revents) + ")");
    boost::lock_guard<boost::mutex> lock(m_second_mutex);
    m_second.remove(listener);
    return;
  }
  if (!(entry.fd.revents & POLLIN)) return;
  VX_IPC_LOG(LogClass::kInfo, "a new connection is ready to be established by " + listener->Describe());
  VxIfIPCPtr c;
  try {
    c = CreateServerConnection(this, listener);
  } catch (const base::VxThreadCanceled&) {
    VX_IPC_LOG(LogClass::kDebug, "catch stop thread..");
    return;
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kError,
               std::string("can`t establishes new connection - ") + e.what() + " by " + listener->Describe());
    return;
  }
  if (m_settings.statistics) {
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    ++m_total;
  }
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    m_ready.push_back(c);
  }
  VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is placed into the e-pool");
}

void VxPersistentServerPoolManager::ProcessEstablishedPool(VxWaitEntry& entry) {
  const VxIfIPCPtr c = entry.connection;
  if (!c) return;
  {
    boost::lock_guard<boost::mutex> lock(m_ready_mutex);
    m_ready.remove(c);
  }
  const short revents = entry.fd.revents;
  if (revents & POLLNVAL) {
    VX_IPC_LOG(LogClass::kDebug, c->Describe() + " is already closed");
    ICloseConnection(c, false);
    return;
  }
  // A client may send a one-way request and hang up at once: poll then
  // reports its bytes and the hang-up together. What is readable is served
  // first; the read that meets the end of stream closes the connection.
  const bool hung_up = (revents & kBrokenMask) != 0;
  if (hung_up && !(revents & POLLIN)) {
    VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken");
    ICloseConnection(c, false);
    return;
  }
  if (!(revents & POLLIN)) return;
  Pause();
  // Input reported without the peer's side shut down: the look-ahead would
  // only find that input.
  const bool maybe_closed = entry.tag != kWaitTagPeerHangup || (revents & (POLLRDHUP | kBrokenMask)) != 0;
  if (maybe_closed && IsPeerClosed(c)) {
    if (hung_up)
      VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is closed or broken");
    else
      VX_IPC_LOG(LogClass::kInfo, "ServProcessEstablishedPool: POLLIN and recv return <= 0");
    ICloseConnection(c, false);
    return;
  }
  std::size_t size;
  {
    boost::lock_guard<boost::mutex> lock(m_rpool_mutex);
    m_rpool.push_back(c);
    size = m_rpool.size();
  }
  VX_IPC_LOG(LogClass::kInfo, c->Describe() + " is placed into r-pool; size=" + std::to_string(size));
  m_event.Set(base::VxEventValue(kEventConnectionReady, base::kEventEmptyArg));
}

}  // namespace ipc
}  // namespace vexil
