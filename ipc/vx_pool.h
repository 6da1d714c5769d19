// Pool managers of sessions: the interfaces the session states drive and the
// common implementation (addresses, settings, connection creation, the pause
// gate, the wake-up event, closing and the statistics file).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ipc/vx_event.h"
#include "ipc/vx_factory.h"
#include "ipc/vx_frame.h"
#include "ipc/vx_ipc.h"
#include "ipc/vx_time.h"

namespace vexil {
namespace ipc {

// Connection settings of a session's pool.
struct ConnSettings {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::int64_t idle = 0;
  bool statistics = false;

  void Check() const;
};

// A count of operations in progress with its lock and condition. Entering
// fails once the counter is canceled; leaving never goes below zero.
class RefCounter {
 public:
  void Enter();
  void Leave();
  void Increment();
  std::int32_t Count();
  void Cancel(bool on);
  bool IsCanceled() const { return m_canceled.load(); }
  // Waits while the count is not 0, at most `msec` milliseconds (negative:
  // no limit); false when the time passed first.
  bool WaitZero(std::int64_t msec);

  boost::mutex m_mutex;
  boost::condition_variable_any m_cond;
  std::int32_t m_count = 0;

 private:
  std::atomic<bool> m_canceled{false};
};

// Told by a pool when a connection opens (may refuse it) and when it closes.
class VxIfConnectionHandler {
 public:
  virtual bool NotifyOpen(const VxIfIPCPtr& connection) = 0;
  virtual void NotifyClose(const VxIfIPCPtr& connection) = 0;
  virtual ~VxIfConnectionHandler() {}
};

typedef std::list<VxIfIPCPtr> VxConnectionList;
typedef std::list<std::string> VxAddressList;

// Codes of the pool event.
enum : std::int32_t {
  kEventStop = 1,
  kEventWakeup = 0x101,
  kEventConnectionReady = 0x103,
  kEventConnectionClosed = 0x104,
  kEventCancelThread = 0x105,
  kEventCancelAck = 0x106,
};

class VxIfPoolManager {
 public:
  virtual ~VxIfPoolManager() {}
  virtual bool Init(const VxAddressList& addresses, const ConnSettings& settings, bool any) = 0;
  virtual bool Reinit(const VxAddressList& addresses, const ConnSettings& settings, bool flag) = 0;
  virtual bool CloseAll() = 0;
  virtual bool Suspend() = 0;
  virtual bool Resume() = 0;
  virtual bool CancelThread(pthread_t thread) = 0;
  virtual bool WaitForChange(const base::VxDeadline& deadline) = 0;
  virtual void WakeUpAll() = 0;
  virtual bool RunMaintainer() = 0;
  virtual bool StopMaintainer() = 0;
  virtual std::string GetAddressText() = 0;
  virtual VxIfIPCPtr GetReady(const base::VxDeadline& deadline) = 0;
  virtual void ReleaseConnection(const VxIfIPCPtr& connection) = 0;
  virtual void CloseConnection(const VxIfIPCPtr& connection) = 0;
  virtual void SetConnectionHandler(VxIfConnectionHandler* handler) = 0;
  virtual void CorrectConnectionsNum(std::uint32_t count) = 0;
  virtual ConnSettings& GetConnSettings() = 0;
  virtual void DumpStatistics(const std::string& path) = 0;
  // Ends the pool's service for good before its owner lets it go: creators
  // and every waiter leave at once with VxThreadCanceled.
  virtual void Shutdown() = 0;
  // Server pools: how a whole request is told from the bytes a connection
  // has received (none: a request is handed out as soon as its first bytes
  // arrive), the bounds on one request and on the memory of all of them
  // together, and the time a request or its answer may take.
  virtual void SetRequestFramer(const VxRequestFramer&) {}
  virtual void SetRequestBounds(const VxRequestLimits&, std::uint64_t) {}
  // Server pools: the part (percent) of the connections' descriptors and of
  // the memory bound that the peers of one local account may hold.
  virtual void SetAccountShares(unsigned, unsigned) {}
  virtual void SetExchangeTimeout(const base::VxTimeout&) {}
};

class VxIfSessionPoolManager : public virtual VxIfPoolManager {
 public:
  void SetConnectionHandler(VxIfConnectionHandler* handler) override { m_handler = handler; }

