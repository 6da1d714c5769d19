// The pool of a server session: listeners, accepted connections waiting
// for a request (e-pool) and connections with a request waiting (r-pool).
#pragma once

#include "ipc/vx_pool_persistent.h"

namespace vexil {
namespace ipc {

class VxPersistentServerPoolManager : public VxPersistentPoolManager {
 public:
  explicit VxPersistentServerPoolManager(VxIpcFactory* factory);
  ~VxPersistentServerPoolManager() override;

  bool CancelThread(pthread_t thread) override { return _CancelThread(thread); }
  bool WaitForChange(const base::VxDeadline& deadline) override;
  VxIfIPCPtr GetReady(const base::VxDeadline& deadline) override;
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
  // The loop watches every idle connection and listener all the time, and a
  // waiting worker changes nothing it looks at: no pass is needed.
  bool PassBeforeWait() override { return false; }
  // A released connection goes back to be watched until its next request;
  // only the loop needs to know, waking the workers would find nothing new.
  bool ReleasedIsReady() override { return false; }
  virtual void CreateListeners(VxAddressList::const_iterator first, VxAddressList::const_iterator last);

  bool RemoveClose_(const VxIfIPCPtr& connection);

 private:
  boost::mutex m_rpool_mutex;
  VxConnectionList m_rpool;
  std::mutex m_stat_mutex;
  std::uint32_t m_total = 0, m_est = 0, m_don = 0, m_act = 0, m_rea = 0;
};

}  // namespace ipc
}  // namespace vexil
