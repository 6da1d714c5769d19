/*
 * Implements what pools of sessions have in common: the address list, the settings, the pause
 * gate, the closing of connections, the statistics file and the two functions that create
 * connections. Init stores settings and addresses and then lets the derived class build its pool
 * through CreatePool, while Reinit works out which addresses came and went and passes on just
 * those. Connection creators stop at Pause until Resume opens the gate or Cancel makes them throw.
 * The address list and the pause flag each have their own mutex, and waiters elsewhere are woken
 * through m_event.
 */
#include "ipc/vx_pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <boost/thread/thread_time.hpp>

#include "ipc/vx_exception.h"
#include "ipc/vx_log.h"

namespace vexil {
namespace ipc {

using base::LogClass;
using base::VxException;
using base::VxParameterError;
using base::VxThreadCanceled;
using base::VxTimeout;

namespace {

std::int64_t now_seconds() {
  base::VxTime now(0, 0);
  now.SetNow();
  return now.GetSeconds();
}

}  // namespace

void ConnSettings::Check() const {
  // The bound itself is accepted: 65535 passes and 65536 throws.
  if (max > 65535)
    throw VxParameterError("ConnSettings::Check", "max number of connections", std::to_string(max) + "(too much)");
  // A max of 0 means no upper limit, so it is left out of the comparison; min 5 with max 3 throws
  // with the text "5>3".
  if (max != 0 && max < min)
    throw VxParameterError("ConnSettings::Check", "min is greater than max",
                           std::to_string(min) + ">" + std::to_string(max));
}

void RefCounter::Enter() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  // The flag is tested under the same mutex that Cancel takes, so no one can enter after Cancel
  // has returned.
  if (m_canceled.load()) throw VxThreadCanceled("RefCounter");
  ++m_count;
}

// Unlike Enter, this counts even when the counter is canceled, so it does not throw for that
// reason.
void RefCounter::Increment() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  ++m_count;
}

void RefCounter::Leave() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (m_count > 0) --m_count;
  m_cond.notify_all();
}

std::int32_t RefCounter::Count() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_count;
}

// Waiters in WaitZero are woken, but they test the count alone and go back to waiting while it is
// not 0. Passing false opens the counter to Enter again.
void RefCounter::Cancel(bool on) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_canceled.store(on);
  m_cond.notify_all();
}

bool RefCounter::WaitZero(std::int64_t msec) {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  if (msec < 0) {
    while (m_count != 0) m_cond.wait(lock);
    return true;
  }
  // The limit is turned into a fixed point in time once, so repeated wake-ups with a nonzero count
  // do not lengthen the total wait.
  const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(msec);
  while (m_count != 0)
    if (!m_cond.timed_wait(lock, until)) return m_count == 0;
  return true;
}

VxTimeout ReadConnectTimeout() {
  const char* value = std::getenv("VX_CONNECT_TIMEOUT");
  // The default of 10 applies only when the variable is unset; text that does not start with a
  // number makes atoi return 0, which gives a timeout of 0 seconds.
  const int seconds = value ? std::atoi(value) : 10;
  return VxTimeout(seconds, VxTimeout::kSeconds);
}

VxSessionPoolManager::VxSessionPoolManager(VxIpcFactory* factory)
    : m_factory(factory), m_connect_timeout(ReadConnectTimeout()), m_event("PoolManager::GMultiEvent") {
  m_settings.Check();
}

// The factory pointer is not deleted here, so the factory stays the property of whoever created
// it.
VxSessionPoolManager::~VxSessionPoolManager() {}

void VxSessionPoolManager::CopySettings(const ConnSettings& settings) {
  // The period starts when statistics go from off to on, which must be tested before m_settings is
  // overwritten. Copying settings with statistics already on leaves the running period alone.
  if (!m_settings.statistics && settings.statistics) m_period_start = now_seconds();
  m_settings = settings;
}

// Returns a copy, so callers can walk the list and make slow connect calls without holding the
// mutex.
VxAddressList VxSessionPoolManager::GetAddresses() {
  boost::lock_guard<boost::mutex> lock(m_address_mutex);
  return m_addresses;
}