 protected:
  VxIfConnectionHandler* m_handler = nullptr;
};

class VxSessionPoolManager : public VxIfSessionPoolManager {
 public:
  explicit VxSessionPoolManager(VxIpcFactory* factory);
  ~VxSessionPoolManager() override;

  bool Init(const VxAddressList& addresses, const ConnSettings& settings, bool any) override;
  bool Reinit(const VxAddressList& addresses, const ConnSettings& settings, bool flag) override;
  bool CloseAll() override;
  bool Suspend() override;
  bool Resume() override;
  void WakeUpAll() override;
  std::string GetAddressText() override;
  void CloseConnection(const VxIfIPCPtr& connection) override;
  void CorrectConnectionsNum(std::uint32_t) override {}
  ConnSettings& GetConnSettings() override { return m_settings; }
  void DumpStatistics(const std::string& path) override;
  void Shutdown() override;

  virtual bool CreatePool(bool any, bool ok_if_none) = 0;
  virtual void ICloseConnection(const VxIfIPCPtr& connection, bool counted);
  virtual void AddAddresses(const VxAddressList&) {}
  virtual void CloseByAddresses(VxConnectionList& connections, const VxAddressList& addresses, bool local);
  virtual void CloseFirst(VxConnectionList& connections, std::uint32_t count);
  virtual void ClearPools() {}
  virtual std::uint32_t GetConnectionsCount() = 0;
  virtual void RemoveAddresses(const VxAddressList&) {}
  virtual void CloseConnections(std::uint32_t) {}
  virtual void NotifyMaintainer() {}
  virtual void Cancel();
  virtual void PrintStatistics(std::ostream& out, int period) = 0;

  // Blocks while the pool is paused; VxThreadCanceled once it is canceled.
  void Pause();

  VxIpcFactory* GetFactory() const { return m_factory; }
  VxAddressList GetAddresses();
  VxIfConnectionHandler* GetHandler() const { return m_handler; }
  const base::VxTimeout& GetConnectTimeout() const { return m_connect_timeout; }
  int GetConnectAttempts() const { return m_connect_attempts; }
  int GetListenBacklog() const { return m_listen_backlog; }
  const base::VxTimeout& GetAcceptTimeout() const { return m_accept_timeout; }
  RefCounter& GetActiveCounter() { return m_active; }
  base::VxMultiEvent& GetPoolEvent() { return m_event; }
  bool IsCanceled() const { return m_canceled.load(); }
  // True once Shutdown ran: waiting in this pool is over for good.
  bool IsDown() const { return m_down.load(); }

 protected:
  void CopySettings(const ConnSettings& settings);
  void MarkDown();

  VxIpcFactory* m_factory;
  boost::mutex m_address_mutex;
  VxAddressList m_addresses;
  base::VxTimeout m_connect_timeout;
  int m_connect_attempts = 1;
  int m_listen_backlog = 64;
  base::VxTimeout m_accept_timeout;
  RefCounter m_active;
  base::VxMultiEvent m_event;
  boost::mutex m_pause_mutex;
  boost::condition_variable_any m_pause_cond;
  bool m_paused = false;
  std::atomic<bool> m_canceled{false};
  std::atomic<bool> m_down{false};
  ConnSettings m_settings;
  std::int64_t m_period_start = 0;
};

// The connect timeout from VX_CONNECT_TIMEOUT (unset: 10 s).
base::VxTimeout ReadConnectTimeout();

VxIfIPCPtr CreateClientConnection(VxSessionPoolManager* manager);
VxIfIPCPtr CreateServerConnection(VxSessionPoolManager* manager, const VxIfIPCPtr& listener);

}  // namespace ipc
}  // namespace vexil
