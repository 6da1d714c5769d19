/*
 * Keeps a client's outgoing connections at a target number and hands them out. A new connection
 * goes to m_ready when it is open, or to m_second until poll reports that its connect has
 * finished. GetReady takes from m_ready and, when that is empty, raises m_target and wakes the
 * maintainer, whose step creates or closes connections until m_current matches. Where locks are
 * nested, m_ready_mutex comes before the mutexes of m_second, m_current and m_target, and
 * m_current_mutex before those of m_target and the statistics; new code must keep this order.
 */
#include "ipc/vx_pool_client.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"

namespace vexil {
namespace ipc {

using base::LogClass;
using base::VxTimeout;

namespace {

// poll reports these three conditions whether or not they were asked for.
const short kBrokenMask = POLLERR | POLLHUP | POLLNVAL;

std::string revents_text(short revents) {
  char buf[16];
  // The cast through unsigned short keeps a negative short from being widened with leading ones,
  // so at most four hex digits are printed.
  std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(static_cast<unsigned short>(revents)));
  return buf;
}

}  // namespace

VxPersistentClientPoolManager::VxPersistentClientPoolManager(VxIpcFactory* factory)
    : VxPersistentPoolManager(factory) {
  m_name = "(Client)";
}

VxPersistentClientPoolManager::~VxPersistentClientPoolManager() {
  // The loop is stopped before the pools are cleared, and both happen in this destructor because
  // the overrides of this class can no longer be reached once its body has finished.
  StopLoop();
  ClearPools();
}

std::uint32_t VxPersistentClientPoolManager::GetTarget() {
  std::lock_guard<std::mutex> lock(m_target_mutex);
  return m_target;
}

bool VxPersistentClientPoolManager::Init(const VxAddressList& addresses, const ConnSettings& settings, bool any) {
  // This must run before the base Init, which overwrites m_settings with the new values and would
  // make the comparison always equal.
  if (settings.min != m_settings.min) {
    std::lock_guard<std::mutex> lock(m_target_mutex);
    m_target = settings.min;
  }
  return VxPersistentPoolManager::Init(addresses, settings, any);
}

bool VxPersistentClientPoolManager::Reinit(const VxAddressList& addresses, const ConnSettings& settings, bool flag) {
  // The target follows min only when min changes, so a target that demand has raised survives a
  // Reinit with the same min. As in Init, the test has to come before the base call.
  if (settings.min != m_settings.min) {
    std::lock_guard<std::mutex> lock(m_target_mutex);
    m_target = settings.min;
  }
  return VxPersistentPoolManager::Reinit(addresses, settings, flag);
}

bool VxPersistentClientPoolManager::WaitForChange(const base::VxDeadline& deadline) {
  boost::unique_lock<boost::mutex> lock(m_ready_mutex);
  return Sleep(deadline, lock);
}

bool VxPersistentClientPoolManager::CreatePool(bool at_least_one, bool ok_if_none) {
  return CreateDonorPool(m_settings.min, at_least_one, ok_if_none);
}

// Tries to create n connections, and the flags decide what a failure means. With ok_if_none the
// first failure ends the work with true. With at_least_one the loop goes on, and false comes back
// only when all n have failed: for n = 3, two failures are passed over and a third returns false.
// With neither flag the first failure returns false. Connections made before a failure stay in the
// pool.
bool VxPersistentClientPoolManager::CreateDonorPool(std::uint32_t n, bool at_least_one, bool ok_if_none) {
  if (n == 0) return true;
  VX_IPC_LOG(LogClass::kInfo, "should creates " + std::to_string(n) + " new connections (bAtLeastOne=" +
                                  (at_least_one ? "1" : "0") + " bOkIfNoConnections=" + (ok_if_none ? "1" : "0") +
                                  ")");
  std::uint32_t failed = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    VxIfIPCPtr c;
    try {
      c = CreateClientConnection(this);
      if (!c) throw base::VxException("CreateClientConnection - no connection can be created to " + GetAddressText());
    } catch (const std::exception& e) {
      ++failed;
      if (ok_if_none) {
        VX_IPC_LOG(LogClass::kDebug, std::string("CreateDonorPool:") + e.what() + ": can stop on first error");
        return true;
      }
      if (at_least_one && failed < n) {
        VX_IPC_LOG(LogClass::kDebug,
                   std::string("VxPersistentClientPoolManager::_CreateDonorPool: create connection error: ") + e.what());
        continue;
      }
      VX_IPC_LOG(LogClass::kWarn, std::string("CreateDonorPool:") + e.what());
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(m_current_mutex);
      ++m_current;
      // The first min connections are permanent and do not expire when idle. With min 2, the
      // connections that bring the total to 1 and 2 are permanent and the one that brings it to 3
      // is not.
      const bool permanent = m_current <= m_settings.min;
      VX_IPC_LOG(LogClass::kDebug, "VxPersistentClientPoolManager: inc total connection = " +
                                       std::to_string(m_current) + " (" + (permanent ? "1" : "0") + ")");
      if (permanent) c->SetPermanent();
      if (m_settings.statistics) {
        std::lock_guard<std::mutex> sl(m_stat_mutex);
        ++m_total;
        // Adds the total after each creation; PrintStatistics divides this sum by the number
        // created to get the average.
        m_sum += m_current;
        m_max_cre = std::max(m_max_cre, m_current);
      }
    }
    if (c->IsOpen()) {
      {
        boost::lock_guard<boost::mutex> lock(m_ready_mutex);
        m_ready.push_back(c);
      }
      // Sent after the list lock is released, so a woken taker does not have to wait for it.
      m_event.Set(base::VxEventValue(kEventConnectionReady, base::kEventEmptyArg));
      VX_IPC_LOG(LogClass::kDebug, "CreatePool: " + c->Describe() + " is placed into the r-pool");
    } else {
      {
        boost::lock_guard<boost::mutex> lock(m_second_mutex);
        m_second.push_back(c);
      }
      VX_IPC_LOG(LogClass::kDebug, "CreatePool: " + c->Describe() + " is placed into the b-pool");
    }
  }
  return true;
}

