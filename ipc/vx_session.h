// Sessions: the objects through which the rest of the system talks over the
// IPC library. A session owns a pool manager and hands every life-cycle
// operation to its current state.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <shared_mutex>

#include <boost/thread/mutex.hpp>

#include "ipc/vx_log.h"
#include "ipc/vx_pool.h"
#include "ipc/vx_protocol.h"

namespace vexil {
namespace ipc {

class VxSessionState;

class VxIfSession {
 public:
  virtual ~VxIfSession() {}
  virtual bool Open(const std::string& address, const ConnSettings& settings) = 0;
  virtual bool Open(const VxAddressList& addresses, const ConnSettings& settings,
                    std::vector<std::string>* resolved = nullptr) = 0;
  virtual bool Suspend() = 0;
  virtual bool Resume() = 0;
  virtual bool Close() = 0;
  virtual bool Execute(VxProtocol* protocol, const base::VxDeadline& deadline) = 0;
  virtual void DumpStatistics(const std::string& path) = 0;
  virtual void ReleaseConnection(const VxIfIPCPtr& connection) = 0;
  virtual bool _Execute(VxProtocol* protocol, const VxIfIPCPtr& connection, const base::VxDeadline& deadline) = 0;
  virtual void process(VxProtocol* protocol) = 0;
  virtual const base::VxTimeout& GetExecuteTimeout() = 0;
  virtual base::VxTimeout GetAcquireTimeout() = 0;
  [[noreturn]] virtual void OnTimedOut(const base::VxTimedOut& error) = 0;
};

class VxIfClientSession : public virtual VxIfSession {};

class VxIfServerSession : public virtual VxIfSession {
 public:
  virtual bool Register(VxServerProtocol* protocol) = 0;
  virtual bool Deregister(VxServerProtocol* protocol) = 0;
  virtual bool CancelThread(pthread_t thread) = 0;
};

namespace Connection {
class BlockingConnection {
 public:
  virtual ~BlockingConnection() {}
  virtual bool SuspendConnection() = 0;
  virtual bool ResumeConnection() = 0;
};
}  // namespace Connection

class IfCorrectConnections {
 public:
  virtual ~IfCorrectConnections() {}
  virtual void CorrectConnectionsNum(std::uint32_t count) = 0;
};

typedef std::shared_ptr<VxIfSessionPoolManager> VxPoolManagerPtr;

class VxSession : public virtual VxIfSession, public Connection::BlockingConnection {
 public:
  // Takes ownership of the pool manager.
  explicit VxSession(VxIfSessionPoolManager* pool);
  ~VxSession() override;
  VxSession(const VxSession&) = delete;
  VxSession& operator=(const VxSession&) = delete;

  bool SuspendConnection() override { return Suspend(); }
  bool ResumeConnection() override { return Resume(); }
  bool Open(const std::string& address, const ConnSettings& settings) override;
  bool Open(const VxAddressList& addresses, const ConnSettings& settings,
            std::vector<std::string>* resolved = nullptr) override;
  bool Close() override;
  bool Suspend() override;
  bool Resume() override;
  bool Execute(VxProtocol* protocol, const base::VxDeadline& deadline) override;
  virtual bool Execute(VxProtocol* protocol, std::int32_t seconds);
  void DumpStatistics(const std::string& path) override;
  // A copy of the current state; the caller owns it.
  virtual std::unique_ptr<VxSessionState> GetState();
  virtual void SetState(VxSessionState* state);
  void ReleaseConnection(const VxIfIPCPtr& connection) override;

  // The pool manager, shared with the operations in flight (null once the
  // session was destroyed).
  VxPoolManagerPtr GetPoolManager();
  // Drops the session's share of the pool manager.
  void ResetPoolManager();
  // The count of executions in flight with its closing flag (the counter's
  // canceled flag); shared with the executions.
  const std::shared_ptr<RefCounter>& GetExecCounter() const { return m_exec; }

 protected:
  // The destructor's part shared by every session kind.
  void DestroySession();

 private:
  boost::mutex m_pool_mutex;
  VxPoolManagerPtr m_pool;
  VxSessionState* m_state;
  boost::mutex m_state_mutex;
  std::shared_ptr<RefCounter> m_exec;
  bool m_destroyed = false;

 protected:
  // Requests whose time ran out: their lines are paced.
  base::VxLogThrottle m_timeout_log{8};
};

class VxClientSession : public virtual VxIfClientSession, public VxSession, public IfCorrectConnections {
 public:
  explicit VxClientSession(VxIfSessionPoolManager* pool);
  ~VxClientSession() override;

  void CorrectConnectionsNum(std::uint32_t count) override;
  bool _Execute(VxProtocol* protocol, const VxIfIPCPtr& connection, const base::VxDeadline& deadline) override;
  void process(VxProtocol* protocol) override;
  const base::VxTimeout& GetExecuteTimeout() override;
  [[noreturn]] void OnTimedOut(const base::VxTimedOut& error) override;
  base::VxTimeout GetAcquireTimeout() override { return m_acquire_timeout; }

 private:
  base::VxTimeout m_acquire_timeout;
};

class VxServerSession : public virtual VxIfServerSession, public VxSession {
 public:
  explicit VxServerSession(VxIfSessionPoolManager* pool);
  ~VxServerSession() override;

  bool Register(VxServerProtocol* protocol) override;
  bool Deregister(VxServerProtocol* protocol) override;
  bool CancelThread(pthread_t thread) override;
  // Also the time its pool gives a request to arrive whole and an answer
  // to be taken.
  virtual void SetTimeout(const base::VxTimeout& timeout);
  // Bounds on one request and on the memory all requests in flight hold.
  void SetRequestBounds(const VxRequestLimits& limits, std::uint64_t memory);
  // The part (percent) of the connections' descriptors and of that memory
  // one local account's peers may hold.
  void SetAccountShares(unsigned connections_percent, unsigned memory_percent);
  bool _Execute(VxProtocol* protocol, const VxIfIPCPtr& connection, const base::VxDeadline& deadline) override;
  void process(VxProtocol* protocol) override;
  const base::VxTimeout& GetExecuteTimeout() override { return m_timeout; }
  [[noreturn]] void OnTimedOut(const base::VxTimedOut& error) override;
  base::VxTimeout GetAcquireTimeout() override { return base::kTimeoutInfinite; }

  // What the bytes a connection has received hold, by the registered
  // request they begin with: its pool hands a request to a worker only once
  // it is whole. A session that serves a request of unknown layout (or
  // none) frames nothing: every request is then served as its bytes come.
  VxFrame FrameRequest(const char* data, std::size_t size, const VxRequestLimits& limits);

 protected:
  // The pool frames no more requests with this session's table (destructors
  // call it before the table goes).
  void StopFraming();

  std::map<std::uint32_t, VxServerProtocol*> m_protocols;
  // Taken by the framing, which runs on the pool's threads, against changes
  // of the table.
  std::shared_mutex m_protocols_mutex;
  // Ids of registered requests whose layout is not known.
  std::set<std::uint32_t> m_unframed;
  base::VxTimeout m_timeout;
};

// A new client session over a new persistent client pool; the caller owns it.
VxClientSession* CreateClientSession();

}  // namespace ipc
}  // namespace vexil