bool VxSessionPoolManager::Init(const VxAddressList& addresses, const ConnSettings& settings, bool any) {
  // A pool closed and opened again serves again.
  m_canceled.store(false);
  CopySettings(settings);
  {
    boost::lock_guard<boost::mutex> lock(m_address_mutex);
    m_addresses = addresses;
    m_addresses.unique();
  }
  // The address mutex is released by now, because creating connections reads the list through
  // GetAddresses, which locks it again. Passing true for ok_if_none lets the pool open even when
  // no connection can be made yet.
  return CreatePool(any, true);
}

bool VxSessionPoolManager::Reinit(const VxAddressList& addresses, const ConnSettings& settings, bool) {
  VxAddressList added = addresses;
  added.unique();
  const VxAddressList stored = GetAddresses();
  // List comparison depends on order. The same addresses in another order go through the full path
  // below, where both differences come out empty and just the stored order changes.
  if (added == stored) {
    CopySettings(settings);
    return true;
  }
  VxAddressList removed;
  // Each stored address also found in the new list is struck from added; the others go to removed.
  // With a, b stored and b, c given, added ends as c and removed as a, so connections to b are
  // kept.
  for (const std::string& a : stored) {
    bool found = false;
    for (auto it = added.begin(); it != added.end(); ++it) {
      if (*it == a) {
        added.erase(it);
        found = true;
        break;
      }
    }
    if (!found) removed.push_back(a);
  }
  CopySettings(settings);
  // The stored list becomes the new one first, so that connections created
  // for the added addresses and the address text no longer use removed ones.
  {
    boost::lock_guard<boost::mutex> lock(m_address_mutex);
    m_addresses = addresses;
    m_addresses.unique();
  }
  RemoveAddresses(removed);
  AddAddresses(added);
  return true;
}

// Empties the pools first, then resets the settings to zero. Since that also turns statistics off,
// a later Init with statistics on starts a new period.
bool VxSessionPoolManager::CloseAll() {
  ClearPools();
  ConnSettings zero;
  zero.Check();
  CopySettings(zero);
  boost::lock_guard<boost::mutex> lock(m_address_mutex);
  m_addresses.clear();
  return true;
}

bool VxSessionPoolManager::Suspend() {
  boost::lock_guard<boost::mutex> lock(m_pause_mutex);
  m_paused = true;
  m_pause_cond.notify_all();
  return true;
}

bool VxSessionPoolManager::Resume() {
  boost::lock_guard<boost::mutex> lock(m_pause_mutex);
  m_paused = false;
  m_pause_cond.notify_all();
  return true;
}

void VxSessionPoolManager::Cancel() {
  boost::lock_guard<boost::mutex> lock(m_pause_mutex);
  // The flag is set under the pause mutex so that a thread in Pause cannot test it, miss this
  // notification and then sleep on.
  m_canceled.store(true);
  m_pause_cond.notify_all();
}

void VxSessionPoolManager::MarkDown() {
  // The flag is set before the broadcast, so a waiter woken by the stop event already finds IsDown
  // true.
  m_down.store(true);
  m_event.Broadcast(base::VxEventValue(kEventStop, base::kEventEmptyArg));
}

void VxSessionPoolManager::Shutdown() {
  Cancel();
  MarkDown();
}

void VxSessionPoolManager::Pause() {
  boost::unique_lock<boost::mutex> lock(m_pause_mutex);
  while (m_paused) {
    if (m_canceled.load()) throw VxThreadCanceled("VxSessionPoolManager::Pause");
    m_pause_cond.wait(lock);
    // Cancellation is tested again after the wait, so a thread that is woken by Cancel leaves even
    // if the pool was resumed at the same moment. A pool that is not paused never reaches either
    // test.
    if (m_canceled.load()) throw VxThreadCanceled("VxSessionPoolManager::Pause");
  }
}