// Takes the connection at the front of m_ready, asking for a new one and waiting while there is
// none. The connection is then counted in m_active, and the caller has to give it back or close it
// through the pool.
VxIfIPCPtr VxPersistentClientPoolManager::GetReady(const base::VxDeadline& deadline) {
  if (IsDown()) throw base::VxThreadCanceled("PP-Manager::GetReady - destroy");
  boost::unique_lock<boost::mutex> lock(m_ready_mutex);
  while (m_ready.empty()) {
    bool asked = false;
    std::uint32_t before = 0;
    {
      std::lock_guard<std::mutex> cl(m_current_mutex);
      std::lock_guard<std::mutex> tl(m_target_mutex);
      // Target and total are equal only when no earlier request is still open, so several waiters
      // do not each ask for a connection. With both at 2, the first waiter raises the target to 3
      // and the next one sees 3 against 2 and just waits. A max of 0 sets no limit.
      if ((m_settings.max == 0 || m_target < m_settings.max) && m_target == m_current) {
        before = m_target;
        ++m_target;
        asked = true;
      }
    }
    if (asked) {
      VX_IPC_LOG(LogClass::kInfo, "VxPersistentClientPoolManager: request for new connection (" +
                                      std::to_string(before) + "/" + std::to_string(before) + "/" +
                                      std::to_string(m_settings.max) + ")");
      NotifyMaintainer();
      if (m_settings.statistics) {
        std::lock_guard<std::mutex> sl(m_stat_mutex);
        ++m_on_request;
      }
    }
    // The list must be unlocked during the wait, or no thread could add a connection. Another
    // taker may get there first, so the loop tests the list again after locking.
    lock.unlock();
    _WaitReady(deadline.Remaining());
    lock.lock();
  }
  if (!m_ready.front()) throw base::VxException("PCP-Manager::GetReady - cannot detaches a connection from r-pool");
  VxIfIPCPtr c = m_ready.front();
  m_ready.pop_front();
  {
    boost::lock_guard<boost::mutex> cl(m_active.m_mutex);
    if (IsCanceled()) {
      // The connection is put back at the front before the throw, so a canceled call does not lose
      // it.
      m_ready.push_front(c);
      throw base::VxThreadCanceled("RefCounter");
    }
    // Counted under the counter's own mutex together with the test above, while m_ready is still
    // locked.
    ++m_active.m_count;
  }
  // The event keeps one value however many connections became ready: the
  // taker passes the wake-up on while connections are still waiting.
  if (!m_ready.empty()) m_event.Set(base::VxEventValue(kEventConnectionReady, base::kEventEmptyArg));
  return c;
}

