// The pool of a client session: idle connected connections (r-pool),
// connections whose connect is under way (b-pool), created up to a target
// count and closed after their idle time.
#pragma once

#include "ipc/vx_pool_persistent.h"

namespace vexil {
namespace ipc {

class VxPersistentClientPoolManager : public VxPersistentPoolManager {
 public:
  explicit VxPersistentClientPoolManager(VxIpcFactory* factory);
  ~VxPersistentClientPoolManager() override;

  bool Init(const VxAddressList& addresses, const ConnSettings& settings, bool any) override;
  bool Reinit(const VxAddressList& addresses, const ConnSettings& settings, bool flag) override;
  bool CancelThread(pthread_t thread) override { return _CancelThread(thread); }
  bool WaitForChange(const base::VxDeadline& deadline) override;
  VxIfIPCPtr GetReady(const base::VxDeadline& deadline) override;
  void CorrectConnectionsNum(std::uint32_t count) override;
  bool CreatePool(bool at_least_one, bool ok_if_none) override;
  void ICloseConnection(const VxIfIPCPtr& connection, bool counted) override;
  std::uint32_t GetConnectionsCount() override;
  void RemoveAddresses(const VxAddressList& addresses) override;
  void PrintStatistics(std::ostream& out, int period) override;
  void OnMaintainStep() override;
  bool AddPollEntries(VxWaitList& list) override;
  void OnEntryReady(VxWaitEntry& entry) override;
  void ProcessEstablishedPool(VxWaitEntry& entry) override;
  void OnPollTimeout() override;
  void SetPollTimeout(base::VxTimeout& timeout) override;
  bool IsSlicedWait() override { return true; }
  // An idle connection's input changes nothing here (only a peer that has
  // gone does): answers to requests then never wake the loop, and a
  // connection stays armed while in use.
  short ReadyWatchEvents() override { return POLLHUP | POLLRDHUP; }
  // A connection that can expire must have the loop reckon its next wake-up.
  bool ReleaseNeedsPass(const VxIfIPCPtr& connection) override {
    return !connection->IsPermanent() || VxPersistentPoolManager::ReleaseNeedsPass(connection);
  }
  virtual bool CreateDonorPool(std::uint32_t n, bool at_least_one, bool ok_if_none);

  std::uint32_t GetTarget();

 private:
  // Closes the expired idle connections of the r-pool (m_ready_mutex held);
  // with `timeout`, shortens it to the nearest expiry of the others.
  void expire_idle(base::VxTimeout* timeout);
  void RemoveByTimeout(VxIfIPCPtr& entry);

  std::mutex m_current_mutex;
  std::uint32_t m_current = 0;
  std::mutex m_target_mutex;
  std::uint32_t m_target = 0;
  std::mutex m_stat_mutex;
  std::uint32_t m_on_request = 0, m_total = 0, m_max_cre = 0, m_by_timeout = 0, m_est = 0, m_don = 0, m_act = 0;
  std::uint64_t m_sum = 0;
};

}  // namespace ipc
}  // namespace vexil