void VxSessionPoolManager::WakeUpAll() {
  VX_IPC_LOG(LogClass::kDebug, "Pool::Wakeup()");
  m_event.Broadcast(base::VxEventValue(kEventWakeup, base::kEventEmptyArg));
}

std::string VxSessionPoolManager::GetAddressText() {
  std::string out;
  for (const std::string& a : GetAddresses()) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

void VxSessionPoolManager::ICloseConnection(const VxIfIPCPtr& connection, bool counted) {
  if (!connection) return;
  VX_IPC_LOG(LogClass::kInfo, "Pool::ICloseConnection - " + connection->Describe());
  // The handler is told before Close, while the connection is still intact.
  if (m_handler) m_handler->NotifyClose(connection);
  connection->Close();
  // Pass counted as true only for a connection that was added to m_active when it was handed out.
  // Pooled ones were never added, and counting them here would lower the number for connections
  // still in use.
  if (counted) {
    m_active.Leave();
    m_event.Set(base::VxEventValue(kEventConnectionClosed, base::kEventEmptyArg));
  }
}

// Closes a connection that is in use. Standard exceptions are logged and go no further, so callers
// need not handle a failed close.
void VxSessionPoolManager::CloseConnection(const VxIfIPCPtr& connection) {
  try {
    ICloseConnection(connection, true);
  } catch (const std::exception& e) {
    VX_IPC_LOG(LogClass::kWarn, std::string("Pool::CloseConnection - error ") + e.what());
  }
}

void VxSessionPoolManager::CloseByAddresses(VxConnectionList& connections, const VxAddressList& addresses,
                                            bool local) {
  for (VxIfIPCPtr& c : connections) {
    if (!c) continue;
    const std::string text = local ? c->GetLocalAddressText() : c->GetRemoteAddressText();
    for (const std::string& a : addresses) {
      if (a == text) {
        ICloseConnection(c, false);
        // Closed entries are only emptied here and taken out after the loop, so the list does not
        // change while it is being walked. The caller must hold the lock that guards the list.
        c.reset();
        break;
      }
    }
  }
  connections.remove(VxIfIPCPtr());
}

void VxSessionPoolManager::CloseFirst(VxConnectionList& connections, std::uint32_t count) {
  std::uint32_t n = 0;
  // Counts list positions from the front, so an empty entry uses up one of the count too. A count
  // above the list size closes the whole list.
  for (auto it = connections.begin(); it != connections.end() && n < count; ++it, ++n) {
    if (!*it) continue;
    ICloseConnection(*it, false);
    it->reset();
  }
  connections.remove(VxIfIPCPtr());
}

void VxSessionPoolManager::DumpStatistics(const std::string& path) {
  if (!m_settings.statistics) return;
  std::ofstream out(path.c_str(), std::ios::app);
  if (!out) {
    // errno is saved at once, since building the log text could change it.
    const int err = errno;
    VX_IPC_LOG(LogClass::kError, "Error in open file " + path + " for writing: " + std::strerror(err));
    return;
  }
  const std::int64_t now = now_seconds();
  const int seconds = static_cast<int>(now - m_period_start);
  char start_text[32] = {0};
  char now_text[32] = {0};
  const std::time_t start_t = static_cast<std::time_t>(m_period_start);
  const std::time_t now_t = static_cast<std::time_t>(now);
  ::ctime_r(&start_t, start_text);
  ::ctime_r(&now_t, now_text);
  out << std::string(70, '=') << "\n";
  // No newline is added here because the text from ctime_r already ends with one.
  out << "start:  " << start_text;
  out << "curr:   " << now_text;
  // A period of 93784 seconds prints as 1d 2h 3m 4s.
  out << "period: " << seconds / 86400 << "d " << (seconds / 3600) % 24 << "h " << (seconds % 3600) / 60 << "m "
      << seconds % 60 << "s\n\n";
  // The period is raised to at least 1 because the printed rates are divided by it.
  PrintStatistics(out, seconds < 1 ? 1 : seconds);
  out.flush();
  VX_IPC_LOG(LogClass::kInfo, "Success append ipc statistic to " + path + " file");
  // The next dump covers only the time after this one.
  m_period_start = now;
}

// Tries the addresses in list order and returns the first connection that opens and is accepted by
// the handler. A failure is logged and the next address tried, but on the last address it is
// thrown to the caller. An empty address list gives a null pointer, so callers must test the
// result.
VxIfIPCPtr CreateClientConnection(VxSessionPoolManager* manager) {
  if (!manager) {
    VX_IPC_LOG(LogClass::kFatal, "Pool::CreateClientConnection - null reference to a manager");
    throw VxParameterError("CreateClientConnection", "PoolManager", "null");
  }
  const VxAddressList addresses = manager->GetAddresses();
  std::size_t index = 0;
  for (const std::string& address : addresses) {
    const bool last = ++index == addresses.size();
    try {
      VxIPCPtr c = manager->GetFactory()->CreateIpc(std::string(), address);
      if (!c) {
        VX_IPC_LOG(LogClass::kDebug, "Pool::CreateClientConnection - cannot create connection to " + address);
        continue;
      }
      for (int attempt = 0; attempt < manager->GetConnectAttempts();) {
        try {
          // The gate is passed before every attempt, so a pool suspended between retries makes no
          // further connect calls.
          manager->Pause();
          VX_IPC_LOG(LogClass::kDebug, "call connect to " + c->Describe() + "...");
          if (!c->Connect(manager->GetConnectTimeout()))
            throw VxException("CreateClientConnection - cannot establish a " + c->Describe());
          if (VxIfConnectionHandler* h = manager->GetHandler()) {
            // A refusal counts as a failed attempt: the connection is closed and the exception
            // goes to the retry handling below.
            if (!h->NotifyOpen(c)) {
              c->Close();
              throw VxException("CreateClientConnection - a new connection " + c->Describe() +
                                " was not accepted by session manager");
            }
          }
          VX_IPC_LOG(LogClass::kInfo, "Pool::CreateClientConnection - an established " + c->Describe());
          return c;
        } catch (const std::exception& e) {
          // With 1 attempt the first failure already throws; with 3, two failures lead to another
          // try on the same object and the third throws.
          if (++attempt >= manager->GetConnectAttempts())
            throw std::logic_error("attempt to create connection to " + address + " failed: " + e.what());
        }
      }
    } catch (const std::exception& e) {
      if (last) throw;
      VX_IPC_LOG(LogClass::kDebug,
                 "Pool::CreateClientConnection - cannot create connection to " + address + " because " + e.what());
    }
  }
  return VxIfIPCPtr();
}

// Waits at the pause gate, then accepts one connection from the listener. There is no retry here:
// a failure or a refusal by the handler goes straight to the caller.
VxIfIPCPtr CreateServerConnection(VxSessionPoolManager* manager, const VxIfIPCPtr& listener) {
  if (!manager) {
    VX_IPC_LOG(LogClass::kFatal, "Pool::CreateServerConnection - null reference to a manager");
    throw VxParameterError("CreateServerConnection", "PoolManager", "null");
  }
  if (!listener) {
    VX_IPC_LOG(LogClass::kDebug, "Pool::CreateServerConnection - null reference to a listening connection");
    throw VxParameterError("CreateServerConnection", "ListeningConnection", "null");
  }
  manager->Pause();
  VX_IPC_LOG(LogClass::kDebug, "Pool::CreateServerConnection - ready to accept connection at " + listener->Describe());
  VxIfIPCPtr c = listener->Accept(static_cast<std::uint32_t>(manager->GetListenBacklog()), manager->GetAcceptTimeout());
  if (VxIfConnectionHandler* h = manager->GetHandler()) {
    if (!h->NotifyOpen(c)) {
      c->Close();
      throw VxException("new connection was not accepted by session manager");
    }
  }
  VX_IPC_LOG(LogClass::kDebug, "Pool::CreateServerConnection - an accepted " + c->Describe());
  return c;
}

}  // namespace ipc
}  // namespace vexil
