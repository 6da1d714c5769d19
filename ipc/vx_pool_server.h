// The pool of a server session: listeners, accepted connections waiting
// for a request (e-pool) and connections with a request waiting (r-pool).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "ipc/vx_pool_persistent.h"

namespace vexil {
namespace ipc {

// Idle workers wait on the connections themselves (leader and followers):
// one idle worker at a time, the leader, waits for a request on every idle
// connection; when one becomes readable it hands the leader's role to the
// next idle worker and serves that request itself. The others wait on the
// pool event for their turn. The maintenance loop accepts new connections
// (keeping the accept limit) and sees idle connections closed by their
// peers, so a close is reported even while no worker waits.
class VxPersistentServerPoolManager : public VxPersistentPoolManager {
 public:
  explicit VxPersistentServerPoolManager(VxIpcFactory* factory);
  ~VxPersistentServerPoolManager() override;

  bool CancelThread(pthread_t thread) override { return _CancelThread(thread); }
  bool WaitForChange(const base::VxDeadline& deadline) override;
  VxIfIPCPtr GetReady(const base::VxDeadline& deadline) override;
  void ReleaseConnection(const VxIfIPCPtr& connection) override;
  void WakeUpAll() override;
  bool CreatePool(bool any, bool ok_if_none) override;
  void AddAddresses(const VxAddressList& addresses) override;
  void ClearPools() override;
  std::uint32_t GetConnectionsCount() override;
  void RemoveAddresses(const VxAddressList& addresses) override;
  void PrintStatistics(std::ostream& out, int period) override;
  void OnMaintainStep() override;
  bool AddPollEntries(VxWaitList& list) override;
  void OnEntryReady(VxWaitEntry& entry) override;
  void ProcessEstablishedPool(VxWaitEntry& entry) override;
  bool IsSlicedWait() override { return false; }
  // The loop watches listeners and idle connections all the time, and a
  // waiting worker changes nothing it looks at: no pass is needed.
  bool PassBeforeWait() override { return false; }
  // A released connection goes back to be watched until its next request;
  // waking the workers would find nothing new.
  bool ReleasedIsReady() override { return false; }
  bool LoopWatchesReady() override { return false; }
  void PokeWaiters() override;
  virtual void CreateListeners(VxAddressList::const_iterator first, VxAddressList::const_iterator last);

  bool RemoveClose_(const VxIfIPCPtr& connection);
  // Request threads waiting for a request now, the leader included.
  std::int32_t GetWaitingWorkers() const { return m_waiting.load(); }

 private:
  struct request_watch_t {
    const VxIfIPC* connection = nullptr;
    std::uint32_t tag = 0;  // tells a report of this arming from a stale one
  };
  // Waits as the leader; an empty result sends the caller round again.
  VxIfIPCPtr lead(const base::VxDeadline& deadline, std::uint32_t wake_generation);
  // Waits until the leader's role is free or a request is queued.
  void follow(const base::VxDeadline& deadline, std::uint32_t wake_generation);
  void wake_followers(bool all);
  // Whether a connection taken for a report still has its peer; closes it
  // (reporting the close) when not.
  bool check_reported(const VxIfIPCPtr& connection, std::uint32_t events);
  // Passes a connection taken for a report to an idle worker.
  void hand_over(const VxIfIPCPtr& connection);
  // Tells the idle workers that a request is queued.
  void signal_queued();
  // Takes the idle connection a report is about, counted in use; empty when
  // the report is stale or the connection is no longer idle.
  VxIfIPCPtr take_reported(std::uint64_t key);
  // Arms an idle connection's one report of a request (ready list's lock held).
  bool arm_request_locked(const VxIfIPCPtr& connection);
  void queue_request(const VxIfIPCPtr& connection);
  void resign();
  // A connection handed out by the leader and found closed.
  void close_taken(const VxIfIPCPtr& connection);

  boost::mutex m_rpool_mutex;
  VxConnectionList m_rpool;
  std::mutex m_stat_mutex;
  std::uint32_t m_total = 0, m_est = 0, m_don = 0, m_act = 0, m_rea = 0;
  // The leader's wait: idle connections (one report per arming) and the
  // wake-up descriptor. Both live as long as the pool, so a leader never
  // waits on a closed descriptor.
  int m_request_epoll = -1;
  int m_wake_fd = -1;
  std::unordered_map<int, request_watch_t> m_request_watch;  // guarded by the ready list's lock
  std::uint32_t m_request_tag = 0;
  std::atomic<bool> m_leader{false};
  std::atomic<std::uint32_t> m_wake_generation{0};
  std::atomic<std::int32_t> m_waiting{0};
  // Idle workers other than the leader wait here for the role or a queued
  // request, and for a stop, a cancellation or a change of state.
  std::mutex m_follow_mutex;
  std::condition_variable m_follow_cond;
  std::atomic<std::int32_t> m_followers{0};
};

}  // namespace ipc
}  // namespace vexil