// Only sets the target; the maintainer does the creating or closing in its next step. An unchanged
// count returns without waking it.
void VxPersistentClientPoolManager::CorrectConnectionsNum(std::uint32_t count) {
  std::uint32_t old;
  {
    std::lock_guard<std::mutex> lock(m_target_mutex);
    if (count == m_target) return;
    old = m_target;
    m_target = count;
  }
  VX_IPC_LOG(LogClass::kInfo, "CorrectConnectionsNum - number of connection changed from " + std::to_string(old) +
                                  " to " + std::to_string(count));
  NotifyMaintainer();
}

void VxPersistentClientPoolManager::ICloseConnection(const VxIfIPCPtr& connection, bool counted) {
  if (!connection) return;
  std::uint32_t now;
  {
    std::lock_guard<std::mutex> lock(m_current_mutex);
    // The total drops for pooled and handed-out connections alike, while counted affects only the
    // number in use. The test keeps the unsigned value from wrapping below 0.
    if (m_current > 0) --m_current;
    now = m_current;
  }
  VX_IPC_LOG(LogClass::kDebug, "VxPersistentClientPoolManager: dec total connection = " + std::to_string(now));
  VxPersistentPoolManager::ICloseConnection(connection, counted);
}

std::uint32_t VxPersistentClientPoolManager::GetConnectionsCount() {
  std::lock_guard<std::mutex> lock(m_current_mutex);
  return m_current;
}

// Closes waiting and ready connections whose remote address was removed. Connections already
// handed out are in neither list and are not touched here.
void VxPersistentClientPoolManager::RemoveAddresses(const VxAddressList& addresses) {
  {
    boost::lock_guard<boost::mutex> lock(m_second_mutex);
    CloseByAddresses(m_second, addresses, false);
  }
  boost::lock_guard<boost::mutex> lock(m_ready_mutex);
  CloseByAddresses(m_ready, addresses, false);
}

void VxPersistentClientPoolManager::PrintStatistics(std::ostream& out, int period) {
  VxPersistentPoolManager::PrintStatistics(out, period);
  {
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    out << "total created = " << m_total << " (" << static_cast<double>(m_total) / period << " num/sec)\n";
    out << "created on request = " << m_on_request << " (" << static_cast<double>(m_on_request) / period
        << " num/sec)\n";
    out << "closed by timeout = " << m_by_timeout << " (" << static_cast<double>(m_by_timeout) / period
        << " num/sec)\n";
    // If three creations brought the total to 1, 2 and 3, the sum is 6 and the average 2. The test
    // avoids a division by zero when nothing was created.
    out << "avg number = " << (m_total == 0 ? 0.0 : static_cast<double>(m_sum) / m_total) << "\n";
    out << "max cre = " << m_max_cre << " est=" << m_est << " don=" << m_don << " act=" << m_act << "\n";
    // The counters restart after printing, so each report covers its own period.
    m_on_request = m_total = m_max_cre = m_by_timeout = m_est = m_don = m_act = 0;
    m_sum = 0;
  }
  // The statistics lock is already released here. CreateDonorPool takes the mutex of m_current
  // first and then the statistics mutex, so calling this under the statistics lock could deadlock.
  out << "current = " << GetConnectionsCount() << "\n";
}

