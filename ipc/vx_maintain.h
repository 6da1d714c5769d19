// The thread that runs a persistent pool's maintenance loop.
#pragma once

#include <string>
#include <thread>

namespace vexil {
namespace ipc {

class VxIfMaintainedPool {
 public:
  // Runs the loop; returns or throws when it ends.
  virtual void Maintain() = 0;
  virtual ~VxIfMaintainedPool() {}
  // Called on the maintenance thread when the loop ended other than by the
  // stop command: the pool has no loop any more.
  virtual void MaintainEnded() {}
};

class VxMaintainThread {
 public:
  VxMaintainThread(VxIfMaintainedPool* pool, const std::string& name);
  // Joins the thread: the caller makes Maintain return first.
  virtual ~VxMaintainThread();
  VxMaintainThread(const VxMaintainThread&) = delete;
  VxMaintainThread& operator=(const VxMaintainThread&) = delete;

  virtual void run();

 private:
  VxIfMaintainedPool* m_pool;
  std::thread m_thread;
  std::string m_name;
};

}  // namespace ipc
}  // namespace vexil
