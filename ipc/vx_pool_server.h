// The pool of a server session: listeners, accepted connections waiting
// for a request (e-pool) and connections with a request waiting (r-pool).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <boost/weak_ptr.hpp>

#include "ipc/vx_pool_persistent.h"

namespace vexil {
namespace ipc {

// Idle workers wait on the connections themselves, all at once: every idle
// connection is registered once in one epoll set (one-shot, so exactly one
// worker gets its request; it is armed again when it is released) beside a
// wake-up descriptor that stays readable while any waiting worker has yet
// to see a stop, a cancellation, a change of state or a queued request, so
// each of them wakes and looks. The maintenance loop accepts new
// connections (keeping the accept limit) and sees idle connections closed
// by their peers, so a close is reported even while no worker waits.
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

  void ReportWhileTaken(VxWaitEntry& entry) override;
  bool RemoveClose_(const VxIfIPCPtr& connection);
  // Request threads waiting for a request now.
  std::int32_t GetWaitingWorkers() const { return m_waiting.load(); }

 private:
  struct request_watch_t {
    const VxIfIPC* connection = nullptr;
    std::uint32_t tag = 0;  // tells a report of this arming from a stale one
  };
  // One wait of a worker in the request set; an empty result sends the
  // caller round again.
  VxIfIPCPtr wait_request(const base::VxDeadline& deadline, std::uint32_t wake_generation);
  // Throws what a waiting worker must leave on: its cancellation, the stop,
  // a change of state.
  void check_leave(std::uint32_t wake_generation);
  // Takes a queued request, if any, counted in use.
  VxIfIPCPtr take_queued();
  // Whether a connection taken for a report still has its peer; closes it
  // (reporting the close) when not.
  bool check_reported(const VxIfIPCPtr& connection, std::uint32_t events);
  // Takes the idle connection a report is about, counted in use; empty when
  // the report is stale or the connection is no longer idle.
  VxIfIPCPtr take_reported(std::uint64_t key);
  // One arming of an idle connection's report of a request.
  struct arming_t {
    int fd = -1;
    std::uint64_t key = 0;
    bool add = false;  // registered afresh rather than changed
  };
  // Takes the key of a connection's next arming (ready list's lock held);
  // false when it has no descriptor.
  bool next_arming_locked(const VxIfIPCPtr& connection, arming_t& arming);
  // Arms the report; 0 or the error number.
  int arm_request(const arming_t& arming);
  // Drops the record of an arming that failed, unless a later one replaced it.
  void forget_arming_locked(const arming_t& arming);
  // Keeps a report of a peer's close that came while the connection was not
  // idle for its release (ready list's lock held).
  void mark_close_seen_locked(const VxIfIPCPtr& connection);
  // Arms an idle connection's one report of a request (ready list's lock held).
  bool arm_request_locked(const VxIfIPCPtr& connection);
  void queue_request(const VxIfIPCPtr& connection);
  // Whether a connection's local address is no longer among the pool's.
  bool address_dropped(const VxIfIPCPtr& connection);
  // A connection taken for a report and found closed.
  void close_taken(const VxIfIPCPtr& connection);
  // A worker enters and leaves the request set's wait (notice lock held on
  // leaving; true when a notice came since it entered); see m_notice_epoch.
  std::uint64_t enter_wait();
  bool leave_wait_locked(std::uint64_t epoch, bool woken, std::unique_lock<std::mutex>& lock,
                         const base::VxDeadline& deadline);

  boost::mutex m_rpool_mutex;
  VxConnectionList m_rpool;
  std::mutex m_stat_mutex;
  std::uint32_t m_total = 0, m_est = 0, m_don = 0, m_act = 0, m_rea = 0;
  // The workers' wait: idle connections (one report per arming) and the
  // wake-up descriptor. Both live as long as the pool, so a worker never
  // waits on a closed descriptor.
  int m_request_epoll = -1;
  int m_wake_fd = -1;
  std::unordered_map<int, request_watch_t> m_request_watch;  // guarded by the ready list's lock
  // Connections whose peer's close the loop saw while they were in use
  // (guarded by the ready list's lock).
  std::unordered_map<const VxIfIPC*, boost::weak_ptr<VxIfIPC>> m_close_seen;
  std::uint32_t m_request_tag = 0;
  std::atomic<std::uint32_t> m_wake_generation{0};
  // Set once a reconfiguration dropped an address: from then on a released
  // connection is checked against the addresses kept.
  std::atomic<bool> m_address_removed{false};
  std::atomic<std::int32_t> m_waiting{0};
  // A notice (PokeWaiters) starts a new epoch and counts the workers then in
  // the wait; the wake-up descriptor stays readable until each of them has
  // left the wait once, so every one of them sees the notice. A worker that
  // entered after it wakes on the same descriptor and waits for the count to
  // run out instead of spinning.
  std::mutex m_notice_mutex;
  std::condition_variable m_notice_cond;
  std::uint64_t m_notice_epoch = 0;
  std::int32_t m_in_wait = 0;
  std::int32_t m_unacked = 0;
  bool m_wake_set = false;
};

}  // namespace ipc
}  // namespace vexil