// One round of maintenance: records the list sizes when debugging or statistics ask for them, then
// moves the total towards the target.
void VxPersistentClientPoolManager::OnMaintainStep() {
  const bool debug = base::GetIpcLog().IsDebug();
  if (debug || m_settings.statistics) {
    std::size_t d, e;
    {
      // Both lists are locked together so that the two sizes belong to the same moment.
      boost::lock_guard<boost::mutex> rl(m_ready_mutex);
      boost::lock_guard<boost::mutex> bl(m_second_mutex);
      d = m_second.size();
      e = m_ready.size();
    }
    const std::int32_t a = m_active.Count();
    if (debug)
      base::GetIpcLog().Write(LogClass::kDebug, "has started for (d=" + std::to_string(d) + ", e=" +
                                                    std::to_string(e) + ", a=" + std::to_string(a) + ", curr=" +
                                                    std::to_string(GetTarget()) + ", total=" +
                                                    std::to_string(GetConnectionsCount()) + ") connections ...");
    if (m_settings.statistics) {
      std::lock_guard<std::mutex> lock(m_stat_mutex);
      // Keeps the highest value seen since the last report.
      m_est = std::max<std::uint32_t>(m_est, static_cast<std::uint32_t>(e));
      m_don = std::max<std::uint32_t>(m_don, static_cast<std::uint32_t>(d));
      m_act = std::max<std::uint32_t>(m_act, static_cast<std::uint32_t>(a));
    }
  }
  const std::uint32_t t = GetTarget();
  const std::uint32_t c = GetConnectionsCount();
  // With a target of 5 and a total of 3, two connections are created, and a failure of one does
  // not stop the attempt at the other. With 3 and 5, two are to be closed.
  if (t > c)
    CreateDonorPool(t - c, true, false);
  else if (c > t)
    CloseConnections(c - t);
}

bool VxPersistentClientPoolManager::AddPollEntries(VxWaitList& list) {
  boost::lock_guard<boost::mutex> lock(m_second_mutex);
  // A socket whose connect is still running becomes writable when the connect ends, which is why
  // POLLOUT is watched. The entry also carries the connection, so OnEntryReady can find it again.
  for (const VxIfIPCPtr& c : m_second)
    if (c) list.emplace_back(c->GetHandle(), POLLOUT | POLLHUP, c);
  return !m_second.empty();
}

void VxPersistentClientPoolManager::OnEntryReady(VxWaitEntry& entry) {
  // This copy keeps the connection alive after it has been taken out of m_second.
  const VxIfIPCPtr c = entry.connection;
  if (!c) return;
  if (entry.fd.revents & POLLOUT) {
    // Marked open before it enters m_ready, since a taker can get it as soon as it is in that
    // list.
    if (VxIPC* ipc = dynamic_cast<VxIPC*>(c.get())) ipc->SetOpen(true);
    {
      boost::lock_guard<boost::mutex> lock(m_second_mutex);
      m_second.remove(c);
    }
    {
      boost::lock_guard<boost::mutex> lock(m_ready_mutex);
      m_ready.push_back(c);
    }
    m_event.Set(base::VxEventValue(kEventConnectionReady, base::kEventEmptyArg));
    VX_IPC_LOG(LogClass::kDebug, c->Describe() + " is placed into the r-pool");
  } else if (entry.fd.revents & kBrokenMask) {
    VX_IPC_LOG(LogClass::kWarn, c->Describe() + " has been broken/closed on server side befor connect (poll revent=0x" +
                                    revents_text(entry.fd.revents) + ") make pause...");
    // The pause is made with no list locked, so other threads can go on taking connections
    // meanwhile.
    BrokenPause();
    {
      boost::lock_guard<boost::mutex> lock(m_second_mutex);
      m_second.remove(c);
    }
    ICloseConnection(c, false);
  }
}

