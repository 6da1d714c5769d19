// A pool that keeps connections open between requests: two connection
// lists, a maintenance loop on a thread of its own fed through a control
// pipe, and the waiting, sleeping and cancelling of request threads.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>

#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/weak_ptr.hpp>

#include "ipc/vx_control.h"
#include "ipc/vx_maintain.h"
#include "ipc/vx_pool.h"
#include "ipc/vx_ready.h"

namespace vexil {
namespace ipc {

class VxPersistentPoolManager : public VxSessionPoolManager, public VxIfMaintainedPool {
 public:
  explicit VxPersistentPoolManager(VxIpcFactory* factory);
  ~VxPersistentPoolManager() override;

  bool Resume() override;
  void WakeUpAll() override;
  bool RunMaintainer() override;
  bool StopMaintainer() override;
  void ReleaseConnection(const VxIfIPCPtr& connection) override;
  void CloseConnection(const VxIfIPCPtr& connection) override;
  void AddAddresses(const VxAddressList& addresses) override;
  void ClearPools() override;
  void CloseConnections(std::uint32_t count) override;
  void NotifyMaintainer() override;
  void PrintStatistics(std::ostream& out, int period) override;
  void Shutdown() override;

  void Maintain() override;
  void MaintainEnded() override;

  virtual bool Sleep(const base::VxDeadline& deadline, boost::unique_lock<boost::mutex>& lock);
  virtual void _WaitReady(const base::VxTimeout& timeout);
  virtual bool _CancelThread(pthread_t thread);
  virtual void OnMaintainStep() = 0;
  virtual bool AddPollEntries(VxWaitList& list) = 0;
  virtual void OnEntryReady(VxWaitEntry& entry) = 0;
  virtual void ProcessEstablishedPool(VxWaitEntry& entry) = 0;
  virtual void OnPollTimeout() {}
  virtual void SetPollTimeout(base::VxTimeout&) {}
  virtual bool IsSlicedWait() = 0;
  // Whether a request thread about to wait has the loop pass over the pool
  // first (a pass may create what the thread waits for).
  virtual bool PassBeforeWait() { return true; }
  // Whether a released connection can be handed out at once, so that the
  // request threads waiting for one are told.
  virtual bool ReleasedIsReady() { return true; }
  // Whether a released connection still needs a pass of the loop once it
  // is watched again: input it has already read shows on no descriptor.
  virtual bool ReleaseNeedsPass(const VxIfIPCPtr& connection) { return connection->BufferedInput() > 0; }
  // What the loop watches a ready-list connection for. Hang-ups and errors
  // are always reported; a shut-down peer side is reported with POLLIN, as
  // a poll reports the end of the stream.
  virtual short ReadyWatchEvents() { return POLLIN | POLLHUP | POLLRDHUP; }
  // Whether the loop watches the ready list's connections for requests. A
  // pool whose idle workers wait on the connections themselves watches them
  // in the loop only for the peer's close (WatchPeerClose).
  virtual bool LoopWatchesReady() { return true; }
  // Wakes request threads that wait elsewhere than on the pool event, so
  // they see a stop, a cancellation or a change of state.
  virtual void PokeWaiters() {}
  // A report about a connection taken from the ready list since the report
  // was made (in use or queued now).
  virtual void ReportWhileTaken(VxWaitEntry&) {}

  void CheckCancelAndExitIfNeed();
  static bool IsPeerClosed(const VxIfIPCPtr& connection);

  // How long _CancelThread waits for the acknowledgement and how long the
  // loop pauses after finding a broken connection.
  void SetTimings(const base::VxTimeout& cancel_ack, const base::VxTimeout& broken_pause);
  const std::string& GetName() const { return m_name; }
  bool IsMaintained();

 protected:
  // Stops a running loop; derived destructors call it first, so that the
  // loop never runs hooks of a half-destroyed pool.
  void StopLoop();
  std::shared_ptr<VxControl> GetControl();
  void SendControl(std::uint32_t code);
  void BrokenPause();
  // Closes a pooled connection that was never handed out: the handler is
  // told and the loop notified, the count of connections in use stays.
  void CloseIdle(const VxIfIPCPtr& connection);
  // Watching of pooled connections by the loop. A watched descriptor
  // reports once and is then quiet until it is armed again, so the thread
  // that puts a connection back arms it itself instead of waking the loop
  // to rebuild its poll set. `ready` tells which hook gets the report.
  // Called with the ready list's lock held; false when there is no loop or
  // the descriptor could not be armed.
  bool ArmLocked(const VxIfIPCPtr& connection, short events, bool ready);
  // Has the loop report the peer's shutdown or a failure of a ready-list
  // connection, once per change and without re-arming; input alone does not
  // wake the loop. Reports go to ProcessEstablishedPool while the connection
  // is in the ready list. False when there is no loop or it failed.
  bool WatchPeerClose(const VxIfIPCPtr& connection);
  // Registers (`add`) or changes a descriptor in an epoll set, either way
  // when the set knows it otherwise; 0 or the error number.
  static int EpollWatch(int epoll, int fd, bool add, struct epoll_event& ev);

  std::mutex m_keeper_mutex;  // guards the two pointers below
  std::unique_ptr<VxMaintainThread> m_keeper;
  std::shared_ptr<VxControl> m_keeper_ctl;
  std::string m_name;
  base::VxMultiEvent m_ack;
  boost::mutex m_ready_mutex;
  VxConnectionList m_ready;
  boost::mutex m_second_mutex;
  VxConnectionList m_second;
  std::mutex m_cancel_mutex;
  std::list<pthread_t> m_cancel;
  boost::mutex m_sleep_mutex;
  boost::condition_variable_any m_sleep_cond;
  unsigned m_sleep_num = 0;
  std::mutex m_closed_mutex;
  int m_closed = 0;
  struct watch_t {
    boost::weak_ptr<VxIfIPC> connection;
    std::uint32_t events = 0;
    std::uint32_t tag = 0;  // tells a report of this arming from a stale one
    bool armed = false;
    bool ready = false;
    bool fixed = false;  // registered once for the peer's close (WatchPeerClose)
  };
  std::mutex m_watch_mutex;  // guards the three below; taken after the ready list's lock
  int m_epoll = -1;
  std::uint32_t m_watch_tag = 0;
  std::unordered_map<int, watch_t> m_watch;
  base::VxTimeout m_cancel_ack_timeout;
  base::VxTimeout m_broken_pause;

  static const std::set<std::int32_t> m_sleep_ids;
  static const std::set<std::int32_t> m_cancel_ids;

 private:
  // Under m_watch_mutex, and under the connection's lock (WithOpenHandle)
  // that gave `fd`.
  bool arm_watched(const VxIfIPCPtr& connection, int fd, short events, bool ready);
  // Arms what the lists hold now and quiets what they no longer hold.
  void sync_watched(const VxWaitList& list, std::size_t n);
  // The connection a report of the loop's wait is about, if it is current.
  bool take_report(std::uint64_t key, VxIfIPCPtr& connection, bool& ready);
  void close_watch();
  // Reads one control command; false when the loop must end quietly.
  bool control_command(VxControl& ctl, short revents);
};

}  // namespace ipc
}  // namespace vexil