void VxPersistentClientPoolManager::ProcessEstablishedPool(VxWaitEntry& entry) {
  const VxIfIPCPtr c = entry.connection;
  if (!c) return;
  {
    boost::unique_lock<boost::mutex> lock(m_ready_mutex);
    auto it = std::find(m_ready.begin(), m_ready.end(), c);
    // The poll entries are a snapshot, and a taker may have removed the connection since. It then
    // belongs to that caller and must not be closed here.
    if (it == m_ready.end()) return;
    if (entry.fd.revents & kBrokenMask) {
      VX_IPC_LOG(LogClass::kWarn, c->Describe() + " has been broken/closed on server side (poll revent=0x" +
                                      revents_text(entry.fd.revents) + ") make pause...");
    } else if (entry.fd.revents & POLLIN) {
      // POLLIN is raised both for data and for a close by the peer, so IsPeerClosed has to tell
      // them apart. If the peer is still there, the connection stays in the pool.
      if (!IsPeerClosed(c)) return;
      VX_IPC_LOG(LogClass::kDebug, "ProcessEstablishedPool: POLLIN and recv return <= 0");
      VX_IPC_LOG(LogClass::kWarn,
                 c->Describe() + " is probably broken (event=0x" + revents_text(entry.fd.revents) + ") make pause...");
    }
    // Erased under the lock, so GetReady can no longer hand it out; the close and the pause follow
    // after the lock is released.
    m_ready.erase(it);
  }
  ICloseConnection(c, false);
  BrokenPause();
}

// Closes one idle entry and leaves it null in the list for expire_idle to take out. The entry must
// refer to a connection, as it is used without a test.
void VxPersistentClientPoolManager::RemoveByTimeout(VxIfIPCPtr& entry) {
  VX_IPC_LOG(LogClass::kInfo, "Remove by timeout " + entry->Describe());
  // A pooled connection was never handed out: it is closed uncounted, so
  // the count of connections in use stays as it is.
  CloseIdle(entry);
  entry.reset();
  if (m_settings.statistics) {
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    ++m_by_timeout;
  }
  std::lock_guard<std::mutex> lock(m_target_mutex);
  // Lowers the target along with the pool, otherwise the maintainer would replace the connection
  // just closed. With min 2 a target of 4 becomes 3, and it does not fall below 2 here.
  if (m_settings.min < m_target) --m_target;
}

// Walks m_ready, closes expired connections and, if a timeout is given, shortens it to the nearest
// expiry among the rest. With 30 seconds given and a connection that expires in 12, the timeout
// becomes 12 seconds. Permanent connections and those without an expiry are left alone.
void VxPersistentClientPoolManager::expire_idle(VxTimeout* timeout) {
  base::VxTime now(0, 0);
  now.SetNow();
  for (VxIfIPCPtr& c : m_ready) {
    if (!c || c->IsPermanent()) continue;
    const base::VxTime& expiry = c->GetExpiry();
    if (!expiry.IsUndefined() && expiry <= now) {
      RemoveByTimeout(c);
    } else if (timeout && !expiry.IsUndefined()) {
      const VxTimeout left = expiry.Difference(now);
      if (left < *timeout) *timeout = left;
    }
  }
  // Entries emptied in the loop are removed only now, because removing them earlier would break
  // the walk over the list.
  m_ready.remove(VxIfIPCPtr());
}

void VxPersistentClientPoolManager::OnPollTimeout() {
  boost::lock_guard<boost::mutex> lock(m_ready_mutex);
  expire_idle(nullptr);
}

// Lets poll wake up in time for the next expiry. The given timeout is only ever made shorter, and
// with no ready connections it stays as it is.
void VxPersistentClientPoolManager::SetPollTimeout(VxTimeout& timeout) {
  if (m_ready.empty()) return;
  expire_idle(&timeout);
  VX_IPC_LOG(LogClass::kDebug, "VxPersistentClientPoolManager: set timeout to " + timeout.ToString());
}

}  // namespace ipc
}  // namespace vexil
